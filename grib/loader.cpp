// The layer load pipeline: RequestFrameLoad, the loader thread, LoadFrame and the install of
// its result on the UI thread.
#include "grib/loader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/records.h"
#include "grib/decoder_pool.h"
#include "grib/derived.h"
#include "grib/frame_loads.h"
#include "grib/mesh.h"
#include "grib/vectorfield.h"
#include "grib/palettes.h"

namespace nimbrel {

// PrepareFrameLoad copies these inventory lines whole into each job: LocalInventory when the
// request is local, IndexerInventory otherwise.
TExplodeArray LocalInventory;
TExplodeArray IndexerInventory;
// The single loader that RequestFrameLoad runs. FreeFinishedLoader joins it, resets this pointer
// and then installs its result.
std::unique_ptr<TGribLoader> ActiveLoader;

// The same function-local static pattern: one options object, created on first use.
TLoaderOptions& LoaderOptions() {
    static TLoaderOptions options;
    return options;
}

namespace {

// An error of the pipeline, shown as its class name + " error: " + message.
class ELoadError : public std::runtime_error {
public:
    // Only the pointer to the class name is kept, so the name must outlive the error; every throw
    // here passes a string literal.
    ELoadError(const char* cls, const std::string& msg) : std::runtime_error(msg), cls_(cls) {}
    const char* ClassName() const { return cls_; }

private:
    const char* cls_;
};

// A failure shown by its status text alone (an empty text: the frame just stays idle).
struct EStatusOnly {
    std::string status;
};

// The load was stopped.
struct ECancelled {};

bool ValidLayer(int layer) { return layer >= 0 && layer < kLayerCount; }

// Tickets name loads; 0 is none. UI thread only.
uint64_t g_nextTicket = 0;

// Byte offset of a message from an inventory line (local: ", " field 1; indexer: "|" part 2).
std::optional<int64_t> LineOffset(const TExplodeArray& inv, size_t line, bool localForm) {
    // Blank lines and lines with too few fields give no offset. Example, local form: a line whose
    // second ", "-separated field is "1024" gives 1024.
    if (line >= inv.size() || Trim(inv[line]).empty()) return std::nullopt;
    TExplodeArray f = Explode(localForm ? ", " : "|", inv[line]);
    size_t k = localForm ? 1 : 2;
    if (f.size() <= k) return std::nullopt;
    return ParseInt(Trim(f[k]));
}

// The byte range [start, end) of the message of inventory line `line`; end -1 = to the end of
// the file. A second field of a message shares its message's start; the end is the first
// following line that starts elsewhere (a first field never ends at its own second field).
bool MessageRange(const TExplodeArray& inv, size_t line, bool localForm, int64_t& start, int64_t& end) {
    auto s = LineOffset(inv, line, localForm);
    if (!s) return false;
    start = *s;
    end = -1;
    for (size_t k = line + 1; k < inv.size(); ++k) {
        auto e = LineOffset(inv, k, localForm);
        if (!e) break;
        if (*e > start) {
            end = *e;
            break;
        }
    }
    return true;
}

// Derived types 17 to 20 keep their extra grid as a shared gradient for the next frame's load,
// instead of as wind directions.
bool IsFrontogenesis(int dType) { return dType >= 17 && dType <= 20; }

// One decode's view of the decoder: its own scratch folder, its cancel flag. With the program's
// decoder pool, every command goes to a warm decoder, and the metadata and values of a frame come
// from one request: the values arrive in memory, never through a shared file.
class TDecodeRun {
public:
    // The pool is looked up once. When it is null, every command runs as its own process and
    // passes its output through files in job_.workDir.
    TDecodeRun(const TLoadJob& job, const std::atomic<bool>* cancel)
        : job_(job), cancel_(cancel), pool_(ProgramDecoderPool()) {}
    bool UsesPool() const { return pool_ != nullptr; }
    // Called after every command, so a cancel that arrives while a command runs throws ECancelled
    // before that command's output is used.
    void CheckCancel() const {
        if (cancel_ && cancel_->load(std::memory_order_acquire)) throw ECancelled{};
    }
    bool Run(const std::vector<std::string>& argv) const {
        if (pool_) {
            // The pool takes the arguments without argv[0]. A reply that was never answered keeps
            // its error text for DecoderFailure; the process path never sets lastError_.
            TDecoderReply r = pool_->Request({argv.begin() + 1, argv.end()}, kSynchTimeoutMs, cancel_);
            CheckCancel();
            if (!r.answered) lastError_ = r.error;
            return r.Ok();
        }
        TRunResult r;
        RunDosSynch(argv, &r, TRunOptions{kSynchTimeoutMs, cancel_});
        CheckCancel();
        return r.Ok();
    }
    // One request for the frame: its metadata text and its values (pool only).
    void FetchFrame(const std::string& file, int msg, bool withMeta = true) const {
        // The record is replaced before the request, so a failed request still leaves a record for
        // this file and message, with neither part. HaveFrame then counts it as fetched, and it is
        // not requested again. This needs the pool, because pool_ is dereferenced without a check.
        frame_ = TFrameReply{file, msg, std::nullopt, std::nullopt};
        lastError_.clear();
        std::vector<std::string> args{DecoderFileArg(file), "-Frame", "-msg", std::to_string(msg)};
        // Data passes withMeta false when only the values are wanted.
        if (!withMeta) args.push_back("-nMet");
        TDecoderReply r = pool_->Request(args, kSynchTimeoutMs, cancel_);
        CheckCancel();
        if (!r.answered) lastError_ = r.error;
        if (const std::string* m = r.Part("meta")) frame_->meta = *m;
        if (const std::string* v = r.Part("values")) frame_->values = *v;
    }
    bool Meta(const std::string& file, int msg, std::string& text) const {
        if (pool_) {
            // A frame already fetched for the same file and message is reused, whether Meta or
            // Data fetched it.
            if (!HaveFrame(file, msg)) FetchFrame(file, msg);
            // A decoder that died or hung is the frame's error, not a metadata fault.
            if (!frame_->meta && !lastError_.empty()) throw DecoderFailure();
            // Metadata is absent but no decoder error was recorded: the caller decides, either
            // failing the load or keeping the job's metadata.
            if (!frame_->meta) return false;
            text = *frame_->meta;
            return true;
        }
        const std::string out = GribMetaPath(job_.workDir);
        // The earlier output is removed first, so a command that fails cannot leave another
        // product's text to be read. Run's result is not used; the presence of the file decides.
        std::remove(out.c_str());
        Run(DegribMetaArgs(file, msg, job_.workDir));
        return FileExists(out) && ReadFileText(out, text);
    }
    // Bytes of the grid output that Data opened.
    int64_t DataBytes() const {
        // -1 when no values arrived; on the process path, the size of the output file.
        if (pool_) return frame_ && frame_->values ? int64_t(frame_->values->size()) : -1;
        return FileSize(GribDataPath(job_.workDir));
    }
    // Runs the grid-data command (unless it already ran), once more when it wrote nothing, and
    // opens its output.
    std::FILE* Data(const std::string& file, int msg, bool alreadyRan) const {
        if (pool_) {
            // Values of another file or message (a derived product's component) need their own
            // request. A warm decoder that answered without values would answer the same again,
            // and one that died is not asked twice for the same message.
            if (!alreadyRan || !HaveFrame(file, msg)) FetchFrame(file, msg, false);
            // Values that are absent or empty are an error in either case. Only a recorded decoder
            // error turns it into a DEGRIB status instead of the open error.
            if (!frame_->values || frame_->values->empty()) {
                if (!lastError_.empty()) throw DecoderFailure();
                throw ELoadError("EFOpenError", "Cannot open file \"" + GribDataPath(job_.workDir) + "\"");
            }
            // The stream reads frame_->values in place, so no FetchFrame may replace frame_ while
            // the stream is open. readComponent closes the stream before it asks Data for another
            // file.
            std::FILE* f = fmemopen(frame_->values->data(), frame_->values->size(), "rb");
            if (!f) throw ELoadError("EFOpenError", "Cannot open the decoded values");
            return f;
        }
        const std::string out = GribDataPath(job_.workDir);
        // alreadyRan means the grid command has already run on the other thread. Otherwise the
        // stale output is removed and the command runs now.
        if (!alreadyRan) {
            std::remove(out.c_str());
            Run(DegribDataArgs(file, msg, job_.workDir));
        }
        // Whether or not the command ran already, a missing output gets one more run before the
        // file is opened.
        if (!FileExists(out)) Run(DegribDataArgs(file, msg, job_.workDir));
        std::FILE* f = std::fopen(out.c_str(), "rb");
        if (!f) throw ELoadError("EFOpenError", "Cannot open file \"" + out + "\"");
        return f;
    }
    void GenerateMesh(const std::string& file, const TGribMeta& meta) const {
        // The lattice point file feeds the probe command, whose .prb output, named by projHash, is
        // converted into the shared mesh file under dataDir; both temporary files are then
        // removed. Run's result is not checked here: for a projected grid, a mesh that did not
        // come out stops the load at the later MeshFileUsable check.
        const std::string pf = job_.workDir + "pf.dat";
        const std::string prb = job_.workDir + std::to_string(meta.projHash) + ".prb";
        if (!WriteLatticePointFile(pf, meta.ny, meta.nx)) throw ELoadError("EFCreateError", "Cannot create file \"" + pf + "\"");
        Run(DegribProbeFileArgs(file, meta.projHash, job_.workDir));
        ConvertProbeFile(prb, MeshFilePath(meta.projHash, job_.dataDir), meta.ny, meta.nx);
        std::remove(prb.c_str());
        std::remove(pf.c_str());
    }

private:
    // "DEGRIB error: …" as the load's status.
    ELoadError DecoderFailure() const {
        const std::string prefix = "DEGRIB error: ";
        // rfind(prefix, 0) == 0 tests for a leading prefix, which is cut so it is not shown twice:
        // "DEGRIB error: bad message" becomes the message "bad message", and the status reads
        // "DEGRIB error: bad message".
        return ELoadError("DEGRIB", lastError_.rfind(prefix, 0) == 0 ? lastError_.substr(prefix.size()) : lastError_);
    }
    struct TFrameReply {
        std::string file;
        int msg = 0;
        std::optional<std::string> meta, values;
    };
    // Also true for a request that failed, as long as the file and message match.
    bool HaveFrame(const std::string& file, int msg) const { return frame_ && frame_->file == file && frame_->msg == msg; }
    // A reference: the job must outlive the run, as LoadFrame's parameter does.
    const TLoadJob& job_;
    const std::atomic<bool>* cancel_;
    TDecoderPool* const pool_;
    // The last frame request's answer; an open Data stream reads its values in place.
    mutable std::optional<TFrameReply> frame_;
    mutable std::string lastError_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

int TextureSide(int n, int maxSize) {
    // Returns the smallest power of two not below n, capped at maxSize. Examples with maxSize
    // 4096: n 361 gives 512, n of 4096 or more gives 4096, and n of 0 or less gives 1.
    if (n <= 0) return 1;
    if (n >= maxSize) return maxSize;
    int s = 1;
    while (s < n) s <<= 1;
    return std::min(s, maxSize);
}

int FieldInMessage(int line, int first, const std::function<std::optional<int64_t>(int)>& offsetOf) {
    if (line <= 0) return 0;
    auto own = offsetOf(line);
    if (!own) return 0;
    int field = 0;
    for (int k = line - 1; k >= first; --k) {
        auto o = offsetOf(k);
        if (!o || *o != *own) break;
        ++field;
    }
    return field;
}

int FieldInMessage(const TExplodeArray& inventory, int line, bool localForm) {
    // The lowest line that may hold a field is 1 in the local form and 0 in the indexer form.
    return FieldInMessage(line, localForm ? 1 : 0,
                          [&](int k) { return LineOffset(inventory, size_t(k), localForm); });
}

void BuildProjectedMesh(int layer, int frame) {
    // Builds the mesh from the slot's own lattice and the frame's texture coordinates;
    // InstallFrameLoad uses it when the loader sent no mesh.
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[size_t(layer)];
    if (frame < 0 || size_t(frame) >= fill.frames.size()) return;
    TGribMeta& meta = GribMetas[size_t(layer)];
    const TRemapLattice& R = fill.RemapF;
    // When lattice points [0][0] and [63][0] have longitudes that sum below 0, positive extreme
    // longitudes move 360 west; for example, a maximum at 170 becomes -190. The lattice needs at
    // least 64 rows.
    if (R[0][0].X + R[63][0].X < 0) {
        if (meta.minPt.X > 0) meta.minPt.X -= 360;
        if (meta.maxPt.X > 0) meta.maxPt.X -= 360;
    }
    TMeshData m = BuildProjectedMesh(R, meta.jNegative, fill.frames[size_t(frame)].texC);
    fill.vbData = std::move(m.vertices);
    fill.ivbData = std::move(m.indices);
    fill.vbSize = uint32_t(fill.vbData.size());
    fill.ivbSize = uint32_t(fill.ivbData.size());
}

void MarkDifferingExtent(int layer, int frame) {
    // Applies to lat/lon layers only. The frame is flagged (texC.Z set to 10, vbR2 set to the
    // frame) when any other frame already installed with a texture (dSafe, texC.X above 0) used a
    // different texture extent. The first difference found ends the scan.
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[size_t(layer)];
    if (!fill.latLon || frame < 0 || size_t(frame) >= fill.frames.size()) return;
    TGribFrame& f = fill.frames[size_t(frame)];
    for (size_t k = 0; k < fill.frames.size(); ++k) {
        if (int(k) == frame) continue;
        const TGribFrame& o = fill.frames[k];
        if (!o.dSafe || o.texC.X <= 0) continue;
        if (o.texC.X != f.texC.X || o.texC.Y != f.texC.Y) {
            f.texC.Z = 10;
            fill.vbR2 = frame;
            return;
        }
    }
}

std::string ProgressStatusText(int step) {
    // Example: step 3 gives "(3) Loading GRIB data...", and step -1 gives "(-1) Preparing to
    // display GRIB...".
    return "(" + std::to_string(step) + ") " + (step >= 0 ? "Loading GRIB data..." : "Preparing to display GRIB...");
}

// ---------------------------------------------------------------------------------------------
// Texture data
// ---------------------------------------------------------------------------------------------

TTextureData EncodeTextureData(const TGRIBDataField& grid, const TGribMeta& meta, bool latLon, const TFloatRect& gRect,
                               uint8_t pTypeIdx, const std::vector<uint8_t>* precipType, double low, double high,
                               int maxTextureSize, bool dataFormatL16) {
    // An empty grid gives an empty result with no texture size.
    TTextureData res;
    if (grid.Empty()) return res;
    const int ny = grid.Rows(), nx = grid.Cols();
    const int maxSize = std::max(1, maxTextureSize);
    // A precip-type variant, or an L16 format switched off, selects 4-byte ARGB texels; otherwise
    // each texel is one 16-bit code.
    const bool packed = pTypeIdx != 0 || !dataFormatL16;
    const int bpp = packed ? 4 : 2;

    // A whole-globe lat/lon grid gets one extra column repeating each row's last value.
    const bool wrap = latLon && std::fabs(std::fabs(gRect.Right - gRect.Left) - 360) < 1e-9;
    // wrap needs gRect to span 360 degrees within 1e-9, for example Left -180 and Right 180.
    const int cols = nx + (wrap ? 1 : 0);
    // Trace: nx 1440 with wrap gives 1441 columns. With maxSize 4096, W is 2048 and all 1441
    // columns are used, one per texel. With 5000 columns, W is 4096, and colOf spreads the 4096
    // texels over columns 0 … 4999 by rounding j/4095·4999.
    const int W = TextureSide(cols, maxSize), H = TextureSide(ny, maxSize);
    const bool shrinkX = cols > maxSize, shrinkY = ny > maxSize;
    const int usedW = shrinkX ? W : cols, usedH = shrinkY ? H : ny;
    std::vector<int> colOf(static_cast<size_t>(usedW)), rowOf(static_cast<size_t>(usedH));
    for (int j = 0; j < usedW; ++j)
        colOf[size_t(j)] = shrinkX ? int(RoundHalfEven(double(j) / (W - 1) * (cols - 1))) : j;
    for (int i = 0; i < usedH; ++i) rowOf[size_t(i)] = shrinkY ? int(RoundHalfEven(double(i) / (H - 1) * (ny - 1))) : i;

    const double range = high - low;
    // A constant frame (range 0) encodes every valid cell at the bottom of the range.
    const double inv = range != 0 && std::isfinite(range) ? 1.0 / range : 0.0;
    // Zero-filled: in L16 mode the padding texels stay 0, which is the missing code.
    res.texData.assign(size_t(W) * size_t(H) * size_t(bpp), 0);
    // Precip types are used only when their grid has exactly one byte per cell of this grid.
    const bool hasPType = pTypeIdx != 0 && precipType && precipType->size() == grid.Size();
    for (int i = 0; i < usedH; ++i) {
        const float* row = grid[rowOf[size_t(i)]];
        uint8_t* out = res.texData.data() + size_t(i) * size_t(W) * size_t(bpp);
        for (int j = 0; j < usedW; ++j) {
            const int c = std::min(colOf[size_t(j)], nx - 1);  // the wrap column repeats the last
            const float v = row[c];
            const bool missing = IsMissing(meta, v) || std::isnan(v);
            // t is the value's position in [low, high], clamped to 0 … 1. Example with low 0, high
            // 50 and v 25: t is 0.5, which gives L16 code 1 + 32767 = 32768 and red 128.
            double t = (double(v) - low) * inv;
            t = t < 0 ? 0 : (t > 1 ? 1 : t);
            if (!packed) {
                // 0 is kept for missing cells; valid values use 1 … 65535.
                uint16_t code = missing ? 0 : uint16_t(1 + std::lrint(t * 65534.0));
                std::memcpy(out + size_t(j) * 2, &code, 2);
            } else {
                // Blue carries the precip type of the same source cell, or 0 when there is none.
                const uint8_t blue =
                    hasPType ? (*precipType)[size_t(rowOf[size_t(i)]) * size_t(nx) + size_t(c)] : uint8_t(0);
                uint8_t red = missing ? 0 : uint8_t(std::lrint(t * 255.0));
                // Green marks missing cells with 255, unless variant 3 reuses green for cells
                // whose type is 1.
                uint8_t green = missing ? 255 : 0;
                if (pTypeIdx == 3) green = blue == 1 ? 255 : 0;
                // Missing cells are told apart by alpha alone: variant 3 spends green on rain.
                const uint32_t alpha = missing ? 0u : 255u;
                // Packed as one native-order 32-bit value, with alpha in the top byte.
                uint32_t argb = (alpha << 24) | (uint32_t(red) << 16) | (uint32_t(green) << 8) | blue;
                std::memcpy(out + size_t(j) * 4, &argb, 4);
            }
        }
        if (packed)  // texels right of the grid: outside
            for (int j = usedW; j < W; ++j) {
                // Padding texels get alpha 0 and green 255, as a missing cell without a precip
                // type does.
                uint32_t argb = 0x0000FF00u;
                std::memcpy(out + size_t(j) * 4, &argb, 4);
            }
    }
    if (packed)
        for (int i = usedH; i < H; ++i)
            for (int j = 0; j < W; ++j) {
                uint32_t argb = 0x0000FF00u;
                std::memcpy(res.texData.data() + (size_t(i) * W + size_t(j)) * 4, &argb, 4);
            }
    res.texSize = {W, H};
    // texC gives the used fraction of the texture: 1441 of 2048 columns is about 0.704. A wrap
    // then scales it by nx/(nx+1), which puts the repeated column past the end: 1440/2048 here.
    res.texC.X = shrinkX ? 1.0 : double(cols) / W;
    res.texC.Y = shrinkY ? 1.0 : double(ny) / H;
    res.texC.Z = 0;
    if (wrap) res.texC.X *= double(nx) / double(nx + 1);
    return res;
}

void BuildTextureData(int layer, int frame, double low, double high) {
    // Re-encodes an installed frame from its grid in GribGrids, using the slot's current settings
    // and the given range, and then re-checks the frame's extent against the others.
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[size_t(layer)];
    if (frame < 0 || size_t(frame) >= fill.frames.size() || size_t(frame) >= GribGrids[size_t(layer)].size()) return;
    const TGRIBDataField& grid = GribGrids[size_t(layer)][size_t(frame)];
    if (grid.Empty()) return;
    const TLoaderOptions& opt = LoaderOptions();
    const auto& types = PrecipTypeGrids[size_t(layer)];
    const std::vector<uint8_t>* ptype = size_t(frame) < types.size() ? &types[size_t(frame)] : nullptr;
    TTextureData t = EncodeTextureData(grid, GribMetas[size_t(layer)], fill.latLon, fill.gRect, fill.pTypeIdx, ptype,
                                       low, high, opt.maxTextureSize, opt.dataFormatL16);
    TGribFrame& fr = fill.frames[size_t(frame)];
    fr.texData = std::move(t.texData);
    fr.texSize = t.texSize;
    fr.texC = t.texC;
    MarkDifferingExtent(layer, frame);
}

// ---------------------------------------------------------------------------------------------
// The pipeline (loader thread: the job and the result are its own)
// ---------------------------------------------------------------------------------------------

TFrameLoadResult LoadFrame(const TLoadJob& job, const std::atomic<bool>* cancel,
                           const std::function<void(const std::string&)>& progress) {
    // The result carries the job's identity even on failure, so InstallFrameLoad can match the
    // ticket and set the frame idle again.
    TFrameLoadResult res;
    res.ticket = job.ticket;
    res.layer = job.layer;
    res.frame = job.frame;
    res.nFlag = job.nFlag;
    res.followLoadedFrame = job.followLoadedFrame;
    res.latLon = job.latLon;
    res.gRect = job.gRect;
    auto say = [&](const std::string& text) {
        if (progress) progress(text);
    };
    auto step = [&](int n) {
        if (job.debugStatus) say(ProgressStatusText(n));
    };
    // run holds references to job and cancel; both outlive it here.
    const TDecodeRun run(job, cancel);
    // The folder starts empty: nothing left by an earlier run of the program is ever read.
    std::error_code ec;
    // Errors land in ec and are not checked.
    std::filesystem::remove_all(job.workDir, ec);
    std::filesystem::create_directories(job.workDir, ec);

    std::string main = job.path;
    int msg = job.msg;
    bool nFlag = job.nFlag;
    TGribMeta meta = job.meta;
    step(0);
    try {
        std::vector<std::string> components;                                          // 3
        // A derived product, or any path containing '|', names its component files separated by
        // '|'; the first is the main file. The layer's fMin/fMax are carried as rfMin/rfMax so
        // they survive the fresh metadata read below.
        if (job.derived || job.path.find('|') != std::string::npos) {
            components = Explode("|", job.path);
            main = Trim(components[0]);
            meta.rfOn = true;
            meta.rfMin = meta.fMin;
            meta.rfMax = meta.fMax;
            for (const std::string& c : components)                                  // 4
                if (!FileExists(Trim(c))) throw EStatusOnly{kStatusComponentMissing};
        }
        // An empty main file is deleted and reported as a download error.
        if (FileSize(main) == 0) {                                                    // 5
            std::remove(main.c_str());
            throw EStatusOnly{"GRIB Download Error."};
        }
        step(1);

        // 6: partitioning, into the job's folder. The field of the message the product is comes
        // from the inventory.
        int fieldIdx = std::max(job.field, 0);
        // fieldIdx: an explicit job.field of 0 or more is taken as it is; a negative one is worked
        // out from the inventory.
        if (job.advPrt || msg > 0) {
            say("Partitioning GRIB...");
            int64_t start = 0, end = -1;
            bool have = false;
            if (job.local) {
                // For the same message, the local inventory is read one line further on than the
                // indexer's.
                have = MessageRange(job.inventory, size_t(msg) + 1, true, start, end);
                if (job.field < 0) fieldIdx = FieldInMessage(job.inventory, msg + 1, true);
            } else if (!job.inventory.empty() && job.inventory.size() >= size_t(msg)) {
                have = MessageRange(job.inventory, size_t(msg), false, start, end);
                if (job.field < 0) fieldIdx = FieldInMessage(job.inventory, msg, false);
            }
            // Without a range, the whole file is decoded.
            if (have) {
                const std::string part = job.workDir + "message.trunc";
                if (!ExtractMessageRangeTo(main, part, start, end))
                    throw ELoadError("EFCreateError", "Cannot create file \"" + part + "\"");
                main = part;
            }
            msg = 0;
        }
        step(2);
        run.CheckCancel();

        // 8: metadata. The grid decode does not depend on it and runs alongside.
        const bool refresh = !nFlag && job.metadataPerFrame;
        // With the pool, one request later returns both metadata and values, so nothing runs
        // alongside. Without the pool, the grid command runs on another thread while Meta runs
        // here.
        std::future<bool> dataRun;
        if ((nFlag || refresh) && !run.UsesPool()) {
            std::remove(GribDataPath(job.workDir).c_str());
            // run and job are captured by reference and kept alive by waitData below; main and msg
            // are copied. A cancel ends the thread with false, and the CheckCancel after get
            // rethrows it on this thread.
            dataRun = std::async(std::launch::async, [&run, main, msg, &job] {
                try {
                    return run.Run(DegribDataArgs(main, msg, job.workDir));
                } catch (const ECancelled&) {
                    return false;
                }
            });
        }
        // The data run is always waited for, also when the metadata step fails.
        struct WaitData {
            // Declared after dataRun, so it is destroyed first. It waits on every exit, thrown or
            // not, before run and job go away.
            std::future<bool>& f;
            ~WaitData() {
                if (f.valid()) f.wait();
            }
        } waitData{dataRun};
        // A new layer (nFlag) takes its sizes, geometry and palette from this frame's metadata.
        if (nFlag) {
            say("Analyzing GRIB...");
            std::string text;
            // Never go on with the sizes of an earlier product.
            if (!run.Meta(main, msg, text)) throw EStatusOnly{"GRIB Metadata Error."};
            TGribMeta m;
            ParseGribMetaFields(m, text);
            // The layer range saved above is kept across the new metadata.
            if (meta.rfOn) {
                m.rfOn = true;
                m.rfMin = meta.rfMin;
                m.rfMax = meta.rfMax;
            }
            // metaForLayer true lets InstallFrameLoad also copy latLon and gRect into the slot.
            meta = m;
            res.meta = m;
            res.metaText = std::move(text);
            res.metaForLayer = true;
            res.latLon = meta.equirectangular;
            res.gRect = TFloatRect{meta.lon1, meta.lat1, meta.lon2, meta.lat2};
            // A grid whose last longitude falls one step, or half a step, short of 360 is shifted
            // to be centred on 0. Example: dx 0.25, lon1 0 and lon2 359.75 give Left -180 and
            // Right 180.
            if (meta.dx > 0 && (meta.lon2 == 360 - meta.dx || meta.lon2 == 360 - meta.dx / 2)) {
                res.gRect.Left = meta.lon1 - 180;
                res.gRect.Right = meta.lon2 - 180 + meta.dx;
            }
            step(3);
            // Mesh files are keyed by projHash under dataDir. One is made only when no usable file
            // exists, so later layers with the same projection reuse it.
            if ((job.globe3D || !meta.equirectangular) && !MeshFileUsable(MeshFilePath(meta.projHash, job.dataDir))) {
                say("Generating new grid mesh...");
                run.GenerateMesh(main, meta);
            }
        } else if (refresh) {
            std::string text;
            // A frame with its own metadata: a failed read keeps the job's metadata without an
            // error. Here the layer range replaces fMin/fMax too, unlike in the nFlag branch.
            if (run.Meta(main, msg, text)) {
                TGribMeta m;
                ParseGribMetaFields(m, text);
                if (meta.rfOn) {
                    m.rfOn = true;
                    m.fMin = m.rfMin = meta.rfMin;
                    m.fMax = m.rfMax = meta.rfMax;
                }
                meta = m;
                res.meta = m;
                res.metaText = std::move(text);
                res.metaForLayer = false;
            }
        }
        step(4);

        say("Loading GRIB data...");                                                  // 9
        // Both checks apply to metadata from either source, including the job's copy.
        if (!meta.equirectangular && !MeshFileUsable(MeshFilePath(meta.projHash, job.dataDir)))
            throw EStatusOnly{"Projection mesh error."};
        if (meta.ny <= 0 || meta.nx <= 0) throw EStatusOnly{"GRIB Metadata Error."};
        res.grid.Resize(meta.ny, meta.nx);                                            // 10

        // ran is true when the grid command has already run. Either get waits for the other thread
        // (its bool is dropped by the comma), or Meta's pooled request brought the values too.
        // After get, dataRun is no longer valid, and waitData has nothing to wait for.
        const bool ran = (dataRun.valid() && (dataRun.get(), true)) || ((nFlag || refresh) && run.UsesPool());
        run.CheckCancel();
        std::FILE* data = run.Data(main, msg, ran);                                   // 11
        // Holds data by reference, so on exit it closes whatever stream data then points at,
        // including one that readComponent opened; data is set to null wherever it is closed
        // early.
        struct CloseData {
            std::FILE*& f;
            ~CloseData() {
                if (f) std::fclose(f);
            }
        } closeData{data};
        step(5);
        // The product is the field-th grid of its message (U then V for a wind message).
        const long cellBytes = long(meta.nx) * long(meta.ny) * 4;
        bool ok = true;
        if (fieldIdx > 0) ok = std::fseek(data, long(fieldIdx) * cellBytes, SEEK_SET) == 0;
        ok = ok && ReadGrid(data, meta, res.grid);                                    // 12
        if (!ok) throw ELoadError("EReadError", "Read beyond end of file");
        // 18 (early): the lattice places the extremes of a projected grid and gives the cells'
        // longitudes to grid-relative wind directions.
        if (!meta.equirectangular) {
            if (nFlag) say("Loading projection data...");
            // Read before the derived step, because df.lattice points into it.
            res.lattice = std::make_unique<TRemapLattice>();
            if (!ReadMeshFile(MeshFilePath(meta.projHash, job.dataDir), *res.lattice))
                throw ELoadError("EReadError", "Unreadable projection mesh");
        }
        // The main grid moves into df.F. CombineComponents pulls further components through
        // readComponent and leaves the product in df.F and its extra grid in df.D.
        if (job.derived && job.derivedType >= 0) {                                    // 13
            TDerivedFrame df;
            df.dpType = job.derivedType;
            df.layer = job.layer;
            df.frame = job.frame;
            df.previousGradient = job.previousGradient;
            df.secondsSincePrevious = job.secondsSincePrevious;
            df.lattice = res.lattice.get();
            df.meta = meta;
            df.F = std::move(res.grid);
            // Component 1 of the same file is the next field of the open output; any other
            // component is decoded from its own file.
            auto readComponent = [&](int k, TGRIBDataField& g, std::string& status) {
                // k counts the '|' components, with 0 being the main file.
                if (size_t(k) >= components.size()) {
                    status = kStatusComponentMissing;
                    return false;
                }
                const std::string file = Trim(components[size_t(k)]);
                long field = 0;
                // Example: U at fieldIdx 0 and V in the same file, so V is read as field 1 of the
                // open output.
                if (k == 1 && data && file == Trim(components[0])) {
                    field = fieldIdx + 1;
                } else {
                    // The open stream is closed before Data replaces the frame whose values it
                    // reads.
                    if (data) std::fclose(data);
                    data = nullptr;
                    if (!FileExists(file)) {
                        status = kStatusComponentMissing;
                        return false;
                    }
                    data = run.Data(file, msg + 1, false);
                }
                // A field of the open output must be there whole; a component's own output is
                // exactly one field of this grid's size.
                const int64_t bytes = run.DataBytes();
                // Example: field 1 needs at least 2 × cellBytes in the output, while a separate
                // component's output must be exactly cellBytes. A DataBytes result of -1 fails
                // both tests.
                if ((field > 0 ? bytes < (field + 1) * cellBytes : bytes != cellBytes) ||
                    std::fseek(data, field * cellBytes, SEEK_SET) != 0 || !ReadGrid(data, meta, g)) {
                    status = kStatusComponentSize;
                    return false;
                }
                return true;
            };
            std::string status;
            // A false return turns the status into the load's status.
            if (!CombineComponents(df, readComponent, status)) throw EStatusOnly{status};
            meta.dUnit = df.meta.dUnit;
            meta.hZeroVal = df.meta.hZeroVal;
            meta.zeroVal = df.meta.zeroVal;
            res.grid = std::move(df.F);
            res.derived = true;
            res.dUnit = meta.dUnit;
            res.hZeroVal = meta.hZeroVal;
            res.zeroVal = meta.zeroVal;
            res.paletteKey = df.paletteKey;
            res.pTypeIdx = df.pTypeIdx;
            res.tendency = df.tendency;
            res.precipType = std::move(df.precipType);
            // The gradient is shared, so the next frame's job can hold it as previousGradient
            // without a copy.
            if (IsFrontogenesis(job.derivedType)) res.gradient = std::make_shared<const TGRIBDataField>(std::move(df.D));
            else res.directions = std::move(df.D);
        }
        // Set to null so closeData does not close it a second time; the output file is then
        // removed.
        std::fclose(data);                                                            // 14
        data = nullptr;
        std::remove(GribDataPath(job.workDir).c_str());
        step(6);
        run.CheckCancel();

        // The statistics of a lat/lon grid also get the main file's path. For a projected grid,
        // the extremes are then placed again through the lattice.
        res.stats = GridStatistics(res.grid, meta, res.gRect, meta.equirectangular ? main : std::string());  // 15
        if (!meta.equirectangular)
            ProjectedExtremes(res.grid, meta, *res.lattice, res.stats.fMin, res.stats.fMax, res.stats.minPt,
                              res.stats.maxPt);
        step(7);

        switch (job.displayMode) {                                                    // 19
            case gdsContours:
            case gdsRaster: {
                say(job.displayMode == gdsContours ? "Creating contours..." : "Creating map textures...");
                // Encoded here, on the loader thread, with the frame's own range. Contours also
                // get a texture; vectors get none.
                TTextureData t = EncodeTextureData(res.grid, meta, res.latLon, res.gRect, res.pTypeIdx, &res.precipType,
                                                   res.stats.fMin, res.stats.fMax, job.maxTextureSize,
                                                   job.dataFormatL16);
                res.texData = std::move(t.texData);
                res.texSize = t.texSize;
                res.texC = t.texC;
                res.hasTexture = true;
                break;
            }
            case gdsVector: break;
        }
        step(10);

        // A projected mesh is built here only for a new layer; InstallFrameLoad builds one itself
        // when it needs one later.
        if (nFlag && job.displayMode != gdsVector) {                                  // 20
            say("Preparing to display GRIB...");
            if (!meta.equirectangular) {
                step(-1);
                res.mesh = BuildProjectedMesh(*res.lattice, meta.jNegative, res.texC);
                res.hasMesh = true;
            }
        }
        res.loaded = true;
        step(11);
    } catch (const ECancelled&) {
        // A cancelled load sets no status.
        res.cancelled = true;
    } catch (const EStatusOnly& e) {
        // An empty status leaves the frame idle without a message.
        if (!e.status.empty()) res.status = ErrorStatus(e.status);
    } catch (const ELoadError& e) {
        res.status = ErrorStatus(std::string(e.ClassName()) + " error: " + e.what());
    } catch (const EConvertError& e) {
        res.status = ErrorStatus(std::string(EConvertError::ClassName()) + " error: " + e.what());
    } catch (const std::bad_alloc&) {
        res.status = ErrorStatus("EOutOfMemory error: Out of memory");
    } catch (const std::exception& e) {
        res.status = ErrorStatus(std::string("Exception error: ") + e.what());
    }
    // A failed load drops its large buffers before the result crosses to the UI thread.
    if (!res.loaded) {
        res.grid.Clear();
        res.texData.clear();
    }
    // 22: partitions and the decoder's files go with the job's folder.
    std::filesystem::remove_all(job.workDir, ec);
    return res;
}

// ---------------------------------------------------------------------------------------------
// Installing a result (UI thread)
// ---------------------------------------------------------------------------------------------

namespace {

// Stores the status and then notifies. The index is not checked; callers pass a valid layer.
void SetLayerStatus(int layer, TLayerStatus status) {
    GribFills[size_t(layer)].status = std::move(status);
    if (LoaderOptions().statusChanged) LoaderOptions().statusChanged(layer);
}

// A progress text of a load reaches its layer while its frame still waits for that load.
void ApplyLoadProgress(int layer, int frame, uint64_t ticket, const std::string& text) {
    // The ticket check drops text from a load that was replaced or cancelled after the text was
    // posted.
    if (!ValidLayer(layer)) return;
    const auto& frames = GribFills[size_t(layer)].frames;
    if (frame < 0 || size_t(frame) >= frames.size() || frames[size_t(frame)].loadTicket != ticket) return;
    SetLayerStatus(layer, ProgressStatusOf(text));
}

// Step 16: the palette scaling of the layer, its range over every frame and each frame's
// palette range.
void ApplyScaling(int L, int dType, bool derived) {
    // Step 16 trace: for derived types that never scale, palScaling stays false. Other types scale
    // when the data fall outside the palette, or, on the color-fill layer, when scaling is forced.
    TGribFill& fill = GribFills[size_t(L)];
    TGribMeta& meta = GribMetas[size_t(L)];
    const bool force = L == kColorFill && LoaderOptions().forceScaling;
    if (derived) meta.palScaling = DerivedNeverScales(dType) ? false : DataOutOfPalette(meta, false) || force;
    // Only the color-fill, fill-overlay and vector layers go on from here.
    if (L != kColorFill && L != kFillOverlay && L != kVectors) return;
    if (!(derived && DerivedNeverScales(dType))) meta.palScaling = DataOutOfPalette(meta, false) || force;
    if (L == kVectors) ApplyVectorPaletteChoice(meta);
    // The layer range only widens, to cover every frame with values. Example: a range of 0 … 30
    // with frame maxima 28 and 35 becomes 0 … 35.
    if (meta.pPal && !meta.pPal->colors.empty()) {
        const auto& grids = GribGrids[size_t(L)];
        for (size_t k = 0; k < fill.frames.size() && k < grids.size(); ++k) {
            if (grids[k].Empty() || fill.frames[k].noValues) continue;
            TGribFrame& f = fill.frames[k];
            if (f.fMax > meta.fMax) meta.fMax = float(f.fMax);
            if (f.fMin < meta.fMin) meta.fMin = float(f.fMin);
        }
        for (size_t k = 0; k < fill.frames.size() && k < grids.size(); ++k) {
            if (grids[k].Empty()) continue;
            FramePaletteRange(L, int(k));
            fill.frames[k].tMax = fill.frames[k].fMax >= meta.fMax;
            fill.frames[k].tMin = fill.frames[k].fMin <= meta.fMin;
        }
    }
    // After scaling, the vector layer fills its palette array and turns rfOn off.
    if (L == kVectors) {
        FillLayerPaletteArray(L);
        meta.rfOn = false;
    }
}

// Step 13 on the UI thread: the derived product's unit text, missing value and palette, and
// what the slot keeps of the frame besides its grid.
void InstallDerived(int L, int frame, TFrameLoadResult& r) {
    // Runs after the grid is installed and before the statistics; the unit text and missing value
    // come from the loader's derived step.
    TGribFill& fill = GribFills[size_t(L)];
    TGribMeta& meta = GribMetas[size_t(L)];
    meta.dUnit = r.dUnit;
    meta.hZeroVal = r.hZeroVal;
    meta.zeroVal = r.zeroVal;
    FindPaletteByName(r.paletteKey, meta, true);
    ApplyPaletteDefault(L, false);
    fill.pTypeIdx = r.pTypeIdx;
    const size_t f = size_t(frame);
    auto& types = PrecipTypeGrids[size_t(L)];
    // The per-frame lists grow to the frame count so that the frame's index is valid.
    if (types.size() < fill.frames.size()) types.resize(fill.frames.size());
    types[f] = std::move(r.precipType);
    if (L == kVectors && !r.directions.Empty()) {
        if (VectorDirections.size() < fill.frames.size()) VectorDirections.resize(fill.frames.size());
        VectorDirections[f] = std::move(r.directions);
    }
    // A tendency product switches the slot's cType to 1; nothing here sets it back.
    if (r.tendency) fill.cType = 1;
    if (r.gradient) {
        // The list only grows: the gradients of later frames already loaded stay.
        auto& grads = ThetaEGradients[size_t(L)];
        // Example with 4 frames, installing frame 3: f + 1 = 4 reaches the frame count, so the
        // list is cleared.
        if (grads.size() < f + 1) grads.resize(f + 1);
        grads[f] = std::move(r.gradient);
        // The run of loads is complete: the gradients are no longer needed.
        if (f + 1 >= fill.frames.size() || fill.frames[f + 1].loading == kFrameIdle) grads.clear();
    }
}

}  // namespace

// A function-local static that InstallFrameLoad sets.
std::string& LastLoadMetaText() {
    static std::string text;
    return text;
}

void InstallFrameLoad(TFrameLoadResult r) {
    const int L = r.layer;
    if (!ValidLayer(L)) return;
    // Recorded before the ticket check, so even a result that is then dropped sets the text.
    if (!r.metaText.empty()) LastLoadMetaText() = r.metaText;
    TGribFill& fill = GribFills[size_t(L)];
    if (r.frame < 0 || size_t(r.frame) >= fill.frames.size()) return;
    TGribFrame& fr = fill.frames[size_t(r.frame)];
    // Cleared, rebuilt or requested again since: this result is no longer wanted.
    if (r.ticket == 0 || fr.loadTicket != r.ticket) return;
    // The ticket is spent: a second install of the same result stops at the check above.
    fr.loadTicket = 0;
    // Failed or cancelled: the frame goes idle, and its grid and texture are not touched here. A
    // failure that carries a status shows it.
    if (r.cancelled || !r.loaded) {
        fr.loading = kFrameIdle;
        UpdateFrameRange(L);
        if (!r.cancelled && r.status.kind != TStatusKind::None) SetLayerStatus(L, r.status);
        LayerChanged(L);
        return;
    }
    // Grows the grid list to the frame count so that frame is a valid index.
    if (GribGrids[size_t(L)].size() < fill.frames.size()) GribGrids[size_t(L)].resize(fill.frames.size());
    TGribMeta& meta = GribMetas[size_t(L)];
    const int frame = r.frame;

    // The frame keeps the addresses it was read from (saved pictures name their source).
    std::string idxPath = std::move(fr.idxPath), dPath = std::move(fr.dPath), dRanges = std::move(fr.dRanges);
    // ResetFrame clears the frame; its source addresses are moved out first and restored
    // afterwards.
    ResetFrame(L, frame);                                                             // 7
    fr.idxPath = std::move(idxPath);
    fr.dPath = std::move(dPath);
    fr.dRanges = std::move(dRanges);
    fill.pTypeIdx = 0;
    fill.displayMode = L == kContours ? gdsContours : (L == kVectors ? gdsVector : gdsRaster);
    // Metadata sent by the loader replaces the slot's metadata; only a new layer's metadata also
    // sets latLon and gRect.
    if (r.meta) {                                                                      // 8
        TGribMeta m = std::move(*r.meta);
        ChooseMetaPalette(m, r.metaText, r.metaForLayer ? L : -1);
        meta = std::move(m);
        ApplyPaletteDefault(L, false);
        if (r.metaForLayer) {
            fill.latLon = meta.equirectangular;
            fill.gRect = r.gRect;
        }
    }
    // The grid is installed before the statistics and scaling, which read GribGrids.
    GribGrids[size_t(L)][size_t(frame)] = std::move(r.grid);                          // 12
    if (r.derived) InstallDerived(L, frame, r);                                       // 13
    fr.fMin = r.stats.fMin;                                                           // 15
    fr.noValues = r.stats.noValues;
    fr.fMax = r.stats.fMax;
    fr.minPt = r.stats.minPt;
    fr.maxPt = r.stats.maxPt;
    // The slot's lattice is replaced only for a new layer.
    if (r.lattice && r.nFlag) fill.RemapF = *r.lattice;                               // 18
    MergeFrameStatistics(L, frame);
    const int dType = DerivedTypeOf(fill.access);
    // Scaling runs after MergeFrameStatistics, because it widens the layer range from the frames'
    // fMin and fMax.
    ApplyScaling(L, dType, fill.access.derived);                                       // 16
    if (fill.displayMode == gdsContours && LoaderOptions().setupContours) LoaderOptions().setupContours(L);  // 17
    bool nFlag = r.nFlag;
    if (r.hasTexture) {                                                                // 19
        fr.texData = std::move(r.texData);
        fr.texSize = r.texSize;
        fr.texC = r.texC;
        MarkDifferingExtent(L, frame);
        fr.texR = true;
        // A contour layer whose texVB is still 0 is treated as new, so the mesh below gets built.
        if (fill.displayMode == gdsContours && fill.texVB == 0) nFlag = true;
    }
    // Trace: a lat/lon layer needs only vbR. A projected layer takes the loader's mesh when the
    // loader sent one. Otherwise, as for a contour layer forced above, the mesh is built here from
    // RemapF.
    if (nFlag && fill.displayMode != gdsVector) {                                       // 20
        if (fill.latLon) {
            fill.vbR = true;
        } else if (r.hasMesh) {
            // The same 360-degree shift of the extremes as in BuildProjectedMesh.
            const TRemapLattice& R = fill.RemapF;
            if (R[0][0].X + R[63][0].X < 0) {
                if (meta.minPt.X > 0) meta.minPt.X -= 360;
                if (meta.maxPt.X > 0) meta.maxPt.X -= 360;
            }
            fill.vbData = std::move(r.mesh.vertices);
            fill.ivbData = std::move(r.mesh.indices);
            fill.vbSize = uint32_t(fill.vbData.size());
            fill.ivbSize = uint32_t(fill.ivbData.size());
            fill.vbR = true;
            fill.ivbR = true;
        } else {
            BuildProjectedMesh(L, frame);
            fill.vbR = true;
            fill.ivbR = true;
        }
    }
    // dSafe marks the frame as installed for the comparisons in MarkDifferingExtent.
    fr.loading = kFrameIdle;                                                           // 21
    fr.dSafe = true;
    if (nFlag && fill.displayMode == gdsVector) fr.palR = true;
    UpdateFrameRange(L);
    // The frame is followed last, after it is idle and its range is counted.
    if (r.followLoadedFrame && LoaderOptions().setCurrentFrame) LoaderOptions().setCurrentFrame(frame);
    LayerChanged(L);
}

// ---------------------------------------------------------------------------------------------
// The loader thread and requests
// ---------------------------------------------------------------------------------------------

TGribLoader::TGribLoader(TLoadJob job)
    : lGribIdx(job.layer), tIdx(job.frame), ticket(job.ticket), job_(std::move(job)) {}

// A given decode replaces LoadFrame on the thread, and a given completion replaces the default one
// that frees ActiveLoader.
TGribLoader::TGribLoader(TLoadJob job, TFrameDecode decode, std::function<void()> finished)
    : lGribIdx(job.layer), tIdx(job.frame), ticket(job.ticket), job_(std::move(job)), decode_(std::move(decode)),
      finished_cb_(std::move(finished)) {}

// Joins the thread before the job and result it works on are destroyed.
TGribLoader::~TGribLoader() {
    Terminate();
    WaitFor();
}

// The thread captures this, so the loader must stay alive until the thread is joined; the
// destructor makes sure of that.
void TGribLoader::Start() {
    thread_ = std::thread([this] { Execute(); });
}

void TGribLoader::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

// Moves the result out: call it once, after WaitFor.
TFrameLoadResult TGribLoader::TakeResult() { return std::move(result_); }

void TGribLoader::Execute() {
    const int layer = job_.layer, frame = job_.frame;
    const uint64_t t = job_.ticket;
    // Progress goes to the UI thread with copies of layer, frame and ticket; ApplyLoadProgress
    // drops it if the frame has moved on.
    auto progress = [layer, frame, t](const std::string& text) {
        Ui().Post([layer, frame, t, text] { ApplyLoadProgress(layer, frame, t, text); });
    };
    try {
        // terminated_ serves as the cancel flag that the pipeline checks.
        result_ = decode_ ? decode_(job_, &terminated_, progress) : LoadFrame(job_, &terminated_, progress);
    } catch (...) {
        // Any exception becomes a failure carrying the job's ticket, so the install still sets the
        // frame idle.
        result_ = TFrameLoadResult{};
        result_.ticket = t;
        result_.layer = layer;
        result_.frame = frame;
        result_.status = ErrorStatus("Exception error: load failed");
    }
    // A release store: a thread that loads finished_ with acquire then sees result_.
    finished_.store(true, std::memory_order_release);
    // The UI thread joins this thread and installs the result when the completion runs.
    if (finished_cb_) {
        // The given completion is posted as it is; the completion itself must join the thread and
        // install the result.
        Ui().Post(finished_cb_);
        return;
    }
    // Frees only the loader of this ticket; a newer request may have replaced ActiveLoader by the
    // time this runs.
    Ui().Post([t] {
        if (ActiveLoader && ActiveLoader->ticket == t) FreeFinishedLoader(false);
    });
}

bool FreeFinishedLoader(bool wait) {
    if (!ActiveLoader) return true;
    // Without wait, a loader that is still running is left alone and false is returned.
    if (!wait && !ActiveLoader->Finished()) return false;
    ActiveLoader->WaitFor();
    TFrameLoadResult result = ActiveLoader->TakeResult();
    // ActiveLoader is cleared before the install, so the install sees no active loader.
    ActiveLoader.reset();
    InstallFrameLoad(std::move(result));
    return true;
}

namespace {

// After Terminate, joins the loader and installs its result; a cancelled or failed result sets its
// frame idle again.
void StopActiveLoader() {
    if (!ActiveLoader) return;
    ActiveLoader->Terminate();
    FreeFinishedLoader(true);
}

}  // namespace

void StopLoader() {
    // Other frame loads are cancelled through FrameLoads before the active one is stopped.
    FrameLoads().Cancel(-1);
    StopActiveLoader();
}

uint64_t RequestFrameLoad(const TFrameLoadRequest& q) {
    // Returns the load's ticket, or 0 when no load started.
    if (!ValidLayer(q.layer)) return 0;
    // A running loader is stopped (its decoder killed) and what it left installed before the
    // frame list may change.
    StopActiveLoader();
    TLoadJob job;
    if (PrepareFrameLoad(q, &job) == 0) return 0;
    ActiveLoader = std::make_unique<TGribLoader>(std::move(job));
    ActiveLoader->Start();
    return ActiveLoader->ticket;
}

uint64_t PrepareFrameLoad(const TFrameLoadRequest& q, TLoadJob* out) {
    const int layer = q.layer;
    if (!ValidLayer(layer)) return 0;
    TGribFill& fill = GribFills[size_t(layer)];
    // Step 1: a request for a whole file (msg -1) that is not from a custom list is dropped when
    // the file's inventory has more than 3 lines, and its frame is set idle.
    if (q.msg == -1 && !q.fromCustomList) {                                           // 1
        TExplodeArray inv = ListGribInventory(q.path);
        if (inv.size() > 3) {
            if (q.frame >= 0 && size_t(q.frame) < fill.frames.size()) fill.frames[size_t(q.frame)].loading = kFrameIdle;
            return 0;
        }
    }
    // Step 2: the frame list is rebuilt from the selected times, or from the frames' current
    // times. RebuildFrames reports whether the layer counts as new.
    std::vector<TDateTime> times;                                                     // 2
    if (LoaderOptions().selectedTimes) times = LoaderOptions().selectedTimes(layer);
    else
        for (const TGribFrame& f : fill.frames) times.push_back(f.time);
    bool nFlag = RebuildFrames(layer, times);
    if (q.frame < 0 || size_t(q.frame) >= fill.frames.size()) return 0;               // 3
    // A layer with no active frame is also loaded as new.
    if (CountActiveFrames(layer, true) == 0) nFlag = true;

    const TLoaderOptions& opt = LoaderOptions();
    TLoadJob job;
    // Pre-increment: the first ticket is 1, which keeps 0 for "none".
    job.ticket = ++g_nextTicket;
    job.layer = layer;
    job.frame = q.frame;
    job.path = q.path;
    job.msg = std::max(q.msg, 0);
    job.field = q.field;
    job.advPrt = q.advPrt;
    job.local = q.local;
    job.nFlag = nFlag;
    job.globe3D = opt.globe3D && opt.globe3D();
    job.metadataPerFrame = q.metadataPerFrame;
    job.followLoadedFrame = q.followLoadedFrame;
    job.displayMode = layer == kContours ? gdsContours : (layer == kVectors ? gdsVector : gdsRaster);
    job.derived = fill.access.derived;
    job.derivedType = DerivedTypeOf(fill.access);
    // A frontogenesis frame after the first gets the previous frame's gradient and the time
    // between the two frames, but only when that frame's gradient and grid are both present.
    if (job.derived && IsFrontogenesis(job.derivedType) && q.frame > 0) {
        const size_t g = size_t(q.frame);
        const auto& grads = ThetaEGradients[size_t(layer)];
        const auto& grids = GribGrids[size_t(layer)];
        if (g - 1 < grads.size() && grads[g - 1] && g - 1 < grids.size() && !grids[g - 1].Empty()) {
            job.previousGradient = grads[g - 1];
            // TDateTime differences are in days: frames 3 hours apart give 0.125 × 86400 = 10800
            // seconds.
            job.secondsSincePrevious = (fill.frames[g].time - fill.frames[g - 1].time) * 86400.0;
        }
    }
    job.meta = GribMetas[size_t(layer)];
    job.latLon = fill.latLon;
    job.gRect = fill.gRect;
    // The chosen inventory is copied, so the loader thread does not read the shared one.
    job.inventory = q.local ? LocalInventory : IndexerInventory;
    job.maxTextureSize = opt.maxTextureSize;
    job.dataFormatL16 = opt.dataFormatL16;
    job.debugStatus = opt.debugStatus;
    job.dataDir = DataDir();
    // A folder per ticket keeps concurrent or leftover runs from sharing files.
    job.workDir = DataDir() + "decode/" + std::to_string(job.ticket) + "/";

    TGribFrame& f = fill.frames[size_t(q.frame)];
    // The frame waits under this ticket; InstallFrameLoad drops any result that carries another
    // ticket.
    f.loading = kFrameDecoding;
    f.dSafe = false;
    f.loadTicket = job.ticket;
    // A texture of an earlier load of this frame goes here, on the UI thread: installing the
    // result never touches device objects.
    f.texR = false;
    f.texData.clear();
    if (f.tex != 0 && GribServices().releaseDeviceObject) GribServices().releaseDeviceObject(f.tex);
    f.tex = 0;
    LayerChanged(layer);
    const uint64_t ticket = job.ticket;
    *out = std::move(job);
    return ticket;
}

}  // namespace nimbrel
