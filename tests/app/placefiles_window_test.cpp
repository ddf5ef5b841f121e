// The "Placefile Manager" driven through its controls: loading a path (twice, in another case),
// the state display, hide/show, refresh, parser messages, delete, the radar choice and the
// threshold switch.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

#include "app/placefiles_window.h"
#include "render/offscreen.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "gui_test_app.h"
#include "loopback_server.h"
#include "placefiles/layers.h"
#include "settings/settings.h"

using namespace nimbrel;

namespace {

void Write(const std::string& path, const std::string& text) { WriteFileAtomic(path, text); }

// Each test gets a scratch folder used as program, user and common path, a three-radar index,
// fresh settings and an empty placefile state; every message box and question text is recorded in
// messages_ instead of being shown.
class PlacefileManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display";
        test::EnsureApp("app_placefiles_window_tests");
        tmp_ = test::ScratchDir("pf_manager");
        // All three folders handed to ComputePaths lie under tmp_, so placefiles.dat and the radar
        // index are read and written in the scratch folder.
        SetPaths(ComputePaths(tmp_, tmp_ + "user/", tmp_ + "all/"));
        ForceDirectories(tmp_ + "indices");
        // Three radars in the order KTLX, KBOX, KAMA; the first test expects the radar combo box
        // to list exactly these three.
        Write(tmp_ + "indices/placefileradars.dat", "KTLX,35.333,-97.278\nKBOX,41.956,-71.137\nKAMA,35.233,-101.709\n");
        ResetSettings();
        // Radars, locations and loaded layers are emptied before the window is built, so the
        // window starts with an empty list.
        PlacefileRadars().clear();
        PlacefileLocations().clear();
        ShutdownPlacefiles(nullptr);
        messages_.clear();
        TFrmPlacefiles::messageHook = [this](const std::string& m) { messages_.push_back(m); };
        // The question hook records the question like a message and answers with answer_, which is
        // true (Yes) unless a test changes it.
        TFrmPlacefiles::askHook = [this](const std::string& q) {
            messages_.push_back(q);
            return answer_;
        };
        // The window is created last, after paths, settings, placefile state and hooks are in
        // place.
        w_ = new TFrmPlacefiles;
    }
    void TearDown() override {
        // The window is deleted before the layers are shut down and before the hooks that capture
        // this are cleared.
        delete w_;
        ShutdownPlacefiles(nullptr);
        TFrmPlacefiles::messageHook = nullptr;
        TFrmPlacefiles::askHook = nullptr;
    }
    // Polls for up to 10000 ms. It is true only when the layer list is non-empty and no entry is
    // loading, lacks its layer or has a layer still downloading. An empty list never counts as
    // loaded.
    bool WaitLoaded() {
        return test::WaitFor(
            [] {
                for (const auto& s : PlacefileLayers())
                    if (s.Loading() || !s.layer || s.layer->Downloading) return false;
                return !PlacefileLayers().empty();
            },
            10000);
    }

    std::string tmp_;
    TFrmPlacefiles* w_ = nullptr;
    std::vector<std::string> messages_;
    bool answer_ = true;
};

TEST_F(PlacefileManager, LoadShowStateHideRefreshMessagesAndDelete) {
    Write(tmp_ + "warnings.txt", "Title: Warnings\nThreshold: x\nPlace: 35, -97, OKC\n");
    Write(tmp_ + "clean.txt", "Place: 35, -97, OKC\n");
    w_->show();
    EXPECT_EQ(w_->windowTitle(), "Placefile Manager");
    EXPECT_EQ(w_->sComboBox1->count(), 3);
    EXPECT_EQ(w_->sComboBox1->currentText(), "KBOX") << "the setting's radar is not listed: KBOX";
    EXPECT_TRUE(w_->sCheckBox1->isChecked()) << "thresholds are ignored by default";
    // Picking a radar in the combo box writes Settings.CurrentPlacefileRadar at once, with no
    // Apply step.
    w_->sComboBox1->setCurrentText("KTLX");
    EXPECT_EQ(Settings.CurrentPlacefileRadar, "KTLX");
    // sCheckBox1 works inverted: clearing it, so that thresholds are no longer ignored, sets
    // UsePlacefileThresholds to true.
    w_->sCheckBox1->setChecked(false);
    EXPECT_TRUE(Settings.UsePlacefileThresholds);

    // The leading and trailing spaces are trimmed: placefiles.dat later holds tmp_ +
    // "warnings.txt" without them.
    w_->plPath->setText("  " + QString::fromStdString(tmp_) + "warnings.txt ");
    w_->sBitBtn1->click();
    ASSERT_TRUE(WaitLoaded());
    ASSERT_TRUE(test::WaitFor([&] { return w_->sListBox1->count() == 1 && w_->sListBox1->item(0)->text() == "Warnings"; }, 5000))
        << "the list shows the Title once it is known";
    EXPECT_EQ(ReadLines(DataDir() + "placefiles.dat"), std::vector<std::string>{tmp_ + "warnings.txt"});
    // The same path in upper case is taken as a duplicate. Only the message appears and the layer
    // count stays at one.
    w_->plPath->setText(QString::fromStdString(UpperCase(tmp_)) + "WARNINGS.TXT");
    w_->sBitBtn1->click();
    EXPECT_EQ(messages_, std::vector<std::string>{"Placefile already loaded"});
    EXPECT_EQ(PlacefileLayers().size(), 1u);

    w_->sListBox1->setCurrentRow(0);
    EXPECT_NE(w_->sLabelFX3->text(), "-");
    EXPECT_NE(w_->sLabelFX3->text(), "Currently loading placefile...");
    EXPECT_EQ(w_->sButton2->text(), "Refresh");
    EXPECT_EQ(w_->sButton3->text(), "Hide");
    EXPECT_TRUE(w_->sButton4->isEnabled());
    EXPECT_TRUE(w_->grab().save(QString(NIMBREL_TEST_TMP) + "/placefile_manager.png"));

    w_->sButton3->click();
    EXPECT_FALSE(PlacefileLayers()[0].layer->Visible);
    EXPECT_EQ(w_->sButton3->text(), "Show");

    // The old layer pointer is kept so the wait below can tell that Refresh replaced the layer
    // object rather than reloading it in place.
    TMapPlacefileLayer* before = PlacefileLayers()[0].layer.get();
    w_->sButton2->click();
    ASSERT_TRUE(test::WaitFor([&] { return PlacefileLayers()[0].layer.get() != before && !PlacefileLayers()[0].Loading(); }, 10000));
    EXPECT_FALSE(PlacefileLayers()[0].layer->Visible) << "a refresh keeps a hidden layer hidden";
    // The "Threshold: x" line of warnings.txt yields this single parser error, terminated by CR
    // LF.
    EXPECT_EQ(PlacefileLayers()[0].layer->eMessages, "Error: Threshold - bad data section. (Line 1) [0]\r\n");

    // A layer without messages says so.
    w_->plPath->setText(QString::fromStdString(tmp_) + "clean.txt");
    w_->sBitBtn1->click();
    ASSERT_TRUE(WaitLoaded());
    // This wait is not asserted; selecting row 1 afterwards relies on the second entry being
    // listed.
    test::WaitFor([&] { return w_->sListBox1->count() == 2; }, 2000);
    w_->sListBox1->setCurrentRow(1);
    messages_.clear();
    w_->sButton4->click();
    EXPECT_EQ(messages_, std::vector<std::string>{"No Placefile parsing errors or messages."});
    EXPECT_EQ(w_->sLabelFX3->text(), "-");

    // Delete the first one.
    w_->sListBox1->setCurrentRow(0);
    w_->sButton1->click();
    // Delete clears the layer in slot 0 but leaves the slot itself, so PlacefileLayers()[0] can
    // still be indexed. The list box and placefiles.dat keep only clean.txt.
    EXPECT_FALSE(PlacefileLayers()[0].layer);
    EXPECT_EQ(ReadLines(DataDir() + "placefiles.dat"), std::vector<std::string>{tmp_ + "clean.txt"});
    EXPECT_EQ(w_->sListBox1->count(), 1);
}

TEST_F(PlacefileManager, DeletingALoadingLayerAsksAndAbandonsIt) {
    // A server that stalls: the loader waits on the transfer until it is abandoned.
    ForceDirectories(tmp_ + "www");
    // The 100000-byte body makes the transfer long enough to still be running when the server's
    // stall fault takes effect.
    Write(tmp_ + "www/slow.txt", std::string(100000, ' '));
    test::LoopbackServer srv(tmp_ + "www/");
    ASSERT_TRUE(srv.Start()) << srv.Error();
    ASSERT_TRUE(srv.SetFault("/slow.txt", "stall", "after=10 seconds=30"));
    w_->show();
    w_->plPath->setText(QString::fromStdString(srv.Url("/slow.txt")));
    w_->sBitBtn1->click();
    // The layer entry exists as soon as the click returns, before any data has arrived.
    ASSERT_EQ(PlacefileLayers().size(), 1u);
    ASSERT_TRUE(PlacefileLayers()[0].Loading() || PlacefileLayers()[0].layer->Downloading);
    w_->sListBox1->setCurrentRow(0);
    EXPECT_EQ(w_->sLabelFX3->text(), "Currently loading placefile...");
    // The first delete is answered No and must leave the location list untouched.
    answer_ = false;
    w_->sButton1->click();
    EXPECT_EQ(messages_, std::vector<std::string>{"Placefile currently loading. Delete anyways?"});
    EXPECT_EQ(PlacefileLocations().size(), 1u) << "answered No: nothing deleted";
    answer_ = true;
    w_->sButton1->click();
    // After Yes the location is gone at once even though the transfer is stalled, and the slot is
    // neither holding a layer nor loading.
    EXPECT_TRUE(PlacefileLocations().empty()) << "answered Yes: gone from placefiles.dat at once";
    EXPECT_FALSE(PlacefileLayers()[0].layer);
    EXPECT_FALSE(PlacefileLayers()[0].Loading());
}

}  // namespace
