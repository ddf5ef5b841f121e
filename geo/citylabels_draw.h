#pragma once
// City labels on the UI thread: takes each finished label set from the worker (TMapLabel) in
// the frame's housekeeping step, renders its atlas once (the text 16 times in the border
// colour, blurred into a halo, then the text in the label colour) and draws every label of the
// displayed set as a sprite from the atlas at its projected place, each frame. New labels fade
// in over 255 ms from the moment their texture was built.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "geo/citylabels.h"
#include "render/device_sprite.h"

namespace nimbrel {

class Renderer;
class TGeoRenderer;

// One sprite of a frame: the dot (tex = dot image) or the label's atlas rectangle.
struct TLabelSprite {
    bool dot = false;
    int label = 0;  // index into the set
    gfx::PixelRect src;
    gfx::Vec2 center, position;
    uint32_t tint = 0;
};

// The sprites of the displayed set at the renderer's current camera: for each label with
// LimbFade ≥ 0, with "Point" the dot (centre (4, 4), label colour) and then the text (white;
// "Point": centre (−7, half the height), "Centered": the middle). Alpha round(LimbFade·255),
// for new labels scaled by t/255 with t = min(now − alphaCount, 255) ms.
std::vector<TLabelSprite> BuildLabelSprites(const TCityLabelSet& set, const Renderer& r, int64_t now, int64_t alphaCount,
                                            bool withDot);

class TCityLabelLayer {
public:
    explicit TCityLabelLayer(Renderer& r);
    ~TCityLabelLayer();
    TCityLabelLayer(const TCityLabelLayer&) = delete;
    TCityLabelLayer& operator=(const TCityLabelLayer&) = delete;

    // The blur program (the line tiles' "Blur"); 0 leaves the halo unblurred.
    std::function<gfx::ProgramId()> blurProgram;

    // The label settings (UI thread); handed to the worker, which redoes its pass when they
    // changed.
    void ApplyStyle(const TCityLabelStyle& style);
    const TCityLabelStyle& Style() const { return style_; }
    // Starts the worker on a table (start-up, when labels were read); Stop joins it.
    void StartWorker(TCityLabelTablePtr table, int periodMs = 500, TLabelMeasure measure = {});
    void StopWorker();
    TMapLabel* Worker() const { return worker_.get(); }
    // LabelsDirty.
    void MarkDirty();

    // Frame hooks.
    bool Enabled() const;
    void Housekeeping();
    void DrawCityLabels();
    bool WantsFrames(int64_t now) const;
    void ReleaseDeviceResources();

    // Builds the atlas of a set; the set becomes the displayed one (an empty set displays
    // nothing and builds no texture).
    void InstallSet(std::unique_ptr<TCityLabelSet> set);
    bool CreateFontTexture(const TCityLabelSet& set);

    // ---- state the tests look at ----
    const TCityLabelSet* Displayed() const { return displayed_.get(); }
    gfx::TextureId AtlasTexture() const { return atlas_; }
    int AtlasHeight() const { return atlasHeight_; }
    int64_t AlphaCount() const { return alphaCount_; }
    uint64_t SetsInstalled() const { return installed_; }

private:
    int LabelFont(const TCityLabelStyle& style);
    void LoadDot();

    Renderer& r_;
    TCityLabelStyle style_;
    std::unique_ptr<TMapLabel> worker_;
    std::unique_ptr<TCityLabelSet> displayed_;
    gfx::TextureId atlas_ = 0, dot_ = 0;
    bool dotTried_ = false;
    int atlasHeight_ = 0;
    int64_t alphaCount_ = 0;
    uint64_t installed_ = 0;
    int font_ = -1;
    const void* fontOwner_ = nullptr;
    gfx::FontDesc fontDesc_;
};

// Installs the labels into a renderer's hooks (cityLabelsEnabled, drawCityLabels, housekeeping,
// wantsFrames, device release and creation, view-mode switch), chaining onto what is there.
// geo (optional) provides the blur shader. The object lives as long as the process.
TCityLabelLayer& InstallCityLabels(Renderer& r, TGeoRenderer* geo);
// The labels of MainRenderer() with the main line tiles' blur shader.
TCityLabelLayer& MainCityLabels();

}  // namespace nimbrel
