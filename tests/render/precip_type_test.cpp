// Typed reflectivity on the screen: the shipped type tables (drawn by the image tool) and the
// three precipitation-type shader variants in a headless EGL context. Boxes of each category at
// 40 dB show their table row's colour, rain the reflectivity palette's; missing cells show the
// background; smoothing never turns a snow/freezing-rain edge into ice pellets; blending two
// frames takes the type of the nearer one. Writes "precip_type_*.png".
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

#include "grib/grib_test_support.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/datalayer.h"
#include "render/device_image.h"
#include "render/offscreen.h"
#include "render/upload.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"
#include "tools/imagemaker/precip_types.h"

using namespace nimbrel;
using nimbrel::images::PrecipTypeCategory;
using nimbrel::test::ColorDiff;

namespace {

constexpr uint32_t kBack = 0x102030;
constexpr int kW = 480, kH = 320;
constexpr float kMiss = 9999;

// ---- The tables ------------------------------------------------------------------------------

struct Table {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    uint32_t At(int col, int row) const { return px[size_t(row) * w + col]; }
};

Table LoadTable(const char* name) {
    Table t;
    gfx::LoadImagePixels(test::BinDir() + name, &t.px, &t.w, &t.h);
    return t;
}

TEST(PrecipTypeTables, ShippedFilesHoldTheirCategories) {
    struct {
        const char* file;
        PrecipTypeCategory (*category)(int);
        std::vector<std::pair<int, PrecipTypeCategory>> rows;
    } cases[] = {
        {"PrecipType1.png", images::PrecipType1Category,
         {{0, PrecipTypeCategory::Snow}, {31, PrecipTypeCategory::Snow}, {32, PrecipTypeCategory::Mixed},
          {35, PrecipTypeCategory::Mixed}, {36, PrecipTypeCategory::Rain}, {255, PrecipTypeCategory::Rain}}},
        {"PrecipType2.png", images::PrecipType2Category,
         {{0, PrecipTypeCategory::Rain}, {1, PrecipTypeCategory::Rain}, {43, PrecipTypeCategory::Rain},
          {44, PrecipTypeCategory::Snow}, {86, PrecipTypeCategory::Snow}, {128, PrecipTypeCategory::Snow},
          {129, PrecipTypeCategory::IcePellets}, {171, PrecipTypeCategory::IcePellets},
          {213, PrecipTypeCategory::IcePellets}, {214, PrecipTypeCategory::FreezingRain},
          {255, PrecipTypeCategory::FreezingRain}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Table t = LoadTable(c.file);
        ASSERT_EQ(t.w, 256);
        ASSERT_EQ(t.h, 256);
        for (auto [row, cat] : c.rows) EXPECT_EQ(c.category(row), cat) << "row " << row;
        // Rain rows are transparent (the palette's colour); every other row is opaque, one
        // colour per category, growing deeper with the reflectivity.
        uint32_t firstOf[5] = {};
        for (int row = 0; row < 256; ++row) {
            const PrecipTypeCategory cat = c.category(row);
            for (int col : {0, 100, 255}) {
                const uint32_t px = t.At(col, row);
                if (cat == PrecipTypeCategory::Rain) {
                    ASSERT_EQ(px >> 24, 0u) << "row " << row;
                    continue;
                }
                ASSERT_EQ(px >> 24, 255u) << "row " << row;
                if (col == 100) {
                    uint32_t& first = firstOf[int(cat)];
                    if (!first) first = px;
                    EXPECT_EQ(px, first) << "row " << row << " differs from its category";
                }
            }
            if (cat != PrecipTypeCategory::Rain) {
                auto sum = [](uint32_t p) { return int((p >> 16) & 255) + int((p >> 8) & 255) + int(p & 255); };
                EXPECT_GT(sum(t.At(0, row)), sum(t.At(255, row))) << "row " << row;
            }
        }
        // The categories differ from each other.
        for (int a = 0; a < 5; ++a)
            for (int b = a + 1; b < 5; ++b)
                if (firstOf[a] && firstOf[b]) {
                    EXPECT_GT(ColorDiff(firstOf[a], firstOf[b]), 30) << a << " vs " << b;
                }
    }
}

// ---- Drawing -----------------------------------------------------------------------------------

class PrecipTypeGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::UseScratchPaths("precip-type-gl");
        test::ResetAllLayers();
        ResetSettings();
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        SetShaderDirectory(test::BinDir() + "shaders/");
        DataLayerSettings().fillSmoothing = false;
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        InstallDataLayers(r_);
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
        for (int v = 1; v <= 3; ++v) {
            ASSERT_NE(DataShaders().smoothing[size_t(v)], 0u) << "smoothing variant " << v << " did not compile";
            ASSERT_NE(DataShaders().interpolation[size_t(v)], 0u) << "interpolation variant " << v << " did not compile";
        }
        ASSERT_NE(PrecipTypeTextures().table1, 0u);
        ASSERT_NE(PrecipTypeTextures().table2, 0u);
        t1_ = LoadTable("PrecipType1.png");
        t2_ = LoadTable("PrecipType2.png");
        ASSERT_EQ(t1_.w, 256);
        ASSERT_EQ(t2_.w, 256);
    }
    void TearDown() override {
        if (r_.Initialised()) r_.Shutdown();
        UploadServices() = TUploadServices{};
        LoaderOptions() = TLoaderOptions{};
        DataLayerSettings() = TDataLayerSettings{};
        SetShaderDirectory("");
        test::ResetAllLayers();
    }

    // Slot 0 as a typed reflectivity layer over 40 × 30 degrees: `frames` grids of ny × nx
    // values (kMiss missing) with their type bytes, on the reflectivity palette.
    void MakeLayer(uint8_t variant, int ny, int nx, const std::vector<std::vector<float>>& values,
                   const std::vector<std::vector<uint8_t>>& types) {
        std::vector<TDateTime> times;
        for (size_t q = 0; q < values.size(); ++q) times.push_back(45000 + double(q) / 8);
        RebuildFrames(0, times);
        TGribMeta& m = GribMetas[0];
        m.nx = int16_t(nx);
        m.ny = int16_t(ny);
        m.hZeroVal = true;
        m.zeroVal = kMiss;
        m.equirectangular = true;
        ASSERT_TRUE(FindPaletteByName("M_REFL", m, true));
        m.pPal = m.defaultPal;
        TGribFill& F = GribFills[0];
        F.latLon = true;
        F.gRect = {-100, 45, -60, 15};
        F.pTypeIdx = variant;
        for (size_t q = 0; q < values.size(); ++q) {
            GribGrids[0][q].Resize(ny, nx);
            std::copy(values[q].begin(), values[q].end(), GribGrids[0][q].Data());
            PrecipTypeGrids[0][q] = types[q];
            FrameStatistics(0, int(q));
            TGribFrame& f = F.frames[q];
            BuildTextureData(0, int(q), f.fMin, f.fMax);
            f.texR = true;
            f.dSafe = true;
        }
        FillLayerPaletteArray(0);
        F.vbR = true;
        F.subordinateFIdx = 0;
        UploadLayers(false, -1);
        ASSERT_NE(F.frames[0].tex, 0u);
        r_.SetGlobe3D(false);
        r_.MapCamera.X = -80;
        r_.MapCamera.Y = 30;
        r_.SetZoom(163.7);  // the layer fills most of the view
    }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_TRUE(SavePng(px, kW, kH, std::string(NIMBREL_TEST_TMP) + "/" + png));
        return px;
    }
    uint32_t At(const std::vector<uint32_t>& px, double lat, double lon) {
        gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(lat, lon));
        const int x = int(std::floor(s.x)), y = int(std::floor(s.y));
        EXPECT_TRUE(x >= 0 && y >= 0 && x < kW && y < kH) << lat << "," << lon;
        return px[size_t(std::clamp(y, 0, kH - 1)) * kW + size_t(std::clamp(x, 0, kW - 1))];
    }
    // The colour a value of frame 0 gets on its own palette and in a table row.
    int PaletteIndex(double v) const {
        const TGribFrame& f = GribFills[0].frames[0];
        const double t = f.fMax > f.fMin ? (v - f.fMin) / (f.fMax - f.fMin) : 0;
        const double p = f.palMin / 1024 + t * (f.palMax - f.palMin) / 1024;
        return std::clamp(int(std::floor(p * 1024)), 0, 1023);
    }
    uint32_t PaletteOf(double v) const { return GribFills[0].palArr[size_t(PaletteIndex(v))] & 0xFFFFFF; }
    uint32_t TypedOf(const Table& t, double v, int row, int shift = 0) const {
        const int idx = std::clamp(PaletteIndex(v) + shift, 0, 1023);
        const uint32_t k = t.At(idx / 4, row);
        return (k >> 24) ? (k & 0xFFFFFF) : GribFills[0].palArr[size_t(idx)] & 0xFFFFFF;
    }
    // The difference to the expected colour; a value on a palette step may land on either side
    // of it (float against double), so the neighbouring entries count too.
    int Diff(uint32_t c, const Table* t, double v, int row) const {
        int best = 1 << 20;
        for (int shift : {-1, 0, 1})
            best = std::min(best, ColorDiff(c, t ? TypedOf(*t, v, row, shift) : PaletteAt(v, shift)));
        return best;
    }
    uint32_t PaletteAt(double v, int shift) const {
        return GribFills[0].palArr[size_t(std::clamp(PaletteIndex(v) + shift, 0, 1023))] & 0xFFFFFF;
    }
    // The centre of column c (row r) of a layer of nx columns (ny rows) over -100 … -60 (45 … 15).
    static double Lon(int c, int nx) { return -100 + 40.0 * (c + 0.5) / nx; }
    static double Lat(int r, int ny) { return 45 - 30.0 * (r + 0.5) / ny; }

    OffscreenSurface surface_{kW, kH};
    Renderer r_;
    std::string error_;
    Table t1_, t2_;
};

// Each variant: a row of category boxes at 40 dB (two columns each) above a row of missing cells.
TEST_F(PrecipTypeGlTest, CategoryBoxesAndMissingCellsOfEachVariant) {
    struct Box {
        uint8_t type;
        bool rain;
    };
    struct Case {
        uint8_t variant;
        const char* png;
        std::vector<Box> boxes;
    } cases[] = {
        {1, "precip_type_pt1.png", {{20, false}, {33, false}, {50, true}, {0, false}}},
        {2, "precip_type_pt2.png", {{10, false}, {34, false}, {60, true}, {31, false}}},
        {3, "precip_type_pt3.png", {{1, true}, {86, false}, {171, false}, {255, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.png);
        const int nx = int(c.boxes.size()) * 2, ny = 3;
        std::vector<float> v(size_t(nx) * ny, 40);
        std::vector<uint8_t> p(v.size(), 0);
        for (int col = 0; col < nx; ++col) {
            p[size_t(col)] = p[size_t(nx + col)] = c.boxes[size_t(col / 2)].type;
            v[size_t(2 * nx + col)] = kMiss;  // the last row is missing, whatever its type
            p[size_t(2 * nx + col)] = c.boxes[size_t(col / 2)].type;
        }
        v[0] = 10;  // one weaker echo: its own column of the table
        MakeLayer(c.variant, ny, nx, {v}, {p});
        const auto px = Frame(c.png);
        const Table& table = c.variant == 3 ? t2_ : t1_;
        for (int col = 0; col < nx; ++col) {
            const Box& b = c.boxes[size_t(col / 2)];
            for (int row : {0, 1}) {
                const double value = v[size_t(row * nx + col)];
                EXPECT_LE(Diff(At(px, Lat(row, ny), Lon(col, nx)), b.rain ? nullptr : &table, value, b.type), 2)
                    << "type " << int(b.type) << " at row " << row << " column " << col;
            }
            EXPECT_LE(ColorDiff(At(px, Lat(2, ny), Lon(col, nx)), kBack), 1) << "missing cell, column " << col;
        }
        // A snow box never shows the rain colour.
        if (!c.boxes[0].rain) {
            EXPECT_GT(ColorDiff(At(px, Lat(1, ny), Lon(1, nx)), PaletteOf(40)), 20);
        }
    }
}

// Snow beside freezing rain, drawn with linear filtering: every pixel across the edge is one of
// the two, never the ice pellets that a blended type byte (about 171) would give.
TEST_F(PrecipTypeGlTest, SmoothedEdgeKeepsItsTwoTypes) {
    DataLayerSettings().fillSmoothing = true;
    const int nx = 4, ny = 2;
    std::vector<float> v(size_t(nx) * ny, 40);
    std::vector<uint8_t> p = {86, 86, 255, 255, 86, 86, 255, 255};
    MakeLayer(3, ny, nx, {v}, {p});
    const auto px = Frame("precip_type_edge.png");
    const uint32_t ice = TypedOf(t2_, 40, 171);
    int snowSeen = 0, frzSeen = 0;
    for (double lon = -99; lon <= -61; lon += 0.1) {
        const uint32_t c = At(px, 30, lon);
        EXPECT_GT(ColorDiff(c, ice), 20) << "ice pellets at " << lon;
        const bool isSnow = Diff(c, &t2_, 40, 86) <= 2, isFrz = Diff(c, &t2_, 40, 255) <= 2;
        EXPECT_TRUE(isSnow || isFrz) << "neither type at " << lon;
        snowSeen += isSnow;
        frzSeen += isFrz;
    }
    EXPECT_GT(snowSeen, 50);
    EXPECT_GT(frzSeen, 50);
}

// Two frames blended: the reflectivity mixes, the type is the nearer frame's.
TEST_F(PrecipTypeGlTest, BlendTakesTheNearerFramesType) {
    const int nx = 2, ny = 2;
    MakeLayer(3, ny, nx, {std::vector<float>(4, 40), std::vector<float>(4, 40)},
              {std::vector<uint8_t>(4, 86), std::vector<uint8_t>(4, 255)});
    r_.ContinuousAnimation = true;
    for (auto [pos, row] : {std::pair{0.25, 86}, {0.75, 255}}) {
        GribFills[0].subordinateFIdx = pos;
        const auto px = Frame(pos < 0.5 ? "precip_type_blend_early.png" : "precip_type_blend_late.png");
        EXPECT_LE(Diff(At(px, 30, -80), &t2_, 40, row), 2) << "position " << pos;
    }
    r_.ContinuousAnimation = false;
}

}  // namespace
