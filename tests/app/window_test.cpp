// The main window in this process: shown within 5 s, its layout, timers, opened and dropped
// files, and a clean close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QToolBox>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/main.h"
#include "app/map.h"
#include "app/qt_dispatcher.h"
#include "geo/georender.h"
#include "grib/decoder_pool.h"
#include "geo/shapefiles.h"
#include "common/files.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "net/download.h"
#include "render/draw_window.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "settings/settings.h"
#include "app/gui_test_app.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

using test::HaveDisplay;
using test::WaitFor;

// Each test builds its own offline window in a scratch home named after the test; the open-path
// observer records every path the window tries to open, with its result, in call order.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Widgets and the GL renderer need a display, so without one every test is skipped rather
        // than failed.
        if (!HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        // The home is named after the test, so settings, window placement and caches written by
        // one test are never read by the next.
        home = test::ScratchDir(std::string("app_window_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dataHome = std::make_unique<test::ScopedDataHome>(home);
        // Creates the application object that the widgets need, under the name of this test
        // binary.
        test::EnsureApp("app_window_tests");
        files = test::ScratchDir(std::string("app_window_files_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The observer captures this, so it must be cleared before the fixture goes away; TearDown
        // does that.
        TFrmMap::SetOpenDataPathObserver([this](const std::string& p, OpenDataPathResult r) { opened.emplace_back(p, r); });
    }
    void TearDown() override {
        // Cleared first, so a late report from the window cannot write into a destroyed opened
        // vector.
        TFrmMap::SetOpenDataPathObserver(nullptr);
        dataHome.reset();
    }
    std::string MakeFile(const std::string& name) {
        // Four marker bytes are enough, because the tests check which paths open and in what
        // order, not whether they decode.
        WriteFileAtomic(files + name, std::string("GRIB"));
        return files + name;
    }
    static void AcceptAll(TFrmMap& w) {
        // With every path passing validation, results can differ only by whether the file exists,
        // so the expected lists need only Offered and Missing.
        w.PathHooks().validate = [](const std::string&) { return true; };
    }

    std::string home, files;
    std::unique_ptr<test::ScopedDataHome> dataHome;
    // Paths in the order the window reported them, each with its result.
    std::vector<std::pair<std::string, OpenDataPathResult>> opened;
};

}  // namespace

TEST_F(MainWindow, ShowsWithinFiveSecondsAndClosesCleanly) {
    // A stale placefile cache from an earlier run.
    ASSERT_TRUE(ForceDirectories(home + "Nimbrel/data/placefile"));
    // Written before the window starts, so the placefile timer has something to remove; this is
    // checked further down.
    WriteFileAtomic(home + "Nimbrel/data/placefile/old.txt", std::string("stale"));
    TFrmMap::Options o;
    o.offline = true;
    QElapsedTimer t;
    // The timer starts before construction, so the 5 s budget covers building the window as well
    // as showing it.
    t.start();
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }, 5000))
        << "the main window is not on screen after 5 s";
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Fieldscope");
    // The start-up results checked below (folders, settings file, timers) are read only after
    // PostShowDone reports that the post-show step has finished.
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));

    // Start-up made the folders and the default settings file in the home.
    EXPECT_TRUE(DirectoryExists(home + "Nimbrel/data/download"));
    EXPECT_TRUE(DirectoryExists(home + "Nimbrel/data/background_cache"));
    // 1536 bytes is the expected size of the default settings file that start-up writes.
    EXPECT_EQ(FileSize(home + "Nimbrel/data/settings.dat"), 1536);

    // Ribbon pages in tab order, the start page selected.
    const char* captions[] = {"Export", "Load Custom..", "1. Choose Model", "2. Choose Time", "3. Choose Product"};
    ASSERT_EQ(w.Ribbon()->count(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(w.Ribbon()->tabText(i).toStdString(), captions[i]);
    // The start page is the third tab, "1. Choose Model", matching the order of the RibbonPage
    // enumeration.
    EXPECT_EQ(w.Ribbon()->currentIndex(), static_cast<int>(RibbonPage::ChooseModel));
    for (int i = 0; i < 5; ++i) EXPECT_NE(w.RibbonPageWidget(static_cast<RibbonPage>(i)), nullptr);

    // Status bar panels.
    EXPECT_EQ(w.StatusText(kStatusPanel), "Loader: Ready    Downloader: Ready");
    const std::string mem = w.StatusText(kMemoryPanel);
    ASSERT_GE(mem.size(), 3u);
    EXPECT_EQ(mem.substr(mem.size() - 2), "MB");
    // stoi reads only the leading digits, so "123MB" parses as 123, and a zero or unparsable
    // figure fails.
    EXPECT_GT(std::stoi(mem), 0);
    EXPECT_EQ(w.TiltSlider()->minimum(), -50);
    EXPECT_EQ(w.TiltSlider()->maximum(), 50);

    // The drawing panel has the default display size (720 x 480) on this 1920 x 1080 screen.
    EXPECT_EQ(w.DrawPanelWidget()->width(), 720);
    EXPECT_EQ(w.DrawPanelWidget()->height(), 480);
    EXPECT_EQ(w.VideoSizeText(), "720x480");

    // Timers of the main loop.
    EXPECT_TRUE(w.RenderTimer->isActive());
    // The render timer ticks every 10 ms; the memory text is refreshed every 2 s.
    EXPECT_EQ(w.RenderTimer->interval(), 10);
    EXPECT_TRUE(w.memUpdate->isActive());
    EXPECT_EQ(w.memUpdate->interval(), 2000);
    // loadTimer drives the one-shot post-show step, so it must be idle after PostShowDone; tWatch
    // and fWatch are expected to be idle at this point too.
    EXPECT_FALSE(w.loadTimer->isActive()) << "the post-show step runs once";
    EXPECT_FALSE(w.tWatch->isActive());
    EXPECT_FALSE(w.fWatch->isActive());
    // The first placefile tick empties the placefile cache and turns the timer off.
    ASSERT_TRUE(WaitFor([&] { return !w.placefileTimer->isActive(); }, 3000));
    // The directory itself is kept; only its contents are removed.
    EXPECT_TRUE(DirectoryExists(home + "Nimbrel/data/placefile"));
    EXPECT_FALSE(FileExists(home + "Nimbrel/data/placefile/old.txt"));

    EXPECT_TRUE(w.acceptDrops());
    // Renderer state is global to the process, so it is read through MainRenderer rather than
    // through the window.
    ASSERT_TRUE(WaitFor([] { return MainRenderer().Initialised(); }, 5000)) << "the renderer starts on the first expose";
    EXPECT_NE(MainRenderer().Device(), nullptr) << "a GL 3.3 core device under the display";
    w.close();
    // The shutdown state is read right after close() returns, so the renderer and timer checks
    // below need no wait.
    EXPECT_TRUE(w.ShutdownDone());
    EXPECT_EQ(MainRenderer().Device(), nullptr) << "the device is released at close";
    EXPECT_FALSE(MainRenderer().Initialised());
    EXPECT_FALSE(w.isVisible());
    // Each failure is labelled with the timer's object name, so a timer left running is named in
    // the output.
    for (QTimer* timer : {w.RenderTimer, w.memUpdate, w.loadTimer, w.placefileTimer, w.tWatch, w.fWatch, w.s2Timer,
                          w.s22, w.pxsRecomp, w.mappingTimer})
        EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();
}

TEST_F(MainWindow, CommandLineFilesOpenInArgumentOrder) {
    const std::string a = MakeFile("a.grb2"), c = MakeFile("c.grb2");
    TFrmMap::Options o;
    o.offline = true;
    // The list holds a missing path and a repeat of a: the missing one must still be reported in
    // its place, and the repeat is opened again, not dropped.
    o.files = {a, files + "missing.grb2", c, a};
    TFrmMap w(o);
    AcceptAll(w);
    // Both checks run before ShowMainWindow, when the window exists but the post-show step has not
    // yet run.
    EXPECT_FALSE(w.acceptDrops()) << "drops are accepted only after the post-show step";
    EXPECT_TRUE(opened.empty()) << "files open one tick after start, not in the constructor";
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
    using R = OpenDataPathResult;
    const std::vector<std::pair<std::string, R>> expected = {
        {a, R::Offered}, {files + "missing.grb2", R::Missing}, {c, R::Offered}, {a, R::Offered}};
    EXPECT_EQ(opened, expected);
    w.close();
}

TEST_F(MainWindow, DroppedFilesOpenInOrder) {
    const std::string a = MakeFile("a.grb2"), b = MakeFile("b.grb2");
    TFrmMap::Options o;
    o.offline = true;
    TFrmMap w(o);
    AcceptAll(w);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
    ASSERT_TRUE(w.acceptDrops());
    QMimeData mime;
    // Three URLs with a missing file in the middle, so the order of the reports shows that the
    // drop is handled in URL order.
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(b)), QUrl::fromLocalFile(QString::fromStdString(files + "gone")),
                  QUrl::fromLocalFile(QString::fromStdString(a))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The events are sent directly, so the window's own drag-enter handler decides acceptance
    // without a real drag.
    QCoreApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // The drop reuses the mime data of the enter event.
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop);
    using R = OpenDataPathResult;
    const std::vector<std::pair<std::string, R>> expected = {{b, R::Offered}, {files + "gone", R::Missing}, {a, R::Offered}};
    EXPECT_EQ(opened, expected);
    w.close();
}

TEST_F(MainWindow, SettingsPlaceTheSideBarAndSizeThePanel) {
    TSettingsRec s;
    s.LayerPanelRight = false;
    s.DisplayWidth = 640;
    s.DisplayHeight = 360;
    ForceDirectories(home + "Nimbrel/data");
    // Saved before the window is built, so start-up reads these values instead of the defaults.
    ASSERT_TRUE(SaveSettingsFile(s, home + "Nimbrel/data/settings.dat"));
    TFrmMap::Options o;
    o.offline = true;
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone() && w.windowHandle()->isExposed(); }, 5000));
    EXPECT_EQ(w.DrawPanelWidget()->width(), 640);
    EXPECT_EQ(w.DrawPanelWidget()->height(), 360);
    // The side bar is found as the parent of its sections widget; both positions are mapped into
    // window coordinates so they can be compared.
    QWidget* side = w.SideBarSections()->parentWidget();
    EXPECT_LT(side->mapTo(&w, QPoint(0, 0)).x(), w.DrawPanelWidget()->mapTo(&w, QPoint(0, 0)).x())
        << "side bar on the left when the setting is off";
    w.close();
    // Settings are process-wide, so the defaults are restored for the tests that follow.
    ResetSettings();
}

TEST_F(MainWindow, OneShotTimersManageThemselves) {
    TFrmMap::Options o;
    o.offline = true;
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));

    // The contour shader rebuild runs two ticks, then turns itself off.
    int ticks = 0;
    // An extra connection counts the timeouts without changing what the timer does.
    QObject::connect(w.pxsRecomp, &QTimer::timeout, [&] { ++ticks; });
    w.pxsRecomp->start();
    ASSERT_TRUE(WaitFor([&] { return !w.pxsRecomp->isActive(); }, 3000));
    EXPECT_EQ(ticks, 2);

    // An immediate line rebuild ticks after 1 ms; the timer returns to 400 ms and stops.
    w.RequestMappingUpdate(true);
    // An immediate request drops the interval to 1 ms; after the tick the timer goes back to 400
    // ms and stops, while a normal request just starts it at 400 ms.
    EXPECT_EQ(w.mappingTimer->interval(), 1);
    ASSERT_TRUE(WaitFor([&] { return !w.mappingTimer->isActive(); }, 3000));
    EXPECT_EQ(w.mappingTimer->interval(), 400);
    w.RequestMappingUpdate(false);
    EXPECT_EQ(w.mappingTimer->interval(), 400);
    EXPECT_TRUE(w.mappingTimer->isActive());

    // tWatch shows the current layer's status.
    const int layer = CurrentLayer.load();
    // The status is placed on whichever layer is current, because the panel text is expected to
    // show that layer's status.
    GribFills[layer].status = ErrorStatus("Decoder failed");
    w.tWatch->start();
    // rfind at position 0 tests for a prefix, since the panel text may carry more after the
    // status.
    EXPECT_TRUE(WaitFor([&] { return w.StatusText(kStatusPanel).rfind("Status: Decoder failed", 0) == 0; }, 3000))
        << w.StatusText(kStatusPanel);
    // Cleared before close, so the error does not reach later tests through the global layer
    // table.
    GribFills[layer].status = {};
    w.close();
}

TEST_F(MainWindow, SplashCreatesTheMainWindowOnItsFirstTick) {
    TFrmMap::Options o;
    o.offline = true;
    TFrmMain splash(o);
    // Size, window flags and the navy background are checked before the splash is shown.
    EXPECT_EQ(splash.size(), QSize(371, 234));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(splash.palette().color(QPalette::Window), QColor(0, 0, 128));
    EXPECT_EQ(splash.MapWindow(), nullptr) << "the main window comes with the first timer tick";
    splash.show();
    // The main window appears only after the splash is shown, on its first timer tick; the wait
    // covers both its creation and its post-show step.
    ASSERT_TRUE(WaitFor([&] { return splash.MapWindow() && splash.MapWindow()->PostShowDone(); }, 5000));
    EXPECT_FALSE(splash.isVisible()) << "the splash hides once the main window shows";
    EXPECT_TRUE(splash.MapWindow()->isVisible());
    splash.MapWindow()->close();
    // Shutdown is checked on the window that the splash created.
    EXPECT_TRUE(splash.MapWindow()->ShutdownDone());
}

// Closing while a transfer hangs on a server that never answers stops the download workers
// promptly: closing never waits for the transfer's time limit.
TEST_F(MainWindow, ClosingDuringADownloadDoesNotHang) {
    // A listening socket that never accepts: the kernel completes connections into the backlog, so
    // a client connects and then waits for a reply that never comes.
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind takes a free port and getsockname reads
    // back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow.grib2";

    TFrmMap::Options o;
    o.offline = true;
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
    std::string outFiles;
    // An empty second argument and a callback that does nothing: only the pending transfer matters
    // here.
    RequestDownload(url, "", &outFiles, [] {}, false, false);
    // The worker connects (the kernel accepts into the backlog) and waits for an answer.
    WaitFor([] { return false; }, 300);
    EXPECT_FALSE(Downloads().HTTPQueueSnapshot().empty()) << "the transfer is still pending";
    QElapsedTimer t;
    t.start();
    w.close();
    EXPECT_TRUE(w.ShutdownDone());
    // Close must finish within 3 s instead of waiting for the transfer's own time limit.
    EXPECT_LT(t.elapsed(), 3000) << "close waited for the transfer";
    EXPECT_TRUE(Downloads().HTTPQueueSnapshot().empty()) << "the download workers were stopped at close";
    ::close(server);
}

TEST_F(MainWindow, ClosingDuringADecodeEndsTheDecoderAtOnce) {
    TFrmMap::Options o;
    o.offline = true;
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
    // A decoder that never finishes.
    AppPaths p = Paths();
    // Paths are process-wide: the decoder path is swapped here, and the saved value is restored at
    // the end.
    const std::string saved = p.degribExe;
    p.degribExe = files + "degrib";
    // exec makes sleep replace the shell, so ending the decoder process ends the sleep itself; the
    // chmod that follows makes the script runnable.
    WriteFileAtomic(p.degribExe, std::string("#!/bin/sh\nexec sleep 60\n"));
    ::chmod(p.degribExe.c_str(), 0755);
    SetPaths(p);
    // Counting first lets the wait see the new decoder even when others are already running.
    const int before = RunningDegribCount();
    // One frame on layer 0, for the request to fill.
    RebuildFrames(0, {45000});
    TFrameLoadRequest q;
    q.layer = 0;
    q.frame = 0;
    q.path = MakeFile("hang.grib2");
    q.msg = 0;
    q.fromCustomList = true;
    // A return of 0 counts as failure, so any other value means the load was accepted.
    ASSERT_NE(RequestFrameLoad(q), 0u);
    ASSERT_TRUE(WaitFor([&] { return RunningDegribCount() > before; }, 5000)) << "the decoder started";
    QElapsedTimer t;
    t.start();
    w.close();
    EXPECT_TRUE(w.ShutdownDone());
    // The hung decoder would sleep for 60 s, so finishing in under 1 s shows that it was ended,
    // not waited for.
    EXPECT_LT(t.elapsed(), 1000) << "close waited for the decoder";
    EXPECT_EQ(ActiveLoader, nullptr) << "the loader was joined at close, not by a static destructor";
    EXPECT_EQ(RunningDegribCount(), 0) << "no decoder is left behind";
    // The frame list is kept; the interrupted frame only goes back to idle.
    EXPECT_EQ(GribFills[0].frames.size(), 1u);
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
    p.degribExe = saved;
    SetPaths(p);
    // Clearing layer 0 leaves the global layer table empty for later tests.
    ClearLayer(0);
}


TEST_F(MainWindow, UploadTicksDrawOnlyWhenALayerChanged) {
    const std::string fm = test::BinDir() + "fixturemaker";
    // The test needs the decoder and the fixture maker from the build; without either, it is
    // skipped.
    if (!FileExists(fm) || !FileExists(test::BinDir() + "degrib")) GTEST_SKIP() << "decoder or fixture maker not built";
    TFrmMap::Options o;
    o.offline = true;
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
    AppPaths p = Paths();
    const std::string saved = p.degribExe;
    p.degribExe = test::BinDir() + "degrib";
    SetPaths(p);
    const std::string file = files + "field.grib2";
    TRunResult made;
    // Builds a one-field GRIB2 file on a lat/lon grid in the scratch folder.
    RunCaptureOutput({fm, "-o", file, "--grid", "latlon", "--field", "TMP:2 m above ground"}, files, &made);
    ASSERT_TRUE(made.Ok());
    // A field on two slots, loaded and uploaded by the running upload timer.
    for (int slot : {0, 3}) {
        // Slots 0 and 3 get the same field one after the other, and each load must finish (no
        // active loader) before the next starts.
        RebuildFrames(slot, {45000});
        TFrameLoadRequest q;
        q.layer = slot;
        q.frame = 0;
        q.path = file;
        q.msg = 0;
        q.fromCustomList = true;
        ASSERT_NE(RequestFrameLoad(q), 0u);
        ASSERT_TRUE(WaitFor([] { return ActiveLoader == nullptr; }, 30000));
        // On failure, the slot's status text explains why the frame did not decode.
        ASSERT_TRUE(GribFills[size_t(slot)].frames[0].dSafe) << GribFills[size_t(slot)].status.text;
        GribFills[size_t(slot)].subordinateFIdx = 0;
    }
    // tWatch is started by hand here, and the wait below expects both decoded frames to get a
    // texture after that.
    w.tWatch->start();
    ASSERT_TRUE(WaitFor([] { return GribFills[0].frames[0].tex != 0 && GribFills[3].frames[0].tex != 0; }, 10000));
    WaitFor([] { return false; }, 300);  // the upload's own frame is drawn
    // The redraw count after both uploads is the baseline for the idle checks.
    const uint64_t settled = w.UploadRedraws();
    EXPECT_GT(settled, 0u) << "the upload of the fields was drawn";
    // Ten ticks of an idle map with two fields: nothing new, nothing drawn.
    WaitFor([] { return false; }, 1000);
    EXPECT_EQ(w.UploadRedraws(), settled) << "idle upload ticks drew frames";
    // What still settles after the start (line tiles rebuilt after the start-up flight, fades)
    // ends first: the map is quiet once a whole second passes without a frame. A map that keeps
    // drawing never gets quiet and fails below.
    uint64_t drawn = MainRenderer().FramesDrawn();
    // Waits up to 15 s for one whole second without a new frame; the loop ends at the first quiet
    // second.
    for (int i = 0; i < 15; ++i) {
        // A condition that is never true turns WaitFor into a plain pause that keeps the event
        // loop running, so timers and rendering go on meanwhile.
        WaitFor([] { return false; }, 1000);
        const uint64_t now = MainRenderer().FramesDrawn();
        if (now == drawn) break;
        drawn = now;
    }
    // The whole window rests: no frame of any kind over two seconds (timers keep ticking).
    drawn = MainRenderer().FramesDrawn();
    WaitFor([] { return false; }, 2000);
    EXPECT_EQ(MainRenderer().FramesDrawn(), drawn) << "an idle map with fields on two slots drew frames";
    // The fields came from a warm decoder, which waits for the next frame.
    ASSERT_NE(ProgramDecoderPool(), nullptr);
    // At least one warm decoder started and none was replaced, so both loads went through the
    // pool.
    EXPECT_GE(ProgramDecoderPool()->Stats().started, 1);
    EXPECT_EQ(ProgramDecoderPool()->Stats().replaced, 0);
    // The frame is saved to the test temp folder for inspection; nothing checks the image.
    w.DrawingWindow()->GrabFrame().save(QString(NIMBREL_TEST_TMP) + "/idle_map_two_fields.png");
    // A change of a layer is drawn at the next tick.
    LayerChanged(3);
    EXPECT_TRUE(WaitFor([&] { return w.UploadRedraws() > settled; }, 2000));
    w.close();
    // Both slots are cleared and the decoder path is restored, because both are global.
    for (int slot : {0, 3}) ClearLayer(slot);
    p.degribExe = saved;
    SetPaths(p);
}

// Rough edges a new user met: the window's place is kept between runs, a long status text is
// reachable whole, and enlarging the lists leaves the window's size alone.
TEST_F(MainWindow, KeepsItsPlaceShowsWholeStatusTextsAndEnlargesListsInsideItself) {
    TFrmMap::Options o;
    o.offline = true;
    QSize keptSize;
    QPoint keptPos;
    {
        // The first window lives in its own block, so it is destroyed before the second one
        // starts.
        TFrmMap w(o);
        w.ShowMainWindow();
        ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
        w.resize(1111, 777);
        w.move(37, 41);
        // The window may take on its new size and place only after a delay, so the test waits
        // until both arrive.
        ASSERT_TRUE(WaitFor([&] { return w.size() == QSize(1111, 777) && w.pos() == QPoint(37, 41); }, 3000))
            << w.width() << "x" << w.height() << " at " << w.x() << "," << w.y();
        keptSize = w.size();
        keptPos = w.pos();

        // A status text longer than its panel: cut with "…" on screen, whole in the tool tip.
        const std::string longText = "Status: Could not reach nomads.ncep.noaa.gov: Could not resolve host: "
                                     "nomads.ncep.noaa.gov (the network is unreachable from this machine right now)";
        w.SetStatusText(kStatusPanel, longText);
        // StatusPanel3 is the object name of the label behind kStatusPanel.
        auto* label = w.statusBar()->findChild<QLabel*>("StatusPanel3");
        ASSERT_NE(label, nullptr);
        // StatusText returns the stored text, not the shortened text on screen.
        EXPECT_EQ(w.StatusText(kStatusPanel), longText);
        EXPECT_EQ(label->toolTip().toStdString(), longText);
        EXPECT_GT(label->width(), 320) << "the status panel takes the status bar's spare room";
        // The shown text must fit the label's contents rectangle, so it is shortened rather than
        // cut off.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
        // 0x2026 is the horizontal ellipsis that ends the shortened text.
        EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
        w.SetStatusText(kStatusPanel, "Status: Ready");
        // A short text is shown as it is, without shortening.
        EXPECT_EQ(label->text().toStdString(), "Status: Ready");

        // "\/ \/ \/" twice: the lists cover the map, then give it back; the window never grows.
        auto* enlarge = w.findChild<QPushButton*>("enlargeBtn");
        ASSERT_NE(enlarge, nullptr);
        const int ribbon = w.Ribbon()->height();
        enlarge->click();
        // Layout changes take effect only after the event queue runs.
        QApplication::processEvents();
        EXPECT_EQ(w.size(), keptSize);
        EXPECT_FALSE(w.BodyWidget()->isVisible());
        // The ribbon takes the room that the hidden body gave up, more than 300 pixels here.
        EXPECT_GT(w.Ribbon()->height(), ribbon + 300);
        EXPECT_EQ(enlarge->text().toStdString(), "/\\ /\\ /\\");
        w.grab().save(QString(NIMBREL_TEST_TMP) + "/window_enlarged_lists.png");
        enlarge->click();
        QApplication::processEvents();
        EXPECT_EQ(w.size(), keptSize);
        EXPECT_TRUE(w.BodyWidget()->isVisible());
        EXPECT_EQ(w.Ribbon()->height(), ribbon);
        w.close();
    }
    // The next start puts the window where it was left.
    TFrmMap again(o);
    again.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return again.PostShowDone(); }, 5000));
    // A new window in the same home reads the saved placement back.
    EXPECT_EQ(again.size(), keptSize);
    EXPECT_EQ(again.pos(), keptPos);
    again.SetStatusText(kStatusPanel, "Status: Could not reach nomads.ncep.noaa.gov: Could not resolve host: "
                                      "nomads.ncep.noaa.gov (the network is unreachable from this machine right now)");
    QApplication::processEvents();
    // Saved only so the shortened status text can be inspected.
    again.grab().save(QString(NIMBREL_TEST_TMP) + "/window_long_status.png");
    again.close();

    // A damaged or impossible placement is ignored: the settings' size applies, as on a first run.
    for (const char* bad : {"garbage", "10 10 5 5 0", "99999 99999 800 600 0", "1 2 3"}) {
        // Each bad placement text labels its own failures and must be rejected whole, leaving the
        // draw panel at the default 720 x 480.
        SCOPED_TRACE(bad);
        // Overwrites the placement left by the runs above, so each pass starts from the bad text
        // alone.
        ASSERT_TRUE(WriteFileAtomic(home + "Nimbrel/data/window.dat", std::string(bad)));
        TFrmMap fresh(o);
        fresh.ShowMainWindow();
        ASSERT_TRUE(WaitFor([&] { return fresh.PostShowDone(); }, 5000));
        EXPECT_EQ(fresh.DrawPanelWidget()->size(), QSize(720, 480));
        fresh.close();
    }
}

TEST_F(MainWindow, ShippedBaseLayersDrawAsLineTiles) {
    if (!FileExists(test::BinDir() + "geodata/50m/ne_50m_coastline.shp"))
        GTEST_SKIP() << "the base layers were not built into " << test::BinDir() << "geodata";
    TFrmMap::Options o;
    o.offline = true;
    // Pointing programDir at the build folder makes the shipped geodata reachable.
    o.programDir = test::BinDir();
    TFrmMap w(o);
    w.ShowMainWindow();
    ASSERT_TRUE(WaitFor([&] { return w.PostShowDone(); }, 5000));
    // The loader's immediate rebuild request builds the tiles on the workers; the finished
    // workers wake the on-demand renderer, which installs and draws them.
    TGeoRenderer& geo = MainGeoRenderer();
    // Tiles count as done when the shapefile loader is idle, tiles exist, the geo renderer
    // restarted at least once and every tile with a position is ready.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (ShapefileLoaderBusy() || geo.GeoTiles().empty() || geo.Restarts() == 0) return false;
            for (const auto& t : geo.GeoTiles())
                if (t.posId >= 0 && !t.ready) return false;
            return true;
        },
        60000))
        << "line tiles built after the base layers loaded";
    WaitFor([] { return false; }, 800);  // fade-in
    // RGB32 makes each pixel a single QRgb that can be compared.
    const QImage img = w.DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(img.isNull());
    std::map<QRgb, int> counts;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y)];
    int most = 0;
    // The most frequent colour is taken to be the background.
    for (const auto& [c, n] : counts) most = std::max(most, n);
    const int total = img.width() * img.height();
    // More than 1% of the pixels must differ from the background; for a 720 x 480 frame, that is
    // over 3456 pixels.
    EXPECT_GT(total - most, total / 100) << "lines cover part of the map";
    // More than 50 pure white pixels show the coastlines in their colour.
    EXPECT_GT(counts[qRgb(255, 255, 255)], 50) << "white coastlines";
    img.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/app_line_tiles.png"));
    w.close();
}
