// The frame list of a layer: following the time selection, clearing, counting, the loaded range,
// following the master layer's time, and the value under the mouse.
#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>

#include "common/numbers.h"
#include "grib/grib.h"
#include "grib/mesh.h"

namespace nimbrel {
namespace {

// Every public function below checks this first and returns early (false, 0 or "N/A") for a slot
// outside 0 … kLayerCount - 1.
bool ValidLayer(int layer) { return layer >= 0 && layer < kLayerCount; }

// The release hook runs only for a real object (0 means none) and only when installed, but the
// handle is always zeroed, so a second call does nothing.
void Release(TDeviceObject& obj) {
    if (obj != 0 && GribServices().releaseDeviceObject) GribServices().releaseDeviceObject(obj);
    obj = 0;
}

}  // namespace

// Same times frame for frame: nothing is cleared, and the metadata needs analysing again only when
// no frame is drawable (dSafe) or queued or decoding (loading < 0). For example, same times with
// one frame dSafe gives false. New times rebuild every per-frame table at the new length and give
// true.
bool RebuildFrames(int layer, const std::vector<TDateTime>& times) {
    if (!ValidLayer(layer)) return false;
    TGribFill& fill = GribFills[layer];
    bool same = fill.frames.size() == times.size();
    for (size_t i = 0; same && i < times.size(); ++i) same = fill.frames[i].time == times[i];
    if (same) {
        for (const TGribFrame& f : fill.frames)
            if (f.dSafe || f.loading < 0) return false;
        return true;
    }
    // ClearLayer resets each old frame (releasing its texture) before the tables are reassigned,
    // so no device object is lost unreleased.
    ClearLayer(layer);
    GribGrids[layer].assign(times.size(), TGRIBDataField());
    fill.frames.assign(times.size(), TGribFrame());
    for (size_t i = 0; i < times.size(); ++i) fill.frames[i].time = times[i];
    LayerChanged(layer);
    // Only the vector slot keeps direction grids; they are resized with GribGrids and
    // PrecipTypeGrids so one frame index addresses all of them.
    if (layer == kVectors) VectorDirections.assign(times.size(), TGRIBDataField());
    PrecipTypeGrids[layer].assign(times.size(), {});
    return true;
}

void ResetFrame(int layer, int frame) {
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[layer];
    if (frame < 0 || frame >= int(fill.frames.size())) return;
    TGribFrame& f = fill.frames[frame];
    // Not drawable first, then its data go.
    f.dSafe = false;
    f.texR = false;
    Release(f.tex);
    if (frame < int(GribGrids[layer].size())) GribGrids[layer][frame].Clear();
    // Swapping with an empty vector frees the bytes' capacity, which clear() would keep.
    if (frame < int(PrecipTypeGrids[layer].size())) std::vector<uint8_t>().swap(PrecipTypeGrids[layer][frame]);
    f.noValues = false;
    f.palR = false;
    f.downloading = false;
    f.tMax = f.tMin = false;
    f.idxPath.clear();
    f.dPath.clear();
    f.dRanges.clear();
    f.texData.clear();
    f.texC = TFloatPoint{};
    f.palMin = 0;
    // 1024 is the default upper end of the palette range, matching the 1024 colours of palArr.
    f.palMax = 1024;
    f.loading = kFrameIdle;
    LayerChanged(layer);
}

void ClearLayer(int layer) {
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[layer];
    // Frames are reset one by one before the list is cleared, so each frame's texture goes through
    // the release hook.
    for (int i = 0; i < int(fill.frames.size()); ++i) ResetFrame(layer, i);
    fill.frames.clear();
    fill.vbR = false;
    fill.ivbR = false;
    fill.vbR2 = 0;
    fill.pTypeIdx = 0;
    fill.cType = 0;
    fill.palArr.clear();
    fill.cTime = 0;
    fill.contourAbs = 0;
    fill.contourStep = 0;
    fill.startFrame = 0;
    fill.endFrame = 0;
    GribMetas[layer].rfOn = false;
    fill.RemapF = TRemapLattice{};
    GribGrids[layer].clear();
    if (layer == kVectors) VectorDirections.clear();
    ThetaEGradients[layer].clear();
    PrecipTypeGrids[layer].clear();
    fill.vbData.clear();
    fill.ivbData.clear();
    Release(fill.texVB);
    Release(fill.texVB2);
    Release(fill.texIVB);
    LayerChanged(layer);
}

// Drawable frames always count; with loadedOnly false, frames at -2 (dispatched) or -3 (decoding)
// count too, but not -1 (waiting).
int CountActiveFrames(int layer, bool loadedOnly) {
    if (!ValidLayer(layer)) return 0;
    int n = 0;
    for (const TGribFrame& f : GribFills[layer].frames)
        if (f.dSafe || (!loadedOnly && f.loading < -1)) ++n;
    return n;
}

// start is the first drawable frame and end the last of the unbroken run after it: dSafe pattern F
// T T F T gives 1 … 2. With none drawable both are 0.
void UpdateFrameRange(int layer) {
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[layer];
    const int n = int(fill.frames.size());
    int start = 0;
    while (start < n && !fill.frames[start].dSafe) ++start;
    int end;
    if (start >= n) {
        start = 0;
        end = 0;
    } else {
        end = start;
        while (end + 1 < n && fill.frames[end + 1].dSafe) ++end;
    }
    // cType 1 means the first loaded frame carries no value, so it is skipped when a later loaded
    // frame follows it.
    if (fill.cType == 1 && start < end) ++start;
    fill.startFrame = start;
    fill.endFrame = end;
    // Only the current layer sets the animation range, and a custom source with no frame loaded or
    // on its way leaves the range as it is.
    if (layer == CurrentLayer.load()) {
        bool idleCustom = fill.access.customMode != 0 && CountActiveFrames(layer, false) == 0;
        if (!idleCustom && GribServices().setAnimationRange) GribServices().setAnimationRange(start, end);
    }
}

void FollowMasterTime(int layer, bool fixed, double frameIndex) {
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[layer];
    const auto& fr = fill.frames;
    const int n = int(fr.size());
    // Fixed: cTime is interpolated between frame times; a negative index gives the first time, and
    // an index whose ceiling reaches n - 1 gives the last. For example, 1.25 gives t1 + 0.25 × (t2
    // - t1).
    if (fixed) {
        fill.subordinateFIdx = frameIndex;
        if (n == 0) return;
        if (frameIndex < 0) {
            fill.cTime = fr[0].time;
        } else if (std::ceil(frameIndex) >= n - 1) {
            fill.cTime = fr[n - 1].time;
        } else {
            int i = int(std::floor(frameIndex));
            double frac = frameIndex - i;
            fill.cTime = frac == 0 ? fr[i].time : fr[i].time + frac * (fr[i + 1].time - fr[i].time);
        }
        return;
    }
    // Following: the index stays -1 and cTime is kept when the master's time lies outside this
    // layer's frames. Otherwise the index is fractional: a master time halfway between frames 2
    // and 3 gives 2.5, and an exact match of frame i gives i.
    fill.subordinateFIdx = -1;
    const int master = MasterLayer.load();
    if (!ValidLayer(master) || n == 0 || GribFills[master].frames.empty()) return;
    const TDateTime mt = GribFills[master].cTime;
    if (mt < fr[0].time || mt > fr[n - 1].time) return;
    int i = 0;
    while (i < n && fr[i].time < mt) ++i;
    if (i == 0) {
        fill.subordinateFIdx = 0;
    } else {
        fill.subordinateFIdx = (i - 1) + (mt - fr[i - 1].time) / (fr[i].time - fr[i - 1].time);
    }
    fill.cTime = mt;
}

// ---------------------------------------------------------------------------------------------

std::string FormatValue(double v, const std::string& format) {
    // Decimals are the characters after the first '.', so "0.##" gives 2 and 3.10 prints as "3.1";
    // a result reading "-0" becomes "0".
    size_t dot = format.find('.');
    int decimals = dot == std::string::npos ? 0 : int(format.size() - dot - 1);
    std::string s = FormatFixed(v, decimals);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

namespace {

// Grid cell (row, col in the decoder's south-to-north order) of a projected grid under the
// mouse: the mouse's place in the 64 x 64 lattice, turned into a cell by the lattice's own
// mapping (LatticeToCell), the one the mesh is drawn with. Nothing when the mouse is more than
// half a cell beyond the outermost cell centres, i.e. off the drawn grid.
std::optional<TGridCell> ProjectedCell(const TGribFill& fill, int ny, int nx, double lon, double lat) {
    double li, lj, row, col;
    if (!LatticeCoordinates(fill.RemapF, lon, lat, li, lj)) return std::nullopt;
    LatticeToCell(ny, nx, li, lj, row, col);
    // The range is half-open, and the cell is rounded with floor(x + 0.5): row -0.4 gives row 0.
    if (!(row >= -0.5 && row < ny - 0.5 && col >= -0.5 && col < nx - 0.5)) return std::nullopt;
    return TGridCell{int(std::floor(row + 0.5)), int(std::floor(col + 0.5))};
}

}  // namespace

std::string ValueAtMouse(int frame, bool interpolate, double fraction, bool vectorProbe, double lon, double lat) {
    const std::string na = "N/A";
    // The vector probe always reads the vector slot, whatever the current layer is.
    const int layer = vectorProbe ? int(kVectors) : CurrentLayer.load();
    if (!ValidLayer(layer)) return na;
    const TGribFill& fill = GribFills[layer];
    const TGribMeta& meta = GribMetas[layer];
    const auto& grids = GribGrids[layer];
    if (frame < 0 || frame >= int(fill.frames.size()) || frame >= int(grids.size())) return na;
    const TGRIBDataField& g = grids[frame];
    if (g.Empty() || meta.ny <= 0 || meta.nx <= 0) return na;
    const int ny = meta.ny, nx = meta.nx;

    int row, col;
    if (meta.equirectangular) {
        // Cell centres: row 0 at Top, row ny - 1 at Bottom, the same geometry as the extremes'
        // positions (LatLonCellPosition); "N/A" once the mouse is more than half a cell outside.
        const TFloatRect& r = fill.gRect;
        if (r.Bottom == r.Top || r.Right == r.Left) return na;
        const double span = LatLonColumnSpan(r, nx);
        // A grid reaching past 180 degrees (e.g. 170 ... 190) is met by mouse longitudes of the
        // other sign.
        const double lo = std::min(r.Left, r.Right), hi = std::max(r.Left, r.Right);
        // cellW is one column's width in degrees. A longitude is shifted by 360 only when the
        // shifted value lands within a cell of the grid: on 170 … 190, -175 becomes 185.
        const double cellW = span > 0 ? (hi - lo) / span : 0;
        if (lon < lo - cellW && lon + 360 <= hi + cellW) lon += 360;
        if (lon > hi + cellW && lon - 360 >= lo - cellW) lon -= 360;
        // Example: Top 50, Bottom 20, ny 31 and lat 35 give (35 - 50) / (20 - 50) × 30 = row 15.
        row = int(RoundHalfEven((lat - r.Top) / (r.Bottom - r.Top) * (ny - 1)));
        col = int(RoundHalfEven((lon - r.Left) / (r.Right - r.Left) * span));
        // On a grid spanning 360 degrees, column nx is column 0 again.
        if (span == nx && col == nx) col = 0;
        if (row < 0 || row > ny - 1 || col < 0 || col > nx - 1) return na;
    } else {
        auto cell = ProjectedCell(fill, ny, nx, lon, lat);
        if (!cell) return na;
        // On a projected grid the vector probe only records the cell for its caller and returns an
        // empty text.
        if (vectorProbe) {
            VectorProbeCell = *cell;
            return {};
        }
        // The cell is in the decoder's order; grids with jNegative were mirrored when read, so the
        // row is flipped to match storage.
        row = meta.jNegative ? ny - 1 - cell->row : cell->row;
        col = cell->col;
    }
    // The frame's grid may have been read under another size: never read outside it.
    if (!g.Contains(row, col)) return na;
    float v = g[row][col];
    if (IsMissing(meta, v)) return "--";
    double value = v;
    // The next frame is blended in only when it has the same size and its cell is not missing;
    // otherwise this frame's value stands alone. For example, 10 and 20 at fraction 0.3 give 13.
    if (interpolate && frame + 1 < int(grids.size())) {
        const TGRIBDataField& next = grids[frame + 1];
        if (!next.Empty() && next.Rows() == g.Rows() && next.Cols() == g.Cols()) {
            float w = next[row][col];
            if (!IsMissing(meta, w)) value = value + fraction * (double(w) - value);
        }
    }
    auto& services = GribServices();
    // Conversion to the display unit happens before formatting; the unit text comes from the hook,
    // or meta.dUnit without one.
    if (services.convertValue) value = services.convertValue(layer, value);
    std::string text = FormatValue(value, meta.dFormatStr);
    if (services.showUnits && services.showUnits())
        text += " " + (services.displayUnitText ? services.displayUnitText(layer) : meta.dUnit);
    return text;
}

}  // namespace nimbrel
