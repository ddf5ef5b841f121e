#pragma once
// The main window: ribbon, head bar, side bar, drawing panel and status bar; the start-up
// stages, the timers of the main loop, opened and dropped files, and the shutdown order.
#include <QMainWindow>
#include <QRect>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QSlider;
class QTabWidget;
class QTimer;
class QToolBox;
class QToolButton;
class QBoxLayout;
class QButtonGroup;
class QAbstractButton;

namespace nimbrel {

class DrawWindow;
class ElidingLabel;
class TDataSelection;
class TLoopControls;
class TVectorBarPanel;
class TExportPanel;
class TFrmMap;
void SetDrawPanelSize(TFrmMap& map, int width, int height);
class TMiscSettingsPanel;
class TKeyPreview;
class TDrawPanelActionWrapper;
class TOrderPanel;
class TPresetViewsPanel;
class TRasterBarPanel;
class TMainMenu;
struct TScreenRect;

// The three parts of the title bar at the top of the window, left to right.
enum class TitleBarZone : int { Left = 0, Centre, Right };

// The ribbon pages, in tab order.
enum class RibbonPage : int { Export = 0, LoadCustom, ChooseModel, ChooseTime, ChooseProduct, Count };
// Their captions.
const char* RibbonPageCaption(RibbonPage page);

// Status bar panels, in order.
enum StatusPanel : int {
    kTiltPanel = 0,      // the tilt slider
    kProgressPanel = 1,  // the download progress gauge
    kMemoryPanel = 2,    // memory text
    kStatusPanel = 3,    // loader and downloader status
    kPointerPanel = 4,   // pointer position
    kSparePanel = 5,
    kStatusPanelCount = 6
};

class TFrmMap : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        std::vector<std::string> files;  // opened in order by the post-show step
        bool offline = false;            // skip the internet test
        int quitAfterShowMs = -1;        // >= 0: close this long after the post-show step
        std::string programDir;          // shipped tables; empty: the executable's folder (tests set it)
    };

    explicit TFrmMap(Options options, QWidget* parent = nullptr);
    ~TFrmMap() override;

    // Opens a file named on the command line, dropped, or chosen with "GRIB File...".
    void OpenDataPath(const std::string& path);
    // Where the custom data sources and their window plug in (the decoder check is preset).
    DataPathHooks& PathHooks() { return pathHooks_; }
    // Test seam: sees every OpenDataPath call with its result, in call order.
    static void SetOpenDataPathObserver(std::function<void(const std::string&, OpenDataPathResult)> observer);

    // ---- layout (the places other parts of the program fill)
    // The title bar above the ribbon; each zone is a horizontal row that commands add to
    // (the centre zone is centred between the other two).
    QWidget* TitleBar() const { return titleBar_; }
    QBoxLayout* TitleBarLayout(TitleBarZone zone) const { return titleZones_[static_cast<int>(zone)]; }
    // The key preview of the main window (keys that move the map and run commands).
    TKeyPreview* KeyPreview() const { return keyPreview_; }
    QTabWidget* Ribbon() const { return HeaderC; }
    QWidget* RibbonPageWidget(RibbonPage page) const;
    void ShowRibbonPage(RibbonPage page);
    // The head bar's first row (layer selection and "Clear data:"); the loop controls are the
    // second row, under it.
    QWidget* HeadBarWidget() const { return headRow_; }
    TLoopControls* LoopControlsWidget() const { return loopControls_; }
    QToolBox* SideBarSections() const { return sFrameBar1; }
    QLabel* ProbeValueLabel() const { return pVal; }
    // The probe read-out for a pointer at (x, y) of the drawing panel: pVal shows the current
    // layer's value there ("N/A" off the data) and the bubble follows.
    void UpdateProbeReadout(int x, int y);
    QCheckBox* ExtremaMarkersBox() const { return extremaBox_; }
    QCheckBox* RolloverProbeBox() const { return rolloverBox_; }
    // The colour-fill side panels of slot 0 and slot 3 (nullptr for other slots).
    TRasterBarPanel* RasterPanel(int layer) const { return layer == 0 ? rasterPanels_[0] : layer == 3 ? rasterPanels_[1] : nullptr; }
    // The widget the renderer draws in (pDrawPanel).
    QWidget* DrawPanelWidget() const { return pDrawPanel; }
    // The side bar and the map below the ribbon (hidden while the lists are enlarged).
    QWidget* BodyWidget() const { return body_; }
    // The renderer's GL window inside the drawing panel.
    DrawWindow* DrawingWindow() const { return drawWindow_; }
    // The data-selection pages of the ribbon (model, custom sources, time, product).
    TDataSelection* DataSelection() const { return dataSelection_; }
    // The side bar sections of the vector layer.
    TVectorBarPanel* VectorPanel() const { return vectorPanel_; }
    // The export page (image capture, video size).
    TExportPanel* ExportPanel() const { return exportPanel_; }
    TMiscSettingsPanel* MiscSettingsPanel() const { return miscPanel_; }
    void SetStatusText(StatusPanel panel, const std::string& text);
    std::string StatusText(StatusPanel panel) const;
    QSlider* TiltSlider() const { return sTrackBar3; }
    QProgressBar* ProgressGauge() const { return progressGauge; }
    QToolButton* ZoomInButton() const { return zoomIn; }
    QToolButton* ZoomOutButton() const { return zoomOut; }
    // The drawing panel's mouse, wheel, key, zoom, tilt and view-mode handlers.
    TDrawPanelActionWrapper* DrawPanelActions() const { return drawPanelActions_; }
    TOrderPanel* OrderPanel() const { return orderPanel_; }
    TPresetViewsPanel* PresetViewsPanel() const { return presetViewsPanel_; }
    // The drawing panel's size as width + "x" + height (the video size label of the export page).
    std::string VideoSizeText() const { return videoSizeText_; }

    // ---- timers of the main loop (UI thread)
    QTimer* RenderTimer = nullptr;
    QTimer* memUpdate = nullptr;
    QTimer* loadTimer = nullptr;
    QTimer* placefileTimer = nullptr;
    QTimer* tWatch = nullptr;
    QTimer* fWatch = nullptr;
    QTimer* s2Timer = nullptr;
    QTimer* s22 = nullptr;
    QTimer* pxsRecomp = nullptr;
    QTimer* mappingTimer = nullptr;

    // Requests a geographic line tile rebuild: immediate = full rebuild at the next tick (1 ms).
    void RequestMappingUpdate(bool immediate);

    // Shows the window maximised or normal as "Launch maximized" says.
    void ShowMainWindow();
    // The window's size, position and state, kept in the data folder between runs.
    void SaveWindowPlacement();
    bool RestoreWindowPlacement(bool* maximized);

    bool PostShowDone() const { return postShowDone_; }
    bool ShutdownDone() const { return shutdownDone_; }
    // Frames the upload tick drew because what the layers show changed.
    uint64_t UploadRedraws() const { return uploadRedraws_; }

    // ---- window commands: the menu, the keys, the view tabs, full screen, the output window
    // The "Menu" of the title bar (entries enabled or disabled with the reason).
    TMainMenu* MainMenu() const { return mainMenu_; }
    QToolButton* MenuButton() const { return menuButton_; }
    // The view tabs "Geo", "Lines", "Both", "None".
    enum ViewTab : int { kViewGeo = 0, kViewLines, kViewBoth, kViewNone };
    QAbstractButton* ViewTabButton(ViewTab tab) const;
    void SelectViewTab(ViewTab tab);
    QToolButton* SideBarButton() const { return BarSpeedButton; }
    // Ctrl+B: head bar and ribbon; Tab (and the side bar button): the side bar.
    void ToggleHeadBar();
    void ToggleSideBar();
    // Ctrl+F, F11.
    void ToggleFullScreen();
    bool FullScreenActive() const { return fullScreen_; }
    // "Refresh color palettes from directory".
    void RefreshPalettes();
    // The window's minimum and maximum size from the settings and the screen.
    void ApplySizeLimits();
    // Dual-monitor mode: the output window and its panel (null otherwise).
    QWidget* RenderFormWindow() const { return RenderForm; }
    QWidget* RenderFormPanelWidget() const { return RenderFormPanel; }
    QLabel* DualMonitorNotice() const { return dualNotice_; }

    // What the commands ask and tell (tests answer them): a Yes/No question, a message box.
    static std::function<bool(const std::string& title, const std::string& question)> askHook;
    static std::function<void(const std::string& title, const std::string& text)> messageHook;
    // The monitors dual-monitor mode chooses from (default: the system's screens).
    static std::function<std::vector<TScreenRect>()> screensHook;
    // Addresses of "View online...", "Visit website..." and the product manual download.
    static constexpr const char* kOnlineManualUrl = "https://nimbrel.org/fieldscope/manual/";
    static constexpr const char* kWebsiteUrl = "https://nimbrel.org/fieldscope/";
    static constexpr const char* kProductManualUrl = "https://nimbrel.org/fieldscope/Nimbrel_ProductManual.pdf";
    static constexpr const char* kProductManualFile = "ProductManual.pdf";
    static constexpr const char* kDualMonitorNotice = "Mouse-based map controls now transferred to output display monitor";

signals:
    void postShowFinished();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void BuildLayout();
    QWidget* CreateDrawPanel(QWidget* parent);
    void CreateTimers();

    void FormCreate();
    void PostShow();
    void FormClose();
    void FormDestroy();

    void ApplyRenderSettings();
    void AddVectorPanels();
    void SizeToDrawPanel(int width, int height);
    friend void SetDrawPanelSize(TFrmMap& map, int width, int height);
    void PlaceSideBar(bool right);
    void MemUpdateTick();
    void PlacefileTick();
    void TWatchTick();
    void PxsRecompTick();
    void AddContourSection();
    // "Extrema Markers" and "Rollover Probe" in the head bar, the P key and the probe read-out.
    void AddReadingControls();
    // "Color Fill Layer - " and "Fill Overlay -" in the side bar, in the sections' order.
    void AddRasterSections();
    // A side bar section that scrolls vertically only.
    void AddSideBarSection(QWidget* panel, const char* caption);
    // The same at position index (-1: at the end).
    void InsertSideBarSection(int index, QWidget* panel, const char* caption);
    void MappingTick();
    // Map interaction, the 2D/3D buttons, the notice over the map and the layer order and
    // viewpoint sections (map_interaction_setup.cpp).
    void InstallMapInteraction();
    void StartInternetTest();
    // Window commands (map_commands.cpp).
    void BuildTitleBar();
    void BuildMenu();
    // The settings window's Apply steps and commands that live in this window (map_settings.cpp).
    void WireSettingsWindow();
    void BindCommandKeys();
    void SetupDualMonitor();
    void ShowDownloadProgress();
    void RefitRenderer();
    void ShowMessageBox(const std::string& title, const std::string& text);
    bool Ask(const std::string& title, const std::string& question);
    void TestFtpThreadStatus();
    void ShowGribDebugOutput();
    void ViewProductManual();

    Options options_;
    DataPathHooks pathHooks_;
    bool postShowDone_ = false;
    bool shutdownDone_ = false;
    bool firstPlacefileTick_ = true;
    int pxsTicks_ = 0;
    std::array<uint64_t, kLayerCount> drawnLayerVersions_{};  // LayerVersion of each slot when last drawn
    uint64_t uploadRedraws_ = 0;
    std::string videoSizeText_;
    std::unique_ptr<THTTPTestThread> internetTest_;
    TDataSelection* dataSelection_ = nullptr;  // child object of the window
    TVectorBarPanel* vectorPanel_ = nullptr;       // side bar sections of the vector layer
    TExportPanel* exportPanel_ = nullptr;          // the export page
    TMiscSettingsPanel* miscPanel_ = nullptr;

    QWidget* titleBar_ = nullptr;
    std::array<QBoxLayout*, 3> titleZones_{};
    TKeyPreview* keyPreview_ = nullptr;
    TDrawPanelActionWrapper* drawPanelActions_ = nullptr;
    TOrderPanel* orderPanel_ = nullptr;
    TPresetViewsPanel* presetViewsPanel_ = nullptr;
    QTabWidget* HeaderC = nullptr;
    std::array<QWidget*, static_cast<int>(RibbonPage::Count)> ribbonPages_{};
    QWidget* HeadBar = nullptr;
    QWidget* headRow_ = nullptr;
    TLoopControls* loopControls_ = nullptr;
    QWidget* Panel1 = nullptr;  // the side bar
    QToolBox* sFrameBar1 = nullptr;
    QLabel* pVal = nullptr;
    QCheckBox* extremaBox_ = nullptr;
    QCheckBox* rolloverBox_ = nullptr;
    std::array<TRasterBarPanel*, 2> rasterPanels_{};
    QWidget* body_ = nullptr;
    QWidget* drawArea_ = nullptr;
    QWidget* DrawPanel = nullptr;
    DrawWindow* drawWindow_ = nullptr;  // the renderer's GL window inside DrawPanel
    QWidget* pDrawPanel = nullptr;
    QBoxLayout* bodyLayout_ = nullptr;
    QSlider* sTrackBar3 = nullptr;
    QProgressBar* progressGauge = nullptr;
    std::array<ElidingLabel*, kStatusPanelCount> statusLabels_{};
    QToolButton* zoomIn = nullptr;
    QToolButton* zoomOut = nullptr;

    TMainMenu* mainMenu_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    QButtonGroup* viewTabs_ = nullptr;
    QLabel* caption_ = nullptr;
    QToolButton* BarSpeedButton = nullptr;
    QRect fsPt;                   // the whole normal geometry saved by ToggleFullScreen
    bool fsMaximized_ = false;    // the window was maximised before full screen
    bool fullScreen_ = false;
    bool headBarHidden_ = false;
    std::vector<bool> fsShown_;   // which of the parts full screen hides were shown
    bool sizeLimitsPending_ = false;
    QWidget* RenderForm = nullptr;
    QWidget* RenderFormPanel = nullptr;
    QLabel* dualNotice_ = nullptr;
};

// Shows a long report in a window of its own (the program's text viewer).
void ShowTextViewer(const std::string& text, const std::string& title);
// "Refresh color palettes from directory": load (default LoadPalettes) builds the palette list
// again; each data layer keeps its palette, found again by name, and redraws with it.
void ReloadPalettesKeepingLayers(const std::function<void()>& load = {});

}  // namespace nimbrel
