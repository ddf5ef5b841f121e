// Camera, conversions and view metrics, computed without any device.
#include <gtest/gtest.h>

#include <cmath>

#include "render/render.h"

using namespace nimbrel;
using gfx::Vec3;

namespace {
// Degrees become camera rotations here at full double precision, degrees × π / 180 × 150 for XRot
// and × 200 for YRot, so exact values such as ±90° are hit without rounding through float.
constexpr double kPi = 3.14159265358979323846;

// A renderer with a 1280 × 720 viewport and the initial camera, in the given mode.
struct View {
    // The default 1280 × 720 viewport puts the centre pixel at (640, 360), which several tests
    // below use as the view centre.
    Renderer r;
    // Globe3D is set before SetRenderViewport, so the viewport is set up for the requested mode.
    explicit View(bool globe, int w = 1280, int h = 720) {
        r.Globe3D = globe;
        r.SetRenderViewport(w, h);
    }
};
}  // namespace

// Rotations are radians × 150 for longitude and × 200 for latitude, and both results go through
// float. For example, latitude 15 gives 15 × 200 / 57.2958 ≈ 52.36, rounded to the nearest float.
TEST(Camera, InitialValuesAndRotationFactors) {
    TCameraFloatPoint c = InitialCamera();
    EXPECT_EQ(c.X, -50);
    EXPECT_EQ(c.Y, 15);
    EXPECT_EQ(c.Z, 80);
    EXPECT_DOUBLE_EQ(c.ZPos, 164.562);
    EXPECT_DOUBLE_EQ(c.XRot, double(float(-50 * 150 / 57.29577951308232)));
    EXPECT_DOUBLE_EQ(LatToYRot(15), double(float(15 * 200 / 57.29577951308232)));
}

// The cases sit on both sides of each limit. They show only that kZPosMin ≥ 163.36299547 and
// kZPosMax ≤ 165.25, while 164 lies between them and passes through unchanged.
TEST(Camera, ZoomClampsToLimits) {
    struct {
        double in, out;
    } cases[] = {{100, kZPosMin}, {163.36299547, kZPosMin}, {164, 164}, {165.25, kZPosMax},
                 {165.26, kZPosMax}, {1e9, kZPosMax}};
    View v(false);
    for (auto c : cases) {
        v.r.SetZoom(c.in);
        EXPECT_DOUBLE_EQ(v.r.MapCamera.ZPos, c.out) << c.in;
    }
}

// On the globe the points lie on a sphere of radius 90: longitude 0 faces +z, longitude 90 is +x
// and the north pole is +y. For example, (−45, 0) gives y = −90·√½ ≈ −63.64 and z ≈ +63.64. The
// flat map uses x = lon, y = lat, z = 0.
TEST(Conversions, GeoToSceneTable) {
    struct {
        double lat, lon, x, y, z;
    } cases[] = {{0, 0, 0, 0, 90},  {0, 90, 90, 0, 0},  {90, 0, 0, 90, 0},
                 {0, 180, 0, 0, -90}, {0, -90, -90, 0, 0}, {-45, 0, 0, -90 * std::sqrt(0.5), 90 * std::sqrt(0.5)}};
    Renderer r;
    r.Globe3D = true;
    for (auto c : cases) {
        Vec3 p = r.GeoToScene(c.lat, c.lon);
        EXPECT_NEAR(p.x, c.x, 1e-9);
        EXPECT_NEAR(p.y, c.y, 1e-9);
        EXPECT_NEAR(p.z, c.z, 1e-9);
    }
    r.Globe3D = false;
    Vec3 p = r.GeoToScene(12.5, -97.25);
    EXPECT_EQ(p.x, -97.25);
    EXPECT_EQ(p.y, 12.5);
    EXPECT_EQ(p.z, 0);
}

// The latitudes stop at ±89, away from the poles, while the longitudes come within half a degree
// of ±180 on both sides.
TEST(Conversions, SceneToGeoRoundTrips) {
    Renderer r;
    r.Globe3D = true;
    const double lats[] = {-89, -45, 0, 30.5, 89};
    const double lons[] = {-179.5, -120, -0.25, 0, 45, 90, 135, 179.5};
    for (double lat : lats)
        for (double lon : lons) {
            Vec3 p = r.GeoToScene(lat, lon);
            TFloatPoint g = r.SceneToGeo(p.x, p.y, p.z);
            EXPECT_NEAR(g.X, lon, 1e-9) << lat << "," << lon;
            EXPECT_NEAR(g.Y, lat, 1e-9) << lat << "," << lon;
        }
    // On the z = 0 meridian plane: x > 0 is longitude 90 (not 270).
    EXPECT_NEAR(r.SceneToGeo(90, 0, 0).X, 90, 1e-12);
    EXPECT_NEAR(r.SceneToGeo(-90, 0, 0).X, -90, 1e-12);
    // x = 0 behind the globe keeps the previous longitude.
    r.SceneToGeo(-10, 0, -89);
    EXPECT_NEAR(r.SceneToGeo(0, 5, -89).X, r.SceneToGeo(-10, 0, -89).X, 1e-12);
}

// Along the back of the globe, successive calls keep longitude continuous instead of jumping.
// After 179.5, the next point, −179.5, comes out as 180.5. A point on the front side, such as 10
// or 20, drops that memory, so the later −170 stays −170.
TEST(Conversions, AntimeridianContinuity) {
    struct {
        std::vector<double> in, out;
    } cases[] = {
        {{178, 179.5, -179.5, -178}, {178, 179.5, 180.5, 182}},        // eastwards across 180
        {{-178, -179.5, 179.5, 178}, {-178, -179.5, -180.5, -182}},    // westwards across 180
        {{10, 20, -170}, {10, 20, -170}},                               // front side resets
    };
    Renderer r;
    r.Globe3D = true;
    for (const auto& c : cases) {
        // Each case starts from state −1, so continuity from the previous case cannot leak in.
        r.SceneToGeoState = -1;
        for (size_t i = 0; i < c.in.size(); ++i) {
            Vec3 p = r.GeoToScene(0, c.in[i]);
            EXPECT_NEAR(r.SceneToGeo(p.x, p.y, p.z).X, c.out[i], 1e-9) << "point " << i;
        }
    }
    r.SceneToGeoState = 0;
    // With state 0 and the western form preferred, 170 comes out as 170 − 360 = −190.
    r.PreferWestLongitude = true;
    Vec3 p = r.GeoToScene(0, 170);
    EXPECT_NEAR(r.SceneToGeo(p.x, p.y, p.z).X, -190, 1e-9);
    r.PreferWestLongitude = false;
    // A point on the antimeridian behind the globe, x a hair above 0 and z = −90, is reported as
    // −180 instead of +180.
    r.Exact180ToMinus180 = true;
    EXPECT_EQ(r.SceneToGeo(0 * 1.0 + 1e-300, 0, -90).X, -180);
}

// ScreenRayToGlobe inverts ProjectScene for points on the visible side. s.z < 1 confirms that each
// case projects in front, before the ray is cast back.
TEST(Conversions, ScreenRayHitsWhatWasProjected) {
    View v(true);
    Renderer& r = v.r;
    r.SetupCamera(false);
    struct {
        double lat, lon;
    } cases[] = {{15, -50}, {40, -100}, {-30, -20}, {60, -50}, {0, -80}};
    for (auto c : cases) {
        Vec3 s = r.ProjectScene(r.GeoToScene(c.lat, c.lon));
        ASSERT_LT(s.z, 1) << "in front";
        TFloatPoint g;
        ASSERT_TRUE(r.ScreenRayToGlobe(s.x, s.y, &g));
        EXPECT_NEAR(g.X, c.lon, 1e-6);
        EXPECT_NEAR(g.Y, c.lat, 1e-6);
    }
    // The centre pixel is the view centre.
    TFloatPoint g;
    ASSERT_TRUE(r.ScreenRayToGlobe(640, 360, &g));
    EXPECT_NEAR(g.X, -50, 1e-4);
    EXPECT_NEAR(g.Y, 15, 1e-4);
}

// ScreenToGeo writes its result into Probe. A miss sets hit, lon and lat all to −1, and a hit sets
// hit to 0.
TEST(Conversions, RayMissingTheGlobeGivesMinusOne) {
    View v(true);
    v.r.SetupCamera(false);
    v.r.ScreenToGeo(2, 2, 1280, 720);  // corner: open space beside the globe
    EXPECT_EQ(v.r.Probe.hit, -1);
    EXPECT_EQ(v.r.Probe.lon, -1);
    EXPECT_EQ(v.r.Probe.lat, -1);
    v.r.ScreenToGeo(640, 360, 1280, 720);
    EXPECT_EQ(v.r.Probe.hit, 0);
    EXPECT_NEAR(v.r.Probe.lat, 15, 1e-3);
    // A camera turned since the last frame: the probe follows the new camera.
    v.r.MapCamera.XRot = LonToXRot(120);
    v.r.MapCamera.YRot = LatToYRot(-30);
    v.r.ScreenToGeo(640, 360, 1280, 720);
    EXPECT_NEAR(v.r.Probe.lon, 120, 1e-3);
    EXPECT_NEAR(v.r.Probe.lat, -30, 1e-3);
}

// With the camera at longitude 180, the western form would give −181 for 179. The ray result is
// wrapped back into range.
TEST(Conversions, LongitudeBelowMinus180IsWrapped) {
    View v(true);
    Renderer& r = v.r;
    r.MapCamera.XRot = LonToXRot(180);
    r.MapCamera.YRot = 0;
    r.SetupCamera(false);
    r.PreferWestLongitude = true;  // the western form: 179 would come out as −181
    Vec3 s = r.ProjectScene(r.GeoToScene(0, 179));
    TFloatPoint g;
    ASSERT_TRUE(r.ScreenRayToGlobe(s.x, s.y, &g));
    EXPECT_NEAR(g.X, 179, 1e-6);
}

// MapScale holds degrees per pixel. The tolerance is one pixel's worth because the screen point is
// rounded to whole pixels.
TEST(Conversions, FlatMapScreenToGeoMatchesProjection) {
    View v(false);
    Renderer& r = v.r;
    r.SetupCamera(false);
    EXPECT_GT(r.MapScale.x, 0);
    EXPECT_LT(r.MapScale.y, 0);  // screen y grows downwards
    for (auto [lat, lon] : {std::pair{15.0, -50.0}, {40.0, -100.0}, {-60.0, 80.0}}) {
        Vec3 s = r.ProjectScene(r.GeoToScene(lat, lon));
        r.ScreenToGeo(int(std::lround(s.x)), int(std::lround(s.y)), 1280, 720);
        EXPECT_NEAR(r.Probe.lon, lon, std::fabs(r.MapScale.x));
        EXPECT_NEAR(r.Probe.lat, lat, std::fabs(r.MapScale.y));
    }
    // The corners follow from the centre (−50, 15) and half the viewport. For example,
    // bottomRight.Y = 15 + 360 × MapScale.y, which lies below the centre because y is negative.
    EXPECT_NEAR(r.MapScale.topLeft.X, -50 - 640 * r.MapScale.x, 1e-9);
    EXPECT_NEAR(r.MapScale.bottomRight.Y, 15 + 360 * r.MapScale.y, 1e-9);
}

// On the globe the scale depends only on zoom, not on XRot or YRot, even near the pole (89.9°) and
// at exactly ±90° of longitude.
TEST(ViewMetrics, GlobeScaleFiniteAtEveryLongitude) {
    View v(true);
    Renderer& r = v.r;
    r.UpdateViewMetrics();
    const double x0 = r.MapScale.x, y0 = r.MapScale.y;
    ASSERT_TRUE(std::isfinite(x0) && x0 > 0);
    for (int lon = -180; lon <= 180; lon += 5) {
        for (double yrot : {0.0, LatToYRot(45), LatToYRot(89.9)}) {
            r.MapCamera.XRot = lon * kPi / 180 * 150;  // full precision: exactly ±90° too
            r.MapCamera.YRot = yrot;
            r.UpdateViewMetrics();
            EXPECT_TRUE(std::isfinite(r.MapScale.x) && std::isfinite(r.MapScale.y)) << lon;
            EXPECT_DOUBLE_EQ(r.MapScale.x, x0) << lon;
            EXPECT_DOUBLE_EQ(r.MapScale.y, y0) << lon;
        }
    }
    r.SetZoom(kZPosMin);  // deepest zoom: fewer degrees per pixel, still finite
    EXPECT_LT(r.MapScale.x, x0);
    EXPECT_GT(r.MapScale.x, 0);
}

// ViewCenter normalises the camera's rotation. Longitude 190 becomes −170 and −181 becomes 179. A
// latitude past a pole reflects over it and turns the longitude by 180°, so (20, 100) becomes
// (−160, 80). On the flat map it returns MapCamera.X and .Y as they are.
TEST(ViewCenter, GlobeRotationsIncludingPoles) {
    struct {
        double lonDeg, latDeg, wantLon, wantLat;
    } cases[] = {
        {-50, 15, -50, 15}, {0, 0, 0, 0},       {190, 0, -170, 0},  {-181, 10, 179, 10},
        {20, 100, -160, 80}, {20, -100, -160, -80}, {20, 60, 20, 60}, {-90, -60, -90, -60},
    };
    Renderer r;
    r.Globe3D = true;
    for (auto c : cases) {
        r.MapCamera.XRot = c.lonDeg * kPi / 180 * 150;
        r.MapCamera.YRot = c.latDeg * kPi / 180 * 200;
        TFloatPoint p = r.ViewCenter();
        EXPECT_NEAR(p.X, c.wantLon, 1e-9) << c.lonDeg << "," << c.latDeg;
        EXPECT_NEAR(p.Y, c.wantLat, 1e-9) << c.lonDeg << "," << c.latDeg;
    }
    r.Globe3D = false;
    r.MapCamera.X = 12;
    r.MapCamera.Y = -7;
    EXPECT_EQ(r.ViewCenter().X, 12);
    EXPECT_EQ(r.ViewCenter().Y, -7);
}

// Switching mode carries the centre across within 1e-4 both ways and sets Tilt back to 0. The flat
// Z comes from ZPos by a linear map: with ZPos 164.562, Z = 1.173 / 1.861 × 173.598 + 0.402 ≈
// 109.82.
TEST(ViewCenter, ModeSwitchKeepsCentreAndResetsTilt) {
    View v(false);
    Renderer& r = v.r;
    r.MapCamera.X = -97.5;
    r.MapCamera.Y = 38.25;
    r.Tilt = 20;
    r.SetGlobe3D(true);
    TFloatPoint c = r.ViewCenter();
    EXPECT_NEAR(c.X, -97.5, 1e-4);
    EXPECT_NEAR(c.Y, 38.25, 1e-4);
    r.SetGlobe3D(false);
    EXPECT_EQ(r.Tilt, 0);
    EXPECT_NEAR(r.MapCamera.X, -97.5, 1e-4);
    EXPECT_NEAR(r.MapCamera.Y, 38.25, 1e-4);
    EXPECT_NEAR(r.MapCamera.Z, (164.562 - 163.389) / 1.861 * 173.598339434481713 + 0.401660565518287, 1e-9);
}

// On the globe, depths up to 0.9993 are fully opaque, and from there the value ramps down to 0 at
// 0.9998. For example, 0.9996 gives 0.9998 × 0.4 ≈ 0.39992. Anything deeper gives −1, and the flat
// map always gives 1.
TEST(LimbFade, Table) {
    Renderer r;
    struct {
        double depth, want;
    } cases[] = {{0.5, 1}, {0.9993, 1}, {0.9996, 0.9998 * (1 - 0.0003 / 0.0005)}, {0.9998, 0},
                 {0.9999, -1}, {1.2, -1}};
    r.Globe3D = true;
    for (auto c : cases) EXPECT_NEAR(r.LimbFade(c.depth), c.want, 1e-9) << c.depth;
    r.Globe3D = false;
    for (auto c : cases) EXPECT_EQ(r.LimbFade(c.depth), 1);
}

// On the flat map every point has depth 1 and still counts as visible, so depth visibility there
// cannot be judged by z < 1.
TEST(DepthOnTheMap, FlatMapPointsAreAlwaysVisible) {
    View v(false);
    v.r.SetupCamera(false);
    for (auto [lat, lon] : {std::pair{0.0, 0.0}, {15.0, -50.0}, {-80.0, 170.0}}) {
        Vec3 s = v.r.ProjectScene(v.r.GeoToScene(lat, lon));
        EXPECT_NEAR(s.z, 1, 1e-9);  // the flat projection puts everything at depth 1
        EXPECT_TRUE(v.r.DepthVisible(s.z));
    }
    View g(true);
    g.r.SetupCamera(false);
    EXPECT_TRUE(g.r.DepthVisible(g.r.ProjectScene(g.r.GeoToScene(15, -50)).z));
    // The far side of the globe lies beyond the far plane.
    EXPECT_FALSE(g.r.DepthVisible(g.r.ProjectScene(g.r.GeoToScene(-15, 130)).z));
}

// Tilt 0 leaves World as the identity. A tilt leans the map about its bottom screen edge, and that
// bottom edge is unmoved.
TEST(Tilt, FlatMapRotationAboutTheBottomEdge) {
    View v(false);
    Renderer& r = v.r;
    r.SetupCamera(false);
    EXPECT_EQ(r.World(), gfx::MatrixIdentity());  // tilt 0: identity
    r.Tilt = 30;
    gfx::Mat4 at[3];
    const double xs[] = {-50, 0, 50};
    for (int i = 0; i < 3; ++i) {
        r.MapCamera.X = xs[i];
        r.SetupCamera(false);
        at[i] = r.World();
        EXPECT_FALSE(at[i] == gfx::MatrixIdentity()) << "tilted at X = " << xs[i];
    }
    // The same lean everywhere (the rotation part does not depend on the longitude).
    for (int i = 1; i < 3; ++i)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(at[i].m[a][b], at[0].m[a][b], 1e-12);
    // The bottom edge stays put; the top recedes (becomes smaller on screen).
    r.MapCamera.X = -50;
    r.SetupCamera(false);
    // The bottom edge is 360 pixels below the centre, and MapScale.y is negative, so this latitude
    // lies south of MapCamera.Y.
    double bottomLat = r.MapCamera.Y + 360 * r.MapScale.y;
    Vec3 p = gfx::Vec3TransformCoord({-50, bottomLat, 0}, r.World());
    EXPECT_NEAR(p.y, bottomLat, 1e-9);
    EXPECT_NEAR(p.z, 0, 1e-9);
}

// The time per frame follows as (5700 − 700) / 5 = 1000 ms. The last frame is held from 5000 to
// 6699 with fraction 0, and 6700 wraps back to frame 0. Times are taken modulo the loop: 500 gives
// −500 → 5200, inside the dwell, so frame 4, and 7200 gives 6200 → 500, so frame 0 at 0.5.
TEST(Animation, StepTable) {
    // 1000 ms per frame, five frames (0…4): loop length 5 × 1000 + 700.
    AnimationState a;
    a.paused = false;
    a.loopStart = 1000;
    a.loopLength = 5700;
    a.endDwell = 700;
    a.firstFrame = 0;
    a.lastFrame = 4;
    struct {
        int64_t now;
        int frame;
        double fraction;
    } cases[] = {{1000, 0, 0},     {2500, 1, 0.5},  {4999, 3, 0.999}, {5000, 4, 0}, {5999, 4, 0},
                 {6000, 4, 0},     {6699, 4, 0},    {6700, 0, 0},     {500, 4, 0},  {7200, 0, 0.5}};
    for (auto c : cases) {
        AnimationPosition p = AnimationStep(c.now, a);
        EXPECT_EQ(p.frame, c.frame) << c.now;
        EXPECT_NEAR(p.fraction, c.fraction, 1e-9) << c.now;
    }
    // With frames 2…6, the index is offset from firstFrame: 2500 is 1500 ms in, which gives 2 + 1
    // = 3.
    a.firstFrame = 2;
    a.lastFrame = 6;
    EXPECT_EQ(AnimationStep(2500, a).frame, 3);
    a.loopLength = 700;  // not longer than the dwell: hold the last frame
    EXPECT_EQ(AnimationStep(2500, a).frame, 6);
}

// yScale is 1 / tan(ZPos / 2), with std::tan taking the value as given. An aspect of 2 halves
// m[0][0]. With near 1 and far 160, m[2][2] = far / (near − far). A tilt of 10 gives t/5 = 2 and
// t/10 = 1 in the eye and target below.
TEST(SetupCamera, TransformsOfBothModes) {
    View g(true, 1000, 500);
    Renderer& r = g.r;
    r.Tilt = 10;
    r.SetupCamera(true);
    const double yScale = 1 / std::tan(164.562 / 2);
    // Globe: fov ZPos, aspect 2, near 1, far 160 (the far plane cuts the back half off).
    EXPECT_NEAR(r.Projection().m[1][1], yScale, 1e-9);
    EXPECT_NEAR(r.Projection().m[0][0], yScale / 2, 1e-9);
    EXPECT_NEAR(r.Projection().m[2][2], 160.0 / (1 - 160), 1e-12);
    EXPECT_NEAR(r.Projection().m[3][2], 160.0 / (1 - 160), 1e-12);
    // Eye (0, t/5 × −6.8989…, 195.5) looking at (0, t/10 × 11.8412…, 0).
    gfx::Mat4 view = gfx::MatrixLookAtRH({0, 2 * -6.898937467283186, 195.5},
                                         {0, 11.841291029910648, 0}, {0, 1, 0});
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) EXPECT_NEAR(r.View().m[a][b], view.m[a][b], 1e-12);
    // Stars: fov 164.5, far 900, turning with XRot/100.
    EXPECT_NEAR(r.StarProjection().m[2][2], 900.0 / (1 - 900), 1e-12);
    EXPECT_NEAR(r.StarProjection().m[1][1], 1 / std::tan(164.5 / 2), 1e-9);
    // StarWorld is compared exactly, so it must be built from these same two rotations in this
    // order.
    gfx::Mat4 sw = gfx::MatrixRotationY(-r.MapCamera.XRot / 100) * gfx::MatrixRotationX(r.MapCamera.YRot / 200);
    EXPECT_EQ(r.StarWorld(), sw);

    View f(false, 1000, 500);
    f.r.SetupCamera(false);
    // Flat: aspect × 1.17, near 0, far 150; the eye 195.5 above the view centre.
    EXPECT_NEAR(f.r.Projection().m[0][0], yScale / (2 * 1.17), 1e-9);
    // Near 0 makes m[2][2] = far / (0 − far) = −1 and m[3][2] = 0. The view's translation is minus
    // the eye position (−50, 15, 195.5).
    EXPECT_NEAR(f.r.Projection().m[2][2], -1, 1e-12);
    EXPECT_NEAR(f.r.Projection().m[3][2], 0, 1e-12);
    EXPECT_NEAR(f.r.View().m[3][0], 50, 1e-12);
    EXPECT_NEAR(f.r.View().m[3][1], -15, 1e-12);
    EXPECT_NEAR(f.r.View().m[3][2], -195.5, 1e-12);
}
