// Vector fields: direction convention, grid-relative components and the glyph point layout.
#include "grib/vectorfield.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "grib/mesh.h"
#include "grib/palettes.h"
#include "settings/settings.h"

namespace nimbrel {

std::vector<TMapVector> VectorPoints;
std::vector<TMapVector> CustomVectorPoints;

namespace {
uint64_t pointsRevision = 1;
}
uint64_t VectorPointsRevision() { return pointsRevision; }
void VectorPointsChanged() { ++pointsRevision; }
void ClearCustomVectorPoints() {
    CustomVectorPoints.clear();
    VectorPointsChanged();
}

int VectorStyle = kVectorBarbs;
bool VectorStyle2 = false;
int VectorSpacing = kDefaultVectorSpacing;
bool VectorSpacingSet = false;
double VectorSize = 1;
bool VectorColored = true;
bool VectorScaled = false;
bool VectorGrid = true;
bool VectorShowCustom = false;
bool VectorPlotting = false;

namespace {
bool scalarSpacingApplied = false;  // the speed-only spacing is applied once per run
}

void ResetVectorSettings() {
    scalarSpacingApplied = false;
    VectorStyle = kVectorBarbs;
    VectorStyle2 = false;
    VectorSpacing = kDefaultVectorSpacing;
    VectorSpacingSet = false;
    VectorSize = 1;
    VectorColored = true;
    VectorScaled = false;
    VectorGrid = true;
    VectorShowCustom = false;
    VectorPlotting = false;
}

bool DirectionalVectorStyle(int style) {
    return style == kVectorTextVectors || style == kVectorArrows || style == kVectorBarbs;
}

// ---- Direction ---------------------------------------------------------------------------

long double WindDirection(long double u, long double v) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const int q = v > 0 ? 1 : (u > 0 ? 2 : 0);
    if (v != 0) return std::atan(double(u / v)) + q * pi;
    return pi / 2 - q * pi / 2;
}

double WrapDirection(double d) {
    if (!std::isfinite(d)) return 0;
    d = std::fmod(d, 2 * kVectorPi);
    if (d < 0) d += 2 * kVectorPi;
    if (d >= 2 * kVectorPi) d = 0;
    return d;
}

double BlendDirection(double d, double d2, double f) {
    d = WrapDirection(d);
    d2 = WrapDirection(d2);
    double delta = d2 - d;
    if (delta > kVectorPi) delta -= 2 * kVectorPi;
    if (delta < -kVectorPi) delta += 2 * kVectorPi;
    return WrapDirection(d + delta * f);
}

// ---- Grid-relative components --------------------------------------------------------------

namespace {
constexpr double kRad = kVectorPi / 180;
}

double GridRotationFactor(const TGribMeta& m) {
    if (!m.uvGridRelative) return 0;
    switch (m.projKind) {
        case 20: return m.southPole ? -1 : 1;
        case 30: {
            const double p1 = m.tangentLat1 * kRad, p2 = m.tangentLat2 * kRad;
            if (std::fabs(m.tangentLat1 - m.tangentLat2) < 1e-9) return std::sin(p1);
            const double num = std::log(std::cos(p1) / std::cos(p2));
            const double den = std::log(std::tan(kVectorPi / 4 + p2 / 2) / std::tan(kVectorPi / 4 + p1 / 2));
            return den != 0 && std::isfinite(num / den) ? num / den : std::sin(p1);
        }
        default: return 0;
    }
}

namespace {
// λ − LoV in (−180, 180].
double LonOffset(double lon, double loV) {
    double d = std::fmod(lon - loV, 360.0);
    if (d <= -180) d += 360;
    if (d > 180) d -= 360;
    return d;
}
}  // namespace

double GridRotationAngle(const TGribMeta& m, double lon) {
    const double n = GridRotationFactor(m);
    if (n == 0) return 0;
    return n * LonOffset(lon, m.orientLon) * kRad;
}

void RotateGridRelativeDirections(TGRIBDataField& D, const TGribMeta& m, const TRemapLattice& R) {
    const double n = GridRotationFactor(m);
    if (n == 0 || D.Empty()) return;
    const int ny = D.Rows(), nx = D.Cols();
    const float zv = float(m.zeroVal);
    // The longitude varies smoothly: one lattice lookup per cell, on the lattice's own mapping.
    for (int r = 0; r < ny; ++r) {
        const int decoderRow = m.jNegative ? ny - 1 - r : r;
        float* row = D[r];
        for (int c = 0; c < nx; ++c) {
            if (m.hZeroVal && row[c] == zv) continue;
            double li, lj;
            CellToLattice(ny, nx, decoderRow, c, li, lj);
            const double lon = LatticePosition(R, li, lj).X;
            row[c] = float(WrapDirection(double(row[c]) + n * LonOffset(lon, m.orientLon) * kRad));
        }
    }
}

// ---- Field points ---------------------------------------------------------------------------

namespace {

// Map position at grid fractions (column a, row c, 0 … 1 from the first to the last cell centre;
// rows in the stored order). Fractions beyond 0 … 1 go on past the outer cells.
TFloatPoint FractionPosition(const TVectorGridInfo& g, double a, double c) {
    const double row = c * (g.ny - 1), col = a * (g.nx - 1);
    if (g.latLon) {
        const TFloatRect& r = g.gRect;
        const double span = LatLonColumnSpan(r, g.nx);
        const double lon = r.Left + (span > 0 ? col / span : a) * (r.Right - r.Left);
        const double lat = r.Top + (g.ny > 1 ? row / (g.ny - 1) : c) * (r.Bottom - r.Top);
        return TFloatPoint{lon, lat, 1};
    }
    double li, lj;
    CellToLattice(g.ny, g.nx, g.jNegative ? g.ny - 1 - row : row, col, li, lj);
    // Past the lattice's edges the outermost patches go on linearly (measuring stretches that
    // reach beyond the grid keeps their full length).
    constexpr double kEdge = kRemapSize - 1;
    const double ci = std::clamp(li, 0.0, kEdge), cj = std::clamp(lj, 0.0, kEdge);
    TFloatPoint p = LatticePosition(*g.lattice, ci, cj);
    auto extend = [&](double over, double di, double dj) {
        const TFloatPoint q = LatticePosition(*g.lattice, ci - di, cj - dj);
        p.X += (p.X - q.X) * over;
        p.Y += (p.Y - q.Y) * over;
    };
    if (li != ci) extend(std::fabs(li - ci), li > ci ? 1 : -1, 0);
    if (lj != cj) extend(std::fabs(lj - cj), 0, lj > cj ? 1 : -1);
    return p;
}

// Where a target value lies along fractions 0 … 1 of a sampled function, by linear
// interpolation within the first segment that holds it; the nearer end when none does.
double FractionOf(const std::function<double(double)>& f, double target) {
    constexpr int kSteps = 64;
    double prev = f(0);
    double best = 0, bestDist = std::fabs(prev - target);
    for (int k = 1; k <= kSteps; ++k) {
        const double t = double(k) / kSteps;
        const double v = f(t);
        if ((prev <= target && target <= v) || (v <= target && target <= prev)) {
            const double span = v - prev;
            return span == 0 ? t : (k - 1 + (target - prev) / span) / kSteps;
        }
        if (std::fabs(v - target) < bestDist) {
            bestDist = std::fabs(v - target);
            best = t;
        }
        prev = v;
    }
    return best;
}

bool Missing(const TVectorGridInfo& g, int row, int col) {
    if (!g.reference) return false;
    if (!g.reference->Contains(row, col)) return true;
    return g.hZeroVal && (*g.reference)[row][col] == float(g.zeroVal);
}

bool InViewport(const TVectorView& v, const TVectorView::Screen& s) {
    return s.front && s.x >= 0 && s.y >= 0 && s.x < v.width && s.y < v.height;
}

double ScreenLength(const TVectorView& v, const TFloatPoint& p, const TFloatPoint& q) {
    const TVectorView::Screen a = v.project(p.X, p.Y), b = v.project(q.X, q.Y);
    const double d = std::hypot(b.x - a.x, b.y - a.y);
    return std::isfinite(d) ? d : 0;
}

bool WithinLongitudes(const TFloatRect& r, double lon) {
    const double lo = std::min(r.Left, r.Right), hi = std::max(r.Left, r.Right);
    return (lon >= lo && lon <= hi) || (lon + 360 >= lo && lon + 360 <= hi) || (lon - 360 >= lo && lon - 360 <= hi);
}

// Stored row of a lat/lon cell at a latitude, and the column at a longitude (cell centres).
std::optional<TPoint> LatLonCell(const TVectorGridInfo& g, double lon, double lat) {
    const TFloatRect& r = g.gRect;
    if (g.ny < 1 || g.nx < 1 || r.Bottom == r.Top || r.Right == r.Left) return std::nullopt;
    const double lo = std::min(r.Left, r.Right), hi = std::max(r.Left, r.Right);
    if (lon < lo && lon + 360 <= hi) lon += 360;
    if (lon > hi && lon - 360 >= lo) lon -= 360;
    const double span = LatLonColumnSpan(r, g.nx);
    const int row = int(RoundHalfEven((lat - r.Top) / (r.Bottom - r.Top) * (g.ny - 1)));
    int col = int(RoundHalfEven((lon - r.Left) / (r.Right - r.Left) * span));
    if (col == g.nx && span == g.nx) col = 0;  // a global grid wraps
    if (row < 0 || row >= g.ny || col < 0 || col >= g.nx) return std::nullopt;
    return TPoint{row, col};
}

}  // namespace

TFloatPoint VectorCellPosition(const TVectorGridInfo& g, int row, int col) {
    if (g.latLon) return LatLonCellPosition(g.gRect, g.ny, g.nx, row, col);
    double li, lj;
    CellToLattice(g.ny, g.nx, g.jNegative ? g.ny - 1 - row : row, col, li, lj);
    return LatticePosition(*g.lattice, li, lj);
}

std::optional<TPoint> VectorCellAt(const TVectorGridInfo& g, double lon, double lat) {
    if (g.latLon) return LatLonCell(g, lon, lat);
    if (!g.lattice || g.ny < 1 || g.nx < 1) return std::nullopt;
    double li, lj, row, col;
    if (!LatticeCoordinates(*g.lattice, lon, lat, li, lj)) return std::nullopt;
    LatticeToCell(g.ny, g.nx, li, lj, row, col);
    if (!(row >= -0.5 && row < g.ny - 0.5 && col >= -0.5 && col < g.nx - 0.5)) return std::nullopt;
    int r = int(std::floor(row + 0.5));
    const int c = int(std::floor(col + 0.5));
    if (g.jNegative) r = g.ny - 1 - r;
    return TPoint{r, c};
}

std::vector<TMapVector> LayoutVectorPoints(const TVectorGridInfo& g, const TVectorView& view, int spacing) {
    std::vector<TMapVector> out;
    if (g.ny < 1 || g.nx < 1 || view.width <= 0 || view.height <= 0 || !view.project || spacing <= 0) return out;
    if (!g.latLon && !g.lattice) return out;

    if (view.globe && g.latLon) {
        if (!view.castToGlobe) return out;
        const int cell = std::max(1, spacing / 3);
        const int rows = int(RoundHalfEven(double(view.height) / cell * 1.1));
        const int cols = int(RoundHalfEven(double(view.width) / cell * 1.1));
        const TFloatRect& r = g.gRect;
        const double latLo = std::min(r.Top, r.Bottom), latHi = std::max(r.Top, r.Bottom);
        for (int j = 0; j < rows; ++j)
            for (int k = 0; k < cols; ++k) {
                const double sx = cell / 2 + k * cell, sy = cell / 2 + j * cell;
                const std::optional<TFloatPoint> hit = view.castToGlobe(sx, sy);
                if (!hit || hit->Y < latLo || hit->Y > latHi || !WithinLongitudes(g.gRect, hit->X)) continue;
                const std::optional<TPoint> at = LatLonCell(g, hit->X, hit->Y);
                if (!at || Missing(g, at->X, at->Y)) continue;
                TMapVector v;
                v.dataPt = *at;
                v.pos = *hit;
                out.push_back(v);
            }
        return out;
    }

    // The view centre's place in the grid, as fractions (column a0, row c0).
    double c0 = FractionOf([&](double c) { return FractionPosition(g, 0.5, c).Y; }, view.center.Y);
    double centreLon = view.center.X;
    const double westEnd = FractionPosition(g, 0, 0.5).X;
    if (centreLon - westEnd > 180) centreLon -= 360;
    if (westEnd - centreLon > 180) centreLon += 360;
    double a0 = FractionOf([&](double a) { return FractionPosition(g, a, 0.5).X; }, centreLon);
    c0 = std::clamp(c0, 0.09, 0.9);
    a0 = std::clamp(a0, 0.09, 0.9);

    // Steps follow the on-screen length of a short stretch of the grid (0.17 of its width or
    // height) through the view centre: along the centre row for columns, along the centre
    // column for rows, so the points form rows and columns that stay aligned. A tenth of that
    // length counts per step of 1/255; finer steps (at most about 2 pixels near the centre,
    // whatever the zoom) count in proportion, so the spacing does not snap to whole steps.
    auto colLength = [&](double a) {
        return ScreenLength(view, FractionPosition(g, a - 0.08, c0), FractionPosition(g, a + 0.09, c0));
    };
    auto rowLength = [&](double c) {
        return ScreenLength(view, FractionPosition(g, a0, c - 0.08), FractionPosition(g, a0, c + 0.09));
    };
    const double scale = std::max(colLength(a0), rowLength(c0)) / 0.17;  // pixels per whole grid
    const int steps = int(std::clamp(std::ceil(scale / 2), 255.0, 32768.0));
    const double perStep = 255.0 / steps / 10;
    std::vector<double> rowStep(size_t(steps) + 1);
    for (int s = 0; s <= steps; ++s) rowStep[size_t(s)] = rowLength(double(s) / steps) * perStep;
    double acc = 0;
    for (int p = 0; p <= steps; ++p) {
        const double a = double(p) / steps;
        acc += colLength(a) * perStep;
        if (acc < spacing) continue;
        acc = 0;
        double acc2 = 0;
        for (int s = 0; s <= steps; ++s) {
            acc2 += rowStep[size_t(s)];
            if (acc2 < spacing) continue;
            acc2 = 0;
            const double c = double(s) / steps;
            const TFloatPoint pos = FractionPosition(g, a, c);
            if (!InViewport(view, view.project(pos.X, pos.Y))) continue;
            const int row = int(RoundHalfEven(c * (g.ny - 1)));
            const int col = int(RoundHalfEven(a * (g.nx - 1)));
            if (Missing(g, row, col)) continue;
            TMapVector v;
            v.dataPt = TPoint{row, col};
            v.pos = TFloatPoint{pos.X, pos.Y, 0};
            out.push_back(v);
        }
    }
    return out;
}

void ApplyVectorPaletteChoice(TGribMeta& meta) {
    if (!Settings.VectorCustomPalette) return;
    meta.palScaling = true;
    if (TColorPalette* p = Palettes.FindTrimmedName(Settings.VectorPaletteName)) meta.pPal = p;
    else if (meta.defaultPal) meta.pPal = meta.defaultPal;
}

int FirstLoadedVectorFrame() {
    const TGribFill& fill = GribFills[kVectors];
    const auto& grids = GribGrids[kVectors];
    for (size_t k = 0; k < fill.frames.size() && k < grids.size(); ++k)
        if (!grids[k].Empty()) return int(k);
    return -1;
}

TVectorGridInfo VectorGridInfo() {
    const TGribFill& fill = GribFills[kVectors];
    const TGribMeta& meta = GribMetas[kVectors];
    TVectorGridInfo g;
    g.ny = meta.ny;
    g.nx = meta.nx;
    g.latLon = fill.latLon;
    g.jNegative = meta.jNegative;
    g.gRect = fill.gRect;
    g.hZeroVal = meta.hZeroVal;
    g.zeroVal = meta.zeroVal;
    // A lattice that was never read holds only zeros.
    const TRemapLattice& R = fill.RemapF;
    const bool haveLattice = R[0][0].X != R[63][63].X || R[0][0].Y != R[63][63].Y;
    g.lattice = !fill.latLon && haveLattice ? &R : nullptr;
    const int f = FirstLoadedVectorFrame();
    if (f >= 0) g.reference = &GribGrids[kVectors][size_t(f)];
    return g;
}

namespace {
bool HasDirectionField() {
    for (const TGRIBDataField& d : VectorDirections)
        if (!d.Empty()) return true;
    return false;
}
}  // namespace

void BuildVectorPoints(const TVectorView& view) {
    const int first = FirstLoadedVectorFrame();
    if (first >= 0 && !HasDirectionField() && DirectionalVectorStyle(VectorStyle)) VectorStyle = kVectorText1;
    VectorPoints.clear();
    VectorPointsChanged();
    if (!VectorGrid || first < 0) return;
    const TVectorGridInfo g = VectorGridInfo();
    if (!g.latLon && !g.lattice) return;
    VectorPoints = LayoutVectorPoints(g, view, VectorSpacing);
}

bool ApplyScalarVectorSpacing() {
    if (scalarSpacingApplied || VectorSpacingSet || FirstLoadedVectorFrame() < 0 || HasDirectionField()) return false;
    scalarSpacingApplied = true;
    VectorSpacing = kScalarVectorSpacing;
    return true;
}

bool AddCustomVectorPoint(double lon, double lat) {
    if (!VectorPlotting || GribFills[kVectors].frames.empty()) return false;
    const TVectorGridInfo g = VectorGridInfo();
    const std::optional<TPoint> at = VectorCellAt(g, lon, lat);
    if (!at) return false;
    TMapVector v;
    v.dataPt = *at;
    v.pos = TFloatPoint{lon, lat, 0};
    CustomVectorPoints.push_back(v);
    VectorPointsChanged();
    return true;
}

}  // namespace nimbrel
