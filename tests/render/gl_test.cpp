// Pixels through a headless EGL surfaceless context (no X server): texture formats, the
// render-target orientation, text and wide lines, and the flat map and globe with a test
// pattern at known places. Writes "flat_map.png" and "globe.png" into the test folder.
#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

#include "render/device_gl.h"
#include "render/device_lines.h"
#include "render/device_sprite.h"
#include "render/device_text.h"
#include "render/offscreen.h"
#include "render/tessellation.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using namespace nimbrel::gfx;
using nimbrel::test::ColorDiff;

namespace {

constexpr int kTol = 6;

// A device on its own EGL context with a w × h off-screen back buffer.
struct GlFixture {
    OffscreenSurface surface;
    std::unique_ptr<Device> dev;
    std::string error;
    GlFixture(int w, int h) : surface(w, h) {
        if (!surface.Create(&error)) return;
        dev = surface.CreateDevice(&error);
        if (dev) dev->SetViewport({0, 0, double(w), double(h), 0, 1});
    }
};

#define REQUIRE_GL(fx) \
    if (!(fx).dev) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << (fx).error

void FullScreenQuad(Device& d) {
    const TTextureVertex q[4] = {{-1, 1, 0, 0xFFFFFFFF, 0, 0},
                                 {1, 1, 0, 0xFFFFFFFF, 1, 0},
                                 {-1, -1, 0, 0xFFFFFFFF, 0, 1},
                                 {1, -1, 0, 0xFFFFFFFF, 1, 1}};
    d.DrawUP(PrimitiveType::TriangleStrip, VertexFormat::Texture, q, 2);
}

uint32_t At(const std::vector<uint32_t>& px, int w, int x, int y) { return px[size_t(y) * w + x]; }

}  // namespace

TEST(GlDevice, BgraAndR16UploadsReadBackAsTheirColours) {
    GlFixture fx(64, 64);
    REQUIRE_GL(fx);
    Device& d = *fx.dev;
    const uint64_t uploads = d.TextureUploads();
    // Row 0 (top): red, green; row 1: blue, white.
    const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
    TextureId t = d.CreateTexture(2, 2, TextureFormat::BGRA8, TextureUsage::Managed, texels);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(d.TextureUploads(), uploads + 1);
    d.SetAlphaBlend(false);
    d.Clear(0xFF000000);
    d.SetTexture(0, t);
    FullScreenQuad(d);
    auto px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 16, 16), 0xFF0000), 1);
    EXPECT_LE(ColorDiff(At(px, 64, 48, 16), 0x00FF00), 1);
    EXPECT_LE(ColorDiff(At(px, 64, 16, 48), 0x0000FF), 1);
    EXPECT_LE(ColorDiff(At(px, 64, 48, 48), 0xFFFFFF), 1);
    // A partial update replaces one texel.
    const uint32_t magenta = 0xFFFF00FF;
    ASSERT_TRUE(d.UpdateTexture(t, 1, 1, 1, 1, &magenta));
    EXPECT_EQ(d.TextureUploads(), uploads + 2) << "every upload is counted; drawing uploads nothing";
    FullScreenQuad(d);
    px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 48, 48), 0xFF00FF), 1);
    // 16-bit gray: 0x8080 samples as (0.502, 0.502, 0.502).
    const uint16_t gray = 0x8080;
    TextureId g = d.CreateTexture(1, 1, TextureFormat::R16, TextureUsage::Managed, &gray);
    ASSERT_NE(g, 0u);
    d.SetTexture(0, g);
    FullScreenQuad(d);
    px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 30, 30), 0x808080), 1);
    // Vertex colours multiply the texture (texture × diffuse).
    const TTextureVertex tinted[4] = {{-1, 1, 0, 0xFF00FF00, 0, 0}, {1, 1, 0, 0xFF00FF00, 1, 0},
                                      {-1, -1, 0, 0xFF00FF00, 0, 1}, {1, -1, 0, 0xFF00FF00, 1, 1}};
    d.SetTexture(0, t);
    d.DrawUP(PrimitiveType::TriangleStrip, VertexFormat::Texture, tinted, 2);
    px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 16, 16), 0x000000), 1);  // red × green
    EXPECT_LE(ColorDiff(At(px, 64, 16, 48), 0x000000), 1);  // blue × green
    EXPECT_LE(ColorDiff(At(px, 64, 48, 16), 0x00FF00), 1);
}

TEST(GlDevice, IndexedDrawsFromBuffersAndClientMemory) {
    GlFixture fx(64, 64);
    REQUIRE_GL(fx);
    Device& d = *fx.dev;
    // Left half green from buffers, right half blue from client memory (4 corners, 6 indices).
    const TCustomVertex left[4] = {{-1, 1, 0, 0xFF00FF00}, {0, 1, 0, 0xFF00FF00},
                                   {-1, -1, 0, 0xFF00FF00}, {0, -1, 0, 0xFF00FF00}};
    const TCustomVertex right[4] = {{0, 1, 0, 0xFF0000FF}, {1, 1, 0, 0xFF0000FF},
                                    {0, -1, 0, 0xFF0000FF}, {1, -1, 0, 0xFF0000FF}};
    const uint16_t idx[6] = {0, 1, 2, 1, 3, 2};
    BufferId vb = d.CreateVertexBuffer(sizeof(left), false, left);
    BufferId ib = d.CreateIndexBuffer(6, idx);
    ASSERT_NE(vb, 0u);
    ASSERT_NE(ib, 0u);
    d.Clear(0xFF000000);
    d.DrawIndexed(PrimitiveType::TriangleList, VertexFormat::Custom, vb, ib, 0, 2);
    d.DrawIndexedUP(PrimitiveType::TriangleList, VertexFormat::Custom, right, 4, idx, 2);
    auto px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 10, 10), 0x00FF00), 1);
    EXPECT_LE(ColorDiff(At(px, 64, 50, 50), 0x0000FF), 1);
    // A draw reaching past its index buffer is refused, not read out of bounds.
    d.Clear(0xFF000000);
    d.DrawIndexed(PrimitiveType::TriangleList, VertexFormat::Custom, vb, ib, 3, 2);
    px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 10, 10), 0x000000), 1);
}

TEST(GlDevice, RenderTargetKeepsTopAtTop) {
    GlFixture fx(64, 64);
    REQUIRE_GL(fx);
    Device& d = *fx.dev;
    // Entering a target makes the viewport the whole target, as on the original device.
    TextureId small = d.CreateTexture(32, 16, TextureFormat::BGRA8, TextureUsage::RenderTarget);
    ASSERT_TRUE(d.SetRenderTarget(small));
    EXPECT_EQ(d.GetViewport().Width, 32);
    EXPECT_EQ(d.GetViewport().Height, 16);
    ASSERT_TRUE(d.SetRenderTarget(0));
    EXPECT_EQ(d.GetViewport().Width, 64);
    TextureId rt = d.CreateTexture(64, 64, TextureFormat::BGRA8, TextureUsage::RenderTarget);
    ASSERT_NE(rt, 0u);
    ASSERT_TRUE(d.SetRenderTarget(rt));
    d.Clear(0xFF000000);
    {
        ScreenSpaceScope screen(&d);
        LineBuilder band(&d);
        band.SetWidth(16);
        band.Draw({{0, 8}, {64, 8}}, 0xFFFF0000);  // red band over rows 0…15
    }
    auto px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 32, 4), 0xFF0000), 1) << "top of the target";
    EXPECT_LE(ColorDiff(At(px, 64, 32, 56), 0x000000), 1) << "bottom of the target";
    // The texture drawn as a sprite onto the back buffer shows the band at the top too.
    ASSERT_TRUE(d.SetRenderTarget(0));
    d.Clear(0xFF0000FF);
    SpriteBatch sprites(&d);
    sprites.Draw(rt, nullptr, {0, 0}, {0, 0}, 0xFFFFFFFF);
    px = d.ReadPixels(0, 0, 64, 64);
    EXPECT_LE(ColorDiff(At(px, 64, 32, 4), 0xFF0000), 1);
    EXPECT_LE(ColorDiff(At(px, 64, 32, 56), 0x000000), 1);
}

TEST(GlDevice, ProgramsFromFilesWithTokensAndErrors) {
    GlFixture fx(16, 16);
    REQUIRE_GL(fx);
    Device& d = *fx.dev;
    std::string dir = nimbrel::test::ScratchDir("gl_programs");
    {
        std::ofstream f(dir + "Solid.glsl");
        f << "#version 330 core\nout vec4 outColor;\nuniform float alphaC;\n"
             "void main() { outColor = vec4($RED, 0.0, alphaC, 1.0); }\n";
    }
    std::string err;
    ProgramId p = d.CreateProgramFromFile(dir + "Solid.glsl", {{"RED", "1.0"}}, &err);
    ASSERT_NE(p, 0u) << err;
    d.SetProgram(p);
    d.SetFloat("alphaC", 1.0f);
    d.SetFloat("noSuchConstant", 1.0f);  // ignored
    FullScreenQuad(d);
    auto px = d.ReadPixels(0, 0, 16, 16);
    EXPECT_LE(ColorDiff(At(px, 16, 8, 8), 0xFF00FF), 1);
    // Without substitution the token stays and the compiler reports it.
    EXPECT_EQ(d.CreateProgramFromFile(dir + "Solid.glsl", {}, &err), 0u);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(d.CreateProgramFromFile(dir + "Missing.glsl", {}, &err), 0u);
}

TEST(GlDevice, TextAndWideLines) {
    GlFixture fx(320, 240);
    REQUIRE_GL(fx);
    Device& d = *fx.dev;
    d.Clear(0xFF000000);
    TextRenderer text(&d);
    int font = text.AddFont({"Arial", 24, 700, false});
    int tw, th;
    ASSERT_TRUE(text.MeasureText(font, "Nimbrel", &tw, &th));
    EXPECT_GT(tw, 40);
    SpriteBatch batch(&d);
    batch.Begin();
    text.DrawText(&batch, font, "Nimbrel", {10, 10, 310, 60}, kAlignLeft | kAlignTop, 0xFFFFFF00);
    batch.End();
    LineBuilder lines(&d);
    lines.SetWidth(9);
    lines.Draw({{100, 200}, {300, 200}}, 0xFFFF0000);
    auto px = d.ReadPixels(0, 0, 320, 240);
    int lit = 0;
    for (int y = 10; y < 10 + th; ++y)
        for (int x = 10; x < 10 + tw; ++x)
            if (ColorDiff(At(px, 320, x, y), 0xFFFF00) < 40) ++lit;
    EXPECT_GT(lit, 50) << "yellow glyph pixels";
    for (int y = 0; y < 240; ++y)  // nothing drawn right of the text and the line
        EXPECT_EQ(At(px, 320, 315, y) & 0xFFFFFF, 0u) << y;
    EXPECT_LE(ColorDiff(At(px, 320, 200, 200), 0xFF0000), 1);
    EXPECT_LE(ColorDiff(At(px, 320, 200, 197), 0xFF0000), 1);
    EXPECT_LE(ColorDiff(At(px, 320, 200, 190), 0x000000), 1);
    EXPECT_EQ(text.CachedTexts(), 1u);
    // Antialiased: the edge rows of the 9-pixel line (centre 150) are partly red.
    lines.SetAntialias(true);
    lines.Draw({{100, 150}, {300, 150}}, 0xFFFF0000);
    px = d.ReadPixels(0, 0, 320, 240);
    uint32_t fringe = (At(px, 320, 200, 154) >> 16) & 0xFF;
    EXPECT_GT(fringe, 10u);
    EXPECT_LT(fringe, 245u);
    EXPECT_LE(ColorDiff(At(px, 320, 200, 150), 0xFF0000), 1);
    EXPECT_LE(ColorDiff(At(px, 320, 200, 156), 0x000000), 1);
    // Two lines measure taller than one and no wider than the longer line.
    int w2, h2;
    ASSERT_TRUE(text.MeasureText(font, "Nimbrel\nNim", &w2, &h2));
    EXPECT_GE(h2, 2 * th - 2);
    EXPECT_EQ(w2, tw);
    // Bottom-right alignment puts the block against the rectangle's corner.
    d.Clear(0xFF000000);
    text.DrawText(nullptr, font, "Nimbrel", {0, 0, 320, 240}, kAlignRight | kAlignBottom, 0xFFFFFFFF);
    px = d.ReadPixels(0, 0, 320, 240);
    int minX = 320, minY = 240;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            if ((At(px, 320, x, y) & 0xFF) > 128) {
                minX = std::min(minX, x);
                minY = std::min(minY, y);
            }
    EXPECT_GE(minX, 320 - tw - 1);
    EXPECT_GE(minY, 240 - th - 1);
    EXPECT_LT(minX, 320 - tw / 2);
}

namespace {

struct MapFixture {
    OffscreenSurface surface;
    Renderer r;
    std::string error;
    bool ok = false;
    MapFixture(bool globe, int w, int h) : surface(w, h) {
        if (!surface.Create(&error)) return;
        test::InstallPattern(r);
        r.Globe3D = globe;
        ok = r.InitRenderer(&surface);
        if (!ok) error = "renderer did not start";
    }
    ~MapFixture() { r.Shutdown(); }
};

void ExpectMarks(Renderer& r, const std::vector<uint32_t>& px, int w) {
    for (const auto& m : test::PatternMarks()) {
        gfx::Vec3 s = r.ProjectScene(r.GeoToScene(m.lat, m.lon));
        ASSERT_TRUE(r.DepthVisible(s.z));
        int x = int(std::lround(s.x)), y = int(std::lround(s.y));
        EXPECT_LE(ColorDiff(At(px, w, x, y), m.color), kTol)
            << "mark at " << m.lat << "," << m.lon << " pixel " << x << "," << y;
    }
}

}  // namespace

TEST(MapPixels, FlatMapPatternAtKnownPlaces) {
    MapFixture fx(false, 640, 360);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    fx.r.SetZoom(164.0);
    fx.r.RenderScene(-1, false);
    auto px = ReadBackBuffer(fx.r);
    ASSERT_EQ(px.size(), 640u * 360u);
    EXPECT_LE(ColorDiff(At(px, 640, 3, 3), test::kBackground), 1);
    EXPECT_LE(ColorDiff(At(px, 640, 636, 356), test::kBackground), 1);
    // The equator and the 30° E meridian of the graticule cross where they are projected.
    gfx::Vec3 cross = fx.r.ProjectScene(fx.r.GeoToScene(0, 0));
    EXPECT_LE(ColorDiff(At(px, 640, int(cross.x), int(cross.y)), test::kGridColor), 8);
    ExpectMarks(fx.r, px, 640);
    // Probing the screen gives back the place drawn there.
    gfx::Vec3 s = fx.r.ProjectScene(fx.r.GeoToScene(40, -100));
    fx.r.ScreenToGeo(int(s.x), int(s.y), 640, 360);
    EXPECT_NEAR(fx.r.Probe.lat, 40, 1);
    EXPECT_NEAR(fx.r.Probe.lon, -100, 1);
    EXPECT_TRUE(SavePng(px, 640, 360, std::string(NIMBREL_TEST_TMP) + "/flat_map.png"));
}

TEST(MapPixels, GlobePatternLimbAndStars) {
    MapFixture fx(true, 640, 360);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    fx.r.SetZoom(164.3);
    fx.r.RenderScene(-1, false);
    auto px = ReadBackBuffer(fx.r);
    ASSERT_EQ(px.size(), 640u * 360u);
    ExpectMarks(fx.r, px, 640);
    // Along the middle row the globe covers exactly the pixels whose ray hits the sphere.
    int checked = test::CheckLimbRow(fx.r, [&](int x, int y) { return At(px, 640, x, y); }, 640, 180);
    EXPECT_GT(checked, 600);
    // The limb lies inside the picture on both sides of the middle row.
    TFloatPoint g;
    EXPECT_FALSE(fx.r.ScreenRayToGlobe(2, 180, &g));
    EXPECT_TRUE(fx.r.ScreenRayToGlobe(320, 180, &g));
    // Stars: white points outside the globe.
    int stars = 0;
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
            TFloatPoint gg;
            if (ColorDiff(At(px, 640, x, y), 0xFFFFFF) <= 2 && !fx.r.ScreenRayToGlobe(x + .5, y + .5, &gg))
                ++stars;
        }
    EXPECT_GT(stars, 10);
    EXPECT_TRUE(SavePng(px, 640, 360, std::string(NIMBREL_TEST_TMP) + "/globe.png"));
}

// A disk of 70 000 vertices (more than 16-bit indices reach) through the tile tessellator:
// its device index buffers are 32-bit and every sector is filled, the last ones (whose
// vertices lie above index 65535) included.
TEST(GlDevice, PolygonOfSeventyThousandVerticesDrawsWithWideIndices) {
    GlFixture fx(96, 96);
    REQUIRE_GL(fx);
    Device& d = *fx.dev;
    constexpr int kN = 70000;
    std::vector<float> ring;
    for (int i = 0; i < kN; ++i) {
        const double a = 2 * M_PI * i / kN;
        ring.insert(ring.end(), {float(0.9 * std::cos(a)), float(0.9 * std::sin(a)), 0.f});
    }
    render::TPolygonTessellatorVB tess;
    render::TGeoTileShapeVBArray tile;
    tess.BeginPolygon(0xFF00C000, &tile);
    tess.Contour(ring.data(), kN);
    tess.EndPolygon();
    tess.WriteBuffer(false);
    ASSERT_TRUE(tile.WideIndices());
    EXPECT_EQ(tile.ivb1DataSize, tile.ivb1Data.size() * 4);
    ASSERT_TRUE(tile.CreateDeviceObjects(d));
    d.SetAlphaBlend(false);
    d.Clear(0xFF000000);
    tile.Draw(d);
    auto px = d.ReadPixels(0, 0, 96, 96);
    EXPECT_TRUE(SavePng(px, 96, 96, std::string(NIMBREL_TEST_TMP) + "/wide_index_disk.png"));
    for (int deg = 0; deg < 360; deg += 5) {
        const double a = deg * M_PI / 180;
        const int x = int(48 + 0.7 * 48 * std::cos(a)), y = int(48 - 0.7 * 48 * std::sin(a));
        EXPECT_LE(ColorDiff(At(px, 96, x, y), 0x00C000), kTol) << "sector at " << deg << " deg";
    }
    EXPECT_LE(ColorDiff(At(px, 96, 1, 1), 0x000000), kTol) << "outside the disk";
    EXPECT_LE(ColorDiff(At(px, 96, 48, 48), 0x00C000), kTol) << "centre";
    tile.ReleaseDeviceObjects(d);
}
