// Vector glyph drawing: the glyph of a point, the snapshot of slot 2 at the points, the glyph
// textures and the draw itself.
#include "render/vectorglyphs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numbers.h"
#include "grib/grib.h"
#include "grib/palettes.h"
#include "render/datalayer.h"
#include "render/device_image.h"
#include "render/device_text.h"
#include "render/upload.h"
#include "settings/settings.h"

namespace nimbrel {

// When width or height is positive, VectorViewOf lays glyphs out for that size instead of the
// renderer's viewport.
TVectorLayoutSize VectorLayoutSize;

// LoadVectorGlyphTextures loads a texture from each of these names for the image values 1 up to
// Count − 1. Unlisted values give an empty name.
const char* VectorImageFile(TVectorImage image) {
    switch (image) {
        case TVectorImage::TextBg: return "TextBg.png";
        case TVectorImage::Scalar: return "Scalar.png";
        case TVectorImage::Vector: return "Vector.png";
        case TVectorImage::Vector2: return "Vector2.png";
        case TVectorImage::BarbSheet: return "WindBarbSheet3.png";
        case TVectorImage::Bubble: return "ext.png";
        default: return "";
    }
}

// The pivot pixel within each image. DrawVectorGlyphs passes it to the sprite draw, so the glyph
// is placed on, and rotated about, this pixel.
gfx::Vec2 VectorImageCentre(TVectorImage image) {
    switch (image) {
        case TVectorImage::TextBg: return {16, 16};
        case TVectorImage::Scalar: return {32, 32};
        case TVectorImage::Vector:
        case TVectorImage::Vector2: return {33, 30};
        case TVectorImage::BarbSheet: return {5, 31};
        case TVectorImage::Bubble: return {16, 32};
        default: return {0, 0};
    }
}

// Cells step every 5 units: v / 5 is rounded half-even, then 1 is subtracted. v = 12 gives 2.4,
// which rounds to 2, so cell 1. v = 2 gives 0.4, which rounds to 0, so −1 and no barb. Large
// values clamp to the last cell; non-finite values give −1.
int BarbCell(double v) {
    if (!std::isfinite(v)) return -1;
    const int64_t k = RoundHalfEven(v / 5) - 1;
    if (k < 0) return -1;
    return int(std::min<int64_t>(k, kBarbCells - 1));
}

// Cells are laid out row by row, kBarbColumns to a row, each kBarbCell pixels square. So k =
// kBarbColumns + 1 is the second cell of the second row.
gfx::PixelRect BarbCellRect(int k) {
    const double x = double(k % kBarbColumns) * kBarbCell, y = double(k / kBarbColumns) * kBarbCell;
    return gfx::PixelRect{x, y, x + kBarbCell, y + kBarbCell};
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). The count picks a width
// increment added to base: "12.5" has 4 characters, giving base + 1.1; an 8-character text gives
// base + 1.83.
double TextWidthFactor(const std::string& text, double base) {
    size_t n = 0;
    for (unsigned char ch : text)
        if ((ch & 0xC0) != 0x80) ++n;  // characters, not bytes
    double inc;
    if (n < 6) inc = 1.1;
    else if (n == 6) inc = 1.35;
    else if (n == 7) inc = 1.453;
    else if (n <= 9) inc = 1.83;
    else if (n == 10) inc = 2.153;
    else if (n <= 13) inc = 2.353;
    else if (n == 14) inc = 2.83;
    else if (n == 15) inc = 2.95;
    else inc = 3.4;
    return base + inc;
}

// The font height grows with glyph size: g = 1 gives 19 + 4 = 23, and g = 1.5 gives trunc(28.5) +
// 4 = 32.
gfx::FontDesc VectorTextFont(double g) {
    return gfx::FontDesc{kVectorLabelFace, int(std::trunc(g * 19)) + 4, 600, false, true};
}

namespace {

// Alpha is rounded half-even, clamped to 0..255 and put in the top byte. The RGB bytes are kept.
uint32_t WithAlpha(uint32_t colour, double alpha) {
    const int64_t a = std::clamp<int64_t>(RoundHalfEven(alpha), 0, 255);
    return (colour & 0x00FFFFFFu) | (uint32_t(a) << 24);
}

// Sum of the three colour bytes, 0..765. Used to choose dark or light text and plates.
int ColourSum(uint32_t c) { return int((c >> 16) & 0xFF) + int((c >> 8) & 0xFF) + int(c & 0xFF); }

// (v − lo) / (hi − lo); 0 when the range is empty (a constant field).
double RangeFraction(double v, double lo, double hi) {
    const double span = hi - lo;
    // The negated test also sends a NaN span to 0, as well as a zero span.
    if (!(std::fabs(span) > 0) || !std::isfinite(span)) return 0;
    const double q = (v - lo) / span;
    return std::isfinite(q) ? q : 0;
}

// Source rectangles for whole images. Barbs do not use this; they take their own cell rectangle.
gfx::PixelRect WholeImage(TVectorImage image) {
    switch (image) {
        case TVectorImage::TextBg: return {0, 0, 32, 32};
        case TVectorImage::Bubble: return {0, 0, 32, 64};
        default: return {0, 0, 64, 64};
    }
}

}  // namespace

uint32_t VectorGlyphColour(const TVectorGlyphContext& c, double v) {
    if (!c.colored) return c.defaultColor | 0xFF000000u;
    // With palScaling, the value is placed within the slot's data range; otherwise within the
    // palette's first and last stop values. It is then clamped to 0..1.
    double q = c.palScaling ? RangeFraction(v, c.lo, c.hi) : RangeFraction(v, c.paletteFirst, c.paletteLast);
    q = std::clamp(q, 0.0, 1.0);
    if (c.palArr && !c.palArr->empty()) {
        const size_t n = c.palArr->size();
        // Nearest entry by half-even rounding. With 256 entries and q = 0.5, 127.5 rounds to 128.
        size_t i = size_t(std::min<int64_t>(RoundHalfEven(double(n - 1) * q), int64_t(n - 1)));
        // Entry 0 of a layer with missing values is the transparent colour of missing cells.
        if (i == 0 && c.paletteHasMissing && n > 1) i = 1;
        return (*c.palArr)[i];
    }
    // Without a filled array, stops are chosen by evenly spaced position, not by their values.
    if (!c.paletteColors.empty()) {
        const size_t n = c.paletteColors.size();
        return c.paletteColors[size_t(std::min<int64_t>(RoundHalfEven(double(n - 1) * q), int64_t(n - 1)))];
    }
    return c.defaultColor | 0xFF000000u;
}

// s is the fade factor (limb fade times layer alpha). Returns nothing when s is not positive, v is
// not finite, a text style would show "0", an arrow or barb has no direction, the speed has no
// barb cell, or the style is unknown.
std::optional<TVectorGlyph> VectorGlyphFor(const TVectorGlyphContext& c, double v, std::optional<double> screenDir,
                                           double s) {
    if (!(s > 0) || !std::isfinite(v)) return std::nullopt;
    const double g = c.size;
    TVectorGlyph out;
    out.text = FormatValue(v, c.numberFormat);
    const bool zeroText = out.text == "0";
    // "Scaled": the glyph grows with the value across the slot's range (1 for a constant field).
    const double m = c.scaled ? (c.hi != c.lo ? RangeFraction(v, c.lo, c.hi) + 0.5 : 1) : 1;
    const uint32_t G0 = VectorGlyphColour(c, v);
    // The palette colour's own alpha is scaled by the fade, so translucent palette entries stay
    // translucent.
    const uint32_t G = WithAlpha(G0, double(G0 >> 24) * s);
    out.colour = G;
    const uint32_t faded = WithAlpha(0xFFFFFFFFu, 255 * s);
    // Plain-text style takes the glyph colour. Other styles use black text on bright glyphs (byte
    // sum above 450) and white otherwise, both faded by s.
    const uint32_t T = c.style == kVectorText1 ? G : (ColourSum(G) > 450 ? WithAlpha(0, 255 * s) : faded);
    out.textColor = T;
    auto valueText = [&](bool label) {
        out.hasText = true;
        out.labelFont = label;
        if (label) {
            out.textTop = -27;
            out.textHeight = 54;
            out.textVCentre = true;
        } else {
            // With g = 1, 0.5 × 6.9 = 3.45 rounds to 3, giving 3 + 6, so the text box starts 9
            // pixels above the point.
            out.textTop = -double(RoundHalfEven((g - 0.5) * 6.9) + 6);
            out.textHeight = 54;
        }
    };
    switch (c.style) {
        case kVectorProbe:
            out.image = TVectorImage::Bubble;
            out.sx = TextWidthFactor(out.text, 0) * g * m;
            out.sy = g * m;
            out.tint = G;
            valueText(true);
            out.hasText = !zeroText;
            break;
        case kVectorText1:
            if (zeroText) return std::nullopt;
            out.image = TVectorImage::TextBg;
            out.sx = TextWidthFactor(out.text, 0) * g * 1.45;
            out.sy = g * 0.7 * 1.15 * 1.9;
            // The plate is black when the glyph colour's byte sum exceeds 119, and the fixed
            // colour 0xEBEBFF otherwise. Either way it is faded by s.
            out.tint = ColourSum(G) > 119 ? WithAlpha(0, 255 * s) : WithAlpha(0x00EBEBFFu, 255 * s);
            valueText(false);
            break;
        case kVectorText2:
            if (zeroText) return std::nullopt;
            out.image = TVectorImage::Scalar;
            out.sx = TextWidthFactor(out.text, 0.02) * g * m * 1.3 / 2;
            out.sy = m * g / 2;
            out.tint = G;
            valueText(false);
            break;
        case kVectorRound:
            out.image = TVectorImage::Scalar;
            out.sx = out.sy = g * m / 2;
            out.tint = G;
            break;
        case kVectorTextVectors:
        case kVectorArrows:
            if (!screenDir) return std::nullopt;
            // The second arrow image is used only by the arrow style with style2 set.
            out.image = c.style2 && c.style == kVectorArrows ? TVectorImage::Vector2 : TVectorImage::Vector;
            out.sx = out.sy = g * 0.77 * m;
            out.rotation = *screenDir + kVectorPi;  // the arrow points where the wind goes
            out.tint = G;
            if (c.style == kVectorTextVectors) {
                // Text-vector labels always use the "0" format, whatever numberFormat says.
                out.text = FormatValue(v, "0");
                out.hasText = true;
                out.labelFont = true;
                out.textTop = -6;
                out.textHeight = 54;
            }
            break;
        case kVectorBarbs: {
            if (!screenDir) return std::nullopt;
            const int k = BarbCell(v);
            if (k < 0) return std::nullopt;
            out.image = TVectorImage::BarbSheet;
            out.sx = out.sy = g * m * 0.85;
            out.rotation = *screenDir;  // the staff points where the wind comes from
            out.barbCell = k;
            out.src = BarbCellRect(k);
            out.wholeImage = false;
            out.tint = G;
            break;
        }
        default: return std::nullopt;
    }
    // Barbs cleared wholeImage and keep their cell rectangle; all other styles sample the full
    // image.
    if (out.wholeImage) out.src = WholeImage(out.image);
    return out;
}

// d is in radians, with north at 0 and east at π/2 (lat grows with cos d, lon with sin d / cos
// lat). A point 0.1° along d is projected next to the start point. The on-screen angle is 0 toward
// smaller y and grows toward +x. Near the poles, or when the projection gives no finite step, d is
// returned unchanged.
double ScreenDirection(const Renderer& r, double lon, double lat, double d) {
    constexpr double kStep = 0.1;
    const double cosLat = std::cos(lat * kVectorPi / 180);
    if (!(std::fabs(cosLat) > 1e-6)) return d;
    const double lat2 = lat + kStep * std::cos(d), lon2 = lon + kStep * std::sin(d) / cosLat;
    const gfx::Vec3 a = r.ProjectScene(r.GeoToScene(lat, lon)), b = r.ProjectScene(r.GeoToScene(lat2, lon2));
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (!(std::hypot(dx, dy) > 1e-9) || !std::isfinite(dx) || !std::isfinite(dy)) return d;
    return std::atan2(dx, -dy);
}

// The lambdas capture the renderer by reference, so the view must not outlive it. A point counts
// as visible when its limb fade is positive.
TVectorView VectorViewOf(Renderer& r) {
    TVectorView v;
    v.width = VectorLayoutSize.width > 0 ? VectorLayoutSize.width : r.ViewportWidth();
    v.height = VectorLayoutSize.height > 0 ? VectorLayoutSize.height : r.ViewportHeight();
    v.globe = r.Globe3D;
    v.center = r.ViewCenter();
    v.project = [&r](double lon, double lat) {
        const gfx::Vec3 p = r.ProjectScene(r.GeoToScene(lat, lon));
        return TVectorView::Screen{p.x, p.y, r.LimbFade(p.z) > 0};
    };
    v.castToGlobe = [&r](double x, double y) -> std::optional<TFloatPoint> {
        TFloatPoint geo;
        if (!r.ScreenRayToGlobe(x, y, &geo)) return std::nullopt;
        return geo;
    };
    return v;
}

void RelayoutVectorField(Renderer& r) {
    // With no vector frames, the points are cleared, and listeners are notified only if there were
    // points to clear.
    if (GribFills[kVectors].frames.empty()) {
        if (!VectorPoints.empty()) {
            VectorPoints.clear();
            VectorPointsChanged();
        }
        return;
    }
    BuildVectorPoints(VectorViewOf(r));
    r.RequestRedraw();
}

// ---- Snapshot -----------------------------------------------------------------------------

std::shared_ptr<const TVectorDrawState> BuildVectorDrawState() {
    // A self-contained snapshot of slot 2, so drawing reads no live fill or grid data. It is
    // tagged with the layer version and points revision that VectorDrawState compares.
    auto s = std::make_shared<TVectorDrawState>();
    s->version = LayerVersion(kVectors);
    s->pointsRevision = VectorPointsRevision();
    s->custom = CustomVectorPoints;
    s->grid = VectorPoints;
    const TGribFill& fill = GribFills[kVectors];
    const TGribMeta& meta = GribMetas[kVectors];
    const auto& grids = GribGrids[kVectors];
    // Point index k runs over custom points first, then grid points. The speed and direction
    // arrays, and DrawVectorGlyphs, use the same order.
    const size_t n = s->custom.size() + s->grid.size();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float zv = float(meta.zeroVal);
    s->drawable.assign(fill.frames.size(), false);
    s->speed.assign(fill.frames.size(), {});
    s->dir.assign(fill.frames.size(), {});
    for (size_t f = 0; f < fill.frames.size(); ++f) {
        const bool loaded = f < grids.size() && !grids[f].Empty();
        // A frame is drawable only when it is marked dSafe and its speed grid is loaded. Unloaded
        // frames keep empty arrays.
        s->drawable[f] = fill.frames[f].dSafe && loaded;
        if (!loaded) continue;
        const TGRIBDataField& sp = grids[f];
        const TGRIBDataField* dr = f < VectorDirections.size() && !VectorDirections[f].Empty() ? &VectorDirections[f] : nullptr;
        auto& S = s->speed[f];
        auto& D = s->dir[f];
        S.assign(n, nan);
        D.assign(n, nan);
        for (size_t k = 0; k < n; ++k) {
            const TMapVector& p = k < s->custom.size() ? s->custom[k] : s->grid[k - s->custom.size()];
            // dataPt holds the row in X and the column in Y.
            const int row = p.dataPt.X, col = p.dataPt.Y;
            if (!sp.Contains(row, col)) continue;
            const float v = sp[row][col];
            // Points outside the grid, or on missing-value cells, stay NaN. A direction is stored
            // only if its own grid has a non-missing value there.
            if (meta.hZeroVal && v == zv) continue;
            S[k] = v;
            if (dr && dr->Contains(row, col) && !(meta.hZeroVal && (*dr)[row][col] == zv)) D[k] = (*dr)[row][col];
        }
    }
    s->fMin = meta.fMin;
    s->fMax = meta.fMax;
    s->palScaling = meta.palScaling;
    s->hZeroVal = meta.hZeroVal;
    s->palArr = fill.palArr;
    if (meta.pPal && !meta.pPal->colors.empty()) {
        // Each palette stop becomes an opaque ARGB colour. The first and last stop values bound
        // the palette's value range.
        for (const TColorMapping& m : meta.pPal->colors) s->paletteColors.push_back(ToArgb(m.color) | 0xFF000000u);
        s->paletteFirst = meta.pPal->colors.front().value;
        s->paletteLast = meta.pPal->colors.back().value;
    }
    return s;
}

namespace {
std::shared_ptr<const TVectorDrawState> g_state;
}

// The snapshot is rebuilt lazily, only when the vector layer's version or the point layout has
// changed since it was taken.
std::shared_ptr<const TVectorDrawState> VectorDrawState() {
    if (!g_state || g_state->version != LayerVersion(kVectors) || g_state->pointsRevision != VectorPointsRevision())
        g_state = BuildVectorDrawState();
    return g_state;
}

// ---- Textures -----------------------------------------------------------------------------

TVectorGlyphTextures& VectorGlyphTextures() {
    static TVectorGlyphTextures t;
    return t;
}

void LoadVectorGlyphTextures(gfx::Device& d) {
    // Earlier textures are released first, so reloading after a device reset does not leak.
    ReleaseVectorGlyphTextures(d);
    const std::string dir = ShippedImageDirectory();
    TVectorGlyphTextures& t = VectorGlyphTextures();
    for (int k = 1; k < int(TVectorImage::Count); ++k)
        t.tex[k] = gfx::LoadTextureFromFile(d, dir + VectorImageFile(TVectorImage(k)));
}

void ReleaseVectorGlyphTextures(gfx::Device& d) {
    for (gfx::TextureId& id : VectorGlyphTextures().tex) {
        if (id) d.ReleaseTexture(id);
        id = 0;
    }
}

// Drops the handles without any device call. The release hook uses this, so no device call is made
// for them there.
void ForgetVectorGlyphTextures() { VectorGlyphTextures() = TVectorGlyphTextures{}; }

// ---- Drawing ------------------------------------------------------------------------------

namespace {

// Font handles of the text renderer in use.
struct TVectorFonts {
    // The text renderer the font ids below were added to.
    const gfx::TextRenderer* owner = nullptr;
    // −1 means not yet added.
    int label = -1;
    int value = -1;
    // Height of the current value font; a different height re-adds the font.
    int valueHeight = -1;
};
TVectorFonts g_fonts;

void PrepareFonts(gfx::TextRenderer* text, double g) {
    // Font ids belong to one text renderer, so a different renderer resets them all.
    if (g_fonts.owner != text) {
        g_fonts = TVectorFonts{};
        g_fonts.owner = text;
    }
    if (!text) return;
    if (g_fonts.label < 0) g_fonts.label = text->AddFont(gfx::FontDesc{kVectorLabelFace, 12, 600, false, true});
    const gfx::FontDesc vf = VectorTextFont(g);
    if (g_fonts.value < 0 || g_fonts.valueHeight != vf.height) {
        g_fonts.value = text->AddFont(vf);
        g_fonts.valueHeight = vf.height;
    }
}

double Converted(double v) {
    auto& sv = GribServices();
    // Without a convertValue hook, values are left in data units.
    return sv.convertValue ? sv.convertValue(kVectors, v) : v;
}

}  // namespace

TVectorDrawStats DrawVectorGlyphs(Renderer& r) {
    TVectorDrawStats stats;
    gfx::Device* d = r.Device();
    gfx::SpriteBatch* sprites = r.Sprites();
    if (!d || !sprites) return stats;
    const std::shared_ptr<const TVectorDrawState> S = VectorDrawState();
    const TLayerPosition pos = LayerPosition(kVectors);
    // A negative or NaN frame position draws nothing.
    if (!(pos.frameIndex >= 0)) return stats;
    const int i = int(std::trunc(pos.frameIndex));
    if (i < 0 || size_t(i) >= S->drawable.size() || !S->drawable[size_t(i)] || S->speed[size_t(i)].empty()) return stats;
    const double f = pos.frameIndex - i;
    // Blending with the next frame needs continuous animation, a fractional position, and a
    // drawable next frame. With frameIndex 3.25, f = 0.25 and frame 3 moves a quarter of the way
    // to frame 4.
    const bool blend = r.ContinuousAnimation && f > 0 && size_t(i) + 1 < S->drawable.size() &&
                       S->drawable[size_t(i) + 1] && !S->speed[size_t(i) + 1].empty();

    TVectorGlyphContext c;
    c.style = VectorStyle;
    c.style2 = VectorStyle2;
    c.size = VectorSize;
    c.scaled = VectorScaled;
    c.colored = VectorColored;
    const auto& dc = Settings.VectorDefaultColor;  // blue, green, red
    // The setting stores blue, green, red, and is packed here into opaque ARGB.
    c.defaultColor = 0xFF000000u | uint32_t(dc[2]) << 16 | uint32_t(dc[1]) << 8 | uint32_t(dc[0]);
    c.numberFormat = Settings.VectorTextFormat.empty() ? "0" : Settings.VectorTextFormat;
    // The range and palette bounds are converted into the same units as the drawn values, so the
    // fractions in VectorGlyphColour compare like with like.
    c.lo = Converted(S->fMin);
    c.hi = Converted(S->fMax);
    c.palScaling = S->palScaling;
    c.palArr = &S->palArr;
    c.paletteHasMissing = S->hZeroVal;
    c.paletteColors = S->paletteColors;
    c.paletteFirst = Converted(S->paletteFirst);
    c.paletteLast = Converted(S->paletteLast);

    const TVectorGlyphTextures& tex = VectorGlyphTextures();
    gfx::TextRenderer* text = r.Text();
    PrepareFonts(text, c.size);
    // The value texts go on top of every glyph: they are drawn after the glyph batch has ended
    // (the text batch flushes whenever the font atlas changes, which would otherwise put
    // earlier texts under later plates).
    struct TPendingText {
        int font;
        std::string text;
        gfx::PixelRect rect;
        uint32_t align, colour;
    };
    std::vector<TPendingText> texts;
    sprites->Begin();
    const double alpha = VectorAlpha;
    const gfx::Viewport vp = r.CurrentViewport();
    const std::vector<float>& S0 = S->speed[size_t(i)];
    const std::vector<float>& D0 = S->dir[size_t(i)];

    auto drawPoint = [&](const TMapVector& p, size_t k) {
        const gfx::Vec3 sp = r.ProjectScene(r.GeoToScene(p.pos.Y, p.pos.X));
        const double s = r.LimbFade(sp.z) * alpha;
        if (!(s > 0)) return;
        // Points more than 100 pixels outside the viewport are skipped; the margin lets partly
        // visible glyphs still show.
        if (sp.x < -100 || sp.y < -100 || sp.x > vp.Width + 100 || sp.y > vp.Height + 100) return;
        if (!std::isfinite(S0[k])) return;
        double v = Converted(S0[k]);
        std::optional<double> dir;
        if (std::isfinite(D0[k])) dir = double(D0[k]);
        if (blend) {
            const float v2 = S->speed[size_t(i) + 1][k];
            // Speed is interpolated linearly in converted units, while the direction goes through
            // BlendDirection.
            if (std::isfinite(v2)) v += (Converted(v2) - v) * f;
            const float d2 = S->dir[size_t(i) + 1][k];
            if (dir && std::isfinite(d2)) dir = BlendDirection(*dir, d2, f);
        }
        // The blended direction is geographic; it is turned into an on-screen angle at this
        // point's position.
        if (dir) dir = ScreenDirection(r, p.pos.X, p.pos.Y, *dir);
        const std::optional<TVectorGlyph> gl = VectorGlyphFor(c, v, dir, s);
        if (!gl) return;
        const gfx::TextureId t = tex.tex[int(gl->image)];
        // Without a texture, the glyph is skipped but its text is still queued.
        if (t) {
            sprites->SetTransform(gfx::MatrixTransformation2D({sp.x, sp.y}, 0, {gl->sx, gl->sy}, {sp.x, sp.y},
                                                              gl->rotation, {0, 0}));
            sprites->Draw(t, &gl->src, VectorImageCentre(gl->image), {sp.x, sp.y}, gl->tint);
            ++stats.glyphs;
        }
        if (gl->hasText && text) {
            // A 100-pixel-wide box centred on the point, offset vertically by the glyph's text
            // settings.
            const gfx::PixelRect rect{sp.x - 50, sp.y + gl->textTop, sp.x + 50, sp.y + gl->textTop + gl->textHeight};
            const uint32_t align = gfx::kAlignCenter | (gl->textVCentre ? gfx::kAlignVCenter : 0u);
            texts.push_back({gl->labelFont ? g_fonts.label : g_fonts.value, gl->text, rect, align, gl->textColor});
        }
    };
    if (VectorShowCustom)
        for (size_t k = 0; k < S->custom.size(); ++k) drawPoint(S->custom[k], k);
    if (VectorGrid)
        for (size_t k = 0; k < S->grid.size(); ++k) drawPoint(S->grid[k], S->custom.size() + k);
    // The transform is reset before ending the batch, so later sprite users start from identity.
    sprites->SetTransform(gfx::MatrixIdentity());
    sprites->End();
    if (text && !texts.empty()) {
        // A separate batch for the queued texts, drawn after the glyph batch has ended.
        gfx::SpriteBatch textBatch(d);
        textBatch.Begin();
        for (const TPendingText& t : texts) text->DrawText(&textBatch, t.font, t.text, t.rect, t.align, t.colour);
        textBatch.End();
        stats.texts = int(texts.size());
    }
    return stats;
}

// Each hook wraps the one installed before it and calls it first, so earlier installers still run.
// The lambdas capture the renderer by reference, so it must outlive them.
void InstallVectorGlyphs(Renderer& r) {
    RenderHooks& h = r.hooks;
    h.drawVectorGlyphs = [&r] { DrawVectorGlyphs(r); };
    auto prevRelayout = h.relayoutVectors;
    h.relayoutVectors = [&r, prevRelayout] {
        if (prevRelayout) prevRelayout();
        RelayoutVectorField(r);
    };
    auto prevCreate = h.createDeviceResources;
    h.createDeviceResources = [&r, prevCreate](bool firstTime) {
        if (prevCreate) prevCreate(firstTime);
        if (r.Device()) LoadVectorGlyphTextures(*r.Device());
    };
    auto prevRelease = h.releaseDeviceResources;
    h.releaseDeviceResources = [prevRelease] {
        if (prevRelease) prevRelease();
        ForgetVectorGlyphTextures();
        // The font ids belonged to the released text renderer, so PrepareFonts adds them again on
        // the next draw.
        g_fonts = TVectorFonts{};
    };
    auto prevField = UploadServices().vectorField;
    UploadServices().vectorField = [&r, prevField](int layer) {
        if (prevField) prevField(layer);
        // A new vector field first reapplies the point spacing, then lays the points out again for
        // the current view.
        ApplyScalarVectorSpacing();
        RelayoutVectorField(r);
    };
}

}  // namespace nimbrel
