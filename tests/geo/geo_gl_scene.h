#pragma once
// The common start of the headless geographic drawing tests: the UI dispatcher on this thread,
// an offscreen surface, a renderer on an injected clock (no stars) and the line tile layer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/dispatcher.h"
#include "geo/georender.h"
#include "geo/shapefiles.h"
#include "render/offscreen.h"
#include "render/render.h"

namespace nimbrel::test {

struct GeoGlScene {
    ManualDispatcher ui;
    OffscreenSurface surface;
    Renderer r;
    TGeoRenderer* geo = nullptr;
    int64_t now;

    GeoGlScene(int width, int height, int64_t startMs) : surface{width, height}, now(startMs) {}

    // Everything up to the device: the layers draw after InitRenderer. `layers` gives the line
    // layers (none when empty).
    bool StartGeo(std::string* error, uint32_t background,
                  std::function<std::vector<ShapefileLayerPtr>()> layers = {}) {
        ui.AdoptCurrentThread();
        SetUiDispatcher(&ui);
        if (!surface.Create(error)) return false;
        r.options.backgroundColor = background & 0xFFFFFF;
        r.options.drawStars = false;
        r.clock = [this] { return now; };
        geo = &InstallGeoRenderer(r);
        geo->layers = layers ? std::move(layers) : [] { return std::vector<ShapefileLayerPtr>{}; };
        return true;
    }
    bool InitRenderer() { return r.InitRenderer(&surface); }
    // The line tile workers stopped and what they posted run.
    void StopGeo() {
        geo->StopGeoRenderer();
        ui.RunPending();
    }
    void Finish() {
        r.Shutdown();
        SetUiDispatcher(nullptr);
    }
};

}  // namespace nimbrel::test
