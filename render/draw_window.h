#pragma once
// The drawing panel: a QOpenGLWindow the main window embeds with
// QWidget::createWindowContainer (far cheaper per frame than a GL widget). It hosts the
// renderer: InitRenderer on the first GL context, RenderScene on paint, the reload path on
// a new context after a lost one. See render/render.h for the whole hosting contract.
#include <QImage>
#include <QOpenGLWindow>

#include <cstdint>
#include <functional>

#include "render/render.h"

namespace nimbrel {

class DrawWindow : public QOpenGLWindow, public RenderSurface {
public:
    explicit DrawWindow(Renderer* renderer, QWindow* parent = nullptr);
    ~DrawWindow() override;

    // Makes every GL window ask for OpenGL 3.3 core; call before the QApplication exists.
    static void InstallSurfaceFormat();

    // The RenderTimer's tick: schedules a paint only when the renderer needs a frame (and
    // none is pending already).
    void RenderTimerTick();
    // Paints the render timer asked for (paints of the window system not counted).
    uint64_t TimerFrames() const { return timerFrames_; }
    // Schedules a paint now (after a user action that changes what is shown).
    void RedrawNow();
    // Draws a frame at once and returns it (what the panel shows), e.g. for tests or a
    // quick capture. Null when there is no context yet.
    QImage GrabFrame();
    // Runs f with the window's GL context current (off-screen work such as image export);
    // false when the window has no context yet.
    bool RunWithContext(const std::function<void()>& f);
    Renderer* renderer() const { return renderer_; }

    // Called once after InitRenderer (start the main window's timers there).
    std::function<void()> onInitialized;
    // Mouse, wheel and key events arrive at this window, not at its container: the map
    // interaction code handles them here. Return true when handled.
    std::function<bool(QEvent*)> onInput;

    // RenderSurface
    std::unique_ptr<gfx::Device> CreateDevice(std::string* error) override;
    int PanelWidth() const override;
    int PanelHeight() const override;

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    bool event(QEvent* e) override;

private:
    void SyncBackBuffer();
    Renderer* renderer_;
    bool updatePending_ = false;
    uint64_t timerFrames_ = 0;
};

}  // namespace nimbrel
