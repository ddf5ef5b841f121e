// A placefile layer drawn by the renderer in a headless EGL context: an icon and a width-3 line
// at their positions on the flat map, on the globe and after switching back, and the hover box
// beside a pointer held over the icon. Writes "placefile_*.png" into the test folder.
#include <gtest/gtest.h>


#include <cmath>

#include "common/dispatcher.h"
#include "common/paths.h"
#include "placefile_fixtures.h"
#include "placefiles/layers.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/test_pattern.h"
#include "settings/settings.h"

using namespace nimbrel;
using namespace std::chrono_literals;

namespace {

constexpr int W = 640, H = 400;
constexpr uint32_t kBackground = 0xFF101830;
constexpr uint32_t kIcon = 0xFFE02020;
constexpr uint32_t kLine = 0xFF00FF00;

using test::ColorDiff;

class PlacefileGl : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = test::PlacefileScratch("pf_gl");
        ASSERT_TRUE(test::WritePng(tmp_ + "icon.png", std::vector<uint32_t>(16 * 16, kIcon), 16, 16, false));
        test::WriteText(tmp_ + "pf.txt",
                        "Title: Pixels\n"
                        "IconFile: 1, 16, 16, 8, 8, \"icon.png\"\n"
                        "Icon: 35, -97, 0, 1, 1, \"Tornado spotter\\nreport\"\n"
                        "Color: 0 255 0\n"
                        "Line: 3, 0\n30, -105\n30, -90\nEnd:\n");
        dispatcher_.AdoptCurrentThread();
        SetUiDispatcher(&dispatcher_);
        ResetSettings();
        std::string error;
        if (!surface_.Create(&error)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error;
        r_.options.backgroundColor = kBackground & 0xFFFFFF;
        r_.options.drawStars = false;
        r_.GeoLinesEnabled = false;
        SetPlacefileRenderer(&r_);
        InstallPlacefileHooks(r_);
        ASSERT_TRUE(r_.InitRenderer(&surface_));
        ready_ = true;
    }
    void TearDown() override {
        if (ready_) {
            ShutdownPlacefiles(r_.Device());
            r_.Shutdown();
        }
        SetPlacefileRenderer(nullptr);
        SetUiDispatcher(nullptr);
    }
    void Look(double lat, double lon) {
        r_.MapCamera.X = lon;
        r_.MapCamera.Y = lat;
        r_.MapCamera.XRot = LonToXRot(lon);
        r_.MapCamera.YRot = LatToYRot(lat);
        r_.SetZoom(r_.Globe3D ? 163.75 : 163.5);
    }
    std::vector<uint32_t> Frame(const std::string& png) {
        r_.RenderScene(-1, false);
        std::vector<uint32_t> px = r_.Device()->ReadPixels(0, 0, W, H);
        EXPECT_TRUE(SavePng(px, W, H, std::string(NIMBREL_TEST_TMP) + "/" + png));
        return px;
    }
    // Loads a placefile, waits until its layer is installed, looks at the central US with the
    // pointer away and draws the frame that registers the layer. The slot, or −1.
    int LoadAndRegister(const std::string& path, const std::string& png) {
        const int slot = StartPlacefileLoad(path, -1);
        if (slot < 0 || !dispatcher_.RunUntil([&] { return PlacefileLayers()[size_t(slot)].layer && !PlacefileLayers()[size_t(slot)].layer->Downloading; }, 10000ms))
            return -1;
        EXPECT_EQ(PlacefileLayers()[size_t(slot)].layer->eMessages, "");
        Look(33, -97);
        r_.Probe.x = r_.Probe.y = -1000;
        Frame(png);
        return slot;
    }
    gfx::Vec3 Screen(double lat, double lon) { return r_.ProjectScene(r_.GeoToScene(lat, lon)); }
    uint32_t At(const std::vector<uint32_t>& px, double x, double y) {
        const int ix = int(std::lround(x)), iy = int(std::lround(y));
        if (ix < 0 || iy < 0 || ix >= W || iy >= H) return 0;
        return px[size_t(iy) * W + size_t(ix)];
    }
    // The icon covers 16 x 16 pixels centred on its point; the line is 3 pixels wide.
    void ExpectIconAndLine(const std::vector<uint32_t>& px, const char* view) {
        gfx::Vec3 icon = Screen(35, -97);
        ASSERT_TRUE(icon.x > 20 && icon.x < W - 20 && icon.y > 20 && icon.y < H - 20) << view << ": icon off screen";
        for (double dx : {-6.0, 0.0, 6.0})
            for (double dy : {-6.0, 0.0, 6.0})
                EXPECT_LE(ColorDiff(At(px, icon.x + dx, icon.y + dy), kIcon), 2) << view << " icon at +" << dx << ",+" << dy;
        for (double d : {-10.0, 10.0}) {
            EXPECT_GT(ColorDiff(At(px, icon.x + d, icon.y), kIcon), 40) << view << " icon too wide";
            EXPECT_GT(ColorDiff(At(px, icon.x, icon.y + d), kIcon), 40) << view << " icon too tall";
        }
        // The line is a screen polyline through its projected vertices (straight also on the
        // globe): a point two thirds along it.
        gfx::Vec3 a = Screen(30, -105), b = Screen(30, -90);
        gfx::Vec3 line = a + (b - a) * (2.0 / 3.0);
        EXPECT_LE(ColorDiff(At(px, line.x, line.y), kLine), 2) << view << " line at " << line.x << "," << line.y;
        int green = 0;
        for (int dy = -4; dy <= 4; ++dy) green += ColorDiff(At(px, line.x, line.y + dy), kLine) <= 2;
        EXPECT_GE(green, 2) << view << " line width";
        EXPECT_LE(green, 4) << view << " line width";
    }

    std::string tmp_;
    ManualDispatcher dispatcher_;
    OffscreenSurface surface_{W, H};
    Renderer r_;
    bool ready_ = false;
};

TEST_F(PlacefileGl, IconAndLineOnTheMapTheGlobeAndBack) {
    const int slot = LoadAndRegister(tmp_ + "pf.txt", "placefile_register.png");
    ASSERT_GE(slot, 0);
    ASSERT_NE(std::find(r_.LayerOrder.begin(), r_.LayerOrder.end(), TLayerOrder{2, uint8_t(slot)}), r_.LayerOrder.end())
        << "the frame registers a ready layer in the layer order";
    ExpectIconAndLine(Frame("placefile_2d.png"), "2D");

    r_.SetGlobe3D(true);
    Look(33, -97);
    EXPECT_TRUE(PlacefileLayers()[size_t(slot)].layer->Globe);
    ExpectIconAndLine(Frame("placefile_globe.png"), "globe");

    r_.SetGlobe3D(false);
    Look(33, -97);
    EXPECT_FALSE(PlacefileLayers()[size_t(slot)].layer->Globe);
    ExpectIconAndLine(Frame("placefile_2d_again.png"), "2D after the globe");

    // The device's resources go and come back: textures and buffers are made again.
    r_.ReleaseDeviceResources();
    EXPECT_EQ(PlacefileLayers()[size_t(slot)].layer->PointSprites[0].atlas, 0u);
    r_.CreateDeviceResources(false);
    ExpectIconAndLine(Frame("placefile_reloaded.png"), "after a device reload");
}

TEST_F(PlacefileGl, HoverBoxBesideThePointerOverTheIcon) {
    ASSERT_GE(LoadAndRegister(tmp_ + "pf.txt", "placefile_hover_register.png"), 0);
    std::vector<uint32_t> plain = Frame("placefile_nohover.png");
    gfx::Vec3 icon = Screen(35, -97);
    r_.Probe.x = int(std::lround(icon.x)) + 3;
    r_.Probe.y = int(std::lround(icon.y)) - 2;
    std::vector<uint32_t> px = Frame("placefile_hover.png");
    const double bx = r_.Probe.x + 6, by = r_.Probe.y;
    // The box starts 3 pixels right of and below (x + 6, y): its light fill, its black outline.
    const uint32_t fill = At(px, bx + 5, by + 4);
    EXPECT_GE(int(gfx::ArgbR(fill)), 200) << std::hex << fill;
    EXPECT_GE(int(gfx::ArgbG(fill)), 200);
    EXPECT_GE(int(gfx::ArgbB(fill)), 200);
    int outline = 255;
    for (int dx = 2; dx <= 4; ++dx) outline = std::min(outline, ColorDiff(At(px, bx + dx, by + 8), 0xFF000000));
    EXPECT_LE(outline, 40) << "the box's black outline";
    // The text inside is dark: some pixels of the box's text rows are much darker than its fill.
    int dark = 0;
    for (int x = 0; x < 60; ++x)
        for (int y = 0; y < 12; ++y) dark += gfx::ArgbG(At(px, bx + 6 + x, by + 6 + y)) < 100;
    EXPECT_GT(dark, 10) << "the hover text";
    EXPECT_GE(ColorDiff(At(plain, bx + 5, by + 4), fill), 100) << "no box without the pointer";
    // A pointer far from the icon shows no box.
    r_.Probe.x = int(std::lround(icon.x)) + 30;
    std::vector<uint32_t> away = Frame("placefile_hover_away.png");
    EXPECT_LE(ColorDiff(At(away, r_.Probe.x + 11, by + 4), kBackground), 20);
}

TEST_F(PlacefileGl, PolygonTrianglesImageAndTexts) {
    std::vector<uint32_t> yellow(8 * 8, 0xFFFFFF00);
    ASSERT_TRUE(test::WritePng(tmp_ + "img.png", yellow, 8, 8, false));
    test::WriteText(tmp_ + "shapes.txt",
                    "Title: Shapes\n"
                    "Polygon:\n36, -100, 200, 0, 0, 255\n36, -94\n33, -94\n33, -100\n36, -100\nEnd:\n"
                    "Triangles:\n30, -92, 0, 0, 255\n30, -88, 0, 0, 255\n27, -90, 0, 0, 255\nEnd:\n"
                    "Image: \"img.png\"\n40, -92, 0, 0\n40, -88, 1, 0\n37, -88, 1, 1\n40, -92, 0, 0\n37, -88, 1, 1\n37, -92, 0, 1\nEnd:\n"
                    "Color: 255 255 255\nText: 31, -104, 0, \"Dallas\"\nPlace: 28, -104, Austin\n");
    ASSERT_GE(LoadAndRegister(tmp_ + "shapes.txt", "placefile_shapes_register.png"), 0);
    for (bool globe : {false, true}) {
        r_.SetGlobe3D(globe);
        Look(33, -97);
        std::vector<uint32_t> px = Frame(globe ? "placefile_shapes_globe.png" : "placefile_shapes_2d.png");
        const char* view = globe ? "globe" : "2D";
        gfx::Vec3 poly = Screen(34.5, -97), tri = Screen(29, -90), img = Screen(38.5, -90);
        EXPECT_LE(ColorDiff(At(px, poly.x, poly.y), 0xFFC80000), 2) << view << " polygon";
        EXPECT_LE(ColorDiff(At(px, tri.x, tri.y), 0xFF0000FF), 2) << view << " triangle";
        EXPECT_LE(ColorDiff(At(px, img.x, img.y), 0xFFFFFF00), 2) << view << " image";
        // The texts: bright glyph pixels around the text's point (centred) and right of the place.
        auto bright = [&](double x0, double y0, double w, double h) {
            int n = 0;
            for (int y = int(y0); y < int(y0 + h); ++y)
                for (int x = int(x0); x < int(x0 + w); ++x) n += gfx::ArgbG(At(px, x, y)) > 180;
            return n;
        };
        gfx::Vec3 text = Screen(31, -104), place = Screen(28, -104);
        EXPECT_GT(bright(text.x - 25, text.y - 8, 50, 16), 15) << view << " text";
        EXPECT_LT(bright(text.x - 80, text.y - 8, 40, 16), 3) << view << " the text is centred on its point";
        EXPECT_GT(bright(place.x, place.y, 50, 16), 15) << view << " place name";
    }
}

}  // namespace
