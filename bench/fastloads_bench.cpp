// Warm decoders against the bare GRIB library, each figure a ratio measured in the same run.
// Inputs are made by fixturemaker at start.
//
//   build/bench/fastloads_bench
//
// BM_BareEcCodes/*        one message decoded in this process (codes_get_double_array): the floor.
// BM_FirstFrame/*/runs    LoadFrame of a first frame (metadata analysis, grid, statistics, texture
//                         texels; the projection mesh cached) with one decoder run per command.
// BM_FirstFrame/*/warm    the same through the warm decoder pool (one request per frame).
//                         Counter ratio = time / bare ecCodes time of the same message.
// BM_Hours48/*            48 HRRR hours (complex packing, one file), each frame cut out and loaded
//                         by LoadFrame; `threads` frames at once through a pool of that many
//                         processes. ratio = wall time / the sum of 48 bare ecCodes decodes.
// BM_Hours48Installed/K   the same 48 hours as a LOAD decodes them: the frame load set with K warm
//                         decoders, the first hour alone, then up to K at once, each result
//                         installed into the layer tables in frame order on this (UI) thread.
//                         ratio = wall time / the sum of 48 bare ecCodes decodes.
// BM_OpenLocal64          a 64-message GFS 0.25 deg file: validation (asked by the open hook and
//                         again by adding the source), inventory and the first frame, the pool
//                         warm; ratio = time / bare decode of that message; listed_s = open to
//                         listed; validations/listings = decoder runs per open (goal 1 each).
// The upload to the device is not included (loadpipe_bench measures it: a few milliseconds).
#include <benchmark/benchmark.h>
#include <eccodes.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench_support.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/dispatcher.h"
#include "grib/decoder_pool.h"
#include "grib/frame_loads.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"

using namespace nimbrel;

namespace {

using nimbrel::bench::BinDir;
using Clock = std::chrono::steady_clock;

std::string Work() { return nimbrel::bench::WorkDir("fastloads_bench"); }

const std::string& Fixture(const std::string& name, const std::vector<std::string>& args) {
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::string out = Work() + name;
    std::vector<std::string> argv{BinDir() + "fixturemaker", "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    RunCaptureOutput(argv, Work(), nullptr, TRunOptions{600000, nullptr});
    return made[name] = out;
}

const std::string& Single(const std::string& grid) {
    return Fixture(grid + ".grib2", {"--grid", grid, "--field", "TMP:2m:complex"});
}

const std::string& Hours48() {
    std::string hours;
    for (int h = 1; h <= 48; ++h) hours += (h > 1 ? "," : "") + std::to_string(h);
    return Fixture("hrrr48.grib2", {"--grid", "hrrr", "--fhours", hours, "--field", "TMP:2m:complex"});
}

const std::string& Gfs64() {
    std::string hours;
    for (int h = 0; h < 16; ++h) hours += (h > 0 ? "," : "") + std::to_string(h * 3);
    return Fixture("gfs64.grib2", {"--grid", "gfs025", "--fhours", hours, "--field", "TMP:2m", "--field", "HGT:500mb",
                                   "--field", "RH:2m", "--field", "PRMSL:msl"});
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    nimbrel::bench::UseScratchAppPaths(Work() + "app/");
    InitBuiltInPalette();
    LoadPalettesFrom(BinDir() + "palettes/", DataDir());
    InstallPaletteServices();
}

// Seconds to decode the message at byte `offset` of `file` in this process (reading it included).
double BareDecode(const std::string& file, long offset = 0) {
    const auto t0 = Clock::now();
    std::FILE* fp = std::fopen(file.c_str(), "rb");
    if (!fp) return -1;
    int err = 0;
    codes_handle* h = std::fseek(fp, offset, SEEK_SET) == 0 ? codes_handle_new_from_file(nullptr, fp, PRODUCT_GRIB, &err)
                                                             : nullptr;
    double s = -1;
    if (h) {
        size_t n = 0;
        codes_get_size(h, "values", &n);
        std::vector<double> v(n);
        codes_get_double_array(h, "values", v.data(), &n);
        benchmark::DoNotOptimize(v.data());
        codes_handle_delete(h);
        s = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::fclose(fp);
    return s;
}

std::map<std::string, double>& Bare() {
    static std::map<std::string, double> t;
    return t;
}

TLoadJob Job(const std::string& file, const std::string& name, int msg = 0, const TExplodeArray* inventory = nullptr) {
    static std::atomic<uint64_t> ticket{1};
    TLoadJob job;
    job.ticket = ticket++;
    job.path = file;
    job.nFlag = true;
    job.msg = msg;
    if (inventory) {
        job.inventory = *inventory;
        job.advPrt = true;
    }
    job.displayMode = gdsRaster;
    job.dataDir = DataDir();
    job.workDir = DataDir() + "decode/" + name + "/";
    return job;
}

void BM_BareEcCodes(benchmark::State& state, std::string grid) {
    Setup();
    const std::string& file = Single(grid);
    BareDecode(file);  // the library's definitions load once per process: not part of a decode
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        double s = BareDecode(file);
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    Bare()[grid] = total / std::max(1, n);
}

void BM_FirstFrame(benchmark::State& state, std::string grid, bool warm) {
    Setup();
    const std::string& file = Single(grid);
    EnableDecoderPool(warm ? 1 : -1);
    LoadFrame(Job(file, "warmup"), nullptr);  // the mesh cache, and the warm process
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        TFrameLoadResult r = LoadFrame(Job(file, "first"), nullptr);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r.loaded) {
            state.SkipWithError(("load failed: " + r.status.text).c_str());
            break;
        }
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    EnableDecoderPool(-1);
    auto b = Bare().find(grid);
    if (b != Bare().end() && n > 0) state.counters["ratio"] = (total / n) / b->second;
}

void BM_Hours48(benchmark::State& state) {
    Setup();
    const int threads = int(state.range(0));
    const std::string& file = Hours48();
    const TExplodeArray inventory = ListGribInventory(file);
    if (inventory.size() != 48) {
        state.SkipWithError("the 48-hour file was not listed");
        return;
    }
    double bare = 0;
    for (const std::string& line : inventory) bare += BareDecode(file, long(std::stoll(Explode("|", line)[2])));
    EnableDecoderPool(threads);
    LoadFrame(Job(file, "warmup", 0, &inventory), nullptr);
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        std::atomic<int> next{0}, failed{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int k; (k = next++) < 48;) {
                    TFrameLoadResult r = LoadFrame(Job(file, "h" + std::to_string(t), k, &inventory), nullptr);
                    if (!r.loaded) ++failed;
                }
            });
        for (auto& th : pool) th.join();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (failed) {
            state.SkipWithError("a frame failed");
            break;
        }
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    EnableDecoderPool(-1);
    state.counters["bare_sum_s"] = bare;
    if (n > 0) state.counters["ratio"] = (total / n) / bare;
}

void BM_Hours48Installed(benchmark::State& state) {
    Setup();
    const int decoders = int(state.range(0));
    const std::string& file = Hours48();
    const TExplodeArray inventory = ListGribInventory(file);
    if (inventory.size() != 48) {
        state.SkipWithError("the 48-hour file was not listed");
        return;
    }
    double bare = 0;
    for (const std::string& line : inventory) bare += BareDecode(file, long(std::stoll(Explode("|", line)[2])));
    ManualDispatcher ui;
    SetUiDispatcher(&ui);
    EnableDecoderPool(decoders);
    LoadFrame(Job(file, "warmup", 0, &inventory), nullptr);
    std::vector<TDateTime> times;
    for (int h = 0; h < 48; ++h) times.push_back(45000 + h / 24.0);
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        ClearLayer(0);
        RebuildFrames(0, times);
        IndexerInventory = inventory;
        TFrameLoadSet& loads = FrameLoads();
        auto start = [&](int k) {
            TFrameLoadRequest q;
            q.layer = 0;
            q.frame = k;
            q.path = file;
            q.msg = k;
            q.advPrt = true;
            q.fromCustomList = true;
            return loads.Start(q) != 0;
        };
        const auto t0 = Clock::now();
        bool ok = start(0) && ui.RunUntil([&] { return loads.Running() == 0; }, std::chrono::seconds(60));
        for (int next = 1; ok && (next < 48 || loads.Running() > 0);) {
            while (ok && next < 48 && loads.Running() < loads.Capacity()) ok = start(next++);
            ok = ok && ui.RunUntil([&] { return loads.Running() < loads.Capacity() || next >= 48; },
                                   std::chrono::seconds(60));
            if (next >= 48) ok = ok && ui.RunUntil([&] { return loads.Running() == 0; }, std::chrono::seconds(60));
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok || CountActiveFrames(0, true) != 48) {
            state.SkipWithError("a frame failed");
            break;
        }
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    ClearLayer(0);
    EnableDecoderPool(-1);
    SetUiDispatcher(nullptr);
    state.counters["bare_sum_s"] = bare;
    if (n > 0) state.counters["ratio"] = (total / n) / bare;
}

void BM_OpenLocal64(benchmark::State& state) {
    Setup();
    const std::string& file = Gfs64();
    const double bare = BareDecode(file);
    EnableDecoderPool(2);
    LoadFrame(Job(Single("gfs025"), "warmup"), nullptr);  // the program is running: warm decoders
    double total = 0, listed = 0;
    int n = 0;
    const int validations = ValidationDecoderRuns(), listings = InventoryDecoderRuns();
    for (auto _ : state) {
        // A new modification time: the file is validated and listed anew, as a file never seen.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
        const auto t0 = Clock::now();
        const bool valid = ValidateGribFile(file) && ValidateGribFile(file);
        const TExplodeArray inventory = ListGribInventory(file);
        listed += std::chrono::duration<double>(Clock::now() - t0).count();
        TFrameLoadResult r = LoadFrame(Job(file, "open", 0, &inventory), nullptr);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!valid || inventory.size() != 64 || !r.loaded) {
            state.SkipWithError("the file did not open");
            break;
        }
        state.SetIterationTime(s);
        total += s;
        ++n;
    }
    EnableDecoderPool(-1);
    state.counters["bare_s"] = bare;
    if (n > 0) {
        state.counters["ratio"] = (total / n) / bare;
        state.counters["listed_s"] = listed / n;
        state.counters["validations"] = double(ValidationDecoderRuns() - validations) / n;
        state.counters["listings"] = double(InventoryDecoderRuns() - listings) / n;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_BareEcCodes, gfs025, std::string("gfs025"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstFrame, gfs025_runs, std::string("gfs025"), false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstFrame, gfs025_warm, std::string("gfs025"), true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_BareEcCodes, hrrr, std::string("hrrr"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstFrame, hrrr_runs, std::string("hrrr"), false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_FirstFrame, hrrr_warm, std::string("hrrr"), true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Hours48)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Hours48Installed)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenLocal64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
