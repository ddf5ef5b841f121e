/*
 * Implements the Renderer: it owns one graphics device made through a RenderSurface, derives
 * camera matrices for the flat map or the globe, converts between screen, scene and geographic
 * coordinates, and draws frames in RenderScene's numbered steps, calling the RenderHooks slots for
 * every layer. MapCamera, Tilt and Globe3D are the shared camera state. BuildCameraMatrices turns
 * them into world_, view_ and proj_, and UpdateViewMetrics derives MapScale from those matrices,
 * so every camera change is followed by UpdateViewMetrics. Device objects are built by
 * CreateRenderDevice and CreateDeviceResources, and torn down and rebuilt by
 * ReleaseDeviceResources, OnContextLost, Reload and Shutdown.
 */
#include "render/render.h"
#include "render/layer_order.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "render/device_lines.h"
#include "render/device_sprite.h"
#include "render/device_text.h"

namespace nimbrel {

using gfx::Mat4;
using gfx::Vec3;

namespace {
constexpr double kPi = 3.14159265358979323846;
// 180 / π, degrees per radian.
constexpr double kDegPerRad = 57.29577951308232;

// Rounding of a computed value to single precision, as the camera fields are stored.
double Single(double v) { return static_cast<double>(static_cast<float>(v)); }

// Maps an angle into [0, 360): fmod keeps the sign of v, so a negative remainder is shifted up,
// e.g. −30 → 330.
double WrapDeg360(double v) {
    double r = std::fmod(v, 360.0);
    if (r < 0) r += 360;
    return r;
}
}  // namespace

// e.g. −50° → −50 × 150 / 57.2958 ≈ −130.90, then rounded to float.
double LonToXRot(double deg) { return Single(deg * 150 / kDegPerRad); }
double LatToYRot(double deg) { return Single(deg * 200 / kDegPerRad); }

// A NaN passes through unchanged, because both comparisons are false.
double ClampZPos(double z) {
    if (z < kZPosMin) return kZPosMin;
    if (z > kZPosMax) return kZPosMax;
    return z;
}

// XRot and YRot come from the same longitude and latitude as X and Y, so both modes start over
// (−50, 15); ViewCenter's example traces this.
TCameraFloatPoint InitialCamera() {
    TCameraFloatPoint c;
    c.X = -50;
    c.Y = 15;
    c.Z = 80;
    c.ZPos = 164.562;
    c.XRot = LonToXRot(-50);
    c.YRot = LatToYRot(15);
    return c;
}

// steady_clock is unaffected by wall-clock changes, but its epoch is unspecified, so only
// differences between two readings carry meaning.
int64_t RenderClock() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// DrawLayers walks this list from the front, so entry 0 is painted first and ends up beneath the
// others.
TLayerOrderStack DefaultLayerOrder() {
    return {{0, 0}, {0, 1}, {0, 3}, {1, 0}, {0, 2}, {3, 0}};
}

// Example: frames 0…4 (count 5), loopLength 5700, endDwell 700 give 1000 ms per frame. At t =
// 2500, pos = 2.5, so frame 2 with fraction 0.5. From t = 4000 to 5700, pos reaches 4 or more and
// is held at frame 4 with fraction 0, which is 1000 + 700 ms.
AnimationPosition AnimationStep(int64_t now, const AnimationState& a) {
    AnimationPosition out;
    // Every frame of the loop shows for the same time (loop length − dwell) / frame count; the
    // last one then stays for the end dwell as well.
    const int span = a.lastFrame - a.firstFrame;
    const int count = span + 1;
    double pos;
    // A loop no longer than the dwell would make the divisor zero or negative; span < 0 means
    // lastFrame is below firstFrame. Either way the result is lastFrame.
    if (a.loopLength <= a.endDwell || a.loopLength <= 0 || span < 0) {
        pos = span;  // no usable loop: hold the last frame
    } else {
        // C++ % truncates toward zero, so a clock earlier than loopStart gives a negative
        // remainder. It is moved into [0, loopLength), e.g. −300 with length 5700 → 5400.
        int64_t t = (now - a.loopStart) % a.loopLength;
        if (t < 0) t += a.loopLength;
        pos = double(t) / double(a.loopLength - a.endDwell) * count;
    }
    int frame = int(std::trunc(pos)) + a.firstFrame;
    if (frame >= a.lastFrame) {
        out.frame = a.lastFrame;
        out.fraction = 0;
    } else {
        out.frame = frame;
        out.fraction = pos - std::trunc(pos);
    }
    // A negative first frame never yields a negative frame index.
    if (out.frame < 0) out.frame = 0;
    return out;
}

// No device exists yet, so ForgetSamplerCache only resets the cache to point filtering.
Renderer::Renderer() {
    MapCamera = InitialCamera();
    ForgetSamplerCache();
}

Renderer::~Renderer() {
    // Shutdown releases the device while its context is current; without that (early exits,
    // the process ending) the objects are only forgotten and go with the context.
    if (device_) device_->Shutdown(false);
    // The helpers are dropped here, while device_ still exists, since each was built with a
    // pointer to it.
    text_.reset();
    sprites_.reset();
    lines_.reset();
}

// A function-local static, built on first call and destroyed at program exit, which runs the
// destructor above.
Renderer& MainRenderer() {
    static Renderer r;
    return r;
}

// ---------------------------------------------------------------------------------------
// Life cycle

bool Renderer::InitRenderer(RenderSurface* surface) {
    // surface_ must be set first, because CreateRenderDevice reads it. The rest of the steps run
    // even when ok is false: without a device, RenderScene returns at once.
    surface_ = surface;
    MapCamera = InitialCamera();
    bool ok = CreateRenderDevice();
    FitViewportToPanel();
    RenderScene(-1, false);
    UpdateViewMetrics();
    if (hooks.initGeoRenderer) hooks.initGeoRenderer();
    initialised_ = true;
    dirty_ = true;
    return ok;
}

bool Renderer::CreateRenderDevice() {
    // Animation and layer order are reset before the surface check, so even a failed creation
    // resets them.
    Animation.firstFrame = Animation.lastFrame = 0;
    Animation.endDwell = 700;
    Animation.paused = true;
    LayerOrder = DefaultLayerOrder();
    if (!surface_) return false;
    std::string error;
    device_ = surface_->CreateDevice(&error);
    if (!device_) return false;
    ForgetSamplerCache();
    // Clears any off-screen size, so the following FitViewportToPanel uses the panel.
    CustomWidth = CustomHeight = -1;
    // firstResources_ is true only until the first call, so stars are built once per renderer.
    CreateDeviceResources(firstResources_);
    if (hooks.compileShaders) hooks.compileShaders();
    return true;
}

void Renderer::CreateDeviceResources(bool firstTime) {
    if (!device_) return;
    gfx::Device& d = *device_;
    // stars_ outlives releases; after one, the star buffer below is re-uploaded from it because
    // its id was zeroed.
    if (firstTime) {
        BuildStars();
        firstResources_ = false;
    }
    d.SetAlphaBlend(true);
    // In 2D the map plane sits at depth 1, so depth clamping keeps it from being clipped.
    d.SetDepthClamp(!Globe3D);
    // Texture stages 0, 2 and 3 start with point filtering for minification and magnification.
    for (int s : {0, 2, 3}) d.SetSampler(s, gfx::Filter::Point, gfx::Filter::Point);
    if (!stars_.empty() && !starVb_)
        starVb_ = d.CreateVertexBuffer(stars_.size() * sizeof(gfx::TCustomVertex), false,
                                       stars_.data());
    // The full-screen quad (a triangle strip over the whole target in clip space).
    const gfx::TTextureVertex quad[4] = {{-1, 1, 0, 0xFFFFFFFF, 0, 0},
                                         {1, 1, 0, 0xFFFFFFFF, 1, 0},
                                         {-1, -1, 0, 0xFFFFFFFF, 0, 1},
                                         {1, -1, 0, 0xFFFFFFFF, 1, 1}};
    quadVb_ = d.CreateVertexBuffer(sizeof(quad), false, quad);
    // Large enough for the distinct texts of busy placefile layers, which draw every frame.
    text_ = std::make_unique<gfx::TextRenderer>(&d, 4096);
    sprites_ = std::make_unique<gfx::SpriteBatch>(&d);
    lines_ = std::make_unique<gfx::LineBuilder>(&d);
    // Runs last, so layer owners can already use Text(), Sprites() and Lines().
    if (hooks.createDeviceResources) hooks.createDeviceResources(firstTime);
    resourcesReady_ = true;
}

void Renderer::ReleaseDeviceResources() {
    // The hook runs first, while the device and the helpers still exist. The ids are zeroed
    // afterwards, so a later CreateDeviceResources makes a new star buffer.
    if (hooks.releaseDeviceResources) hooks.releaseDeviceResources();
    text_.reset();
    sprites_.reset();
    lines_.reset();
    if (device_) {
        device_->ReleaseBuffer(quadVb_);
        device_->ReleaseTexture(contourTarget_);
        device_->ReleaseBuffer(starVb_);
    }
    quadVb_ = starVb_ = 0;
    contourTarget_ = 0;
    resourcesReady_ = false;
}

void Renderer::BuildStars() {
    // A fixed generator start: the sky looks the same every run (and screenshots are comparable).
    std::mt19937 rng(20240611u);
    // 3600 integer steps: after subtracting 1800 and dividing by 10, each angle is −180.0…179.9
    // degrees in tenths.
    std::uniform_int_distribution<int> r(0, 3599);
    stars_.resize(kStarCount);
    for (auto& s : stars_) {
        double lam = (r(rng) - 1800) / 10.0 / kDegPerRad;
        double phi = (r(rng) - 1800) / 10.0 / kDegPerRad;
        // The same sphere formula as GeoToScene, with radius kStarRadius instead of the globe's.
        s.x = float(kStarRadius * std::sin(lam) * std::cos(phi));
        s.y = float(kStarRadius * std::sin(phi));
        s.z = float(kStarRadius * std::cos(lam) * std::cos(phi));
        s.color = 0xFFFFFFFF;
    }
}

void Renderer::OnContextLost(bool contextAlive) {
    if (!device_) return;
    // With the context still current, the objects are released through the device. Otherwise only
    // the wrappers are dropped and the ids zeroed, since no device call may run without a context.
    if (contextAlive) {
        ReleaseDeviceResources();
    } else {
        if (hooks.releaseDeviceResources) hooks.releaseDeviceResources();
        text_.reset();
        sprites_.reset();
        lines_.reset();
        quadVb_ = starVb_ = contourTarget_ = 0;
        resourcesReady_ = false;
    }
    device_->Shutdown(contextAlive);
    device_.reset();
    // Per the header, this hook shows the reload button.
    if (hooks.deviceLost) hooks.deviceLost();
}

bool Renderer::Reload() {
    if (ModeSwitching) return false;  // the button shows a mode switch's progress
    if (hooks.reloadStatus) hooks.reloadStatus("Reloading map...");
    // The old device is shut down while its context is current, before the new one is created.
    if (device_) {
        ReleaseDeviceResources();
        device_->Shutdown(true);
    }
    device_.reset();
    std::string error;
    if (surface_) device_ = surface_->CreateDevice(&error);
    if (!device_) {
        if (hooks.reloadStatus)
            hooks.reloadStatus("Reloading map failed. Restart Nimbrel or click to retry.");
        return false;
    }
    // false: stars are not rebuilt, and layer owners re-upload their textures and buffers in the
    // hook.
    CreateDeviceResources(false);
    if (hooks.compileShaders) hooks.compileShaders();
    FitViewportToPanel();
    UpdateViewMetrics();
    if (hooks.relayoutVectors) hooks.relayoutVectors();
    if (hooks.reloadStatus) hooks.reloadStatus("");
    // Resets the cache and pushes point filtering to stages 0–2, so the cache matches the new
    // device.
    ForgetSamplerCache();
    RequestRedraw();
    RenderScene(-1, false);
    return true;
}

void Renderer::Shutdown() {
    // Set first, with release order: NeedsFrame and RenderScene stop drawing, and worker threads
    // see the flag.
    RenderShutdown.store(true, std::memory_order_release);
    if (device_) {
        ReleaseDeviceResources();
        device_->Shutdown(true);
    }
    device_.reset();
    initialised_ = false;
    surface_ = nullptr;  // the window may go away after this
}

// ---------------------------------------------------------------------------------------
// Viewport, camera and metrics

gfx::Viewport Renderer::CurrentViewport() const {
    return {0, 0, double(vpWidth_), double(vpHeight_), 0, 1};
}

// Both sizes are at least 1, so the aspect ratio w / h in BuildCameraMatrices never divides by
// zero.
void Renderer::SetRenderViewport(int width, int height) {
    vpWidth_ = std::max(width, 1);
    vpHeight_ = std::max(height, 1);
    if (device_) device_->SetViewport(CurrentViewport());
    UpdateViewMetrics();
    RequestRedraw();
}

void Renderer::FitViewportToPanel() {
    if (!device_ || !surface_) return;
    // While a video capture runs, the viewport keeps its size. A custom off-screen size takes
    // precedence over the panel.
    if (hooks.videoCaptureRunning && hooks.videoCaptureRunning()) return;
    if (CustomWidth > 0 && CustomHeight > 0)
        SetRenderViewport(CustomWidth, CustomHeight);
    else
        SetRenderViewport(surface_->PanelWidth(), surface_->PanelHeight());
    LegendDirty = true;
}

void Renderer::SetupCamera(bool withStars) {
    BuildCameraMatrices();
    if (device_) {
        device_->SetTransform(gfx::TransformKind::World, world_);
        device_->SetTransform(gfx::TransformKind::View, view_);
        device_->SetTransform(gfx::TransformKind::Projection,
                              withStars && Globe3D ? starProj_ : proj_);
        device_->SetDepthClamp(!Globe3D);
    }
}

void Renderer::InstallCameraMatrices(const gfx::Mat4& world, const gfx::Mat4& view,
                                     const gfx::Mat4& proj, const gfx::Mat4& starWorld,
                                     const gfx::Mat4& starProj) {
    world_ = world;
    view_ = view;
    proj_ = proj;
    starWorld_ = starWorld;
    starProj_ = starProj;
    if (device_) {
        device_->SetTransform(gfx::TransformKind::World, world_);
        device_->SetTransform(gfx::TransformKind::View, view_);
        device_->SetTransform(gfx::TransformKind::Projection,
                              options.drawStars && Globe3D ? starProj_ : proj_);
        device_->SetDepthClamp(!Globe3D);
    }
}

void Renderer::BuildCameraMatrices() {
    const double w = std::max(vpWidth_, 1), h = std::max(vpHeight_, 1);
    const double t = Tilt;
    const double fov = MapCamera.ZPos;
    if (Globe3D) {
        // Dividing by 150 and 200 undoes the scaling of LonToXRot and LatToYRot, so the rotations
        // are in radians.
        world_ = gfx::MatrixRotationY(-MapCamera.XRot / 150) *
                 gfx::MatrixRotationX(MapCamera.YRot / 200);
        // Tilt lowers the eye and raises the look-at point in proportion to t; at t = 0 the camera
        // looks straight down −z from 195.5.
        Vec3 eye{0, t / 5 * -6.898937467283186, 195.5};
        Vec3 at{0, t / 10 * 11.841291029910648, 0};
        view_ = gfx::MatrixLookAtRH(eye, at, {0, 1, 0});
        proj_ = gfx::MatrixPerspectiveFovRH(fov, w / h, 1, 160);
        starProj_ = gfx::MatrixPerspectiveFovRH(164.5, w / h, 1, 900);
        // Divided by 100 instead of 150, so the star sphere turns 1.5 times as far as the globe in
        // longitude.
        starWorld_ = gfx::MatrixRotationY(-MapCamera.XRot / 100) *
                     gfx::MatrixRotationX(MapCamera.YRot / 200);
    } else {
        Vec3 eye{MapCamera.X, MapCamera.Y, 195.5};
        Vec3 at{MapCamera.X, MapCamera.Y, 0};
        view_ = gfx::MatrixLookAtRH(eye, at, {0, 1, 0});
        // Near plane 0 puts every map point at depth 1 (see the header's conventions).
        proj_ = gfx::MatrixPerspectiveFovRH(fov, w / h * 1.17, 0, 150);
        // Tilt: a rotation by t degrees about the x axis through the point at the bottom
        // edge of the view, so the map leans back from the bottom of the panel. The axis is
        // the same at every view longitude.
        if (t == 0) {
            world_ = gfx::MatrixIdentity();
        } else {
            // Adding 360 is a full turn, so the result is t degrees in radians, e.g. t = 10 gives
            // 370°, the same rotation.
            double angle = (t + 360) / 360 * 2 * kPi;
            // MapScale.y is negative, so this is the latitude of the view's bottom edge, taken
            // from the last UpdateViewMetrics. The product moves that axis to the origin, rotates,
            // then moves it back.
            double cy = MapCamera.Y + (h / 2) * MapScale.y;
            world_ = gfx::MatrixTranslation(-MapCamera.X, -cy, 0) *
                     gfx::MatrixRotationAxis({1, 0, 0}, angle) *
                     gfx::MatrixTranslation(MapCamera.X, cy, 0);
        }
    }
}

void Renderer::UpdateViewMetrics() {
    if (vpWidth_ <= 0 || vpHeight_ <= 0) return;
    BuildCameraMatrices();
    gfx::Viewport vp = CurrentViewport();
    Vec3 a, b;
    if (Globe3D) {
        // Measured without the globe's rotation: the scale then depends on zoom and tilt
        // only and stays finite at every view longitude (rotated, (1, 1, 0) can project onto
        // the same column as the centre).
        a = gfx::Vec3Project({0, 0, 0}, vp, proj_, view_, gfx::MatrixIdentity());
        b = gfx::Vec3Project({1, 1, 0}, vp, proj_, view_, gfx::MatrixIdentity());
    } else {
        // Around the view centre: equal to the origin's measure on the untilted map and
        // still meaningful when the map is tilted.
        Vec3 c{MapCamera.X, MapCamera.Y, 0};
        a = gfx::Vec3Project(c, vp, proj_, view_, world_);
        b = gfx::Vec3Project(c + Vec3{1, 1, 0}, vp, proj_, view_, world_);
    }
    // Pixel offsets of a one-degree step give degrees per pixel, e.g. dx = 4, dy = −4 → 0.25 and
    // −0.25. A zero or non-finite offset keeps the previous scale.
    double dx = b.x - a.x, dy = b.y - a.y;
    if (dx != 0 && std::isfinite(dx)) MapScale.x = 1 / dx;
    if (dy != 0 && std::isfinite(dy)) MapScale.y = 1 / dy;
    // The corners are extrapolated linearly from the view centre in both modes.
    auto corner = [&](double px, double py) {
        TFloatPoint g;
        g.X = (px - vpWidth_ / 2.0) * MapScale.x + MapCamera.X;
        g.Y = (py - vpHeight_ / 2.0) * MapScale.y + MapCamera.Y;
        return g;
    };
    MapScale.topLeft = corner(0, 0);
    MapScale.bottomRight = corner(vpWidth_, vpHeight_);
}

void Renderer::SetZoom(double zpos) {
    MapCamera.ZPos = ClampZPos(zpos);
    UpdateViewMetrics();
    RequestRedraw();
}

void Renderer::FlyTo(const TCameraFloatPoint& to, int durationMs) {
    FlyFromCamera = MapCamera;
    FlyToCamera = to;
    FlyToCamera.ZPos = ClampZPos(to.ZPos);
    FlyDuration = durationMs;
    // A tick other than −1 makes NeedsFrame true until RunFlyTo finishes.
    FlyStartTick = clock();
    RequestRedraw();
}

void Renderer::SetGlobe3D(bool on) {
    if (on == Globe3D) return;
    if (on) {
        // The same mapping as LonToXRot and LatToYRot, without single-precision rounding.
        MapCamera.XRot = MapCamera.X * kPi * 150 / 180;
        MapCamera.YRot = MapCamera.Y * kPi * 200 / 180;
        Globe3D = true;
    } else {
        // Taken before Globe3D changes, because ViewCenter reads the rotations only in 3D.
        TFloatPoint c = ViewCenter();
        Tilt = 0;
        MapCamera.Z = (MapCamera.ZPos - 163.389) / 1.861 * 173.598339434481713 +
                      0.401660565518287;
        MapCamera.X = c.X;
        MapCamera.Y = c.Y;
        Globe3D = false;
    }
    if (device_) device_->SetDepthClamp(!Globe3D);
    UpdateViewMetrics();
    if (hooks.viewModeChanged) hooks.viewModeChanged(Globe3D);
    RequestRedraw();
}

// ---------------------------------------------------------------------------------------
// Conversions

Vec3 Renderer::GeoToScene(double lat, double lon) const {
    // Flat: (lon, lat, 0). Globe: (0, 0) maps to (0, 0, 90) on +z, facing the eye of the unrotated
    // view, and latitude 90 maps to (0, 90, 0).
    if (!Globe3D) return {lon, lat, 0};
    double l = lon / kDegPerRad, f = lat / kDegPerRad;
    return {kGlobeRadius * std::sin(l) * std::cos(f), kGlobeRadius * std::sin(f),
            kGlobeRadius * std::cos(l) * std::cos(f)};
}

TFloatPoint Renderer::SceneToGeo(double x, double y, double z) {
    TFloatPoint g;
    // Clamped so that rounding just outside the radius does not give asin a NaN.
    double s = std::clamp(y / kGlobeRadius, -1.0, 1.0);
    g.Y = std::asin(s) * kDegPerRad;
    double lon;
    // Front hemisphere: atan stays within (−90, 90), and any continuity state is cleared.
    if (z > 0) {
        lon = std::atan(x / z) * kDegPerRad;
        SceneToGeoState = 0;
    } else if (x > 0) {
        // atan2 equals atan(x / z) + 180 here and stays right at z = 0 (90, not 270).
        lon = std::atan2(x, z) * kDegPerRad;
        // Back side, east (x > 0): atan2 gives (90, 180]. When west longitudes are preferred, or
        // the sweep started on the west side (state 2), it is shifted below −180, e.g. 170 → −190.
        if (PreferWestLongitude || SceneToGeoState == 2)
            lon -= 360;
        else if (Exact180ToMinus180 && lon == 180)
            lon = -180;
        // When armed (−1), the first back-side hit records which side the sweep began on.
        if (SceneToGeoState == -1) SceneToGeoState = 1;
    } else if (x < 0) {
        lon = std::atan2(x, z) * kDegPerRad;  // atan(x / z) − 180
        // Back side, west: on an east-started sweep (state 1), longitudes continue past 180, e.g.
        // −170 → 190.
        if (!PreferWestLongitude && SceneToGeoState == 1) lon += 360;
        if (SceneToGeoState == -1) SceneToGeoState = 2;
    } else {
        // x = 0 with z ≤ 0 lies on the antimeridian, where atan2 cannot choose a side; the
        // previous longitude is reused, 180 initially.
        lon = lastLon_;
    }
    lastLon_ = lon;
    g.X = lon;
    return g;
}

Vec3 Renderer::ProjectScene(const Vec3& p) const {
    return gfx::Vec3Project(p, CurrentViewport(), proj_, view_, world_);
}

TViewSnapshotPtr Renderer::MakeViewSnapshot() const {
    auto s = std::make_shared<TViewSnapshot>();
    s->world = world_;
    s->view = view_;
    s->proj = proj_;
    s->width = vpWidth_;
    s->height = vpHeight_;
    s->Globe3D = Globe3D;
    s->camera = MapCamera;
    s->scaleX = MapScale.x;
    s->scaleY = MapScale.y;
    s->frame = framesDrawn_;
    s->center = ViewCenter();
    return s;
}

bool Renderer::ScreenRayToGlobe(double x, double y, TFloatPoint* geo) {
    gfx::Viewport vp = CurrentViewport();
    // Points at depth 0 and depth 1 under the pixel span a ray p0 + t·d. Solving |p0 + t·d|² = R²
    // gives the quadratic a·t² + b·t + c = 0.
    Vec3 p0 = gfx::Vec3Unproject({x, y, 0}, vp, proj_, view_, world_);
    Vec3 p1 = gfx::Vec3Unproject({x, y, 1}, vp, proj_, view_, world_);
    Vec3 d = p1 - p0;
    double a = gfx::Vec3Dot(d, d);
    double b = 2 * gfx::Vec3Dot(d, p0);
    double c = gfx::Vec3Dot(p0, p0) - kGlobeRadius * kGlobeRadius;
    double disc = b * b - 4 * a * c;
    // A non-positive discriminant means the ray misses or only grazes the globe.
    if (disc <= 0 || a == 0) {
        geo->X = -1;
        geo->Y = -1;
        return false;
    }
    // The smaller root is the nearer intersection, the globe's visible front surface. Unprojecting
    // through world_ puts the hit in the globe's own frame, so SceneToGeo yields geographic
    // coordinates.
    double t = (-std::sqrt(disc) - b) / (2 * a);
    Vec3 hit = p0 + d * t;
    TFloatPoint g = SceneToGeo(hit.x, hit.y, hit.z);
    // Folds a west-shifted longitude back, e.g. −190 → 170.
    if (g.X < -180) g.X += 360;
    *geo = g;
    return true;
}

void Renderer::ScreenToGeo(int x, int y, int width, int height) {
    // The matrices are rebuilt so the probe matches the current camera, even without a frame since
    // it changed.
    BuildCameraMatrices();
    Probe.x = x;
    Probe.y = y;
    if (!Globe3D) {
        // Flat: linear from MapScale around the centre of the given width and height.
        Probe.lon = float((x - width / 2.0) * MapScale.x + MapCamera.X);
        Probe.lat = float((y - height / 2.0) * MapScale.y + MapCamera.Y);
        Probe.hit = 0;
        return;
    }
    TFloatPoint g;
    if (ScreenRayToGlobe(x, y, &g)) {
        Probe.lon = float(g.X);
        Probe.lat = float(g.Y);
        Probe.hit = 0;
    } else {
        Probe.lon = -1;
        Probe.lat = -1;
        Probe.hit = -1;
    }
}

TFloatPoint Renderer::ViewCenter() const {
    TFloatPoint c;
    if (!Globe3D) {
        c.X = MapCamera.X;
        c.Y = MapCamera.Y;
        return c;
    }
    // Rotations are turned back to degrees, offset by 180 and wrapped. Example: the initial camera
    // gives latP 195 and lonP 130, hence (−50, 15).
    double latP = MapCamera.YRot / 200 * kDegPerRad + 180;
    double lonP = MapCamera.XRot / 150 * kDegPerRad + 180;
    double m = WrapDeg360(latP);
    // These m values mean the latitude angle has passed a pole, so the centre lies on the opposite
    // meridian. For example, an angle of 100° gives m = 280, longitude plus 180, and latitude 90 −
    // |270 − 280| = 80.
    if ((m >= 0 && m <= 90) || (m >= 270 && m <= 360)) lonP += 180;
    c.X = WrapDeg360(lonP) - 180;
    latP = m;
    if (latP >= 180)
        c.Y = 90 - std::fabs(270 - latP);
    else
        c.Y = std::fabs(90 - latP) - 90;
    return c;
}

double Renderer::LimbFade(double depth) const {
    if (!Globe3D) return 1;
    // At depth 0.9996, a = 0.9998, the falloff factor is 1 − 0.6 = 0.4, and the result ≈ 0.39992.
    // Points past depth 1 − 0.0002 return −1.
    double a = depth + 0.0002;
    if (a > 1) return -1;
    if (a <= 0.9995) return 1;
    return a * (1 - (a - 0.9995) / 0.0005);
}

void Renderer::SetSamplerFilter(int stage, bool mag, gfx::Filter f) {
    if (stage < 0 || stage > 2 || !device_) return;
    // Index 0 holds the minification filter and index 1 the magnification filter. The device is
    // called only on a change and always receives both. Stages outside 0–2 are ignored.
    if (samplerCache_[stage][mag ? 1 : 0] == f) return;
    samplerCache_[stage][mag ? 1 : 0] = f;
    device_->SetSampler(stage, samplerCache_[stage][0], samplerCache_[stage][1]);
}

void Renderer::ForgetSamplerCache() {
    for (auto& s : samplerCache_) s[0] = s[1] = gfx::Filter::Point;
    if (device_)
        for (int st = 0; st < 3; ++st)
            device_->SetSampler(st, gfx::Filter::Point, gfx::Filter::Point);
}

// ---------------------------------------------------------------------------------------
// The frame

bool Renderer::NeedsFrame(int64_t now) const {
    // Shutdown outranks every other reason to draw.
    if (RenderShutdown.load(std::memory_order_acquire)) return false;
    if (dirty_ || FlyStartTick != -1) return true;
    // A paused animation, or one with a single frame, never requests frames.
    if (!Animation.paused && Animation.lastFrame > Animation.firstFrame) return true;
    return hooks.wantsFrames && hooks.wantsFrames(now);
}

void Renderer::RunFlyTo(int64_t now) {
    if (FlyStartTick == -1) return;
    int64_t elapsed = now - FlyStartTick;
    // A non-positive duration jumps straight to the target. Copying the whole target camera also
    // sets the fields of the other view mode.
    if (elapsed > FlyDuration || FlyDuration <= 0) {
        MapCamera = FlyToCamera;
        FlyStartTick = -1;
        UpdateViewMetrics();
        if (hooks.relayoutVectors) hooks.relayoutVectors();
        return;
    }
    double f = double(elapsed) / FlyDuration;
    // Ease-out: at half the duration, s ≈ 0.707, so the camera has covered 71% of the way.
    double s = std::sin(f * kPi / 2);
    auto lerp = [s](double a, double b) { return a + (b - a) * s; };
    if (Globe3D) {
        MapCamera.XRot = lerp(FlyFromCamera.XRot, FlyToCamera.XRot);
        MapCamera.YRot = lerp(FlyFromCamera.YRot, FlyToCamera.YRot);
    } else {
        MapCamera.X = lerp(FlyFromCamera.X, FlyToCamera.X);
        MapCamera.Y = lerp(FlyFromCamera.Y, FlyToCamera.Y);
    }
    MapCamera.ZPos = ClampZPos(lerp(FlyFromCamera.ZPos, FlyToCamera.ZPos));
    MapCamera.Z = lerp(FlyFromCamera.Z, FlyToCamera.Z);
    UpdateViewMetrics();
}

void Renderer::RunAnimationStep(int64_t now) {
    if (Animation.paused || !hooks.setLayerTime) return;
    AnimationPosition p = AnimationStep(now, Animation);
    double time = p.frame + p.fraction;
    int current = hooks.currentLayer ? hooks.currentLayer() : 0;
    // An out-of-range selection falls back to slot 0. The selected layer gets the time first, e.g.
    // 2.5, with primary true.
    if (current < 0 || current >= kLayerCount) current = 0;
    hooks.setLayerTime(current, time, true);
    for (int s = 0; s < kLayerCount; ++s)
        if (s != current) hooks.setLayerTime(s, time, false);
}

void Renderer::InstallMain() {
    // View stays unchanged, because the stars share it; only world and projection differ.
    device_->SetTransform(gfx::TransformKind::World, world_);
    device_->SetTransform(gfx::TransformKind::Projection, proj_);
}

void Renderer::ContourPrePass() {
    if (!hooks.contourPrePassWanted || !hooks.contourPrePassWanted() || !hooks.drawContourField)
        return;
    gfx::Device& d = *device_;
    int pw = surface_ ? surface_->PanelWidth() : vpWidth_;
    int ph = surface_ ? surface_->PanelHeight() : vpHeight_;
    auto pow2 = [](int v) {
        int p = 1;
        while (p < v) p <<= 1;
        return p;
    };
    // The target is the next power of two at or above the panel size, e.g. 1000 × 700 → 1024 ×
    // 1024. It is recreated when its size differs or cannot be read.
    int tw = pow2(std::max(pw, 1)), th = pow2(std::max(ph, 1));
    int cw = 0, ch = 0;
    if (contourTarget_ && (!d.TextureSize(contourTarget_, &cw, &ch) || cw != tw || ch != th)) {
        d.ReleaseTexture(contourTarget_);
        contourTarget_ = 0;
    }
    if (!contourTarget_)
        contourTarget_ = d.CreateTexture(tw, th, gfx::TextureFormat::BGRA8,
                                         gfx::TextureUsage::RenderTarget);
    // Without a target, the frame goes on without the pre-pass.
    if (!contourTarget_) return;
    gfx::TextureId previous = d.GetRenderTarget();
    if (!d.SetRenderTarget(contourTarget_)) return;
    d.Clear(0xFF000000);
    d.SetTransform(gfx::TransformKind::Projection, proj_);
    hooks.drawContourField();
    d.EndScene();
    ++OffscreenPasses;
    // The pass ended the scene and changed the target, so the target, viewport (the custom size
    // first) and scene are restored. The star projection is reinstalled because the pass set
    // proj_.
    d.SetRenderTarget(previous);
    if (CustomWidth > 0 && CustomHeight > 0)
        d.SetViewport({0, 0, double(CustomWidth), double(CustomHeight), 0, 1});
    else
        d.SetViewport(CurrentViewport());
    d.BeginScene();
    if (starsThisFrame_) d.SetTransform(gfx::TransformKind::Projection, starProj_);
}

void Renderer::DrawStars() {
    gfx::Device& d = *device_;
    if (starVb_) {
        // Stars draw untextured with no program.
        d.SetTexture(0, 0);
        d.SetProgram(0);
        d.SetPointSize(1);
        d.SetTransform(gfx::TransformKind::World, starWorld_);
        d.Draw(gfx::PrimitiveType::PointList, gfx::VertexFormat::Custom, starVb_, 0, kStarCount);
    }
    InstallMain();
}

void Renderer::DrawLayers() {
    for (const TLayerOrder& e : LayerOrder) {
        switch (e.dType) {
            case 0:
                if (hooks.drawDataLayer) hooks.drawDataLayer(e.dIdx);
                // The vector glyphs follow their data slot directly, at the same place in the
                // order.
                if (e.dIdx == kVectors && hooks.drawVectorGlyphs) hooks.drawVectorGlyphs();
                break;
            case 1:
                if (GeoLinesEnabled && hooks.drawGeoLines) hooks.drawGeoLines();
                break;
            case 2:
                if (hooks.placefileReady && hooks.drawPlacefile && hooks.placefileReady(e.dIdx))
                    hooks.drawPlacefile(e.dIdx);
                break;
            case 3:
                if (hooks.cityLabelsEnabled && hooks.drawCityLabels && hooks.cityLabelsEnabled())
                    hooks.drawCityLabels();
                break;
            default: break;
        }
    }
}

void Renderer::RenderScene(int mode, bool offscreen) {
    // FrameInProgress covers the whole call, so worker threads swap resources only between frames.
    // The numbers match the step numbers in RenderHooks.
    FrameInProgress.store(true, std::memory_order_release);        // 1
    if (hooks.checkCaptureLimit) hooks.checkCaptureLimit();
    if (!device_) {                                                // 2
        // Deferred device creation: a frame without a device only builds the device and sizes the
        // view.
        if (CreateDevicePending) {
            CreateDevicePending = false;
            CreateRenderDevice();
            FitViewportToPanel();
            UpdateViewMetrics();
        }
        FrameInProgress.store(false, std::memory_order_release);
        return;
    }
    if (RenderShutdown.load(std::memory_order_acquire)) {          // 3
        FrameInProgress.store(false, std::memory_order_release);
        return;
    }
    const int64_t now = clock();
    // Cleared at the start, so a RequestRedraw made during this frame schedules the next one.
    dirty_ = false;
    if (hooks.beginFrameLists) hooks.beginFrameLists();            // 4
    // drawDataLayer sets this during step 14; step 18 learns from it whether the colour fill was
    // drawn.
    ColorFillDrawn = -1;
    OffscreenPasses = 0;
    gfx::Device& d = *device_;
    // When the scene cannot begin, steps 6–20 are skipped, but housekeeping still runs.
    if (d.BeginScene()) {                                          // 5
        // Only the RGB part of the setting is used; alpha is forced opaque.
        d.Clear(0xFF000000u | (options.backgroundColor & 0xFFFFFF));  // 6
        RunFlyTo(now);                                             // 7
        starsThisFrame_ = options.drawStars && Globe3D;
        // Off-screen passes keep the matrices their caller installed with InstallCameraMatrices.
        if (!offscreen) SetupCamera(starsThisFrame_);              // 8
        RunAnimationStep(now);                                     // 9
        ContourPrePass();                                          // 10
        if (starsThisFrame_) DrawStars();                          // 11
        if (ImageryEnabled && hooks.drawImagery) {                 // 12
            SetSamplerFilter(0, false, gfx::Filter::Point);
            SetSamplerFilter(0, true, gfx::Filter::Point);
            hooks.drawImagery();
        }
        d.SetTexture(0, 0);                                        // 13
        if (LegendDirty) {
            LegendDirty = false;
            if (hooks.rebuildLegend) hooks.rebuildLegend();
        }
        DrawLayers();                                              // 14
        if (hooks.takeNewPlacefiles) {                             // 15
            std::vector<int> fresh = hooks.takeNewPlacefiles();
            for (int idx : fresh) AddPlacefileToLayerOrder(LayerOrder, idx);
            if (!fresh.empty() && hooks.layerOrderChanged) hooks.layerOrderChanged();
        }
        if (hooks.drawPointSamples) hooks.drawPointSamples();       // 16–17
        // Mode −3 draws no overlays.
        if (mode >= -2 && hooks.drawOverlays)                      // 18
            hooks.drawOverlays(mode, ColorFillDrawn != -1);
        if (mode == -1) {                                          // 19
            d.EndScene();
            if (hooks.captureFrame) hooks.captureFrame();
        }
        if (!offscreen) {                                          // 20
            ++framesDrawn_;
            PublishedView.Publish(MakeViewSnapshot());
            // A failed present is handled as a lost context that is still current. The early
            // return skips housekeeping and leaves LastFrameTime unchanged.
            if (!d.Present()) {
                OnContextLost(true);
                FrameInProgress.store(false, std::memory_order_release);
                return;
            }
        }
    }
    if (hooks.housekeeping) hooks.housekeeping();                  // 21
    LastFrameTime = clock();                                       // 22
    FrameInProgress.store(false, std::memory_order_release);
}

}  // namespace nimbrel
