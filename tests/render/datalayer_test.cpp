// Data layers on the screen: fields loaded through the decoder (GFS 0.25 deg, HRRR Lambert)
// are uploaded and drawn by the data shaders in a headless EGL context; read-back pixels at
// known grid points carry the palette color of the value there, in 2D and on the globe, and
// pixels outside the HRRR domain show the background. Frame choice, shader constants and the
// geometry builders are checked on the recording device. Writes "datalayer_*.png".
#include <gtest/gtest.h>


#include <cmath>
#include <cstring>

#include "grib/grib_test_support.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/upload.h"
#include "render/datalayer.h"
#include "render/recording_surface.h"
#include "render/device_record.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

constexpr uint32_t kBack = 0x102030;
constexpr int kW = 480, kH = 320;

// The palette color the shader gives value v of frame f of slot 0.
uint32_t ExpectedColor(const TGribFrame& f, double v) {
    const TGribFill& F = GribFills[0];
    double t = f.fMax > f.fMin ? (v - f.fMin) / (f.fMax - f.fMin) : 0;
    t = std::clamp(t, 0.0, 1.0);
    double code = 1 + std::nearbyint(t * 65534);
    double tt = (code - 1) / 65534;
    double p = f.palMin / 1024 + tt * (f.palMax - f.palMin) / 1024;
    int idx = std::clamp(int(std::floor(p * 1024)), 0, 1023);
    return F.palArr[size_t(idx)];
}

// The smallest color difference between pixel c and the palette colors of the cells within
// `reach` cells of (row, col) (the mesh places cells to within a cell or two).
int BestDiff(uint32_t c, int row, int col, int reach) {
    const TGRIBDataField& g = GribGrids[0][0];
    const TGribFrame& f = GribFills[0].frames[0];
    int best = 1 << 20;
    for (int dr = -reach; dr <= reach; ++dr)
        for (int dc = -reach; dc <= reach; ++dc) {
            int r = row + dr, cc = col + dc;
            if (!g.Contains(r, cc) || IsMissing(GribMetas[0], g[r][cc])) continue;
            best = std::min(best, ColorDiff(c, ExpectedColor(f, g[r][cc])));
        }
    return best;
}

class DataLayerGlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = test::ScratchDir("datalayer-gl");
        const std::string fm = test::BinDir() + "fixturemaker";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(fm)) return;
        gfs_ = dir_ + "gfs025.grib2";
        hrrr_ = dir_ + "hrrr.grib2";
        TRunResult a, b;
        RunCaptureOutput({fm, "-o", gfs_, "--grid", "gfs025", "--field", "TMP:2m"}, dir_, &a);
        RunCaptureOutput({fm, "-o", hrrr_, "--grid", "hrrr", "--field", "TMP:2m", "--bitmap"}, dir_, &b);
        files_ = a.Ok() && b.Ok();
    }
    void SetUp() override {
        if (!files_) GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        test::UseScratchPaths("datalayer-gl-run");
        test::ResetAllLayers();
        ResetSettings();
        Settings.ExtremaMarkers = true;
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        SetShaderDirectory(test::BinDir() + "shaders/");
        DataLayerSettings().fillSmoothing = false;  // point sampling: one texel per pixel
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        InstallDataLayers(r_);
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
        ASSERT_NE(DataShaders().smoothing[0], 0u) << "DataSmoothing.glsl did not compile";
        ASSERT_NE(DataShaders().interpolation[0], 0u) << DataShaders().interpolationError;
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        if (r_.Initialised()) r_.Shutdown();
        UploadServices() = TUploadServices{};
        LoaderOptions() = TLoaderOptions{};
        SetShaderDirectory("");
        test::ResetAllLayers();
    }
    void LoadAndUpload(const std::string& file) {
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
        ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 0, file, false, false, 0)));
        ASSERT_TRUE(FreeFinishedLoader(true));
        ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
        ASSERT_NE(GribMetas[0].pPal, nullptr);
        GribFills[0].subordinateFIdx = 0;
        UploadLayers(false, -1);
        ASSERT_NE(GribFills[0].frames[0].tex, 0u);
        ASSERT_NE(GribFills[0].palTex, 0u);
        EXPECT_EQ(GribFills[0].status.text, "Ready");
    }
    void Globe(bool on, double lat, double lon) {
        r_.SetGlobe3D(on);
        r_.MapCamera.X = lon;
        r_.MapCamera.Y = lat;
        r_.MapCamera.XRot = LonToXRot(lon);
        r_.MapCamera.YRot = LatToYRot(lat);
    }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_EQ(px.size(), size_t(kW) * kH);
        EXPECT_TRUE(SavePng(px, kW, kH, std::string(NIMBREL_TEST_TMP) + "/" + png));
        return px;
    }
    // A zoom that shows both places.
    void FitZoom(double lat0, double lon0, double lat1, double lon1) {
        for (double z = kZPosMin; z <= kZPosMax; z += 0.005) {
            r_.SetZoom(z);
            r_.SetupCamera(false);
            int x, y;
            if (Pixel(lat0, lon0, x, y) && Pixel(lat1, lon1, x, y)) return;
        }
    }
    // Screen pixel of a place; false when it is not on the screen (or behind the globe).
    bool Pixel(double lat, double lon, int& x, int& y) {
        gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(lat, lon));
        x = int(std::floor(s.x));
        y = int(std::floor(s.y));
        return r_.DepthVisible(s.z) && x >= 2 && y >= 2 && x < kW - 2 && y < kH - 2;
    }
    static std::string dir_, gfs_, hrrr_;
    static bool files_;
    OffscreenSurface surface_{kW, kH};
    Renderer r_;
    std::string error_;
};
std::string DataLayerGlTest::dir_, DataLayerGlTest::gfs_, DataLayerGlTest::hrrr_;
bool DataLayerGlTest::files_ = false;

// The GFS cell nearest a place (row from the north, column from 180 W) and the centre of its
// texel, where point sampling reads exactly that cell.
struct Cell {
    int row, col;
};
Cell GfsCell(double lat, double lon) { return {int(std::lround((90 - lat) / 0.25)), int(std::lround((lon + 180) / 0.25))}; }
TFloatPoint GfsPlace(const Cell& c) { return {-180 + (c.col + 0.5) * 0.25, 90 - (c.row + 0.5) * 0.25 * 720.0 / 721, 0}; }

TEST_F(DataLayerGlTest, GfsFieldInEachQuadrantFlatAndGlobe) {
    LoadAndUpload(gfs_);
    EXPECT_EQ(GribFills[0].vbSize, 96u);
    // One place in each quadrant (NW, NE, SW, SE) of the grid and one at the date line.
    const std::pair<double, double> places[] = {{40, -100}, {45, 60}, {-35, -60}, {-30, 130}, {10, 179.0}};
    Globe(false, 0, 0);
    FitZoom(-85, -179.95, 85, 179.95);
    auto px = Frame("datalayer_gfs_flat.png");
    for (auto [lat, lon] : places) {
        Cell c = GfsCell(lat, lon);
        TFloatPoint p = GfsPlace(c);
        int x, y;
        ASSERT_TRUE(Pixel(p.Y, p.X, x, y)) << lat << "," << lon;
        EXPECT_LE(BestDiff(px[size_t(y) * kW + x], c.row, c.col, 1), 2)
            << "cell " << c.row << "," << c.col << " pixel " << x << "," << y;
    }
    ASSERT_FALSE(OverlayFrameLists().timestamps.empty());
    ASSERT_EQ(OverlayFrameLists().samples.size(), 2u);
    EXPECT_EQ(OverlayFrameLists().samples[0].txtColor, 0xFF0000FFu);
    EXPECT_EQ(r_.ColorFillDrawn, 0);

    // The globe, turned to each quadrant: the quad becomes a subdivided mesh with indices.
    int view = 0;
    for (auto [lat, lon] : places) {
        if (view == 4) break;
        Globe(true, lat, lon);
        r_.SetZoom(164.3);
        EXPECT_GT(GribFills[0].vbSize, 96u);
        EXPECT_NE(GribFills[0].texIVB, 0u);
        px = Frame("datalayer_gfs_globe" + std::to_string(view++) + ".png");
        for (double d : {0.0, 7.0}) {
            Cell c = GfsCell(lat + d, lon - d);
            TFloatPoint p = GfsPlace(c);
            int x, y;
            ASSERT_TRUE(Pixel(p.Y, p.X, x, y));
            EXPECT_LE(BestDiff(px[size_t(y) * kW + x], c.row, c.col, 2), 2)
                << "globe cell " << c.row << "," << c.col << " pixel " << x << "," << y;
        }
    }
    Globe(false, 0, 0);
    EXPECT_EQ(GribFills[0].vbSize, 96u);
    EXPECT_EQ(GribFills[0].texIVB, 0u);
}

// "Wind" from U and V of one message: the layer turns "Ready" only with the speed in its grid,
// and draws it (the palette colour of the speed, not of U).
TEST_F(DataLayerGlTest, DerivedWindIsReadyWithTheSpeed) {
    const std::string uv = dir_ + "uv.grib2";
    TRunResult made;
    RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", uv, "--grid", "gfs1", "--uv", "10m"}, dir_, &made);
    ASSERT_TRUE(made.Ok() && FileSize(uv) > 0);
    TGribAccessParadigm& a = GribFills[0].access;
    a.derived = true;
    a.derivedProducts = {{"10 m above ground", "1,2", "Wind", 0}};
    a.lbDP = 0;
    LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
    ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 0, uv + "|" + uv, false, false, 0)));
    ASSERT_TRUE(FreeFinishedLoader(true));
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    EXPECT_NE(GribFills[0].status.text, "Ready");  // nothing is uploaded yet
    GribFills[0].subordinateFIdx = 0;
    UploadLayers(false, -1);
    EXPECT_EQ(GribFills[0].status.text, "Ready");
    // The decoder's U and V of the message: the grid is their speed everywhere.
    const TGRIBDataField& g = GribGrids[0][0];
    std::remove(GribDataPath().c_str());
    RunDosSynch(DegribDataArgs(uv, 0));
    std::FILE* f = std::fopen(GribDataPath().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    TGRIBDataField u, v;
    ASSERT_TRUE(ReadGrid(f, GribMetas[0], u));
    ASSERT_TRUE(ReadGrid(f, GribMetas[0], v));
    std::fclose(f);
    for (size_t i = 0; i < g.Size(); i += 37) ASSERT_NEAR(g.Data()[i], std::hypot(u.Data()[i], v.Data()[i]), 1e-3) << i;
    // Drawn: a cell's pixel carries the palette colour of its speed.
    Globe(false, 0, 0);
    FitZoom(-60, -170, 60, 170);
    auto px = Frame("datalayer_derived_wind.png");
    for (auto [lat, lon] : {std::pair{30.0, -100.0}, {-20.0, 40.0}}) {
        const int row = int(90 - lat), col = int(lon + 180);
        int x, y;
        ASSERT_TRUE(Pixel(90 - (row + 0.5) * 180.0 / 181, -180 + (col + 0.5), x, y));
        const double speed = g[row][col];
        int best = 1 << 20;
        for (double dv : {-0.3, 0.0, 0.3}) best = std::min(best, ColorDiff(px[size_t(y) * kW + x], ExpectedColor(GribFills[0].frames[0], speed + dv)));
        EXPECT_LE(best, 2) << lat << "," << lon;
    }
}

TEST_F(DataLayerGlTest, HrrrInsideAndOutsideTheDomainFlatAndGlobe) {
    LoadAndUpload(hrrr_);
    const TGRIBDataField& g = GribGrids[0][0];
    const int ny = g.Rows(), nx = g.Cols();
    // Grid cells inside (centre, and near the curved north edge and the corners) placed by the
    // decoder's cell probe; places beyond the edges of the domain.
    const Cell wanted[] = {{ny / 2, nx / 2}, {ny - 4, nx / 2}, {ny - 4, 40}, {ny - 4, nx - 40}, {20, 20},
                           {ny / 3, nx - 30}, {ny / 2, 30}};
    // Cells of the masked band are moved north until their neighbourhood holds values.
    std::vector<Cell> inside;
    for (Cell c : wanted) {
        auto masked = [&](const Cell& q) {
            for (int dr = -3; dr <= 3; ++dr)
                if (!g.Contains(q.row + dr, q.col) || IsMissing(GribMetas[0], g[q.row + dr][q.col])) return true;
            return false;
        };
        while (c.row < ny - 4 && masked(c)) ++c.row;
        ASSERT_FALSE(masked(c));
        inside.push_back(c);
    }
    std::vector<TFloatPoint> places;
    for (const Cell& c : inside) {
        auto p = ProbeCell(hrrr_, c.row, c.col);
        ASSERT_TRUE(p);
        places.push_back(*p);
    }
    const TFloatPoint outside[] = {{-100, 56, 0}, {-135, 30, 0}, {-60, 25, 0}, {-100, 15, 0}, {-75, 54, 0}};
    for (bool globe : {false, true}) {
        SCOPED_TRACE(globe ? "globe" : "flat");
        Globe(globe, 38, -97);
        if (globe) r_.SetZoom(164.3);
        else FitZoom(12, -140, 58, -52);
        auto px = Frame(globe ? "datalayer_hrrr_globe.png" : "datalayer_hrrr_flat.png");
        for (size_t k = 0; k < places.size(); ++k) {
            int x, y;
            ASSERT_TRUE(Pixel(places[k].Y, places[k].X, x, y)) << k;
            EXPECT_LE(BestDiff(px[size_t(y) * kW + x], inside[k].row, inside[k].col, 3), 2)
                << "cell " << inside[k].row << "," << inside[k].col << " pixel " << x << "," << y;
        }
        for (const TFloatPoint& o : outside) {
            int x, y;
            ASSERT_TRUE(Pixel(o.Y, o.X, x, y)) << o.Y << "," << o.X;
            EXPECT_LE(ColorDiff(px[size_t(y) * kW + x], kBack), 1) << "outside at " << o.Y << "," << o.X;
        }
    }
}

TEST_F(DataLayerGlTest, ConstantFrameAndMissingCellsDraw) {
    // A 4 x 4 lat/lon field of one value with two missing cells, over 40 x 30 degrees.
    RebuildFrames(0, {45000});
    TGribMeta& m = GribMetas[0];
    m.nx = 4;
    m.ny = 4;
    m.hZeroVal = true;
    m.zeroVal = 9999;
    m.equirectangular = true;
    static TColorPalette pal;
    pal.colors = {{Rgba(0, 0, 255), Rgba(0, 0, 255), false, 0, 0}, {Rgba(255, 255, 0), Rgba(255, 255, 0), false, 0, 100}};
    m.pPal = &pal;
    TGribFill& F = GribFills[0];
    F.latLon = true;
    F.gRect = {-100, 45, -60, 15};
    GribGrids[0][0].Resize(4, 4);
    for (size_t k = 0; k < 16; ++k) GribGrids[0][0].Data()[k] = 50;
    GribGrids[0][0][0][0] = 9999;
    GribGrids[0][0][3][3] = 9999;
    TGribFrame& f = F.frames[0];
    f.fMin = f.fMax = 50;
    FramePaletteRange(0, 0);
    BuildTextureData(0, 0, 50, 50);
    f.texR = true;
    f.dSafe = true;
    F.vbR = true;
    F.subordinateFIdx = 0;
    UploadLayers(false, -1);
    Globe(false, 30, -80);
    r_.SetZoom(164.0);
    auto px = Frame("datalayer_constant.png");
    const uint32_t want = PaletteColor(pal.colors, true, 50);
    auto at = [&](double lat, double lon) {
        int x, y;
        EXPECT_TRUE(Pixel(lat, lon, x, y));
        return px[size_t(y) * kW + x];
    };
    EXPECT_LE(ColorDiff(at(30, -80), want), 2);           // a valid cell
    EXPECT_LE(ColorDiff(at(41, -95), kBack), 1);          // the missing first cell
    EXPECT_LE(ColorDiff(at(19, -65), kBack), 1);          // the missing last cell
    EXPECT_LE(ColorDiff(at(10, -80), kBack), 1);          // beyond the grid

    // A lost context takes every device object; the reload builds them again from the grid.
    r_.OnContextLost(true);
    EXPECT_EQ(F.frames[0].tex, 0u);
    EXPECT_EQ(F.texVB, 0u);
    ASSERT_TRUE(r_.Reload());
    EXPECT_NE(F.frames[0].tex, 0u);
    EXPECT_NE(F.palTex, 0u);
    EXPECT_NE(DataShaders().smoothing[0], 0u);
    px = Frame("datalayer_reloaded.png");
    EXPECT_LE(ColorDiff(at(30, -80), want), 2);
    EXPECT_LE(ColorDiff(at(41, -95), kBack), 1);
}

TEST_F(DataLayerGlTest, TwoFramesBlendOnTheGpu) {
    // Two constant 2 x 2 frames (20 and 80) on a 0 … 100 palette, a quarter of the way along.
    RebuildFrames(0, {45000, 45001});
    TGribMeta& m = GribMetas[0];
    m.nx = 2;
    m.ny = 2;
    m.equirectangular = true;
    static TColorPalette pal;
    pal.colors = {{Rgba(0, 0, 255), Rgba(0, 0, 255), false, 0, 0}, {Rgba(255, 255, 0), Rgba(255, 255, 0), false, 0, 100}};
    m.pPal = &pal;
    TGribFill& F = GribFills[0];
    F.latLon = true;
    F.gRect = {-100, 45, -60, 15};
    const float values[2] = {20, 80};
    for (int q = 0; q < 2; ++q) {
        GribGrids[0][size_t(q)].Resize(2, 2);
        for (size_t k = 0; k < 4; ++k) GribGrids[0][size_t(q)].Data()[k] = values[q];
        TGribFrame& f = F.frames[size_t(q)];
        f.fMin = f.fMax = values[q];
        FramePaletteRange(0, q);
        BuildTextureData(0, q, values[q], values[q]);
        f.texR = true;
        f.dSafe = true;
    }
    F.vbR = true;
    UploadLayers(false, -1);
    Globe(false, 30, -80);
    r_.SetZoom(164.0);
    r_.ContinuousAnimation = true;
    F.subordinateFIdx = 0.25;
    auto px = Frame("datalayer_blend.png");
    int x, y;
    ASSERT_TRUE(Pixel(30, -80, x, y));
    EXPECT_LE(ColorDiff(px[size_t(y) * kW + x], F.palArr[size_t(std::floor((20 + 60 * 0.25) / 100 * 1023.9))]), 2);
    // Without continuous animation frame 0 alone is drawn.
    r_.ContinuousAnimation = false;
    px = Frame("datalayer_blend_off.png");
    EXPECT_LE(ColorDiff(px[size_t(y) * kW + x], F.palArr[size_t(std::floor(20.0 / 100 * 1023.9))]), 2);
}

// ---- Frame choice and constants on the recording device -------------------------------------

TEST(DataLayerFrames, ChoiceFollowsPositionBuffersAndLoading) {
    // Five loaded frames with textures; position, buffers and loading vary per case.
    auto state = [](double texVB2, std::vector<int> secondBuffer, int unloaded) {
        TLayerDrawState s;
        s.texVB = 8;
        s.texVB2 = gfx::BufferId(texVB2);
        s.frames.resize(5);
        for (size_t i = 0; i < s.frames.size(); ++i) {
            s.frames[i].drawable = int(i) != unloaded;
            s.frames[i].tex = 7;
        }
        for (int k : secondBuffer) s.frames[size_t(k)].texC.Z = 10;
        return s;
    };
    struct Case {
        const char* what;
        TLayerDrawState s;
        double pos;
        bool continuous;
        int frame;
        bool two, second;
        double weight;
    } cases[] = {
        {"blend 2 and 3", state(0, {}, -1), 2.75, true, 2, true, false, 0.75},
        {"no blend without continuous animation", state(0, {}, -1), 2.75, false, 2, false, false, 0.75},
        {"the last frame never blends", state(0, {}, -1), 4.5, true, 4, false, false, 0.5},
        {"next frame on the second buffer", state(9, {3}, -1), 2.5, true, 2, false, false, 0.5},
        {"this frame on the second buffer", state(9, {2}, -1), 2.5, true, 2, false, true, 0.5},
        {"both on the second buffer", state(9, {2, 3}, -1), 2.5, true, 2, true, true, 0.5},
        {"second extent without a second buffer", state(0, {2}, -1), 2.5, true, 2, true, false, 0.5},
        {"unloaded frame", state(0, {}, 2), 2.5, true, -1, false, false, 0},
        {"next frame unloaded", state(0, {}, 3), 2.5, true, 2, false, false, 0.5},
        {"negative position", state(0, {}, -1), -1, true, -1, false, false, 0},
        {"beyond the frames", state(0, {}, -1), 5, true, -1, false, false, 0},
    };
    for (const Case& c : cases) {
        const TFrameChoice r = ChooseFrames(c.s, TLayerPosition{c.pos, 0}, c.continuous);
        EXPECT_EQ(r.frame, c.frame) << c.what;
        if (r.frame < 0) continue;
        EXPECT_EQ(r.twoFrames, c.two) << c.what;
        EXPECT_EQ(r.secondBuffer, c.second) << c.what;
        EXPECT_DOUBLE_EQ(r.weight, c.weight) << c.what;
    }
}

TEST(DataLayerFrames, SnapshotFollowsTheLayerAndStaysAsItWasMade) {
    test::ResetAllLayers();
    RebuildFrames(0, {1, 2});
    TGribFill& F = GribFills[0];
    for (auto& f : F.frames) {
        f.dSafe = true;
        f.tex = 7;
    }
    F.palTex = 5;
    LayerChanged(0);
    const auto first = LayerDrawState(0);
    EXPECT_EQ(LayerDrawState(0), first) << "unchanged layer and settings: the same snapshot";
    ASSERT_EQ(first->frames.size(), 2u);
    EXPECT_TRUE(first->frames[1].drawable);
    // A change of the layer makes a new snapshot; the one already taken keeps what it showed.
    ResetFrame(0, 1);
    const auto second = LayerDrawState(0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->frames[1].drawable);
    EXPECT_TRUE(first->frames[1].drawable);
    EXPECT_EQ(first->frames[1].tex, 7u);
    // So does a display setting.
    const float alpha = FillAlpha;
    FillAlpha = 0.5f;
    const auto third = LayerDrawState(0);
    EXPECT_NE(third, second);
    EXPECT_DOUBLE_EQ(third->settings.alpha, 0.5);
    EXPECT_DOUBLE_EQ(second->settings.alpha, alpha);
    FillAlpha = alpha;
    F.palTex = 0;
    for (auto& f : F.frames) f.tex = 0;
    test::ResetAllLayers();
}

TEST(DataLayerGeometry, GridIndicesAndGlobeMesh) {
    auto idx = GridIndices(3);
    ASSERT_EQ(idx.size(), 3u * 2 * 6);
    EXPECT_EQ(std::vector<uint16_t>(idx.begin(), idx.begin() + 6), (std::vector<uint16_t>{1, 0, 3, 1, 3, 4}));
    EXPECT_EQ(std::vector<uint16_t>(idx.begin() + 12, idx.begin() + 18), std::vector<uint16_t>(6, 0));
    EXPECT_EQ(std::vector<uint16_t>(idx.begin() + 18, idx.begin() + 24), (std::vector<uint16_t>{4, 3, 6, 4, 6, 7}));
    Renderer r;
    r.Globe3D = true;
    gfx::TTextureVertex q[4] = {{-100, 50, 0, 0xFFFFFFFF, 0, 0},
                                {-40, 50, 0, 0xFFFFFFFF, 0.5f, 0},
                                {-100, 20, 0, 0xFFFFFFFF, 0, 0.25f},
                                {-40, 20, 0, 0xFFFFFFFF, 0.5f, 0.25f}};
    auto mesh = BuildGlobeMesh(r, q, 6);
    ASSERT_EQ(mesh.size(), 12u * 12);  // k = 10
    gfx::Vec3 p = r.GeoToScene(20, -100);
    EXPECT_NEAR(mesh[0].X, p.x, 1e-4);
    EXPECT_NEAR(mesh[0].Z, p.z, 1e-4);
    EXPECT_FLOAT_EQ(mesh[0].tv, 0.25f);
    EXPECT_FLOAT_EQ(mesh[11].tu, 0.5f);
    gfx::Vec3 top = r.GeoToScene(50, -40);
    EXPECT_NEAR(mesh.back().Y, top.y, 1e-4);
    EXPECT_FLOAT_EQ(mesh.back().tv, 0);
    // Back to the map: positions in place, texture extent kept.
    std::vector<gfx::TTextureVertex> flat(q, q + 4);
    ReprojectVertexBuffer(r, flat.data(), 4, true, false);
    ReprojectVertexBuffer(r, flat.data(), 4, false, false);
    EXPECT_NEAR(flat[1].X, -40, 1e-3);
    EXPECT_NEAR(flat[1].Y, 50, 1e-3);
    test::ResetAllLayers();
    GribFills[1].gRect = {-100, 50, -40, 20};
    auto quad = ConvertLatLonGeometry(r, mesh, false, 1);
    ASSERT_EQ(quad.size(), 4u);
    EXPECT_FLOAT_EQ(quad[0].X, -100);
    EXPECT_FLOAT_EQ(quad[0].Y, 50);
    EXPECT_FLOAT_EQ(quad[3].tu, 0.5f);
    EXPECT_FLOAT_EQ(quad[3].tv, 0.25f);
    EXPECT_EQ(ConvertLatLonGeometry(r, quad, true, 1).size(), 144u);
}

TEST(DataLayerDraw, ConstantsAndShaderChoiceOnTheRecordingDevice) {
    test::ResetAllLayers();
    // A renderer is only needed for its state here; the draw goes straight to the device.
    test::RecordingSurface surface(200, 100);
    Renderer r;
    InstallDataLayers(r);
    ASSERT_TRUE(r.InitRenderer(&surface));
    gfx::RecordingDevice* d = surface.last;
    DataShaders().smoothing = {101, 0, 0, 0};
    DataShaders().interpolation = {201, 0, 0, 0};
    RebuildFrames(0, {1, 2});
    TGribFill& F = GribFills[0];
    F.latLon = true;
    F.palTex = 50;
    F.texVB = 51;
    F.vbSize = 96;
    F.frames[0].tex = 60;
    F.frames[1].tex = 61;
    F.frames[0].palMin = 100;
    F.frames[0].palMax = 500;
    F.frames[1].palMin = 300;
    F.frames[1].palMax = 900;
    for (auto& f : F.frames) f.dSafe = true;
    F.subordinateFIdx = 0.25;
    r.ContinuousAnimation = true;
    d->ClearLog();
    DrawDataLayer(r, 0);
    auto floatOf = [&](const std::string& name) {
        for (auto it = d->calls.rbegin(); it != d->calls.rend(); ++it)
            if (it->op == "SetFloat" && it->text == name) return it->args.at(0);
        return -1.0;
    };
    EXPECT_NEAR(floatOf("zCoefficient"), 0.25, 1e-6);
    EXPECT_NEAR(floatOf("minVal"), (100 + 200 * 0.25) / 1024, 1e-6);
    EXPECT_NEAR(floatOf("maxVal"), (500 + 400 * 0.25) / 1024, 1e-6);
    EXPECT_NEAR(floatOf("alphaC"), FillAlpha, 1e-6);
    EXPECT_EQ(d->Count("Draw"), 1u);
    // One frame: the smoothing shader with the frame's own range.
    r.ContinuousAnimation = false;
    d->ClearLog();
    DrawDataLayer(r, 0);
    EXPECT_NEAR(floatOf("minVal"), 100.0 / 1024, 1e-6);
    EXPECT_EQ(floatOf("zCoefficient"), -1.0);
    bool usedSmoothing = false;
    for (const auto& c : d->calls)
        if (c.op == "SetProgram" && !c.args.empty() && c.args[0] == 101) usedSmoothing = true;
    EXPECT_TRUE(usedSmoothing);
    DataShaders() = TDataShaders{};
    F.palTex = F.texVB = 0;
    for (auto& f : F.frames) f.tex = 0;
    r.Shutdown();
    UploadServices() = TUploadServices{};
    LoaderOptions() = TLoaderOptions{};
    test::ResetAllLayers();
}

TEST(DataLayerDraw, PlayingLoopMovesEverySlotAndUploadsNothing) {
    test::ResetAllLayers();
    test::RecordingSurface surface(200, 100);
    Renderer r;
    int64_t now = 1000;
    r.clock = [&] { return now; };
    InstallDataLayers(r);
    ASSERT_TRUE(r.InitRenderer(&surface));
    gfx::RecordingDevice* d = surface.last;
    DataShaders().smoothing = {101, 0, 0, 0};
    DataShaders().interpolation = {201, 0, 0, 0};
    // Slot 1 (current) holds three hourly frames; slot 0 the same hours on a finer step.
    RebuildFrames(1, {46000, 46000 + 1 / 24.0, 46000 + 2 / 24.0});
    RebuildFrames(0, {46000, 46000 + 0.5 / 24.0, 46000 + 1 / 24.0, 46000 + 1.5 / 24.0, 46000 + 2 / 24.0});
    for (int slot : {0, 1}) {
        TGribFill& F = GribFills[size_t(slot)];
        F.latLon = true;
        F.palTex = 50;
        F.texVB = 51;
        F.vbSize = 96;
        for (size_t i = 0; i < F.frames.size(); ++i) {
            F.frames[i].tex = gfx::TextureId(60 + 10 * slot + i);
            F.frames[i].dSafe = true;
        }
    }
    CurrentLayer.store(1);
    MasterLayer.store(1);
    r.ContinuousAnimation = false;
    // 300 ms per frame, three frames: loop length 300 × 3 + 700.
    r.Animation.paused = false;
    r.Animation.loopStart = 1000;
    r.Animation.loopLength = 1600;
    r.Animation.firstFrame = 0;
    r.Animation.lastFrame = 2;
    struct {
        int64_t t;
        double slot1, slot0;  // frame positions afterwards
        gfx::TextureId texture;  // slot 1's data texture drawn
    } cases[] = {{0, 0, 0, 70}, {150, 0.5, 1, 70}, {300, 1, 2, 71}, {600, 2, 4, 72}, {1599, 2, 4, 72}, {1600, 0, 0, 70}};
    d->ClearLog();
    for (auto c : cases) {
        now = 1000 + c.t;
        d->ClearLog();
        r.RenderScene(-1, false);
        EXPECT_DOUBLE_EQ(GribFills[1].subordinateFIdx, c.slot1) << c.t;
        EXPECT_NEAR(GribFills[0].subordinateFIdx, c.slot0, 1e-9) << c.t;
        bool bound = false;
        for (const auto& call : d->calls)
            if (call.op == "SetTexture" && call.args.size() >= 2 && call.args[0] == 0 && call.args[1] == c.texture) bound = true;
        EXPECT_TRUE(bound) << c.t;
        EXPECT_EQ(d->Count("CreateTexture") + d->Count("UpdateTexture"), 0u) << c.t;
    }
    // Paused: positions stay while the clock runs.
    r.Animation.paused = true;
    now += 450;
    r.RequestRedraw();
    r.RenderScene(-1, false);
    EXPECT_DOUBLE_EQ(GribFills[1].subordinateFIdx, 0);
    DataShaders() = TDataShaders{};
    for (int slot : {0, 1}) {
        GribFills[size_t(slot)].palTex = GribFills[size_t(slot)].texVB = 0;
        for (auto& f : GribFills[size_t(slot)].frames) f.tex = 0;
    }
    r.Shutdown();
    UploadServices() = TUploadServices{};
    LoaderOptions() = TLoaderOptions{};
    CurrentLayer.store(0);
    MasterLayer.store(0);
    test::ResetAllLayers();
}

}  // namespace
