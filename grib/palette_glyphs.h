#pragma once
// Palette previews of the palette menus: one row of 100 colours per palette.
#include <array>
#include <cstdint>

#include "grib/palettes.h"

namespace nimbrel {

constexpr int kPaletteGlyphWidth = 100;
constexpr int kPaletteGlyphHeight = 25;

// Column k shows the palette's colour for first + (last − first) · k / 99 (first and last: the
// values of its first and last mapping), as opaque RGB. An empty palette gives black.
std::array<uint32_t, kPaletteGlyphWidth> PaletteGlyphRow(const TColorPalette& palette);

}  // namespace nimbrel
