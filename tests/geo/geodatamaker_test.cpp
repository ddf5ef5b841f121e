// The base layer maker: TopoJSON decoding (quantized delta arcs, reversed arcs, holes), the
// coastline cut from land polygons, and (when Debian's Natural Earth data are installed) the
// whole set of layers with their shape types.
#include <gtest/gtest.h>
#include <shapefil.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "test_support.h"
#include "tools/geodatamaker/geodata.h"

using namespace nimbrel::geodata;
namespace fs = std::filesystem;

namespace {

// Signed area (counter-clockwise positive) of one part.
double SignedArea(const SHPObject* o, int part) {
    // A part runs from its start index to the next part's start, or to the vertex count for the
    // last part.
    const int b = o->panPartStart[part], e = part + 1 < o->nParts ? o->panPartStart[part + 1] : o->nVertices;
    double a = 0;
    // Shoelace sum over consecutive vertices; no closing term is needed because the rings repeat
    // their first vertex at the end.
    for (int i = b; i + 1 < e; ++i) a += o->padfX[i] * o->padfY[i + 1] - o->padfX[i + 1] * o->padfY[i];
    return a / 2;
}

// Two squares sharing the edge x = 10 (arc 1, used reversed by the second as ~1 = -2) and a
// hole in the first; coordinates quantized with scale 0.5.
const char* kTopology = R"({
  "type": "Topology",
  "transform": {"scale": [0.5, 0.5], "translate": [-100, 30]},
  "arcs": [
    [[0, 0], [0, 20], [20, 0]],
    [[20, 20], [0, -20]],
    [[20, 0], [-20, 0]],
    [[4, 4], [4, 0], [0, 4], [-4, 0], [0, -4]],
    [[20, 20], [20, 0], [0, -20], [-20, 0]]
  ],
  "objects": {"counties": {"type": "GeometryCollection", "geometries": [
    {"type": "Polygon", "id": "26001", "properties": {"name": "Alcona"}, "arcs": [[0, 1, 2], [3]]},
    {"type": "MultiPolygon", "id": "26003", "properties": {"name": "Alger"}, "arcs": [[[-2, 4]]]},
    {"type": "LineString", "arcs": [0]}
  ]}}
})";

}  // namespace

TEST(GeodataMaker, TopoJsonPolygonsWithReversedArcsAndHoles) {
    std::vector<Feature> f;
    std::string err;
    // Only the object named "counties" is read; features come back in geometry order.
    ASSERT_TRUE(ReadTopoJsonPolygons(kTopology, "counties", &f, &err)) << err;
    // The LineString geometry is skipped, not an error.
    ASSERT_EQ(f.size(), 2u) << "the line string is not a polygon";
    ASSERT_EQ(f[0].rings.size(), 2u);
    // Arc 0's deltas (0,0), (0,20), (20,0) sum to (0,0), (0,20), (20,20); ×0.5 plus (−100, 30)
    // gives (−100,30), (−100,40), (−90,40). Arc 1 starts at that last point, so the shared vertex
    // appears once.
    const Ring wantOuter = {{-100, 30}, {-100, 40}, {-90, 40}, {-90, 30}, {-100, 30}};
    EXPECT_EQ(f[0].rings[0], wantOuter) << "joints written once";
    // −2 is arc 1 reversed: (−90,30) to (−90,40). Arc 4 decodes to (−90,40), (−80,40), (−80,30),
    // (−90,30) and continues from there.
    const Ring wantB = {{-90, 30}, {-90, 40}, {-80, 40}, {-80, 30}, {-90, 30}};
    EXPECT_EQ(f[1].rings[0], wantB) << "reversed shared arc";
    EXPECT_EQ(f[0].id, "26001");
    EXPECT_EQ(f[0].properties["name"], "Alcona");
    // Arc index 5 with only one arc present must be refused.
    EXPECT_FALSE(ReadTopoJsonPolygons(R"({"type":"Topology","arcs":[[[0,0]]],"objects":{"c":{"type":"Polygon","arcs":[[5]]}}})",
                                      "c", &f, &err));
    // JSON that does not parse is refused.
    EXPECT_FALSE(ReadTopoJsonPolygons("{", "c", &f, &err));

    const std::string dir = nimbrel::test::ScratchDir("geodatamaker_topo");
    // The shapefile fields are taken from properties, so the id and name are copied into the two
    // field names written below.
    for (auto& c : f) {
        c.properties["GEOID"] = c.id;
        c.properties["NAME"] = c.properties["name"];
    }
    ASSERT_TRUE(WritePolygonShapefile(dir + "c.shp", f, {"GEOID", "NAME"}, &err)) << err;
    SHPHandle shp = SHPOpen((dir + "c.shp").c_str(), "rb");
    DBFHandle dbf = DBFOpen((dir + "c.dbf").c_str(), "rb");
    ASSERT_TRUE(shp && dbf);
    SHPObject* a = SHPReadObject(shp, 0);
    ASSERT_EQ(a->nParts, 2);
    // Shapefile ring order: outer rings clockwise, holes counter-clockwise.
    EXPECT_DOUBLE_EQ(SignedArea(a, 0), -100);
    EXPECT_DOUBLE_EQ(SignedArea(a, 1), 4);
    SHPDestroyObject(a);
    // Record 1 is Alger; the fields follow the order of the name list, GEOID first.
    EXPECT_STREQ(DBFReadStringAttribute(dbf, 1, 0), "26003");
    EXPECT_STREQ(DBFReadStringAttribute(dbf, 1, 1), "Alger");
    SHPClose(shp);
    DBFClose(dbf);
}

namespace {

// True when a line layer has a segment along ±180° or along −90°.
bool HasCutSegment(const std::string& shpPath, int* type, int* records) {
    // A file that cannot be opened counts as cut, and the caller's type and record count stay 0,
    // so the checks on them fail too.
    SHPHandle shp = SHPOpen(shpPath.c_str(), "rb");
    if (!shp) return true;
    SHPGetInfo(shp, records, type, nullptr, nullptr);
    bool found = false;
    for (int i = 0; i < *records && !found; ++i) {
        SHPObject* o = SHPReadObject(shp, i);
        for (int p = 0; p < o->nParts; ++p) {
            const int b = o->panPartStart[p], e = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
            for (int k = b; k + 1 < e; ++k) {
                const double x0 = o->padfX[k], x1 = o->padfX[k + 1], y0 = o->padfY[k], y1 = o->padfY[k + 1];
                // A vertical segment on x = ±180, or a segment with both ends at or below −90, is
                // a cut edge of a land polygon rather than real coast.
                if ((std::fabs(x0) >= 180 && x0 == x1) || (y0 <= -90 && y1 <= -90)) found = true;
            }
        }
        SHPDestroyObject(o);
    }
    SHPClose(shp);
    return found;
}

}  // namespace

TEST(GeodataMaker, CoastlineLeavesOutTheCutLines) {
    const std::string dir = nimbrel::test::ScratchDir("geodatamaker_coast");
    // Antarctica-like land: cut along −180°, −90° and +180°; its coast is the northern edge.
    Feature land;
    // The west, south and east edges lie on the cut lines. Only (−180,−70), (0,−65), (180,−70)
    // should remain as coast: 3 vertices.
    land.rings.push_back({{-180, -90}, {-180, -70}, {0, -65}, {180, -70}, {180, -90}, {-180, -90}});
    land.rings.push_back({{10, 10}, {10, 20}, {20, 20}, {20, 10}, {10, 10}});  // an island
    std::string err;
    ASSERT_TRUE(WritePolygonShapefile(dir + "land.shp", {land}, {"featurecla"}, &err)) << err;
    ASSERT_TRUE(CoastlineFromLand(dir + "land.shp", dir + "coast.shp", &err)) << err;
    int type = 0, records = 0;
    EXPECT_FALSE(HasCutSegment(dir + "coast.shp", &type, &records));
    EXPECT_EQ(type, SHPT_ARC);
    ASSERT_EQ(records, 1);
    SHPHandle shp = SHPOpen((dir + "coast.shp").c_str(), "rb");
    SHPObject* o = SHPReadObject(shp, 0);
    EXPECT_EQ(o->nParts, 2) << "the coast of the cut land and the island";
    // The island has no edge on a cut line, so its ring stays whole: 5 vertices with the closing
    // one.
    EXPECT_EQ(o->nVertices, 3 + 5) << "(-180,-70) (0,-65) (180,-70), and the closed island ring";
    SHPDestroyObject(o);
    SHPClose(shp);
}

TEST(GeodataMaker, BuiltLayersHaveTheirTypes) {
    const std::string ne = "/usr/share/magics";
    if (!fs::exists(ne + "/10m/ne_10m_land.shp"))
        GTEST_SKIP() << "Natural Earth data of libmagics++-data not installed (scripts/setup.sh installs it)";
    const std::string out = nimbrel::test::ScratchDir("geodatamaker_all");
    std::string err;
    // The layers are built from the installed Natural Earth data and the repository's data/geodata
    // into a scratch folder.
    ASSERT_TRUE(MakeGeodata(ne, "", std::string(NIMBREL_SOURCE_DIR) + "/data/geodata", out, &err)) << err;
    struct Want {
        const char* layer;
        int type;
    };
    for (const Want& w : {Want{"50m/ne_50m_ocean", SHPT_POLYGON}, Want{"50m/ne_50m_coastline", SHPT_ARC},
                          Want{"10m/ne_10m_coastline", SHPT_ARC}, Want{"50m/ne_50m_admin_0_boundary_lines_land", SHPT_ARC},
                          Want{"10m/ne_10m_admin_0_boundary_lines_land", SHPT_ARC},
                          Want{"10m/ne_10m_admin_1_states_provinces_lakes", SHPT_ARC},
                          Want{"50m/ne_50m_admin_1_states_provinces_lakes", SHPT_ARC},
                          Want{"10m/ne_10m_lakes", SHPT_POLYGON}, Want{"10m/ne_10m_rivers_north_america", SHPT_ARC}}) {
        int type = 0, records = 0;
        const bool cut = HasCutSegment(out + w.layer + ".shp", &type, &records);
        EXPECT_EQ(type, w.type) << w.layer;
        EXPECT_GT(records, 0) << w.layer;
        // Only coastlines must be free of cut segments; ocean, lake and boundary layers may keep
        // them.
        if (std::string(w.layer).find("coastline") != std::string::npos) {
            EXPECT_FALSE(cut) << w.layer;
        }
        EXPECT_TRUE(fs::exists(out + w.layer + ".asty")) << w.layer << ": style beside the layer";
    }
    // Only the ocean itself, no lakes merged into it.
    DBFHandle ocean = DBFOpen((out + "50m/ne_50m_ocean.dbf").c_str(), "rb");
    ASSERT_TRUE(ocean);
    // Field 0 of every ocean record must be "Ocean"; a merged lake record would carry a different
    // value there.
    for (int i = 0; i < DBFGetRecordCount(ocean); ++i) EXPECT_STREQ(DBFReadStringAttribute(ocean, i, 0), "Ocean");
    DBFClose(ocean);
}

TEST(GeodataMaker, FipsCodeLinesForCountyRoads) {
    const char* topo = R"({
  "type": "Topology",
  "transform": {"scale": [1, 1], "translate": [0, 0]},
  "arcs": [[[0, 0], [0, 1], [1, 0], [0, -1], [-1, 0]]],
  "objects": {
    "states": {"type": "GeometryCollection", "geometries": [
      {"type": "Polygon", "id": "51", "properties": {"name": "Virginia"}, "arcs": [[0]]},
      {"type": "Polygon", "id": "02", "properties": {"name": "Alaska"}, "arcs": [[0]]},
      {"type": "Polygon", "id": "72", "properties": {"name": "Puerto Rico"}, "arcs": [[0]]}]},
    "counties": {"type": "GeometryCollection", "geometries": [
      {"type": "Polygon", "id": "51059", "properties": {"name": "Fairfax"}, "arcs": [[0]]},
      {"type": "Polygon", "id": "51001", "properties": {"name": "Accomack"}, "arcs": [[0]]},
      {"type": "Polygon", "id": "02013", "properties": {"name": "Aleutians East"}, "arcs": [[0]]},
      {"type": "Polygon", "id": "72001", "properties": {"name": "Adjuntas"}, "arcs": [[0]]},
      {"type": "Polygon", "id": "51999", "properties": {"name": "Odd, Name"}, "arcs": [[0]]}]}
  }})";
    const std::string dir = nimbrel::test::ScratchDir("fipscodes");
    {
        std::ofstream f(dir + "counties.json");
        f << topo;
    }
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(FipsCodeLines(dir + "counties.json", &lines, &error)) << error;
    // Each line is state name, county name, the id's two state digits, then its three county
    // digits. The lines are sorted by state and then county name (Accomack before Fairfax).
    // Adjuntas (id 72…) and "Odd, Name" produce no line.
    EXPECT_EQ(lines, (std::vector<std::string>{"Alaska,Aleutians East,02,013", "Virginia,Accomack,51,001",
                                               "Virginia,Fairfax,51,059"}));
    // A missing input file makes FipsCodeLines return false.
    EXPECT_FALSE(FipsCodeLines(dir + "missing.json", &lines, &error));
}
