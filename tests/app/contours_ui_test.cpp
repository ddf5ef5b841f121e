// The contour controls under a display: the "Custom Contour Levels..." dialog (messages, the
// list as a view of numbers, CSV loading, "Done" setting the contours up), the contour side
// panel's controls setting the contour settings, and in the main window a colour change that
// rebuilds the contour shader with the new colour. Writes "contours_dialog.png" and
// "contours_panel.png".
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolBox>
#include <fstream>

#include "render/offscreen.h"
#include "app/contour_bar_panel.h"
#include "app/contour_levels_dialog.h"
#include "app/gui_test_app.h"
#include "grib/contours.h"
#include "grib/grib.h"
#include "render/contourlayer.h"

using namespace nimbrel;

namespace {

// Every test starts and ends with default contour settings, empty layers and no contour metadata,
// so values set by one test cannot reach the next.
class ContourControls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display";
        test::EnsureApp("app_contour_ui_tests");
        ResetContourSettings();
        for (int L = 0; L < kLayerCount; ++L) ClearLayer(L);
        GribMetas[kContours] = TGribMeta{};
    }
    void TearDown() override {
        ResetContourSettings();
        ContourServices() = TContourServices{};
        for (int L = 0; L < kLayerCount; ++L) ClearLayer(L);
        GribMetas[kContours] = TGribMeta{};
    }
    // Slot 1 holding one loaded frame over [lo, hi].
    static void ContourData(double lo, double hi) {
        RebuildFrames(kContours, {45000});
        GribMetas[kContours].fMin = float(lo);
        GribMetas[kContours].fMax = float(hi);
        GribFills[kContours].frames[0].fMin = lo;
        GribFills[kContours].frames[0].fMax = hi;
        GribFills[kContours].frames[0].dSafe = true;
    }
    static std::vector<std::string> ListTexts(QListWidget* l) {
        std::vector<std::string> v;
        for (int i = 0; i < l->count(); ++i) v.push_back(l->item(i)->text().toStdString());
        return v;
    }
};

TEST_F(ContourControls, DialogMessagesListCsvAndDone) {
    QWidget owner;
    owner.resize(800, 600);
    owner.show();
    TContourLevelsDialog dlg(&owner);
    std::vector<std::string> typed, messages;
    int setups = 0;
    // Answers each "Add" click with the next queued text, or with a cancel once the queue is
    // empty.
    dlg.askLevel = [&]() -> std::optional<std::string> {
        if (typed.empty()) return std::nullopt;
        std::string t = typed.front();
        typed.erase(typed.begin());
        return t;
    };
    dlg.showMessage = [&](const std::string& m) { messages.push_back(m); };
    // Counts the setups and runs the real SetupContours, so the palette check at the end sees
    // actual bands.
    dlg.setupContours = [&] {
        ++setups;
        SetupContours(0, ContourFixedCount, ContourCount, ContourCustom);
    };

    // No data: the label says so, and any number is taken.
    dlg.Open();
    EXPECT_EQ(dlg.extremaLabel->text().toStdString(), "No contour data currently loaded");
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Custom Contour Levels...");
    typed = {"1000"};
    dlg.addButton->click();
    EXPECT_EQ(CustomContourLevels, (std::vector<double>{1000}));
    // Hiding the dialog already runs setupContours once, as the count of 1 shows.
    dlg.hide();
    EXPECT_EQ(setups, 1);

    // With data loaded: the extrema, the refusals, tiny levels kept as numbers, no duplicates.
    ContourData(-2.5, 7.126);
    CustomContourLevels = {2.345, 1};
    dlg.Open();
    // The maximum 7.126 is shown rounded to 7.13.
    EXPECT_EQ(dlg.extremaLabel->text().toStdString(), "Min: -2.5   Max: 7.13");
    EXPECT_EQ(ListTexts(dlg.levelList), (std::vector<std::string>{"1", "2.35"}));
    // "abc" gives the number message and "8" lies above the maximum 7.126, so only one message
    // each appears. "1" is already listed and is not added twice, while 5e-5, 0 and 3.14159 are
    // taken.
    typed = {"abc", "8", "5e-5", "0", "1", "3.14159"};
    for (int k = 0; k < 6; ++k) dlg.addButton->click();
    EXPECT_EQ(messages, (std::vector<std::string>{"Please enter a valid number.",
                                                  "Please enter a value within the range of the current contour data"}));
    EXPECT_EQ(CustomContourLevels, (std::vector<double>{0, 5e-5, 1, 2.345, 3.14159}));
    // The list rounds for display (5e-5 reads "0", 3.14159 reads "3.142"), while
    // CustomContourLevels keeps full precision.
    EXPECT_EQ(ListTexts(dlg.levelList), (std::vector<std::string>{"0", "0", "1", "2.35", "3.142"}));

    // Delete needs a selection.
    EXPECT_FALSE(dlg.deleteButton->isEnabled());
    // Row 1 is the 5e-5 entry, the one that Delete removes.
    dlg.levelList->setCurrentRow(1);
    EXPECT_TRUE(dlg.deleteButton->isEnabled());
    dlg.deleteButton->click();
    EXPECT_EQ(CustomContourLevels, (std::vector<double>{0, 1, 2.345, 3.14159}));

    // CSV: split at commas and line ends, only numbers within the data's range.
    const std::string csv = std::string(NIMBREL_TEST_TMP) + "/contour_levels.csv";
    std::ofstream(csv) << "1,2\n3\r\n4,abc,100\n-1";
    dlg.chooseCsvFile = [&] { return csv; };
    dlg.csvButton->click();
    // The CSV replaces the earlier levels instead of merging: "abc" and 100 are dropped, and -1
    // lies inside [-2.5, 7.126].
    EXPECT_EQ(CustomContourLevels, (std::vector<double>{-1, 1, 2, 3, 4}));
    dlg.grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/contours_dialog.png"));
    dlg.clearButton->click();
    EXPECT_TRUE(CustomContourLevels.empty());
    EXPECT_EQ(dlg.levelList->count(), 0);

    // "Done" hides the dialog and sets the contours up from the custom levels.
    CustomContourLevels = {0, 5};
    ContourCustom = true;
    dlg.Open();
    ASSERT_TRUE(dlg.isVisible());
    dlg.doneButton->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(setups, 2);
    ASSERT_EQ(ContourBandPalette.colors.size(), 2u);
    EXPECT_EQ(ContourBandPalette.colors[1].value, 5);
}

TEST_F(ContourControls, PanelSetsTheSettings) {
    TContourBarPanel panel;
    struct Call {
        int mode;
        bool fixed;
        int count;
        bool custom;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    int recompiles = 0;
    panel.setupContours = [&](int m, bool f, int c, bool cu) { calls.push_back({m, f, c, cu}); };
    panel.recompileShader = [&] { ++recompiles; };
    panel.chooseColor = [](uint32_t, const char*) -> std::optional<uint32_t> { return 0xFFFF0000u; };
    panel.show();
    EXPECT_TRUE(panel.autoRadio->isChecked());
    EXPECT_TRUE(panel.bordersBox->isChecked());
    EXPECT_TRUE(panel.highQualityBox->isChecked());
    // The spin box shows 13 while ContourCount is 14 after a reset, so the setting is always the
    // shown value plus one, as 5 → 6 and 9 → 10 below confirm.
    EXPECT_EQ(panel.countSpin->value(), 13);
    EXPECT_EQ(panel.thicknessBar->value(), 300);

    panel.fixedRadio->click();
    EXPECT_TRUE(ContourFixedCount);
    EXPECT_FALSE(ContourCustom);
    panel.countSpin->setValue(5);
    EXPECT_EQ(ContourCount, 6);
    panel.autoRadio->click();
    EXPECT_FALSE(ContourFixedCount);
    // Changing the count selects "Fixed count:".
    panel.countSpin->setValue(9);
    EXPECT_TRUE(panel.fixedRadio->isChecked());
    EXPECT_EQ(ContourCount, 10);
    panel.customButton->click();
    EXPECT_TRUE(panel.customRadio->isChecked());
    EXPECT_TRUE(ContourCustom);
    ASSERT_NE(panel.levelsDialog(), nullptr);
    EXPECT_TRUE(panel.levelsDialog()->isVisible());
    panel.levelsDialog()->doneButton->click();
    // The mode argument is always 0, and picking custom levels keeps the fixed flag true, so the
    // last two calls (custom button, then "Done") are the same.
    const std::vector<Call> want = {{0, true, 14, false}, {0, true, 6, false}, {0, false, 6, false},
                                    {0, true, 10, false}, {0, true, 10, true},  {0, true, 10, true}};
    EXPECT_EQ(calls, want);

    panel.bordersBox->click();
    EXPECT_FALSE(ContourBorders);
    panel.highQualityBox->click();
    EXPECT_FALSE(ContourHighQuality);
    panel.thicknessBar->setValue(500);
    // The bar maps to width by dividing by 100, so 500 gives 5.0 and the default 300 gives 3.0.
    EXPECT_FLOAT_EQ(ContourWidth, 5.0f);
    panel.colorSwatch->click();
    EXPECT_EQ(ContourColor, 0xFFFF0000u);
    panel.chooseColor = [](uint32_t, const char*) -> std::optional<uint32_t> { return 0xFF00FF00u; };
    panel.borderSwatch->click();
    EXPECT_EQ(ContourBorderColor, 0xFF00FF00u);
    // Each of the five changes (borders, quality, thickness, line colour, border colour) requests
    // one recompile.
    EXPECT_EQ(recompiles, 5);
    panel.grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/contours_panel.png"));

    // Filling the panel from the settings runs no handler.
    ResetContourSettings();
    calls.clear();
    recompiles = 0;
    panel.Fill();
    EXPECT_TRUE(panel.autoRadio->isChecked());
    EXPECT_TRUE(panel.bordersBox->isChecked());
    EXPECT_EQ(panel.thicknessBar->value(), 300);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(recompiles, 0);
    EXPECT_EQ(ContourCount, 14);
}

// In the main window: the contour section of the side bar; a new line colour rebuilds the
// contour shader on the second tick of pxsRecomp, and its source holds the new colour.
TEST_F(ContourControls, ColourChangeRecompilesTheContourShader) {
    test::ScopedDataHome home(test::ScratchDir("contours-ui-home"));
    auto w = test::OpenMainWindow();
    ASSERT_NE(MainRenderer().Device(), nullptr);
    QToolBox* bar = w->SideBarSections();
    bool found = false;
    for (int i = 0; i < bar->count(); ++i) found = found || bar->itemText(i) == "Contour Layer -";
    EXPECT_TRUE(found);
    auto* panel = w->findChild<TContourBarPanel*>("ContourBarPanel");
    ASSERT_NE(panel, nullptr);
    // The startup compile timer must go idle first, so the compile count taken as the baseline no
    // longer changes on its own.
    ASSERT_TRUE(test::WaitFor([&] { return !w->pxsRecomp->isActive(); }, 3000));
    EXPECT_NE(DataShaders().contours, 0u) << ContourPrograms().errors;
    const int before = ContourPrograms().compiles;
    panel->chooseColor = [](uint32_t, const char*) -> std::optional<uint32_t> { return 0xFFFF8000u; };
    panel->colorSwatch->click();
    EXPECT_TRUE(w->pxsRecomp->isActive());
    ASSERT_TRUE(test::WaitFor([&] { return !w->pxsRecomp->isActive(); }, 3000));
    EXPECT_EQ(ContourPrograms().compiles, before + 1);
    // The chosen colour appears in the shader source as its red, green and blue channels.
    EXPECT_NE(ContourPrograms().contourSource.find("vec3(1, 0.5, 0)"), std::string::npos);
    EXPECT_NE(DataShaders().contours, 0u);
    // A resized drawing panel rebuilds it with the new $FW and $FH.
    const int compiled = ContourPrograms().compiles;
    w->showNormal();
    w->resize(w->width() - 120, w->height() - 40);
    DrawWindow* dw = w->DrawingWindow();
    // The resize is applied later, so this waits up to 5 s for a newer compile whose panel size
    // matches the drawing window, and on failure prints both sizes and the watch timer's state.
    ASSERT_TRUE(test::WaitFor([&] {
        return ContourPrograms().compiles > compiled && ContourPrograms().panelWidth == dw->PanelWidth() &&
               ContourPrograms().panelHeight == dw->PanelHeight();
    }, 5000)) << ContourPrograms().compiles << " " << compiled << " " << ContourPrograms().panelWidth << "x"
               << ContourPrograms().panelHeight << " panel " << dw->PanelWidth() << "x" << dw->PanelHeight()
               << " tWatch " << w->tWatch->isActive();
    EXPECT_NE(ContourPrograms().contourSource.find("vec2(" + std::to_string(dw->PanelWidth()) + ", " +
                                                   std::to_string(dw->PanelHeight()) + ")"),
              std::string::npos);
    w->close();
}

}  // namespace
