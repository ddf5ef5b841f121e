// Layer upload on the recording device: data textures, the lat/lon quad in both views, the
// second quad of a differing extent, the projected mesh, palette textures and failures.
#include <gtest/gtest.h>

#include <cstring>

#include "grib/loader.h"
#include "grib/palettes.h"
#include "render/upload.h"
#include "grib/grib_test_support.h"
#include "render/device_record.h"

namespace nimbrel {
namespace {

using gfx::TTextureVertex;

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetAllLayers();
        InitBuiltInPalette();
        savedUpload_ = UploadServices();
        savedLoader_ = LoaderOptions();
        UploadServices() = TUploadServices{};
        UploadServices().device = &dev_;
        UploadServices().showStatus = [this](const std::string& s) { shown_ = s; };
        palette_.colors = {{Rgba(0, 0, 255), Rgba(0, 0, 255), false, 0, 0}, {Rgba(255, 0, 0), Rgba(255, 0, 0), false, 0, 10}};
    }
    void TearDown() override {
        UploadServices() = savedUpload_;
        LoaderOptions() = savedLoader_;
        test::ResetAllLayers();
    }
    // Slot 0 as the loader leaves a lat/lon frame: grid, texels, quad flag, dSafe.
    void LoadedLatLonFrame(int frame, int ny, int nx, int frames = 1) {
        if (GribFills[0].frames.size() != size_t(frames)) {
            std::vector<TDateTime> t;
            for (int i = 0; i < frames; ++i) t.push_back(i + 1);
            RebuildFrames(0, t);
        }
        TGribMeta& m = GribMetas[0];
        m.equirectangular = true;
        m.pPal = &palette_;
        GribFills[0].latLon = true;
        GribFills[0].gRect = {-100, 50, -60, 20};
        GribGrids[0][size_t(frame)].Resize(ny, nx);
        for (size_t k = 0; k < GribGrids[0][size_t(frame)].Size(); ++k) GribGrids[0][size_t(frame)].Data()[k] = float(k % 10);
        BuildTextureData(0, frame, 0, 9);
        GribFills[0].frames[size_t(frame)].texR = true;
        GribFills[0].frames[size_t(frame)].dSafe = true;
        GribFills[0].vbR = true;
    }
    gfx::RecordingDevice dev_;
    TColorPalette palette_;
    std::string shown_;
    TUploadServices savedUpload_;
    TLoaderOptions savedLoader_;
};

TEST_F(UploadTest, FlatLatLonFrameGetsTextureQuadAndPalette) {
    LoadedLatLonFrame(0, 30, 50);
    UploadLayers(false, -1);
    const TGribFill& fill = GribFills[0];
    const TGribFrame& f = fill.frames[0];
    ASSERT_NE(f.tex, 0u);
    int w = 0, h = 0;
    ASSERT_TRUE(dev_.TextureSize(f.tex, &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    EXPECT_TRUE(f.texData.empty());
    EXPECT_FALSE(f.texR);
    EXPECT_FALSE(fill.vbR);
    EXPECT_EQ(fill.vbSize, 96u);
    EXPECT_EQ(fill.texIVB, 0u);
    ASSERT_NE(fill.texVB, 0u);
    const auto* data = dev_.BufferData(fill.texVB);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 96u);
    auto quad = LatLonQuad(fill.gRect, f.texC);
    EXPECT_EQ(std::memcmp(data->data(), quad.data(), 96), 0);
    EXPECT_FLOAT_EQ(quad[3].tu, float(50.0 / 64));
    EXPECT_FLOAT_EQ(quad[3].tv, float(30.0 / 32));
    EXPECT_FLOAT_EQ(quad[1].X, -60);
    EXPECT_FLOAT_EQ(quad[2].Y, 20);
    ASSERT_NE(fill.palTex, 0u);
    ASSERT_EQ(fill.palArr.size(), 1024u);
    EXPECT_EQ(fill.palArr[0], 0xFF0000FFu);
    EXPECT_EQ(fill.palArr[1023], 0xFFFF0000u);
    EXPECT_EQ(fill.status.text, "Ready");
    EXPECT_EQ(shown_, "Status: Ready");
    // Nothing new: a second tick creates nothing.
    dev_.ClearLog();
    UploadLayers(false, -1);
    EXPECT_EQ(dev_.Count("CreateTexture"), 0u);
}

TEST_F(UploadTest, GlobeViewSubdividesTheQuad) {
    bool globe = true;
    int askedN = 0;
    UploadServices().globe3D = [&] { return globe; };
    UploadServices().globeMesh = [](const TTextureVertex* c) { return std::vector<TTextureVertex>(9, c[0]); };
    UploadServices().gridIndices = [&](int n) {
        askedN = n;
        return std::vector<uint16_t>(size_t(n) * (n - 1) * 6, 0);
    };
    LoadedLatLonFrame(0, 10, 10);
    UploadLayers(false, 0);
    EXPECT_EQ(GribFills[0].vbSize, 9u * 24);
    EXPECT_EQ(askedN, 3);
    EXPECT_NE(GribFills[0].texIVB, 0u);
    EXPECT_EQ(GribFills[0].ivbSize, 3u * 2 * 12);
}

TEST_F(UploadTest, DifferingExtentGetsTheSecondQuad) {
    LoadedLatLonFrame(0, 30, 50, 2);
    UploadLayers(false, -1);
    LoadedLatLonFrame(1, 30, 70, 2);
    ASSERT_EQ(GribFills[0].vbR2, 1);
    GribFills[0].vbR = false;
    UploadLayers(false, -1);
    const TGribFill& fill = GribFills[0];
    EXPECT_EQ(fill.vbR2, 0);
    ASSERT_NE(fill.texVB2, 0u);
    EXPECT_EQ(fill.vbSize2, 96u);
    const auto* data = dev_.BufferData(fill.texVB2);
    ASSERT_TRUE(data);
    TTextureVertex v[4];
    std::memcpy(v, data->data(), 96);
    EXPECT_FLOAT_EQ(v[3].tu, float(70.0 / 128));
    EXPECT_EQ(fill.frames[1].texC.Z, 10);
}

TEST_F(UploadTest, FailedTextureLeavesTheFrameEmpty) {
    LoadedLatLonFrame(0, 8, 8);
    dev_.failTextureCreation = true;
    UploadLayers(false, -1);
    EXPECT_EQ(GribFills[0].frames[0].tex, 0u);
    EXPECT_EQ(GribFills[0].status.text, kTextureErrorText);
    EXPECT_EQ(shown_, std::string("Status: ") + kTextureErrorText);
}

TEST_F(UploadTest, ProjectedMeshBuffersAndGlobeConversion) {
    RebuildFrames(0, {1.0});
    GribMetas[0].pPal = &palette_;
    GribGrids[0][0].Resize(4, 4);
    for (int v = 0; v < kRemapSize; ++v)
        for (int g = 0; g < kRemapSize; ++g) GribFills[0].RemapF[size_t(v)][size_t(g)] = {-120.0 + g, 20.0 + v * 0.5, 0};
    BuildTextureData(0, 0, 0, 1);
    BuildProjectedMesh(0, 0);
    GribFills[0].frames[0].texR = true;
    GribFills[0].frames[0].dSafe = true;
    GribFills[0].vbR = true;
    GribFills[0].ivbR = true;
    size_t converted = 0;
    UploadServices().globe3D = [] { return true; };
    UploadServices().toGlobe = [&](TTextureVertex* v, size_t n) {
        converted = n;
        v[0].Z = 42;
    };
    UploadLayers(false, -1);
    const TGribFill& fill = GribFills[0];
    EXPECT_EQ(converted, 4096u);
    EXPECT_EQ(fill.vbSize, 98304u);
    EXPECT_EQ(fill.ivbSize, 48384u);
    ASSERT_NE(fill.texVB, 0u);
    ASSERT_NE(fill.texIVB, 0u);
    EXPECT_TRUE(fill.vbData.empty());
    EXPECT_TRUE(fill.ivbData.empty());
    TTextureVertex v0, v65;
    std::memcpy(&v0, dev_.BufferData(fill.texVB)->data(), 24);
    std::memcpy(&v65, dev_.BufferData(fill.texVB)->data() + 65 * 24, 24);
    EXPECT_FLOAT_EQ(v0.Z, 42);
    EXPECT_FLOAT_EQ(v65.X, -119);
    EXPECT_FLOAT_EQ(v65.Y, 20.5);
    EXPECT_FLOAT_EQ(v65.tu, float(1.0 / 63 * 4.0 / 4));
    EXPECT_EQ(v65.Color, 0xFFFFFFFFu);
    // The index list: cell (0, 0) is (1, 0, 64) and (1, 64, 65); the last column is zeros.
    const auto* ib = dev_.BufferData(fill.texIVB);
    ASSERT_TRUE(ib);
    uint16_t idx[6];
    std::memcpy(idx, ib->data(), 12);
    EXPECT_EQ(std::vector<uint16_t>(idx, idx + 6), (std::vector<uint16_t>{1, 0, 64, 1, 64, 65}));
    std::memcpy(idx, ib->data() + 63 * 12, 12);
    EXPECT_EQ(std::vector<uint16_t>(idx, idx + 6), (std::vector<uint16_t>(6, 0)));
}

TEST_F(UploadTest, PaletteOnlyKeepsTheTexelsAndMissingTexelIsTransparent) {
    LoadedLatLonFrame(0, 8, 8);
    GribMetas[0].hZeroVal = true;
    UploadLayers(true, 0);
    EXPECT_FALSE(GribFills[0].frames[0].texData.empty());
    EXPECT_TRUE(GribFills[0].frames[0].texR);
    EXPECT_EQ(GribFills[0].frames[0].tex, 0u);
    ASSERT_EQ(GribFills[0].palArr.size(), 1024u);
    EXPECT_EQ(GribFills[0].palArr[0], 0u);
    EXPECT_NE(GribFills[0].palTex, 0u);
}

}  // namespace
}  // namespace nimbrel
