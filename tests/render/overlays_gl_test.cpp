// The overlays over a fixture-maker 2 m temperature on the colour fill slot, drawn in a headless
// EGL context: legend labels and bar in the chosen units, extrema bubbles at their points, the
// timestamp under the legend band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "grib/grib_test_support.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib/units.h"
#include "render/datalayer.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "render/probe.h"
#include "render/upload.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

constexpr uint32_t kBack = 0x102030;
constexpr int kW = 640, kH = 400;

class OverlayGlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = test::ScratchDir("overlays-gl");
        const std::string fm = test::BinDir() + "fixturemaker";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(fm)) return;
        gfs_ = dir_ + "gfs025.grib2";
        TRunResult a;
        RunCaptureOutput({fm, "-o", gfs_, "--grid", "gfs025", "--field", "TMP:2m"}, dir_, &a);
        files_ = a.Ok();
    }
    void SetUp() override {
        if (!files_) GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        AppPaths p = test::UseScratchPaths("overlays-gl-run");
        ForceDirectories(p.programDir + "indices");
        std::vector<uint8_t> shipped;
        ASSERT_TRUE(ReadFileBytes(std::string(NIMBREL_SOURCE_DIR) + "/data/indices/units.dat", shipped));
        WriteFileAtomic(InstalledUnitsFilePath(), shipped.data(), shipped.size());
        std::remove(UnitsFilePath().c_str());
        test::ResetAllLayers();
        ResetSettings();
        ResetUnitChoices();
        UnitSlots.fill(TGRIBUnitsRec{});
        LoadUnitTable();
        Settings.ExtremaMarkers = true;
        Settings.TimestampKind = 1;
        Settings.TimestampFormat = "yyyy-mm-dd hh:nn";
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        SetShaderDirectory(test::BinDir() + "shaders/");
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        InstallDataLayers(r_);
        InstallOverlays(r_);
        InstallProbe(r_);
        ProbeReadout() = TProbeReadout{};
        r_.clock = [this] { return now_; };
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
        r_.SetGlobe3D(false);
        r_.MapCamera.X = -95;
        r_.MapCamera.Y = 38;
        r_.SetZoom(164.6);
        r_.UpdateViewMetrics();
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        if (r_.Initialised()) r_.Shutdown();
        UploadServices() = TUploadServices{};
        LoaderOptions() = TLoaderOptions{};
        SetShaderDirectory("");
        test::ResetAllLayers();
        ResetUnitChoices();
        UnitSlots.fill(TGRIBUnitsRec{});
        UnitTable.clear();
        DataLayerSettings().formatTime = nullptr;
        ProbeReadout() = TProbeReadout{};
    }
    void LoadAndUpload() {
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
        ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 0, gfs_, false, false, 0)));
        ASSERT_TRUE(FreeFinishedLoader(true));
        ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
        ASSERT_NE(GribMetas[0].pPal, nullptr);
        GribFills[0].subordinateFIdx = 0;
        GribFills[0].cTime = GribFills[0].frames[0].time;
        UploadLayers(false, -1);
        ASSERT_NE(GribFills[0].palTex, 0u);
    }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_EQ(px.size(), size_t(kW) * kH);
        if (!png.empty()) {
            EXPECT_TRUE(SavePng(px, kW, kH, std::string(NIMBREL_TEST_TMP) + "/" + png));
        }
        return px;
    }
    uint32_t At(const std::vector<uint32_t>& px, int x, int y) { return px[size_t(y) * kW + size_t(x)]; }

    // Every visible label shows one of the palette values in the current display unit.
    void CheckLabelsAndBar(const std::vector<uint32_t>& px) {
        const std::vector<TColorMapping>& colors = GribMetas[0].pPal->colors;
        ASSERT_GE(colors.size(), 2u);
        std::set<std::string> expected;
        for (const TColorMapping& c : colors) expected.insert(LegendLabelText(ConvertValue(0, c.value), nullptr));
        ASSERT_GE(LegendLabels.size(), 3u);
        for (const TLegendLabelItem& l : LegendLabels) EXPECT_TRUE(expected.count(l.pStr)) << l.pStr;
        // The colour bar shows the palette: left edge just after the unit text, right edge at W.
        const double first = colors.front().value, last = colors.back().value;
        const double barLeft = (681 * (LegendBarOffset() * 0.003) / kW) / 2 * kW;
        const int barY = int((0.01 + 0.06) / 2 * 399 / kH / 2 * kH + 0.5);
        for (size_t k = 0; k + 1 < LegendLabels.size(); ++k) {
            const int x = LegendLabels[k].X + 2;
            if (x < barLeft + 2) continue;
            int best = 1 << 20;
            for (int dx = -2; dx <= 2; ++dx) {
                const double u = (x + dx + 0.5 - barLeft) / (kW - barLeft);
                const double v = first + std::clamp(u, 0.0, 1.0) * (last - first);
                best = std::min(best, ColorDiff(At(px, x, barY), PaletteColor(colors, true, v) | 0xFF000000u));
            }
            EXPECT_LE(best, 2) << "label " << LegendLabels[k].pStr << " at x " << x;
        }
    }

    static std::string dir_, gfs_;
    static bool files_;
    int64_t now_ = 1000;
    OffscreenSurface surface_{kW, kH};
    Renderer r_;
    std::string error_;
};
std::string OverlayGlTest::dir_, OverlayGlTest::gfs_;
bool OverlayGlTest::files_ = false;

TEST_F(OverlayGlTest, LegendInFahrenheitThenCelsius) {
    LoadAndUpload();
    r_.LegendDirty = true;
    const auto f = Frame("overlays_legend_fahrenheit.png");
    EXPECT_EQ(r_.ColorFillDrawn, 0);
    EXPECT_EQ(LegendUnitText(), DisplayUnitText(0, true));
    EXPECT_NE(LegendUnitText().find('F'), std::string::npos) << LegendUnitText();
    CheckLabelsAndBar(f);
    // The band is dark over the field at the top of the map.
    EXPECT_LE(ColorDiff(At(f, 5, 24), 0xFF000000u), 40);
    const std::vector<TLegendLabelItem> fahrenheit = LegendLabels;

    // Celsius: the unit refresh marks the legend, the next frame shows the new texts.
    SelectUnitChoice(1, 10);
    EXPECT_TRUE(r_.LegendDirty);
    const auto c = Frame("overlays_legend_celsius.png");
    EXPECT_NE(LegendUnitText().find('C'), std::string::npos) << LegendUnitText();
    CheckLabelsAndBar(c);
    bool differs = false;
    for (size_t k = 0; k < std::min(fahrenheit.size(), LegendLabels.size()); ++k)
        differs = differs || fahrenheit[k].pStr != LegendLabels[k].pStr;
    EXPECT_TRUE(differs);

    // "Hide Map Legends": no band.
    r_.options.hideLegends = true;
    const auto hidden = Frame("");
    EXPECT_GT(ColorDiff(At(hidden, 5, 24), 0xFF000000u), 20);
}

TEST_F(OverlayGlTest, ExtremaBubblesAtTheirPointsAndTheTimestampBelowTheBand) {
    LoadAndUpload();
    const TGribFrame& fr = GribFills[0].frames[0];
    Settings.ExtremaMarkers = false;
    Settings.TimestampForFill = false;
    // Put both extremes in view.
    r_.MapCamera.X = (fr.minPt.X + fr.maxPt.X) / 2;
    r_.MapCamera.Y = (fr.minPt.Y + fr.maxPt.Y) / 2;
    r_.SetZoom(kZPosMax);
    const auto plain = Frame("");
    Settings.ExtremaMarkers = true;
    Settings.TimestampForFill = true;
    const auto marked = Frame("overlays_bubbles.png");
    EXPECT_EQ(LastOverlayStats().bubbles, 2);
    EXPECT_EQ(LastOverlayStats().timestamps, 1);
    const std::pair<TFloatPoint, uint32_t> extremes[] = {{fr.minPt, 0xFF0000FFu}, {fr.maxPt, 0xFFFF0000u}};
    for (const auto& [pt, textColor] : extremes) {
        const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(pt.Y, pt.X));
        const int x = int(std::round(s.x)), y = int(std::round(s.y));
        if (x < 20 || y < 40 || x >= kW - 20 || y >= kH - 40) {
            ADD_FAILURE() << "extreme off screen at " << x << "," << y;
            continue;
        }
        int changed = 0;
        for (int yy = y - 32; yy < y + 32; ++yy)
            for (int xx = x - 16; xx < x + 16; ++xx) changed += ColorDiff(At(plain, xx, yy), At(marked, xx, yy)) > 30;
        EXPECT_GT(changed, 100) << "no bubble at " << x << "," << y;
        // The value text is drawn over its own bubble (blue for the minimum, red for the maximum).
        int textPixels = 0;
        for (int yy = y - 6; yy <= y + 6; ++yy)
            for (int xx = x - 12; xx <= x + 12; ++xx) textPixels += ColorDiff(At(marked, xx, yy), textColor) < 90;
        EXPECT_GT(textPixels, 8) << "no value text on the bubble at " << x << "," << y;
    }
    // The timestamp starts at x 7 + offset, 28 pixels down under the one-row legend.
    int rowChanged = 0;
    for (int yy = 28; yy < 28 + 18; ++yy)
        for (int xx = 7; xx < 160; ++xx) rowChanged += ColorDiff(At(plain, xx, yy), At(marked, xx, yy)) > 30;
    EXPECT_GT(rowChanged, 50);
    int above = 0;
    for (int yy = 2; yy < 22; ++yy)
        for (int xx = 300; xx < 320; ++xx) above += ColorDiff(At(plain, xx, yy), At(marked, xx, yy)) > 30;
    EXPECT_EQ(above, 0);
}

TEST_F(OverlayGlTest, ExtremumWithoutAPlaceIsNotMarked) {
    LoadAndUpload();
    GribFills[0].frames[0].minPt.Z = 0;
    LayerChanged(0);
    r_.RenderScene(-1, false);
    EXPECT_EQ(LastOverlayStats().bubbles, 1);
}

// The GFS cell texts around a place (row from the north, column from 180 W), in display units.
std::set<std::string> CellTexts(double lat, double lon) {
    std::set<std::string> out;
    const TGRIBDataField& g = GribGrids[0][0];
    const int row0 = int(std::lround((90 - lat) / 0.25)), col0 = int(std::lround((lon + 180) / 0.25));
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
            const int row = row0 + dr, col = col0 + dc;
            if (!g.Contains(row, col)) continue;
            out.insert(FormatValue(ConvertValue(0, g[row][col]), GribMetas[0].dFormatStr));
        }
    return out;
}

TEST_F(OverlayGlTest, ProbeReadsTheCellUnderThePointerInTheChosenUnit) {
    LoadAndUpload();
    Settings.ExtremaMarkers = false;
    Settings.TimestampForFill = false;
    // Close in: a pixel is smaller than a grid cell.
    r_.MapCamera.X = -97;
    r_.MapCamera.Y = 35;
    r_.SetZoom(163.6);
    r_.UpdateViewMetrics();
    r_.RenderScene(-1, false);
    const double pixel = std::max(std::fabs(r_.MapScale.x), std::fabs(r_.MapScale.y));
    ASSERT_LT(pixel, 0.25);
    const double lon = -97 + 40 * r_.MapScale.x, lat = 35 + 30 * r_.MapScale.y;
    const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(lat, lon));
    const int x = int(std::round(s.x)), y = int(std::round(s.y));
    ASSERT_TRUE(x > 40 && y > 60 && x < kW - 40 && y < kH - 40) << x << "," << y;
    std::vector<std::string> shown;
    ProbeReadout().changed = [&shown](const std::string& v) { shown.push_back(v); };

    struct Case {
        int unitRow;
        char unitLetter;
    } cases[] = {{9, 'F'}, {10, 'C'}};
    for (const Case& c : cases) {
        SelectUnitChoice(1, c.unitRow);
        ProbeReadout().Update(r_, x, y);
        EXPECT_NEAR(r_.Probe.lon, lon, pixel);
        EXPECT_NEAR(r_.Probe.lat, lat, pixel);
        const std::string v = ProbeReadout().Value();
        ASSERT_TRUE(ProbeReadout().HasValue()) << v;
        const size_t space = v.find(' ');
        ASSERT_NE(space, std::string::npos) << v;
        EXPECT_TRUE(CellTexts(lat, lon).count(v.substr(0, space))) << v;
        EXPECT_EQ(v.substr(space + 1), DisplayUnitText(0, false)) << v;
        EXPECT_NE(v.find(c.unitLetter, space), std::string::npos) << v;
    }
    EXPECT_EQ(shown.size(), 2u);

    // The bubble: shown with "Rollover Probe", not without, and while P is held.
    struct Bubble {
        bool rollover, key;
        int bubbles;
        const char* png;
    } bubbles[] = {{true, false, 1, "overlays_probe.png"}, {false, false, 0, ""}, {false, true, 1, ""}};
    r_.options.hideLegends = true;
    ProbeReadout().rollover = false;
    const auto plain = Frame("");
    for (const Bubble& b : bubbles) {
        ProbeReadout().rollover = b.rollover;
        ProbeReadout().keyHeld = b.key;
        const auto px = Frame(b.png);
        EXPECT_EQ(LastOverlayStats().bubbles, b.bubbles) << b.rollover << b.key;
        int changed = 0;
        for (int yy = y - 20; yy < y + 20; ++yy)
            for (int xx = x - 30; xx < x + 30; ++xx) changed += ColorDiff(At(plain, xx, yy), At(px, xx, yy)) > 30;
        if (b.bubbles) {
            EXPECT_GT(changed, 200) << b.rollover << b.key;
        } else {
            EXPECT_EQ(changed, 0);
        }
    }

    // Off the globe: no value, no bubble.
    ProbeReadout().rollover = true;
    ProbeReadout().keyHeld = false;
    r_.SetGlobe3D(true);
    r_.SetZoom(kZPosMax);
    r_.UpdateViewMetrics();
    ProbeReadout().Update(r_, 2, 2);
    EXPECT_EQ(r_.Probe.hit, -1);
    EXPECT_EQ(ProbeReadout().Value(), "N/A");
    r_.RenderScene(-1, false);
    EXPECT_EQ(LastOverlayStats().bubbles, 0);
}

TEST_F(OverlayGlTest, ProbeFollowsTheLoopUnderAStillPointer) {
    LoadAndUpload();
    r_.RenderScene(-1, false);
    const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(35, -97));
    ProbeReadout().Update(r_, int(std::round(s.x)), int(std::round(s.y)));
    const std::string first = ProbeReadout().Value();
    ASSERT_TRUE(ProbeReadout().HasValue()) << first;
    // The loop moves on to a frame this layer does not have.
    GribFills[0].subordinateFIdx = 1;
    now_ += 100;
    r_.RenderScene(-1, false);
    EXPECT_EQ(ProbeReadout().Value(), first) << "read again sooner than 200 ms";
    now_ += 150;
    r_.RenderScene(-1, false);
    EXPECT_EQ(ProbeReadout().Value(), "N/A") << "kept an earlier frame's value";
    // Back to the first frame.
    GribFills[0].subordinateFIdx = 0;
    now_ += 250;
    r_.RenderScene(-1, false);
    EXPECT_EQ(ProbeReadout().Value(), first);
}

TEST_F(OverlayGlTest, LogoOnScreenFramesOnlyAndTimestampsOnTop) {
    LoadAndUpload();
    Settings.ExtremaMarkers = false;
    r_.options.timestampsOnTop = true;
    const auto px = Frame("overlays_logo.png");
    ASSERT_EQ(LastOverlayStats().logos, 1) << "Logo_medium.png not found beside the shaders";
    EXPECT_EQ(LastOverlayStats().timestamps, 1);
    // The logo's top-left corner at (W − 225, H − 60): its halo darkens the map there.
    int dark = 0;
    for (int y = kH - 55; y < kH - 20; ++y)
        for (int x = kW - 220; x < kW - 40; ++x) dark += ColorDiff(At(px, x, y), kBack | 0xFF000000u) > 20;
    EXPECT_GT(dark, 500);
    // An off-screen image pass draws no logo.
    r_.RenderScene(-2, true);
    EXPECT_EQ(LastOverlayStats().logos, 0);
}

// The first row (from the top) where two frames differ within columns [x0, x1), or -1.
int FirstChangedRow(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int x0, int x1) {
    for (int y = 0; y < kH; ++y)
        for (int x = x0; x < x1; ++x)
            if (ColorDiff(a[size_t(y) * kW + size_t(x)], b[size_t(y) * kW + size_t(x)]) > 30) return y;
    return -1;
}

TEST_F(OverlayGlTest, CrowdedPaletteTakesTwoRowsAndTheTimestampsMoveDown) {
    LoadAndUpload();
    Settings.ExtremaMarkers = false;
    struct Case {
        int entries;
        bool twoRows;
        int shift;
        const char* png;
    } cases[] = {{6, false, 28, ""}, {48, true, 33, "overlays_legend_two_rows.png"}};
    for (const Case& c : cases) {
        // A palette of evenly spaced entries over 0 … 120 (the decoder gives temperatures in F).
        TColorPalette pal;
        for (int k = 0; k < c.entries; ++k) {
            TColorMapping m;
            m.value = 120.0 * k / (c.entries - 1);
            const uint8_t v = uint8_t(255 * k / (c.entries - 1));
            m.color = m.color2 = TRGBQuad{uint8_t(255 - v), 64, v, 255};
            pal.colors.push_back(m);
        }
        GribMetas[0].pPal = &pal;
        GribMetas[0].palScaling = false;
        FillLayerPaletteArray(0);
        UploadLayers(true, 0);
        r_.LegendDirty = true;
        Settings.TimestampForFill = false;
        const auto without = Frame("");
        Settings.TimestampForFill = true;
        const auto with = Frame(c.png);
        EXPECT_EQ(LegendTwoRows, c.twoRows) << c.entries;
        EXPECT_EQ(std::any_of(LegendLabels.begin(), LegendLabels.end(), [](const TLegendLabelItem& l) { return l.up; }),
                  c.twoRows);
        // No two labels of a row overlap.
        for (bool row : {true, false}) {
            const TLegendLabelItem* prev = nullptr;
            for (const TLegendLabelItem& l : LegendLabels) {
                if (l.up != row) continue;
                if (prev) {
                    EXPECT_GE(l.X, prev->X + prev->width) << prev->pStr << " / " << l.pStr;
                }
                prev = &l;
            }
        }
        // The timestamp background starts 2 pixels above the text.
        EXPECT_EQ(FirstChangedRow(without, with, 0, 200), c.shift - 2) << c.entries;
        GribMetas[0].pPal = GribMetas[0].defaultPal;
    }
}

}  // namespace
