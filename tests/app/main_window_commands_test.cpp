// The main window's commands in this process: every entry of "Menu" and every command key with
// the effect seen (a window and its title, a message, a check mark, the clipboard, an address
// handed to the desktop) or the reason it is disabled; the view tabs; the head bar, side bar and
// full screen with the renderer refitted; the size limits; the text viewer; the dual-monitor
// output window on a fake monitor list; screenshots with a field loaded.
#include <gtest/gtest.h>

#include <QAction>
#include <QBoxLayout>
#include <QListWidget>
#include <QTreeWidget>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolBox>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/custom_source_dialog.h"
#include "app/raster_bar_panel.h"
#include "app/units_window.h"
#include "app/data_selection_panel.h"
#include "render/offscreen.h"
#include "app/gui_test_app.h"
#include "app/loop_controls.h"
#include "app/main_menu.h"
#include "app/map.h"
#include "app/text_viewer_dialog.h"
#include "app/window_metrics.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/georender.h"
#include "geo/shapefiles.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "settings/settings.h"
#include "settings/settings_window.h"
#include "settings/shapefiles_window.h"
#include "workflow/custom_sources.h"
#include "workflow/load_orchestration.h"
#include "test_support.h"

namespace nimbrel {

// Catches the addresses the commands hand to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // The addresses in the order they arrived; each test clears it before triggering an entry and
    // then expects exactly one new address.
    std::vector<QUrl> urls;
public slots:
    // Qt calls this slot by the name "open" given to QDesktopServices::setUrlHandler, so renaming
    // it stops the catch; the Q_OBJECT macro and the moc include at the end of the file are what
    // make it callable by name.
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

using test::HaveDisplay;
using test::WaitFor;

// Fixture shared by every test: each gets its own scratch home named after the test, hooks that
// record message boxes and yes/no questions instead of showing them, and a catcher for desktop
// addresses; TearDown undoes all of it so tests do not leak state into one another.
class MainWindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display no window can be shown or activated, so the test is skipped rather
        // than failed.
        if (!HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        // The current test's name is part of the folder name, so tests never share settings or
        // downloaded files.
        home_ = test::ScratchDir(std::string("app_commands_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Held until the very end of TearDown, after the window has been destroyed.
        dataHome_ = std::make_unique<test::ScopedDataHome>(home_);
        test::EnsureApp("app_main_window_commands_tests");
        // Messages are only recorded, as (title, text) pairs, so tests can count them and read
        // them without a box blocking the run.
        TFrmMap::messageHook = [this](const std::string& title, const std::string& text) {
            messages_.emplace_back(title, text);
        };
        // Each question is recorded and answered with answer_; it starts false, so an Exit
        // question is answered No unless a test sets it first.
        TFrmMap::askHook = [this](const std::string&, const std::string& question) {
            questions_.push_back(question);
            return answer_;
        };
        // The three schemes go to urls_.open, so manual, website and PDF entries never reach the
        // real desktop.
        for (const char* scheme : {"http", "https", "file"}) QDesktopServices::setUrlHandler(scheme, &urls_, "open");
    }
    // The window is destroyed while the hooks still lead to this fixture's lists, and only then
    // are the hooks cleared, so no later call reaches a destroyed fixture.
    void TearDown() override {
        for (const char* scheme : {"http", "https", "file"}) QDesktopServices::unsetUrlHandler(scheme);
        window_.reset();
        TFrmMap::messageHook = nullptr;
        TFrmMap::askHook = nullptr;
        TFrmMap::screensHook = nullptr;
        // These are process-wide: the debug flag is set by an Advanced entry and the metadata text
        // by the debug-output test, so both are put back for the next test.
        LoaderOptions().debugStatus = false;
        LastLoadMetaText().clear();
        ResetSettings();
        dataHome_.reset();
    }
    // Settings the window reads at start.
    void PresetSettings(const std::function<void(TSettingsRec&)>& change) {
        // A default record changed only by the caller; it must be written before Open, because the
        // window reads the file at start.
        TSettingsRec s;
        change(s);
        // Other paths are appended straight onto home_, so the settings file lands inside this
        // test's scratch home.
        ForceDirectories(home_ + "Nimbrel/data");
        // A fatal assertion inside a void helper only leaves the helper; the failure is still
        // recorded and the test goes on.
        ASSERT_TRUE(SaveSettingsFile(s, home_ + "Nimbrel/data/settings.dat"));
    }
    TFrmMap& Open() {
        // Replaces any earlier window; the activation below is what lets Key find a focused widget
        // in it.
        window_ = test::OpenMainWindow();
        TFrmMap* w = window_.get();
        QApplication::setActiveWindow(w);
        w->activateWindow();
        // EXPECT rather than ASSERT because this function returns a reference and a fatal
        // assertion could not return one.
        EXPECT_TRUE(WaitFor([w] { return QApplication::activeWindow() == w && w->windowHandle()->isExposed(); }, 5000));
        return *w;
    }
    // A key press as the user types it: to the focused widget of the active window.
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // Without a window manager nothing hands the activation back to the main window once
        // another of our windows closes: do what the window manager would.
        if (!QApplication::activeWindow() && window_) {
            QApplication::setActiveWindow(window_.get());
            window_->activateWindow();
            WaitFor([this] { return QApplication::activeWindow() == window_.get(); }, 3000);
        }
        // With nothing focused the key goes to the active window itself, so window-wide shortcuts
        // still fire.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        // A fatal failure here leaves Key only; the caller's check then fails on the missing
        // effect.
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, key, mods);
        // Lets the shortcut's handler and any events it posts run before the caller checks the
        // effect.
        QCoreApplication::processEvents();
    }
    // Lets the layout and the drawing window settle after a change of the visible parts.
    void Settle() {
        // Ten rounds of up to 20 ms of event processing plus a 10 ms wait, about 300 ms at most,
        // enough for layout changes and the following resize of the drawing window.
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QTest::qWait(10);
        }
    }
    // The renderer's viewport equals the drawing panel (in device pixels).
    void ExpectViewportFitsPanel(const char* what) {
        TFrmMap& w = *window_;
        // The renderer works in device pixels: a panel of 800x600 at ratio 2 must give a viewport
        // of 1600x1200.
        const qreal dpr = w.DrawingWindow()->devicePixelRatio();
        // QSize times a real rounds each side, so fractional ratios compare against rounded sizes.
        const QSize panel = w.DrawPanelWidget()->size() * dpr;
        // Polled for up to 3000 ms because the viewport follows the panel only after the resize
        // has reached the renderer.
        EXPECT_TRUE(WaitFor([&] {
            return MainRenderer().ViewportWidth() == panel.width() && MainRenderer().ViewportHeight() == panel.height();
        }, 3000)) << what << ": viewport " << MainRenderer().ViewportWidth() << "x" << MainRenderer().ViewportHeight()
                  << ", panel " << panel.width() << "x" << panel.height();
    }
    // Only visible top-level widgets with exactly this title count; the first match is returned,
    // or nullptr when none matches.
    static QWidget* TopLevelTitled(const QString& title) {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (t->isVisible() && t->windowTitle() == title) return t;
        return nullptr;
    }
    void SaveWindowShot(const std::string& name) { test::SaveWindowShot(*window_, name); }

    // Scratch folder for this test; settings and data paths are built by appending to it.
    std::string home_;
    std::unique_ptr<test::ScopedDataHome> dataHome_;
    std::unique_ptr<TFrmMap> window_;
    // (title, text) of each message shown through the hook, in order.
    std::vector<std::pair<std::string, std::string>> messages_;
    // Every yes/no question asked, in order.
    std::vector<std::string> questions_;
    bool answer_ = false;
    // Kept in the fixture so the object registered as URL handler lives as long as the
    // registration.
    UrlCatcher urls_;
};

TEST_F(MainWindowCommands, TitleBarHoldsMenuViewTabsAndCaption) {
    TFrmMap& w = Open();
    // The window's own title and the caption label in the title bar must both carry the program
    // name.
    EXPECT_EQ(w.windowTitle().toStdString(), "Nimbrel Fieldscope");
    EXPECT_EQ(w.MenuButton()->text().toStdString(), "Menu");
    EXPECT_EQ(w.MenuButton()->menu(), w.MainMenu()->Menu());
    // The menu's object name is compared as it stands.
    EXPECT_EQ(w.MainMenu()->Menu()->objectName().toStdString(), "stra");
    auto* caption = w.TitleBar()->findChild<QLabel*>("Caption");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text().toStdString(), "Nimbrel Fieldscope");
    // The caption sits in the middle of the title bar.
    const int centre = caption->mapTo(w.TitleBar(), caption->rect().center()).x();
    // The tolerance is a sixth of the bar: for a bar 1200 wide the caption centre must lie between
    // 400 and 800.
    EXPECT_NEAR(centre, w.TitleBar()->width() / 2, w.TitleBar()->width() / 6);
    // The labels follow the ViewTab values 0 to 3, since the loop turns the index straight into a
    // ViewTab.
    const char* tabs[] = {"Geo", "Lines", "Both", "None"};
    for (int i = 0; i < 4; ++i) {
        QAbstractButton* b = w.ViewTabButton(TFrmMap::ViewTab(i));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text().toStdString(), tabs[i]);
        EXPECT_EQ(b->isChecked(), i == TFrmMap::kViewBoth) << tabs[i] << ": \"Both\" is down at start";
    }
    // The menu's entries in order, with their submenus.
    std::vector<std::string> top;
    // Only top-level entries are listed and separators are skipped; submenu contents are checked
    // by the entry table of the next test.
    for (QAction* a : w.MainMenu()->Menu()->actions())
        if (!a->isSeparator()) top.push_back(a->text().toStdString());
    const std::vector<std::string> expected = {"File", "Default units...", "Program Settings...", "GIS", "Advanced",
                                               "View Product Manual", "About", "Visit website...", "Exit"};
    EXPECT_EQ(top, expected);
    // Status bar and side bar at start.
    EXPECT_EQ(w.StatusText(kStatusPanel).find("Downloader: Ready") != std::string::npos, true) << w.StatusText(kStatusPanel);
    // The collapsed strip is 10 pixels wide; its five stacked "<" arrows show the side bar can be
    // folded away.
    EXPECT_EQ(w.SideBarButton()->width(), 10);
    EXPECT_EQ(w.SideBarButton()->text().toStdString(), "<\n<\n<\n<\n<");
    // At least 550 by 320, the minimum the size-limit test also expects.
    EXPECT_GE(w.minimumWidth(), 550);
    EXPECT_GE(w.minimumHeight(), 320);
}

// Runs a menu entry while a timer notes the title of each modal window it opens and closes it
// (Cancel); returns the titles in order.
std::vector<std::string> RunClosingModals(const std::function<void()>& run) {
    // The timer ticks every 20 ms, but only while an event loop spins, which a modal dialog's exec
    // does; each tick records and closes the modal on top, so a chain of dialogs such as width
    // then height is caught one by one.
    std::vector<std::string> titles;
    QTimer t;
    t.setInterval(20);
    QObject::connect(&t, &QTimer::timeout, [&] {
        if (QWidget* d = QApplication::activeModalWidget()) {
            titles.push_back(d->windowTitle().toStdString());
            // close() on a dialog counts as rejection, which is what Cancel does.
            d->close();
        }
    });
    t.start();
    run();
    // Stopped once run returns, so a modal opened after that is not caught; titles come back in
    // the order the dialogs appeared.
    t.stop();
    return titles;
}

std::vector<std::string> TriggerClosingModals(TMainMenu& m, const char* entry) {
    // Trigger returns true when the entry ran; a false result is reported as a failure here.
    return RunClosingModals([&] { EXPECT_TRUE(m.Trigger(entry)); });
}

// What one menu entry does, seen from outside.
struct EntryCase {
    // Full path of the entry, submenu and item joined by "/".
    const char* entry;
    bool enabled;
    const char* reasonPart;  // disabled entries: part of the tool tip
};

TEST_F(MainWindowCommands, EveryMenuEntryDoesItsJobOrSaysWhyNot) {
    TFrmMap& w = Open();
    TMainMenu& m = *w.MainMenu();
    // Order matters twice: Entries() must list exactly these paths in this order, and the effects
    // below run in this order on one window, so one entry may rely on what an earlier one left
    // behind.
    const EntryCase table[] = {
        {"File/Open GRIB", true, ""},
        {"Default units...", true, ""},
        {"Program Settings...", true, ""},
        {"GIS/Import Shapefiles...", true, ""},
        {"GIS/GIS settings...", true, ""},
        {"GIS/Rasterize GIS layer", true, ""},
        {"Advanced/Reset internet downloading interface", true, ""},
        {"Advanced/Set output size...", true, ""},
        {"Advanced/Refresh color palettes from directory", true, ""},
        {"Advanced/Test DEGRIB communication", true, ""},
        {"Advanced/Test FTP download thread status", true, ""},
        {"Advanced/Debug GRIB data loading", true, ""},
        {"Advanced/GRIB debug output (after load attempt)", true, ""},
        {"Advanced/DrawPanel Handle", true, ""},
        {"View Product Manual/View PDF...", true, ""},
        {"View Product Manual/View online...", true, ""},
        {"About", true, ""},
        {"Visit website...", true, ""},
        {"Exit", true, ""},
        {"Capture map to image (Ctrl+S)", true, ""},
    };
    // The table covers the menu exactly.
    std::vector<std::string> names;
    for (const EntryCase& c : table) names.push_back(c.entry);
    // Comparing whole vectors checks the count and order as well as the names.
    EXPECT_EQ(m.Entries(), names);

    // The effect of each enabled entry.
    std::map<std::string, std::function<void()>> effects;
    effects["Default units..."] = [&] {
        ASSERT_TRUE(m.Trigger("Default units..."));
        ASSERT_NE(TFrmUnits::Existing(), nullptr);
        EXPECT_TRUE(TFrmUnits::Existing()->isVisible());
        EXPECT_EQ(TFrmUnits::Existing()->windowTitle().toStdString(), "Default units...");
        TFrmUnits::Existing()->close();
    };
    effects["Advanced/Set output size..."] = [&] {
        // Width, then height; both answered with Cancel leave the panel as it was.
        const QSize before = w.DrawPanelWidget()->size();
        const std::vector<std::string> titles = TriggerClosingModals(m, "Advanced/Set output size...");
        // Exactly two modals: if the first Cancel stopped the command, only one title would be
        // seen.
        ASSERT_EQ(titles.size(), 2u);
        EXPECT_NE(titles[0].find("Width"), std::string::npos) << titles[0];
        EXPECT_NE(titles[1].find("Height"), std::string::npos) << titles[1];
        Settle();
        EXPECT_EQ(w.DrawPanelWidget()->size(), before);
    };
    effects["Capture map to image (Ctrl+S)"] = [&] {
        const std::vector<std::string> titles = TriggerClosingModals(m, "Capture map to image (Ctrl+S)");
        EXPECT_EQ(titles, std::vector<std::string>{"Capture map to image..."});
    };
    effects["File/Open GRIB"] = [&] {
        // The file dialog is modal: note its title and cancel it.
        std::string title;
        // A zero-delay shot runs as soon as the dialog's event loop spins; it then polls for up to
        // 5000 ms for the modal to appear before reading its title and closing it.
        QTimer::singleShot(0, [&] {
            WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
            if (QWidget* d = QApplication::activeModalWidget()) {
                title = d->windowTitle().toStdString();
                d->close();
            }
        });
        ASSERT_TRUE(m.Trigger("File/Open GRIB"));
        EXPECT_EQ(title, kGribFileDialogTitle);
        // The ribbon moves to the custom-load page even though the dialog was cancelled.
        EXPECT_EQ(w.Ribbon()->currentIndex(), int(RibbonPage::LoadCustom));
    };
    effects["Program Settings..."] = [&] {
        ASSERT_TRUE(m.Trigger("Program Settings..."));
        ASSERT_NE(TFrmSettings::Existing(), nullptr);
        EXPECT_TRUE(TFrmSettings::Existing()->isVisible());
        TFrmSettings::Existing()->close();
    };
    for (const char* gis : {"GIS/Import Shapefiles...", "GIS/GIS settings..."}) {
        // gis is captured by value because the loop variable ends with the loop while the lambda
        // runs later.
        effects[gis] = [&, gis] {
            // Closing an open instance first means the check below sees the window the entry
            // itself brought up.
            if (TFrmShapefiles::Existing()) TFrmShapefiles::Existing()->close();
            ASSERT_TRUE(m.Trigger(gis));
            ASSERT_NE(TFrmShapefiles::Existing(), nullptr);
            EXPECT_TRUE(TFrmShapefiles::Existing()->isVisible());
        };
    }
    effects["GIS/Rasterize GIS layer"] = [&] {
        QAction* a = m.Action("GIS/Rasterize GIS layer");
        // The rasterize flag lives on a global renderer, so two triggers return it and the check
        // mark to where they started for the rest of the run.
        const bool before = MainGeoRenderer().options.rasterize;
        EXPECT_EQ(a->isChecked(), before);
        ASSERT_TRUE(m.Trigger("GIS/Rasterize GIS layer"));
        EXPECT_EQ(MainGeoRenderer().options.rasterize, !before);
        EXPECT_EQ(a->isChecked(), !before);
        ASSERT_TRUE(m.Trigger("GIS/Rasterize GIS layer"));
        EXPECT_EQ(MainGeoRenderer().options.rasterize, before);
        EXPECT_EQ(a->isChecked(), before);
    };
    effects["Advanced/Reset internet downloading interface"] = [&] {
        // A frame that waits on a transfer is returned to idle with the message to reload.
        GribFills[0].frames.resize(1);
        GribFills[0].frames[0].loading = kFrameDispatched;
        GribFills[0].frames[0].downloading = true;
        ASSERT_TRUE(m.Trigger("Advanced/Reset internet downloading interface"));
        EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
        EXPECT_FALSE(GribFills[0].frames[0].downloading);
        // The frame is left with the retrieve error, which is what asks the user to reload.
        EXPECT_EQ(LoadOrchestrator().FrameError(0, 0), kStatusRetrieveError);
        EXPECT_FALSE(LoadOrchestrator().Busy());
        // Layer 0 is cleared so the made-up frame does not stay behind for later entries.
        LoadOrchestrator().ClearLayerData(0, false);
    };
    effects["Advanced/Refresh color palettes from directory"] = [&] {
        // At least two palettes are needed, since the second one is compared before and after the
        // reload.
        ASSERT_GT(Palettes.size(), 1u);
        const std::string name = Palettes[1].name;
        const TColorPalette* old = &Palettes[1].colorPalette;
        int loaded = 0;
        // The loaded hook is wrapped to count calls and still call whatever was set before; it is
        // put back right after the trigger.
        auto prev = OnPalettesLoaded;
        OnPalettesLoaded = [&, prev] {
            ++loaded;
            if (prev) prev();
        };
        // The colour-fill panel's palette menu is rebuilt from the palettes read now.
        ASSERT_NE(w.RasterPanel(0), nullptr);
        // Emptied first, so a menu of full length afterwards proves it was rebuilt from the new
        // read.
        w.RasterPanel(0)->PaletteMenu()->clear();
        ASSERT_TRUE(m.Trigger("Advanced/Refresh color palettes from directory"));
        OnPalettesLoaded = prev;
        EXPECT_EQ(size_t(w.RasterPanel(0)->PaletteMenu()->actions().size()), Palettes.size());
        EXPECT_EQ(loaded, 1);
        EXPECT_EQ(Palettes[1].name, name);
        // The name matches but the palette object sits at a new address, which only happens if the
        // list was built again.
        EXPECT_NE(&Palettes[1].colorPalette, old) << "the folder was read again";
    };
    effects["Advanced/Test DEGRIB communication"] = [&] {
        ASSERT_TRUE(m.Trigger("Advanced/Test DEGRIB communication"));
        TFrmStringDisplay* v = TFrmStringDisplay::Existing();
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->isVisible());
        EXPECT_EQ(v->windowTitle().toStdString(), "DEGRIB Test");
        // The viewer shows the diagnostics with every carriage return removed, so the expected
        // text drops '\r' the same way.
        EXPECT_EQ(v->memo->toPlainText().toStdString(), [] {
            std::string t = DegribDiagnostics();
            std::string out;
            for (char c : t)
                if (c != '\r') out += c;
            return out;
        }());
    };
    effects["Advanced/Test FTP download thread status"] = [&] {
        // No ranged FTP worker in an offline start: nothing to report, no box.
        ASSERT_FALSE(Downloads().RangedWorkerStatus());
        const size_t before = messages_.size();
        ASSERT_TRUE(m.Trigger("Advanced/Test FTP download thread status"));
        EXPECT_EQ(messages_.size(), before);
    };
    effects["Advanced/Debug GRIB data loading"] = [&] {
        QAction* a = m.Action("Advanced/Debug GRIB data loading");
        ASSERT_TRUE(m.Trigger("Advanced/Debug GRIB data loading"));
        EXPECT_TRUE(a->isChecked());
        EXPECT_TRUE(LoaderOptions().debugStatus);
        // The watch timer polls every 20 ms while loading is being debugged and every 100 ms
        // otherwise; the second trigger leaves the flag off.
        EXPECT_EQ(w.tWatch->interval(), 20);
        ASSERT_TRUE(m.Trigger("Advanced/Debug GRIB data loading"));
        EXPECT_FALSE(a->isChecked());
        EXPECT_FALSE(LoaderOptions().debugStatus);
        EXPECT_EQ(w.tWatch->interval(), 100);
    };
    effects["Advanced/GRIB debug output (after load attempt)"] = [&] {
        // Cleared so the first report is the one shown before any load attempt.
        LastLoadMetaText().clear();
        ASSERT_TRUE(m.Trigger("Advanced/GRIB debug output (after load attempt)"));
        TFrmStringDisplay* v = TFrmStringDisplay::Existing();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->windowTitle().toStdString(), "GRIB Debug output");
        const std::string text = v->memo->toPlainText().toStdString();
        // rfind from position 0 is a starts-with test: the report must open with this line.
        EXPECT_EQ(text.rfind("Equirectangular: False\n", 0), 0u) << text;
        EXPECT_NE(text.find("Projection path exists: False"), std::string::npos) << text;
        EXPECT_NE(text.find("GRIB Metadata: \n" + GribMetaPath() + "  - file does not exist."), std::string::npos) << text;
        // After a load attempt: its metadata.
        LastLoadMetaText() = "Nx: 93\nNy: 65";
        // The same viewer is reused, so v is still valid and now shows the stored metadata instead
        // of the missing-file note.
        ASSERT_TRUE(m.Trigger("Advanced/GRIB debug output (after load attempt)"));
        EXPECT_NE(v->memo->toPlainText().toStdString().find("GRIB Metadata: \nNx: 93\nNy: 65"), std::string::npos);
    };
    effects["Advanced/DrawPanel Handle"] = [&] {
        // Cleared so a value left from before cannot pass the check.
        QGuiApplication::clipboard()->clear();
        ASSERT_TRUE(m.Trigger("Advanced/DrawPanel Handle"));
        // The handle is written as an unsigned decimal number, and it must not be zero.
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::number(quint64(w.DrawingWindow()->winId())));
        EXPECT_NE(w.DrawingWindow()->winId(), WId(0));
    };
    effects["View Product Manual/View PDF..."] = [&] {
        // The downloaded manual opens with the desktop's handler, without any reader arguments.
        const std::string pdf = DownloadDir() + "ProductManual.pdf";
        // A one-line PDF header is enough: only the file's existence and its path matter here.
        ASSERT_TRUE(WriteFileAtomic(pdf, "%PDF-1.4\n"));
        urls_.urls.clear();
        ASSERT_TRUE(m.Trigger("View Product Manual/View PDF..."));
        ASSERT_EQ(urls_.urls.size(), 1u);
        EXPECT_EQ(urls_.urls[0], QUrl::fromLocalFile(QString::fromStdString(pdf)));
        // The local file address carries no query, so no reader arguments are passed.
        EXPECT_TRUE(urls_.urls[0].query().isEmpty());
    };
    effects["View Product Manual/View online..."] = [&] {
        urls_.urls.clear();
        ASSERT_TRUE(m.Trigger("View Product Manual/View online..."));
        ASSERT_EQ(urls_.urls.size(), 1u);
        EXPECT_EQ(urls_.urls[0].toString().toStdString(), TFrmMap::kOnlineManualUrl);
    };
    effects["Visit website..."] = [&] {
        urls_.urls.clear();
        ASSERT_TRUE(m.Trigger("Visit website..."));
        ASSERT_EQ(urls_.urls.size(), 1u);
        EXPECT_EQ(urls_.urls[0].toString().toStdString(), TFrmMap::kWebsiteUrl);
    };
    effects["About"] = [&] {
        messages_.clear();
        ASSERT_TRUE(m.Trigger("About"));
        ASSERT_EQ(messages_.size(), 1u);
        EXPECT_EQ(messages_[0].first, "About Nimbrel Fieldscope");
        EXPECT_NE(messages_[0].second.find("Nimbrel Fieldscope"), std::string::npos);
        // The About text names the libraries, checked through "Qt ".
        EXPECT_NE(messages_[0].second.find("Qt "), std::string::npos) << "names the libraries";
        EXPECT_NE(messages_[0].second.find("NCEP"), std::string::npos) << "names the data";
    };
    effects["Exit"] = [&] {
        // No leaves everything as it is (Yes is tested on its own: it closes the window).
        answer_ = false;
        questions_.clear();
        ASSERT_TRUE(m.Trigger("Exit"));
        ASSERT_EQ(questions_.size(), 1u);
        EXPECT_EQ(questions_[0], "Exit Nimbrel Fieldscope?");
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.ShutdownDone());
    };

    for (const EntryCase& c : table) {
        SCOPED_TRACE(c.entry);
        QAction* a = m.Action(c.entry);
        ASSERT_NE(a, nullptr);
        // The action's own state and the menu's IsEnabled must agree.
        EXPECT_EQ(a->isEnabled(), c.enabled);
        EXPECT_EQ(m.IsEnabled(c.entry), c.enabled);
        if (!c.enabled) {
            // A disabled entry explains itself in its tool tip, and DisabledReason returns that
            // same text.
            EXPECT_NE(a->toolTip().toStdString().find(c.reasonPart), std::string::npos) << a->toolTip().toStdString();
            EXPECT_EQ(m.DisabledReason(c.entry), a->toolTip().toStdString());
            EXPECT_FALSE(m.Trigger(c.entry)) << "a disabled entry runs nothing";
            continue;
        }
        // Every enabled entry needs a checked effect; one added to the menu without a lambda here
        // fails.
        ASSERT_TRUE(effects.count(c.entry)) << "no effect checked";
        effects[c.entry]();
    }
    // The entry of another part of the program is enabled with one call.
    int units = 0;
    // Enable replaces the entry's handler: afterwards one trigger calls it exactly once and no
    // disabled reason is left.
    m.Enable("Default units...", [&] { ++units; });
    EXPECT_TRUE(m.Trigger("Default units..."));
    EXPECT_EQ(units, 1);
    EXPECT_TRUE(m.DisabledReason("Default units...").empty());
}

TEST_F(MainWindowCommands, ExitWithYesClosesTheWindow) {
    TFrmMap& w = Open();
    answer_ = true;
    // answer_ is true, so the single Exit question is answered Yes.
    ASSERT_TRUE(w.MainMenu()->Trigger("Exit"));
    ASSERT_EQ(questions_.size(), 1u);
    // Shutdown may finish after Trigger returns, so it is polled for up to 3000 ms.
    EXPECT_TRUE(WaitFor([&] { return w.ShutdownDone(); }, 3000));
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowCommands, CommandKeysRunTheirCommandOrSayWhyNot) {
    TFrmMap& w = Open();
    // Read just before each key, so each check compares with the state the key started from.
    QSize panelBefore;  // the drawing panel before each key
    struct KeyCase {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        std::function<void()> check;
    };
    // The rows come in pairs: the second Ctrl+B and the second Tab undo the first, and their
    // checks expect the panel to shrink back.
    const KeyCase table[] = {
        {"Ctrl+U: the units window", Qt::Key_U, Qt::ControlModifier,
         [&] {
             ASSERT_NE(TFrmUnits::Existing(), nullptr);
             EXPECT_TRUE(TFrmUnits::Existing()->isVisible());
             TFrmUnits::Existing()->close();
             // Makes the main window active again so the next key reaches it.
             QApplication::setActiveWindow(&w);
         }},
        {"Ctrl+O: the settings window", Qt::Key_O, Qt::ControlModifier,
         [&] {
             ASSERT_NE(TFrmSettings::Existing(), nullptr);
             EXPECT_TRUE(TFrmSettings::Existing()->isVisible());
             TFrmSettings::Existing()->close();
             QApplication::setActiveWindow(&w);
         }},
        {"Ctrl+B: head bar and ribbon hidden", Qt::Key_B, Qt::ControlModifier,
         [&] {
             // The head bar is still part of the main window; only the ribbon and loop controls
             // below it disappear, and the panel grows into the space.
             EXPECT_TRUE(w.HeadBarWidget()->window() == &w);
             EXPECT_FALSE(w.Ribbon()->isVisible());
             EXPECT_FALSE(w.LoopControlsWidget()->isVisible());
             EXPECT_GT(w.DrawPanelWidget()->height(), panelBefore.height());
             ExpectViewportFitsPanel("Ctrl+B");
         }},
        {"Ctrl+B again: shown", Qt::Key_B, Qt::ControlModifier,
         [&] {
             EXPECT_TRUE(w.Ribbon()->isVisible());
             EXPECT_TRUE(w.LoopControlsWidget()->isVisible());
             EXPECT_LT(w.DrawPanelWidget()->height(), panelBefore.height());
             ExpectViewportFitsPanel("Ctrl+B again");
         }},
        {"Tab: side bar hidden", Qt::Key_Tab, Qt::NoModifier,
         [&] {
             EXPECT_FALSE(w.SideBarSections()->isVisible());
             EXPECT_EQ(w.SideBarButton()->text().toStdString(), ">\n>\n>\n>\n>");
             EXPECT_TRUE(w.SideBarButton()->isVisible());
             EXPECT_GT(w.DrawPanelWidget()->width(), panelBefore.width());
             ExpectViewportFitsPanel("Tab");
         }},
        {"Tab again: side bar shown", Qt::Key_Tab, Qt::NoModifier,
         [&] {
             EXPECT_TRUE(w.SideBarSections()->isVisible());
             EXPECT_EQ(w.SideBarButton()->text().toStdString(), "<\n<\n<\n<\n<");
             EXPECT_LT(w.DrawPanelWidget()->width(), panelBefore.width());
             ExpectViewportFitsPanel("Tab again");
         }},
    };
    for (const KeyCase& c : table) {
        SCOPED_TRACE(c.name);
        // Cleared so a message left from the previous key cannot be mistaken for this one's.
        w.statusBar()->clearMessage();
        panelBefore = w.DrawPanelWidget()->size();
        Key(c.key, c.mods);
        Settle();
        c.check();
    }
    // The side bar button does what Tab does.
    QTest::mouseClick(w.SideBarButton(), Qt::LeftButton);
    Settle();
    EXPECT_FALSE(w.SideBarSections()->isVisible());
    QTest::mouseClick(w.SideBarButton(), Qt::LeftButton);
    Settle();
    EXPECT_TRUE(w.SideBarSections()->isVisible());

    // Ctrl+S opens the capture's save dialog (closed here with Cancel).
    const std::vector<std::string> titles = RunClosingModals([&] {
        Key(Qt::Key_S, Qt::ControlModifier);
        Settle();
    });
    EXPECT_EQ(titles, std::vector<std::string>{"Capture map to image..."});
}

TEST_F(MainWindowCommands, KeysTypedIntoATextFieldStayThereAndOtherWindowsKeepTab) {
    TFrmMap& w = Open();
    // A line edit placed in the title bar's left zone, so a text field inside the main window has
    // the focus.
    auto* edit = new QLineEdit(w.TitleBar());
    w.TitleBarLayout(TitleBarZone::Left)->addWidget(edit);
    edit->show();
    edit->setFocus();
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == edit; }, 2000));
    // Tab and "+" in the field: the side bar stays, the field keeps the text.
    Key(Qt::Key_Tab);
    // keyClicks goes straight to the field; together with the Tab before it, it checks that plain
    // keys in a text field do not act as window commands.
    QTest::keyClicks(edit, "+-");
    Settle();
    EXPECT_TRUE(w.SideBarSections()->isVisible()) << "Tab in a text field does not hide the side bar";
    EXPECT_EQ(edit->text().toStdString(), "+-");
    // Commands with Ctrl still reach the window from a text field.
    Key(Qt::Key_B, Qt::ControlModifier);
    Settle();
    EXPECT_FALSE(w.Ribbon()->isVisible());
    Key(Qt::Key_B, Qt::ControlModifier);
    Settle();
    EXPECT_TRUE(w.Ribbon()->isVisible());

    // Another window: Tab moves the focus there and the main window's side bar stays.
    QWidget other;
    auto* first = new QPushButton("first", &other);
    auto* second = new QPushButton("second", &other);
    first->move(0, 0);
    second->move(0, 40);
    other.show();
    QApplication::setActiveWindow(&other);
    other.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &other; }, 3000));
    first->setFocus();
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == first; }, 2000));
    // Tab in another window is ordinary focus movement, from the first button to the second.
    Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), second);
    EXPECT_TRUE(w.SideBarSections()->isVisible());
}

TEST_F(MainWindowCommands, FullScreenTwiceRestoresGeometryAndPanels) {
    TFrmMap& w = Open();
    // A known normal geometry, so leaving full screen can be compared exactly with it.
    w.setGeometry(120, 90, 1100, 700);
    Settle();
    const QRect before = w.geometry();
    // The side bar was hidden by the user before: it stays hidden afterwards.
    Key(Qt::Key_Tab);
    Settle();
    ASSERT_FALSE(w.SideBarSections()->isVisible());
    // Both keys are tried in turn, each entering and leaving full screen once; the geometry must
    // come back exactly after each.
    for (Qt::Key key : {Qt::Key_F11, Qt::Key_F}) {
        SCOPED_TRACE(key == Qt::Key_F11 ? "F11" : "Ctrl+F");
        const Qt::KeyboardModifiers mods = key == Qt::Key_F ? Qt::ControlModifier : Qt::NoModifier;
        Key(key, mods);
        Settle();
        EXPECT_TRUE(w.FullScreenActive());
        // Full screen means the window covers its own screen, not just any screen.
        const QRect screen = w.screen()->geometry();
        EXPECT_TRUE(WaitFor([&] { return w.geometry() == screen; }, 3000)) << "full screen on the window's own screen";
        // In full screen the head bar, ribbon, side-bar strip and status bar are all hidden, and
        // the panel with the renderer takes the whole screen.
        for (QWidget* part : std::vector<QWidget*>{w.HeadBarWidget(), w.Ribbon(), w.SideBarButton(), w.statusBar()})
            EXPECT_FALSE(part->isVisible()) << part->objectName().toStdString();
        ExpectViewportFitsPanel("full screen");
        Key(key, mods);
        Settle();
        EXPECT_FALSE(w.FullScreenActive());
        EXPECT_TRUE(WaitFor([&] { return w.geometry() == before; }, 3000))
            << "the whole geometry comes back: " << w.geometry().x() << "," << w.geometry().y() << " "
            << w.geometry().width() << "x" << w.geometry().height();
        EXPECT_TRUE(w.Ribbon()->isVisible());
        EXPECT_TRUE(w.HeadBarWidget()->isVisible());
        EXPECT_TRUE(w.statusBar()->isVisible());
        EXPECT_TRUE(w.SideBarButton()->isVisible());
        // The side bar stays folded because the user folded it before entering full screen.
        EXPECT_FALSE(w.SideBarSections()->isVisible());
        ExpectViewportFitsPanel("restored");
    }
}

TEST_F(MainWindowCommands, ViewTabsSetTheLineAndImageryFlags) {
    TFrmMap& w = Open();
    Renderer& r = MainRenderer();
    // Both flags are set at start, matching "Both" being pressed.
    EXPECT_TRUE(r.GeoLinesEnabled);
    EXPECT_TRUE(r.ImageryEnabled);
    struct TabCase {
        TFrmMap::ViewTab tab;
        bool imagery, lines;
    };
    // The order makes every click change at least one flag, and it ends on Both so the global
    // renderer is left as it started.
    const TabCase table[] = {{TFrmMap::kViewGeo, true, false},
                             {TFrmMap::kViewNone, false, false},
                             {TFrmMap::kViewLines, false, true},
                             {TFrmMap::kViewBoth, true, true}};
    for (const TabCase& c : table) {
        QAbstractButton* b = w.ViewTabButton(c.tab);
        SCOPED_TRACE(b->text().toStdString());
        // Frame count before the click; it must rise, so each tab also causes a redraw within 3000
        // ms.
        const uint64_t frames = r.FramesDrawn();
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(r.ImageryEnabled, c.imagery);
        EXPECT_EQ(r.GeoLinesEnabled, c.lines);
        int pressed = 0;
        // Exactly one tab is pressed after each click.
        for (int i = 0; i < 4; ++i) pressed += w.ViewTabButton(TFrmMap::ViewTab(i))->isChecked() ? 1 : 0;
        EXPECT_EQ(pressed, 1);
        EXPECT_TRUE(b->isChecked());
        EXPECT_TRUE(WaitFor([&] { return r.FramesDrawn() > frames; }, 3000)) << "every tab draws a frame";
    }
}

TEST_F(MainWindowCommands, CustomMaximumStopsThePanelAt1920x1080) {
    PresetSettings([](TSettingsRec& s) {
        s.CustomMaxWindowSize = true;
        s.MaxWindowWidth = 1920;
        s.MaxWindowHeight = 1080;
    });
    TFrmMap& w = Open();
    // Called explicitly so the limits are worked out from the window's current chrome.
    w.ApplySizeLimits();
    // Chrome is everything around the panel: for a window of 1400x900 with a panel of 1140x750 it
    // is 260x150, giving a maximum of 2180x1230.
    const QSize chrome = w.size() - w.DrawPanelWidget()->size();
    EXPECT_EQ(w.maximumSize(), QSize(1920, 1080) + chrome);
    // The preset maximum does not change the minimum of 550 by 320.
    EXPECT_EQ(w.minimumSize(), QSize(550, 320));
    // Dragging the window larger stops when the panel is 1920 x 1080.
    w.resize(4000, 3000);
    Settle();
    EXPECT_EQ(w.DrawPanelWidget()->size(), QSize(1920, 1080));
    // Smaller than the minimum is not possible either.
    w.resize(100, 100);
    Settle();
    EXPECT_EQ(w.size(), QSize(550, 320));
}

TEST_F(MainWindowCommands, DualMonitorModeDrawsOnTheOutputMonitor) {
    PresetSettings([](TSettingsRec& s) {
        s.DualMonitor = true;
        // The output monitor value is used as it stands.
        s.OutputMonitor = 255;
    });
    // Two monitors side by side inside the one screen of the test display; monitor 1 is as wide.
    TFrmMap::screensHook = [] { return std::vector<TScreenRect>{{0, 0, 900, 700}, {900, 0, 900, 700}}; };
    TFrmMap& w = Open();
    QWidget* out = w.RenderFormWindow();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->isVisible());
    EXPECT_TRUE(out->windowFlags() & Qt::FramelessWindowHint);
    // The frameless output window covers exactly the second rectangle.
    EXPECT_EQ(out->geometry(), QRect(900, 0, 900, 700));
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    // In dual-monitor mode the panel reported by the main window is the output window's panel.
    EXPECT_EQ(w.DrawPanelWidget(), w.RenderFormPanelWidget());
    EXPECT_EQ(w.DrawingWindow()->parent() != nullptr, true);
    ASSERT_NE(w.DualMonitorNotice(), nullptr);
    EXPECT_EQ(w.DualMonitorNotice()->text().toStdString(), TFrmMap::kDualMonitorNotice);
    EXPECT_TRUE(w.DualMonitorNotice()->isVisible());
    // The map is drawn over there, filling the output window.
    ASSERT_TRUE(WaitFor([&] { return MainRenderer().ViewportWidth() == 900 * w.DrawingWindow()->devicePixelRatio(); }, 5000))
        << MainRenderer().ViewportWidth();
    EXPECT_EQ(MainRenderer().ViewportHeight(), int(700 * w.DrawingWindow()->devicePixelRatio()));
    const QImage frame = w.DrawingWindow()->GrabFrame();
    // The grabbed frame has the full output size scaled by the pixel ratio.
    EXPECT_EQ(frame.size(), QSize(900, 700) * w.DrawingWindow()->devicePixelRatio());
    // Ctrl+R in the output window brings the main window to the front.
    QApplication::setActiveWindow(out);
    out->activateWindow();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == out; }, 3000));
    Key(Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &w; }, 3000));
    // A picture of the main window is saved in the test temporary folder.
    w.grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/commands_dual_monitor_main.png"));
}

TEST_F(MainWindowCommands, TextViewerIsOneWindowWithItsCounts) {
    TFrmMap& w = Open();
    // An empty title is passed here, so the viewer falls back to its default title.
    ShowTextViewer("first line\nsecond line\nthird – with a dash", "");
    TFrmStringDisplay* v = TFrmStringDisplay::Existing();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->isVisible());
    EXPECT_FALSE(v->isModal());
    EXPECT_TRUE(v->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(v->windowTitle().toStdString(), "Large String Display") << "a blank title";
    // 42 characters: 10 for the first line, 11 for the second, 19 for the third and 2 newlines;
    // counting UTF-8 bytes would give 44, since the dash takes three bytes.
    EXPECT_EQ(v->charCount->text().toStdString(), "Character Count: 42") << "characters, not bytes";
    // Two newlines give three lines.
    EXPECT_EQ(v->lineCount->text().toStdString(), "Line Count: 3");
    EXPECT_TRUE(v->memo->isReadOnly());
    EXPECT_EQ(v->closeButton->text().toStdString(), "Close");
    // Centred on its owner.
    EXPECT_LE((v->frameGeometry().center() - w.frameGeometry().center()).manhattanLength(), 40);
    // The same window shows the next report.
    ShowTextViewer("x", "Report");
    // The second call reuses the existing viewer and updates its title and counts: "x" is 1
    // character on 1 line.
    EXPECT_EQ(TFrmStringDisplay::Existing(), v);
    EXPECT_EQ(v->windowTitle().toStdString(), "Report");
    EXPECT_EQ(v->charCount->text().toStdString(), "Character Count: 1");
    EXPECT_EQ(v->lineCount->text().toStdString(), "Line Count: 1");
    v->grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/commands_text_viewer.png"));
    // The Close button hides the viewer.
    QTest::mouseClick(v->closeButton, Qt::LeftButton);
    EXPECT_FALSE(v->isVisible());
}

TEST_F(MainWindowCommands, StatusBarShowsMemoryAndDownloadProgress) {
    TFrmMap& w = Open();
    // The memory text: whole MiB and "MB" (Mesa's software device reports no texture memory).
    w.memUpdate->setInterval(50);
    ASSERT_TRUE(WaitFor([&] { return !w.StatusText(kMemoryPanel).empty(); }, 3000));
    const std::string mem = w.StatusText(kMemoryPanel);
    EXPECT_NE(mem.find("MB"), std::string::npos) << mem;
    // stoll reads the leading whole number of megabytes and ignores the "MB" after it; more than
    // 10 is expected.
    EXPECT_GT(std::stoll(mem), 10) << mem;
    // Idle downloader: the gauge at 100 without its text.
    w.tWatch->start();
    ASSERT_TRUE(WaitFor([&] { return w.ProgressGauge()->value() == 100; }, 3000));
    EXPECT_FALSE(w.ProgressGauge()->isTextVisible());
    // The status text keeps its three leading spaces before the downloader state.
    EXPECT_NE(w.StatusText(kStatusPanel).find("   Downloader: Ready"), std::string::npos) << w.StatusText(kStatusPanel);
}

// Loads the three hours of a fixture-maker file into the colour fill layer.
bool LoadField(TFrmMap& w, const std::string& dir) {
    // The fixture maker writes a file with one 2 m temperature field at forecast hours 0, 3 and 6
    // into the scratch folder.
    const std::string file = dir + "field.grib2";
    TRunResult r;
    RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file, "--grid", "gfs025", "--ref", "2014040112", "--fhours",
                      "0,3,6", "--field", "TMP:2 m above ground"},
                     dir, &r);
    // Each step returns false as soon as it fails, and the caller's assertion prints the layer's
    // status text.
    if (!r.Ok() || !FileExists(file)) return false;
    // Opening the file brings up the window that adds it as a custom source.
    w.OpenDataPath(file);
    TDataSelection& s = *w.DataSelection();
    TFrmCustomSource* add = s.CustomSourceWindow();
    if (!add) return false;
    add->NameEdit()->setText("field");
    QTest::mouseClick(add->OkButton(), Qt::LeftButton);
    // The next button is enabled only after the source has been accepted.
    if (!s.customNext->isEnabled()) return false;
    QTest::mouseClick(s.customNext, Qt::LeftButton);
    // One list entry per forecast hour, so three are expected; the file is read for up to 30
    // seconds.
    if (!WaitFor([&] { return s.ListBox2->count() == 3; }, 30000)) return false;
    // All three hours are selected, so the layer gets three frames.
    for (int i = 0; i < 3; ++i) s.ListBox2->item(i)->setSelected(true);
    if (!s.next2->isEnabled()) return false;
    QTest::mouseClick(s.next2, Qt::LeftButton);
    if (!WaitFor([&] { return s.pList->topLevelItemCount() > 0; }, 10000)) return false;
    s.searchEdit->clear();
    // Typing into the search field must leave a current item in the product list, and Load must
    // then be enabled.
    QTest::keyClicks(s.searchEdit, "2 m above ground temperature");
    if (!s.pList->currentItem() || !s.loadButton->isEnabled()) return false;
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    // Loaded means every frame has its data ready (dSafe) and a texture; this is polled for up to
    // two minutes.
    return WaitFor([] {
        const auto& frames = GribFills[0].frames;
        if (frames.empty()) return false;
        for (const TGribFrame& f : frames)
            if (!f.dSafe || f.tex == 0) return false;
        return true;
    }, 120000);
}

TEST_F(MainWindowCommands, ScreenshotsWithAFieldAtTwoPanelSizes) {
    // Without both tools no field can be made or read, so the test is skipped.
    if (!FileExists(test::BinDir() + "fixturemaker") || !FileExists(test::BinDir() + "degrib"))
        GTEST_SKIP() << "fixturemaker or degrib not built";
    // The flat map, as a forecaster reads a field.
    PresetSettings([](TSettingsRec& s) { s.Start3D = false; });
    TFrmMap& w = Open();
    ASSERT_TRUE(LoadField(w, home_)) << GribFills[0].status.text;
    // The colour fill section open in the side bar.
    for (int i = 0; i < w.SideBarSections()->count(); ++i)
        if (w.SideBarSections()->itemText(i).startsWith("Color Fill")) w.SideBarSections()->setCurrentIndex(i);
    struct ShotCase {
        int width, height;
        const char* file;
    };
    const QSize screen = w.screen()->size();
    for (const ShotCase c : {ShotCase{1280, 720, "commands_panel_1280x720.png"}, ShotCase{1920, 1080, "commands_panel_1920x1080.png"}}) {
        SCOPED_TRACE(c.file);
        // The window is set to its normal state before the chrome is measured and the window
        // resized.
        w.showNormal();
        const QSize chrome = w.size() - w.DrawPanelWidget()->size();
        // If the screen cannot hold the panel plus chrome, the failure is recorded and the next
        // size is still tried.
        if (screen.width() < c.width + chrome.width() || screen.height() < c.height + chrome.height()) {
            ADD_FAILURE() << "the test screen " << screen.width() << "x" << screen.height() << " cannot hold a "
                          << c.width << "x" << c.height << " panel (scripts/test.sh gives 2560x1600)";
            continue;
        }
        TGeoRenderer& geo = MainGeoRenderer();
        // Restart count before the resize; the wait below needs it to change, which proves the
        // line tiles were started again for the new size.
        const int restarts = geo.Restarts();
        w.resize(QSize(c.width, c.height) + chrome);
        Settle();
        ASSERT_EQ(w.DrawPanelWidget()->size(), QSize(c.width, c.height));
        ExpectViewportFitsPanel(c.file);
        // The line tiles are built again for the new panel size, then faded in.
        EXPECT_TRUE(WaitFor(
            [&] {
                // A redraw on each poll drives the tile building and the fade forward while
                // waiting.
                w.DrawingWindow()->RedrawNow();
                if (ShapefileLoaderBusy() || geo.GeoTiles().empty() || geo.WorkersRunning() || geo.Restarts() == restarts)
                    return false;
                for (const auto& t : geo.GeoTiles())
                    if (t.posId >= 0 && !t.ready) return false;
                return true;
            },
            60000));
        // This condition never holds, so the call is a fixed pause of about one second for the
        // fade-in to finish.
        WaitFor([] { return false; }, 1000);
        const QImage frame = w.DrawingWindow()->GrabFrame();
        // The field covers part of the map: more than a handful of colours.
        std::set<QRgb> colours;
        // Every 16th pixel in each direction: a 1920x1080 frame gives 120 by 68, that is 8160
        // samples.
        for (int y = 0; y < frame.height(); y += 16)
            for (int x = 0; x < frame.width(); x += 16) colours.insert(frame.pixel(x, y));
        // More than 20 different colours shows the colour fill is drawn and not just a plain map.
        EXPECT_GT(colours.size(), 20u);
        // The whole window is saved under the size's file name.
        SaveWindowShot(c.file);
    }
}

}  // namespace
}  // namespace nimbrel

#include "main_window_commands_test.moc"
