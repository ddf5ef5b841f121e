/*
 * Builds the one-row preview of a palette: 100 evenly spaced values from its first to its last
 * mapping, each looked up with interpolation and forced opaque, or all black when empty.
 */
#include "grib/palette_glyphs.h"

namespace nimbrel {

std::array<uint32_t, kPaletteGlyphWidth> PaletteGlyphRow(const TColorPalette& palette) {
    std::array<uint32_t, kPaletteGlyphWidth> row{};
    row.fill(0xFF000000u);
    if (palette.colors.empty()) return row;
    const double first = palette.colors.front().value, last = palette.colors.back().value;
    for (int k = 0; k < kPaletteGlyphWidth; ++k) {
        const double v = first + (last - first) * k / double(kPaletteGlyphWidth - 1);
        row[size_t(k)] = 0xFF000000u | (PaletteColor(palette.colors, true, v) & 0xFFFFFFu);
    }
    return row;
}

}  // namespace nimbrel
