#pragma once
// The main of the benchmarks that draw or load images: an offscreen Qt application around them.
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include "bench_support.h"

namespace nimbrel::bench {

// Runs the benchmarks of the program inside an offscreen Qt application (images and fonts need
// one); the caller cleans up after it returns.
inline void RunOffscreenBenchmarks(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

}  // namespace nimbrel::bench
