/*
 * Builds the "Program settings" window from the binding table: one page per tab and one box per
 * group, each holding a control made by its binding's kind. ShowValues fills every control from
 * the settings record, and Apply reads them back through ReadForm into ApplySettingsValues before
 * running the main window's apply steps. Clicks that need more than the record set pending marks
 * that Apply merges in. The window is shared through a single global pointer, which the road
 * download callback also uses to reach it. Anything the window cannot do itself goes through
 * hooks, which fall back to Qt dialogs or leave the command disabled.
 */
#include "settings/settings_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>

#include "common/files.h"
#include "common/paths.h"
#include "geo/resource_install.h"
#include "settings/housekeeping.h"
#include "settings/shapefiles_window.h"
#include "settings/style_editor_window.h"
#include "settings/style_editor.h"
#include "settings/tiger_roads.h"

namespace nimbrel {

namespace {

// The single settings window. It is set by Show or the first constructor, cleared by that window's
// destructor, and read by the road download callback, so a late callback finds null instead of a
// destroyed window.
TFrmSettings* gWindow = nullptr;

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(const char* s) { return QString::fromUtf8(s); }

// The chosen colour is kept as the "rgb" property, which ControlValue reads back. The style sheet
// shows only the low 24 bits, padded to six hex digits, so 0x00FF00 prints "ff00" and is padded to
// "00ff00".
void PaintSwatch(QPushButton* b, uint32_t rgb) {
    b->setProperty("rgb", QVariant::fromValue<uint>(rgb));
    b->setStyleSheet(QString("QPushButton { background-color: #%1; min-width: 48px; }")
                         .arg(QString::number(rgb & 0xFFFFFF, 16).rightJustified(6, '0')));
}

// The style button of a layer box: name and kind for the style editor.
struct StyleButton {
    const char* field;
    const char* name;
    int kind;
    bool mustBeLoaded;
};
const StyleButton kStyleButtons[] = {
    {"ShowCoastline", "ne_50m_coastline", 1, false},
    {"ShowStates", "ne_50m_admin_1_states_provinces_lakes", 1, false},
    {"ShowBorders", "ne_50m_admin_0_boundary_lines_land", 1, false},
    {"ShowCounties", "UScounties", 1, false},
    {"ShowDetailedCoastline", "ne_10m_coastline", 1, true},
    {"ShowDetailedStates", "ne_10m_admin_1_states_provinces_lakes", 1, true},
    {"ShowDetailedBorders", "ne_10m_admin_0_boundary_lines_land", 1, true},
    {"ShowLakes", "ne_10m_lakes", 1, true},
    {"ShowRivers", "ne_10m_rivers_north_america", 1, true},
    {"ShowRoads", "ne_10m_roads", 0, true},
};
// A linear search by field name; returns null for fields without a style button.
const StyleButton* StyleButtonOf(const std::string& field) {
    for (const auto& s : kStyleButtons)
        if (field == s.field) return &s;
    return nullptr;
}
// Returns a layer only when the field is one of the six install-on-demand boxes and
// OnDemandLayers() lists a layer of the mapped name. Otherwise it returns null, and the box then
// acts as a plain check box.
const TOnDemandLayer* OnDemandOf(const std::string& field) {
    static const std::map<std::string, std::string> byField = {
        {"ShowDetailedCoastline", "ne_10m_coastline"},
        {"ShowDetailedStates", "ne_10m_admin_1_states_provinces_lakes"},
        {"ShowDetailedBorders", "ne_10m_admin_0_boundary_lines_land"},
        {"ShowLakes", "ne_10m_lakes"},
        {"ShowRivers", "ne_10m_rivers_north_america"},
        {"ShowRoads", "ne_10m_roads"},
    };
    auto it = byField.find(field);
    if (it == byField.end()) return nullptr;
    for (const auto& l : OnDemandLayers())
        if (it->second == l.name) return &l;
    return nullptr;
}

// The reason becomes the tooltip, so the disabled control still explains itself.
void Disable(QWidget* w, const char* why) {
    w->setEnabled(false);
    w->setToolTip(why);
}

// Controls of fields nothing in this build reads yet: shown disabled with the reason.
struct UnavailableField {
    const char* field;
    const char* why;
};
const UnavailableField kUnavailableFields[] = {
    {"CustomBackground", "A custom background image is not drawn by this build yet"},
    {"CustomBackgroundFile", "A custom background image is not drawn by this build yet"},
    {"CustomBackgroundWorldFile", "A custom background image is not drawn by this build yet"},
    {"MultithreadedDevice", "The OpenGL device is used by the interface thread only; there is no multithreaded mode"},
};
// Null means the field's control stays enabled.
const char* UnavailableReason(const std::string& field) {
    for (const auto& u : kUnavailableFields)
        if (field == u.field) return u.why;
    return nullptr;
}

}  // namespace

// A function-local static, so the hooks exist before any window does. Several commands are enabled
// or disabled once, in the constructor, by whether their hook is set, so hooks must be filled in
// before the window is first made.
TFrmSettings::Hooks& TFrmSettings::hooks() {
    static Hooks h;
    return h;
}

namespace {
// The style editor and the user shapefile window live beside this window: used unless the
// program puts its own in place.
void OpenStyles(std::vector<TMapShapefileStyle> styles, int kind, bool update, const std::string& path,
                const std::string& layerPath) {
    // The program's style editor hook takes precedence; only without it does the built-in style
    // editor open.
    if (TFrmSettings::hooks().openStyleEditor)
        TFrmSettings::hooks().openStyleEditor(std::move(styles), kind, update, path, layerPath);
    else
        OpenStyleEditor(std::move(styles), kind, update, path, layerPath);
}
}  // namespace

TFrmSettings* TFrmSettings::Existing() { return gWindow; }

// Later calls reuse the existing window. Each call refreshes every control from the record and
// returns to the first tab, so edits that were never applied are discarded.
TFrmSettings* TFrmSettings::Show(QWidget* mainWindow) {
    if (!gWindow) gWindow = new TFrmSettings(mainWindow);
    gWindow->ShowValues();
    gWindow->pages->setCurrentIndex(0);
    gWindow->show();
    gWindow->raise();
    return gWindow;
}

TFrmSettings::TFrmSettings(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    // A window built directly, not through Show, also becomes the shared window when none exists
    // yet.
    if (!gWindow) gWindow = this;  // the one window: road downloads report to it
    setWindowTitle("Program settings");
    auto* top = new QVBoxLayout(this);
    pages = new QTabWidget(this);
    top->addWidget(pages);

    // Pages and their boxes in table order.
    std::map<std::string, QWidget*> pageByName;
    std::map<std::string, QFormLayout*> groupForms;
    // Pages are created on a tab's first appearance in the table, so tab order follows the first
    // binding of each tab. Boxes are keyed by "tab/group", so equal group names on different pages
    // still get separate boxes.
    for (const auto& b : kSettingsBindings) {
        QWidget*& page = pageByName[b.tab];
        if (!page) {
            page = new QWidget;
            auto* l = new QVBoxLayout(page);
            l->setAlignment(Qt::AlignTop);
            pages->addTab(page, Q(b.tab));
        }
        const std::string key = std::string(b.tab) + "/" + b.group;
        QFormLayout*& form = groupForms[key];
        if (!form) {
            auto* box = new QGroupBox(Q(b.group), page);
            form = new QFormLayout(box);
            form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
            static_cast<QVBoxLayout*>(page->layout())->addWidget(box);
        }
        QWidget* c = MakeControl(b, page);
        controls_[b.field] = c;
        if (const char* why = UnavailableReason(b.field)) Disable(c, why);
        // For a layer with a style, the check box is made without text (see MakeControl), and the
        // flat caption button sits in the label column.
        if (const StyleButton* sb = StyleButtonOf(b.field)) {
            // The layer's caption is the button that opens its style.
            auto* btn = new QPushButton(Q(b.caption));
            btn->setFlat(true);
            btn->setStyleSheet("QPushButton { text-align: left; }");
            btn->setToolTip("Edit this layer's style");
            connect(btn, &QPushButton::clicked, this, [this, sb] {
                if (!EditLayerStyle(sb->name, sb->kind) && sb->mustBeLoaded)
                    Message("This layer must be loaded before its style may be adjusted");
            });
            form->addRow(btn, c);
        } else if (b.kind == TBindKind::Check || b.kind == TBindKind::Color) {
            // Check boxes and colour rows carry their own caption, so they take the whole row.
            form->addRow(c);
        } else {
            form->addRow(Q(b.caption), c);
        }
    }
    // operator[] yields null when no "Map layers" page was built. The road box and its members are
    // then never created, which is why StateChosen and UpdateRoadList check for null.
    if (QWidget* layers = pageByName["Map layers"]) BuildRoads(layers);
    auto* hk = new QWidget;
    BuildHousekeeping(hk);
    pages->addTab(hk, "Housekeeping");

    // The map page's extra commands.
    if (QWidget* map = pageByName["Map"]) {
        auto* row = new QHBoxLayout;
        auto* colorAdjust = new QPushButton("Color Adjust");
        connect(colorAdjust, &QPushButton::clicked, this, [this] {
            hooks().colorAdjust();
            // Opening the colour window also ticks the adjustment box, so that Apply stores it as
            // on.
            if (auto* box = qobject_cast<QCheckBox*>(Control("TileColorAdjustOn"))) box->setChecked(true);
        });
        if (!hooks().colorAdjust) Disable(colorAdjust, "The tile colour window is not part of this build");
        row->addWidget(colorAdjust);
        // The existing check box is moved out of its form row and placed beside the button.
        if (auto* box = qobject_cast<QCheckBox*>(Control("TileColorAdjustOn"))) {
            box->setToolTip("Apply the tile colour adjustment");
            row->addWidget(box);
        }
        row->addStretch();
        static_cast<QVBoxLayout*>(map->layout())->addLayout(row);
    }

    // The general commands under the pages.
    auto* general = new QHBoxLayout;
    auto* restore = new QPushButton("Restore all program settings to default");
    // The defaults are saved first, then shown, and Apply then runs every step on them. ShowValues
    // has cleared the pending marks, so only the marks ApplySettingsValues reports are used.
    connect(restore, &QPushButton::clicked, this, [this] {
        ResetSettings();
        SaveSettings();
        ShowValues();
        Apply();
    });
    auto* setView = new QPushButton("Set current view as default");
    // Writes the record directly, without Apply; the view is saved only when something later saves
    // the settings.
    connect(setView, &QPushButton::clicked, this, [] { Settings.DefaultView = hooks().liveCamera(); });
    if (!hooks().liveCamera) Disable(setView, "No map view is open");
    auto* skin = new QPushButton("Set UI skin");
    connect(skin, &QPushButton::clicked, this, [this] {
        bool ok = false;
        const QString style = QInputDialog::getItem(this, "Set UI skin", "Skin:", QStyleFactory::keys(), 0, false, &ok);
        if (ok && !style.isEmpty()) QApplication::setStyle(style);
    });
    general->addWidget(restore);
    general->addWidget(setView);
    general->addWidget(skin);
    general->addStretch();
    top->addLayout(general);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton("OK");
    applyButton = new QPushButton("Apply");
    auto* cancel = new QPushButton("Cancel");
    // OK closes even when Apply changed nothing; Cancel closes without reading the controls.
    connect(ok, &QPushButton::clicked, this, [this] {
        Apply();
        close();
    });
    connect(applyButton, &QPushButton::clicked, this, [this] { Apply(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    buttons->addWidget(ok);
    buttons->addWidget(applyButton);
    buttons->addWidget(cancel);
    top->addLayout(buttons);
    // The window keeps the larger of its natural size and 760 x 600, and cannot be resized.
    setFixedSize(sizeHint().expandedTo(QSize(760, 600)));
}

TFrmSettings::~TFrmSettings() {
    // The downloader must go first: its callback reaches the window through gWindow, which is
    // still set at this point.
    roadDownloader_.reset();  // stops and joins before the window's controls go
    if (gWindow == this) gWindow = nullptr;
}

// Each kind's widget is the one SetControl and ControlValue cast to, so the three switches must
// agree. Colour and monitor controls are container rows whose parts are found by object name.
QWidget* TFrmSettings::MakeControl(const TSettingsBinding& b, QWidget* page) {
    const std::string field = b.field;
    switch (b.kind) {
    case TBindKind::Check: {
        // Layers with a style button get their caption from the button in the form row instead.
        auto* c = new QCheckBox(StyleButtonOf(field) ? QString() : Q(b.caption), page);
        // clicked fires only on user clicks, never from setChecked, so filling the controls starts
        // no download.
        if (OnDemandOf(field))
            connect(c, &QCheckBox::clicked, this, [this, field] { OnDemandClicked(field); });
        else if (field == "LayerPanelRight")
            connect(c, &QCheckBox::toggled, this, [this](bool on) {
                if (filling_) return;
                Settings.LayerPanelRight = on;
                if (hooks().layerPanelSide) hooks().layerPanelSide(on);
            });
        else if (StyleButtonOf(field) || std::strcmp(field.c_str(), "OceanStencil") == 0 ||
                 field == "AlwaysRasterizeWithStencil")
            connect(c, &QCheckBox::clicked, this, [this] { marks_.geoLayers = true; });
        return c;
    }
    case TBindKind::Choice: {
        auto* c = new QComboBox(page);
        for (const char* item : b.items) c->addItem(Q(item));
        return c;
    }
    case TBindKind::Spin: {
        auto* c = new QSpinBox(page);
        c->setRange(int(b.lo), int(b.hi));
        return c;
    }
    case TBindKind::IntEdit: {
        auto* c = new QLineEdit(page);
        // Only the text colour changes; an invalid entry can still be applied, and
        // ApplySettingsValues then leaves the field as it was.
        connect(c, &QLineEdit::textChanged, c, [c](const QString& t) {
            c->setStyleSheet(IsIntegerText(t.toStdString()) ? QString() : QString("QLineEdit { color: red; }"));
        });
        return c;
    }
    case TBindKind::Text: return new QLineEdit(page);
    case TBindKind::Color: {
        auto* row = new QWidget(page);
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        auto* swatch = new QPushButton(row);
        swatch->setObjectName("swatch");
        l->addWidget(swatch);
        l->addWidget(new QLabel(Q(b.caption), row));
        l->addStretch();
        connect(swatch, &QPushButton::clicked, this, [this, swatch, field] {
            // Starts from the colour now shown. A cancelled Qt dialog returns an invalid colour,
            // which ok catches before anything is painted.
            uint32_t rgb = swatch->property("rgb").toUInt();
            bool ok = false;
            if (hooks().pickColor) {
                ok = hooks().pickColor(rgb);
            } else {
                QColor c = QColorDialog::getColor(QColor::fromRgb(rgb), this);
                ok = c.isValid();
                rgb = c.rgb() & 0xFFFFFF;
            }
            if (!ok) return;
            PaintSwatch(swatch, rgb);
            if (field == "MapBackgroundColor") {  // takes effect at once
                // Stored with alpha 255 straight into the record and redrawn, ahead of Apply.
                Settings.MapBackgroundColor = MakeD3DColor(255, uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb));
                if (hooks().redrawMap) hooks().redrawMap();
            }
            // Compares the first nine characters, the length of "CityLabel", so every field
            // beginning with that prefix sets the city label mark.
            if (std::strncmp(field.c_str(), "CityLabel", 9) == 0) marks_.cityLabels = true;
        });
        return row;
    }
    case TBindKind::Monitor: {
        auto* row = new QWidget(page);
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        auto* def = new QRadioButton("Default", row);
        auto* mon = new QRadioButton("Monitor #:", row);
        auto* spin = new QSpinBox(row);
        // The number spin runs from 1 to 16 and is enabled even while "Default" is selected.
        spin->setRange(1, 16);
        def->setObjectName("default");
        mon->setObjectName("monitor");
        spin->setObjectName("number");
        // The button group makes the two radio buttons exclusive, since they share the row with
        // the spin box.
        auto* group = new QButtonGroup(row);
        group->addButton(def);
        group->addButton(mon);
        l->addWidget(def);
        l->addWidget(mon);
        l->addWidget(spin);
        l->addStretch();
        return row;
    }
    }
    // Reached only for a kind not handled above; the constructor would then store a null control.
    return nullptr;
}

QWidget* TFrmSettings::Control(const std::string& field) const {
    auto it = controls_.find(field);
    return it == controls_.end() ? nullptr : it->second;
}

// The casts assume the widget MakeControl built for the same kind. A field without a control gives
// a null widget.
void TFrmSettings::SetControl(const TSettingsBinding& b, const TControlValue& v) {
    QWidget* w = Control(b.field);
    switch (b.kind) {
    case TBindKind::Check: static_cast<QCheckBox*>(w)->setChecked(v.number != 0); break;
    case TBindKind::Choice: static_cast<QComboBox*>(w)->setCurrentIndex(int(v.number)); break;
    case TBindKind::Spin: static_cast<QSpinBox*>(w)->setValue(int(v.number)); break;
    case TBindKind::IntEdit:
    case TBindKind::Text: static_cast<QLineEdit*>(w)->setText(Q(v.text)); break;
    case TBindKind::Color: PaintSwatch(w->findChild<QPushButton*>("swatch"), uint32_t(v.number)); break;
    case TBindKind::Monitor:
        // Any number of 0 or below selects "Default", and the spin box then falls back to 1. For
        // example, 3 selects "Monitor #:" and shows 3.
        w->findChild<QRadioButton*>("default")->setChecked(v.number <= 0);
        w->findChild<QRadioButton*>("monitor")->setChecked(v.number > 0);
        w->findChild<QSpinBox*>("number")->setValue(v.number > 0 ? int(v.number) : 1);
        break;
    }
}

TControlValue TFrmSettings::ControlValue(const TSettingsBinding& b) const {
    QWidget* w = Control(b.field);
    TControlValue v;
    switch (b.kind) {
    case TBindKind::Check: v.number = static_cast<QCheckBox*>(w)->isChecked(); break;
    case TBindKind::Choice: v.number = static_cast<QComboBox*>(w)->currentIndex(); break;
    case TBindKind::Spin: v.number = static_cast<QSpinBox*>(w)->value(); break;
    case TBindKind::IntEdit:
    case TBindKind::Text: v.text = static_cast<QLineEdit*>(w)->text().toStdString(); break;
    case TBindKind::Color: v.number = w->findChild<QPushButton*>("swatch")->property("rgb").toUInt(); break;
    case TBindKind::Monitor:
        // Default gives 0, otherwise the spin value, e.g. 2. ApplySettingsValues converts that
        // number into the stored field.
        v.number = w->findChild<QRadioButton*>("default")->isChecked() ? 0 : w->findChild<QSpinBox*>("number")->value();
        break;
    }
    return v;
}

void TFrmSettings::ShowValues() {
    // Guards the toggled handlers against the values being set here. Pending marks from unapplied
    // clicks are dropped, because the controls now match the record again.
    filling_ = true;
    marks_ = {};
    const TSettingsForm form = ShowSettingsValues(Settings);
    // map::at throws std::out_of_range if ShowSettingsValues leaves out a bound field, so it must
    // cover the whole table.
    for (const auto& b : kSettingsBindings) SetControl(b, form.at(b.field));
    // The road controls are rebuilt as well, since they do not come from the record.
    StateChosen();
    UpdateRoadList();
    filling_ = false;
}

TSettingsForm TFrmSettings::ReadForm() const {
    TSettingsForm form;
    // Reads every bound control, so ApplySettingsValues never has to skip a field that has a
    // binding.
    for (const auto& b : kSettingsBindings) form[b.field] = ControlValue(b);
    return form;
}

void TFrmSettings::Apply() {
    // The marks from changed values are OR-ed with those set by clicks, then cleared before the
    // steps run, so a later Apply without new clicks does not repeat them.
    TApplyMarks m = ApplySettingsValues(ReadForm(), Settings);
    m.geoLayers = m.geoLayers || marks_.geoLayers;
    m.cityLabels = m.cityLabels || marks_.cityLabels;
    marks_ = {};
    RunApplySteps(m, hooks().apply);
}

void TFrmSettings::Message(const std::string& text) {
    if (hooks().message) hooks().message(text);
    else QMessageBox::information(this, "Program settings", Q(text));
}

std::string TFrmSettings::FileDialog(bool save, const std::string& title) {
    std::string path;
    if (hooks().fileDialog) {
        path = hooks().fileDialog(save, title);
    } else {
        // Opens in the data folder. setDefaultSuffix wants the suffix without its leading dot, so
        // the first character of the extension is dropped.
        QFileDialog d(this, Q(title), Q(DataDir()), kSettingsFileFilter);
        d.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        d.setDefaultSuffix(QString(kSettingsFileExtension).mid(1));
        if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()) path = d.selectedFiles().first().toStdString();
    }
    std::error_code ec;
    // Either dialog may change the working directory, so it is set back to the program folder. Any
    // failure is only recorded in ec and ignored.
    std::filesystem::current_path(ProgramDir(), ec);  // the program folder is current again
    return path;
}

// ---------------- install-on-demand layers and styles ----------------

void TFrmSettings::OnDemandClicked(const std::string& field) {
    // Any click on an on-demand box marks the layers, even when the file exists or no download
    // starts.
    if (filling_) return;
    marks_.geoLayers = true;
    const TOnDemandLayer* l = OnDemandOf(field);
    if (!l) return;
    const std::string dir = DataDir() + "geodata/10m/";
    // An installed layer needs nothing more; only a missing .shp starts a download of the zip into
    // the same folder.
    if (FileExists(dir + l->name + ".shp")) return;
    if (!hooks().downloadResource) {
        Message("Downloading map layers is not available here");
        return;
    }
    // Every trailing slash is stripped before urlPath is appended, so "host//" becomes "host".
    std::string base = RemoteHosts.NaturalEarthBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    hooks().downloadResource(base + l->urlPath, dir + l->name + ".zip", l->caption);
}

bool TFrmSettings::EditLayerStyle(const std::string& name, int kind) {
    // A layer that is not loaded makes this return false, and the caller decides whether to tell
    // the user. The layer's path is passed as both the style path and the layer path.
    ShapefileLayerPtr layer = FindLayerContaining(name);
    if (!layer) return false;
    OpenStyles(layer->styles, kind, true, layer->path, layer->path);
    return true;
}

// ---------------- county roads ----------------

void TFrmSettings::BuildRoads(QWidget* page) {
    auto* box = new QGroupBox("TIGER/Line\u00ae 2013 Street-Level Road Data", page);
    auto* l = new QVBoxLayout(box);
    auto* row = new QHBoxLayout;
    stateBox = new QComboBox(box);
    for (const auto& s : TigerStateList()) stateBox->addItem(Q(s));
    countyBox = new QComboBox(box);
    countyBox->setMinimumWidth(180);
    loadRoads = new QPushButton("Load", box);
    row->addWidget(stateBox);
    row->addWidget(countyBox);
    row->addWidget(loadRoads);
    l->addLayout(row);
    l->addWidget(new QLabel("Loaded counties:", box));
    roadList = new QListWidget(box);
    roadList->setMaximumHeight(90);
    l->addWidget(roadList);
    auto* row2 = new QHBoxLayout;
    deleteRoad = new QPushButton("Delete selected", box);
    auto* editStyle = new QPushButton("Edit style...", box);
    row2->addWidget(deleteRoad);
    row2->addWidget(editStyle);
    row2->addStretch();
    l->addLayout(row2);
    static_cast<QVBoxLayout*>(page->layout())->addWidget(box);

    // Changing the state refills the counties and re-enables Load.
    connect(stateBox, &QComboBox::currentIndexChanged, this, [this] { StateChosen(); });
    connect(loadRoads, &QPushButton::clicked, this, [this] { LoadRoadsClicked(); });
    connect(roadList, &QListWidget::currentRowChanged, this,
            [this](int row) { deleteRoad->setEnabled(row >= 0); });
    connect(deleteRoad, &QPushButton::clicked, this, [this] {
        if (!roadList->currentItem()) return;
        DeleteTigerRoad(roadList->currentItem()->text().toStdString());
        // Deleting rebuilds the tiles at once through the apply hook, without going through Apply
        // or its marks.
        if (hooks().apply.rebuildGeoTiles) hooks().apply.rebuildGeoTiles();
        UpdateRoadList();
    });
    connect(editStyle, &QPushButton::clicked, this, [this] {
        std::vector<TMapShapefileStyle> styles;
        ReadStyleFile(TigerStylePath(), styles);
        // The road style has no layer path, so an empty string is passed.
        OpenStyles(styles, 0, true, TigerStylePath(), std::string());
    });
}

void TFrmSettings::StateChosen() {
    // Without a road box this does nothing.
    if (!countyBox) return;
    countyBox->clear();
    const std::string state = stateBox->currentText().toStdString();
    // The placeholder state gets a single placeholder county and a disabled Load button.
    if (state == kNoStateEntry) {
        countyBox->addItem(kNoCountyEntry);
        loadRoads->setEnabled(false);
        loadRoads->setText("Load");
        return;
    }
    for (const auto& c : TigerCounties(FipsCodesPath(), state)) countyBox->addItem(Q(c));
    loadRoads->setText("Load");
    // Load stays disabled while a download runs, so at most one road download is in progress.
    loadRoads->setEnabled(countyBox->count() > 0 && !roadDownloader_);
    if (countyBox->count() > 0) countyBox->setCurrentIndex(0);
}

void TFrmSettings::LoadRoadsClicked() {
    // An empty name means no zip file for this state and county, and nothing happens.
    const std::string file = TigerRoadZipName(FipsCodesPath(), stateBox->currentText().toStdString(),
                                              countyBox->currentText().toStdString());
    if (file.empty()) return;
    tRoadPath = TigerFolder() + file;
    // A zip that is already downloaded is neither fetched again nor installed here.
    if (FileExists(tRoadPath)) return;
    std::string base = RemoteHosts.TIGERBaseURL;
    // Adds a slash only when one is missing; extra slashes are left as they are.
    if (!base.empty() && base.back() != '/') base += '/';
    loadRoads->setEnabled(false);
    loadRoads->setText("Loading...");
    // Any earlier downloader is reset, which stops and joins it, before the new one is made.
    roadDownloader_.reset();
    roadDownloader_ = std::make_unique<TTIGERRoadDownloader>(
        base + kTigerRoadsDir + file, tRoadPath,
        [](bool ok, const std::string& error) {
            if (gWindow) gWindow->LoadTIGERRoads(ok, error);
        });
}

void TFrmSettings::LoadTIGERRoads(bool ok, const std::string& error) {
    // Runs once the download has ended; resetting the pointer also lets StateChosen enable Load
    // again.
    roadDownloader_.reset();  // its run has ended: joined at once
    loadRoads->setText("Load");
    loadRoads->setEnabled(countyBox->count() > 0 && stateBox->currentIndex() > 0);
    if (!ok) {
        Message("Error downloading county roads. Error: " + error);
    } else if (FileExists(tRoadPath)) {
        std::string why;
        // On success the zip is installed, and tRoadPath then names the installed shapefile
        // instead of the zip.
        const std::string shp = InstallTigerRoads(tRoadPath, &why);
        if (shp.empty()) Message(kUnzipErrorText);
        else tRoadPath = shp;
    }
    UpdateRoadList();
}

void TFrmSettings::UpdateRoadList() {
    if (!roadList) return;
    roadList->clear();
    for (const auto& n : TigerRoadList()) roadList->addItem(Q(n));
    // The first county is selected, so Delete is enabled whenever the list has entries.
    if (roadList->count() > 0) roadList->setCurrentRow(0);
    deleteRoad->setEnabled(roadList->currentRow() >= 0);
}

// ---------------- housekeeping ----------------

void TFrmSettings::BuildHousekeeping(QWidget* page) {
    auto* l = new QVBoxLayout(page);
    l->setAlignment(Qt::AlignTop);
    // Creates a button, connects it, disables it with the reason when enabled is false, and adds
    // it to the given layout.
    auto button = [&](QLayout* into, const char* caption, std::function<void()> fn, bool enabled = true,
                      const char* why = nullptr) {
        auto* b = new QPushButton(caption, page);
        connect(b, &QPushButton::clicked, this, std::move(fn));
        if (!enabled) Disable(b, why);
        into->addWidget(b);
        return b;
    };

    auto* net = new QGroupBox("Network and downloads", page);
    auto* nl = new QVBoxLayout(net);
    button(nl, "View network log...", [this] {
        std::string text;
        if (!NetworkLogText(text)) return;
        if (hooks().textViewer) hooks().textViewer(text, "View network log");
        else Message(text);
    });
    button(nl, "Clear network log", [] { ClearNetworkLog(); });
    button(nl, "Check size of downloaded data", [this] { Message(DownloadedDataSizeText(DownloadDir())); });
    auto* clearRow = new QHBoxLayout;
    // clearDays is read only when the button is clicked, so it may be created after the button.
    button(clearRow, "Manually clear data older than:", [this] { ClearOldDownloads(DownloadDir(), 6, 0, clearDays->value()); });
    clearDays = new QSpinBox(page);
    clearDays->setRange(kClearDaysMin, kClearDaysMax);
    clearDays->setValue(kClearDaysDefault);
    clearRow->addWidget(clearDays);
    clearRow->addWidget(new QLabel("days", page));
    clearRow->addStretch();
    nl->addLayout(clearRow);
    button(nl, "Open program data folder", [] { QDesktopServices::openUrl(QUrl::fromLocalFile(Q(DataDir()))); });
    l->addWidget(net);

    auto* st = new QGroupBox("Settings", page);
    auto* sl = new QHBoxLayout(st);
    button(sl, "Export settings...", [this] {
        const std::string path = FileDialog(true, kExportSettingsTitle);
        if (path.empty()) return;
        if (!ExportSettingsFile(Settings, path)) Message("The settings could not be written to " + path);
    });
    button(sl, "Import settings...", [this] {
        const std::string path = FileDialog(false, kImportSettingsTitle);
        if (path.empty()) return;
        // The import works on a copy, so a failed import leaves the record untouched.
        TSettingsRec rec = Settings;
        TImportResult r = ImportSettingsFile(path, rec);
        if (!r.message.empty()) Message(r.message);
        if (!r.ok) return;  // nothing changed: no Apply
        Settings = rec;
        // The live opacities are derived from the imported values on a 0 to 255 scale, e.g.
        // FillOpacity 255 gives 1.0.
        FillAlpha = Settings.FillOpacity / 255.0f;
        OverlayAlpha = Settings.OverlayOpacity / 255.0f;
        ShowValues();
        Apply();
    });
    l->addWidget(st);

    auto* pf = new QGroupBox("Placefiles and shapefiles", page);
    auto* pl = new QVBoxLayout(pf);
    // Whether the button is enabled depends on whether the hook was set when the window was built.
    button(pl, "Placefile Manager", [] { hooks().placefileManager(); }, bool(hooks().placefileManager),
           "The placefile manager is not available here");
    button(pl, "Clear placefile list", [] { hooks().clearPlacefiles(); }, bool(hooks().clearPlacefiles),
           "The placefile list is not available here");
    pl->addWidget(new QLabel("Open placefile manager to adjust default placefile radar", page));
    button(pl, "User Shapefiles", [this] {
        if (hooks().userShapefiles) hooks().userShapefiles();
        else TFrmShapefiles::Show(this);
    });
    l->addWidget(pf);

    auto* vp = new QGroupBox("Viewpoints", page);
    auto* vl = new QHBoxLayout(vp);
    button(vl, "Export viewpoints...", [] { hooks().exportViewpoints(); }, bool(hooks().exportViewpoints),
           "Viewpoints are not part of this build yet");
    button(vl, "Import viewpoints...", [] { hooks().importViewpoints(); }, bool(hooks().importViewpoints),
           "Viewpoints are not part of this build yet");
    l->addWidget(vp);
}

}  // namespace nimbrel
