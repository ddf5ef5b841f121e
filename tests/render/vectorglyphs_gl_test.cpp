// Vector glyphs in pixels: the shipped barb sheet drawn through a headless EGL context. A
// uniform 10 m/s westerly (about 19 knots: two full barbs) at one custom point: the staff lies
// west of the point, the feathers north of its far end, nothing east of it. Also a field of
// barbs over the HRRR domain on the map and on the globe, saved for review.
// Writes "vectors_*.png" into the test folder.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

#include "grib/loader.h"
#include "grib/vectorfield.h"
#include "render/datalayer.h"
#include "render/offscreen.h"
#include "render/vectorglyphs.h"
#include "vector_test_support.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

constexpr uint32_t kBack = 0x000000;
constexpr int kW = 640, kH = 400;

class VectorGlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { files_ = test::MakeVectorWindFiles(test::ScratchDir("vector-gl")); }
    void SetUp() override {
        if (!files_.ok) GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        if (!FileExists(test::BinDir() + "WindBarbSheet3.png")) GTEST_SKIP() << "glyph images not drawn in " << test::BinDir();
        test::PrepareVectorLayers("vector-gl-run");
        SetShaderDirectory(test::BinDir() + "shaders/");
        SetUiDispatcher(&ui_);
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        r_.GeoLinesEnabled = false;
        InstallDataLayers(r_);
        InstallVectorGlyphs(r_);
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
        ASSERT_NE(VectorGlyphTextures().tex[int(TVectorImage::BarbSheet)], 0u) << "WindBarbSheet3.png did not load";
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        ui_.RunPending();
        SetUiDispatcher(nullptr);
        if (r_.Initialised()) r_.Shutdown();
        SetShaderDirectory("");
        test::ForgetVectorLayers();
    }
    void LoadWind(const std::string& file) {
        ASSERT_TRUE(test::LoadVectorWind(ui_, file));
        EXPECT_EQ(GribFills[kVectors].status.text, "Ready");
    }
    void View(bool globe, double lon, double lat, double dpp) { test::VectorViewAt(r_, globe, lon, lat, dpp); }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_EQ(px.size(), size_t(kW) * kH);
        EXPECT_TRUE(SavePng(px, kW, kH, std::string(NIMBREL_TEST_TMP) + "/" + png));
        return px;
    }
    static test::VectorWindFiles files_;
    OffscreenSurface surface_{kW, kH};
    Renderer r_;
    std::string error_;
    ManualDispatcher ui_;
};
test::VectorWindFiles VectorGlTest::files_;

// The brightest pixel of a rectangle, by the colour difference from the background.
int MaxDiff(const std::vector<uint32_t>& px, int x0, int y0, int x1, int y1) {
    int best = 0;
    for (int y = std::max(0, y0); y <= std::min(kH - 1, y1); ++y)
        for (int x = std::max(0, x0); x <= std::min(kW - 1, x1); ++x)
            best = std::max(best, ColorDiff(px[size_t(y) * kW + x], kBack));
    return best;
}
bool HasColour(const std::vector<uint32_t>& px, int x0, int y0, int x1, int y1, uint32_t c, int tol) {
    for (int y = std::max(0, y0); y <= std::min(kH - 1, y1); ++y)
        for (int x = std::max(0, x0); x <= std::min(kW - 1, x1); ++x)
            if (ColorDiff(px[size_t(y) * kW + x], c) <= tol) return true;
    return false;
}

TEST_F(VectorGlTest, WesterlyBarbInPixels) {
    LoadWind(files_.gfsWesterly);
    View(false, -30, 40, 0.1);
    // One custom point, in knots, drawn large and in the default colour.
    GribServices().convertValue = [](int, double v) { return v * 1.943844; };
    VectorGrid = false;
    VectorShowCustom = true;
    VectorColored = false;
    VectorSize = 2;
    Settings.VectorDefaultColor = {0, 255, 255};  // yellow (blue, green, red)
    VectorPlotting = true;
    ASSERT_TRUE(AddCustomVectorPoint(-30, 40));
    const gfx::Vec3 p = r_.ProjectScene(r_.GeoToScene(40, -30));
    const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
    const auto px = Frame("vectors_barb_westerly.png");
    const uint32_t yellow = 0xFFFFFF00;
    // Staff: westward from the point, about 28 × 1.7 px long.
    EXPECT_TRUE(HasColour(px, x - 40, y - 1, x - 30, y + 1, yellow, 2)) << "staff near its far end";
    EXPECT_TRUE(HasColour(px, x - 20, y - 1, x - 10, y + 1, yellow, 2)) << "staff near the point";
    // Feathers: north of the far end of the staff (screen y above it).
    EXPECT_TRUE(HasColour(px, x - 48, y - 34, x - 30, y - 8, yellow, 2)) << "feathers";
    EXPECT_EQ(MaxDiff(px, x - 48, y + 6, x - 20, y + 30), 0) << "nothing south of the staff";
    // Nothing east of the point.
    EXPECT_EQ(MaxDiff(px, x + 4, y - 40, x + 60, y + 40), 0) << "nothing east";
}

TEST_F(VectorGlTest, BarbFieldOverHrrrOnTheMapAndTheGlobe) {
    LoadWind(files_.hrrrAnalytic);
    GribServices().convertValue = [](int, double v) { return v * 1.943844; };
    View(false, -97.5, 38, 0.12);
    ASSERT_GT(VectorPoints.size(), 12u);
    auto px = Frame("vectors_hrrr_flat.png");
    int lit = 0;
    for (uint32_t c : px) lit += ColorDiff(c, kBack) > 40;
    EXPECT_GT(lit, int(VectorPoints.size()) * 10);  // every barb leaves some pixels
    View(true, -97.5, 38, 0.12);
    ASSERT_GT(VectorPoints.size(), 6u);
    px = Frame("vectors_hrrr_globe.png");
    lit = 0;
    for (uint32_t c : px) lit += ColorDiff(c, kBack) > 40;
    EXPECT_GT(lit, int(VectorPoints.size()) * 10);
}

// The value styles in pixels: "Text 1" labels on their light or dark plates and "Vectors 1"
// arrows, saved for review; every point leaves pixels of its own.
TEST_F(VectorGlTest, TextLabelsAndArrowsOverHrrr) {
    LoadWind(files_.hrrrAnalytic);
    GribServices().convertValue = [](int, double v) { return v * 1.943844; };
    View(false, -97.5, 38, 0.12);
    ASSERT_GT(VectorPoints.size(), 12u);
    for (auto [style, png] : {std::pair{int(kVectorText1), "vectors_hrrr_text1.png"}, {int(kVectorArrows), "vectors_hrrr_arrows.png"}}) {
        SCOPED_TRACE(png);
        VectorStyle = style;
        const auto px = Frame(png);
        size_t marked = 0;
        for (const TMapVector& p : VectorPoints) {
            const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(p.pos.Y, p.pos.X));
            const int x = int(std::lround(s.x)), y = int(std::lround(s.y));
            marked += MaxDiff(px, x - 12, y - 12, x + 12, y + 12) > 60;
        }
        EXPECT_EQ(marked, VectorPoints.size());
    }
}

}  // namespace
