#pragma once
// Decoded GRIB data held by the four data layer slots, and the driver of the external decoder.
//
// The program never decodes GRIB itself: it runs the `degrib` tool (DegribExe()) and reads the
// texts and float grids it writes into DataDir(). This header holds
//  - the metadata record of one decoded message (TGribMeta) and its parser (ParseGribMeta),
//  - the layer, frame and grid records (TGribFill, TGribFrame, TGRIBDataField) and the
//    process-wide slot tables GribFills / GribMetas / GribGrids,
//  - the decoder command lines, the inventory indexer thread and the grid readers.
//
// Threads: the layer tables (GribFills, GribMetas, GribGrids) belong to the UI thread. The
// loader thread never writes them: it builds one owned result per frame (grib/loader.h) that the
// UI thread installs. Worker code works on copies and on the pure functions below that take
// their inputs as arguments.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/grib_layout.h"
#include "common/oledate.h"
#include "common/strings.h"
#include "common/types.h"

namespace nimbrel {

struct TColorPalette;  // grib/palettes.h

// ---------------------------------------------------------------------------------------------
// Metadata of one decoded message
// ---------------------------------------------------------------------------------------------

struct TGribMeta {
    int16_t nx = 0;             // grid points along a row (columns)
    int16_t ny = 0;             // rows
    uint32_t projHash = 0;      // identity of the grid geometry; names the projection mesh file
    std::string dFormatStr = "0.#";  // number format for values shown ("0.#" ... "0.####")
    TColorPalette* pPal = nullptr;        // palette in use (not owned: entries of Palettes)
    TColorPalette* defaultPal = nullptr;  // palette chosen from the product
    std::string dUnit;          // unit text of the values, normally in brackets, e.g. "[K]"
    std::string srcUnit;        // unit text of the decoded message (dUnit before a derived product)
    std::string bkUnitStr;      // raw "parameter and units" text (at most 255 characters)
    TDateTime refTime = 0;      // reference (analysis) time
    bool jNegative = false;     // rows stored south to north (last latitude greater than first)
    bool hZeroVal = false;      // the message uses a missing value (zeroVal)
    bool equirectangular = false;  // latitude/longitude grid
    bool splitFlag = false;     // global lat/lon grid whose halves are exchanged when read
    bool palScaling = false;    // palette stretched over the data range
    bool rfOn = false;          // value range held fixed across frames (rfMin/rfMax)
    bool dxyExact = false;      // spacing given in metres (projected grid)
    TFloatPoint minPt;          // map position of the minimum (X lon, Y lat)
    TFloatPoint maxPt;          // map position of the maximum
    double fTime = 0;           // forecast time in hours
    double lat1 = 0, lon1 = 0;  // first grid point, degrees
    double zeroVal = 0;         // the missing value
    double lat2 = 0, lon2 = 0;  // last grid point, degrees
    double dx = 0, dy = 0;      // spacing as printed by the decoder (degrees, or metres)
    float fMin = 0, fMax = 0;   // minimum and maximum of the field
    float rfMin = 0, rfMax = 0; // the held range when rfOn
    // Wind components of projected grids (not part of the projection hash).
    bool uvGridRelative = false;  // " u/v vectors relative to " grid (else towards east/north)
    int projKind = 0;             // 0 lat/lon, 10 Mercator, 20 polar stereographic, 30 Lambert
    double orientLon = 0;         // " OrientLon ": LoV, degrees
    double tangentLat1 = 0, tangentLat2 = 0;  // " Tangent Lat1 ", " Tangent Lat2 ", degrees
    bool southPole = false;       // " Which pole is on the plane " South
};

// Raised by ParseGribMeta for a value that is not a number where one is read. The load pipeline
// reports it as ClassName() + " error: " + what().
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static const char* ClassName() { return "EConvertError"; }
};

// ---------------------------------------------------------------------------------------------
// Layers, frames and grids
// ---------------------------------------------------------------------------------------------

// One derived product of an inventory.
struct TDerivedProduct {
    std::string level;     // level text shown in the product list
    std::string pIndices;  // component inventory line numbers, "," separated, in component order
    std::string name;      // product name shown in the product list
    uint8_t dpType = 0;    // derived type 0 ... 20
};

// How a layer addresses its product (filled by the product selection and load orchestration).
struct TGribAccessParadigm {
    TExplodeArray indices;                         // inventory lines of the layer's source
    std::vector<TDerivedProduct> derivedProducts;  // derived products of that inventory
    uint8_t mode = 0;        // 0 NCEP inventory, 1 local inventory from the indexer, 2 storm surge
    uint8_t customMode = 0;  // 0 catalogue model, 1 local file source, 2 remote inventory source
    bool derived = false;    // the layer shows a derived product
    bool lbPRescan = false;  // find the product again by its text in each frame's inventory
    std::string currProdIdx;    // run directory URL
    std::string currProdIdx2;   // forecast-hour listing URL
    std::string currSubProd;    // model display text
    std::string currFParadigm;  // URL template
    std::string tv1;            // model tag ("HRRR", "GFS") or custom source name
    std::string gStr;           // custom source path or whole-run file path
    std::string lbPStr;         // product address text
    std::string lbPStrD;        // product display text
    int32_t lb1 = -1;    // run list index at selection
    int32_t lbP = -1;    // product's inventory line at selection
    int32_t lbDP = -1;   // derived product index at selection
    int32_t lbC = -1;    // number of inventory lines at selection
    int32_t lbPA = -1;   // product's line in the current frame's inventory (-1 unknown)
    int32_t lbCA = -1;   // number of lines of the current frame's inventory (-1 unknown)
    int32_t lbDPA = -1;  // derived product index in the current frame's derived list (-1 unknown)
    std::string lbPTime;  // forecast time key of the product's message within its hour ("" on the hour)
};

enum TGribDisplayMode : uint8_t { gdsRaster = 0, gdsContours = 1, gdsVector = 2 };

// Texture width and height in texels.
struct TTexSize {
    int32_t X = 0, Y = 0;
};

// Device objects are GL object names created and released by the renderer on the UI thread;
// 0 means none. The grib code only forgets them through the release hook (TGribServices).
using TDeviceObject = uint32_t;

// A layer's status: what kind of state it reports, and the text shown in the status bar.
enum class TStatusKind : uint8_t {
    None,      // nothing to report
    Progress,  // a step of a load ("Retrieving data...", "Loading GRIB data...")
    Ready,     // the layer's frames are drawn ("Ready")
    Error,     // a load or a retrieval failed; the text says what
};
struct TLayerStatus {
    TStatusKind kind = TStatusKind::None;
    std::string text;
    bool operator==(const TLayerStatus&) const = default;
};
inline TLayerStatus ReadyStatus() { return {TStatusKind::Ready, "Ready"}; }
inline TLayerStatus ErrorStatus(std::string text) { return {TStatusKind::Error, std::move(text)}; }
inline TLayerStatus ProgressStatusOf(std::string text) { return {TStatusKind::Progress, std::move(text)}; }

// Values of TGribFrame::loading.
constexpr int32_t kFrameIdle = 0;
constexpr int32_t kFrameWaiting = -1;     // waiting for the dispatcher
constexpr int32_t kFrameDispatched = -2;  // its download was dispatched
constexpr int32_t kFrameDecoding = -3;    // a decode is requested or running

// One time frame of a layer. UI-thread state; the ready flags (texR, palR, dSafe) say what the
// upload step still has to do and whether the frame may be drawn.
struct TGribFrame {
    TDateTime time = 0;      // valid time
    TFloatPoint texC;        // data texture extent (X, Y fractions); Z = 10 marks a differing extent
    std::string idxPath;     // inventory path/URL of the frame's download ("local" for local files)
    std::string dPath;       // data path/URL
    std::string dRanges;     // byte ranges fetched from dPath ("0-99|200-299"), empty for a whole file
    bool texR = false;                     // texData is ready to be uploaded
    bool palR = false;                     // vector layer: rebuild the glyph field for this frame
    bool downloading = false;              // the frame's data is being downloaded
    bool dSafe = false;                    // loaded and may be drawn
    bool tMax = false, tMin = false;       // holds the layer's overall maximum / minimum
    bool noValues = false;                 // every cell of its grid is missing: it has no range
    std::vector<uint8_t> texData;          // texels waiting for upload
    int32_t loading = kFrameIdle;          // 0 idle, -1/-2 queued, -3 decoding
    uint64_t loadTicket = 0;               // the load whose result this frame waits for (0 none)
    TTexSize texSize;
    double fMin = 0, fMax = 0;             // range of the frame's grid (missing values excluded)
    double palMin = 0, palMax = 1024;      // the data range in palette coordinates
    TFloatPoint minPt, maxPt;              // map positions of min and max (Z = 1)
    TDeviceObject tex = 0;                 // uploaded data texture
};

// A grid: ny rows of nx single-precision values, stored contiguously row by row.
// grid[r][c] is row r, column c. An unloaded frame's grid is empty.
class TGRIBDataField {
public:
    TGRIBDataField() = default;
    TGRIBDataField(int ny, int nx) { Resize(ny, nx); }
    void Resize(int ny, int nx) {
        ny_ = ny > 0 && nx > 0 ? ny : 0;
        nx_ = ny > 0 && nx > 0 ? nx : 0;
        data_.assign(size_t(ny_) * size_t(nx_), 0.0f);
    }
    void Clear() {
        ny_ = nx_ = 0;
        data_.clear();
        data_.shrink_to_fit();
    }
    bool Empty() const { return data_.empty(); }
    int Rows() const { return ny_; }
    int Cols() const { return nx_; }
    float* operator[](int r) { return data_.data() + size_t(r) * size_t(nx_); }
    const float* operator[](int r) const { return data_.data() + size_t(r) * size_t(nx_); }
    float* Data() { return data_.data(); }
    const float* Data() const { return data_.data(); }
    size_t Size() const { return data_.size(); }
    // True when (r, c) lies inside the grid.
    bool Contains(int r, int c) const { return r >= 0 && c >= 0 && r < ny_ && c < nx_; }

private:
    int ny_ = 0, nx_ = 0;
    std::vector<float> data_;
};

constexpr int kRemapSize = 64;  // the projection lattice is 64 x 64 grid positions
using TRemapLattice = std::array<std::array<TFloatPoint, kRemapSize>, kRemapSize>;

// One data layer.
struct TGribFill {
    TGribAccessParadigm access;
    bool latLon = false;                 // copy of the metadata's equirectangular
    bool vbR = false;                    // mesh vertices in vbData are ready to be uploaded
    bool ivbR = false;                   // mesh indices in ivbData are ready to be uploaded
    int32_t vbR2 = 0;                    // frame whose texture extent differs (0 = none)
    uint8_t pTypeIdx = 0;                // precipitation-type mode of the textures (0 none, 1..3)
    uint8_t cType = 0;                   // 1 when the first loaded frame carries no value
    TFloatRect gRect;                    // Left lon1, Top lat1, Right lon2, Bottom lat2
    TDateTime cTime = 0;                 // current display time
    double contourAbs = 0;               // contour base value
    double contourStep = 0;              // contour interval
    double subordinateFIdx = -1;         // fractional frame index following MasterLayer
    int32_t startFrame = 0;              // first loaded frame
    int32_t endFrame = 0;                // last frame of the first unbroken run of loaded frames
    TGribDisplayMode displayMode = gdsRaster;
    TDeviceObject texVB = 0, texVB2 = 0;  // quad or mesh vertices
    TDeviceObject palTex = 0;             // palette lookup texture
    std::vector<uint32_t> palArr;         // 1024 BGRA colors: CPU copy of palTex
    std::vector<TGribFrame> frames;       // one per selected time
    TDeviceObject texIVB = 0;             // mesh indices
    std::vector<uint8_t> vbData, ivbData; // mesh vertices and indices waiting for upload
    TRemapLattice RemapF{};               // geographic position of 64 x 64 grid positions
    TLayerStatus status;                  // shown in the status bar
    uint32_t vbSize = 0, vbSize2 = 0, ivbSize = 0;
};

// The four slots (0 color fill, 1 contours, 2 vectors, 3 fill overlay), alive for the process.
extern std::array<TGribFill, kLayerCount> GribFills;
extern std::array<TGribMeta, kLayerCount> GribMetas;
extern std::array<std::vector<TGRIBDataField>, kLayerCount> GribGrids;  // one grid per frame
// The slot the workflow loads into, and the slot whose frames drive the animation.
extern std::atomic<int> CurrentLayer;
extern std::atomic<int> MasterLayer;

// What derived products leave per frame besides the grid (UI thread; installed from the load
// results): the wind direction grids of slot 2, the θe gradients of a frontogenesis product
// until its run of loads completes, and the precipitation-type bytes of typed reflectivity
// (kept so that textures can be encoded again after a device reset).
extern std::vector<TGRIBDataField> VectorDirections;
extern std::array<std::vector<std::shared_ptr<const TGRIBDataField>>, kLayerCount> ThetaEGradients;
extern std::array<std::vector<std::vector<uint8_t>>, kLayerCount> PrecipTypeGrids;

// What this module needs from other subsystems, installed by the application (tests install
// their own). Every hook may be empty; an empty hook does nothing (or converts nothing).
struct TGribServices {
    // Palette choice by the product rules (ChooseProductPalette). hrrrStage is true for the
    // model-specific stage run before the range is known, false for the general rules.
    std::function<void(TGribMeta& meta, const std::string& text, int layer, bool hrrrStage)> chooseProductPalette;
    // Recomputes a frame's palette range (palMin/palMax) from its fMin/fMax.
    std::function<void(int layer, int frame)> framePaletteRange;
    // Value converted to the layer's display unit, and the unit text shown after values.
    std::function<double(int layer, double value)> convertValue;
    std::function<std::string(int layer)> displayUnitText;
    // The setting "show units" of the value readout.
    std::function<bool()> showUnits;
    // Sets the animation range of the current layer and clamps the current frame into it.
    std::function<void(int startFrame, int endFrame)> setAnimationRange;
    // Releases a device object (UI thread only).
    std::function<void(TDeviceObject)> releaseDeviceObject;
};
TGribServices& GribServices();

// ---------------------------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------------------------

// Time limits: a decoder that does not end within these is killed (by its own process id).
constexpr int kCaptureTimeoutMs = 60000;
constexpr int kSynchTimeoutMs = 180000;
constexpr int kCaptureExitWaitMs = 3000;  // wait for exit after the output closed

struct TRunResult {
    bool started = false;   // the program could be started
    bool timedOut = false;  // killed because it ran past its time limit (or was cancelled)
    bool exited = false;    // ended on its own with an exit status (not by a signal)
    int exitCode = -1;      // exit status when exited normally
    std::string output;     // stdout + stderr (capture only)
    bool Ok() const { return started && exited && !timedOut; }
};

struct TRunOptions {
    int timeoutMs = kCaptureTimeoutMs;
    const std::atomic<bool>* cancel = nullptr;  // when set to true, the child is killed
};

// Runs argv[0] with the arguments argv[1..] (no shell), stdout and stderr into one pipe, stdin
// from /dev/null, current directory workDir (DataDir() when empty). Returns what it printed;
// empty when it could not be started.
std::string RunCaptureOutput(const std::vector<std::string>& argv, const std::string& workDir = {},
                             TRunResult* result = nullptr, TRunOptions options = {});
// Runs the program with its output discarded, in ProgramDir(), and waits for its end (checking
// every 50 ms) up to the time limit. True when it ended on its own within the limit.
bool RunDosSynch(const std::vector<std::string>& argv, TRunResult* result = nullptr,
                 TRunOptions options = {kSynchTimeoutMs, nullptr});
// Ends every decoder process this program started that is still running (a last resort: each
// worker ends its own decoder through its cancel flag).
void TerminateDegrib();
// Number of decoder processes started by this program and still running (tests, diagnostics).
int RunningDegribCount();
// A decoder that stays running (the decoder pool's): stdin and stdout are `streamFd` (one end of
// a socket pair), stderr goes nowhere, in its own process group, registered like every decoder
// child. EndServingChild kills one by its process id (and its group) and reaps it;
// ServingChildEnded tells whether it has ended meanwhile (it is not reaped then).
pid_t StartServingChild(const std::vector<std::string>& argv, const std::string& workDir, int streamFd);
bool ServingChildEnded(pid_t pid);
void EndServingChild(pid_t pid);

// ---------------------------------------------------------------------------------------------
// Decoder command lines (argument vectors; argv[0] is DegribExe())
// ---------------------------------------------------------------------------------------------

// A file argument as passed to the decoder: a name beginning with "-" gets "./" in front so that
// it is never taken for an option.
std::string DecoderFileArg(const std::string& path);
std::vector<std::string> DegribValidateArgs(const std::string& file);
std::vector<std::string> DegribInventoryArgs(const std::string& file);
// The output files go to dir (DataDir() when empty).
std::vector<std::string> DegribMetaArgs(const std::string& file, int message, const std::string& dir = {});  // -msg message+1
std::vector<std::string> DegribDataArgs(const std::string& file, int msgNumber, const std::string& dir = {});  // -msg msgNumber
// Reads dir + "pf.dat", writes dir + projHash + ".prb".
std::vector<std::string> DegribProbeFileArgs(const std::string& file, uint32_t projHash, const std::string& dir = {});
std::vector<std::string> DegribCellArgs(const std::string& file, int row, int column);
std::vector<std::string> DegribVersionArgs();

// Scratch files of a decode in dir (DataDir() when empty).
std::string GribMetaPath(const std::string& dir = {});   // dir + "gribmeta.txt"
std::string GribDataPath(const std::string& dir = {});   // dir + "gribdata.dat"
std::string GribIndexPath(const std::string& dir = {});  // dir + "gribdata.ind"

// ---------------------------------------------------------------------------------------------
// Driver (decoder outputs)
// ---------------------------------------------------------------------------------------------

// The result of judging a validation run's output; status is the layer status text to set
// (empty when valid).
struct TValidation {
    bool valid = false;
    std::string status;
};
TValidation JudgeValidationOutput(const std::string& output);
// Runs the validation command (once per file contents: an accepted file is remembered by path,
// size and modification time); on failure sets the current layer's status text. Paths of 256
// characters or more are refused by the caller.
bool ValidateGribFile(const std::string& path);
// Number of validation decoder runs so far (tests: a file already accepted runs none).
int ValidationDecoderRuns();
// The verdict on a file's message layout alone: a file without one complete message is refused;
// one cut inside a later message is usable, and `status` says where it ends.
TValidation JudgeGribLayout(const TGribLayout& layout);

// Fills meta from the text of "gribmeta.txt" (CR LF or LF lines). layer is the slot the message
// is loaded for, or -1 when only refreshing an existing layer. Throws EConvertError for a value
// that is not a number.
void ParseGribMeta(TGribMeta& meta, const std::string& text, int layer);
// The same without the palette choice: every field, for any thread (the loader thread parses,
// the UI thread chooses the palette).
void ParseGribMetaFields(TGribMeta& meta, const std::string& text);
// The palette choice of ParseGribMeta on metadata parsed by ParseGribMetaFields (UI thread:
// it reads the layer's product and the palette list). layer -1: a refresh of an existing layer.
void ChooseMetaPalette(TGribMeta& meta, const std::string& text, int layer);
// " Reference Time " value "MM/DD/YYYY HH:MM:SS UTC" (the " UTC" and the seconds optional);
// 0 when it does not read.
TDateTime ParseReferenceTime(const std::string& value);
// The number format for a value range ("0.#" ... "0.####").
std::string FormatStrForRange(double fMin, double fMax);

// Inventory lines ("level: name|proj|offset|ref|valid") from the decoder's "-I" output.
TExplodeArray ParseInventoryListing(const std::string& output);
// Whether an inventory output holds at least one usable line (only such outputs are cached).
bool InventoryHasLines(const std::string& output);
// The "GRBINV" cache file of a GRIB file (covers size, modification time and path); empty when
// the file is missing.
std::string InventoryCachePath(const std::string& gribPath);
// Lists a file's messages (through the cache for files above 2,097,152 bytes). Runs the decoder
// at most once; cancel stops a running decoder.
TExplodeArray ListGribInventory(const std::string& gribPath, const std::atomic<bool>* cancel = nullptr);
// Number of inventory decoder runs so far (tests: a cached listing runs none).
int InventoryDecoderRuns();

// The thread that lists a GRIB file's messages. Create, set gribTIStr and DoneProc, Start();
// DoneProc runs on the UI thread (Ui().Post) when the listing is done, whatever happened.
// Terminate() asks it to stop (killing a running decoder); WaitFor() joins it. The destructor
// terminates and joins.
class TGribIndexer {
public:
    std::function<void()> DoneProc;
    std::string gribTIStr;
    TExplodeArray indices;  // read by DoneProc (after the thread has finished)

    TGribIndexer() = default;
    TGribIndexer(const TGribIndexer&) = delete;
    TGribIndexer& operator=(const TGribIndexer&) = delete;
    ~TGribIndexer();
    void Start();
    void Terminate() { terminated_.store(true, std::memory_order_release); }
    void WaitFor();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

private:
    void Execute();
    std::thread thread_;
    // Cleared by the destructor: a completion still queued then is dropped, never run on a freed
    // indexer.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
};

// Copies bytes [startOffset, endOffset) (endOffset -1: to the end) into path + ".trunc" (part < 0)
// or path + ".trunc" + part, created anew. Returns the partition path, empty on failure.
std::string ExtractMessageRange(const std::string& path, int part, int64_t startOffset, int64_t endOffset);
// The same into outPath (created anew through a temporary file); false on failure.
bool ExtractMessageRangeTo(const std::string& path, const std::string& outPath, int64_t startOffset, int64_t endOffset);

// Geographic position (X lon, Y lat) of one cell of a projected grid from the decoder's
// single-cell probe. row and column count from 0 in the decoder's order (row 0 = first row
// written, south); the decoder's own cells count from 1.
std::optional<TFloatPoint> ProbeCell(const std::string& path, int row, int column);
// Reads a single-cell probe output: field 6 latitude, field 7 longitude (last character
// replaced by "0"); nothing when fewer than 8 fields or a field does not read.
std::optional<TFloatPoint> ParseProbeCellOutput(const std::string& output);

// The "Test DEGRIB communication" report text (lines joined by CR LF); title "DEGRIB Test".
std::string DegribDiagnostics();

// ---------------------------------------------------------------------------------------------
// Grids and frames
// ---------------------------------------------------------------------------------------------

// Reads the next ny rows of the open grid file into grid (resized to meta's ny x nx): rows of a
// lat/lon grid from south to north into the row order of gRect, halves exchanged for a global
// grid; projected grids mirrored when jNegative. False when the file ends early (the rows not
// read keep 0).
bool ReadGrid(std::FILE* file, const TGribMeta& meta, TGRIBDataField& grid);
// The same on the current layer's metadata, as the load pipeline calls it.
bool ReadGrid(std::FILE* file, TGRIBDataField& grid);

// A cell is missing when the metadata has a missing value and the cell equals it exactly.
inline bool IsMissing(const TGribMeta& meta, float v) { return meta.hZeroVal && v == float(meta.zeroVal); }

// Map position (X lon, Y lat, Z 1) of cell (row, col) of a lat/lon layer with rectangle r:
// row 0 at Top and row ny - 1 at Bottom; columns from Left, nx - 1 steps to Right, or nx steps
// when the rectangle spans 360 degrees (the grid wraps, column nx is column 0 again).
double LatLonColumnSpan(const TFloatRect& r, int nx);
TFloatPoint LatLonCellPosition(const TFloatRect& r, int ny, int nx, int row, int col);

// Minimum, maximum and their positions of one grid (missing values excluded). Lat/lon grids are
// placed by their cell centres in gRect; a projected grid's extremes are placed by the decoder's
// cell probe on decodedFile when one is given (else left at 0).
struct TFrameStats {
    double fMin = 0, fMax = 0;
    TFloatPoint minPt, maxPt;
    bool noValues = false;  // every cell is missing: no range (fMin = fMax = the first cell)
};
TFrameStats GridStatistics(const TGRIBDataField& grid, const TGribMeta& meta, const TFloatRect& gRect,
                           const std::string& decodedFile = {});
// The frame's statistics merged into its layer: the layer's range and extremes, every loaded
// frame's palette range and overall-extreme flags (UI thread).
void MergeFrameStatistics(int layer, int frame);
// Both on frame `frame` of `layer` (its grid in GribGrids).
void FrameStatistics(int layer, int frame, const std::string& decodedFile = {});
// A slot's frames, device objects, palette or ranges changed (UI thread): its version goes up,
// and drawing takes a new snapshot of the slot.
void LayerChanged(int layer);
uint64_t LayerVersion(int layer);

// Makes the frame list follow the selected times; true when the metadata must be analysed again.
bool RebuildFrames(int layer, const std::vector<TDateTime>& times);
void ClearLayer(int layer);
void ResetFrame(int layer, int frame);
int CountActiveFrames(int layer, bool loadedOnly);
void UpdateFrameRange(int layer);
void FollowMasterTime(int layer, bool fixed, double frameIndex);

// The cell the vector probe found last (row and column, unmirrored); -1 when none.
struct TGridCell {
    int row = -1, col = -1;
};
extern TGridCell VectorProbeCell;

// The value text under the mouse at (lon, lat): "N/A" outside the grid, "--" for a missing
// value, else the value in display units formatted with dFormatStr (plus the unit text).
std::string ValueAtMouse(int frame, bool interpolate, double fraction, bool vectorProbe, double lon, double lat);

// Formats a number with a "0.#"-style format (at most as many decimals as '#'s, trailing zeros
// dropped).
std::string FormatValue(double v, const std::string& format);

}  // namespace nimbrel
