// Background imagery: the time from starting the tiles to the last visible tile of a CONUS view
// drawn (headless EGL, 1280 × 720, one zoom), with the cache warm (files on disk) and empty
// (every tile from the loopback tile server), in the same run. Goal: warm ≤ 500 ms; the ratio
// empty / warm is recorded. Counters: tiles drawn, and the textures alive after a pan across
// the CONUS (they must stay near what one view needs).
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "geo/background.h"
#include "geo/georender.h"
#include "geo/view_scale.h"
#include "loopback_server.h"
#include "render/offscreen.h"
#include "render/render.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
const std::string kRoot = "/tmp/nimbrel_imagery_bench/";

QByteArray Jpeg(double x, double y, double w) {
    const int side = w <= 1 ? 512 : 480;
    QImage img(side, side, QImage::Format_RGB32);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            img.setPixel(c, r, qRgb(int(x + c) % 256, int(y + r) % 256, int(w * 9 + r + c) % 256));
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 85);
    return b;
}

void Write(const std::string& path, const QByteArray& b) {
    ForceDirectories(ExtractFileDir(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.constData(), b.size());
}

struct Scene {
    ManualDispatcher ui;
    OffscreenSurface surface{kWidth, kHeight};
    Renderer r;
    TGeoRenderer* geo = nullptr;
    TBackgroundTiles* bg = nullptr;
    bool ok = false;

    Scene() {
        ui.AdoptCurrentThread();
        SetUiDispatcher(&ui);
        std::string err;
        if (!surface.Create(&err)) return;
        r.options.drawStars = false;
        geo = &InstallGeoRenderer(r);
        geo->layers = [] { return std::vector<ShapefileLayerPtr>{}; };
        r.GeoLinesEnabled = false;
        bg = &InstallBackgroundTiles(r, geo);
        bg->useOverrides = true;
        ok = r.InitRenderer(&surface);
        r.SetGlobe3D(false);
        r.MapCamera.X = -97;
        r.MapCamera.Y = 38.5;
        test::ZoomToScale(r, 0.045);
        r.UpdateViewMetrics();
    }
    ~Scene() {
        if (bg) bg->Stop();
        if (geo) geo->StopGeoRenderer();
        ui.RunPending();
        r.Shutdown();
        SetUiDispatcher(nullptr);
    }
    void Frame() {
        r.RequestRedraw();
        r.RenderScene();
        ui.RunPending();
    }
    // Tiles needed but not drawn yet (visible, no texture).
    int Waiting() {
        std::lock_guard<std::mutex> lk(bg->Manager()->TreeLock());
        int n = 0;
        std::function<void(const TQuadTile&)> walk = [&](const TQuadTile& t) {
            if (t.visible && t.InDomain() && !t.texture) ++n;
            for (auto& s : t.subTile)
                if (s) walk(*s);
        };
        walk(*bg->Manager()->Root(0));
        walk(*bg->Manager()->Root(1));
        return n;
    }
    int Textures() {
        std::lock_guard<std::mutex> lk(bg->Manager()->TreeLock());
        int n = 0;
        std::function<void(const TQuadTile&)> walk = [&](const TQuadTile& t) {
            if (t.texture) ++n;
            for (auto& s : t.subTile)
                if (s) walk(*s);
        };
        walk(*bg->Manager()->Root(0));
        walk(*bg->Manager()->Root(1));
        return n;
    }
};

// The tiles of the view, written to the cache or served by the loopback server.
std::vector<TTileDownloadRec> NeededTiles(Scene& s) {
    s.Frame();
    TTileManagerConfig c;
    c.cacheDir = kRoot + "probe/";
    c.recolor = false;
    TTileManager probe(c);
    TFreeQueue q;
    for (int i = 0; i < 3; ++i) probe.Pass(*s.r.PublishedView.Latest(), q);
    return probe.QueueSnapshot();
}

void BM_ImageryConusFirstDraw(benchmark::State& state) {
    const bool warm = state.range(0) == 1;
    Scene s;
    if (!s.ok) {
        state.SkipWithError("no EGL context");
        return;
    }
    fs::remove_all(kRoot);
    const auto tiles = NeededTiles(s);
    test::LoopbackServer server(kRoot + "srv");
    ForceDirectories(kRoot + "srv/tiles");
    TTileServers servers{"http", "", "", ""};
    if (!warm) {
        if (!server.Start() || !server.Command("tiles / tiles")) {
            state.SkipWithError("loopback server did not start");
            return;
        }
        servers = {"http", server.HttpHost(), server.HttpHost(), server.HttpHost()};
    }
    for (const auto& t : tiles) {
        const QByteArray b = Jpeg(t.cx, t.cy, t.cw);
        Write(kRoot + "srv/tiles/" + test::LoopbackServer::TileKey(TileRequestURL(servers, t.cx, t.cy, t.cw)), b);
    }
    int drawn = 0, alive = 0, run = 0;
    for (auto _ : state) {
        const std::string cache = kRoot + "cache" + std::to_string(run++) + "/";
        if (warm)
            for (const auto& t : tiles) Write(cache + TileRelativeName(t.cx, t.cy, t.cw), Jpeg(t.cx, t.cy, t.cw));
        s.bg->overrides = {};
        s.bg->overrides.cacheDir = cache;
        s.bg->overrides.servers = warm ? TTileServers{"http", "127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9"} : servers;
        s.bg->overrides.recolor = false;
        s.Frame();
        const auto t0 = std::chrono::steady_clock::now();
        s.bg->Start();
        int passes = 0;
        for (;;) {
            s.Frame();
            passes = s.bg->Manager()->Passes();
            if (passes > 0 && s.Waiting() == 0) break;
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        drawn = s.Textures();
        // The pan across the CONUS: the textures alive stay near one view's worth.
        state.PauseTiming();
        for (int i = 0; i <= 12; ++i) {
            s.r.MapCamera.X = -124 + 4.5 * i;
            s.r.SetupCamera(false);
            s.r.UpdateViewMetrics();
            for (int k = 0; k < 20; ++k) {
                s.Frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        alive = s.Textures();
        s.bg->Stop();
        s.Frame();
        s.r.MapCamera.X = -97;
        s.r.SetupCamera(false);
        s.r.UpdateViewMetrics();
        state.ResumeTiming();
    }
    state.counters["tiles_drawn"] = drawn;
    state.counters["textures_after_pan"] = alive;
    state.counters["tiles_needed"] = double(tiles.size());
}
BENCHMARK(BM_ImageryConusFirstDraw)->Arg(1)->Arg(0)->ArgNames({"warm"})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    SetPaths(ComputePaths(std::string(NIMBREL_BIN_DIR) + "/", kRoot + "user/", kRoot + "all/"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
