// Reading decoded grids and their statistics.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "grib/grib.h"
#include "grib/palettes.h"

namespace nimbrel {
namespace {

constexpr double kLonEps = 1e-6;

// The file holds little-endian floats; on a big-endian host they are swapped after reading.
void FromLittleEndian(float* v, size_t n) {
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t u;
            std::memcpy(&u, v + i, 4);
            u = __builtin_bswap32(u);
            std::memcpy(v + i, &u, 4);
        }
    }
}

}  // namespace

bool ReadGrid(std::FILE* file, const TGribMeta& meta, TGRIBDataField& grid) {
    const int ny = meta.ny, nx = meta.nx;
    // Every cell is written below (or zeroed after a short read), so a grid that already has
    // the size is reused as it is.
    if (grid.Rows() != ny || grid.Cols() != nx) grid.Resize(ny, nx);
    if (grid.Empty() || !file) return false;
    // A global lat/lon grid starting at 0 degrees is stored from 180 degrees west: the row's
    // second half comes first. Whole rows are rotated by nx div 2 (for an odd nx the middle
    // column goes last, so no value of the file is skipped and rows stay aligned).
    const bool split =
        meta.equirectangular && (meta.splitFlag || (meta.dx > 0 && std::fabs(meta.lon2 - (360 - meta.dx)) < kLonEps));
    const int half = nx / 2;
    auto targetRow = [&](int count) {
        if (meta.equirectangular) return meta.jNegative ? count : ny - 1 - count;
        return meta.jNegative ? ny - 1 - count : count;
    };
    const size_t rowLen = size_t(nx);
    // Rows that land in file order are read straight into the grid in one read.
    if (!split && targetRow(0) == 0) {
        size_t got = std::fread(grid.Data(), sizeof(float), grid.Size(), file);
        FromLittleEndian(grid.Data(), got);
        std::fill(grid.Data() + got, grid.Data() + grid.Size(), 0.0f);
        return got == grid.Size();
    }
    // Otherwise whole rows are read in blocks of about 1 MB (a buffer kept by the thread, so
    // no fresh memory is touched per grid) and placed row by row.
    const int blockRows = int(std::clamp<size_t>((size_t(1) << 20) / (rowLen * sizeof(float)), 1, size_t(ny)));
    thread_local std::vector<float> block;
    if (block.size() < size_t(blockRows) * rowLen) block.resize(size_t(blockRows) * rowLen);
    for (int count = 0; count < ny; count += blockRows) {
        const int rows = std::min(blockRows, ny - count);
        const size_t want = size_t(rows) * rowLen;
        const size_t got = std::fread(block.data(), sizeof(float), want, file);
        FromLittleEndian(block.data(), got);
        const int fullRows = int(got / rowLen);
        for (int k = 0; k < fullRows; ++k) {
            const float* src = block.data() + size_t(k) * rowLen;
            float* row = grid[targetRow(count + k)];
            if (split) {
                std::memcpy(row, src + half, size_t(nx - half) * sizeof(float));
                std::memcpy(row + (nx - half), src, size_t(half) * sizeof(float));
            } else {
                std::memcpy(row, src, rowLen * sizeof(float));
            }
        }
        if (got != want) {
            // A cut row keeps what was there (unrotated rows only); every cell not read is 0.
            const size_t partial = split ? 0 : got % rowLen;
            for (int c = count + fullRows; c < ny; ++c) {
                float* row = grid[targetRow(c)];
                const size_t keep = c == count + fullRows ? partial : 0;
                std::memcpy(row, block.data() + size_t(fullRows) * rowLen, keep * sizeof(float));
                std::fill(row + keep, row + rowLen, 0.0f);
            }
            return false;
        }
    }
    return true;
}

bool ReadGrid(std::FILE* file, TGRIBDataField& grid) { return ReadGrid(file, GribMetas[CurrentLayer.load()], grid); }

// Column span of a lat/lon layer's rectangle: a rectangle of a whole 360 degrees wraps, so its
// nx columns are nx steps apart (column nx would be column 0 again); any other grid runs from its
// first to its last point, nx - 1 steps.
double LatLonColumnSpan(const TFloatRect& r, int nx) {
    return std::fabs(r.Right - r.Left) >= 360 - kLonEps ? nx : nx - 1;
}

// Map position of a cell of a lat/lon layer: rows from Top (row 0) to Bottom (row ny - 1).
TFloatPoint LatLonCellPosition(const TFloatRect& r, int ny, int nx, int row, int col) {
    double cs = LatLonColumnSpan(r, nx);
    double fx = cs > 0 ? col / cs : 0;
    double fy = ny > 1 ? double(row) / (ny - 1) : 0;
    return {r.Left + fx * (r.Right - r.Left), r.Top + fy * (r.Bottom - r.Top), 1};
}

TFrameStats GridStatistics(const TGRIBDataField& g, const TGribMeta& meta, const TFloatRect& gRect,
                           const std::string& decodedFile) {
    TFrameStats st;
    if (g.Empty()) return st;
    // The grid's own size is used throughout: a frame read under an older metadata record is
    // never read out of bounds.
    const int ny = g.Rows(), nx = g.Cols();
    const float* v = g.Data();
    const size_t n = g.Size();

    size_t start = 0;
    // Every cell missing: the statistics keep the first cell, and the frame is marked as one
    // without a range (it never widens its layer's).
    st.noValues = meta.hZeroVal;
    if (meta.hZeroVal) {
        for (size_t i = n; i-- > 0;)
            if (!IsMissing(meta, v[i])) {
                start = i;
                st.noValues = false;
                break;
            }
    }
    float minV = v[start];
    size_t minI = start;
    for (size_t i = 0; i < n; ++i) {
        if (IsMissing(meta, v[i])) continue;
        if (v[i] < minV) {
            minV = v[i];
            minI = i;
        }
    }
    float maxV = minV;
    size_t maxI = minI;
    for (size_t i = 0; i < n; ++i) {
        if (IsMissing(meta, v[i])) continue;
        if (v[i] > maxV) {
            maxV = v[i];
            maxI = i;
        }
    }
    st.fMin = minV;
    st.fMax = maxV;

    auto place = [&](size_t idx, TFloatPoint& pt) {
        int r = int(idx / size_t(nx)), c = int(idx % size_t(nx));
        if (meta.equirectangular) {
            pt = LatLonCellPosition(gRect, ny, nx, r, c);
            return;
        }
        if (meta.jNegative) r = ny - 1 - r;
        if (decodedFile.empty()) return;
        if (auto p = ProbeCell(decodedFile, r, c)) pt = {p->X, p->Y, 1};
    };
    place(minI, st.minPt);
    place(maxI, st.maxPt);
    return st;
}

void MergeFrameStatistics(int layer, int frame) {
    if (layer < 0 || layer >= kLayerCount) return;
    TGribFill& fill = GribFills[layer];
    TGribMeta& meta = GribMetas[layer];
    auto& grids = GribGrids[layer];
    if (frame < 0 || frame >= int(fill.frames.size()) || frame >= int(grids.size()) || grids[frame].Empty()) return;
    const TGribFrame& fr = fill.frames[frame];
    if (fr.noValues) return;
    const bool derived = fill.access.derived;
    if (derived || fr.fMax >= meta.fMax) {
        meta.fMax = float(fr.fMax);
        meta.maxPt = fr.maxPt;
    }
    if (derived || fr.fMin <= meta.fMin) {
        meta.fMin = float(fr.fMin);
        meta.minPt = fr.minPt;
    }

    auto& services = GribServices();
    const bool hasPalette = meta.pPal != nullptr && !meta.pPal->colors.empty();
    if ((layer == kColorFill || layer == kVectors) && hasPalette) {
        for (size_t k = 0; k < fill.frames.size() && k < grids.size(); ++k) {
            if (grids[k].Empty() || fill.frames[k].noValues) continue;
            const TGribFrame& f = fill.frames[k];
            if (f.fMax > meta.fMax) meta.fMax = float(f.fMax);
            if (f.fMin < meta.fMin) meta.fMin = float(f.fMin);
        }
        for (size_t k = 0; k < fill.frames.size() && k < grids.size(); ++k) {
            if (grids[k].Empty()) continue;
            TGribFrame& f = fill.frames[k];
            if (services.framePaletteRange) services.framePaletteRange(layer, int(k));
            f.tMax = f.fMax >= meta.fMax;
            f.tMin = f.fMin <= meta.fMin;
        }
    }
}

void FrameStatistics(int layer, int frame, const std::string& decodedFile) {
    if (layer < 0 || layer >= kLayerCount) return;
    TGribFill& fill = GribFills[layer];
    auto& grids = GribGrids[layer];
    if (frame < 0 || frame >= int(fill.frames.size()) || frame >= int(grids.size())) return;
    if (grids[frame].Empty()) return;
    const TFrameStats st = GridStatistics(grids[frame], GribMetas[layer], fill.gRect, decodedFile);
    TGribFrame& fr = fill.frames[frame];
    fr.fMin = st.fMin;
    fr.fMax = st.fMax;
    fr.noValues = st.noValues;
    // An extreme the probe could not place keeps its previous position.
    if (st.minPt.Z != 0) fr.minPt = st.minPt;
    if (st.maxPt.Z != 0) fr.maxPt = st.maxPt;
    MergeFrameStatistics(layer, frame);
}

}  // namespace nimbrel
