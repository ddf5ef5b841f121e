// Product retrieval and layer load orchestration (see the header for the flow).
#include "workflow/load_orchestration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "common/files.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "grib/derived.h"
#include "grib/frame_loads.h"
#include "grib/loader.h"
#include "net/download.h"
#include "workflow/byteranges.h"
#include "workflow/catalogue.h"
#include "workflow/forecast_time.h"
#include "workflow/local_hours.h"
#include "workflow/modelhours_step.h"
#include "workflow/product_list.h"

namespace nimbrel {

namespace {

// TDateTime counts days, so 30 seconds is 30/86400 ≈ 0.000347 of a day. Two valid times 20 s apart
// count as one time; 40 s apart do not.
constexpr double kSameTimeDays = 30.0 / 86400.0;  // valid times within 30 s are the same

bool ValidLayerIndex(int layer) { return layer >= 0 && layer < kLayerCount; }

// True only when the layer index is in range and the frame exists in that layer's GribFills entry.
// Every callback checks it first, because a layer can be cleared or rebuilt while a transfer or
// decode is still running.
bool ValidFrame(int layer, int frame) {
    return ValidLayerIndex(layer) && frame >= 0 && size_t(frame) < GribFills[size_t(layer)].frames.size();
}

// Compares by absolute difference, so the order of the arguments does not matter.
bool SameTime(TDateTime a, TDateTime b) { return std::fabs(a - b) < kSameTimeDays; }

// The source path without its last extension (a remote inventory URL names its GRIB file).
std::string WithoutLastExtension(const std::string& path) {
    // A dot counts only when it comes after the last slash. "a/b.grb2.idx" gives "a/b.grb2", while
    // "dir.v2/file" is returned unchanged.
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// The first "|"-field of a decoder inventory line (its product text).
std::string LocalProductText(const std::string& line) { return line.substr(0, line.find('|')); }

// The lines that are kept stay untrimmed; only the emptiness test uses the trimmed text.
TExplodeArray NonBlankLines(const TExplodeArray& lines) {
    TExplodeArray out;
    for (const std::string& l : lines)
        if (!Trim(l).empty()) out.push_back(l);
    return out;
}

// The field of line i within its message (U and V of one message: V is field 1).
int FieldOfLine(const TExplodeArray& lines, int i) {
    // The lookup gives each line's byte offset and returns nullopt for indices outside the
    // inventory, so FieldInMessage also sees where the inventory ends.
    return FieldInMessage(i, 0, [&](int k) -> std::optional<int64_t> {
        if (k < 0 || size_t(k) >= lines.size()) return std::nullopt;
        return InventoryLineOffset(lines[size_t(k)], TInventoryKind::Ncep);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------------------------

std::string ProductDisplayText(const std::string& lbPStr) {
    // The stored product text keeps the long layer name; only the text shown to the user is
    // shortened.
    return ReplaceAll(lbPStr, kEntireAtmosphereLayer, kEntireAtmosphereShort);
}

// Each line's address is its PLineToStr text in `mode`. Blank lines give an empty address and so
// never match. The fallback rules for a missing time key are left to FindLineByAddressAndTime.
int FindProductLine(const TExplodeArray& lines, const std::string& text, int mode, const NameTables& names,
                    const std::string& timeKey) {
    return FindLineByAddressAndTime(lines, text, timeKey, [&](size_t i) {
        return Trim(lines[i]).empty() ? std::string() : PLineToStr(lines, int(i), mode, false, false, names);
    });
}

// Products are matched by the same "level: name" text that Load stores in lbPStr for a derived
// layer. The first match wins, and -1 means none matched.
int FindDerivedProduct(const std::vector<TDerivedProduct>& derived, const std::string& text) {
    for (size_t i = 0; i < derived.size(); ++i)
        if (derived[i].level + ": " + derived[i].name == text) return int(i);
    return -1;
}

// A derived product's components come from its comma-separated pIndices, and the result is all or
// nothing. "3, 4" gives {3, 4}, while "3,x" or "3,-1" give an empty list. An out-of-range
// derivedIndex also gives an empty list. Without a derived product, the single line is returned
// when it is not negative.
std::vector<int> ProductLines(const std::vector<TDerivedProduct>& derived, int derivedIndex, int line) {
    std::vector<int> out;
    if (derivedIndex >= 0) {
        if (size_t(derivedIndex) >= derived.size()) return out;
        for (const std::string& p : Explode(",", derived[size_t(derivedIndex)].pIndices)) {
            auto v = ParseInt(Trim(p));
            if (!v || *v < 0) return {};
            out.push_back(int(*v));
        }
        return out;
    }
    if (line >= 0) out.push_back(line);
    return out;
}

// Lines are compared by the two colon fields before the forecast field (indices 3 and 4), and the
// forecast field must pass ValidTimeMatches for `t`. Lines with fewer than six fields are skipped.
// A `like` with fewer than five fields finds nothing. The first match wins.
int FindRemoteLine(const TExplodeArray& lines, const std::string& like, TDateTime t) {
    TExplodeArray want = Explode(":", like);
    if (want.size() < 5) return -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        TExplodeArray f = Explode(":", lines[i]);
        if (f.size() < 6) continue;
        if (f[3] == want[3] && f[4] == want[4] && ValidTimeMatches(f[5], t)) return int(i);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------------------------

struct TLoadOrchestrator::Impl : std::enable_shared_from_this<TLoadOrchestrator::Impl> {
    // `names` is a reference member, so the NameTables passed in must outlive this Impl.
    explicit Impl(const NameTables& n) : names(n) {}

    struct LayerState {
        std::vector<TModelHour> hours;   // the layer's copy of the hour list
        // Each value indexes `hours`. Frame i shows hour frameHour[i].
        std::vector<int> frameHour;      // hour index of each frame
        // One error text per frame, empty when there is none. It can be shorter than the frame
        // list, so FrameFailed and FinishDecode grow it before writing.
        std::vector<std::string> frameErrors;
        uint64_t gen = 0;                // raised by every clear: older completions are dropped
        bool roundActive = false;        // frames were queued and the round has not been summed up
    };
    // A frame whose data is on disk and waits for a free decoder. `path` may list several files
    // joined by "|", one per product component.
    struct Decode {
        int layer = 0, frame = 0;
        uint64_t gen = 0;
        std::string path;
        // Set, together with `msg` and useLayerInventory, by the jobs that read a single message
        // out of a whole file (local and storm-surge frames).
        bool advPrt = false;
        // Index of the message within `path`, used when advPrt is set.
        int msg = 0;
        bool useLayerInventory = false;  // the loader cuts the message by the layer's decoder lines
        int field = 0;                   // the product's field within its message (V after U)
    };

    const NameTables& names;
    // Every hook is optional and is tested before each call.
    TLoadHooks hooks;
    // Null means the global Downloads() engine (see Engine()).
    DownloadEngine* engine = nullptr;
    std::array<LayerState, kLayerCount> layers;
    // A frame whose decode runs in the frame load set (grib/frame_loads.h).
    struct InFlight {
        // Nonzero: StartNextDecode records a job only when FrameLoads().Start returned a ticket.
        // OnDecoded finds the job again by this ticket.
        uint64_t ticket = 0;
        int layer = 0, frame = 0;
        uint64_t gen = 0;
    };
    // Handled mostly in order, but StartNextDecode leaves a job in place when its layer may not
    // decode alongside another, and later jobs of other layers can go ahead of it.
    std::deque<Decode> decodeQueue;
    std::vector<InFlight> inFlight;  // start order
    int requestLayer = -1, requestFrame = -1;  // the frame a request is being made for (UI thread)
    bool autoLoad = false;
    // Set once Load or a queue call has marked frames. OnDecoded dispatches further frames only
    // after that.
    bool dispatcherStarted = false;
    // Index of the frame DispatchOne started last. ClearAllLayers sets it back to -1.
    int lastIdx = -1;
    // Held through a shared_ptr so that the loader hook installed by InstallLoaderHooks keeps a
    // valid flag of its own. It is true while inFlight is not empty.
    std::shared_ptr<std::atomic<bool>> decoding = std::make_shared<std::atomic<bool>>(false);

    DownloadEngine& Engine() { return engine ? *engine : Downloads(); }
    void Log(const std::string& text) { Engine().NetLog(text); }

    // An invalid layer is ignored without notifying anyone. Otherwise the status is stored before
    // the hook runs, so the hook reads the new text.
    void SetStatus(int layer, TLayerStatus status) {
        if (!ValidLayerIndex(layer)) return;
        GribFills[size_t(layer)].status = std::move(status);
        if (hooks.statusChanged) hooks.statusChanged(layer);
    }
    // The layer status takes the error even when the frame index is no longer valid. A valid frame
    // goes back to idle and keeps its own copy of the text, which UploadTick and FrameError read
    // later.
    void FrameFailed(int layer, int frame, const std::string& status) {
        SetStatus(layer, ErrorStatus(status));
        if (!ValidFrame(layer, frame)) return;
        TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
        f.downloading = false;
        f.loading = kFrameIdle;
        auto& errs = layers[size_t(layer)].frameErrors;
        if (errs.size() < GribFills[size_t(layer)].frames.size()) errs.resize(GribFills[size_t(layer)].frames.size());
        errs[size_t(frame)] = status;
        if (hooks.frameChanged) hooks.frameChanged(layer, frame);
    }
    void StartUploadTimer() {
        if (hooks.startUploadTimer) hooks.startUploadTimer();
    }

    // Counts the frames that FramesUnderWay counts: loading below kFrameWaiting, not yet dSafe and
    // not downloading data.
    bool LayerBusy(int k) const {
        for (const TGribFrame& f : GribFills[size_t(k)].frames)
            if (f.loading < kFrameWaiting && !f.dSafe && !f.downloading) return true;
        return false;
    }
    // No frame of the layer waits, downloads or decodes.
    bool LayerIdle(int k) const {
        // UploadTick waits for this before it sums up a layer's round. Jobs that are queued or
        // decoding count even while the frame states alone look settled.
        if (Decoding(k)) return false;
        for (const Decode& j : decodeQueue)
            if (j.layer == k) return false;
        for (const TGribFrame& f : GribFills[size_t(k)].frames)
            if (f.loading < 0 || f.downloading) return false;
        return true;
    }
    // A negative layer or frame matches any, so Decoding(k) asks about a whole layer and
    // Decoding(-1) about all layers.
    bool Decoding(int layer, int frame = -1) const {
        return std::any_of(inFlight.begin(), inFlight.end(), [&](const InFlight& f) {
            return (layer < 0 || f.layer == layer) && (frame < 0 || f.frame == frame);
        });
    }
    // Frames under way toward a decode: fetching their inventory, queued or decoding (a frame
    // whose data downloads is not counted). With K decoders up to K of them are dispatched.
    size_t FramesUnderWay() const {
        // The same frame can appear in both counts: a queued or decoding frame usually still has
        // its dispatched loading state. The larger count is taken to avoid counting it twice.
        // Three dispatched frames, one of them queued, give max(3, 1) = 3.
        size_t n = 0;
        for (int k = 0; k < kLayerCount; ++k)
            for (const TGribFrame& f : GribFills[size_t(k)].frames)
                n += (f.loading < kFrameWaiting && !f.dSafe && !f.downloading) ? 1 : 0;
        return std::max(n, decodeQueue.size() + inFlight.size());
    }
    // Frames of a layer decode side by side once the layer has a loaded frame: the first one
    // analyses the grid (metadata, palette, projection mesh) alone, and a frontogenesis product
    // needs its previous frame's gradient.
    bool MayDecodeBeside(int layer) const {
        // Answers true at once when nothing of the layer decodes. Otherwise the layer needs at
        // least one loaded frame, and a derived type from 17 to 20 always decodes alone.
        if (!Decoding(layer)) return true;
        const TGribAccessParadigm& a = GribFills[size_t(layer)].access;
        const int dType = a.derived ? DerivedTypeOf(a) : -1;
        return CountActiveFrames(layer, true) > 0 && !(dType >= 17 && dType <= 20);
    }
    bool AnyBusy() const {
        if (!decodeQueue.empty() || !inFlight.empty()) return true;
        for (int k = 0; k < kLayerCount; ++k)
            if (LayerBusy(k)) return true;
        return false;
    }

    // ---- frame paths
    void ComputeFramePaths(int layer, int frame) {
        // Stale frame indices are ignored.
        if (!ValidFrame(layer, frame)) return;
        TGribFill& fill = GribFills[size_t(layer)];
        const TGribAccessParadigm& a = fill.access;
        TGribFrame& f = fill.frames[size_t(frame)];
        const LayerState& ls = layers[size_t(layer)];
        f.dRanges.clear();  // set again when the frame is fetched by byte range
        // Custom source. A remote one (customMode 2) reads the data from gStr without its last
        // extension and its inventory from gStr itself. A local one (customMode 1) reads gStr as
        // the data file, with no inventory to fetch.
        if (a.customMode != 0) {
            f.dPath = WithoutLastExtension(a.gStr);
            f.idxPath = a.gStr;
            if (a.customMode == 1) {
                f.dPath = a.gStr;
                f.idxPath = "local";
            }
            return;
        }
        // -1 when the frame has no recorded hour. Together with an hour index out of range, this
        // sends the frame down the local path.
        const int h = size_t(frame) < ls.frameHour.size() ? ls.frameHour[size_t(frame)] : -1;
        const bool noInventory = h < 0 || size_t(h) >= ls.hours.size() || FileHasNoInventory(ls.hours[size_t(h)].fName);
        // In this branch dPath is left as it was when the frame has no known hour. DispatchOne
        // then fails the frame or loads it locally, depending on the layer mode.
        if (a.mode != 0 || IsWholeRunTemplate(a.currFParadigm) || noInventory) {
            f.idxPath = "local";
            if (h >= 0 && size_t(h) < ls.hours.size()) f.dPath = ls.hours[size_t(h)].fName;
            return;
        }
        // Catalogue model with a per-file inventory: the frame first fetches the inventory at the
        // URL derived from the data file name (see RequestInventory).
        f.dPath = ls.hours[size_t(h)].fName;
        f.idxPath = InventoryUrlFor(f.dPath);
    }

    // Puts the frame in the state DispatchOne looks for (kFrameWaiting), with fresh paths and a
    // cleared error. It also opens a load round that UploadTick later sums up.
    void MarkPending(int layer, int frame) {
        TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
        ComputeFramePaths(layer, frame);
        f.downloading = false;
        f.loading = kFrameWaiting;
        auto& errs = layers[size_t(layer)].frameErrors;
        if (size_t(frame) < errs.size()) errs[size_t(frame)].clear();
        autoLoad = true;
        layers[size_t(layer)].roundActive = true;
        if (hooks.frameChanged) hooks.frameChanged(layer, frame);
    }

    // Other layers that show loaded frames follow the new frame's time.
    void SynchronizeOtherLayers(int g, int c) {
        const auto& gf = GribFills[size_t(g)].frames;
        if (c < 0 || size_t(c) >= gf.size()) return;
        const TDateTime t = gf[size_t(c)].time;
        TDateTime from = t;
        // When the previous frame of `g` is itself in progress, the window reaches back to its
        // time, so other layers also cover the whole step between the two frames.
        if (c > 0 && (gf[size_t(c) - 1].loading < 0)) from = gf[size_t(c) - 1].time;
        for (int k = 0; k < kLayerCount; ++k) {
            if (k == g || GribFills[size_t(k)].frames.empty() || CountActiveFrames(k, true) == 0) continue;
            auto& kf = GribFills[size_t(k)].frames;
            std::vector<int> queue;
            int before = -1, after = -1;
            for (int j = 0; j < int(kf.size()); ++j) {
                // Example: `g` has hourly frames and queues 02:00 while 01:00 is still loading.
                // Another layer with frames at 00:30, 01:30 and 02:30 gets 01:30 from the window
                // (01:00 to 02:00, plus 30 s slack on each side), 01:30 again as the last frame
                // earlier than 02:00, and 02:30 as the first frame after it.
                if (kf[size_t(j)].time >= from - kSameTimeDays && kf[size_t(j)].time <= t + kSameTimeDays) queue.push_back(j);
                if (kf[size_t(j)].time < t) before = j;
                if (kf[size_t(j)].time > t && after < 0) after = j;
            }
            // These neighbours go in even when the window holds no frame, so a layer with sparser
            // times still has frames around `t`. An index that is pushed twice only repeats
            // MarkPending on the same frame.
            if (before >= 0) queue.push_back(before);
            if (after >= 0) queue.push_back(after);
            for (int j : queue) {
                TGribFrame& f = kf[size_t(j)];
                // Loaded frames are kept; only idle ones are fetched.
                if (f.downloading || f.loading < 0 || f.dSafe) continue;
                // The layer is told to rescan its product before its frame is marked.
                GribFills[size_t(k)].access.lbPRescan = true;
                MarkPending(k, j);
            }
        }
    }

    // ---- per-frame retrieval
    void RequestInventory(int layer, int frame);
    void OnProdIdx3S(int layer, int frame, uint64_t gen, const std::string& idxUrl, const std::string& file);
    void RequestData(int layer, int frame, const TExplodeArray& lines, const std::vector<int>& productLines,
                     const std::string& cacheBase);
    void OnProdLoad(int layer, int frame, uint64_t gen, const std::string& files, int field);
    void LoadLocalFrame(int layer, int frame);
    void LoadSurgeFrame(int layer, int frame);
    void LoadRemoteSourceFrame(int layer, int frame);
    bool DispatchOne();
    void StartNextDecode();
    void OnDecoded(const TFrameLoadDone& done);
    void FinishDecode(const InFlight& job);
};

// Captures the layer's generation, so the reply is dropped if the layer was cleared meanwhile. The
// weak self turns a reply that arrives after the orchestrator is gone into a no-op. The shared
// output string stays alive until the callback has run.
void TLoadOrchestrator::Impl::RequestInventory(int layer, int frame) {
    TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
    const std::string url = f.idxPath;
    const uint64_t gen = layers[size_t(layer)].gen;
    auto out = std::make_shared<std::string>();
    std::weak_ptr<Impl> self = weak_from_this();
    // Set before the request so that the loader hook (InstallLoaderHooks) tags the request with
    // this layer and frame.
    requestLayer = layer;
    requestFrame = frame;
    Engine().RequestDownload(
        url, "", out.get(),
        [self, layer, frame, gen, url, out] {
            if (auto d = self.lock()) d->OnProdIdx3S(layer, frame, gen, url, *out);
        },
        /*mProc=*/true, /*idx=*/true);
}

void TLoadOrchestrator::Impl::OnProdIdx3S(int layer, int frame, uint64_t gen, const std::string& idxUrl,
                                          const std::string& file) {
    // Replies for a frame that no longer exists, or for an older generation of the layer, do
    // nothing.
    if (!ValidFrame(layer, frame) || layers[size_t(layer)].gen != gen) return;
    TGribFill& fill = GribFills[size_t(layer)];
    TGribAccessParadigm& a = fill.access;
    // An empty file name, a zero-size file or an unreadable file are all reported as a missing
    // index. The log names the local file when there is one; the frame's error always names the
    // URL.
    if (file.empty() || FileSize(file) <= 0 || !FileReadable(file)) {
        Log(std::string(kStatusMissingIndex) + (file.empty() ? idxUrl : file));
        FrameFailed(layer, frame, std::string(kStatusMissingIndex) + idxUrl);
        return;
    }
    TExplodeArray lines = NonBlankLines(ReadLines(file));
    if (lines.empty()) {
        FrameFailed(layer, frame, kCorrectTimeSelection);
        return;
    }
    // Every frame finds its product again by its address: inventories of different hours
    // (analysis and forecasts, early and late hours) do not share line numbers reliably.
    a.indices = lines;
    a.lbCA = int32_t(lines.size());
    // A derived product's components are looked up in this hour's own product list, built from the
    // inventory just read. This list and its index then replace those captured at Load for the
    // later steps.
    if (a.derived) {
        std::vector<TDerivedProduct> derived = CreateProductList("", lines, ProductListOptions{}, names).derived;
        const int dpa = FindDerivedProduct(derived, a.lbPStr);
        if (dpa < 0) {
            FrameFailed(layer, frame, kStatusRefreshTab2);
            return;
        }
        const std::vector<int> parts = ProductLines(derived, dpa, -1);
        a.derivedProducts = std::move(derived);
        a.lbDPA = dpa;
        RequestData(layer, frame, lines, parts, "");
        return;
    } else {
        // A plain product is matched by its address and, through lbPTime, by its time key. A
        // sub-hourly file holding the same field at several minutes thus gives the message with
        // the same offset.
        a.lbPA = FindProductLine(lines, a.lbPStr, 0, names, a.lbPTime);
        if (a.lbPA < 0) {
            FrameFailed(layer, frame, kStatusRefreshTab2);
            return;
        }
    }
    // lbPA becomes the single line to fetch.
    RequestData(layer, frame, lines, ProductLines(a.derivedProducts, -1, a.lbPA), "");
}

void TLoadOrchestrator::Impl::RequestData(int layer, int frame, const TExplodeArray& lines,
                                          const std::vector<int>& productLines, const std::string& cacheBase) {
    TGribFill& fill = GribFills[size_t(layer)];
    TGribFrame& f = fill.frames[size_t(frame)];
    // One range per product line, repeats included: components packed in one message are
    // fetched once (the engine skips a repeated range) and still name one file each.
    std::optional<std::string> ranges;
    if (auto list = productLines.empty() ? std::nullopt : MessageByteRanges(lines, productLines, TInventoryKind::Ncep)) {
        ranges = std::string();
        for (const TByteRange& r : *list) *ranges += (ranges->empty() ? "" : "|") + r.Text();
    }
    if (!ranges) {
        Log("OnProdLoad never called: " + std::to_string(frame) + " " + std::to_string(layer));
        FrameFailed(layer, frame, kStatusRetrieveError);
        return;
    }
    // A frame routed through a custom source may reach this point without a data path. It then
    // falls back to its hour's file.
    if (f.dPath.empty()) {
        const LayerState& ls = layers[size_t(layer)];
        int h = size_t(frame) < ls.frameHour.size() ? ls.frameHour[size_t(frame)] : -1;
        if (h >= 0 && size_t(h) < ls.hours.size()) f.dPath = ls.hours[size_t(h)].fName;
    }
    f.dRanges = *ranges;
    SetStatus(layer, ProgressStatusOf(kStatusRetrieving));
    StartUploadTimer();
    // From here the frame counts as downloading and drops out of LayerBusy and FramesUnderWay. It
    // stays counted by LayerIdle.
    f.downloading = true;
    if (hooks.frameChanged) hooks.frameChanged(layer, frame);
    const uint64_t gen = layers[size_t(layer)].gen;
    // The field within the message is worked out only for a single product line. Derived products
    // pass 0, which StartNextDecode turns into -1.
    const int field = productLines.size() == 1 ? FieldOfLine(lines, productLines[0]) : 0;
    auto out = std::make_shared<std::string>();
    std::weak_ptr<Impl> self = weak_from_this();
    requestLayer = layer;
    requestFrame = frame;
    Engine().RequestDownload(
        f.dPath, *ranges, out.get(),
        [self, layer, frame, gen, out, field] {
            if (auto d = self.lock()) d->OnProdLoad(layer, frame, gen, *out, field);
        },
        /*mProc=*/true, /*idx=*/false, cacheBase);
}

// Stale replies are dropped the same way as in OnProdIdx3S.
void TLoadOrchestrator::Impl::OnProdLoad(int layer, int frame, uint64_t gen, const std::string& files, int field) {
    if (!ValidFrame(layer, frame) || layers[size_t(layer)].gen != gen) return;
    TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
    f.downloading = false;
    // Complete only when the reply names at least one file and every "|"-separated file exists
    // with a nonzero size. One empty component fails the whole frame.
    bool complete = !Trim(files).empty();
    for (const std::string& p : Explode("|", files))
        if (FileSize(Trim(p)) <= 0) complete = false;
    if (!complete) {
        Log("Missing data file: " + f.dPath + " " + files);
        FrameFailed(layer, frame, kStatusRetrieveError);
        return;
    }
    // A downloaded frame decodes its listed files from their start (message 0) without the layer
    // inventory. The field found in RequestData picks V after U in a shared message.
    decodeQueue.push_back(Decode{layer, frame, gen, files, false, 0, false, field});
    StartNextDecode();
}

void TLoadOrchestrator::Impl::LoadLocalFrame(int layer, int frame) {
    TGribFill& fill = GribFills[size_t(layer)];
    const TGribAccessParadigm& a = fill.access;
    const TDateTime t = fill.frames[size_t(frame)].time;
    // The layer inventory here holds decoder lines with "|"-separated fields. A product is the
    // pair of its text (first field) and its valid time.
    const TExplodeArray& inv = a.indices;
    // The line of a product text with the frame's valid time.
    auto lineFor = [&](const std::string& text) {
        // Returns the first line with the text whose valid time lies within 30 s of the frame's
        // time.
        for (size_t i = 0; i < inv.size(); ++i)
            if (LocalProductText(inv[i]) == text && SameTime(LocalLineValidTime(inv[i]), t)) return int(i);
        return -1;
    };
    const uint64_t gen = layers[size_t(layer)].gen;
    if (!a.derived) {
        int i = lineFor(a.lbPStr);
        if (i < 0) {
            FrameFailed(layer, frame, kStatusRefreshTab2);
            return;
        }
        // Non-derived: the decoder reads message i of the local file gStr directly, with the layer
        // inventory copied for it in StartNextDecode.
        decodeQueue.push_back(Decode{layer, frame, gen, a.gStr, true, i, true});
        StartUploadTimer();
        StartNextDecode();
        return;
    }
    // Derived product: each component's message copied into its own numbered partition.
    const int dp = a.lbDPA >= 0 ? a.lbDPA : a.lbDP;
    std::vector<int> comps = ProductLines(a.derivedProducts, dp, -1);
    if (comps.empty()) {
        FrameFailed(layer, frame, kStatusRefreshTab2);
        return;
    }
    std::string files;
    std::vector<std::pair<TByteRange, std::string>> made;
    for (size_t c = 0; c < comps.size(); ++c) {
        // Each component's text comes from its stored line and is then searched again at the
        // frame's time. A stored index outside the inventory fails the frame.
        int line = comps[c] >= 0 && size_t(comps[c]) < inv.size() ? lineFor(LocalProductText(inv[size_t(comps[c])])) : -1;
        auto range = line >= 0 ? MessageByteRange(inv, size_t(line), TInventoryKind::Local) : std::nullopt;
        if (!range) {
            FrameFailed(layer, frame, kStatusRefreshTab2);
            return;
        }
        // Components of one message (U and V) name one partition: the decoder then reads the
        // second from the same output as the first.
        const auto same = std::find_if(made.begin(), made.end(), [&](const auto& m) {
            return m.first.start == range->start && m.first.end == range->end;
        });
        std::string part = same != made.end()
                               ? same->second
                               : ExtractMessageRange(a.gStr, int(c), range->start, range->openEnded() ? -1 : range->end + 1);
        // Only partitions that came out nonempty are remembered for reuse.
        if (same == made.end() && !part.empty()) made.emplace_back(*range, part);
        if (part.empty()) {
            FrameFailed(layer, frame, kStatusRetrieveError);
            return;
        }
        files += (files.empty() ? "" : "|") + part;
    }
    decodeQueue.push_back(Decode{layer, frame, gen, files, false, 0, false});
    StartUploadTimer();
    StartNextDecode();
}

// A storm-surge frame: its hour's message of the downloaded run file. The file holds one message
// per hour, so the frame's message is the line of the layer's decoder inventory with the frame's
// valid time. The file is named again the way "Download run to proceed" named it, from the run's
// forecast-file directory and the message's reference time (the run's date and hour).
void TLoadOrchestrator::Impl::LoadSurgeFrame(int layer, int frame) {
    const TGribAccessParadigm& a = GribFills[size_t(layer)].access;
    const TDateTime t = GribFills[size_t(layer)].frames[size_t(frame)].time;
    // The first inventory line within 30 s of the frame's time is the frame's message.
    int msg = -1;
    for (size_t i = 0; i < a.indices.size() && msg < 0; ++i)
        if (SameTime(LocalLineValidTime(a.indices[i]), t)) msg = int(i);
    if (msg < 0) {
        FrameFailed(layer, frame, kCorrectTimeSelection);
        return;
    }
    const TExplodeArray f = Explode("|", a.indices[size_t(msg)]);
    // The reference time is the fourth "|"-field. 0 means the line has no such field or it did not
    // parse, and the frame then fails as a missing file.
    const TDateTime ref = f.size() > 3 ? ParseReferenceTime(f[3]) : 0;
    std::string path;
    if (ref != 0) {
        const DateParts r = DecodeDateTime(ref);
        char run[16], hour[8];
        // The run is written as YYYYMMDD and the hour as two digits, for example "06".
        std::snprintf(run, sizeof run, "%04d%02d%02d", r.year, r.month, r.day);
        std::snprintf(hour, sizeof hour, "%02d", r.hour);
        const std::string url = SurgeRunFileUrlOfLayer(a.currProdIdx2, a.currFParadigm, a.currSubProd, run, hour);
        const std::string base = url.empty() ? std::string() : Engine().LocalPathForURL(url);
        // The file is read from the engine's local copy of the run URL, with ".full" appended to
        // it.
        if (!base.empty()) path = base + ".full";
    }
    if (path.empty() || FileSize(path) <= 0) {
        Log("Missing data file: " + (path.empty() ? a.currProdIdx2 : path));
        FrameFailed(layer, frame, kStatusRetrieveError);
        return;
    }
    // The decoder reads message msg of the whole run file, with the layer inventory.
    decodeQueue.push_back(Decode{layer, frame, layers[size_t(layer)].gen, path, true, msg, true});
    StartUploadTimer();
    StartNextDecode();
}

void TLoadOrchestrator::Impl::LoadRemoteSourceFrame(int layer, int frame) {
    TGribFill& fill = GribFills[size_t(layer)];
    TGribAccessParadigm& a = fill.access;
    const TDateTime t = fill.frames[size_t(frame)].time;
    std::vector<int> wanted;
    // The lines chosen at Load: a derived product's component indices, or lbP. All of them index
    // the stored source inventory.
    std::vector<int> base = ProductLines(a.derivedProducts, a.derived ? (a.lbDPA >= 0 ? a.lbDPA : a.lbDP) : -1, a.lbP);
    for (int l : base) {
        // Each chosen line is found again among the source's lines by its two fields before the
        // forecast field and the frame's valid time. One line that is not found fails the frame.
        int found = l >= 0 && size_t(l) < a.indices.size() ? FindRemoteLine(a.indices, a.indices[size_t(l)], t) : -1;
        if (found < 0) {
            FrameFailed(layer, frame, kStatusRefreshTab2);
            return;
        }
        wanted.push_back(found);
    }
    if (wanted.empty()) {
        FrameFailed(layer, frame, kStatusRefreshTab2);
        return;
    }
    // The data comes from the lines found, with the cache file name taken from the download folder
    // and the source path.
    RequestData(layer, frame, a.indices, wanted, RemoteInventoryCacheFile(Engine().DownloadFolder(), a.gStr));
}

void TLoadOrchestrator::Impl::StartNextDecode() {
    // Finished loads are collected first, so their slots count as free in the capacity test below.
    FrameLoads().Collect();
    const size_t capacity = size_t(FrameLoads().Capacity());
    for (auto it = decodeQueue.begin(); it != decodeQueue.end() && inFlight.size() < capacity;) {
        // Copied because erase below invalidates the iterator.
        const Decode job = *it;
        // Jobs for removed frames or for older generations are discarded without a report.
        if (!ValidFrame(job.layer, job.frame) || layers[size_t(job.layer)].gen != job.gen) {
            it = decodeQueue.erase(it);
            continue;
        }
        if (!MayDecodeBeside(job.layer)) {
            ++it;
            continue;
        }
        it = decodeQueue.erase(it);
        const TGribAccessParadigm& a = GribFills[size_t(job.layer)].access;
        // The global IndexerInventory is overwritten with this layer's lines just before the load
        // starts, so each start sees the inventory of its own layer.
        if (job.useLayerInventory) IndexerInventory = a.indices;
        TFrameLoadRequest q;
        q.layer = job.layer;
        q.frame = job.frame;
        q.path = job.path;
        q.advPrt = job.advPrt;
        q.fromCustomList = true;
        q.msg = job.msg;
        // A field of 0 is sent as -1. Only a later field (V after U) is named explicitly.
        q.field = job.field > 0 ? job.field : -1;
        // Per-frame metadata and following the loaded frame apply only to catalogue models
        // (customMode 0).
        q.metadataPerFrame = a.customMode == 0 && ModelGridChangesWithHour(a.tv1);
        q.followLoadedFrame = a.customMode == 0 && ModelFollowsLoadedFrame(a.currProdIdx2, a.currFParadigm);
        std::weak_ptr<Impl> self = weak_from_this();
        const uint64_t ticket = FrameLoads().Start(q, [self](const TFrameLoadDone& done) {
            if (auto d = self.lock()) d->OnDecoded(done);
        });
        // A ticket of 0 means the load did not start, and the frame fails with a retrieve error.
        if (ticket != 0) {
            inFlight.push_back(InFlight{ticket, job.layer, job.frame, job.gen});
            decoding->store(true, std::memory_order_release);
            StartUploadTimer();
            // The queue may have changed under a load that failed at once (its done callback).
            it = decodeQueue.begin();
            continue;
        }
        FrameFailed(job.layer, job.frame, kStatusRetrieveError);
        it = decodeQueue.begin();
    }
}

void TLoadOrchestrator::Impl::OnDecoded(const TFrameLoadDone& done) {
    // A ticket that is not found (already dropped by ClearLayerData or by the destructor) is
    // ignored.
    auto it = std::find_if(inFlight.begin(), inFlight.end(), [&](const InFlight& f) { return f.ticket == done.ticket; });
    if (it == inFlight.end()) return;
    const InFlight job = *it;
    inFlight.erase(it);
    decoding->store(!inFlight.empty(), std::memory_order_release);
    // A load that was not installed ends here: the frame is not summed up, and no further decode
    // starts until the next tick calls StartNextDecode.
    if (!done.installed) return;
    FinishDecode(job);
    // A decoder is free: the next queued decode starts, and a waiting frame is dispatched, now
    // rather than at the next tick.
    StartNextDecode();
    // With a single decoder, dispatch is left to DispatchTick, which waits until nothing is busy.
    if (dispatcherStarted && FrameLoads().Capacity() > 1)
        while (FramesUnderWay() < size_t(FrameLoads().Capacity()) && DispatchOne()) {
        }
}

void TLoadOrchestrator::Impl::FinishDecode(const InFlight& job) {
    const int layer = job.layer, frame = job.frame;
    // Generation and frame checks again: the layer may have been cleared while the decode
    // finished.
    if (!ValidFrame(layer, frame) || layers[size_t(layer)].gen != job.gen) return;
    TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
    auto& errs = layers[size_t(layer)].frameErrors;
    if (errs.size() < GribFills[size_t(layer)].frames.size()) errs.resize(GribFills[size_t(layer)].frames.size());
    // A frame that did not become dSafe keeps the layer status text of this moment as its error. A
    // loaded frame clears its error.
    errs[size_t(frame)] = f.dSafe ? std::string() : GribFills[size_t(layer)].status.text;
    if (hooks.statusChanged) hooks.statusChanged(layer);
    if (hooks.frameChanged) hooks.frameChanged(layer, frame);
}

// ---------------------------------------------------------------------------------------------
// The orchestrator
// ---------------------------------------------------------------------------------------------

TLoadOrchestrator::TLoadOrchestrator(const NameTables& names) : d_(std::make_shared<Impl>(names)) {}

// The layer list is taken and inFlight emptied before cancelling. A completion that runs during
// Cancel then finds no ticket and does nothing.
TLoadOrchestrator::~TLoadOrchestrator() {
    // A running loader writes into the layer tables: it ends before the orchestrator goes.
    std::vector<int> layers;
    for (const Impl::InFlight& f : d_->inFlight) layers.push_back(f.layer);
    d_->inFlight.clear();
    for (int layer : layers) FrameLoads().Cancel(layer);
}

TLoadHooks& TLoadOrchestrator::Hooks() { return d_->hooks; }
// Passing null goes back to the global Downloads() engine.
void TLoadOrchestrator::SetEngine(DownloadEngine* engine) { d_->engine = engine; }

void TLoadOrchestrator::InstallLoaderHooks(DownloadEngine& engine) {
    LoaderHooks h;
    auto flag = d_->decoding;
    // The lambda holds its own copy of the shared flag, so it keeps working after the orchestrator
    // is gone.
    h.anyFrameDecoding = [flag] { return flag->load(std::memory_order_acquire); };
    // Each request is tagged with its own layer and frame: the loader queue lets a newer request
    // for the same layer and frame supersede an older one, never one of another frame.
    std::weak_ptr<Impl> self = d_;
    // Out of range of -1, gribIdx and timeIdx are clamped to 0, while ltIdx keeps the raw frame
    // value (-1 when no request was made). Once the Impl is gone, a default LoaderSelection is
    // returned.
    h.current = [self] {
        LoaderSelection sel;
        if (auto d = self.lock()) {
            sel.gribIdx = uint32_t(std::max(d->requestLayer, 0));
            sel.timeIdx = uint32_t(std::max(d->requestFrame, 0));
            sel.ltIdx = d->requestFrame;
        }
        return sel;
    };
    engine.SetLoaderHooks(std::move(h));
}

// Binds a product and its hours to the current layer and queues the frames. Disabled is returned
// before anything changes when the layer is invalid, the product index is out of range or no hour
// is selected. The remaining exits (Failed, and Disabled for a missing selected frame) come after
// the layer has been cleared.
TLoadOutcome TLoadOrchestrator::Load(const TLoadRequest& r) {
    Impl& d = *d_;
    const int g = CurrentLayer.load(std::memory_order_acquire);
    if (!ValidLayerIndex(g)) return TLoadOutcome::Disabled;
    const TLoadProduct& p = r.product;
    const bool derived = p.derivedIndex >= 0;
    if (derived ? size_t(p.derivedIndex) >= p.derived.size() : (p.line < 0 || size_t(p.line) >= p.lines.size()))
        return TLoadOutcome::Disabled;

    // The hours: the selected hour is always among the frames.
    std::vector<TModelHour> hours = r.hours;
    // The selected hour is forced in even when the caller's list left it unselected.
    if (r.selectedHour >= 0 && size_t(r.selectedHour) < hours.size()) hours[size_t(r.selectedHour)].selected = true;
    // A sub-hourly message is valid minutes before its file's hour: every frame carries the
    // time of the chosen message (the same offset in every hour's file).
    int minutes = 0;
    // Only a plain product from a catalogue model's remote inventory gets a minute offset, and
    // only when the selected hour exists and the line has a forecast field. Example: "30 min fcst"
    // in the hour 1 file gives -30, and every frame time moves by -30/1440 ≈ -0.0208 days.
    if (!derived && !p.localMode && r.access.customMode == 0 && r.selectedHour >= 0 &&
        size_t(r.selectedHour) < hours.size()) {
        const TExplodeArray f = Explode(":", p.lines[size_t(p.line)]);
        if (f.size() >= 6) minutes = MinutesFromFileHour(f[5], hours[size_t(r.selectedHour)].hr);
    }
    std::vector<int> frameHour;
    std::vector<TDateTime> times;
    for (size_t i = 0; i < hours.size(); ++i)
        if (hours[i].selected) {
            frameHour.push_back(int(i));
            times.push_back(hours[i].vTime + minutes / 1440.0);
        }
    if (times.empty()) return TLoadOutcome::Disabled;
    d.autoLoad = false;

    TGribFill& fill = GribFills[size_t(g)];
    TGribAccessParadigm& a = fill.access;
    // Measured before the clear below. The animation pauses only when loaded frames give way to a
    // different line or model.
    const bool hadLoaded = CountActiveFrames(g, true) > 0;
    const bool otherProduct = p.line != a.lbP || r.access.currProdIdx2 != a.currProdIdx2;
    if (hadLoaded && otherProduct && d.hooks.pauseAnimation) d.hooks.pauseAnimation(false);

    // 1. The layer starts empty (the animation state is kept).
    ClearLayerData(g, false);

    // 2. Capturing the selection.
    a = r.access;
    // Any customMode above 2 is treated as 2.
    a.customMode = std::min<uint8_t>(a.customMode, 2);
    const bool surge = a.customMode == 0 && IsStormSurgeGrid(a.tv1, a.currSubProd);
    // mode 2 is a storm-surge run, mode 1 a local decoder inventory (also used for local custom
    // files), and mode 0 a remote inventory.
    a.mode = surge ? 2 : ((p.localMode || a.customMode == 1) ? 1 : 0);
    a.derived = derived;
    a.lbDP = derived ? p.derivedIndex : -1;
    a.lbDPA = -1;
    a.lbP = derived ? -1 : p.line;
    a.lbC = int32_t(p.lines.size());
    a.lbPA = a.lbCA = -1;
    // The layer's inventory: the decoder's lines, a remote source's lines, or the page's file.
    if (a.mode != 0 || a.customMode == 2 || p.idxPath.empty()) a.indices = p.lines;
    else {
        // A catalogue model reads its inventory file from disk. When that file yields no lines,
        // the product list's own lines are used instead.
        a.indices = NonBlankLines(ReadLines(p.idxPath));
        if (a.indices.empty()) a.indices = p.lines;
    }
    a.derivedProducts = p.derived;
    if (surge) a.lbPStr = kStormSurgeProduct;
    else if (derived) a.lbPStr = p.derived[size_t(p.derivedIndex)].level + ": " + p.derived[size_t(p.derivedIndex)].name;
    else a.lbPStr = ReplaceAll(PLineToStr(p.lines, p.line, a.mode, false, false, d.names), "local level type 200 0",
                               kEntireAtmosphereLayer);
    // Messages of one name at several times of a file are told apart by their forecast time.
    a.lbPTime = (surge || derived || a.mode != 0 || a.customMode == 2 || p.line < 0 || size_t(p.line) >= p.lines.size())
                    ? std::string()
                    : ForecastTimeKeyOfLine(p.lines[size_t(p.line)]);
    // ": " is what a derived product with an empty level and name produces.
    if (a.lbPStr.empty() || a.lbPStr == ": ") {
        d.SetStatus(g, ErrorStatus(kIndicesErrorStatus));
        return TLoadOutcome::Failed;
    }
    std::string display = a.lbPStr;
    // Custom local files show the PLineToStr text built with the display flag set, instead of the
    // search text.
    if (a.customMode == 1 && !derived) display = PLineToStr(p.lines, p.line, a.mode, false, true, d.names);
    a.lbPStrD = ProductDisplayText(display);
    a.lbPRescan = true;

    // 3. Frames: one per selected hour, every one pending.
    Impl::LayerState& ls = d.layers[size_t(g)];
    ls.hours = hours;
    ls.frameHour = frameHour;
    RebuildFrames(g, times);
    ls.frameErrors.assign(fill.frames.size(), std::string());
    // This is the position of the selected hour among the frames. When that hour is not a frame,
    // the result equals the frame count, and the animation starts at frame 0.
    const int selFrame = int(std::find(frameHour.begin(), frameHour.end(), r.selectedHour) - frameHour.begin());
    if (d.hooks.animationStart) d.hooks.animationStart(selFrame < int(frameHour.size()) ? selFrame : 0);
    // Only the selected frame is marked in this case. When no frame shows the selected hour, the
    // call ends as Disabled, with the cleared layer already carrying the new frames.
    if (a.mode != 0 && a.customMode == 0) {
        // A catalogue model's indexed download: the selected hour's frame only.
        if (selFrame >= int(fill.frames.size())) return TLoadOutcome::Disabled;
        d.MarkPending(g, selFrame);
    } else {
        for (int i = 0; i < int(fill.frames.size()); ++i) {
            d.MarkPending(g, i);
            // Each marked frame also pulls matching frames of other loaded layers into the round.
            d.SynchronizeOtherLayers(g, i);
        }
    }
    d.dispatcherStarted = true;
    if (d.hooks.startDispatchTimer) d.hooks.startDispatchTimer();
    if (fill.frames.size() > 1 && d.hooks.playAnimation) d.hooks.playAnimation();
    return TLoadOutcome::Queued;
}

void TLoadOrchestrator::DispatchTick() {
    Impl& d = *d_;
    d.StartNextDecode();
    // One frame per tick with one decoder; with K decoders, up to K frames under way.
    const size_t capacity = size_t(FrameLoads().Capacity());
    // With one decoder, a new frame is dispatched only when nothing at all is busy, so frames run
    // strictly one after another.
    if (capacity <= 1) {
        if (!d.AnyBusy()) d.DispatchOne();
        return;
    }
    // Ends when enough frames are under way or none waits. A frame that fails at once is not under
    // way, so the next waiting frame is tried in the same tick.
    while (d.FramesUnderWay() < capacity && d.DispatchOne()) {
    }
}

// Dispatches the first waiting frame (frame by frame across the layers); false when none waits.
bool TLoadOrchestrator::Impl::DispatchOne() {
    Impl& d = *this;
    size_t maxFrames = 0;
    // The scan goes frame index first and layer second, so frame 0 of every layer comes before
    // frame 1 of any layer.
    for (int k = 0; k < kLayerCount; ++k) maxFrames = std::max(maxFrames, GribFills[size_t(k)].frames.size());
    for (size_t j = 0; j < maxFrames; ++j) {
        for (int k = 0; k < kLayerCount; ++k) {
            auto& frames = GribFills[size_t(k)].frames;
            if (j >= frames.size() || frames[j].loading != kFrameWaiting) continue;
            TGribFrame& f = frames[j];
            const TGribAccessParadigm& a = GribFills[size_t(k)].access;
            f.downloading = false;
            // Marked dispatched before routing, so a frame that fails at once leaves the waiting
            // state. The call still returns true, and each call takes one frame out of waiting,
            // which ends the dispatch loops.
            f.loading = kFrameDispatched;
            d.lastIdx = int(j);
            if (d.hooks.frameChanged) d.hooks.frameChanged(k, int(j));
            // Local routes: a custom local file or a local decoder inventory with a data file
            // loads directly, and a storm-surge layer loads from its run file.
            if (a.customMode == 1 || f.idxPath == "local") {
                if ((a.customMode == 1 || a.mode == 1) && !a.gStr.empty()) d.LoadLocalFrame(k, int(j));
                else if (a.mode == 2) d.LoadSurgeFrame(k, int(j));  // a downloaded storm-surge run
                else d.FrameFailed(k, int(j), kStatusRetrieveError);  // nothing downloaded to load from
            } else if (a.customMode == 2) {
                d.LoadRemoteSourceFrame(k, int(j));
            } else if (!f.idxPath.empty()) {
                d.StartUploadTimer();
                d.RequestInventory(k, int(j));
            } else {
                d.FrameFailed(k, int(j), kStatusRetrieveError);
            }
            return true;
        }
    }
    return false;
}

void TLoadOrchestrator::UploadTick() {
    Impl& d = *d_;
    // Queued decodes are started on this tick as well, not only on the dispatch tick.
    d.StartNextDecode();
    // A load round that ended with failed frames keeps its first failure in the layer status:
    // "Ready" from the upload of the other frames would hide it.
    for (int k = 0; k < kLayerCount; ++k) {
        Impl::LayerState& ls = d.layers[size_t(k)];
        // A layer is summed up only when nothing of it waits, downloads, queues or decodes. Until
        // then its status is left to the running loads.
        if (!d.LayerIdle(k)) continue;
        const std::string* first = nullptr;
        for (const std::string& e : ls.frameErrors)
            if (!e.empty()) {
                first = &e;
                break;
            }
        // A round without errors just closes.
        if (!first) {
            ls.roundActive = false;
            continue;
        }
        const TLayerStatus& status = GribFills[size_t(k)].status;
        // Example: frame 0 loads, frame 2 fails with "X", and the upload then sets Ready. On the
        // next idle tick the status becomes "X". Once the round is closed and the status is no
        // longer Ready, a later different status is left alone.
        if (ls.roundActive || status.kind == TStatusKind::Ready) {
            ls.roundActive = false;
            if (!(status == ErrorStatus(*first))) d.SetStatus(k, ErrorStatus(*first));
        }
    }
}

bool TLoadOrchestrator::Busy() const { return d_->AnyBusy(); }

bool TLoadOrchestrator::QueueFrame(int layer, int frame) {
    Impl& d = *d_;
    // Refused while anything is busy, for a frame that is loaded, downloading or in progress, and
    // for a layer without a product.
    if (!ValidFrame(layer, frame) || d.AnyBusy()) return false;
    const TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
    if (f.dSafe || f.downloading || f.loading < 0) return false;
    TGribAccessParadigm& a = GribFills[size_t(layer)].access;
    if (a.lbPStr.empty()) return false;  // no product bound to the layer
    // Only catalogue layers rescan their product.
    if (a.customMode == 0) a.lbPRescan = true;
    d.MarkPending(layer, frame);
    d.SynchronizeOtherLayers(layer, frame);
    d.dispatcherStarted = true;
    if (d.hooks.startDispatchTimer) d.hooks.startDispatchTimer();
    return true;
}

bool TLoadOrchestrator::QueueFramesForPlay(int layer, int fromFrame) {
    Impl& d = *d_;
    // Works only while the layer shows exactly one loaded frame.
    if (!ValidLayerIndex(layer) || d.AnyBusy() || CountActiveFrames(layer, true) != 1) return false;
    const auto& frames = GribFills[size_t(layer)].frames;
    const int n = int(frames.size());
    // The start frame is clamped into range: with 20 frames, a fromFrame of 25 starts at 19. With
    // no frames, j stays 0 and the call returns false.
    int j = std::clamp(fromFrame, 0, std::max(n - 1, 0));
    while (j < n && (frames[size_t(j)].downloading || frames[size_t(j)].loading < 0)) ++j;
    if (j >= n || GribFills[size_t(layer)].access.lbPStr.empty()) return false;
    bool any = false;
    // Up to 8 frames from the first one that is not in progress, skipping loaded ones. True is
    // returned even when none of them needed loading.
    for (int i = j; i < std::min(n, j + 8); ++i) {
        const TGribFrame& f = frames[size_t(i)];
        if (f.downloading || f.loading < 0 || f.dSafe) continue;
        d.MarkPending(layer, i);
        d.SynchronizeOtherLayers(layer, i);
        any = true;
    }
    if (any) {
        d.dispatcherStarted = true;
        if (d.hooks.startDispatchTimer) d.hooks.startDispatchTimer();
    }
    return true;
}

bool TLoadOrchestrator::Steppable(int layer) const {
    if (!ValidLayerIndex(layer)) return false;
    const TGribAccessParadigm& a = GribFills[size_t(layer)].access;
    // Custom sources can always step from frame to frame.
    if (a.customMode != 0) return true;
    // A whole-run template or a product without an inventory cannot step, and neither can a layer
    // where any frame's hour file has no inventory.
    if (IsWholeRunTemplate(a.currFParadigm) || FileHasNoInventory(a.currProdIdx2)) return false;
    const Impl::LayerState& ls = d_->layers[size_t(layer)];
    for (int h : ls.frameHour)
        if (h >= 0 && size_t(h) < ls.hours.size() && FileHasNoInventory(ls.hours[size_t(h)].fName)) return false;
    return true;
}

void TLoadOrchestrator::SetGRIBIdx(int ngIdx, int frIdx) {
    Impl& d = *d_;
    if (!ValidLayerIndex(ngIdx)) return;
    TGribFill& fill = GribFills[size_t(ngIdx)];
    // A layer without an inventory takes over the access, hours and frame-hour list of layer
    // frIdx. Its own frames and errors are not copied.
    if (fill.access.indices.empty() && ValidLayerIndex(frIdx) && frIdx != ngIdx) {
        fill.access = GribFills[size_t(frIdx)].access;
        d.layers[size_t(ngIdx)].hours = d.layers[size_t(frIdx)].hours;
        d.layers[size_t(ngIdx)].frameHour = d.layers[size_t(frIdx)].frameHour;
    }
    CurrentLayer.store(ngIdx, std::memory_order_release);
    // A layer with loaded frames becomes the animation's reference layer.
    if (CountActiveFrames(ngIdx, true) > 0) {
        MasterLayer.store(ngIdx, std::memory_order_release);
    } else if (fill.access.customMode == 1 && CountActiveFrames(ngIdx, false) == 0) {
        // A custom local layer without any frames gets them again from its hours (LayerFrameTimes)
        // and starts with no errors.
        RebuildFrames(ngIdx, LayerFrameTimes(ngIdx));
        d.layers[size_t(ngIdx)].frameErrors.assign(fill.frames.size(), std::string());
    }
    if (d.hooks.currentLayerChanged) d.hooks.currentLayerChanged(ngIdx);
}

void TLoadOrchestrator::ClearCurrentLayer(bool byUser) { ClearLayerData(CurrentLayer.load(), byUser); }

void TLoadOrchestrator::ClearLayerData(int layer, bool byUser) {
    Impl& d = *d_;
    if (!ValidLayerIndex(layer)) return;
    Impl::LayerState& ls = d.layers[size_t(layer)];
    // Raised first: every transfer or decode reply captured with the old value is dropped from
    // here on.
    ++ls.gen;  // completions of earlier requests for this layer are dropped
    d.decodeQueue.erase(std::remove_if(d.decodeQueue.begin(), d.decodeQueue.end(),
                                       [layer](const Impl::Decode& j) { return j.layer == layer; }),
                        d.decodeQueue.end());
    FrameLoads().Cancel(layer);
    d.inFlight.erase(std::remove_if(d.inFlight.begin(), d.inFlight.end(),
                                    [layer](const Impl::InFlight& f) { return f.layer == layer; }),
                     d.inFlight.end());
    d.decoding->store(!d.inFlight.empty(), std::memory_order_release);
    // Worked out before ClearLayer, which empties the frames and would make CountActiveFrames
    // return 0.
    const bool wasLoopLayer = (MasterLayer.load() == layer && CountActiveFrames(layer, true) > 0) ||
                              layer == CurrentLayer.load(std::memory_order_acquire);
    ClearLayer(layer);
    GribMetas[size_t(layer)] = TGribMeta{};
    // Nothing is left to report on: an earlier failure's text goes with the data.
    GribFills[size_t(layer)].status = {};
    // The reference role moves to the first other layer that has loaded frames. When there is
    // none, MasterLayer keeps this layer's index.
    if (MasterLayer.load() == layer) {
        for (int k = 0; k < kLayerCount; ++k)
            if (k != layer && CountActiveFrames(k, true) > 0) {
                MasterLayer.store(k, std::memory_order_release);
                break;
            }
    }
    // Only the inventory and the derived list are emptied. The product text and the other
    // selection fields stay in the access.
    TGribAccessParadigm& a = GribFills[size_t(layer)].access;
    a.indices.clear();
    a.derivedProducts.clear();
    ls.hours.clear();
    ls.frameHour.clear();
    ls.frameErrors.clear();
    if (d.hooks.pauseAnimation) {
        // "Current layer" by the user returns to the start hour; clearing the loop's layer
        // otherwise stops the loop, whose bounds go back to the first frame.
        if (byUser) d.hooks.pauseAnimation(true);
        else if (wasLoopLayer) d.hooks.pauseAnimation(false);
    }
    // The loop range goes back to its first frame only when this layer drove the loop or was the
    // current layer.
    if (wasLoopLayer && GribServices().setAnimationRange) GribServices().setAnimationRange(0, 0);
    if (d.hooks.statusChanged) d.hooks.statusChanged(layer);
    if (d.hooks.layerCleared) d.hooks.layerCleared(layer);
}

void TLoadOrchestrator::ClearAllLayers() {
    Impl& d = *d_;
    // Pending transfers and their completions go first, then each layer.
    d.Engine().ResetDownloads();
    for (int k = 0; k < kLayerCount; ++k) ClearLayerData(k, false);
    // Removes whatever queued jobs the layer-by-layer clears did not.
    d.decodeQueue.clear();
    d.lastIdx = -1;
}

void TLoadOrchestrator::ResetDownloads() {
    Impl& d = *d_;
    d.Engine().ResetDownloads();
    // Decoding (or queued for decoding) frames have their data; every other frame past the
    // dispatcher waited on a transfer that is gone now.
    for (int k = 0; k < kLayerCount; ++k) {
        auto& frames = GribFills[size_t(k)].frames;
        for (size_t j = 0; j < frames.size(); ++j) {
            const TGribFrame& f = frames[j];
            // Only frames that are downloading data or were dispatched are looked at. Frames that
            // are idle, waiting or loaded keep their state.
            if (!f.downloading && f.loading != kFrameDispatched) continue;
            // A frame that is decoding or queued already has its files and is kept. A frame still
            // fetching its inventory or data fails with a retrieve error.
            if (d.Decoding(k, int(j))) continue;
            const bool queued = std::any_of(d.decodeQueue.begin(), d.decodeQueue.end(),
                                            [&](const Impl::Decode& q) { return q.layer == k && q.frame == int(j); });
            if (queued) continue;
            d.FrameFailed(k, int(j), kStatusRetrieveError);
        }
    }
    // Starts the upload timer, so the round with its new failures gets summed up.
    d.StartUploadTimer();
}

std::string TLoadOrchestrator::StatusText(int layer) const {
    return ValidLayerIndex(layer) ? GribFills[size_t(layer)].status.text : std::string();
}

std::string TLoadOrchestrator::StatusBarText(int layer, const std::string& downloaderText) const {
    // No separator is added: downloaderText must carry its own leading space or punctuation.
    return "Status: " + StatusText(layer) + downloaderText;
}

TFrameState TLoadOrchestrator::FrameState(int layer, int frame) const {
    TFrameState s;
    // An invalid frame gives a default-constructed state.
    if (!ValidFrame(layer, frame)) return s;
    const TGribFrame& f = GribFills[size_t(layer)].frames[size_t(frame)];
    s.loading = f.loading;
    s.downloading = f.downloading;
    s.dSafe = f.dSafe;
    s.error = FrameError(layer, frame);
    return s;
}

std::string TLoadOrchestrator::FrameError(int layer, int frame) const {
    // Any index out of range gives an empty text, as does a frame that never failed.
    if (!ValidLayerIndex(layer) || frame < 0) return {};
    const auto& errs = d_->layers[size_t(layer)].frameErrors;
    return size_t(frame) < errs.size() ? errs[size_t(frame)] : std::string();
}

const std::vector<TModelHour>& TLoadOrchestrator::LayerHours(int layer) const {
    // A static empty list, so the returned reference stays valid for any invalid layer.
    static const std::vector<TModelHour> none;
    return ValidLayerIndex(layer) ? d_->layers[size_t(layer)].hours : none;
}

std::vector<TDateTime> TLoadOrchestrator::LayerFrameTimes(int layer) const {
    std::vector<TDateTime> out;
    if (!ValidLayerIndex(layer)) return out;
    const auto& ls = d_->layers[size_t(layer)];
    // A layer filled without "LOAD" keeps its frames as they are.
    if (ls.frameHour.empty()) {
        for (const TGribFrame& f : GribFills[size_t(layer)].frames) out.push_back(f.time);
        return out;
    }
    // The hours' own valid times are returned. The times Load passed to RebuildFrames also carried
    // the sub-hourly minute offset.
    for (int h : ls.frameHour)
        if (h >= 0 && size_t(h) < ls.hours.size()) out.push_back(ls.hours[size_t(h)].vTime);
    return out;
}

int TLoadOrchestrator::AnimationReferenceLayer() const { return MasterLayer.load(std::memory_order_acquire); }

TOpenSourceResult AddLocalGribSource(CustomSourceList& list, TCustomDataSourceRec rec, std::string* message) {
    // The message is cleared first, so a caller never sees an older text on success.
    if (message) message->clear();
    rec.path = Trim(rec.path);
    rec.remote = false;
    // Checked in this order: path length, duplicate path, readability and validity of the file,
    // then the list's own Add.
    if (rec.path.size() > kCustomSourceMaxPath) {
        if (message) *message = kSourceTooLongMessage;
        return TOpenSourceResult::TooLong;
    }
    if (list.IndexOfPath(rec.path) >= 0) {
        if (message) *message = kSourceDuplicateMessage;
        return TOpenSourceResult::Duplicate;
    }
    if (!FileReadable(rec.path) || !ValidateGribFile(rec.path)) {
        const int g = CurrentLayer.load(std::memory_order_acquire);
        // On an invalid file the message is the current layer's status text.
        if (ValidLayerIndex(g) && message) *message = GribFills[size_t(g)].status.text;
        return TOpenSourceResult::Invalid;
    }
    switch (list.Add(rec, message)) {
        case CustomSourceList::AddResult::Added: return TOpenSourceResult::Added;
        case CustomSourceList::AddResult::TooLong: return TOpenSourceResult::TooLong;
        case CustomSourceList::AddResult::Duplicate: return TOpenSourceResult::Duplicate;
    }
    // Reached only for an AddResult value that the switch does not list.
    return TOpenSourceResult::Invalid;
}

TLoadOrchestrator& LoadOrchestrator() {
    // The instance is created on first use and never deleted, so it lives for the rest of the
    // program and its destructor never runs.
    static TLoadOrchestrator* orch = new TLoadOrchestrator(NameTables::Global());
    return *orch;
}

}  // namespace nimbrel
