// What a download must look like before it is cached, and a cached file before it is used
// again: whole GRIB files (every message from "GRIB" to "7777") and ".idx" inventories.
#include <cstring>
#include <filesystem>

#include "common/grib_layout.h"
#include "fuzz_support.h"
#include "net/content_check.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteScratch("download.part", data, size);
    const TGribLayout layout = ScanGribLayout(path);
    FUZZ_CHECK(layout.opened && layout.size == int64_t(size));
    FUZZ_CHECK(layout.Whole() == layout.Problem().empty());
    FUZZ_CHECK(layout.complete >= 0 && int64_t(layout.complete) * 16 <= layout.size);

    std::string why;
    const bool grib = CheckDownloadedFile(TDownloadKind::GribFile, path, &why);
    // A whole GRIB file (nothing before its first message) passes; anything else names its fault.
    const bool startsWithGrib = size >= 4 && std::memcmp(data, "GRIB", 4) == 0;
    FUZZ_CHECK(grib == (layout.Whole() && startsWithGrib));
    if (!grib) FUZZ_CHECK(!why.empty());
    why.clear();
    const bool inventory = CheckDownloadedFile(TDownloadKind::Inventory, path, &why);
    if (!inventory) FUZZ_CHECK(!why.empty());
    FUZZ_CHECK(CheckDownloadedFile(TDownloadKind::Plain, path));

    // A cached file that fails its check is deleted so that it is fetched again.
    const TDownloadKind kind = size && (data[0] & 1) ? TDownloadKind::Inventory : TDownloadKind::GribFile;
    const bool usable = CachedFileUsable(path, kind);
    FUZZ_CHECK(usable == (kind == TDownloadKind::Inventory ? inventory : grib));
    FUZZ_CHECK(std::filesystem::exists(path) == usable);
    return 0;
}
