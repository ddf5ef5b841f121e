// High-quality contour lines against a colour fill of the same HRRR field (fixturemaker --grid
// hrrr, TMP 2 m), 1280 × 720 frames on a headless EGL context (goal: contours ≤ 2 × the fill),
// the one-pass contour lines, and the contour set-up with its band texture (goal ≤ 1 ms).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <filesystem>
#include <string>

#include "bench_offscreen.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/contours.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/contourlayer.h"
#include "render/datalayer.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/upload.h"

using namespace nimbrel;
using nimbrel::bench::BinDir;

namespace {

std::string WorkDir() { return nimbrel::bench::WorkDir("contours_bench"); }

// The scene shared by every benchmark: the fixture, the EGL surface, the renderer and both data
// slots loaded from the same field. Any failed step returns with ok false and error set, and each
// benchmark then skips with that error.
struct Scene {
    OffscreenSurface surface{1280, 720};
    Renderer r;
    bool ok = false;
    std::string error;
    Scene() {
        nimbrel::bench::UseScratchAppPaths(WorkDir() + "app/");
        SetShaderDirectory(BinDir() + "shaders/");
        InitBuiltInPalette();
        LoadPalettesFrom(BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        const std::string file = WorkDir() + "hrrr.grib2";
        TRunResult made;
        RunCaptureOutput({BinDir() + "fixturemaker", "-o", file, "--grid", "hrrr", "--field", "TMP:2 m above ground"},
                         WorkDir(), &made);
        if (!made.Ok()) {
            error = "fixturemaker failed";
            return;
        }
        // The surface must exist before InitRenderer is given it.
        if (!surface.Create(&error)) return;
        r.options.drawStars = false;
        InstallDataLayers(r);
        if (!r.InitRenderer(&surface)) {
            error = "renderer did not start";
            return;
        }
        // A single selected time, so frame 0 holds message 0.
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45292}; };
        // The same file goes into the fill slot and the contour slot. FreeFinishedLoader(true)
        // runs before UploadLayers for each layer, and a slot without frames or a texture fails
        // the scene.
        for (int layer : {kColorFill, kContours}) {
            TFrameLoadRequest q;
            q.layer = layer;
            q.frame = 0;
            q.path = file;
            q.msg = 0;
            q.fromCustomList = true;
            RequestFrameLoad(q);
            FreeFinishedLoader(true);
            UploadLayers(false, layer);
            if (GribFills[size_t(layer)].frames.empty() || GribFills[size_t(layer)].frames[0].tex == 0) {
                error = "layer " + std::to_string(layer) + " did not load: " + GribFills[size_t(layer)].status.text;
                return;
            }
        }
        // The contour benchmarks need the contour shader and the slot's band texture; missing
        // either fails the scene.
        if (!DataShaders().contours || !GribFills[kContours].palTex) {
            error = "no contour shader or band texture";
            return;
        }
        r.MapCamera.X = -97;
        r.MapCamera.Y = 38;
        r.SetZoom(163.75);
        ok = true;
    }
    // Shows only `slot` (the other data slot is left out of the frame).
    void Show(int slot) {
        // Index 0 shows frame 0 of the slot, and -1 leaves the slot out of the frame.
        GribFills[kColorFill].subordinateFIdx = slot == kColorFill ? 0 : -1;
        GribFills[kContours].subordinateFIdx = slot == kContours ? 0 : -1;
    }
    void Frame() {
        r.RequestRedraw();
        r.RenderScene(-1, false);
        // Reading one pixel makes each timed iteration include the GPU's work.
        r.Device()->ReadPixels(0, 0, 1, 1);  // waits for the frame to finish
    }
};

Scene& TheScene() {
    // Built on first use, inside the Qt application main has started, and kept for the whole run.
    // A failed scene is never rebuilt, so every benchmark skips.
    static Scene s;
    return s;
}

void BM_ColourFillFrame(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    s.Show(kColorFill);
    // ContourHighQuality is global and the scene is shared, so each benchmark sets it before
    // drawing.
    ContourHighQuality = false;
    for (auto _ : state) s.Frame();
}
BENCHMARK(BM_ColourFillFrame)->Unit(benchmark::kMillisecond);

void BM_HighQualityContourFrame(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    s.Show(kContours);
    ContourHighQuality = true;
    for (auto _ : state) s.Frame();
    // Checked after timing: a count other than one marks the run skipped.
    if (s.r.OffscreenPasses != 1) state.SkipWithError("the contour pre-pass did not run");
}
BENCHMARK(BM_HighQualityContourFrame)->Unit(benchmark::kMillisecond);

void BM_OnePassContourFrame(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    s.Show(kContours);
    ContourHighQuality = false;
    for (auto _ : state) s.Frame();
}
BENCHMARK(BM_OnePassContourFrame)->Unit(benchmark::kMillisecond);

void BM_SetupContoursWithBandTexture(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        // The set-up is repeated each iteration, and the pixel read waits for the device work it
        // queued.
        SetupContours(0, false, ContourCount, false);
        s.r.Device()->ReadPixels(0, 0, 1, 1);
    }
}
BENCHMARK(BM_SetupContoursWithBandTexture)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    nimbrel::bench::RunOffscreenBenchmarks(argc, argv);
    // The loader is finished before the scratch folder with the fixture is removed.
    FreeFinishedLoader(true);
    std::filesystem::remove_all(WorkDir());
    return 0;
}
