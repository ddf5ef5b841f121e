// The main window's commands: the title bar's "Menu", view tabs and caption, the command keys,
// the side bar button, full screen, the window size limits, the dual-monitor output window, and
// the status bar's memory and download texts.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBox>
#include <QToolButton>
#include <QUrl>

#include <array>
#include <iterator>
#include <optional>

#include "app/data_selection_panel.h"
#include "app/downloader_dialog.h"
#include "app/export_panel.h"
#include "app/key_preview.h"
#include "app/main_menu.h"
#include "app/map.h"
#include "app/placefiles_window.h"
#include "app/raster_bar_panel.h"
#include "app/text_viewer_dialog.h"
#include "app/tile_color_adjust_window.h"
#include "app/units_window.h"
#include "app/window_metrics.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/background.h"
#include "geo/georender.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/mesh.h"
#include "grib/palettes.h"
#include "net/download.h"
#include "render/device.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "render/vectorglyphs.h"
#include "settings/settings.h"
#include "settings/settings_window.h"
#include "settings/shapefiles_window.h"
#include "workflow/load_orchestration.h"

#ifndef NIMBREL_VERSION
// Fallback used only in the About text when the build does not define NIMBREL_VERSION.
#define NIMBREL_VERSION "0"
#endif

namespace nimbrel {

// When set, Ask returns this function's answer and no modal Yes/No box is shown.
std::function<bool(const std::string&, const std::string&)> TFrmMap::askHook;
// When set, ShowMessageBox passes title and text here and shows no dialog.
std::function<void(const std::string&, const std::string&)> TFrmMap::messageHook;
// When set, SetupDualMonitor takes the monitor rectangles from this function instead of from the
// system screens.
std::function<std::vector<TScreenRect>()> TFrmMap::screensHook;

namespace {

// Used as the window title, the centred caption, the output window's title and the titles of the
// About and Exit dialogs.
constexpr const char* kProgramCaption = "Nimbrel Fieldscope";
// The order must match the ViewTab ids: each button's group id is its index here, and the click
// handler casts that id back to ViewTab.
constexpr const char* kViewTabCaptions[] = {"Geo", "Lines", "Both", "None"};
// Stacked arrows for the tall, narrow side bar button: the "<" set shows while the side bar is
// visible and the ">" set while it is hidden.
constexpr const char* kSideBarShown = "<\n<\n<\n<\n<";
constexpr const char* kSideBarHidden = ">\n>\n>\n>\n>";
constexpr int kSideBarButtonWidth = 10;

// Menu entries (paths of TMainMenu).
constexpr const char* kOpenGrib = "File/Open GRIB";
constexpr const char* kUnits = "Default units...";
constexpr const char* kProgramSettings = "Program Settings...";
constexpr const char* kImportShapefiles = "GIS/Import Shapefiles...";
constexpr const char* kGisSettings = "GIS/GIS settings...";
constexpr const char* kRasterize = "GIS/Rasterize GIS layer";
constexpr const char* kResetDownloads = "Advanced/Reset internet downloading interface";
constexpr const char* kOutputSize = "Advanced/Set output size...";
constexpr const char* kRefreshPalettes = "Advanced/Refresh color palettes from directory";
constexpr const char* kTestDegrib = "Advanced/Test DEGRIB communication";
constexpr const char* kTestFtp = "Advanced/Test FTP download thread status";
constexpr const char* kDebugLoading = "Advanced/Debug GRIB data loading";
constexpr const char* kDebugOutput = "Advanced/GRIB debug output (after load attempt)";
constexpr const char* kDrawPanelHandle = "Advanced/DrawPanel Handle";
constexpr const char* kViewPdf = "View Product Manual/View PDF...";
constexpr const char* kViewOnline = "View Product Manual/View online...";
constexpr const char* kAbout = "About";
constexpr const char* kVisitWebsite = "Visit website...";
constexpr const char* kExit = "Exit";
// The export page's capture command (a key, no menu entry).
constexpr const char* kCapture = "Capture map to image (Ctrl+S)";

// Converts each Qt screen's geometry to a TScreenRect, in the order Qt lists the screens; with a
// single screen SetupDualMonitor stops early.
std::vector<TScreenRect> SystemScreens() {
    std::vector<TScreenRect> out;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        out.push_back({g.x(), g.y(), g.width(), g.height()});
    }
    return out;
}

}  // namespace

// ---- title bar and menu ---------------------------------------------------------------------

void TFrmMap::BuildTitleBar() {
    // Widgets added to the left zone appear in the order they are added: first the menu button,
    // then the four view tabs.
    setWindowTitle(kProgramCaption);
    mainMenu_ = new TMainMenu(this);
    menuButton_ = new QToolButton(titleBar_);
    menuButton_->setObjectName("MenuButton");
    menuButton_->setText("Menu");
    menuButton_->setMenu(mainMenu_->Menu());
    // InstantPopup opens the menu on any press of the button, with no separate arrow.
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    TitleBarLayout(TitleBarZone::Left)->addWidget(menuButton_);

    viewTabs_ = new QButtonGroup(this);
    // With an exclusive group, checking one tab unchecks the others, so exactly one tab is checked
    // once kViewBoth is set below.
    viewTabs_->setExclusive(true);
    for (int i = 0; i < 4; ++i) {
        auto* b = new QToolButton(titleBar_);
        b->setObjectName(QString("ViewTab") + kViewTabCaptions[i]);
        b->setText(kViewTabCaptions[i]);
        b->setCheckable(true);
        b->setAutoRaise(true);
        viewTabs_->addButton(b, i);
        TitleBarLayout(TitleBarZone::Left)->addWidget(b);
    }
    // Only the button is checked here; SelectViewTab does not run, so the renderer's imagery and
    // line flags keep their current values.
    viewTabs_->button(kViewBoth)->setChecked(true);
    // idClicked comes from clicks, not from setChecked, so SelectViewTab checking a button does
    // not call itself again.
    connect(viewTabs_, &QButtonGroup::idClicked, this, [this](int id) { SelectViewTab(ViewTab(id)); });

    caption_ = new QLabel(kProgramCaption, titleBar_);
    caption_->setObjectName("Caption");
    caption_->setAlignment(Qt::AlignCenter);
    TitleBarLayout(TitleBarZone::Centre)->addWidget(caption_);

    // The side bar button: a narrow strip between the side bar and the map.
    BarSpeedButton = new QToolButton(body_);
    BarSpeedButton->setObjectName("BarSpeedButton");
    BarSpeedButton->setFixedWidth(kSideBarButtonWidth);
    // A fixed 10 px width with an expanding height makes the strip span the full height of the
    // body.
    BarSpeedButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    BarSpeedButton->setText(kSideBarShown);
    BarSpeedButton->setAutoRaise(true);
    // Clicking the strip does not move keyboard focus away from the widget that has it.
    BarSpeedButton->setFocusPolicy(Qt::NoFocus);
    // The button goes just after Panel1; if Panel1 were not in bodyLayout_, indexOf would give -1
    // and the button would be inserted first.
    bodyLayout_->insertWidget(bodyLayout_->indexOf(Panel1) + 1, BarSpeedButton);
    connect(BarSpeedButton, &QToolButton::clicked, this, &TFrmMap::ToggleSideBar);

    // The menu entries exist before any keys are bound; when pressed, the keys look entries up by
    // these same path strings.
    BuildMenu();
    BindCommandKeys();
}

// Entries are registered by slash-separated path, and each path names a submenu. The two entries
// added with true are the ones whose check marks are later set with setChecked.
void TFrmMap::BuildMenu() {
    TMainMenu& m = *mainMenu_;
    m.Add(kOpenGrib);
    m.Add(kUnits);
    m.Add(kProgramSettings);
    m.Add(kImportShapefiles);
    m.Add(kGisSettings);
    m.Add(kRasterize, true);
    m.Add(kResetDownloads);
    m.Add(kOutputSize);
    m.Add(kRefreshPalettes);
    // A separator inside the Advanced submenu, between the setup entries and the test and debug
    // entries.
    m.AddSeparator("Advanced");
    m.Add(kTestDegrib);
    m.Add(kTestFtp);
    m.Add(kDebugLoading, true);
    m.Add(kDebugOutput);
    m.Add(kDrawPanelHandle);
    m.Add(kViewPdf);
    m.Add(kViewOnline);
    m.AddSeparator();
    m.Add(kAbout);
    m.Add(kVisitWebsite);
    m.AddSeparator();
    m.Add(kExit);
    m.Add(kCapture, false, true);

    // The Exit handler and the settings window hooks capture this guarded pointer and do nothing
    // once the window has been destroyed; the other handlers capture this directly.
    QPointer<TFrmMap> self(this);
    // Opening a GRIB file shows the LoadCustom page and then clicks that page's file button, so
    // the data-selection panel's own handler does the work. Without the panel or the button, only
    // the page is shown.
    m.Enable(kOpenGrib, [this] {
        ShowRibbonPage(RibbonPage::LoadCustom);
        if (dataSelection_ && dataSelection_->gribFileBtn) dataSelection_->gribFileBtn->click();
    });
    m.Enable(kUnits, [] { ShowUnitsWindow(); });
    m.Enable(kOutputSize, [this] { ShowSetOutputSizeDialog(*this); });
    m.Enable(kCapture, [this] {
        if (ExportPanel()) ExportPanel()->CaptureMapToImage();
    });
    m.Enable(kProgramSettings, [this] { TFrmSettings::Show(this); });
    m.Enable(kImportShapefiles, [this] { TFrmShapefiles::Show(this); });
    // The GIS settings entry opens the same shapefiles window as the import entry.
    m.Enable(kGisSettings, [this] { TFrmShapefiles::Show(this); });
    // The check mark is read back from the renderer's option after the toggle, not flipped
    // separately, so the menu and the renderer cannot disagree.
    m.Enable(kRasterize, [this] {
        MainGeoRenderer().ToggleRasterize();
        mainMenu_->Action(kRasterize)->setChecked(MainGeoRenderer().options.rasterize);
        if (drawWindow_) drawWindow_->RedrawNow();
    });
    m.Enable(kResetDownloads, [] { LoadOrchestrator().ResetDownloads(); });
    m.Enable(kRefreshPalettes, [this] { RefreshPalettes(); });
    m.Enable(kTestDegrib, [] { ShowTextViewer(DegribDiagnostics(), "DEGRIB Test"); });
    m.Enable(kTestFtp, [this] { TestFtpThreadStatus(); });
    // Flips the loader's debugStatus, mirrors it in the check mark and makes the tWatch timer tick
    // every 20 ms instead of every 100 ms while debugging is on.
    m.Enable(kDebugLoading, [this] {
        TLoaderOptions& o = LoaderOptions();
        o.debugStatus = !o.debugStatus;
        mainMenu_->Action(kDebugLoading)->setChecked(o.debugStatus);
        tWatch->setInterval(o.debugStatus ? 20 : 100);
    });
    m.Enable(kDebugOutput, [this] { ShowGribDebugOutput(); });
    m.Enable(kDrawPanelHandle, [this] {
        // Puts the drawing window's native handle on the clipboard as an unsigned decimal number;
        // nothing happens without a drawing window.
        if (drawWindow_) QGuiApplication::clipboard()->setText(QString::number(quint64(drawWindow_->winId())));
    });
    m.Enable(kViewPdf, [this] { ViewProductManual(); });
    m.Enable(kViewOnline, [] { QDesktopServices::openUrl(QUrl(kOnlineManualUrl)); });
    m.Enable(kVisitWebsite, [] { QDesktopServices::openUrl(QUrl(kWebsiteUrl)); });
    // The text is built on each click; qVersion reports the Qt version the program runs with.
    m.Enable(kAbout, [this] {
        const std::string text =
            std::string(kProgramCaption) + " " + NIMBREL_VERSION +
            "\n\nA viewer for GRIB2 weather model output.\nWritten by the Nimbrel Fieldscope developers.\n\n"
            "Built with Qt " + qVersion() + ", OpenGL 3.3 (libepoxy), ecCodes, libcurl, shapelib, Clipper and "
            "libtiff.\nMap data: Natural Earth; model data: NOAA/NCEP.";
        ShowMessageBox("About " + std::string(kProgramCaption), text);
    });
    m.Enable(kExit, [self] {
        // The window closes only after a Yes answer, through the normal close path.
        if (self && self->Ask(kProgramCaption, "Exit Nimbrel Fieldscope?")) self->close();
    });

    // The settings window's commands that live in the main window.
    TFrmSettings::Hooks& h = TFrmSettings::hooks();
    h.textViewer = [](const std::string& text, const std::string& title) { ShowTextViewer(text, title); };
    h.userShapefiles = [self] {
        if (self) TFrmShapefiles::Show(self);
    };
    h.placefileManager = [self] {
        if (self) TFrmPlacefiles::Show(self);
    };
    h.redrawMap = [self] {
        if (self && self->drawWindow_) self->drawWindow_->RedrawNow();
    };
    h.layerPanelSide = [self](bool right) {
        if (self) self->PlaceSideBar(right);
    };
    h.colorAdjust = [self] {
        if (self) TFrmTileColorAdjust::Show(self);
    };
    // The capture-size hook is chained: any earlier handler runs first, and then the window's size
    // limits are applied again.
    auto prevCapture = h.apply.captureSizeLabel;
    h.apply.captureSizeLabel = [self, prevCapture] {
        if (prevCapture) prevCapture();
        if (self) self->ApplySizeLimits();
    };
    // The default rebuild handler is installed only when no other code has set one; it requests a
    // mapping update unless shutdown has already happened.
    if (!h.apply.rebuildGeoTiles) {
        h.apply.rebuildGeoTiles = [self] {
            if (self && !self->shutdownDone_) self->RequestMappingUpdate(true);
        };
    }
    WireSettingsWindow();
}

void TFrmMap::BindCommandKeys() {
    // A key of a disabled command says why in the status bar.
    auto command = [this](const char* name) {
        return [this, name] {
            // When Trigger reports that the entry did not run, the entry's disabled reason shows
            // in the status bar for 6000 ms, that is 6 seconds.
            if (!mainMenu_->Trigger(name)) statusBar()->showMessage(QString::fromStdString(mainMenu_->DisabledReason(name)), 6000);
            return true;
        };
    };
    TKeyPreview* k = keyPreview_;
    k->Bind(QKeyCombination(Qt::ControlModifier, Qt::Key_U), command(kUnits));
    k->Bind(QKeyCombination(Qt::ControlModifier, Qt::Key_O), command(kProgramSettings));
    // Ctrl+S runs the capture command, which has a key but no visible menu entry.
    k->Bind(QKeyCombination(Qt::ControlModifier, Qt::Key_S), command(kCapture));
    k->Bind(QKeyCombination(Qt::ControlModifier, Qt::Key_B), [this] {
        ToggleHeadBar();
        return true;
    });
    k->Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Tab), [this] {
        ToggleSideBar();
        return true;
    });
    // One Binding serves two keys, Ctrl+F and F11. With autoRepeat off, holding the key toggles
    // full screen once instead of flipping it back and forth.
    TKeyPreview::Binding full;
    full.autoRepeat = false;
    full.action = [this] {
        ToggleFullScreen();
        return true;
    };
    full.key = QKeyCombination(Qt::ControlModifier, Qt::Key_F);
    k->Bind(full);
    full.key = QKeyCombination(Qt::NoModifier, Qt::Key_F11);
    k->Bind(full);
    // The output window's Ctrl+R brings the main window to the front.
    TKeyPreview::Binding raise;
    raise.key = QKeyCombination(Qt::ControlModifier, Qt::Key_R);
    // anyWindow lets this binding fire while another window is active. The action returns false,
    // leaving the key unhandled, unless the output window is the active window.
    raise.anyWindow = true;
    raise.action = [this] {
        if (!RenderForm || QApplication::activeWindow() != RenderForm) return false;
        // The local Binding named raise hides the member function, so the call needs this->.
        this->raise();
        activateWindow();
        return true;
    };
    k->Bind(raise);
}

// Returns null before BuildTitleBar has created the group, and for an id that has no button.
QAbstractButton* TFrmMap::ViewTabButton(ViewTab tab) const { return viewTabs_ ? viewTabs_->button(int(tab)) : nullptr; }

// Geo shows imagery only, Lines shows lines only, Both shows both and None shows neither.
void TFrmMap::SelectViewTab(ViewTab tab) {
    // When called from code, this checks the button; after a user click the button is already
    // checked and nothing changes.
    if (QAbstractButton* b = ViewTabButton(tab); b && !b->isChecked()) b->setChecked(true);
    const bool imagery = tab == kViewGeo || tab == kViewBoth;
    const bool lines = tab == kViewLines || tab == kViewBoth;
    Renderer& r = MainRenderer();
    // Imagery: the tile manager exists only while imagery is shown (an offline start fetches none).
    if (imagery != r.ImageryEnabled) {
        r.ImageryEnabled = imagery;
        if (imagery && !options_.offline) StartBackgroundTiles();
        else if (!imagery) StopBackgroundTiles();
    }
    // Lines: rebuilt when they come back, freed when they go.
    if (lines != r.GeoLinesEnabled) MainGeoRenderer().SetLinesEnabled(lines);
    // RequestRedraw marks the renderer for drawing, and RedrawNow draws at once when there is a
    // drawing window.
    r.RequestRedraw();
    if (drawWindow_) drawWindow_->RedrawNow();
}

// ---- side bar, head bar, full screen --------------------------------------------------------

void TFrmMap::RefitRenderer() {
    // The layout is activated first so that panel sizes reflect the visibility change made just
    // before; FitViewportToPanel reads those sizes.
    if (QLayout* l = centralWidget() ? centralWidget()->layout() : nullptr) l->activate();
    // The GL context is current only around the viewport fit and the metrics update, and only when
    // a device exists and shutdown has not happened.
    if (drawWindow_ && MainRenderer().Device() && !shutdownDone_) {
        drawWindow_->makeCurrent();
        MainRenderer().FitViewportToPanel();
        MainRenderer().UpdateViewMetrics();
        drawWindow_->doneCurrent();
        drawWindow_->RedrawNow();
    }
    // pDrawPanel is the output window's panel in dual-monitor mode, so the text gives the map's
    // real size, for example "1920x1080".
    videoSizeText_ = std::to_string(pDrawPanel->width()) + "x" + std::to_string(pDrawPanel->height());
    QPointer<TFrmMap> self(this);
    // The limits are applied on the next pass of the event loop, after the relayout has settled;
    // the guarded pointer drops the call if the window is gone.
    QTimer::singleShot(0, this, [self] {
        if (self) self->ApplySizeLimits();
    });
}

void TFrmMap::ToggleHeadBar() {
    // One flag hides or shows HeadBar and HeaderC together.
    headBarHidden_ = !headBarHidden_;
    HeadBar->setVisible(!headBarHidden_);
    HeaderC->setVisible(!headBarHidden_);
    RefitRenderer();
}

void TFrmMap::ToggleSideBar() {
    // The new state comes from Panel1's current visibility rather than from a stored flag.
    const bool show = Panel1->isHidden();
    Panel1->setVisible(show);
    BarSpeedButton->setText(show ? kSideBarShown : kSideBarHidden);
    RefitRenderer();
}

void TFrmMap::ToggleFullScreen() {
    // The parts full screen hides, with whether each was shown before.
    QWidget* parts[] = {HeadBar, Panel1, HeaderC, BarSpeedButton, statusBar()};
    if (!fullScreen_) {
        // When maximized, the normal geometry is saved, so leaving full screen first restores the
        // unmaximized rectangle and then maximizes again.
        fsMaximized_ = isMaximized();
        fsPt = fsMaximized_ ? normalGeometry() : geometry();
        fsShown_.clear();
        for (QWidget* w : parts) {
            fsShown_.push_back(!w->isHidden());
            w->hide();
        }
        fullScreen_ = true;
        // The maximum is lifted first; otherwise a maximum set by ApplySizeLimits could keep the
        // window smaller than the screen.
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // The screen the window is on, not the first one.
        QScreen* s = screen();
        showFullScreen();
        if (s) setGeometry(s->geometry());
    } else {
        fullScreen_ = false;
        showNormal();
        setGeometry(fsPt);
        if (fsMaximized_) showMaximized();
        // A part with no saved entry is shown.
        for (size_t i = 0; i < std::size(parts); ++i) parts[i]->setVisible(i < fsShown_.size() ? fsShown_[i] : true);
    }
    RefitRenderer();
    // The vector glyphs are laid out again for the refitted viewport.
    RelayoutVectorField(MainRenderer());
}

// ---- size limits ----------------------------------------------------------------------------

void TFrmMap::ApplySizeLimits() {
    if (shutdownDone_) return;
    // In full screen only the fixed minimum applies, and there is no maximum.
    if (fullScreen_) {
        setMinimumSize(kMinWindowWidth, kMinWindowHeight);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        return;
    }
    QScreen* s = screen();
    // Without a screen, the screen size counts as unlimited.
    const QSize scr = s ? s->size() : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // WindowSizeLimits receives the window size, the drawing panel's size, the screen size, the
    // custom-maximum setting with its width and height, and whether the output window exists.
    const TWindowSizeLimits l =
        WindowSizeLimits({width(), height()}, {DrawPanel->width(), DrawPanel->height()}, {scr.width(), scr.height()},
                         Settings.CustomMaxWindowSize, {Settings.MaxWindowWidth, Settings.MaxWindowHeight},
                         RenderForm != nullptr);
    setMinimumSize(l.minimum.width, l.minimum.height);
    // A zero or negative maximum width or height means no maximum.
    if (l.maximum.width > 0 && l.maximum.height > 0) setMaximumSize(l.maximum.width, l.maximum.height);
    else setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void TFrmMap::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The limits follow the layout around the drawing panel once it settled.
    if (!sizeLimitsPending_) {
        sizeLimitsPending_ = true;
        QPointer<TFrmMap> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self) return;
            self->sizeLimitsPending_ = false;
            self->ApplySizeLimits();
        });
    }
}

// ---- dual-monitor output window ------------------------------------------------------------

void TFrmMap::SetupDualMonitor() {
    // Runs only when the DualMonitor setting is on and at least two screens exist.
    if (!Settings.DualMonitor) return;
    const std::vector<TScreenRect> screens = screensHook ? screensHook() : SystemScreens();
    if (screens.size() < 2) return;  // the post-show step says so
    // The returned index is used to read screens directly.
    const int n = ChooseOutputMonitor(screens, Settings.OutputMonitor);
    const TScreenRect& r = screens[size_t(n)];
    // The main window stays above other windows, including the output window.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The output window is a frameless top-level window owned by the main window and destroyed
    // with it.
    RenderForm = new QWidget(this, Qt::Window | Qt::FramelessWindowHint);
    RenderForm->setObjectName("RenderForm");
    RenderForm->setWindowTitle(kProgramCaption);
    auto* fl = new QVBoxLayout(RenderForm);
    fl->setContentsMargins(0, 0, 0, 0);
    RenderFormPanel = new QWidget(RenderForm);
    RenderFormPanel->setObjectName("RenderFormPanel");
    auto* pl = new QVBoxLayout(RenderFormPanel);
    pl->setContentsMargins(0, 0, 0, 0);
    fl->addWidget(RenderFormPanel);
    // The drawing window moves before it ever had a GL context: the first expose over there
    // creates the device.
    drawArea_->layout()->removeWidget(DrawPanel);
    DrawPanel->setParent(RenderFormPanel);
    pl->addWidget(DrawPanel);
    pDrawPanel = RenderFormPanel;
    // The output window covers the chosen monitor's whole rectangle.
    RenderForm->setGeometry(r.left, r.top, r.width, r.height);
    // The notice takes the space that the map left in the main window.
    dualNotice_ = new QLabel(kDualMonitorNotice, drawArea_);
    dualNotice_->setObjectName("DualMonitorNotice");
    dualNotice_->setAlignment(Qt::AlignCenter);
    dualNotice_->setWordWrap(true);
    dualNotice_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    drawArea_->layout()->addWidget(dualNotice_);
    // The main window keeps room for its controls without a map of its own.
    resize(960, 480);
    RenderForm->show();
}

// ---- status bar -----------------------------------------------------------------------------

void TFrmMap::ShowDownloadProgress() {
    DownloadEngine& e = Downloads();
    // The engine's HTTP and FTP work counters, its forced-HTTP setting and its status are copied
    // into a plain struct. DownloadProgressDisplay turns them into the gauge value, whether the
    // gauge shows text, and the status text.
    TDownloadProgressInput in;
    in.httpMax = e.HTTPWorkMax();
    in.httpCount = e.HTTPWorkCount();
    in.ftpMax = e.FTPWorkMax();
    in.ftpCount = e.FTPWorkCount();
    in.forceHTTP = e.Config().forceHTTP;
    in.engineStatus = e.DownloadStatus();
    const TDownloadProgressDisplay d = DownloadProgressDisplay(in);
    progressGauge->setValue(d.gauge);
    progressGauge->setTextVisible(d.gaugeText);
    // The layer index is read atomically. The status text changes only for a layer from 0 to
    // kLayerCount-1; otherwise only the gauge updates.
    const int layer = CurrentLayer.load(std::memory_order_acquire);
    if (layer >= 0 && layer < kLayerCount) SetStatusText(kStatusPanel, LoadOrchestrator().StatusBarText(layer, d.text));
}

// ---- diagnostics ----------------------------------------------------------------------------

void TFrmMap::ShowMessageBox(const std::string& title, const std::string& text) {
    if (messageHook) {
        messageHook(title, text);
        return;
    }
    // The box is not modal: open returns at once, and WA_DeleteOnClose frees the box when it
    // closes, so the caller never waits.
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool TFrmMap::Ask(const std::string& title, const std::string& question) {
    if (askHook) return askHook(title, question);
    // This box is modal, with No as the default button, so pressing Enter without choosing answers
    // no.
    return QMessageBox::question(this, QString::fromStdString(title), QString::fromStdString(question),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void TFrmMap::TestFtpThreadStatus() {
    const std::optional<TRangedWorkerStatus> s = Downloads().RangedWorkerStatus();
    // Nothing is shown when the engine reports no ranged worker.
    if (!s) return;
    // Each flag shows as "-1" when true and "0" when false.
    auto flag = [](bool b) { return std::string(b ? "-1" : "0"); };
    // Four non-modal boxes open at once: running, rangedFTP, connected and the milliseconds since
    // the last activity.
    ShowMessageBox("FTP download thread status", flag(s->running));
    ShowMessageBox("FTP download thread status", flag(s->rangedFTP));
    ShowMessageBox("FTP download thread status", flag(s->connected));
    ShowMessageBox("FTP download thread status", std::to_string(s->msSinceActivity));
}

void TFrmMap::ShowGribDebugOutput() {
    // Only the first layer's metadata is reported; the lines end with CR LF.
    const TGribMeta& meta = GribMetas[0];
    const std::string projPath = MeshFilePath(meta.projHash);
    std::string text = std::string("Equirectangular: ") + (meta.equirectangular ? "True" : "False") + "\r\n";
    text += "Projection path: " + projPath + "\r\n";
    text += std::string("Projection path exists: ") + (FileExists(projPath) ? "True" : "False") + "\r\n";
    text += "GRIB Metadata: \r\n";
    // The decoder writes its metadata into the load's own folder, removed with the job; the
    // last attempt's text is kept in memory.
    const std::string& last = LastLoadMetaText();
    if (!last.empty()) text += last;
    else text += GribMetaPath() + "  - file does not exist.";
    ShowTextViewer(text, "GRIB Debug output");
}

void TFrmMap::ViewProductManual() {
    // A copy already in the download folder opens with the desktop's default handler.
    const std::string path = DownloadDir() + kProductManualFile;
    if (FileExists(path)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
        return;
    }
    // The address from servers.dat when one is configured there.
    const std::string url = RemoteHosts.ManualURL.empty() ? std::string(kProductManualUrl) : RemoteHosts.ManualURL;
    // Otherwise the manual is downloaded to that same path, where a later call finds it once the
    // download has finished.
    TFrmDownloader::Get(this)->DownloadURL(url, path, "Product Manual");
}

// ---- palettes -------------------------------------------------------------------------------

void ReloadPalettesKeepingLayers(const std::function<void()>& load) {
    // Layers keep their palette across the reload: found again by name (the old entries are
    // retired, still allocated, so the pointers read here are valid).
    std::array<std::string, kLayerCount> names, defaults;
    // Null, or a palette not found in Palettes, gives an empty name, and the layer's palette is
    // then left alone after the reload.
    auto nameOf = [](const TColorPalette* p) {
        const int i = p ? Palettes.IndexOf(p) : -1;
        return i >= 0 ? Palettes[size_t(i)].name : std::string();
    };
    for (int k = 0; k < kLayerCount; ++k) {
        names[size_t(k)] = nameOf(GribMetas[size_t(k)].pPal);
        defaults[size_t(k)] = nameOf(GribMetas[size_t(k)].defaultPal);
    }
    // A caller can pass its own loading step; without one, LoadPalettes runs.
    if (load) load();
    else LoadPalettes();
    for (int k = 0; k < kLayerCount; ++k) {
        TGribMeta& meta = GribMetas[size_t(k)];
        if (!names[size_t(k)].empty()) {
            // A palette whose file went away falls back to the built-in one.
            TColorPalette* p = Palettes.FindTrimmedName(names[size_t(k)]);
            // Palettes[0] is the fallback.
            meta.pPal = p ? p : &Palettes[0].colorPalette;
        }
        // If the default palette's name is not found again, defaultPal is set to whatever
        // FindTrimmedName returns for it.
        if (!defaults[size_t(k)].empty()) meta.defaultPal = Palettes.FindTrimmedName(defaults[size_t(k)]);
        // Only layers that have frames and a palette are recoloured, with the loader's
        // forceScaling option.
        if (!GribFills[size_t(k)].frames.empty() && meta.pPal) AfterPaletteChange(k, LoaderOptions().forceScaling);
    }
}

void TFrmMap::RefreshPalettes() {
    ReloadPalettesKeepingLayers();
    // The colour-fill panels' palette menus list the palettes read now.
    for (TRasterBarPanel* p : rasterPanels_)
        if (p) p->Fill();
    // Errors collected while reading the palettes are shown in the text viewer, if there are any.
    if (!PaletteErrors.empty()) ShowTextViewer(PaletteErrors, kPaletteErrorsTitle);
    if (drawWindow_) drawWindow_->RedrawNow();
}

}  // namespace nimbrel
