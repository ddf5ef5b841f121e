// LOAD of one product over 48 HRRR-like hours from a server 50 ms away (the loopback model
// server answering every request 50 ms late): the engine with 4 parallel transfers per host
// against one transfer at a time, both within the NOMADS request budget (120 a minute). The
// counter budget_ok is 1 when no 60-second window held more requests than the budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/dispatcher.h"
#include "common/files.h"
#include "loopback_server.h"
#include "net/download.h"
#include "net/ratelimit.h"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kHours = 48;
constexpr int64_t kFileSize = 400000;
constexpr int64_t kMessage = 60000;  // one product's message in every hour file
const char* kRunDir = "/pub/data/nccf/com/hrrr/prod/hrrr.20260105/conus/";

std::string HourName(int h) {
    char b[64];
    std::snprintf(b, sizeof b, "hrrr.t06z.wrfsfcf%02d.grib2", h);
    return b;
}

struct BenchEnv {
    std::string dir;
    std::unique_ptr<test::LoopbackServer> server;
    ManualDispatcher ui;

    BenchEnv() {
        dir = (fs::temp_directory_path() / "nimbrel_parallel_ranges_bench").string() + "/";
        fs::remove_all(dir);
        ForceDirectories(dir + "root" + kRunDir);
        std::string data(static_cast<size_t>(kFileSize), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
        for (int h = 0; h < kHours; ++h) WriteFileAtomic(dir + "root" + kRunDir + HourName(h), data);
        server = std::make_unique<test::LoopbackServer>(dir + "root");
        if (!server->Start() || !server->Command(std::string("latency ") + kRunDir + " ms=50")) server.reset();
        SetUiDispatcher(&ui);
    }
    std::unique_ptr<DownloadEngine> Engine(int perHost) const {
        NetConfig c;
        c.ftpServer = c.nomadsServer = server->HttpHost();
        c.nomadsScheme = "http";
        c.downloadDir = dir + "cache/";
        c.maxRequestsPerHost = perHost;
        c.nomadsRequestsPerWindow = 120;
        c.rateWindowMs = 60000;
        return std::make_unique<DownloadEngine>(c);
    }
};

BenchEnv& Env() {
    static BenchEnv env;
    return env;
}


void RunLoad(benchmark::State& state, int perHost) {
    BenchEnv& env = Env();
    if (!env.server) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    const std::string range = "100000-" + std::to_string(100000 + kMessage - 1);
    size_t worstWindow = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(env.dir + "cache");
        ForceDirectories(env.dir + "cache");
        // A new engine each time: every run starts with a full budget, as a new session would.
        auto engine = env.Engine(perHost);
        state.ResumeTiming();
        int done = 0;
        std::vector<std::string> outs(kHours);
        for (int h = 0; h < kHours; ++h)
            engine->RequestDownload(env.server->Url(std::string(kRunDir) + HourName(h)), range, &outs[size_t(h)],
                                    [&] { ++done; }, false, false);
        // Timed: until every hour's bytes are in the cache. (The loader queue then hands the
        // files to the decoder one at a time at its own pace, which is not the network's.)
        auto allThere = [&] {
            for (const auto& f : outs)
                if (FileSize(f) != kMessage) return false;
            return true;
        };
        if (!env.ui.RunUntil(allThere, std::chrono::seconds(120))) state.SkipWithError("not every hour arrived");
        state.PauseTiming();
        env.ui.RunUntil([&] { return done == kHours; }, std::chrono::seconds(120));
        worstWindow = std::max(worstWindow, MostInAnyWindow(engine->RequestTimes(env.server->HttpHost()), 60000));
        engine->Shutdown();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kHours * kMessage);
    state.counters["requests_in_worst_minute"] = double(worstWindow);
    state.counters["budget_ok"] = worstWindow <= 120 ? 1 : 0;
}

void BM_Load48HoursOneAtATime(benchmark::State& s) { RunLoad(s, 1); }
void BM_Load48HoursFourPerHost(benchmark::State& s) { RunLoad(s, 4); }

BENCHMARK(BM_Load48HoursOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Load48HoursFourPerHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
