// Shapefile layers: loading the shipped default layers against a bare shapelib read of the
// same files in the same run, tessellating every land polygon, and memory per loaded vertex.
// Layers come from the program folder's geodata/ when built; otherwise from the Natural Earth
// and Census fixtures (../shared/fixtures/geodata), when present.
#include <benchmark/benchmark.h>
#include <shapefil.h>

#include <filesystem>

#include "common/paths.h"
#include "geo/shapefiles.h"
#include "render/tessellation.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// Returns the default layers that exist or can be had from the program folder; the fixture list is
// used only when none of them is found, and only fixtures on disk are kept, so the result can be
// empty and both callers then skip.
std::vector<std::string> LayerFiles() {
    std::vector<std::string> out;
    // Layers of the data folder come from the program folder on their first load.
    for (const auto& p : DefaultShapefilePaths({})) {
        // rfind(DataDir(), 0) == 0 is a prefix test: a default such as DataDir() + "geodata/x.shp"
        // also counts when ProgramDir() + "geodata/x.shp" exists, since the first load fetches it
        // from there.
        const bool fromProgram = p.rfind(DataDir(), 0) == 0 && fs::exists(ProgramDir() + p.substr(DataDir().size()));
        if (fs::exists(p) || fromProgram) out.push_back(p);
    }
    if (!out.empty()) return out;
    const std::string fx = std::string(NIMBREL_SOURCE_DIR) + "/../shared/fixtures/geodata/";
    for (const char* f : {"natural_earth_2.0.0/ne_50m_coastline.shp", "natural_earth_2.0.0/ne_50m_admin_0_boundary_lines_land.shp",
                          "natural_earth_2.0.0/ne_50m_admin_1_states_provinces_lakes_shp.shp",
                          "natural_earth_2.0.0/ne_50m_land.shp", "natural_earth_2.0.0/ne_50m_lakes.shp",
                          "us_counties/us_counties_cb2017_10m.shp"})
        if (fs::exists(fx + f)) out.push_back(fx + f);
    return out;
}

// Takes the first existing candidate in this order; an empty string means none was found, and
// BM_TessellateLand skips on it.
std::string LandFile() {
    for (const std::string& p : {ProgramDir() + "geodata/10m/ne_10m_land.shp", DataDir() + "geodata/10m/ne_10m_land.shp",
                                 std::string("/usr/share/magics/10m/ne_10m_land.shp"),
                                 std::string(NIMBREL_SOURCE_DIR) + "/../shared/fixtures/geodata/natural_earth_2.0.0/ne_50m_land.shp"})
        if (fs::exists(p)) return p;
    return {};
}

// Every benchmark calls this, and the static flag makes the path setup happen once per process.
void SetUp() {
    static bool done = false;
    if (done) return;
    done = true;
    SetPaths(ComputePaths(std::string(NIMBREL_BIN_DIR) + "/", "/tmp/nimbrel_geo_bench/user/", "/tmp/nimbrel_geo_bench/all/"));
}

void BM_LoadShapefileLayers(benchmark::State& st) {
    SetUp();
    auto files = LayerFiles();
    if (files.empty()) return st.SkipWithError("no shapefiles found");
    size_t vertices = 0, bytes = 0;
    for (const auto& f : files) LoadShapefile(f);  // copies to the data folder happen here
    // Each timed pass clears the layer registry first, so the loads do not pile up layers, and the
    // clearing is part of the time.
    for (auto _ : st) {
        ShapefileLayers().Clear();
        for (const auto& f : files) LoadShapefile(f);
    }
    // Memory is counted once, from the last pass's layers, by vector capacity rather than size, so
    // reserved slack counts too; with no vertices the ratio is 0 rather than a division by zero.
    for (const auto& l : ShapefileLayers().Snapshot()) {
        bytes += sizeof(TMapShapefile) + l->shapes.capacity() * sizeof(TMapShapefileShape);
        for (const auto& s : l->shapes) {
            vertices += s.vertices.size();
            bytes += s.vertices.capacity() * sizeof(TFloatPoint) + s.parts.capacity() * sizeof(int);
        }
    }
    st.counters["files"] = double(files.size());
    st.counters["vertices"] = double(vertices);
    st.counters["bytes_per_vertex"] = vertices ? double(bytes) / double(vertices) : 0;
}
BENCHMARK(BM_LoadShapefileLayers)->Unit(benchmark::kMillisecond);

// The same files read with shapelib alone: every object and one attribute per record.
void BM_BareShapelibRead(benchmark::State& st) {
    SetUp();
    auto files = LayerFiles();
    if (files.empty()) return st.SkipWithError("no shapefiles found");
    for (auto _ : st) {
        size_t n = 0;
        for (const auto& f : files) {
            SHPHandle shp = SHPOpen(f.c_str(), "rb");
            DBFHandle dbf = DBFOpen(f.c_str(), "rb");
            // A file whose .shp will not open adds nothing to n.
            if (!shp) continue;
            int count = 0;
            SHPGetInfo(shp, &count, nullptr, nullptr, nullptr);
            for (int i = 0; i < count; ++i) {
                // Only field 0 is read, and only when the table has fields: one attribute per
                // record.
                if (dbf && DBFGetFieldCount(dbf) > 0) benchmark::DoNotOptimize(DBFReadStringAttribute(dbf, i, 0));
                SHPObject* o = SHPReadObject(shp, i);
                if (o) n += size_t(o->nVertices);
                SHPDestroyObject(o);
            }
            SHPClose(shp);
            if (dbf) DBFClose(dbf);
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BareShapelibRead)->Unit(benchmark::kMillisecond);

// Every land polygon through the tile tessellator (list + joined strip).
void BM_TessellateLand(benchmark::State& st) {
    SetUp();
    const std::string land = LandFile();
    if (land.empty()) return st.SkipWithError("no land shapefile found");
    // The land file is read and converted once, outside the timing, so the loop measures only
    // tessellation.
    std::vector<std::vector<std::vector<float>>> polys;
    SHPHandle shp = SHPOpen(land.c_str(), "rb");
    int count = 0;
    SHPGetInfo(shp, &count, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        SHPObject* o = SHPReadObject(shp, i);
        std::vector<std::vector<float>> rings;
        for (int p = 0; p < o->nParts; ++p) {
            // A part runs from its start to the next part's start, and the last part runs to
            // nVertices; e.g. nParts 2, starts {0, 5}, nVertices 12 gives [0, 5) and [5, 12).
            int b = o->panPartStart[p], e = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
            std::vector<float> r;
            // Stopping at e - 1 drops each ring's closing vertex, which repeats its first; every
            // vertex becomes x, y, 0, so the contour count below is size / 3.
            for (int k = b; k < e - 1; ++k) r.insert(r.end(), {float(o->padfX[k]), float(o->padfY[k]), 0.f});
            rings.push_back(std::move(r));
        }
        polys.push_back(std::move(rings));
        SHPDestroyObject(o);
    }
    SHPClose(shp);
    render::TPolygonTessellatorVB tess;
    size_t triangles = 0, maxVertices = 0;
    // Triangles add up over every pass, and the rate counter divides them by the total run time;
    // maxVertices keeps the largest single tile buffer.
    for (auto _ : st) {
        for (const auto& rings : polys) {
            render::TGeoTileShapeVBArray tile;
            tess.BeginPolygon(0xFFFFFFFF, &tile);
            for (const auto& r : rings) tess.Contour(r.data(), r.size() / 3);
            tess.EndPolygon();
            tess.WriteBuffer(false);
            triangles += tile.vCount + tile.vCount2;
            maxVertices = std::max(maxVertices, tile.vbData.size());
        }
    }
    st.counters["triangles_per_s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
    st.counters["polygons"] = double(polys.size());
    st.counters["largest_shape_vertices"] = double(maxVertices);
    st.SetLabel(land);
}
BENCHMARK(BM_TessellateLand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
