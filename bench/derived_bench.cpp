// Combining a derived product's components on an HRRR-size grid (1799 x 1059) — wind with
// directions (type 0 on the vector slot), θe (6), heat index (15), frontogenesis with a
// previous gradient (18) — against one grid-data decoder run of one component of the same
// size, in the same run. Goal: each combination within 0.5 x of the decoder run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "grib/derived.h"
#include "grib/grib.h"

namespace {

using namespace nimbrel;

constexpr int kNx = 1799, kNy = 1059;

std::string Folder() {
    static const std::string dir = [] {
        auto p = std::filesystem::temp_directory_path() / "nimbrel_derived_bench";
        std::filesystem::create_directories(p);
        const std::string root = p.string() + "/";
        AppPaths paths = ComputePaths(root + "prog/", root + "appdata/", root + "common/");
        paths.degribExe = std::string(NIMBREL_BIN_DIR) + "/degrib";
        CreateStartupDirectories(paths);
        ForceDirectories(paths.programDir);  // the decoder runs there
        SetPaths(paths);
        return root;
    }();
    return dir;
}

// One HRRR-grid component file made by the fixture maker (once).
std::string ComponentFile() {
    const std::string out = Folder() + "hrrr_tmp.grib2";
    if (FileSize(out) > 0) return out;
    RunDosSynch({std::string(NIMBREL_BIN_DIR) + "/fixturemaker", "-o", out, "--grid", "hrrr", "--field", "TMP:2m"},
                nullptr, TRunOptions{120000, nullptr});
    return out;
}

TGRIBDataField Field(double base, double perColumn, double perRow) {
    TGRIBDataField g(kNy, kNx);
    for (int r = 0; r < kNy; ++r)
        for (int c = 0; c < kNx; ++c) g[r][c] = float(base + perColumn * c + perRow * r + 3 * std::sin(c * 0.01));
    return g;
}

void DecoderRun(benchmark::State& state) {
    const std::string file = ComponentFile();
    if (FileSize(file) <= 0) {
        state.SkipWithError("fixturemaker did not write the component file");
        return;
    }
    for (auto _ : state) {
        std::remove(GribDataPath(Folder()).c_str());
        if (!RunDosSynch(DegribDataArgs(file, 1, Folder()))) state.SkipWithError("decoder run failed");
    }
}

void Combine(benchmark::State& state, int type, int layer) {
    // Components: temperature (°F) or U for the first, RH or V for the second.
    const bool wind = type == 0;
    const TGRIBDataField first = wind ? Field(5, 0.002, 0.003) : Field(70, 0.01, 0.005);
    const TGRIBDataField second = wind ? Field(-3, 0.001, 0.004) : Field(40, 0.02, 0.01);
    auto previous = std::make_shared<const TGRIBDataField>(Field(0, 1e-6, 0));
    for (auto _ : state) {
        state.PauseTiming();
        TDerivedFrame fr;
        fr.dpType = type;
        fr.layer = layer;
        fr.meta.nx = kNx;
        fr.meta.ny = kNy;
        fr.meta.dx = fr.meta.dy = 3000;
        fr.meta.dxyExact = true;
        fr.meta.dUnit = fr.meta.srcUnit = wind ? "[m/s]" : "[F]";
        fr.F = first;
        fr.previousGradient = previous;
        fr.secondsSincePrevious = 3600;
        state.ResumeTiming();
        std::string status;
        const bool ok = CombineComponents(
            fr,
            [&](int, TGRIBDataField& g, std::string&) {
                g = second;  // the component as it comes from the decoder's output
                return true;
            },
            status);
        if (!ok) state.SkipWithError(status.c_str());
        benchmark::DoNotOptimize(fr.F.Data());
    }
    state.counters["cells"] = double(kNx) * kNy;
}

BENCHMARK(DecoderRun)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Combine, wind_vector_slot, 0, kVectors)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Combine, theta_e_850, 6, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Combine, heat_index, 15, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Combine, frontogenesis_850, 18, 0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
