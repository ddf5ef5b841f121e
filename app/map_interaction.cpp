/*
 * Turns mouse, wheel, key and button input on the map's drawing window into camera navigation and
 * redraws of one renderer. TDrawPanelActionWrapper holds a Renderer reference, the controls it was
 * given and one navigation state. Every press, move, release, wheel step and key zoom passes that
 * state to the navigation functions, then redraws, and most of them lay out the vector glyphs
 * again. Optional callbacks such as mappingSoon, probeReadout, setPointerText and panelResized let
 * the owner react, and each is checked before use. The wrapper also owns the 2D/3D buttons and a
 * native notice over the map that reports device loss, reload status and mode switches.
 */
#include "app/map_interaction.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QWheelEvent>
#include <QWidget>

#include "app/key_preview.h"
#include "grib/grib.h"
#include "grib/vectorfield.h"
#include "render/draw_window.h"
#include "render/hook_chain.h"
#include "render/render.h"
#include "render/vectorglyphs.h"
#include "workflow/animation.h"

namespace nimbrel {

namespace {
// The notice button's normal text, which HideNotice restores.
constexpr const char* kDeviceLostText = "Graphics device lost. Click to reload map.";

// Buttons other than left, right and middle map to None.
TDragButton ButtonOf(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton: return TDragButton::Left;
    case Qt::RightButton: return TDragButton::Right;
    case Qt::MiddleButton: return TDragButton::Middle;
    default: return TDragButton::None;
    }
}

// The value under the pointer when no probe read-out is attached: the current frame of the
// current layer, "N/A" off the globe or without a drawable frame.
std::string DefaultProbeValue(const Renderer& r) {
    // On the globe, a probe hit of -1 means the pointer is not over the globe.
    if (r.Globe3D && r.Probe.hit == -1) return "N/A";
    int layer = CurrentLayer.load();
    if (layer < 0 || layer >= kLayerCount) return "N/A";
    const TAnimation& anim = Animation();
    const int frame = anim.CurrentFrame();
    const auto& frames = GribFills[layer].frames;
    // The current frame must be within the layer's frame list and be marked dSafe.
    if (frame < 0 || frame >= static_cast<int>(frames.size()) || !frames[frame].dSafe) return "N/A";
    // The continuous-animation flag and the fraction between frames are passed on together with
    // the probed longitude and latitude.
    return ValueAtMouse(frame, r.ContinuousAnimation, anim.Fraction(), false, r.Probe.lon, r.Probe.lat);
}
}  // namespace

TDrawPanelActionWrapper::TDrawPanelActionWrapper(Renderer& renderer, Controls controls, QObject* parent)
    : QObject(parent), r_(renderer), c_(controls) {
    // Every control is optional, and each connection is made only for a control that is present.
    if (c_.drawWindow) c_.drawWindow->onInput = [this](QEvent* e) { return HandleInput(e); };
    if (c_.zoomIn) connect(c_.zoomIn, &QToolButton::clicked, this, [this] { ZoomButton(true); });
    if (c_.zoomOut) connect(c_.zoomOut, &QToolButton::clicked, this, [this] { ZoomButton(false); });
    if (c_.tiltSlider) {
        connect(c_.tiltSlider, &QSlider::valueChanged, this, [this](int v) {
            // While code sets the slider to mirror a drag or a mode switch, syncingTilt_ makes
            // this handler return early, so the tilt is not applied twice.
            if (syncingTilt_) return;
            r_.Tilt = v;
            r_.UpdateViewMetrics();
            if (mappingSoon) mappingSoon();
            Redraw();
        });
        // A press on the slider levels the view first.
        c_.tiltSlider->installEventFilter(this);
    }
    // The GL window follows its container's size: handle the resize once it has.
    if (c_.drawPanel) c_.drawPanel->installEventFilter(this);
}

TDrawPanelActionWrapper::~TDrawPanelActionWrapper() {
    // Clears the handler so the drawing window no longer calls into this wrapper after it is
    // destroyed.
    if (c_.drawWindow) c_.drawWindow->onInput = nullptr;
}

int TDrawPanelActionWrapper::PanelWidth() const {
    // Without a drawing window, the renderer's viewport size stands in.
    return c_.drawWindow ? c_.drawWindow->width() : r_.ViewportWidth();
}
int TDrawPanelActionWrapper::PanelHeight() const {
    return c_.drawWindow ? c_.drawWindow->height() : r_.ViewportHeight();
}

void TDrawPanelActionWrapper::Redraw() {
    r_.RequestRedraw();
    if (c_.drawWindow) c_.drawWindow->RedrawNow();
}

bool TDrawPanelActionWrapper::HandleInput(QEvent* e) {
    // Mouse and wheel events are handled here and return true; any other event returns false and
    // stays with the drawing window.
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* m = static_cast<QMouseEvent*>(e);
        const QPoint p = m->position().toPoint();
        // Focus and activation come first. A double click counts as a press with pressWasDouble_
        // set, and that flag is kept until the release.
        DrawPanelClick();
        pressWasDouble_ = e->type() == QEvent::MouseButtonDblClick;
        DrawPanelMouseDown(ButtonOf(m->button()), p.x(), p.y(), pressWasDouble_);
        return true;
    }
    case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        const QPoint p = m->position().toPoint();
        DrawPanelMouseMove(p.x(), p.y(), m->modifiers() & Qt::ControlModifier);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        const QPoint p = m->position().toPoint();
        DrawPanelMouseUp(ButtonOf(m->button()), p.x(), p.y());
        return true;
    }
    case QEvent::Wheel: {
        auto* w = static_cast<QWheelEvent*>(e);
        // Only the vertical angle delta is used; Qt reports one usual wheel notch as 120.
        MouseWheel(w->angleDelta().y());
        return true;
    }
    default:
        return false;
    }
}

void TDrawPanelActionWrapper::DrawPanelMouseDown(TDragButton button, int x, int y, bool second) {
    // Without a clickZoomMode callback, mode 0 is used.
    const int mode = clickZoomMode ? clickZoomMode() : 0;
    NavMousePress(r_, state_, mode, button, x, y, second, PanelWidth(), PanelHeight());
    Redraw();
}

void TDrawPanelActionWrapper::DrawPanelMouseMove(int x, int y, bool ctrl) {
    // The geographic position first: the read-outs below use it.
    TNavMove m = NavMouseMove(r_, state_, x, y, ctrl, PanelWidth(), PanelHeight());
    // A probeReadout callback replaces the default value label entirely.
    if (probeReadout) {
        probeReadout(x, y);
    } else if (c_.probeValue) {
        c_.probeValue->setText(QString::fromStdString(DefaultProbeValue(r_)));
    }
    if (setPointerText) setPointerText(PointerPositionText(r_));
    if (m.dragged) {
        if (backgroundDragging) backgroundDragging();
        if (m.tiltChanged && c_.tiltSlider) {
            // The slider follows the drag (its own handler would redo the metrics).
            syncingTilt_ = true;
            c_.tiltSlider->setValue(r_.Tilt);
            syncingTilt_ = false;
        }
        if (mappingSoon) mappingSoon();
    }
    Redraw();
}

void TDrawPanelActionWrapper::DrawPanelMouseUp(TDragButton button, int x, int y) {
    const int mode = clickZoomMode ? clickZoomMode() : 0;
    // The double-click flag is used once and then cleared, so the next single release is not
    // treated as the end of a double click.
    const bool endsDouble = pressWasDouble_;
    pressWasDouble_ = false;
    // The glyphs are laid out before the release is processed, and again when the release places a
    // custom vector point.
    RelayoutVectorField(r_);
    TNavRelease rel = NavMouseRelease(r_, state_, mode, button, x, y, endsDouble, PanelWidth(), PanelHeight());
    if (PlaceCustomVectorPoint(r_, rel, x, y, PanelWidth(), PanelHeight())) RelayoutVectorField(r_);
    Redraw();
}

void TDrawPanelActionWrapper::DrawPanelResize() {
    // Runs queued from eventFilter after the container has resized.
    r_.FitViewportToPanel();
    r_.UpdateViewMetrics();
    if (panelResized) panelResized();
    RelayoutVectorField(r_);
}

void TDrawPanelActionWrapper::DrawPanelClick() {
    if (c_.drawPanel) c_.drawPanel->setFocus(Qt::MouseFocusReason);
    if (c_.drawWindow) c_.drawWindow->requestActivate();
}

void TDrawPanelActionWrapper::AfterZoomStep() {
    // ZPos is clamped after each step, before the metrics are recomputed.
    r_.MapCamera.ZPos = ClampZPos(r_.MapCamera.ZPos);
    RelayoutVectorField(r_);
    r_.UpdateViewMetrics();
    Redraw();
}

bool TDrawPanelActionWrapper::MouseWheel(int delta) {
    // Only while one of our windows is in front.
    if (!QApplication::activeWindow() && !QGuiApplication::focusWindow()) return false;
    // A positive step count zooms in, so n = 1 starts a flight of -kZoomWheelStep. AfterZoomStep
    // runs even when n is 0.
    const int n = WheelZoomSteps(state_, delta);
    if (n != 0) StartZoomFlight(r_, state_, n > 0 ? -kZoomWheelStep : kZoomWheelStep, PanelWidth(), PanelHeight());
    AfterZoomStep();
    return true;
}

void TDrawPanelActionWrapper::ZoomButton(bool in) {
    // Buttons use kZoomButtonStep and only redraw; they skip the clamp and relayout that
    // AfterZoomStep does.
    StartZoomFlight(r_, state_, in ? -kZoomButtonStep : kZoomButtonStep, PanelWidth(), PanelHeight());
    Redraw();
}

void TDrawPanelActionWrapper::KeyPan(int dx, int dy) {
    NavKeyPan(r_, state_, dx, dy);
    RelayoutVectorField(r_);
    if (mappingSoon) mappingSoon();
    Redraw();
}

void TDrawPanelActionWrapper::KeyZoom(bool in) {
    StartZoomFlight(r_, state_, in ? -kZoomWheelStep : kZoomWheelStep, PanelWidth(), PanelHeight());
    RelayoutVectorField(r_);
    Redraw();
}

void TDrawPanelActionWrapper::BindKeys(TKeyPreview& keys) {
    auto pan = [this](int dx, int dy) {
        return [this, dx, dy] {
            KeyPan(dx, dy);
            return true;
        };
    };
    auto zoom = [this](bool in) {
        return [this, in] {
            KeyZoom(in);
            return true;
        };
    };
    // Arrow keys pan by kKeyPanX or kKeyPanY; Up uses a negative y.
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Left), pan(-kKeyPanX, 0));
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Right), pan(kKeyPanX, 0));
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Up), pan(0, -kKeyPanY));
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Down), pan(0, kKeyPanY));
    // The "=+" key: "=" without Shift, "+" with it.
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Equal), zoom(true));
    keys.Bind(QKeyCombination(Qt::ShiftModifier, Qt::Key_Plus), zoom(true));
    // Plus is bound with and without Shift, so it zooms in whichever modifier arrives with it.
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Plus), zoom(true));
    keys.Bind(QKeyCombination(Qt::NoModifier, Qt::Key_Minus), zoom(false));
}

// ---- view mode ------------------------------------------------------------------------------

void TDrawPanelActionWrapper::CreateModeButtons(QWidget* parent) {
    btn2D_ = new QToolButton(parent);
    btn2D_->setObjectName("btn2D");
    btn2D_->setText("2D");
    btn2D_->setToolTip("Flat map");
    btn2D_->setCheckable(true);
    btn3D_ = new QToolButton(parent);
    btn3D_->setObjectName("btn3D");
    btn3D_->setText("3D");
    btn3D_->setToolTip("Globe");
    btn3D_->setCheckable(true);
    // A button switches the mode only when the mode differs. SyncModeButtons then restores both
    // check marks, because clicking a checked checkable button unchecks it.
    connect(btn2D_, &QToolButton::clicked, this, [this] {
        if (r_.Globe3D) SwitchViewMode();
        SyncModeButtons();
    });
    connect(btn3D_, &QToolButton::clicked, this, [this] {
        if (!r_.Globe3D) SwitchViewMode();
        SyncModeButtons();
    });
    SyncModeButtons();
}

void TDrawPanelActionWrapper::SyncModeButtons() {
    if (btn2D_) btn2D_->setChecked(!r_.Globe3D);
    if (btn3D_) btn3D_->setChecked(r_.Globe3D);
}

void TDrawPanelActionWrapper::SwitchViewMode() {
    const bool to3D = !r_.Globe3D;
    // While ModeSwitching is set, clicks on the notice button are ignored.
    r_.ModeSwitching = true;
    ShowNotice(to3D ? "Switching to 3D..." : "Switching to 2D...");
    // When going to 2D, the slider is set to 0 without running its handler.
    if (!to3D && c_.tiltSlider) {
        syncingTilt_ = true;
        c_.tiltSlider->setValue(0);
        syncingTilt_ = false;
    }
    // Layer geometry is converted with the device's context current.
    const bool gl = c_.drawWindow && r_.Device();
    if (gl) c_.drawWindow->makeCurrent();
    SwitchCameraMode(r_);
    r_.SetupCamera(false);
    r_.UpdateViewMetrics();
    if (gl) c_.drawWindow->doneCurrent();
    if (mappingSoon) mappingSoon();
    HideNotice();
    r_.ModeSwitching = false;
    RelayoutVectorField(r_);
    SyncModeButtons();
    Redraw();
}

// ---- the notice over the map ------------------------------------------------------------------

void TDrawPanelActionWrapper::CreateNotice(QWidget* overParent) {
    rlM_ = new QWidget(overParent);
    rlM_->setObjectName("rlM");
    // The drawing panel is a native window: only a native widget shows above it.
    rlM_->setAttribute(Qt::WA_NativeWindow);
    rlM_->setAutoFillBackground(true);
    auto* l = new QHBoxLayout(rlM_);
    l->setContentsMargins(6, 4, 6, 4);
    auto* image = new QLabel(rlM_);
    image->setObjectName("sImage2");
    // A 24 by 24 standard warning icon.
    image->setPixmap(rlM_->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(24, 24));
    l->addWidget(image);
    rlMButton_ = new QPushButton(kDeviceLostText, rlM_);
    rlMButton_->setObjectName("rlMButton");
    rlMButton_->setFlat(true);
    l->addWidget(rlMButton_);
    connect(rlMButton_, &QPushButton::clicked, this, [this] {
        // A click reloads the renderer, with the GL context current, whatever text the button
        // shows, unless a mode switch is in progress.
        if (r_.ModeSwitching) return;
        if (c_.drawWindow) c_.drawWindow->makeCurrent();
        r_.Reload();
        if (c_.drawWindow) c_.drawWindow->doneCurrent();
    });
    // The notice stays hidden until ShowNotice is called.
    rlM_->hide();
}

QString TDrawPanelActionWrapper::NoticeText() const { return rlMButton_ ? rlMButton_->text() : QString(); }

void TDrawPanelActionWrapper::ShowNotice(const QString& text) {
    if (!rlM_) return;
    rlMButton_->setText(text);
    rlM_->adjustSize();
    QWidget* panel = c_.drawPanel ? c_.drawPanel : rlM_->parentWidget();
    // The notice is centred on the drawing panel, 8 px from its top, in the parent's coordinates;
    // an 800 px panel and a 200 px notice put it at x = 300.
    const QPoint at = panel->mapTo(rlM_->parentWidget(), QPoint(panel->width() / 2 - rlM_->width() / 2, 8));
    rlM_->move(at);
    rlM_->show();
    rlM_->raise();
    // repaint paints at once, so the notice is visible during the blocking mode switch that
    // follows.
    rlM_->repaint();
    // The observer receives the text, and an empty string when the notice hides.
    if (noticeObserver) noticeObserver(text.toStdString());
}

void TDrawPanelActionWrapper::HideNotice() {
    if (!rlM_) return;
    rlM_->hide();
    rlMButton_->setText(kDeviceLostText);
    if (noticeObserver) noticeObserver("");
}

void TDrawPanelActionWrapper::InstallDeviceNotice() {
    QPointer<TDrawPanelActionWrapper> self(this);
    // Both handlers use a guarded pointer, so a hook that fires after the wrapper is destroyed
    // does nothing.
    Chain(r_.hooks.deviceLost, [self] {
        if (self) self->ShowNotice(kDeviceLostText);
    });
    Chain(r_.hooks.reloadStatus, [self](const std::string& text) {
        if (!self) return;
        // An empty reload status hides the notice; any other text shows it.
        if (text.empty()) self->HideNotice();
        else self->ShowNotice(QString::fromStdString(text));
    });
}

bool TDrawPanelActionWrapper::eventFilter(QObject* watched, QEvent* event) {
    // setValue(0) runs the valueChanged handler, which levels the view before the slider processes
    // the press. The filter still passes the event on, so the slider receives the press.
    if (watched == c_.tiltSlider && event->type() == QEvent::MouseButtonPress) c_.tiltSlider->setValue(0);
    if (watched == c_.drawPanel && event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(this, [this] { DrawPanelResize(); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

}  // namespace nimbrel
