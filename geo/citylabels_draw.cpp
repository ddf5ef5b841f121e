/*
 * Displays the city label sets that the TMapLabel worker produces. InstallCityLabels gives each
 * Renderer one TCityLabelLayer and hooks it into the frame. Housekeeping takes a finished set from
 * the worker's mailbox. InstallSet renders the set's texts into an atlas texture, a blurred
 * border-colour halo under the coloured text, and keeps it as the displayed set. Each frame,
 * DrawCityLabels reprojects every label and draws dots and atlas sprites in one batch. Labels that
 * are new to a set fade in over 255 ms from the install time, and WantsFrames keeps frames coming
 * meanwhile.
 */
#include "geo/citylabels_draw.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/numbers.h"
#include "common/paths.h"
#include "geo/georender.h"
#include "render/device_image.h"
#include "render/device_text.h"
#include "render/hook_chain.h"
#include "render/render.h"

namespace nimbrel {

namespace {
constexpr const char* kCityPointImage = "CityPt.png";
// Fade-in length in milliseconds and the upper clamp of t in BuildLabelSprites, so a new label's
// alpha grows from 0 to its full limb alpha.
constexpr int kFadeMs = 255;

// Replaces the alpha byte of an ARGB colour, clamping a to 0..255; WithAlpha(0xBE000011, 300)
// gives 0xFF000011.
uint32_t WithAlpha(uint32_t argb, int a) { return (uint32_t(std::clamp(a, 0, 255)) << 24) | (argb & 0xFFFFFF); }
}  // namespace

// Projects each label with the renderer's current camera, so labels follow panning between passes,
// using the same wrap offset as the pass. t is the time since install clamped to 0..255: 100 ms
// after install, a new label with limb alpha 200 gets round(200/255·100) = 78.
std::vector<TLabelSprite> BuildLabelSprites(const TCityLabelSet& set, const Renderer& r, int64_t now, int64_t alphaCount,
                                            bool withDot) {
    std::vector<TLabelSprite> out;
    // A set without a table yields no sprites.
    if (!set.table) return out;
    const bool point = set.style.point;
    const int64_t t = std::clamp<int64_t>(now - alphaCount, 0, kFadeMs);
    for (size_t i = 0; i < set.pLabels.size(); ++i) {
        const TLabelBoundTest& b = set.bounds[i];
        const TCityLabel& c = set.table->labels[size_t(set.pLabels[i])];
        const gfx::Vec3 P = r.ProjectScene(r.GeoToScene(c.y, c.x + LabelWrapOffset(c.x, r.MapCamera.X, r.Globe3D)));
        const int a0 = int(RoundHalfEven(r.LimbFade(P.z) * 255));
        // A negative LimbFade alpha drops the label's dot and text for this frame.
        if (a0 < 0) continue;
        const double sw = b.srcRect.Right - b.srcRect.Left, sh = b.srcRect.Bottom - b.srcRect.Top;
        const int alpha = b.newLabel ? int(RoundHalfEven(a0 / 255.0 * double(t))) : a0;
        if (point && withDot) {
            TLabelSprite dot;
            dot.dot = true;
            dot.label = int(i);
            dot.center = {4, 4};
            dot.position = {P.x, P.y};
            // A new label's dot fades with t itself, while its text scales the limb alpha by t.
            dot.tint = WithAlpha(set.style.color, b.newLabel ? int(t) : a0);
            out.push_back(dot);
        }
        TLabelSprite s;
        s.label = int(i);
        s.src = {double(b.srcRect.Left), double(b.srcRect.Top), double(b.srcRect.Right), double(b.srcRect.Bottom)};
        // With Point, the point lies 7 pixels left of the sprite's left edge, so the text starts
        // to the right of the dot; Centered puts the middle of the atlas rectangle on the point.
        s.center = point ? gfx::Vec2{-7, sh / 2} : gfx::Vec2{sw / 2, sh / 2};
        s.position = {P.x, P.y};
        // The tint is white because the colours are already in the atlas; only alpha varies.
        s.tint = WithAlpha(0xFFFFFF, alpha);
        out.push_back(s);
    }
    return out;
}

TCityLabelLayer::TCityLabelLayer(Renderer& r) : r_(r) {}

TCityLabelLayer::~TCityLabelLayer() { StopWorker(); }

void TCityLabelLayer::ApplyStyle(const TCityLabelStyle& style) {
    style_ = style;
    if (worker_) worker_->SetStyle(style);
    r_.RequestRedraw();
}

// Replaces any running worker. A null or empty table leaves none, so Housekeeping and
// DrawCityLabels do nothing. The wake callback only requests a redraw, and that frame's
// housekeeping step then takes the set.
void TCityLabelLayer::StartWorker(TCityLabelTablePtr table, int periodMs, TLabelMeasure measure) {
    StopWorker();
    if (!table || table->labels.empty()) return;
    Renderer* r = &r_;
    worker_ = std::make_unique<TMapLabel>(std::move(table), r_.PublishedView, [r] { r->RequestRedraw(); });
    worker_->periodMs = periodMs;
    worker_->measureOverride = std::move(measure);
    // The style is given before Start so the first pass already uses it.
    worker_->SetStyle(style_);
    worker_->Start();
}

void TCityLabelLayer::StopWorker() {
    // Stop joins the thread before the worker object is destroyed.
    if (worker_) worker_->Stop();
    worker_.reset();
}

void TCityLabelLayer::MarkDirty() {
    if (worker_) worker_->MarkDirty();
}

bool TCityLabelLayer::Enabled() const { return style_.show; }

void TCityLabelLayer::Housekeeping() {
    // While labels are hidden or there is no device, a finished set stays in the mailbox, and the
    // worker starts no further pass.
    if (!worker_ || !style_.show || !r_.Device()) return;
    if (std::unique_ptr<TCityLabelSet> set = worker_->TakeFinished()) InstallSet(std::move(set));
}

// Frees the previous atlas first, so at most one atlas is held. A set whose texture cannot be made
// is dropped. An empty set is kept but gets no atlas, so DrawCityLabels draws nothing for it.
// alphaCount_ restarts the fade clock.
void TCityLabelLayer::InstallSet(std::unique_ptr<TCityLabelSet> set) {
    gfx::Device* d = r_.Device();
    if (d && atlas_) d->ReleaseTexture(atlas_);
    atlas_ = 0;
    atlasHeight_ = 0;
    if (set && !set->Empty() && !CreateFontTexture(*set)) set.reset();
    displayed_ = std::move(set);
    alphaCount_ = r_.clock();
    ++installed_;
    r_.RequestRedraw();
}

// Reuses the last added font unless the text renderer or one of the compared descriptor fields
// changed; font_ = -1 after ReleaseDeviceResources forces a new AddFont.
int TCityLabelLayer::LabelFont(const TCityLabelStyle& style) {
    gfx::TextRenderer* text = r_.Text();
    const gfx::FontDesc want = style.Font();
    const bool same = font_ >= 0 && fontOwner_ == text && want.face == fontDesc_.face && want.height == fontDesc_.height &&
                      want.weight == fontDesc_.weight && want.italic == fontDesc_.italic &&
                      want.antialiased == fontDesc_.antialiased;
    if (!same) {
        font_ = text->AddFont(want);
        fontOwner_ = text;
        fontDesc_ = want;
    }
    return font_;
}

bool TCityLabelLayer::CreateFontTexture(const TCityLabelSet& set) {
    gfx::Device* dp = r_.Device();
    gfx::TextRenderer* text = r_.Text();
    if (!dp || !text || set.Empty()) return false;
    gfx::Device& d = *dp;
    // R is the atlas row height and A the texture height rounded up to a power of two; a set
    // without rows gives A = 0 and no texture.
    const int R = LabelRowHeight(set.textHeight);
    const int A = LabelAtlasHeight(set.rows, R);
    if (A <= 0) return false;
    const int font = LabelFont(set.style);
    // Two equal render targets: the halo is drawn into the first, blurred into the second (the
    // atlas), and the first is released at the end.
    const gfx::TextureId halo = d.CreateTexture(kLabelAtlasWidth, A, gfx::TextureFormat::BGRA8, gfx::TextureUsage::RenderTarget);
    const gfx::TextureId atlas = d.CreateTexture(kLabelAtlasWidth, A, gfx::TextureFormat::BGRA8, gfx::TextureUsage::RenderTarget);
    if (!halo || !atlas) {
        if (halo) d.ReleaseTexture(halo);
        if (atlas) d.ReleaseTexture(atlas);
        return false;
    }
    // Target, viewport and the three transforms are saved here and restored below, because the
    // atlas passes change them in the middle of a frame.
    const gfx::TextureId previous = d.GetRenderTarget();
    const gfx::Viewport vp = d.GetViewport();
    gfx::Mat4 saved[3];
    for (int k = 0; k < 3; ++k) saved[k] = d.GetTransform(gfx::TransformKind(k));
    const gfx::Filter filter = set.style.antialiased ? gfx::Filter::Linear : gfx::Filter::Point;
    // A label's text origin in the atlas is its slot start plus a 9-pixel margin. For example, dPt
    // = (200, 2) and R = 40 give (209, 89) for the unshifted draw.
    auto textRect = [&](const TLabelBoundTest& b, int dx, int dy) {
        const double X = b.dPt.X + 9 + dx, Y = b.dPt.Y * R + 9 + dy;
        const double w = b.rect.Right - b.rect.Left, h = b.rect.Bottom - b.rect.Top;
        return gfx::PixelRect{X, Y, X + w + 9, Y + h + 9};
    };
    d.SetAlphaBlend(true);
    // Halo: the text 16 times in the border colour, shifted by one and two pixels.
    static const int kOffsets[16][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1},
                                        {-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    r_.SetSamplerFilter(0, false, gfx::Filter::Point);
    r_.SetSamplerFilter(0, true, gfx::Filter::Point);
    if (d.SetRenderTarget(halo)) {
        d.Clear(0x00000000);
        d.BeginScene();
        gfx::SpriteBatch batch(&d);
        batch.Begin();
        for (size_t i = 0; i < set.bounds.size(); ++i)
            for (const auto& o : kOffsets)
                text->DrawText(&batch, font, set.texts[i], textRect(set.bounds[i], o[0], o[1]), gfx::kAlignLeft | gfx::kAlignTop,
                               set.style.borderColor);
        batch.End();
        d.EndScene();
    }
    // Blur of the halo into the atlas (no blending: the blurred texels replace the cleared ones).
    if (d.SetRenderTarget(atlas)) {
        d.Clear(0x00000000);
        d.BeginScene();
        // Without a blur callback, or when it returns 0, the quad is drawn with program 0 and no
        // tWidth/tHeight parameters.
        const gfx::ProgramId blur = blurProgram ? blurProgram() : 0;
        // Identity transforms for drawing the full-screen quad into the atlas target.
        for (int k = 0; k < 3; ++k) d.SetTransform(gfx::TransformKind(k), gfx::MatrixIdentity());
        d.SetAlphaBlend(false);
        r_.SetSamplerFilter(0, false, filter);
        r_.SetSamplerFilter(0, true, filter);
        d.SetProgram(blur);
        if (blur) {
            d.SetFloat("tWidth", float(kLabelAtlasWidth));
            d.SetFloat("tHeight", float(A));
        }
        d.SetTexture(0, halo);
        d.Draw(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, r_.FullScreenQuad(), 0, 2);
        d.SetTexture(0, 0);
        d.SetProgram(0);
        d.SetAlphaBlend(true);
        r_.SetSamplerFilter(0, false, gfx::Filter::Point);
        r_.SetSamplerFilter(0, true, gfx::Filter::Point);
        // The text once, in the label colour, over its halo.
        gfx::SpriteBatch batch(&d);
        batch.Begin();
        for (size_t i = 0; i < set.bounds.size(); ++i)
            text->DrawText(&batch, font, set.texts[i], textRect(set.bounds[i], 0, 0), gfx::kAlignLeft | gfx::kAlignTop,
                           set.style.color);
        batch.End();
        d.EndScene();
    }
    // Filtering is left linear afterwards, as DrawCityLabels also does.
    r_.SetSamplerFilter(0, false, gfx::Filter::Linear);
    r_.SetSamplerFilter(0, true, gfx::Filter::Linear);
    d.SetRenderTarget(previous);
    d.SetViewport(vp);
    for (int k = 0; k < 3; ++k) d.SetTransform(gfx::TransformKind(k), saved[k]);
    // Only the atlas is kept, together with its height.
    d.ReleaseTexture(halo);
    atlas_ = atlas;
    atlasHeight_ = A;
    return true;
}

void TCityLabelLayer::LoadDot() {
    // Loading is tried once per device; ReleaseDeviceResources clears dotTried_. A failed load
    // leaves dot_ at 0, and labels are then drawn without dots.
    if (dotTried_ || !r_.Device()) return;
    dotTried_ = true;
    dot_ = gfx::LoadTextureFromFile(*r_.Device(), ProgramDir() + kCityPointImage);
}

void TCityLabelLayer::DrawCityLabels() {
    gfx::Device* d = r_.Device();
    gfx::SpriteBatch* batch = r_.Sprites();
    if (!d || !batch || !displayed_ || !atlas_) return;
    LoadDot();
    // The filter follows the layer's current style, which can differ from the style the atlas was
    // built with until the next set arrives.
    const gfx::Filter filter = style_.antialiased ? gfx::Filter::Linear : gfx::Filter::Point;
    r_.SetSamplerFilter(0, false, filter);
    r_.SetSamplerFilter(0, true, filter);
    const std::vector<TLabelSprite> sprites = BuildLabelSprites(*displayed_, r_, r_.clock(), alphaCount_, dot_ != 0);
    // One batch: the dots first, then every text from the atlas (two texture changes a frame).
    batch->Begin();
    for (const TLabelSprite& s : sprites)
        if (s.dot) batch->Draw(dot_, nullptr, s.center, s.position, s.tint);
    for (const TLabelSprite& s : sprites)
        if (!s.dot) batch->Draw(atlas_, &s.src, s.center, s.position, s.tint);
    batch->End();
    r_.SetSamplerFilter(0, false, gfx::Filter::Linear);
    r_.SetSamplerFilter(0, true, gfx::Filter::Linear);
}

// Frames are wanted while a set waits for its texture, or for 255 ms after an install that brought
// at least one new label.
bool TCityLabelLayer::WantsFrames(int64_t now) const {
    if (!style_.show) return false;
    if (worker_ && worker_->HasFinished()) return true;  // a set waits for its texture
    if (!displayed_ || displayed_->Empty()) return false;
    if (now - alphaCount_ > kFadeMs) return false;
    for (const TLabelBoundTest& b : displayed_->bounds)
        if (b.newLabel) return true;
    return false;
}

void TCityLabelLayer::ReleaseDeviceResources() {
    // The device goes with every object (or its context already went): only forget the ids.
    // The displayed set stays and shows again once the next pass built its texture.
    atlas_ = dot_ = 0;
    dotTried_ = false;
    atlasHeight_ = 0;
    font_ = -1;
    fontOwner_ = nullptr;
    // The new pass brings a new atlas; until then atlas_ is 0 and DrawCityLabels skips the kept
    // set.
    MarkDirty();
}

// Keeps one layer per renderer in a static map. Calling it again for the same renderer stops the
// old worker and creates a new layer, which the hooks set here refer to.
TCityLabelLayer& InstallCityLabels(Renderer& r, TGeoRenderer* geo) {
    static std::map<Renderer*, std::unique_ptr<TCityLabelLayer>> all;
    auto& slot = all[&r];
    if (slot) slot->StopWorker();
    slot = std::make_unique<TCityLabelLayer>(r);
    TCityLabelLayer* l = slot.get();
    // Without a geo renderer, blurProgram stays empty and the atlas is built without a blur
    // program.
    if (geo) l->blurProgram = [geo] { return geo->BlurProgram(); };
    RenderHooks& h = r.hooks;
    h.cityLabelsEnabled = [l] { return l->Enabled(); };
    h.drawCityLabels = [l] { l->DrawCityLabels(); };
    Chain(h.housekeeping, [l] { l->Housekeeping(); });
    Chain(h.releaseDeviceResources, [l] { l->ReleaseDeviceResources(); });
    // A new device or a change of view mode marks the worker dirty so that the labels are placed
    // again.
    Chain(h.createDeviceResources, [l](bool) { l->MarkDirty(); });
    Chain(h.viewModeChanged, [l](bool) { l->MarkDirty(); });
    ChainWantsFrames(h.wantsFrames, [l](int64_t now) { return l->WantsFrames(now); });
    return *l;
}

TCityLabelLayer& MainCityLabels() {
    // The function-local static installs the layer once, on the first call, for the main renderer.
    static TCityLabelLayer& l = InstallCityLabels(MainRenderer(), &MainGeoRenderer());
    return l;
}

}  // namespace nimbrel
