// Reading decoded grids and their statistics.
#include <gtest/gtest.h>

#include <cstdio>

#include "grib/palettes.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

// A grid file whose cell (file row k, file column c) holds k * 100 + c, plus a second grid of
// 1000 + the same.
std::string GridFile(const std::string& dir, int ny, int nx, int grids = 1) {
    std::vector<float> v;
    for (int g = 0; g < grids; ++g)
        for (int k = 0; k < ny; ++k)
            for (int c = 0; c < nx; ++c) v.push_back(float(g * 1000 + k * 100 + c));
    std::string p = dir + "gribdata.dat";
    test::WriteFloats(p, v);
    return p;
}

TGribMeta LatLonMeta(int ny, int nx) {
    TGribMeta m;
    m.ny = int16_t(ny);
    m.nx = int16_t(nx);
    m.equirectangular = true;
    m.lat1 = 50;
    m.lat2 = 20;
    m.lon1 = -120;
    m.lon2 = -60;
    m.dx = 1;
    return m;
}

struct File {
    std::FILE* f;
    explicit File(const std::string& p) : f(std::fopen(p.c_str(), "rb")) {}
    ~File() {
        if (f) std::fclose(f);
    }
};

class ReadGridTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::TestScratch("readgrid"); }
    std::string dir_;
};

TEST_F(ReadGridTest, RowOrderByGridKind) {
    struct Case {
        const char* name;
        bool latLon, jNegative;
        int fileRowOfGridRow0;  // which file row ends up in grid row 0
    } cases[] = {
        // The file runs south to north. Lat/lon grid rows follow lat1 -> lat2.
        {"lat/lon north to south", true, false, 3},
        {"lat/lon south to north", true, true, 0},
        // Projected grids keep the file order unless mirrored.
        {"projected", false, false, 0},
        {"projected jNegative", false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TGribMeta m = LatLonMeta(4, 5);
        m.equirectangular = c.latLon;
        m.jNegative = c.jNegative;
        File f(GridFile(dir_, 4, 5));
        TGRIBDataField g;
        ASSERT_TRUE(ReadGrid(f.f, m, g));
        ASSERT_EQ(g.Rows(), 4);
        ASSERT_EQ(g.Cols(), 5);
        for (int r = 0; r < 4; ++r) {
            int fileRow = c.fileRowOfGridRow0 == 0 ? r : 3 - r;
            for (int col = 0; col < 5; ++col) EXPECT_EQ(g[r][col], float(fileRow * 100 + col));
        }
    }
}

TEST_F(ReadGridTest, GlobalGridHalvesAreExchanged) {
    // Parsed GFS-style metadata (0 ... 359.75 became -180 ... 180 with splitFlag), and metadata
    // that still says 0 ... 360 - dx: both exchange the halves, so column 0 is 180 degrees west.
    TGribMeta parsed = LatLonMeta(3, 8);
    parsed.lat1 = 90, parsed.lat2 = -90, parsed.lon1 = -180, parsed.lon2 = 180, parsed.dx = 45, parsed.splitFlag = true;
    TGribMeta raw = parsed;
    raw.splitFlag = false, raw.lon1 = 0, raw.lon2 = 315;
    for (const TGribMeta* m : {&parsed, &raw}) {
        File f(GridFile(dir_, 3, 8));
        TGRIBDataField g;
        ASSERT_TRUE(ReadGrid(f.f, *m, g));
        // Grid row 0 is the north (file row 2); file columns 4..7 (180..315 E) come first.
        const float expectRow0[] = {204, 205, 206, 207, 200, 201, 202, 203};
        for (int c = 0; c < 8; ++c) EXPECT_EQ(g[0][c], expectRow0[c]) << c;
        EXPECT_EQ(g[2][0], 4.f);
        EXPECT_EQ(g[2][7], 3.f);
    }
    // A regional grid is read as it comes.
    TGribMeta regional = LatLonMeta(3, 8);
    File f(GridFile(dir_, 3, 8));
    TGRIBDataField g;
    ASSERT_TRUE(ReadGrid(f.f, regional, g));
    EXPECT_EQ(g[0][0], 200.f);
}

TEST_F(ReadGridTest, OddWidthGlobalGridKeepsRowsAligned) {
    TGribMeta m = LatLonMeta(2, 5);
    m.splitFlag = true;
    File f(GridFile(dir_, 2, 5));
    TGRIBDataField g;
    ASSERT_TRUE(ReadGrid(f.f, m, g));
    // Rotated by 5 div 2 = 2; every value of the file row is used.
    const float row1[] = {2, 3, 4, 0, 1};  // file row 0 ends in grid row 1
    const float row0[] = {102, 103, 104, 100, 101};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(g[1][c], row1[c]);
        EXPECT_EQ(g[0][c], row0[c]);
    }
}

TEST_F(ReadGridTest, ConsecutiveGridsAndShortFiles) {
    TGribMeta m = LatLonMeta(3, 4);
    m.equirectangular = false;
    {
        File f(GridFile(dir_, 3, 4, 2));
        TGRIBDataField u, v, w;
        ASSERT_TRUE(ReadGrid(f.f, m, u));
        ASSERT_TRUE(ReadGrid(f.f, m, v));
        EXPECT_EQ(u[0][0], 0.f);
        EXPECT_EQ(v[0][0], 1000.f);
        EXPECT_EQ(v[2][3], 1203.f);
        // Nothing left: a third grid fails.
        EXPECT_FALSE(ReadGrid(f.f, m, w));
    }
    // A file cut inside the second row: failure; what was there is kept, the rest stays 0.
    std::vector<float> part = {1, 2, 3, 4, 5, 6};
    test::WriteFloats(dir_ + "short.dat", part);
    File f(dir_ + "short.dat");
    TGRIBDataField g;
    EXPECT_FALSE(ReadGrid(f.f, m, g));
    EXPECT_EQ(g[0][3], 4.f);
    EXPECT_EQ(g[1][1], 6.f);
    EXPECT_EQ(g[1][2], 0.f);
    EXPECT_EQ(g[2][0], 0.f);
    EXPECT_EQ(g.Rows(), 3);
}

// ---------------------------------------------------------------------------------------------

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetAllLayers();
        RebuildFrames(0, {1.0, 2.0, 3.0});
        GribMetas[0] = LatLonMeta(3, 4);
        GribFills[0].gRect = {-120, 50, -60, 20};
    }
    void TearDown() override { test::ResetAllLayers(); }
    void SetGrid(int frame, const std::vector<float>& v, int ny = 3, int nx = 4) {
        TGRIBDataField& g = GribGrids[0][frame];
        g.Resize(ny, nx);
        std::copy(v.begin(), v.end(), g.Data());
    }
};

TEST_F(StatisticsTest, TiesKeepTheFirstCellAndPositionsFollowTheRectangle) {
    SetGrid(0, {5, 1, 7, 1, 9, 2, 9, 3, 4, 6, 8, 0.5f});
    GribMetas[0].fMin = 100, GribMetas[0].fMax = -100;
    FrameStatistics(0, 0);
    const TGribFrame& f = GribFills[0].frames[0];
    EXPECT_EQ(f.fMin, 0.5);
    EXPECT_EQ(f.fMax, 9);
    // The maximum 9 appears at (1,0) and (1,2): the first one wins.
    EXPECT_DOUBLE_EQ(f.maxPt.X, -120);
    EXPECT_DOUBLE_EQ(f.maxPt.Y, 35);  // row 1 of 3 between 50 and 20
    EXPECT_EQ(f.maxPt.Z, 1);
    EXPECT_DOUBLE_EQ(f.minPt.X, -60);
    EXPECT_DOUBLE_EQ(f.minPt.Y, 20);
    // The layer takes the frame's range and positions.
    EXPECT_EQ(GribMetas[0].fMin, 0.5f);
    EXPECT_EQ(GribMetas[0].fMax, 9.f);
    EXPECT_DOUBLE_EQ(GribMetas[0].maxPt.Y, 35);

    // The minimum tie: 1 at (0,1) and (0,3).
    SetGrid(1, {5, 1, 7, 1, 9, 2, 9, 3, 4, 6, 8, 1});
    FrameStatistics(0, 1);
    EXPECT_DOUBLE_EQ(GribFills[0].frames[1].minPt.X, -100);
    // A frame with a narrower range leaves the layer's range alone.
    EXPECT_EQ(GribMetas[0].fMin, 0.5f);
}

TEST_F(StatisticsTest, MissingValues) {
    TGribMeta& m = GribMetas[0];
    m.hZeroVal = true;
    m.zeroVal = 9999;
    // Missing cells never count; the start is the last valid cell, so among equal values the
    // minimum is that last cell.
    SetGrid(0, {9999, 4, 4, 9999, 4, 4, 4, 4, 9999, 4, 4, 9999});
    FrameStatistics(0, 0);
    const TGribFrame& f = GribFills[0].frames[0];
    EXPECT_EQ(f.fMin, 4);
    EXPECT_EQ(f.fMax, 4);
    EXPECT_DOUBLE_EQ(f.minPt.X, -80);  // cell (2,2)
    EXPECT_DOUBLE_EQ(f.minPt.Y, 20);

    // A grid with every cell missing keeps the value of cell [0][0].
    SetGrid(1, std::vector<float>(12, 9999));
    FrameStatistics(0, 1);
    EXPECT_EQ(GribFills[0].frames[1].fMin, 9999);
    EXPECT_EQ(GribFills[0].frames[1].fMax, 9999);
    EXPECT_TRUE(GribFills[0].frames[1].noValues);
    EXPECT_FALSE(GribFills[0].frames[0].noValues);
    // ...and it never widens the layer's range.
    EXPECT_EQ(GribMetas[0].fMax, 4);

    // An empty (unloaded) grid changes nothing.
    GribFills[0].frames[2].fMin = -7;
    FrameStatistics(0, 2);
    EXPECT_EQ(GribFills[0].frames[2].fMin, -7);
}

TEST_F(StatisticsTest, GridSmallerThanTheMetadataIsNeverOverrun) {
    // Metadata says 3 x 4, the frame's grid was read as 2 x 2.
    SetGrid(0, {3, 1, 2, 8}, 2, 2);
    FrameStatistics(0, 0);
    EXPECT_EQ(GribFills[0].frames[0].fMin, 1);
    EXPECT_EQ(GribFills[0].frames[0].fMax, 8);
}

TEST_F(StatisticsTest, GlobalGridPositionsWrap) {
    GribMetas[0] = LatLonMeta(3, 8);
    GribFills[0].gRect = {-180, 90, 180, -90};
    std::vector<float> v(24, 1);
    v[7] = 5;  // row 0, column 7
    SetGrid(0, v, 3, 8);
    FrameStatistics(0, 0);
    // Eight columns of 45 degrees starting at 180 W: column 7 is 135 E.
    EXPECT_DOUBLE_EQ(GribFills[0].frames[0].maxPt.X, 135);
    EXPECT_DOUBLE_EQ(GribFills[0].frames[0].maxPt.Y, 90);
}

TEST_F(StatisticsTest, PaletteLayersWidenOverAllFrames) {
    TColorPalette pal;
    pal.colors.resize(2);
    GribMetas[0].pPal = &pal;
    std::vector<int> ranged;
    GribServices().framePaletteRange = [&](int layer, int frame) { ranged.push_back(frame); };
    SetGrid(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    GribMetas[0].fMin = 1000, GribMetas[0].fMax = -1000;
    FrameStatistics(0, 0);
    SetGrid(2, {-5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20});
    FrameStatistics(0, 2);
    EXPECT_EQ(GribMetas[0].fMin, -5.f);
    EXPECT_EQ(GribMetas[0].fMax, 20.f);
    // Frame 1 holds no grid: its range is not recomputed.
    EXPECT_EQ(ranged, (std::vector<int>{0, 0, 2}));
    EXPECT_FALSE(GribFills[0].frames[0].tMax);
    EXPECT_FALSE(GribFills[0].frames[0].tMin);
    EXPECT_TRUE(GribFills[0].frames[2].tMax);
    EXPECT_TRUE(GribFills[0].frames[2].tMin);

    // The contour slot has no palette ranges.
    ranged.clear();
    RebuildFrames(1, {1.0});
    GribMetas[1] = GribMetas[0];
    GribGrids[1][0].Resize(1, 1);
    FrameStatistics(1, 0);
    EXPECT_TRUE(ranged.empty());
}

TEST_F(StatisticsTest, ProjectedGridPlacesExtremesThroughTheCellProbe) {
    // The stand-in decoder answers a cell probe "-pnt row,col" with latitude row.5 and
    // longitude -col.25; its cells count from 1.
    std::string tool = test::WriteScript(test::TestScratch("statprobe") + "degrib",
                                         "rc=$4; r=${rc%,*}; c=${rc#*,}\n"
                                         "printf 'Location, Element[Unit], refTime, validTime, Value\\r\\n'\n"
                                         "printf '(%s.000000,%s.000000,%s.5,-%s.25), TMP[F], 201404011200, 201404011800, 1.000\\r\\n' "
                                         "\"$c\" \"$r\" \"$r\" \"$c\"");
    test::UseScratchPaths("statproj", tool);
    TGribMeta& m = GribMetas[0];
    m.equirectangular = false;
    SetGrid(0, {5, 5, 5, 5, 5, 9, 5, 5, 5, 5, 5, 1});
    FrameStatistics(0, 0, "/data/hrrr.grib2");
    const TGribFrame& f = GribFills[0].frames[0];
    EXPECT_DOUBLE_EQ(f.maxPt.Y, 2.5);  // grid cell (1, 1) is the decoder's cell (2, 2)
    EXPECT_DOUBLE_EQ(f.maxPt.X, -2.25);
    EXPECT_DOUBLE_EQ(f.minPt.Y, 3.5);
    EXPECT_DOUBLE_EQ(f.minPt.X, -4.25);
    EXPECT_EQ(f.minPt.Z, 1);
    // Rows are mirrored for a grid stored north to south.
    m.jNegative = true;
    FrameStatistics(0, 0, "/data/hrrr.grib2");
    EXPECT_DOUBLE_EQ(f.minPt.Y, 1.5);
    EXPECT_DOUBLE_EQ(f.maxPt.Y, 2.5);
    // Without an answer the previous positions stay.
    test::UseScratchPaths("statproj", "/nonexistent/degrib");
    FrameStatistics(0, 0, "/data/hrrr.grib2");
    EXPECT_DOUBLE_EQ(f.minPt.Y, 1.5);
    EXPECT_DOUBLE_EQ(f.minPt.X, -4.25);
}

}  // namespace
}  // namespace nimbrel
