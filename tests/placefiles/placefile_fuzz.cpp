// libFuzzer entry for hand runs of the placefile parser (clang only; not part of the tests):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DNIMBREL_PLACEFILE_FUZZER=ON && cmake --build build-fuzz --target placefile_fuzz -j2
//   build-fuzz/tests/bin/placefile_fuzz -max_len=200000 corpus/
// Each input is written to a file and parsed as a local placefile (flat map and globe).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/paths.h"
#include "placefiles/placefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        std::string d = std::filesystem::temp_directory_path().string() + "/placefile_fuzz_" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(d);
        nimbrel::SetPaths(nimbrel::ComputePaths(d, d + "user/", d + "all/"));
        return d;
    }();
    const std::string path = dir + "input.txt";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (bool globe : {false, true}) {
        nimbrel::TMapPlacefileLayer layer(path);
        layer.Parse(path, globe);
    }
    return 0;
}
