#pragma once
// The renderer: the one graphics device, the map camera, the conversions between screen,
// scene and geographic coordinates, and RenderScene, the procedure that draws one frame.
//
// ============================== How the app hosts it ==============================
//
//   // before QApplication exists (desktop GL 3.3 core for every GL window):
//   nimbrel::DrawWindow::InstallSurfaceFormat();
//   ...
//   auto* draw = new nimbrel::DrawWindow(&nimbrel::MainRenderer());   // render/draw_window.h
//   QWidget* panel = QWidget::createWindowContainer(draw, mainWindow);   // the DrawPanel
//   MainRenderer().options.backgroundColor = ...;   // from Settings, whenever they change
//   MainRenderer().hooks.drawDataLayer = [](int slot) { ... };           // later layers
//   // InitRenderer runs by itself when the window gets its GL context (first expose);
//   // draw->onInitialized is called after it (start the timers then).
//
//   RenderTimer (QTimer, 10 ms; 100 ms in "Discrete" animation mode):
//       connect(&renderTimer, &QTimer::timeout, [draw] { draw->RenderTimerTick(); });
//     RenderTimerTick draws only when NeedsFrame(): after RequestRedraw(), during a fly-to,
//     while the animation plays, or while hooks.wantsFrames(now) says a fade is running.
//     An idle map draws no frames at all.
//   After any user action that changes what is shown (zoom, pan, settings, layer panels,
//   layer order): MainRenderer().RequestRedraw() (or draw->RedrawNow() to paint at once).
//   Paint, expose and resize of the panel redraw by themselves.
//
//   Context loss: when Qt destroys the window's GL context (the window deleted, or a Qt
//   that drops it when the platform window is re-created), DrawWindow calls
//   OnContextLost() while the old context is still current: hooks.releaseDeviceResources
//   runs, every device object is gone, and hooks.deviceLost shows the reload button
//   ("Graphics device lost. Click to reload map."). The next paint (a new context, or the
//   same one) runs Reload() at once, which rebuilds the renderer's objects and calls
//   hooks.createDeviceResources(false): owners of layer textures and buffers re-upload
//   them there, because in GL nothing survives a lost context. (Qt 6.4 keeps the context
//   when the container is re-parented; the window then simply keeps drawing.)
//   The button's click handler calls Reload() too (it does nothing while ModeSwitching);
//   hooks.reloadStatus reports "Reloading map...", the failure text, or "" (hide it).
//   DrawWindow::GrabFrame() draws a frame at once and returns it as a QImage.
//
//   Input: mouse, wheel and key events arrive at the DrawWindow, not at its container; set
//   draw->onInput to handle them (map interaction).
//
//   Headless (command line, tests, benchmarks): OffscreenSurface (render/offscreen.h) makes
//   an EGL surfaceless context with an off-screen back buffer and runs the same renderer;
//   the program "nimbrel-render" writes a PNG of a view.
//
// ============================== Later layers ==============================
//   Each layer fills its RenderHooks slot(s) below; RenderScene calls them in the frame's
//   order. Device objects come from Device() (render/device.h) and are made in
//   hooks.createDeviceResources / released in hooks.releaseDeviceResources. Data textures use
//   DataTextureFormat(); shaders are GLSL 330 fragment programs from ShaderDirectory() with
//   "$" tokens (Device::CreateProgramFromFile). Text, sprites and wide lines: Text(),
//   Sprites(), Lines().
//
// ============================== Conventions ==============================
// - Scene: 2D map in the plane z = 0 with x = longitude, y = latitude (degrees); 3D globe of
//   radius 90 (GeoToScene). Screen pixels have y down; projected depth is 0…1.
// - The flat map draws "on the map": its projection (near plane 0) puts every point at
//   depth 1, give or take rounding, so depth means nothing there. Drawing code asks
//   DepthVisible(depth) instead of testing "depth < 1" or "depth ≤ 1" itself (always true
//   in 2D; in front of the far plane in 3D), and the device clamps depth in 2D so nothing
//   in the map plane is clipped.
// - MapScale in 3D is measured without the globe's rotation (zoom and tilt only), so it is
//   finite and the same at every view longitude.
// - The 2D tilt turns the map about the x axis through the bottom edge of the view, the
//   same way at every longitude (X = 0 included).
// - All calls on the UI thread (the thread owning the GL context).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "render/d3dmath.h"
#include "render/viewsnapshot.h"
#include "render/device.h"

namespace nimbrel {

namespace gfx {
class TextRenderer;
class SpriteBatch;
class LineBuilder;
}  // namespace gfx

// TCameraFloatPoint (common/types.h): X, Y 2D centre, Z zoom measure, XRot/YRot globe
// rotations (lon rad × 150, lat rad × 200), ZPos the field-of-view argument of both modes.

constexpr double kGlobeRadius = 90;
constexpr double kStarRadius = 300;
constexpr int kStarCount = 1000;
constexpr double kZPosMin = 163.36299548;
constexpr double kZPosMax = 165.25;

// deg × 150 / (180/π) and deg × 200 / (180/π), rounded to single precision.
double LonToXRot(double deg);
double LatToYRot(double deg);
double ClampZPos(double zpos);
TCameraFloatPoint InitialCamera();
// The render clock: milliseconds of a monotonic clock (never wraps).
int64_t RenderClock();

// Degrees per pixel (y negative: screen y grows downwards) and the geographic positions of
// the screen corners (0, 0) and (width, height).
struct TMapScale {
    double x = 0, y = 0;
    TFloatPoint topLeft, bottomRight;
};

// The last mouse position, its geographic position and whether it hit the map
// (hit 0 = on the map, −1 = off the globe).
struct TProbePosition {
    int x = 0, y = 0;
    float lon = 0, lat = 0;
    int hit = 0;
};

// One entry of the paint order: dType 0 data slot dIdx, 1 geographic lines, 2 placefile
// slot dIdx, 3 city labels.
struct TLayerOrder {
    uint8_t dType = 0, dIdx = 0;
    bool operator==(const TLayerOrder&) const = default;
};
using TLayerOrderStack = std::vector<TLayerOrder>;
// Bottom to top: colour fill, contour, fill overlay, geographic lines, vector field, labels.
TLayerOrderStack DefaultLayerOrder();

// Animation values (owned by the animation controls; the frame only reads them).
struct AnimationState {
    bool paused = true;
    int64_t loopStart = 0;  // render clock
    int64_t loopLength = 0; // ms, must exceed endDwell
    int64_t endDwell = 700;
    int firstFrame = 0, lastFrame = 0;
};
struct AnimationPosition {
    int frame = 0;
    double fraction = 0;
};
// The frame and fraction an unpaused animation shows at `now`: elapsed = (now − loopStart) mod
// loopLength; position = elapsed / (loopLength − endDwell) × frame count (last − first + 1).
// From the last frame on the fraction is 0, so the last frame shows for one frame time plus
// the dwell.
AnimationPosition AnimationStep(int64_t now, const AnimationState& a);

// Preferences the frame reads (the app copies them from the settings record).
struct RenderOptions {
    uint32_t backgroundColor = 0x000000;  // RGB; drawn opaque
    bool drawStars = true;                // "Draw star-field background in 3D Mode"
    bool hideLegends = false;             // "Hide Map Legends"
    bool timestampsOnTop = false;         // "Timestamps on top"
};

// The surface the renderer draws into: the app's GL window, a headless EGL context, or a
// recording surface in tests. CreateDevice runs with the surface's context current.
class RenderSurface {
public:
    virtual ~RenderSurface() = default;
    virtual std::unique_ptr<gfx::Device> CreateDevice(std::string* error) = 0;
    // The drawing panel's size in pixels.
    virtual int PanelWidth() const = 0;
    virtual int PanelHeight() const = 0;
};

// What later layers plug in. Every slot is optional; an empty slot is skipped.
struct RenderHooks {
    // Frame step 1: stop a time-limited video capture whose limit has passed.
    std::function<void()> checkCaptureLimit;
    // Step 4: empty the per-frame overlay lists (point samples, timestamps).
    std::function<void()> beginFrameLists;
    // Step 9: hand a data layer its time (frame + fraction); the selected layer comes first
    // with primary = true. currentLayer gives the selected slot (0 when empty).
    std::function<int()> currentLayer;
    std::function<void(int slot, double time, bool primary)> setLayerTime;
    // Step 10: the high-quality contour pre-pass: wanted? then draw the contour field into
    // the current (render-target) texture.
    std::function<bool()> contourPrePassWanted;
    std::function<void()> drawContourField;
    // Step 12: background imagery (static image or tiles); ImageryEnabled is checked first.
    std::function<void()> drawImagery;
    // Step 13: rebuild the legend geometry (LegendDirty was set).
    std::function<void()> rebuildLegend;
    // Step 14: the layers, in the layer order. drawDataLayer sets ColorFillDrawn for slot 0
    // when it drew something.
    std::function<void(int slot)> drawDataLayer;
    std::function<void()> drawVectorGlyphs;
    std::function<void()> drawGeoLines;
    std::function<bool(int idx)> placefileReady;
    std::function<void(int idx)> drawPlacefile;
    std::function<bool()> cityLabelsEnabled;
    std::function<void()> drawCityLabels;
    // Step 15: indices of placefile layers that became ready and are not yet registered
    // (the callee marks them registered); layerOrderChanged refreshes the order panel.
    std::function<std::vector<int>()> takeNewPlacefiles;
    std::function<void()> layerOrderChanged;
    // Steps 16–17: the probe bubble and the point samples (every frame).
    std::function<void()> drawPointSamples;
    // Step 18 (mode ≥ −2): timestamps, legend (when the colour fill was drawn), the logo
    // (mode −1 only) in the order the settings ask for.
    std::function<void(int mode, bool colorFillDrawn)> drawOverlays;
    // Step 19: copy the presented frame for a running video capture.
    std::function<void()> captureFrame;
    std::function<bool()> videoCaptureRunning;
    // Step 21: housekeeping after presenting (geographic tiles, label textures, tile
    // releases); also runs when the scene could not begin.
    std::function<void()> housekeeping;
    // Device life: firstTime is true once per process; false after a reload.
    std::function<void(bool firstTime)> createDeviceResources;
    std::function<void()> releaseDeviceResources;
    std::function<void()> compileShaders;
    std::function<void()> deviceLost;
    std::function<void(const std::string& text)> reloadStatus;
    // After a fly-to ends or a reload: lay the vector field out again.
    std::function<void()> relayoutVectors;
    // Geographic line workers (created by InitRenderer).
    std::function<void()> initGeoRenderer;
    // Render on demand: true while something of a later layer moves or fades.
    std::function<bool(int64_t now)> wantsFrames;
    // After a view-mode switch: convert all layer geometry.
    std::function<void(bool globe3D)> viewModeChanged;
};

class Renderer {
public:
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // ---- camera and view state ----
    TCameraFloatPoint MapCamera;
    TCameraFloatPoint FlyFromCamera, FlyToCamera;
    int64_t FlyStartTick = -1;  // −1: no flight
    int FlyDuration = 0;        // ms
    bool Globe3D = false;
    int Tilt = 0;               // tilt slider −50…50
    TMapScale MapScale;
    TProbePosition Probe;
    int CustomWidth = -1, CustomHeight = -1;  // off-screen render size (−1: none)
    // Module-level switches of SceneToGeo.
    int SceneToGeoState = 0;    // −1 armed, 0, 1, 2
    bool PreferWestLongitude = false;
    bool Exact180ToMinus180 = false;

    // ---- flags ----
    bool CreateDevicePending = false;
    // Read by worker threads (the layer loader swaps resources only while no frame runs).
    std::atomic<bool> RenderShutdown{false};
    std::atomic<bool> FrameInProgress{false};
    bool LegendDirty = true;
    bool GeoLinesEnabled = true;
    bool ImageryEnabled = true;
    bool ContinuousAnimation = true;
    bool ModeSwitching = false;  // the reload button shows "Switching to 3D/2D..."
    int ColorFillDrawn = -1;     // set by the colour-fill drawing during a frame
    int OffscreenPasses = 0;
    int64_t LastFrameTime = 0;

    AnimationState Animation;
    TLayerOrderStack LayerOrder = DefaultLayerOrder();
    RenderOptions options;
    RenderHooks hooks;
    std::function<int64_t()> clock = RenderClock;  // tests replace it

    // ---- life cycle ----
    // Remembers the surface, sets the initial camera, creates the device, fits the
    // viewport, draws one frame, recomputes the view metrics, starts the geographic line
    // workers and marks the renderer initialised. False when no device could be made.
    bool InitRenderer(RenderSurface* surface);
    bool CreateRenderDevice();
    bool Initialised() const { return initialised_; }
    gfx::Device* Device() const { return device_.get(); }
    RenderSurface* Surface() const { return surface_; }
    // Context gone (call while it is still current, or with contextAlive false).
    void OnContextLost(bool contextAlive = true);
    // The reload path ("rlM" click, or a new context after a loss). True on success.
    bool Reload();
    // Sets RenderShutdown, releases the device (call with its context current) and forgets
    // the surface.
    void Shutdown();

    // ---- frame ----
    // mode −1: on-screen frame; −2/−3: passes of an off-screen image. offscreen: skip the
    // camera set-up and the presentation.
    void RenderScene(int mode = -1, bool offscreen = false);
    // Render on demand.
    void RequestRedraw() { dirty_ = true; }
    bool NeedsFrame(int64_t now) const;
    uint64_t FramesDrawn() const { return framesDrawn_; }
    // The camera of the current transforms as an immutable copy, and the box the UI thread
    // publishes it to after every drawn frame (worker threads read only that box).
    TViewSnapshotPtr MakeViewSnapshot() const;
    TViewSnapshotBox PublishedView;

    // ---- viewport, camera, metrics ----
    void SetRenderViewport(int width, int height);
    void FitViewportToPanel();
    void UpdateViewMetrics();
    void SetupCamera(bool withStars);
    int ViewportWidth() const { return vpWidth_; }
    int ViewportHeight() const { return vpHeight_; }
    gfx::Viewport CurrentViewport() const;
    const gfx::Mat4& World() const { return world_; }
    const gfx::Mat4& View() const { return view_; }
    const gfx::Mat4& Projection() const { return proj_; }
    const gfx::Mat4& StarWorld() const { return starWorld_; }
    const gfx::Mat4& StarProjection() const { return starProj_; }
    // Zoom: ZPos clamped to [kZPosMin, kZPosMax].
    void SetZoom(double zpos);
    // Starts a flight to `to` over `durationMs` from the current camera.
    void FlyTo(const TCameraFloatPoint& to, int durationMs);
    // Switches the view mode, converting the camera (2D ⇄ 3D) and resetting the tilt in 2D.
    void SetGlobe3D(bool on);

    // Off-screen images: installs these matrices as the current camera (also on the device)
    // without rebuilding them; the next SetupCamera or viewport change rebuilds them.
    void InstallCameraMatrices(const gfx::Mat4& world, const gfx::Mat4& view,
                               const gfx::Mat4& proj, const gfx::Mat4& starWorld,
                               const gfx::Mat4& starProj);

    // ---- conversions ----
    gfx::Vec3 GeoToScene(double lat, double lon) const;
    // (lon, lat) of a scene point, with the antimeridian continuity rule.
    TFloatPoint SceneToGeo(double x, double y, double z);
    // Stores the mouse position and its geographic position in Probe (with the transforms
    // of the current camera, even when no frame was drawn since it changed).
    void ScreenToGeo(int x, int y, int width, int height);
    // 3D: the globe point under a pixel; false (and (−1, −1)) when the ray misses.
    bool ScreenRayToGlobe(double x, double y, TFloatPoint* geo);
    TFloatPoint ViewCenter() const;
    double LimbFade(double depth) const;
    // Stands for the drawing code's "depth < 1" (in front of the globe's far side).
    bool DepthVisible(double depth) const { return !Globe3D || depth < 1; }
    // Screen position (pixels, y down) and depth of a scene point with the current camera.
    gfx::Vec3 ProjectScene(const gfx::Vec3& p) const;

    // ---- device services used by the layers ----
    // The format of data textures: 16-bit luminance (GL_R16) is always there in GL 3.3.
    gfx::TextureFormat DataTextureFormat() const { return gfx::TextureFormat::R16; }
    // Cached sampler filters of stages 0–2 (mag = true: magnification).
    void SetSamplerFilter(int stage, bool mag, gfx::Filter f);
    void ForgetSamplerCache();
    gfx::TextRenderer* Text() const { return text_.get(); }
    gfx::SpriteBatch* Sprites() const { return sprites_.get(); }
    gfx::LineBuilder* Lines() const { return lines_.get(); }
    gfx::TextureId ContourTarget() const { return contourTarget_; }
    gfx::BufferId StarBuffer() const { return starVb_; }
    gfx::BufferId FullScreenQuad() const { return quadVb_; }
    // The star positions (built once, reused after a reload).
    const std::vector<gfx::TCustomVertex>& Stars() const { return stars_; }

    void CreateDeviceResources(bool firstTime);
    void ReleaseDeviceResources();

private:
    void RunFlyTo(int64_t now);
    void RunAnimationStep(int64_t now);
    void ContourPrePass();
    void DrawStars();
    void DrawLayers();
    void BuildStars();
    void InstallMain();
    void BuildCameraMatrices();

    RenderSurface* surface_ = nullptr;
    std::unique_ptr<gfx::Device> device_;
    std::unique_ptr<gfx::TextRenderer> text_;
    std::unique_ptr<gfx::SpriteBatch> sprites_;
    std::unique_ptr<gfx::LineBuilder> lines_;
    gfx::TextureId contourTarget_ = 0;
    gfx::BufferId starVb_ = 0, quadVb_ = 0;
    std::vector<gfx::TCustomVertex> stars_;
    bool initialised_ = false;
    bool resourcesReady_ = false;
    bool firstResources_ = true;
    bool dirty_ = true;
    bool starsThisFrame_ = false;
    uint64_t framesDrawn_ = 0;
    int vpWidth_ = 0, vpHeight_ = 0;
    double lastLon_ = 180;
    gfx::Mat4 world_, view_, proj_, starWorld_, starProj_;
    gfx::Filter samplerCache_[3][2];
};

// The process-wide renderer the app and the layers share.
Renderer& MainRenderer();

}  // namespace nimbrel
