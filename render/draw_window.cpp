/*
 * Hosts the renderer in a Qt OpenGL window that asks for a 3.3 core context without depth or
 * stencil buffers. initializeGL initialises the renderer on the first context and reloads it on
 * later ones. resizeGL, paintGL, GrabFrame and RunWithContext first point the GL device at the
 * window's current framebuffer and pixel size. The render timer tick schedules a paint only when
 * the renderer needs a frame, and updatePending_ blocks further update calls until paintGL runs.
 */
#include "render/draw_window.h"

#include <QOpenGLContext>
#include <QSurfaceFormat>

#include "render/device_gl.h"
#include "render/offscreen.h"

namespace nimbrel {

DrawWindow::DrawWindow(Renderer* renderer, QWindow* parent)
    : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate, parent), renderer_(renderer) {
    QSurfaceFormat f = format();
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    f.setDepthBufferSize(0);
    f.setStencilBufferSize(0);
    setFormat(f);
}

DrawWindow::~DrawWindow() {
    // Shutdown frees GL objects, so the context is made current, and only when this window still
    // owns a live device.
    if (renderer_->Surface() == this && renderer_->Device()) {
        makeCurrent();
        renderer_->Shutdown();
        doneCurrent();
    }
}

void DrawWindow::InstallSurfaceFormat() {
    QSurfaceFormat f = QSurfaceFormat::defaultFormat();
    f.setRenderableType(QSurfaceFormat::OpenGL);
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    QSurfaceFormat::setDefaultFormat(f);
}

// Sizes are in device pixels, e.g. 800 logical pixels at ratio 1.5 give 1200.
int DrawWindow::PanelWidth() const { return int(width() * devicePixelRatio()); }
int DrawWindow::PanelHeight() const { return int(height() * devicePixelRatio()); }

std::unique_ptr<gfx::Device> DrawWindow::CreateDevice(std::string* error) {
    auto d = std::make_unique<gfx::GlDevice>();
    if (!d->Init(ShaderDirectory(), error)) return nullptr;
    d->SetBackBuffer(defaultFramebufferObject(), PanelWidth(), PanelHeight());
    d->presentHook = [] {};  // the window swaps after painting
    return d;
}

void DrawWindow::SyncBackBuffer() {
    // The cast yields null when there is no device or it is not a GL device, and then nothing is
    // synced.
    if (auto* d = dynamic_cast<gfx::GlDevice*>(renderer_->Device()))
        d->SetBackBuffer(defaultFramebufferObject(), PanelWidth(), PanelHeight());
}

void DrawWindow::initializeGL() {
    // Each new context (the first, or one after a loss) gets the loss handler.
    QObject::connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        if (renderer_->Surface() != this || !renderer_->Device()) return;
        makeCurrent();
        // The context is still alive here, so the renderer can release its GL objects before it
        // goes.
        renderer_->OnContextLost(true);
        doneCurrent();
    });
    if (!renderer_->Initialised()) {
        renderer_->InitRenderer(this);
        if (onInitialized) onInitialized();
    } else {
        renderer_->Reload();
    }
}

void DrawWindow::resizeGL(int, int) {
    SyncBackBuffer();
    renderer_->FitViewportToPanel();
}

void DrawWindow::paintGL() {
    // Clearing the flag lets the next timer tick schedule a paint again.
    updatePending_ = false;
    SyncBackBuffer();
    // A device lost while the context lives on is rebuilt at once (the reload path).
    if (renderer_->Initialised() && !renderer_->Device() && !renderer_->RenderShutdown)
        renderer_->Reload();
    renderer_->RenderScene(-1, false);
}

QImage DrawWindow::GrabFrame() {
    if (!isValid()) return {};
    makeCurrent();
    SyncBackBuffer();
    if (renderer_->Initialised() && !renderer_->Device()) renderer_->Reload();
    QImage img;
    if (renderer_->Device()) {
        // Forces a full frame even when nothing changed since the last paint.
        renderer_->RequestRedraw();
        renderer_->RenderScene(-1, false);
        std::vector<uint32_t> px = ReadBackBuffer(*renderer_);
        int w = renderer_->ViewportWidth(), h = renderer_->ViewportHeight();
        // A failed or mismatched readback leaves a null image; copy() detaches the pixels from px,
        // which is freed on return.
        if (px.size() == size_t(w) * h)
            img = QImage(reinterpret_cast<const uchar*>(px.data()), w, h, w * 4,
                         QImage::Format_RGB32)
                      .copy();
    }
    doneCurrent();
    return img;
}

bool DrawWindow::RunWithContext(const std::function<void()>& f) {
    if (!isValid()) return false;
    makeCurrent();
    SyncBackBuffer();
    f();
    doneCurrent();
    return true;
}

void DrawWindow::RenderTimerTick() {
    // Ticks arriving faster than paints add no further update calls.
    if (updatePending_ || !renderer_->Initialised()) return;
    if (renderer_->NeedsFrame(renderer_->clock())) {
        updatePending_ = true;
        ++timerFrames_;
        update();
    }
}

void DrawWindow::RedrawNow() {
    renderer_->RequestRedraw();
    update();
}

bool DrawWindow::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Enter:
        case QEvent::Leave:
            // Returning true keeps the event from QOpenGLWindow's own handling.
            if (onInput && onInput(e)) return true;
            break;
        default: break;
    }
    return QOpenGLWindow::event(e);
}

}  // namespace nimbrel
