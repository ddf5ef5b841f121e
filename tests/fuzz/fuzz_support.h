#pragma once
// Helpers shared by the fuzz harnesses: the input as text and lines, and a scratch file for the
// parsers that read from a path. Each harness process owns its scratch folder (libFuzzer's
// -fork and -jobs run several processes side by side).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"

namespace nimbrel::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::vector<std::string> Lines(const uint8_t* data, size_t size) {
    return SplitLines(AsText(data, size));
}

// Stops the harness on a broken invariant: libFuzzer records the input that did it.
#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            __builtin_trap();                                                                \
        }                                                                                    \
    } while (0)

// The process's scratch folder (created on first use, removed when the process ends normally;
// ends with "/").
inline const std::string& ScratchDir() {
    struct Scratch {
        std::string dir;
        Scratch() {
            dir = (std::filesystem::temp_directory_path() / ("nimbrel-fuzz-" + std::to_string(::getpid()))).string();
            std::filesystem::create_directories(dir);
            dir += "/";
        }
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static const Scratch scratch;
    return scratch.dir;
}

// Writes the bytes to ScratchDir() + name and gives the path.
inline std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = ScratchDir() + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (size) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
    return path;
}

}  // namespace nimbrel::fuzz
