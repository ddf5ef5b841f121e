// The style editor's value list: the distinct values of one field over a 100,000-record DBF
// against a bare read of that column in the same run. The list fills on the UI thread, so the
// whole pass should stay within twice the bare read and well under 0.3 s.
#include <benchmark/benchmark.h>
#include <shapefil.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "settings/style_editor.h"

using namespace nimbrel;

namespace {

constexpr int kRecords = 100000;

// A road-like table: a class code with few values and a name with many.
const std::string& TablePath() {
    static const std::string path = [] {
        const std::string p = bench::WorkDir("settings_bench") + "roads.dbf";
        DBFHandle dbf = DBFCreate(p.c_str());
        DBFAddField(dbf, "MTFCC", FTString, 5, 0);
        DBFAddField(dbf, "FULLNAME", FTString, 40, 0);
        for (int r = 0; r < kRecords; ++r) {
            const std::string cls = "S1" + std::to_string(100 + (r * 7) % 40);
            const std::string name = "Road " + std::to_string((r * 2654435761u) % 20000);
            DBFWriteStringAttribute(dbf, r, 0, cls.c_str());
            DBFWriteStringAttribute(dbf, r, 1, name.c_str());
        }
        DBFClose(dbf);
        return p;
    }();
    return path;
}

const char* FieldOf(const benchmark::State& state) { return state.range(0) == 0 ? "MTFCC" : "FULLNAME"; }

void BM_ReadColumn(benchmark::State& state) {
    const std::string& path = TablePath();
    const char* field = FieldOf(state);
    for (auto _ : state) {
        DBFHandle dbf = DBFOpen(path.c_str(), "rb");
        const int idx = DBFGetFieldIndex(dbf, field);
        std::vector<std::string> column;
        column.reserve(kRecords);
        const int n = DBFGetRecordCount(dbf);
        for (int r = 0; r < n; ++r) column.emplace_back(DBFReadStringAttribute(dbf, r, idx));
        DBFClose(dbf);
        benchmark::DoNotOptimize(column.data());
    }
    state.SetLabel(field);
}

void BM_DistinctFieldValues(benchmark::State& state) {
    const std::string& path = TablePath();
    const char* field = FieldOf(state);
    size_t distinct = 0;
    for (auto _ : state) {
        std::vector<std::string> values;
        DistinctFieldValues(path, field, values);
        distinct = values.size();
        benchmark::DoNotOptimize(values.data());
    }
    state.SetLabel(std::string(field) + ", " + std::to_string(distinct) + " distinct");
}

}  // namespace

BENCHMARK(BM_ReadColumn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctFieldValues)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
