#pragma once
// The drawing panel's handlers: mouse, wheel, keys, the zoom buttons, the tilt slider, the
// 2D/3D buttons and the notice over the map ("rlM"). The camera arithmetic is in
// render/map_navigation.h; this object only translates events and starts frames.
#include <QObject>
#include <functional>
#include <string>

#include "render/map_navigation.h"

class QEvent;
class QLabel;
class QMouseEvent;
class QPushButton;
class QSlider;
class QToolButton;
class QWidget;

namespace nimbrel {

class DrawWindow;
class Renderer;
class TKeyPreview;

class TDrawPanelActionWrapper : public QObject {
    Q_OBJECT

public:
    struct Controls {
        DrawWindow* drawWindow = nullptr;  // the GL window events arrive at
        QWidget* drawPanel = nullptr;      // its container in the main window
        QSlider* tiltSlider = nullptr;     // sTrackBar3
        QToolButton* zoomIn = nullptr;     // "Zoom+"
        QToolButton* zoomOut = nullptr;    // "Zoom -"
        QLabel* probeValue = nullptr;      // pVal
    };
    TDrawPanelActionWrapper(Renderer& renderer, Controls controls, QObject* parent = nullptr);
    ~TDrawPanelActionWrapper() override;

    // ---- seams the main window fills
    // The probe read-out of a pointer movement (x, y in panel pixels). When empty, pVal shows
    // the value under the pointer of the current layer's frame (or "N/A").
    std::function<void(int x, int y)> probeReadout;
    // Status bar panel 4.
    std::function<void(const std::string& text)> setPointerText;
    // mappingTimer at 50 ms (geographic line tiles follow the view).
    std::function<void()> mappingSoon;
    // Background imagery passes come sooner while dragging.
    std::function<void()> backgroundDragging;
    // DrawPanelResize's work beyond the camera (video size label, pxsRecomp, line workers, labels).
    std::function<void()> panelResized;
    // "Map click-zoom": 0 double-click, 1 click, 2 disabled.
    std::function<int()> clickZoomMode;

    // ---- the handlers
    // DrawWindow::onInput.
    bool HandleInput(QEvent* e);
    void DrawPanelMouseDown(TDragButton button, int x, int y, bool secondPressOfDoubleClick);
    void DrawPanelMouseMove(int x, int y, bool ctrl);
    void DrawPanelMouseUp(TDragButton button, int x, int y);
    void DrawPanelResize();
    void DrawPanelClick();
    void DrawPanelPaint() {}
    // A wheel delta (120 per notch); false when none of our windows is active.
    bool MouseWheel(int delta);
    void ZoomButton(bool in);
    void KeyPan(int dx, int dy);
    void KeyZoom(bool in);
    // Registers the arrows, "+" ("=" key) and "-" of the main keyboard.
    void BindKeys(TKeyPreview& keys);

    // ---- view mode and the notice
    // The 2D and 3D buttons (exactly one pressed), for the title bar.
    QToolButton* Button2D() const { return btn2D_; }
    QToolButton* Button3D() const { return btn3D_; }
    void CreateModeButtons(QWidget* parent);
    // Toggles 2D ⇄ 3D with the field intact; the notice shows "Switching to 3D..." or
    // "Switching to 2D..." while it runs.
    void SwitchViewMode();
    // The notice over the drawing panel (rlM with sImage2); also the device-lost button.
    void CreateNotice(QWidget* overParent);
    QWidget* Notice() const { return rlM_; }
    QString NoticeText() const;
    // Observers of the notice (tests): called with every text shown, "" when hidden.
    std::function<void(const std::string&)> noticeObserver;
    // Chains the device-lost notice into the renderer's hooks (a click reloads).
    void InstallDeviceNotice();

    TNavState& State() { return state_; }
    int PanelWidth() const;
    int PanelHeight() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowNotice(const QString& text);
    void HideNotice();
    void AfterZoomStep();
    void SyncModeButtons();
    void Redraw();

    Renderer& r_;
    Controls c_;
    TNavState state_;
    bool pressWasDouble_ = false;
    bool syncingTilt_ = false;
    QToolButton* btn2D_ = nullptr;
    QToolButton* btn3D_ = nullptr;
    QWidget* rlM_ = nullptr;
    QPushButton* rlMButton_ = nullptr;
};

}  // namespace nimbrel
