// The vector layer's side panels.
#include "app/vector_panel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include "common/strings.h"
#include "grib/grib.h"
#include "grib/palettes.h"
#include "grib/vectorfield.h"
#include "render/datalayer.h"
#include "settings/settings.h"

namespace nimbrel {

namespace vector_panel {

// The style of each "Visual type:" button, and whether it is "Vectors 2".
constexpr int kButtonStyle[TVectorBarPanel::kStyleCount] = {kVectorBarbs, kVectorTextVectors, kVectorArrows, kVectorArrows,
                                                            kVectorText1, kVectorText2,       kVectorProbe,  kVectorRound};
// Only the fourth button, "Vectors 2", sets this flag; "Vectors 1" and "Vectors 2" both use
// kVectorArrows and differ only here.
constexpr bool kButtonStyle2[TVectorBarPanel::kStyleCount] = {false, false, false, true, false, false, false, false};

// setValue runs before any signal is connected, so no handler fires for the start value.
QSlider* Slider(QWidget* parent, const char* name, int lo, int hi, int value) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(name);
    s->setRange(lo, hi);
    s->setValue(value);
    return s;
}

// True as soon as any direction field holds data.
bool HasDirectionField() {
    for (const TGRIBDataField& d : VectorDirections)
        if (!d.Empty()) return true;
    return false;
}

}  // namespace vector_panel

// Captions follow the order of kButtonStyle, and each button's id in the group is its index here.
const std::array<const char*, TVectorBarPanel::kStyleCount> TVectorBarPanel::kStyleCaptions = {
    "Barbs", "Text vectors", "Vectors 1", "Vectors 2", "Text 1", "Text 2", "Probe", "Round"};

TVectorBarPanel::TVectorBarPanel(TVectorPanelHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
    setObjectName("TVectorBarPanel");
    // The side bar is narrow: one control per row.
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(3);
    auto* typeBox = new QGroupBox("Visual type:", this);
    auto* tl = new QVBoxLayout(typeBox);
    tl->setContentsMargins(4, 2, 2, 2);
    tl->setSpacing(1);
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < kStyleCount; ++i) {
        styles_[size_t(i)] = new QRadioButton(kStyleCaptions[size_t(i)], typeBox);
        styles_[size_t(i)]->setObjectName(QString("vectorStyle%1").arg(i));
        group->addButton(styles_[size_t(i)], i);
        tl->addWidget(styles_[size_t(i)]);
    }
    // idClicked fires only for clicks, not for setChecked in RefreshFromSettings, so this handler
    // needs no refreshing guard.
    connect(group, &QButtonGroup::idClicked, this, [this](int i) { StyleChosen(i); });
    v->addWidget(typeBox);

    auto* opts = new QHBoxLayout;
    opts->setSpacing(2);
    colored_ = new QCheckBox("Colored", this);
    colored_->setObjectName("vectorColored");
    scaled_ = new QCheckBox("Scaled", this);
    scaled_->setObjectName("vectorScaled");
    opts->addWidget(colored_);
    opts->addWidget(scaled_);
    v->addLayout(opts);
    connect(colored_, &QCheckBox::toggled, this, [this](bool on) {
        // The refreshing flag stops the setChecked calls in RefreshFromSettings from writing back
        // and redrawing.
        if (refreshing_) return;
        VectorColored = on;
        if (hooks_.redraw) hooks_.redraw();
    });
    connect(scaled_, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        VectorScaled = on;
        if (hooks_.redraw) hooks_.redraw();
    });

    v->addWidget(new QLabel("Field points:", this));
    auto* pts = new QHBoxLayout;
    grid_ = new QCheckBox("Grid", this);
    grid_->setObjectName("vectorGrid");
    showCustom_ = new QCheckBox(this);
    showCustom_->setObjectName("vectorShowCustom");
    showCustom_->setToolTip("Show the custom points");
    plot_ = new QPushButton("Plot custom", this);
    plot_->setObjectName("vectorPlotCustom");
    plot_->setCheckable(true);
    pts->addWidget(grid_);
    pts->addWidget(showCustom_);
    pts->addStretch(1);
    v->addLayout(pts);
    v->addWidget(plot_);
    connect(grid_, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        VectorGrid = on;
        // The grid option changes which points are laid out, so it asks for a relayout rather than
        // only a redraw.
        if (hooks_.relayout) hooks_.relayout();
    });
    connect(showCustom_, &QCheckBox::toggled, this, [this](bool on) {
        if (refreshing_) return;
        VectorShowCustom = on;
        if (hooks_.redraw) hooks_.redraw();
    });
    connect(plot_, &QPushButton::clicked, this, [this] { PlotClicked(); });

    v->addWidget(new QLabel("Grid Spacing:", this));
    // Range 90 to 600; the start value is replaced by VectorSpacing in RefreshFromSettings.
    spacing_ = vector_panel::Slider(this, "vectorSpacing", 90, 600, kDefaultVectorSpacing);
    v->addWidget(spacing_);
    // Applied on release; steps by keys or page clicks (no drag) apply at once.
    connect(spacing_, &QSlider::sliderReleased, this, [this] { ApplySpacing(); });
    connect(spacing_, &QSlider::valueChanged, this, [this](int) {
        // While the handle is dragged, changes are skipped and the release applies the final
        // value. ApplySpacing ignores an unchanged value, so a change is never applied twice.
        if (!spacing_->isSliderDown()) ApplySpacing();
    });
    v->addWidget(new QLabel("Size:", this));
    size_ = vector_panel::Slider(this, "vectorSize", 50, 300, 100);
    v->addWidget(size_);
    connect(size_, &QSlider::valueChanged, this, [this](int pos) {
        if (refreshing_) return;
        // The slider is in hundredths: 150 gives size 1.5.
        VectorSize = pos / 100.0;
        if (hooks_.redraw) hooks_.redraw();
    });
    v->addStretch(1);
    RefreshFromSettings();
}

void TVectorBarPanel::RefreshFromSettings() {
    refreshing_ = true;
    // Styles that need a direction are enabled when a direction field exists, or while the vector
    // fill has no frames yet.
    const bool directional = vector_panel::HasDirectionField() || GribFills[kVectors].frames.empty();
    for (int i = 0; i < kStyleCount; ++i) {
        const int st = vector_panel::kButtonStyle[i];
        styles_[size_t(i)]->setEnabled(directional || !DirectionalVectorStyle(st));
        // For kVectorArrows the "Vectors 2" flag must match as well, so only one of the two arrow
        // buttons gets checked.
        if (st == VectorStyle && (st != kVectorArrows || vector_panel::kButtonStyle2[i] == VectorStyle2))
            styles_[size_t(i)]->setChecked(true);
    }
    const bool probe = VectorStyle == kVectorProbe;
    colored_->setChecked(VectorColored);
    // "Probe" forces size 1 and no scaling; the controls keep their positions for the other
    // styles, which apply them again.
    if (!probe) scaled_->setChecked(VectorScaled);
    // The probe style disables scaling and size because it sets them itself.
    scaled_->setEnabled(!probe);
    size_->setEnabled(!probe);
    grid_->setChecked(VectorGrid);
    showCustom_->setChecked(VectorShowCustom);
    plot_->setChecked(VectorPlotting);
    plot_->setText(VectorPlotting ? "Done plotting" : "Plot custom");
    spacing_->setValue(VectorSpacing);
    // While probe forces size 1, the slider keeps its last position, which StyleChosen reads back
    // when another style is chosen.
    if (!probe) size_->setValue(int(std::lround(VectorSize * 100)));
    refreshing_ = false;
}

void TVectorBarPanel::StyleChosen(int i) {
    // Ignores ids outside the button range.
    if (i < 0 || i >= kStyleCount) return;
    VectorStyle = vector_panel::kButtonStyle[i];
    VectorStyle2 = vector_panel::kButtonStyle2[i];
    if (VectorStyle == kVectorProbe) {
        VectorScaled = false;
        VectorSize = 1;
    } else {
        // Leaving probe takes scaling and size from the controls again; a disabled Scaled box
        // counts as off.
        VectorScaled = scaled_->isChecked() && scaled_->isEnabled();
        VectorSize = size_->value() / 100.0;
    }
    RefreshFromSettings();
    // Changing the style asks for a relayout, not only a redraw.
    if (hooks_.relayout) hooks_.relayout();
}

void TVectorBarPanel::PlotClicked() {
    // Starting to plot clears the earlier custom points and turns their display on, so the new
    // points show as they are placed.
    VectorPlotting = !VectorPlotting;
    if (VectorPlotting) {
        ClearCustomVectorPoints();
        VectorShowCustom = true;
    }
    RefreshFromSettings();
    if (hooks_.redraw) hooks_.redraw();
}

void TVectorBarPanel::ApplySpacing() {
    // Returns during a refresh and when the value is unchanged, so the setValue in
    // RefreshFromSettings and a second notification for the same step do not relayout again.
    if (refreshing_ || spacing_->value() == VectorSpacing) return;
    VectorSpacing = spacing_->value();
    // Records that the spacing was set from the panel.
    VectorSpacingSet = true;
    if (hooks_.relayout) hooks_.relayout();
}

// ---- Misc. Layer Settings ---------------------------------------------------------------------

TMiscSettingsPanel::TMiscSettingsPanel(QTimer* pxsRecomp, TVectorPanelHooks hooks, QWidget* parent)
    : QWidget(parent), pxsRecomp_(pxsRecomp), hooks_(std::move(hooks)) {
    setObjectName("TMiscSettingsPanel");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(3);
    // Adds a word-wrapped caption row to the column.
    auto label = [this, v](const char* text) {
        auto* l = new QLabel(text, this);
        l->setWordWrap(true);
        v->addWidget(l);
    };
    label("Contour transparency:");
    contourAlpha_ = vector_panel::Slider(this, "contourAlpha", 0, 255, 255);
    v->addWidget(contourAlpha_);
    connect(contourAlpha_, &QSlider::valueChanged, this, [this](int pos) {
        if (refreshing_) return;
        // Slider steps 0 to 255 map to an opacity of 0 to 1; 128 gives about 0.502.
        ContourAlpha = float(pos / 255.0);
        // The contour shader takes the opacity when it is rebuilt on the recompile timer.
        if (pxsRecomp_) pxsRecomp_->start();
        if (hooks_.redraw) hooks_.redraw();
    });
    label("Vector field transparency:");
    vectorAlpha_ = vector_panel::Slider(this, "vectorAlpha", 0, 255, 255);
    v->addWidget(vectorAlpha_);
    connect(vectorAlpha_, &QSlider::valueChanged, this, [this](int pos) {
        if (refreshing_) return;
        VectorAlpha = float(pos / 255.0);
        if (hooks_.redraw) hooks_.redraw();
    });

    label("Vector field color palette:");
    auto* pal = new QVBoxLayout;
    defaultPal_ = new QRadioButton("Default", this);
    defaultPal_->setObjectName("vectorPaletteDefault");
    customPal_ = new QRadioButton("Custom:", this);
    customPal_->setObjectName("vectorPaletteCustom");
    auto* group = new QButtonGroup(this);
    group->addButton(defaultPal_);
    group->addButton(customPal_);
    palette_ = new QPushButton(this);
    palette_->setObjectName("vectorPaletteButton");
    up_ = new QPushButton("▲", this);
    up_->setObjectName("vectorPaletteUp");
    down_ = new QPushButton("▼", this);
    down_->setObjectName("vectorPaletteDown");
    for (QPushButton* b : {up_, down_}) b->setFixedWidth(22);
    palette_->setMinimumWidth(40);
    pal->addWidget(defaultPal_);
    pal->addWidget(customPal_);
    v->addLayout(pal);
    auto* choose = new QHBoxLayout;
    choose->addWidget(palette_, 1);
    choose->addWidget(up_);
    choose->addWidget(down_);
    v->addLayout(choose);
    auto* note = new QLabel(kPaletteNote, this);
    note->setWordWrap(true);
    v->addWidget(note);
    connect(customPal_, &QRadioButton::toggled, this, [this](bool on) {
        if (refreshing_) return;
        // Only the Custom button is watched: the two buttons are exclusive, so it toggles whenever
        // Default does, and the choice is saved at once.
        Settings.VectorCustomPalette = on;
        SaveSettings();
    });
    connect(up_, &QPushButton::clicked, this, [this] { StepPalette(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { StepPalette(1); });
    connect(palette_, &QPushButton::clicked, this, [this] {
        QMenu menu(this);
        for (size_t i = 0; i < Palettes.size(); ++i) {
            const QString name = QString::fromStdString(Trim(Palettes[i].name));
            menu.addAction(name, this, [this, name] {
                // Stores the trimmed name cut to 64 characters, saves, and shows it on the button.
                Settings.VectorPaletteName = name.toStdString().substr(0, 64);
                SaveSettings();
                ShowPaletteName();
            });
        }
        // Opens the menu just below the button and blocks until an entry is chosen or the menu is
        // dismissed.
        menu.exec(palette_->mapToGlobal(QPoint(0, palette_->height())));
    });

    // The colour swatch opens the colour dialog; its caption wraps beside it.
    auto* colorRow = new QHBoxLayout;
    color_ = new QPushButton(this);
    color_->setObjectName("vectorDefaultColor");
    color_->setFixedSize(28, 22);
    color_->setToolTip("Vector Field Default Color");
    auto* colorLabel = new QLabel("Vector Field Default Color", this);
    colorLabel->setWordWrap(true);
    colorRow->addWidget(color_);
    colorRow->addWidget(colorLabel, 1);
    v->addLayout(colorRow);
    connect(color_, &QPushButton::clicked, this, [this] {
        const auto& c = Settings.VectorDefaultColor;  // blue, green, red
        // QColor takes red, green, blue, so the stored order is reversed here.
        const QColor chosen = QColorDialog::getColor(QColor(c[2], c[1], c[0]), this, "Vector Field Default Color");
        // Masks off the alpha byte, leaving 0xRRGGBB.
        if (chosen.isValid()) SetDefaultColor(uint32_t(chosen.rgb()) & 0xFFFFFFu);
    });
    v->addStretch(1);
    RefreshFromSettings();
}

void TMiscSettingsPanel::RefreshFromSettings() {
    refreshing_ = true;
    contourAlpha_->setValue(int(std::lround(ContourAlpha * 255)));
    vectorAlpha_->setValue(int(std::lround(VectorAlpha * 255)));
    customPal_->setChecked(Settings.VectorCustomPalette);
    defaultPal_->setChecked(!Settings.VectorCustomPalette);
    ShowPaletteName();
    ShowColor();
    refreshing_ = false;
}

void TMiscSettingsPanel::StepPalette(int step) {
    const int n = int(Palettes.size());
    if (n == 0) return;
    // Looks the name up exactly first, then by trimmed comparison, where the last match wins.
    int i = Palettes.IndexOfName(Settings.VectorPaletteName);
    if (i < 0) {
        for (int k = 0; k < n; ++k)
            if (Trim(Palettes[size_t(k)].name) == Trim(Settings.VectorPaletteName)) i = k;
    }
    // An unknown name lands on the first palette; otherwise the step wraps: with 5 palettes, index
    // 0 minus 1 gives ((-1 % 5) + 5) % 5 = 4, and 4 plus 1 gives 0.
    i = i < 0 ? 0 : ((i + step) % n + n) % n;
    Settings.VectorPaletteName = Trim(Palettes[size_t(i)].name).substr(0, 64);
    SaveSettings();
    ShowPaletteName();
}

void TMiscSettingsPanel::SetDefaultColor(uint32_t rgb) {
    // Splits 0xRRGGBB into the blue, green, red order of the setting: 0x336699 gives {0x99, 0x66,
    // 0x33}.
    Settings.VectorDefaultColor = {uint8_t(rgb & 0xFF), uint8_t((rgb >> 8) & 0xFF), uint8_t((rgb >> 16) & 0xFF)};
    SaveSettings();
    ShowColor();
    if (hooks_.redraw) hooks_.redraw();
}

void TMiscSettingsPanel::ShowPaletteName() { palette_->setText(QString::fromStdString(Settings.VectorPaletteName)); }

void TMiscSettingsPanel::ShowColor() {
    const auto& c = Settings.VectorDefaultColor;
    // The style sheet takes red, green, blue, so the stored bytes are read as indices 2, 1, 0.
    color_->setStyleSheet(QString("QPushButton { background: rgb(%1,%2,%3); border: 1px solid gray; }").arg(c[2]).arg(c[1]).arg(c[0]));
}

}  // namespace nimbrel
