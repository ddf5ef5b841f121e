// City label placement without a window: the table file, candidates (regions, zoom thresholds,
// panel edges), PlaceLabel's collision of drawn rectangles, atlas packing, whole passes over the
// real table and crafted tables (no two drawn ordinary labels overlap), the sprites that follow
// the camera and fade in, and the worker's hand-over of owned sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "geo/citylabels.h"
#include "geo/citylabels_draw.h"
#include "render/render.h"
#include "test_support.h"
#include "tools/geodatamaker/citylabels.h"
#include "view_scale.h"

using namespace nimbrel;

namespace {

constexpr int kCharW = 11, kTextH = 19;

// A stand-in for the label font: every character kCharW wide (UTF-8 sequences count once).
bool FixedMeasure(const std::string& t, int* w, int* h) {
    int chars = 0;
    for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
    *w = chars * kCharW;
    *h = kTextH;
    return chars > 0;
}

struct View {
    Renderer r;
    View(bool globe, int w, int h) {
        r.Globe3D = globe;
        r.SetRenderViewport(w, h);
        r.SetupCamera(false);
    }
    // Looks at (lon, lat) at a scale of dpp x degrees per pixel (the nearest the zoom allows).
    void Look(double lon, double lat, double dpp) { test::LookAt(r, lon, lat, dpp, r.Globe3D); }
    TViewSnapshotPtr Snap() { return r.MakeViewSnapshot(); }
};

TCityLabelTablePtr RealTable() {
    const std::string path = test::BinDir() + "geodata/citylabels.dat";
    return FileExists(path) ? ReadCityLabelFile(path) : nullptr;
}

TFloatRect SpriteRect(const TLabelSprite& s) {
    const double l = s.position.x - s.center.x, t = s.position.y - s.center.y;
    return {l, t + s.src.Height(), l + s.src.Width(), t};  // Top = larger y
}

bool Overlap(const TFloatRect& a, const TFloatRect& b) {
    return a.Left < b.Right && b.Left < a.Right && a.Bottom < b.Top && b.Bottom < a.Top;
}

// The screen rectangles the drawing code puts the labels at (text sprite and dot, united),
// for the ordinary labels only.
std::vector<TFloatRect> DrawnOrdinaryRects(const TCityLabelSet& set, const Renderer& r) {
    std::vector<TFloatRect> rects(set.pLabels.size(), TFloatRect{1e9, -1e9, -1e9, 1e9});
    std::vector<bool> have(set.pLabels.size(), false);
    for (const TLabelSprite& s : BuildLabelSprites(set, r, 1000000, 0, true)) {
        TFloatRect q = s.dot ? TFloatRect{s.position.x - 4, s.position.y + 4, s.position.x + 4, s.position.y - 4} : SpriteRect(s);
        TFloatRect& u = rects[size_t(s.label)];
        u = {std::min(u.Left, q.Left), std::max(u.Top, q.Top), std::max(u.Right, q.Right), std::min(u.Bottom, q.Bottom)};
        have[size_t(s.label)] = true;
    }
    std::vector<TFloatRect> out;
    for (size_t i = 0; i < rects.size(); ++i)
        if (have[i] && !set.bounds[i].priority) out.push_back(rects[i]);
    return out;
}

TCityLabelStyle Style(bool point, int spacing) {
    TCityLabelStyle s;
    s.point = point;
    s.spacing = spacing;
    return s;
}

}  // namespace

// ---------------- table file ----------------

TEST(CityLabelTable, ReadsRecordsConvertsNamesAndCopiesToTheDataFolder) {
    const std::string dir = test::ScratchDir("citylabel_table");
    std::vector<uint8_t> bytes(56 * 3 + 20);  // a torn fourth record at the end
    const TCityLabel recs[3] = {MakeCityLabel("Besan\xe7on", 6.02f, 47.24f, -100), MakeCityLabel("\x8a" "ibenik", 15.9f, 43.7f, 1200),
                                MakeCityLabel("Tab", 1, 2, 5, true)};
    for (int i = 0; i < 3; ++i) EncodeCityLabel(recs[i], bytes.data() + 56 * i);
    ForceDirectories(dir + "program/geodata");
    ASSERT_TRUE(WriteFileAtomic(dir + "program/geodata/citylabels.dat", bytes.data(), bytes.size()));
    TCityLabelTablePtr t = ReadCityLabelFile(dir + "program/geodata/citylabels.dat");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->labels.size(), 3u);
    EXPECT_EQ(t->utf8[0], "Besan\xc3\xa7on");
    EXPECT_EQ(t->upper[0], "BESAN\xc3\x87ON");
    EXPECT_EQ(t->utf8[1], "\xc5\xa0ibenik") << "0x8A is Š in Windows-1252";
    EXPECT_EQ(t->labels[1].population, 1200);
    EXPECT_FLOAT_EQ(t->labels[0].x, 6.02f);
    EXPECT_TRUE(t->labels[2].Priority());
    EXPECT_FALSE(t->labels[0].Priority());
    EXPECT_FALSE(ReadCityLabelFile(dir + "missing.dat"));
    // Copied when missing, an existing copy left alone.
    ASSERT_TRUE(EnsureCityLabels(dir + "program", dir + "data"));
    std::vector<uint8_t> copy;
    ASSERT_TRUE(ReadFileBytes(dir + "data/geodata/citylabels.dat", copy));
    EXPECT_EQ(copy, bytes);
    ASSERT_TRUE(WriteFileAtomic(dir + "data/geodata/citylabels.dat", std::string_view("mine")));
    ASSERT_TRUE(EnsureCityLabels(dir + "program", dir + "data"));
    std::string mine;
    ASSERT_TRUE(ReadFileText(dir + "data/geodata/citylabels.dat", mine));
    EXPECT_EQ(mine, "mine");
    EXPECT_FALSE(EnsureCityLabels(dir + "nothing", dir + "data2"));
}

// ---------------- candidates ----------------

TEST(CityLabelCandidates, RegionFlagBoundsAreStrictAndNeedTheZoom) {
    auto pts = [](double left, double right, double bottom, double top) {
        TViewSamplePoints p{};
        p[4] = {(left + right) / 2, top, 0};
        p[5] = {right, (top + bottom) / 2, 0};
        p[6] = {(left + right) / 2, bottom, 0};
        p[7] = {left, (top + bottom) / 2, 0};
        return p;
    };
    struct Case {
        const char* name;
        double left, right, bottom, top, zpos;
        bool want;
    } cases[] = {
        {"CONUS", -120, -70, 25, 50, 163.4, true},
        {"zoomed out", -120, -70, 25, 50, kLabelRegionZPos, false},
        {"west bound", -129.819045, -70, 25, 50, 163.4, false},
        {"east bound", -120, -62.931356, 25, 50, 163.4, false},
        {"south bound", -120, -70, 23.496778, 50, 163.4, false},
        {"north bound", -120, -70, 25, 52.441603, 163.4, false},
        {"just inside", -129.81904, -62.93136, 23.49678, 52.4416, 163.4, true},
        {"Alaska", -170, -130, 58, 70, 163.4, true},
        {"Alaska east bound", -170, -124.14583588, 58, 70, 163.4, false},
        {"Alaska south bound", -170, -130, 54.041992188, 70, 163.4, false},
        {"Europe", -5, 20, 40, 55, 163.4, false},
    };
    for (const Case& c : cases) EXPECT_EQ(LabelRegionFlag(pts(c.left, c.right, c.bottom, c.top), c.zpos), c.want) << c.name;
}

TEST(CityLabelCandidates, PopulationThresholdAndPriority) {
    const TCityLabel minus500 = MakeCityLabel("T", 0, 0, -500);
    const TCityLabel pop = MakeCityLabel("P", 0, 0, 5000);
    const TCityLabel priority = MakeCityLabel("Q", 0, 0, 10, true);
    struct Case {
        const char* name;
        const TCityLabel* label;
        bool region;
        int filter;
        double dpp;
        bool globe, want;
    } cases[] = {
        {"-500 2D below 0.546", &minus500, false, 100, 0.5459, false, true},
        {"-500 2D at 0.547", &minus500, false, 100, 0.5470, false, false},
        {"-500 3D below 0.672", &minus500, false, 100, 0.6719, true, true},
        {"-500 3D at 0.673", &minus500, false, 100, 0.6730, true, false},
        {"-500 in a region too", &minus500, true, 100, 0.1, false, true},
        {"population outside the regions", &pop, false, 100, 0.001, false, false},
        {"population in a region", &pop, true, 100, 0.001, false, true},
        {"population below the filter", &pop, true, 5001, 0.001, false, false},
        {"population at the filter", &pop, true, 5000, 0.001, false, true},
        {"priority always", &priority, false, 100000, 5, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLabelCandidate(*c.label, c.region, c.filter, c.dpp, c.globe), c.want) << c.name;
}

TEST(CityLabelCandidates, PanelEdgesAndFarSide) {
    View flat(false, 800, 600);
    TViewSnapshotPtr s = flat.Snap();
    struct Case {
        double x, y, z;
        bool want;
    } cases[] = {{0, 300, 1, false}, {400, 0, 1, false}, {0.01, 0.01, 1, true}, {800, 300, 1, false},
                 {400, 600, 1, false}, {799.9, 599.9, 1, true}, {-3, 300, 1, false}};
    for (const Case& c : cases) EXPECT_EQ(LabelPointOnPanel({c.x, c.y, c.z}, *s), c.want) << c.x << "," << c.y;
    View globe(true, 800, 600);
    TViewSnapshotPtr g = globe.Snap();
    EXPECT_TRUE(LabelPointOnPanel({400, 300, 0.99}, *g));
    EXPECT_FALSE(LabelPointOnPanel({400, 300, 1.0}, *g)) << "the far side of the globe";
}

// ---------------- placement ----------------

TEST(CityLabelPlacement, DrawnRectanglesCollideNotJustCorners) {
    // A short label placed first; a long name whose centre and corners all miss it but whose
    // drawn text runs over it must be refused.
    for (bool point : {true, false}) {
        SCOPED_TRACE(point ? "Point" : "Centered");
        TLabelPlacer placer(Style(point, 0), FixedMeasure);
        ASSERT_TRUE(placer.PlaceLabel(0, "AB", false, 300, 200));
        // The long name starts 60 px to the left: its centre lies ~100 px to the right of the
        // short label and its corners far away on both sides.
        const double x = point ? 300 - 60 : 300 + 60;
        EXPECT_FALSE(placer.PlaceLabel(1, "A VERY LONG PLACE NAME", false, x, 202)) << "runs over the short label";
        EXPECT_TRUE(placer.PlaceLabel(2, "A VERY LONG PLACE NAME", false, x, 260)) << "well below it";
        EXPECT_EQ(placer.Ordinary(), 2u);
    }
}

TEST(CityLabelPlacement, SpacingPadsAndPriorityNeverPushesOut) {
    struct Case {
        int spacing;
        double dy;
        bool placed;
    } cases[] = {{0, 29, true}, {0, 27, false}, {15, 44, true}, {15, 42, false}};
    for (const Case& c : cases) {
        // Drawn height h + 9 = 28; padding spacing + 4 around the first.
        TLabelPlacer placer(Style(false, c.spacing), FixedMeasure);
        ASSERT_TRUE(placer.PlaceLabel(0, "ABC", false, 100, 100));
        EXPECT_EQ(placer.PlaceLabel(1, "ABC", false, 100, 100 + c.dy + 4), c.placed) << c.spacing << " " << c.dy;
    }
    TLabelPlacer placer(Style(true, 15), FixedMeasure);
    ASSERT_TRUE(placer.PlaceLabel(0, "PRIORITY", true, 100, 100));
    EXPECT_TRUE(placer.PlaceLabel(1, "ORDINARY", false, 100, 100)) << "a priority label is no obstacle";
    EXPECT_TRUE(placer.PlaceLabel(2, "PRIORITY TOO", true, 101, 100)) << "priority labels are always placed";
    EXPECT_FALSE(placer.PlaceLabel(3, "ORDINARY TWO", false, 101, 100));
    TCityLabelSet set;
    placer.Finish(set);
    EXPECT_EQ(set.pLabels, (std::vector<int>{1, 0, 2})) << "ordinary tier first, then the priority tier";
    EXPECT_EQ(set.texts[0], "ORDINARY");
    EXPECT_FALSE(set.bounds[0].priority);
    EXPECT_TRUE(set.bounds[1].priority);
    EXPECT_EQ(set.bounds[0].rect, (TIntRect{100, 100, 100 + 8 * kCharW, 100 + kTextH}));
}

// ---------------- atlas packing ----------------

TEST(CityLabelAtlas, HeightsRowsAndWidths) {
    struct H {
        int rows, R, want;
    } heights[] = {{11, 31, 512}, {1, 31, 32}, {2, 32, 64}, {0, 31, 0}, {40, 37, 1024}, {8, 128, 1024}};
    for (const H& h : heights) EXPECT_EQ(LabelAtlasHeight(h.rows, h.R), h.want) << h.rows << " x " << h.R;
    EXPECT_EQ(LabelRowHeight(13), 31);

    // Widths 500, 400, 300, 200, 100 (+18 each): row 0 = 518 + 418, then 318 + 218 + 118 ...
    TCityLabelSet set;
    const int widths[] = {100, 500, 300, 400, 200, 1200};
    for (int i = 0; i < 6; ++i) {
        set.pLabels.push_back(i);
        TLabelBoundTest b;
        b.rect = {0, 0, widths[i], 13};
        set.bounds.push_back(b);
        set.texts.push_back("t" + std::to_string(i));
    }
    PackLabelAtlas(set);
    ASSERT_EQ(set.pLabels.size(), 6u);
    struct Want {
        int label, x, row;
    } want[] = {{5, 0, 0}, {1, 0, 1}, {3, 518, 1}, {2, 0, 2}, {4, 318, 2}, {0, 536, 2}};
    for (const Want& w : want) {
        const size_t i = size_t(std::find(set.pLabels.begin(), set.pLabels.end(), w.label) - set.pLabels.begin());
        ASSERT_LT(i, set.pLabels.size());
        EXPECT_TRUE(set.bounds[i].drawn);
        EXPECT_EQ(set.bounds[i].dPt, (TIntPoint{w.x, w.row})) << "label " << w.label;
        const int R = 31, X = w.x, wd = widths[w.label];
        EXPECT_EQ(set.bounds[i].srcRect, (TIntRect{X + 8, w.row * R + 9, X + 9 + wd + 8, w.row * R + 9 + 13 + 9}));
        EXPECT_LE(set.bounds[i].srcRect.Bottom, (w.row + 1) * R) << "a rectangle stays inside its own row";
    }
    EXPECT_EQ(set.rows, 3);

    // Eleven full rows of height 31 → 341 px, stored as 512; rows below 1024 px are left out.
    for (int labels : {11, 40}) {
        TCityLabelSet s;
        for (int i = 0; i < labels; ++i) {
            s.pLabels.push_back(i);
            TLabelBoundTest b;
            b.rect = {0, 0, 1000, 13};
            s.bounds.push_back(b);
            s.texts.push_back("x");
        }
        PackLabelAtlas(s);
        if (labels == 11) {
            EXPECT_EQ(s.rows, 11);
            EXPECT_EQ(LabelAtlasHeight(s.rows, LabelRowHeight(s.textHeight)), 512);
        } else {
            EXPECT_EQ(s.rows, 1024 / 31);
            EXPECT_EQ(s.pLabels.size(), size_t(1024 / 31)) << "labels of rows below the texture are dropped";
            for (const TLabelBoundTest& b : s.bounds) EXPECT_LE(b.srcRect.Bottom, 1024);
        }
    }
}

// ---------------- whole passes ----------------

namespace {

struct PassView {
    const char* name;
    bool globe;
    double lon, lat, dpp;
};
const PassView kViews[] = {
    // The whole world across the 1280 px panel (0.28°/px): the biggest places show.
    {"world", false, 0, 10, 0.27},       {"CONUS", false, -97, 38, 0.045}, {"Northeast 1", false, -74, 41.5, 0.012},
    {"Northeast 2", false, -73.5, 41, 0.004}, {"Northeast 3", false, -71.5, 42.3, 0.0015}, {"globe world", true, -40, 20, 0.34},
    {"globe eastern US", true, -82, 40, 0.06},
};

void ExpectNoOverlap(const TCityLabelTablePtr& table, size_t minPlaced) {
    for (const PassView& pv : kViews)
        for (bool point : {true, false})
            for (int spacing : {0, 15}) {
                SCOPED_TRACE(std::string(pv.name) + (point ? " Point" : " Centered") + " spacing " + std::to_string(spacing));
                View v(pv.globe, 1280, 800);
                v.Look(pv.lon, pv.lat, pv.dpp);
                auto set = RunLabelPass(table, *v.Snap(), Style(point, spacing), FixedMeasure, {});
                ASSERT_TRUE(set);
                const std::vector<TFloatRect> rects = DrawnOrdinaryRects(*set, v.r);
                EXPECT_GE(rects.size(), minPlaced);
                for (size_t i = 0; i < rects.size(); ++i)
                    for (size_t j = i + 1; j < rects.size(); ++j)
                        ASSERT_FALSE(Overlap(rects[i], rects[j]))
                            << "labels " << table->utf8[size_t(set->pLabels[i])] << " and " << table->utf8[size_t(set->pLabels[j])];
            }
}

}  // namespace

TEST(CityLabelPass, RealTableNoTwoDrawnLabelsOverlap) {
    TCityLabelTablePtr t = RealTable();
    if (!t) GTEST_SKIP() << "geodata/citylabels.dat not built (libmagics++-data missing); skipped";
    ExpectNoOverlap(t, 3);
}

TEST(CityLabelPass, CraftedNearCoincidentAndCrossShapedPlacesNeverOverlap) {
    // Clusters of places a fraction of a pixel to a few pixels apart, and crosses of long and
    // short names, over the Northeast and the CONUS, with both kinds of records.
    std::vector<geodata::PopulatedPlace> places;
    int n = 0;
    for (double lon = -80; lon <= -68; lon += 0.9)
        for (double lat = 38; lat <= 46; lat += 0.7) {
            for (int k = 0; k < 4; ++k)
                places.push_back({"Near" + std::to_string(n++), lon + k * 0.0004, lat + k * 0.0003, 1000 + n, 10 - (n % 11)});
            // A cross: a long name with short ones on its text line and around its centre.
            places.push_back({"Cross Shaped Long Name " + std::to_string(n++), lon + 0.3, lat + 0.3, 500 + n, n % 11});
            for (int k = -2; k <= 2; ++k)
                places.push_back({"X" + std::to_string(n++), lon + 0.3 + k * 0.02, lat + 0.3 + (k % 2) * 0.01, 400 + n, n % 11});
        }
    const TCityLabelTablePtr t = MakeCityLabelTable(geodata::MakeCityLabelRecords(places));
    ExpectNoOverlap(t, 1);
}

TEST(CityLabelPass, TheMorePopulousOfTwoClosePlacesIsDrawn) {
    View v(false, 1280, 800);
    v.Look(-97, 38, 0.02);
    const double px = std::fabs(v.r.MapScale.x);
    for (bool smallFirstInSource : {true, false}) {
        std::vector<geodata::PopulatedPlace> places = {{"Smalltown", -97, 38, 20000, 8}, {"Bigcity", -97 + 3 * px, 38, 900000, 8}};
        if (!smallFirstInSource) std::swap(places[0], places[1]);
        const TCityLabelTablePtr t = MakeCityLabelTable(geodata::MakeCityLabelRecords(places));
        auto set = RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, {});
        ASSERT_EQ(set->pLabels.size(), 1u);
        EXPECT_EQ(t->utf8[size_t(set->pLabels[0])], "Bigcity");
        EXPECT_EQ(set->texts[0], "BIGCITY") << "Capital Case";
    }
}

TEST(CityLabelPass, MoreLabelsAsTheViewZoomsInAndOnlyInsideTheRegionByPopulation) {
    TCityLabelTablePtr t = RealTable();
    if (!t) GTEST_SKIP() << "geodata/citylabels.dat not built; skipped";
    View v(false, 1280, 800);
    size_t last = 0;
    for (double dpp : {0.3, 0.1, 0.03}) {
        v.Look(-97, 38, dpp);
        auto set = RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, {});
        EXPECT_GT(set->pLabels.size(), last) << dpp;
        last = set->pLabels.size();
        for (const TLabelBoundTest& b : set->bounds) EXPECT_TRUE(b.newLabel);
    }
    // Kept labels do not fade in again.
    auto first = RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, {});
    std::vector<int> shown = first->pLabels;
    std::sort(shown.begin(), shown.end());
    auto again = RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, shown);
    for (const TLabelBoundTest& b : again->bounds) EXPECT_FALSE(b.newLabel);
    // Over Europe at a close zoom only threshold records are candidates.
    v.Look(2.35, 48.86, 0.01);
    auto europe = RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, {});
    ASSERT_FALSE(europe->Empty());
    for (int i : europe->pLabels) EXPECT_LT(t->labels[size_t(i)].population, 0);
    // An empty view (mid-Pacific) gives an empty set.
    v.Look(-140, -30, 0.01);
    EXPECT_TRUE(RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, {})->Empty());
}

// ---------------- sprites ----------------

TEST(CityLabelSprites, FollowThePanAndFadeIn) {
    View v(false, 1280, 800);
    v.Look(-97, 38, 0.02);
    std::vector<geodata::PopulatedPlace> places;
    for (int i = 0; i < 20; ++i) places.push_back({"Place" + std::to_string(i), -104 + i * 0.7, 34 + (i % 5) * 1.5, 1000 * i, 5});
    const TCityLabelTablePtr t = MakeCityLabelTable(geodata::MakeCityLabelRecords(places));
    auto set = RunLabelPass(t, *v.Snap(), Style(true, 15), FixedMeasure, {});
    ASSERT_GE(set->pLabels.size(), 5u);
    set->bounds[0].newLabel = false;  // one label kept from the previous set
    const std::vector<TLabelSprite> before = BuildLabelSprites(*set, v.r, 10000, 0, true);
    // Panning the map 100 px to the left (the camera moves right) moves every sprite with it.
    v.r.MapCamera.X += 100 * std::fabs(v.r.MapScale.x);
    v.r.SetupCamera(false);
    const std::vector<TLabelSprite> after = BuildLabelSprites(*set, v.r, 10000, 0, true);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_NEAR(after[i].position.x - before[i].position.x, -100, 0.01);
        EXPECT_NEAR(after[i].position.y, before[i].position.y, 0.01);
    }
    // "Point": dot centred (4, 4) at the place in the label colour, text starting 7 px right.
    ASSERT_TRUE(before[0].dot);
    EXPECT_EQ(before[0].center.x, 4);
    EXPECT_EQ(before[1].center.x, -7);
    EXPECT_EQ(before[1].center.y, (set->bounds[0].srcRect.Bottom - set->bounds[0].srcRect.Top) / 2.0);
    // Fade with an injected clock: new labels 0 → 255 over 255 ms, kept labels at once.
    struct Case {
        int64_t t;
        uint32_t alphaNew;
    } cases[] = {{0, 0}, {100, 100}, {255, 255}, {1000, 255}};
    for (const Case& c : cases) {
        const auto s = BuildLabelSprites(*set, v.r, 5000 + c.t, 5000, true);
        EXPECT_EQ(s[1].tint >> 24, 255u) << "kept label at " << c.t;
        EXPECT_EQ(s[3].tint >> 24, c.alphaNew) << "new label at " << c.t;
        EXPECT_EQ(s[2].tint >> 24, c.alphaNew) << "its dot";
        EXPECT_EQ(s[2].tint & 0xFFFFFF, 0xFFFFFFu) << "the dot in the label colour";
    }
    // "Centered": the sprite's middle on the place, no dot.
    auto centred = RunLabelPass(t, *v.Snap(), Style(false, 15), FixedMeasure, {});
    const auto cs = BuildLabelSprites(*centred, v.r, 10000, 0, true);
    ASSERT_FALSE(cs.empty());
    EXPECT_FALSE(cs[0].dot);
    EXPECT_EQ(cs[0].center.x, cs[0].src.Width() / 2);
}

// The flat map panned east across the antimeridian: places on both sides are placed and drawn
// where the map shows them (west of 180° left of the centre, the western hemisphere's right of
// it), and stay with the map while it pans on.
TEST(CityLabelSprites, PlacesAcrossTheAntimeridianShowOnBothSides) {
    View v(false, 1280, 800);
    v.Look(182, 64, 0.02);
    const double dpp = std::fabs(v.r.MapScale.x);
    const std::vector<geodata::PopulatedPlace> places = {{"Anadyr", 177.5, 64.7, 13000, 3}, {"Nome", -165.4, 64.5, 3800, 3},
                                                         {"Egvekinot", -179.1, 66.3, 2000, 3}};
    const TCityLabelTablePtr t = MakeCityLabelTable(geodata::MakeCityLabelRecords(places));
    auto set = RunLabelPass(t, *v.Snap(), Style(true, 0), FixedMeasure, {});
    ASSERT_EQ(set->pLabels.size(), 3u);
    auto expectAt = [&](const std::vector<TLabelSprite>& sprites, double cameraX) {
        for (const TLabelSprite& s : sprites) {
            const TCityLabel& c = t->labels[size_t(set->pLabels[size_t(s.label)])];
            const double shown = c.x < 0 ? c.x + 360 : c.x;  // its place east of 180°
            EXPECT_NEAR(s.position.x, 640 + (shown - cameraX) / dpp, 1.0) << t->utf8[size_t(set->pLabels[size_t(s.label)])];
        }
    };
    expectAt(BuildLabelSprites(*set, v.r, 10000, 0, true), 182);
    v.r.MapCamera.X += 3;
    v.r.SetupCamera(false);
    v.r.UpdateViewMetrics();
    expectAt(BuildLabelSprites(*set, v.r, 10000, 0, true), 185);
    EXPECT_DOUBLE_EQ(LabelWrapOffset(-170, 185, false), 360);
    EXPECT_DOUBLE_EQ(LabelWrapOffset(-170, -120, false), 0);
    EXPECT_DOUBLE_EQ(LabelWrapOffset(170, -185, false), -360);
    EXPECT_DOUBLE_EQ(LabelWrapOffset(-170, 185, true), 0) << "the globe has no copies";
}

// ---------------- the worker ----------------

namespace {

struct WorkerRig {
    ManualDispatcher ui;
    View v{false, 1280, 800};
    int wakes = 0;
    std::unique_ptr<TMapLabel> worker;

    explicit WorkerRig(TCityLabelTablePtr t, int periodMs) {
        ui.AdoptCurrentThread();
        SetUiDispatcher(&ui);
        worker = std::make_unique<TMapLabel>(std::move(t), v.r.PublishedView, [this] { ++wakes; });
        worker->periodMs = periodMs;
        worker->measureOverride = FixedMeasure;
    }
    ~WorkerRig() {
        worker->Stop();
        ui.RunPending();
        SetUiDispatcher(nullptr);
    }
    void Publish() { v.r.PublishedView.Publish(v.Snap()); }
    std::unique_ptr<TCityLabelSet> WaitSet(int ms = 5000) {
        ui.RunUntil([&] { return worker->HasFinished(); }, std::chrono::milliseconds(ms));
        return worker->TakeFinished();
    }
};

}  // namespace

TEST(CityLabelWorker, PassesFollowTheRestingCameraAndWaitForTheHandOver) {
    TCityLabelTablePtr t = RealTable();
    if (!t) GTEST_SKIP() << "geodata/citylabels.dat not built; skipped";
    WorkerRig rig(t, 500);
    rig.v.Look(-97, 38, 0.3);
    rig.Publish();
    rig.worker->Start();
    auto first = rig.WaitSet();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Empty());
    rig.ui.RunPending();
    EXPECT_GE(rig.wakes, 1) << "a finished pass wakes the renderer";
    // The camera rests: no further pass.
    const uint64_t passes = rig.worker->Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(rig.worker->Passes(), passes);
    // Zoomed in: the next set holds the smaller places too.
    rig.v.Look(-97, 38, 0.03);
    rig.Publish();
    auto second = rig.WaitSet();
    ASSERT_TRUE(second);
    EXPECT_GT(second->pLabels.size(), first->pLabels.size());
    bool byPopulation = false;
    for (int i : second->pLabels) byPopulation |= t->labels[size_t(i)].population >= 0;
    EXPECT_EQ(byPopulation, second->camera.ZPos < kLabelRegionZPos) << "inside the CONUS region places come by population";
    // A finished set not taken yet blocks the next pass.
    rig.v.Look(-90, 40, 0.05);
    rig.Publish();
    ASSERT_TRUE(rig.ui.RunUntil([&] { return rig.worker->HasFinished(); }, std::chrono::milliseconds(5000)));
    const uint64_t waiting = rig.worker->Passes();
    rig.v.Look(-80, 40, 0.05);
    rig.Publish();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(rig.worker->Passes(), waiting) << "no pass while the previous set waits";
    ASSERT_TRUE(rig.worker->TakeFinished());
    auto next = rig.WaitSet();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->camera.X, rig.v.r.MapCamera.X);
    // Zoomed out over the empty Pacific: an empty set is handed over, not nothing.
    rig.v.Look(-140, -30, 0.01);
    rig.Publish();
    auto empty = rig.WaitSet();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Empty());
    // Changed settings or LabelsDirty force a pass with the camera at rest.
    TCityLabelStyle s;
    s.spacing = 40;
    rig.worker->SetStyle(s);
    auto restyled = rig.WaitSet();
    ASSERT_TRUE(restyled);
    EXPECT_EQ(restyled->style.spacing, 40);
    rig.worker->MarkDirty();
    EXPECT_TRUE(rig.WaitSet());
}

TEST(CityLabelWorker, HandOverWithACameraMovingEveryFrame) {
    // Runs under ThreadSanitizer with the geo label: the UI thread publishes a new view every
    // few milliseconds and takes sets while the worker places.
    TCityLabelTablePtr t = RealTable();
    if (!t) {
        std::vector<geodata::PopulatedPlace> places;
        for (int i = 0; i < 400; ++i) places.push_back({"P" + std::to_string(i), -120 + (i % 40), 30 + i / 40.0, i * 100, i % 11});
        t = MakeCityLabelTable(geodata::MakeCityLabelRecords(places));
    }
    WorkerRig rig(t, 5);
    rig.v.Look(-97, 38, 0.05);
    rig.Publish();
    rig.worker->Start();
    int taken = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    uint64_t lastPass = 0;
    while (std::chrono::steady_clock::now() < end) {
        rig.v.r.MapCamera.X += 0.01;
        rig.v.r.SetupCamera(false);
        rig.Publish();
        rig.ui.RunPending();
        if (auto set = rig.worker->TakeFinished()) {
            ++taken;
            EXPECT_GT(set->pass, lastPass) << "sets arrive in order, each once";
            lastPass = set->pass;
            for (size_t i = 0; i < set->pLabels.size(); ++i) EXPECT_TRUE(set->bounds[i].drawn);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    rig.worker->Stop();
    EXPECT_GE(taken, 5);
    EXPECT_EQ(rig.worker->Passes(), uint64_t(taken) + (rig.worker->HasFinished() ? 1 : 0));
}
