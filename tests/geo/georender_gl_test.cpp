// Line tiles drawn in a headless EGL context, on the flat map and the globe, as direct and as
// rasterized tiles: real Natural Earth and county lines (skipped without the fixtures) show
// their style colour at the projected point and the background four line widths away; a
// self-made line near the pole shows; screenshots of the shipped layers over the CONUS go to
// the test folder ("geotiles_*.png").
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/dispatcher.h"
#include "common/paths.h"
#include "geo/georender.h"
#include "geo/shapefiles.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "render/test_pattern.h"
#include "geo_gl_scene.h"
#include "test_support.h"
#include "tile_settle.h"
#include "view_scale.h"

using namespace nimbrel;

namespace {

constexpr int W = 1024, H = 720;
constexpr uint32_t kBackground = 0xFF101830;
constexpr float kWidth = 3;

using test::ColorDiff;

std::string StyleFile(const std::string& dir, const std::string& name, uint32_t argb) {
    const std::string path = dir + name + ".asty";
    std::ofstream(path) << "DEFAULTSTYLE;" << ((argb >> 16) & 0xFF) << "," << ((argb >> 8) & 0xFF) << "," << (argb & 0xFF)
                        << ";" << kWidth << ";-1\n";
    return path;
}

// A probe: a point on a line of a layer, and the line's direction there.
struct LineProbe {
    std::string name;
    double lon = 0, lat = 0;
    double dx = 1, dy = 0;  // unit direction of the line
    uint32_t colour = 0;
};

// Distance from a point to segment (a, b), in degrees.
double SegmentDistance(double x, double y, const TFloatPoint& a, const TFloatPoint& b) {
    const double dx = b.X - a.X, dy = b.Y - a.Y;
    const double l2 = dx * dx + dy * dy;
    const double t = l2 > 0 ? std::clamp(((x - a.X) * dx + (y - a.Y) * dy) / l2, 0.0, 1.0) : 0;
    return std::hypot(a.X + t * dx - x, a.Y + t * dy - y);
}

// Calls fn(a, b) for every segment of every part of every shape of a layer.
template <typename Fn>
void ForEachSegment(const TMapShapefile& layer, Fn fn) {
    for (const auto& s : layer.shapes)
        for (int p = 0; p < s.partCount; ++p) {
            const int b = s.parts[size_t(p)];
            const int e = p + 1 < s.partCount ? s.parts[size_t(p) + 1] : int(s.vertices.size());
            for (int i = b; i + 1 < e; ++i) fn(s.vertices[size_t(i)], s.vertices[size_t(i) + 1]);
        }
}

// True when no segment of the layer passes within `clear` of (x, y).
bool Clear(const TMapShapefile& layer, double x, double y, double clear) {
    bool clearOfAll = true;
    ForEachSegment(layer, [&](const TFloatPoint& a, const TFloatPoint& b) {
        if (clearOfAll && SegmentDistance(x, y, a, b) < clear) clearOfAll = false;
    });
    return clearOfAll;
}

// The midpoint of the longest segment of a layer whose midpoint lies in the box and that passes
// `accept`.
template <typename Accept>
bool LongestSegment(const TMapShapefile& layer, TFloatRect box, Accept accept, LineProbe& out) {
    double best = 0;
    ForEachSegment(layer, [&](const TFloatPoint& A, const TFloatPoint& B) {
        const double mx = (A.X + B.X) / 2, my = (A.Y + B.Y) / 2;
        if (mx < box.Left || mx > box.Right || my < box.Bottom || my > box.Top) return;
        const double len = std::hypot(B.X - A.X, B.Y - A.Y);
        if (len <= best || !accept(A, B)) return;
        best = len;
        out.lon = mx;
        out.lat = my;
        out.dx = (B.X - A.X) / len;
        out.dy = (B.Y - A.Y) / len;
    });
    return best > 0;
}

struct Scene : test::GeoGlScene {
    std::vector<ShapefileLayerPtr> layers;

    Scene() : GeoGlScene(W, H, 1000000) {}
    bool Start(std::string* error) {
        return StartGeo(error, kBackground, [this] { return layers; }) && InitRenderer();
    }
    void Stop() {
        StopGeo();
        Finish();
    }
    void LookAt(double lon, double lat, double dpp, bool globe) {
        // On the globe: degrees per pixel on the surface at the view centre.
        test::LookAt(r, lon, lat, dpp, globe, globe ? test::SurfaceScale : std::function<double(Renderer&)>{});
    }
    // Rebuilds the tiles, waits for the workers and draws until every fade has ended.
    std::vector<uint32_t> Draw() {
        test::RebuildAndSettleTiles(ui, *geo, r, now);
        return r.Device()->ReadPixels(0, 0, W, H);
    }
    uint32_t PixelAt(const std::vector<uint32_t>& px, double lon, double lat, bool* onScreen) const {
        const gfx::Vec3 s = r.ProjectScene(r.GeoToScene(lat, lon));
        const int x = int(std::floor(s.x)), y = int(std::floor(s.y));
        *onScreen = x >= 0 && x < W && y >= 0 && y < H && r.DepthVisible(s.z);
        return *onScreen ? px[size_t(y) * W + size_t(x)] : 0;
    }
};

struct ViewCase {
    bool globe;
    bool rasterize;
};

std::string ViewName(const ViewCase& v) {
    return std::string(v.globe ? "Globe" : "FlatMap") + (v.rasterize ? "Rasterized" : "Direct");
}

}  // namespace

class GeoTilePixels : public ::testing::TestWithParam<ViewCase> {};

TEST_P(GeoTilePixels, RealLinesShowTheirStyleColour) {
    const ViewCase view = GetParam();
    const std::string fx = test::FixturesDir();
    const std::string ne = fx + "geodata/natural_earth_2.0.0/";
    const std::string counties = fx + "geodata/us_counties/us_counties_cb2017_10m.shp";
    if (fx.empty() || !std::filesystem::exists(ne + "ne_50m_coastline.shp") || !std::filesystem::exists(counties))
        GTEST_SKIP() << "Natural Earth and county fixtures not found under ../shared/fixtures/geodata";
    const std::string tmp = test::ScratchDir("geotile_pixels");
    SetPaths(ComputePaths(test::BinDir(), tmp + "user/", tmp + "all/"));
    ShapefileLayers().Clear();
    const uint32_t kBorder = 0xFFE62828, kCoast = 0xFF28C83C, kCounty = 0xFFF0C828;
    ASSERT_TRUE(LoadShapefile(ne + "ne_50m_admin_0_boundary_lines_land.shp", StyleFile(tmp, "border", kBorder)));
    ASSERT_TRUE(LoadShapefile(ne + "ne_50m_coastline.shp", StyleFile(tmp, "coast", kCoast)));
    ASSERT_TRUE(LoadShapefile(counties, StyleFile(tmp, "counties", kCounty)));
    auto border = ShapefileLayers().Find(ne + "ne_50m_admin_0_boundary_lines_land.shp");
    auto coast = ShapefileLayers().Find(ne + "ne_50m_coastline.shp");
    auto county = ShapefileLayers().Find(counties);
    ASSERT_TRUE(border && coast && county);

    std::vector<LineProbe> probes;
    probes.push_back({"US-Canada border", -100, 49, 1, 0, kBorder});
    LineProbe hatteras{"coastline near Cape Hatteras"};
    hatteras.colour = kCoast;
    ASSERT_TRUE(LongestSegment(*coast, {-76.5, 36.5, -74.5, 34.0}, [](auto&, auto&) { return true; }, hatteras));
    probes.push_back(hatteras);
    LineProbe kansas{"county line in western Kansas"};
    kansas.colour = kCounty;
    ASSERT_TRUE(LongestSegment(*county, {-102, 40, -99.5, 37},
                               [](const TFloatPoint& a, const TFloatPoint& b) { return std::fabs(a.X - b.X) < 1e-6; },
                               kansas));
    probes.push_back(kansas);

    Scene scene;
    std::string error;
    if (!scene.Start(&error)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error;
    scene.layers = {county, coast, border};  // the order of the base layers
    scene.geo->options.rasterize = view.rasterize;
    for (const LineProbe& p : probes) {
        SCOPED_TRACE(p.name);
        scene.LookAt(p.lon, p.lat, 0.01, view.globe);
        const std::vector<uint32_t> px = scene.Draw();
        const std::string shot = std::string(NIMBREL_TEST_TMP) + "/geotiles_probe_" + ViewName(view) + "_" +
                                 std::to_string(&p - probes.data()) + ".png";
        SavePng(px, W, H, shot);
        bool on = false;
        const uint32_t line = scene.PixelAt(px, p.lon, p.lat, &on);
        ASSERT_TRUE(on) << "the probe is off screen";
        EXPECT_LE(ColorDiff(line, p.colour), 8) << std::hex << "0x" << line << " want 0x" << p.colour << " (" << shot << ")";
        // Four line widths away, across the line: the background (on each side where no other
        // line of the loaded layers passes within two widths).
        const double width = 2 * scene.geo->Grid().fw / kTileTextureSize * 0.9 * kWidth;
        int sides = 0;
        for (int side : {-1, 1}) {
            const double lon = p.lon - side * p.dy * 4 * width, lat = p.lat + side * p.dx * 4 * width;
            bool clear = true;
            for (const auto& l : scene.layers) clear = clear && Clear(*l, lon, lat, 2 * width);
            if (!clear) continue;
            ++sides;
            const uint32_t bg = scene.PixelAt(px, lon, lat, &on);
            ASSERT_TRUE(on);
            EXPECT_LE(ColorDiff(bg, kBackground), 8) << std::hex << "0x" << bg << " beside the line (" << shot << ")";
        }
        EXPECT_GE(sides, 1) << "no clear side to compare with";
    }
    scene.Stop();
}

// Self-made lines where the grid has its edges: near the north pole, and across the
// antimeridian (east of it, seen from a view centred west of it).
TEST_P(GeoTilePixels, LinesAtTheGridEdgesShow) {
    const ViewCase view = GetParam();
    const std::string tmp = test::ScratchDir("geotile_edges");
    SetPaths(ComputePaths(test::BinDir(), tmp + "user/", tmp + "all/"));
    auto parallel = [&](double lat, double from, double to) {
        auto layer = std::make_shared<TMapShapefile>();
        layer->nShapeType = 3;
        layer->ready = true;
        layer->path = tmp + "parallel.shp";
        TMapShapefileStyle s;
        s.global = true;
        s.color = {255, 0, 255, 255};
        s.width = kWidth;
        layer->styles = {s};
        TMapShapefileShape sh;
        sh.styleIdx = 0;
        for (double lon = from; lon <= to; lon += 1) sh.vertices.push_back({lon, lat});
        sh.extents = {from, lat, to, lat};
        layer->shapes.push_back(sh);
        return layer;
    };
    struct Case {
        const char* name;
        ShapefileLayerPtr layer;
        double lon, lat;        // view centre
        double lineLat;
        std::vector<double> lons;  // where the line must show (east of 180 as 180 + x)
    };
    const Case cases[] = {
        {"pole", parallel(85, -180, 180), 10, 82, 85, {5.5, 10.0, 14.5}},
        {"antimeridian", parallel(60, -180, -170), 178, 60, 60, {181.0, 182.5}},
    };
    Scene scene;
    std::string error;
    if (!scene.Start(&error)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error;
    scene.geo->options.rasterize = view.rasterize;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.layers = {c.layer};
        scene.LookAt(c.lon, c.lat, 0.01, view.globe);
        const std::vector<uint32_t> px = scene.Draw();
        SavePng(px, W, H, std::string(NIMBREL_TEST_TMP) + "/geotiles_" + c.name + "_" + ViewName(view) + ".png");
        for (double lon : c.lons) {
            bool on = false;
            const uint32_t colour = scene.PixelAt(px, lon, c.lineLat, &on);
            ASSERT_TRUE(on) << lon;
            EXPECT_LE(ColorDiff(colour, 0xFFFF00FF), 8) << lon << std::hex << " 0x" << colour;
        }
    }
    scene.Stop();
}

INSTANTIATE_TEST_SUITE_P(Views, GeoTilePixels,
                         ::testing::Values(ViewCase{false, false}, ViewCase{false, true}, ViewCase{true, false},
                                           ViewCase{true, true}),
                         [](const auto& info) { return ViewName(info.param); });

// The shipped base layers (built into the program folder) with their own styles.
TEST(GeoTileScreenshots, ShippedLayersOverTheConus) {
    const std::string geodata = test::BinDir() + "geodata/";
    if (!std::filesystem::exists(geodata + "50m/ne_50m_coastline.shp"))
        GTEST_SKIP() << "the shipped base layers were not built into " << geodata;
    const std::string tmp = test::ScratchDir("geotile_shots");
    SetPaths(ComputePaths(test::BinDir(), tmp + "user/", tmp + "all/"));
    ShapefileLayers().Clear();
    std::vector<ShapefileLayerPtr> layers;
    for (const char* rel : {"50m/ne_50m_ocean.shp", "10m/ne_10m_lakes.shp", "10m/ne_10m_rivers_north_america.shp",
                            "UScounties/UScounties.shp", "10m/ne_10m_admin_1_states_provinces_lakes.shp",
                            "10m/ne_10m_admin_0_boundary_lines_land.shp", "10m/ne_10m_coastline.shp",
                            "50m/ne_50m_admin_1_states_provinces_lakes.shp", "50m/ne_50m_coastline.shp",
                            "50m/ne_50m_admin_0_boundary_lines_land.shp"}) {
        const std::string path = geodata + rel;
        if (!std::filesystem::exists(path)) continue;
        ASSERT_TRUE(LoadShapefile(path));
        layers.push_back(ShapefileLayers().Find(path));
    }
    ASSERT_GE(layers.size(), 4u);
    const bool haveCounties = std::filesystem::exists(geodata + "UScounties/UScounties.shp");
    Scene scene;
    std::string error;
    if (!scene.Start(&error)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error;
    scene.layers = layers;
    struct Shot {
        const char* name;
        double lon, lat, dpp;
        bool globe, rasterize;
    };
    const Shot shots[] = {{"conus_2d", -97, 38.5, 0.05, false, false},
                          {"conus_2d_rasterized", -97, 38.5, 0.05, false, true},
                          {"plains_2d", -97, 38.5, 0.012, false, false},
                          {"conus_globe", -97, 38.5, 0.05, true, false}};
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.name);
        scene.geo->options.rasterize = s.rasterize;
        scene.LookAt(s.lon, s.lat, s.dpp, s.globe);
        const std::vector<uint32_t> px = scene.Draw();
        EXPECT_TRUE(SavePng(px, W, H, std::string(NIMBREL_TEST_TMP) + "/geotiles_" + s.name + ".png"));
        // Something other than the background was drawn over much of the view (over the plains
        // mostly county lines: without that layer, rivers and state lines only).
        size_t drawn = 0;
        for (uint32_t c : px) drawn += ColorDiff(c, kBackground) > 8;
        const bool sparse = std::string(s.name) == "plains_2d" && !haveCounties;
        EXPECT_GT(drawn, px.size() / (sparse ? 100 : 20));
    }
    scene.Stop();
}

// The colour-adjust and blur shaders on a plain texture: all-zero constants change nothing, and
// each constant does what its formula says.
TEST(TileShaders, ColourAdjustAndBlur) {
    Scene scene;
    std::string error;
    if (!scene.Start(&error)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error;
    gfx::Device& d = *scene.r.Device();
    ASSERT_NE(scene.geo->TileColorAdjustProgram(), 0u);
    ASSERT_NE(scene.geo->BlurProgram(), 0u);
    const uint32_t texel = 0xFF3080C0;  // red 0x30, green 0x80, blue 0xC0
    const uint32_t texels[4] = {texel, texel, texel, texel};
    const gfx::TextureId tex = d.CreateTexture(2, 2, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed, texels);
    ASSERT_NE(tex, 0u);
    // Draws a quad over the whole target through `program` and reads the centre.
    auto drawn = [&](gfx::ProgramId program) {
        d.BeginScene();
        d.Clear(0xFF000000);
        for (auto k : {gfx::TransformKind::World, gfx::TransformKind::View, gfx::TransformKind::Projection})
            d.SetTransform(k, gfx::MatrixIdentity());
        d.SetAlphaBlend(false);
        d.SetTexture(0, tex);
        d.SetProgram(program);
        const TTextureVertex q[4] = {{-1, 1, 0.5f, 0xFFFFFFFF, 0, 0},
                                     {1, 1, 0.5f, 0xFFFFFFFF, 1, 0},
                                     {-1, -1, 0.5f, 0xFFFFFFFF, 0, 1},
                                     {1, -1, 0.5f, 0xFFFFFFFF, 1, 1}};
        d.DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, q, 2);
        d.SetProgram(0);
        d.SetTexture(0, 0);
        return d.ReadPixels(W / 2, H / 2, 1, 1).at(0);
    };
    struct Case {
        const char* name;
        float brightness, contrast, saturation, hue;
        uint32_t want;
    };
    const Case cases[] = {
        {"all zero", 0, 0, 0, 0, texel},
        {"grey", 0, 0, -1, 0, 0xFF6F6F6F},           // luma 0.299·48 + 0.587·128 + 0.114·192
        {"brighter", 0.2f, 0, 0, 0, 0xFF4A9ADA},     // + 0.1 of full scale
        {"contrast", 0, 1, 0, 0, 0xFF0080FF},        // (c − 0.5) · 2 + 0.5, clamped
        {"hue 120", 0, 0, 0, 120, 0xFFC03080},       // red → green → blue → red
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.geo->SetTileColorAdjustConstants(c.brightness, c.contrast, c.saturation, c.hue);
        const uint32_t got = drawn(scene.geo->TileColorAdjustProgram());
        EXPECT_LE(ColorDiff(got, c.want), 2) << std::hex << "0x" << got << " want 0x" << c.want;
    }
    d.SetProgram(scene.geo->BlurProgram());
    d.SetFloat("tWidth", 2);
    d.SetFloat("tHeight", 2);
    d.SetProgram(0);
    EXPECT_LE(ColorDiff(drawn(scene.geo->BlurProgram()), texel), 2) << "a blur of one colour keeps it";
    d.ReleaseTexture(tex);
    scene.Stop();
}
