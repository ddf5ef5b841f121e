// The data-selection pages end to end in the main window: a local GRIB file from opening to
// the field on the map, a file that is not GRIB, and a catalogue model from the loopback model
// server with its byte-range requests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QComboBox>
#include <QTreeWidget>
#include <QWindow>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "app/custom_source_dialog.h"
#include "app/data_selection_panel.h"
#include "app/map.h"
#include "app/qt_dispatcher.h"
#include "common/files.h"
#include "common/oledate.h"
#include "common/numbers.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "loopback_server.h"
#include "model_run_data.h"
#include "net/download.h"
#include "render/draw_window.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "settings/settings.h"
#include "app/gui_test_app.h"
#include "test_support.h"
#include "workflow/bytebudget.h"
#include "workflow/load_orchestration.h"

using namespace nimbrel;

namespace {

using test::HaveDisplay;
using test::WaitFor;

// Counts the frames of one GribFills layer that have dSafe set. The tests read this as how many
// hours of the layer loaded; for example, it is 2 of 3 when one hour's inventory answers 404.
int SafeFrames(int layer) {
    int n = 0;
    for (const TGribFrame& f : GribFills[size_t(layer)].frames) n += f.dSafe ? 1 : 0;
    return n;
}

// Pixels that differ from the frame before, and how many distinct colours they have.
struct Change {
    // Share of all pixels that changed, from 0 to 1; it stays 0 when the images cannot be
    // compared.
    double fraction = 0;
    // Number of distinct quantized colours among the changed pixels only; unchanged pixels add
    // nothing.
    size_t colours = 0;
};
// Returns an all-zero Change when the sizes differ or `after` is null, so a failed or resized grab
// reads as "nothing changed" and the WaitFor loops that poll it keep waiting rather than passing.
// The fraction is taken over `after`'s area: in an 800x500 frame, 120000 changed pixels give 0.3.
Change Compare(const QImage& before, const QImage& after) {
    Change c;
    if (before.size() != after.size() || after.isNull()) return c;
    std::set<QRgb> colours;
    size_t changed = 0;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x) {
            const QRgb a = before.pixel(x, y), b = after.pixel(x, y);
            // A pixel counts as changed only when the summed absolute channel differences exceed
            // 24, so small shade shifts are ignored: (100,100,100) to (110,108,100) sums 18 and
            // does not count.
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 24) {
                ++changed;
                // The mask clears alpha and the low three bits of each channel, so near-identical
                // shades fall into one bucket: 0x12345F and 0x10305A both become 0x103058.
                colours.insert(b & 0xF8F8F8u);
            }
        }
    // The area is computed in double, so a large frame's width times height cannot overflow int.
    c.fraction = double(changed) / (double(after.width()) * after.height());
    c.colours = colours.size();
    return c;
}

// Each test gets its own data home and files folder, both named after the test, so cached
// downloads, custom sources and the mirror table never carry over between tests.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        // The GRIB fixtures are built by running fixturemaker. Without it, and without degrib, the
        // tests cannot produce or list data, so they are skipped rather than failed.
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        home_ = test::ScratchDir("app_pages_" + name);
        files_ = test::ScratchDir("app_pages_files_" + name);
        // The scoped data home points the program's data folder at `home_` for as long as it
        // lives. TearDown destroys the window before it, so the window closes while its data
        // folder is still in place.
        dataHome_ = std::make_unique<test::ScopedDataHome>(home_);
        test::EnsureApp("app_pages_tests");
    }
    void TearDown() override {
        window_.reset();
        dataHome_.reset();
    }
    // Unlike the map interaction fixture, this does not wait for window activation. Search copes
    // with an edit that never gets focus.
    TFrmMap& Open() {
        window_ = test::OpenMainWindow();
        return *window_;
    }
    // Both sides of a Compare go through the same RGB32 conversion, so pixel() returns values in
    // one layout whatever format GrabFrame gives.
    QImage Grab() {
        QImage img = window_->DrawingWindow()->GrabFrame();
        return img.convertToFormat(QImage::Format_RGB32);
    }
    // The whole main window as the user sees it (the GL drawing panel painted into the
    // widgets' grab), saved into the build's test folder.
    void SaveWindowShot(const std::string& name) { test::SaveWindowShot(*window_, name); }
    // Waits until every frame of layer 0 is decoded and uploaded, and the map has drawn them.
    bool WaitForFrames(size_t n) {
        // The frame count must equal `n` exactly. Every frame must be dSafe and have a nonzero
        // texture, and the wait allows 120 s because decoding and upload run in the background.
        return WaitFor([n] {
            const auto& frames = GribFills[0].frames;
            if (frames.size() != n) return false;
            for (const TGribFrame& f : frames)
                if (!f.dSafe || f.tex == 0) return false;
            return true;
        }, 120000);
    }
    // Works only when three hours are listed: the spin's maximum is pinned to 3, and selecting the
    // first 3 must select every row. Pressing selectFirstBtn also closes the quick panel.
    void SelectAllHoursWithQuickSelection(TDataSelection& s) {
        QTest::mouseClick(s.hrsBtn, Qt::LeftButton);
        ASSERT_TRUE(s.quickPanel->isVisible());
        EXPECT_EQ(s.quickSpin->maximum(), 3);
        s.quickSpin->setValue(3);
        QTest::mouseClick(s.selectFirstBtn, Qt::LeftButton);
        EXPECT_FALSE(s.quickPanel->isVisible());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.ListBox2->item(i)->isSelected()) << i;
    }
    // Chooses a product through the search edit and checks the chosen row.
    void Search(TDataSelection& s, const std::string& text, const std::string& level, const std::string& nameStart) {
        // Clicking into the edit empties it.
        s.searchEdit->clearFocus();
        // When the window is not active the click gives no focus and does not empty the edit, so
        // the edit is emptied by hand. The emptiness check then holds either way.
        QTest::mouseClick(s.searchEdit, Qt::LeftButton);
        if (!s.searchEdit->hasFocus()) s.searchEdit->clear();  // no focus without an active window
        EXPECT_TRUE(s.searchEdit->text().isEmpty());
        // Typing is what moves pList's current item. Column 0 holds the level and column 1 the
        // product name.
        QTest::keyClicks(s.searchEdit, QString::fromStdString(text));
        QTreeWidgetItem* it = s.pList->currentItem();
        ASSERT_NE(it, nullptr) << text;
        EXPECT_EQ(it->text(0).toStdString(), level);
        // `rfind(nameStart, 0) == 0` is a prefix test: it only finds a match that starts at index
        // 0.
        EXPECT_EQ(it->text(1).toStdString().rfind(nameStart, 0), 0u) << it->text(1).toStdString();
        EXPECT_TRUE(s.loadButton->isEnabled());
    }

    // The product and NOMADS servers are the loopback server (settings applied, the mirror
    // table read again).
    static void UseLoopbackServer(const test::LoopbackServer& srv) {
        // The product host and the NOMADS host both become the loopback server. Plain HTTP is
        // forced for data and indices, since the server has no TLS, and ApplyNetworkSettings makes
        // these values take effect.
        RemoteHosts.FTPServer = srv.HttpHost();
        RemoteHosts.NOMADSServer = srv.HttpHost();
        RemoteHosts.NOMADSScheme = "http";  // the loopback server speaks plain HTTP
        Settings.ForceHTTP = true;
        Settings.IndicesViaHTTP = true;
        ApplyNetworkSettings();
        // The whole config is read back and only the first-attempt timeout is changed to 5 s, so
        // every other network setting is kept.
        NetConfig cfg = GetNetConfig();
        cfg.firstAttemptTimeoutMs = 5000;
        SetNetConfig(cfg);
    }

    // `home_` is the scratch data home; `files_` holds the GRIB files the tests write or serve.
    std::string home_, files_;
    std::unique_ptr<test::ScopedDataHome> dataHome_;
    std::unique_ptr<TFrmMap> window_;
};

TEST_F(Pages, LocalFileFromOpenToTheFieldOnTheMap) {
    TFrmMap& w = Open();
    TDataSelection& s = *w.DataSelection();

    // A file that is not GRIB: the decoder's verdict in the status bar, nothing added.
    const std::string bad = files_ + "notes.grib2";
    // Plain text saved under a .grib2 name, so the decoder's content check has to reject it, not
    // the file's extension.
    ASSERT_TRUE(WriteFileAtomic(bad, std::string_view("this is not a GRIB file\n")));
    w.OpenDataPath(bad);
    EXPECT_EQ(s.CustomSourceWindow(), nullptr);
    // The verdict reaches the status bar asynchronously, so the test polls for up to 5 s.
    EXPECT_TRUE(WaitFor([&] { return w.StatusText(kStatusPanel).find("Invalid GRIB file. Please contact developer") !=
                                     std::string::npos; }, 5000))
        << w.StatusText(kStatusPanel);
    EXPECT_TRUE(s.Sources().Sources().empty());
    EXPECT_EQ(s.lbCustom->count(), 0);

    // A global 0.25 degree file with three valid times.
    const std::string file = files_ + "three-times.grib2";
    // fixturemaker writes one file on the gfs025 grid with reference time 2014040112. It has
    // forecast hours 0, 3 and 6 and two fields, which later give three hours and two product rows.
    TRunResult r;
    RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file, "--grid", "gfs025", "--ref", "2014040112", "--fhours",
                      "0,3,6", "--field", "TMP:2 m above ground", "--field", "HGT:500 mb"},
                     files_, &r);
    ASSERT_TRUE(r.Ok() && FileExists(file));

    // Opening it offers the add-source window; "OK" adds it and shows "Load Custom..".
    w.OpenDataPath(file);
    // A valid GRIB file that is not yet a source opens the add-source window with the path filled
    // in. Only "OK" adds it, under the name typed into NameEdit.
    TFrmCustomSource* add = s.CustomSourceWindow();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->windowTitle().toStdString(), "Add custom data source....");
    EXPECT_EQ(add->PathEdit()->text().toStdString(), file);
    add->NameEdit()->setText("three times");
    QTest::mouseClick(add->OkButton(), Qt::LeftButton);
    ASSERT_EQ(s.Sources().Sources().size(), 1u);
    EXPECT_EQ(s.lbCustom->count(), 1);
    EXPECT_EQ(s.lbCustom->currentItem()->text().toStdString(), "three times");
    EXPECT_EQ(w.Ribbon()->currentIndex(), int(RibbonPage::LoadCustom));
    // The new source is written to custom_sources.dat as soon as it is added; the test pins the
    // exact byte size of that file.
    EXPECT_EQ(FileSize(home_ + "Nimbrel/data/custom_sources.dat"), 323);
    SaveWindowShot("pages_local_custom_page.png");
    // Opening it again selects the listed source instead of offering it.
    ASSERT_TRUE(WaitFor([&] { return s.CustomSourceWindow() == nullptr; }, 2000));
    w.OpenDataPath(file);
    EXPECT_EQ(s.CustomSourceWindow(), nullptr);

    // "NEXT>": the decoder lists the file; three hours, the second selected by default.
    ASSERT_TRUE(s.customNext->isEnabled());
    QTest::mouseClick(s.customNext, Qt::LeftButton);
    EXPECT_EQ(w.Ribbon()->currentIndex(), int(RibbonPage::ChooseTime));
    // Listing runs the decoder on the file in the background, so the test waits up to 30 s. On
    // failure, Label5's text is printed.
    ASSERT_TRUE(WaitFor([&] { return s.ListBox2->count() == 3; }, 30000)) << s.Label5->text().toStdString();
    EXPECT_EQ(s.Label5->text().toStdString(), "Forecast Hour (multiselect for animation)");
    EXPECT_FALSE(s.ListBox1->isEnabled()) << "no runs for a custom source";
    // Index 1 is the second of the three hours, the default selection for a custom source.
    EXPECT_EQ(s.SelectedHour(), 1);
    EXPECT_TRUE(s.ListBox2->item(1)->isSelected());
    EXPECT_FALSE(s.ListBox2->item(0)->isSelected());
    SelectAllHoursWithQuickSelection(s);
    ASSERT_TRUE(s.next2->isEnabled());

    // "3. Choose Product": the decoder lines of the selected time, level captions readable.
    QTest::mouseClick(s.next2, Qt::LeftButton);
    EXPECT_EQ(w.Ribbon()->currentIndex(), int(RibbonPage::ChooseProduct));
    // One top-level product row per field in the fixture: temperature at 2 m and height at 500 mb.
    ASSERT_EQ(s.pList->topLevelItemCount(), 2);
    Search(s, "2 m above ground temperature", "2 m above ground", "Temperature");

    // The frame is grabbed before LOAD, so the Compare below measures only what the loaded field
    // drew.
    const QImage before = Grab();
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    ASSERT_TRUE(WaitForFrames(3)) << GribFills[0].status.text;
    EXPECT_EQ(SafeFrames(0), 3);
    // customMode 1 marks a local-file source; the remote inventory source later in this document
    // reads 2.
    EXPECT_EQ(GribFills[0].access.customMode, 1);
    EXPECT_EQ(GribFills[0].access.tv1, "three times");
    // The "Status: Ready" prefix shows that the load finished, not only that the frames exist.
    ASSERT_TRUE(WaitFor([&] { return w.StatusText(kStatusPanel).rfind("Status: Ready", 0) == 0; }, 5000))
        << w.StatusText(kStatusPanel);

    // The map shows the field: most of the panel changed, in many palette colours.
    QImage after;
    // The result of this wait is not checked here. It only gives the map time to redraw; the
    // images are saved first and the EXPECTs below decide, so a failure still leaves the pictures.
    WaitFor([&] {
        after = Grab();
        return Compare(before, after).fraction > 0.2;
    }, 10000);
    before.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/pages_local_map_before.png"));
    after.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/pages_local_map.png"));
    SaveWindowShot("pages_local_window.png");
    const Change c = Compare(before, after);
    EXPECT_GT(c.fraction, 0.2);
    // More than 20 quantized colours shows a graded field rather than one flat overlay.
    EXPECT_GT(c.colours, 20u) << "a temperature field in palette colours, not one flat colour";

    // "Clear data:" "Current layer" empties the layer.
    QTest::mouseClick(s.clearCurrentBtn, Qt::LeftButton);
    // Clearing the current layer empties layer 0's frames at once, without any wait.
    EXPECT_TRUE(GribFills[0].frames.empty());
    w.close();
}

TEST_F(Pages, CatalogueModelFromTheLoopbackServerByByteRanges) {
    // The model runs and their inventories are shared fixtures; `runs.root` is the tree the
    // loopback server serves.
    const test::ModelRunSet& runs = test::ModelRuns();
    ASSERT_TRUE(runs.ok) << runs.error;
    test::LoopbackServer srv(runs.root);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    // Clearing the log makes the request counts below start from zero.
    ASSERT_TRUE(srv.ClearLog());

    TFrmMap& w = Open();
    TDataSelection& s = *w.DataSelection();
    // The network settings are redirected after the window is open, so every catalogue request
    // from the model page onward goes to the loopback server.
    UseLoopbackServer(srv);

    // The GFS-like global run, then the HRRR-like Lambert run over the emptied layers.
    struct Case {
        // Points into `runs`, which outlives the loop.
        const test::ModelRun* run;
        const char* runEntry;  // the run list entry
        double minChange;      // share of the drawing panel the field changes at least
        const char* shot;
        // Only the last case sets `fault`, and it reuses the GFS run that the first case already
        // fetched.
        bool fault = false;    // the second hour's inventory answers 404 (empty cache first)
    } cases[] = {{&runs.gfs, "gfs.20240101", 0.2, "pages_gfs"},
                 {&runs.hrrr, "hrrr.20240101", 0.002, "pages_hrrr"},
                 {&runs.gfs, "gfs.20240101", 0.2, "pages_gfs_fault", true}};
    for (const Case& c : cases) {
        const test::ModelRun& run = *c.run;
        SCOPED_TRACE(std::string(run.model) + (c.fault ? " with a missing inventory" : ""));
        // Every case starts with all layers empty, so layer 0 holds only this case's frames.
        QTest::mouseClick(s.clearAllBtn, Qt::LeftButton);
        if (c.fault) {
            // The download cache is removed and recreated. This makes the second hour's inventory
            // come from the server again, where SetFault makes it answer 404, instead of from the
            // copy cached by the first GFS case.
            std::filesystem::remove_all(home_ + "Nimbrel/data/download/");
            ASSERT_TRUE(ForceDirectories(home_ + "Nimbrel/data/download/"));
            ASSERT_TRUE(srv.SetFault(run.files[1] + ".idx", "404")) << srv.Error();
        }
        w.ShowRibbonPage(RibbonPage::ChooseModel);
        QList<QListWidgetItem*> category = s.tv1->findItems(QString::fromStdString(run.category), Qt::MatchExactly);
        ASSERT_EQ(category.size(), 1);
        // SelectCategory takes the row of the exact-match category item, not its text.
        s.SelectCategory(s.tv1->row(category.first()));
        ASSERT_TRUE(s.SelectModel(run.model));
        ASSERT_TRUE(s.modelNext->isEnabled());
        SaveWindowShot(std::string(c.shot) + "_model_page.png");
        QTest::mouseClick(s.modelNext, Qt::LeftButton);
        EXPECT_EQ(w.Ribbon()->currentIndex(), int(RibbonPage::ChooseTime));
        // Both the visible list and the Hours() model must hold three entries before the run and
        // file checks below read them.
        ASSERT_TRUE(WaitFor([&] { return s.ListBox2->count() == 3 && s.Hours().size() == 3; }, 30000))
            << s.Label5->text().toStdString();
        ASSERT_EQ(s.ListBox1->count(), 1);
        EXPECT_EQ(s.ListBox1->currentItem()->text().toStdString(), c.runEntry);
        ASSERT_EQ(s.lbHR->count(), 1);
        EXPECT_EQ(s.lbHR->item(0)->text().toStdString(), run.runHour);
        // Each hour's fName must contain that hour's server-side file path, tying list rows to
        // served files.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(s.Hours()[i].hr, run.hours[i]);
            EXPECT_NE(s.Hours()[i].fName.find(run.files[i]), std::string::npos) << s.Hours()[i].fName;
        }
        SelectAllHoursWithQuickSelection(s);
        ASSERT_TRUE(s.next2->isEnabled());
        SaveWindowShot(std::string(c.shot) + "_time_page.png");

        QTest::mouseClick(s.next2, Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return s.pList->topLevelItemCount() > 3; }, 30000));
        Search(s, "2 m above ground: TEMPERATURE", "2 m above ground", "TEMPERATURE");
        const QImage before = Grab();
        QTest::mouseClick(s.loadButton, Qt::LeftButton);
        // lbPStr is already set when the click returns, before any frame has loaded.
        EXPECT_EQ(GribFills[0].access.lbPStr, "2 m above ground: TEMPERATURE");
        if (c.fault) {
            // That frame keeps a visible error; the other two load.
            ASSERT_TRUE(WaitFor([&] {
                // The wait ends only when the orchestrator is idle, two frames are safe and hour 1
                // has an error. Without the idle condition, the error might still be replaced by a
                // retry.
                return SafeFrames(0) == 2 && !LoadOrchestrator().FrameError(0, 1).empty() && !LoadOrchestrator().Busy();
            }, 60000)) << GribFills[0].status.text;
            EXPECT_TRUE(GribFills[0].frames[0].dSafe && GribFills[0].frames[2].dSafe);
            // The frame's error starts with kStatusMissingIndex, and the status bar then shows it
            // after "Status: ".
            EXPECT_EQ(LoadOrchestrator().FrameError(0, 1).rfind(kStatusMissingIndex, 0), 0u);
            EXPECT_TRUE(WaitFor([&] {
                return w.StatusText(kStatusPanel).rfind(std::string("Status: ") + kStatusMissingIndex, 0) == 0;
            }, 5000)) << w.StatusText(kStatusPanel);
            SaveWindowShot(std::string(c.shot) + "_window.png");
            // Faults are cleared before moving on, because the remote index part below reads
            // `gfs.files[1] + ".idx"`, the same inventory this case made answer 404.
            ASSERT_TRUE(srv.ClearFaults());
            // The fault case skips the request-count and drawing checks below.
            continue;
        }
        ASSERT_TRUE(WaitForFrames(3)) << GribFills[0].status.text;
        // An empty FrameError for every hour shows that no frame fell back or recorded a failure.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(LoadOrchestrator().FrameError(0, i), "") << i;

        // Per hour: one inventory request and exactly one Range request for the chosen message.
        for (size_t i = 0; i < run.files.size(); ++i) {
            SCOPED_TRACE(run.files[i]);
            // The first two cases use different runs, and the fault case never reaches here. So
            // exactly one inventory GET per file holds even though the log is cleared only once.
            EXPECT_EQ(srv.RequestsFor(run.files[i] + ".idx", "GET").size(), 1u);
            auto data = srv.RequestsFor(run.files[i], "GET");
            ASSERT_EQ(data.size(), 1u);
            // The message's range from the inventory: its offset to the next larger one - 1.
            int64_t start = -1, end = -1;
            std::vector<int64_t> offsets;
            for (const std::string& l : ReadLines(run.LocalFile(i) + ".idx")) {
                TExplodeArray f = Explode(":", l);
                // Lines with fewer than five colon-separated fields carry no offset, name and
                // level, so they are skipped.
                if (f.size() < 5) continue;
                const int64_t off = *ParseInt(f[1]);
                offsets.push_back(off);
                // Only the first TMP line at 2 m is used as the start.
                if (start < 0 && f[3] == "TMP" && f[4] == "2 m above ground") start = off;
            }
            // The offsets are not assumed to be sorted. Every offset above the start is compared,
            // and the smallest one wins.
            for (int64_t o : offsets)
                if (o > start && (end < 0 || o - 1 < end)) end = o - 1;
            ASSERT_GE(start, 0);
            EXPECT_EQ(data[0].range, "bytes=" + std::to_string(start) + "-" + std::to_string(end));
            // 206 means the server answered the range with partial content, not the whole file.
            EXPECT_EQ(data[0].status, 206);
        }
        QImage after;
        // The HRRR-like case needs only 0.002 of the panel to change, against 0.2 for the GFS-like
        // run, as set in `cases`.
        const bool drawn = WaitFor([&] {
            after = Grab();
            return Compare(before, after).fraction > c.minChange;
        }, 10000);
        // The images are saved before the EXPECT, so a failed draw still leaves its pictures.
        after.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/" + c.shot + "_map.png"));
        SaveWindowShot(std::string(c.shot) + "_window.png");
        EXPECT_TRUE(drawn) << "the field is drawn: " << Compare(before, after).fraction;
    }

    // A remote inventory as a custom source: "GRIB Remote index...", the add-source window
    // marked remote, one valid time (the product page opens at once), LOAD by byte range.
    ASSERT_TRUE(srv.ClearLog());
    const test::ModelRun& gfs = runs.gfs;
    // The inventory address is a full server URL, so this custom source is remote rather than a
    // local path.
    const std::string idxUrl = srv.Url(gfs.files[1] + ".idx");
    w.ShowRibbonPage(RibbonPage::LoadCustom);
    QTest::mouseClick(s.remoteIdxBtn, Qt::LeftButton);
    TFrmRemoteIndex* paste = s.RemoteIndexWindow();
    ASSERT_NE(paste, nullptr);
    // OK stays disabled until the edit holds an address.
    EXPECT_FALSE(paste->OkButton()->isEnabled()) << "OK waits for an address";
    // The address is typed with surrounding spaces. The add window is expected to show it trimmed.
    paste->UrlEdit()->setText(QString::fromStdString("  " + idxUrl + " "));
    ASSERT_TRUE(paste->OkButton()->isEnabled());
    QTest::mouseClick(paste->OkButton(), Qt::LeftButton);
    TFrmCustomSource* add = s.CustomSourceWindow();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->PathEdit()->text().toStdString(), idxUrl);
    // A temporary source is added for this session only. The check below allows either no file or
    // an empty one.
    add->TemporaryButton()->setChecked(true);
    QTest::mouseClick(add->OkButton(), Qt::LeftButton);
    ASSERT_EQ(s.Sources().Sources().size(), 1u);
    EXPECT_TRUE(s.Sources().Sources()[0].remote);
    EXPECT_FALSE(FileExists(home_ + "Nimbrel/data/custom_sources.dat") &&
                 FileSize(home_ + "Nimbrel/data/custom_sources.dat") > 0)
        << "a temporary source is not written";
    QTest::mouseClick(s.customNext, Qt::LeftButton);
    // With a single valid time the time page is passed over, so the ribbon goes straight to
    // ChooseProduct. The test waits up to 30 s for the inventory to be read.
    ASSERT_TRUE(WaitFor([&] { return w.Ribbon()->currentIndex() == int(RibbonPage::ChooseProduct); }, 30000))
        << s.Label5->text().toStdString();
    // Mode 2 marks a source read from a remote inventory, against 1 for a local file.
    EXPECT_EQ(s.CustomMode(), 2);
    ASSERT_EQ(s.Hours().size(), 1u);
    ASSERT_GT(s.pList->topLevelItemCount(), 3);
    Search(s, "2 m above ground TEMPERATURE", "2 m above ground", "TEMPERATURE");
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    ASSERT_TRUE(WaitForFrames(1)) << GribFills[0].status.text;
    EXPECT_EQ(GribFills[0].access.customMode, 2);
    // The log was cleared just before this part. So exactly one data GET, with a "bytes=" range,
    // and one inventory GET are expected for this hour.
    auto data = srv.RequestsFor(gfs.files[1], "GET");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].range.rfind("bytes=", 0), 0u) << "only the message's bytes";
    EXPECT_EQ(srv.RequestsFor(gfs.files[1] + ".idx", "GET").size(), 1u);
    w.close();
}

TEST_F(Pages, HourWithoutInventoryIsDownloadedWholeThroughTheButton) {
    const test::ModelRunSet& runs = test::ModelRuns();
    ASSERT_TRUE(runs.ok) << runs.error;
    const test::ModelRun& run = runs.hrrr;
    test::LoopbackServer srv(runs.root);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    // The run was published without inventories.
    for (const std::string& f : run.files) ASSERT_TRUE(srv.SetFault(f + ".idx", "404")) << srv.Error();

    TFrmMap& w = Open();
    TDataSelection& s = *w.DataSelection();
    UseLoopbackServer(srv);
    w.ShowRibbonPage(RibbonPage::ChooseModel);
    QList<QListWidgetItem*> category = s.tv1->findItems(QString::fromStdString(run.category), Qt::MatchExactly);
    ASSERT_EQ(category.size(), 1);
    s.SelectCategory(s.tv1->row(category.first()));
    ASSERT_TRUE(s.SelectModel(run.model));
    QTest::mouseClick(s.modelNext, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.ListBox2->count() == 3 && s.Hours().size() == 3; }, 30000))
        << s.Label5->text().toStdString();
    ASSERT_TRUE(s.next2->isEnabled());
    // The log is cleared after the run listing, so the count below covers only the product page
    // and what follows.
    ASSERT_TRUE(srv.ClearLog());
    QTest::mouseClick(s.next2, Qt::LeftButton);
    // No inventory: the product page offers the whole file instead of an empty list.
    ASSERT_TRUE(WaitFor([&] { return s.dRun2->isVisible(); }, 30000));
    EXPECT_EQ(s.dRun2->text().toStdString(), "Download run to proceed");
    ASSERT_GE(s.pList->topLevelItemCount(), 1);
    EXPECT_EQ(s.pList->topLevelItem(0)->text(0).toStdString(), kWaitingDownload);
    EXPECT_FALSE(s.loadButton->isEnabled());
    SaveWindowShot("pages_no_inventory_product_page.png");

    // Pressing the button fetches the selected hour whole. The product list fills once the
    // downloaded file has been listed, which can take up to 60 s.
    QTest::mouseClick(s.dRun2, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.pList->topLevelItemCount() > 3; }, 60000));
    EXPECT_FALSE(s.dRun2->isVisible());
    // The hour file was fetched whole, once.
    const int hour = s.SelectedHour();
    ASSERT_GE(hour, 0);
    auto whole = srv.RequestsFor(run.files[size_t(hour)], "GET");
    ASSERT_EQ(whole.size(), 1u);
    // An empty range with status 200 means the whole file was served, not a part of it.
    EXPECT_EQ(whole[0].range, "");
    EXPECT_EQ(whole[0].status, 200);

    ASSERT_GT(s.pList->topLevelItemCount(), 0);
    // LOAD needs a current product row, and the first one is taken.
    s.pList->setCurrentItem(s.pList->topLevelItem(0));
    ASSERT_TRUE(s.loadButton->isEnabled());
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return SafeFrames(0) >= 1 && !LoadOrchestrator().Busy(); }, 60000))
        << GribFills[0].status.text;
    bool loaded = false;
    for (const TGribFrame& f : GribFills[0].frames)
        if (std::fabs(f.time - s.Hours()[size_t(hour)].vTime) < 1e-6) loaded = f.dSafe;
    EXPECT_TRUE(loaded) << "the downloaded hour is loaded from its file";
    // The count is still one after LOAD, so the frame was read from the downloaded file and not
    // fetched again.
    EXPECT_EQ(srv.RequestsFor(run.files[size_t(hour)], "GET").size(), 1u) << "LOAD reads the downloaded file";
    SaveWindowShot("pages_no_inventory_loaded.png");
    w.close();
}

TEST_F(Pages, WholeRunModelIsDownloadedListedAndLoaded) {
    // An RTMA-like run on the loopback server: one file per run hour, no inventory.
    const std::string root = files_ + "served/";
    // The file is placed under the path the catalogue uses for this model, inside the served root,
    // so the server answers the model's real request path.
    const std::string dir = root + "pub/data/nccf/com/rtma/prod/rtma2p5.20240101/";
    ASSERT_TRUE(ForceDirectories(dir));
    const std::string file = dir + "rtma2p5.t12z.2dvaranl_ndfd.grb2_wexp";
    TRunResult r;
    // One reference time and no fhours, with temperature and relative humidity at 2 m, on the gfs1
    // grid.
    RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file, "--grid", "gfs1", "--ref", "2024010112", "--field",
                      "TMP:2 m above ground", "--field", "RH:2 m above ground"},
                     files_, &r);
    ASSERT_TRUE(r.Ok() && FileSize(file) > 0);
    test::LoopbackServer srv(root);
    ASSERT_TRUE(srv.Start()) << srv.Error();

    TFrmMap& w = Open();
    TDataSelection& s = *w.DataSelection();
    // The same host setup as UseLoopbackServer, without the shorter first-attempt timeout.
    RemoteHosts.FTPServer = srv.HttpHost();
    RemoteHosts.NOMADSServer = srv.HttpHost();
    RemoteHosts.NOMADSScheme = "http";  // the loopback server speaks plain HTTP
    Settings.ForceHTTP = true;
    Settings.IndicesViaHTTP = true;
    ApplyNetworkSettings();

    QList<QListWidgetItem*> category = s.tv1->findItems("Analyses", Qt::MatchExactly);
    ASSERT_EQ(category.size(), 1);
    s.SelectCategory(s.tv1->row(category.first()));
    ASSERT_TRUE(s.SelectModel("RTMA CONUS 2.5 km"));
    // isVisibleTo checks the button against the ChooseTime page, so it passes while that page is
    // not yet shown.
    EXPECT_TRUE(s.dRun->isVisibleTo(w.RibbonPageWidget(RibbonPage::ChooseTime))) << "Download run to proceed";
    QTest::mouseClick(s.modelNext, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.ListBox1->count() == 1 && s.lbHR->count() == 1; }, 30000));
    EXPECT_EQ(s.ListBox1->item(0)->text().toStdString(), "rtma2p5.20240101");
    EXPECT_EQ(s.lbHR->item(0)->text().toStdString(), "12");
    EXPECT_EQ(s.ListBox2->count(), 0) << "no hours before the run is downloaded";

    // A whole-run model lists its hours only after the run file is downloaded; then exactly one
    // hour appears.
    QTest::mouseClick(s.dRun, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.ListBox2->count() == 1; }, 30000)) << s.Label5->text().toStdString();
    EXPECT_EQ(s.dRun->text().toStdString(), "Download run to proceed");
    ASSERT_TRUE(s.next2->isEnabled());
    QTest::mouseClick(s.next2, Qt::LeftButton);
    // Two products, and the lifted condensation level and heat index they allow.
    ASSERT_EQ(s.pList->topLevelItemCount(), 4);
    Search(s, "2 m above ground temperature", "2 m above ground", "Temperature");
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    ASSERT_TRUE(WaitForFrames(1)) << GribFills[0].status.text;
    // The whole file was fetched once, without a range.
    auto data = srv.RequestsFor("/pub/data/nccf/com/rtma/prod/rtma2p5.20240101/rtma2p5.t12z.2dvaranl_ndfd.grb2_wexp", "GET");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].range, "");
    w.close();
}

TEST_F(Pages, AutomaticSourceTakesOlderRunsFromTheCloudMirror) {
    const test::ModelRunSet& runs = test::ModelRuns();
    ASSERT_TRUE(runs.ok) << runs.error;
    const test::ModelRun& hrrr = runs.hrrr;
    // NOMADS keeps today's run; the bucket has it and one of last month.
    const DateParts today = DecodeDateTime(NowUtc());
    char newest[16], older[16];
    std::snprintf(newest, sizeof newest, "%04d%02d%02d", today.year, today.month, today.day);
    std::snprintf(older, sizeof older, "%04d%02d15", today.month == 1 ? today.year - 1 : today.year,
                  today.month == 1 ? 12 : today.month - 1);
    const std::string root = files_ + "served/";
    // Copies each HRRR-like hour file and its inventory into "hrrr.<day>/conus/" under `toDir`,
    // overwriting any copy already there.
    auto copyRun = [&](const std::string& toDir, const std::string& day) {
        for (size_t i = 0; i < hrrr.files.size(); ++i) {
            const std::string name = ExtractFileName(hrrr.files[i]);
            const std::string dir = root + toDir + "hrrr." + day + "/conus/";
            ASSERT_TRUE(ForceDirectories(dir));
            std::filesystem::copy_file(hrrr.LocalFile(i), dir + name, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(hrrr.LocalFile(i) + ".idx", dir + name + ".idx",
                                       std::filesystem::copy_options::overwrite_existing);
        }
    };
    // The primary server tree holds only today's run, while the bucket holds today's and the older
    // one. The older run can therefore only come from the mirror.
    copyRun("pub/data/nccf/com/hrrr/prod/", newest);
    copyRun("noaa-hrrr-bdp-pds/", newest);
    copyRun("noaa-hrrr-bdp-pds/", older);
    test::LoopbackServer srv(root);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    // The server is told to page the bucket's listings, so the client must follow more than one
    // listing page to find all the hours.
    ASSERT_TRUE(srv.Command("bucket /noaa-hrrr-bdp-pds/ page=2"));

    TFrmMap& w = Open();
    TDataSelection& s = *w.DataSelection();
    // The mirror table in the data folder points the HRRR bucket at the loopback server.
    const std::string bucket = srv.Url("/noaa-hrrr-bdp-pds/");
    // The mirror table maps the HRRR path prefix to the bucket URL, separated by "|". It is
    // written before UseLoopbackServer, which reads the table again.
    ASSERT_TRUE(WriteFileAtomic(DataDir() + "sources.dat", "data/nccf/com/hrrr/prod/|" + bucket + "\n"));
    UseLoopbackServer(srv);
    // The log is cleared only after the table and settings are in place, so every counted request
    // comes from the steps below.
    ASSERT_TRUE(srv.ClearLog());

    w.ShowRibbonPage(RibbonPage::ChooseModel);
    QList<QListWidgetItem*> category = s.tv1->findItems(QString::fromStdString(hrrr.category), Qt::MatchExactly);
    ASSERT_EQ(category.size(), 1);
    s.SelectCategory(s.tv1->row(category.first()));
    ASSERT_TRUE(s.SelectModel(hrrr.model));
    EXPECT_TRUE(s.sourceBox->isEnabled()) << "the model has a mirror";
    s.sourceBox->setCurrentIndex(int(TSourceChoice::Automatic));
    EXPECT_EQ(s.SourceChoice(), TSourceChoice::Automatic);
    // The choice is kept for the next session.
    EXPECT_EQ(LoadRemoteHostsFile(DefaultRemoteHostsPath()).ModelSource, "automatic");
    SaveWindowShot("pages_mirror_model_page.png");
    QTest::mouseClick(s.modelNext, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.ListBox1->count() == 2 && s.ListBox2->count() == 3; }, 30000))
        << s.ListBox1->count() << " runs";
    // Runs from both sources are merged into one list, with the older run first.
    EXPECT_EQ(s.ListBox1->item(0)->text().toStdString(), std::string("hrrr.") + older);
    EXPECT_EQ(s.ListBox1->item(1)->text().toStdString(), std::string("hrrr.") + newest);

    // The older run: its hours from the bucket (several listing pages), then LOAD by range.
    s.ListBox1->setCurrentRow(0);
    // RunClicked is called after setting the row, as a user's click on the run would do.
    s.RunClicked();
    ASSERT_TRUE(s.SelectedRunFromMirror());
    // Each hour's fName starting with the bucket URL shows that the hours came from the mirror,
    // not from the primary server.
    ASSERT_TRUE(WaitFor([&] {
        return s.Hours().size() == 3 && s.Hours()[0].fName.rfind(bucket, 0) == 0;
    }, 30000)) << s.Label5->text().toStdString();
    SelectAllHoursWithQuickSelection(s);
    SaveWindowShot("pages_mirror_time_page.png");
    QTest::mouseClick(s.next2, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.pList->topLevelItemCount() > 3; }, 30000));
    Search(s, "2 m above ground: TEMPERATURE", "2 m above ground", "TEMPERATURE");
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    ASSERT_TRUE(WaitForFrames(3)) << GribFills[0].status.text;
    for (size_t i = 0; i < hrrr.files.size(); ++i) {
        // Only the older run's paths under the bucket are checked: one inventory GET and one 206
        // range GET per hour.
        const std::string path = std::string("/noaa-hrrr-bdp-pds/hrrr.") + older + "/conus/" + ExtractFileName(hrrr.files[i]);
        SCOPED_TRACE(path);
        EXPECT_EQ(srv.RequestsFor(path + ".idx", "GET").size(), 1u);
        auto data = srv.RequestsFor(path, "GET");
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].status, 206);
        EXPECT_EQ(data[0].range.rfind("bytes=", 0), 0u);
    }
    // The byte budget: with every inventory read, another product's budget is exactly what
    // LOAD then asks of the server.
    ASSERT_TRUE(srv.ClearLog());
    // Runs after the log is cleared. With every inventory already read, the budget for the 500 mb
    // height can be exact, so the label must contain no '?' and must match LOAD's tooltip.
    Search(s, "500 mb: GEOPOTENTIAL HEIGHT", "500 mb", "GEOPOTENTIAL HEIGHT");
    const std::string budget = s.budgetLabel->text().toStdString();
    EXPECT_EQ(s.loadButton->toolTip().toStdString(), budget);
    EXPECT_EQ(budget.find('?'), std::string::npos) << budget;
    SaveWindowShot("pages_mirror_budget.png");
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    EXPECT_EQ(GribFills[0].access.lbPStr, "500 mb: GEOPOTENTIAL HEIGHT");
    ASSERT_TRUE(WaitForFrames(3)) << GribFills[0].status.text;
    // Rebuilds the budget from the log: three files, one request per 206 GET, and the bytes of
    // each inclusive range.
    TByteBudget logged;
    logged.files = 3;
    for (auto& r : srv.Requests()) {
        if (r.method != "GET" || r.status != 206) continue;
        long long a = 0, b = 0;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &a, &b), 2) << r.range;
        // Ranges are inclusive, so "bytes=100-199" adds 100 bytes.
        logged.bytes += b - a + 1;
        ++logged.requests;
    }
    EXPECT_EQ(logged.requests, 3);
    // The label shown before LOAD must be the same text as the budget measured from what the
    // server served.
    EXPECT_EQ(budget, logged.Text());
    // Listings asked the bucket for narrow prefixes only, never for its whole content.
    for (auto& r : srv.RequestsFor("/noaa-hrrr-bdp-pds/", "GET"))
        EXPECT_NE(r.query.find("prefix=hrrr."), std::string::npos) << r.query;
    SaveWindowShot("pages_mirror_window.png");
    w.close();
}

}  // namespace
