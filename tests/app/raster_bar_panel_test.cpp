// The colour-fill side panel driven through its controls on a layer set up in the test: the
// palette menu and the arrows (wrapping) change the layer's palette and ask for a texture
// refresh, "Make specific default for ..." writes "pal_defaults.dat" and a new start applies it,
// "Fade:" sets the opacity at once and stores it on release. Saves "raster_bar_panel.png".
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "app/raster_bar_panel.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/grib_test_support.h"
#include "grib/palettes.h"
#include "render/offscreen.h"
#include "gui_test_app.h"
#include "settings/settings.h"

using namespace nimbrel;

namespace {

class RasterBarPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        test::EnsureApp("app_raster_bar_panel_tests");
        test::UseScratchPaths(std::string("raster_panel_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        test::ResetAllLayers();
        ResetSettings();
        InitBuiltInPalette();
        LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
        ASSERT_GE(Palettes.size(), 3u);
        ClearAllPaletteDefaults();
        // A loaded 2 m temperature on the layer.
        TGribFill& F = GribFills[size_t(layer_)];
        F.access.lbPStr = "2 m above ground:TMP";
        F.frames.resize(1);
        F.frames[0].dSafe = true;
        GribMetas[size_t(layer_)].defaultPal = &Palettes[1].colorPalette;
        GribMetas[size_t(layer_)].pPal = &Palettes[1].colorPalette;
        LayerChanged(layer_);
    }
    void TearDown() override {
        ClearAllPaletteDefaults();
        test::ResetAllLayers();
    }
    int layer_ = 0;
};

TEST_F(RasterBarPanelTest, MenuArrowsDefaultsAndFade) {
    TRasterBarPanel panel(layer_);
    std::vector<int> refreshed;
    panel.paletteChanged = [&refreshed](int L) { refreshed.push_back(L); };
    panel.show();
    EXPECT_EQ(panel.PaletteButton()->text().toStdString(), Palettes[1].name);
    EXPECT_FALSE(panel.ScalingLabel()->text().isEmpty());

    // The menu: one checked radio item per palette, the layer's palette checked.
    QList<QAction*> items = panel.PaletteMenu()->actions();
    ASSERT_EQ(size_t(items.size()), Palettes.size());
    for (int k = 0; k < items.size(); ++k) {
        EXPECT_TRUE(items[k]->isCheckable());
        EXPECT_EQ(items[k]->isChecked(), k == 1) << k;
        EXPECT_EQ(items[k]->text().toStdString(), Palettes[size_t(k)].name);
        EXPECT_FALSE(items[k]->icon().isNull());
    }
    const int chosen = int(Palettes.size()) - 1;
    items[chosen]->trigger();
    EXPECT_EQ(GribMetas[0].pPal, &Palettes[size_t(chosen)].colorPalette);
    EXPECT_EQ(panel.PaletteButton()->text().toStdString(), Palettes[size_t(chosen)].name);
    EXPECT_EQ(refreshed, std::vector<int>({0}));
    EXPECT_TRUE(panel.PaletteMenu()->actions()[chosen]->isChecked());

    // Arrows from the last palette: up wraps to the first, down back to the last.
    struct Step {
        QToolButton* button;
        size_t index;
    } steps[] = {{panel.UpButton(), 0}, {panel.DownButton(), Palettes.size() - 1}, {panel.DownButton(), Palettes.size() - 2}};
    for (const Step& s : steps) {
        s.button->click();
        EXPECT_EQ(GribMetas[0].pPal, &Palettes[s.index].colorPalette) << s.index;
    }
    EXPECT_EQ(refreshed.size(), 4u);

    // "Restore default" ignores the transient choices: the product's palette again.
    panel.RestoreButton()->click();
    EXPECT_EQ(GribMetas[0].pPal, &Palettes[1].colorPalette);

    // "Make specific default for ...": saved; a new start applies it.
    items = panel.PaletteMenu()->actions();
    items[2]->trigger();
    emit panel.SaveDefaultMenu()->aboutToShow();
    EXPECT_NE(panel.MakeSpecificAction()->text().toStdString().find("2 m above ground:TMP"), std::string::npos)
        << panel.MakeSpecificAction()->text().toStdString();
    panel.MakeSpecificAction()->trigger();
    ASSERT_TRUE(FileExists(PaletteDefaultsPath()));
    TransientPaletteDefaults.clear();
    SavedPaletteDefaults.clear();
    GribMetas[0].pPal = GribMetas[0].defaultPal;
    LoadPaletteDefaults();
    ApplyPaletteDefault(0, false);
    EXPECT_EQ(GribMetas[0].pPal, &Palettes[2].colorPalette);

    // "Fade:" 128: the opacity at once, the setting when let go.
    panel.FadeBar()->setValue(128);
    EXPECT_FLOAT_EQ(FillAlpha, 128.0f / 255.0f);
    EXPECT_EQ(Settings.FillOpacity, 255);
    emit panel.FadeBar()->sliderReleased();
    EXPECT_EQ(Settings.FillOpacity, 128);
    TSettingsRec onDisk;
    ASSERT_EQ(LoadSettingsFile(onDisk, DefaultSettingsPath(), DefaultSettingsPath()), SettingsLoadResult::Loaded);
    EXPECT_EQ(onDisk.FillOpacity, 128);
    panel.grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/raster_bar_panel.png"));
}

TEST_F(RasterBarPanelTest, EmptyLayerShowsLayerEmpty) {
    test::ResetAllLayers();
    TRasterBarPanel panel(3);
    EXPECT_EQ(panel.PaletteButton()->text().toStdString(), "Layer empty");
    EXPECT_FALSE(panel.ForceScalingBox()->isVisibleTo(&panel));
    // The palette controls wait for a load, and say so.
    for (QWidget* w : std::initializer_list<QWidget*>{panel.PaletteButton(), panel.UpButton(), panel.DownButton(),
                                                      panel.RestoreButton(), panel.SaveDefaultButton()}) {
        EXPECT_FALSE(w->isEnabled());
        EXPECT_FALSE(w->toolTip().isEmpty());
    }
    int refreshed = 0;
    panel.paletteChanged = [&refreshed](int) { ++refreshed; };
    panel.UpButton()->click();
    EXPECT_EQ(refreshed, 0);
    // A load enables them.
    GribFills[3].frames.resize(1);
    GribFills[3].frames[0].dSafe = true;
    GribMetas[3].pPal = &Palettes[0].colorPalette;
    panel.Fill();
    EXPECT_TRUE(panel.UpButton()->isEnabled());
    EXPECT_EQ(panel.PaletteButton()->text().toStdString(), Palettes[0].name);
}

}  // namespace
