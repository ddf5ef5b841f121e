// The main window's reading controls: "Extrema Markers" and "Rollover Probe" store their state
// and save the settings file, P held shows the probe bubble (auto-repeat ignored), and pointer
// moves over the drawing panel place the probe.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>

#include "render/offscreen.h"
#include "gui_test_app.h"
#include "render/probe.h"
#include "settings/settings.h"

using namespace nimbrel;

namespace {

// Each test gets its own scratch data home named after the test. ScopedDataHome holds it until
// TearDown, and the application is set up only after the data home is in place.
class ReadingControls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        home_ = test::ScratchDir(std::string("readout_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dataHome_ = std::make_unique<test::ScopedDataHome>(home_);
        test::EnsureApp("app_readout_tests");
    }
    void TearDown() override { dataHome_.reset(); }
    std::string home_;
    std::unique_ptr<test::ScopedDataHome> dataHome_;
};

TEST_F(ReadingControls, CheckBoxesStoreTheirStateInTheSettingsFile) {
    auto w = test::OpenMainWindow();
    struct Case {
        QCheckBox* box;
        const char* caption;
        // A pointer to member lets one loop compare each box with its own field of Settings and of
        // the record loaded from disk.
        bool TSettingsRec::*field;
    } cases[] = {{w->ExtremaMarkersBox(), "Extrema Markers", &TSettingsRec::ExtremaMarkers},
                 {w->RolloverProbeBox(), "Rollover Probe", &TSettingsRec::RolloverProbe}};
    for (const Case& c : cases) {
        ASSERT_NE(c.box, nullptr) << c.caption;
        EXPECT_EQ(c.box->text().toStdString(), c.caption);
        EXPECT_EQ(c.box->isChecked(), Settings.*c.field) << c.caption;
        // Each box is clicked twice, first to the opposite state and then back. After every click
        // the live Settings and the settings file reloaded from DefaultSettingsPath must both hold
        // the new value, so each click saves the file.
        for (bool want : {!c.box->isChecked(), c.box->isChecked()}) {
            c.box->click();
            EXPECT_EQ(Settings.*c.field, want) << c.caption;
            TSettingsRec onDisk;
            ASSERT_EQ(LoadSettingsFile(onDisk, DefaultSettingsPath(), DefaultSettingsPath()), SettingsLoadResult::Loaded);
            EXPECT_EQ(onDisk.*c.field, want) << c.caption;
        }
    }
    // setChecked, not only click, also reaches the probe readout's rollover flag.
    w->RolloverProbeBox()->setChecked(false);
    EXPECT_FALSE(ProbeReadout().rollover);
    w->RolloverProbeBox()->setChecked(true);
    EXPECT_TRUE(ProbeReadout().rollover);
}

TEST_F(ReadingControls, PHeldShowsTheBubbleAndPointerMovesPlaceTheProbe) {
    auto w = test::OpenMainWindow();
    w->activateWindow();
    // Key events go to the focused widget, or to the window when nothing has focus, so the window
    // is made active first.
    ASSERT_TRUE(test::WaitFor([&w] { return w->isActiveWindow(); }, 3000));
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w.get();
    auto send = [target](QEvent::Type type, bool autoRepeat) {
        QKeyEvent e(type, Qt::Key_P, Qt::NoModifier, "p", autoRepeat);
        QApplication::sendEvent(target, &e);
    };
    struct Step {
        QEvent::Type type;
        bool autoRepeat;
        bool held;
    } steps[] = {{QEvent::KeyPress, false, true},
                 {QEvent::KeyRelease, true, true},  // auto-repeat: still held
                 {QEvent::KeyPress, true, true},
                 {QEvent::KeyRelease, false, false}};
    for (const Step& s : steps) {
        send(s.type, s.autoRepeat);
        EXPECT_EQ(ProbeReadout().keyHeld, s.held) << int(s.type) << " " << s.autoRepeat;
    }

    // A pointer move over the drawing panel: the probe sits there; nothing is loaded, so "N/A".
    DrawWindow* dw = w->DrawingWindow();
    ASSERT_NE(dw, nullptr);
    // The point is in the drawing panel's own coordinates, and the probe must take x 37 and y 41
    // unchanged.
    const QPointF at(37, 41);
    QMouseEvent move(QEvent::MouseMove, at, dw->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(dw, &move);
    EXPECT_EQ(MainRenderer().Probe.x, 37);
    EXPECT_EQ(MainRenderer().Probe.y, 41);
    EXPECT_EQ(w->ProbeValueLabel()->text().toStdString(), "N/A");
}

}  // namespace
