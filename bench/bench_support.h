#pragma once
// What the benchmarks share: the build's program folder and one scratch folder per run.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "common/paths.h"

namespace nimbrel::bench {

// The program folder of this build (the decoder, fixturemaker and shipped data live there).
inline std::string BinDir() { return std::string(NIMBREL_BIN_DIR) + "/"; }

// A scratch folder "<name>_<pid>/" in the system's temporary folder, made on first use; the name
// of the first call holds for the whole run.
inline const std::string& WorkDir(const std::string& name) {
    static const std::string dir = [&name] {
        auto p = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        return p.string() + "/";
    }();
    return dir;
}

// Program, data and common folders below root, with the decoder of this build.
inline void UseScratchAppPaths(const std::string& root) {
    AppPaths p = ComputePaths(root + "prog/", root + "appdata/", root + "common/");
    p.degribExe = BinDir() + "degrib";
    CreateStartupDirectories(p);
    ForceDirectories(p.programDir);
    SetPaths(p);
}

}  // namespace nimbrel::bench
