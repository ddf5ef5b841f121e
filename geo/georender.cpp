// The line tiles on the UI thread (tile set, visibility, upload, drawing, fades, rebuilds, tile
// shaders) and the two tile workers.
#include "geo/georender.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "common/dispatcher.h"
#include "common/paths.h"
#include "render/datalayer.h"
#include "render/device_image.h"
#include "render/offscreen.h"
#include "render/hook_chain.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

// Niceness of the tile workers.
constexpr int kWorkerNice = 10;
// Uploads and tile renders of one frame stop after this long (at least one is done per frame).
constexpr std::chrono::milliseconds kFrameWorkBudget{6};

// ---------------- state the workers share with the UI thread ----------------

struct TGeoRenderer::Shared {
    // One tile position as the workers see it: id is the tile's grid id (−1 marks an empty slot
    // that no worker picks) and rect its area. PublishJobs rebuilds a job only when its position
    // holds a different id, so state survives visibility updates.
    struct Job {
        int id = -1;
        TFloatRect rect;
        bool visible = false;
        int state = 0;  // 0 waiting, 1 being built, 2 built
    };
    // Guards every field below except owner, and also each worker's done_ flag.
    std::mutex mu;
    // Equals the UI side's generation_ after each restart; a worker whose own generation differs
    // stops at its next check, and its finished results are dropped.
    uint64_t generation = 0;
    TTileBuildOptions opt;
    std::vector<ShapefileLayerPtr> layers;
    std::vector<Job> jobs;  // by tile position
    // Built tiles waiting for the UI thread; InstallFinishedGeometry swaps the whole vector out
    // under the lock.
    std::vector<TGeoTileGeometry> finished;
    TGeoRenderer* owner = nullptr;  // read and written on the UI thread only
};

// One worker: builds the unbuilt tiles at positions of its parity, visible ones first, and
// scans again after each tile until none is left; then it ends (done). Each has its own
// tessellator, so a worker that was asked to stop can finish its last part while its
// replacement already runs.
class TMapGeoRenderer {
public:
    // even selects the positions the worker scans (0, 2, 4… or 1, 3, 5…); generation is fixed for
    // the worker's whole life.
    TMapGeoRenderer(std::shared_ptr<TGeoRenderer::Shared> shared, bool even, TFloatPoint centre, double fw,
                    uint64_t generation)
        : even(even), centerPt(centre), frameWidth(fw), shared_(std::move(shared)), tess_(even), generation_(generation) {}
    // Destroying a worker blocks until its thread has ended, because Stop joins it.
    ~TMapGeoRenderer() { Stop(); }

    // The thread uses this object, so the object must outlive it; the destructor's Stop ensures
    // that.
    void Resume() { thread_ = std::thread([this] { Execute(); }); }
    // The flag is also passed into BuildTileGeometry, so a tile in progress is abandoned at its
    // next check rather than run to the end.
    void Stop() {
        exitRender.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) thread_.join();
    }
    // The pass is over: no unbuilt tile of its parity was left, or it was stopped.
    bool Finished() const {
        // Read under the same mutex Execute sets it under, so the UI thread sees the final value.
        std::lock_guard<std::mutex> lock(shared_->mu);
        return done_;
    }

    // Relaxed: it only asks for an early end. It is checked before each pick, after each build and
    // inside the build.
    std::atomic<bool> exitRender{false};
    const bool even;
    // Not const: StartWorkers rewrites it on a worker it keeps running instead of replacing.
    TFloatPoint centerPt;
    const double frameWidth;

private:
    void Execute();

    std::shared_ptr<TGeoRenderer::Shared> shared_;
    render::TPolygonTessellatorVB tess_;
    const uint64_t generation_;
    bool done_ = false;  // guarded by shared_->mu
    std::thread thread_;
};

// Copies options and layers once, then loops: pick a waiting job and mark it taken under the lock,
// build it without the lock, publish it under the lock, then post an install to the UI thread.
void TMapGeoRenderer::Execute() {
    // Background work: the UI thread comes first on a busy machine.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), kWorkerNice);
    // With 9 tiles, the even worker owns positions 0, 2, 4, 6 and 8, and the odd one owns 1, 3, 5
    // and 7, so the two never compete for a job.
    const int parity = even ? 0 : 1;
    TGeoRenderer::Shared& s = *shared_;
    // A private copy: later changes to the shared options reach only workers of a new generation.
    TTileBuildOptions opt;
    std::vector<ShapefileLayerPtr> layers;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        opt = s.opt;
        layers = s.layers;
    }
    for (;;) {
        int position = -1, id = -1;
        TFloatRect rect;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            // The stop request and the generation are checked before every pick, so a restart ends
            // this loop after the current tile at most.
            if (exitRender.load(std::memory_order_relaxed) || s.generation != generation_) break;
            // Pass 0 accepts only visible waiting jobs and pass 1 any waiting job. Example:
            // position 0 hidden and position 2 visible, both waiting, gives 2 first.
            for (int pass = 0; pass < 2 && position < 0; ++pass)
                for (size_t p = size_t(parity); p < s.jobs.size(); p += 2) {
                    const auto& j = s.jobs[p];
                    // id < 0 is an empty slot; state 0 means not taken and not built.
                    if (j.id >= 0 && j.state == 0 && (pass == 1 || j.visible)) {
                        position = int(p);
                        break;
                    }
                }
            // Because done_ is set under the lock PublishJobs takes, a worker that
            // StartWorkers(true) still finds unfinished is sure to scan the jobs published before
            // that check.
            if (position < 0) {
                done_ = true;  // decided under the lock that publishes new jobs
                return;
            }
            auto& j = s.jobs[size_t(position)];
            // Taken: this worker's later scans skip it, and PublishJobs keeps the state while the
            // id stays the same.
            j.state = 1;
            id = j.id;
            rect = j.rect;
        }
        // generation and posId let InstallFinishedGeometry match the result to a tile and skip
        // stale ones.
        TGeoTileGeometry g;
        g.generation = generation_;
        g.posId = id;
        // Built outside the lock so the UI thread and the other worker are not held up.
        try {
            BuildTileGeometry(rect, opt, layers, tess_, exitRender, g);
        } catch (...) {
            // The tile keeps what was built before the error.
        }
        // A stopped build is never published; the worker ends.
        if (g.stopped || exitRender.load(std::memory_order_relaxed)) break;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            // A restart happened during the build and cleared jobs and finished, so this result is
            // discarded and the worker ends.
            if (s.generation != generation_) break;
            // The slot now holds another tile (UpdateGeoTiles reused it): the result is dropped,
            // nothing is posted, and the scan starts again.
            if (size_t(position) >= s.jobs.size() || s.jobs[size_t(position)].id != id) continue;  // re-assigned
            // State 2 keeps the tile from being built again while its id stays at this position.
            s.jobs[size_t(position)].state = 2;
            s.finished.push_back(std::move(g));
        }
        // Weak: if the shared state is gone when the UI thread runs the closure, it does nothing;
        // owner is null after the renderer's destructor.
        std::weak_ptr<TGeoRenderer::Shared> weak = shared_;
        Ui().Post([weak] {
            if (auto sp = weak.lock())
                if (sp->owner) sp->owner->InstallFinishedGeometry();
        });
    }
    // Reached after a stop or a generation change, so Finished reports true and ReapRetiredWorkers
    // can drop the worker.
    std::lock_guard<std::mutex> lock(s.mu);
    done_ = true;
}

// ---------------- life cycle ----------------

TGeoRenderer::TGeoRenderer(Renderer& r) : r_(r), shared_(std::make_shared<Shared>()) {
    Ui();  // the dispatcher outlives the workers that post to it
    // Lets closures posted by workers reach this object; cleared in the destructor.
    shared_->owner = this;
    // No neighbourhood yet.
    ids_.fill(-1);
    // The default layer source; it is read at each restart, so a replacement takes effect at the
    // next one.
    layers = [] { return ShapefileLayers().Snapshot(); };
}

// The workers are joined before owner is cleared, so no worker touches this object afterwards, and
// closures already posted find owner null.
TGeoRenderer::~TGeoRenderer() {
    StopWorkers();
    shared_->owner = nullptr;
}

// Must run before RestartGeoRenderer or UpdateGeoTiles do anything, as both return early until
// initialised_ is set. The viewport covers the whole tile texture.
void TGeoRenderer::InitGeoRenderer() {
    if (tiles_.empty()) tiles_.resize(9);
    tileViewport_ = {0, 0, kTileTextureSize, kTileTextureSize, 0, 1};
    lastZPos_ = lastAutoZPos_ = r_.MapCamera.ZPos;
    initialised_ = true;
}

// True while any current or retired worker has not ended its pass.
bool TGeoRenderer::WorkersRunning() const {
    for (const auto& w : workers_)
        if (w && !w->Finished()) return true;
    for (const auto& w : retired_)
        if (!w->Finished()) return true;
    return false;
}

// Every worker is flagged first, so all wind down in parallel; the resets and the clear then join
// them one by one and block the UI thread until all have ended.
void TGeoRenderer::StopWorkers() {
    for (auto& w : workers_)
        if (w) w->exitRender.store(true, std::memory_order_relaxed);
    for (auto& w : retired_) w->exitRender.store(true, std::memory_order_relaxed);
    for (auto& w : workers_) w.reset();  // joins
    retired_.clear();
}

// Takes ownership of a worker that may still be running.
void TGeoRenderer::RetireWorker(std::unique_ptr<TMapGeoRenderer> w) {
    if (!w) return;
    // Asked to stop, it ends after its current part; it is joined once it has (never waited for
    // here, so a worker inside a huge shape does not hold up the UI thread).
    w->exitRender.store(true, std::memory_order_relaxed);
    retired_.push_back(std::move(w));
}

// Only finished workers are destroyed, so the joins in their destructors return at once.
void TGeoRenderer::ReapRetiredWorkers() {
    std::erase_if(retired_, [](const std::unique_ptr<TMapGeoRenderer>& w) { return w->Finished(); });
}

// For each parity, either keeps a running worker (when onlyFinished) or puts a new worker of the
// current generation in its place. A replaced worker is joined if finished, otherwise retired
// without waiting.
void TGeoRenderer::StartWorkers(bool onlyFinished) {
    ReapRetiredWorkers();
    for (int p = 0; p < 2; ++p) {
        auto& w = workers_[size_t(p)];
        // The running worker rescans the job list before ending, so new jobs published under the
        // lock are found without a restart.
        if (onlyFinished && w && !w->Finished()) {
            w->centerPt = centre_;
            continue;  // it scans the job list again before it ends
        }
        if (w && w->Finished())
            w.reset();  // joined at once: its pass is over
        else
            RetireWorker(std::move(w));
        // Position 0 of workers_ is the even worker.
        w = std::make_unique<TMapGeoRenderer>(shared_, p == 0, centre_, grid_.fw, generation_);
        w->Resume();
    }
}

// Lines are projected onto the globe only for direct tiles; textured tiles are drawn flat into
// their texture, which the globe mesh of BuildTileQuad then carries.
TTileBuildOptions TGeoRenderer::BuildOptions() const {
    TTileBuildOptions o;
    o.fw = grid_.fw;
    o.resolutionAdjust = options.resolutionAdjust;
    o.texture = TileTextured();
    o.project = r_.Globe3D && !o.texture;
    o.switches = options.switches;
    return o;
}

// Tiles go through a texture when rasterising is on, or on the globe when both the stencil options
// are set.
bool TGeoRenderer::TileTextured() const {
    return options.rasterize || (r_.Globe3D && options.alwaysRasterizeWithStencil && options.oceanStencil);
}

// Gives every tile position a job; a tile already ready gives a job in state 2, so it is not built
// again.
void TGeoRenderer::PublishJobs() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->jobs.resize(tiles_.size());
    for (size_t p = 0; p < tiles_.size(); ++p) {
        const TGeoTextureTile& t = tiles_[p];
        Shared::Job& j = shared_->jobs[p];
        // Example: slot 3 had id 17 in state 1 and now holds id 42: the job becomes {42, rect,
        // visible, 0}, and the worker building 17 later sees the id mismatch and drops its result.
        if (j.id != t.posId) j = {t.posId, t.rect, t.visible, t.ready ? 2 : 0};
        j.visible = t.visible;
    }
}

// Full rebuild: retire the workers without waiting, bump the generation, make a new grid and tile
// set, reset the shared state, then start new workers.
void TGeoRenderer::RestartGeoRenderer() {
    if (!initialised_) return;
    ++restarts_;
    zoomChanged_ = false;
    lastZPos_ = r_.MapCamera.ZPos;
    // DrawGeoTiles restarts when the panel size differs from these.
    builtForWidth_ = r_.ViewportWidth();
    builtForHeight_ = r_.ViewportHeight();
    for (auto& w : workers_) RetireWorker(std::move(w));
    // Bumped before the shared state is reset, so results of the old workers are rejected both by
    // the workers and by InstallFinishedGeometry.
    ++generation_;
    centre_ = r_.ViewCenter();
    const double td = TileDegrees(r_);
    // Tile size comes from the view's degrees times kTileFrameFactor; when TileDegrees is not
    // positive, 10 is used, so the grid is kTileFrameFactor·10.
    grid_ = MakeTileGrid(kTileFrameFactor * (td > 0 ? td : 10));
    // Entries of −1 make no tile, so tiles_ may end up shorter than ids_.
    ids_ = TileNeighbourhood(grid_, centre_);
    // Queues the old tiles' device objects before the tiles are dropped.
    for (TGeoTextureTile& t : tiles_) ReleaseTile(t);
    tiles_.clear();
    for (int id : ids_)
        if (id >= 0) {
            tiles_.emplace_back();
            InitTile(tiles_.size() - 1, id);
        }
    UpdateTileVisibility();
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->generation = generation_;
        shared_->opt = BuildOptions();
        shared_->layers = layers ? layers() : std::vector<ShapefileLayerPtr>{};
        // Cleared so PublishJobs creates every job fresh; new tiles are not ready, so all start in
        // state 0.
        shared_->jobs.clear();
        shared_->finished.clear();
    }
    PublishJobs();
    // With lines off, the tiles exist but nothing builds them.
    if (!linesOff_) StartWorkers(false);
    r_.RequestRedraw();
}

// On a pan, keeps the grid and reuses the slots of tiles that left the neighbourhood, so tiles
// still in view keep their built contents.
void TGeoRenderer::UpdateGeoTiles() {
    if (!initialised_ || tiles_.empty() || linesOff_) return;
    const TFloatPoint c = r_.ViewCenter();
    // Exact comparison: any change of centre updates the neighbourhood.
    if (c.X == centre_.X && c.Y == centre_.Y) return;
    centre_ = c;
    const auto next = TileNeighbourhood(grid_, c);
    std::vector<int> added;
    for (int id : next)
        if (id >= 0 && std::find(ids_.begin(), ids_.end(), id) == ids_.end()) added.push_back(id);
    // Each new id takes the first slot that is empty or holds an id outside the new neighbourhood;
    // if none, a slot is appended. Example: a move of one column east lets the three new tiles
    // take the slots of the three that left in the west.
    for (int id : added) {
        size_t pos = tiles_.size();
        for (size_t p = 0; p < tiles_.size(); ++p) {
            const int old = tiles_[p].posId;
            if (old < 0 || std::find(next.begin(), next.end(), old) == next.end()) {
                pos = p;
                break;
            }
        }
        if (pos == tiles_.size()) tiles_.emplace_back();
        // The old tile's device objects are queued for release before InitTile overwrites the
        // whole tile.
        ReleaseTile(tiles_[pos]);
        InitTile(pos, id);
    }
    ids_ = next;
    UpdateTileVisibility();
    // Only new tiles need work; the jobs were already published by UpdateTileVisibility, and
    // running workers are kept to pick them up.
    if (!added.empty() && !linesOff_) StartWorkers(true);
    r_.RequestRedraw();
}

// The tile starts as visible; UpdateTileVisibility settles the real value right after.
void TGeoRenderer::InitTile(size_t position, int id) {
    TGeoTextureTile& t = tiles_[position];
    t = TGeoTextureTile{};
    t.posId = id;
    t.visible = true;
    t.texture = TileTextured();
    t.rect = TileRect(grid_, id);
    t.renderTime = r_.clock();
    BuildTileQuad(t);
}

// The quad spans the tile's area with texture coordinates 0 to 1.
void TGeoRenderer::BuildTileQuad(TGeoTextureTile& t) {
    const TFloatRect& q = t.rect;
    const uint32_t white = 0xFFFFFFFF;
    TTextureVertex corners[4] = {{float(q.Left), float(q.Top), 0, white, 0, 0},
                                 {float(q.Right), float(q.Top), 0, white, 1, 0},
                                 {float(q.Left), float(q.Bottom), 0, white, 0, 1},
                                 {float(q.Right), float(q.Bottom), 0, white, 1, 1}};
    if (r_.Globe3D) {
        // Mesh step 3°, finer for small tiles: the image's lines then stay within a fraction of
        // a pixel of the sphere.
        t.patch = BuildGlobeMesh(r_, corners, std::min(3.0, grid_.fw / 12));
        // vbC is the mesh's byte size, and ivbC the vertex count's square root, so a 100-vertex
        // mesh gives 10.
        t.vbC = int(t.patch.size() * sizeof(TTextureVertex));
        t.ivbC = int(std::lround(std::sqrt(double(t.patch.size()))));
    } else {
        t.patch.assign(corners, corners + 4);
        // −1 marks the flat quad, drawn as a two-triangle strip without an index buffer.
        t.vbC = -1;
        t.ivbC = 0;
    }
    // The quad or mesh is uploaded by UploadTileGeometry, and only once the tile texture has been
    // rendered.
    t.patchPending = true;
}

// Queues the device objects and forgets their ids; posId, rect and patch are left as they are.
void TGeoRenderer::ReleaseTile(TGeoTextureTile& t) {
    // Device objects go when the next frame's housekeeping runs (its context is current then).
    for (gfx::BufferId b : {t.vb, t.ivb, t.lineVb})
        if (b) releaseBuffers_.push_back(b);
    if (t.tex) releaseTextures_.push_back(t.tex);
    for (auto& s : t.shpArr)
        for (gfx::BufferId b : {s.vb, s.ivb1, s.ivb2})
            if (b) releaseBuffers_.push_back(b);
    DropTileContents(t);
}

// Forgets ids and built geometry only; nothing is released here.
void TGeoRenderer::DropTileContents(TGeoTextureTile& t) {
    t.vb = t.ivb = t.lineVb = 0;
    t.tex = 0;
    t.shpArr.clear();
    t.vArr.clear();
    t.vIdxArr.clear();
    t.ready = t.rendered = false;
}

// Frees every tile's device objects and geometry while keeping each tile's id and area.
void TGeoRenderer::ReleaseGeoTiles() {
    for (TGeoTextureTile& t : tiles_) {
        const int id = t.posId;
        const TFloatRect rect = t.rect;
        ReleaseTile(t);
        t.posId = id;
        t.rect = rect;
    }
}

// Without a device, both lists are kept for a later frame.
void TGeoRenderer::FlushReleases() {
    gfx::Device* d = r_.Device();
    if (!d) return;
    for (gfx::BufferId b : releaseBuffers_) d->ReleaseBuffer(b);
    for (gfx::TextureId t : releaseTextures_) d->ReleaseTexture(t);
    releaseBuffers_.clear();
    releaseTextures_.clear();
}

// Tiles lose their contents but keep their ids; the next createDeviceResources hook restarts the
// renderer.
void TGeoRenderer::ForgetDeviceObjects() {
    // The device is gone or frees every object itself: only the ids are dropped.
    releaseBuffers_.clear();
    releaseTextures_.clear();
    for (TGeoTextureTile& t : tiles_) DropTileContents(t);
    lineTex_ = 0;
    lineTexSmoothness_ = -1;
    progAlpha_ = progAlphaColor_ = progColorAdjust_ = progBlur_ = 0;
}

// Off stops and joins the workers at once and frees the tiles; on rebuilds everything through a
// restart.
void TGeoRenderer::SetLinesEnabled(bool on) {
    if (!on) {
        linesOff_ = true;
        StopWorkers();
        ReleaseGeoTiles();
        r_.GeoLinesEnabled = false;
    } else {
        linesOff_ = false;
        r_.GeoLinesEnabled = true;
        RestartGeoRenderer();
    }
}

// The texture flag of every tile and the build options change, so a full restart is needed.
void TGeoRenderer::ToggleRasterize() {
    options.rasterize = !options.rasterize;
    RestartGeoRenderer();
}

// Afterwards RestartGeoRenderer and UpdateGeoTiles do nothing until InitGeoRenderer runs again;
// the line texture is released at the next flush.
void TGeoRenderer::StopGeoRenderer() {
    StopWorkers();
    for (TGeoTextureTile& t : tiles_) ReleaseTile(t);
    tiles_.clear();
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->jobs.clear();
        shared_->finished.clear();
        shared_->layers.clear();
    }
    if (lineTex_) releaseTextures_.push_back(lineTex_);
    lineTex_ = 0;
    lineTexSmoothness_ = -1;
    initialised_ = false;
}

// ---------------- installing what the workers built ----------------

void TGeoRenderer::InstallFinishedGeometry() {
    // Takes all results under the lock and installs them without it, so workers are not blocked
    // meanwhile.
    std::vector<TGeoTileGeometry> done;
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        done.swap(shared_->finished);
    }
    if (done.empty()) return;
    const int64_t now = r_.clock();
    bool any = false;
    for (TGeoTileGeometry& g : done) {
        // Results of an older generation or of a stopped build are dropped.
        if (g.generation != generation_ || g.stopped) continue;
        for (TGeoTextureTile& t : tiles_) {
            // Matched by id; a tile that is already ready keeps what it has.
            if (t.posId != g.posId || t.ready) continue;
            t.vArr = std::move(g.vArr);
            t.vIdxArr = std::move(g.vIdxArr);
            t.shpArr = std::move(g.shpArr);
            t.ready = true;
            t.renderTime = now;
            // Records which threads built the installed tiles (read through BuilderThreads).
            builders_.insert(g.builtOn);
            any = true;
            break;
        }
    }
    if (any) r_.RequestRedraw();
}

size_t TGeoRenderer::PendingResults() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->finished.size();
}

std::set<std::thread::id> TGeoRenderer::BuilderThreads() const { return builders_; }

// ---------------- visibility ----------------

double TGeoRenderer::WrapOffset(const TFloatRect& rect) const {
    // The multiple of 360 that brings the tile centre nearest the camera: camera X 350 and tile
    // centre −10 give round(360/360)·360 = +360.
    if (r_.Globe3D) return 0;
    const double cx = (rect.Left + rect.Right) / 2;
    return std::round((r_.MapCamera.X - cx) / 360) * 360;
}

// Returns the base offset and any of the copies up to ±1080 that overlap the view. Example: tile
// [−10, 10] at centre 0 with view [−400, 400] gives 0, −360 and +360, since [350, 370] and [−370,
// −350] both touch the view.
std::vector<double> TileWrapCopies(double left, double right, double centreX, double viewLeft, double viewRight) {
    const double base = std::round((centreX - (left + right) / 2) / 360) * 360;
    std::vector<double> out{base};
    // Written as a negation so NaN bounds also fall back to one copy.
    if (!(viewRight - viewLeft < 5 * 360)) return out;  // not finite or absurdly wide: the one copy
    for (int k = 1; k <= 3; ++k)
        for (int sign : {-1, 1}) {
            const double off = base + sign * k * 360.0;
            if (right + off >= viewLeft && left + off <= viewRight) out.push_back(off);
        }
    return out;
}

// The corners' X order is not relied on, hence min and max.
std::vector<double> TGeoRenderer::WrapCopies(const TFloatRect& rect) const {
    if (r_.Globe3D) return {0.0};
    const double a = r_.MapScale.topLeft.X, b = r_.MapScale.bottomRight.X;
    return TileWrapCopies(rect.Left, rect.Right, r_.MapCamera.X, std::min(a, b), std::max(a, b));
}

// Tests the centre and four corners projected to the screen; on the globe, points with a projected
// depth of 1 or more do not count. A tile larger than the screen can fail this, which the screen
// samples of UpdateTileVisibility cover.
bool TGeoRenderer::GeoRectInView(const TFloatRect& rect) const {
    const double w = r_.ViewportWidth(), h = r_.ViewportHeight();
    const double off = WrapOffset(rect);
    const double pts[5][2] = {{(rect.Left + rect.Right) / 2, (rect.Top + rect.Bottom) / 2},
                              {rect.Left, rect.Top},
                              {rect.Right, rect.Top},
                              {rect.Left, rect.Bottom},
                              {rect.Right, rect.Bottom}};
    for (const auto& p : pts) {
        // GeoToScene takes latitude first, then the wrapped longitude.
        const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(p[1], p[0] + off));
        if (r_.Globe3D && s.z >= 1) continue;
        if (s.x >= 0 && s.x <= w && s.y >= 0 && s.y <= h) return true;
    }
    return false;
}

void TGeoRenderer::UpdateTileVisibility() {
    const int w = r_.ViewportWidth(), h = r_.ViewportHeight();
    // The geographic points under the panel's corners and edge midpoints.
    std::vector<TFloatPoint> samples;
    // Eight samples: the panel's corners and edge midpoints; the centre is skipped, and on the
    // globe a sample whose ray misses the globe is dropped.
    const double sx[3] = {0, w / 2.0, double(w)}, sy[3] = {0, h / 2.0, double(h)};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (i == 1 && j == 1) continue;
            TFloatPoint g;
            if (r_.Globe3D) {
                if (!r_.ScreenRayToGlobe(sx[i], sy[j], &g)) continue;
            } else {
                // On the flat map, screen to geographic is linear through MapScale about the
                // camera.
                g.X = (sx[i] - w / 2.0) * r_.MapScale.x + r_.MapCamera.X;
                g.Y = (sy[j] - h / 2.0) * r_.MapScale.y + r_.MapCamera.Y;
            }
            samples.push_back(g);
        }
    const int64_t now = r_.clock();
    for (TGeoTextureTile& t : tiles_) {
        if (t.posId < 0) {
            t.visible = false;
            continue;
        }
        bool v = GeoRectInView(t.rect);
        for (size_t k = 0; !v && k < samples.size(); ++k) {
            double lon = samples[k].X;
            const double lat = samples[k].Y;
            // Moves the sample into the tile's 360° range: sample 370 against tile centre 5 gives
            // round(365/360) = 1, so 10.
            lon -= std::round((lon - (t.rect.Left + t.rect.Right) / 2) / 360) * 360;
            v = lon >= t.rect.Left && lon <= t.rect.Right && lat >= t.rect.Bottom && lat <= t.rect.Top;
        }
        // A tile that comes into view starts its fade-in from now.
        if (v && !t.visible) t.renderTime = now;
        t.visible = v;
    }
    // Workers see the new visibility and build visible tiles first.
    PublishJobs();
}

// ---------------- drawing ----------------

std::string TGeoRenderer::LineTextureFile(int smoothness) {
    // Out-of-range values are clamped: −3 gives "line_smooth1.png", 5 gives "line_smooth3.png".
    return "line_smooth" + std::to_string(std::clamp(smoothness, 0, 2) + 1) + ".png";
}

void TGeoRenderer::LoadLineTexture() {
    gfx::Device* d = r_.Device();
    if (!d) return;
    const int want = std::clamp(options.lineSmoothness, 0, 2);
    // Reloaded only when the smoothness changed.
    if (lineTex_ && lineTexSmoothness_ == want) return;
    if (lineTex_) d->ReleaseTexture(lineTex_);
    lineTex_ = gfx::LoadTextureFromFile(*d, ProgramDir() + LineTextureFile(want));
    if (!lineTex_) {
        // No texture file: the lines are drawn solid.
        const uint32_t white = 0xFFFFFFFF;
        lineTex_ = d->CreateTexture(1, 1, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed, &white);
    }
    lineTexSmoothness_ = want;
}

// Fading off gives 1; a textured tile being drawn into its texture gets 1 so the texture holds
// full colour. A zoom fade below 1 wins; otherwise alpha rises from 0 to 1 over 300 ms from
// renderTime, so 150 ms gives 0.5.
float TGeoRenderer::TileFade(const TGeoTextureTile& tile, float alpha) const {
    if (!options.fadeIn) return 1;
    if (tile.texture && !tile.rendered && tile.tex) return 1;
    if (alpha < 1) return alpha;
    const double f = double(r_.clock() - tile.renderTime) / 300.0;
    return float(std::clamp(f, 0.0, 1.0));
}

// The first change of zoom since the last restart starts the clock. Alpha then stays 1 up to 699
// ms and falls as 1.2 − (t − 700)/250: 800 ms gives 0.8 and 1000 ms gives 0; it stays there until
// a restart clears zoomChanged_.
float TGeoRenderer::ZoomFadeAlpha(int64_t now) {
    if (!zoomChanged_ && r_.MapCamera.ZPos != lastZPos_) {
        zoomChanged_ = true;
        zoomTime_ = now;
    }
    if (!options.fadeIn || !zoomChanged_) return 1;
    const int64_t t = now - zoomTime_;
    const double a = t <= 699 ? 1.0 : 1.2 - double(t - 700) / 250.0;
    return float(std::clamp(a, 0.0, 1.0));
}

void TGeoRenderer::UploadTileGeometry(TGeoTextureTile& t) {
    gfx::Device* d = r_.Device();
    if (!d) return;
    // Textured tiles keep their lines in lineVb because vb holds their quad.
    gfx::BufferId& lines = t.texture ? t.lineVb : t.vb;
    if (t.vArr.size() > 3) {
        if (lines) d->ReleaseBuffer(lines);
        lines = d->CreateVertexBuffer(t.vArr.size() * sizeof(TTextureVertex), false, t.vArr.data());
        t.vArr.clear();
        t.vArr.shrink_to_fit();
    } else {
        t.vArr.clear();  // too short for a strip
    }
    // Each polygon shape is uploaded once; its CPU copies are then freed.
    for (auto& s : t.shpArr)
        if (!s.vbData.empty() && !s.vb) {
            s.CreateDeviceObjects(*d);
            s.vbData = {};
            s.ivb1Data = {};
            s.ivb2Data = {};
        }
    // The quad or mesh goes up only after the tile texture exists and was rendered into.
    if (t.texture && t.patchPending && t.rendered && t.tex) {
        if (t.vb) d->ReleaseBuffer(t.vb);
        if (t.ivb) d->ReleaseBuffer(t.ivb);
        t.ivb = 0;
        t.vb = d->CreateVertexBuffer(t.patch.size() * sizeof(TTextureVertex), false, t.patch.data());
        if (t.vbC >= 0) t.ivb = BuildGridIndexBuffer(*d, t.ivbC);
        t.patchPending = false;
    }
}

// vIdxArr entries with poly ≥ 1 draw shape poly−1; other entries end a strip that began at the
// previous entry's idx. Example: start 10 and idx 16 draw 6 vertices from vertex 10 as 4
// triangles.
void TGeoRenderer::DrawGeoTile(TGeoTextureTile& t, float alpha) {
    gfx::Device& d = *r_.Device();
    const float a = TileFade(t, alpha);
    auto lineState = [&] {
        d.SetTexture(0, lineTex_);
        d.SetProgram(progAlpha_);
        d.SetFloat("alphaC", a);
    };
    lineState();
    if (!t.ready) return;
    const gfx::BufferId lines = t.texture ? t.lineVb : t.vb;
    int start = 0;
    bool afterPoly = false;
    for (const TGeoTileIndexBuffer& c : t.vIdxArr) {
        if (c.poly >= 1) {
            const size_t k = size_t(c.poly - 1);
            if (k < t.shpArr.size() && t.shpArr[k].vb) {
                d.SetTexture(0, 0);
                d.SetProgram(progAlphaColor_);
                d.SetFloat("alphaC", a);
                t.shpArr[k].Draw(d);
                afterPoly = true;
            }
        } else if (lines) {
            // A polygon changed texture and program; the line state is restored before the next
            // strip.
            if (afterPoly) {
                lineState();
                afterPoly = false;
            }
            const int n = c.idx - start;
            if (n > 2) d.Draw(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, lines, uint32_t(start), uint32_t(n - 2));
        }
        // Advanced after polygon entries too, so a strip always starts at the preceding entry's
        // idx.
        start = c.idx;
    }
    d.SetProgram(0);
}

// Draws a textured tile's geometry once into its own texture, then frees the geometry; a tile with
// nothing to draw gets no texture and no quad.
void TGeoRenderer::RenderTileTexture(TGeoTextureTile& t) {
    gfx::Device& d = *r_.Device();
    d.SetAlphaBlend(true);
    bool anything = t.vArr.size() > 3 || t.lineVb;
    for (const auto& s : t.shpArr) anything = anything || !s.vbData.empty() || s.vb;
    if (!anything) {
        for (gfx::BufferId* b : {&t.vb, &t.ivb})
            if (*b) d.ReleaseBuffer(*b);
        t.vb = t.ivb = 0;
        t.patchPending = false;
    } else {
        if (!t.tex) t.tex = d.CreateTexture(kTileTextureSize, kTileTextureSize, gfx::TextureFormat::BGRA8, gfx::TextureUsage::RenderTarget);
        const gfx::TextureId previous = d.GetRenderTarget();
        if (t.tex && d.SetRenderTarget(t.tex)) {
            // Maps the tile's area onto the whole texture, with Top at the upper edge.
            d.SetTransform(gfx::TransformKind::Projection,
                           gfx::MatrixOrthoOffCenterRH(t.rect.Left, t.rect.Right, t.rect.Bottom, t.rect.Top, -1, 10));
            d.SetTransform(gfx::TransformKind::View, gfx::MatrixIdentity());
            d.SetTransform(gfx::TransformKind::World, gfx::MatrixIdentity());
            d.SetDepthClamp(true);
            d.SetViewport(tileViewport_);
            d.Clear(0x00000000);
            d.BeginScene();
            UploadTileGeometry(t);
            r_.SetSamplerFilter(0, false, gfx::Filter::Linear);
            r_.SetSamplerFilter(0, true, gfx::Filter::Linear);
            // Alpha 1: TileFade gives full opacity while the texture is being drawn.
            DrawGeoTile(t, 1);
            d.EndScene();
            d.SetRenderTarget(previous);
            // The geometry lives on in the texture only.
            if (t.lineVb) d.ReleaseBuffer(t.lineVb);
            t.lineVb = 0;
            for (auto& s : t.shpArr) s.ReleaseDeviceObjects(d);
            t.shpArr.clear();
            // Sets patchPending, so the quad or mesh is uploaded at the next UploadTileGeometry.
            BuildTileQuad(t);
        }
        // The main camera and viewport are restored whether or not the render target could be set.
        r_.SetupCamera(false);
        d.SetViewport(r_.CurrentViewport());
    }
    t.renderTime = r_.clock();
    t.rendered = true;
}

// Installs results, flushes releases and uploads within the budget, then draws each visible ready
// tile once per wrap copy, and finally checks for a resize or a settled zoom that needs a rebuild.
void TGeoRenderer::DrawGeoTiles() {
    gfx::Device* dev = r_.Device();
    if (!dev || !initialised_) return;
    gfx::Device& d = *dev;
    const int64_t now = r_.clock();
    const float a = ZoomFadeAlpha(now);
    InstallFinishedGeometry();
    FlushReleases();
    LoadLineTexture();
    d.SetAlphaBlend(true);
    d.SetTexture(0, lineTex_);
    r_.SetSamplerFilter(0, false, gfx::Filter::Linear);
    r_.SetSamplerFilter(0, true, gfx::Filter::Linear);
    // Line strips of direct tiles go up within the frame's budget (at least one per frame); a
    // tile left for the next frame fades in from its upload.
    const auto start = std::chrono::steady_clock::now();
    for (TGeoTextureTile& t : tiles_) {
        if (!t.ready || !t.visible || t.vArr.empty() || t.texture) continue;
        if (std::chrono::steady_clock::now() - start > kFrameWorkBudget) break;
        UploadTileGeometry(t);
        t.renderTime = now;
    }
    for (TGeoTextureTile& t : tiles_) {
        if (!t.ready || !t.visible) continue;
        // A direct tile that still holds its vertex array missed this frame's upload budget and is
        // skipped.
        if (!t.texture && !t.vArr.empty()) continue;  // not uploaded yet
        UploadTileGeometry(t);
        for (double off : WrapCopies(t.rect)) {
            d.SetTransform(gfx::TransformKind::World,
                           off == 0 ? r_.World() : gfx::MatrixTranslation(off, 0, 0) * r_.World());
            if (t.texture) {
                if (!t.rendered || !t.vb) continue;
                float ta = a;
                // Textured tiles fade in from their render time unless a zoom fade is running.
                if (options.fadeIn && !zoomChanged_) ta = float(std::clamp(double(now - t.renderTime) / 300.0, 0.0, 1.0));
                d.SetTexture(0, t.tex);
                d.SetProgram(progAlpha_);
                d.SetFloat("alphaC", ta);
                // The flat quad is a strip; a globe mesh needs its index buffer.
                if (t.vbC < 0)
                    d.Draw(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, t.vb, 0, 2);
                else if (t.ivb)
                    d.DrawIndexed(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Texture, t.vb, t.ivb, 0,
                                  uint32_t(2 * t.ivbC * (t.ivbC - 1)));
            } else {
                bool anything = t.vb != 0;
                for (const auto& sh : t.shpArr) anything = anything || sh.vb;
                if (anything) DrawGeoTile(t, a);
            }
        }
    }
    d.SetTransform(gfx::TransformKind::World, r_.World());
    d.SetProgram(0);
    d.SetTexture(0, 0);
    // A resized drawing panel gets a new tile set.
    if ((r_.ViewportWidth() != builtForWidth_ || r_.ViewportHeight() != builtForHeight_) &&
        !(mappingPending && mappingPending())) {
        RestartGeoRenderer();
        return;
    }
    // Automatic rebuild at the new resolution a while after the zoom settled.
    if (zoomChanged_ && r_.FlyStartTick == -1 && now - zoomTime_ > 950 && r_.MapCamera.ZPos != lastAutoZPos_ &&
        now - lastAutoTime_ > 250 && !(mappingPending && mappingPending())) {
        lastAutoTime_ = now;
        lastAutoZPos_ = r_.MapCamera.ZPos;
        RestartGeoRenderer();
    }
}

void TGeoRenderer::Housekeeping() {
    // Reaping first lets finished retired workers be joined without waiting.
    ReapRetiredWorkers();
    InstallFinishedGeometry();
    FlushReleases();
    if (!r_.Device() || !initialised_) return;
    // Visible tiles first; after the frame's budget the rest waits for the next frames (which
    // the pending tiles ask for), so rendering a new set never holds the UI thread for long.
    const auto start = std::chrono::steady_clock::now();
    // Pass 0 renders only visible textured tiles and pass 1 the rest; when the budget runs out,
    // the remaining tiles wait for later frames.
    for (int pass = 0; pass < 2; ++pass)
        for (TGeoTextureTile& t : tiles_) {
            if (!t.texture || !t.ready || t.rendered || (pass == 0 && !t.visible)) continue;
            if (std::chrono::steady_clock::now() - start > kFrameWorkBudget) return;
            RenderTileTexture(t);
        }
}

// Frames are wanted while the zoom fade or rebuild is pending, results wait, textures are
// unrendered, direct tiles are not uploaded, or a visible tile is fading in.
bool TGeoRenderer::WantsFrames(int64_t now) {
    if (!initialised_ || linesOff_) return false;
    if (zoomChanged_) return true;  // fading out, or waiting for the rebuild
    {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (!shared_->finished.empty()) return true;
    }
    for (const TGeoTextureTile& t : tiles_) {
        if (!t.ready || t.posId < 0) continue;
        if (t.texture && !t.rendered) return true;
        if (!t.texture && t.visible && !t.vArr.empty()) return true;
        if (options.fadeIn && t.visible && now - t.renderTime < 300) return true;
    }
    return false;
}

// ---------------- tile shaders ----------------

void TGeoRenderer::ReleaseShaders() {
    // Without a device the ids are only cleared.
    if (gfx::Device* d = r_.Device())
        for (gfx::ProgramId p : {progAlpha_, progAlphaColor_, progColorAdjust_, progBlur_})
            if (p) d->ReleaseProgram(p);
    progAlpha_ = progAlphaColor_ = progColorAdjust_ = progBlur_ = 0;
}

// All four programs are tried even after a failure; a failed one stays 0, and the result is false
// if any failed.
bool TGeoRenderer::CompileTileShaders() {
    gfx::Device* d = r_.Device();
    if (!d) return false;
    ReleaseShaders();
    const std::string dir = ShaderDirectory();
    bool ok = true;
    auto compile = [&](const char* file, gfx::ProgramId& out) {
        std::string errors;
        out = d->CreateProgramFromFile(dir + file, {}, &errors);
        if (out) return;
        ok = false;
        const std::string text = std::string(file) + ":\n" + errors;
        if (shaderError)
            shaderError(text);
        else
            std::fprintf(stderr, "%s\n", text.c_str());
    };
    compile("TileAlpha.glsl", progAlpha_);
    compile("TileAlphaColor.glsl", progAlphaColor_);
    compile("TileColorAdjust.glsl", progColorAdjust_);
    compile("Blur.glsl", progBlur_);
    return ok;
}

// The values are stored on the program, which is then unbound again.
void TGeoRenderer::SetTileColorAdjustConstants(float brightness, float contrast, float saturation, float hue) {
    gfx::Device* d = r_.Device();
    if (!d || !progColorAdjust_) return;
    d->SetProgram(progColorAdjust_);
    d->SetFloat("sBrightness", brightness);
    d->SetFloat("sContrast", contrast);
    d->SetFloat("sSaturation", saturation);
    d->SetFloat("sHue", hue);
    d->SetFloat("alphaC", 1);
    d->SetProgram(0);
}

// ---------------- hooks ----------------

TGeoRenderer& InstallGeoRenderer(Renderer& r) {
    // One per renderer, kept for the life of the process (the hooks refer to it).
    static std::map<Renderer*, std::unique_ptr<TGeoRenderer>> all;
    // One slot per renderer.
    auto& slot = all[&r];
    slot = std::make_unique<TGeoRenderer>(r);
    TGeoRenderer* g = slot.get();
    RenderHooks& h = r.hooks;
    // Chain keeps what the hook held before, while drawGeoLines is replaced outright.
    Chain(h.initGeoRenderer, [g] { g->InitGeoRenderer(); });
    h.drawGeoLines = [g] { g->DrawGeoTiles(); };
    Chain(h.housekeeping, [g] { g->Housekeeping(); });
    Chain(h.viewModeChanged, [g](bool) { g->RestartGeoRenderer(); });
    Chain(h.compileShaders, [g] { g->CompileTileShaders(); });
    // After a lost device nothing of the tiles survived: rebuild them.
    Chain(h.createDeviceResources, [g](bool firstTime) {
        // firstTime false means the device was recreated, and the tiles and their device objects
        // must be rebuilt.
        if (!firstTime) g->RestartGeoRenderer();
    });
    Chain(h.releaseDeviceResources, [g] { g->ForgetDeviceObjects(); });
    // The tiles' need for frames is combined with the hook's earlier handler.
    ChainWantsFrames(h.wantsFrames, [g](int64_t now) { return g->WantsFrames(now); });
    return *g;
}

TGeoRenderer& MainGeoRenderer() {
    // Installed on the first call only; later calls return the same object.
    static TGeoRenderer& g = InstallGeoRenderer(MainRenderer());
    return g;
}

}  // namespace nimbrel
