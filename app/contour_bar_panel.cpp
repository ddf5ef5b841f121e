#include "app/contour_bar_panel.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

#include "app/contour_levels_dialog.h"
#include "grib/contours.h"

namespace nimbrel {

TContourBarPanel::TContourBarPanel(QWidget* parent) : QWidget(parent) {
    setObjectName("ContourBarPanel");
    auto* g = new QGridLayout(this);
    int row = 0;
    bordersBox = new QCheckBox("Borders", this);
    highQualityBox = new QCheckBox("High quality", this);
    // One column: the side bar is narrow.
    g->addWidget(bordersBox, row++, 0, 1, 2);
    g->addWidget(highQualityBox, row++, 0, 1, 2);
    g->addWidget(new QLabel("Levels:", this), row++, 0);
    autoRadio = new QRadioButton("Auto", this);
    g->addWidget(autoRadio, row++, 0, 1, 2);
    fixedRadio = new QRadioButton("Fixed count:", this);
    countSpin = new QSpinBox(this);
    countSpin->setRange(1, 500);
    countSpin->setValue(kContourCountStart - 1);
    g->addWidget(fixedRadio, row++, 0, 1, 2);
    g->addWidget(countSpin, row++, 1);
    customRadio = new QRadioButton(this);
    customButton = new QPushButton("Custom...", this);
    auto* customRow = new QHBoxLayout;
    customRow->addWidget(customRadio);
    customRow->addWidget(customButton, 1);
    g->addLayout(customRow, row++, 0, 1, 2);
    colorSwatch = new QPushButton(this);
    borderSwatch = new QPushButton(this);
    for (QPushButton* swatch : {colorSwatch, borderSwatch}) swatch->setFixedWidth(40);
    g->addWidget(new QLabel("Color:", this), row, 0);
    g->addWidget(colorSwatch, row++, 1);
    g->addWidget(new QLabel("Border color:", this), row, 0);
    g->addWidget(borderSwatch, row++, 1);
    g->addWidget(new QLabel("Thickness:", this), row++, 0);
    thicknessBar = new QSlider(Qt::Horizontal, this);
    thicknessBar->setRange(100, 700);
    thicknessBar->setValue(300);
    g->addWidget(thicknessBar, row++, 0, 1, 2);
    dialog_ = new TContourLevelsDialog(this);

    setupContours = [](int mode, bool fixedCount, int count, bool custom) { SetupContours(mode, fixedCount, count, custom); };
    chooseColor = [this](uint32_t current, const char* title) -> std::optional<uint32_t> {
        const QColor c = QColorDialog::getColor(QColor::fromRgb(current & 0xFFFFFF), this, title);
        if (!c.isValid()) return std::nullopt;
        return 0xFF000000u | (uint32_t(c.red()) << 16) | (uint32_t(c.green()) << 8) | uint32_t(c.blue());
    };
    dialog_->setupContours = [this] {
        if (setupContours) setupContours(0, ContourFixedCount, ContourCount, ContourCustom);
        if (redraw) redraw();
    };

    connect(bordersBox, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        ContourBorders = on;
        ShaderChanged();
    });
    connect(highQualityBox, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        ContourHighQuality = on;
        ShaderChanged();
    });
    connect(autoRadio, &QRadioButton::toggled, this, [this](bool on) {
        if (filling_ || !on) return;
        Setup(false, false);
    });
    connect(fixedRadio, &QRadioButton::toggled, this, [this](bool on) {
        if (filling_ || !on) return;
        Setup(true, false);
    });
    connect(countSpin, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) {
        if (filling_) return;
        ContourCount = v + 1;
        if (fixedRadio->isChecked()) Setup(true, false);
        else fixedRadio->setChecked(true);  // its handler sets up
    });
    connect(customRadio, &QRadioButton::toggled, this, [this](bool on) {
        if (filling_ || !on) return;
        ContourCustom = true;
        if (setupContours) setupContours(0, ContourFixedCount, ContourCount, true);
        if (redraw) redraw();
    });
    connect(customButton, &QPushButton::clicked, this, [this] {
        if (filling_) return;
        customRadio->setChecked(true);
        dialog_->Open();
    });
    auto colourHandler = [this](uint32_t* target, const char* title) {
        if (filling_ || !chooseColor) return;
        if (auto c = chooseColor(*target, title)) {
            *target = *c;
            PaintSwatches();
            ShaderChanged();
        }
    };
    connect(colorSwatch, &QPushButton::clicked, this, [=] { colourHandler(&ContourColor, "Color:"); });
    connect(borderSwatch, &QPushButton::clicked, this, [=] { colourHandler(&ContourBorderColor, "Border color:"); });
    connect(thicknessBar, &QSlider::valueChanged, this, [this](int v) {
        if (filling_) return;
        ContourWidth = float(v) / 100;
        ShaderChanged();
    });
    Fill();
}

void TContourBarPanel::Fill() {
    filling_ = true;
    bordersBox->setChecked(ContourBorders);
    highQualityBox->setChecked(ContourHighQuality);
    if (ContourCustom) customRadio->setChecked(true);
    else if (ContourFixedCount) fixedRadio->setChecked(true);
    else autoRadio->setChecked(true);
    countSpin->setValue(std::clamp(ContourCount - 1, 1, 500));
    thicknessBar->setValue(std::clamp(int(std::lround(ContourWidth * 100)), 100, 700));
    PaintSwatches();
    filling_ = false;
}

void TContourBarPanel::PaintSwatches() {
    for (auto [b, c] : {std::pair{colorSwatch, ContourColor}, std::pair{borderSwatch, ContourBorderColor}})
        b->setStyleSheet(QString("background-color: #%1;").arg(c & 0xFFFFFF, 6, 16, QChar('0')));
}

void TContourBarPanel::Setup(bool fixedCount, bool custom) {
    ContourFixedCount = fixedCount;
    ContourCustom = custom;
    if (setupContours) setupContours(0, fixedCount, ContourCount, custom);
    if (redraw) redraw();
}

void TContourBarPanel::ShaderChanged() {
    if (recompileShader) recompileShader();
    if (redraw) redraw();
}

}  // namespace nimbrel
