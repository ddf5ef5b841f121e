// Line tiles: building every tile of a CONUS view (the 25 tiles a rebuild makes) with the
// shipped layers at three HRRR zooms of a 1280 × 720 view, against one bare pass over the
// vertices of the same shapes in the same run; the frame time with the line tiles on and off,
// direct and rasterized (headless EGL); the longest UI-thread stall over 20 zoom rebuilds.
// Layers come from the program folder's geodata/ (built with the program).
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/dispatcher.h"
#include "common/paths.h"
#include "geo/georender.h"
#include "geo/shapefiles.h"
#include "geo/view_scale.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "standin_fill.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr double kConusLon = -97, kConusLat = 38.5;

const std::vector<ShapefileLayerPtr>& ShippedLayers() {
    static std::vector<ShapefileLayerPtr> layers = [] {
        SetPaths(ComputePaths(std::string(NIMBREL_BIN_DIR) + "/", "/tmp/nimbrel_georender_bench/user/",
                              "/tmp/nimbrel_georender_bench/all/"));
        std::vector<ShapefileLayerPtr> out;
        const std::string g = std::string(NIMBREL_BIN_DIR) + "/geodata/";
        for (const char* rel : {"50m/ne_50m_ocean.shp", "10m/ne_10m_lakes.shp", "10m/ne_10m_rivers_north_america.shp",
                                "UScounties/UScounties.shp", "10m/ne_10m_admin_1_states_provinces_lakes.shp",
                                "10m/ne_10m_admin_0_boundary_lines_land.shp", "10m/ne_10m_coastline.shp",
                                "50m/ne_50m_admin_1_states_provinces_lakes.shp", "50m/ne_50m_coastline.shp",
                                "50m/ne_50m_admin_0_boundary_lines_land.shp"}) {
            if (!fs::exists(g + rel) || !LoadShapefile(g + rel)) continue;
            out.push_back(ShapefileLayers().Find(g + rel));
        }
        return out;
    }();
    return layers;
}

// The tile grid and ids a rebuild makes for the CONUS view at `dpp` degrees per pixel.
struct ConusTiles {
    TTileGrid grid;
    std::vector<int> ids;
};
ConusTiles TilesAt(double dpp) {
    ConusTiles t;
    t.grid = MakeTileGrid(kTileFrameFactor * TileDegrees(false, dpp));
    for (int id : TileNeighbourhood(t.grid, {kConusLon, kConusLat}))
        if (id >= 0) t.ids.push_back(id);
    return t;
}

// arg 0: degrees per pixel × 1000; arg 1: 0 = the layers the default settings show, 1 = every
// shipped layer (the ocean fill, lakes, rivers and borders too).
void BM_BuildConusTiles(benchmark::State& st) {
    const auto& layers = ShippedLayers();
    if (layers.empty()) return st.SkipWithError("no shipped layers in the program folder's geodata/");
    const ConusTiles tiles = TilesAt(st.range(0) / 1000.0);
    TTileBuildOptions opt;
    opt.fw = tiles.grid.fw;
    if (st.range(1) == 0) opt.switches = GeoLayerSwitchesFromSettings();
    render::TPolygonTessellatorVB tess;
    std::atomic<bool> stop{false};
    size_t vertices = 0;
    double bareSeconds = 0, buildSeconds = 0;
    for (auto _ : st) {
        vertices = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int id : tiles.ids) {
            TGeoTileGeometry g;
            BuildTileGeometry(TileRect(tiles.grid, id), opt, layers, tess, stop, g);
            vertices += g.vArr.size();
            for (const auto& s : g.shpArr) vertices += s.vbData.size();
            benchmark::DoNotOptimize(g.vArr.data());
        }
        const auto t1 = std::chrono::steady_clock::now();
        // The bare pass: every vertex of every shape the tiles draw, read once per tile.
        double sum = 0;
        for (int id : tiles.ids) {
            const TFloatRect rect = TileRect(tiles.grid, id);
            for (const auto& l : layers)
                for (const auto& s : l->shapes)
                    if (ShapeVisibleInTile(*l, s, rect, opt.fw, opt.switches))
                        for (const TFloatPoint& p : s.vertices) sum += p.X + p.Y;
        }
        benchmark::DoNotOptimize(sum);
        const auto t2 = std::chrono::steady_clock::now();
        buildSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    st.counters["fw"] = tiles.grid.fw;
    st.counters["tiles"] = double(tiles.ids.size());
    st.counters["out_vertices"] = double(vertices);
    st.counters["build_ms"] = benchmark::Counter(buildSeconds * 1e3, benchmark::Counter::kAvgIterations);
    st.counters["bare_pass_ms"] = benchmark::Counter(bareSeconds * 1e3, benchmark::Counter::kAvgIterations);
    st.counters["build_over_bare"] = bareSeconds > 0 ? buildSeconds / bareSeconds : 0;
}
BENCHMARK(BM_BuildConusTiles)->ArgsProduct({{55, 15, 4}, {0, 1}})->Unit(benchmark::kMillisecond);

// A headless renderer looking at the CONUS with the line tiles of the default settings built,
// over a full-view textured quad standing in for a colour fill.
struct TileScene {
    ManualDispatcher ui;
    OffscreenSurface surface{kWidth, kHeight};
    Renderer r;
    TGeoRenderer* geo = nullptr;
    bench::StandInFill fill;
    bool ok = false;

    explicit TileScene(bool rasterize, double dpp) {
        ui.AdoptCurrentThread();
        SetUiDispatcher(&ui);
        std::string error;
        if (!surface.Create(&error)) return;
        r.options.drawStars = false;
        geo = &InstallGeoRenderer(r);
        geo->layers = [] { return ShippedLayers(); };
        geo->options.rasterize = rasterize;
        geo->options.switches = GeoLayerSwitchesFromSettings();
        // A stand-in for a colour-fill layer: one textured quad over the whole view.
        fill.Install(r);
        if (!r.InitRenderer(&surface)) return;
        fill.Create(r);
        r.MapCamera.X = kConusLon;
        r.MapCamera.Y = kConusLat;
        test::ZoomToScale(r, dpp);
        ok = true;
    }
    ~TileScene() {
        if (geo) geo->StopGeoRenderer();
        ui.RunPending();
        r.Shutdown();
        SetUiDispatcher(nullptr);
    }
    bool Built() const {
        for (const auto& t : geo->GeoTiles())
            if (t.posId >= 0 && !t.ready) return false;
        return !geo->GeoTiles().empty();
    }
    void Rebuild() {
        geo->RestartGeoRenderer();
        ui.RunUntil([this] { return Built(); }, std::chrono::seconds(120));
    }
    double FrameMs() { return bench::TimedFrameMs(r); }
};

// arg 0: direct, 1: rasterized. Frame time with the line tiles on, against off.
void BM_FrameWithLineTiles(benchmark::State& st) {
    if (ShippedLayers().empty()) return st.SkipWithError("no shipped layers in the program folder's geodata/");
    TileScene s(st.range(0) == 1, 0.015);
    if (!s.ok) return st.SkipWithError("no headless OpenGL 3.3 context");
    s.Rebuild();
    // Uploads, tile textures and fades done first.
    for (int k = 0; k < 500 && (k < 5 || s.geo->WantsFrames(s.r.clock())); ++k) s.FrameMs();
    double on = 0, off = 0;
    for (auto _ : st) {
        s.r.GeoLinesEnabled = true;
        on += s.FrameMs();
        s.r.GeoLinesEnabled = false;
        off += s.FrameMs();
    }
    s.r.GeoLinesEnabled = true;
    st.counters["frame_on_ms"] = benchmark::Counter(on, benchmark::Counter::kAvgIterations);
    st.counters["frame_off_ms"] = benchmark::Counter(off, benchmark::Counter::kAvgIterations);
    st.counters["on_over_off"] = off > 0 ? on / off : 0;
}
BENCHMARK(BM_FrameWithLineTiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// The longest single UI-thread call of the line tiles over 20 zoom rebuilds: the rebuild
// itself, installing finished tiles, and the frames that upload and render them (a frame's
// time includes the rest of the frame, measured alone as frame_off_ms).
void BM_LongestStallOverZoomRebuilds(benchmark::State& st) {
    if (ShippedLayers().empty()) return st.SkipWithError("no shipped layers in the program folder's geodata/");
    TileScene s(st.range(0) == 1, 0.015);
    if (!s.ok) return st.SkipWithError("no headless OpenGL 3.3 context");
    s.Rebuild();
    double restart = 0, install = 0, frame = 0, bare = 1e9;
    for (auto _ : st) {
        for (int k = 0; k < 20; ++k) {
            test::ZoomToScale(s.r, k % 2 ? 0.015 : 0.012);
            auto t0 = std::chrono::steady_clock::now();
            s.geo->RestartGeoRenderer();
            restart = std::max(restart, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            while (!s.Built()) {
                if (s.ui.Pending() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                t0 = std::chrono::steady_clock::now();
                s.ui.RunPending();
                install = std::max(install, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                frame = std::max(frame, s.FrameMs());
            }
            for (int f = 0; f < 3; ++f) frame = std::max(frame, s.FrameMs());
        }
        s.r.GeoLinesEnabled = false;
        for (int f = 0; f < 5; ++f) bare = std::min(bare, s.FrameMs());
        s.r.GeoLinesEnabled = true;
    }
    st.counters["max_restart_ms"] = restart;
    st.counters["max_install_ms"] = install;
    st.counters["max_frame_ms"] = frame;
    st.counters["frame_off_ms"] = bare;
}
BENCHMARK(BM_LongestStallOverZoomRebuilds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");  // image files only; GL comes from EGL
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
