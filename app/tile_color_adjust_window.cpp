/*
 * Dialog with four sliders that write the tile brightness, saturation, contrast and hue straight
 * into Settings and ask for a redraw after each move. Show keeps one instance through a guarded
 * pointer; the dialog deletes itself on close, which clears that pointer, so the next Show builds
 * and centres a new one. The sliders hold hundredths for the first three values and whole degrees
 * for hue. LoadFromSettings sets them under a loading flag so the valueChanged handler does not
 * write back, and every way of closing saves the settings through done.
 */
#include "app/tile_color_adjust_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {
struct SliderSpec {
    const char* caption;
    int min, max;
};
// The order matches the cases in SliderMoved and the array in LoadFromSettings; index 3 is hue.
constexpr SliderSpec kSpecs[4] = {
    {"Brightness:", -200, 200}, {"Saturation:", -100, 100}, {"Contrast:", -100, 100}, {"Hue:", -180, 180}};
QPointer<TFrmTileColorAdjust> gColorAdjustWindow;
}  // namespace

TFrmTileColorAdjust* TFrmTileColorAdjust::Existing() { return gColorAdjustWindow.data(); }

TFrmTileColorAdjust* TFrmTileColorAdjust::Show(QWidget* mainWindow) {
    if (!gColorAdjustWindow) {
        gColorAdjustWindow = new TFrmTileColorAdjust(mainWindow);
        gColorAdjustWindow->setAttribute(Qt::WA_DeleteOnClose);
        // Centres the dialog over the main window only when it is created.
        if (mainWindow) gColorAdjustWindow->move(mainWindow->geometry().center() - gColorAdjustWindow->rect().center());
    }
    gColorAdjustWindow->show();
    gColorAdjustWindow->raise();
    gColorAdjustWindow->activateWindow();
    return gColorAdjustWindow.data();
}

TFrmTileColorAdjust::TFrmTileColorAdjust(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Adjust Map Background Color...");
    auto* grid = new QGridLayout;
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(kSpecs[i].caption), i, 0);
        auto* s = new QSlider(Qt::Horizontal);
        s->setRange(kSpecs[i].min, kSpecs[i].max);
        s->setMinimumWidth(260);
        sliders_[size_t(i)] = s;
        values_[size_t(i)] = new QLabel("0");
        values_[size_t(i)]->setMinimumWidth(40);
        grid->addWidget(s, i, 1);
        grid->addWidget(values_[size_t(i)], i, 2);
        connect(s, &QSlider::valueChanged, this, [this, i](int v) { SliderMoved(i, v); });
    }
    auto* restore = new QPushButton("Restore Defaults");
    auto* doneButton = new QPushButton("Done");
    connect(restore, &QPushButton::clicked, this, [this] { RestoreDefaults(); });
    connect(doneButton, &QPushButton::clicked, this, [this] { accept(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(restore);
    buttons->addStretch();
    buttons->addWidget(doneButton);
    auto* col = new QVBoxLayout(this);
    col->addLayout(grid);
    col->addLayout(buttons);
    LoadFromSettings();
}

void TFrmTileColorAdjust::LoadFromSettings() {
    loading_ = true;
    // Settings values become slider steps: brightness 0.25 becomes 25, while hue stays in degrees,
    // so 12.4 becomes 12. setValue clamps anything outside the slider range.
    const int pos[4] = {int(std::lround(Settings.TileBrightness * 100)), int(std::lround(Settings.TileSaturation * 100)),
                        int(std::lround(Settings.TileContrast * 100)), int(std::lround(Settings.TileHue))};
    for (int i = 0; i < 4; ++i) {
        sliders_[size_t(i)]->setValue(pos[i]);
        values_[size_t(i)]->setText(QString::number(pos[i]));
    }
    loading_ = false;
}

void TFrmTileColorAdjust::showEvent(QShowEvent* e) {
    LoadFromSettings();
    QDialog::showEvent(e);
}

void TFrmTileColorAdjust::SliderMoved(int i, int position) {
    // The label is updated even while loading, so it always shows the slider position.
    values_[size_t(i)]->setText(QString::number(position));
    if (loading_) return;
    switch (i) {
    case 0: Settings.TileBrightness = float(position) / 100; break;
    case 1: Settings.TileSaturation = float(position) / 100; break;
    case 2: Settings.TileContrast = float(position) / 100; break;
    default: Settings.TileHue = float(position); break;
    }
    // Any move by the user turns the adjustment on; RestoreDefaults does not turn it off.
    Settings.TileColorAdjustOn = true;
    Apply();
}

void TFrmTileColorAdjust::Apply() {
    // The next frame gives the values to the shader (graphics calls belong to the drawing
    // context, which is not current here).
    MainRenderer().RequestRedraw();
}

void TFrmTileColorAdjust::RestoreDefaults() {
    // Zero is the centre of every slider range.
    Settings.TileBrightness = Settings.TileSaturation = Settings.TileContrast = Settings.TileHue = 0;
    LoadFromSettings();
    Apply();
}

void TFrmTileColorAdjust::done(int r) {
    // Done and rejecting the dialog (Escape, the close button) both end here, so the values are
    // saved however the dialog closes.
    SaveSettings();
    QDialog::done(r);
}

}  // namespace nimbrel
