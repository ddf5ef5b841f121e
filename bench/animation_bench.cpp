// A playing loop against a paused one: 48 hourly HRRR frames (fixturemaker --grid hrrr, one
// message per hour, 2 m temperature) loaded by the real loader and uploaded to a headless EGL
// device, drawn by the renderer at 1280 × 720 with the fill layer.
//
//   build/bench/animation_bench
//
// BM_SwitchingFrame  every drawn frame shows the next hour (the render clock advances one
//                    frame time between frames): the renderer's step moves every slot.
// BM_PausedFrame     the same map with the loop paused.
// Time: the drawing thread's CPU time (CLOCK_THREAD_CPUTIME_ID) of RenderScene; the GPU work
// is waited for outside the measured span. Counters: uploads = texture uploads counted on the
// device during the benchmark (goal 0), switches = frame changes seen, resident_MB = resident
// memory of the process with the 48 frames loaded, frames_MB = growth of it by the load.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QGuiApplication>
#include <filesystem>
#include <string>

#include "bench_offscreen.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/datalayer.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/upload.h"
#include "workflow/animation.h"

using namespace nimbrel;

namespace {

constexpr int kFrames = 48;

using nimbrel::bench::BinDir;

std::string WorkDir() { return nimbrel::bench::WorkDir("animation_bench"); }

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Loop {
    OffscreenSurface surface{1280, 720};
    Renderer r;
    std::unique_ptr<TAnimation> anim;
    int64_t now = 100000;
    bool ok = false;
    std::string error;
    double residentMB = 0, framesMB = 0;

    Loop() {
        nimbrel::bench::UseScratchAppPaths(WorkDir() + "app/");
        SetShaderDirectory(BinDir() + "shaders/");
        InitBuiltInPalette();
        LoadPalettesFrom(BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        std::string hours;
        for (int i = 0; i < kFrames; ++i) hours += (i ? "," : "") + std::to_string(i);
        const std::string file = WorkDir() + "hrrr48.grib2";
        TRunResult made;
        RunCaptureOutput({BinDir() + "fixturemaker", "-o", file, "--grid", "hrrr", "--ref", "2024010100", "--fhours",
                          hours, "--field", "TMP:2 m above ground"},
                         WorkDir(), &made);
        if (!made.Ok() || FileSize(file) <= 0) {
            error = "fixturemaker failed";
            return;
        }
        if (!surface.Create(&error)) return;
        r.clock = [this] { return now; };
        r.options.drawStars = false;
        InstallDataLayers(r);
        if (!r.InitRenderer(&surface)) {
            error = "renderer did not start";
            return;
        }
        GribServices().releaseDeviceObject = [this](TDeviceObject id) {
            r.Device()->ReleaseTexture(id);
            r.Device()->ReleaseBuffer(id);
        };
        std::vector<TDateTime> times;
        for (int i = 0; i < kFrames; ++i) times.push_back(45292 + i / 24.0);
        LoaderOptions().selectedTimes = [times](int) { return times; };
        const double before = double(ResidentMemoryBytes());
        for (int i = 0; i < kFrames; ++i) {
            TFrameLoadRequest q;
            q.layer = 0;
            q.frame = i;
            q.path = file;
            q.msg = i;
            q.fromCustomList = true;
            RequestFrameLoad(q);
            FreeFinishedLoader(true);
            UploadLayers(false, 0);
            if (GribFills[0].frames.size() != size_t(kFrames) || !GribFills[0].frames[size_t(i)].dSafe ||
                GribFills[0].frames[size_t(i)].tex == 0) {
                error = "frame " + std::to_string(i) + " did not load: " + GribFills[0].status.text;
                return;
            }
        }
        residentMB = double(ResidentMemoryBytes()) / (1 << 20);
        framesMB = (double(ResidentMemoryBytes()) - before) / (1 << 20);
        CurrentLayer.store(0);
        MasterLayer.store(0);
        anim = std::make_unique<TAnimation>(r);
        anim->SetFrameTime(300);
        anim->SetLoopBounds(0, kFrames - 1);
        r.ContinuousAnimation = false;  // one frame per draw: every draw switches textures
        ok = true;
    }
    // One drawn frame; the thread CPU seconds of RenderScene.
    double Draw() {
        r.RequestRedraw();
        const double t0 = ThreadCpuSeconds();
        r.RenderScene(-1, false);
        const double t1 = ThreadCpuSeconds();
        r.Device()->ReadPixels(0, 0, 1, 1);  // the GPU's work ends outside the measured span
        return t1 - t0;
    }
};

Loop& TheLoop() {
    static Loop* l = new Loop();
    return *l;
}

void Run(benchmark::State& state, bool playing) {
    Loop& l = TheLoop();
    if (!l.ok) return state.SkipWithError(l.error.c_str());
    if (playing) l.anim->Play();
    else l.anim->Pause();
    l.Draw();  // warm-up
    const uint64_t uploads = l.r.Device()->TextureUploads();
    double lastPos = GribFills[0].subordinateFIdx;
    int switches = 0;
    for (auto _ : state) {
        if (playing) l.now += l.anim->FrameTime();
        state.SetIterationTime(l.Draw());
        if (GribFills[0].subordinateFIdx != lastPos) ++switches;
        lastPos = GribFills[0].subordinateFIdx;
    }
    state.counters["uploads"] = double(l.r.Device()->TextureUploads() - uploads);
    state.counters["switches"] = switches;
    state.counters["resident_MB"] = l.residentMB;
    state.counters["frames_MB"] = l.framesMB;
}

void BM_SwitchingFrame(benchmark::State& state) { Run(state, true); }
void BM_PausedFrame(benchmark::State& state) { Run(state, false); }

}  // namespace

BENCHMARK(BM_SwitchingFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(480);
BENCHMARK(BM_PausedFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(480);

int main(int argc, char** argv) {
    nimbrel::bench::RunOffscreenBenchmarks(argc, argv);
    FreeFinishedLoader(true);
    std::filesystem::remove_all(WorkDir());
    return 0;
}
