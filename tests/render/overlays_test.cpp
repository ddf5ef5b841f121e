// Overlay logic without a device: legend label layout and texts, the timestamp formatter in
// several time zones, the per-frame lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/oledate.h"
#include "grib/palette_glyphs.h"
#include "render/device_lines.h"
#include "render/device_record.h"
#include "render/map_lines.h"
#include "render/overlays.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

TEST(LegendLabelText, ValueForms) {
    struct Case {
        double c;
        const char* text;
        bool small;
    } cases[] = {
        {0.05, "5.0E-02", true}, {0, "0", false},        {3.24, "3.2", false},  {12.4, "12", false},
        {-0.05, "-5.0E-02", true}, {-12.6, "-13", false}, {0.1, "0.1", false},  {9.96, "10", false},
        {0.004, "4.0E-03", true}, {250, "250", false},   {-7.1e-15, "0", false},
    };
    for (const Case& c : cases) {
        // The flag starts opposite to the expected answer, so the check only passes if
        // LegendLabelText writes the flag rather than leaving it as it was.
        bool small = !c.small;
        EXPECT_EQ(LegendLabelText(c.c, &small), c.text) << c.c;
        EXPECT_EQ(small, c.small) << c.c;
    }
}

// Width of a text: 6 pixels a character (5 when small), like a narrow fixed font.
int Narrow(const std::string& s, bool small) { return int(s.size()) * (small ? 5 : 6); }

// Builds a legend input from explicit palette values, a bar width in pixels and a left offset,
// measuring texts with Narrow.
TLegendInput Palette(std::vector<double> values, int bar, int offset = 20) {
    TLegendInput in;
    in.paletteValues = std::move(values);
    in.barWidth = bar;
    in.offset = offset;
    in.measure = Narrow;
    return in;
}

// The seven values span 120 units over 600 pixels, so 20 units take 100 pixels and label k starts
// at 20 + 100k. The last label, "80", is 2 × 6 = 12 pixels wide and is pulled left so it ends at
// 618; it does not start at 620.
TEST(LegendLayout, SevenEntriesLastEndsTwoPixelsBeforeTheBarEnd) {
    const TLegendLayout lay = LayoutLegendLabels(Palette({-40, -20, 0, 20, 40, 60, 80}, 600));
    ASSERT_EQ(lay.labels.size(), 7u);
    EXPECT_FALSE(lay.twoRows);
    const std::vector<std::string> texts = {"-40", "-20", "0", "20", "40", "60", "80"};
    for (size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(lay.labels[k].pStr, texts[k]);
        EXPECT_EQ(lay.labels[k].Y, 11) << k;  // one row: 16 − 5
        EXPECT_FALSE(lay.labels[k].small);
        // The last label is left out of this check because it is right-aligned at the bar's end,
        // not placed at its value.
        if (k < 6) {
            EXPECT_EQ(lay.labels[k].X, 20 + 100 * int(k)) << k;
        }
    }
    const TLegendLabelItem& last = lay.labels.back();
    EXPECT_EQ(last.width, 12);
    EXPECT_EQ(last.X + last.width, 20 + 600 - 2);
}

TEST(LegendLayout, CrowdedPairGoesToTwoRows) {
    // 0 and 10 lie 20 pixels apart and the first text is wider than that.
    TLegendInput in = Palette({0, 10, 100}, 200);
    // Every text measures 30 pixels (24 small), wider than the 20-pixel gap between the labels for
    // 0 and 10.
    in.measure = [](const std::string&, bool small) { return small ? 24 : 30; };
    const TLegendLayout lay = LayoutLegendLabels(in);
    ASSERT_TRUE(lay.twoRows);
    ASSERT_EQ(lay.labels.size(), 3u);
    EXPECT_TRUE(lay.labels[0].up);
    EXPECT_TRUE(lay.labels[0].small);
    EXPECT_EQ(lay.labels[0].Y, 0);
    EXPECT_EQ(lay.labels[0].X, 20);
    EXPECT_FALSE(lay.labels[1].up);
    EXPECT_FALSE(lay.labels[1].small);
    EXPECT_EQ(lay.labels[1].Y, 17);  // two rows: 16 + 1
    EXPECT_EQ(lay.labels[1].X, 40);
    // "100" is right-aligned: 220 − 30 wide − 2 gap gives X = 188.
    EXPECT_EQ(lay.labels[2].X, 20 + 200 - 30 - 2);
    // The timestamps make room for the taller legend.
    EXPECT_EQ(TimestampLegendShift(true, lay.twoRows), 33);
    EXPECT_EQ(TimestampLegendShift(true, false), 28);
    EXPECT_EQ(TimestampLegendShift(false, true), 0);
}

TEST(LegendLayout, ThirdOfACrowdedRunStaysDownAndSmall) {
    // Every label is 20 pixels from the next and 30 wide: up, down-small, up, ...
    TLegendInput in = Palette({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 380);
    // The values 0 to 19 over 380 pixels put each label 20 pixels after the one before it, and
    // every label is 30 pixels wide, so every neighbour pair collides.
    in.measure = [](const std::string&, bool) { return 30; };
    const TLegendLayout lay = LayoutLegendLabels(in);
    EXPECT_TRUE(lay.twoRows);
    // Within each row no two visible labels overlap.
    for (bool row : {true, false}) {
        const TLegendLabelItem* prev = nullptr;
        for (const TLegendLabelItem& l : lay.labels) {
            if (l.up != row) continue;
            if (prev) {
                EXPECT_GE(l.X, prev->X + prev->width) << l.pStr;
            }
            prev = &l;
        }
    }
    ASSERT_GE(lay.labels.size(), 10u);
    // Every label except the last is small. Small labels sit at Y 0 in the upper row and Y 20 in
    // the lower one.
    for (size_t k = 0; k + 1 < lay.labels.size(); ++k) {
        const TLegendLabelItem& l = lay.labels[k];
        EXPECT_TRUE(l.small) << l.pStr;
        EXPECT_EQ(l.Y, l.up ? 0 : 20) << l.pStr;  // small down labels: 19 + 1
    }
    // The last label has no up neighbour after it: full size, right-aligned in the lower row.
    const TLegendLabelItem& last = lay.labels.back();
    EXPECT_EQ(last.pStr, "19");
    EXPECT_FALSE(last.small);
    EXPECT_EQ(last.Y, 17);
    EXPECT_EQ(last.X + last.width, 20 + 380 - 2);
}

// In scaling mode the labels come from fMin to fMax instead of palette values, and convert turns
// each value into the displayed text. Here 0 to 110 over 1100 pixels puts value 10k at X = 30 +
// 100k, and its text shows 20k.
TEST(LegendLayout, ScalingGivesTwelveLabelsInDisplayUnits) {
    TLegendInput in;
    in.scaling = true;
    in.fMin = 0;
    in.fMax = 110;
    in.barWidth = 1100;
    in.offset = 30;
    in.convert = [](double v) { return v * 2; };
    in.measure = Narrow;
    const TLegendLayout lay = LayoutLegendLabels(in);
    // The twelfth label ends past the bar, which hides the label before it.
    ASSERT_EQ(lay.labels.size(), 11u);
    for (size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(lay.labels[k].X, 30 + 100 * int(k));
        EXPECT_EQ(lay.labels[k].pStr, k == 0 ? "0" : std::to_string(20 * k));
    }
    // The label for 110 sits exactly at the bar's end (30 + 1100) and reads "220". The label for
    // 100, "200", is the one hidden.
    EXPECT_EQ(lay.labels[10].X, 30 + 1100);
    EXPECT_EQ(lay.labels[10].pStr, "220");
}

TEST(LegendLayout, PaletteWithEqualEndsPlacesLabelsAtZero) {
    // Three equal values leave a zero range, so no value can be spread across the bar.
    const TLegendLayout lay = LayoutLegendLabels(Palette({5, 5, 5}, 300));
    ASSERT_FALSE(lay.labels.empty());
    for (const TLegendLabelItem& l : lay.labels) {
        EXPECT_GE(l.X, 20);
        EXPECT_LE(l.X + l.width, 20 + 300);
    }
    // All at 0: the first goes up, the last is right-aligned at the bar's end.
    EXPECT_EQ(lay.labels.front().X, 20);
    // The last label "5" is 6 pixels wide, so right-aligning it with the 2-pixel gap puts it at
    // 320 − 6 − 2 = 312.
    EXPECT_EQ(lay.labels.back().X, 20 + 300 - 6 - 2);
}

TEST(LegendGeometry, BandAndBarInClipSpace) {
    // Results are in clip space, with 1 at the top. With one row the band reaches 0.125 below the
    // top and the bar is 0.05 tall.
    const TLegendGeometry one = LegendGeometry(1000, 399, 50, false);
    EXPECT_FLOAT_EQ(one.bgBottom, 1 - 0.125f);
    EXPECT_FLOAT_EQ(one.barTop, 1 - 0.01f);
    EXPECT_FLOAT_EQ(one.barBottom, 1 - 0.06f);
    EXPECT_NEAR(one.barLeft, -1 + 681 * 0.15 / 1000, 1e-6);
    // With two rows the band grows to 0.15. The bar drops by 0.042 at its top and becomes 0.04
    // tall.
    const TLegendGeometry two = LegendGeometry(1000, 399, 50, true);
    EXPECT_FLOAT_EQ(two.bgBottom, 1 - 0.15f);
    EXPECT_FLOAT_EQ(two.barTop, 1 - 0.052f);
    EXPECT_FLOAT_EQ(two.barBottom, 1 - 0.092f);
}

TEST(FrameLists, TimestampsStackAndNeverRepeat) {
    // The frame lists are shared state, so they are cleared first to keep earlier tests from
    // leaking in.
    OverlayFrameLists().Clear();
    AddTimestamp("GFS: 2 m temperature 3/7/2024", 16);
    AddTimestamp("HRRR: reflectivity", 16);
    // A text already in the list is dropped, so three entries remain, not four.
    AddTimestamp("GFS: 2 m temperature 3/7/2024", 16);
    AddTimestamp("NAM: wind", 16);
    const auto& t = OverlayFrameLists().timestamps;
    ASSERT_EQ(t.size(), 3u);
    // Each new timestamp goes 19 pixels below the one before it, with the 16 passed here, and all
    // start at X 7.
    EXPECT_EQ(t[0].Y, 0);
    EXPECT_EQ(t[1].Y, 19);
    EXPECT_EQ(t[2].Y, 38);
    EXPECT_EQ(t[2].pStr, "NAM: wind");
    for (const auto& e : t) EXPECT_EQ(e.X, 7);
    // A point sample keeps the map coordinates it was given as ptx and pty, unchanged.
    AddPointSample("71", 0xFF00FF00u, 0xFFFF0000u, 0, -97.5, 35.25);
    ASSERT_EQ(OverlayFrameLists().samples.size(), 1u);
    EXPECT_EQ(OverlayFrameLists().samples[0].ptx, -97.5);
    EXPECT_EQ(OverlayFrameLists().samples[0].pty, 35.25);
    // Clear empties both the timestamp list and the sample list.
    OverlayFrameLists().Clear();
    EXPECT_TRUE(OverlayFrameLists().timestamps.empty());
    EXPECT_TRUE(OverlayFrameLists().samples.empty());
}

TEST(TimestampText, FormatLetters) {
    const TDateTime t = EncodeDateTime(2024, 3, 7, 15, 5, 9);
    // "mm" means month after a year or day part and minutes after an hour. "nn" is always minutes.
    // An AM/PM marker turns hours into 12-hour form, so 15 becomes 03 and 0 becomes 12, and the
    // marker keeps its case. A quoted letter is copied literally.
    struct Case {
        const char* format;
        TDateTime t;
        const char* text;
    } cases[] = {
        {"M/d/yyyy dddd hh:mm AMPM", t, "3/7/2024 Thursday 03:05 PM"},
        {"yyyy-mm-dd hh:nn:ss", t, "2024-03-07 15:05:09"},
        {"dd mmm yy h:mm", t, "07 Mar 24 15:05"},
        {"mmmm d, yyyy", t, "March 7, 2024"},
        {"h:mm ampm", EncodeDateTime(2024, 3, 7, 0, 30), "12:30 am"},
        {"hh\"h\" ddd", t, "15h Thu"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatDateTimeText(c.format, c.t), c.text) << c.format;
}

// Sets TZ for one test and puts the old value back.
class ZoneScope {
public:
    // Records whether TZ was already set and its value, then calls tzset so local-time conversions
    // use the new zone at once.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the old TZ, or removes it if there was none, and calls tzset again so later code
    // sees the old zone.
    ~ZoneScope() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

// A zone counts as installed when its file exists under /usr/share/zoneinfo.
bool ZoneInstalled(const char* name) { return std::ifstream(std::string("/usr/share/zoneinfo/") + name).good(); }

TEST(TimestampText, ZonesAtTheShownTime) {
    struct Case {
        const char* zone;
        int kind;
        bool showZone;
        bool override;
        TDateTime utc;
        const char* text;
    } cases[] = {
        {"UTC", 1, true, false, EncodeDateTime(2024, 3, 7, 15, 5), "2024-03-07 15:05 UTC"},
        {"UTC", 1, false, false, EncodeDateTime(2024, 3, 7, 15, 5), "2024-03-07 15:05"},
        {"America/Chicago", 1, true, false, EncodeDateTime(2024, 3, 7, 15, 5), "2024-03-07 15:05 UTC"},
        // Half-hour zone.
        {"Asia/Kolkata", 0, true, false, EncodeDateTime(2024, 3, 7, 15, 5), "2024-03-07 20:35 IST"},
        // A loop across the November change: each hour with its own offset.
        {"America/Chicago", 0, true, false, EncodeDateTime(2024, 11, 3, 5, 30), "2024-11-03 00:30 CDT"},
        {"America/Chicago", 0, true, false, EncodeDateTime(2024, 11, 3, 6, 30), "2024-11-03 01:30 CDT"},
        {"America/Chicago", 0, true, false, EncodeDateTime(2024, 11, 3, 7, 30), "2024-11-03 01:30 CST"},
        {"America/Chicago", 0, false, false, EncodeDateTime(2024, 11, 3, 9, 0), "2024-11-03 03:00"},
        // The settings' own offset and name, whatever the system says.
        {"Asia/Kolkata", 0, true, true, EncodeDateTime(2024, 7, 1, 12, 0), "2024-07-01 07:00 EST"},
        {"America/Chicago", 2, true, false, EncodeDateTime(2024, 7, 1, 12, 0), ""},
    };
    for (const Case& c : cases) {
        // UTC needs no zone file. GTEST_SKIP ends the whole test, so any later cases are not run
        // either.
        if (!ZoneInstalled(c.zone) && std::string(c.zone) != "UTC") {
            GTEST_SKIP() << "time zone data for " << c.zone << " is not installed (tzdata)";
        }
        // A fresh scope for each case, undone at the end of the iteration.
        ZoneScope z(c.zone);
        TTimestampStyle s;
        s.kind = c.kind;
        s.format = "yyyy-mm-dd hh:nn";
        s.showZone = c.showZone;
        s.zoneOverride = c.override;
        // These override fields are set for every case but are used only where zoneOverride is
        // true. There, 12:00 UTC at −5 hours gives "07:00 EST", even in Kolkata.
        s.overrideOffsetHours = -5;
        s.overrideName = "EST";
        EXPECT_EQ(FormatTimestamp(s, c.utc), c.text) << c.zone << " " << c.kind;
    }
}

TEST(PaletteGlyphs, ColumnsSpanTheFirstToTheLastValue) {
    // Red at 0 fading to blue at 99: column k shows the value k.
    TColorPalette p;
    TColorMapping a, b;
    // TRGBQuad holds blue, green, red, reserved, so a is pure red and b is pure blue.
    a.color = a.color2 = TRGBQuad{0, 0, 255, 255};  // blue, green, red, reserved
    a.value = 0;
    b.color = b.color2 = TRGBQuad{255, 0, 0, 255};
    b.value = 99;
    p.colors = {a, b};
    const auto row = PaletteGlyphRow(p);
    struct Case {
        int column;
        double value;
    } cases[] = {{0, 0}, {1, 1}, {50, 50}, {98, 98}, {99, 99}};
    for (const Case& c : cases) {
        // Each column must match PaletteColor at the column's value, with the top byte forced to
        // 0xFF.
        EXPECT_EQ(row[size_t(c.column)], 0xFF000000u | (PaletteColor(p.colors, true, c.value) & 0xFFFFFFu)) << c.column;
    }
    EXPECT_EQ(row[0] & 0xFFFFFFu, 0xFF0000u);
    EXPECT_EQ(row[99] & 0xFFFFFFu, 0x0000FFu);
    // Halfway the red falls and the blue rises.
    EXPECT_LT((row[50] >> 16) & 0xFF, 200u);
    EXPECT_GT(row[50] & 0xFF, 60u);
    // A palette of one value: every column shows it; an empty one is black.
    p.colors = {a};
    for (uint32_t c : PaletteGlyphRow(p)) EXPECT_EQ(c & 0xFFFFFFu, 0xFF0000u);
    p.colors.clear();
    // An empty palette yields opaque black in every column.
    for (uint32_t c : PaletteGlyphRow(p)) EXPECT_EQ(c, 0xFF000000u);
}

TEST(LogoPlace, FourCorners) {
    struct Case {
        int corner;
        double x, y;
    } cases[] = {{0, 1280 - 225, 720 - 60}, {1, 1280 - 225, 60}, {2, 225, 60}, {3, 225, 720 - 60}};
    for (const Case& c : cases) {
        const gfx::Vec2 p = LogoPosition(c.corner, 225, 60, 1280, 720);
        EXPECT_EQ(p.x, c.x) << c.corner;
        EXPECT_EQ(p.y, c.y) << c.corner;
    }
}

TEST(MapLines, DrawsThePolylineAndEmptiesTheList) {
    gfx::RecordingDevice d;
    gfx::LineBuilder lines(&d);
    TMapLineInterface l = TMapLineInterface::Create(&lines);
    // With no vertices collected, Draw returns false and no DrawUP call is recorded.
    EXPECT_FALSE(l.Draw());  // nothing collected: nothing drawn
    EXPECT_EQ(d.Count("DrawUP"), 0u);
    l.Width(3);
    l.Color(0xFFFF8000u);
    l.Antialiasing(true);
    for (TFloatPoint p : {TFloatPoint{10, 10, 0}, TFloatPoint{100, 10, 0}, TFloatPoint{100, 80, 0}}) l.Vertex(p);
    // Draw returns true, empties the vertex list, and passes the width and antialias setting on to
    // the LineBuilder.
    EXPECT_TRUE(l.Draw());
    EXPECT_TRUE(l.vertices.empty());
    EXPECT_EQ(lines.Width(), 3);
    EXPECT_TRUE(lines.Antialias());
    ASSERT_GE(d.Count("DrawUP"), 1u);
    // The colour of the line's core vertices.
    bool coloured = false;
    // Looks through the recorded DrawUP calls in custom vertex format, reading their bytes as
    // TCustomVertex, for any vertex with the line's colour.
    for (const auto& c : d.calls) {
        if (c.op != "DrawUP" || c.format != gfx::VertexFormat::Custom) continue;
        const auto* v = reinterpret_cast<const gfx::TCustomVertex*>(c.vertices.data());
        for (size_t k = 0; k < c.vertexCount; ++k) coloured = coloured || v[k].color == 0xFFFF8000u;
    }
    EXPECT_TRUE(coloured);
    // Without a line drawer the vertices are still discarded.
    TMapLineInterface orphan(nullptr);
    orphan.Vertex({1, 2, 0});
    EXPECT_FALSE(orphan.Draw());
    EXPECT_TRUE(orphan.vertices.empty());
}

}  // namespace
