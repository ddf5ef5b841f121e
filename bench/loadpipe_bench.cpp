// From a load request to a drawable frame, against the bare decoder on the same message.
// Inputs are made by fixturemaker at start (GFS 0.25 deg 1440 x 721 and HRRR Lambert
// 1799 x 1059, 2 m temperature). The upload goes to a headless EGL device when one can be made
// (else to the recording device; the counter gl says which).
//
//   build/bench/loadpipe_bench
//
// BM_BareDecoder/*    the decoder's grid-data run on the file ("-Data -msg 0"), as the pipeline
//                     runs it: the floor of any load.
// BM_FirstFrame/*     RequestFrameLoad on an empty layer (metadata analysis, grid, statistics,
//                     texture texels; the projection mesh is cached from the warm-up) until the
//                     loader ended, then UploadLayers: texture, quad or mesh, palette texture.
// BM_NextFrame/*      the same for the second frame of an unchanged selection (no metadata).
// Counters: grid_MB and texture_MB of one loaded frame; ratio = time / bare decoder time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QGuiApplication>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "bench_offscreen.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/upload.h"
#include "render/datalayer.h"
#include "render/device_record.h"
#include "render/offscreen.h"

using namespace nimbrel;

namespace {

using nimbrel::bench::BinDir;

std::string WorkDir() { return nimbrel::bench::WorkDir("loadpipe_bench"); }

const std::string& Fixture(const std::string& grid) {
    static std::map<std::string, std::string> made;
    auto it = made.find(grid);
    if (it != made.end()) return it->second;
    std::string out = WorkDir() + grid + ".grib2";
    RunCaptureOutput({BinDir() + "fixturemaker", "-o", out, "--grid", grid, "--field", "TMP:2m"}, WorkDir());
    return made[grid] = out;
}

// The device the upload goes to: headless GL when possible.
struct Device {
    std::unique_ptr<OffscreenSurface> surface;
    std::unique_ptr<gfx::Device> dev;
    bool gl = false;
    Device() {
        surface = std::make_unique<OffscreenSurface>(64, 64);
        std::string err;
        SetShaderDirectory(BinDir() + "shaders/");
        if (surface->Create(&err)) dev = surface->CreateDevice(&err);
        gl = dev != nullptr;
        if (!dev) dev = std::make_unique<gfx::RecordingDevice>();
        UploadServices().device = dev.get();
        GribServices().releaseDeviceObject = [this](TDeviceObject id) {
            dev->ReleaseTexture(id);
            dev->ReleaseBuffer(id);
        };
    }
};
Device& Dev() {
    static Device d;
    return d;
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string root = WorkDir() + "app/";
    AppPaths p = ComputePaths(root + "prog/", root + "appdata/", root + "common/");
    p.degribExe = BinDir() + "degrib";
    CreateStartupDirectories(p);
    ForceDirectories(p.programDir);  // the decoder runs there
    SetPaths(p);
    InitBuiltInPalette();
    LoadPalettesFrom(BinDir() + "palettes/", DataDir());
    InstallPaletteServices();
    Dev();
}

void Reset() {
    FreeFinishedLoader(true);
    for (int L = 0; L < kLayerCount; ++L) {
        ReleaseLayerObjects(L);
        ClearLayer(L);
        GribMetas[L] = TGribMeta{};
    }
}

// Loads frame `frame` of slot 0 and uploads it; seconds.
double LoadToDrawable(const std::string& file, int frame) {
    auto t0 = std::chrono::steady_clock::now();
    TFrameLoadRequest q;
    q.layer = 0;
    q.frame = frame;
    q.path = file;
    q.msg = 0;
    q.fromCustomList = true;
    RequestFrameLoad(q);
    FreeFinishedLoader(true);
    UploadLayers(false, 0);
    auto t1 = std::chrono::steady_clock::now();
    if (!GribFills[0].frames[size_t(frame)].dSafe || GribFills[0].frames[size_t(frame)].tex == 0) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

double BareSeconds(const std::string& file) {
    auto t0 = std::chrono::steady_clock::now();
    RunDosSynch(DegribDataArgs(file, 0));
    auto t1 = std::chrono::steady_clock::now();
    std::remove(GribDataPath().c_str());
    return std::chrono::duration<double>(t1 - t0).count();
}

std::map<std::string, double>& BareTimes() {
    static std::map<std::string, double> t;
    return t;
}

void BM_BareDecoder(benchmark::State& state, std::string grid) {
    Setup();
    const std::string& file = Fixture(grid);
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        double s = BareSeconds(file);
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    BareTimes()[grid] = total / std::max(n, 1);
}

void BM_Load(benchmark::State& state, std::string grid, bool nextFrame) {
    Setup();
    const std::string& file = Fixture(grid);
    LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000, 45001}; };
    Reset();
    LoadToDrawable(file, 0);  // warm-up: the projection mesh is made and cached here
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (nextFrame) {
            if (GribFills[0].frames.size() < 2 || !GribFills[0].frames[0].dSafe) {
                Reset();
                LoadToDrawable(file, 0);
            }
            ResetFrame(0, 1);
        } else {
            Reset();
        }
        state.ResumeTiming();
        double s = LoadToDrawable(file, nextFrame ? 1 : 0);
        if (s < 0) {
            state.SkipWithError(("load failed: " + GribFills[0].status.text).c_str());
            break;
        }
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    const TGribFrame& f = GribFills[0].frames[nextFrame ? 1 : 0];
    const TGRIBDataField& g = GribGrids[0][nextFrame ? 1 : 0];
    state.counters["grid_MB"] = double(g.Size() * 4) / (1 << 20);
    state.counters["texture_MB"] = double(f.texSize.X) * f.texSize.Y * 2 / (1 << 20);
    state.counters["gl"] = Dev().gl ? 1 : 0;
    auto bare = BareTimes().find(grid);
    if (bare != BareTimes().end() && n > 0) state.counters["ratio"] = (total / n) / bare->second;
}

}  // namespace

BENCHMARK_CAPTURE(BM_BareDecoder, gfs025, std::string("gfs025"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Load, first_frame_gfs025, std::string("gfs025"), false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Load, next_frame_gfs025, std::string("gfs025"), true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_BareDecoder, hrrr, std::string("hrrr"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Load, first_frame_hrrr, std::string("hrrr"), false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Load, next_frame_hrrr, std::string("hrrr"), true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    nimbrel::bench::RunOffscreenBenchmarks(argc, argv);
    FreeFinishedLoader(true);
    Reset();
    Dev().dev.reset();
    std::filesystem::remove_all(WorkDir());
    return 0;
}
