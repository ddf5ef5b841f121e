#pragma once
// What the in-process GUI tests share: whether a display is there, the one application and UI
// dispatcher of the test program, waiting on a condition while the event loop runs, a scratch
// data home, and the main window opened offline.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/map.h"
#include "app/qt_dispatcher.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "test_support.h"

namespace nimbrel::test {

inline bool HaveDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string(platform).rfind("offscreen", 0) == 0) return true;
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

// One application and one UI dispatcher for the whole test program, made on first use so
// that listing the tests needs no display. programName is argv[0] of the first call.
inline void EnsureApp(const char* programName) {
    static std::string arg0 = programName;
    static int argc = 1;
    static char* argv[] = {arg0.data(), nullptr};
    static QApplication* app = [] {
        // The test programs live in tests/bin; the shaders are shipped beside the viewer.
        SetShaderDirectory(BinDir() + "shaders/");
        DrawWindow::InstallSurfaceFormat();
        return new QApplication(argc, argv);
    }();
    static QtUiDispatcher* dispatcher = new QtUiDispatcher;
    (void)app;
    (void)dispatcher;
}

// Runs the event loop until pred holds or ms have passed; pred's last answer.
inline bool WaitFor(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return pred();
}

// Points XDG_DATA_HOME (where the viewer keeps its data folder) at `home` while it lives, then
// puts the old value back.
class ScopedDataHome {
public:
    explicit ScopedDataHome(const std::string& home) {
        const char* old = std::getenv("XDG_DATA_HOME");
        had_ = old != nullptr;
        if (old) old_ = old;
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
    ~ScopedDataHome() {
        if (had_) ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    ScopedDataHome(const ScopedDataHome&) = delete;
    ScopedDataHome& operator=(const ScopedDataHome&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// The main window shown, started offline with the tables of the build's program folder, once its
// post-show step ran and its renderer has a device, with the camera still (see below).
inline std::unique_ptr<TFrmMap> OpenMainWindow() {
    TFrmMap::Options o;
    o.offline = true;
    o.programDir = BinDir();
    // The process-wide renderer stays shut down after an earlier window of this program.
    MainRenderer().RenderShutdown = false;
    auto window = std::make_unique<TFrmMap>(o);
    window->ShowMainWindow();
    TFrmMap* w = window.get();
    EXPECT_TRUE(WaitFor([w] { return w->PostShowDone(); }, 5000));
    EXPECT_TRUE(WaitFor([] { return MainRenderer().Initialised() && MainRenderer().Device(); }, 5000));
    // The post-show flight to the default view is called off: the camera stays where the renderer
    // started it, and tests that drive the render clock by hand do not see it move.
    Renderer& r = MainRenderer();
    if (r.FlyStartTick != -1) {
        r.FlyStartTick = -1;
        r.MapCamera = r.FlyFromCamera;
        r.UpdateViewMetrics();
    }
    return window;
}

// The whole main window as the user sees it (the GL drawing panel painted into the widgets'
// grab), saved into the build's test folder under name.
inline void SaveWindowShot(TFrmMap& w, const std::string& name) {
    QPixmap shot = w.grab();
    QPainter p(&shot);
    const QPoint at = w.DrawPanelWidget()->mapTo(&w, QPoint(0, 0));
    const QImage frame = w.DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
    p.drawImage(at, frame.scaled(w.DrawPanelWidget()->size() * shot.devicePixelRatio()));
    p.end();
    shot.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/" + name));
}

}  // namespace nimbrel::test
