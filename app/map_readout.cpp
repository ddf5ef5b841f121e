// The main window's reading controls: "Extrema Markers", "Rollover Probe", the P key held for
// the probe bubble, and the probe read-out under the pointer.
#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>

#include "app/key_preview.h"
#include "app/map.h"
#include "render/draw_window.h"
#include "render/probe.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {

void Redraw(DrawWindow* w) {
    MainRenderer().RequestRedraw();
    if (w) w->RedrawNow();
}

}  // namespace

void TFrmMap::UpdateProbeReadout(int x, int y) {
    TProbeReadout& p = ProbeReadout();
    const bool hadBubble = p.HasValue() && (p.rollover || p.keyHeld);
    p.Update(MainRenderer(), x, y);
    if (pVal) pVal->setText(QString::fromStdString(p.Value()));
    if (hadBubble || (p.HasValue() && (p.rollover || p.keyHeld))) MainRenderer().RequestRedraw();
}

void TFrmMap::AddReadingControls() {
    auto* row = qobject_cast<QBoxLayout*>(headRow_->layout());
    extremaBox_ = new QCheckBox("Extrema Markers", headRow_);
    extremaBox_->setObjectName("ExtremaMarkers");
    rolloverBox_ = new QCheckBox("Rollover Probe", headRow_);
    rolloverBox_->setObjectName("RolloverProbe");
    if (row) {
        row->addWidget(extremaBox_);
        row->addWidget(rolloverBox_);
    }
    // The head bar never makes the window wider than the drawing panel's size asks for.
    headRow_->setSizePolicy(QSizePolicy::Ignored, headRow_->sizePolicy().verticalPolicy());
    headRow_->setMinimumWidth(0);
    extremaBox_->setChecked(Settings.ExtremaMarkers);
    rolloverBox_->setChecked(Settings.RolloverProbe);
    TProbeReadout& probe = ProbeReadout();
    probe.rollover = Settings.RolloverProbe;
    probe.keyHeld = false;
    QPointer<TFrmMap> self(this);
    QPointer<QLabel> label(pVal);
    probe.changed = [label](const std::string& v) {
        if (label) label->setText(QString::fromStdString(v));
    };
    pVal->setText(QString::fromStdString(probe.Value()));
    connect(extremaBox_, &QCheckBox::toggled, this, [this](bool on) {
        Settings.ExtremaMarkers = on;
        SaveSettings();
        Redraw(drawWindow_);
    });
    connect(rolloverBox_, &QCheckBox::toggled, this, [this](bool on) {
        Settings.RolloverProbe = on;
        ProbeReadout().rollover = on;
        SaveSettings();
        Redraw(drawWindow_);
    });
    // P held down shows the bubble; auto-repeated presses and releases change nothing.
    if (keyPreview_) {
        TKeyPreview::Binding b;
        b.key = QKeyCombination(Qt::Key_P);
        b.autoRepeat = false;
        b.action = [self] {
            ProbeReadout().keyHeld = true;
            if (self) Redraw(self->drawWindow_);
            return true;
        };
        keyPreview_->Bind(b);
        keyPreview_->OnRelease([self](QKeyCombination key, bool autoRepeat) {
            if (key.key() != Qt::Key_P || autoRepeat) return;
            ProbeReadout().keyHeld = false;
            if (self) Redraw(self->drawWindow_);
        });
    }
}

}  // namespace nimbrel
