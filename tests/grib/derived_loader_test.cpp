// Derived products through the whole load: fixture-maker components on real model grids are
// decoded by the decoder and combined on the loader thread before the frame is installed —
// wind on the fill and vector slots (HRRR), thickness and a component of another grid (GFS 1°),
// categorical types in four boxes, frontogenesis over three hours; real NCEP files for a wind
// pair and for freezing rain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "grib/derived.h"
#include "grib/loader.h"
#include "grib/mesh.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

constexpr double kDegrees = 180 / kVectorPi;
double AngleOff(double rad, double deg) { return std::remainder(rad * kDegrees - deg, 360.0); }

class DerivedLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        dir_ = test::ScratchDir("derived-load");
        paths_ = test::UseScratchPaths("derived-load-run");
        test::ResetAllLayers();
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        saved_ = LoaderOptions();
        SetUiDispatcher(&ui_);
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        ui_.RunPending();
        SetUiDispatcher(nullptr);
        LoaderOptions() = saved_;
        test::ResetAllLayers();
    }
    // A fixture-maker file in the test's folder.
    std::string Make(const std::string& name, std::vector<std::string> args) {
        std::string log;
        const std::string out = test::MakeFixture(dir_, name, args, &log);
        EXPECT_FALSE(out.empty()) << log;
        return out;
    }
    static void SetDerived(int layer, int type, const std::string& name) { test::SetDerivedProduct(layer, type, name); }
    // Loads frame `frame` of the layer (frames three hours apart) and waits for its install.
    void Load(int layer, int frame, const std::string& path, int frames = 1) {
        std::vector<TDateTime> times;
        for (int i = 0; i < frames; ++i) times.push_back(45000 + i * 3.0 / 24);
        LoaderOptions().selectedTimes = [times](int) { return times; };
        ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(layer, frame, path)));
        // The frames after this one are still queued (as the dispatcher leaves them).
        for (size_t k = size_t(frame) + 1; k < GribFills[size_t(layer)].frames.size(); ++k)
            GribFills[size_t(layer)].frames[k].loading = kFrameWaiting;
        ASSERT_TRUE(ui_.RunUntil([] { return ActiveLoader == nullptr; }, std::chrono::seconds(180)));
    }
    // Every field the decoder writes for a file, read the way the layer's grids are read.
    std::vector<TGRIBDataField> Decoded(const std::string& file, const TGribMeta& meta) {
        const std::string work = dir_ + "decoded/";
        ForceDirectories(work);
        std::remove(GribDataPath(work).c_str());
        RunDosSynch(DegribDataArgs(file, 0, work));
        std::vector<TGRIBDataField> out;
        std::FILE* f = std::fopen(GribDataPath(work).c_str(), "rb");
        if (!f) return out;
        for (;;) {
            TGRIBDataField g;
            if (!ReadGrid(f, meta, g)) break;
            out.push_back(std::move(g));
        }
        std::fclose(f);
        return out;
    }
    static std::string PaletteName(const TColorPalette* p) {
        const int i = Palettes.IndexOf(p);
        return i < 0 ? std::string() : Trim(Palettes[size_t(i)].name);
    }

    std::string dir_;
    AppPaths paths_;
    TLoaderOptions saved_;
    ManualDispatcher ui_;
};

// Wind (U and V of one message) on the fill slot and on the vector slot of the HRRR grid: the
// installed grid is the speed, the vector slot also gets the directions.
TEST_F(DerivedLoadTest, WindOnTheFillAndVectorSlotsOfTheHrrrGrid) {
    const std::string uv = Make("uv.grib2", {"--grid", "hrrr", "--uv", "10m"});
    for (int layer : {kColorFill, kVectors}) {
        SCOPED_TRACE(layer);
        test::ResetAllLayers();
        InstallPaletteServices();
        SetDerived(layer, 0, "Wind");
        Load(layer, 0, uv + "|" + uv);
        const TGribFill& fill = GribFills[size_t(layer)];
        ASSERT_TRUE(fill.frames[0].dSafe) << fill.status.text;
        const TGribMeta& m = GribMetas[size_t(layer)];
        EXPECT_EQ(Trim(m.dUnit), "[m/s]");
        EXPECT_EQ(PaletteName(m.defaultPal), "M_WIND2MPS");
        EXPECT_EQ(fill.pTypeIdx, 0);
        const auto fields = Decoded(uv, m);
        ASSERT_EQ(fields.size(), 2u);
        const TGRIBDataField& g = GribGrids[size_t(layer)][0];
        ASSERT_EQ(g.Size(), fields[0].Size());
        size_t differ = 0;
        for (size_t i = 0; i < g.Size(); i += 97) {
            const double u = fields[0].Data()[i], v = fields[1].Data()[i];
            ASSERT_NEAR(g.Data()[i], std::hypot(u, v), 1e-3) << i;
            differ += std::fabs(g.Data()[i] - u) > 0.01;
        }
        EXPECT_GT(differ, 100u);  // the speed, not U
        if (layer == kVectors) {
            ASSERT_EQ(VectorDirections.size(), 1u);
            const TGRIBDataField& d = VectorDirections[0];
            ASSERT_EQ(d.Size(), g.Size());
            // HRRR's components follow the grid: the direction is turned by the grid's angle at
            // the cell's longitude.
            ASSERT_TRUE(m.uvGridRelative);
            for (size_t i = 0; i < g.Size(); i += 97) {
                double li, lj;
                CellToLattice(m.ny, m.nx, double(i / size_t(m.nx)), double(i % size_t(m.nx)), li, lj);
                const double lon = LatticePosition(fill.RemapF, li, lj).X;
                const double want = double(WindDirection(fields[0].Data()[i], fields[1].Data()[i])) + GridRotationAngle(m, lon);
                ASSERT_NEAR(std::remainder(d.Data()[i] - want, 2 * M_PI), 0, 1e-5) << i;
            }
        } else {
            EXPECT_TRUE(VectorDirections.empty() || VectorDirections[0].Empty());
        }
    }
}

// A uniform 10 m/s westerly on grids whose components follow the grid: every direction is 270°
// again once turned (unturned, HRRR's edges would be up to 22.8° off).
TEST_F(DerivedLoadTest, EarthWindOnProjectedGridsReadsAsWesterly) {
    for (const char* grid : {"hrrr", "lambert", "polar", "polar-south", "mercator"}) {
        SCOPED_TRACE(grid);
        test::ResetAllLayers();
        InstallPaletteServices();
        const std::string file = Make(std::string(grid) + ".grib2", {"--grid", grid, "--uv", "10m", "--uv-earth", "10,0"});
        SetDerived(kVectors, 0, "Wind");
        Load(kVectors, 0, file + "|" + file);
        ASSERT_TRUE(GribFills[kVectors].frames[0].dSafe) << GribFills[kVectors].status.text;
        const TGribMeta& m = GribMetas[kVectors];
        EXPECT_TRUE(m.uvGridRelative);
        const TGRIBDataField& speed = GribGrids[kVectors][0];
        ASSERT_EQ(VectorDirections.size(), 1u);
        const TGRIBDataField& d = VectorDirections[0];
        ASSERT_EQ(d.Size(), speed.Size());
        double worst = 0;
        const int ny = d.Rows(), nx = d.Cols();
        for (int r = 0; r < ny; r += std::max(1, ny / 40))
            for (int c = 0; c < nx; c += std::max(1, nx / 40)) {
                ASSERT_NEAR(speed[r][c], 10, 0.01) << r << "," << c;
                worst = std::max(worst, std::fabs(AngleOff(d[r][c], 270)));
            }
        // Both edge columns of the middle row.
        for (int c : {0, nx - 1}) worst = std::max(worst, std::fabs(AngleOff(d[ny / 2][c], 270)));
        EXPECT_LT(worst, 1.0);
        if (std::string(grid) == "hrrr") {
            // The file's components themselves are turned against the earth (by −α: about 18.6° at
            // the ends of the middle row).
            const auto uv = Decoded(file, m);
            ASSERT_EQ(uv.size(), 2u);
            const int r = ny / 2;
            EXPECT_GT(AngleOff(double(WindDirection(uv[0][r][0], uv[1][r][0])), 270), 15);
            EXPECT_LT(AngleOff(double(WindDirection(uv[0][r][nx - 1], uv[1][r][nx - 1])), 270), -15);
        }
    }
}

// Thickness from two files on the GFS 1° grid; a missing component file and a component on
// another grid fail the frame with a status text.
TEST_F(DerivedLoadTest, ThicknessAndComponentsThatDoNotFit) {
    const std::string lower = Make("h1000.grib2", {"--grid", "gfs1", "--field", "HGT:1000mb", "--value", "HGT:1000mb=const:110"});
    const std::string upper = Make("h500.grib2", {"--grid", "gfs1", "--field", "HGT:500mb", "--value", "HGT:500mb=const:5640"});
    const std::string small = Make("h500small.grib2", {"--grid", "latlon", "--field", "HGT:500mb"});
    SetDerived(0, 1, "Thickness");
    Load(0, 0, lower + "|" + upper);
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    const TGRIBDataField& g = GribGrids[0][0];
    ASSERT_EQ(g.Size(), 360u * 181u);
    for (size_t i = 0; i < g.Size(); i += 101) ASSERT_NEAR(g.Data()[i], 5530, 0.01) << i;
    EXPECT_EQ(GribMetas[0].dUnit, "m");
    EXPECT_EQ(PaletteName(GribMetas[0].defaultPal), "M_850T");
    EXPECT_NEAR(GribFills[0].frames[0].fMax, 5530, 0.01);

    struct {
        const char* what;
        std::string path;
        const char* status;
    } cases[] = {
        {"missing file", lower + "|" + dir_ + "nowhere.grib2", kStatusComponentMissing},
        {"a smaller grid", lower + "|" + small, kStatusComponentSize},
        {"a larger grid", small + "|" + upper, kStatusComponentSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ResetAllLayers();
        InstallPaletteServices();
        SetDerived(0, 1, "Thickness");
        Load(0, 0, c.path);
        EXPECT_FALSE(GribFills[0].frames[0].dSafe);
        EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
        EXPECT_EQ(GribFills[0].status.text, c.status);
        EXPECT_EQ(GribFills[0].status.kind, TStatusKind::Error);
    }
}

// Categorical rain, snow, ice pellets and freezing rain in four boxes of the GFS 1° grid; the
// type bytes reach the slot and the texels.
TEST_F(DerivedLoadTest, CategoricalTypesInFourBoxes) {
    const std::string comps[5] = {
        Make("crain.grib2", {"--grid", "gfs1", "--field", "CRAIN:sfc", "--value", "CRAIN:sfc=box:30,40,-100,-90,1"}),
        Make("csnow.grib2", {"--grid", "gfs1", "--field", "CSNOW:sfc", "--value", "CSNOW:sfc=box:30,40,-80,-70,1"}),
        Make("cicep.grib2", {"--grid", "gfs1", "--field", "CICEP:sfc", "--value", "CICEP:sfc=box:30,40,-60,-50,1"}),
        Make("cfrzr.grib2", {"--grid", "gfs1", "--field", "CFRZR:sfc", "--value", "CFRZR:sfc=box:30,40,-40,-30,1"}),
        Make("refc.grib2", {"--grid", "gfs1", "--field", "REFC:eatm", "--value", "REFC:eatm=const:40"}),
    };
    SetDerived(0, 12, "Precip-Typed Radar Reflectivity (slowest)");
    Load(0, 0, comps[0] + "|" + comps[1] + "|" + comps[2] + "|" + comps[3] + "|" + comps[4]);
    const TGribFill& fill = GribFills[0];
    ASSERT_TRUE(fill.frames[0].dSafe) << fill.status.text;
    EXPECT_EQ(fill.pTypeIdx, 3);
    EXPECT_EQ(GribMetas[0].dUnit, "[db]");
    EXPECT_EQ(PaletteName(GribMetas[0].defaultPal), "M_REFL");
    const TGRIBDataField& g = GribGrids[0][0];
    ASSERT_EQ(PrecipTypeGrids[0].size(), 1u);
    const std::vector<uint8_t>& p = PrecipTypeGrids[0][0];
    ASSERT_EQ(p.size(), g.Size());
    // Rows run from 90 N, columns from 180 W.
    auto cell = [](double lat, double lon) { return size_t(90 - lat) * 360 + size_t(lon + 180); };
    struct {
        double lat, lon;
        int type;
    } places[] = {{35, -95, 1}, {35, -75, 86}, {35, -55, 171}, {35, -35, 255}, {35, -20, 0}, {10, -95, 0}};
    const TGribFrame& f = fill.frames[0];
    ASSERT_EQ(f.texData.size(), size_t(f.texSize.X) * f.texSize.Y * 4);
    for (auto pl : places) {
        const size_t i = cell(pl.lat, pl.lon);
        EXPECT_EQ(int(p[i]), pl.type) << pl.lat << "," << pl.lon;
        EXPECT_NEAR(g.Data()[i], 40, 0.01);
        uint32_t texel;
        const size_t r = i / 360, c = i % 360;
        std::memcpy(&texel, f.texData.data() + (r * size_t(f.texSize.X) + c) * 4, 4);
        EXPECT_EQ(int(texel & 0xFF), pl.type) << pl.lat << "," << pl.lon;
        EXPECT_EQ((texel >> 8) & 0xFF, pl.type == 1 ? 255u : 0u);
        EXPECT_EQ(texel >> 24, 255u);
    }
}

// Frontogenesis at 850 mb over three hours on a regional grid: dry air, the temperature rising
// eastward by 0.5, then 1, then 1 K per degree. The first frame is missing, the second holds the
// tendency of the gradient, the third none; the gradients go once the run is complete.
TEST_F(DerivedLoadTest, FrontogenesisOverThreeHours) {
    const double slope[3] = {0.5, 1.0, 1.0};
    std::string files[3];
    for (int h = 0; h < 3; ++h) {
        const std::string form = "TMP:850mb=lon:" + FormatFixed(slope[h], 1) + "," + FormatFixed(250 - 230 * slope[h], 1);
        files[h] = Make("t" + std::to_string(h) + ".grib2", {"--grid", "latlon", "--field", "TMP:850mb", "--field",
                                                             "RH:850mb", "--value", form, "--value", "RH:850mb=const:0"});
    }
    SetDerived(0, 18, "Frontogenesis");
    const double k = std::pow(1000.0 / 850.0, 0.2854);
    const double want[3] = {0, k * (slope[1] - slope[0]) / 10800 * 1e5, 0};
    for (int h = 0; h < 3; ++h) {
        SCOPED_TRACE(h);
        Load(0, h, files[h] + "|" + files[h], 3);
        const TGribFill& fill = GribFills[0];
        ASSERT_TRUE(fill.frames[size_t(h)].dSafe) << fill.status.text;
        const TGribMeta& m = GribMetas[0];
        EXPECT_EQ(m.dUnit, "10^5(Kº/deg)/s");
        EXPECT_EQ(PaletteName(m.defaultPal), "M_FGEN1");
        const TGRIBDataField& g = GribGrids[0][size_t(h)];
        ASSERT_EQ(g.Rows(), 40);
        ASSERT_EQ(g.Cols(), 60);
        for (int r = 0; r < 40; r += 3)
            for (int c = 0; c < 60; c += 3) {
                const bool border = r == 0 || r == 39 || c == 0 || c == 59;
                if (h == 0 || border) {
                    ASSERT_TRUE(IsMissing(m, g[r][c])) << r << "," << c << " = " << g[r][c];
                } else {
                    ASSERT_FALSE(IsMissing(m, g[r][c])) << r << "," << c;
                    ASSERT_NEAR(g[r][c], want[h], 0.02 * want[1]) << r << "," << c;
                }
            }
        EXPECT_EQ(fill.frames[size_t(h)].noValues, h == 0);
        EXPECT_EQ(fill.cType, h == 0 ? 0 : 1);
        // The gradients stay while later frames are queued, and go with the last.
        EXPECT_EQ(ThetaEGradients[0].empty(), h == 2);
        // No θe (about 300 K) in the layer's range.
        if (h > 0) {
            EXPECT_LT(m.fMax, 10);
            EXPECT_GT(m.fMin, -10);
        }
    }
}

// ---- Real NCEP data ------------------------------------------------------------------------

// The byte offsets of a file's messages from the decoder's inventory.
std::vector<int64_t> MessageOffsets(const std::string& file) {
    std::vector<int64_t> out;
    for (const std::string& l : SplitLines(RunCaptureOutput(DegribInventoryArgs(file)))) {
        TExplodeArray f = Explode(", ", l);
        if (f.size() > 3 && Trim(f[0]).find(".0") != std::string::npos)
            if (auto o = ParseInt(Trim(f[1]))) out.push_back(*o);
    }
    return out;
}

TEST_F(DerivedLoadTest, RealGfsWindPair) {
    NIMBREL_REQUIRE_FIXTURES(fx);
    const std::string file = fx + "grib/gfs.t12z.pgrb2.1p00.f000.grib2";
    auto offsets = MessageOffsets(file);
    ASSERT_EQ(offsets.size(), 2u);
    const std::string u = dir_ + "u.grib2", v = dir_ + "v.grib2";
    ASSERT_TRUE(ExtractMessageRangeTo(file, u, offsets[0], offsets[1]));
    ASSERT_TRUE(ExtractMessageRangeTo(file, v, offsets[1], -1));
    SetDerived(kVectors, 0, "Wind");
    Load(kVectors, 0, u + "|" + v);
    ASSERT_TRUE(GribFills[kVectors].frames[0].dSafe) << GribFills[kVectors].status.text;
    const TGribMeta& m = GribMetas[kVectors];
    const auto fu = Decoded(u, m), fv = Decoded(v, m);
    ASSERT_EQ(fu.size(), 1u);
    ASSERT_EQ(fv.size(), 1u);
    const TGRIBDataField& g = GribGrids[kVectors][0];
    ASSERT_EQ(g.Size(), 360u * 181u);
    const TGRIBDataField& d = VectorDirections.at(0);
    double maxSpeed = 0;
    for (size_t i = 0; i < g.Size(); ++i) {
        const double a = fu[0].Data()[i], b = fv[0].Data()[i];
        ASSERT_NEAR(g.Data()[i], std::hypot(a, b), 1e-3) << i;
        // The direction the wind comes from, clockwise from north: atan2(-U, -V), up to whole turns.
        if (std::hypot(a, b) > 1e-6) {
            ASSERT_NEAR(std::remainder(d.Data()[i] - std::atan2(-a, -b), 2 * M_PI), 0, 1e-5) << i;
        }
        maxSpeed = std::max(maxSpeed, double(g.Data()[i]));
    }
    EXPECT_GT(maxSpeed, 10);  // a real field: winds of some strength somewhere
}

// Real freezing-rain flags (their own 90 x 45 grid) as the fourth component of the categorical
// types; the other components are made on the same grid.
TEST_F(DerivedLoadTest, RealFreezingRainFlags) {
    NIMBREL_REQUIRE_FIXTURES(fx);
    const std::string file = fx + "grib/cfrzr_and_cprat.grib";
    const std::string inv = RunCaptureOutput(DegribInventoryArgs(file));
    auto offsets = MessageOffsets(file);
    int msg = -1;
    int n = 0;
    for (const std::string& l : SplitLines(inv))
        if (Explode(", ", l).size() > 3 && Trim(Explode(", ", l)[0]).find(".0") != std::string::npos) {
            if (msg < 0 && l.find("CFRZR") != std::string::npos) msg = n;
            ++n;
        }
    ASSERT_GE(msg, 0) << inv;
    const std::string frz = dir_ + "cfrzr.grib2";
    ASSERT_TRUE(ExtractMessageRangeTo(file, frz, offsets[size_t(msg)],
                                      size_t(msg) + 1 < offsets.size() ? offsets[size_t(msg) + 1] : -1));
    // The grid as the decoder prints it: the others are made alike.
    std::string text;
    const std::string work = dir_ + "meta/";
    ForceDirectories(work);
    RunDosSynch(DegribMetaArgs(frz, 0, work));
    ASSERT_TRUE(ReadFileText(GribMetaPath(work), text));
    auto value = [&](const std::string& key) {
        for (const std::string& l : SplitLines(text)) {
            TExplodeArray f = Explode("|", l);
            if (f.size() > 2 && f[1] == key) return Trim(Explode("(", f[2])[0]);
        }
        return std::string();
    };
    const double lat1 = std::stod(value(" Lat1 ")), lat2 = std::stod(value(" Lat2 "));
    const std::string grid = "latlon:" + value(" Nx (Number of points on parallel) ") + "," +
                             value(" Ny (Number of points on meridian) ") + "," + value(" Lat1 ") + "," +
                             value(" Lon1 ") + "," + value(" Dx ") + "," + (lat2 > lat1 ? "64" : "0");
    std::string comps;
    for (const char* f : {"CRAIN", "CSNOW", "CICEP"})
        comps += Make(std::string(f) + ".grib2", {"--grid", grid, "--field", std::string(f) + ":sfc", "--value",
                                                  std::string(f) + ":sfc=const:0"}) + "|";
    comps += frz + "|" + Make("refc.grib2", {"--grid", grid, "--field", "REFC:eatm", "--value", "REFC:eatm=const:40"});
    SetDerived(0, 12, "Precip-Typed Radar Reflectivity (slowest)");
    Load(0, 0, comps);
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    const TGRIBDataField& g = GribGrids[0][0];
    const auto flags = Decoded(frz, GribMetas[0]);
    ASSERT_EQ(flags.size(), 1u);
    const std::vector<uint8_t>& p = PrecipTypeGrids[0].at(0);
    ASSERT_EQ(p.size(), g.Size());
    size_t freezing = 0;
    for (size_t i = 0; i < g.Size(); ++i) {
        const float f = flags[0].Data()[i];
        if (IsMissing(GribMetas[0], f)) {
            EXPECT_TRUE(IsMissing(GribMetas[0], g.Data()[i]));
            continue;
        }
        ASSERT_EQ(int(p[i]), f > 0 ? 255 : 0) << i;
        ASSERT_NEAR(g.Data()[i], 40, 0.01) << i;
        freezing += f > 0;
    }
    EXPECT_GT(freezing, 0u) << "the real file has freezing rain somewhere";
}

}  // namespace
}  // namespace nimbrel
