// "pal_defaults.dat": fixed 194-byte records of a product key and a palette name.
#include "fuzz_support.h"
#include "grib/palettes.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

bool Same(const TPaletteDefaults& a, const TPaletteDefaults& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].product != b[i].product || a[i].palName != b[i].palName) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const TPaletteDefaults read = DecodePaletteDefaults(bytes);
    FUZZ_CHECK(read.size() == size / kPaletteDefaultRecordSize);
    for (const TPaletteDefault& d : read)
        FUZZ_CHECK(d.product.size() <= kPaletteDefaultKeyLength && d.palName.size() <= kPaletteDefaultNameLength);

    // Writing what was read and reading it again is stable after the first pass (entries with a
    // blank key are dropped by the first write).
    const TPaletteDefaults once = DecodePaletteDefaults(EncodePaletteDefaults(read));
    const std::vector<uint8_t> image = EncodePaletteDefaults(once);
    FUZZ_CHECK(image.size() == once.size() * kPaletteDefaultRecordSize);
    FUZZ_CHECK(Same(once, DecodePaletteDefaults(image)));

    TPaletteDefaults list;
    for (const TPaletteDefault& d : read) RecordPaletteDefault(list, d.product, d.palName);
    for (const TPaletteDefault& d : read) FindPaletteDefault(list, d.product, d.palName);
    return 0;
}
