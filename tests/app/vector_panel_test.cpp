// The vector layer's side panels in the main window: "Vector Field Layer -" controls set the
// vector settings ("Probe" disables "Size" and "Scaled", "Plot custom" toggles, the spacing
// applies on release), and "Misc. Layer Settings" sets the transparencies (the contour one
// starts the recompile timer) and the palette choice and default colour, which survive a
// restart. Saves "vector_panels.png".
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QToolBox>

#include "app/vector_panel.h"
#include "render/offscreen.h"
#include "grib/palettes.h"
#include "grib/vectorfield.h"
#include "gui_test_app.h"
#include "render/datalayer.h"
#include "settings/settings.h"

using namespace nimbrel;

namespace {

class VectorPanels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        home_ = test::ScratchDir(std::string("vector_panels_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dataHome_ = std::make_unique<test::ScopedDataHome>(home_);
        test::EnsureApp("app_vector_panel_tests");
        ResetVectorSettings();
        ContourAlpha = VectorAlpha = 1;
    }
    void TearDown() override {
        ResetVectorSettings();
        ContourAlpha = VectorAlpha = 1;
        dataHome_.reset();
    }
    // The side bar section that holds a panel (-1 when none does), and showing it.
    static int Section(TFrmMap& w, QWidget* panel) {
        QToolBox* box = w.SideBarSections();
        for (int i = 0; i < box->count(); ++i)
            if (box->widget(i)->isAncestorOf(panel)) return i;
        return -1;
    }
    static void Open(TFrmMap& w, QWidget* panel) {
        w.SideBarSections()->setCurrentIndex(Section(w, panel));
        QApplication::processEvents();
    }
    std::string home_;
    std::unique_ptr<test::ScopedDataHome> dataHome_;
};

TEST_F(VectorPanels, VectorBarControlsSetTheSettings) {
    auto w = test::OpenMainWindow();
    TVectorBarPanel* p = w->VectorPanel();
    ASSERT_NE(p, nullptr);
    Open(*w, p);
    EXPECT_EQ(w->SideBarSections()->itemText(Section(*w, p)).toStdString(), "Vector Field Layer -");
    // Nothing loaded: every style on offer, "Barbs" chosen.
    EXPECT_TRUE(p->StyleButton(0)->isChecked());
    struct {
        int button;
        int style;
        bool style2;
    } cases[] = {{1, kVectorTextVectors, false}, {2, kVectorArrows, false}, {3, kVectorArrows, true},
                 {4, kVectorText1, false},       {5, kVectorText2, false},  {7, kVectorRound, false},
                 {0, kVectorBarbs, false}};
    p->SizeSlider()->setValue(200);
    EXPECT_DOUBLE_EQ(VectorSize, 2.0);
    p->ScaledBox()->click();
    EXPECT_TRUE(VectorScaled);
    for (auto c : cases) {
        SCOPED_TRACE(TVectorBarPanel::kStyleCaptions[size_t(c.button)]);
        p->StyleButton(c.button)->click();
        EXPECT_EQ(VectorStyle, c.style);
        EXPECT_EQ(VectorStyle2, c.style2);
        EXPECT_TRUE(p->SizeSlider()->isEnabled());
        EXPECT_TRUE(VectorScaled);
        EXPECT_DOUBLE_EQ(VectorSize, 2.0);
    }
    // "Probe": size 1, not scaled, both controls disabled; another style gives them back.
    p->StyleButton(6)->click();
    EXPECT_EQ(VectorStyle, kVectorProbe);
    EXPECT_FALSE(VectorScaled);
    EXPECT_DOUBLE_EQ(VectorSize, 1.0);
    EXPECT_FALSE(p->SizeSlider()->isEnabled());
    EXPECT_FALSE(p->ScaledBox()->isEnabled());
    p->StyleButton(0)->click();
    EXPECT_TRUE(p->SizeSlider()->isEnabled());
    EXPECT_TRUE(p->ScaledBox()->isEnabled());
    EXPECT_DOUBLE_EQ(VectorSize, 2.0);

    p->ColoredBox()->click();
    EXPECT_FALSE(VectorColored);
    p->GridBox()->click();
    EXPECT_FALSE(VectorGrid);
    p->GridBox()->click();
    EXPECT_TRUE(VectorGrid);

    // "Plot custom" empties the custom points, shows them and becomes "Done plotting".
    CustomVectorPoints.push_back(TMapVector{});
    p->PlotCustomButton()->click();
    EXPECT_TRUE(VectorPlotting);
    EXPECT_TRUE(VectorShowCustom);
    EXPECT_TRUE(CustomVectorPoints.empty());
    EXPECT_TRUE(p->PlotCustomButton()->isChecked());
    EXPECT_EQ(p->PlotCustomButton()->text().toStdString(), "Done plotting");
    EXPECT_TRUE(p->ShowCustomBox()->isChecked());
    p->PlotCustomButton()->click();
    EXPECT_FALSE(VectorPlotting);
    EXPECT_FALSE(p->PlotCustomButton()->isChecked());
    EXPECT_EQ(p->PlotCustomButton()->text().toStdString(), "Plot custom");

    // The spacing applies when the slider is let go, not while it is dragged.
    QSlider* s = p->SpacingSlider();
    EXPECT_EQ(s->minimum(), 90);
    EXPECT_EQ(s->maximum(), 600);
    EXPECT_EQ(s->value(), 330);
    s->setSliderDown(true);
    s->setValue(200);
    EXPECT_EQ(VectorSpacing, 330);
    EXPECT_FALSE(VectorSpacingSet);
    s->setSliderDown(false);  // the release
    EXPECT_EQ(VectorSpacing, 200);
    EXPECT_TRUE(VectorSpacingSet);
    w->grab().save(QString(NIMBREL_TEST_TMP) + "/vector_panels.png");
    w->close();
}

TEST_F(VectorPanels, MiscSettingsAndWhatSurvivesARestart) {
    const std::string firstName = [] {
        auto w = test::OpenMainWindow();
        TMiscSettingsPanel* m = w->MiscSettingsPanel();
        EXPECT_NE(m, nullptr);
        if (!m) return std::string();
        Open(*w, m);
        EXPECT_EQ(w->SideBarSections()->itemText(Section(*w, m)).toStdString(), "Misc. Layer Settings");
        // Transparencies: the contour one starts the recompile timer.
        w->pxsRecomp->stop();
        m->ContourAlphaSlider()->setValue(128);
        EXPECT_FLOAT_EQ(ContourAlpha, 128 / 255.0f);
        EXPECT_TRUE(w->pxsRecomp->isActive());
        m->VectorAlphaSlider()->setValue(51);
        EXPECT_FLOAT_EQ(VectorAlpha, 0.2f);
        // The palette choice: "Custom:", the arrows wrap at both ends of the list.
        EXPECT_TRUE(m->DefaultPaletteButton()->isChecked());
        m->CustomPaletteButton()->click();
        EXPECT_TRUE(Settings.VectorCustomPalette);
        const int n = int(Palettes.size());
        EXPECT_GT(n, 1);
        Settings.VectorPaletteName = Trim(Palettes[size_t(n - 1)].name);
        m->PaletteDownButton()->click();
        EXPECT_EQ(Settings.VectorPaletteName, Trim(Palettes[0].name));
        m->PaletteUpButton()->click();
        EXPECT_EQ(Settings.VectorPaletteName, Trim(Palettes[size_t(n - 1)].name));
        m->PaletteUpButton()->click();
        const std::string chosen = Settings.VectorPaletteName;
        EXPECT_EQ(chosen, Trim(Palettes[size_t(n - 2)].name));
        EXPECT_EQ(m->PaletteButton()->text().toStdString(), chosen);
        m->SetDefaultColor(0x00FF8000);  // orange
        w->grab().save(QString(NIMBREL_TEST_TMP) + "/vector_misc_panel.png");
        w->close();
        return chosen;
    }();
    ASSERT_FALSE(firstName.empty());
    // A new start reads them back from the settings file.
    ResetSettings();
    EXPECT_FALSE(Settings.VectorCustomPalette);
    auto again = test::OpenMainWindow();
    EXPECT_TRUE(Settings.VectorCustomPalette);
    EXPECT_EQ(Settings.VectorPaletteName, firstName);
    EXPECT_EQ(Settings.VectorDefaultColor, (std::array<uint8_t, 3>{0x00, 0x80, 0xFF}));
    TMiscSettingsPanel* m = again->MiscSettingsPanel();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->CustomPaletteButton()->isChecked());
    EXPECT_EQ(m->PaletteButton()->text().toStdString(), firstName);
    again->close();
}

}  // namespace
