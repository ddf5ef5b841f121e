// The imagery threads under load (also run under ThreadSanitizer and AddressSanitizer): pan and
// zoom sweeps, 2D ⇄ 3D switches with pruning and hiding, drawing and releasing on this thread
// (a recording device), and the manager stopped and started again with fetches in flight.
// Every device object made is released in the end, exactly once.
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cmath>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "geo/background.h"
#include "loopback_server.h"
#include "render/device_record.h"
#include "render/render.h"
#include "test_support.h"
#include "view_scale.h"

using namespace nimbrel;
using namespace std::chrono_literals;

TEST(ImageryStress, SweepsSwitchesAndRestartsWithFetchesInFlight) {
    const std::string root = test::ScratchDir("bg_stress");
    ForceDirectories(root + "srv");
    test::LoopbackServer server(root + "srv");
    ASSERT_TRUE(server.Start()) << server.Error();
    // Blue Marble answers trickle in (fetches stay in flight); the rest are 404.
    ASSERT_TRUE(server.SetFault("/gis/", "trickle", "chunk=64 delay=100"));
    // A few cached tiles over the US so that decoding and uploads run too.
    const std::string cache = root + "cache/";
    for (double x : {272.0, 280.0, 288.0})
        for (double y : {124.0, 132.0}) {
            QImage img(480, 480, QImage::Format_RGB32);
            img.fill(qRgb(int(x) % 200, int(y) % 200, 90));
            const std::string p = cache + TileRelativeName(x, y, 8);
            ForceDirectories(ExtractFileDir(p));
            ASSERT_TRUE(img.save(QString::fromStdString(p), "JPEG"));
        }

    ManualDispatcher ui;
    ui.AdoptCurrentThread();
    SetUiDispatcher(&ui);
    Renderer r;
    r.SetRenderViewport(800, 600);
    TViewSnapshotBox box;
    auto cfgFor = [&] {
        TTileManagerConfig c;
        c.cacheDir = cache;
        c.servers = {"http", server.HttpHost(), server.HttpHost(), server.HttpHost()};
        c.passMs = 60;
        c.loaderMs = 20;
        c.compactionMs = 200;
        c.downloaderSleepMs = 10;
        c.recolor = false;
        c.view = [&box] { return box.Latest(); };
        c.post = [&ui](std::function<void()> fn) { ui.Post(std::move(fn)); };
        c.wake = [] {};
        return c;
    };
    gfx::RecordingDevice dev;
    auto free = std::make_shared<TFreeQueue>();
    auto drain = [&] {
        for (const TFreeTriple& t : free->Take()) {
            if (t.texture) dev.ReleaseTexture(t.texture);
            if (t.vb) dev.ReleaseBuffer(t.vb);
            if (t.ivb) dev.ReleaseBuffer(t.ivb);
        }
    };
    auto cfg = cfgFor();
    cfg.freeQueue = free;
    auto m = std::make_unique<TTileManager>(cfg);
    m->Start();
    int64_t now = 1000;
    int switches = 0, restarts = 0, drawn = 0;
    for (int i = 0; i < 120; ++i) {
        // Pan across the US and zoom in and out.
        const double t = i / 120.0;
        r.MapCamera.X = -125 + 60 * t;
        r.MapCamera.Y = 30 + 10 * std::sin(t * 6.28);
        r.SetZoom(kZPosMin + (kZPosMax - kZPosMin) * (0.5 + 0.5 * std::sin(i * 0.4)));
        if (i % 25 == 24) {
            r.SetGlobe3D(!r.Globe3D);
            m->interval = 1;
            m->StripNodes(*free);
            m->Invisible(*free);
            ++switches;
        }
        r.SetupCamera(false);
        r.UpdateViewMetrics();
        box.Publish(r.MakeViewSnapshot());
        TTileManager::DrawContext c;
        c.device = &dev;
        c.globe3D = r.Globe3D;
        c.viewBounds = {r.MapScale.topLeft.X, r.MapScale.topLeft.Y, r.MapScale.bottomRight.X, r.MapScale.bottomRight.Y};
        c.now = now += 40;
        c.program = 1;
        c.freeQueue = free.get();
        m->drawing = true;
        m->Draw(c);
        m->drawing = false;
        drawn += m->TilesDrawn();
        dev.ClearLog();
        ui.RunPending();
        drain();
        if (i % 40 == 39) {
            // Stop with fetches in flight, free the trees, start again.
            m->Stop();
            m->FreeAll(*free);
            m.reset();
            ui.RunPending();  // posted pruning of the old manager finds it gone
            drain();
            m = std::make_unique<TTileManager>(cfg);
            m->Start();
            ++restarts;
        }
        std::this_thread::sleep_for(15ms);
    }
    // Then a view held over the cached tiles until they show (the sweep may outrun a loaded
    // machine's decoding).
    if (r.Globe3D) {
        r.SetGlobe3D(false);
        m->Invisible(*free);
    }
    r.MapCamera.X = -100;
    r.MapCamera.Y = 38;
    test::ZoomToScale(r, 0.02);
    r.SetupCamera(false);
    r.UpdateViewMetrics();
    box.Publish(r.MakeViewSnapshot());
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (drawn == 0 && std::chrono::steady_clock::now() < until) {
        TTileManager::DrawContext c;
        c.device = &dev;
        c.viewBounds = {r.MapScale.topLeft.X, r.MapScale.topLeft.Y, r.MapScale.bottomRight.X, r.MapScale.bottomRight.Y};
        c.now = now += 40;
        c.program = 1;
        c.freeQueue = free.get();
        m->Draw(c);
        drawn += m->TilesDrawn();
        dev.ClearLog();
        ui.RunPending();
        drain();
        std::this_thread::sleep_for(20ms);
    }
    m->Stop();
    m->FreeAll(*free);
    m.reset();
    ui.RunPending();
    drain();
    SetUiDispatcher(nullptr);
    EXPECT_EQ(switches, 4);
    EXPECT_EQ(restarts, 3);
    EXPECT_GT(drawn, 0);
    EXPECT_EQ(dev.LiveTextures(), 0u);
    EXPECT_EQ(dev.LiveBuffers(), 0u);
    EXPECT_FALSE(server.Requests().empty());
}
