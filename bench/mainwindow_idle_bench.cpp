// Idle cost of the main window: the process CPU time (getrusage, all threads) while the whole
// window sits idle for 5 s with every timer of the main loop running, against a bare QApplication
// event loop of the same length in the same run. Goal: the window's idle cost at most 1% of one
// core. Needs a display (run under xvfb-run, with QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1).
//   build/bench/mainwindow_idle_bench
// BM_IdleMainWindowAgainstBareLoop   the empty map.
// BM_IdleMapWithTwoFields            a field loaded, uploaded and shown on two slots, the map
//                                    settled: frames drawn in 5 s (goal 0) and the CPU share.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <memory>

#include "app/map.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "app/qt_dispatcher.h"
#include "bench_support.h"
#include "render/draw_window.h"
#include "render/offscreen.h"
#include "render/render.h"

namespace nimbrel {
namespace {

constexpr int kIdleMs = 5000;

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

QApplication& App() {
    static int argc = 1;
    static char name[] = "mainwindow_idle_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        SetShaderDirectory(bench::BinDir() + "shaders/");
        DrawWindow::InstallSurfaceFormat();
        auto* a = new QApplication(argc, argv);
        new QtUiDispatcher;
        return a;
    }();
    return *app;
}

// Percent of one core the process used while the event loop ran kIdleMs.
double IdleCpuPercent() {
    const double before = ProcessCpuSeconds();
    QTimer::singleShot(kIdleMs, &App(), &QCoreApplication::quit);
    App().exec();
    return (ProcessCpuSeconds() - before) / (kIdleMs / 1000.0) * 100.0;
}

void BM_IdleMainWindowAgainstBareLoop(benchmark::State& state) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    const std::string home = bench::WorkDir("mainwindow_idle");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    App();
    double bare = 0, window = 0;
    for (auto _ : state) {
        bare = IdleCpuPercent();
        TFrmMap::Options o;
        o.offline = true;
        o.programDir = bench::BinDir();
        auto w = std::make_unique<TFrmMap>(o);
        w->ShowMainWindow();
        // Start-up settles first (post-show step, first frames, shader builds).
        QTimer::singleShot(3000, &App(), &QCoreApplication::quit);
        App().exec();
        window = IdleCpuPercent();
        w->close();
        w.reset();
    }
    state.counters["bare_loop_cpu_percent"] = bare;
    state.counters["idle_window_cpu_percent"] = window;
    state.counters["window_minus_bare_percent"] = window - bare;
    state.counters["goal_percent"] = 1.0;
}
BENCHMARK(BM_IdleMainWindowAgainstBareLoop)->Iterations(1)->Unit(benchmark::kSecond);

// Runs the event loop until pred() holds or ms pass; true when it held.
bool RunUntil(const std::function<bool()>& pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

void BM_IdleMapWithTwoFields(benchmark::State& state) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    const std::string home = bench::WorkDir("mainwindow_idle_fields");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    App();
    double bare = 0, window = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        bare = IdleCpuPercent();
        TFrmMap::Options o;
        o.offline = true;
        auto w = std::make_unique<TFrmMap>(o);
        w->ShowMainWindow();
        if (!RunUntil([&] { return w->PostShowDone() && w->DrawingWindow()->isExposed() && MainRenderer().Device(); },
                      10000)) {
            std::fprintf(stderr, "postShow %d exposed %d device %d\n", int(w->PostShowDone()),
                         int(w->DrawingWindow()->isExposed()), int(MainRenderer().Device() != nullptr));
            state.SkipWithError("the window did not start");
            return;
        }
        AppPaths p = Paths();
        p.degribExe = bench::BinDir() + "degrib";
        SetPaths(p);
        const std::string file = home + "field.grib2";
        TRunResult made;
        RunCaptureOutput({bench::BinDir() + "fixturemaker", "-o", file, "--grid", "latlon", "--field",
                          "TMP:2 m above ground"},
                         home, &made);
        if (!made.Ok()) {
            state.SkipWithError("fixturemaker failed");
            return;
        }
        for (int slot : {0, 3}) {
            RebuildFrames(slot, {45000});
            TFrameLoadRequest q;
            q.layer = slot;
            q.frame = 0;
            q.path = file;
            q.msg = 0;
            q.fromCustomList = true;
            RequestFrameLoad(q);
            if (!RunUntil([] { return ActiveLoader == nullptr; }, 30000) || !GribFills[size_t(slot)].frames[0].dSafe) {
                state.SkipWithError("the field did not load");
                return;
            }
            GribFills[size_t(slot)].subordinateFIdx = 0;
        }
        w->tWatch->start();
        if (!RunUntil([] { return GribFills[0].frames[0].tex != 0 && GribFills[3].frames[0].tex != 0; }, 10000)) {
            const TGribFrame& f = GribFills[0].frames[0];
            std::fprintf(stderr, "texR %d tex %u dSafe %d status %s\n", int(f.texR), unsigned(f.tex), int(f.dSafe),
                         GribFills[0].status.text.c_str());
            state.SkipWithError("the fields were not uploaded");
            return;
        }
        // What settles after the start ends first: a whole second without a frame.
        uint64_t drawn = MainRenderer().FramesDrawn();
        for (int i = 0; i < 15; ++i) {
            RunUntil([] { return false; }, 1000);
            const uint64_t now = MainRenderer().FramesDrawn();
            if (now == drawn) break;
            drawn = now;
        }
        drawn = MainRenderer().FramesDrawn();
        window = IdleCpuPercent();
        frames = MainRenderer().FramesDrawn() - drawn;
        w->close();
        w.reset();
    }
    state.counters["bare_loop_cpu_percent"] = bare;
    state.counters["idle_window_cpu_percent"] = window;
    state.counters["window_minus_bare_percent"] = window - bare;
    state.counters["frames_in_5s"] = double(frames);
    state.counters["goal_percent"] = 1.0;
}
BENCHMARK(BM_IdleMapWithTwoFields)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nimbrel

BENCHMARK_MAIN();
