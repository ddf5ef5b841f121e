// Derived products on grids made in the test: every type's arithmetic, unit text, palette key
// and drawing variant; missing components in every position; gradients and the frontogenesis
// tendency; the cell formulas against their references.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "grib/derived.h"
#include "grib/loader.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

constexpr float kMiss = 9999;
constexpr double kTol = 1e-3;
const double kPi = std::acos(-1.0);

// A frame of ny × nx cells whose component k is comps[k] (row by row); component 0 goes in F.
struct Frame {
    TDerivedFrame fr;
    std::vector<std::vector<float>> comps;
    int reads = 0;
};

Frame MakeFrame(int type, int ny, int nx, std::vector<std::vector<float>> comps, const std::string& unit,
                bool hZero = false, int layer = 0) {
    Frame f;
    f.fr.dpType = type;
    f.fr.layer = layer;
    f.fr.meta.nx = int16_t(nx);
    f.fr.meta.ny = int16_t(ny);
    f.fr.meta.dUnit = f.fr.meta.srcUnit = unit;
    f.fr.meta.hZeroVal = hZero;
    f.fr.meta.zeroVal = hZero ? kMiss : 0;
    f.fr.meta.dx = f.fr.meta.dy = 1;
    f.fr.F.Resize(ny, nx);
    std::copy(comps[0].begin(), comps[0].end(), f.fr.F.Data());
    f.comps = std::move(comps);
    return f;
}

bool Combine(Frame& f, std::string* statusOut = nullptr) {
    std::string status;
    const int ny = f.fr.F.Rows();
    bool ok = CombineComponents(
        f.fr,
        [&](int k, TGRIBDataField& g, std::string& st) {
            ++f.reads;
            if (size_t(k) >= f.comps.size()) {
                st = kStatusComponentMissing;
                return false;
            }
            const auto& c = f.comps[size_t(k)];
            g.Resize(ny, int(c.size()) / ny);
            std::copy(c.begin(), c.end(), g.Data());
            return true;
        },
        status);
    if (statusOut) *statusOut = status;
    return ok;
}

bool CellMissing(const TDerivedFrame& fr, size_t i) { return IsMissing(fr.meta, fr.F.Data()[i]); }

// One row of the type table: the components of a row of cells and what each cell becomes
// (nullopt: missing).
struct TypeCase {
    const char* what;
    int type;
    int layer;
    std::string unitIn;
    std::vector<std::vector<float>> comps;
    std::vector<std::optional<double>> want;
    std::string unit, key;
    uint8_t pTypeIdx;
    std::vector<uint8_t> precip;  // expected type bytes (empty: none)
    std::vector<double> dir;      // expected directions (empty: none)
};

const std::vector<TypeCase>& TypeTable() {
    using O = std::optional<double>;
    static const std::vector<TypeCase> t = {
        {"wind on the vector slot", 0, kVectors, "[m/s]", {{10, 3}, {0, 4}}, {O(10), O(5)}, "[m/s]", "M_WIND2MPS", 0, {},
         {-kPi / 2, 3.7851}},
        {"wind on the fill slot", 0, kColorFill, "[m/s]", {{10, 3}, {0, 4}}, {O(10), O(5)}, "[m/s]", "M_WIND2MPS", 0, {}, {}},
        {"thickness", 1, 0, "[gpm]", {{110}, {5640}}, {O(5530)}, "m", "M_850T", 0, {}, {}},
        {"condensation level (60 %, saturated, dry)", 2, 0, "[F]", {{86, 86, 86}, {60, 100, 40}},
         {O(1040), O(0), std::nullopt}, "m", "M_850T", 0, {}, {}},
        {"condensation level needs degrees F", 2, 0, "[K]", {{303.15f}, {60}}, {std::nullopt}, "m", "M_850T", 0, {}, {}},
        {"energy helicity", 3, 0, "[J/kg]", {{2000}, {300}}, {O(3.75)}, "[-]", "EHI", 0, {}, {}},
        {"wind chill (NWS, calm, warm)", 4, 0, "[m/s]", {{10, 0, 10}, {0, 0, 0}, {20, 20, 60}},
         {O(3.4488), O(20), O(60)}, "[F]", "M_2MT", 0, {}, {}},
        {"wind chill needs m/s", 4, 0, "[knots]", {{10}, {0}, {20}}, {std::nullopt}, "[F]", "M_2MT", 0, {}, {}},
        {"theta-e 500 mb", 5, 0, "[F]", {{-4}, {50}}, {O(311.2555)}, "K", "M_850T", 0, {}, {}},
        {"theta-e 850 mb", 6, 0, "[F]", {{68}, {50}}, {O(333.6254)}, "K", "M_850T", 0, {}, {}},
        {"theta-e 700 mb", 7, 0, "[F]", {{41}, {70}}, {O(325.0716)}, "K", "M_850T", 0, {}, {}},
        {"theta-e 925 mb", 8, 0, "[F]", {{77}, {80}}, {O(357.4219)}, "K", "M_850T", 0, {}, {}},
        {"reflectivity typed by temperature", 9, 0, "[dB]", {{35, 20}, {30.4f, -12}}, {O(35), O(20)}, "[db]", "M_REFL", 1,
         {30, 0}, {}},
        {"gust factor (fast, slow)", 10, 0, "[m/s]", {{6, 3}, {8, 4}, {30, 30}}, {O(1.5433), O(0)}, "[-]", "M_GUSTFACTOR",
         0, {}, {}},
        {"reflectivity typed by thickness", 11, 0, "[gpm]", {{110, 100}, {5640, 4900}, {40, 25}}, {O(40), O(25)}, "[db]",
         "M_REFL", 2, {53, 0}, {}},
        {"reflectivity typed by categories", 12, 0, "[-]",
         {{1, 1, 1, 0, 0}, {1, 1, 0, 0, 0}, {0, 1, 0, 1, 0}, {0, 1, 0, 0, 0}, {40, 40, 40, 40, 30}},
         {O(40), O(40), O(40), O(40), O(30)}, "[db]", "M_REFL", 3, {86, 255, 1, 171, 0}, {}},
        {"convective instability", 13, 0, "[F]", {{-4}, {50}, {68}, {50}}, {O(-22.3700)}, "K", "M_850T", 0, {}, {}},
        {"total totals", 14, 0, "[F]", {{59}, {50}, {5}}, {O(55)}, "C", "M_850T", 0, {}, {}},
        {"heat index", 15, 0, "[F]", {{90, 90, 70, 85}, {60, 10, 50, 90}}, {O(99.6777), O(85.2790), O(69.525), O(101.7808)},
         "F", "M_2MT", 0, {}, {}},
        {"heat index needs degrees F", 15, 0, "[K]", {{305}, {60}}, {std::nullopt}, "F", "M_2MT", 0, {}, {}},
    };
    return t;
}

TEST(DerivedTypes, EveryTypeOnARowOfCells) {
    for (const TypeCase& c : TypeTable()) {
        SCOPED_TRACE(c.what);
        const int nx = int(c.comps[0].size());
        Frame f = MakeFrame(c.type, 1, nx, c.comps, c.unitIn, false, c.layer);
        ASSERT_TRUE(Combine(f));
        EXPECT_EQ(f.reads, DerivedComponentCount(c.type) - 1);
        EXPECT_EQ(f.fr.meta.dUnit, c.unit);
        EXPECT_EQ(f.fr.paletteKey, c.key);
        EXPECT_EQ(f.fr.pTypeIdx, c.pTypeIdx);
        bool anyMissing = false;
        for (size_t i = 0; i < c.want.size(); ++i) {
            if (!c.want[i]) {
                anyMissing = true;
                EXPECT_TRUE(CellMissing(f.fr, i)) << "cell " << i << " = " << f.fr.F.Data()[i];
            } else {
                EXPECT_FALSE(CellMissing(f.fr, i)) << "cell " << i;
                EXPECT_NEAR(f.fr.F.Data()[i], *c.want[i], kTol) << "cell " << i;
            }
        }
        // A type that marks cells of a message without a missing value gives it one: 9999.
        EXPECT_EQ(f.fr.meta.hZeroVal, anyMissing);
        if (anyMissing) {
            EXPECT_EQ(f.fr.meta.zeroVal, kDerivedMissing);
        }
        ASSERT_EQ(f.fr.precipType.size(), c.precip.size());
        for (size_t i = 0; i < c.precip.size(); ++i) EXPECT_EQ(int(f.fr.precipType[i]), int(c.precip[i])) << "cell " << i;
        ASSERT_EQ(f.fr.D.Size(), c.dir.size());
        for (size_t i = 0; i < c.dir.size(); ++i) EXPECT_NEAR(f.fr.D.Data()[i], c.dir[i], 1e-4) << "cell " << i;
    }
}

// A missing cell of any one component makes the result cell missing, whichever position the
// component has; the other cell is computed.
TEST(DerivedTypes, MissingComponentInEveryPosition) {
    for (const TypeCase& c : TypeTable()) {
        if (c.want.empty() || !c.want[0]) continue;
        for (size_t k = 0; k < c.comps.size(); ++k) {
            SCOPED_TRACE(std::string(c.what) + ", component " + std::to_string(k));
            auto comps = c.comps;
            for (auto& comp : comps) comp = {comp[0], comp[0]};  // two cells of the first column
            comps[k][0] = kMiss;
            Frame f = MakeFrame(c.type, 1, 2, comps, c.unitIn, true, c.layer);
            ASSERT_TRUE(Combine(f));
            EXPECT_TRUE(CellMissing(f.fr, 0)) << f.fr.F.Data()[0];
            ASSERT_FALSE(CellMissing(f.fr, 1));
            EXPECT_NEAR(f.fr.F.Data()[1], *c.want[0], kTol);
            EXPECT_EQ(f.fr.meta.zeroVal, kMiss);  // the message's own missing value is kept
            if (!c.dir.empty()) {
                EXPECT_EQ(f.fr.D.Data()[0], kMiss);
            }
        }
    }
}

TEST(DerivedTypes, ComponentThatCannotBeReadFailsWithAStatus) {
    struct {
        const char* what;
        std::vector<std::vector<float>> comps;
        int nx;
        const char* status;
    } cases[] = {
        {"absent", {{110, 1}}, 2, kStatusComponentMissing},
        {"another grid size", {{110, 1}, {5640, 5640, 5640}}, 2, kStatusComponentSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f = MakeFrame(1, 1, c.nx, c.comps, "[gpm]");
        std::string status;
        EXPECT_FALSE(Combine(f, &status));
        EXPECT_EQ(status, c.status);
    }
}

TEST(DerivedTypes, TypeBytesRoundHalfEvenAndClamp) {
    struct {
        double p;
        int byte;
    } cases[] = {{-3, 0}, {0, 0}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {30.4, 30}, {254.5, 254}, {255.5, 255}, {1000, 255}};
    for (auto c : cases) EXPECT_EQ(int(PrecipTypeByte(c.p)), c.byte) << c.p;
}

// ---- Gradients ------------------------------------------------------------------------------

// A grid of ny × nx whose cell (r, c) is f(r, c).
template <class Fn>
std::vector<float> GridOf(int ny, int nx, Fn f) {
    std::vector<float> v(size_t(ny) * nx);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) v[size_t(r) * nx + c] = float(f(r, c));
    return v;
}

TEST(DerivedGradient, SpacingsUnitsAndBorders) {
    struct Case {
        const char* what;
        double dx, dy;
        bool exact;
        double perColumn;  // the field's change from one column to the next
        double want;
        const char* unit;
    } cases[] = {
        // A change along the row is divided by the spacing along the row (dx), not by dy.
        {"degrees, dx 2 and dy 1", 2, 1, false, 4, 2, "ΔF/deg"},
        {"metres, 3 km, per km", 3000, 3000, true, 9, 3, "ΔF/km"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f = MakeFrame(16, 4, 5, {GridOf(4, 5, [&](int, int col) { return c.perColumn * col; })}, "[F]");
        f.fr.meta.dx = c.dx;
        f.fr.meta.dy = c.dy;
        f.fr.meta.dxyExact = c.exact;
        ASSERT_TRUE(Combine(f));
        EXPECT_EQ(f.reads, 0);
        EXPECT_EQ(f.fr.meta.dUnit, c.unit);
        EXPECT_EQ(f.fr.paletteKey, "PrecipRate");
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 5; ++col) {
                const bool border = r == 0 || r == 3 || col == 0 || col == 4;
                const size_t i = size_t(r) * 5 + col;
                EXPECT_EQ(CellMissing(f.fr, i), border) << r << "," << col;
                if (!border) {
                    EXPECT_NEAR(f.fr.F.Data()[i], c.want, kTol) << r << "," << col;
                }
            }
    }
    // Along a column: the change is divided by dy.
    Frame g = MakeFrame(16, 4, 4, {GridOf(4, 4, [](int r, int) { return 6.0 * r; })}, "[F]");
    g.fr.meta.dx = 2;
    g.fr.meta.dy = 3;
    ASSERT_TRUE(Combine(g));
    EXPECT_NEAR(g.fr.F[1][1], 2, kTol);
}

TEST(DerivedGradient, MissingNeighbourAndOneRowGrid) {
    std::vector<float> v = GridOf(4, 4, [](int, int c) { return 2.0 * c; });
    v[1 * 4 + 2] = kMiss;  // a neighbour of (1,1) and (2,2); not of (2,1)
    Frame f = MakeFrame(16, 4, 4, {v}, "[F]", true);
    ASSERT_TRUE(Combine(f));
    EXPECT_TRUE(CellMissing(f.fr, 1 * 4 + 1));
    EXPECT_TRUE(CellMissing(f.fr, 2 * 4 + 2));
    EXPECT_FALSE(CellMissing(f.fr, 2 * 4 + 1));
    EXPECT_NEAR(f.fr.F[2][1], 2, kTol);

    Frame one = MakeFrame(16, 1, 5, {{1, 2, 3, 4, 5}}, "[F]");
    ASSERT_TRUE(Combine(one));
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(CellMissing(one.fr, i));
    EXPECT_TRUE(one.fr.meta.hZeroVal);
    EXPECT_EQ(one.fr.meta.zeroVal, kDerivedMissing);
}

// Frontogenesis at 850 mb on a 300 km grid. Dry air (RH 0) makes θe the potential
// temperature, linear in T, so the θe gradient follows the temperature's slope.
TEST(DerivedFrontogenesis, TendencyFromThePreviousGradient) {
    const double k = std::pow(1000.0 / 850.0, 0.2854);
    const double dx = 300000;
    auto temps = [&](double gradient) {  // °F per column for a θe gradient in K/m
        return GridOf(5, 5, [&](int, int c) { return 20 + c * gradient * dx / k * 1.8; });
    };
    const std::vector<float> dry(25, 0);
    auto frame = [&](double gradient) {
        Frame f = MakeFrame(18, 5, 5, {temps(gradient), dry}, "[F]");
        f.fr.meta.dx = f.fr.meta.dy = dx;
        f.fr.meta.dxyExact = true;
        return f;
    };
    // The first frame: its gradient only, every cell missing (no θe left in the grid).
    Frame f0 = frame(1e-5);
    ASSERT_TRUE(Combine(f0));
    EXPECT_FALSE(f0.fr.tendency);
    EXPECT_EQ(f0.fr.meta.dUnit, "10¹º(Kº/m)/s");
    EXPECT_EQ(f0.fr.paletteKey, "M_FGEN1");
    for (size_t i = 0; i < 25; ++i) EXPECT_TRUE(CellMissing(f0.fr, i));
    ASSERT_EQ(f0.fr.D.Rows(), 5);
    EXPECT_NEAR(f0.fr.D[2][2], 1e-5, 1e-9);
    EXPECT_EQ(f0.fr.D[0][2], float(kDerivedMissing));

    // Three hours later the gradient has doubled: (2e-5 - 1e-5) / 10800 s × 1e10 = 9.259.
    Frame f1 = frame(2e-5);
    f1.fr.previousGradient = std::make_shared<const TGRIBDataField>(f0.fr.D);
    f1.fr.secondsSincePrevious = 3 * 3600;
    ASSERT_TRUE(Combine(f1));
    EXPECT_TRUE(f1.fr.tendency);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            const bool border = r == 0 || r == 4 || c == 0 || c == 4;
            EXPECT_EQ(CellMissing(f1.fr, size_t(r) * 5 + c), border) << r << "," << c;
            if (!border) {
                EXPECT_NEAR(f1.fr.F[r][c], 9.259, kTol) << r << "," << c;
            }
        }

    // On a degree grid the tendency is scaled by 1e5 and the unit says so.
    Frame g = MakeFrame(18, 3, 3, {GridOf(3, 3, [](int, int c) { return 20 + c; }), std::vector<float>(9, 0)}, "[F]");
    g.fr.previousGradient = std::make_shared<const TGRIBDataField>(3, 3);
    g.fr.secondsSincePrevious = 3600;
    ASSERT_TRUE(Combine(g));
    EXPECT_EQ(g.fr.meta.dUnit, "10^5(Kº/deg)/s");
    const double slope = k / 1.8;  // K of θ per column, per degree of spacing (dx 1)
    EXPECT_NEAR(g.fr.F[1][1], slope / 3600 * 1e5, 1e-2);

    // A previous gradient of another size is no predecessor: the frame is missing.
    Frame h = frame(2e-5);
    h.fr.previousGradient = std::make_shared<const TGRIBDataField>(4, 4);
    h.fr.secondsSincePrevious = 3600;
    ASSERT_TRUE(Combine(h));
    EXPECT_FALSE(h.fr.tendency);
    EXPECT_TRUE(CellMissing(h.fr, 12));
}

// ---- What the UI thread keeps of a derived frame ----------------------------------------------

// A loaded frontogenesis result of one frame with its θe gradient (and a tendency after the first).
TFrameLoadResult GradientResult(int layer, int frame, uint64_t ticket, std::shared_ptr<const TGRIBDataField> gradient) {
    TFrameLoadResult r;
    r.ticket = ticket;
    r.layer = layer;
    r.frame = frame;
    r.loaded = true;
    r.derived = true;
    r.grid.Resize(3, 3);
    r.dUnit = "10^5(Kº/deg)/s";
    r.hZeroVal = true;
    r.zeroVal = kDerivedMissing;
    r.paletteKey = "M_FGEN1";
    r.tendency = frame > 0;
    r.gradient = std::move(gradient);
    return r;
}

// The gradient list of a slot only grows while frames are loading, whatever their order, and is
// emptied when the run of loads is complete; the tendency makes the layer's first frame carry
// no value.
TEST(DerivedInstall, GradientsGrowUntilTheRunIsComplete) {
    test::ResetAllLayers();
    RebuildFrames(0, {45000, 45000.125, 45000.25, 45000.375});
    auto& frames = GribFills[0].frames;
    auto grads = std::array<std::shared_ptr<const TGRIBDataField>, 4>{};
    for (auto& g : grads) g = std::make_shared<const TGRIBDataField>(3, 3);
    auto install = [&](int frame, uint64_t ticket) {
        frames[size_t(frame)].loadTicket = ticket;
        InstallFrameLoad(GradientResult(0, frame, ticket, grads[size_t(frame)]));
        ASSERT_TRUE(frames[size_t(frame)].dSafe);
    };
    for (auto& f : frames) f.loading = kFrameWaiting;
    install(2, 1);  // frame 3 still waits
    ASSERT_EQ(ThetaEGradients[0].size(), 3u);
    EXPECT_EQ(ThetaEGradients[0][2], grads[2]);
    EXPECT_EQ(GribFills[0].cType, 1);
    install(0, 2);  // frame 1 waits: the later gradient stays
    ASSERT_EQ(ThetaEGradients[0].size(), 3u);
    EXPECT_EQ(ThetaEGradients[0][0], grads[0]);
    EXPECT_EQ(ThetaEGradients[0][2], grads[2]);
    EXPECT_EQ(GribMetas[0].dUnit, "10^5(Kº/deg)/s");
    EXPECT_TRUE(GribMetas[0].hZeroVal);
    install(3, 3);  // the last frame: the run is complete
    EXPECT_TRUE(ThetaEGradients[0].empty());
    // Clearing the layer forgets them too.
    frames[2].loading = kFrameWaiting;
    install(1, 4);
    ASSERT_EQ(ThetaEGradients[0].size(), 2u);
    ClearLayer(0);
    EXPECT_TRUE(ThetaEGradients[0].empty());
    test::ResetAllLayers();
}

// Type bytes and directions go to the slot's per-frame lists; a plain load after a typed one
// draws without types.
TEST(DerivedInstall, TypeBytesDirectionsAndVariant) {
    test::ResetAllLayers();
    for (int layer : {kColorFill, kVectors}) {
        SCOPED_TRACE(layer);
        RebuildFrames(layer, {45000, 45001});
        TFrameLoadResult r;
        r.ticket = 9;
        r.layer = layer;
        r.frame = 1;
        r.loaded = true;
        r.derived = true;
        r.grid.Resize(2, 2);
        r.dUnit = "[db]";
        r.paletteKey = "M_REFL";
        r.pTypeIdx = 3;
        r.precipType = {1, 86, 171, 255};
        if (layer == kVectors) r.directions.Resize(2, 2);
        GribFills[size_t(layer)].frames[1].loadTicket = 9;
        InstallFrameLoad(std::move(r));
        EXPECT_EQ(GribFills[size_t(layer)].pTypeIdx, 3);
        ASSERT_EQ(PrecipTypeGrids[size_t(layer)].size(), 2u);
        EXPECT_EQ(PrecipTypeGrids[size_t(layer)][1], (std::vector<uint8_t>{1, 86, 171, 255}));
        EXPECT_TRUE(PrecipTypeGrids[size_t(layer)][0].empty());
        if (layer == kVectors) {
            ASSERT_EQ(VectorDirections.size(), 2u);
            EXPECT_EQ(VectorDirections[1].Rows(), 2);
        }
        TFrameLoadResult plain;
        plain.ticket = 10;
        plain.layer = layer;
        plain.frame = 1;
        plain.loaded = true;
        plain.grid.Resize(2, 2);
        GribFills[size_t(layer)].frames[1].loadTicket = 10;
        InstallFrameLoad(std::move(plain));
        EXPECT_EQ(GribFills[size_t(layer)].pTypeIdx, 0);
        EXPECT_TRUE(PrecipTypeGrids[size_t(layer)][1].empty());
    }
    test::ResetAllLayers();
}

// ---- Cell formulas against their references ------------------------------------------------

TEST(DerivedFormulas, ThetaEFollowsBoltonNotTheSimpleFit) {
    struct {
        double tF, rh, p, want, simpleFit;
    } cases[] = {
        {-4, 50, 500, 311.2555, 311.58},
        {68, 50, 850, 333.6254, 317.53},
        {41, 70, 700, 325.0716, 317.54},
        {77, 80, 925, 357.4219, 323.90},
    };
    for (auto c : cases) {
        const double got = double(ThetaE(c.tF, c.rh, c.p));
        EXPECT_NEAR(got, c.want, kTol) << c.tF << " F " << c.rh << " % " << c.p << " mb";
        EXPECT_GT(std::fabs(got - c.simpleFit), 0.3);
    }
    // Dry air: the potential temperature (Poisson, exponent 0.2854).
    EXPECT_NEAR(double(ThetaE(32, 0, 500)), 273.15 * std::pow(2.0, 0.2854), 1e-9);
    EXPECT_NEAR(double(ThetaE(32, -5, 1000)), 273.15, 1e-9);
}

TEST(DerivedFormulas, WindChillRangeAndHeatIndexBranches) {
    struct {
        double tF, ms, want;
    } chill[] = {
        {20, 10, 3.4488},   // 22.37 mph
        {20, 0, 20},        // calm
        {20, 1.34, 20},     // 2.998 mph: below the formula's range
        {50.5, 10, 50.5},   // warmer than 50 F
        {-10, 5, -29.3744}, // 11.18 mph
    };
    for (auto c : chill) EXPECT_NEAR(double(WindChill(c.tF, c.ms)), c.want, kTol) << c.tF << " F " << c.ms << " m/s";
    struct {
        double t, rh, want;
    } heat[] = {
        {90, 60, 99.6777}, {90, 10, 85.2790}, {70, 50, 69.525}, {85, 90, 101.7808}, {80, 40, 79.79},  // mean of 79.58 and 80: no regression
    };
    for (auto c : heat) EXPECT_NEAR(double(HeatIndex(c.t, c.rh)), c.want, kTol) << c.t << " F " << c.rh << " %";
}

TEST(DerivedFormulas, WindDirectionConvention) {
    struct {
        double u, v, want;
    } cases[] = {
        {0, -5, 0},             // from the north
        {5, 0, -kPi / 2},       // from the west
        {-5, 0, kPi / 2},       // from the east
        {0, 5, kPi},            // from the south
        {3, 4, 3.785093},       // 216.87°
        {-1, 1, 3 * kPi / 4},   // toward the north-west: from the south-east
    };
    for (auto c : cases) EXPECT_NEAR(double(WindDirection(c.u, c.v)), c.want, 1e-6) << c.u << "," << c.v;
}

TEST(DerivedTypes, TableFacts) {
    for (int t = 0; t < kDerivedTypeCount; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(DerivedNeverScales(t), t == 9 || t == 10 || t == 11 || t == 13);
        EXPECT_EQ(DerivedPrecipVariant(t), t == 9 ? 1 : t == 11 ? 2 : t == 12 ? 3 : 0);
        EXPECT_GE(DerivedComponentCount(t), 1);
    }
    TGribAccessParadigm a;
    a.derivedProducts = {{"10 m", "1,2", "Wind", 0}, {"", "3", "Heat Index", 15}};
    a.lbDP = 1;
    EXPECT_EQ(DerivedTypeOf(a), -1);  // not derived
    a.derived = true;
    EXPECT_EQ(DerivedTypeOf(a), 15);
    a.lbDPA = 0;  // the current frame's own list wins
    EXPECT_EQ(DerivedTypeOf(a), 0);
    a.lbDPA = 5;
    EXPECT_EQ(DerivedTypeOf(a), -1);
    // A layer's type: 0 for a plain product, as for "Wind".
    const TGribAccessParadigm saved = GribFills[1].access;
    a.lbDPA = 1;
    GribFills[1].access = a;
    EXPECT_EQ(SelectedDerivedType(1), 15);
    GribFills[1].access.derived = false;
    EXPECT_EQ(SelectedDerivedType(1), 0);
    EXPECT_EQ(SelectedDerivedType(7), 0);
    GribFills[1].access = saved;
}

}  // namespace
}  // namespace nimbrel
