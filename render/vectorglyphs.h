#pragma once
// Vector glyphs of layer slot 2: one sprite per field point (a value on a label, a bubble, a
// disc, an arrow or a wind barb), drawn in screen space at the projected position of the point
// after the slot's data layer.
//
// Drawing reads an immutable snapshot (TVectorDrawState, shared_ptr<const ...>) that holds, for
// every point of the custom and the regular list, the raw speed and direction of each frame at
// its cell, and the slot's range, missing value and colours. The UI thread makes a new one when
// the slot's version or the point lists change; a snapshot never changes once made.
//
// The glyph of one point (TVectorGlyph) is worked out by a pure function, so its image, scale,
// rotation, tint and text are tested without a device.
//
// UI thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grib/vectorfield.h"
#include "render/device.h"
#include "render/device_sprite.h"
#include "render/device_text.h"
#include "render/render.h"

namespace nimbrel {

// The glyph images (program folder) and their sprite centres.
enum class TVectorImage : int { None = 0, TextBg, Scalar, Vector, Vector2, BarbSheet, Bubble, Count };
const char* VectorImageFile(TVectorImage image);
gfx::Vec2 VectorImageCentre(TVectorImage image);
constexpr int kBarbCell = 32;        // pixels of one barb cell
constexpr int kBarbColumns = 6;      // cells per row of the barb sheet
constexpr int kBarbRows = 16;
constexpr int kBarbCells = kBarbColumns * kBarbRows;  // cell k shows 5 (k + 1) units
// The barb sheet cell for a speed in display units: the nearest multiple of 5 (halves to even)
// minus one step; -1 (nothing) below 5 units after rounding; the last cell beyond the sheet.
int BarbCell(double v);
gfx::PixelRect BarbCellRect(int k);

// base + an increment by the text's length in characters.
double TextWidthFactor(const std::string& text, double base);

// The font of the value texts of styles 0 and 2 for glyph size g: the face standing in for
// Arial, height trunc(g·19) + 4, weight 600, smoothed.
gfx::FontDesc VectorTextFont(double g);
constexpr const char* kVectorLabelFace = "Liberation Sans";  // stands in for Arial

// Everything one glyph needs besides the point.
struct TVectorGlyphContext {
    int style = kVectorBarbs;
    bool style2 = false;
    double size = 1;          // g
    bool scaled = false;
    bool colored = true;
    uint32_t defaultColor = 0xFF0000FF;  // ARGB
    std::string numberFormat = "0";
    double lo = 0, hi = 0;     // the slot's range in display units
    bool palScaling = false;
    const std::vector<uint32_t>* palArr = nullptr;  // 1024 ARGB colours (may be empty)
    bool paletteHasMissing = false;  // entry 0 of palArr is the transparent missing colour
    // The palette itself (when palArr is empty) and its first and last values in display units.
    std::vector<uint32_t> paletteColors;
    double paletteFirst = 0, paletteLast = 0;
};

// One glyph, relative to the point's screen position (x, y).
struct TVectorGlyph {
    TVectorImage image = TVectorImage::None;
    gfx::PixelRect src;         // source rectangle in the image (the barb cell; else the whole image)
    bool wholeImage = true;
    double sx = 1, sy = 1;      // scale about the point
    double rotation = 0;        // radians, clockwise on the screen, about the point
    uint32_t tint = 0;
    int barbCell = -1;
    // A value text, centred horizontally in x − 50 … x + 50 from y + textTop, textHeight tall.
    bool hasText = false;
    std::string text;
    bool textVCentre = false;   // centred vertically in the rectangle (else from its top)
    bool labelFont = true;      // Arial 12/600 (else VectorTextFont)
    double textTop = 0, textHeight = 0;
    uint32_t textColor = 0;
    uint32_t colour = 0;        // G (tests)
};

// The glyph of a value v (display units) for a screen direction (radians clockwise from the
// screen's up, where the wind comes from; nothing for styles that need one when absent) with
// fade s (limb fade × transparency, > 0). Nothing when the style draws nothing for the value.
std::optional<TVectorGlyph> VectorGlyphFor(const TVectorGlyphContext& c, double v, std::optional<double> screenDir,
                                           double s);
// The glyph colour G (before the fade): palette position of v, or the default colour.
uint32_t VectorGlyphColour(const TVectorGlyphContext& c, double v);

// The screen angle (radians clockwise from up) of geographic direction d (clockwise from north)
// at a map position: the angle of the projected step of 0.1° along d. Falls back to d when the
// step does not project.
double ScreenDirection(const Renderer& r, double lon, double lat, double d);

// The size the field is laid out for while an off-screen image renders ((−1, −1): the panel).
struct TVectorLayoutSize {
    int width = -1, height = -1;
};
extern TVectorLayoutSize VectorLayoutSize;
// The view of the renderer's current camera for the layout.
TVectorView VectorViewOf(Renderer& r);
// Lays the regular field out for the renderer's view (BuildVectorPoints) and asks for a frame.
void RelayoutVectorField(Renderer& r);

// ---- Snapshot -----------------------------------------------------------------------------

struct TVectorDrawState {
    uint64_t version = 0;         // LayerVersion(2) when made
    uint64_t pointsRevision = 0;  // VectorPointsRevision() when made
    std::vector<TMapVector> custom, grid;
    // Per frame: drawable (loaded and safe), then per point (custom first, then grid) the raw
    // speed and the direction at its cell (NaN: missing, not loaded, or no such cell).
    std::vector<bool> drawable;
    std::vector<std::vector<float>> speed, dir;
    // The slot's raw range, scaling and colours.
    double fMin = 0, fMax = 0;
    bool palScaling = false;
    bool hZeroVal = false;
    std::vector<uint32_t> palArr;
    std::vector<uint32_t> paletteColors;
    double paletteFirst = 0, paletteLast = 0;  // raw values
};
std::shared_ptr<const TVectorDrawState> BuildVectorDrawState();
// The current snapshot (made anew when the slot or the point lists changed).
std::shared_ptr<const TVectorDrawState> VectorDrawState();

// The glyph images on the device (loaded once per device, again after a loss).
struct TVectorGlyphTextures {
    gfx::TextureId tex[int(TVectorImage::Count)] = {};
};
TVectorGlyphTextures& VectorGlyphTextures();
void LoadVectorGlyphTextures(gfx::Device& d);
void ReleaseVectorGlyphTextures(gfx::Device& d);
// Forgets the textures without the device (it went with a lost context).
void ForgetVectorGlyphTextures();

// What one draw did (tests, benchmarks).
struct TVectorDrawStats {
    int glyphs = 0, texts = 0;
};
// Draws the glyphs of slot 2 at the slot's frame position (the frame procedure's hook).
TVectorDrawStats DrawVectorGlyphs(Renderer& r);

// Wires the vector glyphs into a renderer and the upload step: the drawing hook, the layout
// after uploads, fly-tos and reloads, and the glyph textures with the device resources. Keeps
// hooks already installed (they run first).
void InstallVectorGlyphs(Renderer& r);

}  // namespace nimbrel
