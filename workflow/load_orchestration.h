#pragma once
// Product retrieval and layer load orchestration: "LOAD", the 200 ms frame dispatcher, the
// per-frame inventory and byte-range download, the hand-over to the GRIB loader, the current
// layer switch and "Clear data:". Plain logic on the UI thread, no widgets; the ribbon pages
// and the main window are views that forward the user's actions and timer ticks here.
//
// How the main window uses it (all calls on the UI thread):
//
//   TLoadOrchestrator& orch = LoadOrchestrator();     // the process-wide one (tests make their own)
//   orch.Hooks().statusChanged = [&](int layer) { ...refresh status bar panel 3... };
//   orch.Hooks().startDispatchTimer = [&] { fWatch->start(); };   // 200 ms
//   orch.Hooks().startUploadTimer   = [&] { tWatch->start(); };   // 100 ms
//   orch.Hooks().playAnimation / pauseAnimation / animationStart / currentLayerChanged ...
//   orch.InstallLoaderHooks(Downloads());             // once at start (replaces the engine's loader
//                                                     // hooks): requests are tagged by layer and frame,
//                                                     // and completions wait while a frame decodes
//
//   "LOAD" (button, or double click on a product row):
//     TLoadRequest r;                                 // what the three pages show now
//     r.access.customMode = 0 | 1 | 2;                // catalogue / local file / remote inventory
//     r.access.tv1 = "GFS"; r.access.currSubProd = "GFS 0.25 Deg"; ...   (see TLoadRequest)
//     r.hours = <the time page's hours, with .selected>; r.selectedHour = <its item index>;
//     r.product.lines = page.Lines();  r.product.derived = page.Derived();
//     r.product.line = page.SelectedLine();  r.product.derivedIndex = page.SelectedDerivedIndex();
//     r.product.localMode = <the page lists decoder lines of a local file>;
//     r.product.idxPath = <local path of the page's inventory file, may be empty>;
//     TLoadOutcome o = orch.Load(r);                  // frames of CurrentLayer marked pending
//
//   fWatch tick (200 ms):  orch.DispatchTick();       // dispatches a pending frame (with K warm
//                                                     // decoders, up to K frames under way)
//   tWatch tick (100 ms):  UploadLayers(false, -1);   // the upload step (render/upload.h), then
//                          orch.UploadTick();         // installs finished decodes, starts the next
//                                                     // ones, keeps a failed frame's status visible;
//                          then show orch.StatusBarText(CurrentLayer, Downloads().DownloaderText())
//   "Select Current Layer" radio button k:  orch.SetGRIBIdx(k, -1);
//   "Clear data:" "Current layer":  orch.ClearCurrentLayer(/*byUser=*/true);
//   "Clear data:" "All layers":     orch.ClearAllLayers();
//   Status bar panel 3:  orch.StatusBarText(layer, Downloads().DownloaderText())
//                        -> "Status: " + GribFills[layer].status + downloader text
//
// Per frame (catalogue models, NCEP inventories): the frame's ".idx" is fetched (completion
// OnProdIdx3S), the product is found again in every frame's inventory (not only in early hours:
// line numbers of different hours are not relied on) by its address text (PLineToStr, or for a
// derived product level + ": " + name among the inventory's derived products), the message
// byte ranges are computed (byteranges.h: each message from its offset to the next larger
// offset - 1, shared offsets fetch one message, the last one open-ended) and requested
// (completion OnProdLoad), and the downloaded file goes to the GRIB loader (grib/loader.h).
// Local file sources: the product's decoder line with the frame's valid time is found in the
// layer's inventory and the loader cuts that message out of the file. Remote inventory
// sources: the line with the same parameter and level and the frame's valid time.
//
// Decodes go through the frame load set (grib/frame_loads.h): up to its Capacity() frames decode
// at once and install in the order they started (frame order), so the first hour appears first.
// A layer's first frame decodes alone (it analyses the grid), and so does every frame of a
// frontogenesis product (each needs the previous frame's gradient). Clearing a layer cancels and
// joins its decodes.
//
// Every failure leaves a visible status text on the layer (GribFills[layer].status), and the
// frame goes back to idle so the other frames still load:
//   kStatusRefreshTab2    "Please refresh Tab 2 selection."        product not in the frame's inventory
//   kStatusRetrieving     "Retrieving data..."                     while a frame's data is fetched
//   kStatusRetrieveError  "Error retrieving data. Please reload data selection."  no ranges / no data
//   kStatusMissingIndex   "Missing index file: " + URL             the frame's inventory did not arrive
//   kIndicesErrorStatus   "Error loading indices. Please reselect from Tab 2."  (product_list.h)
// Per-frame failures are also kept in FrameError(layer, frame) so a view can show them per hour;
// when a load round ends with failed frames, the layer status shows the first failure (also
// after the other frames were uploaded and marked "Ready").
//
// LoaderOptions().selectedTimes (grib/loader.h) must give a layer's frame times or stay empty:
// LayerFrameTimes(layer) is the matching function. Returning the time page's current hours there
// would rebuild (and clear) a layer whose hours differ from the page's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/strings.h"
#include "grib/grib.h"
#include "workflow/custom_sources.h"
#include "workflow/modelhours.h"
#include "workflow/name_tables.h"

namespace nimbrel {

class DownloadEngine;

inline constexpr const char* kStatusRefreshTab2 = "Please refresh Tab 2 selection.";
inline constexpr const char* kStatusRetrieving = "Retrieving data...";
inline constexpr const char* kStatusRetrieveError = "Error retrieving data. Please reload data selection.";
inline constexpr const char* kStatusMissingIndex = "Missing index file: ";
inline constexpr const char* kCorrectTimeSelection = "Please correct time-selection on Tab 2";
inline constexpr const char* kStormSurgeProduct = "Extratropical Storm Surge";
inline constexpr const char* kEntireAtmosphereShort = "entire atmosphere";

// The chosen product (the product page).
struct TLoadProduct {
    TExplodeArray lines;                   // the page's inventory lines (ProductListModel::Lines())
    std::vector<TDerivedProduct> derived;  // the page's derived products (ProductListModel::Derived())
    int line = -1;                         // the selected row's inventory line (SelectedLine())
    int derivedIndex = -1;                 // the selected row's derived index, -1 for a plain product
    bool localMode = false;                // lines are the decoder's lines of a local file
    std::string idxPath;                   // local path of the page's inventory file (`pIdxStr`), may be empty
};

struct TLoadRequest {
    // Where the product comes from, in the layer's own terms (the model page and the
    // custom-source page fill these): customMode; tv1 (the catalogue category, or a custom
    // source's name); currSubProd (the model's display text); currProdIdx (run directory URL);
    // currProdIdx2 (forecast-file directory URL); currFParadigm (URL template); lb1 (run index);
    // gStr (a custom source's path, or for catalogue models in local inventory mode the
    // downloaded whole-run file the decoder indexed, of which only the selected hour is loaded).
    // The product fields are filled by LOAD from `product`.
    TGribAccessParadigm access;
    TLoadProduct product;
    std::vector<TModelHour> hours;  // the time page's hours; .selected marks the frames to load
    int selectedHour = -1;          // the time page's item index
};

enum class TLoadOutcome {
    Disabled,    // nothing selected / a placeholder row / no hour selected: nothing happened
    Queued,      // frames marked pending; fWatch dispatches them
    Failed,      // the product has no address (status text set on the layer)
};

// What the orchestration tells the windows. Every hook may be empty.
struct TLoadHooks {
    std::function<void(int layer)> statusChanged;      // GribFills[layer].status changed
    std::function<void()> startDispatchTimer;          // start fWatch (200 ms)
    std::function<void()> startUploadTimer;            // start tWatch (100 ms)
    std::function<void()> playAnimation;               // more than one hour was loaded: the loop plays
    // The loop pauses: a different product replaces loaded frames, or the reference layer was
    // cleared (returnToStart false); "Current layer" pressed by the user (returnToStart true:
    // back to the hour given by animationStart).
    std::function<void(bool returnToStart)> pauseAnimation;
    std::function<void(int frame)> animationStart;     // remember this frame as the animation start
    std::function<void(int layer)> currentLayerChanged;// refresh the layer's panel and the loop buttons
    std::function<void(int layer)> layerCleared;       // a layer was emptied ("Clear data:")
    std::function<void(int layer, int frame)> frameChanged;  // a frame's state or error changed
};

// State of one frame as the views show it.
struct TFrameState {
    int32_t loading = 0;   // TGribFrame::loading
    bool downloading = false;
    bool dSafe = false;
    std::string error;     // last failure of this frame (empty when none)
};

class TLoadOrchestrator {
public:
    explicit TLoadOrchestrator(const NameTables& names);
    ~TLoadOrchestrator();
    TLoadOrchestrator(const TLoadOrchestrator&) = delete;
    TLoadOrchestrator& operator=(const TLoadOrchestrator&) = delete;

    TLoadHooks& Hooks();
    // The download engine the frames are fetched with (default: the process-wide Downloads()).
    void SetEngine(DownloadEngine* engine);
    // Installs the engine's loader-queue hooks: every request carries its layer and frame (so a
    // request never supersedes another frame's), and completions wait while a frame decodes.
    void InstallLoaderHooks(DownloadEngine& engine);

    // ---- "LOAD" into CurrentLayer.
    TLoadOutcome Load(const TLoadRequest& request);

    // ---- timers
    void DispatchTick();  // fWatch, 200 ms
    void UploadTick();    // tWatch, 100 ms (before the app's UploadLayers)
    bool Busy() const;    // a frame is being fetched or decoded

    // ---- the loop's stepping and play queueing
    // A step moved onto `frame` of `layer`: when nothing is busy and the frame is idle (not
    // loaded, pending or downloading) its paths are computed, it is marked pending with the
    // auto-load flag, the other loaded layers follow it, and the dispatcher starts. True when
    // the frame was queued.
    bool QueueFrame(int layer, int frame);
    // Play with exactly one loaded frame: from `fromFrame` the first frame neither downloading
    // nor pending, and up to eight frames from there (to the last), are queued as by
    // QueueFrame. True when this applied (the caller then plays); false when the layer has not
    // exactly one loaded frame or a frame is busy.
    bool QueueFramesForPlay(int layer, int fromFrame);
    // The loop controls work for the layer's product: its hour files have inventories and its
    // file template does not hold the whole run.
    bool Steppable(int layer) const;

    // ---- current layer and "Clear data:"
    void SetGRIBIdx(int ngIdx, int frIdx);
    void ClearCurrentLayer(bool byUser);
    void ClearLayerData(int layer, bool byUser);
    void ClearAllLayers();
    // "Reset internet downloading interface": every queue emptied and every transfer worker
    // restarted; frames that waited on a dropped request return to idle with
    // kStatusRetrieveError, so the layer is not left busy and LOAD works again.
    void ResetDownloads();

    // ---- what the views show
    std::string StatusText(int layer) const;  // GribFills[layer].status
    std::string StatusBarText(int layer, const std::string& downloaderText) const;
    TFrameState FrameState(int layer, int frame) const;
    std::string FrameError(int layer, int frame) const;
    // The layer's own copy of the hour list taken at "LOAD".
    const std::vector<TModelHour>& LayerHours(int layer) const;
    // Times of the layer's frames (the selected hours of its hour copy); for a layer filled
    // without "LOAD", the times of its current frames.
    std::vector<TDateTime> LayerFrameTimes(int layer) const;
    int AnimationReferenceLayer() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d_;
};

// The process-wide orchestrator of the main window (names: NameTables::Global()).
TLoadOrchestrator& LoadOrchestrator();

// "GRIB File..." / a dropped or command-line file: adds a local GRIB file as a custom source once
// the decoder accepts it. Paths over 255 characters and listed paths are refused first (with
// their messages); a file the decoder refuses sets the current layer's status ("Invalid GRIB
// file. Please contact developer", ValidateGribFile), copied into *message, and nothing is added.
enum class TOpenSourceResult { Added, Invalid, TooLong, Duplicate };
TOpenSourceResult AddLocalGribSource(CustomSourceList& list, TCustomDataSourceRec rec, std::string* message);

// ---- pure helpers (exposed for tests and the views)

// `lbPStrD` from `lbPStr`: "entire atmosphere (considered as a single layer)" shortened.
std::string ProductDisplayText(const std::string& lbPStr);
// The line of an NCEP inventory whose address (PLineToStr) equals text and whose forecast time
// key (workflow/forecast_time.h) equals timeKey; without a line of that key, a line of the same
// kind of period, else the first with the address. -1 when none.
int FindProductLine(const TExplodeArray& lines, const std::string& text, int mode, const NameTables& names,
                    const std::string& timeKey = {});
// The first derived product whose level + ": " + name equals text; -1 when none.
int FindDerivedProduct(const std::vector<TDerivedProduct>& derived, const std::string& text);
// The inventory lines a product needs: the derived product's components or the single line.
std::vector<int> ProductLines(const std::vector<TDerivedProduct>& derived, int derivedIndex, int line);
// A time-tagged line of a remote inventory with the same parameter (field 3) and level (field 4)
// as `like` and valid time t; -1 when none.
int FindRemoteLine(const TExplodeArray& lines, const std::string& like, TDateTime t);

}  // namespace nimbrel
