// Frame lists: following the time selection, clearing, counting, ranges, the master time and the
// value under the mouse.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "grib_test_support.h"

namespace nimbrel {
namespace {

class FramesTest : public ::testing::Test {
protected:
    void SetUp() override { test::ResetAllLayers(); }
    void TearDown() override { test::ResetAllLayers(); }
};

TEST_F(FramesTest, RebuildFollowsTheTimes) {
    std::vector<TDateTime> times = {10.0, 10.25, 10.5};
    EXPECT_TRUE(RebuildFrames(0, times));
    ASSERT_EQ(GribFills[0].frames.size(), 3u);
    EXPECT_EQ(GribGrids[0].size(), 3u);
    EXPECT_EQ(GribFills[0].frames[1].time, 10.25);

    // Nothing loaded yet: the same times still ask for a new analysis.
    EXPECT_TRUE(RebuildFrames(0, times));
    // Once a frame is loaded (or loading), the same times keep everything.
    GribGrids[0][1].Resize(2, 2);
    GribFills[0].frames[1].dSafe = true;
    EXPECT_FALSE(RebuildFrames(0, times));
    EXPECT_TRUE(GribFills[0].frames[1].dSafe);
    EXPECT_FALSE(GribGrids[0][1].Empty());
    GribFills[0].frames[1].dSafe = false;
    GribFills[0].frames[2].loading = kFrameDecoding;
    EXPECT_FALSE(RebuildFrames(0, times));

    // One more hour: rebuilt and cleared.
    GribFills[0].frames[1].dSafe = true;
    times.push_back(10.75);
    EXPECT_TRUE(RebuildFrames(0, times));
    ASSERT_EQ(GribFills[0].frames.size(), 4u);
    for (const auto& f : GribFills[0].frames) {
        EXPECT_FALSE(f.dSafe);
        EXPECT_EQ(f.loading, kFrameIdle);
    }
    for (const auto& g : GribGrids[0]) EXPECT_TRUE(g.Empty());
    // The vector slot keeps one direction grid per frame.
    RebuildFrames(2, times);
    EXPECT_EQ(VectorDirections.size(), 4u);
}

TEST_F(FramesTest, ResetAndClearReleaseEverything) {
    std::vector<TDeviceObject> released;
    GribServices().releaseDeviceObject = [&](TDeviceObject o) { released.push_back(o); };
    RebuildFrames(2, {1.0, 2.0});
    TGribFill& L = GribFills[2];
    TGribFrame& f = L.frames[0];
    f.dSafe = true, f.texR = true, f.palR = true, f.downloading = true, f.tMax = true, f.tMin = true;
    f.idxPath = "local", f.dPath = "x.grib2", f.dRanges = "0-99", f.texC = {1, 1, 10}, f.palMin = 3, f.palMax = 7, f.loading = -3, f.tex = 11;
    f.texData.resize(16);
    GribGrids[2][0].Resize(3, 3);
    ResetFrame(2, 0);
    EXPECT_FALSE(f.dSafe || f.texR || f.palR || f.downloading || f.tMax || f.tMin);
    EXPECT_TRUE(f.idxPath.empty() && f.dPath.empty() && f.dRanges.empty() && f.texData.empty());
    EXPECT_EQ(f.texC.Z, 0);
    EXPECT_EQ(f.palMin, 0);
    EXPECT_EQ(f.palMax, 1024);
    EXPECT_EQ(f.loading, 0);
    EXPECT_EQ(f.tex, 0u);
    EXPECT_TRUE(GribGrids[2][0].Empty());
    EXPECT_EQ(released, (std::vector<TDeviceObject>{11}));

    L.vbR = true, L.ivbR = true, L.vbR2 = 3, L.pTypeIdx = 2, L.cType = 1, L.cTime = 5, L.contourAbs = 2, L.contourStep = 4;
    L.startFrame = 1, L.endFrame = 1, L.texVB = 21, L.texVB2 = 22, L.texIVB = 23, L.frames[1].tex = 12;
    L.palArr.assign(1024, 0), L.vbData.resize(8), L.ivbData.resize(8), L.RemapF[5][5] = {1, 2, 3};
    GribMetas[2].rfOn = true;
    released.clear();
    ClearLayer(2);
    EXPECT_TRUE(L.frames.empty());
    EXPECT_TRUE(GribGrids[2].empty());
    EXPECT_TRUE(VectorDirections.empty());
    EXPECT_FALSE(L.vbR || L.ivbR);
    EXPECT_EQ(L.vbR2, 0);
    EXPECT_EQ(L.pTypeIdx + L.cType + L.startFrame + L.endFrame, 0);
    EXPECT_EQ(L.cTime + L.contourAbs + L.contourStep, 0);
    EXPECT_TRUE(L.palArr.empty() && L.vbData.empty() && L.ivbData.empty());
    EXPECT_EQ(L.RemapF[5][5].X, 0);
    EXPECT_FALSE(GribMetas[2].rfOn);
    EXPECT_EQ(L.texVB + L.texVB2 + L.texIVB, 0u);
    EXPECT_EQ(released, (std::vector<TDeviceObject>{12, 21, 22, 23}));
}

TEST_F(FramesTest, CountsAndRanges) {
    struct Case {
        const char* name;
        std::vector<int> state;  // per frame: 1 dSafe, -3 decoding, -1 waiting, 0 idle
        int cType;
        int active, loaded, start, end;
    } cases[] = {
        {"0, 1 and 3 loaded", {1, 1, 0, 1}, 0, 3, 3, 0, 1},
        {"none loaded", {0, 0, 0}, 0, 0, 0, 0, 0},
        {"run starting later", {0, -3, 1, 1, 1, 0}, 0, 4, 3, 2, 4},
        {"waiting does not count", {-1, 1, -2}, 0, 2, 1, 1, 1},
        {"accumulation skips its first frame", {1, 1, 1}, 1, 3, 3, 1, 2},
        {"accumulation with one frame", {0, 1}, 1, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TDateTime> times(c.state.size());
        for (size_t i = 0; i < times.size(); ++i) times[i] = double(i);
        RebuildFrames(1, times);
        GribFills[1].cType = uint8_t(c.cType);
        for (size_t i = 0; i < c.state.size(); ++i) {
            GribFills[1].frames[i].dSafe = c.state[i] == 1;
            GribFills[1].frames[i].loading = c.state[i] == 1 ? 0 : c.state[i];
        }
        EXPECT_EQ(CountActiveFrames(1, false), c.active);
        EXPECT_EQ(CountActiveFrames(1, true), c.loaded);
        UpdateFrameRange(1);
        EXPECT_EQ(GribFills[1].startFrame, c.start);
        EXPECT_EQ(GribFills[1].endFrame, c.end);
    }
}

TEST_F(FramesTest, AnimationRangeOnlyForTheCurrentLayer) {
    std::vector<std::pair<int, int>> ranges;
    GribServices().setAnimationRange = [&](int s, int e) { ranges.push_back({s, e}); };
    RebuildFrames(0, {1, 2, 3, 4});
    RebuildFrames(1, {1, 2});
    for (int i : {0, 1, 3}) GribFills[0].frames[i].dSafe = true;
    CurrentLayer = 0;
    UpdateFrameRange(1);
    EXPECT_TRUE(ranges.empty());
    UpdateFrameRange(0);
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 1}}));
    // A custom source with nothing active leaves the animation alone.
    CurrentLayer = 1;
    GribFills[1].access.customMode = 1;
    UpdateFrameRange(1);
    EXPECT_EQ(ranges.size(), 1u);
    GribFills[1].frames[1].loading = kFrameDecoding;
    UpdateFrameRange(1);
    EXPECT_EQ(ranges.size(), 2u);
}

TEST_F(FramesTest, FollowMasterTimeFixed) {
    RebuildFrames(3, {100.0, 101.0, 103.0});
    struct {
        double idx, cTime;
    } cases[] = {{0, 100}, {1, 101}, {0.5, 100.5}, {0.25, 100.25}, {1.5, 103}, {2, 103}, {7, 103}, {-0.5, 100}, {-3, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idx);
        FollowMasterTime(3, true, c.idx);
        EXPECT_DOUBLE_EQ(GribFills[3].subordinateFIdx, c.idx);
        EXPECT_DOUBLE_EQ(GribFills[3].cTime, c.cTime);
    }
    // No frames: only the index is kept.
    GribFills[2].cTime = 42;
    FollowMasterTime(2, true, 1.5);
    EXPECT_EQ(GribFills[2].subordinateFIdx, 1.5);
    EXPECT_EQ(GribFills[2].cTime, 42);
}

TEST_F(FramesTest, FollowMasterTimeFractions) {
    MasterLayer = 0;
    RebuildFrames(0, {0.0, 1.0});
    RebuildFrames(1, {10.0, 10.125, 10.5});  // 3 h and 9 h steps
    struct {
        double master;
        double fidx;  // -1: outside
        bool moves;
    } cases[] = {{10.0, 0, true},        {10.0625, 0.5, true}, {10.125, 1, true},   {10.25, 1 + 1.0 / 3, true},
                 {10.5, 2, true},        {9.9, -1, false},     {10.6, -1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.master);
        GribFills[0].cTime = c.master;
        GribFills[1].cTime = 77;
        FollowMasterTime(1, false, 0);
        EXPECT_NEAR(GribFills[1].subordinateFIdx, c.fidx, 1e-9);
        EXPECT_DOUBLE_EQ(GribFills[1].cTime, c.moves ? c.master : 77);
    }
    // A master without frames: outside.
    RebuildFrames(0, {});
    FollowMasterTime(1, false, 0);
    EXPECT_EQ(GribFills[1].subordinateFIdx, -1);
}

TEST(FormatValueTest, Formats) {
    EXPECT_EQ(FormatValue(12.345, "0.#"), "12.3");
    EXPECT_EQ(FormatValue(12.0, "0.##"), "12");
    EXPECT_EQ(FormatValue(0.04567, "0.####"), "0.0457");
    EXPECT_EQ(FormatValue(-0.0001, "0.#"), "0");
    EXPECT_EQ(FormatValue(-3.25, "0.###"), "-3.25");
    EXPECT_EQ(FormatValue(7.6, "0"), "8");
}

// ---------------------------------------------------------------------------------------------

class ValueAtMouseTest : public FramesTest {
protected:
    void SetUp() override {
        FramesTest::SetUp();
        // A 5 x 4 lat/lon grid from 50 N to 30 N (rows) and 100 W to 70 W (columns): cell
        // centres every 5 degrees of latitude and 10 of longitude.
        TGribMeta& m = GribMetas[0];
        m.equirectangular = true, m.ny = 5, m.nx = 4, m.dFormatStr = "0.#", m.hZeroVal = true, m.zeroVal = 9999;
        m.dUnit = "[F]";
        GribFills[0].latLon = true;
        GribFills[0].gRect = {-100, 50, -70, 30};
        RebuildFrames(0, {1, 2, 3});
        for (int f = 0; f < 2; ++f) {
            GribGrids[0][f].Resize(5, 4);
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 4; ++c) GribGrids[0][f][r][c] = float(f * 100 + r * 10 + c);
            GribFills[0].frames[f].dSafe = true;
        }
        GribGrids[0][0][2][2] = 9999;
    }
};

TEST_F(ValueAtMouseTest, LatLonCells) {
    struct {
        double lon, lat;
        const char* text;
    } cases[] = {
        {-100, 50, "0"},      // the first cell, exactly on the grid's corner
        {-70, 30, "43"},      // the last cell
        {-90, 45, "11"},      // an inner cell
        {-86, 43, "11"},      // rounds to the nearest cell
        {-80, 40, "--"},      // missing
        {-106, 40, "N/A"},    // more than half a cell west of the grid
        {-104, 40, "20"},     // less than half a cell outside still reads the edge cell
        {-80, 53, "N/A"},     // north of the grid
        {-80, 27, "N/A"},     // south of the grid
        {100, 40, "N/A"},     // the other side of the earth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lon) + "," + std::to_string(c.lat));
        EXPECT_EQ(ValueAtMouse(0, false, 0, false, c.lon, c.lat), c.text);
    }
}

TEST_F(ValueAtMouseTest, InterpolationUnitsAndBadFrames) {
    EXPECT_EQ(ValueAtMouse(0, true, 0.25, false, -90, 45), "36");  // 11 + 0.25 x (111 - 11)
    // Frame 1 is the last one holding a grid: no interpolation past it.
    EXPECT_EQ(ValueAtMouse(1, true, 0.5, false, -90, 45), "111");
    // The next frame's cell is missing: the value stays.
    GribGrids[0][1][1][1] = 9999;
    EXPECT_EQ(ValueAtMouse(0, true, 0.5, false, -90, 45), "11");
    // A next frame of another size is not used.
    GribGrids[0][1].Resize(2, 2);
    EXPECT_EQ(ValueAtMouse(0, true, 0.5, false, -90, 45), "11");
    // Units and conversion.
    GribServices().convertValue = [](int, double v) { return v / 2; };
    GribServices().showUnits = [] { return true; };
    GribServices().displayUnitText = [](int) { return std::string("[C]"); };
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, -90, 45), "5.5 [C]");
    // Frames out of range or without a grid.
    EXPECT_EQ(ValueAtMouse(2, false, 0, false, -90, 45), "N/A");
    EXPECT_EQ(ValueAtMouse(5, false, 0, false, -90, 45), "N/A");
    EXPECT_EQ(ValueAtMouse(-1, false, 0, false, -90, 45), "N/A");
}

TEST_F(ValueAtMouseTest, GridSmallerThanMetadataReadsNothingOutside) {
    GribGrids[0][0].Resize(2, 2);
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, -70, 30), "N/A");
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, -100, 50), "0");
}

TEST_F(ValueAtMouseTest, GlobalGridWrapsAtTheDateLine) {
    TGribMeta& m = GribMetas[0];
    m.nx = 8, m.ny = 3;
    GribFills[0].gRect = {-180, 90, 180, -90};
    GribGrids[0][0].Resize(3, 8);
    for (int c = 0; c < 8; ++c) GribGrids[0][0][1][c] = float(c);
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, -180, 0), "0");
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, 135, 0), "7");
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, 170, 0), "0");  // nearer to 180 than to 135
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, 0, 0), "4");
}

TEST_F(ValueAtMouseTest, ProjectedGridThroughTheLattice) {
    // A projected 128 x 256 grid whose lattice is a plain plate carree: lattice point (i, j) at
    // longitude -120 + j x 0.5 and latitude 20 + i x 0.25.
    TGribMeta& m = GribMetas[0];
    m.equirectangular = false, m.ny = 128, m.nx = 256, m.hZeroVal = false;
    GribFills[0].latLon = false;
    for (int i = 0; i < kRemapSize; ++i)
        for (int j = 0; j < kRemapSize; ++j) GribFills[0].RemapF[i][j] = {-120 + j * 0.5, 20 + i * 0.25, 0};
    GribGrids[0][0].Resize(128, 256);
    for (int r = 0; r < 128; ++r)
        for (int c = 0; c < 256; ++c) GribGrids[0][0][r][c] = float(r * 1000 + c);
    // Cell (r, c) lies at lattice coordinates ((r + 0.5) / 128 x 63, (c + 0.5) / 256 x 63), the
    // mapping the mesh is drawn with; the lattice's edges lie half a cell beyond the outermost
    // cell centres.
    auto at = [](double r, double c) {
        return std::pair<double, double>{-120 + (c + 0.5) / 256 * 63 * 0.5, 20 + (r + 0.5) / 128 * 63 * 0.25};
    };
    struct {
        double r, c;  // place, in cells
        const char* text;
    } cases[] = {
        {60, 100, "60100"},       // a cell centre
        {60.4, 99.6, "60100"},    // within the cell
        {0, 0, "0"},              // the first cell
        {127, 255, "127255"},     // the last cell
        {-0.4, 10, "10"},         // less than half a cell south of the first row
        {127.4, 255.4, "127255"}, // less than half a cell beyond the last cell
        {-0.6, 10, "N/A"},        // more than half a cell outside: off the drawn grid
        {50, 255.6, "N/A"},
        {128, 0, "N/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.c));
        auto [lon, lat] = at(c.r, c.c);
        EXPECT_EQ(ValueAtMouse(0, false, 0, false, lon, lat), c.text);
    }
    // Rows stored north to south are mirrored.
    m.jNegative = true;
    auto [lon, lat] = at(60, 100);
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, lon, lat), "67100");
    m.jNegative = false;
    // Far off the grid: N/A.
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, -125, 30), "N/A");
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, -100, 40), "N/A");
    EXPECT_EQ(ValueAtMouse(0, false, 0, false, 80, -30), "N/A");
    // The vector probe stores the cell on slot 2 and returns no text.
    GribMetas[2] = m;
    RebuildFrames(2, {1});
    GribFills[2].RemapF = GribFills[0].RemapF;
    GribGrids[2][0].Resize(128, 256);
    std::tie(lon, lat) = at(60, 100);
    EXPECT_EQ(ValueAtMouse(0, false, 0, true, lon, lat), "");
    EXPECT_EQ(VectorProbeCell.row, 60);
    EXPECT_EQ(VectorProbeCell.col, 100);
}

}  // namespace
}  // namespace nimbrel
