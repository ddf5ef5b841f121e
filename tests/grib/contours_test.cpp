// Contour levels, the band palette and its texels, each frame's place on the band texture, and
// the custom-level list logic (CSV, duplicates, tiny levels, range refusal).
#include <gtest/gtest.h>

#include <cmath>

#include "grib/contours.h"
#include "grib/grib_test_support.h"

using namespace nimbrel;

namespace {

// Slot 1 with one loaded frame over [fMin, fMax] in `unit`.
void ContourLayer(double fMin, double fMax, const std::string& unit = "[K]") {
    test::ResetAllLayers();
    ResetContourSettings();
    RebuildFrames(kContours, {45000});
    GribMetas[kContours].fMin = float(fMin);
    GribMetas[kContours].fMax = float(fMax);
    GribMetas[kContours].dUnit = unit;
    TGribFrame& f = GribFills[kContours].frames[0];
    f.fMin = fMin;
    f.fMax = fMax;
    f.dSafe = true;
}

std::vector<double> Steps(double first, double step, int n) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) v.push_back(first + k * step);
    return v;
}

}  // namespace

TEST(ContourLevels, AutomaticFixedKnownBaseAndIsobars) {
    struct Case {
        const char* what;
        double fMin, fMax;
        const char* unit;
        bool fixed;
        int count;
        bool baseKnown;
        double base, step;         // the known base before
        std::vector<double> want;  // the levels
        double wantBase, wantStep; // contourAbs / contourStep after
    } cases[] = {
        {"sea-level pressure, automatic", 98650, 103410, "[Pa]", false, 13, false, 0, 0, Steps(98800, 400, 12), 98800, 400},
        {"unit text with blanks", 98650, 103410, " [Pa] ", false, 13, false, 0, 0, Steps(98800, 400, 12), 98800, 400},
        {"minimum exactly on an isobar: the first isobar above it", 98800, 103200, "[Pa]", false, 13, false, 0, 0,
         Steps(99200, 400, 11), 99200, 400},
        {"a 1,000 Pa span: 13 even levels", 100000, 101000, "[Pa]", false, 13, false, 0, 0,
         Steps(100000, 1000.0 / 12, 13), 100000, 1000.0 / 12},
        {"negative pressure field: its own first isobar", -3000, 3000, "[Pa]", false, 13, false, 0, 0,
         Steps(-2800, 400, 15), -2800, 400},
        {"fixed count 5 on 0 ... 10", 0, 10, "[K]", true, 6, false, 0, 0, Steps(0, 2, 6), 0, 2},
        {"fixed count on a pressure field", 98650, 103410, "[Pa]", true, 3, false, 0, 0, {98650, 101030, 103410}, 98650, 2380},
        {"not pascals: count even levels", 0, 13, "[hPa]", false, 14, false, 0, 0, Steps(0, 1, 14), 0, 1},
        {"known base 20 step 5 on 3 ... 33", 3, 33, "[K]", false, 13, true, 20, 5, Steps(5, 5, 6), 5, 5},
        {"known base 0 is kept", -25, 25, "[K]", false, 13, true, 0, 10, Steps(-20, 10, 5), -20, 10},
        {"known base below the range stays", 3, 33, "[K]", false, 13, true, 0, 10, Steps(0, 10, 4), 0, 10},
        {"constant field: no levels", 7, 7, "[K]", false, 13, false, 0, 0, {}, 0, 0},
        {"constant pressure field: no levels", 101325, 101325, "[Pa]", false, 13, false, 0, 0, {}, 0, 0},
        {"count below 2: no levels", 0, 10, "[K]", true, 1, false, 0, 0, {}, 0, 0},
        {"zero step of a known base is no base", 0, 10, "[K]", false, 3, true, 5, 0, {0, 5, 10}, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContourLayer(c.fMin, c.fMax, c.unit);
        if (c.baseKnown) SetContourBase(kContours, c.base, c.step);
        std::vector<double> levels;
        const int n = ContourLevels(kContours, c.count, c.fixed, levels);
        ASSERT_EQ(n, int(c.want.size()));
        ASSERT_EQ(levels.size(), c.want.size());
        for (size_t k = 0; k < levels.size(); ++k) EXPECT_NEAR(levels[k], c.want[k], 1e-6) << k;
        EXPECT_NEAR(GribFills[kContours].contourAbs, c.wantBase, 1e-6);
        EXPECT_NEAR(GribFills[kContours].contourStep, c.wantStep, 1e-6);
    }
}

TEST(ContourLevels, TheLevelLoopIsCapped) {
    ContourLayer(0, 1e9);
    std::vector<double> levels;
    EXPECT_EQ(ContourLevels(kContours, 1 << 30, true, levels), kMaxContourLevels);
    SetContourBase(kContours, 0, 1e-3);
    EXPECT_EQ(ContourLevels(kContours, 13, false, levels), kMaxContourLevels);
    EXPECT_DOUBLE_EQ(levels.back(), (kMaxContourLevels - 1) * 1e-3);
}

TEST(ContourSetup, ModesBandPaletteAndFramePlaces) {
    ContourLayer(98650, 103410, "[Pa]");
    int textures = 0;
    ContourServices().buildBandTexture = [&](int layer) {
        EXPECT_EQ(layer, kContours);
        ++textures;
    };
    // The spin starts at 13, so the count starts at 14.
    EXPECT_EQ(ContourCount, 14);
    SetupContours(0, false, ContourCount, false);
    EXPECT_EQ(textures, 1);
    ASSERT_EQ(ContourBandPalette.colors.size(), 12u);
    for (size_t k = 0; k < 12; ++k) {
        EXPECT_DOUBLE_EQ(ContourBandPalette.colors[k].value, 98800 + 400.0 * k);
        EXPECT_EQ(ToArgb(ContourBandPalette.colors[k].color), k % 2 ? kBandGreen : kBandWhite) << k;
        EXPECT_EQ(ToArgb(ContourBandPalette.colors[k].color2), ToArgb(ContourBandPalette.colors[k].color));
    }
    double low, high;
    ASSERT_TRUE(CurrentBandRange(low, high));
    EXPECT_DOUBLE_EQ(low, 98650);
    EXPECT_DOUBLE_EQ(high, 103410);
    // The frame's range is placed on the band texture, not on a colour palette.
    const TGribFrame& f = GribFills[kContours].frames[0];
    EXPECT_NEAR(f.palMin, 0.5, 1e-9);
    EXPECT_NEAR(f.palMax, 1023.5, 1e-9);

    SetupContours(1, true, 6, false);  // levels only
    EXPECT_EQ(textures, 1);
    EXPECT_EQ(ContourBandPalette.colors.size(), 6u);
    SetupContours(2, true, 6, false);  // texture only
    EXPECT_EQ(textures, 2);
    SetupContours(0, false, -1, false);
    EXPECT_EQ(ContourBandPalette.colors.size(), 12u) << "isobars do not depend on the count";

    // Custom levels: sorted, duplicates dropped; the band spans the data.
    CustomContourLevels = {101000, 100000, 101000, 99000};
    SetupContours(0, false, 14, true);
    ASSERT_EQ(ContourBandPalette.colors.size(), 3u);
    EXPECT_DOUBLE_EQ(ContourBandPalette.colors[0].value, 99000);
    EXPECT_DOUBLE_EQ(ContourBandPalette.colors[2].value, 101000);
    ASSERT_TRUE(CurrentBandRange(low, high));
    EXPECT_DOUBLE_EQ(low, 98650);
    EXPECT_DOUBLE_EQ(high, 103410);

    // A frame still loading is placed too; one not loaded keeps its range.
    RebuildFrames(kContours, {45000, 45001, 45002});
    TGribFill& F = GribFills[kContours];
    F.frames[0].dSafe = true;
    F.frames[0].fMin = 99000, F.frames[0].fMax = 101000;
    F.frames[1].loading = kFrameDecoding;
    F.frames[1].fMin = 100000, F.frames[1].fMax = 103410;
    F.frames[2].palMin = 7, F.frames[2].palMax = 9;
    SetupContours(1, false, 14, false);
    const TPaletteRange want0 = BandPaletteRange(98650, 103410, 99000, 101000);
    EXPECT_DOUBLE_EQ(F.frames[0].palMin, want0.palMin);
    EXPECT_DOUBLE_EQ(F.frames[0].palMax, want0.palMax);
    EXPECT_NEAR(F.frames[1].palMax, 1023.5, 1e-9);
    EXPECT_EQ(F.frames[2].palMin, 7);

    // A constant field gives no levels and no band range: nothing to divide by.
    ContourLayer(5, 5);
    SetupContours(0, false, 14, false);
    EXPECT_TRUE(ContourBandPalette.colors.empty());
    EXPECT_FALSE(CurrentBandRange(low, high));
    EXPECT_EQ(GribFills[kContours].frames[0].palMin, 0);
    EXPECT_EQ(GribFills[kContours].frames[0].palMax, 0);
    ContourServices() = TContourServices{};
}

// Texel i of the band holds the band of low + (high − low)·i/1023: around each level the colour
// changes from the band below to the band above, and values below the first level are green.
TEST(ContourBand, TexelsChangeAtTheLevels) {
    struct Case {
        const char* what;
        std::vector<double> levels;
        double fMin, fMax;
    } cases[] = {
        {"isobars inside the data", Steps(98800, 400, 12), 98650, 103410},
        {"custom levels inside the data", {-5, 0, 2.5, 40}, -10, 50},
        {"levels reaching beyond the data widen the band", {0, 10, 20}, 3, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TColorPalette band = BandPaletteOf(c.levels);
        double low, high;
        ASSERT_TRUE(ContourBandRange(band, c.fMin, c.fMax, low, high));
        EXPECT_LE(low, std::min(c.fMin, c.levels.front()));
        EXPECT_GE(high, std::max(c.fMax, c.levels.back()));
        const TPaletteArray t = BuildBandTexels(band, low, high);
        auto colourAbove = [&](size_t k) { return k % 2 ? kBandGreen : kBandWhite; };
        for (size_t k = 0; k < c.levels.size(); ++k) {
            const double pos = (c.levels[k] - low) / (high - low) * 1023;
            const int below = int(std::ceil(pos)) - 1, at = int(std::ceil(pos));
            if (at <= 1023) {
                EXPECT_EQ(t[size_t(at)], colourAbove(k)) << "level " << c.levels[k];
            }
            if (below >= 0) {
                EXPECT_EQ(t[size_t(below)], k == 0 ? kBandGreen : colourAbove(k - 1)) << "below " << c.levels[k];
            }
        }
        // The shader reads texel floor(p·1024) with p·1024 = palMin + t·(palMax − palMin):
        // each level's value reads the texel nearest it.
        const TPaletteRange r = BandPaletteRange(low, high, c.fMin, c.fMax);
        for (double v : c.levels) {
            if (v < c.fMin || v > c.fMax) continue;
            const double p = r.palMin + (v - c.fMin) / (c.fMax - c.fMin) * (r.palMax - r.palMin);
            EXPECT_NEAR(std::floor(p), (v - low) / (high - low) * 1023, 0.5 + 1e-9) << v;
        }
    }
    // A first colour of zero puts white in front.
    TColorPalette zero = BandPaletteOf({1, 2});
    zero.colors[0].color = TRGBQuad{};
    EXPECT_EQ(BuildBandTexels(zero, 0, 3)[0], kBandWhite);
    EXPECT_EQ(BuildBandTexels(TColorPalette{}, 0, 3)[5], 0u);
}

TEST(ContourCustomLevels, CsvDuplicatesTinyLevelsAndRange) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<double> want;
    } cases[] = {
        {"values across line ends", "1,2\n3", {1, 2, 3}},
        {"CR LF and blanks", " 1 , 2\r\n3 ,4\r\n", {1, 2, 3, 4}},
        {"a line's last and the next line's first stay apart", "10,20\r\n30,40", {10, 20, 30, 40}},
        {"fields that are no numbers are skipped", "level,value\nabc,5e-5\n1,2,,", {5e-5, 1, 2}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseContourCsv(c.text), c.want) << c.what;
    const double lo = 0, hi = 10;
    EXPECT_EQ(ParseContourCsv("-1,0,5\n10,11", &lo, &hi), (std::vector<double>{0, 5, 10}));

    // Duplicates go (a band of zero width hides its line); tiny levels keep their value even
    // though the list shows them as "0".
    EXPECT_EQ(NormalizedLevels({3, 1, 3, 5e-5, 0, 1}), (std::vector<double>{0, 5e-5, 1, 3}));
    EXPECT_EQ(LevelText(5e-5, 2), "0");
    EXPECT_EQ(LevelText(1.23456, 3), "1.235");
    EXPECT_EQ(LevelText(2.5, 2), "2.5");

    // Typed levels: a number, and within the data while data are loaded.
    test::ResetAllLayers();
    double v = 0;
    EXPECT_EQ(ContourExtremaText(), "No contour data currently loaded");
    EXPECT_EQ(CheckNewLevel("abc", &v), "Please enter a valid number.");
    EXPECT_EQ(CheckNewLevel("1e6", &v), "");
    EXPECT_EQ(v, 1e6);
    ContourLayer(-2.5, 7.126);
    EXPECT_EQ(ContourExtremaText(), "Min: -2.5   Max: 7.13");
    EXPECT_EQ(CheckNewLevel("8", &v), "Please enter a value within the range of the current contour data");
    EXPECT_EQ(CheckNewLevel(" 7 ", &v), "");
    EXPECT_EQ(v, 7);
    EXPECT_EQ(CheckNewLevel("", &v), "Please enter a valid number.");
}
