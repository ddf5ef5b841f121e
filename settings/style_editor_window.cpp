/*
 * Puts a TStyleEditorSession behind widgets in one floating window, kept in a file-level pointer
 * and reused by every OpenStyleEditor call. The window has a sub-layer column with fields and
 * values from the .dbf, the style list, and the visual-style controls. Values pass between widgets
 * and session only as TStyleControls: StoreStyle reads the widgets and ShowStyle writes them. The
 * read controls are handed to the session only when it already shows a style, so edits reach that
 * style before the selection moves. The two Done buttons finish the session, call rebuildTiles
 * when the result asks for it, and close the window.
 */
#include "settings/style_editor_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/files.h"

namespace nimbrel {

namespace {
// nullptr until the first OpenStyleEditor and again after that window is destroyed.
TFrmStyleEditor* gEditor = nullptr;

QString Q(const std::string& s) { return QString::fromStdString(s); }

void Paint(QPushButton* b, uint32_t rgb) {
    // The colour is kept in an "rgb" property, which StoreStyle and the colour dialog read back.
    // Only the low 24 bits are painted, as six lowercase hex digits; for example 0xFF paints
    // #0000ff.
    b->setProperty("rgb", QVariant::fromValue<uint>(rgb));
    b->setStyleSheet(QString("QPushButton { background-color: #%1; min-width: 48px; }")
                         .arg(QString::number(rgb & 0xFFFFFF, 16).rightJustified(6, '0')));
}

QDoubleSpinBox* Number(QWidget* parent, double lo, double hi, int decimals) {
    auto* s = new QDoubleSpinBox(parent);
    s->setRange(lo, hi);
    s->setDecimals(decimals);
    return s;
}
}  // namespace

std::function<void()> TFrmStyleEditor::rebuildTiles;
// tileDegrees is checked when the "Current" buttons are built: if it is empty they are disabled
// and stay that way even if it is set later. The click handler checks it again.
std::function<double()> TFrmStyleEditor::tileDegrees;

TFrmStyleEditor* TFrmStyleEditor::Existing() { return gEditor; }

TFrmStyleEditor::TFrmStyleEditor(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Shapefile Style Editor");
    auto* top = new QHBoxLayout(this);

    subLayers = new QGroupBox("Sub-layers", this);
    auto* sl = new QVBoxLayout(subLayers);
    loadFields = new QPushButton("1. Load fields and choose", subLayers);
    fieldList = new QListWidget(subLayers);
    valueList = new QListWidget(subLayers);
    createSubLayer = new QPushButton("2. Choose matching value and create", subLayers);
    sl->addWidget(loadFields);
    sl->addWidget(fieldList);
    sl->addWidget(valueList);
    sl->addWidget(createSubLayer);
    top->addWidget(subLayers);

    auto* mid = new QVBoxLayout;
    mid->addWidget(new QLabel("Styles:", this));
    styleList = new QListWidget(this);
    mid->addWidget(styleList);
    createDefault = new QPushButton("Create default style", this);
    deleteSubLayer = new QPushButton("Delete selected sub-layer style", this);
    mid->addWidget(createDefault);
    mid->addWidget(deleteSubLayer);
    top->addLayout(mid);

    auto* visual = new QGroupBox("Visual style", this);
    auto* form = new QFormLayout(visual);
    auto* colorRow = new QHBoxLayout;
    colorButton = new QPushButton(visual);
    colorAlpha = new QSpinBox(visual);
    // The 0..255 range matches the alpha clamp applied when the style is stored.
    colorAlpha->setRange(0, 255);
    colorRow->addWidget(colorButton);
    colorRow->addWidget(new QLabel("Alpha:", visual));
    colorRow->addWidget(colorAlpha);
    form->addRow("Color", colorRow);
    lineWidth = Number(visual, 0, 100, 2);
    borderWidth = Number(visual, 0, 100, 2);
    form->addRow("Line width:", lineWidth);
    form->addRow("Border width:", borderWidth);

    auto* zoom = new QGroupBox("Zoom visibility threshold", visual);
    auto* zl = new QFormLayout(zoom);
    below = new QRadioButton("Below:", zoom);
    above = new QRadioButton("Above:", zoom);
    between = new QRadioButton("Between:", zoom);
    // The lower bound of -1 lets the spin boxes show the -1 that marks an unused threshold.
    belowValue = Number(zoom, -1, 100000, 2);
    aboveValue = Number(zoom, -1, 100000, 2);
    betweenFrom = Number(zoom, -1, 100000, 2);
    betweenTo = Number(zoom, -1, 100000, 2);
    auto current = [this, zoom](QDoubleSpinBox* box) {
        auto* b = new QPushButton("Current", zoom);
        connect(b, &QPushButton::clicked, this, [box] {
            if (tileDegrees) box->setValue(tileDegrees());
        });
        if (!tileDegrees) {
            b->setEnabled(false);
            b->setToolTip("No map is open");
        }
        return b;
    };
    // Null widgets are skipped, so the Below and Above rows hold three widgets and the Between row
    // holds five.
    auto row = [&](QWidget* a, QWidget* b, QWidget* c, QWidget* d = nullptr, QWidget* e = nullptr) {
        auto* r = new QHBoxLayout;
        for (QWidget* w : {a, b, c, d, e})
            if (w) r->addWidget(w);
        zl->addRow(r);
    };
    row(below, belowValue, current(belowValue));
    row(above, aboveValue, current(aboveValue));
    row(between, betweenFrom, current(betweenFrom), betweenTo, current(betweenTo));
    form->addRow(zoom);

    auto* lod = new QHBoxLayout;
    lodEnabled = new QCheckBox("Enabled", visual);
    lodBar = new QSlider(Qt::Horizontal, visual);
    // The same 150..1000 range that ShowStyle clamps the filter into.
    lodBar->setRange(kLodMin, kLodMax);
    lodLabel = new QLabel(visual);
    connect(lodBar, &QSlider::valueChanged, this, [this](int v) { lodLabel->setText(Q(LodValueText(v))); });
    lod->addWidget(lodEnabled);
    lod->addWidget(lodBar);
    lod->addWidget(lodLabel);
    form->addRow("Custom LOD filtering", lod);
    displayMode = new QComboBox(visual);
    displayMode->addItems({"Lines", "Filled polygon", "Outlined polygon"});
    form->addRow("Display mode", displayMode);
    auto* border = new QHBoxLayout;
    borders = new QRadioButton("Borders", visual);
    noBorders = new QRadioButton("No borders", visual);
    auto* bg = new QButtonGroup(visual);
    bg->addButton(borders);
    bg->addButton(noBorders);
    borderColorButton = new QPushButton(visual);
    borderAlpha = new QSpinBox(visual);
    borderAlpha->setRange(0, 255);
    border->addWidget(borders);
    border->addWidget(noBorders);
    border->addWidget(new QLabel("Border color", visual));
    border->addWidget(borderColorButton);
    border->addWidget(new QLabel("Alpha:", visual));
    border->addWidget(borderAlpha);
    form->addRow("Line border style", border);
    doneSave = new QPushButton("Done (save changes)", visual);
    doneTemp = new QPushButton("Done (temporary changes)", visual);
    form->addRow(doneSave);
    form->addRow(doneTemp);
    top->addWidget(visual);

    for (QPushButton* b : {colorButton, borderColorButton})
        connect(b, &QPushButton::clicked, this, [this, b] {
            QColor c = QColorDialog::getColor(QColor::fromRgb(b->property("rgb").toUInt()), this);
            // A cancelled dialog returns an invalid colour, which leaves the button unchanged. Any
            // alpha from the dialog is masked off, because alpha has its own spin box.
            if (c.isValid()) Paint(b, c.rgb() & 0xFFFFFF);
        });
    connect(styleList, &QListWidget::itemClicked, this, [this] { SelectStyle(); });
    // Both signals call SelectStyle. Clicking the current row stores the controls and shows the
    // same style again.
    connect(styleList, &QListWidget::currentRowChanged, this, [this] { SelectStyle(); });
    connect(loadFields, &QPushButton::clicked, this, [this] { FillFields(); });
    connect(fieldList, &QListWidget::itemClicked, this, [this] { FieldClicked(); });
    connect(valueList, &QListWidget::currentRowChanged, this, [this] { UpdateCreateButton(); });
    connect(createSubLayer, &QPushButton::clicked, this, [this] {
        // Requires a current item in both lists. The controls are stored into the shown style
        // before the session adds or selects the entry.
        if (!fieldList->currentItem() || !valueList->currentItem()) return;
        const TStyleControls shown = StoreStyle();
        const std::string entry = session_.CreateSubLayer(fieldList->currentItem()->text().toStdString(),
                                                          valueList->currentItem()->text().toStdString(),
                                                          session_.ShownIndex() >= 0 ? &shown : nullptr);
        ListStyles(true);
        for (int i = 0; i < styleList->count(); ++i)
            if (styleList->item(i)->text().toStdString() == entry) styleList->setCurrentRow(i);
        ShowStyle(session_.ShownControls());
    });
    connect(createDefault, &QPushButton::clicked, this, [this] {
        const TStyleControls shown = StoreStyle();
        // As with sub-layers, the shown style receives the controls before the default style is
        // created or selected.
        session_.CreateDefaultStyle(session_.ShownIndex() >= 0 ? &shown : nullptr);
        ListStyles(true);
        for (int i = 0; i < styleList->count(); ++i)
            if (styleList->item(i)->text() == kDefaultStyleEntry) styleList->setCurrentRow(i);
        ShowStyle(session_.ShownControls());
    });
    connect(deleteSubLayer, &QPushButton::clicked, this, [this] {
        if (!styleList->currentItem()) return;
        session_.DeleteEntry(styleList->currentItem()->text().toStdString());
        // The deleted entry's row is gone, so ListStyles finds no row to restore and selects
        // nothing. The widgets keep the old values, but they are not stored, because the session
        // now shows nothing.
        ListStyles(true);
    });
    connect(doneSave, &QPushButton::clicked, this, [this] { Done(true); });
    connect(doneTemp, &QPushButton::clicked, this, [this] { Done(false); });
}

TFrmStyleEditor::~TFrmStyleEditor() {
    if (gEditor == this) gEditor = nullptr;
}

void OpenStyleEditor(std::vector<TMapShapefileStyle> styles, int kind, bool update, const std::string& path,
                     const std::string& layerPath) {
    // Created on first use without a parent, so it is a top-level window of its own.
    if (!gEditor) gEditor = new TFrmStyleEditor;
    TFrmStyleEditor* e = gEditor;
    e->session_.Open(std::move(styles), kind, update, path, layerPath);
    e->fieldList->clear();
    e->valueList->clear();
    const bool dbf = !e->session_.DbfPath().empty();
    // The placeholder text is split over two list rows. Both lists stay disabled until real fields
    // are loaded.
    e->fieldList->addItems(dbf ? QStringList{"[No fields loaded", "yet]"} : QStringList{"[No specific shapefile", "currently in use]"});
    if (dbf) e->valueList->addItems({"[Waiting for field", "selection]"});
    e->fieldList->setEnabled(false);
    e->valueList->setEnabled(false);
    e->loadFields->setEnabled(dbf);
    // The sub-layer column and the create and delete buttons appear only for kind 0.
    e->subLayers->setVisible(kind == 0);
    e->createDefault->setVisible(kind == 0);
    e->deleteSubLayer->setVisible(kind == 0);
    e->UpdateCreateButton();
    // The list is filled with auto-select, so when no row is current the first entry is selected
    // and shown.
    e->ListStyles(false);
    e->show();
    e->raise();
}

void TFrmStyleEditor::ListStyles(bool noSelect) {
    // The current text is remembered before clear() and reselected by text. Signals are blocked
    // for the whole function, so refilling never runs SelectStyle.
    const QString remembered = styleList->currentItem() ? styleList->currentItem()->text() : QString();
    QSignalBlocker block(styleList);
    styleList->clear();
    for (const auto& e : session_.Entries()) styleList->addItem(Q(e));
    for (int i = 0; i < styleList->count(); ++i)
        if (styleList->item(i)->text() == remembered) styleList->setCurrentRow(i);
    if (!noSelect && styleList->currentRow() < 0 && styleList->count() > 0) {
        styleList->setCurrentRow(0);
        // The auto-selected first entry is passed to the session directly because signals are
        // blocked. nullptr is passed so that stale widget values are not stored into any style.
        session_.SelectStyle(styleList->item(0)->text().toStdString(), nullptr);
        ShowStyle(session_.ShownControls());
    }
}

void TFrmStyleEditor::SelectStyle() {
    // Returns when no row is current, for example after the list was cleared.
    if (!styleList->currentItem()) return;
    const TStyleControls shown = StoreStyle();
    if (session_.SelectStyle(styleList->currentItem()->text().toStdString(),
                             session_.ShownIndex() >= 0 ? &shown : nullptr))
        ShowStyle(session_.ShownControls());
}

void TFrmStyleEditor::ShowStyle(const TStyleControls& c) {
    Paint(colorButton, c.color);
    colorAlpha->setValue(c.colorAlpha);
    lineWidth->setValue(c.lineWidth);
    borderWidth->setValue(c.borderWidth);
    below->setChecked(c.mode == TThresholdMode::Below);
    above->setChecked(c.mode == TThresholdMode::Above);
    between->setChecked(c.mode == TThresholdMode::Between);
    // Each threshold box that does not belong to the mode shows -1.
    belowValue->setValue(c.mode == TThresholdMode::Below ? c.value1 : -1);
    aboveValue->setValue(c.mode == TThresholdMode::Above ? c.value1 : -1);
    betweenFrom->setValue(c.mode == TThresholdMode::Between ? c.value1 : -1);
    betweenTo->setValue(c.mode == TThresholdMode::Between ? c.value2 : -1);
    lodEnabled->setChecked(c.lodEnabled);
    lodBar->setValue(c.lodPosition);
    // The label is set directly because setValue with an unchanged value emits no valueChanged
    // signal.
    lodLabel->setText(Q(LodValueText(lodBar->value())));
    displayMode->setCurrentIndex(c.displayMode);
    borders->setChecked(c.borders);
    noBorders->setChecked(!c.borders);
    Paint(borderColorButton, c.borderColor);
    borderAlpha->setValue(c.borderAlpha);
}

// If no threshold radio is checked, Above is read. Before the first Paint the "rgb" property is
// invalid and reads as 0.
TStyleControls TFrmStyleEditor::StoreStyle() const {
    TStyleControls c;
    c.color = colorButton->property("rgb").toUInt();
    c.colorAlpha = colorAlpha->value();
    c.lineWidth = lineWidth->value();
    c.borderWidth = borderWidth->value();
    if (below->isChecked()) {
        c.mode = TThresholdMode::Below;
        c.value1 = belowValue->value();
    } else if (between->isChecked()) {
        c.mode = TThresholdMode::Between;
        c.value1 = betweenFrom->value();
        c.value2 = betweenTo->value();
    } else {
        c.mode = TThresholdMode::Above;
        c.value1 = aboveValue->value();
    }
    c.lodEnabled = lodEnabled->isChecked();
    c.lodPosition = lodBar->value();
    c.displayMode = displayMode->currentIndex();
    c.borders = borders->isChecked();
    c.borderColor = borderColorButton->property("rgb").toUInt();
    c.borderAlpha = borderAlpha->value();
    return c;
}

void TFrmStyleEditor::FillFields() {
    std::vector<std::string> names;
    // Does nothing when there is no .dbf that opens. On success the placeholder rows are replaced
    // and the list is enabled.
    if (!DbfFieldNames(session_.DbfPath(), names)) return;
    fieldList->clear();
    for (const auto& n : names) fieldList->addItem(Q(n));
    fieldList->setEnabled(true);
    UpdateCreateButton();
}

void TFrmStyleEditor::FieldClicked() {
    // The disabled check ignores clicks on the placeholder rows.
    if (!fieldList->isEnabled() || !fieldList->currentItem()) return;
    valueList->clear();
    valueList->addItem("Loading....");
    valueList->setEnabled(true);
    std::vector<std::string> values;
    // The values are read synchronously on the GUI thread before the list is refilled. If the read
    // fails, the value list is left empty but enabled, and creating stays disabled because no
    // value is current.
    DistinctFieldValues(session_.DbfPath(), fieldList->currentItem()->text().toStdString(), values);
    valueList->clear();
    for (const auto& v : values) valueList->addItem(Q(v));
    if (valueList->count() > 0) valueList->setCurrentRow(0);
    UpdateCreateButton();
}

void TFrmStyleEditor::UpdateCreateButton() {
    // Creating needs both lists enabled, meaning they show real fields and values rather than
    // placeholders, plus a current item in each.
    createSubLayer->setEnabled(fieldList->isEnabled() && valueList->isEnabled() && fieldList->currentItem() &&
                               valueList->currentItem());
}

void TFrmStyleEditor::Done(bool save) {
    const TStyleControls shown = StoreStyle();
    // Of the result, only rebuildTiles is used here.
    const auto res = session_.Finish(save, session_.ShownIndex() >= 0 ? &shown : nullptr);
    if (res.rebuildTiles && rebuildTiles) rebuildTiles();
    // No delete-on-close attribute is set, so close() only hides the window, and gEditor keeps it
    // for the next OpenStyleEditor.
    close();
}

}  // namespace nimbrel
