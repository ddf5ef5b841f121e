// Download engine throughput on loopback: one HTTP worker fetching 50 byte ranges of 1 MB
// from the loopback model server, against the curl program fetching the same ranges in one run
// (one connection, --next between the ranges); and the per-request overhead with 1-byte ranges.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/dispatcher.h"
#include "common/files.h"
#include "loopback_server.h"
#include "net/download.h"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kRanges = 50;
constexpr int64_t kRangeSize = 1 << 20;
const char* kPath = "/pub/data/nccf/bench/big.grib2";

struct BenchEnv {
    std::string dir;
    std::unique_ptr<test::LoopbackServer> server;
    ManualDispatcher ui;

    BenchEnv() {
        dir = (fs::temp_directory_path() / "nimbrel_net_bench").string() + "/";
        fs::remove_all(dir);
        ForceDirectories(dir + "root/pub/data/nccf/bench");
        std::string data(static_cast<size_t>(kRanges * kRangeSize + 4096), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 13);
        WriteFileAtomic(dir + "root" + kPath, data);
        server = std::make_unique<test::LoopbackServer>(dir + "root");
        if (!server->Start()) server.reset();
        SetUiDispatcher(&ui);
    }
    std::string Url() const { return server->Url(kPath); }
    std::string Ranges(int64_t size) const {
        std::string r;
        for (int i = 0; i < kRanges; ++i) {
            int64_t a = i * kRangeSize;
            r += (i ? "|" : "") + std::to_string(a) + "-" + std::to_string(a + size - 1);
        }
        return r;
    }
    std::unique_ptr<DownloadEngine> Engine() const {
        NetConfig c;
        c.ftpServer = c.nomadsServer = server->HttpHost();
        c.nomadsScheme = "http";
        c.downloadDir = dir + "cache/";
        c.rangeMergeGap = -1;  // one request per range, as curl makes them
        return std::make_unique<DownloadEngine>(c);
    }
};

BenchEnv& Env() {
    static BenchEnv env;
    return env;
}

// The engine's HTTP worker: the whole multi-range request until its completion runs.
void RunEngine(benchmark::State& state, int64_t size) {
    BenchEnv& env = Env();
    if (!env.server) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    auto engine = env.Engine();
    const std::string ranges = env.Ranges(size);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(env.dir + "cache");
        ForceDirectories(env.dir + "cache");
        state.ResumeTiming();
        bool done = false;
        engine->QueueHTTPDownload(env.Url(), ranges, env.dir + "cache/big", -1, false, false, [&] { done = true; });
        if (!env.ui.RunUntil([&] { return done; }, std::chrono::seconds(60))) state.SkipWithError("no completion");
    }
    state.SetBytesProcessed(state.iterations() * kRanges * size);
    // Seconds per request: the run's time over every request it made.
    state.counters["per_request_s"] =
        benchmark::Counter(kRanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    engine->Shutdown();
}

// curl fetching the same ranges in one run.
void RunCurl(benchmark::State& state, int64_t size) {
    BenchEnv& env = Env();
    if (!env.server) {
        state.SkipWithError("loopback server did not start");
        return;
    }
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "--max-time", "60"};
    for (int i = 0; i < kRanges; ++i) {
        if (i) args.push_back("--next");
        int64_t a = i * kRangeSize;
        args.insert(args.end(), {"-H", "Cache-Control: no-cache", "-r", std::to_string(a) + "-" + std::to_string(a + size - 1),
                                 "-o", env.dir + "curl/" + std::to_string(i), env.Url()});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(env.dir + "curl");
        ForceDirectories(env.dir + "curl");
        state.ResumeTiming();
        pid_t pid;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl not found");
            return;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kRanges * size);
    // Seconds per request: the run's time over every request it made.
    state.counters["per_request_s"] =
        benchmark::Counter(kRanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EngineRanges1MB(benchmark::State& s) { RunEngine(s, kRangeSize); }
void BM_CurlRanges1MB(benchmark::State& s) { RunCurl(s, kRangeSize); }
void BM_EngineRanges1Byte(benchmark::State& s) { RunEngine(s, 1); }
void BM_CurlRanges1Byte(benchmark::State& s) { RunCurl(s, 1); }

BENCHMARK(BM_EngineRanges1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlRanges1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineRanges1Byte)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlRanges1Byte)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
