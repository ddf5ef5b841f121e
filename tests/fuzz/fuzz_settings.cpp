// "settings.dat": the fixed 1536-byte settings image. Every field out of its range takes its
// default; a record read once is written and read back unchanged.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "settings/settings.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SettingsImage image{};
    std::memcpy(image.data(), data, std::min(size, image.size()));

    std::vector<std::string> bad;
    const TSettingsRec first = SettingsFromImage(image, &bad);
    const SettingsImage written = SettingsToImage(first);
    std::vector<std::string> badAgain;
    const TSettingsRec second = SettingsFromImage(written, &badAgain);
    // What the reader accepted (or repaired) must be accepted as written.
    FUZZ_CHECK(badAgain.empty());
    FUZZ_CHECK(SettingsToImage(second) == written);

    // The file level: any size, the default file and an imported one.
    const std::string path = WriteScratch("settings.dat", data, size);
    TSettingsRec loaded;
    const SettingsLoadResult r = LoadSettingsFile(loaded, path, path);
    if (size != kSettingsSize) FUZZ_CHECK(r != SettingsLoadResult::Loaded && r != SettingsLoadResult::Repaired);
    TSettingsRec imported;
    LoadSettingsFile(imported, path, ScratchDir() + "default-settings.dat");
    return 0;
}
