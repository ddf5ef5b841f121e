// The projection lattice and mesh of projected grids.
#include "grib/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/records.h"

namespace nimbrel {

namespace {

// The two neighbouring cells (1-based, lo and lo + 1) a lattice point is interpolated between
// along one axis, and its position from lo in cells: inside [0, 1) within the grid, down to
// -0.5 or up to 1.5 at the outermost points, which lie half a cell beyond the last cell centres
// and are extrapolated from the two outermost cells (only cells of the grid are probed).
struct TProbePair {
    int lo;
    double f;
};
TProbePair ProbePair(double cell, int n) {
    if (n < 2) return {1, 0};
    const int lo = std::clamp(int(std::floor(cell)), 1, n - 1);
    return {lo, cell - lo};
}

// The probe pairs of lattice point (v, g): rows, then columns.
std::pair<TProbePair, TProbePair> LatticeProbePairs(int ny, int nx, int v, int g) {
    double row, col;
    LatticeToCell(ny, nx, v, g, row, col);
    return {ProbePair(row + 1, ny), ProbePair(col + 1, nx)};
}

double WrapLongitude(double lon) {
    lon = std::remainder(lon, 360.0);
    return lon >= 180 ? lon - 360 : lon;
}

}  // namespace

std::string MeshFilePath(uint32_t projHash, const std::string& dataDir) {
    return (dataDir.empty() ? DataDir() : dataDir) + std::to_string(projHash) + "-mesh2.dat";
}

bool MeshFileUsable(const std::string& path) {
    int64_t size = FileSize(path);
    return size >= kMeshFileBytes && size % kMeshBlockBytes == 0;
}

void CellToLattice(int ny, int nx, double row, double col, double& li, double& lj) {
    li = ny > 0 ? (row + 0.5) * 63 / ny : 0;
    lj = nx > 0 ? (col + 0.5) * 63 / nx : 0;
}

void LatticeToCell(int ny, int nx, double li, double lj, double& row, double& col) {
    row = li / 63 * ny - 0.5;
    col = lj / 63 * nx - 0.5;
}

bool WriteLatticePointFile(const std::string& path, int ny, int nx) {
    std::string text;
    text.reserve(size_t(kLatticeProbeCount) * 16);
    int k = 0;
    for (int v = 0; v < kRemapSize; ++v)
        for (int g = 0; g < kRemapSize; ++g) {
            const auto [r, c] = LatticeProbePairs(ny, nx, v, g);
            for (int q = 0; q < kProbesPerLatticePoint; ++q) {
                text += std::to_string(k++);
                text += ',';
                text += std::to_string(r.lo + q / 2);
                text += ',';
                text += std::to_string(c.lo + q % 2);
                text += "\r\n";
            }
        }
    return WriteFileAtomic(path, text);
}

bool ConvertProbeFile(const std::string& prbPath, const std::string& datPath, int ny, int nx) {
    std::string text;
    if (!ReadFileText(prbPath, text)) return false;
    const std::vector<std::string> lines = SplitLines(text);
    // The header line, then one line per probe; lines of further fields are not needed.
    if (lines.size() < size_t(kLatticeProbeCount) + 1) return false;
    std::vector<float> out;
    out.reserve(size_t(kRemapSize) * kRemapSize * 2);
    size_t k = 1;
    for (int v = 0; v < kRemapSize; ++v) {
        float lat[kRemapSize], lon[kRemapSize];
        for (int g = 0; g < kRemapSize; ++g) {
            const auto [r, c] = LatticeProbePairs(ny, nx, v, g);
            double la[kProbesPerLatticePoint], lo[kProbesPerLatticePoint];
            for (int q = 0; q < kProbesPerLatticePoint; ++q) {
                // "(X,Y,lat,lon), …": the cell the decoder read, then its position.
                TExplodeArray f = Explode(",", lines[k++]);
                if (f.size() < 4 || f[0].size() < 2 || f[3].empty()) return false;
                std::string lonText = f[3];
                lonText.back() = '0';
                auto x = ParseFloat(Trim(f[0].substr(1)));
                auto y = ParseFloat(Trim(f[1]));
                auto a = ParseFloat(Trim(f[2]));
                auto b = ParseFloat(Trim(lonText));
                if (!x || !y || !a || !b) return false;
                // A probe of other cells than the point file's (another grid's text) is refused.
                if (*y != r.lo + q / 2 || *x != c.lo + q % 2) return false;
                la[q] = *a;
                lo[q] = *b;
                // The four cells lie within a cell of each other: on one side of the date line.
                if (q > 0) lo[q] = lo[0] + std::remainder(lo[q] - lo[0], 360.0);
            }
            auto mix = [r = r, c = c](const double* p) {  // copies: clang 14 cannot capture bindings
                return (1 - r.f) * ((1 - c.f) * p[0] + c.f * p[1]) + r.f * ((1 - c.f) * p[2] + c.f * p[3]);
            };
            lat[g] = float(std::clamp(mix(la), -90.0, 90.0));
            lon[g] = float(WrapLongitude(mix(lo)));
        }
        // A row that crosses the date line is made continuous.
        int j = 0;
        for (int i = 1; i < kRemapSize; ++i)
            if (lon[i] < lon[i - 1]) {
                j = i;
                break;
            }
        for (int i = 0; i < j; ++i) lon[i] += lon[i] < 0 ? 360.0f : -360.0f;
        for (int i = 0; i < kRemapSize; ++i) {
            out.push_back(lat[i]);
            out.push_back(lon[i]);
        }
    }
    std::vector<uint8_t> bytes(out.size() * 4);
    for (size_t i = 0; i < out.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &out[i], 4);
        PutLE<uint32_t>(bytes.data() + i * 4, u);
    }
    return WriteFileAtomic(datPath, bytes.data(), bytes.size());
}

bool ReadMeshFile(const std::string& path, TRemapLattice& lattice) {
    if (!MeshFileUsable(path)) return false;
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path, bytes) || bytes.size() < size_t(kMeshFileBytes)) return false;
    for (int v = 0; v < kRemapSize; ++v)
        for (int g = 0; g < kRemapSize; ++g) {
            const uint8_t* p = bytes.data() + (size_t(v) * kRemapSize + size_t(g)) * kMeshPointBytes;
            uint32_t a = GetLE<uint32_t>(p), b = GetLE<uint32_t>(p + 4);
            float lat, lon;
            std::memcpy(&lat, &a, 4);
            std::memcpy(&lon, &b, 4);
            lattice[size_t(v)][size_t(g)] = TFloatPoint{lon, lat, 0};
        }
    return true;
}

TFloatPoint LatticePosition(const TRemapLattice& R, double li, double lj) {
    li = std::clamp(li, 0.0, double(kRemapSize - 1));
    lj = std::clamp(lj, 0.0, double(kRemapSize - 1));
    const int i0 = std::min(int(li), kRemapSize - 2), j0 = std::min(int(lj), kRemapSize - 2);
    const double fi = li - i0, fj = lj - j0;
    auto at = [&](int i, int j) { return R[size_t(i)][size_t(j)]; };
    TFloatPoint p;
    p.X = (at(i0, j0).X * (1 - fj) + at(i0, j0 + 1).X * fj) * (1 - fi) + (at(i0 + 1, j0).X * (1 - fj) + at(i0 + 1, j0 + 1).X * fj) * fi;
    p.Y = (at(i0, j0).Y * (1 - fj) + at(i0, j0 + 1).Y * fj) * (1 - fi) + (at(i0 + 1, j0).Y * (1 - fj) + at(i0 + 1, j0 + 1).Y * fj) * fi;
    p.Z = 1;
    return p;
}

bool LatticeCoordinates(const TRemapLattice& R, double lon, double lat, double& li, double& lj) {
    // Start at the nearest lattice point (longitudes compared across the date line), with the
    // place's longitude taken to that point's side of it.
    int bi = 0, bj = 0;
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < kRemapSize; ++i)
        for (int j = 0; j < kRemapSize; ++j) {
            const TFloatPoint& p = R[size_t(i)][size_t(j)];
            const double dx = std::remainder(p.X - lon, 360.0), dy = p.Y - lat;
            if (dx * dx + dy * dy < best) {
                best = dx * dx + dy * dy;
                bi = i;
                bj = j;
            }
        }
    const double x = R[size_t(bi)][size_t(bj)].X - std::remainder(R[size_t(bi)][size_t(bj)].X - lon, 360.0);
    // Newton steps on the bilinear patch under the current estimate; the outermost patches go on
    // linearly past the lattice's edge.
    li = bi;
    lj = bj;
    for (int it = 0; it < 50; ++it) {
        const int i0 = std::clamp(int(std::floor(li)), 0, kRemapSize - 2);
        const int j0 = std::clamp(int(std::floor(lj)), 0, kRemapSize - 2);
        const double fi = li - i0, fj = lj - j0;
        const TFloatPoint &a = R[size_t(i0)][size_t(j0)], &b = R[size_t(i0)][size_t(j0 + 1)];
        const TFloatPoint &c = R[size_t(i0 + 1)][size_t(j0)], &d = R[size_t(i0 + 1)][size_t(j0 + 1)];
        const double px = (1 - fi) * ((1 - fj) * a.X + fj * b.X) + fi * ((1 - fj) * c.X + fj * d.X);
        const double py = (1 - fi) * ((1 - fj) * a.Y + fj * b.Y) + fi * ((1 - fj) * c.Y + fj * d.Y);
        // Derivatives along the column (j) and row (i) directions.
        const double xj = (1 - fi) * (b.X - a.X) + fi * (d.X - c.X), yj = (1 - fi) * (b.Y - a.Y) + fi * (d.Y - c.Y);
        const double xi = (1 - fj) * (c.X - a.X) + fj * (d.X - b.X), yi = (1 - fj) * (c.Y - a.Y) + fj * (d.Y - b.Y);
        const double det = xj * yi - yj * xi;
        if (!(std::fabs(det) > 1e-12)) return false;
        const double rx = x - px, ry = lat - py;
        double dj = (rx * yi - ry * xi) / det, di = (xj * ry - yj * rx) / det;
        // At most two lattice steps at a time, so a far start cannot overshoot wildly.
        const double len = std::hypot(di, dj);
        if (len > 2) {
            di *= 2 / len;
            dj *= 2 / len;
        }
        li += di;
        lj += dj;
        if (len < 1e-9) return true;
    }
    return false;
}

void ProjectedExtremes(const TGRIBDataField& g, const TGribMeta& meta, const TRemapLattice& R, double fMin,
                       double fMax, TFloatPoint& minPt, TFloatPoint& maxPt) {
    if (g.Empty()) return;
    const int ny = g.Rows(), nx = g.Cols();
    long minI = -1, maxI = -1;
    const float* v = g.Data();
    for (size_t k = 0; k < g.Size() && (minI < 0 || maxI < 0); ++k) {
        if (IsMissing(meta, v[k])) continue;
        if (minI < 0 && double(v[k]) == fMin) minI = long(k);
        if (maxI < 0 && double(v[k]) == fMax) maxI = long(k);
    }
    auto place = [&](long idx) {
        int r = int(idx / nx), c = int(idx % nx);
        if (meta.jNegative) r = ny - 1 - r;
        double li, lj;
        CellToLattice(ny, nx, r, c, li, lj);
        return LatticePosition(R, li, lj);
    };
    if (minI >= 0) minPt = place(minI);
    if (maxI >= 0) maxPt = place(maxI);
}

TMeshData BuildProjectedMesh(const TRemapLattice& R, bool jNegative, const TFloatPoint& texC) {
    std::vector<TTextureVertex> vb(size_t(kRemapSize) * kRemapSize);
    for (int v = 0; v < kRemapSize; ++v)
        for (int g = 0; g < kRemapSize; ++g) {
            TTextureVertex& t = vb[size_t(v) * kRemapSize + size_t(g)];
            const TFloatPoint& p = R[size_t(v)][size_t(g)];
            t.X = float(p.X);
            t.Y = float(p.Y);
            t.Z = 0;
            t.Color = 0xFFFFFFFF;
            const int vv = jNegative ? 63 - v : v;
            t.tu = float(g / 63.0 * texC.X);
            t.tv = float(vv / 63.0 * texC.Y);
        }
    std::vector<uint16_t> ib(size_t(kRemapSize - 1) * kRemapSize * 6, 0);
    for (int v = 0; v < kRemapSize - 1; ++v)
        for (int g = 0; g < kRemapSize - 1; ++g) {  // the last column keeps six zeros
            uint16_t* o = ib.data() + (size_t(v) * kRemapSize + size_t(g)) * 6;
            const int k = v * kRemapSize + g;
            const int idx[6] = {k + 1, k, k + 64, k + 1, k + 64, k + 65};
            for (int i = 0; i < 6; ++i) o[i] = uint16_t(idx[i]);
        }
    TMeshData m;
    m.vertices.assign(reinterpret_cast<const uint8_t*>(vb.data()),
                      reinterpret_cast<const uint8_t*>(vb.data()) + vb.size() * sizeof(TTextureVertex));
    m.indices.assign(reinterpret_cast<const uint8_t*>(ib.data()), reinterpret_cast<const uint8_t*>(ib.data()) + ib.size() * 2);
    return m;
}

}  // namespace nimbrel
