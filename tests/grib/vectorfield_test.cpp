// Vector fields: the direction convention, grid-relative winds turned to the earth, direction
// blending, and the layout of the glyph points on flat and globe views (a stand-in view with a
// linear projection, no renderer).
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "common/dispatcher.h"
#include "common/files.h"
#include "grib/derived.h"
#include "grib/loader.h"
#include "grib/mesh.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib/vectorfield.h"
#include "settings/settings.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

constexpr double kDeg = 180 / kVectorPi;

double Degrees360(double rad) {
    double d = std::fmod(rad * kDeg, 360.0);
    return d < 0 ? d + 360 : d;
}

// Angle difference in degrees, in (−180, 180].
double AngleDiff(double a, double b) { return std::remainder(a - b, 360.0); }

// ---- Direction ------------------------------------------------------------------------------

TEST(VectorDirection, QuadrantRuleMatchesAtan2) {
    struct {
        double u, v, deg;
    } cases[] = {
        {10, 0, 270},        // westerly
        {0, -5, 0},          // from the north
        {5, -5, 315},        // from the north-west
        {3, 4, 216.8699},    // from the south-west
        {-3, -4, 36.8699},   // from the north-east
        {-5, 0, 90},         // easterly
        {0, 5, 180},         // southerly
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.u << "," << c.v);
        const double d = double(WindDirection(c.u, c.v));
        EXPECT_NEAR(AngleDiff(Degrees360(d), c.deg), 0, 1e-3);
        EXPECT_NEAR(AngleDiff(Degrees360(d), Degrees360(std::atan2(-c.u, -c.v))), 0, 1e-9);
        EXPECT_GE(WrapDirection(d), 0);
        EXPECT_LT(WrapDirection(d), 2 * kVectorPi);
    }
}

// Type 0 on slot 2: a cell is missing in the speed and the direction when U or V is.
TEST(VectorDirection, MissingWhenEitherComponentIs) {
    TDerivedFrame fr;
    fr.dpType = 0;
    fr.layer = kVectors;
    fr.meta.hZeroVal = true;
    fr.meta.zeroVal = 9999;
    fr.F.Resize(1, 3);
    const float u[3] = {9999, 3, 10}, v[3] = {4, 9999, 0};
    for (int c = 0; c < 3; ++c) fr.F[0][c] = u[c];
    auto read = [&](int k, TGRIBDataField& g, std::string&) {
        if (k != 1) return false;
        g.Resize(1, 3);
        for (int c = 0; c < 3; ++c) g[0][c] = v[c];
        return true;
    };
    std::string status;
    ASSERT_TRUE(CombineComponents(fr, read, status)) << status;
    ASSERT_EQ(fr.D.Cols(), 3);
    EXPECT_EQ(fr.F[0][0], 9999.0f);
    EXPECT_EQ(fr.D[0][0], 9999.0f);
    EXPECT_EQ(fr.F[0][1], 9999.0f);
    EXPECT_EQ(fr.D[0][1], 9999.0f);
    EXPECT_NEAR(fr.F[0][2], 10, 1e-6);
    EXPECT_NEAR(AngleDiff(Degrees360(fr.D[0][2]), 270), 0, 1e-4);
}

TEST(VectorDirection, BlendTakesTheShortWay) {
    const double d350 = 350 / kDeg, d10 = 10 / kDeg;
    struct {
        double from, to, f, want;
    } cases[] = {
        {d350, d10, 0.5, 0}, {d350, d10, 0.25, 355}, {d10, d350, 0.25, 5}, {d350, d10, 1, 10},
        {90 / kDeg, 180 / kDeg, 0.5, 135}, {-kVectorPi / 2, 0, 0.5, 315},
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from * kDeg << " -> " << c.to * kDeg << " by " << c.f);
        EXPECT_NEAR(AngleDiff(Degrees360(BlendDirection(c.from, c.to, c.f)), c.want), 0, 1e-9);
    }
    // Every step from 350° to 10° stays within 10° of north.
    for (int k = 0; k <= 10; ++k) EXPECT_LE(std::fabs(AngleDiff(Degrees360(BlendDirection(d350, d10, k / 10.0)), 0)), 10 + 1e-9);
}

// ---- Grid-relative rotation -------------------------------------------------------------------

TGribMeta ParsedMeta(const std::vector<test::MetaLine>& lines) {
    TGribMeta m;
    ParseGribMetaFields(m, test::MetaText(lines));
    return m;
}

std::vector<test::MetaLine> HrrrWindLines() {
    auto l = test::HrrrMetaLines();
    l = test::With(l, " u/v vectors relative to ", "grid");
    l = test::With(l, " OrientLon ", "262.500000");
    l = test::With(l, " Which pole is on the plane ", "North");
    l = test::With(l, " Tangent Lat1 ", "38.500000");
    l = test::With(l, " Tangent Lat2 ", "38.500000");
    return l;
}

TEST(GridRelativeWind, MetadataFieldsAreReadButNotHashed) {
    const TGribMeta m = ParsedMeta(HrrrWindLines());
    EXPECT_TRUE(m.uvGridRelative);
    EXPECT_EQ(m.projKind, 30);
    EXPECT_DOUBLE_EQ(m.orientLon, 262.5);
    EXPECT_DOUBLE_EQ(m.tangentLat1, 38.5);
    EXPECT_DOUBLE_EQ(m.tangentLat2, 38.5);
    EXPECT_FALSE(m.southPole);
    EXPECT_EQ(m.projHash, ParsedMeta(test::HrrrMetaLines()).projHash);
    EXPECT_FALSE(ParsedMeta(test::With(HrrrWindLines(), " u/v vectors relative to ", "easterly/northerly")).uvGridRelative);
    EXPECT_TRUE(ParsedMeta(test::With(HrrrWindLines(), " Which pole is on the plane ", "South")).southPole);
    // A message parsed after it leaves none of these behind.
    TGribMeta again = m;
    ParseGribMetaFields(again, test::MetaText(test::GfsMetaLines()));
    EXPECT_FALSE(again.uvGridRelative);
    EXPECT_EQ(again.projKind, 0);
    EXPECT_EQ(again.orientLon, 0);
}

TEST(GridRelativeWind, RotationAngleByProjection) {
    const TGribMeta hrrr = ParsedMeta(HrrrWindLines());
    TGribMeta secant = hrrr;
    secant.tangentLat1 = 33;
    secant.tangentLat2 = 45;
    TGribMeta north = hrrr;
    north.projKind = 20;
    north.orientLon = 255;
    TGribMeta south = north;
    south.southPole = true;
    south.orientLon = 0;
    TGribMeta mercator = hrrr;
    mercator.projKind = 10;
    TGribMeta latlon = hrrr;
    latlon.projKind = 0;
    TGribMeta earth = hrrr;
    earth.uvGridRelative = false;
    const double p1 = 33 / kDeg, p2 = 45 / kDeg;
    const double nSecant = std::log(std::cos(p1) / std::cos(p2)) /
                           std::log(std::tan(kVectorPi / 4 + p2 / 2) / std::tan(kVectorPi / 4 + p1 / 2));
    struct {
        const char* what;
        const TGribMeta* m;
        double lon, deg;
    } cases[] = {
        {"HRRR west edge", &hrrr, -134.1, -22.78},
        {"HRRR centre", &hrrr, -97.5, 0},
        {"HRRR east edge", &hrrr, -60.9, 22.78},
        {"HRRR, longitude 0..360", &hrrr, 299.1, 22.78},
        {"secant Lambert", &secant, -77.5, nSecant * 20},
        {"north polar", &north, -45, 60},
        {"south polar", &south, 30, -30},
        {"south polar, west", &south, -100, 100},
        {"half a turn from LoV", &north, 75, 180},
        {"Mercator", &mercator, -60, 0},
        {"lat/lon", &latlon, -60, 0},
        {"earth-relative", &earth, -60.9, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(GridRotationAngle(*c.m, c.lon) * kDeg, c.deg, 0.01);
    }
    EXPECT_NEAR(GridRotationFactor(hrrr), std::sin(38.5 / kDeg), 1e-12);
}

// A lattice of a grid whose longitudes run linearly from west to east (rows alike).
TRemapLattice LinearLattice(double west, double east, double south, double north) {
    TRemapLattice R;
    for (int i = 0; i < kRemapSize; ++i)
        for (int j = 0; j < kRemapSize; ++j)
            R[size_t(i)][size_t(j)] = TFloatPoint{west + (east - west) * j / 63.0, south + (north - south) * i / 63.0, 0};
    return R;
}

TEST(GridRelativeWind, DirectionsTurnByTheCellsLongitude) {
    TGribMeta m = ParsedMeta(HrrrWindLines());
    m.hZeroVal = true;
    m.zeroVal = 9999;
    const TRemapLattice R = LinearLattice(-134.1, -60.9, 21, 53);
    // 64 columns: the lattice points are the cell centres' neighbours; compare with the lattice's
    // own mapping.
    TGRIBDataField D(2, 64);
    for (int c = 0; c < 64; ++c) D[0][c] = D[1][c] = float(270 / kDeg);
    D[1][5] = 9999;
    RotateGridRelativeDirections(D, m, R);
    for (int c = 0; c < 64; ++c) {
        double li, lj;
        CellToLattice(2, 64, 0, c, li, lj);
        const double lon = LatticePosition(R, li, lj).X;
        EXPECT_NEAR(AngleDiff(D[0][c] * kDeg, 270 + GridRotationAngle(m, lon) * kDeg), 0, 1e-3) << c;
        EXPECT_GE(D[0][c], 0);
        EXPECT_LT(D[0][c], 2 * kVectorPi);
    }
    EXPECT_LT(AngleDiff(D[0][0] * kDeg, 270), -22);  // the west edge turns by about −22.8°
    EXPECT_GT(AngleDiff(D[0][63] * kDeg, 270), 22);
    EXPECT_EQ(D[1][5], 9999.0f);
    // Components towards east/north stay as they are.
    m.uvGridRelative = false;
    TGRIBDataField E(1, 4);
    for (int c = 0; c < 4; ++c) E[0][c] = 1.25f;
    RotateGridRelativeDirections(E, m, R);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(E[0][c], 1.25f);
}

// ---- Layout -------------------------------------------------------------------------------------

// A flat lat/lon view: the map drawn linearly, `pxPerDeg` pixels per degree both ways, centred on
// (lon0, lat0).
TVectorView FlatView(int w, int h, double lon0, double lat0, double pxPerDeg) {
    TVectorView v;
    v.width = w;
    v.height = h;
    v.center = TFloatPoint{lon0, lat0, 0};
    v.project = [=](double lon, double lat) {
        return TVectorView::Screen{w / 2.0 + (lon - lon0) * pxPerDeg, h / 2.0 - (lat - lat0) * pxPerDeg, true};
    };
    return v;
}

// A globe seen from straight above (lon0, lat0): orthographic, radius rpx pixels.
TVectorView GlobeView(int w, int h, double lon0, double lat0, double rpx) {
    TVectorView v;
    v.width = w;
    v.height = h;
    v.globe = true;
    v.center = TFloatPoint{lon0, lat0, 0};
    const double l0 = lon0 / kDeg, p0 = lat0 / kDeg;
    v.project = [=](double lon, double lat) {
        const double l = lon / kDeg - l0, p = lat / kDeg;
        const double x = std::cos(p) * std::sin(l);
        const double y = std::cos(p0) * std::sin(p) - std::sin(p0) * std::cos(p) * std::cos(l);
        const double z = std::sin(p0) * std::sin(p) + std::cos(p0) * std::cos(p) * std::cos(l);
        return TVectorView::Screen{w / 2.0 + x * rpx, h / 2.0 - y * rpx, z > 0};
    };
    v.castToGlobe = [=](double sx, double sy) -> std::optional<TFloatPoint> {
        const double x = (sx - w / 2.0) / rpx, y = -(sy - h / 2.0) / rpx;
        if (x * x + y * y >= 1) return std::nullopt;
        const double z = std::sqrt(1 - x * x - y * y);
        const double p = std::asin(z * std::sin(p0) + y * std::cos(p0));
        const double l = l0 + std::atan2(x, z * std::cos(p0) - y * std::sin(p0));
        return TFloatPoint{std::remainder(l * kDeg, 360.0), p * kDeg, z};
    };
    return v;
}

TVectorGridInfo GfsGrid(const TGRIBDataField* reference) {
    TVectorGridInfo g;
    g.ny = 181;
    g.nx = 360;
    g.latLon = true;
    g.gRect = TFloatRect{-180, 90, 180, -90};
    g.reference = reference;
    g.hZeroVal = true;
    g.zeroVal = 9999;
    return g;
}

// Distances between nearest neighbours along screen rows and columns.
struct Spacing {
    double minDx = 1e9, maxDx = 0, minDy = 1e9, maxDy = 0;
};
Spacing NeighbourSpacing(const std::vector<TMapVector>& pts, const TVectorView& v) {
    std::map<int, std::vector<double>> byRow, byCol;
    for (const TMapVector& p : pts) {
        const auto s = v.project(p.pos.X, p.pos.Y);
        byRow[p.dataPt.X].push_back(s.x);
        byCol[p.dataPt.Y].push_back(s.y);
    }
    Spacing out;
    auto scan = [](std::map<int, std::vector<double>>& m, double& lo, double& hi) {
        for (auto& [k, xs] : m) {
            std::sort(xs.begin(), xs.end());
            for (size_t i = 1; i < xs.size(); ++i) {
                lo = std::min(lo, xs[i] - xs[i - 1]);
                hi = std::max(hi, xs[i] - xs[i - 1]);
            }
        }
    };
    scan(byRow, out.minDx, out.maxDx);
    scan(byCol, out.minDy, out.maxDy);
    return out;
}

TEST(VectorLayout, DefaultSpacingOnAFlatViewAtAnyZoom) {
    TGRIBDataField ref(181, 360);
    const TVectorGridInfo g = GfsGrid(&ref);
    for (double pxPerDeg : {4.0, 10.0, 25.0}) {
        SCOPED_TRACE(pxPerDeg);
        const TVectorView v = FlatView(1280, 720, -97.5, 38, pxPerDeg);
        const auto pts = LayoutVectorPoints(g, v, kDefaultVectorSpacing);
        ASSERT_GT(pts.size(), 20u);
        for (const TMapVector& p : pts) {
            const auto s = v.project(p.pos.X, p.pos.Y);
            ASSERT_TRUE(s.x >= 0 && s.y >= 0 && s.x < 1280 && s.y < 720) << s.x << "," << s.y;
            // The point reads the cell it lies on (within half a cell of its centre).
            const TFloatPoint c = LatLonCellPosition(g.gRect, g.ny, g.nx, p.dataPt.X, p.dataPt.Y);
            ASSERT_LE(std::fabs(p.pos.X - c.X), 0.5 + 1e-9);
            ASSERT_LE(std::fabs(p.pos.Y - c.Y), 0.5 + 1e-9);
        }
        const Spacing s = NeighbourSpacing(pts, v);
        EXPECT_GE(s.minDx, 76);
        EXPECT_LE(s.maxDx, 80);
        EXPECT_GE(s.minDy, 76);
        EXPECT_LE(s.maxDy, 80);
    }
}

TEST(VectorLayout, MissingCellsAndSpacingSetting) {
    TGRIBDataField ref(181, 360);
    const TVectorGridInfo g = GfsGrid(&ref);
    const TVectorView v = FlatView(1280, 720, -97.5, 38, 10);
    const auto all = LayoutVectorPoints(g, v, kDefaultVectorSpacing);
    ASSERT_GT(all.size(), 10u);
    // Mark the cells of half the points missing: exactly those go.
    size_t marked = 0;
    for (size_t i = 0; i < all.size(); i += 2, ++marked) ref[all[i].dataPt.X][all[i].dataPt.Y] = 9999;
    const auto kept = LayoutVectorPoints(g, v, kDefaultVectorSpacing);
    EXPECT_EQ(kept.size(), all.size() - marked);
    for (const TMapVector& p : kept) EXPECT_NE(ref[p.dataPt.X][p.dataPt.Y], 9999.0f);
    // A smaller spacing gives more points; the viewport of an off-screen image lays out its own.
    EXPECT_GT(LayoutVectorPoints(g, v, kScalarVectorSpacing).size(), 2 * all.size());
    const auto normal = LayoutVectorPoints(g, FlatView(1280, 720, -20, 0, 10), kDefaultVectorSpacing);
    const auto big = LayoutVectorPoints(g, FlatView(2560, 1440, -20, 0, 10), kDefaultVectorSpacing);
    EXPECT_GT(big.size(), 3.5 * normal.size());
}

// A non-square projected grid: dataPt keeps X = row, Y = column, and its position is its cell's.
TEST(VectorLayout, ProjectedGridRowsAndColumns) {
    const TRemapLattice R = LinearLattice(-120, -80, 25, 45);  // 40° wide, 20° tall
    TVectorGridInfo g;
    g.ny = 50;
    g.nx = 200;
    g.lattice = &R;
    TGRIBDataField ref(50, 200);
    g.reference = &ref;
    const TVectorView v = FlatView(1280, 720, -100, 35, 25);
    const auto pts = LayoutVectorPoints(g, v, kDefaultVectorSpacing);
    ASSERT_GT(pts.size(), 10u);
    for (const TMapVector& p : pts) {
        ASSERT_TRUE(p.dataPt.X >= 0 && p.dataPt.X < 50 && p.dataPt.Y >= 0 && p.dataPt.Y < 200);
        // Columns run east (0.2° each), rows north (0.4° each): the cell under the point.
        EXPECT_LE(std::fabs(p.pos.X - (-120 + 40 * (p.dataPt.Y + 0.5) / 200)), 0.1 + 1e-6);
        EXPECT_LE(std::fabs(p.pos.Y - (25 + 20 * (p.dataPt.X + 0.5) / 50)), 0.2 + 1e-6);
    }
    const Spacing s = NeighbourSpacing(pts, v);
    EXPECT_GE(s.minDx, 76);
    EXPECT_LE(s.maxDx, 80);
    EXPECT_GE(s.minDy, 76);
    EXPECT_LE(s.maxDy, 80);
    // Rows stored north first (jNegative) read the mirrored row at the same place.
    g.jNegative = true;
    for (const TMapVector& p : LayoutVectorPoints(g, v, kDefaultVectorSpacing))
        EXPECT_LE(std::fabs(p.pos.Y - (25 + 20 * (50 - 1 - p.dataPt.X + 0.5) / 50)), 0.2 + 1e-6);
}

TEST(VectorLayout, GlobeCastsScreenCells) {
    TGRIBDataField ref(181, 360);
    const TVectorGridInfo g = GfsGrid(&ref);
    const TVectorView v = GlobeView(1280, 720, -97.5, 38, 330);
    const auto pts = LayoutVectorPoints(g, v, kDefaultVectorSpacing);
    // Cells of 110 px: a 12 x 7 screen lattice of which the disc of radius 330 holds a part.
    ASSERT_GT(pts.size(), 20u);
    ASSERT_LT(pts.size(), 84u);
    for (const TMapVector& p : pts) {
        const auto s = v.project(p.pos.X, p.pos.Y);
        EXPECT_TRUE(s.front);
        // On the screen lattice of 110-px cells centred at 55 + k·110.
        EXPECT_NEAR(std::remainder(s.x - 55, 110), 0, 1e-6);
        EXPECT_NEAR(std::remainder(s.y - 55, 110), 0, 1e-6);
        EXPECT_LE(std::fabs(AngleDiff(p.pos.X, LatLonCellPosition(g.gRect, 181, 360, p.dataPt.X, p.dataPt.Y).X)), 0.5 + 1e-9);
        EXPECT_NEAR(p.pos.Y, LatLonCellPosition(g.gRect, 181, 360, p.dataPt.X, p.dataPt.Y).Y, 0.5 + 1e-9);
    }
    // A regional grid only gets the points on it.
    TVectorGridInfo small = g;
    small.ny = 40;
    small.nx = 60;
    small.gRect = TFloatRect{-115, 45, -85, 25};
    TGRIBDataField sref(40, 60);
    small.reference = &sref;
    const auto some = LayoutVectorPoints(small, v, 120);
    ASSERT_FALSE(some.empty());
    for (const TMapVector& p : some) {
        EXPECT_TRUE(p.pos.X >= -115 && p.pos.X <= -85 && p.pos.Y >= 25 && p.pos.Y <= 45);
        EXPECT_TRUE(p.dataPt.X >= 0 && p.dataPt.X < 40 && p.dataPt.Y >= 0 && p.dataPt.Y < 60);
    }
}

// The layer tables: the first loaded frame is the reference (frame 0 may not be loaded), the grid
// switch, custom points, the speed-only fall-back and its spacing.
class VectorPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetAllLayers();
        ResetVectorSettings();
        VectorPoints.clear();
        CustomVectorPoints.clear();
        TGribFill& fill = GribFills[kVectors];
        fill.frames.resize(3);
        GribGrids[kVectors].resize(3);
        VectorDirections.assign(3, TGRIBDataField());
        fill.latLon = true;
        fill.gRect = TFloatRect{-180, 90, 180, -90};
        TGribMeta& m = GribMetas[kVectors];
        m.ny = 181;
        m.nx = 360;
        m.hZeroVal = true;
        m.zeroVal = 9999;
        // Frame 0 waits; frame 1 is loaded with a missing band over 30–40°N.
        GribGrids[kVectors][1].Resize(181, 360);
        for (int r = 50; r <= 60; ++r)
            for (int c = 0; c < 360; ++c) GribGrids[kVectors][1][r][c] = 9999;
        fill.frames[1].dSafe = true;
        VectorDirections[1].Resize(181, 360);
    }
    void TearDown() override {
        test::ResetAllLayers();
        ResetVectorSettings();
        VectorPoints.clear();
        CustomVectorPoints.clear();
    }
};

TEST_F(VectorPointsTest, FirstLoadedFrameGridSwitchAndCustomPoints) {
    const TVectorView v = FlatView(1280, 720, -97.5, 38, 10);
    EXPECT_EQ(FirstLoadedVectorFrame(), 1);
    BuildVectorPoints(v);
    ASSERT_GT(VectorPoints.size(), 10u);
    for (const TMapVector& p : VectorPoints) EXPECT_FALSE(p.pos.Y >= 29.5 && p.pos.Y <= 40.5) << p.pos.Y;
    EXPECT_EQ(VectorStyle, kVectorBarbs);  // directions exist

    // "Plot custom": points on the grid are kept, outside it refused.
    VectorPlotting = true;
    EXPECT_TRUE(AddCustomVectorPoint(-97.2, 35.4));
    ASSERT_EQ(CustomVectorPoints.size(), 1u);
    EXPECT_EQ(CustomVectorPoints[0].dataPt.X, 55);   // 90 − 35
    EXPECT_EQ(CustomVectorPoints[0].dataPt.Y, 83);   // −97 + 180
    GribFills[kVectors].gRect = TFloatRect{-120, 50, -70, 20};
    GribMetas[kVectors].ny = 31;
    GribMetas[kVectors].nx = 51;
    EXPECT_FALSE(AddCustomVectorPoint(0, 0));
    EXPECT_EQ(CustomVectorPoints.size(), 1u);
    GribFills[kVectors].gRect = TFloatRect{-180, 90, 180, -90};
    GribMetas[kVectors].ny = 181;
    GribMetas[kVectors].nx = 360;

    // "Grid" off: no regular points, the custom ones stay.
    VectorGrid = false;
    BuildVectorPoints(v);
    EXPECT_TRUE(VectorPoints.empty());
    EXPECT_EQ(CustomVectorPoints.size(), 1u);
    // Without plotting, clicks add nothing.
    VectorPlotting = false;
    EXPECT_FALSE(AddCustomVectorPoint(-90, 35));
}

TEST_F(VectorPointsTest, SpeedOnlyFieldFallsBackToText) {
    VectorDirections.assign(3, TGRIBDataField());
    for (int style : {kVectorBarbs, kVectorArrows, kVectorTextVectors}) {
        VectorStyle = style;
        BuildVectorPoints(FlatView(1280, 720, -97.5, 38, 10));
        EXPECT_EQ(VectorStyle, kVectorText1) << style;
    }
    VectorStyle = kVectorRound;
    BuildVectorPoints(FlatView(1280, 720, -97.5, 38, 10));
    EXPECT_EQ(VectorStyle, kVectorRound);
    // The spacing becomes 130 once; a user's spacing is kept.
    ASSERT_TRUE(ApplyScalarVectorSpacing());
    EXPECT_EQ(VectorSpacing, kScalarVectorSpacing);
    VectorSpacing = 200;
    EXPECT_FALSE(ApplyScalarVectorSpacing());
    EXPECT_EQ(VectorSpacing, 200);
}

TEST_F(VectorPointsTest, NothingWithoutLoadedFrames) {
    GribGrids[kVectors][1].Clear();
    GribFills[kVectors].frames[1].dSafe = false;
    EXPECT_EQ(FirstLoadedVectorFrame(), -1);
    BuildVectorPoints(FlatView(1280, 720, -97.5, 38, 10));
    EXPECT_TRUE(VectorPoints.empty());
    EXPECT_EQ(VectorStyle, kVectorBarbs);
}

// "Custom:" palette: the layer scales on the named palette, or on its default one when no
// palette has that name; "Default" leaves the load's choice.
TEST(VectorPalette, CustomChoiceAtLoad) {
    InitBuiltInPalette();
    ResetSettings();
    TColorPalette other;
    TGribMeta m;
    m.defaultPal = &other;
    m.pPal = &other;
    ApplyVectorPaletteChoice(m);
    EXPECT_EQ(m.pPal, &other);
    EXPECT_FALSE(m.palScaling);
    Settings.VectorCustomPalette = true;
    Settings.VectorPaletteName = Trim(Palettes[0].name);
    ApplyVectorPaletteChoice(m);
    EXPECT_EQ(m.pPal, &Palettes[0].colorPalette);
    EXPECT_TRUE(m.palScaling);
    Settings.VectorPaletteName = "no such palette";
    m.palScaling = false;
    ApplyVectorPaletteChoice(m);
    EXPECT_EQ(m.pPal, &other);
    EXPECT_TRUE(m.palScaling);
    ResetSettings();
}

}  // namespace
}  // namespace nimbrel
