#include "geo/background.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "common/clock.h"
#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"
#include "geo/georender.h"
#include "net/download.h"
#include "net/transfer.h"
#include "render/datalayer.h"
#include "render/hook_chain.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {

const TViewSnapshot& GlobeFrame() {
    static const TViewSnapshot g = [] {
        TViewSnapshot s;
        s.Globe3D = true;
        return s;
    }();
    return g;
}

std::string Fixed3(double v) { return FormatFixed(v, 3); }

// Copies through a temporary file and a rename, so the cache never holds half a file.
bool CopyFileAtomic(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    ForceDirectories(ExtractFileDir(to));
    const std::string temp = UniqueTempName(to);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << in.rdbuf();
        if (!out.good()) {
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), to.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- names and requests

TTileSource TileSourceOf(double w) {
    if (RoundHalfEven(w) >= 2) return TTileSource::BlueMarble;
    if (w < 1) return TTileSource::NAIP;
    return TTileSource::WELD;
}

std::string TileRelativeName(double x, double y, double w) {
    const char* folder = w > 1 ? "Jun/" : (w == 1 ? "WELD/" : "NAIP/");
    return std::string(folder) + "X" + Fixed3(x) + "Y" + Fixed3(y) + "W" + Fixed3(w) + ".jpg";
}

std::string TileRequestURL(const TTileServers& s, double x, double y, double w) {
    const double W = 180 - x, E = 180 - x + w, N = y - 90, S = y - 90 - w;
    const std::string base = s.scheme + "://";
    switch (TileSourceOf(w)) {
    case TTileSource::BlueMarble:
        return base + s.blueMarble + "/gis/bmng/" + std::to_string(RoundHalfEven(W)) + "_" +
               std::to_string(RoundHalfEven(S)) + "_" + std::to_string(RoundHalfEven(E)) + "_" +
               std::to_string(RoundHalfEven(N)) + ".jpg";
    case TTileSource::WELD:
        return base + s.weld +
               "/cgi-bin/mapserv?&width=512&SERVICE=WMS&REQUEST=GetMap&STYLES=&TRANSPARENT=true&height=512"
               "&VERSION=1.1.1&FORMAT=image/jpeg&map=/sdat/config/mapfile//111112/111112_1_wms.map"
               "&LAYERS=111112_1_band1&originator=SDAT2&SRS=EPSG:4326&bbox=" +
               Fixed3(W) + "," + Fixed3(S) + "," + Fixed3(E) + "," + Fixed3(N);
    case TTileSource::NAIP:
        // WMS 1.3.0 with EPSG:4326 takes latitude first.
        return base + s.naip +
               "/arcgis/services/Orthoimagery/USGS_EROS_Ortho_NAIP/ImageServer/WMSServer?request=GetMap"
               "&version=1.3.0&service=wms&layers=0&CRS=EPSG:4326&format=image/jpeg&styles=default"
               "&width=512&height=512&bbox=" +
               Fixed3(S) + "," + Fixed3(W) + "," + Fixed3(N) + "," + Fixed3(E);
    }
    return {};
}

std::string TileUserAgent(double w) { return TileSourceOf(w) == TTileSource::BlueMarble ? "RADezaz 2.16" : ""; }

bool TileImageAcceptable(const std::string& path, double w, const std::string& contentType, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    std::string type = LowerCase(Trim(contentType.substr(0, contentType.find(';'))));
    if (type != "image/jpeg") return fail("content type " + (contentType.empty() ? std::string("(none)") : contentType));
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return fail("missing");
    const std::streamoff size = in.tellg();
    if (size < 4) return fail("too short");
    unsigned char head[2], tail[2];
    in.seekg(0);
    in.read(reinterpret_cast<char*>(head), 2);
    in.seekg(size - 2);
    in.read(reinterpret_cast<char*>(tail), 2);
    if (head[0] != 0xFF || head[1] != 0xD8) return fail("not a JPEG");
    if (tail[0] != 0xFF || tail[1] != 0xD9) return fail("JPEG cut short");
    QImage img;
    if (!img.load(QString::fromStdString(path), "JPEG")) return fail("JPEG does not decode");
    const int side = w <= 1 ? 512 : 480;
    if (img.width() != side || img.height() != side)
        return fail("image " + std::to_string(img.width()) + "x" + std::to_string(img.height()));
    return true;
}

double TileFractionU(double x, double w) { return std::min(x, w) / w; }
double TileFractionV(double y, double w) { return std::min(y, w) / w; }

bool TileInNaipArea(const TFloatRect& fr) {
    return fr.Right >= kNaipWest && fr.Left <= kNaipEast && fr.Top >= kNaipSouth && fr.Bottom <= kNaipNorth;
}

double DetailThreshold(double w) {
    if (w > 64) return 0;
    if (w > 4) return 0.55;
    if (w == 1) return 0.31;
    return 0.5;
}

TFloatRect TileDataRect(double x, double y, double w) {
    TFloatRect r;
    r.Left = 180 - x;
    r.Right = r.Left + w * TileFractionU(x, w);
    r.Bottom = y - 90;
    r.Top = r.Bottom - w * TileFractionV(y, w);
    return r;
}

// ---------------------------------------------------------------- the tile

TQuadTile::TQuadTile(float x, float y, float w, bool ls_, bool original_, int32_t& idcount) {
    ls = ls_;
    original = original_;
    id = idcount++;
    cx = x;
    cy = y;
    cw = w;
    u = float(TileFractionU(x, w));
    v = float(TileFractionV(y, w));
    TILE_SIZE = w <= 1 ? 512 : 480;
    if (x > 0 && y > 0) {
        fr = TileDataRect(x, y, w);
        const TViewSnapshot& g = GlobeFrame();
        fr3d = {g.GeoToScene(fr.Top, fr.Left), g.GeoToScene(fr.Top, fr.Right), g.GeoToScene(fr.Bottom, fr.Left),
                g.GeoToScene(fr.Bottom, fr.Right)};
        if (original && w > 2) {
            const float h = w / 2;
            subTile[0] = std::make_unique<TQuadTile>(x, y, h, h < 2, true, idcount);
            subTile[1] = std::make_unique<TQuadTile>(x - h, y, h, h < 2, true, idcount);
            subTile[2] = std::make_unique<TQuadTile>(x, y - h, h, h < 2, true, idcount);
            subTile[3] = std::make_unique<TQuadTile>(x - h, y - h, h, h < 2, true, idcount);
        }
    }
    u *= float(TILE_SIZE) / kTileTextureSide;
    v *= float(TILE_SIZE) / kTileTextureSide;
}

void TFreeQueue::Push(const TFreeTriple& t) {
    std::lock_guard<std::mutex> lk(mu_);
    items_.push_back(t);
}
std::vector<TFreeTriple> TFreeQueue::Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(items_, {});
}
size_t TFreeQueue::Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
}

void QueueTileObjects(TQuadTile& t, TFreeQueue& q) {
    if (t.texture || t.vb || t.ivb) q.Push({*t.ptexture, *t.pvb, *t.pivb});
    *t.ptexture = 0;
    *t.pvb = 0;
    *t.pivb = 0;
    t.vbC = -1;
    t.ivbC = 0;
}

// ---------------------------------------------------------------- the detail test

bool TileRectInView(const TViewSnapshot& v, const TFloatRect& r) {
    const double pts[5][2] = {{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2},
                              {r.Left, r.Top},
                              {r.Right, r.Top},
                              {r.Left, r.Bottom},
                              {r.Right, r.Bottom}};
    for (const auto& p : pts) {
        const gfx::Vec3 s = v.ProjectGeo(p[1], p[0]);
        if (!v.DepthVisible(s.z)) continue;
        if (s.x >= 0 && s.x <= v.width && s.y >= 0 && s.y <= v.height) return true;
    }
    return false;
}

double TileWrapOffset(const TFloatRect& fr, const TViewSnapshot& v) {
    if (v.Globe3D) return 0;
    return std::round((v.camera.X - (fr.Left + fr.Right) / 2) / 360) * 360;
}

TTileViewTest TestTileView(TQuadTile& t, const TTileViewContext& c) {
    const TViewSnapshot& v = *c.view;
    // On the flat map the copy of the tile nearest the view centre is tested (the map repeats
    // across the antimeridian): a tile shows somewhere when that copy does.
    const double off = TileWrapOffset(t.fr, v);
    TFloatRect fr = t.fr;
    fr.Left += off;
    fr.Right += off;
    const double west = fr.Left, east = fr.Right, south = fr.Top, north = fr.Bottom;
    const double cLon = v.center.X, wd = east - west;
    const double d = cLon < west ? -wd / 2 : (cLon > east ? wd / 2 : 0);
    const double lat = south > 0 ? south : (north < 0 ? north : 0);
    const double lon1 = (west + d) + 0.5 * wd, lon2 = (west + d) + 0.501953125 * wd;
    t.projVec3 = v.ProjectGeo(lat, lon1);
    t.projVec2 = v.ProjectGeo(lat, lon2);
    TTileViewTest r;
    r.texel = t.projVec2.x - t.projVec3.x;
    if (v.Globe3D) {
        t.projVec = v.ProjectGeo(south, west);
        t.projVec4 = v.ProjectGeo(north, east);
    } else {
        t.projVec = v.ProjectGeo(north, west);
        t.projVec4 = v.ProjectGeo(south, east);
    }
    bool on = t.projVec.x <= 0 && t.projVec.y <= 0 && t.projVec4.x >= v.width && t.projVec4.y >= v.height;
    if (!on) on = TileRectInView(v, fr);
    if (!on)
        for (const TViewSamplePoint& p : c.samples)
            if (p.flag > -1 && p.lon >= west && p.lon <= east && p.lat >= south && p.lat <= north) {
                on = true;
                break;
            }
    r.onscreen = on;
    const double w = t.cw;
    r.detail = on && (w > 64 || r.texel > DetailThreshold(w));
    return r;
}

// ---------------------------------------------------------------- the manager

TTileDownloader::~TTileDownloader() {
    if (thread.joinable()) thread.join();
}

TTileManager::TTileManager(TTileManagerConfig cfg) : cfg_(std::move(cfg)) {
    cfg_.cacheDir = IncludeTrailingSlash(cfg_.cacheDir);
    if (!cfg_.sharedCacheDir.empty()) cfg_.sharedCacheDir = IncludeTrailingSlash(cfg_.sharedCacheDir);
    if (!freeQueue_) freeQueue_ = std::make_shared<TFreeQueue>();
    roots_[0] = std::make_unique<TQuadTile>(360, 180, 256, false, true, idcount_);
    roots_[1] = std::make_unique<TQuadTile>(104, 180, 256, false, true, idcount_);
    for (auto& d : downloaders_) d.control = std::make_unique<TransferControl>();
}

TTileManager::~TTileManager() {
    Stop();
    FreeAll(*freeQueue_);
}

void TTileManager::Start() {
    if (started_) return;
    started_ = true;
    for (auto& d : downloaders_) d.thread = std::thread([this, p = &d] { DownloaderLoop(p); });
    loader_.thread = std::thread([this] { LoaderLoop(); });
    thread_ = std::thread([this] { ManagerLoop(); });
}

void TTileManager::FlagStop() {
    TFlag = true;
    for (auto& d : downloaders_) d.TFlag = true;
    loader_.TFlag = true;
    {
        std::lock_guard<std::mutex> lk(sleepMu_);
    }
    sleepCv_.notify_all();
}

void TTileManager::Stop() {
    {
        std::lock_guard<std::mutex> lk(queueMu_);
        for (auto& r : TileDownloadQueue) r.done = true;
    }
    interval = 300;
    FlagStop();
    // A stalled server must not hold the program: fetches in progress end at once.
    for (auto& d : downloaders_) d.control->Abort();
    if (thread_.joinable()) thread_.join();
    for (auto& d : downloaders_)
        if (d.thread.joinable()) d.thread.join();
    if (loader_.thread.joinable()) loader_.thread.join();
    std::unique_ptr<TTileRecolorThread> rc;
    {
        std::lock_guard<std::mutex> lk(recolorMu_);
        rc = std::move(recolor_);
    }
    rc.reset();
}

void TTileManager::FreeAll(TFreeQueue& q) {
    std::lock_guard<std::mutex> lk(treeMu_);
    for (auto& r : roots_)
        if (r) FreeTiles(r, q);
}

bool TTileManager::SleepFor(int ms, const std::atomic<bool>& flag) {
    std::unique_lock<std::mutex> lk(sleepMu_);
    const uint64_t gen = wakeGen_;
    sleepCv_.wait_for(lk, std::chrono::milliseconds(std::max(0, ms)), [&] { return flag.load() || wakeGen_ != gen; });
    return !flag.load();
}

void TTileManager::WakeWorkers() {
    {
        std::lock_guard<std::mutex> lk(sleepMu_);
        ++wakeGen_;
    }
    sleepCv_.notify_all();
}

bool TTileManager::AnyDownloading() const {
    for (const auto& d : downloaders_)
        if (d.downloading.load()) return true;
    return false;
}

void TTileManager::ManagerLoop() {
    while (!TFlag) {
        const uint32_t start = TickCountMs();
        const uint64_t asked = intervalAsks_.load();
        TViewSnapshotPtr v = cfg_.view ? cfg_.view() : nullptr;
        if (v) Pass(*v, *freeQueue_);
        const int elapsed = int(TickCountMs() - start);
        const int wanted = interval.load();
        const int m = std::min(elapsed, wanted);
        interval = cfg_.passMs;
        run_ = true;
        // The next pass is due passMs − m from now, sooner when the window asked for one
        // (SetInterval) during this pass or while sleeping: a mode switch wants it at once,
        // a drag within 300 ms.
        int due = cfg_.passMs - m;
        if (intervalAsks_.load() != asked) due = std::min(due, wanted);
        const uint32_t slept = TickCountMs();
        while (!TFlag) {
            const int left = std::min(due, interval.load()) - int(TickCountMs() - slept);
            if (left <= 0) break;
            SleepFor(left, TFlag);
        }
    }
}

void TTileManager::SetInterval(int ms) {
    interval = ms;
    ++intervalAsks_;
    WakeWorkers();
}

void TTileManager::Pass(const TViewSnapshot& v, TFreeQueue& q) {
    TTileViewContext c;
    c.view = &v;
    c.samples = UpdateViewSamplePoints(v);
    float m1 = 256;
    {
        std::lock_guard<std::mutex> lk(treeMu_);
        walkMinCW_ = 256;
        UpdateVisible(*roots_[0], c, TickCountMs());
        m1 = walkMinCW_;
        UpdateCache(*roots_[0], q, TickCountMs());
    }
    {
        std::lock_guard<std::mutex> lk(treeMu_);
        walkMinCW_ = 256;
        UpdateVisible(*roots_[1], c, TickCountMs());
        minCW_ = std::min(m1, walkMinCW_);
        UpdateCache(*roots_[1], q, TickCountMs());
    }
    // Pruning changes what the frame loop draws: it runs on the UI thread, posted, never
    // waited for (the UI thread may be joining this thread right now).
    if (!drawing && cfg_.post) {
        std::weak_ptr<char> alive = alive_;
        cfg_.post([this, alive] {
            if (alive.lock()) StripNodes(*freeQueue_);
        });
    }
    const uint64_t now = TickCountMs();
    if (!AnyDownloading() && now - gc_ > uint64_t(std::max(0, cfg_.compactionMs - 1))) {
        CompactQueue();
        gc_ = now;
    }
    ++passes_;
    // The loader and the downloaders start on what the pass asked for at once.
    WakeWorkers();
    if (cfg_.wake) cfg_.wake();
}

void TTileManager::CompactQueue() {
    std::lock_guard<std::mutex> lk(queueMu_);
    std::erase_if(TileDownloadQueue, [](const TTileDownloadRec& r) { return r.done; });
}

std::string TTileManager::TileFileName(const TQuadTile& t) {
    if (!t.InDomain()) return {};
    const std::string plain = cfg_.cacheDir + TileRelativeName(t.cx, t.cy, t.cw);
    if (t.cw >= 1) return plain;
    const std::string converted = plain + ".c";
    if (!FileExists(converted) && FileExists(plain)) QueueTileRecolor(plain);
    return converted;
}

void TTileManager::QueueTileRecolor(const std::string& file) {
    if (!cfg_.recolor) return;
    std::lock_guard<std::mutex> lk(recolorMu_);
    if (TFlag) return;
    if (recolor_ && recolor_->Queue(file)) return;
    recolor_ = std::make_unique<TTileRecolorThread>();
    recolor_->onConverted = [this](const std::string&) {
        if (cfg_.wake) cfg_.wake();
    };
    recolor_->Queue(file);
}

void TTileManager::UpdateVisible(TQuadTile& t, const TTileViewContext& c, uint64_t ga) {
    t.visible = t.ivisible = t.loadflag = false;
    if (TickCountMs() - ga > 1999 || !t.InDomain()) return;
    for (auto& s : t.subTile)
        if (s) UpdateVisible(*s, c, ga);
    bool covered = true;
    for (auto& s : t.subTile) covered = covered && s && s->visible;
    const TTileViewTest test = TestTileView(t, c);
    t.onscreen = test.onscreen;
    const double w = t.cw;
    if ((t.onscreen && w > 32) || test.detail) {
        t.ivisible = true;
        t.visible = !covered;
        walkMinCW_ = std::min(walkMinCW_, t.cw);
        if (!t.texture && !t.PData) {
            if (FileExists(TileFileName(t))) {
                t.loadflag = true;
            } else {
                std::lock_guard<std::mutex> lk(queueMu_);
                const bool queued = std::any_of(TileDownloadQueue.begin(), TileDownloadQueue.end(),
                                                [&](const TTileDownloadRec& r) { return r.id == t.id; });
                if (!queued) TileDownloadQueue.push_back({t.id, t.cx, t.cy, t.cw, false});
            }
        }
    }
    if (w <= 4 && w / 2 >= kMinTileSize && (w > 1 || (!cfg_.bmngOnly && TileInNaipArea(t.fr)))) {
        if (test.detail) walkMinCW_ = std::min(walkMinCW_, t.cw / 2);
        if (t.visible) {
            const float h = t.cw / 2;
            const float xs[4] = {t.cx, t.cx - h, t.cx, t.cx - h};
            const float ys[4] = {t.cy, t.cy, t.cy - h, t.cy - h};
            for (int i = 0; i < 4; ++i) {
                if (t.subTile[i]) continue;
                t.subTile[i] = std::make_unique<TQuadTile>(xs[i], ys[i], h, h < 2, false, idcount_);
                UpdateVisible(*t.subTile[i], c, ga);
            }
        }
    }
}

void TTileManager::UpdateCache(TQuadTile& t, TFreeQueue& q, uint64_t ga) {
    t.incache = false;
    if (TFlag || TickCountMs() - ga > 3999 || !t.InDomain()) return;
    for (auto& s : t.subTile)
        if (s) UpdateCache(*s, q, ga);
    if (t.ivisible) {
        t.incache = true;
        t.incachet = TickCountMs();
    } else if (t.texture) {
        QueueTileObjects(t, q);
        std::lock_guard<std::mutex> lk(queueMu_);
        for (auto& r : TileDownloadQueue)
            if (r.id == t.id) r.done = true;
    }
}

void TTileManager::StripNodes(TFreeQueue& q) {
    std::lock_guard<std::mutex> lk(treeMu_);
    for (auto& r : roots_)
        if (r) StripTile(*r, q);
}

void TTileManager::StripTile(TQuadTile& t, TFreeQueue& q) {
    const float minCW = minCW_.load();
    for (auto& s : t.subTile) {
        if (!s) continue;
        if (s->original || s->cw >= minCW || s->visible)
            StripTile(*s, q);
        else
            FreeTiles(s, q);
    }
}

void TTileManager::FreeTiles(std::unique_ptr<TQuadTile>& t, TFreeQueue& q) {
    if (!t) return;
    t->renderable = false;
    t->cx = t->cy = -1;
    QueueTileObjects(*t, q);
    t->PData.reset();
    for (auto& s : t->subTile) FreeTiles(s, q);
    {
        std::lock_guard<std::mutex> lk(queueMu_);
        for (auto& r : TileDownloadQueue)
            if (r.id == t->id) r.done = true;
    }
    t.reset();
}

void TTileManager::Invisible(TFreeQueue& q) {
    std::lock_guard<std::mutex> lk(treeMu_);
    for (auto& r : roots_)
        if (r) InvisibleTile(*r, q);
}

void TTileManager::InvisibleTile(TQuadTile& t, TFreeQueue& q) {
    t.visible = false;
    t.renderable = false;
    QueueTileObjects(t, q);
    t.PData.reset();
    for (auto& s : t.subTile)
        if (s) InvisibleTile(*s, q);
}

TQuadTile* TTileManager::FindIn(TQuadTile& t, int32_t id) {
    if (t.id == id) return &t;
    for (auto& s : t.subTile)
        if (s)
            if (TQuadTile* f = FindIn(*s, id)) return f;
    return nullptr;
}

TQuadTile* TTileManager::FindTile(int32_t id) {
    for (auto& r : roots_)
        if (r)
            if (TQuadTile* f = FindIn(*r, id)) return f;
    return nullptr;
}

std::vector<TTileDownloadRec> TTileManager::QueueSnapshot() const {
    std::lock_guard<std::mutex> lk(queueMu_);
    return TileDownloadQueue;
}

// ---------------------------------------------------------------- loading

void TTileManager::LoaderLoop() {
    while (!loader_.TFlag) {
        LoadTiles();
        SleepFor(cfg_.loaderMs, loader_.TFlag);
    }
}

void TTileManager::LoadTilesIn(TQuadTile& t, std::vector<int32_t>& ids) {
    if (!t.InDomain()) return;
    if (t.loadflag) {
        t.loadflag = false;
        ids.push_back(t.id);
    }
    for (auto& s : t.subTile)
        if (s) LoadTilesIn(*s, ids);
}

void TTileManager::LoadTiles() {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lk(treeMu_);
        for (auto& r : roots_)
            if (r) LoadTilesIn(*r, ids);
    }
    {
        std::lock_guard<std::mutex> lk(inboxMu_);
        ids.insert(ids.end(), inbox_.begin(), inbox_.end());
        inbox_.clear();
    }
    bool any = false;
    for (int32_t id : ids) {
        if (loader_.TFlag) break;
        any = LoadTile(id) || any;
    }
    if (any && cfg_.wake) cfg_.wake();
}

bool TTileManager::LoadTile(int32_t id) {
    std::string file;
    bool ls = false, naip = false;
    int side = 480;
    {
        std::lock_guard<std::mutex> lk(treeMu_);
        TQuadTile* t = FindTile(id);
        if (!t || !t->InDomain() || !t->visible || t->rendering || !t->incache) return false;
        // Asked for twice (a pass flagged it again while it was decoding): nothing to do.
        if (t->texture || t->PData) return false;
        file = TileFileName(*t);
        if (!FileExists(file)) return false;
        t->renderable = false;
        ls = t->ls;
        naip = t->cw < 1;
        side = t->TILE_SIZE;
    }
    // Decoding runs outside the lock; the tile is looked up again to take the result.
    std::unique_ptr<std::vector<uint32_t>> pixels;
    QImage img;
    if (img.load(QString::fromStdString(file), "JPEG") && img.width() == side && img.height() == side) {
        img = img.convertToFormat(QImage::Format_RGB32);
        pixels = std::make_unique<std::vector<uint32_t>>(size_t(kTileTextureSide) * kTileTextureSide, 0u);
        uint32_t* out = pixels->data();
        for (int r = 0; r < kTileTextureSide; ++r) {
            const int sr = std::min(r, side - 1);
            const uint32_t* row = reinterpret_cast<const uint32_t*>(img.constScanLine(sr));
            if (ls && r >= side) break;
            for (int c = 0; c < kTileTextureSide; ++c) {
                if (ls && c >= side) break;
                const uint32_t rgb = row[std::min(c, side - 1)] & 0xFFFFFF;
                uint32_t px = 0xFF000000u | rgb;
                if (rgb == 0) px = 0;
                else if (naip && rgb == 0xFFFFFF) px = 0x00FFFFFF;
                out[size_t(r) * kTileTextureSide + c] = px;
            }
        }
    } else {
        // A cached file that does not decode (or has the wrong size) would block the tile
        // for ever: it goes, and the tile is fetched again.
        std::remove(file.c_str());
    }
    std::lock_guard<std::mutex> lk(treeMu_);
    TQuadTile* t = FindTile(id);
    if (!t) return false;
    if (t->texture || t->PData) {
        // Another decode of the same file finished first (and may be uploaded already).
        t->renderable = true;
        return false;
    }
    t->PData = std::move(pixels);
    t->renderable = true;
    return t->PData != nullptr;
}

// ---------------------------------------------------------------- downloading

bool TTileManager::TakeRecord(TTileDownloadRec* rec) {
    std::lock_guard<std::mutex> lk(queueMu_);
    for (auto& r : TileDownloadQueue) {
        if (r.done) continue;
        const std::string plain = cfg_.cacheDir + TileRelativeName(r.cx, r.cy, r.cw);
        if (TileSourceOf(r.cw) == TTileSource::NAIP && !FileExists(plain) && FileExists(plain + ".c")) {
            r.done = true;
            continue;
        }
        if (FileExists(plain)) continue;
        r.done = true;
        *rec = r;
        return true;
    }
    return false;
}

void TTileManager::ServeRecord(const TTileDownloadRec& rec, TransferControl* control) {
    const std::string rel = TileRelativeName(rec.cx, rec.cy, rec.cw);
    const std::string path = cfg_.cacheDir + rel;
    bool have = false;
    if (!cfg_.sharedCacheDir.empty()) {
        const std::string shared = cfg_.sharedCacheDir + rel;
        if (FileExists(shared) && TileImageAcceptable(shared, rec.cw, "image/jpeg")) have = CopyFileAtomic(shared, path);
    }
    if (!have) {
        const double w = rec.cw;
        FetchValidator check = [w](const std::string& temp, const std::string& type, std::string* why) {
            return TileImageAcceptable(temp, w, type, why);
        };
        have = FetchURLToFile(TileRequestURL(cfg_.servers, rec.cx, rec.cy, rec.cw), path, TileUserAgent(rec.cw),
                              nullptr, control, kFetchMaxBytes, check);
    }
    if (!have) return;
    if (rec.cw < 1) {
        std::lock_guard<std::mutex> lk(treeMu_);
        QueueTileRecolor(path);  // shown once its converted copy exists
        return;
    }
    {
        std::lock_guard<std::mutex> lk(inboxMu_);
        inbox_.push_back(rec.id);
    }
    WakeWorkers();
}

void TTileManager::DownloaderLoop(TTileDownloader* d) {
    while (!d->TFlag) {
        d->downloading = true;
        TTileDownloadRec rec;
        while (!d->TFlag && TakeRecord(&rec)) ServeRecord(rec, d->control.get());
        d->downloading = false;
        if (!d->TFlag) SleepFor(cfg_.downloaderSleepMs, d->TFlag);
    }
}

// ---------------------------------------------------------------- drawing

namespace {

std::vector<TTextureVertex> BuildTilePatch(const TQuadTile& t, int& side) {
    const TFloatRect& f = t.fr;
    int n = int(RoundHalfEven((f.Right - f.Left) / 6));
    n = std::max(n, t.cw >= 4 ? 22 : 8);
    side = n + 2;
    std::vector<TTextureVertex> out;
    out.reserve(size_t(side) * side);
    const TViewSnapshot& g = GlobeFrame();
    for (int j = 0; j < side; ++j) {
        const double fj = double(j) / (n + 1);
        for (int i = 0; i < side; ++i) {
            const double fi = double(i) / (n + 1);
            const double lon = f.Left + (f.Right - f.Left) * fi;
            const double lat = f.Bottom + (f.Top - f.Bottom) * fj;  // north to south
            const gfx::Vec3 p = g.GeoToScene(lat, lon);
            out.push_back({float(p.x), float(p.y), float(p.z), 0xFFFFFFFFu, float(t.u * fi), float(t.v * fj)});
        }
    }
    return out;
}

bool Overlaps(const TFloatRect& a, const TFloatRect& view) {
    // a: Top south, Bottom north; view: Top north, Bottom south.
    return a.Right >= view.Left && a.Left <= view.Right && a.Bottom >= view.Bottom && a.Top <= view.Top;
}

}  // namespace

void TTileManager::Draw(const DrawContext& c) {
    std::lock_guard<std::mutex> lk(treeMu_);
    tilesDrawn_ = 0;
    for (auto& r : roots_)
        if (r) DrawTile(*r, c);
}

void TTileManager::DrawTile(TQuadTile& t, const DrawContext& c) {
    if (!t.InDomain()) return;
    // On the flat map every copy of the tile that meets the view is drawn (the map repeats
    // across the antimeridian, a wide view shows more than one turn).
    std::vector<double> copies{0.0};
    if (!c.globe3D) {
        const double a = c.viewBounds.Left, b = c.viewBounds.Right;
        copies = TileWrapCopies(t.fr.Left, t.fr.Right, c.centreX, std::min(a, b), std::max(a, b));
        std::erase_if(copies, [&](double off) {
            TFloatRect f = t.fr;
            f.Left += off;
            f.Right += off;
            return !Overlaps(f, c.viewBounds);
        });
        if (copies.empty()) return;
    }
    gfx::Device& d = *c.device;
    t.rendering = true;
    if (t.renderable) {
        if (t.visible && t.incache && t.PData && !t.texture) {
            t.texture = d.CreateTexture(kTileTextureSide, kTileTextureSide, gfx::TextureFormat::BGRA8,
                                        gfx::TextureUsage::Managed, t.PData->data(), kTileTextureSide * 4);
            t.newtime = uint32_t(c.now);
            t.PData.reset();
        }
        if (t.vb && t.globe3d != c.globe3D && c.freeQueue) {
            // Built for the other view mode.
            c.freeQueue->Push({0, t.vb, t.ivb});
            t.vb = t.ivb = 0;
        }
        if (t.visible && t.texture && !t.vb) {
            if (!c.globe3D) {
                const TFloatRect& f = t.fr;
                const TTextureVertex q[4] = {{float(f.Left), float(f.Top), 0, 0xFFFFFFFFu, 0, t.v},
                                             {float(f.Right), float(f.Top), 0, 0xFFFFFFFFu, t.u, t.v},
                                             {float(f.Left), float(f.Bottom), 0, 0xFFFFFFFFu, 0, 0},
                                             {float(f.Right), float(f.Bottom), 0, 0xFFFFFFFFu, t.u, 0}};
                t.vb = d.CreateVertexBuffer(sizeof(q), false, q);
                t.vbC = -1;
            } else {
                int side = 0;
                std::vector<TTextureVertex> patch = BuildTilePatch(t, side);
                t.vb = d.CreateVertexBuffer(patch.size() * sizeof(TTextureVertex), false, patch.data());
                t.ivb = BuildGridIndexBuffer(d, side);
                t.vbC = int(patch.size() * sizeof(TTextureVertex));
                t.ivbC = side;
            }
            t.globe3d = c.globe3D;
        }
        if (t.vb && t.texture && t.visible) {
            const double a = std::clamp(double(uint32_t(c.now) - t.newtime) / 300.0, 0.0, 1.0);
            d.SetProgram(c.program);
            d.SetFloat("alphaC", float(a));
            d.SetTexture(0, t.texture);
            for (double off : copies) {
                if (!c.globe3D)
                    d.SetTransform(gfx::TransformKind::World,
                                   off == 0 ? c.world : gfx::MatrixTranslation(off, 0, 0) * c.world);
                if (t.vbC < 0)
                    d.Draw(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, t.vb, 0, 2);
                else if (t.ivb)
                    d.DrawIndexed(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Texture, t.vb, t.ivb, 0,
                                  uint32_t(2 * t.ivbC * (t.ivbC - 1)));
            }
            ++tilesDrawn_;
        }
    }
    t.rendering = false;
    for (auto& s : t.subTile)
        if (s) DrawTile(*s, c);
}

bool TTileManager::WantsFramesIn(const TQuadTile& t, int64_t now) const {
    if (!t.InDomain()) return false;
    // Below a tile this pass did not need nothing is needed either (asked every frame tick:
    // the pre-built tree alone has tens of thousands of tiles).
    if (!t.ivisible && !t.texture && !t.PData) return false;
    if (t.visible && t.PData) return true;
    if (t.texture && t.visible && uint32_t(now) - t.newtime < 300) return true;
    for (auto& s : t.subTile)
        if (s && WantsFramesIn(*s, now)) return true;
    return false;
}

bool TTileManager::WantsFrames(int64_t now) {
    std::lock_guard<std::mutex> lk(treeMu_);
    for (auto& r : roots_)
        if (r && WantsFramesIn(*r, now)) return true;
    return false;
}

// ---------------------------------------------------------------- NAIP colour conversion

bool RecolorTileFile(gfx::Device& d, gfx::ProgramId colorAdjust, const std::string& file) {
    QImage img;
    if (!colorAdjust || !img.load(QString::fromStdString(file), "JPEG")) return false;
    img = img.convertToFormat(QImage::Format_ARGB32).scaled(kTileTextureSide, kTileTextureSide);
    const gfx::TextureId src = d.CreateTexture(kTileTextureSide, kTileTextureSide, gfx::TextureFormat::BGRA8,
                                               gfx::TextureUsage::Managed, img.constBits(), int(img.bytesPerLine()));
    const gfx::TextureId target =
        d.CreateTexture(kTileTextureSide, kTileTextureSide, gfx::TextureFormat::BGRA8, gfx::TextureUsage::RenderTarget);
    bool ok = false;
    if (src && target && d.SetRenderTarget(target)) {
        d.SetViewport({0, 0, double(kTileTextureSide), double(kTileTextureSide), 0, 1});
        d.SetTransform(gfx::TransformKind::Projection, gfx::MatrixOrthoOffCenterRH(0, 512, 512, 0, -1, 10));
        d.SetTransform(gfx::TransformKind::View, gfx::MatrixIdentity());
        d.SetTransform(gfx::TransformKind::World, gfx::MatrixIdentity());
        d.SetAlphaBlend(true);
        d.SetSampler(0, gfx::Filter::Point, gfx::Filter::Point);
        d.Clear(0x00000000);
        d.BeginScene();
        const TTextureVertex q[4] = {{0, 0, 0, 0xFFFFFFFFu, 0, 0},
                                     {512, 0, 0, 0xFFFFFFFFu, 1, 0},
                                     {0, 512, 0, 0xFFFFFFFFu, 0, 1},
                                     {512, 512, 0, 0xFFFFFFFFu, 1, 1}};
        d.SetProgram(colorAdjust);
        d.SetFloat("sBrightness", -0.88f);
        d.SetFloat("sContrast", 0.47f);
        d.SetFloat("sSaturation", 0.19f);
        d.SetFloat("sHue", -12);
        d.SetFloat("alphaC", 1);
        d.SetTexture(0, src);
        d.DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, q, 2);
        d.EndScene();
        std::vector<uint32_t> px = d.ReadPixels(0, 0, kTileTextureSide, kTileTextureSide);
        d.SetRenderTarget(0);
        if (px.size() == size_t(kTileTextureSide) * kTileTextureSide) {
            QImage out(reinterpret_cast<const uchar*>(px.data()), kTileTextureSide, kTileTextureSide,
                       QImage::Format_ARGB32);
            const std::string cFile = file + ".c";
            const std::string temp = UniqueTempName(cFile);
            ok = out.convertToFormat(QImage::Format_RGB32).save(QString::fromStdString(temp), "JPEG", 90) &&
                 std::rename(temp.c_str(), cFile.c_str()) == 0;
            if (!ok) std::remove(temp.c_str());
        }
    }
    if (src) d.ReleaseTexture(src);
    if (target) d.ReleaseTexture(target);
    if (ok) std::remove(file.c_str());  // only once the converted copy is in place
    return ok;
}

TTileRecolorThread::TTileRecolorThread() { thread_ = std::thread([this] { Run(); }); }

TTileRecolorThread::~TTileRecolorThread() { Stop(); }

void TTileRecolorThread::Stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        TFlag = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool TTileRecolorThread::Queue(const std::string& file) {
    std::lock_guard<std::mutex> lk(mu_);
    if (qIdx < 0 || TFlag) return false;
    if (std::find(queue.begin() + qIdx, queue.end(), file) != queue.end()) return true;
    queue.push_back(file);
    cv_.notify_all();
    return true;
}

bool TTileRecolorThread::Finished() const {
    std::lock_guard<std::mutex> lk(mu_);
    return qIdx < 0;
}

void TTileRecolorThread::Run() {
    OffscreenSurface surface(kTileTextureSide, kTileTextureSide);
    std::string error;
    std::unique_ptr<gfx::Device> dev;
    gfx::ProgramId prog = 0;
    if (surface.Create(&error)) {
        dev = surface.CreateDevice(&error);
        if (dev) prog = dev->CreateProgramFromFile(ShaderDirectory() + "TileColorAdjust.glsl", {}, &error);
    }
    for (;;) {
        std::string file;
        {
            std::unique_lock<std::mutex> lk(mu_);
            if (qIdx >= int(queue.size()) && !TFlag) {
                // Used up: wait once for more; the end test and appends share this lock, so
                // nothing queued meanwhile is lost.
                cv_.wait_for(lk, std::chrono::milliseconds(300), [&] { return TFlag || qIdx < int(queue.size()); });
            }
            if (TFlag || qIdx >= int(queue.size())) {
                qIdx = -1;
                break;
            }
            file = queue[size_t(qIdx++)];
        }
        if (dev && prog && FileExists(file) && RecolorTileFile(*dev, prog, file)) {
            ++converted_;
            if (onConverted) onConverted(file + ".c");
        }
    }
    if (dev && prog) dev->ReleaseProgram(prog);
    dev.reset();
}

// ---------------------------------------------------------------- the renderer's side

TBackgroundTiles::TBackgroundTiles(Renderer& r, TGeoRenderer* geo) : r_(r), geo_(geo) {}

TBackgroundTiles::~TBackgroundTiles() {
    *alive_ = false;
    Stop();
}

void TBackgroundTiles::Start() {
    if (manager_) return;
    TTileManagerConfig cfg;
    if (useOverrides) {
        cfg = overrides;
    } else {
        cfg.cacheDir = BackgroundCacheDir();
        cfg.sharedCacheDir = SharedBackgroundCacheDir();
        cfg.servers.blueMarble = RemoteHosts.BlueMarbleHost;
        cfg.servers.weld = RemoteHosts.WELDHost;
        cfg.servers.naip = RemoteHosts.NAIPHost;
        cfg.bmngOnly = Settings.BMNGOnly;
    }
    Renderer* r = &r_;
    if (!cfg.view) cfg.view = [r] { return r->PublishedView.Latest(); };
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    if (!cfg.wake)
        cfg.wake = [r, alive] {
            Ui().Post([r, alive] {
                if (*alive) r->RequestRedraw();
            });
        };
    if (!cfg.post) cfg.post = [](std::function<void()> fn) { Ui().Post(std::move(fn)); };
    cfg.freeQueue = freeQueue_;
    manager_ = std::make_unique<TTileManager>(std::move(cfg));
    manager_->Start();
}

void TBackgroundTiles::Stop() {
    if (!manager_) return;
    manager_->Stop();
    // Ids only: the UI thread releases them with the next frame's housekeeping.
    manager_->FreeAll(*freeQueue_);
    manager_.reset();
}

gfx::ProgramId TBackgroundTiles::TileProgram() const {
    if (!geo_) return 0;
    if (Settings.TileColorAdjustOn && geo_->TileColorAdjustProgram()) return geo_->TileColorAdjustProgram();
    return geo_->TileAlphaProgram();
}

void TBackgroundTiles::DrawImagery() {
    gfx::Device* d = r_.Device();
    if (!manager_ || !d) return;
    TTileManager::DrawContext c;
    c.device = d;
    c.renderer = &r_;
    c.globe3D = r_.Globe3D;
    c.viewBounds.Left = r_.MapScale.topLeft.X;
    c.viewBounds.Top = r_.MapScale.topLeft.Y;
    c.viewBounds.Right = r_.MapScale.bottomRight.X;
    c.viewBounds.Bottom = r_.MapScale.bottomRight.Y;
    c.centreX = r_.MapCamera.X;
    c.world = r_.World();
    c.now = r_.clock();
    c.program = TileProgram();
    // The colour adjustment the settings hold, given to the shader here, in the frame, where
    // the drawing context is current (the colour window changes the settings at any time).
    if (c.program && c.program == geo_->TileColorAdjustProgram())
        geo_->SetTileColorAdjustConstants(Settings.TileBrightness, Settings.TileContrast, Settings.TileSaturation,
                                          Settings.TileHue);
    c.freeQueue = freeQueue_.get();
    manager_->drawing = true;
    d->SetAlphaBlend(true);
    r_.SetSamplerFilter(0, false, gfx::Filter::Linear);
    r_.SetSamplerFilter(0, true, gfx::Filter::Linear);
    d->SetTransform(gfx::TransformKind::World, r_.World());
    manager_->Draw(c);
    d->SetTransform(gfx::TransformKind::World, r_.World());
    d->SetProgram(0);
    d->SetTexture(0, 0);
    manager_->drawing = false;
}

void TBackgroundTiles::Housekeeping() {
    if (manager_ && pendingInterval_ > 0) manager_->SetInterval(pendingInterval_);
    pendingInterval_ = 0;
    gfx::Device* d = r_.Device();
    if (!d) return;
    for (const TFreeTriple& t : freeQueue_->Take()) {
        if (t.texture) d->ReleaseTexture(t.texture);
        if (t.vb) d->ReleaseBuffer(t.vb);
        if (t.ivb) d->ReleaseBuffer(t.ivb);
        ++released_;
    }
}

bool TBackgroundTiles::WantsFrames(int64_t now) { return manager_ && manager_->WantsFrames(now); }

void TBackgroundTiles::ViewModeChanged() {
    if (!manager_) return;
    manager_->StripNodes(*freeQueue_);
    manager_->Invisible(*freeQueue_);
    // The next pass at once (interval 1), but on the camera of the new mode: asked for after
    // the next frame published it.
    pendingInterval_ = 1;
}

void TBackgroundTiles::Dragging() {
    if (manager_) manager_->SetInterval(300);
}

TBackgroundTiles& InstallBackgroundTiles(Renderer& r, TGeoRenderer* geo) {
    static std::map<Renderer*, std::unique_ptr<TBackgroundTiles>> all;
    auto& slot = all[&r];
    slot = std::make_unique<TBackgroundTiles>(r, geo);
    TBackgroundTiles* b = slot.get();
    RenderHooks& h = r.hooks;
    Chain(h.drawImagery, [b] { b->DrawImagery(); });
    Chain(h.housekeeping, [b] { b->Housekeeping(); });
    Chain(h.viewModeChanged, [b](bool) { b->ViewModeChanged(); });
    // The colour adjustment the settings hold applies from the first frame.
    Chain(h.compileShaders, [geo] {
        if (geo)
            geo->SetTileColorAdjustConstants(Settings.TileBrightness, Settings.TileContrast, Settings.TileSaturation,
                                             Settings.TileHue);
    });
    // A lost device took every object with it: forget the ids, the tiles upload again.
    Chain(h.releaseDeviceResources, [b] {
        if (TTileManager* m = b->Manager()) m->Invisible(b->FreeQueue());
        b->FreeQueue().Take();
    });
    ChainWantsFrames(h.wantsFrames, [b](int64_t now) { return b->WantsFrames(now); });
    return *b;
}

TBackgroundTiles& MainBackgroundTiles() {
    static TBackgroundTiles& b = InstallBackgroundTiles(MainRenderer(), &MainGeoRenderer());
    return b;
}

void StartBackgroundTiles() { MainBackgroundTiles().Start(); }
void StopBackgroundTiles() { MainBackgroundTiles().Stop(); }

}  // namespace nimbrel
