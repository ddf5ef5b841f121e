#pragma once
// The layer load pipeline: one frame of one data layer from a GRIB file to everything the
// renderer needs (metadata, grid, statistics, texture texels, the projection mesh).
//
// Threads and hand-over:
//  - RequestFrameLoad (UI thread) copies everything the decode needs into a TLoadJob (file,
//    message, the layer's metadata and inventory, device limits) and starts one TGribLoader.
//  - The loader thread runs LoadFrame on that job: it reads no layer table and writes no global.
//    It builds one TFrameLoadResult that it owns, keeps it until the thread ends, and then
//    posts its completion through the UI dispatcher (Ui().Post).
//  - On the UI thread the completion joins the loader, moves the result out and installs it
//    (InstallFrameLoad): frame, grid, metadata, palette defaults, scaling, statistics, texture
//    texels and mesh go into GribFills/GribMetas/GribGrids, and the ready flags (texR, vbR, ivbR,
//    vbR2, palR, dSafe) tell the upload step (render/upload.h) what to turn into device objects.
//  - Progress texts are posted as they happen and shown only while the frame still waits for
//    that load.
//  - TGribLoader::Terminate stops a running decode at once: the flag is the cancel flag of the
//    decoder runs, which kill only the loader's own child. Each job decodes in a scratch folder
//    of its own, so no two jobs share file names.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "grib/grib.h"
#include "grib/mesh.h"

namespace nimbrel {

// What the pipeline needs from the rest of the program. Set by the application (tests set
// their own); every hook may be empty. Read on the UI thread only.
struct TLoaderOptions {
    int maxTextureSize = 4096;   // the device's limit (set at device creation)
    bool dataFormatL16 = true;   // the device takes 16-bit data textures (else 32-bit ARGB)
    bool forceScaling = false;   // color-fill panel "Force scaling"
    bool debugStatus = false;    // "Debug GRIB data loading"
    // The globe view is on (the mesh of lat/lon grids is needed then too).
    std::function<bool()> globe3D;
    // The selected times of a layer; when empty the layer's current frame times are kept.
    std::function<std::vector<TDateTime>(int layer)> selectedTimes;
    // Contour levels of the contour layer (slot 1).
    std::function<void(int layer)> setupContours;
    // The animation's current frame becomes `frame` (models whose hour files have no inventory).
    std::function<void(int frame)> setCurrentFrame;
    // The layer's status text changed.
    std::function<void(int layer)> statusChanged;
};
TLoaderOptions& LoaderOptions();
// The decoder's metadata text of the last load attempt that got that far (UI thread; the job's
// folder with its "gribmeta.txt" is gone by then).
std::string& LastLoadMetaText();

// The raw inventory lines of the current custom source (line 0 a header; each line split at
// ", " gives the message's byte offset in field 1).
extern TExplodeArray LocalInventory;
// The indexer's inventory of the file being loaded ("level: name|proj|offset|ref|valid").
extern TExplodeArray IndexerInventory;

// A request to load one frame.
struct TFrameLoadRequest {
    int layer = 0;
    int frame = 0;
    std::string path;            // the file, or a derived product's component files joined by "|"
    int msg = -1;                // message index in the file, 0-based; -1 the whole file
    int field = -1;              // field of the message (1 for V after U); -1 from the inventory
    bool advPrt = false;         // cut the message out of the file before decoding
    bool local = false;          // a local custom source: LocalInventory gives the message offsets
    bool fromCustomList = false; // a whole-file request (msg -1) is not listed first
    // The model's grids may change from hour to hour: its metadata is read for every frame.
    bool metadataPerFrame = false;
    // The animation's current frame becomes this frame once it is loaded (models whose hour
    // files come without an inventory, and whole-run files).
    bool followLoadedFrame = false;
};

// Everything one decode needs, copied on the UI thread when it is requested.
struct TLoadJob {
    uint64_t ticket = 0;  // names this load; the frame waits for this ticket's result
    int layer = 0, frame = 0;
    std::string path;
    int msg = 0;
    int field = -1;
    bool advPrt = false, local = false;
    bool nFlag = false;      // analyse the metadata anew (and build the layer's mesh)
    bool globe3D = false;    // the globe view was on at the request
    bool metadataPerFrame = false;
    bool followLoadedFrame = false;
    TGribDisplayMode displayMode = gdsRaster;
    bool derived = false;
    int derivedType = -1;
    // Frontogenesis products: the previous frame's θe gradient (null when it has none) and the
    // seconds from that frame's time to this one's.
    std::shared_ptr<const TGRIBDataField> previousGradient;
    double secondsSincePrevious = 0;
    TGribMeta meta;          // the layer's metadata at the request (used when nFlag is off)
    bool latLon = false;
    TFloatRect gRect;
    TExplodeArray inventory;  // LocalInventory (local) or IndexerInventory, to cut the message
    int maxTextureSize = 4096;
    bool dataFormatL16 = true;
    bool debugStatus = false;
    std::string dataDir;      // where the projection mesh caches live
    std::string workDir;      // the job's own scratch folder (made and removed by the job)
};

// What one decode produced, owned by the loader thread until the UI thread takes it.
struct TFrameLoadResult {
    uint64_t ticket = 0;
    int layer = 0, frame = 0;
    bool cancelled = false;    // stopped by Terminate: nothing to install
    bool loaded = false;       // the frame may be drawn once installed
    TLayerStatus status;       // a failure (kind Error), or none
    bool nFlag = false;
    bool followLoadedFrame = false;
    // New metadata (analysed, or refreshed for a model whose grids change with the hour); the
    // palette is chosen when it is installed.
    std::optional<TGribMeta> meta;
    std::string metaText;
    bool metaForLayer = false;  // analysed for the layer (else a refresh)
    bool latLon = false;
    TFloatRect gRect;
    TGRIBDataField grid;
    TFrameStats stats;
    // A derived product's result: its unit text and missing value, palette key, drawing
    // variant, and what the slot keeps per frame (directions of slot 2, the θe gradient of a
    // frontogenesis product, the precipitation-type bytes).
    bool derived = false;
    std::string dUnit;
    bool hZeroVal = false;
    double zeroVal = 0;
    std::string paletteKey;
    uint8_t pTypeIdx = 0;
    bool tendency = false;
    TGRIBDataField directions;
    std::shared_ptr<const TGRIBDataField> gradient;
    std::vector<uint8_t> precipType;
    // Texture texels of raster and contour layers.
    bool hasTexture = false;
    std::vector<uint8_t> texData;
    TTexSize texSize;
    TFloatPoint texC;
    // Projected grids: the lattice, and with nFlag the layer's mesh.
    std::unique_ptr<TRemapLattice> lattice;
    bool hasMesh = false;
    TMeshData mesh;
};

// The decode a loader thread runs on its job (LoadFrame unless a caller brings its own).
using TFrameDecode = std::function<TFrameLoadResult(const TLoadJob& job, const std::atomic<bool>* cancel,
                                                    const std::function<void(const std::string&)>& progress)>;

// The loader thread: one job, then it ends.
class TGribLoader {
public:
    explicit TGribLoader(TLoadJob job);
    // A loader whose completion is `finished` (posted to the UI thread once the result is kept)
    // instead of installing itself as ActiveLoader; decode empty runs LoadFrame.
    TGribLoader(TLoadJob job, TFrameDecode decode, std::function<void()> finished);
    TGribLoader(const TGribLoader&) = delete;
    TGribLoader& operator=(const TGribLoader&) = delete;
    ~TGribLoader();  // terminates and joins
    void Start();
    // Stops the running decode (its decoder child is killed within one poll of 50 ms at most).
    void Terminate() { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    void WaitFor();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // After WaitFor: the result, moved out (once).
    TFrameLoadResult TakeResult();

    const int32_t lGribIdx;  // layer slot
    const int32_t tIdx;      // frame index
    const uint64_t ticket;

private:
    void Execute();
    TLoadJob job_;
    TFrameDecode decode_;
    std::function<void()> finished_cb_;
    TFrameLoadResult result_;
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
};

// The one loader (the UI thread owns the pointer).
extern std::unique_ptr<TGribLoader> ActiveLoader;

// Starts the loader for one frame (UI thread). A running loader is stopped and its result
// installed first. A whole-file request (msg -1, not fromCustomList) lists the file first and
// refuses files of more than three messages. Returns the load's ticket, 0 when none started.
uint64_t RequestFrameLoad(const TFrameLoadRequest& request);
// The UI-thread half of a frame load: checks the request, marks the frame decoding under a new
// ticket and copies everything the decode needs into *job. Returns the ticket, 0 when no load
// is to start. Other running loads are left alone.
uint64_t PrepareFrameLoad(const TFrameLoadRequest& request, TLoadJob* job);
// Joins and frees ActiveLoader and installs its result when it has finished (true), or when
// wait is set, after waiting for it. True also when there is no loader.
bool FreeFinishedLoader(bool wait);
// Stops the loader (if any) and the frames decoded side by side (grib/frame_loads.h), joins
// them and installs what they left (UI thread; shutdown, clearing).
void StopLoader();
// Installs a finished load into the layer tables (UI thread). A result whose frame no longer
// waits for its ticket (the layer was cleared or the frame requested again) is dropped.
void InstallFrameLoad(TFrameLoadResult result);

// The pipeline on one job (loader thread). cancel stops it (and its decoder); progress gets the
// debug and step texts as they happen (may be empty).
TFrameLoadResult LoadFrame(const TLoadJob& job, const std::atomic<bool>* cancel,
                           const std::function<void(const std::string&)>& progress = {});

// Texture texels of one grid (texData, texSize, texC), pure.
struct TTextureData {
    std::vector<uint8_t> texData;
    TTexSize texSize;
    TFloatPoint texC;
};
// With a precipitation-type variant (pTypeIdx 1 … 3) the texels are 32-bit and carry the type
// byte of each cell (precipType: ny × nx bytes, row by row) in blue; variant 3 marks rain (type
// 1) in green. Packed texels of missing cells and outside the grid have alpha 0.
TTextureData EncodeTextureData(const TGRIBDataField& grid, const TGribMeta& meta, bool latLon, const TFloatRect& gRect,
                               uint8_t pTypeIdx, const std::vector<uint8_t>* precipType, double low, double high,
                               int maxTextureSize, bool dataFormatL16);
// Encodes frame `frame` of `layer` from its grid into the frame's texData/texSize/texC (UI
// thread; after a device reset).
void BuildTextureData(int layer, int frame, double low, double high);
// A frame of a lat/lon layer whose texture extent differs from another loaded frame's gets
// texC.Z = 10 and becomes the layer's vbR2.
void MarkDifferingExtent(int layer, int frame);

// Texture side for n grid cells: the next power of two, or the limit when n exceeds it.
int TextureSide(int n, int maxSize);

// Builds the layer's projected mesh (vbData/ivbData) from its lattice and frame `frame`'s
// texture extent (UI thread).
void BuildProjectedMesh(int layer, int frame);

// The field of its message that inventory line `line` names: 0 for the first field, 1 when
// the line before it starts at the same offset, and so on.
int FieldInMessage(const TExplodeArray& inventory, int line, bool localForm);
// The same for any inventory form: offsetOf gives a line's message offset (nullopt for a blank
// or damaged line, or one past the end); lines before `first` (a header) are not looked at.
int FieldInMessage(int line, int first, const std::function<std::optional<int64_t>(int)>& offsetOf);

// The debug status text of a step ("(3) Loading GRIB data...").
std::string ProgressStatusText(int step);

}  // namespace nimbrel
