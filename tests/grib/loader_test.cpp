// The layer load pipeline: texture encoding and sizes, the projection mesh cache, and whole
// loads through the real decoder on fixture-maker files (GFS 0.25 deg, HRRR Lambert, a
// ten-message file, a U/V wind message).
#include <gtest/gtest.h>

#include "common/dispatcher.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/files.h"
#include "common/numbers.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

uint16_t Texel16(const TGribFrame& f, int row, int col) {
    uint16_t v;
    std::memcpy(&v, f.texData.data() + (size_t(row) * f.texSize.X + size_t(col)) * 2, 2);
    return v;
}
uint32_t Texel32(const TGribFrame& f, int row, int col) {
    uint32_t v;
    std::memcpy(&v, f.texData.data() + (size_t(row) * f.texSize.X + size_t(col)) * 4, 4);
    return v;
}

// A small lat/lon layer in slot 0 with the given grid.
void SetGrid(int ny, int nx, const std::vector<float>& values, bool hZero, double zero) {
    test::ResetAllLayers();
    RebuildFrames(0, {1.0});
    TGribMeta& m = GribMetas[0];
    m.nx = int16_t(nx);
    m.ny = int16_t(ny);
    m.hZeroVal = hZero;
    m.zeroVal = zero;
    m.equirectangular = true;
    GribFills[0].latLon = true;
    GribFills[0].gRect = {0, 10, double(nx - 1), 10 - double(ny - 1)};
    GribGrids[0][0].Resize(ny, nx);
    std::copy(values.begin(), values.end(), GribGrids[0][0].Data());
}

class TextureDataTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = LoaderOptions(); }
    void TearDown() override {
        LoaderOptions() = saved_;
        GribFills[0].pTypeIdx = 0;
        test::ResetAllLayers();
    }
    TLoaderOptions saved_;
};

TEST_F(TextureDataTest, SizesAndExtents) {
    struct Case {
        int nx, ny, maxSize;
        bool global;
        int W, H;
        double texCX, texCY;
    } cases[] = {
        {1799, 1059, 4096, false, 2048, 2048, 1799.0 / 2048, 1059.0 / 2048},
        {1440, 721, 4096, true, 2048, 1024, 0.703125, 721.0 / 1024},
        {64, 32, 4096, false, 64, 32, 1.0, 1.0},
        {5000, 20, 4096, false, 4096, 32, 1.0, 20.0 / 32},  // the oversized width is cut to the limit
    };
    for (const Case& c : cases) {
        SetGrid(c.ny, c.nx, std::vector<float>(size_t(c.nx) * c.ny, 1.0f), false, 0);
        if (c.global) GribFills[0].gRect = {-180, 90, 180, -90};
        LoaderOptions().maxTextureSize = c.maxSize;
        BuildTextureData(0, 0, 0, 2);
        const TGribFrame& f = GribFills[0].frames[0];
        EXPECT_EQ(f.texSize.X, c.W) << c.nx;
        EXPECT_EQ(f.texSize.Y, c.H) << c.nx;
        EXPECT_DOUBLE_EQ(f.texC.X, c.texCX) << c.nx;
        EXPECT_DOUBLE_EQ(f.texC.Y, c.texCY) << c.nx;
        EXPECT_EQ(f.texData.size(), size_t(c.W) * c.H * 2);
    }
    EXPECT_NEAR(1799.0 / 2048, 0.8784, 1e-4);
    EXPECT_NEAR(1059.0 / 2048, 0.5170, 1e-4);
}

TEST_F(TextureDataTest, WrapColumnRepeatsTheLastValue) {
    // 4 columns over 360 degrees: 5 texels are encoded, the fifth equal to the fourth.
    SetGrid(2, 4, {0, 1, 2, 3, 3, 2, 1, 0}, false, 0);
    GribFills[0].gRect = {-180, 90, 180, -90};
    BuildTextureData(0, 0, 0, 3);
    const TGribFrame& f = GribFills[0].frames[0];
    EXPECT_EQ(f.texSize.X, 8);
    EXPECT_EQ(Texel16(f, 0, 4), Texel16(f, 0, 3));
    EXPECT_EQ(Texel16(f, 1, 4), Texel16(f, 1, 3));
    EXPECT_EQ(Texel16(f, 0, 5), 0);  // beyond the grid
    EXPECT_DOUBLE_EQ(f.texC.X, 5.0 / 8 * 4 / 5);
}

// Missing cells never share a code with the minimum, in both formats; the range maps onto the
// whole code range; texels outside the grid read as missing/outside.
TEST_F(TextureDataTest, MissingMinimumAndMaximumCodesInBothFormats) {
    const float kMiss = 9999;
    for (bool l16 : {true, false}) {
        SCOPED_TRACE(l16 ? "L16" : "A8R8G8B8");
        SetGrid(2, 3, {-5, 0, 15, kMiss, 5, kMiss}, true, kMiss);
        LoaderOptions().dataFormatL16 = l16;
        BuildTextureData(0, 0, -5, 15);
        const TGribFrame& f = GribFills[0].frames[0];
        ASSERT_EQ(f.texSize.X, 4);
        ASSERT_EQ(f.texSize.Y, 2);
        if (l16) {
            EXPECT_EQ(Texel16(f, 0, 0), 1);      // the minimum
            EXPECT_EQ(Texel16(f, 0, 2), 65535);  // the maximum
            EXPECT_EQ(Texel16(f, 0, 1), 1 + 16384);  // t = 0.25 → 1 + round(0.25 × 65534) = 16384.5 → even
            EXPECT_EQ(Texel16(f, 1, 0), 0);      // missing
            EXPECT_EQ(Texel16(f, 1, 2), 0);
            EXPECT_EQ(Texel16(f, 0, 3), 0);      // outside
        } else {
            EXPECT_EQ(Texel32(f, 0, 0), 0xFF000000u);  // red 0, not flagged
            EXPECT_EQ(Texel32(f, 0, 2), 0xFFFF0000u);  // red 255
            EXPECT_EQ(Texel32(f, 1, 1), 0xFF800000u);  // red round(0.5 × 255) = 128
            EXPECT_EQ(Texel32(f, 1, 0), 0x0000FF00u);  // missing: green flag, transparent
            EXPECT_EQ(Texel32(f, 0, 3), 0x0000FF00u);  // outside: green flag, transparent
            EXPECT_EQ(Texel32(f, 1, 3), 0x0000FF00u);
        }
    }
}

// Typed reflectivity: the type byte goes in blue; variant 3 marks rain (type 1) in green; a
// missing cell is transparent in every variant, so that a green rain flag never makes it data.
TEST_F(TextureDataTest, PrecipTypeBytesRainFlagAndMissingCells) {
    const float kMiss = 9999;
    struct Case {
        uint8_t variant;
        std::vector<uint32_t> want;  // texels of the cells (row by row)
    } cases[] = {
        {1, {0xFF00001Eu, 0xFF800001u, 0x0000FF56u, 0xFFFF00FFu}},
        {2, {0xFF00001Eu, 0xFF800001u, 0x0000FF56u, 0xFFFF00FFu}},
        {3, {0xFF00001Eu, 0xFF80FF01u, 0x00000056u, 0xFFFF00FFu}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.variant));
        SetGrid(2, 2, {0, 5, kMiss, 10}, true, kMiss);
        GribFills[0].pTypeIdx = c.variant;
        PrecipTypeGrids[0].assign(1, {30, 1, 86, 255});
        BuildTextureData(0, 0, 0, 10);
        const TGribFrame& f = GribFills[0].frames[0];
        ASSERT_EQ(f.texData.size(), size_t(f.texSize.X) * f.texSize.Y * 4);  // always 32-bit
        for (int k = 0; k < 4; ++k) EXPECT_EQ(Texel32(f, k / 2, k % 2), c.want[size_t(k)]) << "cell " << k;
    }
    // Without type bytes (a frame loaded before) blue stays 0.
    PrecipTypeGrids[0].assign(1, {});
    BuildTextureData(0, 0, 0, 10);
    EXPECT_EQ(Texel32(GribFills[0].frames[0], 1, 1), 0xFFFF0000u);
}

TEST_F(TextureDataTest, ConstantFrameEncodesAsValid) {
    SetGrid(2, 2, {7, 7, 7, 7}, true, 9999);
    BuildTextureData(0, 0, 7, 7);
    const TGribFrame& f = GribFills[0].frames[0];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(Texel16(f, r, c), 1);
}

TEST_F(TextureDataTest, SecondExtentOfALatLonLayerIsMarked) {
    SetGrid(2, 3, std::vector<float>(6, 1), false, 0);
    RebuildFrames(0, {1.0, 2.0});
    GribGrids[0][0].Resize(2, 3);
    GribGrids[0][1].Resize(4, 5);
    BuildTextureData(0, 0, 0, 1);
    GribFills[0].frames[0].dSafe = true;
    BuildTextureData(0, 1, 0, 1);
    EXPECT_EQ(GribFills[0].frames[0].texC.Z, 0);
    EXPECT_EQ(GribFills[0].frames[1].texC.Z, 10);
    EXPECT_EQ(GribFills[0].vbR2, 1);
}

TEST(MeshFiles, LatticePointFileAndProbeConversion) {
    test::UseScratchPaths("loader-mesh");
    const int ny = 1059, nx = 1799;
    const std::string pf = DataDir() + "pf.dat";
    ASSERT_TRUE(WriteLatticePointFile(pf, ny, nx));
    auto lines = ReadLines(pf);
    ASSERT_EQ(lines.size(), size_t(kLatticeProbeCount));
    // Lattice point (v, g) lies at decoder cell v / 63 x ny + 0.5, g / 63 x nx + 0.5 (1-based)
    // and is probed at the four cells around it; the outermost points (cell 0.5 or n + 0.5) use
    // the two outermost cells of the grid.
    struct {
        int v, g, row, col;  // lattice point, first probed row and column
    } cases[] = {
        {0, 0, 1, 1},        // 0.5, 0.5: half a cell south-west of cell 1,1
        {1, 1, 17, 29},      // 17.3095, 29.0556
        {0, 63, 1, 1798},    // 0.5, 1799.5
        {31, 31, 521, 885},  // 521.6, 885.7
        {63, 63, 1058, 1798} // 1059.5, 1799.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.v) + "," + std::to_string(c.g));
        const int k = (c.v * kRemapSize + c.g) * kProbesPerLatticePoint;
        for (int q = 0; q < kProbesPerLatticePoint; ++q)
            EXPECT_EQ(lines[size_t(k + q)], std::to_string(k + q) + "," + std::to_string(c.row + q / 2) + "," +
                                                  std::to_string(c.col + q % 2));
    }

    // The decoder's answer for positions that are linear in the cell (latitude 20 + 0.01 Y +
    // 0.001 X, longitude 169.705 + 0.02 X, past 180 from column 515): the lattice holds them at
    // the lattice points' own cell positions, extrapolated at the edges, with the probes on both
    // sides of the date line (columns 514 and 515 of lattice column 18) brought together and
    // every row made continuous west of the date line.
    auto latAt = [](double y, double x) { return 20 + 0.01 * y + 0.001 * x; };
    auto lonAt = [](double x) { return 169.705 + 0.02 * x; };
    std::string prb = "Location, Element[Unit], refTime, validTime, Value\r\n";
    for (const std::string& line : lines) {
        TExplodeArray f = Explode(",", line);
        const double y = std::stod(f[1]), x = std::stod(f[2]);
        double lon = lonAt(x);
        if (lon >= 180) lon -= 360;
        char buf[160];
        std::snprintf(buf, sizeof buf, "(%f,%f,%f,%f), TMP[F], 201404011200, 201404011200, 1.000\r\n", x, y,
                      latAt(y, x), lon);
        prb += buf;
    }
    const std::string prbPath = DataDir() + "1.prb", dat = DataDir() + "1.dat";
    ASSERT_TRUE(WriteFileAtomic(prbPath, prb + "(1.000000,1.000000,1.0,2.0), TMP[F], 1, 1, 1\r\n"));
    ASSERT_TRUE(ConvertProbeFile(prbPath, dat, ny, nx));
    EXPECT_EQ(FileSize(dat), kMeshFileBytes);
    TRemapLattice lat{};
    ASSERT_TRUE(ReadMeshFile(dat, lat));
    for (int v : {0, 1, 31, 62, 63})
        for (int g : {0, 1, 17, 18, 19, 62, 63}) {
            SCOPED_TRACE(std::to_string(v) + "," + std::to_string(g));
            const double y = v / 63.0 * ny + 0.5, x = g / 63.0 * nx + 0.5;
            EXPECT_NEAR(lat[size_t(v)][size_t(g)].Y, latAt(y, x), 1e-4);
            EXPECT_NEAR(lat[size_t(v)][size_t(g)].X, lonAt(x) - 360, 1e-4);
        }

    // Probe texts that do not answer this point file give no mesh file: too short (a text of
    // the earlier 4096-point lattice), or of other cells.
    std::remove(dat.c_str());
    ASSERT_TRUE(WriteFileAtomic(prbPath, prb.substr(0, prb.size() / 4)));
    EXPECT_FALSE(ConvertProbeFile(prbPath, dat, ny, nx));
    ASSERT_TRUE(WriteFileAtomic(prbPath, prb));
    EXPECT_FALSE(ConvertProbeFile(prbPath, dat, ny + 64, nx));
    EXPECT_FALSE(FileExists(dat));
    // Too short a mesh file is never used.
    std::ofstream(dat, std::ios::trunc) << std::string(100, 'x');
    EXPECT_FALSE(MeshFileUsable(dat));
    EXPECT_FALSE(ReadMeshFile(dat, lat));
    // The mesh cache of the earlier lattice had the bare hash for its name: never read again.
    EXPECT_NE(MeshFilePath(77), DataDir() + "77.dat");
    EXPECT_EQ(MeshFilePath(77, "/d/"), "/d/77-mesh2.dat");
}

TEST(LoaderResult, TheLoaderThreadTouchesNoTableAndTheUiThreadInstallsItsResult) {
    test::UseScratchPaths("loader-status");
    test::ResetAllLayers();
    RebuildFrames(0, {1.0});
    const std::string empty = DataDir() + "empty.grib2";
    std::ofstream(empty, std::ios::trunc).close();
    TLoadJob job;
    job.ticket = 41;
    job.path = empty;
    job.nFlag = true;
    job.workDir = DataDir() + "decode/test/";
    std::vector<std::string> progress;
    TFrameLoadResult r = LoadFrame(job, nullptr, [&](const std::string& t) { progress.push_back(t); });
    // Nothing of the layer changed on the way; the result says what happened.
    EXPECT_EQ(GribFills[0].status.text, "");
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.status, ErrorStatus("GRIB Download Error."));
    EXPECT_FALSE(FileExists(empty));
    EXPECT_FALSE(FileExists(job.workDir)) << "the job's scratch folder goes with the job";
    // A result for a frame that no longer waits for it changes nothing.
    GribFills[0].frames[0].loading = kFrameDecoding;
    GribFills[0].frames[0].loadTicket = 40;
    InstallFrameLoad(std::move(r));
    EXPECT_EQ(GribFills[0].status.text, "");
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameDecoding);
    // The frame's own result ends its wait and shows the failure.
    std::ofstream(empty, std::ios::trunc).close();
    GribFills[0].frames[0].loadTicket = 41;
    InstallFrameLoad(LoadFrame(job, nullptr));
    EXPECT_EQ(GribFills[0].status, ErrorStatus("GRIB Download Error."));
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
    EXPECT_EQ(GribFills[0].frames[0].loadTicket, 0u);
    test::ResetAllLayers();
}

TEST(Inventory, FieldInMessageFollowsSharedOffsets) {
    TExplodeArray idx = {"2 m: TMP|p|0|r|v", "10 m: UGRD|p|500|r|v", "10 m: VGRD|p|500|r|v", "sfc: PRES|p|900|r|v"};
    EXPECT_EQ(FieldInMessage(idx, 0, false), 0);
    EXPECT_EQ(FieldInMessage(idx, 1, false), 0);
    EXPECT_EQ(FieldInMessage(idx, 2, false), 1);
    EXPECT_EQ(FieldInMessage(idx, 3, false), 0);
    TExplodeArray local = {"header", "1.1, 0, x", "2.1, 500, x", "2.2, 500, x"};
    EXPECT_EQ(FieldInMessage(local, 3, true), 1);
    EXPECT_EQ(FieldInMessage(local, 2, true), 0);
}

// ---------------------------------------------------------------------------------------------
// Loads through the real decoder
// ---------------------------------------------------------------------------------------------

class LoaderIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = test::ScratchDir("loader-integration");
        const std::string fm = test::BinDir() + "fixturemaker";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(fm)) return;
        gfs_ = dir_ + "gfs025.grib2";
        hrrr_ = dir_ + "hrrr.grib2";
        ten_ = dir_ + "ten.grib2";
        wind_ = dir_ + "wind.grib2";
        TRunResult r[4];
        RunCaptureOutput({fm, "-o", gfs_, "--grid", "gfs025", "--field", "TMP:2m"}, dir_, &r[0]);
        RunCaptureOutput({fm, "-o", hrrr_, "--grid", "hrrr", "--field", "TMP:2m", "--bitmap"}, dir_, &r[1]);
        RunCaptureOutput({fm, "-o", ten_, "--grid", "latlon", "--field", "TMP:2m", "--field", "HGT:500mb", "--field",
                          "RH:2m", "--field", "PRMSL:msl", "--field", "HGT:850mb", "--field", "TMP:850mb", "--field",
                          "TMP:500mb", "--field", "RH:500mb", "--field", "HGT:250mb", "--field", "TMP:250mb"},
                         dir_, &r[2]);
        RunCaptureOutput({fm, "-o", wind_, "--grid", "latlon", "--field", "TMP:2m", "--uv", "10m"}, dir_, &r[3]);
        ready_ = true;
        for (auto& x : r) ready_ = ready_ && x.Ok();
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        paths_ = test::UseScratchPaths("loader-run");
        test::ResetAllLayers();
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        saved_ = LoaderOptions();
        LocalInventory.clear();
        IndexerInventory.clear();
        SetUiDispatcher(&ui_);
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        ui_.RunPending();
        SetUiDispatcher(nullptr);
        LoaderOptions() = saved_;
        LocalInventory.clear();
        IndexerInventory.clear();
        test::ResetAllLayers();
    }
    // Loads frame `frame` of slot 0 and waits for the loader.
    void Load(const std::string& file, int frame = 0, int msg = 0, bool advPrt = false, bool local = false,
              int frames = 1) {
        std::vector<TDateTime> times;
        for (int i = 0; i < frames; ++i) times.push_back(45000 + i);
        LoaderOptions().selectedTimes = [times](int) { return times; };
        ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, frame, file, advPrt, local, msg)));
        // As in the program: the loader's progress texts and then its completion reach this
        // (UI) thread through the dispatcher, which joins the loader and installs its result.
        ASSERT_TRUE(ui_.RunUntil([] { return ActiveLoader == nullptr; }, std::chrono::seconds(120)));
    }
    // The grids of a file as the decoder writes them all ("-msg 0"), each ny × nx.
    static std::vector<std::vector<float>> AllGrids(const std::string& file, size_t cells) {
        std::remove(GribDataPath().c_str());
        RunDosSynch(DegribDataArgs(file, 0));
        std::vector<uint8_t> bytes;
        ReadFileBytes(GribDataPath(), bytes);
        std::vector<std::vector<float>> out;
        for (size_t k = 0; (k + 1) * cells * 4 <= bytes.size(); ++k) {
            out.emplace_back(cells);
            std::memcpy(out.back().data(), bytes.data() + k * cells * 4, cells * 4);
        }
        return out;
    }
    // Grid row r of a lat/lon grid that is stored north to south by ReadGrid (scan 64 files).
    static std::string dir_, gfs_, hrrr_, ten_, wind_;
    static bool ready_;
    AppPaths paths_;
    TLoaderOptions saved_;
    ManualDispatcher ui_;
};
std::string LoaderIntegrationTest::dir_, LoaderIntegrationTest::gfs_, LoaderIntegrationTest::hrrr_,
    LoaderIntegrationTest::ten_, LoaderIntegrationTest::wind_;
bool LoaderIntegrationTest::ready_ = false;

TEST_F(LoaderIntegrationTest, Gfs025GlobalField) {
    Load(gfs_);
    const TGribFill& fill = GribFills[0];
    const TGribFrame& f = fill.frames[0];
    EXPECT_EQ(fill.status.text, "Preparing to display GRIB...");
    ASSERT_TRUE(f.dSafe);
    EXPECT_EQ(f.loading, kFrameIdle);
    EXPECT_TRUE(f.texR);
    EXPECT_TRUE(fill.vbR);
    EXPECT_FALSE(fill.ivbR);
    EXPECT_TRUE(fill.latLon);
    EXPECT_DOUBLE_EQ(fill.gRect.Left, -180);
    EXPECT_DOUBLE_EQ(fill.gRect.Right, 180);
    EXPECT_DOUBLE_EQ(fill.gRect.Top, 90);
    EXPECT_DOUBLE_EQ(fill.gRect.Bottom, -90);
    EXPECT_EQ(f.texSize.X, 2048);
    EXPECT_EQ(f.texSize.Y, 1024);
    EXPECT_DOUBLE_EQ(f.texC.X, 0.703125);
    EXPECT_DOUBLE_EQ(f.texC.Y, 721.0 / 1024);
    EXPECT_LT(f.fMin, f.fMax);
    EXPECT_NE(GribMetas[0].pPal, nullptr);
    // Texels follow the grid: t = (v − fMin)/(fMax − fMin).
    const TGRIBDataField& g = GribGrids[0][0];
    for (auto [r, c] : {std::pair{0, 0}, {360, 720}, {720, 1439}, {100, 1000}}) {
        double t = (g[r][c] - f.fMin) / (f.fMax - f.fMin);
        EXPECT_NEAR(Texel16(f, r, c), 1 + t * 65534, 0.51) << r << "," << c;
    }
    EXPECT_EQ(Texel16(f, 0, 1440), Texel16(f, 0, 1439));  // the wrap column
    EXPECT_FALSE(FileExists(GribDataPath()));
}

TEST_F(LoaderIntegrationTest, HrrrLambertFieldWithMeshAndMissingCells) {
    Load(hrrr_);
    const TGribFill& fill = GribFills[0];
    const TGribFrame& f = fill.frames[0];
    ASSERT_TRUE(f.dSafe) << fill.status.text;
    EXPECT_FALSE(fill.latLon);
    EXPECT_EQ(f.texSize.X, 2048);
    EXPECT_EQ(f.texSize.Y, 2048);
    EXPECT_NEAR(f.texC.X, 0.8784, 1e-4);
    EXPECT_NEAR(f.texC.Y, 0.5170, 1e-4);
    EXPECT_TRUE(fill.vbR);
    EXPECT_TRUE(fill.ivbR);
    EXPECT_EQ(fill.vbData.size(), 98304u);
    EXPECT_EQ(fill.ivbData.size(), 48384u);
    EXPECT_EQ(FileSize(MeshFilePath(GribMetas[0].projHash)), kMeshFileBytes);
    EXPECT_FALSE(FileExists(DataDir() + "pf.dat"));
    EXPECT_FALSE(FileExists(DataDir() + std::to_string(GribMetas[0].projHash) + ".prb"));
    // The lattice's first point is the grid's outer corner, half a cell south-west of the first point.
    EXPECT_NEAR(fill.RemapF[0][0].Y, 21.1, 0.7);
    EXPECT_NEAR(fill.RemapF[0][0].X, -122.7, 0.7);
    EXPECT_NEAR(fill.RemapF[63][63].Y, 47.8, 0.7);  // north-east corner of the domain
    EXPECT_NEAR(fill.RemapF[63][63].X, -60.9, 0.7);
    // Missing cells (the bitmap band) encode as 0, every valid cell as 1 or more.
    const TGRIBDataField& g = GribGrids[0][0];
    size_t missing = 0;
    for (int r = 0; r < g.Rows(); r += 7)
        for (int c = 0; c < g.Cols(); c += 7) {
            if (IsMissing(GribMetas[0], g[r][c])) {
                ++missing;
                ASSERT_EQ(Texel16(f, r, c), 0);
            } else {
                ASSERT_GE(Texel16(f, r, c), 1);
            }
        }
    EXPECT_GT(missing, 0u);
    // The extremes are placed through the lattice where the decoder puts their cells, to well
    // within a quarter cell (0.005 degrees is a sixth of a 3 km cell).
    for (bool isMin : {true, false}) {
        const double want = isMin ? f.fMin : f.fMax;
        size_t k = 0;
        while (k < g.Size() && (IsMissing(GribMetas[0], g.Data()[k]) || double(g.Data()[k]) != want)) ++k;
        ASSERT_LT(k, g.Size());
        auto p = ProbeCell(hrrr_, int(k / g.Cols()), int(k % g.Cols()));
        ASSERT_TRUE(p);
        const TFloatPoint& got = isMin ? f.minPt : f.maxPt;
        EXPECT_NEAR(got.Y, p->Y, 0.005) << (isMin ? "min" : "max");
        EXPECT_NEAR(got.X, p->X, 0.005) << (isMin ? "min" : "max");
    }
    EXPECT_DOUBLE_EQ(GribMetas[0].minPt.X, f.minPt.X);
    // The same field as 32-bit texels: missing cells carry the green flag.
    LoaderOptions().dataFormatL16 = false;
    BuildTextureData(0, 0, f.fMin, f.fMax);
    for (int r = 0; r < g.Rows(); r += 31)
        for (int c = 0; c < g.Cols(); c += 31)
            ASSERT_EQ((Texel32(f, r, c) >> 8) & 0xFF, IsMissing(GribMetas[0], g[r][c]) ? 255u : 0u);
}

TEST_F(LoaderIntegrationTest, SecondFrameSkipsMetadataAndMesh) {
    Load(hrrr_, 0, 0, false, false, 2);
    ASSERT_TRUE(GribFills[0].frames[0].dSafe);
    const std::string mesh = MeshFilePath(GribMetas[0].projHash);
    struct stat before {};
    ASSERT_EQ(stat(mesh.c_str(), &before), 0);
    std::remove(GribMetaPath().c_str());
    GribFills[0].vbR = false;
    GribFills[0].ivbR = false;
    Load(hrrr_, 1, 0, false, false, 2);
    EXPECT_TRUE(GribFills[0].frames[0].dSafe);  // the list was kept
    ASSERT_TRUE(GribFills[0].frames[1].dSafe) << GribFills[0].status.text;
    EXPECT_FALSE(FileExists(GribMetaPath()));  // no metadata run
    struct stat after {};
    ASSERT_EQ(stat(mesh.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(GribFills[0].vbR);  // the mesh is not built again
    EXPECT_FALSE(GribFills[0].ivbR);
    EXPECT_TRUE(GribFills[0].frames[1].texR);
}

TEST_F(LoaderIntegrationTest, MeshFileOfTheWrongSizeIsRebuilt) {
    Load(hrrr_);
    const std::string mesh = MeshFilePath(GribMetas[0].projHash);
    test::ResetAllLayers();
    InstallPaletteServices();
    std::ofstream(mesh, std::ios::trunc) << std::string(1000, '\0');
    Load(hrrr_);
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    EXPECT_EQ(FileSize(mesh), kMeshFileBytes);
    EXPECT_NEAR(GribFills[0].RemapF[0][0].Y, 21.1, 0.7);
}

TEST_F(LoaderIntegrationTest, MissingMetadataFailsTheLoad) {
    Load(gfs_);
    ASSERT_TRUE(GribFills[0].frames[0].dSafe);
    // A file the decoder cannot read: no "gribmeta.txt" is written.
    const std::string junk = dir_ + "junk.grib2";
    std::ofstream(junk, std::ios::binary | std::ios::trunc) << std::string(5000, 'x');
    test::ResetAllLayers();
    Load(junk);
    const TGribFrame& f = GribFills[0].frames[0];
    EXPECT_FALSE(f.dSafe);
    EXPECT_FALSE(f.texR);
    EXPECT_EQ(f.loading, kFrameIdle);
    EXPECT_EQ(GribFills[0].status.text, "GRIB Metadata Error.");
    // A zero-size download is deleted.
    const std::string empty = dir_ + "empty.grib2";
    std::ofstream(empty, std::ios::trunc).close();
    Load(empty);
    EXPECT_EQ(GribFills[0].status.text, "GRIB Download Error.");
    EXPECT_FALSE(FileExists(empty));
}

TEST_F(LoaderIntegrationTest, MessageFiveOfTenIsPartitioned) {
    // The custom source's own inventory: a header line, then the decoder's lines.
    std::string out = RunCaptureOutput(DegribInventoryArgs(ten_));
    LocalInventory = {"MsgNum, Byte, GRIB-Version, elem, level, reference, valid, projection"};
    for (const std::string& l : SplitLines(out))
        if (Explode(", ", l).size() > 2 && ParseInt(Trim(Explode(", ", l)[1]))) LocalInventory.push_back(l);
    ASSERT_EQ(LocalInventory.size(), 11u) << out;
    Load(ten_, 0, 4, true, true);
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    EXPECT_FALSE(FileExists(ten_ + ".trunc"));
    EXPECT_TRUE(FileExists(ten_));
    // The grid is the fifth message's.
    const TGRIBDataField& g = GribGrids[0][0];
    auto all = AllGrids(ten_, g.Size());
    ASSERT_EQ(all.size(), 10u);
    const TGribMeta& m = GribMetas[0];
    // ReadGrid stores the decoder's south-to-north rows north first for this grid.
    for (int r : {0, g.Rows() / 2, g.Rows() - 1})
        for (int c : {0, g.Cols() - 1}) {
            int fileRow = m.jNegative ? r : g.Rows() - 1 - r;
            EXPECT_FLOAT_EQ(g[r][c], all[4][size_t(fileRow) * g.Cols() + c]);
            EXPECT_NE(g[r][c], all[3][size_t(fileRow) * g.Cols() + c]);
        }
}

TEST_F(LoaderIntegrationTest, SecondFieldOfAWindMessageIsItsOwnField) {
    IndexerInventory = ListGribInventory(wind_);
    ASSERT_EQ(IndexerInventory.size(), 3u);
    ASSERT_NE(IndexerInventory[2].find("v-component"), std::string::npos) << IndexerInventory[2];
    for (int line : {1, 2}) {
        SCOPED_TRACE(IndexerInventory[size_t(line)]);
        test::ResetAllLayers();
        InstallPaletteServices();
        Load(wind_, 0, line, true, false);
        ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
        EXPECT_FALSE(FileExists(wind_ + ".trunc"));
        const TGRIBDataField& g = GribGrids[0][0];
        auto all = AllGrids(wind_, g.Size());
        ASSERT_EQ(all.size(), 3u);  // TMP, UGRD, VGRD
        const TGribMeta& m = GribMetas[0];
        bool differsFromOther = false;
        for (int r = 0; r < g.Rows(); r += 5)
            for (int c = 0; c < g.Cols(); c += 5) {
                int fileRow = m.jNegative ? r : g.Rows() - 1 - r;
                size_t k = size_t(fileRow) * g.Cols() + c;
                ASSERT_FLOAT_EQ(g[r][c], all[size_t(line)][k]);
                differsFromOther |= g[r][c] != all[size_t(3 - line)][k];
            }
        EXPECT_TRUE(differsFromOther);
    }
}

TEST_F(LoaderIntegrationTest, ExplicitFieldOfAnUncutMessage) {
    // The wind message alone (as a ranged download leaves it): field 1 is V.
    IndexerInventory = ListGribInventory(wind_);
    ASSERT_EQ(IndexerInventory.size(), 3u);
    int64_t start = *ParseInt(Explode("|", IndexerInventory[1])[2]);
    std::string part = ExtractMessageRange(wind_, 7, start, -1);
    ASSERT_FALSE(part.empty());
    IndexerInventory.clear();
    LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
    ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 0, part, false, false, 0, 1)));
    ASSERT_TRUE(FreeFinishedLoader(true));
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    const TGRIBDataField& g = GribGrids[0][0];
    auto all = AllGrids(part, g.Size());
    ASSERT_EQ(all.size(), 2u);  // UGRD, VGRD
    const int r = g.Rows() / 3, c = g.Cols() / 2;
    const int fileRow = GribMetas[0].jNegative ? r : g.Rows() - 1 - r;
    EXPECT_FLOAT_EQ(g[r][c], all[1][size_t(fileRow) * g.Cols() + c]);
    std::remove(part.c_str());
}

TEST_F(LoaderIntegrationTest, NewRequestStopsThePreviousLoaderFirst) {
    std::vector<TDateTime> times = {45000, 45001};
    LoaderOptions().selectedTimes = [times](int) { return times; };
    ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 0, gfs_, false, false, 0)));
    ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 1, gfs_, false, false, 0)));
    // The first load was stopped and ended before the second request touched the frame list:
    // its frame is idle again, never half loaded.
    EXPECT_FALSE(GribFills[0].frames[0].dSafe);
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
    EXPECT_EQ(GribFills[0].frames[0].loadTicket, 0u);
    ASSERT_TRUE(FreeFinishedLoader(true));
    EXPECT_TRUE(GribFills[0].frames[1].dSafe);
    EXPECT_EQ(ActiveLoader, nullptr);
    // A frame outside the list starts nothing.
    EXPECT_FALSE(RequestFrameLoad(test::FrameRequest(0, 5, gfs_, false, false, 0)));
    // Loading a frame again releases its texture on the requesting (UI) thread.
    std::vector<std::pair<TDeviceObject, std::thread::id>> released;
    GribServices().releaseDeviceObject = [&](TDeviceObject id) { released.push_back({id, std::this_thread::get_id()}); };
    GribFills[0].frames[1].tex = 77;
    ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 1, gfs_, false, false, 0)));
    ASSERT_TRUE(FreeFinishedLoader(true));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].first, 77u);
    EXPECT_EQ(released[0].second, std::this_thread::get_id());
    EXPECT_TRUE(GribFills[0].frames[1].dSafe);
    GribServices().releaseDeviceObject = nullptr;
}

}  // namespace
}  // namespace nimbrel
