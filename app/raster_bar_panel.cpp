#include "app/raster_bar_panel.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palette_glyphs.h"
#include "grib/palettes.h"
#include "render/datalayer.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {

QPixmap GlyphPixmap(const TColorPalette& p) {
    QImage img(kPaletteGlyphWidth, kPaletteGlyphHeight, QImage::Format_RGB32);
    const auto row = PaletteGlyphRow(p);
    for (int y = 0; y < kPaletteGlyphHeight; ++y)
        for (int x = 0; x < kPaletteGlyphWidth; ++x) img.setPixel(x, y, row[size_t(x)]);
    return QPixmap::fromImage(img);
}

bool LayerHasFrames(int layer) {
    for (const TGribFrame& f : GribFills[size_t(layer)].frames)
        if (f.dSafe) return true;
    return false;
}

}  // namespace

TRasterBarPanel::TRasterBarPanel(int rGribIdx, QWidget* parent) : QWidget(parent), rGribIdx_(rGribIdx) {
    setObjectName(rGribIdx == kColorFill ? "RasterBarPanelFill" : "RasterBarPanelOverlay");
    auto* g = new QGridLayout(this);
    int row = 0;
    g->addWidget(new QLabel("Fade:", this), row++, 0, 1, 3);
    fade_ = new QSlider(Qt::Horizontal, this);
    fade_->setRange(0, 255);
    g->addWidget(fade_, row++, 0, 1, 3);
    smoothing_ = new QCheckBox("Smoothing", this);
    g->addWidget(smoothing_, row++, 0, 1, 3);
    palette_ = new QPushButton("Layer empty", this);
    palette_->setObjectName("PaletteButton");
    paletteMenu_ = new QMenu(palette_);
    palette_->setMenu(paletteMenu_);
    up_ = new QToolButton(this);
    up_->setArrowType(Qt::UpArrow);
    down_ = new QToolButton(this);
    down_->setArrowType(Qt::DownArrow);
    g->addWidget(palette_, row, 0);
    g->addWidget(up_, row, 1);
    g->addWidget(down_, row++, 2);
    restore_ = new QPushButton("Restore default", this);
    g->addWidget(restore_, row++, 0, 1, 3);
    saveDefault_ = new QPushButton("Save current as default", this);
    saveMenu_ = new QMenu(saveDefault_);
    m1_ = saveMenu_->addAction("Make default for current model product");
    n1_ = saveMenu_->addAction("Make default for current model level+product");
    c3_ = saveMenu_->addAction("");
    c4_ = saveMenu_->addAction("Clear all palette defaults");
    saveDefault_->setMenu(saveMenu_);
    g->addWidget(saveDefault_, row++, 0, 1, 3);
    force_ = new QCheckBox("Force scaling", this);
    force_->setVisible(rGribIdx == kColorFill);
    g->addWidget(force_, row++, 0, 1, 3);
    scaling_ = new QLabel(this);
    // No word wrap: a height-for-width label makes the section's scroll area resize itself
    // over and over when its scroll bar comes and goes.
    scaling_->setMinimumWidth(0);
    g->addWidget(scaling_, row++, 0, 1, 3);
    g->setRowStretch(row, 1);

    connect(fade_, &QSlider::valueChanged, this, [this](int v) {
        if (filling_) return;
        (rGribIdx_ == kColorFill ? FillAlpha : OverlayAlpha) = float(v) / 255.0f;
        if (redraw) redraw();
    });
    connect(fade_, &QSlider::sliderReleased, this, [this] {
        (rGribIdx_ == kColorFill ? Settings.FillOpacity : Settings.OverlayOpacity) = uint8_t(fade_->value());
        SaveSettings();
    });
    connect(smoothing_, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        (rGribIdx_ == kFillOverlay ? DataLayerSettings().overlaySmoothing : DataLayerSettings().fillSmoothing) = on;
        if (redraw) redraw();
    });
    connect(up_, &QToolButton::clicked, this, [this] {
        if (StepLayerPalette(rGribIdx_, 1, LoaderOptions().forceScaling)) AfterChange();
    });
    connect(down_, &QToolButton::clicked, this, [this] {
        if (StepLayerPalette(rGribIdx_, -1, LoaderOptions().forceScaling)) AfterChange();
    });
    connect(restore_, &QPushButton::clicked, this, [this] {
        ApplyPaletteDefault(rGribIdx_, true);
        AfterPaletteChange(rGribIdx_, LoaderOptions().forceScaling);
        AfterChange();
    });
    connect(saveMenu_, &QMenu::aboutToShow, this, &TRasterBarPanel::UpdateSaveMenuCaptions);
    connect(m1_, &QAction::triggered, this, [this] { RecordLayerPaletteDefault(rGribIdx_, true, 2); });
    connect(n1_, &QAction::triggered, this, [this] { RecordLayerPaletteDefault(rGribIdx_, true, 1); });
    connect(c3_, &QAction::triggered, this, [this] {
        ClearProductPaletteDefaults(ProductKeyText(rGribIdx_, 2));
    });
    connect(c4_, &QAction::triggered, this, [] { ClearAllPaletteDefaults(); });
    connect(force_, &QCheckBox::toggled, this, [this](bool on) {
        if (filling_) return;
        LoaderOptions().forceScaling = on;
        AfterPaletteChange(rGribIdx_, on);
        AfterChange();
    });
    UpdateSaveMenuCaptions();
    Fill();
    // A new load of the layer (palette, scaling) shows at once.
    auto* watch = new QTimer(this);
    watch->setInterval(250);
    connect(watch, &QTimer::timeout, this, [this] {
        const uint64_t v = LayerVersion(rGribIdx_);
        if (v == shownVersion_) return;
        shownVersion_ = v;
        Fill();
    });
    watch->start();
}

void TRasterBarPanel::UpdateSaveMenuCaptions() {
    const TPaletteDefaultCaptions c = PaletteDefaultMenuCaptions(rGribIdx_);
    m1_->setText(QString::fromStdString(c.makeAny));
    n1_->setText(QString::fromStdString(c.makeSpecific));
    c3_->setText(QString::fromStdString(c.clearProduct));
    c3_->setVisible(c.clearProductVisible);
    c4_->setText(QString::fromStdString(c.clearAll));
}

void TRasterBarPanel::UpdatePaletteGlyphs() {
    paletteMenu_->clear();
    auto* group = new QActionGroup(paletteMenu_);
    group->setExclusive(true);
    const TColorPalette* current = GribMetas[size_t(rGribIdx_)].pPal;
    for (size_t k = 0; k < Palettes.size(); ++k) {
        const TMapColorPalette& p = Palettes[k];
        QAction* a = paletteMenu_->addAction(QIcon(GlyphPixmap(p.colorPalette)), QString::fromStdString(p.name));
        a->setCheckable(true);
        a->setChecked(&p.colorPalette == current);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, k] {
            if (ChooseLayerPalette(rGribIdx_, int(k), LoaderOptions().forceScaling)) AfterChange();
        });
    }
    paletteMenu_->setStyleSheet("QMenu::icon { width: 100px; height: 25px; }");
}

void TRasterBarPanel::Fill() {
    filling_ = true;
    const bool fill = rGribIdx_ == kColorFill;
    fade_->setValue(fill ? Settings.FillOpacity : Settings.OverlayOpacity);
    smoothing_->setChecked(rGribIdx_ == kFillOverlay ? DataLayerSettings().overlaySmoothing
                                                     : DataLayerSettings().fillSmoothing);
    force_->setChecked(LoaderOptions().forceScaling);
    const TColorPalette* pal = GribMetas[size_t(rGribIdx_)].pPal;
    const int idx = pal ? Palettes.IndexOf(pal) : -1;
    const bool loaded = LayerHasFrames(rGribIdx_) && idx >= 0;
    palette_->setText(loaded ? QString::fromStdString(Palettes[size_t(idx)].name) : QString("Layer empty"));
    scaling_->setText(loaded ? QString::fromStdString(ScalingLabelText(rGribIdx_)) : QString());
    // The palette controls act on a loaded layer only.
    const QString why = loaded ? QString() : QString("Load a field into this layer first");
    for (QWidget* w : std::initializer_list<QWidget*>{palette_, up_, down_, restore_, saveDefault_}) {
        w->setEnabled(loaded);
        w->setToolTip(why);
    }
    UpdatePaletteGlyphs();
    filling_ = false;
}

void TRasterBarPanel::AfterChange() {
    if (paletteChanged) paletteChanged(rGribIdx_);
    Fill();
    if (redraw) redraw();
}

}  // namespace nimbrel
