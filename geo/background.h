#pragma once
// Background imagery: satellite and aerial images under the data, held in a quad tree of
// square tiles in longitude/latitude. Tiles wider than 1° come from the Blue Marble (June)
// mosaic (480 × 480 pixels), 1° tiles from the WELD Landsat WMS and finer tiles over the
// conterminous US from the NAIP WMS (512 × 512). Every tile is fetched once into
// BackgroundCacheDir and drawn from there.
//
// Tile coordinates: x = 180 − west longitude, y = north latitude + 90, w = side in degrees.
// The data domain is 0 < x ≤ 360, 0 < y ≤ 180; the two roots (360, 180, 256) and
// (104, 180, 256) split the globe at 76° E and the antimeridian.
//
// Threads: the manager decides every 1200 ms (on a copy of the camera the renderer published)
// which tiles the view needs, grows and trims the tree, and queues tiles whose file is cached
// for the loader and the others for three downloaders. One lock (the tree lock) guards every
// change of the tree and every walk of it. A download record carries the tile's id only: the
// downloader hands the fetched file to the loader, which looks the id up under the tree lock.
// Decoded pixels wait in the tile until the UI thread, the only one that touches device
// objects, uploads them while drawing. Objects of tiles that leave the view are queued by id
// (never by pointer into a tile) and released by the UI thread after the frame.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "render/device.h"
#include "render/viewsnapshot.h"
#include "geo/viewsamples.h"

namespace nimbrel {

class Renderer;
class TransferControl;
class TTileManager;
class TGeoRenderer;

constexpr int kTileTextureSide = 512;
constexpr double kMinTileSize = 1.0 / 64;  // w/2 ≥ this for a tile to be split
// The NAIP area: tiles must lie within the latitude band and overlap the longitude band.
constexpr double kNaipWest = -124.819045, kNaipEast = -66.931356;
constexpr double kNaipSouth = 24.496778, kNaipNorth = 49.441603;

// ---------------------------------------------------------------- names and requests

enum class TTileSource { BlueMarble, WELD, NAIP };
// By size: Round(w) ≥ 2 Blue Marble, w < 1 NAIP, otherwise WELD.
TTileSource TileSourceOf(double w);
// "X" + x + "Y" + y + "W" + w + ".jpg" with three decimals each, below "Jun/", "WELD/" or
// "NAIP/" (the relative cache name, without the ".c" of converted NAIP tiles).
std::string TileRelativeName(double x, double y, double w);

// Hosts ("host[:port]") and the scheme the requests use.
struct TTileServers {
    std::string scheme = "https";
    std::string blueMarble, weld, naip;
};
// The address of a tile's image at its source.
std::string TileRequestURL(const TTileServers& s, double x, double y, double w);
// Blue Marble requests carry this User-Agent; WMS requests none.
std::string TileUserAgent(double w);

// A downloaded tile image is taken only as a JPEG (FFD8 … FFD9) of the source's pixel size
// (480² for Blue Marble, 512² otherwise) sent as image/jpeg; why says what is wrong.
bool TileImageAcceptable(const std::string& path, double w, const std::string& contentType, std::string* why = nullptr);

// The fraction of a tile inside the data domain: min(x, w)/w, min(y, w)/w.
double TileFractionU(double x, double w);
double TileFractionV(double y, double w);
// Whether a tile's rectangle meets the NAIP area (fr: Top = south, Bottom = north).
bool TileInNaipArea(const TFloatRect& fr);
// The refinement threshold of the detail test (texel width in pixels), or 0 when any
// on-screen tile is refined (w > 64).
double DetailThreshold(double w);

// ---------------------------------------------------------------- the tile

struct TQuadTile {
    int32_t TILE_SIZE = 480;
    bool ls = false;
    bool renderable = false;
    bool rendering = false;
    bool visible = false;
    bool ivisible = false;
    bool onscreen = false;
    bool incache = false;
    bool original = false;
    bool loadflag = false;
    int32_t id = 0;
    int32_t vbC = -1;
    int32_t ivbC = 0;
    uint32_t incachet = 0;
    uint32_t newtime = 0;
    float cx = 0, cy = 0, cw = 0;
    gfx::Vec3 projVec, projVec2, projVec3, projVec4;
    float u = 1, v = 1;
    std::unique_ptr<std::vector<uint32_t>> PData;  // 512 × 512 ARGB waiting for upload
    gfx::BufferId vb = 0, ivb = 0;
    gfx::TextureId texture = 0;
    // The members the free queue empties (ids are copied out, never these addresses).
    gfx::BufferId* pvb = &vb;
    gfx::BufferId* pivb = &ivb;
    gfx::TextureId* ptexture = &texture;
    TFloatRect fr;  // Left west, Right east, Bottom north, Top south
    std::array<gfx::Vec3, 4> fr3d{};
    std::array<std::unique_ptr<TQuadTile>, 4> subTile;  // subTile1..subTile4: NW, NE, SW, SE
    bool globe3d = false;  // the vertex buffer was built for the globe

    TQuadTile(float x, float y, float w, bool ls, bool original, int32_t& idcount);
    TQuadTile(const TQuadTile&) = delete;
    TQuadTile& operator=(const TQuadTile&) = delete;
    bool InDomain() const { return cx > 0 && cy > 0; }
    bool HasImage() const { return PData != nullptr; }
};

// The rectangle of a tile's data (Left = west, Right = west + w·u₀, Bottom = north,
// Top = north − w·v₀).
TFloatRect TileDataRect(double x, double y, double w);

// One tile to fetch.
struct TTileDownloadRec {
    int32_t id = 0;
    float cx = 0, cy = 0, cw = 0;
    bool done = false;
};

// Device objects of a tile that left the view, released by the UI thread.
struct TFreeTriple {
    gfx::TextureId texture = 0;
    gfx::BufferId vb = 0, ivb = 0;
};

// The free queue: appended by the manager (and by freeing on the UI thread), drained by the
// UI thread after each frame. Ids only.
class TFreeQueue {
public:
    void Push(const TFreeTriple& t);
    std::vector<TFreeTriple> Take();
    size_t Size() const;

private:
    mutable std::mutex mu_;
    std::vector<TFreeTriple> items_;
};

// Moves a tile's device objects into the queue and clears its members (and its image).
void QueueTileObjects(TQuadTile& t, TFreeQueue& q);

// ---------------------------------------------------------------- the detail test

struct TTileViewContext {
    const TViewSnapshot* view = nullptr;
    TViewSamplePoints samples{};
};
struct TTileViewTest {
    bool onscreen = false;
    bool detail = false;
    double texel = 0;  // t: the width of one texel in pixels
};
// The longitude shift (a multiple of 360) of the copy of a tile nearest the centre of a flat
// view; 0 on the globe.
double TileWrapOffset(const TFloatRect& fr, const TViewSnapshot& v);
// The detail and visibility test of a tile against a view (fills projVec..projVec4); on the
// flat map it tests the copy of the tile nearest the view centre.
TTileViewTest TestTileView(TQuadTile& t, const TTileViewContext& c);
// The five-point test: the centre or a corner of the rectangle projects inside the viewport
// (in front of the globe).
bool TileRectInView(const TViewSnapshot& v, const TFloatRect& r);

// ---------------------------------------------------------------- the recolour thread

// Converts NAIP ".jpg" tiles to their ".c" copies on its own surfaceless EGL context through
// the colour-adjust shader with the fixed NAIP constants.
class TTileRecolorThread {
public:
    TTileRecolorThread();
    ~TTileRecolorThread();  // stops and joins
    // Appends a file; false when the thread has ended (then a new one is needed).
    bool Queue(const std::string& file);
    bool Finished() const;
    void Stop();
    int Converted() const { return converted_.load(); }
    std::function<void(const std::string& cFile)> onConverted;  // recolour thread

    std::atomic<bool> TFlag{false};

private:
    void Run();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> queue;
    int qIdx = 0;  // next entry; −1 once the thread has finished
    std::atomic<int> converted_{0};
    std::thread thread_;
};

// Converts one NAIP image to its ".c" copy with the current context's device. The ".jpg" is
// deleted only after the ".c" was written (through a temporary file).
bool RecolorTileFile(gfx::Device& d, gfx::ProgramId colorAdjust, const std::string& file);

// ---------------------------------------------------------------- the manager

struct TTileManagerConfig {
    std::string cacheDir;        // BackgroundCacheDir
    std::string sharedCacheDir;  // SharedBackgroundCacheDir (read only)
    TTileServers servers;
    bool bmngOnly = false;
    int passMs = 1200;
    int compactionMs = 5000;
    int loaderMs = 200;
    int downloaderSleepMs = 150;
    // The camera of the last drawn frame (null: nothing drawn yet).
    std::function<TViewSnapshotPtr()> view;
    // Called from any thread when something new can be drawn.
    std::function<void()> wake;
    // Runs a call on the UI thread later (never waits).
    std::function<void(std::function<void()>)> post;
    // NAIP ".jpg" files are converted by the manager's own recolour thread.
    bool recolor = true;
    // Where the manager queues released device objects (made when empty).
    std::shared_ptr<TFreeQueue> freeQueue;
};

struct TTileDownloader {
    std::atomic<bool> TFlag{false};
    std::atomic<bool> downloading{false};
    std::unique_ptr<TransferControl> control;
    std::thread thread;
    ~TTileDownloader();
};
struct TTileLoader {
    std::atomic<bool> TFlag{false};
    std::thread thread;
};

class TTileManager {
public:
    explicit TTileManager(TTileManagerConfig cfg);
    ~TTileManager();  // Stop()
    TTileManager(const TTileManager&) = delete;
    TTileManager& operator=(const TTileManager&) = delete;

    // Starts the downloaders, the loader and the manager.
    void Start();
    // Cancels every record, aborts fetches in progress, stops and joins every thread. The tree
    // stays (FreeAll frees it).
    void Stop();
    void FlagStop();
    // Frees both trees; their device objects go to q.
    void FreeAll(TFreeQueue& q);

    // ---- the walks (also used by the tests without threads)
    // One manager pass on a view: visibility, cache, (StripNodes is posted), compaction.
    void Pass(const TViewSnapshot& v, TFreeQueue& q);
    void UpdateVisible(TQuadTile& t, const TTileViewContext& c, uint64_t ga);
    void UpdateCache(TQuadTile& t, TFreeQueue& q, uint64_t ga);
    // Main thread: prune tiles finer than minCW that are neither original nor visible.
    void StripNodes(TFreeQueue& q);
    // 2D ⇄ 3D: clear visible and renderable, release objects and images; the tree stays.
    void Invisible(TFreeQueue& q);
    // Rebuilds the download queue from records not done.
    void CompactQueue();
    // Loader pass: decode the tiles with loadflag.
    void LoadTiles();
    // Decodes the tile with this id from its file (loader or downloader thread).
    bool LoadTile(int32_t id);
    // Takes one record (test and set done under the queue's lock); false when none is left.
    bool TakeRecord(TTileDownloadRec* rec);
    // Fetches one record's file (shared cache copy or download), then loads it.
    void ServeRecord(const TTileDownloadRec& rec, TransferControl* control);
    // The cache file a tile is drawn from ("" for a tile that cannot have one). NAIP tiles
    // use the ".c" copy; a plain ".jpg" without one is queued for conversion.
    std::string TileFileName(const TQuadTile& t);

    // ---- drawing (UI thread)
    struct DrawContext {
        gfx::Device* device = nullptr;
        const Renderer* renderer = nullptr;
        bool globe3D = false;
        TFloatRect viewBounds;  // geographic bounds of the flat view (Top north)
        double centreX = 0;     // the flat view's centre longitude (may lie beyond ±180)
        gfx::Mat4 world = gfx::MatrixIdentity();  // the world transform of the frame
        int64_t now = 0;
        gfx::ProgramId program = 0;
        TFreeQueue* freeQueue = nullptr;
    };
    void Draw(const DrawContext& c);
    // True while a tile fades in or decoded pixels wait for upload.
    bool WantsFrames(int64_t now);

    // ---- state (tests)
    std::mutex& TreeLock() { return treeMu_; }
    TQuadTile* Root(int i) { return roots_[i].get(); }
    TQuadTile* FindTile(int32_t id);
    std::vector<TTileDownloadRec> QueueSnapshot() const;
    float MinCW() const { return minCW_.load(); }
    int Passes() const { return passes_.load(); }
    int TilesDrawn() const { return tilesDrawn_; }
    bool run() const { return run_.load(); }
    std::atomic<int> interval{500};
    // The window's request for the next pass within ms (1 after a 2D ⇄ 3D switch, 300 while
    // the map is dragged): wakes the manager when it sleeps.
    void SetInterval(int ms);
    std::atomic<bool> drawing{false};
    std::atomic<bool> TFlag{false};
    TTileManagerConfig& Config() { return cfg_; }

private:
    void ManagerLoop();
    void DownloaderLoop(TTileDownloader* d);
    void LoaderLoop();
    // Sleeps up to ms; returns early on the flag or on WakeWorkers.
    bool SleepFor(int ms, const std::atomic<bool>& flag);
    void WakeWorkers();
    void StripTile(TQuadTile& t, TFreeQueue& q);
    void FreeTiles(std::unique_ptr<TQuadTile>& t, TFreeQueue& q);
    void InvisibleTile(TQuadTile& t, TFreeQueue& q);
    void LoadTilesIn(TQuadTile& t, std::vector<int32_t>& ids);
    void DrawTile(TQuadTile& t, const DrawContext& c);
    bool WantsFramesIn(const TQuadTile& t, int64_t now) const;
    TQuadTile* FindIn(TQuadTile& t, int32_t id);
    void QueueTileRecolor(const std::string& file);
    bool AnyDownloading() const;

    TTileManagerConfig cfg_;
    mutable std::mutex treeMu_;
    std::array<std::unique_ptr<TQuadTile>, 2> roots_;
    int32_t idcount_ = 0;
    mutable std::mutex queueMu_;
    std::vector<TTileDownloadRec> TileDownloadQueue;
    uint64_t gc_ = 0;
    std::atomic<float> minCW_{256};
    std::atomic<bool> run_{false};
    std::atomic<int> passes_{0};
    int tilesDrawn_ = 0;
    std::array<TTileDownloader, 3> downloaders_;
    TTileLoader loader_;
    std::thread thread_;
    std::mutex sleepMu_;
    std::condition_variable sleepCv_;
    uint64_t wakeGen_ = 0;  // sleepMu_
    std::atomic<uint64_t> intervalAsks_{0};  // SetInterval calls
    std::mutex recolorMu_;
    std::unique_ptr<TTileRecolorThread> recolor_;
    std::shared_ptr<TFreeQueue>& freeQueue_ = cfg_.freeQueue;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);  // posted calls check it
    float walkMinCW_ = 256;  // minCW of the walk in progress (tree lock)
    std::mutex inboxMu_;
    std::vector<int32_t> inbox_;  // ids of tiles whose file a downloader fetched
    bool started_ = false;
};

// ---------------------------------------------------------------- the renderer's side

// Owns the manager and the free queue of one renderer and installs the frame hooks
// (drawImagery, housekeeping, wantsFrames, viewModeChanged), chaining onto what is there.
class TBackgroundTiles {
public:
    // geo: the line tiles whose tile shaders draw the imagery (may be null: nothing drawn).
    TBackgroundTiles(Renderer& r, TGeoRenderer* geo);
    ~TBackgroundTiles();
    // Overrides for tests (hosts, cache folders, periods); empty fields take the defaults
    // from the paths and servers.dat.
    TTileManagerConfig overrides;
    bool useOverrides = false;

    void Start();
    void Stop();
    bool Running() const { return manager_ != nullptr; }
    TTileManager* Manager() { return manager_.get(); }
    // Frame step 12 (UI thread).
    void DrawImagery();
    // After the frame: release what the free queue holds.
    void Housekeeping();
    bool WantsFrames(int64_t now);
    // 2D ⇄ 3D: StripNodes, Invisible, and interval 1 once the next frame was drawn.
    void ViewModeChanged();
    // Dragging the map: the next pass comes sooner.
    void Dragging();
    TFreeQueue& FreeQueue() { return *freeQueue_; }
    size_t Released() const { return released_; }
    // The colour-adjust program when it is on and compiled, else "TileAlpha".
    gfx::ProgramId TileProgram() const;

private:
    Renderer& r_;
    TGeoRenderer* geo_;
    std::unique_ptr<TTileManager> manager_;
    std::shared_ptr<TFreeQueue> freeQueue_ = std::make_shared<TFreeQueue>();
    size_t released_ = 0;
    int pendingInterval_ = 0;  // handed to the manager after the next frame
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

TBackgroundTiles& InstallBackgroundTiles(Renderer& r, TGeoRenderer* geo);
TBackgroundTiles& MainBackgroundTiles();
// Start-up (when imagery is on) and the imagery switch; program end.
void StartBackgroundTiles();
void StopBackgroundTiles();

}  // namespace nimbrel
