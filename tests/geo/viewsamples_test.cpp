// The camera copy that workers read, and the eight view sample points taken from it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "geo/viewsamples.h"
#include "render/render.h"

using namespace nimbrel;

namespace {
struct View {
    Renderer r;
    View(bool globe, int w, int h, double zpos) {
        r.Globe3D = globe;
        r.SetRenderViewport(w, h);
        r.MapCamera.ZPos = zpos;
        r.SetupCamera(false);
    }
};
}  // namespace

// The copy converts exactly as the renderer did when it was taken, also after the renderer's
// camera moved on.
TEST(ViewSnapshot, ConvertsLikeTheRendererItWasTakenFrom) {
    for (bool globe : {false, true}) {
        View v(globe, 1280, 720, 164.562);
        TViewSnapshotPtr s = v.r.MakeViewSnapshot();
        struct Probe {
            double lat, lon;
            gfx::Vec3 screen;
        };
        std::vector<Probe> probes;
        for (auto [lat, lon] : {std::pair{15.0, -50.0}, {30.0, -70.0}, {5.0, -30.0}})
            probes.push_back({lat, lon, v.r.ProjectScene(v.r.GeoToScene(lat, lon))});
        v.r.MapCamera.X += 40;  // the live camera moves; the copy must not
        v.r.SetupCamera(false);
        for (const Probe& p : probes) {
            const gfx::Vec3 q = s->ProjectGeo(p.lat, p.lon);
            EXPECT_NEAR(q.x, p.screen.x, 1e-6) << globe;
            EXPECT_NEAR(q.y, p.screen.y, 1e-6) << globe;
            EXPECT_TRUE(s->DepthVisible(q.z)) << globe;
            TFloatPoint g;
            ASSERT_TRUE(s->ScreenToGeo(q.x, q.y, &g)) << globe;
            EXPECT_NEAR(g.X, p.lon, 1e-4) << globe;
            EXPECT_NEAR(g.Y, p.lat, 1e-4) << globe;
        }
        // The far side of the globe is behind it.
        if (globe) {
            EXPECT_FALSE(s->DepthVisible(s->ProjectGeo(-15, 130).z));
        }
    }
}

TEST(ViewSamplePoints, CornersAndMidpointsInOrderWithMissesFlagged) {
    // Flat map: every pixel is on the map; the order is the corners, then the midpoints.
    View flat(false, 641, 481, 164.562);
    TViewSnapshotPtr s = flat.r.MakeViewSnapshot();
    const TViewSamplePoints pts = UpdateViewSamplePoints(*s);
    const int px[8][2] = {{0, 0}, {641, 0}, {0, 481}, {641, 481}, {320, 0}, {641, 240}, {320, 481}, {0, 240}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pts[i].flag, 0) << i;
        EXPECT_NEAR(pts[i].lon, (px[i][0] - 641 / 2.0) * s->scaleX + s->camera.X, 1e-9) << i;
        EXPECT_NEAR(pts[i].lat, (px[i][1] - 481 / 2.0) * s->scaleY + s->camera.Y, 1e-9) << i;
    }
    EXPECT_LT(pts[0].lon, pts[1].lon);
    EXPECT_GT(pts[0].lat, pts[2].lat);  // screen y grows downwards

    // Whole globe in view: the corners miss it (flag −1 with (−1, −1)); the top and bottom
    // midpoints are off it too in a wide window, the left and right ones as well.
    View globe(true, 1280, 720, kZPosMax);
    const TViewSamplePoints g = UpdateViewSamplePoints(*globe.r.MakeViewSnapshot());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g[i].flag, -1) << i;
        EXPECT_EQ(g[i].lon, -1) << i;
        EXPECT_EQ(g[i].lat, -1) << i;
    }
    // Zoomed in on the globe every sample hits, near the view centre.
    View close(true, 1280, 720, kZPosMin);
    const TViewSamplePoints c = UpdateViewSamplePoints(*close.r.MakeViewSnapshot());
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(c[i].flag, 0) << i;
        EXPECT_NEAR(c[i].lon, close.r.MapCamera.X, 40) << i;
        EXPECT_NEAR(c[i].lat, close.r.MapCamera.Y, 40) << i;
    }
}

// The UI thread publishes after each frame while a worker reads: each read is one whole copy.
TEST(ViewSnapshot, BoxHandsOverWholeCopies) {
    TViewSnapshotBox box;
    EXPECT_EQ(box.Latest(), nullptr);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            TViewSnapshotPtr s = box.Latest();
            if (s) {
                ASSERT_EQ(s->width, int(s->frame) + 1);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto s = std::make_shared<TViewSnapshot>();
        s->frame = uint64_t(i);
        s->width = i + 1;
        box.Publish(std::move(s));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(box.Latest()->frame, 1999u);
}
