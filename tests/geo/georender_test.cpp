// Line tiles without a GPU: the tile grid and its neighbourhood, the style rules, clipping and
// the geometry one tile gets from small in-memory layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <memory>

#include "geo/georender.h"
#include "tools/imagemaker/images.h"

using namespace nimbrel;

namespace {

// Builds a style marked global with the given colour and line width. Every other field keeps its
// default, so tests set border, polymode, thresholds and filter on the returned value.
TMapShapefileStyle Style(TShapefileRGBA colour, float width = 1.5f) {
    TMapShapefileStyle s;
    s.global = true;
    s.color = colour;
    s.width = width;
    return s;
}

// Flattens the parts into one vertex list and records where each part starts in `parts`. For
// example, parts of 2 and 3 points give parts {0, 2} and 5 vertices, while the extents grow to
// hold every vertex.
TMapShapefileShape Shape(std::vector<std::vector<TFloatPoint>> parts) {
    TMapShapefileShape s;
    // Index 0 is the only style the Layer helper installs.
    s.styleIdx = 0;
    s.parts.clear();
    // The rect is in Left, Top, Right, Bottom order and starts inverted, so the first vertex sets
    // all four sides through the min/max below.
    s.extents = {1e9, -1e9, -1e9, 1e9};
    for (const auto& p : parts) {
        s.parts.push_back(int(s.vertices.size()));
        for (const TFloatPoint& q : p) {
            s.vertices.push_back(q);
            s.extents.Left = std::min(s.extents.Left, q.X);
            s.extents.Right = std::max(s.extents.Right, q.X);
            s.extents.Bottom = std::min(s.extents.Bottom, q.Y);
            s.extents.Top = std::max(s.extents.Top, q.Y);
        }
    }
    s.partCount = int(parts.size());
    return s;
}

// Wraps the shapes in a layer that is already marked ready, with exactly one style. The path is
// the key TGeoLayerSwitches matches against. The tests pass 3 for line layers and 5 for filled
// polygon layers.
ShapefileLayerPtr Layer(int type, TMapShapefileStyle style, std::vector<TMapShapefileShape> shapes,
                        std::string path = "/test/layer.shp") {
    auto l = std::make_shared<TMapShapefile>();
    l->nShapeType = type;
    l->ready = true;
    l->path = std::move(path);
    l->styles = {std::move(style)};
    l->shapes = std::move(shapes);
    return l;
}

TGeoTileGeometry Build(const TFloatRect& rect, const std::vector<ShapefileLayerPtr>& layers, TTileBuildOptions opt = {}) {
    // Tests that leave fw at 0 get the tile's width, so a 10° tile builds with fw 10.
    if (opt.fw == 0) opt.fw = rect.Right - rect.Left;
    render::TPolygonTessellatorVB tess;
    // The stop flag is never raised here; AStopRequestEndsTheBuild calls BuildTileGeometry
    // directly to test a raised one.
    std::atomic<bool> stop{false};
    TGeoTileGeometry g;
    BuildTileGeometry(rect, opt, layers, tess, stop, g);
    return g;
}

// Area covered by the filled shape's triangles (list and strip).
double FilledArea(const render::TGeoTileShapeVBArray& s) {
    // Half the absolute cross product, so the area does not depend on the triangle's winding.
    auto tri = [&](uint32_t a, uint32_t b, uint32_t c) {
        const auto &p = s.vbData[a], &q = s.vbData[b], &r = s.vbData[c];
        return std::fabs((q.x - p.x) * (r.y - p.y) - (r.x - p.x) * (q.y - p.y)) / 2;
    };
    double area = 0;
    // The list buffer holds independent triangles, one per three indices.
    for (size_t i = 0; i + 2 < s.ivb1Data.size(); i += 3) area += tri(s.ivb1Data[i], s.ivb1Data[i + 1], s.ivb1Data[i + 2]);
    // The strip buffer makes a triangle from every window of three consecutive indices, so 5
    // indices give 3 triangles.
    for (size_t i = 0; i + 2 < s.ivb2Data.size(); ++i) area += tri(s.ivb2Data[i], s.ivb2Data[i + 1], s.ivb2Data[i + 2]);
    return area;
}

// Edges count as inside, so points lying exactly on a tile border pass.
bool Contains(const TFloatRect& r, double lon, double lat) {
    return lon >= r.Left && lon <= r.Right && lat >= r.Bottom && lat <= r.Top;
}

}  // namespace

// ---------------- tile grid ----------------

struct GridCase {
    const char* name;
    bool globe;
    double degreesPerPixel;
    // Expected tile degrees and the frame width derived from them. In every case fw is 0.85 times
    // the tile degrees.
    double tileDegrees, fw;
    // Expected column and row counts. They match 360 / fw and 180 / fw rounded up, e.g. 360 /
    // 10.0096 ≈ 35.96 gives 36.
    int C, R;
};

TEST(TileGrid, SizeFromTheViewScale) {
    // Both flat cases give 1177.6 times the scale, and the negative scale gives the same as the
    // positive one. The globe rule gives a different size for its scale.
    const GridCase cases[] = {
        {"flat 0.01 deg/px", false, 0.01, 11.776, 10.0096, 36, 18},
        {"flat, negative scale", false, -0.01, 11.776, 10.0096, 36, 18},
        {"flat 0.004 deg/px", false, 0.004, 4.7104, 4.00384, 90, 45},
        {"globe 0.02 deg/px", true, 0.02, 10.166666, 8.6416664, 42, 21},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double td = TileDegrees(c.globe, c.degreesPerPixel);
        EXPECT_NEAR(td, c.tileDegrees, 1e-5);
        // The tile size must survive a round trip through float unchanged.
        EXPECT_EQ(td, double(float(td))) << "single precision";
        const TTileGrid g = MakeTileGrid(kTileFrameFactor * td);
        EXPECT_NEAR(g.fw, c.fw, 1e-5);
        EXPECT_EQ(g.C, c.C);
        EXPECT_EQ(g.R, c.R);
    }
    // A whole quotient is used as it is.
    EXPECT_EQ(MakeTileGrid(10).C, 36);
    EXPECT_EQ(MakeTileGrid(10).R, 18);
}

TEST(TileGrid, RowsCoverThePoles) {
    // These include widths that do not divide 180. For 7.3 there are 25 rows, and the last one
    // starts at 85.2 and stops at 90.
    for (double fw : {10.0096, 10.0, 7.3, 45.0}) {
        SCOPED_TRACE(fw);
        const TTileGrid g = MakeTileGrid(fw);
        EXPECT_DOUBLE_EQ(TileRect(g, 0).Bottom, -90) << "row 0 starts at the south pole";
        for (int row = 0; row < g.R; ++row) {
            const TFloatRect r = TileRect(g, row * g.C);
            // Row r starts at r · fw − 90 with no gap or overlap.
            EXPECT_NEAR(r.Bottom, row * fw - 90, 1e-9);
            // The last row is cut at the pole rather than running past it.
            EXPECT_LE(r.Top, 90);
            EXPECT_GT(r.Top, r.Bottom);
            if (row + 1 < g.R) {
                EXPECT_NEAR(TileRect(g, (row + 1) * g.C).Bottom, r.Top, 1e-9) << "rows meet";
            }
        }
        EXPECT_DOUBLE_EQ(TileRect(g, (g.R - 1) * g.C).Top, 90) << "the last row reaches the north pole";
        // Every column of the last row is a tile (the polar cap is covered all round).
        for (int col = 0; col < g.C; ++col) EXPECT_DOUBLE_EQ(TileRect(g, (g.R - 1) * g.C + col).Top, 90);
        // The last column may run past 180: with fw 10.0096 its right edge is 36 · 10.0096 − 180 =
        // 180.3456.
        EXPECT_NEAR(TileRect(g, g.C - 1).Right, (g.C) * fw - 180, 1e-9);
    }
}

TEST(TileGrid, TheCentreTileHoldsTheCentre) {
    const TTileGrid g = MakeTileGrid(10.0096);
    const TFloatPoint centres[] = {{0, 0},    {-100, 49},    {179.9, 60}, {-179.9, -60}, {10, 85},
                                   {10, 89.99}, {10, -89.99}, {-180, 0},   {200, 10},    {-97.5, 38.5}};
    for (const TFloatPoint& c : centres) {
        SCOPED_TRACE(testing::Message() << c.X << ", " << c.Y);
        // Index 0 of the neighbourhood is the tile under the point itself.
        const auto ids = TileNeighbourhood(g, c);
        ASSERT_GE(ids[0], 0);
        const TFloatRect r = TileRect(g, ids[0]);
        // For example, 200 becomes 200 − 1 · 360 = −160, and −180 stays −180.
        const double lon = c.X - std::floor((c.X + 180) / 360) * 360;  // into −180 … 180
        EXPECT_TRUE(Contains(r, lon, c.Y)) << "tile " << ids[0] << " [" << r.Left << ", " << r.Right << "] × ["
                                           << r.Bottom << ", " << r.Top << "]";
        // TileIdAt is given the raw longitude, so it must do its own wrapping to agree.
        EXPECT_EQ(ids[0], TileIdAt(g, c.X, c.Y));
        for (int k = 0; k < kNeighbourhoodSize; ++k) {
            // A negative id marks a neighbour that does not exist.
            if (ids[size_t(k)] < 0) continue;
            EXPECT_LT(ids[size_t(k)], g.C * g.R);
            for (int j = 0; j < k; ++j) EXPECT_NE(ids[size_t(j)], ids[size_t(k)]) << "ids are unique";
        }
    }
}

TEST(TileGrid, NeighboursWrapAcrossTheAntimeridianAndStopAtThePoles) {
    const TTileGrid g = MakeTileGrid(10.0096);
    struct Case {
        const char* name;
        TFloatPoint centre;
        // The indices used below: 2 south, 4 west, 5 east, 7 north, 8 north-east and 17 two
        // columns east.
        int k;            // index in the neighbourhood
        double lon, lat;  // a point that tile must hold
    };
    const Case cases[] = {
        {"east of 179.9 is the first column", {179.9, 60}, 5, -175, 60},
        {"north-east of 179.9", {179.9, 60}, 8, -175, 68},
        {"west of -179.9 is the last column", {-179.9, -30}, 4, 175, -30},
        {"two east of 175", {175, 0}, 17, -165, 0},
        {"south of 85 N", {10, 85}, 2, 10, 75},
        {"north of 75 N reaches the pole", {10, 75}, 7, 10, 89.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = TileNeighbourhood(g, c.centre);
        ASSERT_GE(ids[size_t(c.k)], 0);
        EXPECT_TRUE(Contains(TileRect(g, ids[size_t(c.k)]), c.lon, c.lat));
    }
    // Rows beyond the poles are dropped, not folded onto other rows.
    const auto north = TileNeighbourhood(g, {10, 85});
    // In this test's grid the last row is 17, so every neighbour in the rows above it is −1.
    for (int k : {6, 7, 8, 18, 19, 20, 21, 22, 23, 24}) EXPECT_EQ(north[size_t(k)], -1) << k;
    const auto south = TileNeighbourhood(g, {10, -85});
    EXPECT_GE(south[0], 0);
    // −85 lies in row 0, so every neighbour index south of it must be −1.
    EXPECT_LT(south[0], g.C) << "row 0 is a real row";
    for (int k : {1, 2, 3, 9, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(south[size_t(k)], -1) << k;
    // A grid of four columns repeats columns: repeated ids are dropped.
    const auto wide = TileNeighbourhood(MakeTileGrid(90), {0, 0});
    int valid = 0;
    for (int id : wide) valid += id >= 0;
    EXPECT_EQ(valid, 8);  // 4 columns × 2 rows
}

// ---------------- rules ----------------

TEST(TileRules, Thresholds) {
    struct Case {
        double t1, t2, fw;
        bool drawn;
    };
    // Only a negative threshold turns a limit off; 0 counts as a limit. A drawn tile needs fw
    // below t1 and at least t2. The case with both thresholds at 10 is drawn, although t1 = 10
    // alone is not.
    const Case cases[] = {
        {-1, -1, 10, true},  {20, -1, 10, true},  {10, -1, 10, false}, {5, -1, 10, false},
        {-1, 5, 10, true},   {-1, 12, 10, false}, {20, 5, 10, true},   {8, 5, 10, false},
        {10, 10, 10, true},  {0, -1, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThresholdsAllow(c.t1, c.t2, c.fw), c.drawn) << "t1 " << c.t1 << " t2 " << c.t2 << " fw " << c.fw;
}

TEST(TileRules, SimplificationDistanceAndRasterAlpha) {
    // A positive style filter gives fw / filter. Without one, the divisor is 245 plus the
    // resolution adjustment, giving 245, 200 or 345 here.
    EXPECT_DOUBLE_EQ(SimplifyDistance(10, 300, 0), 10.0 / 300);
    EXPECT_DOUBLE_EQ(SimplifyDistance(10, 300, 50), 10.0 / 300) << "a style filter ignores the adjustment";
    EXPECT_DOUBLE_EQ(SimplifyDistance(10, -1, 0), 10.0 / 245);
    EXPECT_DOUBLE_EQ(SimplifyDistance(10, 0, -45), 10.0 / 200);
    EXPECT_DOUBLE_EQ(SimplifyDistance(10, -1, 100), 10.0 / 345);
    // Input and remapped alpha pairs. The 20 → 77 pair is checked again on a built tile in
    // OutlinedFillAndLayerCommands.
    const std::pair<int, int> alphas[] = {{20, 77}, {0, 0}, {49, 188}, {50, 204}, {51, 204}, {128, 224}, {255, 255}};
    for (auto [in, out] : alphas) EXPECT_EQ(int(RasterAlpha(uint8_t(in))), out) << in;
}

TEST(TileRules, ShapeVisibility) {
    const TFloatRect tile{0, 10, 10, 0};
    auto layer = Layer(3, Style({255, 0, 0, 255}), {Shape({{{-5, 5}, {5, 5}}})}, "/data/geodata/roads.shp");
    const auto& shape = layer->shapes[0];
    TGeoLayerSwitches none;
    // Switches are keyed by the layer's path; a layer that is missing from the map is drawn.
    TGeoLayerSwitches off{{{"/data/geodata/roads.shp", false}}};
    TGeoLayerSwitches on{{{"/data/geodata/roads.shp", true}}};
    EXPECT_TRUE(ShapeVisibleInTile(*layer, shape, tile, 10, none));
    EXPECT_FALSE(ShapeVisibleInTile(*layer, shape, tile, 10, off));
    EXPECT_TRUE(ShapeVisibleInTile(*layer, shape, tile, 10, on));
    // The shape's extents reach x = 5, exactly the tile's left edge, and touching counts as
    // visible.
    EXPECT_TRUE(ShapeVisibleInTile(*layer, shape, {5, 10, 15, 5}, 10, none)) << "extents touch the edge";
    // Here the tile starts at 5.5, past the shape's right edge and top at 5.
    EXPECT_FALSE(ShapeVisibleInTile(*layer, shape, {5.5, 10, 15, 5.5}, 10, none));
    auto small = Layer(3, [] {
        auto s = Style({255, 0, 0, 255});
        s.threshold1 = 5;
        return s;
    }(), {Shape({{{-5, 5}, {5, 5}}})});
    // The fourth argument is fw: 10 is not below threshold 1 (5), while 4 is.
    EXPECT_FALSE(ShapeVisibleInTile(*small, small->shapes[0], tile, 10, none)) << "tile wider than threshold 1";
    EXPECT_TRUE(ShapeVisibleInTile(*small, small->shapes[0], tile, 4, none));
}

// ---------------- clipping ----------------

TEST(TileClip, CohenSutherland) {
    const TFloatRect r{0, 10, 10, 0};
    struct Case {
        const char* name;
        TFloatPoint a, b;
        bool kept;
        TFloatPoint ca, cb;
    };
    const Case cases[] = {
        {"inside", {1, 1}, {9, 9}, true, {1, 1}, {9, 9}},
        {"across the north-west corner", {-2, 7}, {4, 13}, true, {0, 9}, {1, 10}},
        {"past the corner", {-2, 9}, {2, 13}, false, {}, {}},
        {"through the tile", {-5, 5}, {15, 5}, true, {0, 5}, {10, 5}},
        {"diagonal corner to corner", {-1, -1}, {11, 11}, true, {0, 0}, {10, 10}},
        {"on the left edge", {0, -3}, {0, 3}, true, {0, 0}, {0, 3}},
        {"outside", {11, 0}, {12, 10}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFloatPoint a = c.a, b = c.b;
        // ClipSegment moves a and b onto the clipped ends in place and returns whether anything is
        // left.
        ASSERT_EQ(ClipSegment(r, a, b), c.kept);
        if (!c.kept) continue;
        EXPECT_NEAR(a.X, c.ca.X, 1e-12);
        EXPECT_NEAR(a.Y, c.ca.Y, 1e-12);
        EXPECT_NEAR(b.X, c.cb.X, 1e-12);
        EXPECT_NEAR(b.Y, c.cb.Y, 1e-12);
    }
}

// ---------------- one tile's geometry ----------------

TEST(TileGeometry, BorderStripComesBeforeTheLine) {
    auto s = Style({255, 0, 0, 255}, 2);
    s.border = 1;
    s.borderwidth = 1.5f;
    s.bordercolor = {0, 0, 255, 255};
    const TFloatRect tile{0, 10, 10, 0};
    auto layer = Layer(3, s, {Shape({{{2, 5}, {8, 5}}}), Shape({{{5, 2}, {5, 8}}})});
    const TGeoTileGeometry g = Build(tile, {layer});
    // Per shape: border strip (4), joint (3), line strip (4); a joint between the shapes (3).
    ASSERT_EQ(g.vArr.size(), 4u + 3 + 4 + 3 + 4 + 3 + 4);
    // One width unit in a 10° tile: the tile width over 1024, times 0.9.
    const double k = 10.0 / 1024 * 0.9;
    const uint32_t blue = 0xFF0000FF, red = 0xFFFF0000;
    EXPECT_EQ(g.vArr[0].Color, blue);
    // The first shape is horizontal, so its strip's width shows in Y. The border strip is the line
    // width plus the border width on each side.
    EXPECT_NEAR(g.vArr[1].Y - g.vArr[0].Y, 2 * k * (2 + 2 * 1.5), 1e-5) << "border width";
    EXPECT_EQ(g.vArr[7].Color, red);
    EXPECT_NEAR(g.vArr[8].Y - g.vArr[7].Y, 2 * k * 2, 1e-5) << "line width";
    // Index 14 comes after the first shape's 4 + 3 + 4 vertices and the 3-vertex joint.
    EXPECT_EQ(g.vArr[14].Color, blue) << "the second shape starts with its border again";
    // Index 21 is 14 plus the second border strip (4) and its joint (3).
    EXPECT_EQ(g.vArr[21].Color, red);
    // Texture coordinates run across the width and along the segment.
    EXPECT_EQ(g.vArr[7].tu, 0);
    EXPECT_EQ(g.vArr[8].tu, 1);
    EXPECT_EQ(g.vArr[9].tv, 1);
    // Degenerate joint: the previous last vertex twice, then the next run's first vertex.
    EXPECT_EQ(g.vArr[4].X, g.vArr[3].X);
    EXPECT_EQ(g.vArr[5].Y, g.vArr[3].Y);
    EXPECT_EQ(g.vArr[6].X, g.vArr[7].X);
    EXPECT_EQ(g.vArr[6].Y, g.vArr[7].Y);
    // Line geometry from one layer ends in a single entry, the vertex count with a 0 second field.
    // Fills add {0, 1} entries, as the later tests show.
    ASSERT_EQ(g.vIdxArr.size(), 1u);
    EXPECT_EQ(g.vIdxArr[0], (TGeoTileIndexBuffer{int(g.vArr.size()), 0}));
}

TEST(TileGeometry, SimplificationFollowsTheStyleFilter) {
    std::vector<TFloatPoint> dense;
    // The 101 points are 0.01 apart from x = 1 to x = 2.
    for (int i = 0; i <= 100; ++i) dense.push_back({1 + i * 0.01, 5});
    const TFloatRect tile{0, 10, 10, 0};
    auto plain = Style({255, 255, 255, 255});
    auto filtered = plain;
    // With a filter set, the distance comes from fw / 300 instead of the 245-based default.
    filtered.filter = 300;
    // fw / 245 ≈ 0.041: every fifth point (20 segments); fw / 300 ≈ 0.033: every fourth (25).
    EXPECT_EQ(Build(tile, {Layer(3, plain, {Shape({dense})})}).vArr.size(), 20u * 4);
    EXPECT_EQ(Build(tile, {Layer(3, filtered, {Shape({dense})})}).vArr.size(), 25u * 4);
    TTileBuildOptions fine;
    fine.resolutionAdjust = 100;  // fw / 345 ≈ 0.029: every third point (34 segments)
    // The adjustment applies here because the plain style has no filter.
    EXPECT_EQ(Build(tile, {Layer(3, plain, {Shape({dense})})}, fine).vArr.size(), 34u * 4);
}

TEST(TileGeometry, RunsLeavingAndReenteringTheTile) {
    // This matches k · 1.5 from BorderStripComesBeforeTheLine for a style of width 1.5.
    const double h = 10.0 / 1024 * 0.9 * 1.5;  // half-width of a 1.5 line in a 10° tile
    struct Case {
        const char* name;
        TFloatRect tile;
        std::vector<TFloatPoint> line;
        size_t vertices;  // in vArr
        TFloatRect box;   // extents of the strip
    };
    const Case cases[] = {
        // A run entering through the edge x = −1 (or y = −1) starts on that edge.
        {"entry point on x = -1", {-1, 10, 9, 0}, {{-3, 5}, {4, 5}}, 4, {-1, 5 + h, 4, 5 - h}},
        {"entry point on y = -1", {0, 9, 10, -1}, {{5, -4}, {5, 3}}, 4, {5 - h, 3, 5 + h, -1}},
        // Out and back in: two runs joined by a degenerate joint.
        {"leaves and comes back", {0, 10, 10, 0}, {{2, 5}, {12, 5}, {12, 7}, {2, 7}}, 4 + 3 + 4, {2, 7 + h, 10, 5 - h}},
        {"entirely outside", {0, 10, 10, 0}, {{12, 5}, {20, 5}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TGeoTileGeometry g = Build(c.tile, {Layer(3, Style({255, 255, 255, 255}), {Shape({c.line})})});
        ASSERT_EQ(g.vArr.size(), c.vertices);
        if (!c.vertices) continue;
        // The box starts inverted, as in Shape, so the first vertex sets every side.
        TFloatRect box{1e9, -1e9, -1e9, 1e9};
        for (const auto& v : g.vArr) {
            box.Left = std::min(box.Left, double(v.X));
            box.Right = std::max(box.Right, double(v.X));
            box.Bottom = std::min(box.Bottom, double(v.Y));
            box.Top = std::max(box.Top, double(v.Y));
        }
        EXPECT_NEAR(box.Left, c.box.Left, 1e-4);
        EXPECT_NEAR(box.Right, c.box.Right, 1e-4);
        EXPECT_NEAR(box.Bottom, c.box.Bottom, 1e-4);
        EXPECT_NEAR(box.Top, c.box.Top, 1e-4);
    }
}

TEST(TileGeometry, FilledPolygonsAreClippedToTheTile) {
    const TFloatRect tile{0, 10, 10, 0};
    struct Case {
        const char* name;
        std::vector<std::vector<TFloatPoint>> parts;
        double area;
    };
    const Case cases[] = {
        {"covers the tile, no vertex inside", {{{-20, -20}, {30, -20}, {30, 30}, {-20, 30}, {-20, -20}}}, 100},
        {"band across the tile missing the north-east corner",
         {{{-20, 25}, {30, -25}, {30, -15}, {-20, 35}, {-20, 25}}},
         -1},
        {"inside", {{{2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}}}, 4},
        {"with a hole",
         {{{-5, -5}, {15, -5}, {15, 15}, {-5, 15}, {-5, -5}}, {{2, 2}, {2, 6}, {6, 6}, {6, 2}, {2, 2}}},
         100 - 16},
        {"around the tile without touching it",
         {{{-5, -5}, {-1, -5}, {-1, 11}, {15, 11}, {15, 15}, {-5, 15}, {-5, -5}}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Style({0, 128, 0, 255});
        // Polymode 1 fills the polygon; OutlinedFillAndLayerCommands uses 2 to add an outline.
        s.polymode = 1;
        const TGeoTileGeometry g = Build(tile, {Layer(5, s, {Shape(c.parts)})});
        ASSERT_EQ(g.shpArr.size(), 1u);
        const auto& shp = g.shpArr[0];
        if (c.area == 0) {
            EXPECT_TRUE(shp.vbData.empty());
            EXPECT_EQ(g.vIdxArr.size(), 1u) << "only the layer's end";
            continue;
        }
        ASSERT_FALSE(shp.vbData.empty());
        for (const auto& v : shp.vbData) {
            EXPECT_GE(v.x, -1e-4);
            EXPECT_LE(v.x, 10 + 1e-4);
            EXPECT_GE(v.y, -1e-4);
            EXPECT_LE(v.y, 10 + 1e-4);
            // {0, 128, 0, 255} packs as ARGB, high byte first.
            EXPECT_EQ(v.color, 0xFF008000u);
        }
        // The band is the strip 5 ≤ x + y ≤ 15 (the tile minus two corner triangles).
        const double expected = c.area > 0 ? c.area : 100 - 2 * 12.5;
        EXPECT_NEAR(FilledArea(shp), expected, 0.01);
        ASSERT_GE(g.vIdxArr.size(), 2u);
        // A non-empty fill puts its {0, 1} command first in the index list.
        EXPECT_EQ(g.vIdxArr[0], (TGeoTileIndexBuffer{0, 1}));
    }
}

TEST(TileGeometry, OutlinedFillAndLayerCommands) {
    const TFloatRect tile{0, 10, 10, 0};
    auto s = Style({0, 128, 0, 255});
    // Polymode 2 draws the fill and an outline in the border colour.
    s.polymode = 2;
    s.bordercolor = {10, 20, 30, 255};
    auto polygons = Layer(5, s, {Shape({{{2, 2}, {8, 2}, {8, 8}, {2, 8}, {2, 2}}})});
    auto lines = Layer(3, Style({255, 0, 0, 20}), {Shape({{{1, 1}, {9, 9}}})});
    const TGeoTileGeometry g = Build(tile, {polygons, lines});
    ASSERT_EQ(g.shpArr.size(), 1u);
    ASSERT_FALSE(g.vArr.empty());
    // {10, 20, 30, 255} packs to 0xFF0A141E.
    EXPECT_EQ(g.vArr.front().Color, 0xFF0A141Eu) << "outline in the border colour";
    // Fill command, the polygon layer's line end, the line layer's end.
    const int outline = 4 * 4;  // four sides
    const std::vector<TGeoTileIndexBuffer> want = {{0, 1}, {outline, 0}, {int(g.vArr.size()), 0}};
    EXPECT_EQ(g.vIdxArr, want);
    // Line vertices come after the outline, so the last one is from the line layer with alpha 20.
    EXPECT_EQ(g.vArr.back().Color >> 24, 20u) << "direct tiles keep the style's alpha";
    TTileBuildOptions raster;
    raster.texture = true;
    const TGeoTileGeometry r = Build(tile, {lines}, raster);
    ASSERT_FALSE(r.vArr.empty());
    // With texture set, alpha 20 goes through RasterAlpha and becomes 77.
    EXPECT_EQ(r.vArr.back().Color >> 24, 77u) << "rasterized tiles remap alpha 20";
}

TEST(TileGeometry, GlobeVerticesLieOnTheSphere) {
    const TFloatRect tile{0, 10, 10, 0};
    TTileBuildOptions globe;
    // Projected builds place every vertex on a sphere of radius 90.
    globe.project = true;
    auto fill = Style({0, 128, 0, 255});
    fill.polymode = 1;
    const TGeoTileGeometry g = Build(tile, {Layer(3, Style({255, 0, 0, 255}), {Shape({{{1, 1}, {9, 9}}})}),
                                            Layer(5, fill, {Shape({{{2, 2}, {8, 2}, {8, 8}, {2, 2}}})})},
                                     globe);
    ASSERT_FALSE(g.vArr.empty());
    for (const auto& v : g.vArr) EXPECT_NEAR(std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z), 90, 1e-3);
    ASSERT_EQ(g.shpArr.size(), 1u);
    ASSERT_FALSE(g.shpArr[0].vbData.empty());
    for (const auto& v : g.shpArr[0].vbData) EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 90, 1e-3);
    // The fill is cut into triangles small enough to follow the sphere (edges of at most
    // fw / 16 degrees: chords under 90 · 0.625° in radians ≈ 0.98).
    const auto& f = g.shpArr[0];
    // The triangle has only three corners, so more than four vertices means it was subdivided. All
    // its triangles are in the list buffer and none in the strip buffer.
    ASSERT_GT(f.vCount, 4u);
    EXPECT_EQ(f.vCount2, 0u);
    for (size_t i = 0; i + 2 < f.ivb1Data.size(); i += 3)
        for (int k = 0; k < 3; ++k) {
            const auto& a = f.vbData[f.ivb1Data[i + size_t(k)]];
            const auto& b = f.vbData[f.ivb1Data[i + size_t(k + 1) % 3]];
            // fw / 16 = 0.625°, and the chord is 90 · 0.625 · π / 180 ≈ 0.982, under the 0.99
            // bound.
            EXPECT_LE(std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)), 0.99);
        }
    // A fixed point of the projection: with these arguments x is 90 and z is 0; y is not checked.
    const TCustomVertex p = GlobeVertex(0, 90, 0);
    EXPECT_NEAR(p.x, 90, 1e-4);
    EXPECT_NEAR(p.z, 0, 1e-4);
}

TEST(TileGeometry, AStopRequestEndsTheBuild) {
    const TFloatRect tile{0, 10, 10, 0};
    auto s = Style({0, 128, 0, 255});
    s.polymode = 1;
    auto layer = Layer(5, s, {Shape({{{-20, -20}, {30, -20}, {30, 30}, {-20, 30}, {-20, -20}}})});
    render::TPolygonTessellatorVB tess;
    // The stop flag is raised before the build starts.
    std::atomic<bool> stop{true};
    TGeoTileGeometry g;
    TTileBuildOptions opt;
    opt.fw = 10;
    BuildTileGeometry(tile, opt, {layer}, tess, stop, g);
    // A stopped build sets the flag and leaves no shapes and no index entries, not even the
    // layer's end.
    EXPECT_TRUE(g.stopped);
    EXPECT_TRUE(g.shpArr.empty());
    EXPECT_TRUE(g.vIdxArr.empty());
}

// ---------------- line profiles ----------------

TEST(LineProfiles, CrossSectionsOfTheThreeSmoothnessSettings) {
    struct Case {
        const char* file;
        int edgeAlphaMax;  // at the outermost column
        int opaqueMin, opaqueMax;  // columns at full opacity
    };
    // Profile 1 has a hard edge and all 64 columns opaque; profiles 2 and 3 fade to at most 40 at
    // the edge with fewer opaque columns.
    const Case cases[] = {{"line_smooth1.png", 255, 64, 64}, {"line_smooth2.png", 40, 30, 44}, {"line_smooth3.png", 40, 16, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Format_ARGB32 is not premultiplied, so the colour channels read back as 255 even where
        // alpha is low.
        const QImage img = images::DrawShippedImage(c.file).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(img.isNull());
        ASSERT_EQ(img.width(), 64);
        int opaque = 0;
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, 0);
            EXPECT_EQ(qRed(p), 255);
            EXPECT_EQ(qGreen(p), 255);
            EXPECT_EQ(qBlue(p), 255);
            // Each column is compared with its mirror across the centre.
            EXPECT_EQ(qAlpha(p), qAlpha(img.pixel(img.width() - 1 - x, 0))) << "symmetric across the line";
            // The first and last rows are equal, so the profile is the same along the line.
            EXPECT_EQ(p, img.pixel(x, img.height() - 1)) << "the same along the line";
            // Over the left half, alpha never falls going toward the centre.
            if (x > 0 && x <= img.width() / 2) {
                EXPECT_GE(qAlpha(p), qAlpha(img.pixel(x - 1, 0))) << "rises to the centre";
            }
            opaque += qAlpha(p) == 255;
        }
        EXPECT_EQ(qAlpha(img.pixel(img.width() / 2, 0)), 255) << "the centre is opaque";
        EXPECT_LE(qAlpha(img.pixel(0, 0)), c.edgeAlphaMax);
        EXPECT_GE(opaque, c.opaqueMin);
        EXPECT_LE(opaque, c.opaqueMax);
    }
}

// On the flat map a tile is drawn in the copy nearest the view centre and in every other copy
// a wide, zoomed-out view shows.
TEST(TileWrap, CopiesInView) {
    struct Case {
        const char* name;
        double left, right, centreX, viewLeft, viewRight;
        // Offsets in multiples of 360 added to the tile's longitudes, sorted because the order
        // returned is not checked.
        std::vector<double> want;  // sorted
    } cases[] = {
        {"narrow view: one copy", 140, 160, 0, -60, 60, {0}},
        {"narrow view across the antimeridian", 140, 160, -170, -200, -140, {-360}},
        {"wider than a turn: both copies", 140, 160, -50, -330, 225, {-360, 0}},
        {"copy just outside the view", 140, 160, -50, -330, 139, {-360}},
        {"two turns wide", -10, 10, 0, -400, 400, {-360, 0, 360}},
        {"not finite: the one copy", 140, 160, 0, -INFINITY, INFINITY, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> got = TileWrapCopies(c.left, c.right, c.centreX, c.viewLeft, c.viewRight);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
    }
}
