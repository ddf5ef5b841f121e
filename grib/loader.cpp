// The layer load pipeline: RequestFrameLoad, the loader thread and LoadFrame.
#include "grib/loader.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/records.h"
#include "grib/palettes.h"
#include "grib/mesh.h"

namespace nimbrel {

TExplodeArray LocalInventory;
TExplodeArray IndexerInventory;
std::unique_ptr<TGribLoader> ActiveLoader;

TLoaderOptions& LoaderOptions() {
    static TLoaderOptions options;
    return options;
}

namespace {

// An error of the pipeline, shown as its class name + " error: " + message.
class ELoadError : public std::runtime_error {
public:
    ELoadError(const char* cls, const std::string& msg) : std::runtime_error(msg), cls_(cls) {}
    const char* ClassName() const { return cls_; }

private:
    const char* cls_;
};

// A failure shown by its status text alone.
struct EStatusOnly {
    std::string status;
};

bool ValidLayer(int layer) { return layer >= 0 && layer < kLayerCount; }

bool IsTruncPath(const std::string& p) { return p.size() >= 6 && p.compare(p.size() - 6, 6, ".trunc") == 0; }

// Status texts of the loader thread wait here until the UI thread takes them (a text cannot be
// shared without a lock).
std::mutex statusMutex;
std::array<std::optional<std::string>, kLayerCount> pendingStatus;

void SetStatus(int layer, const std::string& text) {
    std::lock_guard<std::mutex> lock(statusMutex);
    pendingStatus[size_t(layer)] = text;
}

// Byte offset of a message from an inventory line (local: ", " field 1; indexer: "|" part 2).
std::optional<int64_t> LineOffset(const TExplodeArray& inv, size_t line, bool localForm) {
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

bool IsDerivedPath(const std::string& path, const TGribFill& fill) {
    return path.find('|') != std::string::npos || fill.access.derived;
}

int DerivedType(const TGribFill& fill) {
    const TGribAccessParadigm& a = fill.access;
    if (!a.derived) return -1;
    int idx = a.lbDPA >= 0 ? a.lbDPA : a.lbDP;
    if (idx < 0 || size_t(idx) >= a.derivedProducts.size()) return -1;
    return a.derivedProducts[size_t(idx)].dpType;
}

// The models whose hour files come without an inventory: a finished frame becomes current.
bool FollowsLoadedFrame(const TGribAccessParadigm& a) {
    static const char* keys[] = {"narre", "ngac", "navgem", "naefs", "afwaca", "afwahi", "ndgd_", "ccpa_conus", "prcp_gb2"};
    for (const char* k : keys)
        if (a.currProdIdx2.find(k) != std::string::npos) return true;
    return a.currFParadigm.find("%WHOLERUN%") != std::string::npos;
}

bool RunMeta(const std::string& file, int msg, std::string& text) {
    std::remove(GribMetaPath().c_str());
    RunDosSynch(DegribMetaArgs(file, msg));
    return FileExists(GribMetaPath()) && ReadFileText(GribMetaPath(), text);
}

// Runs the grid-data command (unless it already ran), once more when it wrote nothing, and opens
// its output.
std::FILE* RunData(const std::string& file, int msg, bool alreadyRan) {
    if (!alreadyRan) {
        std::remove(GribDataPath().c_str());
        RunDosSynch(DegribDataArgs(file, msg));
    }
    if (!FileExists(GribDataPath())) RunDosSynch(DegribDataArgs(file, msg));
    std::FILE* f = std::fopen(GribDataPath().c_str(), "rb");
    if (!f) throw ELoadError("EFOpenError", "Cannot open file \"" + GribDataPath() + "\"");
    return f;
}

void GenerateMesh(const std::string& file, const TGribMeta& meta) {
    const std::string pf = DataDir() + "pf.dat";
    const std::string prb = DataDir() + std::to_string(meta.projHash) + ".prb";
    if (!WriteLatticePointFile(pf, meta.ny, meta.nx)) throw ELoadError("EFCreateError", "Cannot create file \"" + pf + "\"");
    std::remove(prb.c_str());
    RunDosSynch(DegribProbeFileArgs(file, meta.projHash));
    ConvertProbeFile(prb, MeshFilePath(meta.projHash), meta.ny, meta.nx);
    std::remove(prb.c_str());
    std::remove(pf.c_str());
}

// A frame's texture extent differs from that of another loaded frame of a lat/lon layer.
void MarkDifferingExtent(int layer, int frame) {
    TGribFill& fill = GribFills[size_t(layer)];
    if (!fill.latLon) return;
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

// The extremes of a projected frame are placed through the projection lattice rather than by
// two more decoder runs (one per extreme).
void PlaceProjectedExtremes(int L, int frame) {
    TGribFill& fill = GribFills[size_t(L)];
    TGribMeta& meta = GribMetas[size_t(L)];
    TGribFrame& fr = fill.frames[size_t(frame)];
    const TGRIBDataField& g = GribGrids[size_t(L)][size_t(frame)];
    ProjectedExtremes(g, meta, fill.RemapF, fr.fMin, fr.fMax, fr.minPt, fr.maxPt);
    if (double(meta.fMin) == fr.fMin) meta.minPt = fr.minPt;
    if (double(meta.fMax) == fr.fMax) meta.maxPt = fr.maxPt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

int TextureSide(int n, int maxSize) {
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
    return FieldInMessage(line, localForm ? 1 : 0,
                          [&](int k) { return LineOffset(inventory, size_t(k), localForm); });
}

void BuildProjectedMesh(int layer, int frame) {
    TGribFill& fill = GribFills[size_t(layer)];
    TGribMeta& meta = GribMetas[size_t(layer)];
    const TRemapLattice& R = fill.RemapF;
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

// ---------------------------------------------------------------------------------------------
// Texture data
// ---------------------------------------------------------------------------------------------

void BuildTextureData(int layer, int frame, double low, double high) {
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[size_t(layer)];
    const TGribMeta& meta = GribMetas[size_t(layer)];
    if (frame < 0 || size_t(frame) >= fill.frames.size() || size_t(frame) >= GribGrids[size_t(layer)].size()) return;
    TGribFrame& fr = fill.frames[size_t(frame)];
    const TGRIBDataField& grid = GribGrids[size_t(layer)][size_t(frame)];
    if (grid.Empty()) return;
    const int ny = grid.Rows(), nx = grid.Cols();
    const TLoaderOptions& opt = LoaderOptions();
    const int maxSize = std::max(1, opt.maxTextureSize);
    const bool packed = fill.pTypeIdx != 0 || !opt.dataFormatL16;
    const int bpp = packed ? 4 : 2;

    // A whole-globe lat/lon grid gets one extra column repeating each row's last value.
    const bool wrap = fill.latLon && std::fabs(std::fabs(fill.gRect.Right - fill.gRect.Left) - 360) < 1e-9;
    const int cols = nx + (wrap ? 1 : 0);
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
    fr.texData.assign(size_t(W) * size_t(H) * size_t(bpp), 0);
    const bool hasPType = fill.pTypeIdx != 0 && PrecipTypeGrid.Rows() == ny && PrecipTypeGrid.Cols() == nx;
    for (int i = 0; i < usedH; ++i) {
        const float* row = grid[rowOf[size_t(i)]];
        uint8_t* out = fr.texData.data() + size_t(i) * size_t(W) * size_t(bpp);
        for (int j = 0; j < usedW; ++j) {
            const int c = std::min(colOf[size_t(j)], nx - 1);  // the wrap column repeats the last
            const float v = row[c];
            const bool missing = IsMissing(meta, v) || std::isnan(v);
            double t = (double(v) - low) * inv;
            t = t < 0 ? 0 : (t > 1 ? 1 : t);
            if (!packed) {
                // 0 is kept for missing cells; valid values use 1 … 65535.
                uint16_t code = missing ? 0 : uint16_t(1 + std::lrint(t * 65534.0));
                std::memcpy(out + size_t(j) * 2, &code, 2);
            } else {
                uint8_t blue = 0;
                if (hasPType) {
                    double p = PrecipTypeGrid[rowOf[size_t(i)]][c];
                    blue = p <= 0 ? 0 : uint8_t(std::min<int64_t>(255, RoundHalfEven(p)));
                }
                uint8_t red = missing ? 0 : uint8_t(std::lrint(t * 255.0));
                uint8_t green = missing ? 255 : 0;
                if (fill.pTypeIdx == 3) green = (hasPType && PrecipTypeGrid[rowOf[size_t(i)]][c] == 1) ? 255 : 0;
                uint32_t argb = (255u << 24) | (uint32_t(red) << 16) | (uint32_t(green) << 8) | blue;
                std::memcpy(out + size_t(j) * 4, &argb, 4);
            }
        }
        if (packed)  // texels right of the grid: outside
            for (int j = usedW; j < W; ++j) {
                uint32_t argb = 0x0000FF00u;
                std::memcpy(out + size_t(j) * 4, &argb, 4);
            }
    }
    if (packed)
        for (int i = usedH; i < H; ++i)
            for (int j = 0; j < W; ++j) {
                uint32_t argb = 0x0000FF00u;
                std::memcpy(fr.texData.data() + (size_t(i) * W + size_t(j)) * 4, &argb, 4);
            }
    fr.texSize = {W, H};
    fr.texC.X = shrinkX ? 1.0 : double(cols) / W;
    fr.texC.Y = shrinkY ? 1.0 : double(ny) / H;
    fr.texC.Z = 0;
    if (wrap) fr.texC.X *= double(nx) / double(nx + 1);
    MarkDifferingExtent(layer, frame);
}

// ---------------------------------------------------------------------------------------------
// The pipeline
// ---------------------------------------------------------------------------------------------

void ProgressStatus(int layer, int step) {
    if (!LoaderOptions().debugStatus || !ValidLayer(layer)) return;
    SetStatus(layer, "(" + std::to_string(step) + ") " + (step >= 0 ? "Loading GRIB data..." : "Preparing to display GRIB..."));
}

void LoadFrame(int L, const std::string& path, bool nFlag, bool advPrt, bool local, int msg, int frame, bool globe3D,
               int field) {
    if (!ValidLayer(L)) return;
    TGribFill& fill = GribFills[size_t(L)];
    if (frame < 0 || size_t(frame) >= fill.frames.size()) return;
    if (GribGrids[size_t(L)].size() < fill.frames.size()) GribGrids[size_t(L)].resize(fill.frames.size());
    TGribFrame& fr = fill.frames[size_t(frame)];
    TGribMeta& meta = GribMetas[size_t(L)];

    fr.loading = kFrameDecoding;                                                     // 1
    fill.displayMode = L == kContours ? gdsContours : (L == kVectors ? gdsVector : gdsRaster);
    TerminateDegrib();
    ProgressStatus(L, 0);
    if (CountActiveFrames(L, true) == 0) nFlag = true;                               // 2

    std::string main = path;
    bool partitioned = false;
    // A failed load leaves the frame idle and unloaded with the failure in the status text.
    auto failed = [&](const std::string& status) {
        fr.loading = kFrameIdle;
        UpdateFrameRange(L);
        SetStatus(L, status);
        std::remove(GribDataPath().c_str());
    };
    try {
        std::vector<std::string> components;                                          // 3
        const bool derived = IsDerivedPath(path, fill);
        if (derived) {
            components = Explode("|", path);
            main = Trim(components[0]);
            meta.rfOn = true;
            meta.rfMin = meta.fMin;
            meta.rfMax = meta.fMax;
            for (const std::string& c : components)                                  // 4
                if (!FileExists(Trim(c))) {
                    fr.loading = kFrameIdle;
                    return;
                }
        }
        if (FileSize(main) == 0) {                                                    // 5
            fr.loading = kFrameIdle;
            SetStatus(L, "GRIB Download Error.");
            std::remove(main.c_str());
            return;
        }
        ProgressStatus(L, 1);

        // 6: partitioning. The field of the message the product is comes from the inventory.
        int fieldIdx = std::max(field, 0);
        if (advPrt || msg > 0) {
            SetStatus(L, "Partitioning GRIB...");
            int64_t start = 0, end = -1;
            bool have = false;
            if (local) {
                have = MessageRange(LocalInventory, size_t(msg) + 1, true, start, end);
                if (field < 0) fieldIdx = FieldInMessage(LocalInventory, msg + 1, true);
            } else if (!IndexerInventory.empty() && IndexerInventory.size() >= size_t(msg)) {
                have = MessageRange(IndexerInventory, size_t(msg), false, start, end);
                if (field < 0) fieldIdx = FieldInMessage(IndexerInventory, msg, false);
            }
            if (have) {
                std::string part = ExtractMessageRange(main, -1, start, end);
                if (part.empty()) throw ELoadError("EFCreateError", "Cannot create file \"" + main + ".trunc\"");
                main = part;
                partitioned = true;
            }
            msg = 0;
        }
        ProgressStatus(L, 2);

        ResetFrame(L, frame);                                                         // 7
        fill.pTypeIdx = 0;
        fr.loading = kFrameDecoding;

        // 8: metadata. The grid decode does not depend on it and runs alongside.
        std::future<bool> dataRun;
        if (nFlag || fill.access.tv1 == "GFS") {
            std::remove(GribDataPath().c_str());
            dataRun = std::async(std::launch::async, [main, msg] { return RunDosSynch(DegribDataArgs(main, msg)); });
        }
        if (nFlag) {
            SetStatus(L, "Analyzing GRIB...");
            std::string text;
            // Never go on with the sizes of an earlier product.
            if (!RunMeta(main, msg, text)) throw EStatusOnly{"GRIB Metadata Error."};
            TGribMeta m;
            ParseGribMeta(m, text, L);
            if (meta.rfOn) {
                m.rfOn = true;
                m.rfMin = meta.rfMin;
                m.rfMax = meta.rfMax;
            }
            meta = m;
            ApplyPaletteDefault(L, false);
            fill.latLon = meta.equirectangular;
            fill.gRect = TFloatRect{meta.lon1, meta.lat1, meta.lon2, meta.lat2};
            if (meta.dx > 0 && (meta.lon2 == 360 - meta.dx || meta.lon2 == 360 - meta.dx / 2)) {
                fill.gRect.Left = meta.lon1 - 180;
                fill.gRect.Right = meta.lon2 - 180 + meta.dx;
            }
            ProgressStatus(L, 3);
            if ((globe3D || !meta.equirectangular) && !MeshFileUsable(MeshFilePath(meta.projHash))) {
                SetStatus(L, "Generating new grid mesh...");
                GenerateMesh(main, meta);
            }
        } else if (fill.access.tv1 == "GFS") {
            std::string text;
            if (RunMeta(main, msg, text)) {
                TGribMeta m;
                ParseGribMeta(m, text, -1);
                if (meta.rfOn) {
                    m.rfOn = true;
                    m.fMin = m.rfMin = meta.rfMin;
                    m.fMax = m.rfMax = meta.rfMax;
                }
                meta = m;
                ApplyPaletteDefault(L, false);
            }
        }
        ProgressStatus(L, 4);

        SetStatus(L, "Loading GRIB data...");                                         // 9
        if (!meta.equirectangular && !MeshFileUsable(MeshFilePath(meta.projHash)))
            throw EStatusOnly{"Projection mesh error."};
        TGRIBDataField& grid = GribGrids[size_t(L)][size_t(frame)];
        grid.Resize(meta.ny, meta.nx);                                                // 10

        if (dataRun.valid()) dataRun.wait();
        std::FILE* data = RunData(main, msg, dataRun.valid());                        // 11
        ProgressStatus(L, 5);
        // The product is the field-th grid of its message (U then V for a wind message).
        bool ok = true;
        if (fieldIdx > 0)
            ok = std::fseek(data, long(fieldIdx) * long(meta.nx) * long(meta.ny) * 4, SEEK_SET) == 0;
        const int dType = DerivedType(fill);
        ok = ok && ReadGrid(data, meta, dType == 16 ? DerivedScratch : grid);         // 12
        fill.pTypeIdx = 0;
        std::fclose(data);                                                            // 14
        std::remove(GribDataPath().c_str());
        if (!ok) throw ELoadError("EReadError", "Read beyond end of file");
        ProgressStatus(L, 6);

        // 18 (early): the lattice places the extremes of a projected grid.
        if (nFlag && !meta.equirectangular) {
            SetStatus(L, "Loading projection data...");
            if (!ReadMeshFile(MeshFilePath(meta.projHash), fill.RemapF))
                throw ELoadError("EReadError", "Unreadable projection mesh");
        }
        FrameStatistics(L, frame, meta.equirectangular ? main : std::string());        // 15
        if (!meta.equirectangular) PlaceProjectedExtremes(L, frame);
        ProgressStatus(L, 7);

        // 16: scaling.
        if (derived) {
            meta.palScaling = (dType == 9 || dType == 10 || dType == 11 || dType == 13)
                                  ? false
                                  : DataOutOfPalette(meta, false) || (L == kColorFill && LoaderOptions().forceScaling);
        }
        if (L == kColorFill || L == kFillOverlay || L == kVectors) {
            if (!(derived && (dType == 9 || dType == 10 || dType == 11 || dType == 13)))
                meta.palScaling = DataOutOfPalette(meta, false) || (L == kColorFill && LoaderOptions().forceScaling);
            if (meta.pPal && !meta.pPal->colors.empty()) {
                const auto& grids = GribGrids[size_t(L)];
                for (size_t k = 0; k < fill.frames.size() && k < grids.size(); ++k) {
                    if (grids[k].Empty()) continue;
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
            if (L == kVectors) {
                FillLayerPaletteArray(L);
                meta.rfOn = false;
            }
        }
        ProgressStatus(L, 8);
        if (fill.displayMode == gdsContours && LoaderOptions().setupContours) LoaderOptions().setupContours(L);  // 17

        ProgressStatus(L, 9);

        switch (fill.displayMode) {                                                   // 19
            case gdsContours:
                SetStatus(L, "Creating contours...");
                BuildTextureData(L, frame, fr.fMin, fr.fMax);
                if (fill.pTypeIdx != 0) PrecipTypeGrid.Clear();
                fr.texR = true;
                if (fill.texVB == 0) nFlag = true;
                break;
            case gdsRaster:
                SetStatus(L, "Creating map textures...");
                BuildTextureData(L, frame, fr.fMin, fr.fMax);
                if (fill.pTypeIdx != 0) PrecipTypeGrid.Clear();
                fr.texR = true;
                break;
            case gdsVector: break;
        }
        ProgressStatus(L, 10);

        if (nFlag && fill.displayMode != gdsVector) {                                 // 20
            SetStatus(L, "Preparing to display GRIB...");
            if (meta.equirectangular) {
                fill.vbR = true;
            } else {
                ProgressStatus(L, -1);
                BuildProjectedMesh(L, frame);
                fill.vbR = true;
                fill.ivbR = true;
            }
        }

        fr.loading = kFrameIdle;                                                      // 21
        fr.dSafe = true;
        if (nFlag && fill.displayMode == gdsVector) fr.palR = true;
        UpdateFrameRange(L);
        if (FollowsLoadedFrame(fill.access) && LoaderOptions().setCurrentFrame) LoaderOptions().setCurrentFrame(frame);
        ProgressStatus(L, 11);
    } catch (const EStatusOnly& e) {
        failed(e.status);
    } catch (const ELoadError& e) {
        failed(std::string(e.ClassName()) + " error: " + e.what());
    } catch (const EConvertError& e) {
        failed(std::string(EConvertError::ClassName()) + " error: " + e.what());
    } catch (const std::bad_alloc&) {
        failed("EOutOfMemory error: Out of memory");
    } catch (const std::exception& e) {
        failed(std::string("Exception error: ") + e.what());
    }
    // 22: a partition (or a custom source's copy) is never left behind.
    if ((partitioned || local) && IsTruncPath(main)) std::remove(main.c_str());
}

// ---------------------------------------------------------------------------------------------
// The loader thread and requests
// ---------------------------------------------------------------------------------------------

TGribLoader::~TGribLoader() {
    Terminate();
    WaitFor();
}

void TGribLoader::Start() {
    thread_ = std::thread([this] { Execute(); });
}

void TGribLoader::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

void TGribLoader::Execute() {
    try {
        LoadFrame(lGribIdx, gPath, nFlag, advPrt, local, gMsg, tIdx, globe3D, gField);
    } catch (...) {
    }
    if (ValidLayer(lGribIdx) && tIdx >= 0 && size_t(tIdx) < GribFills[size_t(lGribIdx)].frames.size())
        GribFills[size_t(lGribIdx)].frames[size_t(tIdx)].loading = kFrameIdle;
    finished_.store(true, std::memory_order_release);
}

void ApplyLoaderStatus() {
    for (int L = 0; L < kLayerCount; ++L) {
        std::optional<std::string> text;
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            text.swap(pendingStatus[size_t(L)]);
        }
        if (!text) continue;
        GribFills[size_t(L)].status = *text;
        if (LoaderOptions().statusChanged) LoaderOptions().statusChanged(L);
    }
}

bool FreeFinishedLoader(bool wait) {
    if (ActiveLoader) {
        if (!wait && !ActiveLoader->Finished()) return false;
        ActiveLoader->WaitFor();
        ActiveLoader.reset();
    }
    ApplyLoaderStatus();
    return true;
}

bool RequestFrameLoad(int layer, int frame, const std::string& path, bool advPrt, bool local, bool fromCustomList,
                      int msg, int field) {
    if (!ValidLayer(layer)) return false;
    TGribFill& fill = GribFills[size_t(layer)];
    // The previous loader ends (it is waited for, never interrupted) before the frame list
    // may change under it.
    if (ActiveLoader) {
        ActiveLoader->Terminate();
        FreeFinishedLoader(true);
    }
    if (msg == -1 && !fromCustomList) {                                               // 1
        TExplodeArray inv = ListGribInventory(path);
        if (inv.size() > 3) {
            if (frame >= 0 && size_t(frame) < fill.frames.size()) fill.frames[size_t(frame)].loading = kFrameIdle;
            return false;
        }
    }
    std::vector<TDateTime> times;                                                     // 2
    if (LoaderOptions().selectedTimes) times = LoaderOptions().selectedTimes(layer);
    else
        for (const TGribFrame& f : fill.frames) times.push_back(f.time);
    bool nFlag = RebuildFrames(layer, times);
    if (frame < 0 || size_t(frame) >= fill.frames.size()) return false;               // 3
    auto loader = std::make_unique<TGribLoader>();
    loader->gPath = path;
    loader->nFlag = nFlag;
    loader->lGribIdx = layer;
    loader->tIdx = frame;
    loader->advPrt = advPrt;
    loader->local = local;
    loader->gMsg = std::max(msg, 0);
    loader->gField = field;
    loader->globe3D = LoaderOptions().globe3D && LoaderOptions().globe3D();
    TGribFrame& f = fill.frames[size_t(frame)];
    f.loading = kFrameDecoding;
    f.dSafe = false;
    // A texture of an earlier load of this frame goes here, on the UI thread: the loader
    // thread never touches device objects.
    if (f.tex != 0 && GribServices().releaseDeviceObject) GribServices().releaseDeviceObject(f.tex);
    f.tex = 0;
    ActiveLoader = std::move(loader);
    ActiveLoader->Start();
    return true;
}

}  // namespace nimbrel
