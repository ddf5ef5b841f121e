// The vector field at 1280 × 720 on a headless EGL context: an HRRR 10 m wind (fixturemaker's
// analytic field, 1799 × 1059) shown as barbs at the default spacing over the same wind as a
// colour fill, on the flat map.
//
//   build/bench/vector_bench
//
// BM_FrameWithoutVectors  RenderScene of the fill alone (the glyph hook removed), finished.
// BM_BuildVectorPoints    laying the field out for the view (BuildVectorPoints).
// BM_DrawVectorGlyphs     drawing the glyphs of the laid-out field (DrawVectorGlyphs), finished.
// BM_FrameWithVectors     the whole frame with the glyphs.
// Goals: BuildVectorPoints ≤ 1 × and DrawVectorGlyphs ≤ 0.5 × the frame without vectors.
// Counters: points (glyph points laid out), d_MB (one frame's direction grid).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/view_scale.h"
#include "grib/derived.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib/vectorfield.h"
#include "render/datalayer.h"
#include "render/offscreen.h"
#include "render/upload.h"
#include "render/vectorglyphs.h"

using namespace nimbrel;

namespace {

using nimbrel::bench::BinDir;

struct Scene {
    OffscreenSurface surface{1280, 720};
    Renderer r;
    bool ok = false;
    std::string error;

    Scene() {
        const std::string work = nimbrel::bench::WorkDir("vector_bench");
        AppPaths p = ComputePaths(work + "prog/", work + "appdata/", work + "common/");
        p.degribExe = BinDir() + "degrib";
        CreateStartupDirectories(p);
        ForceDirectories(p.programDir);
        SetPaths(p);
        InitBuiltInPalette();
        LoadPalettesFrom(BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        SetShaderDirectory(BinDir() + "shaders/");
        const std::string file = work + "hrrr_wind.grib2";
        RunCaptureOutput({BinDir() + "fixturemaker", "-o", file, "--grid", "hrrr", "--uv", "10m"}, work);
        if (!FileExists(file)) {
            error = "fixturemaker did not make the wind file";
            return;
        }
        if (!surface.Create(&error)) return;
        r.options.drawStars = false;
        r.GeoLinesEnabled = false;
        InstallDataLayers(r);
        InstallVectorGlyphs(r);
        if (!r.InitRenderer(&surface)) {
            error = "renderer did not start";
            return;
        }
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
        for (int layer : {int(kColorFill), int(kVectors)}) {
            TGribAccessParadigm& a = GribFills[size_t(layer)].access;
            a.derived = true;
            a.derivedProducts = {{"10 m above ground", "1,2", "Wind", 0}};
            a.lbDP = 0;
            TFrameLoadRequest q;
            q.layer = layer;
            q.frame = 0;
            q.path = file + "|" + file;
            q.msg = 0;
            q.fromCustomList = true;
            RequestFrameLoad(q);
            FreeFinishedLoader(true);
            if (!GribFills[size_t(layer)].frames[0].dSafe) {
                error = "the wind did not load: " + GribFills[size_t(layer)].status.text;
                return;
            }
            GribFills[size_t(layer)].subordinateFIdx = 0;
        }
        UploadLayers(false, -1);
        r.MapCamera.X = -97.5;
        r.MapCamera.Y = 38;
        test::ZoomToScale(r, 0.06);  // the HRRR domain across the view
        r.SetupCamera(false);
        r.UpdateViewMetrics();
        RelayoutVectorField(r);
        ok = !VectorPoints.empty();
        if (!ok) error = "no vector points";
    }
    ~Scene() {
        FreeFinishedLoader(true);
        if (r.Initialised()) r.Shutdown();
    }
    void Finish() { r.Device()->ReadPixels(0, 0, 1, 1); }
    void Frame() {
        r.RequestRedraw();
        r.RenderScene(-1, false);
        Finish();
    }
};

Scene& TheScene() {
    static Scene s;
    return s;
}

void Counters(benchmark::State& state) {
    state.counters["points"] = double(VectorPoints.size());
    state.counters["d_MB"] = VectorDirections.empty() ? 0 : double(VectorDirections[0].Size() * 4) / (1 << 20);
}

void BM_FrameWithoutVectors(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    auto hook = s.r.hooks.drawVectorGlyphs;
    s.r.hooks.drawVectorGlyphs = nullptr;
    for (auto _ : state) s.Frame();
    s.r.hooks.drawVectorGlyphs = hook;
}
BENCHMARK(BM_FrameWithoutVectors)->Unit(benchmark::kMillisecond);

void BM_BuildVectorPoints(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    const TVectorView view = VectorViewOf(s.r);
    for (auto _ : state) BuildVectorPoints(view);
    Counters(state);
}
BENCHMARK(BM_BuildVectorPoints)->Unit(benchmark::kMillisecond);

void BM_DrawVectorGlyphs(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        DrawVectorGlyphs(s.r);
        s.Finish();
    }
    Counters(state);
}
BENCHMARK(BM_DrawVectorGlyphs)->Unit(benchmark::kMillisecond);

void BM_FrameWithVectors(benchmark::State& state) {
    Scene& s = TheScene();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) s.Frame();
    Counters(state);
}
BENCHMARK(BM_FrameWithVectors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
