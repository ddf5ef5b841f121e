// Palette files (".vavev"): the name line and one entry per line, then everything the viewer
// computes from a palette (colors, the 1024-texel texture, the palette range of a frame).
#include <cmath>

#include "fuzz_support.h"
#include "grib/palettes.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t flags = size;  // the options vary with the input, seeds stay plain files
    TMapColorPalette palette;
    std::string errors;
    ParsePaletteLines(Lines(data, size), "fuzz.vavev", palette, errors);

    const TColorPalette* p = &palette.colorPalette;
    BuildPaletteTexture(p, (flags & 1) ? 0 : -1);
    const double probes[] = {0, -1e300, 1e300, NAN, INFINITY, -INFINITY, 42.5};
    for (double x : probes) PaletteColor(p->colors, flags & 2, x);
    for (const TColorMapping& m : p->colors) PaletteColor(p->colors, flags & 2, m.value);
    if (!p->colors.empty()) {
        const double lo = p->colors.front().value, hi = p->colors.back().value;
        const TPaletteRange r = ComputePaletteRange(p, flags & 4, flags & 8, lo, hi, lo, hi);
        if (std::isfinite(lo) && std::isfinite(hi) && std::fabs(lo) < 1e30 && std::fabs(hi) < 1e30)
            FUZZ_CHECK(std::isfinite(r.palMin) && std::isfinite(r.palMax));
        DataOutOfPalette(p, lo - 1, hi + 1);
        ComputePaletteRange(p, flags & 4, flags & 8, -50, 50, -10, 10);
    }
    return 0;
}
