#pragma once
// Contour levels of the contour layer (slot 1) and the band palette the contour shader reads.
//
// The contour layer's frames carry data textures like a colour fill; the 1024 × 1 band texture
// alternates its colour (white, green) at every contour level, and the contour shader draws a
// line wherever neighbouring pixels fall in bands of different colour. This module chooses the
// levels (automatic, fixed count, custom list, 4-hPa isobars of pressure fields in pascals),
// builds the band palette and its texels, and places each frame's range on the band texture.
//
// UI thread only (the settings below are process-wide and not saved).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "grib/palettes.h"

namespace nimbrel {

// ---- Contour settings (not saved) ---------------------------------------------------------
extern bool ContourFixedCount;   // "Fixed count:"
extern bool ContourCustom;       // custom levels
// Levels of a fixed count: the spin value + 1. Starts at 14, the spin's start 13 + 1, so that
// the spin and the levels agree from the start.
extern int ContourCount;
extern std::vector<double> CustomContourLevels;  // ascending, no duplicates
extern bool ContourBorders;      // "Borders"
extern bool ContourHighQuality;  // "High quality"
extern uint32_t ContourColor;        // ARGB, aqua at start
extern uint32_t ContourBorderColor;  // ARGB, black at start
extern float ContourWidth;       // "Thickness:" / 100

constexpr int kContourCountStart = 14;
constexpr int kContourDefaultCount = 13;   // levels when no count is given
constexpr int kMaxContourLevels = 10000;   // the level loop never runs longer
constexpr uint32_t kContourAqua = 0xFF00FFFF;
constexpr uint32_t kContourBlack = 0xFF000000;
constexpr uint32_t kBandWhite = 0xFFFFFFFF;
constexpr uint32_t kBandGreen = 0xFF00FF00;

// Puts every setting above back to its start value.
void ResetContourSettings();

// The base level of slot `layer` is known (contourAbs holds it, 0 included).
bool ContourBaseKnown(int layer);
// Forgets the base and the interval of slot `layer`.
void ForgetContourBase(int layer);
// Makes `base` (0 included) and `step` the known base and interval of slot `layer`.
void SetContourBase(int layer, double base, double step);

// The levels of slot `layer` over its range (GribMetas[layer].fMin … fMax), ascending; the
// result is their number. A known base steps by contourStep; otherwise a fixed count, or 4-hPa
// isobars for a "[Pa]" field (13 even levels when fewer than 5 isobars fit). A constant field,
// a zero interval or a count below 2 give no levels.
int ContourLevels(int layer, int count, bool fixedCount, std::vector<double>& levels);

// The band palette: one entry per level, white for even indices and green for odd ones.
extern TColorPalette ContourBandPalette;
TColorPalette BandPaletteOf(const std::vector<double>& levels);

// The value range the band texture spans: the layer's range [fMin, fMax], widened to hold the
// first and the last level, so that values below the first level (and above the last) fall in
// bands of their own and those levels get their lines too. False when there is no range.
bool ContourBandRange(const TColorPalette& band, double fMin, double fMax, double& low, double& high);

// The 1024 texels of the band texture over [low, high]: a copy of the first entry goes in
// front (green, or white when the first colour is zero); texel i is the band colour of
// low + (high − low) · i / 1023 (no interpolation). Two levels closer than (high − low) / 1023
// fall into one texel and their lines merge.
TPaletteArray BuildBandTexels(const TColorPalette& band, double low, double high);

// The palette range of a frame whose data span [fMin, fMax] on a band texture over [low, high]:
// palette coordinates × 1024 such that the shader reads the texel nearest each value.
TPaletteRange BandPaletteRange(double low, double high, double fMin, double fMax);

// What SetupContours needs from the graphics side (installed by the renderer); may be empty.
struct TContourServices {
    // Builds the band texture of a slot from ContourBandPalette (BuildBandTexture).
    std::function<void(int layer)> buildBandTexture;
    // The contour settings changed in a way the contour shader must be rebuilt for.
    std::function<void()> shaderChanged;
};
TContourServices& ContourServices();

// Mode 0: levels and band texture; 1: levels only; 2: band texture only. The band palette comes
// from CustomContourLevels with `custom`, else from ContourLevels(1, count (13 when negative),
// fixedCount). Every contour frame that is loaded or loading gets its palette range on the band.
void SetupContours(int mode, bool fixedCount, int count, bool custom);
// The range of the current band texture (after SetupContours); false when there is none.
bool CurrentBandRange(double& low, double& high);

// ---- Custom levels (the "Custom Contour Levels..." dialog's logic) -----------------------------

// The numbers of a CSV text: fields split at commas and line breaks, trimmed, kept when they
// read as numbers (and, with a range, lie within [lo, hi]).
std::vector<double> ParseContourCsv(std::string_view text, const double* lo = nullptr, const double* hi = nullptr);
// Sorted ascending without duplicates.
std::vector<double> NormalizedLevels(std::vector<double> levels);
// A level's text in the list: "0.##" (dialog opening) or "0.###" (added).
std::string LevelText(double v, int decimals);
// The contour layer's data range, when it holds loaded or loading frames.
bool ContourDataRange(double& fMin, double& fMax);
// The "Dataset Extrema:" text.
std::string ContourExtremaText();
// Checks a typed level: "" when it may be added, else the message to show.
std::string CheckNewLevel(std::string_view text, double* value);

}  // namespace nimbrel
