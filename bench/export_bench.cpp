// Export costs per 1920 × 1080 frame on a headless EGL context (llvmpipe):
//  - BM_CaptureReadBack: the UI thread's share of video capture (read-back of the drawn frame
//    into an owned buffer);
//  - BM_EncodeFrame: the encoder thread's share (BGRA → YUV420P and MPEG-4 at quality 4);
//  - BM_TiledExport3x vs BM_NinePanelFrames: a 3×-panel image in tiles against nine ordinary
//    frames of the panel.
// Goals: encode ≤ 33 ms, read-back ≤ ½ of the encode, tiled ≤ 1.5 × the nine frames.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_offscreen.h"
#include "render/image_export.h"
#include "render/offscreen.h"
#include "render/test_pattern.h"
#include "workflow/video_capture.h"

using namespace nimbrel;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Headless {
    OffscreenSurface surface;
    Renderer r;
    bool ok = false;
    Headless(int w, int h) : surface(w, h) {
        SetShaderDirectory(std::string(NIMBREL_BIN_DIR) + "/shaders/");
        std::string err;
        if (!surface.Create(&err)) return;
        test::InstallPattern(r);
        ok = r.InitRenderer(&surface);
        r.SetZoom(164.0);
    }
    ~Headless() { r.Shutdown(); }
    void Frame() {
        r.RequestRedraw();
        r.RenderScene(-1, false);
    }
};

void BM_CaptureReadBack(benchmark::State& state) {
    Headless h(kW, kH);
    if (!h.ok) return state.SkipWithError("no headless GL context");
    h.Frame();
    h.r.Device()->ReadPixels(0, 0, 1, 1);  // the frame is finished before timing
    for (auto _ : state) {
        std::vector<uint32_t> px = ReadBackBuffer(h.r);
        benchmark::DoNotOptimize(px.data());
    }
}
BENCHMARK(BM_CaptureReadBack)->Unit(benchmark::kMillisecond);

void BM_EncodeFrame(benchmark::State& state) {
    Headless h(kW, kH);
    if (!h.ok) return state.SkipWithError("no headless GL context");
    h.Frame();
    std::vector<uint32_t> px = ReadBackBuffer(h.r);
    const std::string path = "/tmp/nimbrel_export_bench.mp4";
    TVideoEncoder enc;
    std::string err;
    if (!enc.Open(path, kW, kH, 4, nullptr, &err)) return state.SkipWithError(err.c_str());
    int k = 0;
    for (auto _ : state) {
        // A changing picture, as a playing loop gives the encoder.
        px[size_t(k % kH) * kW] ^= 0x00FFFFFF;
        ++k;
        if (!enc.Write(px.data(), &err)) return state.SkipWithError(err.c_str());
    }
    enc.Finish(&err);
    std::remove(path.c_str());
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMillisecond);

void BM_NinePanelFrames(benchmark::State& state) {
    Headless h(kW / 3, kH / 3);
    if (!h.ok) return state.SkipWithError("no headless GL context");
    for (auto _ : state) {
        for (int k = 0; k < 9; ++k) h.Frame();
        h.r.Device()->ReadPixels(0, 0, 1, 1);
    }
}
BENCHMARK(BM_NinePanelFrames)->Unit(benchmark::kMillisecond);

void BM_TiledExport3x(benchmark::State& state) {
    Headless h(kW / 3, kH / 3);
    if (!h.ok) return state.SkipWithError("no headless GL context");
    TImageExportOptions o;
    o.screenWidth = kW;
    o.screenHeight = kH;
    o.forceTiles = true;  // tiles of half the 1920 × 1080 screen
    std::vector<uint32_t> px;
    for (auto _ : state) {
        TImageExportResult res = RenderImagePixels(h.r, kW, kH, o, &px);
        if (!res.ok) return state.SkipWithError(res.error.c_str());
        state.counters["tiles"] = res.tilesDrawn;
    }
}
BENCHMARK(BM_TiledExport3x)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bench::RunOffscreenBenchmarks(argc, argv);
    return 0;
}
