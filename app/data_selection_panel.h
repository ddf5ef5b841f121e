#pragma once
// The data-selection pages of the main window's ribbon: "1. Choose Model" (catalogue tree),
// "Load Custom.." (custom data sources and their windows), "2. Choose Time" (runs, run hours,
// forecast hours, quick selection) and "3. Choose Product" (product lists, filters, search,
// favorites, "LOAD"), with the "Select Current Layer" and "Clear data:" controls in the head bar.
//
// The pages are views: the decisions live in the widget-free workflow models (catalogue.h,
// runs.h, modelhours.h, modelhours_step.h, local_hours.h, custom_sources.h,
// product_list_model.h) and "LOAD" with everything after it in the load orchestrator
// (load_orchestration.h). This class keeps the selection state between the pages, carries the
// models' decisions out through the download engine and the decoder's indexer, and mirrors the
// models into the widgets. Every action a widget triggers is also a public call (tests drive
// the pages through them or through the widgets alike).
#include <QObject>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "workflow/catalogue.h"
#include "workflow/custom_sources.h"
#include "workflow/modelhours.h"
#include "workflow/modelhours_step.h"
#include "workflow/product_list_model.h"
#include "workflow/sourcechoice.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace nimbrel {

class TFrmMap;
class TFrmCustomSource;
class TFrmRemoteIndex;
class TGribIndexer;

class TDataSelection : public QObject {
    Q_OBJECT

public:
    explicit TDataSelection(TFrmMap* map);
    ~TDataSelection() override;

    // Start-up: catalogue tree, favorites, custom sources; selects the first model. The first
    // model's run listing is requested only with requestListing (an offline start skips it).
    void Start(bool requestListing);
    // Shutdown: stops a running indexer (its completion is then dropped).
    void Shutdown();

    // ---- OpenDataPath hooks of the main window
    bool IsCustomSource(const std::string& path) const;
    void OfferAsCustomSource(const std::string& path);
    void SelectCustomSource(const std::string& fileName);
    // The add-source window opened last (null when closed).
    TFrmCustomSource* CustomSourceWindow() const { return customWindow_.data(); }
    // The "Load GRIB Index..." window opened last (null when closed).
    TFrmRemoteIndex* RemoteIndexWindow() const { return remoteWindow_.data(); }

    // ---- "1. Choose Model"
    void SelectCategory(int row);  // tv1 row
    bool SelectModel(const std::string& text);  // a tv2 node by its text
    void ModelStep();  // s1Update
    void ModelNextClick();
    bool ModelNextEnabled() const;

    // Where runs come from; the choice lists the runs again.
    void SetSourceChoice(TSourceChoice choice);
    TSourceChoice SourceChoice() const { return sourceChoice_; }
    // The run selected in the run list comes from the model's cloud mirror.
    bool SelectedRunFromMirror() const;

    // ---- "Load Custom.."
    void GribFileClick();
    void RemoteIndexClick();
    void RemoveSourceClick();
    void CustomNextClick();
    CustomSourceList& Sources() { return sources_; }

    // ---- "2. Choose Time"
    void RunClicked();
    void RunHourClicked();
    void ForecastHourStep();  // s2Update
    void StepTick();          // s2Timer / s22
    void HoursClicked();      // selection rules after a click or key
    void QuickSelectToggle(); // "\/"
    void SelectFirstClick();  // "Select first"
    void RefreshClick(bool force);
    void DownloadRunClick();   // "Download run to proceed" of the time page
    void DownloadHourClick();  // "Download run to proceed" of the product page (hour files without inventory)
    void TimeNextClick();
    bool TimeNextEnabled() const;
    const std::vector<TModelHour>& Hours() const { return hours_; }
    int SelectedHour() const { return selectedHour_; }
    // The loop shows frame `frame` of the current layer: the time page's hour follows it (when
    // the page lists the layer's run).
    void ShowFrameHour(int frame);
    int CustomMode() const { return customMode_; }

    // ---- "3. Choose Product"
    void EnterProductPage();
    void LoadClick();
    ProductListModel& Products() { return products_; }
    std::string PageIdxPath() const { return pIdxStr_; }

    // ---- widgets (object names as in the comments)
    QListWidget* tv1 = nullptr;           // categories
    QTreeWidget* tv2 = nullptr;           // models of the category
    QPushButton* modelNext = nullptr;     // "NEXT>"
    QComboBox* sourceBox = nullptr;       // "Source:" NOMADS / Cloud mirror / Automatic
    QListWidget* lbCustom = nullptr;
    QPushButton* gribFileBtn = nullptr;   // "GRIB File..."
    QPushButton* remoteIdxBtn = nullptr;  // "GRIB Remote index..."
    QPushButton* removeBtn = nullptr;     // "Remove selected"
    QPushButton* customNext = nullptr;    // "NEXT>"
    QLabel* runLabel = nullptr;           // "Model Run ..."
    QListWidget* ListBox1 = nullptr;      // runs
    QListWidget* lbHR = nullptr;          // run hours
    QLabel* Label5 = nullptr;             // forecast-hour label
    QListWidget* ListBox2 = nullptr;      // forecast hours
    QPushButton* dRun = nullptr;          // "Download run to proceed"
    QToolButton* refreshBtn = nullptr;    // "Refresh" / "Force Refresh"
    QPushButton* hrsBtn = nullptr;        // "\/"
    QWidget* quickPanel = nullptr;        // "Select first" n "frames"
    QSpinBox* quickSpin = nullptr;
    QPushButton* selectFirstBtn = nullptr;
    QPushButton* next2 = nullptr;         // "NEXT>" of the time page
    QTreeWidget* pList = nullptr;         // full product list
    QTreeWidget* pList2 = nullptr;        // filtered product list
    QLineEdit* searchEdit = nullptr;
    QRadioButton* filterButtons[4] = {};  // "Full", "Basic", "Favorites", "Derived"
    QPushButton* favButton = nullptr;
    QPushButton* loadButton = nullptr;    // "LOAD"
    QLabel* budgetLabel = nullptr;        // what LOAD will fetch ("48 hours · 48 requests · 41.3 MB")
    QPushButton* dRun2 = nullptr;         // "Download run to proceed" of the product page
    QPushButton* enlargeBtn = nullptr;    // "\/ \/ \/"
    QRadioButton* layerButtons[4] = {};   // "Select Current Layer"
    QPushButton* clearCurrentBtn = nullptr;  // "Current layer"
    QPushButton* clearAllBtn = nullptr;      // "All layers"

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildModelPage(QWidget* page);
    void BuildCustomPage(QWidget* page);
    void BuildTimePage(QWidget* page);
    void BuildProductPage(QWidget* page);
    void BuildLayerControls(QWidget* bar);
    void WireLoadHooks();

    int CategoryNode() const;
    int ModelNode() const;
    void FillModelTree(int category);

    void RefreshCustomList();
    bool AddSource(const TCustomDataSourceRec& rec, std::string* message);

    // Listing completions.
    void OnProdIdx(const std::string& listingFile);
    // Run listings of the NOMADS and mirror sides; the run list shows both as the choice says.
    void RequestMirrorRuns();
    void ShowRuns();
    // The mirror of the selected model's template (false when it has none).
    bool ModelMirror(TSourceMirror& out) const;
    // Forecast-hour and run-hour listings of a mirror run (instead of NOMADS's).
    bool RequestMirrorListing(const std::string& nomadsUrl, bool runHours, const std::string& runString);
    void ShowListingFailure(const std::string& url, bool hours);
    void OnProdIdx22(const std::string& listingFile);
    void OnProdIdx2(const std::string& listingFile, const std::string& listingUrl, const std::string& runString);
    void OnProdIdx2File();
    // Lists a downloaded whole file with the decoder; its lines become the hours (time page) or
    // the product list (product page).
    void IndexDownloadedFile(const std::string& path, bool forProducts);
    TTimeStepInput TimeInput() const;
    void ProcessRemoteIdxFile(const std::string& cacheFile);
    void ShowHours(std::vector<TModelHour> hours, bool enterProductsWhenSingle);
    void FillHourList();
    void UpdateTimeNext();
    std::string ListingFileFor(const std::string& url) const;

    // Product page.
    void OnProdIdx3();
    void BuildProductList(const TExplodeArray& lines, const std::string& idxPath, const ProductListOptions& o,
                          const std::string& remembered);
    void ShowPlaceholder(const std::string& text);
    void FillProductViews();
    void SyncProductSelection();
    void UpdateLoadButton();
    void UpdateByteBudget();
    void SetFilter(ProductFilter f);
    void ToggleEnlarged();

    TFrmMap* map_;
    TModelCatalogue catalogue_;
    CustomSourceList sources_;
    ProductListModel products_;
    QPointer<TFrmCustomSource> customWindow_;
    QPointer<TFrmRemoteIndex> remoteWindow_;
    std::unique_ptr<TGribIndexer> indexer_;

    // Model selection.
    std::string tmpl_, modelText_, categoryText_, parentText_, runPrefix_, runDirectoryUrl_;
    bool hrrrMirror_ = false;
    std::string rememberedRunHour_;
    bool forceRefresh_ = false;
    bool requestListings_ = true;

    // Custom source mode: 0 catalogue, 1 local file, 2 remote inventory.
    int customMode_ = 0;
    std::string customPath_, customName_;

    // Time selection.
    std::vector<std::string> runs_, runHours_;
    TSourceChoice sourceChoice_ = TSourceChoice::Nomads;
    std::vector<std::string> nomadsRuns_, mirrorRuns_;
    std::vector<TRunChoice> runChoices_;  // runs_ with their sources
    int runListingsPending_ = 0;
    uint64_t runListingGen_ = 0;
    std::vector<TModelHour> hours_;
    int selectedHour_ = -1;
    std::string rememberedHourText_;
    THourWindow window_;
    std::string forecastListingUrl_, runString_;
    TExplodeArray localLines_;   // the indexer's lines of a local file source
    TExplodeArray remoteLines_;  // time-tagged lines of a remote inventory source
    bool multiTimeLocal_ = false;
    std::string wholeRunFile_;   // downloaded whole-run or hour file of a catalogue model (".full")
    bool indexForProducts_ = false;

    // Product page.
    std::string pIdxStr_;
    bool localMode_ = false;
    bool filling_ = false;
    bool enlarged_ = false;
    int normalRibbonHeight_ = 0;
    uint64_t entryGen_ = 0;  // a newer page entry drops the older inventory completion
};

}  // namespace nimbrel
