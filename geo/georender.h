#pragma once
// Geographic line tiles: the shapefile layers drawn from square map tiles laid around the view
// centre. Two worker threads (even and odd tile positions) clip every shape to a tile, simplify
// it to the tile's resolution, turn lines into one textured triangle strip and fill polygons
// through their own tessellator. The UI thread installs what they built, uploads it and either
// draws it every frame (direct tiles) or renders it once into a 1024 × 1024 texture drawn as a
// quad or globe patch (rasterized tiles). Tiles fade in, and the whole set is rebuilt at the new
// resolution shortly after each zoom.
//
// Threads: the tile array (GeoTiles) and every device object belong to the UI thread. Workers
// see only the job list (under the renderer's lock): tile id, rectangle and the build options
// copied on the UI thread, never the settings record, the renderer or the device. A worker
// builds an owned TGeoTileGeometry per (rebuild generation, tile id) and hands it back through
// Ui().Post; the UI thread installs it into the tile that still has that id in that
// generation, so a tile re-assigned meanwhile never gets stale geometry.
//
// Tile grid: side fw degrees, C = ceil(360 / fw) columns, R = ceil(180 / fw) rows; tile id t
// is column t mod C, row t div C, 0 ≤ t < C·R. Its rectangle runs from Bottom = row·fw − 90 to
// Top = min(90, Bottom + fw), Left = column·fw − 180, Right = Left + fw. Columns wrap around
// the antimeridian; on the flat map a tile is drawn one world (±360°) over when that puts it
// nearer the view centre.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "geo/shapefiles.h"
#include "render/device.h"
#include "render/tessellation.h"

namespace nimbrel {

class Renderer;

// ---- tile grid ----

struct TTileGrid {
    double fw = 0;  // tile side in degrees
    int C = 0, R = 0;
};
// C = 360 / fw and R = 180 / fw rounded up (used as is when whole).
TTileGrid MakeTileGrid(double fw);
// The rectangle of tile id (Top = north edge).
TFloatRect TileRect(const TTileGrid& g, int id);
// The tile holding a geographic point (longitudes wrap, latitudes are clamped to the grid).
int TileIdAt(const TTileGrid& g, double lon, double lat);
// The 25 ids around the tile of the centre: the centre, its eight neighbours, then the ring of
// sixteen at distance two (row by row). Columns wrap modulo C; rows outside the grid and ids
// repeated (a grid of fewer than five columns) become −1.
constexpr int kNeighbourhoodSize = 25;
std::array<int, kNeighbourhoodSize> TileNeighbourhood(const TTileGrid& g, TFloatPoint centre);

// Tile size for the current view, in degrees: 3D: |x degrees per pixel| × 1220 / 2.4; 2D:
// 1024 × |x degrees per pixel| × 1.15; rounded to single precision. A rebuild uses
// fw = kTileFrameFactor × TileDegrees.
double TileDegrees(bool globe3D, double xDegreesPerPixel);
double TileDegrees(const Renderer& r);
constexpr double kTileFrameFactor = 0.85;
constexpr int kTileTextureSize = 1024;

// ---- what the workers build ----

// A draw command: poly 0 draws the line strip vertices from the previous command's idx (0 for
// the first) up to idx; poly k ≥ 1 draws the filled shape shpArr[k − 1].
struct TGeoTileIndexBuffer {
    int idx = 0;
    int16_t poly = 0;
    bool operator==(const TGeoTileIndexBuffer&) const = default;
};

// The enable setting of each shipped layer, by its path (a layer whose path is listed is drawn
// only while its switch is on; other layers always).
struct TGeoLayerSwitches {
    std::vector<std::pair<std::string, bool>> byPath;
    bool Allows(const std::string& path) const;
};
// The switches of the default layer paths from the settings record (UI thread).
TGeoLayerSwitches GeoLayerSwitchesFromSettings();

// Everything a worker needs to build one tile, copied on the UI thread.
struct TTileBuildOptions {
    double fw = 0;
    int resolutionAdjust = 0;  // "Resolution adjust:" −100 … 100
    bool texture = false;      // rasterized tile: colour alphas are remapped
    bool project = false;      // direct tile in globe view: vertices go onto the sphere
    TGeoLayerSwitches switches;
};

struct TGeoTileGeometry {
    uint64_t generation = 0;
    int posId = -1;
    std::vector<TTextureVertex> vArr;
    std::vector<TGeoTileIndexBuffer> vIdxArr;
    std::vector<render::TGeoTileShapeVBArray> shpArr;
    std::thread::id builtOn;
    bool stopped = false;  // the stop request came while building: incomplete, never installed
};

// Whether a shape of a layer is drawn in a tile: its layer's switch allows it, fw fits the
// style's thresholds and its extents meet the rectangle (edges inclusive).
bool ShapeVisibleInTile(const TMapShapefile& layer, const TMapShapefileShape& shape, const TFloatRect& rect,
                        double fw, const TGeoLayerSwitches& switches);
// The threshold rule alone: t2 ≠ −1 needs t2 ≤ fw (and fw ≤ t1 when t1 ≥ 0); t2 = −1 needs
// t1 < 0 or fw < t1.
bool ThresholdsAllow(double t1, double t2, double fw);
// Simplification distance: fw / filter when filter > 0, else fw / (245 + resolutionAdjust).
double SimplifyDistance(double fw, float filter, int resolutionAdjust);
// The alpha of a colour drawn into a rasterized tile: a < 50 → round(a × 192 / 50), else
// 255 − (255 − a) div 4.
uint8_t RasterAlpha(uint8_t a);
// Cohen–Sutherland clipping of segment (a, b) to the rectangle; false when nothing is left.
bool ClipSegment(const TFloatRect& rect, TFloatPoint& a, TFloatPoint& b);
// Globe position of a geographic point (the renderer's GeoToScene in globe view).
TCustomVertex GlobeVertex(double lat, double lon, uint32_t color);

// Builds one tile from the layers in order. stop is polled per shape, per part and inside long
// loops; when it is set the result is marked stopped. Errors leave what was built so far.
void BuildTileGeometry(const TFloatRect& rect, const TTileBuildOptions& opt, const std::vector<ShapefileLayerPtr>& layers,
                       render::TPolygonTessellatorVB& tess, const std::atomic<bool>& stop, TGeoTileGeometry& out);

// ---- one tile on the UI thread ----

struct TGeoTextureTile {
    bool texture = false;   // rasterized (else direct)
    bool visible = false;
    int posId = -1;         // negative: unused
    int64_t renderTime = 0; // render clock of the last change: the start of its fade-in
    gfx::TextureId tex = 0; // the rasterized image
    bool ready = false;     // geometry built and installed
    bool rendered = false;  // tex holds the rendered image
    TFloatRect rect;
    gfx::BufferId vb = 0;   // direct: line strip; rasterized: the display patch
    gfx::BufferId ivb = 0;  // globe mesh indices
    int vbC = -1;           // −1: the patch is a 2D quad; else the mesh's byte size
    int ivbC = 0;           // mesh dimension m (m × m vertices)
    gfx::BufferId lineVb = 0;  // rasterized: the line strip while its texture is rendered
    std::vector<render::TGeoTileShapeVBArray> shpArr;
    std::vector<TTextureVertex> vArr;        // line strip vertices waiting for upload
    std::vector<TTextureVertex> patch;       // display patch waiting for upload
    std::vector<TGeoTileIndexBuffer> vIdxArr;
    bool patchPending = false;
};

// ---- the renderer of the tiles ----

class TMapGeoRenderer;

// The longitude shifts (multiples of 360) at which a tile spanning [left, right] is drawn on
// the flat map: the copy nearest the view centre, and every other copy that overlaps the
// view's longitudes [viewLeft, viewRight] (a wide panel zoomed out shows more than one turn).
std::vector<double> TileWrapCopies(double left, double right, double centreX, double viewLeft, double viewRight);

class TGeoRenderer {
public:
    // Settings the tiles follow (the app copies them from the settings record).
    struct Options {
        bool fadeIn = true;               // "Fade-in GIS tiles"
        int lineSmoothness = 2;           // "Line smoothness:" 0 None, 1 Light, 2 Heavy
        int resolutionAdjust = 0;         // "Resolution adjust:"
        bool rasterize = false;           // "Rasterize GIS layer"
        bool oceanStencil = false;        // "Activate Ocean Stencil"
        bool alwaysRasterizeWithStencil = true;  // "Always rasterize with stencil"
        TGeoLayerSwitches switches;
    };

    explicit TGeoRenderer(Renderer& r);
    ~TGeoRenderer();
    TGeoRenderer(const TGeoRenderer&) = delete;
    TGeoRenderer& operator=(const TGeoRenderer&) = delete;

    Options options;
    // The layers the workers read (default: ShapefileLayers().Snapshot()).
    std::function<std::vector<ShapefileLayerPtr>()> layers;
    // True while the app's mappingTimer runs (then no automatic rebuild starts).
    std::function<bool()> mappingPending;
    // Called with each compiler failure of the tile shaders (default: written to stderr).
    std::function<void(const std::string& text)> shaderError;

    // Nine empty tiles and the tile viewport; the workers (each with its own tessellator) start
    // with the first RestartGeoRenderer.
    void InitGeoRenderer();
    // Rebuilds every tile for the current view (workers replaced).
    void RestartGeoRenderer();
    // Follows a moved view centre: new ids get tiles, the workers pick them up.
    void UpdateGeoTiles();
    void UpdateTileVisibility();
    // One frame: the tiles at the layer-order entry of the geographic lines. Also starts the
    // rebuild after a zoom (once it settled) and after the drawing panel was resized.
    void DrawGeoTiles();
    // After the frame: install finished geometry and render pending rasterized tiles (visible
    // first).
    void Housekeeping();
    // Frees every tile's device objects and clears ready and rendered.
    void ReleaseGeoTiles();
    // The device went away with every object: forget the ids (no device calls).
    void ForgetDeviceObjects();
    // Frees the device objects of released tiles (UI thread, context current).
    void FlushReleases();
    size_t PendingReleases() const { return releaseBuffers_.size() + releaseTextures_.size(); }
    // Stops and joins the workers (with their tessellators) and empties the tiles. Like every
    // call outside the frame it makes no device calls: released objects are freed by the next
    // frame's housekeeping (or by the device when it goes).
    void StopGeoRenderer();
    // "Rasterize GIS layer": toggles and rebuilds.
    void ToggleRasterize();
    // Lines switched off / on from the view tabs.
    void SetLinesEnabled(bool on);
    bool WantsFrames(int64_t now);

    bool GeoRectInView(const TFloatRect& rect) const;
    float TileFade(const TGeoTextureTile& tile, float alpha) const;
    // Line texture ("line_smooth1.png" … "line_smooth3.png" beside the program).
    static std::string LineTextureFile(int smoothness);

    // Tile shaders.
    bool CompileTileShaders();
    void SetTileColorAdjustConstants(float brightness, float contrast, float saturation, float hue);

    // ---- state the tests look at ----
    const std::vector<TGeoTextureTile>& GeoTiles() const { return tiles_; }
    const std::array<int, kNeighbourhoodSize>& CurrentIds() const { return ids_; }
    TTileGrid Grid() const { return grid_; }
    uint64_t Generation() const { return generation_; }
    bool ZoomChanged() const { return zoomChanged_; }
    bool WorkersRunning() const;
    // Threads that built the installed tiles (every install records its builder).
    std::set<std::thread::id> BuilderThreads() const;
    // Runs queued worker hand-overs now (the posted calls do the same).
    void InstallFinishedGeometry();
    // Tiles built by workers but not yet installed.
    size_t PendingResults() const;
    // The zoom fade alpha at `now` (1 when no fade runs).
    float ZoomFadeAlpha(int64_t now);
    // Number of RestartGeoRenderer calls (automatic ones included).
    int Restarts() const { return restarts_; }
    gfx::ProgramId TileAlphaProgram() const { return progAlpha_; }
    gfx::ProgramId TileAlphaColorProgram() const { return progAlphaColor_; }
    gfx::ProgramId TileColorAdjustProgram() const { return progColorAdjust_; }
    gfx::ProgramId BlurProgram() const { return progBlur_; }
    gfx::TextureId LineTexture() const { return lineTex_; }

    // Worker side (TMapGeoRenderer).
    struct Shared;

private:
    friend class TMapGeoRenderer;
    void InitTile(size_t position, int id);
    void BuildTileQuad(TGeoTextureTile& tile);
    void ReleaseTile(TGeoTextureTile& tile);
    // Forgets the tile's device ids and geometry (no device calls).
    static void DropTileContents(TGeoTextureTile& tile);
    void UploadTileGeometry(TGeoTextureTile& tile);
    void DrawGeoTile(TGeoTextureTile& tile, float alpha);
    void RenderTileTexture(TGeoTextureTile& tile);
    void StartWorkers(bool onlyFinished);
    void StopWorkers();
    void RetireWorker(std::unique_ptr<TMapGeoRenderer> w);
    void ReapRetiredWorkers();
    void PublishJobs();
    void LoadLineTexture();
    void ReleaseShaders();
    bool TileTextured() const;
    TTileBuildOptions BuildOptions() const;
    double WrapOffset(const TFloatRect& rect) const;
    std::vector<double> WrapCopies(const TFloatRect& rect) const;

    Renderer& r_;
    std::shared_ptr<Shared> shared_;
    std::array<std::unique_ptr<TMapGeoRenderer>, 2> workers_;
    std::vector<std::unique_ptr<TMapGeoRenderer>> retired_;  // asked to stop, joined when done
    std::vector<TGeoTextureTile> tiles_;
    std::array<int, kNeighbourhoodSize> ids_{};
    TTileGrid grid_;
    TFloatPoint centre_;
    uint64_t generation_ = 0;
    bool initialised_ = false;
    bool zoomChanged_ = false;
    int64_t zoomTime_ = 0;
    double lastZPos_ = 0;        // ZPos at the last rebuild
    double lastAutoZPos_ = 0;    // ZPos at the last automatic rebuild
    int64_t lastAutoTime_ = -1000000;
    int builtForWidth_ = 0, builtForHeight_ = 0;  // viewport of the last rebuild
    bool linesOff_ = false;
    int restarts_ = 0;
    std::set<std::thread::id> builders_;
    gfx::Viewport tileViewport_{0, 0, kTileTextureSize, kTileTextureSize, 0, 1};
    gfx::TextureId lineTex_ = 0;
    int lineTexSmoothness_ = -1;
    std::vector<gfx::BufferId> releaseBuffers_;
    std::vector<gfx::TextureId> releaseTextures_;
    gfx::ProgramId progAlpha_ = 0, progAlphaColor_ = 0, progColorAdjust_ = 0, progBlur_ = 0;
};

// Installs the tiles into a renderer's hooks (initGeoRenderer, drawGeoLines, housekeeping,
// viewModeChanged, wantsFrames, compileShaders, device release), chaining onto what is there.
// The returned object lives until the renderer's hooks are replaced; keep it alive as long.
TGeoRenderer& InstallGeoRenderer(Renderer& r);
// The tiles of MainRenderer() (made by the first call).
TGeoRenderer& MainGeoRenderer();

}  // namespace nimbrel
