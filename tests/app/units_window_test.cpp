// The "Default units..." window driven through its controls: the radio buttons set the display
// choices, "New unit" asks four questions (answered here), "Invalid input" for a bad answer,
// "Delete selected" removes the selected row; every change is checked against "units.dat".
// Saves "units_window.png".
#include <gtest/gtest.h>

#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <deque>
#include <fstream>

#include "app/units_window.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib_test_support.h"
#include "grib/units.h"
#include "render/offscreen.h"
#include "gui_test_app.h"

using namespace nimbrel;

namespace {

std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// The custom unit lines of "units.dat" (section 2, after the separator line).
std::vector<std::string> CustomLines() {
    std::vector<std::string> lines = FileLines(UnitsFilePath()), out;
    bool second = false;
    for (const std::string& l : lines) {
        if (second && !l.empty()) out.push_back(l);
        if (l.rfind("---", 0) == 0) second = true;
    }
    return out;
}

class UnitsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        test::EnsureApp("app_units_window_tests");
        AppPaths p = test::UseScratchPaths(std::string("units_window_") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ForceDirectories(p.programDir + "indices");
        std::vector<uint8_t> shipped;
        ASSERT_TRUE(ReadFileBytes(std::string(NIMBREL_SOURCE_DIR) + "/data/indices/units.dat", shipped));
        WriteFileAtomic(InstalledUnitsFilePath(), shipped.data(), shipped.size());
        std::remove(UnitsFilePath().c_str());
        ResetUnitChoices();
        UnitSlots.fill(TGRIBUnitsRec{});
        CustomUnits.clear();
        LoadUnitTable();
        TFrmUnits::askText = [this](const std::string& title, const std::string& prompt) -> std::optional<std::string> {
            asked_.push_back(title + "|" + prompt);
            if (answers_.empty()) return std::nullopt;
            std::optional<std::string> a = answers_.front();
            answers_.pop_front();
            return a;
        };
        TFrmUnits::showMessage = [this](const std::string& text) { messages_.push_back(text); };
    }
    void TearDown() override {
        if (TFrmUnits* w = TFrmUnits::Existing()) w->close();
        ResetUnitChoices();
        CustomUnits.clear();
        UnitTable.clear();
    }
    std::deque<std::optional<std::string>> answers_;
    std::vector<std::string> asked_, messages_;
};

TEST_F(UnitsWindow, ChoicesAddInvalidAndDelete) {
    ShowUnitsWindow();
    TFrmUnits* w = TFrmUnits::Existing();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(test::WaitFor([w] { return w->isVisible(); }, 3000));
    EXPECT_EQ(w->windowTitle().toStdString(), "Default units...");
    EXPECT_FALSE(w->isModal());
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w->CloseButton()->isDefault());
    EXPECT_TRUE(w->ChoiceButton(1, 9)->isChecked());  // Fahrenheit at the start

    // Radio buttons: the group's choice.
    w->ChoiceButton(1, 10)->click();
    EXPECT_EQ(TemperatureUnitChoice, 10);
    w->ChoiceButton(3, 21)->click();
    EXPECT_EQ(PressureUnitChoice, 21);

    // "New unit": four questions, one line in the file, one row in the list.
    answers_ = {"Pa", "hPa", "0.01", "0"};
    w->NewUnitButton()->click();
    ASSERT_EQ(asked_.size(), 4u);
    EXPECT_EQ(asked_[0], "New custom unit...|Old unit name: ");
    EXPECT_EQ(asked_[3], "New custom unit...|New unit translation offset value: ");
    EXPECT_TRUE(messages_.empty());
    ASSERT_EQ(CustomLines(), std::vector<std::string>({"Pa,hPa,0.01,0"}));
    ASSERT_EQ(w->CustomList()->topLevelItemCount(), 1);
    EXPECT_EQ(w->CustomList()->topLevelItem(0)->text(1).toStdString(), "hPa");
    answers_ = {"m", "ft", "3.28084", "0"};
    w->NewUnitButton()->click();
    ASSERT_EQ(w->CustomList()->topLevelItemCount(), 2);

    // Bad answers: "Invalid input", nothing saved; the questions stop at the bad answer.
    struct Bad {
        std::deque<std::optional<std::string>> answers;
        size_t questions;
    } bad[] = {{{""}, 1}, {{std::nullopt}, 1}, {{"kt", "mph", "x"}, 3}, {{"kt", "mph", "1.15", "1,5"}, 4}};
    for (const Bad& b : bad) {
        asked_.clear();
        messages_.clear();
        answers_ = b.answers;
        w->NewUnitButton()->click();
        EXPECT_EQ(asked_.size(), b.questions);
        EXPECT_EQ(messages_, std::vector<std::string>({"Invalid input"}));
        EXPECT_EQ(CustomLines().size(), 2u);
    }
    w->grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/units_window.png"));

    // "Delete selected": the selected row goes from the file and the list; nothing selected,
    // nothing removed.
    w->CustomList()->setCurrentItem(w->CustomList()->topLevelItem(0));
    w->DeleteButton()->click();
    EXPECT_EQ(CustomLines(), std::vector<std::string>({"m,ft,3.28084,0"}));
    ASSERT_EQ(w->CustomList()->topLevelItemCount(), 1);
    EXPECT_EQ(w->CustomList()->topLevelItem(0)->text(0).toStdString(), "m");
    w->CustomList()->clearSelection();
    w->DeleteButton()->click();
    EXPECT_EQ(CustomLines().size(), 1u);

    w->CloseButton()->click();
    EXPECT_TRUE(test::WaitFor([w] { return !w->isVisible(); }, 2000));
    // Opened again: the same window, the list read anew.
    ShowUnitsWindow();
    EXPECT_EQ(TFrmUnits::Existing(), w);
    EXPECT_EQ(w->CustomList()->topLevelItemCount(), 1);
}

}  // namespace
