#include "app/map.h"

#include "app/key_preview.h"
#include "app/window_metrics.h"

#include <unistd.h>

#include <algorithm>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBox>
#include <QToolButton>
#include <QUrl>
#include <clocale>
#include <filesystem>

#include "app/contour_bar_panel.h"
#include "app/data_selection_panel.h"
#include "app/export_panel.h"
#include "app/eliding_label.h"
#include "app/loop_controls.h"
#include "app/placefiles_window.h"
#include "geo/citylabels.h"
#include "geo/citylabels_draw.h"
#include "app/vector_panel.h"
#include "geo/background.h"
#include "geo/georender.h"
#include "geo/shapefiles.h"
#include "placefiles/layers.h"
#include "grib/loader.h"
#include "grib/decoder_pool.h"
#include "grib/contours.h"
#include "render/contourlayer.h"
#include "render/datalayer.h"
#include "render/overlays.h"
#include "render/probe.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"
#include "grib/grib.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib/units.h"
#include "render/upload.h"
#include "render/vectorglyphs.h"
#include "render/viewpoints.h"
#include "net/download.h"
#include "settings/settings.h"
#include "workflow/load_orchestration.h"
#include "workflow/loop_control.h"
#include "workflow/name_tables.h"
#include "workflow/product_list_model.h"

namespace nimbrel {

namespace {
std::function<void(const std::string&, OpenDataPathResult)> g_openObserver;

constexpr const char* kRibbonCaptions[] = {"Export", "Load Custom..", "1. Choose Model", "2. Choose Time",
                                           "3. Choose Product"};
constexpr int kStatusPanelWidths[kStatusPanelCount] = {100, 100, 90, 320, 95, 50};
constexpr int kSideBarWidth = 153;
constexpr int kRibbonHeight = 130;
}  // namespace

const char* RibbonPageCaption(RibbonPage page) { return kRibbonCaptions[static_cast<int>(page)]; }

void TFrmMap::SetOpenDataPathObserver(std::function<void(const std::string&, OpenDataPathResult)> observer) {
    g_openObserver = std::move(observer);
}

TFrmMap::TFrmMap(Options options, QWidget* parent) : QMainWindow(parent), options_(std::move(options)) {
    setWindowTitle("Nimbrel");
    setObjectName("FrmMap");
    BuildLayout();
    CreateTimers();
    FormCreate();
}

TFrmMap::~TFrmMap() {
    if (!shutdownDone_) FormClose();
    FormDestroy();
}

// ---- layout ---------------------------------------------------------------------------------

void TFrmMap::BuildLayout() {
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Title bar: commands at the left, the caption in the centre, the view buttons at the right.
    titleBar_ = new QWidget(central);
    titleBar_->setObjectName("TitleBar");
    auto* tl = new QHBoxLayout(titleBar_);
    tl->setContentsMargins(2, 1, 2, 1);
    tl->setSpacing(2);
    for (int z = 0; z < 3; ++z) {
        titleZones_[z] = new QHBoxLayout;
        titleZones_[z]->setSpacing(2);
    }
    tl->addLayout(titleZones_[0]);
    tl->addStretch(1);
    tl->addLayout(titleZones_[1]);
    tl->addStretch(1);
    tl->addLayout(titleZones_[2]);
    outer->addWidget(titleBar_);
    keyPreview_ = new TKeyPreview(this);

    // Ribbon: the data-selection workflow and the export page.
    HeaderC = new QTabWidget(central);
    HeaderC->setObjectName("HeaderC");
    HeaderC->setFixedHeight(kRibbonHeight);
    for (int i = 0; i < static_cast<int>(RibbonPage::Count); ++i) {
        auto* page = new QWidget(HeaderC);
        page->setObjectName(QString("RibbonPage%1").arg(i));
        auto* l = new QHBoxLayout(page);
        l->setContentsMargins(4, 4, 4, 4);
        ribbonPages_[i] = page;
        HeaderC->addTab(page, kRibbonCaptions[i]);
    }
    outer->addWidget(HeaderC);

    // Head bar: layer selection, loop controls and frame time.
    HeadBar = new QWidget(central);
    HeadBar->setObjectName("HeadBar");
    auto* rows = new QVBoxLayout(HeadBar);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    headRow_ = new QWidget(HeadBar);
    headRow_->setObjectName("HeadBarRow");
    auto* hl = new QHBoxLayout(headRow_);
    hl->setContentsMargins(2, 0, 2, 0);
    rows->addWidget(headRow_);
    outer->addWidget(HeadBar);

    // Body: side bar and drawing area.
    auto* body = new QWidget(central);
    body_ = body;
    body->setObjectName("Body");
    bodyLayout_ = new QHBoxLayout(body);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);

    Panel1 = new QWidget(body);
    Panel1->setObjectName("Panel1");
    Panel1->setFixedWidth(kSideBarWidth);
    auto* sl = new QVBoxLayout(Panel1);
    sl->setContentsMargins(2, 2, 2, 2);
    sl->addWidget(new QLabel("Probe value:", Panel1));
    pVal = new QLabel(Panel1);
    pVal->setObjectName("pVal");
    sl->addWidget(pVal);
    sFrameBar1 = new QToolBox(Panel1);
    sFrameBar1->setObjectName("sFrameBar1");
    sl->addWidget(sFrameBar1, 1);
    AddContourSection();

    drawArea_ = new QWidget(body);
    drawArea_->setObjectName("DrawArea");
    auto* dl = new QVBoxLayout(drawArea_);
    dl->setContentsMargins(0, 0, 0, 0);
    DrawPanel = CreateDrawPanel(drawArea_);
    dl->addWidget(DrawPanel);
    pDrawPanel = DrawPanel;

    bodyLayout_->addWidget(Panel1);
    bodyLayout_->addWidget(drawArea_, 1);
    outer->addWidget(body, 1);
    setCentralWidget(central);

    // Status bar: six panels, then the zoom buttons.
    QStatusBar* sb1 = statusBar();
    sb1->setObjectName("sb1");
    sb1->setSizeGripEnabled(true);
    sTrackBar3 = new QSlider(Qt::Horizontal, sb1);
    sTrackBar3->setObjectName("sTrackBar3");
    sTrackBar3->setRange(-50, 50);
    sTrackBar3->setValue(0);
    progressGauge = new QProgressBar(sb1);
    progressGauge->setObjectName("progressGauge");
    progressGauge->setRange(0, 100);
    progressGauge->setValue(0);
    progressGauge->setTextVisible(false);
    for (int i = 0; i < kStatusPanelCount; ++i) {
        QWidget* w;
        if (i == kTiltPanel) {
            w = sTrackBar3;
        } else if (i == kProgressPanel) {
            w = progressGauge;
        } else {
            auto* label = new ElidingLabel(sb1);
            label->setObjectName(QString("StatusPanel%1").arg(i));
            statusLabels_[i] = label;
            w = label;
        }
        // The status panel takes the room the others leave; what still does not fit ends in
        // "…" and is whole in the tool tip.
        if (i == kStatusPanel) w->setMinimumWidth(kStatusPanelWidths[i]);
        else w->setFixedWidth(kStatusPanelWidths[i]);
        sb1->addWidget(w, i == kStatusPanel ? 1 : 0);
    }
    statusLabels_[kStatusPanel]->SetFullText("Loader: Ready    Downloader: Ready");
    zoomIn = new QToolButton(sb1);
    zoomIn->setText("Zoom+");
    zoomOut = new QToolButton(sb1);
    zoomOut->setText("Zoom -");
    sb1->addPermanentWidget(zoomIn);
    sb1->addPermanentWidget(zoomOut);
    BuildTitleBar();
}

// The one place where the drawing panel is made: the renderer's GL window in a container.
QWidget* TFrmMap::CreateDrawPanel(QWidget* parent) {
    drawWindow_ = new DrawWindow(&MainRenderer());
    QWidget* panel = QWidget::createWindowContainer(drawWindow_, parent);
    panel->setObjectName("DrawPanel");
    panel->setMinimumSize(1, 1);
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    panel->setFocusPolicy(Qt::StrongFocus);
    return panel;
}

QWidget* TFrmMap::RibbonPageWidget(RibbonPage page) const { return ribbonPages_[static_cast<int>(page)]; }

void TFrmMap::ShowRibbonPage(RibbonPage page) { HeaderC->setCurrentIndex(static_cast<int>(page)); }

void TFrmMap::SetStatusText(StatusPanel panel, const std::string& text) {
    if (ElidingLabel* l = statusLabels_[panel]) l->SetFullText(QString::fromStdString(text));
}

std::string TFrmMap::StatusText(StatusPanel panel) const {
    ElidingLabel* l = statusLabels_[panel];
    return l ? l->FullText().toStdString() : std::string();
}

void TFrmMap::PlaceSideBar(bool right) {
    // The side bar button stays between the side bar and the map.
    bodyLayout_->removeWidget(Panel1);
    if (BarSpeedButton) bodyLayout_->removeWidget(BarSpeedButton);
    const int at = right ? bodyLayout_->indexOf(drawArea_) + 1 : 0;
    bodyLayout_->insertWidget(at, Panel1);
    if (BarSpeedButton) bodyLayout_->insertWidget(right ? at : 1, BarSpeedButton);
}

void TFrmMap::SizeToDrawPanel(int width, int height) {
    // Let the layout settle around a drawing panel of exactly that size, then release it.
    const QSize oldMin = DrawPanel->minimumSize();
    DrawPanel->setMinimumSize(width, height);
    centralWidget()->layout()->activate();
    layout()->activate();
    resize(sizeHint());
    DrawPanel->setMinimumSize(oldMin);
    layout()->activate();
    const QSize got = DrawPanel->size();
    if (got.isValid() && !got.isEmpty()) resize(size() + QSize(width - got.width(), height - got.height()));
}

// ---- timers ---------------------------------------------------------------------------------

void TFrmMap::CreateTimers() {
    auto make = [this](const char* name, int ms, bool singleShot) {
        auto* t = new QTimer(this);
        t->setObjectName(name);
        t->setInterval(ms);
        t->setSingleShot(singleShot);
        return t;
    };
    RenderTimer = make("RenderTimer", 10, false);
    memUpdate = make("memUpdate", 2000, false);
    loadTimer = make("loadTimer", 10, false);
    placefileTimer = make("placefileTimer", 500, false);
    tWatch = make("tWatch", 100, false);
    fWatch = make("fWatch", 200, false);
    s2Timer = make("s2Timer", 1, true);
    s22 = make("s22", 1, true);
    pxsRecomp = make("pxsRecomp", 50, false);
    mappingTimer = make("mappingTimer", 400, false);

    // Draws a frame when the renderer is initialised and something changed.
    connect(RenderTimer, &QTimer::timeout, this, [this] {
        if (drawWindow_) drawWindow_->RenderTimerTick();
    });
    connect(memUpdate, &QTimer::timeout, this, &TFrmMap::MemUpdateTick);
    connect(loadTimer, &QTimer::timeout, this, &TFrmMap::PostShow);
    connect(placefileTimer, &QTimer::timeout, this, &TFrmMap::PlacefileTick);
    connect(tWatch, &QTimer::timeout, this, &TFrmMap::TWatchTick);
    // fWatch dispatches pending frame loads; s2Timer / s22 (the hours of the selected run) are
    // connected by the time selection, which enables them.
    connect(fWatch, &QTimer::timeout, this, [] { LoadOrchestrator().DispatchTick(); });
    connect(pxsRecomp, &QTimer::timeout, this, &TFrmMap::PxsRecompTick);
    connect(mappingTimer, &QTimer::timeout, this, &TFrmMap::MappingTick);
}

void TFrmMap::MemUpdateTick() {
    // The device's available texture memory follows the working set once the device reports it.
    int64_t texture = -1;
    if (drawWindow_ && MainRenderer().Device() && !shutdownDone_ && drawWindow_->isExposed()) {
        drawWindow_->makeCurrent();
        texture = MainRenderer().Device()->AvailableTextureMemory();
        drawWindow_->doneCurrent();
    }
    SetStatusText(kMemoryPanel, MemoryStatusText(ResidentMemoryBytes(), texture));
}

void TFrmMap::PlacefileTick() {
    if (firstPlacefileTick_) {
        firstPlacefileTick_ = false;
        placefileTimer->stop();
        // The placefile cache starts empty every run; it is cleared before the start-up loads
        // (with "Load automatically on startup") write into it.
        PlacefileFirstTick(Settings.AutoLoadPlacefiles);
    }
    // Layers whose refresh period has passed load again; the timer stays on only while a
    // layer refreshes or loads (an installed load turns it on again).
    if (!PlacefileRefreshTick(NowUtc())) placefileTimer->stop();
}

void TFrmMap::TWatchTick() {
    // The finished loader is freed and the next decode started, then finished frame data
    // goes to the device (with the drawing window's GL context current) and the current
    // layer's status is shown.
    // Freeing a finished loader may release device objects: the GL context is current for both.
    TLoadOrchestrator& orch = LoadOrchestrator();
    const bool gl = drawWindow_ && MainRenderer().Device() && !shutdownDone_;
    if (gl) drawWindow_->makeCurrent();
    orch.UploadTick();
    if (gl) {
        UploadLayers(false, -1);
        drawWindow_->doneCurrent();
        // A frame is drawn only when what a layer shows changed (an installed frame, an upload,
        // a cleared layer): a map that shows fields and has nothing new draws nothing.
        bool changed = false;
        for (int k = 0; k < kLayerCount; ++k) {
            const uint64_t v = LayerVersion(k);
            if (v != drawnLayerVersions_[size_t(k)]) {
                drawnLayerVersions_[size_t(k)] = v;
                changed = true;
            }
        }
        if (changed) {
            drawWindow_->RedrawNow();
            ++uploadRedraws_;
        }
    }
    ShowDownloadProgress();
}

void TFrmMap::PxsRecompTick() {
    // Contour settings that feed the contour shader's tokens rebuild it on the second tick, once
    // a burst of changes has settled (a resized panel rebuilds it with the next frame).
    if (++pxsTicks_ >= 2) {
        pxsTicks_ = 0;
        pxsRecomp->stop();
        if (drawWindow_ && MainRenderer().Device() && !shutdownDone_) {
            drawWindow_->makeCurrent();
            CompileContourShader(MainRenderer());
            drawWindow_->doneCurrent();
            drawWindow_->RedrawNow();
        }
    }
}

void TFrmMap::AddSideBarSection(QWidget* panel, const char* caption) { InsertSideBarSection(-1, panel, caption); }

void TFrmMap::InsertSideBarSection(int index, QWidget* panel, const char* caption) {
    // Each section scrolls up and down only (the side bar is narrow), so the side bar never
    // makes the drawing panel taller than asked.
    auto* scroll = new QScrollArea(sFrameBar1);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(panel);
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    scroll->setMinimumHeight(0);
    sFrameBar1->insertItem(index, scroll, caption);
}

void TFrmMap::AddContourSection() {
    auto* panel = new TContourBarPanel(sFrameBar1);
    AddSideBarSection(panel, "Contour Layer -");
    // Band textures are device objects: the set-up runs with the drawing window's context.
    panel->setupContours = [this](int mode, bool fixedCount, int count, bool custom) {
        const bool gl = drawWindow_ && MainRenderer().Device() && !shutdownDone_;
        if (gl) drawWindow_->makeCurrent();
        SetupContours(mode, fixedCount, count, custom);
        if (gl) drawWindow_->doneCurrent();
    };
    panel->recompileShader = [this] {
        if (!pxsRecomp) return;
        pxsTicks_ = 0;
        pxsRecomp->start();
    };
    panel->redraw = [this] {
        if (drawWindow_) drawWindow_->RedrawNow();
    };
}


void TFrmMap::RequestMappingUpdate(bool immediate) {
    mappingTimer->setInterval(immediate ? 1 : 400);
    mappingTimer->start();
}

void TFrmMap::MappingTick() {
    // Interval 1: full rebuild of the geographic line tiles, else an update for the view.
    const bool full = mappingTimer->interval() == 1;
    mappingTimer->setInterval(400);
    mappingTimer->stop();
    if (shutdownDone_) return;
    if (full)
        MainGeoRenderer().RestartGeoRenderer();
    else
        MainGeoRenderer().UpdateGeoTiles();
}

// ---- start-up -------------------------------------------------------------------------------

void TFrmMap::FormCreate() {
    // 1. The registry flag "run" has no counterpart here (nothing reads it).
    // 2. Numbers are written and read with "." whatever the locale; the program folder is the
    //    current folder. The date formats are the constants of common/oledate.h.
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
    const std::string programDir = options_.programDir.empty() ? ExecutableDir() : IncludeTrailingSlash(options_.programDir);
    if (::chdir(programDir.c_str()) != 0) {
        // Shipped tables are found through ProgramDir(), not through the current folder.
    }
    // 3. Folders: the background cache with its parents, "Nimbrel/", DataDir, DownloadDir.
    PrepareStartupPaths(programDir);
    // 4. Settings, and the server names the download engine uses.
    LoadSettings();
    LoadRemoteHosts();
    ApplyNetworkSettings();
    ApplyRenderSettings();
    // Warm decoders for frame loads (started on first use).
    EnableDecoderPool(DecoderPoolSize(RemoteHosts.DecoderProcesses));
    // 5. Model catalogue (read by the model page at step 22), the five name tables, the basic
    //    product list (shipped; copied into the data folder when missing); city labels.
    NameTables::Global().Load(ProgramDir());
    EnsureBasicList(ProgramDir(), DataDir());
    EnsureCityLabels(ProgramDir(), DataDir());
    const bool cityLabelsRead = LoadCityLabels();
    // The data-selection pages fill the ribbon (their lists live in the data folder).
    dataSelection_ = new TDataSelection(this);
    // 16. The loop: its commands with the load orchestration, and its controls in the head bar
    //     under the layer selection (frame time from the settings).
    LoopControl().Wire();
    loopControls_ = new TLoopControls(LoopControl(), RenderTimer, HeadBar);
    static_cast<QBoxLayout*>(HeadBar->layout())->addWidget(loopControls_);
    {
        QPointer<TDataSelection> sel(dataSelection_);
        Animation().hooks.selectedHourChanged = [sel](int frame) {
            if (sel) sel->ShowFrameHour(frame);
        };
        // A loaded frame of a model without inventories (or of a whole-run file) is shown.
        LoaderOptions().setCurrentFrame = [](int frame) { Animation().ShowLoopPosition(frame, 0); };
    }
    // 6. Time and coordinate arithmetic is double precision on this platform: nothing to set.
    // 7. Derived-product scan list. 8. Shapefile list.
    // 9. Maximised or normal: applied when the window is shown (ShowMainWindow).
    // 10. Unit table (copied from the installation into the data folder when missing).
    LoadUnitTable();
    // 11. The decoder is installed beside the viewer; nothing is copied.
    // 12. View mode from "Load program in 3D Mode" (the camera itself is set by InitRenderer).
    MainRenderer().Globe3D = Settings.Start3D;
    // 14. Viewpoints (the shipped list is copied into the data folder when missing).
    InstallDefaultViewpoints(ProgramDir());
    LoadViewpoints(true);
    // 13. Favorites. 15. Custom data sources and the "Load Custom.." list.
    // 16. Frame time and loop timing, "Rollover Probe" and "Extrema Markers" from the settings.
    AddReadingControls();
    // 17. The start page.
    ShowRibbonPage(RibbonPage::ChooseModel);
    // 18. Vector lists; the download progress counters start idle (-1).
    // 19. Drawing panel (the dual-monitor output window brings its own) and its input handlers.
    pDrawPanel = DrawPanel;
    InstallMapInteraction();
    SetupDualMonitor();
    // 20. InitRenderer runs when the drawing window gets its GL context (first expose).
    // 21. The built-in palette, then the palette folder.
    InitBuiltInPalette();
    LoadPalettes();
    InstallPaletteServices();
    // The data layers draw through the renderer's hooks (installed once per process).
    static bool dataLayersInstalled = false;
    if (!dataLayersInstalled) {
        dataLayersInstalled = true;
        InstallDataLayers(MainRenderer());
        InstallVectorGlyphs(MainRenderer());
        InstallPlacefileHooks(MainRenderer());
        InstallOverlays(MainRenderer());
        InstallProbe(MainRenderer());
        // Shapefile layers: the default list is queued when the device is first made.
        auto prevCreate = MainRenderer().hooks.createDeviceResources;
        MainRenderer().hooks.createDeviceResources = [prevCreate](bool firstTime) {
            if (prevCreate) prevCreate(firstTime);
            if (firstTime) QueueDefaultShapefiles();
        };
    }
    // The line tiles: no automatic rebuild while a mapping tick is pending; a tile shader that
    // does not compile shows the compiler's text.
    QPointer<TFrmMap> self(this);
    MainGeoRenderer().mappingPending = [self] { return self && self->mappingTimer->isActive(); };
    MainGeoRenderer().shaderError = [self](const std::string& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, "Nimbrel", QString::fromStdString(text), QMessageBox::Ok, self);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    // The shapefile loader asks for a rebuild of the line tiles when it has loaded its queue.
    SetShapefileLoadedHandler([self](bool immediate) {
        if (self && !self->shutdownDone_) self->RequestMappingUpdate(immediate);
    });
    // 13, 15, 22. Favorites, custom data sources, the catalogue tree with its first model and
    //    that model's run listing (not requested in an offline start).
    dataSelection_->Start(!options_.offline);
    // 23. Listing maximum age (2 minutes, NetConfigFromSettings).
    // 24. The four data layers start empty.
    for (int layer = 0; layer < kLayerCount; ++layer) ClearLayer(layer);
    // 25. Background tile manager; geographic lines and imagery on.
    MainRenderer().GeoLinesEnabled = true;
    MainRenderer().ImageryEnabled = true;
    // An offline start fetches nothing, imagery tiles included.
    if (!options_.offline) StartBackgroundTiles();
    // 26. One memory tick (memUpdate and RenderTimer run from the start).
    MemUpdateTick();
    memUpdate->start();
    RenderTimer->start();
    // 27. Side bar sections: "Fill Overlay -" opened and closed, then "Color Fill Layer - ".
    AddVectorPanels();
    AddRasterSections();
    // 28. The post-show step runs one tick after start.
    loadTimer->start();
    // 29. Placefile list; the first placefile tick is pending. Every installed load re-arms the
    //    refresh timer: a layer's period is known only once it is parsed.
    LoadPlacefileList();
    SetPlacefileInstalledHandler([self](int) {
        if (self && !self->shutdownDone_ && !self->firstPlacefileTick_) self->placefileTimer->start();
        if (TFrmPlacefiles* m = TFrmPlacefiles::Existing()) m->WatchLoads();
    });
    TFrmPlacefiles::enablePlacefileTimer = [self] {
        if (self && !self->shutdownDone_ && !self->firstPlacefileTick_) self->placefileTimer->start();
    };
    if (auto* page = RibbonPageWidget(RibbonPage::LoadCustom); page && page->layout()) {
        auto* manager = new QToolButton(page);
        manager->setObjectName("placefileManagerButton");
        manager->setText("Placefile Manager...");
        page->layout()->addWidget(manager);
        connect(manager, &QToolButton::clicked, this, [this] { TFrmPlacefiles::Show(this); });
    }
    if (auto* page = RibbonPageWidget(RibbonPage::Export); page && page->layout()) {
        exportPanel_ = new TExportPanel(this, page);
        page->layout()->addWidget(exportPanel_);
    }
    firstPlacefileTick_ = true;
    placefileTimer->start();
    // 30. City label thread, when labels were read.
    if (cityLabelsRead) MainCityLabels().StartWorker(CityLabels());
    // 31. Loop tool bar place; side bar right or left.
    PlaceSideBar(Settings.LayerPanelRight);
    // 32. Window size from "Default display screen size" unless maximised.
    if (!Settings.LaunchMaximized && !RenderForm) SizeToDrawPanel(Settings.DisplayWidth, Settings.DisplayHeight);
    // 33. Video size label.
    videoSizeText_ = std::to_string(pDrawPanel->width()) + "x" + std::to_string(pDrawPanel->height());
}

void TFrmMap::AddVectorPanels() {
    QPointer<TFrmMap> self(this);
    TVectorPanelHooks hooks;
    hooks.redraw = [self] {
        if (self && self->drawWindow_) self->drawWindow_->RedrawNow();
    };
    hooks.relayout = [self] {
        if (!self) return;
        RelayoutVectorField(MainRenderer());
        if (self->drawWindow_) self->drawWindow_->RedrawNow();
    };
    auto addSection = [this](QWidget* panel, const char* caption) { AddSideBarSection(panel, caption); };
    // The side bar takes the height the drawing panel leaves it, whatever its sections hold.
    sFrameBar1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    vectorPanel_ = new TVectorBarPanel(hooks);
    addSection(vectorPanel_, TVectorBarPanel::kCaption);
    miscPanel_ = new TMiscSettingsPanel(pxsRecomp, hooks);
    addSection(miscPanel_, TMiscSettingsPanel::kCaption);
    // A loaded vector layer may change the style (speed only) and the styles on offer.
    auto prevField = UploadServices().vectorField;
    UploadServices().vectorField = [self, prevField](int layer) {
        if (prevField) prevField(layer);
        if (self && self->vectorPanel_) self->vectorPanel_->RefreshFromSettings();
    };
}

void TFrmMap::ApplyRenderSettings() {
    RenderOptions& o = MainRenderer().options;
    o.backgroundColor = Settings.MapBackgroundColor & 0xFFFFFFu;
    o.drawStars = Settings.StarField3D;
    o.hideLegends = Settings.HideMapLegends;
    o.timestampsOnTop = Settings.TimestampsOnTop;
    TGeoRenderer::Options& g = MainGeoRenderer().options;
    g.fadeIn = Settings.FadeInGISTiles;
    g.lineSmoothness = Settings.LineSmoothness;
    g.resolutionAdjust = Settings.ResolutionAdjust;
    g.oceanStencil = Settings.OceanStencil;
    g.alwaysRasterizeWithStencil = Settings.AlwaysRasterizeWithStencil;
    g.switches = GeoLayerSwitchesFromSettings();
    MainCityLabels().ApplyStyle(CityLabelStyleFromSettings(Settings));
}

namespace {
// The main window's size, position and state from the last run, beside the settings.
std::string WindowPlacementFile() { return DataDir() + "window.dat"; }
}  // namespace

void TFrmMap::SaveWindowPlacement() {
    // "x y width height maximized": the window's position and the size of its inside (the normal
    // size while maximised). Written only when it changed: a start and close leave files alone.
    const QRect normal = isMaximized() ? normalGeometry() : QRect(pos(), size());
    const std::string text = std::to_string(normal.x()) + " " + std::to_string(normal.y()) + " " +
                             std::to_string(normal.width()) + " " + std::to_string(normal.height()) + " " +
                             (isMaximized() ? "1" : "0");
    std::string old;
    if (ReadFileText(WindowPlacementFile(), old) && Trim(old) == text) return;
    WriteFileAtomic(WindowPlacementFile(), text);
}

bool TFrmMap::RestoreWindowPlacement(bool* maximized) {
    std::string text;
    if (!ReadFileText(WindowPlacementFile(), text)) return false;
    const TExplodeArray f = Explode(" ", Trim(text));
    int v[5] = {};
    if (f.size() != 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        auto n = ParseInt(f[i]);
        if (!n) return false;
        v[i] = int(std::clamp<int64_t>(*n, -100000, 100000));
    }
    // A size the screen cannot hold, or a place off every screen, is not restored.
    const QSize size(v[2], v[3]);
    if (size.width() < 200 || size.height() < 150 || size.width() > 20000 || size.height() > 20000) return false;
    if (!QGuiApplication::screenAt(QPoint(v[0] + 40, v[1] + 20))) return false;
    resize(size);
    move(v[0], v[1]);
    *maximized = v[4] != 0;
    return true;
}

void TFrmMap::ShowMainWindow() {
    // Where the user left the window last time; the first run follows the settings.
    bool maximized = false;
    if (RestoreWindowPlacement(&maximized)) {
        if (maximized) showMaximized();
        else show();
    } else if (Settings.LaunchMaximized) {
        showMaximized();
    } else {
        show();
    }
}

void TFrmMap::PostShow() {
    // 1. Side bar repaint; the camera flies to the saved default view (viewpoints).
    Panel1->update();
    FlyToViewpoint(MainRenderer(), 0, 1000);
    // 2. Dropped files are accepted from now on.
    setAcceptDrops(true);
    // 3. Command-line files, in order.
    for (const auto& f : options_.files) OpenDataPath(f);
    // 4. Once only.
    loadTimer->stop();
    // 5. Palette errors.
    if (!PaletteErrors.empty()) ShowTextViewer(PaletteErrors, "Color Palette Loading Errors");
    // 6. Final layout: loop tool bar place, ribbon heights for the enlarged lists.
    // 7. Video size label from the drawing panel.
    videoSizeText_ = std::to_string(pDrawPanel->width()) + "x" + std::to_string(pDrawPanel->height());
    if (exportPanel_) exportPanel_->UpdateVideoSize();
    // 8. Internet connection test.
    if (!options_.offline) StartInternetTest();
    // 9. Dual monitor mode needs two monitors.
    if (Settings.DualMonitor && (screensHook ? screensHook().size() : size_t(QGuiApplication::screens().size())) < 2) {
        auto* box = new QMessageBox(QMessageBox::Warning, "Nimbrel", kDualMonitorErrorMessage, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    postShowDone_ = true;
    emit postShowFinished();
    if (options_.quitAfterShowMs >= 0) QTimer::singleShot(options_.quitAfterShowMs, this, &QWidget::close);
}

void TFrmMap::StartInternetTest() {
    QPointer<TFrmMap> self(this);
    internetTest_ = std::make_unique<THTTPTestThread>(RemoteHosts.NOMADSServer, 3000, [self](bool connected) {
        if (connected || !self || self->shutdownDone_) return;
        auto* box = new QMessageBox(QMessageBox::Warning, "Nimbrel", kNoInternetMessage, QMessageBox::Ok, self);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

// ---- opened and dropped files ---------------------------------------------------------------

void TFrmMap::OpenDataPath(const std::string& path) {
    DataPathHooks hooks = pathHooks_;
    if (!hooks.validate) {
        hooks.validate = [this](const std::string& p) {
            if (ValidateGribFile(p)) return true;
            tWatch->start();  // shows the failure stored in the current layer's status
            return false;
        };
    }
    if (!hooks.isCustomSource) hooks.isCustomSource = [this](const std::string& p) { return dataSelection_->IsCustomSource(p); };
    if (!hooks.offerAsCustomSource)
        hooks.offerAsCustomSource = [this](const std::string& p) { dataSelection_->OfferAsCustomSource(p); };
    if (!hooks.showMessage) {
        hooks.showMessage = [this](const std::string& text) {
            QMessageBox::warning(this, "Nimbrel", QString::fromStdString(text));
        };
    }
    if (!hooks.selectCustomSource) {
        hooks.selectCustomSource = [this](const std::string& name) { dataSelection_->SelectCustomSource(name); };
    }
    OpenDataPathResult r = OpenDataPathWith(path, hooks);
    if (g_openObserver) g_openObserver(path, r);
}

void TFrmMap::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TFrmMap::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) OpenDataPath(url.toLocalFile().toStdString());
    event->acceptProposedAction();
}

// ---- shutdown -------------------------------------------------------------------------------

void TFrmMap::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
    QCoreApplication::quit();
}

void TFrmMap::FormClose() {
    if (shutdownDone_) return;
    shutdownDone_ = true;
    // Each step runs even when an earlier one fails; the application always terminates.
    auto step = [](const std::function<void()>& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    // 1. A running video capture ends first.
    step([this] {
        if (exportPanel_) exportPanel_->EndCapture(nullptr, true);
    });
    // 2. Polygon tessellator; geographic line renderer; the shapefile loader.
    step([] {
        MainGeoRenderer().StopGeoRenderer();
        MainGeoRenderer().mappingPending = nullptr;
        MainGeoRenderer().shaderError = nullptr;
        StopShapefileLoader();
        SetShapefileLoadedHandler(nullptr);
    });
    // 3. Hide (the window's place is kept for the next run); the renderer stops drawing.
    step([this] {
        if (isVisible()) SaveWindowPlacement();
        hide();
        MainRenderer().RenderShutdown = true;
        RenderTimer->stop();
    });
    // 4. Background tile manager.
    step([] { StopBackgroundTiles(); });
    // 5. Workers, each stopped, waited for and freed, before the device and the layer tables
    //    go: the download workers with the FTP listing worker and the loader dispatcher, the
    //    GRIB loader (its decoder killed), the inventory indexer, the city label thread; and
    //    the internet test.
    step([] { Downloads().Shutdown(); });
    step([] { StopLoader(); });
    step([this] { dataSelection_->Shutdown(); });
    step([] { EnableDecoderPool(-1); });
    step([this] { internetTest_.reset(); });
    step([] { MainCityLabels().StopWorker(); });
    // 6. Graphics device (its GL context made current for the release).
    step([this] {
        Renderer& r = MainRenderer();
        if (!drawWindow_ || r.Surface() != drawWindow_) return;
        // Also when the device could not be made: the renderer forgets this window.
        const bool withDevice = r.Device() != nullptr;
        if (withDevice) drawWindow_->makeCurrent();
        r.Shutdown();
        if (withDevice) drawWindow_->doneCurrent();
    });
    // 7. Placefile layers: every loader is abandoned (its transfer aborted) and joined first. The
    //    device is gone by now, so their device objects are only forgotten.
    step([] { ShutdownPlacefiles(nullptr); });
    // 8. Every timer stops; the caller ends the event loop.
    for (QTimer* t : {RenderTimer, memUpdate, loadTimer, placefileTimer, tWatch, fWatch, s2Timer, s22, pxsRecomp, mappingTimer})
        t->stop();
}

void TFrmMap::FormDestroy() { setAcceptDrops(false); }

}  // namespace nimbrel
