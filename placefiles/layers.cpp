/*
 * Keeps the placefile layers in a list of slots and loads each one on its own worker thread.
 * StartPlacefileLoad makes a new slot or reuses one for a refresh, then starts a TPlacefileLoader.
 * The loader's Execute fetches or copies the file, preloads the icons and images it names and
 * parses it. When the thread ends, a task posted to Ui() runs InstallLoad, which swaps the new
 * layer into its slot. Layers taken out are retired rather than destroyed, and the renderer hooks
 * release their device objects where a device is at hand. A slot index never changes, so slots are
 * emptied but never erased.
 */
#include "placefiles/layers.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"
#include "net/download.h"
#include "render/datalayer.h"
#include "render/placefile_draw.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {

// Indexed by slot number; the number also becomes the layer's uniqueId and is what the renderer
// hooks receive.
std::vector<TPlacefileSlot> gSlots;
std::vector<std::string> gLocations;
std::vector<TPlacefileRadar> gRadars;
// Cleared when a load starts and set when one is installed.
std::atomic<bool> gParsed{false};
Renderer* gRenderer = nullptr;
std::function<void(int)> gInstalled;
// Layers taken out of their slots whose device objects wait for the next drawing step.
std::vector<std::unique_ptr<TMapPlacefileLayer>> gRetired;

std::string PlacefileListPath() { return DataDir() + "placefiles.dat"; }

// Retired layers are hidden at once but keep their device objects until
// DisposeRetiredPlacefileLayers runs.
void Retire(std::unique_ptr<TMapPlacefileLayer> layer) {
    if (!layer) return;
    layer->Renderable = false;
    layer->Visible = false;
    gRetired.push_back(std::move(layer));
}

// The UI thread's half of a load: install the finished layer in its slot.
void InstallLoad(const std::shared_ptr<TPlacefileLoader>& loader) {
    // The worker has called done by now, so this join waits only for its thread to return.
    loader->Join();
    const int slot = loader->position;
    // The loader counts only if its slot still holds it; a slot freed or reloaded meanwhile keeps
    // its current contents.
    if (slot < 0 || size_t(slot) >= gSlots.size() || gSlots[size_t(slot)].loader != loader) return;  // freed meanwhile
    TPlacefileSlot& s = gSlots[size_t(slot)];
    s.loader.reset();
    std::unique_ptr<TMapPlacefileLayer> layer = loader->TakeLayer();
    // A layer abandoned during loading is not installed, and the slot is freed instead.
    if (!layer || layer->freeFlag.load()) {
        FreePlacefileLayer(slot);
        return;
    }
    // A refresh keeps the visibility of the layer it replaces; a first load is shown.
    const bool visible = loader->refresh && s.layer ? s.layer->Visible : true;
    Renderer& r = PlacefileRenderer();
    // The layer was parsed for the view mode in force at start; the mode may have changed since.
    if (layer->Globe != r.Globe3D) ReprojectPlacefileLayer(*layer, r);
    layer->Visible = visible;
    layer->Renderable = true;
    layer->Downloading = false;
    // The old layer's LayerInsert is carried over, so a refreshed slot is not reported to
    // takeNewPlacefiles a second time.
    layer->LayerInsert = s.layer ? s.layer->LayerInsert : false;
    Retire(std::move(s.layer));
    s.layer = std::move(layer);
    gParsed.store(true);
    r.RequestRedraw();
    if (gInstalled) gInstalled(slot);
}

}  // namespace

// ---------------------------------------------------------------- radars and requests

std::vector<TPlacefileRadar>& PlacefileRadars() { return gRadars; }

// Each line with at least three comma-separated fields gives an abbreviation of up to four
// characters, a latitude and a longitude. A field that does not parse becomes 0.
std::vector<TPlacefileRadar> ParsePlacefileRadars(const std::vector<std::string>& lines) {
    std::vector<TPlacefileRadar> out;
    for (const std::string& line : lines) {
        if (line.find(',') == std::string::npos) continue;
        auto f = Explode(",", line);
        if (f.size() < 3) continue;
        TPlacefileRadar r;
        r.Abbreviation = Trim(f[0]).substr(0, 4);
        r.Y = float(ParseFloat(f[1]).value_or(0));
        r.X = float(ParseFloat(f[2]).value_or(0));
        out.push_back(r);
    }
    return out;
}

// Loads once; an empty or missing file leaves the list empty, so it is read again on the next
// call.
void LoadPlacefileRadars() {
    if (!gRadars.empty()) return;
    const std::string path = ProgramDir() + "indices/placefileradars.dat";
    if (FileExists(path)) gRadars = ParsePlacefileRadars(ReadLines(path));
}

std::string FormatPlacefileCoordinate(double v) {
    std::string digits = FormatFixed(std::fabs(v), 3);
    const size_t dot = digits.find('.');
    if (dot != std::string::npos && dot < 3) digits.insert(0, 3 - dot, '0');
    const bool negative = v < 0 && digits.find_first_not_of("0.") != std::string::npos;
    return negative ? "-" + digits : digits;
}

std::string PlacefileQueryURL(const std::string& url) {
    LoadPlacefileRadars();
    // An address that already has a query gets its parameters with '&'.
    const std::string sep = url.find('?') != std::string::npos ? "&" : "?";
    // Only the first radar matching the current setting is used; with no match the address goes
    // out unchanged.
    for (const TPlacefileRadar& r : gRadars) {
        if (r.Abbreviation != Settings.CurrentPlacefileRadar) continue;
        return url + sep + "lat=" + FormatPlacefileCoordinate(r.Y) + "&lon=" + FormatPlacefileCoordinate(r.X) +
               "&version=1.2";
    }
    return url;
}

std::string PlacefileUserAgent() {
    std::string ua = Trim(Settings.PlacefileUserAgent);
    return ua.empty() ? "GRLevel3" : ua;
}

std::string NoRefreshProviderHost() { return RemoteHosts.NoRefreshProviderHost; }

// ---------------------------------------------------------------- resources

void TMapPlacefileLayer::PreloadResources(const std::string& path, const std::string& userAgent, TransferControl* abort) {
    // Collects resources between an "IconFile:" or "Image:" line and the next "Icon:", "Text:" or
    // "Line:" line. The opening line itself is also searched. The line that closes the run is
    // skipped.
    std::ifstream f(path, std::ios::binary);
    if (!f) return;
    bool on = false;
    int64_t n = 0;
    std::string line;
    size_t fetched = 0;
    for (; std::getline(f, line); ++n) {
        // Checked before every line, so freeing the layer or aborting stops the scan between
        // downloads.
        if (freeFlag.load(std::memory_order_acquire) || (abort && abort->Aborted())) return;
        if (line.size() > kPlacefileMaxLineBytes) continue;
        if (!on) {
            if (line.find("IconFile:") != std::string::npos || line.find("Image:") != std::string::npos) on = true;
        } else if (line.find("Icon:") != std::string::npos || line.find("Text:") != std::string::npos ||
                   line.find("Line:") != std::string::npos) {
            on = false;
            continue;
        }
        if (!on) continue;
        size_t semi = line.find(';');
        // Text after ';' is a comment and is not searched for addresses.
        if (semi != std::string::npos) line.resize(semi);
        // Both schemes are fetched as written (https stays https); the cache name reads them alike.
        size_t a = line.find("http://");
        size_t b = line.find("https://");
        // Whichever scheme appears first on the line is taken; the address ends at the next '"' or
        // at the end of the line.
        if (a == std::string::npos || (b != std::string::npos && b < a)) a = b;
        if (a == std::string::npos) continue;
        size_t q = line.find('"', a);
        std::string url = Trim(line.substr(a, q == std::string::npos ? std::string::npos : q - a));
        // The count goes up before the fetch, so the 257th address ends the scan with a message;
        // failed fetches count too.
        if (++fetched > 256) {
            AddParseMessage("Error: too many placefile resources - the rest are not fetched.", n);
            return;
        }
        std::string why;
        if (!FetchURLToFile(url, ResourceCacheName(url), userAgent, &why, abort, kPlacefileMaxBytes))
            AddParseMessage("Error downloading placefile resource \"" + url + "\"", n);
    }
}

// ---------------------------------------------------------------- the loader

TPlacefileLoader::TPlacefileLoader(std::string p, int pos, bool isRefresh, bool globe)
    : path(std::move(p)),
      position(pos),
      refresh(isRefresh),
      globe_(globe),
      userAgent_(PlacefileUserAgent()),
      queryUrl_(IsRemotePath(path) ? PlacefileQueryURL(path) : std::string()) {
    // The loader owns this layer until TakeLayer hands it over. LayerInsert set from refresh is
    // replaced by the old slot's value in InstallLoad.
    layer_ = std::make_unique<TMapPlacefileLayer>(path);
    layer_->uniqueId = position;
    layer_->LayerInsert = refresh;
}

// Aborting before joining makes a blocked transfer return, so destruction does not wait for a slow
// server.
TPlacefileLoader::~TPlacefileLoader() {
    Abandon();
    Join();
}

void TPlacefileLoader::Start(std::function<void()> done) {
    // The thread captures this, so the loader must outlive it; the destructor's Join provides
    // that.
    thread_ = std::thread([this, done = std::move(done)] {
        Execute();
        if (done) done();
    });
}

void TPlacefileLoader::Abandon() {
    if (layer_) layer_->freeFlag.store(true, std::memory_order_release);
    control_.Abort();
}

void TPlacefileLoader::Join() {
    // A loader destroyed on its own worker thread cannot join itself and skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TPlacefileLoader::Execute() {
    TMapPlacefileLayer& L = *layer_;
    ForceDirectories(PlacefileCacheDir());
    if (IsRemotePath(path)) {
        std::string why;
        // The download's result is not checked here; whatever reached LocalPath is parsed.
        FetchURLToFile(queryUrl_, L.LocalPath, userAgent_, &why, &control_, kPlacefileMaxBytes);
    } else {
        std::error_code ec;
        // The old copy is removed first, so a missing or unreadable source leaves no stale file to
        // parse.
        std::filesystem::remove(L.LocalPath, ec);
        const int64_t size = FileSize(path);
        if (size >= 0 && !DirectoryExists(path))
            std::filesystem::copy_file(path, L.LocalPath, std::filesystem::copy_options::overwrite_existing, ec);
    }
    // Each stage checks freeFlag, so Abandon skips the remaining work.
    if (L.freeFlag.load()) return;
    L.PreloadResources(L.LocalPath, userAgent_, &control_);
    if (L.freeFlag.load()) return;
    L.Parse(L.LocalPath, globe_);
    L.LastUpdated = NowUtc();
}

// ---------------------------------------------------------------- the layer list

std::vector<TPlacefileSlot>& PlacefileLayers() { return gSlots; }
std::vector<std::string>& PlacefileLocations() { return gLocations; }
std::atomic<bool>& PlacefileParsed() { return gParsed; }

void SetPlacefileRenderer(Renderer* r) { gRenderer = r; }
Renderer& PlacefileRenderer() { return gRenderer ? *gRenderer : MainRenderer(); }
void SetPlacefileInstalledHandler(std::function<void(int)> handler) { gInstalled = std::move(handler); }

// A negative slot adds a new layer. It is refused with -1 when any slot's layer or loader already
// has the same trimmed location, compared without case. A slot number refreshes that slot and is
// refused when it is out of range or still loading. Returns the slot used.
int StartPlacefileLoad(const std::string& location, int slot) {
    if (slot < 0) {
        const std::string want = Trim(location);
        for (const TPlacefileSlot& s : gSlots) {
            if (s.layer && EqualsNoCase(Trim(s.layer->Location), want)) return -1;
            if (s.loader && EqualsNoCase(Trim(s.loader->path), want)) return -1;
        }
    } else if (size_t(slot) >= gSlots.size() || gSlots[size_t(slot)].Loading()) {
        return -1;  // a layer already loading is not started twice
    }
    const bool refresh = slot >= 0;
    if (!refresh) {
        gSlots.emplace_back();
        slot = int(gSlots.size() - 1);
        // The slot shows "loading" until the layer arrives.
        gSlots.back().layer = std::make_unique<TMapPlacefileLayer>(location);
        gSlots.back().layer->uniqueId = slot;
        // The list is saved only when the location is new to it, compared exactly.
        if (std::find(gLocations.begin(), gLocations.end(), location) == gLocations.end()) {
            gLocations.push_back(location);
            SavePlacefileList();
        }
    } else if (gSlots[size_t(slot)].layer) {
        gSlots[size_t(slot)].layer->Downloading = true;
    }
    auto loader = std::make_shared<TPlacefileLoader>(location, slot, refresh, PlacefileRenderer().Globe3D);
    gSlots[size_t(slot)].loader = loader;
    gParsed.store(false);
    std::weak_ptr<TPlacefileLoader> weak = loader;
    // The callback runs on the worker and only posts to the UI thread. The weak pointer lets a
    // loader that was freed meanwhile be destroyed, and the posted task then does nothing.
    loader->Start([weak] {
        Ui().Post([weak] {
            if (auto l = weak.lock()) InstallLoad(l);
        });
    });
    return slot;
}

// Writes every location except an exact match of except; the file is written atomically with CRLF
// line ends.
bool SavePlacefileList(const std::string& except) {
    std::vector<std::string> lines;
    for (const std::string& l : gLocations)
        if (except.empty() || l != except) lines.push_back(l);
    ForceDirectories(DataDir());
    return WriteLinesAtomic(PlacefileListPath(), lines, "\r\n");
}

void LoadPlacefileList() {
    gLocations.clear();
    for (const std::string& line : ReadLines(PlacefileListPath())) {
        std::string t = Trim(line);
        if (!t.empty()) gLocations.push_back(t);
    }
}

// Converts points between geographic and scene coordinates when the layer's mode differs from the
// renderer's. The layer is not renderable during the conversion; a layer already in the right mode
// is only made renderable again.
void ReprojectPlacefileLayer(TMapPlacefileLayer& layer, Renderer& r) {
    layer.Renderable = false;
    const bool toGlobe = r.Globe3D;
    if (layer.Globe != toGlobe) {
        if (!toGlobe) r.SceneToGeoState = -1;
        auto convert = [&](TFloatPoint& p) {
            if (toGlobe) {
                // To the globe, Y and X go into GeoToScene and the scene x, y, z replace the
                // point. Back from the globe, X and Y come from SceneToGeo and Z becomes 0.
                gfx::Vec3 s = r.GeoToScene(p.Y, p.X);
                p = {s.x, s.y, s.z};
            } else {
                TFloatPoint g = r.SceneToGeo(p.X, p.Y, p.Z);
                p = {g.X, g.Y, 0};
            }
        };
        gfx::Device* d = r.Device();
        // Vertex data kept in memory is converted; its device buffer is made again when drawn.
        auto reprojectBuffer = [&](auto& c, bool coloured) {
            if (!c.vbData.empty()) ReprojectVertexBuffer(r, c.vbData.data(), c.vbData.size(), toGlobe, coloured);
            if (c.vb && d) d->ReleaseBuffer(c.vb);
            c.vb = 0;
        };
        for (auto& cmd : layer.Commands) {
            switch (cmd->kind) {
                case TPlacefileCommandKind::Icon: {
                    auto& c = static_cast<TMapPlacefileDrawingCommand_Icon&>(*cmd);
                    // Icons and text with eCoord set are not converted.
                    if (!c.eCoord) convert(c.pt);
                    break;
                }
                case TPlacefileCommandKind::Text: {
                    auto& c = static_cast<TMapPlacefileDrawingCommand_Text&>(*cmd);
                    if (!c.eCoord) convert(c.pt);
                    break;
                }
                case TPlacefileCommandKind::ObjectBegin: convert(static_cast<TMapPlacefileDrawingCommand_ObjectBegin&>(*cmd).pt); break;
                case TPlacefileCommandKind::Place: convert(static_cast<TMapPlacefileDrawingCommand_Place&>(*cmd).pt); break;
                case TPlacefileCommandKind::Line: {
                    auto& c = static_cast<TMapPlacefileDrawingCommand_Line&>(*cmd);
                    if (c.vb) c.vb->Reproject(r, toGlobe);
                    for (TFloatPoint& p : c.vertices) convert(p);
                    break;
                }
                case TPlacefileCommandKind::Triangle:
                    reprojectBuffer(static_cast<TMapPlacefileDrawingCommand_Triangle&>(*cmd), true);
                    break;
                case TPlacefileCommandKind::Image:
                    reprojectBuffer(static_cast<TMapPlacefileDrawingCommand_Image&>(*cmd), false);
                    break;
                case TPlacefileCommandKind::Polygon:
                    for (auto& vp : static_cast<TMapPlacefileDrawingCommand_Polygon&>(*cmd).staticVP) vp->Reproject(r, toGlobe);
                    break;
                default: break;
            }
        }
        layer.Globe = toGlobe;
    }
    layer.Renderable = true;
}

// Aborts and joins a running loader, then retires the layer. The slot stays in the list, empty, so
// other slot numbers keep their meaning.
void FreePlacefileLayer(int slot) {
    if (slot < 0 || size_t(slot) >= gSlots.size()) return;
    TPlacefileSlot& s = gSlots[size_t(slot)];
    if (s.loader) {
        s.loader->Abandon();
        s.loader->Join();
        s.loader.reset();
    }
    Retire(std::move(s.layer));
    PlacefileRenderer().RequestRedraw();
}

// Needs the device the objects were made on; it is called from the drawing, housekeeping and
// release hooks.
void DisposeRetiredPlacefileLayers(gfx::Device* device) {
    for (auto& l : gRetired) ReleasePlacefileDeviceObjects(*l, device);
    gRetired.clear();
}

void ShutdownPlacefiles(gfx::Device* device) {
    // Every loader is aborted before any is joined, so the waits overlap instead of adding up.
    for (TPlacefileSlot& s : gSlots)
        if (s.loader) s.loader->Abandon();
    for (TPlacefileSlot& s : gSlots) {
        if (s.loader) s.loader->Join();
        s.loader.reset();
        Retire(std::move(s.layer));
    }
    gSlots.clear();
    DisposeRetiredPlacefileLayers(device);
}

int64_t PlacefileRefreshPeriod(const TMapPlacefileLayer& layer) {
    // Minutes and seconds add up, and a negative part counts as 0. For example, Refresh 2 and
    // RefreshSeconds -1 give 120 seconds.
    return (layer.Refresh >= 0 ? int64_t(layer.Refresh) * 60 : 0) + (layer.RefreshSeconds >= 0 ? layer.RefreshSeconds : 0);
}

bool PlacefileRefreshTick(TDateTime now) {
    bool any = false;
    for (size_t i = 0; i < gSlots.size(); ++i) {
        TPlacefileSlot& s = gSlots[i];
        if (s.Loading()) {
            any = true;  // its period is known once it is parsed
            continue;
        }
        if (!s.layer) continue;
        if (s.layer->Refresh >= 0 || s.layer->RefreshSeconds >= 0) any = true;
        const int64_t period = PlacefileRefreshPeriod(*s.layer);
        // LastUpdated is in days, so 120 seconds is added as 120 / 86400, about 0.00139 of a day.
        if (period >= 1 && now >= s.layer->LastUpdated + double(period) / 86400.0)
            StartPlacefileLoad(s.layer->Location, int(i));
    }
    // True while any slot is loading or declares a refresh, even one that is not yet due.
    return any;
}

void PlacefileFirstTick(bool autoLoad) {
    // The cache is emptied before any loader writes into it.
    std::error_code ec;
    // The placefile cache folder is removed and made again empty.
    std::filesystem::remove_all(DataDir() + "placefile", ec);
    ForceDirectories(DataDir() + "placefile");
    if (!autoLoad) return;
    // The locations are copied, because StartPlacefileLoad may append to gLocations during the
    // loop.
    const std::vector<std::string> locations = gLocations;
    for (const std::string& l : locations)
        if (!Trim(l).empty()) StartPlacefileLoad(l, -1);
}

// ---------------------------------------------------------------- renderer hooks

void InstallPlacefileHooks(Renderer& r) {
    // Chained hooks call the previous handler first; placefileReady and drawPlacefile replace
    // theirs. The lambdas hold r by reference, so the renderer must outlive them.
    RenderHooks& h = r.hooks;
    h.placefileReady = [](int idx) {
        return idx >= 0 && size_t(idx) < gSlots.size() && gSlots[size_t(idx)].layer &&
               gSlots[size_t(idx)].layer->Renderable && gSlots[size_t(idx)].layer->Visible;
    };
    h.drawPlacefile = [&r](int idx) {
        // Retired layers are released here on every draw, where the device is current.
        DisposeRetiredPlacefileLayers(r.Device());
        if (idx < 0 || size_t(idx) >= gSlots.size() || !gSlots[size_t(idx)].layer) return;
        TMapPlacefileLayer& l = *gSlots[size_t(idx)].layer;
        DrawPlacefileLayer(r, l, l.ParentAlpha, Settings.UsePlacefileThresholds);
    };
    auto prevTake = h.takeNewPlacefiles;
    h.takeNewPlacefiles = [prevTake] {
        std::vector<int> fresh = prevTake ? prevTake() : std::vector<int>{};
        // Each renderable layer is reported once; setting LayerInsert keeps it out of later calls.
        for (size_t i = 0; i < gSlots.size(); ++i) {
            TMapPlacefileLayer* l = gSlots[i].layer.get();
            if (l && l->Renderable && !l->LayerInsert) {
                l->LayerInsert = true;
                fresh.push_back(int(i));
            }
        }
        return fresh;
    };
    auto prevHouse = h.housekeeping;
    h.housekeeping = [prevHouse, &r] {
        if (prevHouse) prevHouse();
        DisposeRetiredPlacefileLayers(r.Device());
    };
    auto prevMode = h.viewModeChanged;
    h.viewModeChanged = [prevMode, &r](bool globe) {
        if (prevMode) prevMode(globe);
        for (TPlacefileSlot& s : gSlots)
            if (s.layer) ReprojectPlacefileLayer(*s.layer, r);
    };
    auto prevRelease = h.releaseDeviceResources;
    h.releaseDeviceResources = [prevRelease, &r] {
        if (prevRelease) prevRelease();
        DisposeRetiredPlacefileLayers(r.Device());
        // Every layer's device objects and the placefile fonts are released.
        for (TPlacefileSlot& s : gSlots)
            if (s.layer) ReleasePlacefileDeviceObjects(*s.layer, r.Device());
        ForgetPlacefileFonts();
    };
}

}  // namespace nimbrel
