#include "app/data_selection_panel.h"

#include <unistd.h>

#include <functional>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/custom_source_dialog.h"
#include "app/map.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/oledate.h"
#include "common/paths.h"
#include "common/strings.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "net/content_check.h"
#include "net/download.h"
#include "net/sources.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "settings/settings.h"
#include "workflow/bytebudget.h"
#include "workflow/forecast_time.h"
#include "workflow/load_orchestration.h"
#include "workflow/local_hours.h"
#include "workflow/modelhours_step.h"
#include "workflow/product_list.h"
#include "workflow/runs.h"
#include "workflow/sourcechoice.h"

namespace nimbrel {

namespace {

constexpr int kNodeRole = Qt::UserRole + 1;
constexpr const char* kLayerCaptions[kLayerCount] = {"Color Fill", "Contours", "Vectors", "Fill Overlay"};
constexpr const char* kFilterCaptions[4] = {"Full", "Basic", "Favorites", "Derived"};

QString Q(const std::string& s) { return QString::fromStdString(s); }

TServerRoots Roots() {
    NetConfig c = GetNetConfig();
    TServerRoots r;
    r.ftpRoot = c.FTPRoot();
    r.mirrorRoot = "http://" + c.hrrrMirrorHost + "/";
    r.downloadDir = IncludeTrailingSlash(c.downloadDir.empty() ? DownloadDir() : c.downloadDir);
    return r;
}

int LocalOffset() { return Settings.TimezoneOverride ? Settings.TimezoneOffset : LocalUtcOffsetHours(); }
std::string ZoneLabel() { return Settings.TimezoneOverride ? Settings.TimezoneName : std::string(TimeZoneAbbreviation()); }

QColor Argb(uint32_t c) { return QColor::fromRgba(c); }

// Runs fn with the drawing window's GL context current: clearing or replacing a layer releases
// its device objects.
void WithGL(TFrmMap* map, const std::function<void()>& fn) {
    DrawWindow* w = map->DrawingWindow();
    const bool gl = w && MainRenderer().Device();
    if (gl) w->makeCurrent();
    fn();
    if (gl) w->doneCurrent();
}

QTreeWidget* MakeProductView(QWidget* parent, const char* name) {
    auto* v = new QTreeWidget(parent);
    v->setObjectName(name);
    v->setColumnCount(3);
    v->setHeaderLabels({"Level", "Field", ""});
    v->setColumnWidth(0, 130);
    v->setColumnWidth(1, 220);
    v->setColumnWidth(2, 30);
    // The field names take the width the list has; the level keeps its column.
    v->header()->setStretchLastSection(false);
    v->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    v->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    v->setRootIsDecorated(false);
    v->setUniformRowHeights(true);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setStyleSheet("QTreeWidget { background: black; color: aqua; } QTreeView::item { height: 13px; }");
    v->header()->setSectionsClickable(true);
    v->header()->hide();
    return v;
}

void FillRows(QTreeWidget* view, const std::vector<TProductRow>& rows, int selected) {
    view->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(int(rows.size()));
    for (const TProductRow& r : rows) {
        auto* it = new QTreeWidgetItem;
        it->setText(0, Q(r.caption));
        for (size_t i = 0; i < r.subItems.size() && i < 2; ++i) {
            it->setText(int(i) + 1, Q(r.subItems[i]));
            it->setToolTip(int(i) + 1, Q(r.subItems[i]));
        }
        it->setToolTip(0, Q(r.caption));
        const TRowColors c = ProductListModel::RowColors(r);
        for (int col = 0; col < 3; ++col) {
            it->setForeground(col, Argb(c.text));
            it->setBackground(col, Argb(c.background));
        }
        items.push_back(it);
    }
    view->addTopLevelItems(items);
    if (selected >= 0 && selected < view->topLevelItemCount()) {
        QTreeWidgetItem* it = view->topLevelItem(selected);
        view->setCurrentItem(it);
        view->scrollToItem(it);
    }
}

}  // namespace

TDataSelection::TDataSelection(TFrmMap* map)
    : QObject(map), map_(map), sources_(DataDir() + "custom_sources.dat"), products_(NameTables::Global(), DataDir()) {
    sourceChoice_ = SourceChoiceFromKey(RemoteHosts.ModelSource);  // the choice of the last session
    BuildModelPage(map->RibbonPageWidget(RibbonPage::ChooseModel));
    BuildCustomPage(map->RibbonPageWidget(RibbonPage::LoadCustom));
    BuildTimePage(map->RibbonPageWidget(RibbonPage::ChooseTime));
    BuildProductPage(map->RibbonPageWidget(RibbonPage::ChooseProduct));
    BuildLayerControls(map->HeadBarWidget());
    WireLoadHooks();
    connect(map->s2Timer, &QTimer::timeout, this, &TDataSelection::StepTick);
    connect(map->s22, &QTimer::timeout, this, &TDataSelection::StepTick);
    connect(map->Ribbon(), &QTabWidget::currentChanged, this, [this](int index) {
        if (index == static_cast<int>(RibbonPage::ChooseProduct)) EnterProductPage();
        if (enlarged_ && (index == static_cast<int>(RibbonPage::Export) || index == static_cast<int>(RibbonPage::LoadCustom)))
            ToggleEnlarged();
    });
    ShowPlaceholder(kWaitingModelAndTime);
}

TDataSelection::~TDataSelection() {
    Shutdown();
    // The orchestrator outlives the window: it reports to nobody until the next window.
    TLoadHooks& h = LoadOrchestrator().Hooks();
    h.statusChanged = nullptr;
    LoaderOptions().statusChanged = nullptr;
    LoaderOptions().setCurrentFrame = nullptr;
    h.startDispatchTimer = nullptr;
    h.startUploadTimer = nullptr;
    h.currentLayerChanged = nullptr;
}

bool TDataSelection::eventFilter(QObject* watched, QEvent* event) {
    // Entering the search edit clears it; empty and unfocused it shows its hint.
    if (watched == searchEdit && event->type() == QEvent::FocusIn) searchEdit->clear();
    return QObject::eventFilter(watched, event);
}

void TDataSelection::Shutdown() {
    if (indexer_) {
        indexer_->Terminate();
        indexer_->WaitFor();
        indexer_.reset();
    }
}

// ---- widgets ------------------------------------------------------------------------------------

void TDataSelection::BuildModelPage(QWidget* page) {
    auto* l = static_cast<QBoxLayout*>(page->layout());
    tv1 = new QListWidget(page);
    tv1->setObjectName("tv1");
    tv1->setFixedWidth(190);
    tv2 = new QTreeWidget(page);
    tv2->setObjectName("tv2");
    tv2->setHeaderHidden(true);
    tv2->setMinimumWidth(320);
    modelNext = new QPushButton("NEXT>", page);
    modelNext->setObjectName("modelNext");
    sourceBox = new QComboBox(page);
    sourceBox->setObjectName("sourceBox");
    for (const std::string& c : SourceChoiceCaptions()) sourceBox->addItem(Q(c));
    sourceBox->setCurrentIndex(int(sourceChoice_));
    l->addWidget(tv1);
    l->addWidget(tv2, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(new QLabel("Source:", page));
    side->addWidget(sourceBox);
    side->addStretch(1);
    side->addWidget(modelNext);
    l->addLayout(side);
    connect(sourceBox, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (!filling_ && i >= 0) SetSourceChoice(TSourceChoice(i));
    });
    connect(tv1, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!filling_) SelectCategory(row);
    });
    connect(tv2, &QTreeWidget::currentItemChanged, this, [this] {
        if (!filling_) ModelStep();
    });
    connect(modelNext, &QPushButton::clicked, this, &TDataSelection::ModelNextClick);
}

void TDataSelection::BuildCustomPage(QWidget* page) {
    auto* l = static_cast<QBoxLayout*>(page->layout());
    lbCustom = new QListWidget(page);
    lbCustom->setObjectName("lbCustom");
    lbCustom->setMinimumWidth(320);
    auto* buttons = new QVBoxLayout;
    gribFileBtn = new QPushButton(kGribFileButton, page);
    remoteIdxBtn = new QPushButton(kRemoteIndexButton, page);
    removeBtn = new QPushButton(kRemoveSourceButton, page);
    buttons->addWidget(gribFileBtn);
    buttons->addWidget(remoteIdxBtn);
    buttons->addWidget(removeBtn);
    customNext = new QPushButton("NEXT>", page);
    customNext->setObjectName("customNext");
    l->addWidget(lbCustom, 1);
    l->addLayout(buttons);
    l->addWidget(customNext, 0, Qt::AlignBottom);
    connect(lbCustom, &QListWidget::currentRowChanged, this, [this](int row) {
        if (filling_) return;
        sources_.Select(row);
        removeBtn->setEnabled(sources_.ActionsEnabled());
        customNext->setEnabled(sources_.ActionsEnabled());
    });
    connect(gribFileBtn, &QPushButton::clicked, this, &TDataSelection::GribFileClick);
    connect(remoteIdxBtn, &QPushButton::clicked, this, &TDataSelection::RemoteIndexClick);
    connect(removeBtn, &QPushButton::clicked, this, &TDataSelection::RemoveSourceClick);
    connect(customNext, &QPushButton::clicked, this, &TDataSelection::CustomNextClick);
}

void TDataSelection::BuildTimePage(QWidget* page) {
    auto* l = static_cast<QBoxLayout*>(page->layout());
    auto* runs = new QVBoxLayout;
    runLabel = new QLabel(Q(std::string(kRunLabelWithHour)), page);
    auto* runLists = new QHBoxLayout;
    ListBox1 = new QListWidget(page);
    ListBox1->setObjectName("ListBox1");
    ListBox1->setFixedWidth(113);
    ListBox1->setWordWrap(true);  // a failed listing leaves a message here
    lbHR = new QListWidget(page);
    lbHR->setObjectName("lbHR");
    lbHR->setFixedWidth(40);
    runLists->addWidget(ListBox1);
    runLists->addWidget(lbHR);
    runs->addWidget(runLabel);
    runs->addLayout(runLists);
    dRun = new QPushButton(kDownloadRunCaption, page);
    dRun->hide();
    runs->addWidget(dRun);
    l->addLayout(runs);

    auto* hoursBox = new QVBoxLayout;
    auto* hoursHead = new QHBoxLayout;
    Label5 = new QLabel(kHoursLabelNormal, page);
    Label5->setObjectName("Label5");
    hrsBtn = new QPushButton("\\/", page);
    hrsBtn->setObjectName("hrsBtn");
    hrsBtn->setFixedWidth(28);
    hoursHead->addWidget(Label5, 1);
    hoursHead->addWidget(hrsBtn);
    ListBox2 = new QListWidget(page);
    ListBox2->setObjectName("ListBox2");
    ListBox2->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListBox2->setMinimumWidth(240);
    hoursBox->addLayout(hoursHead);
    hoursBox->addWidget(ListBox2);
    l->addLayout(hoursBox, 1);

    quickPanel = new QWidget(page);
    auto* q = new QHBoxLayout(quickPanel);
    q->setContentsMargins(0, 0, 0, 0);
    selectFirstBtn = new QPushButton("Select first", quickPanel);
    quickSpin = new QSpinBox(quickPanel);
    quickSpin->setRange(1, 10);
    quickSpin->setValue(5);
    q->addWidget(selectFirstBtn);
    q->addWidget(quickSpin);
    q->addWidget(new QLabel("frames", quickPanel));
    quickPanel->hide();
    l->addWidget(quickPanel, 0, Qt::AlignTop);

    auto* side = new QVBoxLayout;
    refreshBtn = new QToolButton(page);
    refreshBtn->setText("Refresh");
    refreshBtn->setPopupMode(QToolButton::MenuButtonPopup);
    auto* menu = new QMenu(refreshBtn);
    menu->addAction("Refresh", this, [this] { RefreshClick(false); });
    menu->addAction("Force Refresh", this, [this] { RefreshClick(true); });
    refreshBtn->setMenu(menu);
    next2 = new QPushButton("NEXT>", page);
    next2->setObjectName("next2");
    next2->setEnabled(false);
    side->addWidget(refreshBtn);
    side->addStretch(1);
    side->addWidget(next2);
    l->addLayout(side);

    connect(ListBox1, &QListWidget::itemSelectionChanged, this, [this] {
        if (!filling_) RunClicked();
    });
    connect(lbHR, &QListWidget::itemSelectionChanged, this, [this] {
        if (!filling_) RunHourClicked();
    });
    connect(ListBox2, &QListWidget::itemSelectionChanged, this, [this] {
        if (!filling_) HoursClicked();
    });
    connect(refreshBtn, &QToolButton::clicked, this, [this] { RefreshClick(false); });
    connect(dRun, &QPushButton::clicked, this, &TDataSelection::DownloadRunClick);
    connect(hrsBtn, &QPushButton::clicked, this, &TDataSelection::QuickSelectToggle);
    connect(selectFirstBtn, &QPushButton::clicked, this, &TDataSelection::SelectFirstClick);
    connect(next2, &QPushButton::clicked, this, &TDataSelection::TimeNextClick);
}

void TDataSelection::BuildProductPage(QWidget* page) {
    auto* l = static_cast<QBoxLayout*>(page->layout());
    auto* lists = new QWidget(page);
    auto* stack = new QHBoxLayout(lists);
    stack->setContentsMargins(0, 0, 0, 0);
    pList = MakeProductView(lists, "pList");
    pList2 = MakeProductView(lists, "pList2");
    pList2->hide();
    stack->addWidget(pList);
    stack->addWidget(pList2);
    l->addWidget(lists, 1);

    auto* controls = new QVBoxLayout;
    searchEdit = new QLineEdit(page);
    searchEdit->setObjectName("searchEdit");
    searchEdit->setPlaceholderText(kSearchHint);
    searchEdit->installEventFilter(this);
    controls->addWidget(searchEdit);
    auto* filters = new QHBoxLayout;
    auto* group = new QButtonGroup(page);
    for (int i = 0; i < 4; ++i) {
        filterButtons[i] = new QRadioButton(kFilterCaptions[i], page);
        group->addButton(filterButtons[i], i);
        filters->addWidget(filterButtons[i]);
    }
    filterButtons[0]->setChecked(true);
    controls->addLayout(filters);
    auto* actions = new QHBoxLayout;
    favButton = new QPushButton(kFavoriteCaption, page);
    favButton->setObjectName("favButton");
    enlargeBtn = new QPushButton("\\/ \\/ \\/", page);
    enlargeBtn->setObjectName("enlargeBtn");
    actions->addWidget(favButton);
    actions->addWidget(enlargeBtn);
    controls->addLayout(actions);
    l->addLayout(controls);
    loadButton = new QPushButton("LOAD", page);
    loadButton->setObjectName("loadButton");
    loadButton->setMinimumSize(70, 60);
    loadButton->setEnabled(false);
    l->addWidget(loadButton);
    budgetLabel = new QLabel(page);
    budgetLabel->setObjectName("budgetLabel");
    controls->addWidget(budgetLabel);
    dRun2 = new QPushButton(kDownloadRunCaption, page);
    dRun2->hide();
    controls->addWidget(dRun2);
    connect(dRun2, &QPushButton::clicked, this, &TDataSelection::DownloadHourClick);

    connect(group, &QButtonGroup::idClicked, this, [this](int id) { SetFilter(static_cast<ProductFilter>(id)); });
    connect(pList, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (filling_) return;
        QTreeWidgetItem* it = pList->currentItem();
        products_.SelectRow(it ? pList->indexOfTopLevelItem(it) : -1);
        SyncProductSelection();
    });
    connect(pList2, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (filling_) return;
        QTreeWidgetItem* it = pList2->currentItem();
        products_.SelectFilteredRow(it ? pList2->indexOfTopLevelItem(it) : -1);
        SyncProductSelection();
    });
    auto activate = [this](QTreeWidget* view, QTreeWidgetItem* it) {
        if (products_.ActivateRow(view->indexOfTopLevelItem(it))) LoadClick();
    };
    connect(pList, &QTreeWidget::itemDoubleClicked, this, [this, activate](QTreeWidgetItem* it) { activate(pList, it); });
    connect(pList2, &QTreeWidget::itemDoubleClicked, this, [this, activate](QTreeWidgetItem* it) { activate(pList2, it); });
    connect(pList->header(), &QHeaderView::sectionClicked, this, [this](int c) {
        products_.ClickColumn(c, false);
        FillProductViews();
    });
    connect(pList2->header(), &QHeaderView::sectionClicked, this, [this](int c) {
        products_.ClickColumn(c, true);
        FillProductViews();
    });
    connect(searchEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text.isEmpty()) return;
        if (products_.Search(text.toStdString())) SyncProductSelection();
    });
    connect(favButton, &QPushButton::clicked, this, [this] {
        if (products_.ToggleFavorite()) FillProductViews();
    });
    connect(enlargeBtn, &QPushButton::clicked, this, &TDataSelection::ToggleEnlarged);
    connect(loadButton, &QPushButton::clicked, this, &TDataSelection::LoadClick);
}

void TDataSelection::BuildLayerControls(QWidget* bar) {
    auto* l = static_cast<QBoxLayout*>(bar->layout());
    auto* box = new QGroupBox("Select Current Layer", bar);
    auto* bl = new QHBoxLayout(box);
    bl->setContentsMargins(4, 0, 4, 0);
    auto* group = new QButtonGroup(box);
    for (int k = 0; k < kLayerCount; ++k) {
        layerButtons[k] = new QRadioButton(kLayerCaptions[k], box);
        group->addButton(layerButtons[k], k);
        bl->addWidget(layerButtons[k]);
    }
    layerButtons[0]->setChecked(true);
    l->addWidget(box);
    l->addWidget(new QLabel("Clear data:", bar));
    clearCurrentBtn = new QPushButton("Current layer", bar);
    clearAllBtn = new QPushButton("All layers", bar);
    l->addWidget(clearCurrentBtn);
    l->addWidget(clearAllBtn);
    l->addStretch(1);
    connect(group, &QButtonGroup::idClicked, this,
            [this](int k) { WithGL(map_, [k] { LoadOrchestrator().SetGRIBIdx(k, -1); }); });
    connect(clearCurrentBtn, &QPushButton::clicked, this,
            [this] { WithGL(map_, [] { LoadOrchestrator().ClearCurrentLayer(true); }); });
    connect(clearAllBtn, &QPushButton::clicked, this, [this] { WithGL(map_, [] { LoadOrchestrator().ClearAllLayers(); }); });
}

void TDataSelection::WireLoadHooks() {
    TLoadHooks& h = LoadOrchestrator().Hooks();
    QPointer<TFrmMap> map(map_);
    h.statusChanged = [map](int layer) {
        if (map && layer == CurrentLayer.load(std::memory_order_acquire))
            map->SetStatusText(kStatusPanel, LoadOrchestrator().StatusBarText(layer, Downloads().DownloaderText()));
    };
    h.startDispatchTimer = [map] {
        if (map && !map->fWatch->isActive()) map->fWatch->start();
    };
    h.startUploadTimer = [map] {
        if (map && !map->tWatch->isActive()) map->tWatch->start();
    };
    QPointer<TDataSelection> self(this);
    h.currentLayerChanged = [self](int layer) {
        if (self && layer >= 0 && layer < kLayerCount && !self->layerButtons[layer]->isChecked())
            self->layerButtons[layer]->setChecked(true);
    };
    // The loader rebuilds a layer only for the times of that layer's own frames.
    LoaderOptions().selectedTimes = [](int layer) { return LoadOrchestrator().LayerFrameTimes(layer); };
    // Progress texts of a running load.
    LoaderOptions().statusChanged = h.statusChanged;
    static bool loaderHooksInstalled = false;
    if (!loaderHooksInstalled) {
        loaderHooksInstalled = true;
        LoadOrchestrator().InstallLoaderHooks(Downloads());
    }
}

void TDataSelection::ShowFrameHour(int frame) {
    const int layer = CurrentLayer.load(std::memory_order_acquire);
    const std::vector<TModelHour>& hours = LoadOrchestrator().LayerHours(layer);
    int h = -1;
    for (size_t i = 0, n = 0; i < hours.size(); ++i)
        if (hours[i].selected && int(n++) == frame) {
            h = int(i);
            break;
        }
    if (h < 0 || size_t(h) >= hours_.size() || hours_[size_t(h)].fName != hours[size_t(h)].fName) return;
    if (h >= ListBox2->count()) return;
    selectedHour_ = h;
    // Only the current row moves: the selected hours stay as the user chose them.
    const QSignalBlocker block(ListBox2);
    ListBox2->setCurrentRow(h, QItemSelectionModel::NoUpdate);
}

// ---- start ------------------------------------------------------------------------------------

void TDataSelection::Start(bool requestListing) {
    requestListings_ = requestListing;
    catalogue_.Load(CatalogueFilePath(ProgramDir()));
    filling_ = true;
    tv1->clear();
    for (int c : catalogue_.Categories()) {
        auto* it = new QListWidgetItem(Q(catalogue_.Node(c).text), tv1);
        it->setData(kNodeRole, c);
    }
    filling_ = false;
    products_.LoadFavorites();
    sources_.Load();
    RefreshCustomList();
    if (tv1->count() > 0) {
        filling_ = true;
        tv1->setCurrentRow(0);
        filling_ = false;
        SelectCategory(0);
    }
    requestListings_ = true;
}

// ---- "1. Choose Model" --------------------------------------------------------------------------

int TDataSelection::CategoryNode() const {
    QListWidgetItem* it = tv1->currentItem();
    return it ? it->data(kNodeRole).toInt() : -1;
}

int TDataSelection::ModelNode() const {
    QTreeWidgetItem* it = tv2->currentItem();
    return it ? it->data(0, kNodeRole).toInt() : -1;
}

void TDataSelection::FillModelTree(int category) {
    filling_ = true;
    tv2->clear();
    std::function<void(int, QTreeWidgetItem*)> add = [&](int node, QTreeWidgetItem* parent) {
        for (int child : catalogue_.Node(node).children) {
            auto* it = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tv2);
            it->setText(0, Q(catalogue_.Node(child).text));
            it->setData(0, kNodeRole, child);
            add(child, it);
        }
    };
    if (category >= 0) add(category, nullptr);
    tv2->setEnabled(tv2->topLevelItemCount() > 0);
    if (QTreeWidgetItem* first = tv2->topLevelItem(0)) {
        first->setExpanded(true);
        tv2->setCurrentItem(first->childCount() > 0 ? first->child(0) : first);
    }
    filling_ = false;
}

void TDataSelection::SelectCategory(int row) {
    if (row < 0 || row >= tv1->count()) return;
    if (tv1->currentRow() != row) {
        filling_ = true;
        tv1->setCurrentRow(row);
        filling_ = false;
    }
    FillModelTree(CategoryNode());
    ModelStep();
}

bool TDataSelection::SelectModel(const std::string& text) {
    QList<QTreeWidgetItem*> found = tv2->findItems(Q(text), Qt::MatchExactly | Qt::MatchRecursive);
    if (found.isEmpty()) return false;
    tv2->setCurrentItem(found.first());  // runs the model step
    return true;
}

bool TDataSelection::ModelNextEnabled() const { return ModelPageNextEnabled(catalogue_, CategoryNode(), ModelNode()); }

void TDataSelection::ModelStep() {
    if (customMode_ != 0) {
        runLabel->setEnabled(false);
        ListBox1->setEnabled(false);
        lbHR->setEnabled(false);
        dRun->hide();
        return;
    }
    runLabel->setEnabled(true);
    ListBox1->setEnabled(true);
    lbHR->setEnabled(true);
    const bool next = ModelNextEnabled();
    modelNext->setEnabled(next);
    const int category = CategoryNode(), model = ModelNode();
    categoryText_ = category >= 0 ? catalogue_.Node(category).text : "";
    if (next && (model >= 0 || category >= 0)) {
        const int node = model >= 0 ? model : category;
        tmpl_ = catalogue_.TemplateOf(node);
        modelText_ = catalogue_.Node(node).text;
        parentText_ = catalogue_.ParentText(node);
    } else {
        tmpl_.clear();
        modelText_.clear();
        parentText_.clear();
    }
    TModelSelection sel{categoryText_, modelText_, parentText_, tmpl_};
    const TServerRoots roots = Roots();
    TModelStepPlan plan = PlanModelStep(sel, roots.ftpRoot, roots.mirrorRoot + "data/hrrr/");
    hrrrMirror_ = plan.hrrrMirror;
    runPrefix_ = plan.runPrefix;
    if (sourceBox) {
        TSourceMirror m;
        const bool hasMirror = ModelMirror(m);
        sourceBox->setEnabled(hasMirror);
        sourceBox->setToolTip(hasMirror ? Q("NOMADS keeps the last days of runs; the cloud mirror " + m.base +
                                            " goes back years. Automatic: recent runs from NOMADS, older ones from the mirror.")
                                        : Q("This model has no cloud mirror: its runs come from NOMADS."));
    }
    dRun->setVisible(plan.showDownloadRun);
    runLabel->setText(Q(std::string(plan.runHourList ? kRunLabelWithHour : kRunLabelPlain)));
    ListBox1->setFixedWidth(plan.runHourList ? 113 : 153);
    lbHR->setVisible(plan.runHourList);
    if (next && !plan.listingUrl.empty()) {
        filling_ = true;
        hours_.clear();
        ListBox2->clear();
        runHours_.clear();
        lbHR->clear();
        filling_ = false;
        localLines_.clear();
        wholeRunFile_.clear();
        if (plan.storeRunDirectory) runDirectoryUrl_ = plan.listingUrl;
        if (requestListings_) {
            const std::string url = plan.listingUrl;
            QPointer<TDataSelection> self(this);
            if (forceRefresh_) Downloads().SetForceRefresh(true);
            forceRefresh_ = false;
            TSourceMirror m;
            const bool mirror = !hrrrMirror_ && ModelMirror(m) && sourceChoice_ != TSourceChoice::Nomads;
            const bool nomads = !mirror || sourceChoice_ != TSourceChoice::Mirror;
            ++runListingGen_;
            nomadsRuns_.clear();
            mirrorRuns_.clear();
            runListingsPending_ = int(nomads) + int(mirror);
            if (nomads) {
                const uint64_t gen = runListingGen_;
                RequestRunListing(url, plan.noRefresh, [self, this, url, gen] {
                    if (!self || gen != runListingGen_) return;
                    OnProdIdx(ListingFileFor(url));
                    ShowListingFailure(url, false);
                });
            }
            if (mirror) RequestMirrorRuns();
        }
    }
    UpdateTimeNext();
}

void TDataSelection::ShowListingFailure(const std::string& url, bool hours) {
    // A listing that could not be fetched and is not cached leaves its list empty: say why.
    const std::string why = Downloads().ListingFailure(url);
    if (why.empty() || FileSize(ListingFileFor(url)) > 0) return;
    if (hours) {
        Label5->setText(Label5->fontMetrics().elidedText(Q(why), Qt::ElideRight, std::max(Label5->width(), 200)));
        Label5->setToolTip(Q(why));
        return;
    }
    filling_ = true;
    ListBox1->clear();
    auto* item = new QListWidgetItem(Q(why));
    item->setFlags(Qt::NoItemFlags);  // a message, not a run to choose
    item->setToolTip(Q(why));
    ListBox1->addItem(item);
    filling_ = false;
}

std::string TDataSelection::ListingFileFor(const std::string& url) const {
    const std::string local = LocalPathForURL(url);
    return local.empty() ? std::string() : ExtractFilePath(local) + "idx.dat";
}

void TDataSelection::ModelNextClick() {
    if (!ModelNextEnabled()) return;
    if (customMode_ != 0) {
        customMode_ = 0;
        ModelStep();
    }
    // Inventory prefetch: the selected hour's inventory and the seven after it, unless one of
    // them is cached already (the current layer's custom sources and whole-run models have none).
    const int layer = CurrentLayer.load(std::memory_order_acquire);
    const bool layerCustom = layer >= 0 && layer < kLayerCount && GribFills[size_t(layer)].access.customMode != 0;
    if (!layerCustom && !hrrrMirror_ && !tmpl_.empty() && !IsWholeRunTemplate(tmpl_) && selectedHour_ >= 0 &&
        selectedHour_ < int(hours_.size())) {
        std::vector<std::string> urls = PrefetchInventoryUrls(hours_, selectedHour_, [](const std::string& url) {
            const std::string local = LocalPathForURL(url);
            return !local.empty() && FileSize(local) > 0;
        });
        if (!urls.empty()) Downloads().StartPrefetch(std::move(urls));
    }
    map_->ShowRibbonPage(RibbonPage::ChooseTime);
}

// ---- run listings -------------------------------------------------------------------------------

void TDataSelection::OnProdIdx(const std::string& listingFile) {
    if (runListingsPending_ > 0) --runListingsPending_;
    std::string text;
    if (listingFile.empty() || !ReadFileText(listingFile, text)) return;
    TRunListingStyle style;
    style.hrrrMirror = hrrrMirror_;
    style.hasTemplate = !tmpl_.empty();
    style.runPrefix = runPrefix_;
    nomadsRuns_ = ParseRunListing(text, style);
    ShowRuns();
}

void TDataSelection::ShowRuns() {
    const std::string previous = ListBox1->currentItem() ? ListBox1->currentItem()->text().toStdString() : "";
    TSourceMirror m;
    const bool mirror = !hrrrMirror_ && ModelMirror(m) && sourceChoice_ != TSourceChoice::Nomads;
    if (mirror) {
        runChoices_ = CombineRunLists(nomadsRuns_, mirrorRuns_, sourceChoice_);
        runs_.clear();
        for (const TRunChoice& c : runChoices_) runs_.push_back(c.run);
    } else {
        // NOMADS alone: its listing order as it is.
        runs_ = nomadsRuns_;
        runChoices_.clear();
        for (const std::string& r : runs_) runChoices_.push_back({r, false});
    }
    filling_ = true;
    ListBox1->clear();
    lbHR->clear();
    runHours_.clear();
    for (const TRunChoice& c : runChoices_) {
        ListBox1->addItem(Q(c.run));
        if (c.fromMirror) ListBox1->item(ListBox1->count() - 1)->setToolTip("From the cloud mirror " + Q(m.base));
    }
    if (runs_.empty() && runListingsPending_ == 0 && !tmpl_.empty()) {
        // Retired models keep their rows; an empty listing says so instead of an empty list.
        auto* item = new QListWidgetItem(Q("No runs found on the server for " + modelText_));
        item->setFlags(Qt::NoItemFlags);
        ListBox1->addItem(item);
    }
    const int idx = SelectRunIndex(runs_, previous, Settings.AutoSelectLatestRun, HasRunTimeHour(tmpl_));
    if (idx >= 0) ListBox1->setCurrentRow(idx);
    filling_ = false;
    ForecastHourStep();
}

bool TDataSelection::ModelMirror(TSourceMirror& out) const {
    if (tmpl_.empty() || IsWholeRunTemplate(tmpl_) || categoryText_ == "HRRR (Experimental)") return false;
    const std::vector<TSourceMirror> mirrors = SourceMirrors();
    const TSourceMirror* m = MirrorForPath(mirrors, tmpl_);
    if (!m) return false;
    out = *m;
    return true;
}

void TDataSelection::SetSourceChoice(TSourceChoice choice) {
    sourceChoice_ = choice;
    // Kept for the next session.
    if (RemoteHosts.ModelSource != SourceChoiceKey(choice)) {
        RemoteHosts.ModelSource = SourceChoiceKey(choice);
        SaveRemoteHostsFile(RemoteHosts, DefaultRemoteHostsPath());
    }
    if (sourceBox && sourceBox->currentIndex() != int(choice)) {
        QSignalBlocker block(sourceBox);
        sourceBox->setCurrentIndex(int(choice));
    }
    ModelStep();
}

bool TDataSelection::SelectedRunFromMirror() const {
    const QListWidgetItem* cur = ListBox1->currentItem();
    if (!cur) return false;
    const std::string run = cur->text().toStdString();
    for (const TRunChoice& c : runChoices_)
        if (c.run == run) return c.fromMirror;
    return false;
}

void TDataSelection::RequestMirrorRuns() {
    TSourceMirror m;
    const size_t tok = tmpl_.find("MODELRUNTIME");
    if (!ModelMirror(m) || tok == std::string::npos) return;
    // The run folders sit below the mirror's prefix like below NCEP's root; the listing asks
    // for the last two months' runs only (a bucket holds years of them).
    const std::string runDir = tmpl_.substr(0, tmpl_.rfind('/', tok) + 1);
    if (runDir.size() < m.prefix.size()) return;
    const std::string relDir = runDir.substr(m.prefix.size());
    const DateParts today = DecodeDateTime(NowUtc());
    const int year = today.year, month = today.month;
    const std::string file = ListingFileFor(m.base + relDir);
    const uint64_t gen = runListingGen_;
    QPointer<TDataSelection> self(this);
    Downloads().RequestBucketListing(m.base, BucketRunPrefixes(relDir, runPrefix_, year, month, 2), file,
                                     [self, this, file, gen] {
                                         if (!self || gen != runListingGen_) return;
                                         if (runListingsPending_ > 0) --runListingsPending_;
                                         std::string text;
                                         mirrorRuns_.clear();
                                         if (ReadFileText(file, text)) {
                                             TRunListingStyle style;
                                             style.runPrefix = runPrefix_;
                                             mirrorRuns_ = ParseRunListing(text, style);
                                         }
                                         ShowRuns();
                                     });
}

bool TDataSelection::RequestMirrorListing(const std::string& nomadsUrl, bool runHours, const std::string& runString) {
    TSourceMirror m;
    if (!ModelMirror(m)) return false;
    const NetConfig c = GetNetConfig();
    std::string rel;
    for (const std::string& root : {c.FTPRoot(), c.NOMADSRoot()})
        if (nomadsUrl.compare(0, root.size(), root) == 0) rel = nomadsUrl.substr(root.size());
    if (rel.compare(0, m.prefix.size(), m.prefix) != 0) return false;
    const std::string dirUrl = MirrorURL(m, rel);
    // Run hours are the folders of the run; forecast files are asked for by their name up to
    // the forecast hour, so only this run hour's files are read.
    std::string prefix = rel.substr(m.prefix.size());
    if (!runHours) prefix += ForecastFilePattern(tmpl_, runString, false).prefix;
    const std::string file = ListingFileFor(dirUrl);
    ::unlink(file.c_str());
    QPointer<TDataSelection> self(this);
    const std::string base = m.base;
    Downloads().RequestBucketListing(base, {prefix}, file, [self, this, file, dirUrl, runString, runHours, base] {
        if (!self) return;
        if (runHours) OnProdIdx22(file);
        else OnProdIdx2(file, dirUrl, runString);
        const std::string why = Downloads().ListingFailure(base);
        if (!why.empty() && FileSize(file) <= 0) {
            Label5->setText(Label5->fontMetrics().elidedText(Q(why), Qt::ElideRight, std::max(Label5->width(), 200)));
            Label5->setToolTip(Q(why));
        }
    });
    return true;
}

void TDataSelection::RunClicked() {
    if (lbHR->currentItem() && lbHR->currentItem()->isSelected())
        rememberedRunHour_ = lbHR->currentItem()->text().toStdString();
    filling_ = true;
    lbHR->clearSelection();
    lbHR->setCurrentRow(-1);
    filling_ = false;
    ForecastHourStep();
}

void TDataSelection::RunHourClicked() { ForecastHourStep(); }

void TDataSelection::RefreshClick(bool force) {
    forceRefresh_ = force;
    ModelStep();
    ForecastHourStep();
}

void TDataSelection::OnProdIdx22(const std::string& listingFile) {
    std::string text;
    if (listingFile.empty() || !ReadFileText(listingFile, text)) return;
    runHours_ = ParseRunHourListing(text, tmpl_);
    filling_ = true;
    lbHR->clear();
    for (const std::string& h : runHours_) lbHR->addItem(Q(h));
    const int idx = SelectRunHourIndex(runHours_, rememberedRunHour_);
    if (idx >= 0) lbHR->setCurrentRow(idx);
    filling_ = false;
    if (!runHours_.empty()) map_->s22->start();
}

// ---- forecast hours -----------------------------------------------------------------------------

void TDataSelection::ForecastHourStep() {
    UpdateTimeNext();
    map_->s2Timer->start();
}

void TDataSelection::StepTick() {
    UpdateTimeNext();
    map_->s22->stop();
    TTimeStepInput in = TimeInput();
    in.forceRefresh = forceRefresh_;
    forceRefresh_ = false;
    const TTimeStepPlan plan = PlanForecastHourStep(in, Roots());
    if (!plan.label.empty()) Label5->setText(Q(plan.label));
    if (plan.action != TTimeStepAction::None && plan.action != TTimeStepAction::RequestRunHourListing) {
        if (QListWidgetItem* cur = ListBox2->currentItem()) rememberedHourText_ = cur->text().toStdString();
        window_ = PreselectWindow(hours_, LoadOrchestrator().LayerFrameTimes(CurrentLayer.load()));
        filling_ = true;
        hours_.clear();
        ListBox2->clear();
        filling_ = false;
    }
    QPointer<TDataSelection> self(this);
    if (plan.force) Downloads().SetForceRefresh(true);
    switch (plan.action) {
        case TTimeStepAction::None:
        case TTimeStepAction::InvalidRemoteUrl:
            break;
        case TTimeStepAction::LocalFileHours: {
            Label5->setText(kHoursLabelLoadingFile);
            Shutdown();
            indexer_ = std::make_unique<TGribIndexer>();
            indexer_->gribTIStr = customPath_;
            indexer_->DoneProc = [self, this] {
                if (self) OnProdIdx2File();
            };
            indexer_->Start();
            break;
        }
        case TTimeStepAction::RemoteIdxFromCache:
            ProcessRemoteIdxFile(plan.cacheFile);
            break;
        case TTimeStepAction::RequestRemoteIdx: {
            const std::string cache = plan.cacheFile;
            auto done = [self, this, cache] {
                if (self) ProcessRemoteIdxFile(cache);
            };
            if (plan.viaFtp) Downloads().QueueFTPDownload(plan.url, "", cache, true, done);
            else Downloads().QueueHTTPDownload(plan.url, "", cache, -1, true, true, done);
            break;
        }
        case TTimeStepAction::RequestRunHourListing: {
            if (SelectedRunFromMirror() && RequestMirrorListing(plan.url, true, plan.runString)) break;
            const std::string url = plan.url;
            RequestRunListing(url, plan.noRefresh, [self, this, url] {
                if (!self) return;
                OnProdIdx22(ListingFileFor(url));
                ShowListingFailure(url, true);
            });
            break;
        }
        case TTimeStepAction::RequestForecastListing: {
            if (SelectedRunFromMirror() && RequestMirrorListing(plan.url, false, plan.runString)) break;
            const std::string url = plan.url, runString = plan.runString;
            if (plan.stormSurge) dRun->show();
            RequestRunListing(url, plan.noRefresh, [self, this, url, runString] {
                if (!self) return;
                OnProdIdx2(ListingFileFor(url), url, runString);
                ShowListingFailure(url, true);
            });
            break;
        }
    }
    UpdateTimeNext();
}

void TDataSelection::OnProdIdx2(const std::string& listingFile, const std::string& listingUrl, const std::string& runString) {
    Label5->setText(kHoursLabelNormal);
    Label5->setToolTip({});
    std::string text;
    if (listingFile.empty() || !ReadFileText(listingFile, text)) return;
    forecastListingUrl_ = listingUrl;
    runString_ = runString;
    TForecastListingInput in;
    in.listing = text;
    in.tmpl = tmpl_;
    in.runString = runString;
    in.listingUrl = listingUrl;
    in.hrrrMirror = hrrrMirror_;
    ShowHours(ParseForecastListing(in), false);
}

void TDataSelection::OnProdIdx2File() {
    if (!indexer_) return;
    localLines_ = indexer_->indices;
    multiTimeLocal_ = IsMultiTimeInventory(localLines_);
    if (indexForProducts_) {
        // An hour file without inventory, listed by the decoder: its products.
        indexForProducts_ = false;
        localMode_ = true;
        ProductListOptions o;
        o.localMode = true;
        o.multiTimeLocal = multiTimeLocal_;
        if (selectedHour_ >= 0 && selectedHour_ < int(hours_.size())) o.selectedValidTime = hours_[size_t(selectedHour_)].vTime;
        BuildProductList(localLines_, "", o, products_.SelectedProductText());
        return;
    }
    Label5->setText(kHoursLabelNormal);
    if (customMode_ == 1) forecastListingUrl_.clear();
    ShowHours(HoursFromLocalInventory(localLines_, customMode_ == 1 ? customPath_ : wholeRunFile_), false);
}

void TDataSelection::IndexDownloadedFile(const std::string& path, bool forProducts) {
    Shutdown();
    if (!FileExists(path)) {
        if (!forProducts) Label5->setText(kHoursLabelNormal);
        return;
    }
    wholeRunFile_ = path;
    indexForProducts_ = forProducts;
    if (!forProducts) Label5->setText(kHoursLabelLoadingFile);
    QPointer<TDataSelection> self(this);
    indexer_ = std::make_unique<TGribIndexer>();
    indexer_->gribTIStr = path;
    indexer_->DoneProc = [self, this] {
        if (self) OnProdIdx2File();
    };
    indexer_->Start();
}

void TDataSelection::DownloadRunClick() {
    const TDownloadRunPlan plan = PlanDownloadRun(TimeInput(), Roots());
    if (!plan.ok) {
        if (!plan.message.empty()) QMessageBox::information(map_, "Nimbrel", QString::fromStdString(plan.message));
        return;
    }
    window_ = PreselectWindow(hours_, LoadOrchestrator().LayerFrameTimes(CurrentLayer.load()));
    filling_ = true;
    hours_.clear();
    ListBox2->clear();
    filling_ = false;
    selectedHour_ = -1;
    UpdateTimeNext();
    // A run already downloaded is listed without downloading again.
    const std::string cached = LocalPathForURL(plan.url);
    if (!cached.empty() && CachedFileUsable(cached + ".full", TDownloadKind::GribFile)) {
        IndexDownloadedFile(cached + ".full", false);
        return;
    }
    dRun->setText(kDownloadingCaption);
    dRun->setEnabled(false);
    Label5->setText(kHoursLabelRetrievingFile);
    if (!map_->tWatch->isActive()) map_->tWatch->start();
    auto out = std::make_shared<std::string>();
    QPointer<TDataSelection> self(this);
    Downloads().RequestDownload(
        plan.url, ".full", out.get(),
        [self, this, out] {
            if (!self) return;
            dRun->setText(kDownloadRunCaption);
            dRun->setEnabled(true);
            IndexDownloadedFile(*out, false);
        },
        /*mProc=*/true, /*idx=*/false);
}

void TDataSelection::DownloadHourClick() {
    if (selectedHour_ < 0 || selectedHour_ >= int(hours_.size())) return;
    const std::string url = hours_[size_t(selectedHour_)].fName;
    const std::string cached = LocalPathForURL(url);
    dRun2->hide();
    if (!cached.empty() && CachedFileUsable(cached + ".full", TDownloadKind::GribFile)) {
        IndexDownloadedFile(cached + ".full", true);
        return;
    }
    ShowPlaceholder(kRetrievingIndex);
    auto out = std::make_shared<std::string>();
    QPointer<TDataSelection> self(this);
    const uint64_t gen = entryGen_;
    Downloads().RequestDownload(
        url, ".full", out.get(),
        [self, this, out, gen] {
            if (self && gen == entryGen_) IndexDownloadedFile(*out, true);
        },
        /*mProc=*/true, /*idx=*/false);
}

void TDataSelection::ProcessRemoteIdxFile(const std::string& cacheFile) {
    std::string text;
    if (!ReadFileText(cacheFile, text)) {
        Label5->setText(kHoursLabelInvalidUrl);
        return;
    }
    Label5->setText(kHoursLabelNormal);
    TRemoteInventory inv = ProcessRemoteIdx(text, customPath_);
    remoteLines_ = inv.lines;
    ShowHours(std::move(inv.hours), true);
    // A single valid time: the product page is entered at once.
    if (hours_.size() == 1) TimeNextClick();
}

void TDataSelection::ShowHours(std::vector<TModelHour> hours, bool rememberedEntry) {
    hours_ = std::move(hours);
    int first = window_.set() ? ReselectInWindow(hours_, window_) : -1;
    if (first < 0 && rememberedEntry) {
        first = RememberedEntryIndex(HourEntryTexts(hours_, LocalOffset(), ZoneLabel()), rememberedHourText_);
        if (first >= 0) hours_[size_t(first)].selected = true;
    }
    if (first < 0) {
        first = DefaultHourIndex(hours_.size());
        if (first >= 0) hours_[size_t(first)].selected = true;
    }
    selectedHour_ = first;
    FillHourList();
    UpdateTimeNext();
}

void TDataSelection::FillHourList() {
    filling_ = true;
    ListBox2->clear();
    const std::vector<std::string> texts = HourEntryTexts(hours_, LocalOffset(), ZoneLabel());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto* it = new QListWidgetItem(Q(texts[i]), ListBox2);
        it->setSelected(hours_[i].selected);
    }
    if (selectedHour_ >= 0 && selectedHour_ < ListBox2->count())
        ListBox2->setCurrentRow(selectedHour_, QItemSelectionModel::NoUpdate);
    filling_ = false;
}

void TDataSelection::HoursClicked() {
    std::vector<bool> sel(size_t(ListBox2->count()));
    for (int i = 0; i < ListBox2->count(); ++i) sel[size_t(i)] = ListBox2->item(i)->isSelected();
    const int idx = ApplyHourSelection(sel, ListBox2->currentRow());
    for (size_t i = 0; i < hours_.size() && i < sel.size(); ++i) hours_[i].selected = sel[i];
    selectedHour_ = idx;
    FillHourList();
    UpdateTimeNext();
}

void TDataSelection::QuickSelectToggle() {
    if (quickPanel->isVisible()) {
        quickPanel->hide();
        hrsBtn->setText("\\/");
        return;
    }
    if (hours_.empty()) return;
    const TQuickSelectSpin s = QuickSelectSpin(quickSpin->value(), int(hours_.size()));
    quickSpin->setMaximum(s.maximum);
    quickSpin->setValue(s.value);
    quickPanel->show();
    hrsBtn->setText("/\\");
}

void TDataSelection::SelectFirstClick() {
    quickPanel->hide();
    hrsBtn->setText("\\/");
    selectedHour_ = SelectFirstFrames(hours_, quickSpin->value());
    FillHourList();
    UpdateTimeNext();
}

TTimeStepInput TDataSelection::TimeInput() const {
    TTimeStepInput in;
    in.customMode = customMode_;
    in.customPath = customPath_;
    in.categorySelected = CategoryNode() >= 0;
    in.category = categoryText_;
    in.model = modelText_;
    in.tmpl = tmpl_;
    in.hrrrMirror = hrrrMirror_;
    in.runDirectoryUrl = runDirectoryUrl_;
    in.runPrefix = runPrefix_;
    in.runs = runs_;
    in.runIndex = ListBox1->currentRow();
    in.runHours = runHours_;
    in.runHourIndex = lbHR->currentItem() && lbHR->currentItem()->isSelected() ? lbHR->currentRow() : -1;
    in.alwaysRedownload = Settings.AlwaysRedownloadIndices;
    return in;
}

bool TDataSelection::TimeNextEnabled() const {
    const TTimeStepInput in = TimeInput();
    const bool hourSelected = selectedHour_ >= 0 && selectedHour_ < int(hours_.size());
    return TimePageNextEnabled(in, customMode_ != 0 || ModelNextEnabled(), hourSelected);
}

void TDataSelection::UpdateTimeNext() { next2->setEnabled(TimeNextEnabled()); }

void TDataSelection::TimeNextClick() {
    if (!TimeNextEnabled()) return;
    if (!ProgramDir().empty() && ::chdir(ProgramDir().c_str()) != 0) {
        // Relative names then resolve against the old folder; shipped tables use ProgramDir().
    }
    if (map_->Ribbon()->currentIndex() == static_cast<int>(RibbonPage::ChooseProduct)) EnterProductPage();
    else map_->ShowRibbonPage(RibbonPage::ChooseProduct);  // enters the page
}

// ---- "Load Custom.." ----------------------------------------------------------------------------

void TDataSelection::RefreshCustomList() {
    filling_ = true;
    lbCustom->clear();
    for (const std::string& t : sources_.DisplayTexts()) lbCustom->addItem(Q(t));
    lbCustom->setCurrentRow(sources_.Selected());
    filling_ = false;
    removeBtn->setEnabled(sources_.ActionsEnabled());
    customNext->setEnabled(sources_.ActionsEnabled());
}

bool TDataSelection::IsCustomSource(const std::string& path) const { return sources_.IndexOfPath(path) >= 0; }

bool TDataSelection::AddSource(const TCustomDataSourceRec& rec, std::string* message) {
    if (rec.remote) {
        if (sources_.Add(rec, message) != CustomSourceList::AddResult::Added) return false;
    } else if (AddLocalGribSource(sources_, rec, message) != TOpenSourceResult::Added) {
        // An invalid file's status shows in the status bar.
        if (!map_->tWatch->isActive()) map_->tWatch->start();
        return false;
    }
    RefreshCustomList();
    map_->ShowRibbonPage(RibbonPage::LoadCustom);
    return true;
}

void TDataSelection::OfferAsCustomSource(const std::string& path) {
    if (customWindow_) customWindow_->close();
    auto* w = new TFrmCustomSource(path, false, [this](const TCustomDataSourceRec& rec, std::string* message) {
        return AddSource(rec, message);
    }, map_);
    w->setAttribute(Qt::WA_DeleteOnClose);
    customWindow_ = w;
    w->open();
}

void TDataSelection::SelectCustomSource(const std::string& fileName) {
    map_->ShowRibbonPage(RibbonPage::LoadCustom);
    const std::vector<std::string> texts = sources_.DisplayTexts();
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == fileName) {
            sources_.Select(int(i));
            RefreshCustomList();
            return;
        }
}

void TDataSelection::GribFileClick() {
    QStringList filters;
    for (const TFileFilter& f : kGribFileFilters)
        filters << QString("%1 (%2)").arg(f.caption, QString(f.patterns).replace(';', ' '));
    const QString file = QFileDialog::getOpenFileName(map_, kGribFileDialogTitle, QString(), filters.join(";;"));
    if (!ProgramDir().empty() && ::chdir(ProgramDir().c_str()) != 0) {
        // See TimeNextClick.
    }
    if (file.isEmpty()) return;
    const std::string path = file.toStdString();
    if (IsCustomSource(path)) {
        QMessageBox::information(map_, "Nimbrel", kSourceDuplicateMessage);
        return;
    }
    map_->OpenDataPath(path);
}

void TDataSelection::RemoteIndexClick() {
    auto* w = new TFrmRemoteIndex([this](const std::string& url) {
        if (RemoteUrlTooLong(url)) {
            QMessageBox::warning(map_, "Nimbrel", kSourceTooLongMessage);
            return;
        }
        auto* add = new TFrmCustomSource(url, true, [this](const TCustomDataSourceRec& rec, std::string* message) {
            return AddSource(rec, message);
        }, map_);
        add->setAttribute(Qt::WA_DeleteOnClose);
        customWindow_ = add;
        add->open();
    }, map_);
    w->setAttribute(Qt::WA_DeleteOnClose);
    remoteWindow_ = w;
    w->open();
}

void TDataSelection::RemoveSourceClick() {
    if (!sources_.ActionsEnabled()) return;
    sources_.Remove(sources_.Selected());
    RefreshCustomList();
}

void TDataSelection::CustomNextClick() {
    const int i = sources_.Selected();
    if (i < 0 || i >= int(sources_.Sources().size())) return;
    if (!ProgramDir().empty() && ::chdir(ProgramDir().c_str()) != 0) {
        // See TimeNextClick.
    }
    const TCustomDataSourceRec& rec = sources_.Sources()[size_t(i)];
    customPath_ = rec.path;
    customName_ = rec.name;
    customMode_ = CustomSourceMode(rec);
    ModelStep();
    ForecastHourStep();
    map_->ShowRibbonPage(RibbonPage::ChooseTime);
}

// ---- "3. Choose Product" ------------------------------------------------------------------------

void TDataSelection::ShowPlaceholder(const std::string& text) {
    products_.ShowPlaceholder(text);
    FillProductViews();
}

void TDataSelection::EnterProductPage() {
    ++entryGen_;
    const std::string remembered = products_.SelectedProductText();
    pIdxStr_.clear();
    dRun2->hide();
    const bool modelOk = customMode_ != 0 || ModelNextEnabled();
    const bool timeOk = TimeNextEnabled();
    if (!modelOk && !timeOk) {
        ShowPlaceholder(kWaitingModelAndTime);
    } else if (!timeOk) {
        ShowPlaceholder(kWaitingTime);
    } else if (!modelOk) {
        ShowPlaceholder(kWaitingModel);
    } else if (customMode_ == 2) {
        localMode_ = false;
        ProductListOptions o;
        o.remoteIdx = true;
        o.selectedValidTime = hours_[size_t(selectedHour_)].vTime;
        BuildProductList(remoteLines_, "", o, remembered);
    } else if (customMode_ == 1) {
        localMode_ = true;
        ProductListOptions o;
        o.localMode = true;
        o.multiTimeLocal = multiTimeLocal_;
        o.selectedValidTime = hours_[size_t(selectedHour_)].vTime;
        BuildProductList(localLines_, "", o, remembered);
    } else {
        localMode_ = false;
        const std::string url = hours_[size_t(selectedHour_)].fName;
        if (IsWholeRunTemplate(tmpl_) || IsStormSurgeGrid(categoryText_, modelText_)) {
            // The run was downloaded whole and listed by the decoder on the time page.
            localMode_ = true;
            ProductListOptions o;
            o.localMode = true;
            o.localInventoryModel = IsLocalInventoryModel(modelText_, categoryText_, localLines_.size());
            o.multiTimeLocal = multiTimeLocal_;
            o.selectedValidTime = hours_[size_t(selectedHour_)].vTime;
            if (localLines_.empty()) ShowPlaceholder(kWaitingDownload);
            else BuildProductList(localLines_, "", o, remembered);
        } else if (FileHasNoInventory(url)) {
            // Hour files without inventory are fetched whole before they can be listed.
            ShowPlaceholder(kWaitingDownload);
            dRun2->show();
            const std::string cached = LocalPathForURL(url);
            if (!cached.empty() && CachedFileUsable(cached + ".full", TDownloadKind::GribFile)) DownloadHourClick();
        } else {
            ShowPlaceholder(kRetrievingIndex);
            auto out = std::make_shared<std::string>();
            QPointer<TDataSelection> self(this);
            const uint64_t gen = entryGen_;
            Downloads().RequestDownload(
                IdxURLFor(url), "", out.get(),
                [self, this, out, gen, remembered] {
                    if (!self || gen != entryGen_) return;
                    pIdxStr_ = *out;
                    if (pIdxStr_.empty() || !FileExists(pIdxStr_)) {
                        // The hour was published without an inventory: its whole file is
                        // downloaded and listed instead.
                        ShowPlaceholder(kWaitingDownload);
                        dRun2->setToolTip("This hour has no inventory on the server: download its whole file to list its products");
                        dRun2->show();
                        UpdateLoadButton();
                        return;
                    }
                    BuildProductList(ReadLines(pIdxStr_), pIdxStr_, ProductListOptions{}, remembered);
                },
                /*mProc=*/true, /*idx=*/true);
        }
    }
    UpdateLoadButton();
}

void TDataSelection::BuildProductList(const TExplodeArray& lines, const std::string& idxPath, const ProductListOptions& base,
                                      const std::string& remembered) {
    ProductListOptions o = base;
    o.showFrontogenesis = Settings.ShowFrontogenesis;
    o.showTemperatureGradient = Settings.ShowTemperatureGradient;
    products_.Build(idxPath, lines, o);
    // A search typed into the previous list does not describe this one.
    searchEdit->clear();
    int row = products_.FindRowByText(remembered);
    if (row < 0 && !products_.Rows().empty()) row = 0;
    products_.SelectRow(row);
    if (products_.FilteredVisible()) products_.ApplyFilter();
    FillProductViews();
}

void TDataSelection::FillProductViews() {
    filling_ = true;
    FillRows(pList, products_.Rows(), products_.SelectedRow());
    pList2->setVisible(products_.FilteredVisible());
    pList->setVisible(!products_.FilteredVisible());
    if (products_.FilteredVisible()) FillRows(pList2, products_.FilteredRows(), products_.SelectedFilteredRow());
    filling_ = false;
    favButton->setText(Q(products_.FavoriteButtonCaption()));
    UpdateLoadButton();
}

void TDataSelection::SyncProductSelection() {
    filling_ = true;
    auto select = [](QTreeWidget* v, int row) {
        if (row >= 0 && row < v->topLevelItemCount()) {
            v->setCurrentItem(v->topLevelItem(row));
            v->scrollToItem(v->topLevelItem(row));
        } else {
            v->clearSelection();
        }
    };
    select(pList, products_.SelectedRow());
    if (products_.FilteredVisible()) select(pList2, products_.SelectedFilteredRow());
    filling_ = false;
    favButton->setText(Q(products_.FavoriteButtonCaption()));
    UpdateLoadButton();
}

void TDataSelection::UpdateLoadButton() {
    loadButton->setEnabled(products_.LoadEnabled());
    UpdateByteBudget();
}

void TDataSelection::UpdateByteBudget() {
    std::string text;
    const int line = products_.SelectedLine();
    if (products_.LoadEnabled() && customMode_ == 0 && !localMode_ && line >= 0 && products_.SelectedDerivedIndex() < 0) {
        // The product is found again in every hour's inventory by its address, as LOAD does.
        const std::string key = PLineToStr(products_.Lines(), line, 0, false, false, NameTables::Global());
        const std::string timeKey = size_t(line) < products_.Lines().size()
                                        ? ForecastTimeKeyOfLine(products_.Lines()[size_t(line)])
                                        : std::string();
        std::vector<TBudgetHour> hours;
        std::vector<std::string> bases;
        for (const TModelHour& h : hours_) {
            if (!h.selected) continue;
            TBudgetHour b;
            const std::string idx = LocalPathForURL(IdxURLFor(h.fName));
            std::string inv;
            if (!idx.empty() && FileSize(idx) > 0 && ReadFileText(idx, inv)) {
                b.inventoryKnown = true;
                for (const std::string& l : SplitLines(inv))
                    if (!Trim(l).empty()) b.lines.push_back(l);
            }
            hours.push_back(std::move(b));
            bases.push_back(LocalPathForURL(h.fName));
        }
        auto finder = [&key, &timeKey](const std::vector<std::string>& lines) -> std::vector<int> {
            const int i = FindProductLine(lines, key, 0, NameTables::Global(), timeKey);
            if (i >= 0) return {i};
            return {};
        };
        auto cached = [&bases](size_t h, const std::string& range) {
            return !bases[h].empty() && FileSize(bases[h] + range) > 0;
        };
        if (!key.empty() && !hours.empty())
            text = ComputeByteBudget(hours, finder, cached, GetNetConfig().rangeMergeGap).Text();
    }
    budgetLabel->setText(Q(text));
    loadButton->setToolTip(Q(text));
}

void TDataSelection::SetFilter(ProductFilter f) {
    products_.SetFilter(f);
    FillProductViews();
}

void TDataSelection::ToggleEnlarged() {
    QTabWidget* ribbon = map_->Ribbon();
    QWidget* body = map_->BodyWidget();
    // The lists take the room of the side bar and the map, which hide meanwhile: the window
    // keeps its size both ways.
    if (!enlarged_) {
        normalRibbonHeight_ = ribbon->height();
        const int room = body->height() + normalRibbonHeight_;
        body->hide();
        ribbon->setFixedHeight(std::max(normalRibbonHeight_, room));
    } else {
        ribbon->setFixedHeight(normalRibbonHeight_);
        body->show();
    }
    enlarged_ = !enlarged_;
    pList->header()->setVisible(enlarged_);
    pList2->header()->setVisible(enlarged_);
    enlargeBtn->setText(enlarged_ ? "/\\ /\\ /\\" : "\\/ \\/ \\/");
    QTreeWidget* v = products_.FilteredVisible() ? pList2 : pList;
    if (v->currentItem()) v->scrollToItem(v->currentItem());
}

void TDataSelection::LoadClick() {
    if (!products_.LoadEnabled()) return;
    TLoadRequest r;
    TGribAccessParadigm& a = r.access;
    a.customMode = uint8_t(std::clamp(customMode_, 0, 2));
    a.tv1 = customMode_ != 0 ? customName_ : categoryText_;
    a.currSubProd = modelText_;
    a.currProdIdx = runDirectoryUrl_;
    a.currProdIdx2 = forecastListingUrl_;
    a.currFParadigm = tmpl_;
    a.lb1 = ListBox1->currentRow();
    if (customMode_ != 0) a.gStr = customPath_;
    else if (localMode_) a.gStr = wholeRunFile_;
    r.hours = hours_;
    r.selectedHour = selectedHour_;
    r.product.lines = products_.Lines();
    r.product.derived = products_.Derived();
    r.product.line = products_.SelectedLine();
    r.product.derivedIndex = products_.SelectedDerivedIndex();
    r.product.localMode = localMode_;
    r.product.idxPath = pIdxStr_;
    WithGL(map_, [&r] { LoadOrchestrator().Load(r); });
    map_->SetStatusText(kStatusPanel, LoadOrchestrator().StatusBarText(CurrentLayer.load(), Downloads().DownloaderText()));
}

}  // namespace nimbrel
