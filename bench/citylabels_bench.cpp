// City labels: one placement pass with the shipped table (geodata/citylabels.dat in the program
// folder) and the label font at a world, a CONUS and a state view of a 1280 × 720 panel (goal:
// at most 50 ms, a tenth of the 500 ms pass period), the first pass with an empty text-size
// cache reported apart; the atlas build on the UI thread (headless EGL); the frame time with the
// labels on against off over a full-view colour fill (goal: at most 1.2 times).
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <chrono>
#include <cstdio>

#include "bench_support.h"
#include "common/dispatcher.h"
#include "common/paths.h"
#include "geo/citylabels.h"
#include "geo/citylabels_draw.h"
#include "geo/georender.h"
#include "geo/view_scale.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "standin_fill.h"

using namespace nimbrel;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

const TCityLabelTablePtr& Table() {
    static TCityLabelTablePtr t = ReadCityLabelFile(bench::BinDir() + "geodata/citylabels.dat");
    return t;
}

struct ViewArg {
    const char* name;
    double lon, lat, dpp;
};
const ViewArg kViews[] = {{"world", 0, 15, 0.28}, {"CONUS", -97, 38.5, 0.035}, {"state", -89.5, 40, 0.006}};

TViewSnapshotPtr SnapshotAt(const ViewArg& v) {
    Renderer r;
    r.SetRenderViewport(kWidth, kHeight);
    r.MapCamera.X = v.lon;
    r.MapCamera.Y = v.lat;
    test::ZoomToScale(r, v.dpp);
    r.SetupCamera(false);
    r.UpdateViewMetrics();
    return r.MakeViewSnapshot();
}

void BM_PlacementPass(benchmark::State& st) {
    if (!Table()) return st.SkipWithError("no geodata/citylabels.dat in the program folder");
    const ViewArg& v = kViews[st.range(0)];
    st.SetLabel(v.name);
    const TViewSnapshotPtr snap = SnapshotAt(v);
    const TCityLabelStyle style;
    // The worker keeps its measuring font (and the sizes it measured) between passes.
    TLabelTextMeasure font(style.Font());
    auto measure = [&font](const std::string& t, int* w, int* h) { return font.Measure(t, w, h); };
    const auto c0 = std::chrono::steady_clock::now();
    auto cold = RunLabelPass(Table(), *snap, style, measure, {});
    st.counters["first_pass_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
    size_t placed = 0;
    for (auto _ : st) {
        auto set = RunLabelPass(Table(), *snap, style, measure, {});
        placed = set->pLabels.size();
        benchmark::DoNotOptimize(set);
    }
    st.counters["labels"] = double(placed);
    st.counters["table"] = double(Table()->labels.size());
}
BENCHMARK(BM_PlacementPass)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

struct LabelScene {
    ManualDispatcher ui;
    OffscreenSurface surface{kWidth, kHeight};
    Renderer r;
    TCityLabelLayer* labels = nullptr;
    bench::StandInFill fill;
    bool ok = false;
    LabelScene() {
        // The program folder: shaders and the dot image.
        SetPaths(ComputePaths(bench::BinDir(), bench::WorkDir("citylabels_bench") + "user/",
                              bench::WorkDir("citylabels_bench") + "all/"));
        ui.AdoptCurrentThread();
        SetUiDispatcher(&ui);
        std::string error;
        if (!surface.Create(&error)) {
            std::fprintf(stderr, "EGL: %s\n", error.c_str());
            return;
        }
        r.options.drawStars = false;
        TGeoRenderer* geo = &InstallGeoRenderer(r);
        geo->layers = [] { return std::vector<ShapefileLayerPtr>{}; };
        labels = &InstallCityLabels(r, geo);
        // A colour fill over the whole view (one textured quad), as under labels in use.
        fill.Install(r);
        if (!r.InitRenderer(&surface)) {
            std::fprintf(stderr, "no device\n");
            return;
        }
        fill.Create(r);
        r.MapCamera.X = kViews[1].lon;
        r.MapCamera.Y = kViews[1].lat;
        test::ZoomToScale(r, kViews[1].dpp);
        r.RequestRedraw();
        r.RenderScene();
        ok = true;
    }
    ~LabelScene() {
        ui.RunPending();
        r.Shutdown();
        SetUiDispatcher(nullptr);
    }
    std::unique_ptr<TCityLabelSet> Pass() {
        TLabelTextMeasure font(labels->Style().Font());
        return RunLabelPass(Table(), *r.MakeViewSnapshot(), labels->Style(),
                            [&font](const std::string& t, int* w, int* h) { return font.Measure(t, w, h); }, {});
    }
    double FrameMs() { return bench::TimedFrameMs(r); }
};

// The UI thread's share: halo, blur and text passes into the atlas of a CONUS set.
void BM_AtlasBuild(benchmark::State& st) {
    if (!Table()) return st.SkipWithError("no geodata/citylabels.dat in the program folder");
    LabelScene s;
    if (!s.ok) return st.SkipWithError("no EGL context");
    const std::unique_ptr<TCityLabelSet> set = s.Pass();
    for (auto _ : st) {
        s.labels->InstallSet(std::make_unique<TCityLabelSet>(*set));
        s.r.Device()->ReadPixels(0, 0, 1, 1);
    }
    st.counters["labels"] = double(set->pLabels.size());
    st.counters["atlas_height"] = s.labels->AtlasHeight();
}
BENCHMARK(BM_AtlasBuild)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FrameWithLabels(benchmark::State& st) {
    if (!Table()) return st.SkipWithError("no geodata/citylabels.dat in the program folder");
    LabelScene s;
    if (!s.ok) return st.SkipWithError("no EGL context");
    s.labels->InstallSet(s.Pass());
    TCityLabelStyle on = s.labels->Style(), off = on;
    off.show = false;
    for (int k = 0; k < 5; ++k) s.FrameMs();
    double msOn = 0, msOff = 0;
    for (auto _ : st) {
        s.labels->ApplyStyle(on);
        msOn += s.FrameMs();
        s.labels->ApplyStyle(off);
        msOff += s.FrameMs();
    }
    st.counters["labels"] = double(s.labels->Displayed() ? s.labels->Displayed()->pLabels.size() : 0);
    st.counters["frame_on_ms"] = benchmark::Counter(msOn, benchmark::Counter::kAvgIterations);
    st.counters["frame_off_ms"] = benchmark::Counter(msOff, benchmark::Counter::kAvgIterations);
    st.counters["on_over_off"] = msOff > 0 ? msOn / msOff : 0;
}
BENCHMARK(BM_FrameWithLabels)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");  // fonts and image files; GL comes from EGL
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
