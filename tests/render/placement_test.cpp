// Where a projected field lands on the screen: an HRRR-grid field made by the fixture maker
// with a few marked cells (one value in an otherwise constant field) goes through the real
// pipeline (decoder, loader, upload, data layer) and is drawn in a headless EGL context, zoomed
// in so that one 3 km cell spans about 24 pixels. The marked cell's pixels are found in the
// read-back image, their centre is turned back into latitude/longitude with the renderer's own
// screen-to-map conversions, and it must lie within a quarter cell of the position ecCodes'
// geoiterator gives for that grid point, on the flat map and on the globe. Writes
// "placement_*.png" into the test's scratch folder.
#include <gtest/gtest.h>


#include <eccodes.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "grib/grib_test_support.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/upload.h"
#include "render/datalayer.h"
#include "render/map_navigation.h"
#include "render/offscreen.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

// Loads `file` as frame 0 of slot 0 and uploads it to the device: the one place that knows how
// the loader hands a frame to the renderer.
void LoadIntoSlot0AndUpload(const std::string& file) {
    LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000}; };
    ASSERT_TRUE(RequestFrameLoad(test::FrameRequest(0, 0, file)));
    ASSERT_TRUE(FreeFinishedLoader(true));
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
    ASSERT_NE(GribMetas[0].pPal, nullptr);
    GribFills[0].subordinateFIdx = 0;
    UploadLayers(false, -1);
    ASSERT_NE(GribFills[0].frames[0].tex, 0u);
}

constexpr uint32_t kBack = 0x102030;
constexpr int kW = 480, kH = 320;
constexpr int kNx = 1799, kNy = 1059;
constexpr double kCellKm = 3.0;
constexpr double kEarthKm = 6371.229;  // the HRRR sphere
constexpr double kCellPixels = 24;    // zoom: one cell this many pixels across

// Marked points (I along a row, J rows from the south, both from 0): the middle of the domain,
// three cells in from the south-west corner, and three in from the north-east corner (where
// the mesh's outermost positions lie half a cell beyond the last cell centres).
struct Marked {
    int i, j;
    const char* name;
};
const Marked kMarks[] = {{899, 529, "centre"}, {2, 2, "southwest"}, {kNx - 3, kNy - 3, "northeast"}};

// Latitude and longitude (degrees, longitude in [-180, 180)) of every point of the file's first
// field, in the message's order, from ecCodes.
bool GridPositions(const std::string& file, std::vector<double>& lats, std::vector<double>& lons) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    int err = 0;
    codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err);
    std::fclose(f);
    if (!h) return false;
    std::unique_ptr<codes_handle, int (*)(codes_handle*)> guard(h, codes_handle_delete);
    size_t n = 0;
    if (codes_get_size(h, "values", &n) != 0 || n != size_t(kNx) * kNy) return false;
    lats.resize(n);
    lons.resize(n);
    std::vector<double> values(n);
    if (codes_grib_get_data(h, lats.data(), lons.data(), values.data()) != 0) return false;
    for (double& lon : lons)
        if (lon >= 180) lon -= 360;
    return true;
}

// The palette color the shader gives value v of frame 0 of slot 0.
uint32_t PaletteColorOf(double v) {
    const TGribFill& F = GribFills[0];
    const TGribFrame& f = F.frames[0];
    double t = f.fMax > f.fMin ? std::clamp((v - f.fMin) / (f.fMax - f.fMin), 0.0, 1.0) : 0;
    double code = 1 + std::nearbyint(t * 65534);
    double p = f.palMin / 1024 + (code - 1) / 65534 * (f.palMax - f.palMin) / 1024;
    return F.palArr[size_t(std::clamp(int(std::floor(p * 1024)), 0, 1023))];
}

// Distance in km between two places a few km apart.
double DistanceKm(double lat0, double lon0, double lat1, double lon1) {
    constexpr double rad = 3.14159265358979323846 / 180;
    double north = (lat1 - lat0) * rad * kEarthKm;
    double east = (lon1 - lon0) * rad * kEarthKm * std::cos((lat0 + lat1) / 2 * rad);
    return std::hypot(north, east);
}

class DrawnPlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fm = test::BinDir() + "fixturemaker";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(fm))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        dir_ = test::ScratchDir("placement-files");
        paths_ = test::UseScratchPaths("placement");
        file_ = dir_ + "marked.grib2";
        std::vector<std::string> args = {fm, "-o", file_, "--grid", "hrrr", "--field", "TMP:2m"};
        for (const Marked& m : kMarks) {
            args.push_back("--mark");
            args.push_back(std::to_string(m.i) + "," + std::to_string(m.j));
        }
        TRunResult made;
        RunCaptureOutput(args, dir_, &made);
        ASSERT_TRUE(made.Ok() && made.exitCode == 0) << made.output;
        test::ResetAllLayers();
        ResetSettings();
        Settings.ExtremaMarkers = false;
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        InstallPaletteServices();
        SetShaderDirectory(test::BinDir() + "shaders/");
        DataLayerSettings().fillSmoothing = false;  // point sampling: each cell a sharp block
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        InstallDataLayers(r_);
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        if (r_.Initialised()) r_.Shutdown();
        UploadServices() = TUploadServices{};
        LoaderOptions() = TLoaderOptions{};
        SetShaderDirectory("");
        test::ResetAllLayers();
    }
    // Centres the view on (lat, lon) and zooms until one cell spans kCellPixels.
    void View(bool globe, double lat, double lon) {
        r_.SetGlobe3D(globe);
        r_.MapCamera.X = lon;
        r_.MapCamera.Y = lat;
        r_.MapCamera.XRot = LonToXRot(lon);
        r_.MapCamera.YRot = LatToYRot(lat);
        const double cellDeg = kCellKm / kEarthKm * 180 / 3.14159265358979323846;
        auto pixelsPerCell = [&](double z) {
            r_.SetZoom(z);
            r_.SetupCamera(false);
            gfx::Vec3 a = r_.ProjectScene(r_.GeoToScene(lat, lon));
            gfx::Vec3 b = r_.ProjectScene(r_.GeoToScene(lat + cellDeg, lon));
            return std::hypot(b.x - a.x, b.y - a.y);
        };
        double lo = kZPosMin, hi = kZPosMin + 0.5;  // more pixels per cell at lo
        for (int k = 0; k < 60; ++k) {
            double mid = (lo + hi) / 2;
            (pixelsPerCell(mid) > kCellPixels ? lo : hi) = mid;
        }
        pixelsPerCell(lo);
    }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_EQ(px.size(), size_t(kW) * kH);
        EXPECT_TRUE(SavePng(px, kW, kH, dir_ + png));
        return px;
    }
    // Map position of a continuous screen point (pixel centres at +0.5) through the renderer's
    // conversions: ScreenToGeo on the flat map (affine, so the fraction is carried by one pixel
    // step), the ray onto the globe in 3D.
    bool ScreenPointToGeo(double x, double y, double& lat, double& lon) {
        if (r_.Globe3D) {
            TFloatPoint g;
            if (!r_.ScreenRayToGlobe(x, y, &g)) return false;
            lat = g.Y;
            lon = g.X;
            return true;
        }
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        r_.ScreenToGeo(x0, y0, kW, kH);
        const TProbePosition p0 = r_.Probe;
        r_.ScreenToGeo(x0 + 1, y0 + 1, kW, kH);
        const TProbePosition p1 = r_.Probe;
        lon = p0.lon + (x - x0) * (double(p1.lon) - p0.lon);
        lat = p0.lat + (y - y0) * (double(p1.lat) - p0.lat);
        return p0.hit == 0;
    }
    // Draws a frame and checks that the marked cell's pixels are centred on (lat, lon) within a
    // quarter cell; with cellSized, also that they cover about one cell at the calibrated zoom.
    void CheckMark(const std::string& name, double lat, double lon, uint32_t markColor, uint32_t baseColor,
                   bool cellSized = true) {
        auto px = Frame("placement_" + name + ".png");
        double sx = 0, sy = 0;
        int n = 0, base = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const uint32_t c = px[size_t(y) * kW + x];
                if (ColorDiff(c, markColor) <= 2) {
                    sx += x + 0.5;
                    sy += y + 0.5;
                    ++n;
                } else if (ColorDiff(c, baseColor) <= 2) {
                    ++base;
                }
            }
        // One cell's worth of pixels (on the flat map a cell is wider than tall by 1 / cos(lat)),
        // and the field around it.
        ASSERT_GT(n, cellSized ? 0.6 * kCellPixels * kCellPixels : 4);
        if (cellSized) ASSERT_LT(n, 2.0 * kCellPixels * kCellPixels);
        EXPECT_GT(base, kW * kH / 5);
        double dLat, dLon;
        ASSERT_TRUE(ScreenPointToGeo(sx / n, sy / n, dLat, dLon));
        const double err = DistanceKm(lat, lon, dLat, dLon);
        std::printf("[ placement ] %-16s drawn %.5f,%.5f  ecCodes %.5f,%.5f  off by %.3f km (%.2f cell)\n",
                    name.c_str(), dLat, dLon, lat, lon, err, err / kCellKm);
        EXPECT_LT(err, kCellKm / 4) << "drawn at " << dLat << "," << dLon << ", the grid puts the cell at " << lat
                                    << "," << lon;
    }
    AppPaths paths_;
    std::string dir_, file_;
    OffscreenSurface surface_{kW, kH};
    Renderer r_;
    std::string error_;
};

TEST_F(DrawnPlacementTest, MarkedCellsLieWhereEcCodesPutsThemFlatAndGlobe) {
    std::vector<double> lats, lons;
    ASSERT_TRUE(GridPositions(file_, lats, lons));
    LoadIntoSlot0AndUpload(file_);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(GribFills[0].latLon);
    const TGribFrame& f = GribFills[0].frames[0];
    ASSERT_LT(f.fMin, f.fMax);
    const uint32_t markColor = PaletteColorOf(f.fMax), baseColor = PaletteColorOf(f.fMin);
    ASSERT_GT(ColorDiff(markColor, baseColor), 40) << "the palette does not tell the mark from the rest";

    for (bool globe : {false, true})
        for (const Marked& m : kMarks) {
            const std::string name = std::string(globe ? "globe_" : "flat_") + m.name;
            SCOPED_TRACE(name);
            const size_t k = size_t(m.j) * kNx + size_t(m.i);
            const double lat = lats[k], lon = lons[k];
            View(globe, lat, lon);
            CheckMark(name, lat, lon, markColor, baseColor);
        }
}

TEST_F(DrawnPlacementTest, MarkedCellStaysPutThroughViewModeSwitches) {
    // The flat map, then the globe made from it by the view-mode switch, then the flat map again:
    // the field's geometry is converted each time and the marked centre cell stays where it is.
    std::vector<double> lats, lons;
    ASSERT_TRUE(GridPositions(file_, lats, lons));
    LoadIntoSlot0AndUpload(file_);
    if (HasFatalFailure()) return;
    const TGribFrame& f = GribFills[0].frames[0];
    const uint32_t markColor = PaletteColorOf(f.fMax), baseColor = PaletteColorOf(f.fMin);
    const Marked& m = kMarks[0];
    const size_t k = size_t(m.j) * kNx + size_t(m.i);
    View(false, lats[k], lons[k]);
    CheckMark("switch_flat", lats[k], lons[k], markColor, baseColor);
    SwitchCameraMode(r_);
    ASSERT_TRUE(r_.Globe3D);
    CheckMark("switch_globe", lats[k], lons[k], markColor, baseColor, false);
    SwitchCameraMode(r_);
    ASSERT_FALSE(r_.Globe3D);
    CheckMark("switch_flat_again", lats[k], lons[k], markColor, baseColor);
}

}  // namespace
