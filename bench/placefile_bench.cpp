// Placefiles: parsing a 5 MB placefile against only reading its lines (goal: parsing at most 5×
// the read), and a 1280 × 720 flat-map frame with a layer of 10,000 icons, 2,000 distinct texts
// and 5,000 line segments against the same frame without it (goal: at most +8 ms under
// llvmpipe; the text cache holds every text of the layer).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/dispatcher.h"
#include "common/paths.h"
#include "placefiles/layers.h"
#include "placefiles/placefile.h"
#include "render/device_text.h"
#include "render/offscreen.h"
#include "render/render.h"

using namespace nimbrel;

namespace {

std::string BenchDir() {
    static const std::string dir = [] {
        std::string d = std::filesystem::temp_directory_path().string() + "/nimbrel_placefile_bench_" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(d);
        SetPaths(ComputePaths(d, d + "user/", d + "all/"));
        return d;
    }();
    return dir;
}

// A placefile of warning outlines, spotter objects and place names, about `bytes` long.
std::string MakeBigPlacefile(size_t bytes) {
    const std::string path = BenchDir() + "big.txt";
    std::ofstream f(path);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(25, 49), lon(-124, -67);
    size_t written = 0;
    int n = 0;
    f << "Title: Benchmark\nRefresh: 1\nColor: 255 200 0\n";
    while (written < bytes) {
        std::string block;
        const double a = lat(rng), o = lon(rng);
        char buf[512];
        switch (n++ % 3) {
            case 0:
                std::snprintf(buf, sizeof buf,
                              "Line: 2, 0, \"Severe Thunderstorm Warning %d\\nUntil 5:45 PM\"\n%.4f,%.4f\n%.4f,%.4f\n%.4f,%.4f\n%.4f,%.4f\nEnd:\n",
                              n, a, o, a + 0.3, o, a + 0.3, o + 0.4, a, o);
                break;
            case 1:
                std::snprintf(buf, sizeof buf,
                              "Object: %.4f,%.4f\nIcon: 0,0,000,1,5,\"Spotter %d\\nPhone 555-0100\"\nText: 15, 10, 1, \"S%d\"\nEnd:\n", a, o,
                              n, n);
                break;
            default:
                std::snprintf(buf, sizeof buf, "Polygon:\n%.4f,%.4f,255,0,0,96\n%.4f,%.4f\n%.4f,%.4f\n%.4f,%.4f\nEnd:\nPlace: %.4f, %.4f, Town %d\n",
                              a, o, a + 0.2, o, a + 0.2, o + 0.2, a, o, a, o, n);
        }
        block = buf;
        f << block;
        written += block.size();
    }
    return path;
}

const std::string& BigPlacefile() {
    static const std::string path = MakeBigPlacefile(5u << 20);
    return path;
}

void BM_ReadPlacefileLines(benchmark::State& state) {
    const std::string& path = BigPlacefile();
    for (auto _ : state) {
        std::ifstream f(path);
        std::string line;
        size_t n = 0;
        while (std::getline(f, line)) n += line.size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadPlacefileLines)->Unit(benchmark::kMillisecond);

void BM_ParsePlacefile(benchmark::State& state) {
    const std::string& path = BigPlacefile();
    for (auto _ : state) {
        TMapPlacefileLayer layer(path);
        layer.Parse(path, false);
        benchmark::DoNotOptimize(layer.Commands.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ParsePlacefile)->Unit(benchmark::kMillisecond);

// 10,000 icons, 2,000 distinct texts and 1,000 lines of 5 segments over the central US.
std::string MakeBusyPlacefile() {
    const std::string dir = BenchDir();
    QImage sheet(64, 32, QImage::Format_ARGB32);
    sheet.fill(0xFFE02020);
    sheet.save(QString::fromStdString(dir + "icons.png"));
    std::ofstream f(dir + "busy.txt");
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> lat(30, 45), lon(-105, -85);
    f << "IconFile: 1, 16, 16, 8, 8, \"icons.png\"\nColor: 0 255 0\n";
    for (int i = 0; i < 10000; ++i) f << "Icon: " << lat(rng) << "," << lon(rng) << ",0,1," << (i % 8 + 1) << "\n";
    for (int i = 0; i < 2000; ++i) f << "Text: " << lat(rng) << "," << lon(rng) << ",1,\"T" << i << "\"\n";
    for (int i = 0; i < 1000; ++i) {
        f << "Line: 2, 0\n";
        const double a = lat(rng), o = lon(rng);
        for (int k = 0; k < 6; ++k) f << a + 0.1 * k << "," << o + 0.15 * (k % 2) << "\n";
        f << "End:\n";
    }
    return dir + "busy.txt";
}

struct Headless {
    OffscreenSurface surface{1280, 720};
    Renderer r;
    ManualDispatcher ui;
    bool ok = false;
    explicit Headless(bool withLayer) {
        SetShaderDirectory(std::string(NIMBREL_BIN_DIR) + "/shaders/");
        std::string err;
        if (!surface.Create(&err)) return;
        r.options.drawStars = false;
        SetUiDispatcher(&ui);
        SetPlacefileRenderer(&r);
        InstallPlacefileHooks(r);
        if (!r.InitRenderer(&surface)) return;
        r.MapCamera.X = -95;
        r.MapCamera.Y = 37;
        r.SetZoom(163.6);
        if (withLayer) {
            const int slot = StartPlacefileLoad(MakeBusyPlacefile(), -1);
            ui.RunUntil([slot] { return !PlacefileLayers()[size_t(slot)].Loading(); }, std::chrono::seconds(60));
        }
        Frame();  // registers the layer in the layer order
        Frame();  // fills the text cache
        ok = true;
    }
    ~Headless() {
        ShutdownPlacefiles(r.Device());
        r.Shutdown();
        SetPlacefileRenderer(nullptr);
        SetUiDispatcher(nullptr);
    }
    void Frame() {
        r.RequestRedraw();
        r.RenderScene(-1, false);
        r.Device()->ReadPixels(0, 0, 1, 1);  // waits for the frame to finish
    }
};

void BM_FrameWithoutPlacefile(benchmark::State& state) {
    Headless h(false);
    if (!h.ok) return state.SkipWithError("no headless GL context");
    for (auto _ : state) h.Frame();
}
BENCHMARK(BM_FrameWithoutPlacefile)->Unit(benchmark::kMillisecond);

void BM_FrameWithBusyPlacefile(benchmark::State& state) {
    Headless h(true);
    if (!h.ok) return state.SkipWithError("no headless GL context");
    for (auto _ : state) h.Frame();
    state.counters["texts_cached"] = double(h.r.Text() ? h.r.Text()->CachedTexts() : 0);
}
BENCHMARK(BM_FrameWithBusyPlacefile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");  // fonts only; GL comes from EGL
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(BenchDir());
    return 0;
}
