// Map interaction arithmetic without a window: zoom steps, wheel, tilt, drags, click zoom,
// flights the shorter way round and the view-mode switch.
#include <gtest/gtest.h>

#include <cmath>

#include "grib/grib_test_support.h"
#include "grib/vectorfield.h"
#include "render/map_navigation.h"
#include "render/render.h"

using namespace nimbrel;

namespace {
constexpr double kPi = 3.14159265358979323846;

struct Nav {
    Renderer r;
    TNavState st;
    int w, h;
    int64_t now = 1000;
    explicit Nav(bool globe, int width = 1000, int height = 600) : w(width), h(height) {
        r.clock = [this] { return now; };
        r.Globe3D = globe;
        r.MapCamera = InitialCamera();
        r.SetRenderViewport(w, h);
        r.UpdateViewMetrics();
    }
};
}  // namespace

TEST(Navigation, AdaptiveStepRowsAndBothGravities) {
    // The first row whose bound the span is below decides; a bound itself belongs to the next row.
    struct {
        double span, s;
    } rows[] = {{1.0, -30 / 3.2}, {1.4, -30 / 2.9}, {1.99, -30 / 2.9}, {2.0, -30 / 2.4}, {2.6, -30 / 1.8},
                {3.5, -30 / 1.3}, {4.0, -30.0},     {9.9, -30.0},      {12, -30 * 1.2},  {19, -30 * 1.8},
                {39, -30 * 2.5},  {45, -30 * 3.5},  {69.9, -30 * 4.5}, {70, -30 * 5.0},  {400, -30 * 5.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.span);
        EXPECT_DOUBLE_EQ(AdaptiveStep(-30, row.span), row.s);
        for (bool globe : {false, true}) {
            const double g = globe ? 400 : 950;
            const double start = 164.4;
            auto z = ZoomStepZPos(-30, start, row.span, 600, globe, true);
            ASSERT_TRUE(z.has_value());
            EXPECT_DOUBLE_EQ(*z, start - row.s * row.s / 600 / g);
            // Positive steps zoom out by the same amount.
            auto out = ZoomStepZPos(30, start, row.span, 600, globe, true);
            EXPECT_DOUBLE_EQ(*out, start + row.s * row.s / 600 / g);
        }
    }
    // Not adaptive: the span does not matter.
    EXPECT_DOUBLE_EQ(*ZoomStepZPos(-100, 164.5, 1.0, 500, false, false), 164.5 - 10000.0 / 500 / 950);
}

TEST(Navigation, ZoomStepLimitsAndDegeneratePanels) {
    // Steps stop at the limits; a step of 0 counts as zooming in (by nothing).
    EXPECT_DOUBLE_EQ(*ZoomStepZPos(-5000, 163.4, 50, 100, false, false), kZPosMin);
    EXPECT_DOUBLE_EQ(*ZoomStepZPos(5000, 165.2, 50, 100, true, false), kZPosMax);
    EXPECT_DOUBLE_EQ(*ZoomStepZPos(0, 164.0, 50, 100, true, true), 164.0);
    // A minimised panel (height 0) or a meaningless scale gives no step at all, never NaN.
    EXPECT_FALSE(ZoomStepZPos(-35, 164, 50, 0, false, true).has_value());
    EXPECT_FALSE(ZoomStepZPos(-35, 164, 50, -3, true, true).has_value());
    EXPECT_FALSE(ZoomStepZPos(-35, 164, NAN, 600, false, true).has_value());
    Nav n(false, 800, 0);
    const TCameraFloatPoint before = n.r.MapCamera;
    EXPECT_FALSE(StartZoomFlight(n.r, n.st, -35, 800, 0));
    EXPECT_EQ(n.r.FlyStartTick, -1);
    EXPECT_EQ(n.r.MapCamera.ZPos, before.ZPos);
    EXPECT_TRUE(std::isfinite(n.r.FlyToCamera.ZPos));
}

TEST(Navigation, ZoomButtonsWheelAndKeysStartShortFlightsFromTheLiveZoom) {
    struct {
        int step;
        bool in;
    } cases[] = {{-kZoomButtonStep, true}, {kZoomButtonStep, false}, {-kZoomWheelStep, true}, {kZoomWheelStep, false}};
    for (auto c : cases) {
        Nav n(true);
        n.r.MapCamera.ZPos = 164.5;
        n.st.DragStartZPos = 100;  // stale value from an old press must not matter
        ASSERT_TRUE(StartZoomFlight(n.r, n.st, c.step, n.w, n.h));
        EXPECT_EQ(n.r.FlyDuration, 150);
        EXPECT_EQ(n.r.FlyStartTick, 1000);
        EXPECT_EQ(n.r.FlyFromCamera.ZPos, 164.5);
        const double span = n.w * n.r.MapScale.x;
        const double s = AdaptiveStep(c.step, span);
        EXPECT_DOUBLE_EQ(n.r.FlyToCamera.ZPos, 164.5 + (c.in ? -1 : 1) * s * s / n.h / 400);
        EXPECT_EQ(n.r.FlyToCamera.XRot, n.r.MapCamera.XRot);
    }
}

TEST(Navigation, WheelDeltasAndSmallDeltasAddingUp) {
    struct {
        std::vector<int> deltas;
        std::vector<int> steps;
    } cases[] = {
        {{120}, {1}},
        {{60}, {0}},
        {{360}, {1}},
        {{-120}, {-1}},
        {{15, 15, 15, 15, 15, 15, 15, 15}, {0, 0, 0, 0, 0, 0, 0, 1}},
        {{-40, -40, -40, -40}, {0, 0, -1, 0}},
        // A turn the other way starts again.
        {{100, -30, -100}, {0, 0, -1}},
        {{0}, {0}},
    };
    for (const auto& c : cases) {
        TNavState st;
        std::vector<int> got;
        for (int d : c.deltas) got.push_back(WheelZoomSteps(st, d));
        EXPECT_EQ(got, c.steps) << "first delta " << c.deltas.front();
    }
}

TEST(Navigation, CtrlDragTilts) {
    struct {
        int startTilt, startY, y, tilt;
    } cases[] = {{0, 100, 79, -10}, {0, 100, 121, 10}, {0, 100, 99, 0}, {20, 300, 100, -50}, {-45, 0, 400, 50},
                 {30, 100, 90, 25}};
    for (auto c : cases) EXPECT_EQ(TiltFromDrag(c.startTilt, c.startY, c.y), c.tilt) << c.startY << "→" << c.y;

    Nav n(false);
    NavMousePress(n.r, n.st, 0, TDragButton::Left, 300, 200, false, n.w, n.h);
    const TCameraFloatPoint cam = n.r.MapCamera;
    TNavMove m = NavMouseMove(n.r, n.st, 340, 179, true, n.w, n.h);
    EXPECT_TRUE(m.tiltChanged);
    EXPECT_EQ(n.r.Tilt, -10);
    EXPECT_EQ(n.r.MapCamera.X, cam.X);  // tilting does not pan
    m = NavMouseMove(n.r, n.st, 340, 221, true, n.w, n.h);
    EXPECT_EQ(n.r.Tilt, 10);
}

TEST(Navigation, RightDragZoomsFromThePressWhateverThePath) {
    for (bool globe : {false, true}) {
        Nav n(globe, 900, 500);
        n.r.MapCamera.ZPos = 164.3;
        NavMousePress(n.r, n.st, 0, TDragButton::Right, 400, 200, false, n.w, n.h);
        for (int y : {260, 150, 480, 10, 300}) NavMouseMove(n.r, n.st, 410, y, false, n.w, n.h);
        const double g = globe ? 400 : 950;
        EXPECT_NEAR(n.r.MapCamera.ZPos, 164.3 - 10000.0 / 500 / g, 1e-12) << globe;
        // Back up past the press: zooms out by the same rule.
        NavMouseMove(n.r, n.st, 400, 150, false, n.w, n.h);
        EXPECT_NEAR(n.r.MapCamera.ZPos, 164.3 + 2500.0 / 500 / g, 1e-12);
        NavMouseRelease(n.r, n.st, 0, TDragButton::Right, 400, 150, false, n.w, n.h);
        EXPECT_FALSE(n.st.Dragging);
    }
}

TEST(Navigation, LeftDragPansSoTheMapFollowsThePointer) {
    Nav n(false);
    n.r.MapCamera.X = -97;
    n.r.MapCamera.Y = 35;
    n.r.UpdateViewMetrics();
    // The place under the press ends up under the release.
    n.r.ScreenToGeo(300, 200, n.w, n.h);
    const float lon = n.r.Probe.lon, lat = n.r.Probe.lat;
    NavMousePress(n.r, n.st, 0, TDragButton::Left, 300, 200, false, n.w, n.h);
    NavMouseMove(n.r, n.st, 350, 240, false, n.w, n.h);
    NavMouseMove(n.r, n.st, 420, 260, false, n.w, n.h);
    n.r.ScreenToGeo(420, 260, n.w, n.h);
    EXPECT_NEAR(n.r.Probe.lon, lon, 1e-3);
    EXPECT_NEAR(n.r.Probe.lat, lat, 1e-3);
    // Middle button drags do nothing.
    const TCameraFloatPoint cam = n.r.MapCamera;
    NavMousePress(n.r, n.st, 0, TDragButton::Middle, 100, 100, false, n.w, n.h);
    EXPECT_FALSE(NavMouseMove(n.r, n.st, 200, 200, false, n.w, n.h).dragged);
    EXPECT_EQ(n.r.MapCamera.X, cam.X);
}

TEST(Navigation, DragCancelsAFlight) {
    Nav n(false);
    ASSERT_TRUE(StartZoomFlight(n.r, n.st, -35, n.w, n.h));
    NavMousePress(n.r, n.st, 0, TDragButton::Left, 10, 10, false, n.w, n.h);
    NavMouseMove(n.r, n.st, 12, 10, false, n.w, n.h);
    EXPECT_EQ(n.r.FlyStartTick, -1);
}

TEST(Navigation, ArrowKeysMoveTheCentreTheArrowsWay) {
    struct {
        int dx, dy;
        int sx, sy;  // expected sign of the centre's change in lon, lat
    } cases[] = {{-kKeyPanX, 0, -1, 0}, {kKeyPanX, 0, 1, 0}, {0, -kKeyPanY, 0, 1}, {0, kKeyPanY, 0, -1}};
    for (auto c : cases) {
        Nav n(false);
        const double x = n.r.MapCamera.X, y = n.r.MapCamera.Y;
        NavKeyPan(n.r, n.st, c.dx, c.dy);
        const double ddx = n.r.MapCamera.X - x, ddy = n.r.MapCamera.Y - y;
        EXPECT_EQ((ddx > 1e-6) - (ddx < -1e-6), c.sx);
        EXPECT_EQ((ddy > 1e-6) - (ddy < -1e-6), c.sy);
        // 40 (50) pixels of the present scale.
        EXPECT_NEAR(std::fabs(ddx) + std::fabs(ddy),
                    c.dx ? kKeyPanX * std::fabs(n.r.MapScale.x) : kKeyPanY * std::fabs(n.r.MapScale.y), 1e-4);
    }
}

TEST(Navigation, ClickZoomModes) {
    // mode × click kind × button: whether a flight to the point starts, and which way.
    struct Case {
        int mode;
        bool doubleClick;
        TDragButton button;
        int zoom;  // −1 in, +1 out, 0 none
    };
    const Case cases[] = {
        {0, false, TDragButton::Left, 0},  {0, true, TDragButton::Left, -1}, {0, true, TDragButton::Right, 1},
        {0, false, TDragButton::Right, 0}, {1, false, TDragButton::Left, -1}, {1, false, TDragButton::Right, 1},
        {1, true, TDragButton::Left, -1},  {2, false, TDragButton::Left, 0},  {2, true, TDragButton::Left, 0},
        {2, true, TDragButton::Right, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " double " << c.doubleClick << " button "
                                        << int(c.button));
        Nav n(false);
        const double z = n.r.MapCamera.ZPos;
        // A click: press and release at the same pixel; a double click: a second press and release.
        NavMousePress(n.r, n.st, c.mode, c.button, 600, 200, false, n.w, n.h);
        NavMouseRelease(n.r, n.st, c.mode, c.button, 600, 200, false, n.w, n.h);
        if (c.doubleClick) {
            n.r.FlyStartTick = -1;  // only the second half is looked at
            NavMousePress(n.r, n.st, c.mode, c.button, 600, 200, true, n.w, n.h);
            NavMouseRelease(n.r, n.st, c.mode, c.button, 600, 200, true, n.w, n.h);
        }
        if (c.zoom == 0) {
            EXPECT_EQ(n.r.FlyStartTick, -1);
            continue;
        }
        ASSERT_NE(n.r.FlyStartTick, -1);
        EXPECT_EQ(n.r.FlyDuration, 350);
        EXPECT_EQ(c.zoom < 0, n.r.FlyToCamera.ZPos < z);
        n.r.ScreenToGeo(600, 200, n.w, n.h);
        EXPECT_NEAR(n.r.FlyToCamera.X, n.r.Probe.lon, 1e-4);
        EXPECT_NEAR(n.r.FlyToCamera.Y, n.r.Probe.lat, 1e-4);
    }
    // "Click": a release one pixel off only pans, by that pixel.
    Nav n(false);
    const TCameraFloatPoint cam = n.r.MapCamera;
    NavMousePress(n.r, n.st, 1, TDragButton::Left, 600, 200, false, n.w, n.h);
    NavMouseMove(n.r, n.st, 601, 200, false, n.w, n.h);
    TNavRelease rel = NavMouseRelease(n.r, n.st, 1, TDragButton::Left, 601, 200, false, n.w, n.h);
    EXPECT_FALSE(rel.zoomed);
    EXPECT_FALSE(rel.atPressPixel);
    EXPECT_EQ(n.r.FlyStartTick, -1);
    EXPECT_NEAR(n.r.MapCamera.X, cam.X - n.r.MapScale.x, 1e-5);
    EXPECT_EQ(n.r.MapCamera.ZPos, cam.ZPos);
}

TEST(Navigation, ZoomToPointOffTheGlobeDoesNothing) {
    Nav n(true);
    n.r.MapCamera.ZPos = kZPosMax;  // far out: the corners miss the globe
    n.r.UpdateViewMetrics();
    n.r.ScreenToGeo(0, 0, n.w, n.h);
    ASSERT_EQ(n.r.Probe.hit, -1);
    EXPECT_FALSE(ZoomToPoint(n.r, n.st, TDragButton::Left, n.w, n.h));
    EXPECT_EQ(n.r.FlyStartTick, -1);
    EXPECT_EQ(PointerPositionText(n.r), "");
    n.r.ScreenToGeo(n.w / 2, n.h / 2, n.w, n.h);
    EXPECT_TRUE(ZoomToPoint(n.r, n.st, TDragButton::Left, n.w, n.h));
}

TEST(Navigation, FlightsGoTheShorterWayRound) {
    struct {
        double target, live, expected;
    } cases[] = {
        {900, 0, 900 - 300 * kPi},
        {-900, 0, -900 + 300 * kPi},
        {400, 0, 400},
        {0, 900, 300 * kPi},
        {100, 50, 100},
    };
    for (auto c : cases) EXPECT_NEAR(ShorterWayXRot(c.target, c.live), c.expected, 1e-9) << c.target;
    // Through the point zoom: from XRot 0 to a place at XRot ≈ 900 the flight takes 900 − 300π.
    Nav n(true);
    n.r.MapCamera.XRot = 0;
    n.r.MapCamera.YRot = 0;
    n.r.UpdateViewMetrics();
    n.r.ScreenToGeo(n.w / 2, n.h / 2, n.w, n.h);
    n.r.Probe.lon = float(900 / 150.0 * 180 / kPi);
    ASSERT_TRUE(ZoomToPoint(n.r, n.st, TDragButton::Left, n.w, n.h));
    EXPECT_NEAR(n.r.FlyToCamera.XRot, LonToXRot(n.r.Probe.lon) - 300 * kPi, 1e-9);
}

TEST(Navigation, ModeSwitchKeepsTheCentreAndEndsAFlight) {
    Nav n(false);
    n.r.MapCamera.X = -97.5;
    n.r.MapCamera.Y = 35.25;
    n.r.Tilt = 30;
    SwitchCameraMode(n.r);
    EXPECT_TRUE(n.r.Globe3D);
    n.r.Tilt = 20;
    SwitchCameraMode(n.r);
    EXPECT_FALSE(n.r.Globe3D);
    EXPECT_EQ(n.r.Tilt, 0);
    EXPECT_NEAR(n.r.MapCamera.X, -97.5, 1e-4);
    EXPECT_NEAR(n.r.MapCamera.Y, 35.25, 1e-4);

    // A flight running in 2D lands first; the 3D camera is made from where it was going.
    Nav f(false);
    TCameraFloatPoint to = f.r.MapCamera;
    to.X = 10;
    to.Y = 20;
    f.r.FlyTo(to, 1000);
    f.now += 100;
    SwitchCameraMode(f.r);
    EXPECT_EQ(f.r.FlyStartTick, -1);
    EXPECT_NEAR(f.r.ViewCenter().X, 10, 1e-3);
    EXPECT_NEAR(f.r.ViewCenter().Y, 20, 1e-3);
}

TEST(Navigation, PointerPositionText) {
    Renderer r;
    r.Probe.lat = 35.4681f;
    r.Probe.lon = -97.5164f;
    EXPECT_EQ(PointerPositionText(r), "35.468 -97.516");
    r.Probe.lat = -1;
    r.Probe.lon = -1;
    EXPECT_EQ(PointerPositionText(r), "");
}

TEST(Navigation, ClickPlacesCustomVectorPointsOnTheGrid) {
    // Slot 2: a 1° latitude/longitude grid over 20–50°N, 120–70°W with one loaded frame.
    test::ResetAllLayers();
    ResetVectorSettings();
    CustomVectorPoints.clear();
    TGribFill& fill = GribFills[kVectors];
    fill.frames.resize(1);
    fill.frames[0].dSafe = true;
    fill.latLon = true;
    fill.gRect = TFloatRect{-120, 50, -70, 20};
    GribMetas[kVectors].ny = 31;
    GribMetas[kVectors].nx = 51;
    GribGrids[kVectors].resize(1);

    struct Case {
        bool plotting, globe;
        double lon, lat;   // the camera's centre, clicked at the panel's centre
        int releaseDx;     // release this far from the press
        bool added;
    };
    const Case cases[] = {
        {true, false, -97.2, 35.4, 0, true},  {true, true, -97.2, 35.4, 0, true},
        {true, false, 0, 0, 0, false},        // off the vector grid
        {false, false, -97.2, 35.4, 0, false},  // "Plot custom" off
        {true, false, -97.2, 35.4, 1, false},   // a drag, not a click
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lon << "," << c.lat << " globe " << c.globe << " dx " << c.releaseDx);
        CustomVectorPoints.clear();
        VectorPlotting = c.plotting;
        Nav n(c.globe);
        n.r.MapCamera.X = c.lon;
        n.r.MapCamera.Y = c.lat;
        n.r.MapCamera.XRot = LonToXRot(c.lon);
        n.r.MapCamera.YRot = LatToYRot(c.lat);
        n.r.UpdateViewMetrics();
        const int x = n.w / 2, y = n.h / 2;
        NavMousePress(n.r, n.st, 0, TDragButton::Left, x, y, false, n.w, n.h);
        TNavRelease rel = NavMouseRelease(n.r, n.st, 0, TDragButton::Left, x + c.releaseDx, y, false, n.w, n.h);
        EXPECT_EQ(PlaceCustomVectorPoint(n.r, rel, x + c.releaseDx, y, n.w, n.h), c.added);
        ASSERT_EQ(CustomVectorPoints.size(), c.added ? 1u : 0u);
        if (!c.added) continue;
        EXPECT_NEAR(CustomVectorPoints[0].pos.X, c.lon, 0.1);
        EXPECT_NEAR(CustomVectorPoints[0].pos.Y, c.lat, 0.1);
        // Row from the top (50°N), column from the west edge (120°W).
        EXPECT_EQ(CustomVectorPoints[0].dataPt.X, 15);
        EXPECT_EQ(CustomVectorPoints[0].dataPt.Y, 23);
    }
    VectorPlotting = false;
    CustomVectorPoints.clear();
    test::ResetAllLayers();
}
