// The overlays at 1280 × 720 on a headless EGL context: an HRRR 2 m temperature (fixturemaker's
// analytic field) as the colour fill on the flat map, drawn with and without the overlays in
// one run.
//
//   build/bench/overlays_bench
//
// BM_FrameOverlaysOff   the frame with the overlay hooks removed (no legend, bubbles,
//                       timestamps, probe or logo), finished.
// BM_FrameWithOverlays  the same frame with the legend, eight bubbles (two extrema, the probe
//                       and five more), four timestamps and the logo.
// Goal: ≤ 1 ms CPU added per frame; no text rasterised in a steady frame.
// Counters: text_misses (texts rasterised per frame once steady), bubbles, timestamps, labels.
#include <string>

#include "bench_offscreen.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/datalayer.h"
#include "render/device_text.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "render/probe.h"
#include "render/upload.h"
#include "settings/settings.h"

using namespace nimbrel;

namespace {

using nimbrel::bench::BinDir;

struct Scene {
    OffscreenSurface surface{1280, 720};
    Renderer r;
    bool ok = false;
    std::string error;
    RenderHooks withOverlays;

    Scene() {
        const std::string work = nimbrel::bench::WorkDir("overlays_bench");
        nimbrel::bench::UseScratchAppPaths(work);
        ResetSettings();
        Settings.ExtremaMarkers = true;
        InitBuiltInPalette();
        LoadPalettesFrom(BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        SetShaderDirectory(BinDir() + "shaders/");
        const std::string file = work + "hrrr_t2m.grib2";
        RunCaptureOutput({BinDir() + "fixturemaker", "-o", file, "--grid", "hrrr", "--field", "TMP:2m"}, work);
        if (!FileExists(file)) {
            error = "fixturemaker did not make the field";
            return;
        }
        if (!surface.Create(&error)) return;
        r.options.drawStars = false;
        r.GeoLinesEnabled = false;
        InstallDataLayers(r);
        InstallOverlays(r);
        InstallProbe(r);
        // Five more bubbles and three more timestamps each frame.
        auto draw = r.hooks.drawPointSamples;
        r.hooks.drawPointSamples = [draw] {
            for (int k = 0; k < 5; ++k) AddPointSample(std::to_string(60 + k) + ".5", 0xFF00FF00u, 0xFF0000FFu, 0, -100 + 4 * k, 36);
            for (const char* t : {"NAM: 500 mb height", "HRRR: reflectivity", "GFS: 10 m wind"}) AddTimestamp(t);
            if (draw) draw();
        };
        if (!r.InitRenderer(&surface)) {
            error = "renderer did not start";
            return;
        }
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
        TFrameLoadRequest q;
        q.layer = 0;
        q.frame = 0;
        q.path = file;
        q.msg = 0;
        q.fromCustomList = true;
        RequestFrameLoad(q);
        FreeFinishedLoader(true);
        if (!GribFills[0].frames[0].dSafe) {
            error = "the field did not load: " + GribFills[0].status.text;
            return;
        }
        GribFills[0].subordinateFIdx = 0;
        UploadLayers(false, -1);
        r.MapCamera.X = -97.5;
        r.MapCamera.Y = 38;
        r.SetZoom(164.3);
        r.SetupCamera(false);
        r.UpdateViewMetrics();
        ProbeReadout().rollover = true;
        ProbeReadout().Update(r, 640, 360);
        withOverlays = r.hooks;
        ok = ProbeReadout().HasValue();
        if (!ok) error = "no probe value at the centre";
    }
    ~Scene() {
        FreeFinishedLoader(true);
        if (r.Initialised()) r.Shutdown();
    }
    void Frame() {
        r.RequestRedraw();
        r.RenderScene(-1, false);
        r.Device()->ReadPixels(0, 0, 1, 1);
    }
};

Scene& Shared() {
    static Scene s;
    return s;
}

void BM_FrameOverlaysOff(benchmark::State& state) {
    Scene& s = Shared();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    s.r.hooks.drawPointSamples = nullptr;
    s.r.hooks.drawOverlays = nullptr;
    Settings.TimestampForFill = false;
    for (auto _ : state) s.Frame();
    s.r.hooks = s.withOverlays;
    Settings.TimestampForFill = true;
}
BENCHMARK(BM_FrameOverlaysOff)->Unit(benchmark::kMillisecond);

void BM_FrameWithOverlays(benchmark::State& state) {
    Scene& s = Shared();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    s.Frame();  // the texts of this view are rasterised once
    const size_t before = s.r.Text()->CachedTexts();
    for (auto _ : state) s.Frame();
    const size_t after = s.r.Text()->CachedTexts();
    state.counters["text_misses"] = double(after - before) / double(std::max<int64_t>(1, state.iterations()));
    state.counters["bubbles"] = LastOverlayStats().bubbles;
    state.counters["timestamps"] = LastOverlayStats().timestamps;
    state.counters["labels"] = LastOverlayStats().legendLabels;
    state.counters["logos"] = LastOverlayStats().logos;
}
BENCHMARK(BM_FrameWithOverlays)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    nimbrel::bench::RunOffscreenBenchmarks(argc, argv);
    return 0;
}
