// The recording device and the screen-space builders that sit on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "render/device_image.h"
#include "render/device_lines.h"
#include "render/device_record.h"
#include "render/device_sprite.h"
#include "render/image_files.h"
#include "test_support.h"

using namespace nimbrel::gfx;

TEST(RecordingDevice, KeepsResourcesAndFailures) {
    RecordingDevice d(320, 200);
    TextureId t = d.CreateTexture(64, 32, TextureFormat::R16, TextureUsage::Managed);
    ASSERT_NE(t, 0u);
    int w, h;
    ASSERT_TRUE(d.TextureSize(t, &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_FALSE(d.UpdateTexture(t, 60, 0, 8, 1, nullptr));  // outside the texture
    EXPECT_FALSE(d.SetRenderTarget(t));                       // not a render target
    d.failTextureCreation = true;
    EXPECT_EQ(d.CreateTexture(4, 4, TextureFormat::BGRA8, TextureUsage::Managed), 0u);
    std::string err;
    EXPECT_EQ(d.CreateProgram("void main(){}\n#error bad", &err), 0u);
    EXPECT_NE(err.find("#error"), std::string::npos);
    d.ReleaseTexture(t);
    EXPECT_EQ(d.LiveTextures(), 0u);
}

TEST(SpriteBatch, QuadPlacesCentreOnPosition) {
    TTextureVertex q[6];
    PixelRect src{16, 0, 32, 8};  // right half of a 32×8 texture
    SpriteBatch::BuildQuad(src, 32, 8, {8, 4}, {100, 50}, 0xFF123456, Mat4{}, q);
    // Top-left corner = position − centre; texture coordinates of the source rectangle.
    EXPECT_FLOAT_EQ(q[0].X, 92);
    EXPECT_FLOAT_EQ(q[0].Y, 46);
    EXPECT_FLOAT_EQ(q[0].tu, 0.5f);
    EXPECT_FLOAT_EQ(q[4].X, 108);
    EXPECT_FLOAT_EQ(q[4].Y, 54);
    EXPECT_FLOAT_EQ(q[4].tu, 1.f);
    EXPECT_FLOAT_EQ(q[4].tv, 1.f);
    EXPECT_EQ(q[2].Color, 0xFF123456u);
    // A sprite transform scales around the origin.
    SpriteBatch::BuildQuad(src, 32, 8, {0, 0}, {10, 10}, 0, MatrixScaling(2, 2, 1), q);
    EXPECT_FLOAT_EQ(q[0].X, 20);
    EXPECT_FLOAT_EQ(q[4].X, 52);
}

TEST(SpriteBatch, BatchesPerTextureAndRestoresTransforms) {
    RecordingDevice d(320, 200);
    TextureId a = d.CreateTexture(8, 8, TextureFormat::BGRA8, TextureUsage::Managed);
    TextureId b = d.CreateTexture(8, 8, TextureFormat::BGRA8, TextureUsage::Managed);
    Mat4 world = MatrixTranslation(1, 2, 3);
    d.SetTransform(TransformKind::World, world);
    SpriteBatch s(&d);
    d.ClearLog();
    s.Begin();
    s.Draw(a, nullptr, {0, 0}, {0, 0}, 0xFFFFFFFF);
    s.Draw(a, nullptr, {0, 0}, {10, 0}, 0xFFFFFFFF);
    s.Draw(b, nullptr, {0, 0}, {20, 0}, 0xFFFFFFFF);
    s.End();
    ASSERT_EQ(d.Count("DrawUP"), 2u);  // a, a | b
    for (const auto& c : d.calls)
        if (c.op == "DrawUP") {
            EXPECT_EQ(c.format, VertexFormat::Texture);
            EXPECT_EQ(c.proj, ScreenProjection(d.GetViewport()));
        }
    EXPECT_EQ(d.calls.front().op, "SetTransform");
    EXPECT_EQ(d.GetTransform(TransformKind::World), world);
}

TEST(LineBuilder, WideSegmentsBecomeQuads) {
    auto v = LineBuilder::BuildQuads({{10, 10}, {30, 10}, {30, 10}, {30, 40}}, 4, 0xFFFF0000);
    ASSERT_EQ(v.size(), 12u);  // the zero-length segment adds nothing
    float minY = 1e9f, maxY = -1e9f, minX = 1e9f, maxX = -1e9f;
    for (int i = 0; i < 6; ++i) {
        minY = std::min(minY, v[i].y);
        maxY = std::max(maxY, v[i].y);
        minX = std::min(minX, v[i].x);
        maxX = std::max(maxX, v[i].x);
    }
    EXPECT_FLOAT_EQ(minY, 8);  // 4 px wide around y = 10
    EXPECT_FLOAT_EQ(maxY, 12);
    EXPECT_FLOAT_EQ(minX, 8);  // square caps half a width long
    EXPECT_FLOAT_EQ(maxX, 32);
    EXPECT_TRUE(LineBuilder::BuildQuads({{0, 0}}, 4, 0).empty());
    // Feathered: a transparent outer edge one pixel beyond each side.
    auto f = LineBuilder::BuildQuads({{10, 10}, {30, 10}}, 4, 0xFFFF0000, true);
    ASSERT_EQ(f.size(), 18u);
    float outer = 0;
    for (const auto& q : f)
        if ((q.color >> 24) == 0) outer = std::max(outer, std::fabs(q.y - 10));
    EXPECT_FLOAT_EQ(outer, 2.5f);  // half a pixel beyond the 2-pixel half width
    EXPECT_TRUE(LineBuilder::BuildQuads({{0, 0}, {5, 5}}, 0, 0).empty());
}

TEST(DeviceImage, SaveLoadRoundTripWithColourKey) {
    std::vector<uint32_t> px = {0xFFFF0000, 0xFF00FF00, 0xFFFF00FF, 0xFF0000FF};
    std::string dir = nimbrel::test::ScratchDir("device_image");
    for (const char* name : {"a.png", "a.bmp"}) {
        ASSERT_TRUE(SaveImageFile(px, 2, 2, dir + name)) << name;
        std::vector<uint32_t> back;
        int w = 0, h = 0;
        ASSERT_TRUE(LoadImagePixels(dir + name, &back, &w, &h, 0xFFFF00FF, true)) << name;
        ASSERT_EQ(w, 2);
        ASSERT_EQ(h, 2);
        EXPECT_EQ(back[0], 0xFFFF0000u);
        EXPECT_EQ(back[1], 0xFF00FF00u);
        EXPECT_EQ(back[2], 0u) << "colour key made transparent";
        EXPECT_EQ(back[3], 0xFF0000FFu);
    }
    RecordingDevice d;
    int w = 0, h = 0;
    EXPECT_NE(LoadTextureFromFile(d, dir + "a.png", &w, &h), 0u);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(LoadTextureFromFile(d, dir + "missing.png"), 0u);
    EXPECT_FALSE(SaveImageFile(px, 3, 2, dir + "short.png"));
}
