// City labels drawn in a headless EGL context on the flat map and the globe: a known city's
// dot shows in the label colour at its projected place and its text starts 7 px to the right
// with a dark halo before it; the worker's set reaches the screen through the frame's
// housekeeping on its own; screenshots of the CONUS and the world with the real table go to the
// test folder ("citylabels_*.png").
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/citylabels.h"
#include "geo/citylabels_draw.h"
#include "geo/georender.h"
#include "geo/shapefiles.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/test_pattern.h"
#include "test_support.h"
#include "geo_gl_scene.h"
#include "tile_settle.h"
#include "view_scale.h"

using namespace nimbrel;

namespace {

constexpr int W = 1024, H = 720;
constexpr uint32_t kBackground = 0xFF203050;
constexpr uint32_t kLabelColour = 0xFFFFD040;

using test::ColorDiff;

struct Scene : test::GeoGlScene {
    TCityLabelLayer* labels = nullptr;

    Scene() : GeoGlScene(W, H, 1000000) {}
    bool Start(std::string* error) {
        if (!StartGeo(error, kBackground)) return false;
        labels = &InstallCityLabels(r, geo);
        TCityLabelStyle s;
        s.color = kLabelColour;
        labels->ApplyStyle(s);
        return InitRenderer();
    }
    void Stop() {
        labels->StopWorker();
        StopGeo();
        Finish();
    }
    void LookAt(double lon, double lat, double dpp, bool globe) { test::LookAt(r, lon, lat, dpp, globe); }
    // One placement pass on the current view with the label font, installed as the worker's
    // set would be, then frames until the fade ended.
    std::vector<uint32_t> PlaceAndDraw(const TCityLabelTablePtr& table) {
        r.RequestRedraw();
        r.RenderScene();  // the camera's transforms for the snapshot
        // Line tiles, when layers are given: built by their workers, drawn until they faded in.
        test::RebuildAndSettleTiles(ui, *geo, r, now);
        TLabelTextMeasure font(labels->Style().Font());
        auto set = RunLabelPass(table, *r.MakeViewSnapshot(), labels->Style(),
                                [&font](const std::string& t, int* w, int* h) { return font.Measure(t, w, h); }, {});
        labels->InstallSet(std::move(set));
        now += 1000;
        r.RequestRedraw();
        r.RenderScene();
        return r.Device()->ReadPixels(0, 0, W, H);
    }
};

}  // namespace

class CityLabelPixels : public ::testing::TestWithParam<bool> {};

TEST_P(CityLabelPixels, DotInTheLabelColourAndTextSevenPixelsRight) {
    const bool globe = GetParam();
    Scene scene;
    std::string err;
    if (!scene.Start(&err)) GTEST_SKIP() << "no EGL context: " << err;
    const double lon = -104.99, lat = 39.74;
    const TCityLabelTablePtr table = MakeCityLabelTable({MakeCityLabel("Denver", float(lon), float(lat), -275)});
    scene.LookAt(lon + 3, lat - 1, 0.02, globe);
    const std::vector<uint32_t> px = scene.PlaceAndDraw(table);
    ASSERT_TRUE(scene.labels->Displayed());
    ASSERT_EQ(scene.labels->Displayed()->pLabels.size(), 1u);
    ASSERT_NE(scene.labels->AtlasTexture(), 0u);
    EXPECT_EQ(scene.labels->AtlasHeight(), 64) << "one row of h + 18";
    const gfx::Vec3 P = scene.r.ProjectScene(scene.r.GeoToScene(lat, lon));
    const int x = int(std::floor(P.x)), y = int(std::floor(P.y));
    ASSERT_TRUE(x > 20 && x < W - 200 && y > 20 && y < H - 20);
    auto at = [&](int cx, int cy) { return px[size_t(cy) * W + size_t(cx)]; };
    EXPECT_LE(ColorDiff(at(x, y), kLabelColour), 8) << std::hex << at(x, y);
    // Text: the first column holding label-coloured pixels, within the label's rows.
    const TLabelBoundTest& b = scene.labels->Displayed()->bounds[0];
    const int h = b.rect.Bottom - b.rect.Top;
    int first = -1;
    for (int cx = x + 5; cx < x + 40 && first < 0; ++cx)
        for (int cy = y - h / 2 - 5; cy <= y + h / 2 + 5; ++cy)
            if (ColorDiff(at(cx, cy), kLabelColour) <= 8) {
                first = cx;
                break;
            }
    ASSERT_GE(first, 0) << "no text pixels right of the dot";
    EXPECT_GE(first - x, 7);
    EXPECT_LE(first - x, 11) << "the text starts 7 px right of the place (plus the glyph's side bearing)";
    // A dark halo just before the text, over the background.
    bool halo = false;
    for (int cy = y - h / 2; cy <= y + h / 2; ++cy) {
        const uint32_t c = at(first - 1, cy);
        halo |= ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF) + 30 < 0x20 + 0x30 + 0x50;
    }
    EXPECT_TRUE(halo) << "the halo darkens the background next to the text";
    // Far from the label the background is untouched.
    EXPECT_LE(ColorDiff(at(x - 60, y), kBackground), 2);
    const std::string shot = test::ScratchDir("citylabels_gl") + (globe ? "citylabels_denver_globe.png" : "citylabels_denver_map.png");
    EXPECT_TRUE(SavePng(px, W, H, shot));
    scene.Stop();
}

INSTANTIATE_TEST_SUITE_P(Views, CityLabelPixels, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Globe") : std::string("FlatMap"); });

TEST(CityLabelFrames, TheWorkersSetReachesTheScreenAndFadesIn) {
    Scene scene;
    std::string err;
    if (!scene.Start(&err)) GTEST_SKIP() << "no EGL context: " << err;
    const TCityLabelTablePtr table = MakeCityLabelTable({MakeCityLabel("Denver", -104.99f, 39.74f, -275),
                                                         MakeCityLabel("Omaha", -95.94f, 41.26f, -275)});
    scene.LookAt(-100, 40, 0.02, false);
    scene.r.RequestRedraw();
    scene.r.RenderScene();  // publishes the view
    scene.labels->StartWorker(table, 20);
    // Nothing but the queue and NeedsFrame drive the frames: the finished pass wakes the
    // renderer, the housekeeping step builds the texture, the fade keeps frames coming.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int frames = 0;
    while (std::chrono::steady_clock::now() < deadline && !(scene.labels->Displayed() && !scene.r.NeedsFrame(scene.now))) {
        scene.ui.RunPending();
        if (scene.r.NeedsFrame(scene.now)) {
            scene.r.RenderScene();
            ++frames;
            scene.now += 50;
        }
    }
    ASSERT_TRUE(scene.labels->Displayed());
    EXPECT_EQ(scene.labels->Displayed()->pLabels.size(), 2u);
    EXPECT_GE(frames, 5) << "the 255 ms fade asks for frames";
    EXPECT_GE(scene.now - scene.labels->AlphaCount(), 255);
    scene.Stop();
}

TEST(CityLabelScreenshots, ConusAndWorldWithTheRealTable) {
    const TCityLabelTablePtr table = ReadCityLabelFile(test::BinDir() + "geodata/citylabels.dat");
    if (!table) GTEST_SKIP() << "geodata/citylabels.dat not built; skipped";
    Scene scene;
    std::string err;
    if (!scene.Start(&err)) GTEST_SKIP() << "no EGL context: " << err;
    const std::string dir = test::ScratchDir("citylabels_shots");
    // The shipped coastlines, borders and states under the labels, as a forecaster sees them.
    SetPaths(ComputePaths(test::BinDir(), dir + "user/", dir + "all/"));
    ShapefileLayers().Clear();
    std::vector<ShapefileLayerPtr> layers;
    for (const char* rel : {"50m/ne_50m_coastline.shp", "50m/ne_50m_admin_0_boundary_lines_land.shp",
                            "50m/ne_50m_admin_1_states_provinces_lakes.shp"}) {
        const std::string path = test::BinDir() + "geodata/" + rel;
        if (FileExists(path) && LoadShapefile(path)) layers.push_back(ShapefileLayers().Find(path));
    }
    scene.geo->layers = [layers] { return layers; };
    struct Shot {
        const char* file;
        bool globe;
        double lon, lat, dpp;
        size_t minLabels;
    } shots[] = {{"citylabels_conus.png", false, -97, 38, 0.03, 40},
                 {"citylabels_world.png", false, 0, 15, 0.3, 8},
                 {"citylabels_globe.png", true, -90, 35, 0.34, 5}};
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.file);
        scene.LookAt(s.lon, s.lat, s.dpp, s.globe);
        const std::vector<uint32_t> px = scene.PlaceAndDraw(table);
        ASSERT_TRUE(scene.labels->Displayed());
        EXPECT_GE(scene.labels->Displayed()->pLabels.size(), s.minLabels);
        size_t labelPixels = 0;
        for (uint32_t c : px) labelPixels += ColorDiff(c, kLabelColour) <= 8;
        EXPECT_GT(labelPixels, 20 * s.minLabels);
        EXPECT_TRUE(SavePng(px, W, H, dir + s.file));
    }
    scene.Stop();
}
