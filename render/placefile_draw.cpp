/*
 * Replays one placefile layer per call: a Replay object walks the layer's command list in order,
 * and each state command (threshold, colour, object begin and end) changes members that shape the
 * drawing commands after it. Sprite-batched output (icons, texts, place names) and direct device
 * draws (lines, triangles, images, polygons) are interleaved, so the batch is opened lazily and
 * closed by SceneState before every direct draw. Device objects are created on first use inside
 * the replay. ReleasePlacefileDeviceObjects zeroes them and sets the create flags that make the
 * next replay build them again. Font handles live in one file-wide cache tied to a single text
 * renderer.
 */
#include "render/placefile_draw.h"

#include <cmath>
#include <map>
#include <tuple>

#include "common/numbers.h"
#include "common/strings.h"
#include "placefiles/placefile.h"
#include "render/device_lines.h"
#include "render/device_sprite.h"
#include "render/device_text.h"
#include "render/render.h"

namespace nimbrel {

namespace {

// Font handles of the text renderer in use, by face, height and slant: layers loaded again and
// again share them, and they are forgotten with the text renderer.
struct FontCache {
    // The text renderer the cached handles belong to; any other pointer, null included, empties
    // the cache on the next Fonts call.
    const gfx::TextRenderer* owner = nullptr;
    // Handle of Arial 13; stays −1 when the cache was built with no text renderer.
    int defaultFont = -1;
    // Keyed by face, height and italic only, so two descriptions that differ only in weight share
    // the first handle made.
    std::map<std::tuple<std::string, int, bool>, int> fonts;
};
FontCache gFontCache;
// Rebuilds the cache whenever the text renderer changes, so handles from a released renderer are
// never returned.
FontCache& Fonts(gfx::TextRenderer* text) {
    FontCache& cache = gFontCache;
    if (cache.owner != text) {
        cache = FontCache{};
        cache.owner = text;
        if (text) cache.defaultFont = text->AddFont(gfx::FontDesc{"Arial", 13, 400, false, true});
    }
    return cache;
}

// The caller must pass a non-null text renderer, because a cache miss calls AddFont on it
// directly.
int FontFor(gfx::TextRenderer* text, const gfx::FontDesc& d) {
    FontCache& c = Fonts(text);
    auto key = std::make_tuple(d.face, d.height, d.italic);
    auto it = c.fonts.find(key);
    if (it != c.fonts.end()) return it->second;
    const int h = text->AddFont(d);
    c.fonts.emplace(key, h);
    return h;
}

// The alpha is on the 0–255 scale and is rounded half to even before clamping: opacity 500 gives
// 127.5, which becomes 128. Only the top byte is replaced.
uint32_t WithAlpha(uint32_t colour, double alpha) {
    const int64_t a = std::clamp<int64_t>(RoundHalfEven(alpha), 0, 255);
    return (colour & 0x00FFFFFF) | (uint32_t(a) << 24);
}

// The texts keep CR LF line ends; the text renderer starts lines at LF alone.
const std::string& DrawableText(const std::string& s, std::string& scratch) {
    // Without a CR the input itself is returned. Otherwise the result lives in scratch and is
    // overwritten by the next call that uses the same scratch.
    if (s.find('\r') == std::string::npos) return s;
    scratch.clear();
    for (char c : s)
        if (c != '\r') scratch += c;
    return scratch;
}

// Lives for one DrawPlacefileLayer call, so threshold, colour, object anchor and hover start fresh
// for every layer on every frame.
class Replay {
public:
    Replay(Renderer& r, TMapPlacefileLayer& layer, int A, bool useThresholds)
        : r_(r), L_(layer), d_(*r.Device()), A_(A), useThresholds_(useThresholds) {
        W_ = r.ViewportWidth();
        H_ = r.ViewportHeight();
        // The threshold in force before the layer's first Threshold command.
        threshold_ = ThresholdToZoom(r, 999);
        // Opacity A is in thousandths: A = 1000 gives white with alpha 255.
        colour_ = WithAlpha(0xFFFFFFFF, A / 1000.0 * 255);
        mouseX_ = r.Probe.x;
        mouseY_ = r.Probe.y;
    }
    TPlacefileHover Run();

private:
    // Begins only when the batch exists and is idle, so consecutive icons and texts share one
    // Begin.
    void BeginSprites() {
        if (sprites_ && !sprites_->Active()) sprites_->Begin();
    }
    void EndSprites() {
        if (sprites_ && sprites_->Active()) {
            sprites_->SetTransform(gfx::MatrixIdentity());
            sprites_->End();
        }
    }
    // Ends any open sprite batch and clears program and texture 0 before a direct device draw, so
    // the draw starts from that fixed state.
    void SceneState() {
        EndSprites();
        d_.SetProgram(0);
        d_.SetTexture(0, 0);
    }
    // Only the first match in a replay is kept. The test is a 15 × 15 pixel square around the
    // point, and the stored position is the mouse's.
    void Hover(double x, double y, const std::string& text) {
        if (hover_.found || text.empty()) return;
        if (std::fabs(mouseX_ - x) <= 7 && std::fabs(mouseY_ - y) <= 7) {
            hover_ = {true, mouseX_, mouseY_, text};
        }
    }
    int SlotFont(int fId);
    void Text(const std::string& text, uint32_t colour, int font, bool centred, double x, double y);
    void Icon(const TMapPlacefileDrawingCommand_Icon& c);
    void TextCommand(const TMapPlacefileDrawingCommand_Text& c);
    void Line(TMapPlacefileDrawingCommand_Line& c);
    void Triangle(TMapPlacefileDrawingCommand_Triangle& c);
    void Image(TMapPlacefileDrawingCommand_Image& c);
    void Place(const TMapPlacefileDrawingCommand_Place& c);

    Renderer& r_;
    TMapPlacefileLayer& L_;
    gfx::Device& d_;
    gfx::SpriteBatch* sprites_ = nullptr;
    gfx::TextRenderer* text_ = nullptr;
    int A_;
    bool useThresholds_;
    int W_ = 0, H_ = 0;
    double threshold_ = 0;
    uint32_t colour_ = 0xFFFFFFFF;
    bool inObject_ = false;
    TFloatPoint anchor_;
    int mouseX_ = 0, mouseY_ = 0;
    TPlacefileHover hover_;
    std::string scratch_;
};

// Slots are numbered from 1. Out-of-range ids, and empty slots with no name, use the default font.
// A slot that has a name but no handle returns −1, which makes Text draw nothing.
int Replay::SlotFont(int fId) {
    if (!text_) return -1;
    if (fId < 1 || fId > kPlacefileSlots) return Fonts(text_).defaultFont;
    TPlacefileThreadSafeFont& f = L_.Fonts[size_t(fId - 1)];
    // The create flag is cleared before the font is made, so each slot asks for its font once
    // until a release sets the flag again.
    if (f.create && f.font < 0) {
        f.create = false;
        gfx::FontDesc desc;
        desc.face = f.name.empty() ? "Arial" : f.name;
        // The size's magnitude is clamped to 1…200: −16 gives 16, and 0 gives 1.
        desc.height = std::max(1, std::min(200, std::abs(int(f.size))));
        desc.weight = 400;
        desc.italic = f.flags > 1;
        f.font = FontFor(text_, desc);
    }
    if (f.font >= 0) return f.font;
    // A slot no Font statement filled draws with the default font.
    return f.name.empty() ? Fonts(text_).defaultFont : -1;
}

// Nothing is drawn without a text renderer, with a negative font or with empty text. Centred text
// is aligned on a zero-size rectangle at the point; left text fills from the point to the
// viewport's bottom-right corner.
void Replay::Text(const std::string& text, uint32_t colour, int font, bool centred, double x, double y) {
    if (!text_ || font < 0 || text.empty()) return;
    BeginSprites();
    sprites_->SetTransform(gfx::MatrixIdentity());
    const std::string& t = DrawableText(text, scratch_);
    const double rx = RoundHalfEven(x), ry = RoundHalfEven(y);
    if (centred)
        text_->DrawText(sprites_, font, t, gfx::PixelRect{rx, ry, rx, ry}, gfx::kAlignCenter | gfx::kAlignVCenter, colour);
    else
        text_->DrawText(sprites_, font, t, gfx::PixelRect{rx, ry, double(W_), double(H_)}, gfx::kAlignLeft, colour);
}

// Order of checks: projection and limb fade, then the 1-based icon file slot, its sprite sheet and
// the 1-based icon index.
void Replay::Icon(const TMapPlacefileDrawingCommand_Icon& c) {
    gfx::Vec3 s = PlacefilePointToScreen(r_, c.pt, c.eCoord && inObject_, anchor_);
    const double f = r_.LimbFade(s.z);
    if (f <= 0) return;
    if (c.fId < 1 || c.fId > kPlacefileSlots) return;
    const TPlacefileIconFile& slot = L_.Icons[size_t(c.fId - 1)];
    if (!slot.Loaded || slot.Sprite < 0 || size_t(slot.Sprite) >= L_.PointSprites.size()) return;
    TPlacefilePointSprite& sheet = L_.PointSprites[size_t(slot.Sprite)];
    if (c.iId < 1 || size_t(c.iId) > sheet.Textures.size()) return;
    TPlacefileThreadSafeTexture& icon = sheet.Textures[size_t(c.iId - 1)];
    if (!sheet.atlasTried) {
        // One texture for the sheet: icons stacked top to bottom, drawn by source rectangle.
        sheet.atlasTried = true;
        // Example: 30 icons 32 pixels tall need a 960-pixel-tall atlas. It must fit the device's
        // maximum texture size, or 4096 when the caps report none.
        const int64_t h = int64_t(sheet.Height) * int64_t(sheet.Textures.size());
        const int maxSide = d_.Caps().maxTextureSize > 0 ? d_.Caps().maxTextureSize : 4096;
        if (h > 0 && h <= maxSide) {
            std::vector<uint8_t> px;
            px.reserve(size_t(h) * sheet.Width * 4);
            for (const auto& t : sheet.Textures) px.insert(px.end(), t.texData.begin(), t.texData.end());
            // If any icon's pixel data has the wrong size, the totals differ and no atlas is made.
            // Each icon then draws from its own texture.
            if (px.size() == size_t(h) * sheet.Width * 4)
                sheet.atlas = d_.CreateTexture(int(sheet.Width), int(h), gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed, px.data());
        }
    }
    gfx::TextureId tex = sheet.atlas;
    // Rows of icon iId in the atlas: with Height 32, icon 3 uses rows 64 to 96.
    gfx::PixelRect src{0, double(c.iId - 1) * sheet.Height, double(sheet.Width), double(c.iId) * sheet.Height};
    if (!tex) {
        if (!icon.tex && !icon.texData.empty())
            // The pixels stay: the texture is made again from them after a device reload.
            icon.tex = d_.CreateTexture(icon.W, icon.H, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed, icon.texData.data());
        tex = icon.tex;
        src = gfx::PixelRect{0, 0, double(icon.W), double(icon.H)};
    }
    if (tex && sprites_) {
        BeginSprites();
        // The transform rotates by c.angle around the screen point. The hot spot is passed as the
        // sprite's centre, so the hot spot lands on the point. The limb fade scales the alpha.
        sprites_->SetTransform(gfx::MatrixTransformation2D({0, 0}, 0, {1, 1}, {s.x, s.y}, c.angle, {0, 0}));
        sprites_->Draw(tex, &src, {double(slot.HotX), double(slot.HotY)}, {s.x, s.y},
                       WithAlpha(0xFFFFFFFF, A_ / 1000.0 * 255 * f));
    }
    Hover(s.x, s.y, c.hoverText);
}

// While fading (0 < f < 1), one text is drawn with its alpha scaled. Fully visible text gets a
// black shadow one pixel down and right, using the layer opacity rather than the colour's alpha,
// and is then drawn over it.
void Replay::TextCommand(const TMapPlacefileDrawingCommand_Text& c) {
    gfx::Vec3 s = PlacefilePointToScreen(r_, c.pt, c.eCoord && inObject_, anchor_);
    const double f = r_.LimbFade(s.z);
    if (f <= 0) return;
    const int font = SlotFont(c.fId);
    if (f < 1) {
        Text(c.text, WithAlpha(colour_, gfx::ArgbA(colour_) * f), font, true, s.x, s.y);
    } else {
        Text(c.text, WithAlpha(0, A_ / 1000.0 * 255), font, true, s.x + 1, s.y + 1);
        Text(c.text, colour_, font, true, s.x, s.y);
    }
    Hover(s.x, s.y, c.hoverText);
}

// The prebuilt vertex processor draws first. Widths of 2 or more add a LineBuilder pass over
// projected vertices. The hover test runs for every width.
void Replay::Line(TMapPlacefileDrawingCommand_Line& c) {
    if (c.vb) {
        SceneState();
        c.vb->Draw(d_);
    }
    const size_t n = c.vertices.size();
    if (n < 2) return;
    std::vector<gfx::Vec3> proj(n);
    for (size_t i = 0; i < n; ++i) proj[i] = r_.ProjectScene({c.vertices[i].X, c.vertices[i].Y, c.vertices[i].Z});
    if (c.width >= 2) {
        std::vector<gfx::Vec2> pts;
        pts.reserve(n + 1);
        auto addPair = [&](size_t a, size_t b) {
            if (r_.DepthVisible(proj[a].z) && r_.DepthVisible(proj[b].z)) {
                pts.push_back({proj[a].x, proj[a].y});
                pts.push_back({proj[b].x, proj[b].y});
            }
        };
        // Points are taken in pairs (0,1), (2,3) and so on, and each pair is kept only when both
        // ends pass the depth test.
        for (size_t i = 0; i + 1 < n; i += 2) addPair(i, i + 1);
        // An odd count reuses the last two vertices: n = 5 gives (0,1), (2,3), (3,4).
        if (n % 2 == 1) addPair(n - 2, n - 1);
        if (gfx::LineBuilder* lb = r_.Lines(); lb && pts.size() >= 2) {
            SceneState();
            lb->SetWidth(c.width);
            lb->SetAntialias(false);
            lb->Draw(pts, colour_);
        }
    }
    if (hover_.found || Trim(c.hoverText).empty()) return;
    // Unlike drawing, hovering tests every consecutive segment, including (1,2).
    for (size_t i = 0; i + 1 < n; ++i) {
        const gfx::Vec3 &p1 = proj[i], &p2 = proj[i + 1];
        if (!r_.DepthVisible(p1.z) || !r_.DepthVisible(p2.z)) continue;
        const double dx = p2.x - p1.x, dy = p2.y - p1.y;
        // A segment is tested only if an end lies in the viewport's height and within its width
        // widened by |dx| on both sides.
        auto inStrip = [&](const gfx::Vec3& p) { return -std::fabs(dx) < p.x && p.x < W_ + std::fabs(dx) && 0 < p.y && p.y < H_; };
        if (!inStrip(p1) && !inStrip(p2)) continue;
        const double len2 = dx * dx + dy * dy;
        if (len2 == 0) continue;
        // Projects the mouse onto the segment, clamped to its ends. Segment (0,0)–(10,0) with the
        // mouse at (5,4): t = 0.5, distance 4 ≤ 7, so it hovers.
        const double t = std::clamp(((mouseX_ - p1.x) * dx + (mouseY_ - p1.y) * dy) / len2, 0.0, 1.0);
        const double ex = p1.x + t * dx - mouseX_, ey = p1.y + t * dy - mouseY_;
        if (std::sqrt(ex * ex + ey * ey) <= 7) {
            hover_ = {true, mouseX_, mouseY_, c.hoverText};
            return;
        }
    }
}

void Replay::Triangle(TMapPlacefileDrawingCommand_Triangle& c) {
    // The buffer is built once from vbData and reused on later frames until a release zeroes it.
    if (!c.vb && !c.vbData.empty()) c.vb = d_.CreateVertexBuffer(c.VbSize(), false, c.vbData.data());
    if (!c.vb || c.vbData.size() < 3) return;
    SceneState();
    // One triangle for every three vertices; with 7 vertices, 2 are drawn and the last vertex is
    // ignored.
    d_.Draw(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Custom, c.vb, 0, uint32_t(c.vbData.size() / 3));
}

void Replay::Image(TMapPlacefileDrawingCommand_Image& c) {
    // Image indices start at 0, unlike icon and font slots.
    if (c.iId < 0 || size_t(c.iId) >= L_.Images.size()) return;
    TPlacefileThreadSafeFileTexture& img = L_.Images[size_t(c.iId)];
    if (img.create && img.pixels.empty()) {
        // After a device reset the texture is read again from its file.
        img.create = false;
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        if (ReadPlacefileImage(img.path, PlacefileImageExtension(img.path), &w, &h, px)) {
            for (uint32_t& p : px)
                if ((p & 0x00FFFFFF) == 0) p = 0;
            img.pixels = std::move(px);
            img.W = w;
            img.H = h;
        }
    }
    if (!img.tex && !img.pixels.empty()) {
        img.tex = d_.CreateTexture(img.W, img.H, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed, img.pixels.data());
        img.create = false;
        // Swapping with an empty vector frees the pixel memory after upload. This is why a release
        // must read the file again.
        std::vector<uint32_t>().swap(img.pixels);
    }
    if (!c.vb && !c.vbData.empty()) c.vb = d_.CreateVertexBuffer(c.VbSize(), false, c.vbData.data());
    if (!c.vb || !img.tex || c.vbData.size() < 3) return;
    SceneState();
    d_.SetTexture(0, img.tex);
    d_.SetSampler(0, gfx::Filter::Linear, gfx::Filter::Linear);
    d_.Draw(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Texture, c.vb, 0, uint32_t(c.vbData.size() / 3));
    d_.SetTexture(0, 0);
}

// Projected without object offsets. Drawn left-aligned with the default font only when strictly
// inside the viewport and not faded out; no hover text.
void Replay::Place(const TMapPlacefileDrawingCommand_Place& c) {
    gfx::Vec3 s = r_.ProjectScene({c.pt.X, c.pt.Y, c.pt.Z});
    const double f = r_.LimbFade(s.z);
    if (f <= 0 || !(0 < s.x && s.x < W_ && 0 < s.y && s.y < H_)) return;
    Text(c.text, WithAlpha(colour_, gfx::ArgbA(colour_) * f), text_ ? Fonts(text_).defaultFont : -1, false, s.x, s.y);
}

TPlacefileHover Replay::Run() {
    sprites_ = r_.Sprites();
    text_ = r_.Text();
    // Sprite batch and text renderer are fetched for each run and may be null; the drawing methods
    // check them.
    d_.SetAlphaBlend(true);
    for (auto& cmdPtr : L_.Commands) {
        TMapPlacefileDrawingCommand& cmd = *cmdPtr;
        switch (cmd.kind) {
            // State commands are applied before the threshold test, so a colour set under a hidden
            // threshold still applies to later visible commands.
            case TPlacefileCommandKind::Threshold:
                threshold_ = ThresholdToZoom(r_, static_cast<TMapPlacefileDrawingCommand_Threshold&>(cmd).value);
                continue;
            case TPlacefileCommandKind::Color: colour_ = static_cast<TMapPlacefileDrawingCommand_Color&>(cmd).value; continue;
            case TPlacefileCommandKind::ObjectBegin:
                inObject_ = true;
                anchor_ = static_cast<TMapPlacefileDrawingCommand_ObjectBegin&>(cmd).pt;
                continue;
            case TPlacefileCommandKind::ObjectEnd: inObject_ = false; continue;
            default: break;
        }
        if (useThresholds_ && !PlacefileThresholdPasses(r_, threshold_)) continue;
        switch (cmd.kind) {
            case TPlacefileCommandKind::Icon: Icon(static_cast<TMapPlacefileDrawingCommand_Icon&>(cmd)); break;
            case TPlacefileCommandKind::Text: TextCommand(static_cast<TMapPlacefileDrawingCommand_Text&>(cmd)); break;
            case TPlacefileCommandKind::Line: Line(static_cast<TMapPlacefileDrawingCommand_Line&>(cmd)); break;
            case TPlacefileCommandKind::Triangle: Triangle(static_cast<TMapPlacefileDrawingCommand_Triangle&>(cmd)); break;
            case TPlacefileCommandKind::Image: Image(static_cast<TMapPlacefileDrawingCommand_Image&>(cmd)); break;
            case TPlacefileCommandKind::Polygon:
                SceneState();
                for (auto& vp : static_cast<TMapPlacefileDrawingCommand_Polygon&>(cmd).staticVP) vp->Draw(d_);
                break;
            case TPlacefileCommandKind::Place: Place(static_cast<TMapPlacefileDrawingCommand_Place&>(cmd)); break;
            default: break;
        }
    }
    // Flushes the sprite batch so the hover box draws above this layer's icons and texts.
    EndSprites();
    // Each layer has its own hover, so every layer with a match draws its own box, 6 pixels right
    // of the mouse.
    if (hover_.found) DrawHoverBox(r_, hover_.x + 6, hover_.y, hover_.text);
    return hover_;
}

}  // namespace

double ThresholdToZoom(const Renderer& r, double nm) {
    // Example: on the globe with width 664, 999 nm gives a ≈ −0.3351 and a zoom of about 163.4909.
    const double a = (nm - 1502.5) / 1502.5;
    // A zero width falls back to 664, making the width factor 1.
    const double w = r.ViewportWidth() > 0 ? r.ViewportWidth() : 664;
    return r.Globe3D ? a * 0.1589975 * (w / 664) + 163.54420551 : a * 10.320433222 * (w / 664) + 10.37715;
}

double PlacefileZoomMeasure(const Renderer& r) {
    const double zpos = r.MapCamera.ZPos;
    if (r.Globe3D) return zpos;
    return (zpos - 163.389) / 1.861 * 173.598339434481713 + 0.401660565518287;
}

bool PlacefileThresholdPasses(const Renderer& r, double threshold) {
    const double z = PlacefileZoomMeasure(r);
    // Both branches compare the same way: content shows when the zoom measure is at most the
    // threshold.
    return r.Globe3D ? z <= threshold : threshold >= z;
}

gfx::Vec3 PlacefilePointToScreen(const Renderer& r, const TFloatPoint& pt, bool offsets, const TFloatPoint& anchor) {
    // Offsets apply only to eCoord points inside an object. Otherwise the point is projected as a
    // scene position.
    if (!offsets) return r.ProjectScene({pt.X, pt.Y, pt.Z});
    gfx::Vec3 s = r.ProjectScene({anchor.X, anchor.Y, anchor.Z});
    s.x += pt.X;
    s.y += pt.Y;
    return s;
}

TPlacefileHover DrawPlacefileLayer(Renderer& r, TMapPlacefileLayer& layer, int A, bool useThresholds) {
    // Returns a hover with found false when there is no device or the layer is not renderable or
    // not visible.
    if (!r.Device() || !layer.Renderable || !layer.Visible) return {};
    return Replay(r, layer, A, useThresholds).Run();
}

void DrawHoverBox(Renderer& r, double x, double y, const std::string& text) {
    gfx::Device* d = r.Device();
    gfx::TextRenderer* tr = r.Text();
    if (!d || !tr) return;
    const int font = Fonts(tr).defaultFont;
    std::string scratch;
    const std::string& t = DrawableText(text, scratch);
    int w = 0, h = 0;
    tr->MeasureText(font, t, &w, &h);
    gfx::ScreenSpaceScope scope(d);
    d->SetProgram(0);
    d->SetTexture(0, 0);
    d->SetAlphaBlend(true);
    // The box sits 3 pixels right of and below (x, y). Text 40 × 13 at (100, 50) gives a box from
    // (103, 53) to (149, 71), with the text at (106, 56).
    const float x0 = float(x + 3), y0 = float(y + 3), x1 = float(x + 3 + w + 6), y1 = float(y + 3 + h + 5);
    const uint32_t fill = gfx::MakeArgb(230, 240, 240, 240), black = 0xFF000000;
    const gfx::TCustomVertex box[4] = {{x0, y0, 0, fill}, {x1, y0, 0, fill}, {x0, y1, 0, fill}, {x1, y1, 0, fill}};
    d->DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Custom, box, 2);
    // Five points close the outline strip back at the first corner.
    const gfx::TCustomVertex outline[5] = {{x0, y0, 0, black}, {x1, y0, 0, black}, {x1, y1, 0, black}, {x0, y1, 0, black}, {x0, y0, 0, black}};
    d->DrawUP(gfx::PrimitiveType::LineStrip, gfx::VertexFormat::Custom, outline, 4);
    tr->DrawText(nullptr, font, t, gfx::PixelRect{x + 6, y + 6, double(r.ViewportWidth()), double(r.ViewportHeight())},
                 gfx::kAlignLeft, black);
}

// Clears the owner, so the next Fonts call builds new handles even for the same pointer. Slot
// handles stored in layers are not touched here.
void ForgetPlacefileFonts() { gFontCache = FontCache{}; }

// Ids are zeroed even without a device. Images are flagged only when they held a texture, since
// their pixels were freed at upload. Icons keep their pixel data and need no flag. Clearing
// atlasTried lets the atlas be tried again.
void ReleasePlacefileDeviceObjects(TMapPlacefileLayer& layer, gfx::Device* device) {
    auto releaseTex = [&](gfx::TextureId& t) {
        if (t && device) device->ReleaseTexture(t);
        t = 0;
    };
    auto releaseBuf = [&](gfx::BufferId& b) {
        if (b && device) device->ReleaseBuffer(b);
        b = 0;
    };
    for (auto& img : layer.Images) {
        if (img.tex) img.create = true;  // read again from its file at the next replay
        releaseTex(img.tex);
    }
    for (auto& sheet : layer.PointSprites) {
        releaseTex(sheet.atlas);
        sheet.atlasTried = false;
        for (auto& icon : sheet.Textures) releaseTex(icon.tex);  // made again from texData
    }
    for (auto& f : layer.Fonts) {
        if (f.font >= 0) f.create = true;
        f.font = -1;
    }
    auto releaseVP = [&](render::TStaticVertexProcessor& vp) {
        // Without a live device, the processor only forgets its objects instead of releasing them.
        if (device) vp.ReleaseDeviceObjects();
        else vp.ForgetDevice();
    };
    for (auto& cmd : layer.Commands) {
        switch (cmd->kind) {
            case TPlacefileCommandKind::Line:
                if (auto& vb = static_cast<TMapPlacefileDrawingCommand_Line&>(*cmd).vb) releaseVP(*vb);
                break;
            case TPlacefileCommandKind::Triangle: releaseBuf(static_cast<TMapPlacefileDrawingCommand_Triangle&>(*cmd).vb); break;
            case TPlacefileCommandKind::Image: releaseBuf(static_cast<TMapPlacefileDrawingCommand_Image&>(*cmd).vb); break;
            case TPlacefileCommandKind::Polygon:
                for (auto& vp : static_cast<TMapPlacefileDrawingCommand_Polygon&>(*cmd).staticVP) releaseVP(*vp);
                break;
            default: break;
        }
    }
}

}  // namespace nimbrel
