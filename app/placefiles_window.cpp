#include "app/placefiles_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

#include "app/map.h"
#include "common/oledate.h"
#include "common/strings.h"
#include "placefiles/layers.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {

QPointer<TFrmPlacefiles> gWindow;

bool Matches(const TMapPlacefileLayer& l, const std::string& item) { return l.Title == item || l.Location == item; }

std::string LastUpdatedText(TDateTime t) {
    DateParts p = DecodeDateTime(t);
    char hm[32];
    std::snprintf(hm, sizeof hm, " %02d:%02d:%02d UTC", p.hour, p.minute, p.second);
    return FormatShortDate(t) + hm;
}

}  // namespace

std::function<void(const std::string&)> TFrmPlacefiles::messageHook;
std::function<bool(const std::string&)> TFrmPlacefiles::askHook;
std::function<void()> TFrmPlacefiles::enablePlacefileTimer;

TFrmPlacefiles::TFrmPlacefiles(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("FrmPlacefiles");
    setWindowTitle("Placefile Manager");
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* top = new QVBoxLayout(this);
    auto* pathRow = new QHBoxLayout;
    plPath = new QLineEdit(this);
    plPath->setObjectName("plPath");
    plPath->setMaxLength(255);
    plPath->setPlaceholderText("Placefile path or web address");
    plPath->installEventFilter(this);
    sBitBtn1 = new QPushButton("Load", this);
    sBitBtn1->setObjectName("sBitBtn1");
    pathRow->addWidget(plPath, 1);
    pathRow->addWidget(sBitBtn1);
    top->addLayout(pathRow);

    auto* body = new QHBoxLayout;
    auto* listCol = new QVBoxLayout;
    listCol->addWidget(new QLabel("Loaded Placefiles:", this));
    sListBox1 = new QListWidget(this);
    sListBox1->setObjectName("sListBox1");
    listCol->addWidget(sListBox1, 1);
    body->addLayout(listCol, 1);
    auto* side = new QVBoxLayout;
    sButton2 = new QPushButton("Load", this);
    sButton2->setObjectName("sButton2");
    sButton1 = new QPushButton("Delete", this);
    sButton1->setObjectName("sButton1");
    sButton3 = new QPushButton("Hide", this);
    sButton3->setObjectName("sButton3");
    sButton4 = new QPushButton("View parser errors", this);
    sButton4->setObjectName("sButton4");
    for (QPushButton* b : {sButton2, sButton1, sButton3, sButton4}) side->addWidget(b);
    side->addWidget(new QLabel("Last updated:", this));
    sLabelFX3 = new QLabel("-", this);
    sLabelFX3->setObjectName("sLabelFX3");
    side->addWidget(sLabelFX3);
    sCheckBox1 = new QCheckBox("Ignore view thresholds", this);
    sCheckBox1->setObjectName("sCheckBox1");
    side->addWidget(sCheckBox1);
    side->addWidget(new QLabel("Current placefile radar:", this));
    sComboBox1 = new QComboBox(this);
    sComboBox1->setObjectName("sComboBox1");
    side->addWidget(sComboBox1);
    sCheckBox2 = new QCheckBox("Stay on top window", this);
    sCheckBox2->setObjectName("sCheckBox2");
    sCheckBox2->setChecked(true);
    side->addWidget(sCheckBox2);
    side->addStretch(1);
    body->addLayout(side);
    top->addLayout(body, 1);
    resize(560, 360);

    placeUI = new QTimer(this);
    placeUI->setObjectName("placeUI");
    placeUI->setInterval(200);

    connect(sBitBtn1, &QPushButton::clicked, this, &TFrmPlacefiles::LoadPathClick);
    connect(sButton2, &QPushButton::clicked, this, &TFrmPlacefiles::LoadRefreshClick);
    connect(sButton1, &QPushButton::clicked, this, &TFrmPlacefiles::DeleteClick);
    connect(sButton3, &QPushButton::clicked, this, &TFrmPlacefiles::HideShowClick);
    connect(sButton4, &QPushButton::clicked, this, &TFrmPlacefiles::ViewErrorsClick);
    connect(sListBox1, &QListWidget::currentRowChanged, this, [this](int) { ShowState(); });
    connect(sListBox1, &QListWidget::itemClicked, this, [this](QListWidgetItem*) { ShowState(); });
    connect(sCheckBox1, &QCheckBox::toggled, this, [](bool checked) {
        Settings.UsePlacefileThresholds = !checked;
        PlacefileRenderer().RequestRedraw();
    });
    connect(sComboBox1, &QComboBox::currentTextChanged, this, [](const QString& t) {
        if (!t.isEmpty()) Settings.CurrentPlacefileRadar = t.left(4).toStdString();
    });
    connect(sCheckBox2, &QCheckBox::toggled, this, [this](bool on) {
        const bool visible = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, on);
        if (visible) show();
    });
    connect(placeUI, &QTimer::timeout, this, &TFrmPlacefiles::PlaceUITick);
    gWindow = this;
}

TFrmPlacefiles::~TFrmPlacefiles() = default;

TFrmPlacefiles* TFrmPlacefiles::Existing() { return gWindow.data(); }

TFrmPlacefiles* TFrmPlacefiles::Show(QWidget* mainWindow) {
    if (!gWindow) {
        auto* w = new TFrmPlacefiles(mainWindow);
        if (mainWindow) w->move(mainWindow->geometry().center() - w->rect().center());
    }
    gWindow->show();
    gWindow->raise();
    gWindow->activateWindow();
    return gWindow.data();
}

void TFrmPlacefiles::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    UpdatePlacefileList();
    LoadPlacefileRadars();
    {
        QSignalBlocker block(sCheckBox1);
        sCheckBox1->setChecked(!Settings.UsePlacefileThresholds);
    }
    const auto& radars = PlacefileRadars();
    if (sComboBox1->count() < int(radars.size())) {
        QSignalBlocker block(sComboBox1);
        QStringList names;
        for (const auto& r : radars) names << QString::fromStdString(r.Abbreviation);
        names.sort();
        sComboBox1->clear();
        sComboBox1->addItems(names);
        sComboBox1->setCurrentIndex(sComboBox1->findText(QString::fromStdString(Settings.CurrentPlacefileRadar)));
    }
    if (sComboBox1->count() > 0 && sComboBox1->currentIndex() < 0) {
        const int kbox = sComboBox1->findText("KBOX");
        sComboBox1->setCurrentIndex(kbox >= 0 ? kbox : 0);
    }
}

bool TFrmPlacefiles::eventFilter(QObject* o, QEvent* e) {
    if (o == plPath && e->type() == QEvent::MouseButtonPress) plPath->clear();
    return QWidget::eventFilter(o, e);
}

std::string TFrmPlacefiles::SelectedText() const {
    QListWidgetItem* it = sListBox1->currentItem();
    return it ? it->text().toStdString() : std::string();
}

void TFrmPlacefiles::UpdatePlacefileList() {
    const std::string remembered = SelectedText();
    const int rememberedIdx = std::max(0, sListBox1->currentRow());
    {
        QSignalBlocker block(sListBox1);
        sListBox1->clear();
        for (const std::string& loc : PlacefileLocations()) {
            std::string text = Trim(loc);
            for (const TPlacefileSlot& s : PlacefileLayers())
                if (s.layer && Trim(s.layer->Location) == text && !Trim(s.layer->Title).empty()) text = s.layer->Title;
            sListBox1->addItem(QString::fromStdString(text));
            if (text == remembered && !remembered.empty()) sListBox1->setCurrentRow(sListBox1->count() - 1);
        }
        if (sListBox1->currentRow() < 0 && sListBox1->count() > 0)
            sListBox1->setCurrentRow(rememberedIdx < sListBox1->count() ? rememberedIdx : 0);
    }
    ShowState();
}

void TFrmPlacefiles::ShowState() {
    sLabelFX3->setText("-");
    const std::string item = SelectedText();
    const TMapPlacefileLayer* found = nullptr;
    if (!item.empty()) {
        for (const TPlacefileSlot& s : PlacefileLayers()) {
            if (!s.layer || !Matches(*s.layer, item)) continue;
            found = s.layer.get();
            sLabelFX3->setText(s.layer->Downloading || s.Loading() ? QString("Currently loading placefile...")
                                                                   : QString::fromStdString(LastUpdatedText(s.layer->LastUpdated)));
            sButton3->setText(s.layer->Visible ? "Hide" : "Show");
            break;
        }
    }
    const bool known = sLabelFX3->text() != "-";
    sButton3->setEnabled(known);
    sButton4->setEnabled(known);
    sButton2->setText(known ? "Refresh" : "Load");
    sButton2->setEnabled(sListBox1->currentRow() >= 0);
    sButton2->setToolTip("");
    const std::string host = Trim(NoRefreshProviderHost());
    if (known && found && !host.empty() && found->Location.find(host) != std::string::npos) {
        sButton2->setEnabled(false);
        sButton2->setToolTip("This provider's placefiles refresh on their own timer only.");
    }
    sButton1->setEnabled(sListBox1->currentRow() >= 0);
}

void TFrmPlacefiles::LoadPathClick() {
    const std::string text = Trim(plPath->text().toStdString());
    if (text.empty()) return;
    for (const std::string& loc : PlacefileLocations()) {
        if (EqualsNoCase(Trim(loc), text)) {
            if (messageHook) messageHook("Placefile already loaded");
            else QMessageBox::information(this, "Placefile Manager", "Placefile already loaded");
            return;
        }
    }
    StartPlacefileLoad(text, -1);
    WatchLoads();
    UpdatePlacefileList();
    if (sListBox1->count() > 0) sListBox1->setCurrentRow(sListBox1->count() - 1);
}

void TFrmPlacefiles::LoadRefreshClick() {
    const std::string item = SelectedText();
    if (item.empty()) return;
    bool busy = false;
    auto& layers = PlacefileLayers();
    for (size_t i = 0; i < layers.size(); ++i) {
        if (!layers[i].layer || !Matches(*layers[i].layer, item)) continue;
        if (layers[i].layer->Downloading || layers[i].Loading()) {
            busy = true;
            continue;
        }
        StartPlacefileLoad(layers[i].layer->Location, int(i));
        WatchLoads();
        UpdatePlacefileList();
        return;
    }
    if (!busy) {
        StartPlacefileLoad(item, -1);
        WatchLoads();
        UpdatePlacefileList();
    }
}

void TFrmPlacefiles::DeleteClick() {
    const std::string item = SelectedText();
    if (item.empty()) return;
    bool matched = false, declined = false;
    auto& layers = PlacefileLayers();
    for (size_t i = 0; i < layers.size(); ++i) {
        if (!layers[i].layer || !Matches(*layers[i].layer, item)) continue;
        if (layers[i].layer->Downloading || layers[i].Loading()) {
            const std::string q = "Placefile currently loading. Delete anyways?";
            const bool yes = askHook ? askHook(q)
                                     : QMessageBox::question(this, "Placefile Manager", QString::fromStdString(q),
                                                             QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
            if (!yes) {
                declined = true;  // the user keeps this one: the list file keeps it too
                continue;
            }
        }
        SavePlacefileList(layers[i].layer->Location);
        // A loading layer is abandoned: its transfer is aborted and its loader joined.
        FreePlacefileLayer(int(i));
        matched = true;
        break;
    }
    if (!matched && !declined) SavePlacefileList(item);
    LoadPlacefileList();
    UpdatePlacefileList();
}

void TFrmPlacefiles::HideShowClick() {
    sButton3->setText("Show");
    const std::string item = SelectedText();
    if (item.empty()) return;
    for (TPlacefileSlot& s : PlacefileLayers()) {
        if (!s.layer || !Matches(*s.layer, item)) continue;
        s.layer->Visible = !s.layer->Visible;
        sButton3->setText(s.layer->Visible ? "Hide" : "Show");
        PlacefileRenderer().RequestRedraw();
        break;
    }
}

void TFrmPlacefiles::ViewErrorsClick() {
    sLabelFX3->setText("-");
    const std::string item = SelectedText();
    for (const TPlacefileSlot& s : PlacefileLayers()) {
        if (!s.layer || !Matches(*s.layer, item)) continue;
        if (!Trim(s.layer->eMessages).empty()) {
            ShowTextViewer(s.layer->eMessages, "Placefile parsing errors");
        } else if (messageHook) {
            messageHook("No Placefile parsing errors or messages.");
        } else {
            QMessageBox::information(this, "Placefile Manager", "No Placefile parsing errors or messages.");
        }
    }
}

void TFrmPlacefiles::WatchLoads() { placeUI->start(); }

void TFrmPlacefiles::PlaceUITick() {
    if (!PlacefileParsed().load()) return;
    if (enablePlacefileTimer) enablePlacefileTimer();
    PlacefileParsed().store(false);
    UpdatePlacefileList();
    // Other loads may still run: the timer goes on until the last one ends.
    bool loading = false;
    for (const TPlacefileSlot& s : PlacefileLayers()) loading = loading || s.Loading();
    if (!loading) placeUI->stop();
}

}  // namespace nimbrel
