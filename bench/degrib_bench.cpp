// Decoding one full-size field to the grid file with the decoder tool (`-Data -msg 0`), against a
// bare ecCodes decode of the same message (read the message, unpack the values) in the same run.
// Inputs are made by fixturemaker at start: GFS 0.25 deg (1440 x 721) and HRRR (1799 x 1059), both
// with complex packing and spatial differencing as NCEP codes them.
//
//   build/bench/degrib_bench
//
// BM_Bare*      ecCodes alone: open the file, read the message, get the values.
// BM_Tool*      the degrib program run as a child process, as the viewer runs it; the counter
//               child_cpu_ms is the child's own CPU time (user + system) per run, which stays
//               comparable with the bare decode's CPU time on a busy machine.
// BM_InProcess* the same conversion called in-process (no process start).
// BM_BareProcess* a bare ecCodes decode in a child process of its own (this program started with
//               --bare-decode FILE): process start and ecCodes' loading of its definitions included,
//               the fair baseline for BM_Tool*.
#include <benchmark/benchmark.h>
#include <eccodes.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands.h"

namespace {

using nimbrel::bench::BinDir;

std::string WorkDir() { return nimbrel::bench::WorkDir("degrib_bench"); }

int Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ChildCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

const std::string& Fixture(const std::string& grid) {
    static std::string gfs, hrrr;
    std::string& path = grid == "gfs025" ? gfs : hrrr;
    if (path.empty()) {
        path = WorkDir() + grid + ".grib2";
        if (Spawn({BinDir() + "fixturemaker", "-o", path, "--grid", grid, "--packing", "complex", "--field",
                   "TMP:2 m above ground"}) != 0)
            std::fprintf(stderr, "fixturemaker failed for %s\n", grid.c_str());
    }
    return path;
}

void BareDecode(benchmark::State& state, const std::string& grid) {
    const std::string& file = Fixture(grid);
    size_t points = 0;
    for (auto _ : state) {
        std::FILE* fp = std::fopen(file.c_str(), "rb");
        int err = 0;
        codes_handle* h = codes_handle_new_from_file(nullptr, fp, PRODUCT_GRIB, &err);
        if (!h) {
            state.SkipWithError("ecCodes cannot read the fixture");
            std::fclose(fp);
            return;
        }
        codes_get_size(h, "values", &points);
        std::vector<double> values(points);
        codes_get_double_array(h, "values", values.data(), &points);
        benchmark::DoNotOptimize(values.data());
        codes_handle_delete(h);
        std::fclose(fp);
    }
    state.counters["points"] = static_cast<double>(points);
}

void ToolDecode(benchmark::State& state, const std::string& grid) {
    const std::string& file = Fixture(grid);
    std::string dat = WorkDir() + "gribdata.dat", ind = WorkDir() + "gribdata.ind";
    const double before = ChildCpuMs();
    for (auto _ : state) {
        if (Spawn({BinDir() + "degrib", file, "-Data", "-out", dat, "-Index", ind, "-msg", "0"}) != 0) {
            state.SkipWithError("degrib failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dat));
    state.counters["child_cpu_ms"] = (ChildCpuMs() - before) / static_cast<double>(state.iterations());
}

// The body of a bare decode in a child process: read the message, unpack the values, exit.
int BareDecodeMain(const char* file) {
    std::FILE* fp = std::fopen(file, "rb");
    if (!fp) return 1;
    int err = 0;
    codes_handle* h = codes_handle_new_from_file(nullptr, fp, PRODUCT_GRIB, &err);
    if (!h) return 1;
    size_t n = 0;
    codes_get_size(h, "values", &n);
    std::vector<double> values(n);
    codes_get_double_array(h, "values", values.data(), &n);
    benchmark::DoNotOptimize(values.data());
    codes_handle_delete(h);
    std::fclose(fp);
    return 0;
}

void BareProcess(benchmark::State& state, const std::string& grid) {
    const std::string& file = Fixture(grid);
    const double before = ChildCpuMs();
    for (auto _ : state) {
        if (Spawn({"/proc/self/exe", "--bare-decode", file}) != 0) {
            state.SkipWithError("bare decode failed");
            return;
        }
    }
    state.counters["child_cpu_ms"] = (ChildCpuMs() - before) / static_cast<double>(state.iterations());
}

void InProcessDecode(benchmark::State& state, const std::string& grid) {
    const std::string& file = Fixture(grid);
    degrib::Options opt;
    std::string err;
    degrib::ParseArgs({file, "-Data", "-out", WorkDir() + "inproc.dat", "-Index", WorkDir() + "inproc.ind", "-msg", "0"},
                      &opt, &err);
    for (auto _ : state) {
        if (degrib::Run(opt) != 0) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
}

BENCHMARK_CAPTURE(BareDecode, gfs025, std::string("gfs025"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareProcess, gfs025, std::string("gfs025"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToolDecode, gfs025, std::string("gfs025"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InProcessDecode, gfs025, std::string("gfs025"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareDecode, hrrr, std::string("hrrr"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareProcess, hrrr, std::string("hrrr"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ToolDecode, hrrr, std::string("hrrr"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InProcessDecode, hrrr, std::string("hrrr"))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare-decode") return BareDecodeMain(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(WorkDir());
    return 0;
}
