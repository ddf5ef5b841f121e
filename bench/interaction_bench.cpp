// Map interaction frames: a pan step and a zoom step (input to frame drawn and finished) at
// 1920 × 1080 on a headless EGL context, with an HRRR field (fixturemaker --grid hrrr, 2 m
// temperature, loaded by the real loader) on the globe, against the empty map in the same run.
//
//   build/bench/interaction_bench
//
// BM_PanFrame/1    a left-drag movement turns the globe, then one frame is drawn and waited for
// BM_ZoomFrame/1   a right-drag movement zooms, then the frame
// .../0            the same without the field (the empty map)
// Time: wall time from the movement to the finished frame (ReadPixels of one pixel waits for
// the GPU). Goal: at most 16.7 ms per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_offscreen.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/datalayer.h"
#include "render/map_navigation.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/upload.h"

using namespace nimbrel;

namespace {

constexpr int kW = 1920, kH = 1080;
using nimbrel::bench::BinDir;
std::string WorkDir() { return nimbrel::bench::WorkDir("interaction_bench"); }

struct Scene {
    OffscreenSurface surface{kW, kH};
    Renderer r;
    TNavState nav;
    std::function<void(int)> drawData;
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
        RunCaptureOutput({BinDir() + "fixturemaker", "-o", file, "--grid", "hrrr", "--ref", "2024010100", "--fhours",
                          "0", "--field", "TMP:2 m above ground"},
                         WorkDir(), &made);
        if (!made.Ok() || FileSize(file) <= 0) {
            error = "fixturemaker failed";
            return;
        }
        if (!surface.Create(&error)) return;
        r.Globe3D = true;
        r.options.drawStars = true;
        InstallDataLayers(r);
        if (!r.InitRenderer(&surface)) {
            error = "renderer did not start";
            return;
        }
        GribServices().releaseDeviceObject = [this](TDeviceObject id) {
            r.Device()->ReleaseTexture(id);
            r.Device()->ReleaseBuffer(id);
        };
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45292}; };
        TFrameLoadRequest q;
        q.layer = 0;
        q.frame = 0;
        q.path = file;
        q.msg = 0;
        q.fromCustomList = true;
        RequestFrameLoad(q);
        FreeFinishedLoader(true);
        UploadLayers(false, 0);
        if (GribFills[0].frames.empty() || !GribFills[0].frames[0].dSafe || GribFills[0].frames[0].tex == 0) {
            error = "the field did not load: " + GribFills[0].status.text;
            return;
        }
        GribFills[0].subordinateFIdx = 0;
        CurrentLayer.store(0);
        // Over the HRRR domain, zoomed so that the field fills the view.
        r.MapCamera.XRot = LonToXRot(-97.5);
        r.MapCamera.YRot = LatToYRot(38.5);
        r.MapCamera.ZPos = 164.0;
        r.UpdateViewMetrics();
        drawData = r.hooks.drawDataLayer;
        ok = true;
    }
    void Finish() {
        r.RequestRedraw();
        r.RenderScene(-1, false);
        r.Device()->ReadPixels(0, 0, 1, 1);  // waits for the frame to finish
    }
};

Scene& TheScene() {
    static Scene* s = new Scene();
    return *s;
}

void Run(benchmark::State& state, TDragButton button) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    const bool field = state.range(0) != 0;
    s.r.hooks.drawDataLayer = field ? s.drawData : nullptr;
    const TCameraFloatPoint start = s.r.MapCamera;
    NavMousePress(s.r, s.nav, 2, button, kW / 2, kH / 2, false, kW, kH);
    s.Finish();
    int k = 0;
    for (auto _ : state) {
        // Back and forth by up to 40 px, so the view stays over the field.
        const int d = (k++ % 8) * 5;
        const auto t0 = std::chrono::steady_clock::now();
        if (button == TDragButton::Left) NavMouseMove(s.r, s.nav, kW / 2 + d, kH / 2, false, kW, kH);
        else NavMouseMove(s.r, s.nav, kW / 2, kH / 2 + d, false, kW, kH);
        s.Finish();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["field_drawn"] = s.r.ColorFillDrawn != -1 ? 1 : 0;
    NavMouseRelease(s.r, s.nav, 2, button, 0, 0, false, kW, kH);
    s.r.MapCamera = start;
    s.r.UpdateViewMetrics();
    s.r.hooks.drawDataLayer = s.drawData;
}

void BM_PanFrame(benchmark::State& state) { Run(state, TDragButton::Left); }
void BM_ZoomFrame(benchmark::State& state) { Run(state, TDragButton::Right); }

}  // namespace

BENCHMARK(BM_PanFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ZoomFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

int main(int argc, char** argv) {
    nimbrel::bench::RunOffscreenBenchmarks(argc, argv);
    FreeFinishedLoader(true);
    std::filesystem::remove_all(WorkDir());
    return 0;
}
