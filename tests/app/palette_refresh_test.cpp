// "Refresh color palettes from directory" without a window: the palette folder is read again and
// every loaded layer keeps its palette, found again by name, with the colours of the new files.
#include <gtest/gtest.h>

#include "app/map.h"
#include "common/files.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "test_support.h"

namespace nimbrel {
namespace {

class PaletteRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::ScratchDir("palette_refresh");
        ForceDirectories(dir_ + "palettes/");
        Write("Beta", "0,0,255|0\n255,0,0|100\n");
        Write("Gamma", "0,255,0|0\n0,0,0|10\n");
        Load();
    }
    void TearDown() override {
        for (int k = 0; k < kLayerCount; ++k) {
            ClearLayer(k);
            GribMetas[size_t(k)] = TGribMeta{};
        }
        Palettes.TruncateTo(1);
    }
    void Write(const std::string& name, const std::string& body) {
        WriteFileAtomic(dir_ + "palettes/" + name + ".vavev", name + "\n" + body);
    }
    void Load() { LoadPalettesFrom(dir_ + "palettes/", dir_); }
    // A layer with one frame that shows palette `name`.
    void ShowPalette(int layer, const std::string& name) {
        GribFills[size_t(layer)].frames.resize(1);
        TGribMeta& m = GribMetas[size_t(layer)];
        m.pPal = Palettes.FindTrimmedName(name);
        m.defaultPal = m.pPal;
        ASSERT_NE(m.pPal, nullptr) << name;
        FillLayerPaletteArray(layer);
    }
    std::string NameOf(const TColorPalette* p) const {
        const int i = Palettes.IndexOf(p);
        return i >= 0 ? Palettes[size_t(i)].name : "(not in the list)";
    }
    std::string dir_;
};

TEST_F(PaletteRefresh, LayersKeepTheirPaletteByNameAndTakeItsNewColours) {
    ShowPalette(0, "Beta");
    ShowPalette(1, "Gamma");
    const uint64_t before = LayerVersion(0);
    // A new palette sorts before both (every index moves) and Beta's colours changed.
    Write("Alpha", "9,9,9|0\n");
    Write("Beta", "255,255,0|0\n0,255,255|100\n");
    ReloadPalettesKeepingLayers([this] { Load(); });

    const TGribMeta& m0 = GribMetas[0];
    EXPECT_EQ(NameOf(m0.pPal), "Beta");
    EXPECT_EQ(NameOf(m0.defaultPal), "Beta");
    ASSERT_NE(m0.pPal, nullptr);
    ASSERT_EQ(m0.pPal->colors.size(), 2u);
    EXPECT_EQ(m0.pPal->colors[0].color.red, 255);
    EXPECT_EQ(m0.pPal->colors[0].color.green, 255);
    EXPECT_EQ(m0.pPal->colors[0].color.blue, 0);
    // The layer's palette texture follows the new colours and the layer draws again.
    ASSERT_EQ(GribFills[0].palArr.size(), size_t(kPaletteTextureSize));
    EXPECT_EQ(GribFills[0].palArr[0] & 0xFFFFFFu, 0xFFFF00u);
    EXPECT_GT(LayerVersion(0), before);
    EXPECT_EQ(NameOf(GribMetas[1].pPal), "Gamma");
}

TEST_F(PaletteRefresh, APaletteWhoseFileWentAwayFallsBackToTheBuiltInOne) {
    ShowPalette(0, "Gamma");
    std::remove((dir_ + "palettes/Gamma.vavev").c_str());
    ReloadPalettesKeepingLayers([this] { Load(); });
    EXPECT_EQ(NameOf(GribMetas[0].pPal), "RadarPalette");
    EXPECT_EQ(GribMetas[0].defaultPal, nullptr);
    // An empty layer stays without a palette.
    EXPECT_EQ(GribMetas[2].pPal, nullptr);
}

}  // namespace
}  // namespace nimbrel
