// Contour lines on the screen, in a headless EGL context: fields made here (value = longitude,
// a radial field) are installed as frame results into the contour slot, uploaded with their
// band texture and drawn by the high-quality pre-pass + contour shader and by the one-pass
// shader. Read-back pixels: lines where the levels lie, borders beside them, nothing between
// them, the layers below untouched. Fields from the fixture maker through the loader: lines
// along parallels (flat and globe), isobars of sea-level pressure at the level crossings of the
// bilinear field, no lines along the edge of a Lambert domain or around missing cells.
// Writes "contours_*.png".
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/strings.h"
#include "grib/contours.h"
#include "grib/grib_test_support.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "render/contourlayer.h"
#include "render/datalayer.h"
#include "render/offscreen.h"
#include "render/upload.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

constexpr uint32_t kBack = 0x102030;
constexpr int kW = 640, kH = 480;
constexpr uint32_t kLine = 0xFF00FFFF;    // aqua
constexpr uint32_t kBorder = 0xFFFF0000;  // red, to be told from the background
constexpr uint32_t kFill = 0xFF4060A0;    // the colour fill below

bool IsLine(uint32_t c) { return ColorDiff(c, kLine) <= 2; }
bool IsBorder(uint32_t c) { return ColorDiff(c, kBorder) <= 2; }
bool IsBand(uint32_t c) { return ColorDiff(c, 0xFFFFFF) <= 8 || ColorDiff(c, 0x00FF00) <= 8; }

// A lat/lon field over rect (Left, Top, Right, Bottom) with nx × ny cells, row 0 north; value
// of a cell = f(lat, lon) of its centre.
struct Field {
    TFloatRect rect;
    int nx = 0, ny = 0;
    std::function<double(double lat, double lon)> f;
    double Lon(int c) const { return rect.Left + (c + 0.5) * (rect.Right - rect.Left) / nx; }
    double Lat(int r) const { return rect.Top - (r + 0.5) * (rect.Top - rect.Bottom) / ny; }
};

class ContourGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::UseScratchPaths("contours-gl-run");
        test::ResetAllLayers();
        ResetSettings();
        ResetContourSettings();
        ContourAlpha = 1;
        FillAlpha = 1;
        ContourBorderColor = kBorder;
        InitBuiltInPalette();
        SetShaderDirectory(test::BinDir() + "shaders/");
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        InstallDataLayers(r_);
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
        ASSERT_NE(DataShaders().contours, 0u) << ContourPrograms().errors;
        ASSERT_FALSE(ContourPrograms().fallback);
        ASSERT_NE(ContourPrograms().direct, 0u) << ContourPrograms().errors;
        ASSERT_NE(ContourPrograms().field, 0u) << ContourPrograms().errors;
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        if (r_.Initialised()) r_.Shutdown();
        UploadServices() = TUploadServices{};
        LoaderOptions() = TLoaderOptions{};
        ContourServices() = TContourServices{};
        SetShaderDirectory("");
        test::ResetAllLayers();
        ResetContourSettings();
    }
    // Installs a field into the contour slot as a frame result would be installed, and uploads.
    void InstallContourField(const Field& fd) {
        RebuildFrames(kContours, {45000});
        TGribMeta& m = GribMetas[kContours];
        m.nx = fd.nx;
        m.ny = fd.ny;
        m.equirectangular = true;
        m.dUnit = "[K]";
        TGribFill& F = GribFills[kContours];
        F.latLon = true;
        F.gRect = fd.rect;
        TFrameLoadResult res;
        res.ticket = 77;
        F.frames[0].loadTicket = 77;
        res.layer = kContours;
        res.frame = 0;
        res.loaded = true;
        res.latLon = true;
        res.gRect = fd.rect;
        res.grid.Resize(fd.ny, fd.nx);
        double lo = 1e300, hi = -1e300;
        for (int r = 0; r < fd.ny; ++r)
            for (int c = 0; c < fd.nx; ++c) {
                const double v = fd.f(fd.Lat(r), fd.Lon(c));
                res.grid[r][c] = float(v);
                lo = std::min(lo, double(float(v)));
                hi = std::max(hi, double(float(v)));
            }
        m.fMin = float(lo);
        m.fMax = float(hi);
        res.stats.fMin = lo;
        res.stats.fMax = hi;
        TTextureData t = EncodeTextureData(res.grid, m, true, fd.rect, 0, nullptr, lo, hi, 4096, true);
        res.texData = std::move(t.texData);
        res.texSize = t.texSize;
        res.texC = t.texC;
        res.hasTexture = true;
        res.nFlag = true;
        InstallFrameLoad(std::move(res));
        ASSERT_TRUE(F.frames[0].dSafe);
        F.subordinateFIdx = 0;
        UploadLayers(false, -1);
        ASSERT_NE(F.frames[0].tex, 0u);
        ASSERT_NE(F.palTex, 0u) << "no band texture";
        ASSERT_EQ(F.palArr.size(), 1024u);
    }
    // A constant colour fill of kFill under everything.
    void InstallFill() {
        RebuildFrames(kColorFill, {45000});
        TGribMeta& m = GribMetas[kColorFill];
        m.nx = m.ny = 2;
        m.equirectangular = true;
        static TColorPalette pal;
        pal.colors = {{Rgba(0x40, 0x60, 0xA0), Rgba(0x40, 0x60, 0xA0), false, 0, 0},
                      {Rgba(0x40, 0x60, 0xA0), Rgba(0x40, 0x60, 0xA0), false, 0, 100}};
        m.pPal = &pal;
        TGribFill& F = GribFills[kColorFill];
        F.latLon = true;
        F.gRect = {-179, 89, 179, -89};
        GribGrids[kColorFill][0].Resize(2, 2);
        for (size_t k = 0; k < 4; ++k) GribGrids[kColorFill][0].Data()[k] = 50;
        TGribFrame& f = F.frames[0];
        f.fMin = f.fMax = 50;
        FramePaletteRange(kColorFill, 0);
        BuildTextureData(kColorFill, 0, 50, 50);
        f.texR = true;
        f.dSafe = true;
        F.vbR = true;
        F.subordinateFIdx = 0;
        UploadLayers(false, -1);
    }
    void View(bool globe, double lat, double lon, double zoom) {
        r_.SetGlobe3D(globe);
        r_.MapCamera.X = lon;
        r_.MapCamera.Y = lat;
        r_.MapCamera.XRot = LonToXRot(lon);
        r_.MapCamera.YRot = LatToYRot(lat);
        r_.SetZoom(zoom);
        r_.SetupCamera(false);
    }
    void Recompile() { ASSERT_TRUE(CompileContourShader(r_)); }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_EQ(px.size(), size_t(kW) * kH);
        EXPECT_TRUE(SavePng(px, kW, kH, std::string(NIMBREL_TEST_TMP) + "/" + png));
        return px;
    }
    gfx::Vec3 Screen(double lat, double lon) { return r_.ProjectScene(r_.GeoToScene(lat, lon)); }
    uint32_t At(const std::vector<uint32_t>& px, int x, int y) { return px[size_t(y) * kW + size_t(x)]; }
    // The centre of the run of line pixels on row y nearest x (searching ±reach); NaN when none.
    double LineCentreOnRow(const std::vector<uint32_t>& px, int y, double x, int reach) {
        double sum = 0;
        int n = 0;
        for (int k = int(std::floor(x)) - reach; k <= int(std::floor(x)) + reach; ++k)
            if (k >= 0 && k < kW && IsLine(At(px, k, y))) sum += k + 0.5, ++n;
        return n ? sum / n : std::nan("");
    }
    OffscreenSurface surface_{kW, kH};
    Renderer r_;
    std::string error_;
};

// Value = longitude over 100 W … 40 W, custom levels every 10 degrees: vertical lines at
// 90 W … 50 W, alone and over a colour fill, high quality and in one pass.
TEST_F(ContourGlTest, LongitudeLinesAtTheLevelsBothWays) {
    const Field fd{{-100, 50, -40, 20}, 120, 60, [](double, double lon) { return lon; }};
    CustomContourLevels = {-90, -80, -70, -60, -50};
    ContourCustom = true;
    InstallContourField(fd);
    View(false, 35, -70, 163.55);
    Recompile();
    for (bool fill : {false, true}) {
        if (fill) InstallFill();
        for (bool hq : {true, false}) {
            SCOPED_TRACE(std::string(fill ? "over a fill" : "alone") + (hq ? ", high quality" : ", one pass"));
            ContourHighQuality = hq;
            auto px = Frame(std::string("contours_lon_") + (fill ? "fill" : "alone") + (hq ? "_hq" : "_direct") + ".png");
            const uint32_t under = fill ? kFill : kBack;
            int lineRows = 0;
            for (double lat : {25.0, 35.0, 45.0}) {
                for (double level : CustomContourLevels) {
                    const gfx::Vec3 s = Screen(lat, level);
                    const int y = int(s.y);
                    const double c = LineCentreOnRow(px, y, s.x, 8);
                    ASSERT_FALSE(std::isnan(c)) << "no line at " << level << " on row " << y;
                    EXPECT_NEAR(c, s.x, 2.0) << "level " << level << " row " << y;
                    ++lineRows;
                    // Border pixels just outside the run of line pixels.
                    int left = int(std::floor(s.x)), right = left;
                    while (left > 0 && IsLine(At(px, left - 1, y))) --left;
                    while (right < kW - 1 && IsLine(At(px, right + 1, y))) ++right;
                    if (!IsLine(At(px, left, y))) left = right = int(std::floor(c));
                    EXPECT_TRUE(IsBorder(At(px, left - 1, y))) << std::hex << At(px, left - 1, y);
                    EXPECT_TRUE(IsBorder(At(px, right + 1, y))) << std::hex << At(px, right + 1, y);
                    EXPECT_LE(right - left + 1, int(std::ceil(ContourWidth)) + 2) << "line width";
                    // Halfway to the next level: neither line nor border, the layer below.
                    const gfx::Vec3 mid = Screen(lat, level + 5);
                    for (int k = int(mid.x) - 3; k <= int(mid.x) + 3; ++k)
                        EXPECT_LE(ColorDiff(At(px, k, int(mid.y)), under), 2) << "between lines at x " << k;
                }
            }
            EXPECT_EQ(lineRows, 15);
            // No band colour anywhere: bands are never drawn, only the lines.
            size_t band = 0;
            for (uint32_t c : px) band += IsBand(c);
            EXPECT_EQ(band, 0u);
            // Outside the field: what is below.
            const gfx::Vec3 out = Screen(35, -102);
            if (out.x >= 0) {
                EXPECT_LE(ColorDiff(At(px, int(out.x), int(out.y)), under), 2);
            }
        }
    }
}

// A radial field: circles of radius 5, 10, 15 degrees around (35 N, 70 W), found along rays
// from the centre within 2 px of where the circle's points project.
TEST_F(ContourGlTest, RadialFieldGivesCirclesOfKnownRadius) {
    const double lat0 = 35, lon0 = -70;
    const Field fd{{-95, 60, -45, 10}, 200, 200,
                   [=](double lat, double lon) { return std::hypot(lat - lat0, lon - lon0); }};
    CustomContourLevels = {5, 10, 15};
    ContourCustom = true;
    InstallContourField(fd);
    View(false, lat0, lon0, 163.55);
    for (bool hq : {true, false}) {
        SCOPED_TRACE(hq ? "high quality" : "one pass");
        ContourHighQuality = hq;
        auto px = Frame(std::string("contours_radial") + (hq ? "_hq" : "_direct") + ".png");
        const gfx::Vec3 o = Screen(lat0, lon0);
        for (double radius : CustomContourLevels) {
            for (int a = 0; a < 8; ++a) {
                const double th = a * M_PI / 4 + 0.3;
                const gfx::Vec3 p = Screen(lat0 + radius * std::sin(th), lon0 + radius * std::cos(th));
                const double dx = p.x - o.x, dy = p.y - o.y, len = std::hypot(dx, dy);
                // Walk the ray from 6 px inside to 6 px outside; the line pixels' mean distance.
                double sum = 0;
                int n = 0;
                for (double t = len - 6; t <= len + 6; t += 0.25) {
                    const int x = int(o.x + dx / len * t), y = int(o.y + dy / len * t);
                    if (IsLine(At(px, x, y))) sum += t, ++n;
                }
                ASSERT_GT(n, 0) << "no line at radius " << radius << " angle " << a;
                EXPECT_NEAR(sum / n, len, 2.0) << "radius " << radius << " angle " << a;
            }
        }
    }
}

// Transparency 0.5 halves the line's alpha over the fill; the recorded source holds the colour.
TEST_F(ContourGlTest, TransparencyAndColourTokens) {
    const Field fd{{-100, 50, -40, 20}, 120, 60, [](double, double lon) { return lon; }};
    CustomContourLevels = {-70};
    ContourCustom = true;
    InstallContourField(fd);
    InstallFill();
    View(false, 35, -70, 163.55);
    ContourAlpha = 0.5f;
    ContourColor = 0xFFFF00FF;  // magenta
    Recompile();
    EXPECT_NE(ContourPrograms().contourSource.find("vec3(1, 0, 1)"), std::string::npos);
    EXPECT_NE(ContourPrograms().contourSource.find("0.500f"), std::string::npos);
    auto px = Frame("contours_half_alpha.png");
    const gfx::Vec3 s = Screen(35, -70);
    const uint32_t want = 0xFF000000 | (((0xFF + 0x40) / 2) << 16) | ((0x60 / 2) << 8) | ((0xFF + 0xA0) / 2);
    int best = 1 << 20;
    for (int k = int(s.x) - 2; k <= int(s.x) + 2; ++k) best = std::min(best, ColorDiff(At(px, k, int(s.y)), want));
    EXPECT_LE(best, 3) << "half the line over the fill";
}

// ---- Fields through the loader ------------------------------------------------------------

class ContourLoaderTest : public ContourGlTest {
protected:
    void SetUp() override {
        ContourGlTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        dir_ = test::ScratchDir("contours-loader");
    }
    // Makes a file with the fixture maker and loads it into the contour slot.
    void Load(const std::vector<std::string>& args) {
        const std::string file = dir_ + "field.grib2";
        std::vector<std::string> argv = {test::BinDir() + "fixturemaker", "-o", file};
        argv.insert(argv.end(), args.begin(), args.end());
        TRunResult made;
        RunCaptureOutput(argv, dir_, &made);
        ASSERT_TRUE(made.Ok()) << made.output;
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
        CurrentLayer = kContours;
        ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(kContours, 0, file, false, false, 0)));
        ASSERT_TRUE(FreeFinishedLoader(true));
        TGribFill& F = GribFills[kContours];
        ASSERT_TRUE(F.frames[0].dSafe) << F.status.text;
        F.subordinateFIdx = 0;
        UploadLayers(false, -1);
        ASSERT_NE(F.frames[0].tex, 0u);
        ASSERT_NE(F.palTex, 0u) << "no band texture";
        ASSERT_FALSE(ContourBandPalette.colors.empty());
    }
    // The map position under the centre of pixel (x, y); false off the globe.
    bool GeoAt(int x, int y, double& lat, double& lon) {
        if (r_.Globe3D) {
            TFloatPoint g;
            if (!r_.ScreenRayToGlobe(x + 0.5, y + 0.5, &g)) return false;
            lat = g.Y;
            lon = g.X;
            return true;
        }
        const gfx::Vec3 a = Screen(0, 0), b = Screen(1, 1);
        lon = (x + 0.5 - a.x) / (b.x - a.x);
        lat = (y + 0.5 - a.y) / (b.y - a.y);
        return true;
    }
    std::vector<double> Levels() const {
        std::vector<double> v;
        for (const TColorMapping& m : ContourBandPalette.colors) v.push_back(m.value);
        return v;
    }
    // Value = latitude: every line pixel lies within reach px of a level's parallel (measured
    // along the meridian through it), and each level inside the data has line pixels.
    // Levels within (gapLo, gapHi) lie in missing cells and have no lines.
    void CheckParallels(const std::vector<uint32_t>& px, double reach, double gapLo = 0, double gapHi = 0) {
        const std::vector<double> levels = Levels();
        std::vector<int> hits(levels.size(), 0);
        int lines = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                if (!IsLine(At(px, x, y))) continue;
                ++lines;
                double lat, lon;
                ASSERT_TRUE(GeoAt(x, y, lat, lon)) << x << "," << y;
                size_t k = 0;
                for (size_t q = 1; q < levels.size(); ++q)
                    if (std::abs(levels[q] - lat) < std::abs(levels[k] - lat)) k = q;
                // Distance to the level's parallel as drawn (a polyline of its projected points).
                double d = 1e9;
                for (double l = lon - 3; l <= lon + 3; l += 0.02) {
                    const gfx::Vec3 s = Screen(levels[k], l);
                    d = std::min(d, std::hypot(s.x - (x + 0.5), s.y - (y + 0.5)));
                }
                EXPECT_LE(d, reach) << "line pixel " << x << "," << y << " at " << lat << " N, level " << levels[k];
                if (d > reach) return;  // one report is enough
                ++hits[k];
            }
        EXPECT_GT(lines, 200);
        const double fMin = GribMetas[kContours].fMin, fMax = GribMetas[kContours].fMax;
        for (size_t k = 0; k < levels.size(); ++k)
            if (levels[k] > fMin + 0.5 && levels[k] < fMax - 0.5 && !(levels[k] > gapLo && levels[k] < gapHi)) {
                EXPECT_GT(hits[k], 10) << "level " << levels[k];
            }
    }
    std::string dir_;
};

// A contour shader that does not compile gives way to the plain one, which draws the same lines.
TEST_F(ContourGlTest, PlainContourShaderWhenTheFirstFails) {
    const std::string dir = test::ScratchDir("contours-shaders");
    for (const auto& e : std::filesystem::directory_iterator(test::BinDir() + "shaders/"))
        std::filesystem::copy_file(e.path(), dir + e.path().filename().string());
    std::ofstream(dir + kContourShaderFile, std::ios::trunc) << "#version 330 core\nthis is no shader\n";
    ASSERT_TRUE(CompileContourShader(*r_.Device(), dir, kW, kH)) << ContourPrograms().errors;
    EXPECT_TRUE(ContourPrograms().fallback);
    EXPECT_EQ(ContourPrograms().contourSource.find("ALPHABLENDVAL"), std::string::npos);
    const Field fd{{-100, 50, -40, 20}, 120, 60, [](double, double lon) { return lon; }};
    CustomContourLevels = {-70};
    ContourCustom = true;
    InstallContourField(fd);
    View(false, 35, -70, 163.55);
    auto px = Frame("contours_plain_shader.png");
    const gfx::Vec3 s = Screen(35, -70);
    EXPECT_NEAR(LineCentreOnRow(px, int(s.y), s.x, 8), s.x, 2.0);
    // Without the shader files at all nothing compiles: the lines come in one pass.
    std::filesystem::remove(dir + kContourShaderFile);
    std::filesystem::remove(dir + kContourFallbackShaderFile);
    EXPECT_FALSE(CompileContourShader(*r_.Device(), dir, kW, kH));
    EXPECT_FALSE(ContourPrePassWanted());
    px = Frame("contours_no_shader.png");
    EXPECT_NEAR(LineCentreOnRow(px, int(s.y), s.x, 8), s.x, 2.0);
}

// Value = latitude on a small Lambert grid: lines along the level parallels, flat and on the
// globe, both ways of drawing.
TEST_F(ContourLoaderTest, LatitudeOnLambertFollowsTheParallels) {
    Load({"--grid", "lambert", "--field", "HGT:500mb", "--value", "HGT:500mb=lat:1,0"});
    for (bool globe : {false, true}) {
        View(globe, 33, -105, globe ? 163.95 : 163.62);
        Recompile();
        for (bool hq : {true, false}) {
            SCOPED_TRACE(std::string(globe ? "globe" : "flat") + (hq ? ", high quality" : ", one pass"));
            ContourHighQuality = hq;
            auto px = Frame(std::string("contours_lambert_") + (globe ? "globe" : "flat") + (hq ? "_hq" : "_direct") + ".png");
            // On the globe the field lies on the projection lattice's 64 x 64 mesh, whose flat
            // triangles place the ends of lines at the domain's edges up to a pixel off.
            CheckParallels(px, globe ? 3.5 : 2.5);
        }
    }
}

// An HRRR domain with a band of missing cells (30 … 35 N and the first row): lines only at the
// levels, none along the domain's edge or around the gap.
TEST_F(ContourLoaderTest, NoLinesAlongTheDomainEdgeOrAroundMissingCells) {
    Load({"--grid", "hrrr", "--field", "HGT:500mb", "--value", "HGT:500mb=lat:1,0", "--bitmap"});
    View(false, 37, -97, 163.75);
    for (bool hq : {true, false}) {
        SCOPED_TRACE(hq ? "high quality" : "one pass");
        ContourHighQuality = hq;
        auto px = Frame(std::string("contours_hrrr_gap") + (hq ? "_hq" : "_direct") + ".png");
        CheckParallels(px, 2.5, 29.9, 35.1);
        // Inside the gap itself: no line pixel at all.
        const gfx::Vec3 g = Screen(32.5, -97);
        for (int y = int(g.y) - 10; y <= int(g.y) + 10; ++y)
            for (int x = int(g.x) - 100; x <= int(g.x) + 100; ++x) EXPECT_FALSE(IsLine(At(px, x, y))) << x << "," << y;
    }
}

// Sea-level pressure on the GFS 1-degree grid: the levels are the multiples of 400 Pa in the
// range, and on two scan lines every line pixel lies within 2.5 px of a level crossing of the
// bilinear field, while every crossing (found by bisection) has a line within 2 px.
TEST_F(ContourLoaderTest, IsobarsOfSeaLevelPressure) {
    Load({"--grid", "gfs1", "--field", "PRMSL:msl"});
    const TGribMeta& m = GribMetas[kContours];
    ASSERT_EQ(Trim(m.dUnit), "[Pa]");
    const std::vector<double> levels = Levels();
    ASSERT_GE(levels.size(), 5u);
    EXPECT_EQ(levels.front(), (std::floor(m.fMin / 400) + 1) * 400);
    EXPECT_LE(m.fMax - levels.back(), 400);
    for (size_t k = 0; k < levels.size(); ++k) {
        EXPECT_EQ(std::fmod(levels[k], 400), 0) << levels[k];
        if (k) {
            EXPECT_EQ(levels[k] - levels[k - 1], 400);
        }
    }
    // The field at a map position: bilinear between cell centres, as the shader reads it.
    const TGRIBDataField& g = GribGrids[kContours][0];
    const TFloatRect rc = GribFills[kContours].gRect;
    auto value = [&](double lat, double lon) {
        const double fc = (lon - rc.Left) / (rc.Right - rc.Left) * g.Cols() - 0.5;
        const double fr = (rc.Top - lat) / (rc.Top - rc.Bottom) * g.Rows() - 0.5;
        const int c0 = std::clamp(int(std::floor(fc)), 0, g.Cols() - 2), r0 = std::clamp(int(std::floor(fr)), 0, g.Rows() - 2);
        const double u = std::clamp(fc - c0, 0.0, 1.0), v = std::clamp(fr - r0, 0.0, 1.0);
        const double top = g[r0][c0] * (1 - u) + g[r0][c0 + 1] * u, bot = g[r0 + 1][c0] * (1 - u) + g[r0 + 1][c0 + 1] * u;
        return top * (1 - v) + bot * v;
    };
    View(false, 20, -60, 164.3);
    for (int pass = 0; pass < 3; ++pass) {
        const bool hq = pass != 1, fill = pass == 2;
        SCOPED_TRACE(std::string(hq ? "high quality" : "one pass") + (fill ? " over a fill" : ""));
        ContourHighQuality = hq;
        if (fill) InstallFill();
        auto px = Frame(std::string("contours_isobars") + (hq ? "_hq" : "_direct") + (fill ? "_fill" : "") + ".png");
        auto at = [&](double x, double y) {
            const gfx::Vec3 a = Screen(0, 0), b = Screen(1, 1);
            return value((y - a.y) / (b.y - a.y), (x - a.x) / (b.x - a.x));
        };
        int crossings = 0;
        for (int y : {kH / 3, 2 * kH / 3}) {
            // Every line pixel: its distance to the nearest level, across the isobars.
            for (int x = 2; x < kW - 2; ++x) {
                if (!IsLine(At(px, x, y))) continue;
                const double cx = x + 0.5, cy = y + 0.5, v = at(cx, cy);
                const double gx = (at(cx + 1, cy) - at(cx - 1, cy)) / 2, gy = (at(cx, cy + 1) - at(cx, cy - 1)) / 2;
                double best = 1e9;
                for (double L : levels) best = std::min(best, std::abs(v - L));
                EXPECT_LE(best / std::hypot(gx, gy), 2.5) << "line pixel " << x << "," << y << " value " << v;
            }
            // Every crossing of a level along the row has a line pixel within 2 px.
            for (int x = 8; x < kW - 9; ++x) {
                for (double L : levels) {
                    double a = x + 0.5, b = x + 1.5;
                    if ((at(a, y + 0.5) - L) * (at(b, y + 0.5) - L) > 0) continue;
                    for (int it = 0; it < 30; ++it) {
                        const double mid = (a + b) / 2;
                        if ((at(a, y + 0.5) - L) * (at(mid, y + 0.5) - L) <= 0) b = mid;
                        else a = mid;
                    }
                    ++crossings;
                    bool near = false;
                    for (int k = int(a) - 2; k <= int(a) + 2; ++k) near = near || IsLine(At(px, k, y));
                    EXPECT_TRUE(near) << "crossing of " << L << " at x " << a << " row " << y;
                }
            }
        }
        EXPECT_GT(crossings, 6);
    }
}

// Borders off (or equal to the line colour) write "0" for $ALPHABLENDVAL; no panel gives 690 × 474.
TEST(ContourShaderTokens, TokensFollowTheSettings) {
    ResetContourSettings();
    ContourAlpha = 1;
    auto t = ContourShaderTokens(true, 0, 0);
    EXPECT_EQ(t["WIDTH"], "1.500");
    EXPECT_EQ(t["ALPHABLENDVAL"], "1");
    EXPECT_EQ(t["ALPHAC"], "1.000f");
    EXPECT_EQ(t["RED1"], "0");
    EXPECT_EQ(t["GREEN1"], "1");
    EXPECT_EQ(t["BLUE1"], "1");
    EXPECT_EQ(t["RED2"], "0");
    EXPECT_EQ(t["FW"], "690");
    EXPECT_EQ(t["FH"], "474");
    ContourBorderColor = ContourColor;
    EXPECT_EQ(ContourShaderTokens(true, 800, 600)["ALPHABLENDVAL"], "0");
    EXPECT_EQ(ContourShaderTokens(true, 800, 600)["FW"], "800");
    ContourBorderColor = 0xFF804020;
    ContourBorders = false;
    t = ContourShaderTokens(false, 800, 600);
    EXPECT_EQ(t.count("ALPHABLENDVAL"), 0u);
    EXPECT_EQ(t["RED2"], "0") << "without borders the second colour is the line colour";
    EXPECT_EQ(t["GREEN2"], "1");
    ContourBorders = true;
    EXPECT_EQ(ContourShaderTokens(true, 1, 1)["RED2"], "0.5");
    ContourWidth = 7;
    ContourAlpha = 0.25f;
    EXPECT_EQ(ContourShaderTokens(true, 1, 1)["WIDTH"], "3.500");
    EXPECT_EQ(ContourShaderTokens(true, 1, 1)["ALPHAC"], "0.250f");
    ContourAlpha = 1;
    ResetContourSettings();
}

}  // namespace
