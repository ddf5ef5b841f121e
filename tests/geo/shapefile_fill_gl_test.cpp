// Natural Earth land and lakes (real fixture files) loaded as shapefile layers, triangulated
// by the placefile tessellator into a static vertex processor and drawn by the renderer in a
// headless EGL context, on the flat map and on the globe. Writes "shapefile_fill_2d.png" and
// "shapefile_fill_globe.png" into the test folder.
#include <gtest/gtest.h>


#include <cmath>
#include <memory>

#include "common/paths.h"
#include "geo/shapefiles.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/tessellation.h"
#include "render/vertexprocessor.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

// Colours are 32-bit values with 0xFF in the top byte, which ColorDiff ignores.
constexpr uint32_t kBackground = 0xFF101830;
constexpr uint32_t kLand = 0xFF6B8E3A;
constexpr uint32_t kLake = 0xFF3070D0;

// Largest difference among the low three bytes: 0xFF101830 against 0xFF121833 gives 3.
int ColorDiff(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s : {0, 8, 16}) d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
    return d;
}

// Fills every shape of a layer through one tessellator.
void FillLayer(const TMapShapefile& layer, uint32_t colour, render::TStaticVertexProcessor& sp,
               const Renderer& r) {
    for (const TMapShapefileShape& s : layer.shapes) {
        // Shapes without a style or with no points are skipped.
        if (s.styleIdx < 0 || s.vertices.empty()) continue;
        // A fresh tessellator is made per shape, with the shape's colour and the renderer's globe
        // flag. Each shape writes its triangles into the shared processor.
        render::TPolygonTessellator tess(colour, r.Globe3D);
        tess.SetRenderer(&r);
        tess.SetStaticVertexBuffer(&sp);
        tess.InitiateTessellation();
        tess.BeginPolygon();
        for (int p = 0; p < s.partCount; ++p) {
            const int b = s.parts[size_t(p)];
            // Part p runs from parts[p] up to the next part's start, or to the vertex count for
            // the last part.
            const int e = p + 1 < s.partCount ? s.parts[size_t(p) + 1] : int(s.vertices.size());
            tess.BeginContour();
            // The last point of each part, the ring's closing point, is left out. With parts {0,
            // 5} and 9 points, part 0 passes points 0 to 3 and part 1 points 5 to 7.
            for (int i = b; i < e - 1; ++i) tess.Vertex(s.vertices[size_t(i)].X, s.vertices[size_t(i)].Y, 0, colour, false);
            tess.EndContour();
        }
        tess.EndPolygon();
        tess.WriteBuffer();
    }
}

struct Probe {
    const char* name;
    double lat, lon;
    uint32_t colour;
};

}  // namespace

class ShapefileFill : public ::testing::TestWithParam<bool> {};

TEST_P(ShapefileFill, LandAndLakesShowTheirColours) {
    const bool globe = GetParam();
    const std::string ne = test::FixturesDir() + "geodata/natural_earth_2.0.0/";
    // Skips when the fixtures folder is unset or the land file is missing.
    if (test::FixturesDir().empty() || !std::filesystem::exists(ne + "ne_50m_land.shp"))
        GTEST_SKIP() << "Natural Earth fixtures (ne_50m_land, ne_50m_lakes) not found under ../shared/fixtures";
    const std::string tmp = test::ScratchDir("shapefile_fill");
    SetPaths(ComputePaths(tmp, tmp + "user/", tmp + "all/"));
    ShapefileLayers().Clear();
    ASSERT_TRUE(LoadShapefile(ne + "ne_50m_land.shp"));
    ASSERT_TRUE(LoadShapefile(ne + "ne_50m_lakes.shp"));
    auto land = ShapefileLayers().Find(ne + "ne_50m_land.shp");
    auto lakes = ShapefileLayers().Find(ne + "ne_50m_lakes.shp");
    ASSERT_TRUE(land && lakes);
    EXPECT_EQ(land->nShapeType, 5);

    constexpr int W = 640, H = 360;
    OffscreenSurface surface(W, H);
    std::string error;
    // Skips, rather than fails, when no headless OpenGL 3.3 context can be made.
    if (!surface.Create(&error)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error;
    Renderer r;
    // The top byte is dropped, leaving the 24-bit colour.
    r.options.backgroundColor = kBackground & 0xFFFFFF;
    r.Globe3D = globe;
    std::unique_ptr<render::TStaticVertexProcessor> sp;
    // The hook draws the static processor with texture and program 0 bound. sp is made only after
    // InitRenderer, so the hook returns early while it is still null.
    r.hooks.drawGeoLines = [&] {
        if (!sp) return;
        r.Device()->SetTexture(0, 0);
        r.Device()->SetProgram(0);
        sp->Draw();
    };
    ASSERT_TRUE(r.InitRenderer(&surface));
    // The processor is built on the renderer's device, after InitRenderer.
    sp = std::make_unique<render::TStaticVertexProcessor>(r.Device());
    FillLayer(*land, kLand, *sp, r);
    FillLayer(*lakes, kLake, *sp, r);
    r.SetZoom(globe ? 164.3 : 164.0);
    r.RenderScene(-1, false);
    std::vector<uint32_t> px = r.Device()->ReadPixels(0, 0, W, H);
    ASSERT_EQ(px.size(), size_t(W) * H);
    EXPECT_TRUE(SavePng(px, W, H, std::string(NIMBREL_TEST_TMP) + (globe ? "/shapefile_fill_globe.png" : "/shapefile_fill_2d.png")));
    const Probe probes[] = {{"Kansas", 38.5, -98.5, kLand},
                            {"Lake Michigan", 43.8, -87.0, kLake},
                            {"Atlantic", 32.0, -45.0, kBackground},
                            {"Brazil", -10.0, -52.0, kLand},
                            {"Lake Superior", 47.7, -87.5, kLake}};
    for (const Probe& p : probes) {
        // Each probe goes from latitude and longitude to scene to screen, is rounded to the
        // nearest pixel, and must fall inside the image.
        gfx::Vec3 s = r.ProjectScene(r.GeoToScene(p.lat, p.lon));
        const int x = int(std::lround(s.x)), y = int(std::lround(s.y));
        ASSERT_TRUE(x >= 0 && x < W && y >= 0 && y < H) << p.name << " off screen";
        // Each probed pixel may be at most 2 off in each of the three colour bytes.
        EXPECT_LE(ColorDiff(px[size_t(y) * W + x], p.colour), 2)
            << p.name << " at pixel " << x << "," << y << std::hex << " is 0x" << px[size_t(y) * W + x];
    }
    sp.reset();  // device objects go before the device
    r.Shutdown();
}

// Runs the test twice, named FlatMap and Globe.
INSTANTIATE_TEST_SUITE_P(Views, ShapefileFill, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Globe" : "FlatMap"); });
