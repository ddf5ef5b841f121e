// The projection lattice and mesh of projected grids.
#include "grib/mesh.h"

#include <algorithm>
#include <cstring>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/records.h"

namespace nimbrel {

std::string MeshFilePath(uint32_t projHash, const std::string& dataDir) {
    return (dataDir.empty() ? DataDir() : dataDir) + std::to_string(projHash) + ".dat";
}

bool MeshFileUsable(const std::string& path) {
    int64_t size = FileSize(path);
    return size >= kMeshFileBytes && size % kMeshBlockBytes == 0;
}

void CellToLattice(int ny, int nx, double row, double col, double& li, double& lj) {
    li = ny > 0 ? (row + 1) * 63 / ny : 0;
    lj = nx > 0 ? (col + 1) * 63 / nx : 0;
}

void LatticeToCell(int ny, int nx, double li, double lj, double& row, double& col) {
    row = li / 63 * ny - 1;
    col = lj / 63 * nx - 1;
}

bool WriteLatticePointFile(const std::string& path, int ny, int nx) {
    std::string text;
    text.reserve(4096 * 24);
    for (int v = 0; v < kRemapSize; ++v)
        for (int g = 0; g < kRemapSize; ++g) {
            text += std::to_string(v * kRemapSize + g);
            text += ',';
            text += FormatFixed(double(v) / 63 * ny, 4);
            text += ',';
            text += FormatFixed(double(g) / 63 * nx, 4);
            text += "\r\n";
        }
    return WriteFileAtomic(path, text);
}

bool ConvertProbeFile(const std::string& prbPath, const std::string& datPath) {
    std::string text;
    if (!ReadFileText(prbPath, text)) return false;
    std::vector<std::string> lines = SplitLines(text);
    std::vector<float> out;
    size_t k = 1;  // the header line
    while (k + kRemapSize <= lines.size()) {
        float lat[kRemapSize], lon[kRemapSize];
        for (int i = 0; i < kRemapSize; ++i) {
            TExplodeArray f = Explode(",", lines[k + size_t(i)]);
            if (f.size() < 4 || f[3].empty()) return false;
            std::string lonText = f[3];
            lonText.back() = '0';
            auto la = ParseFloat(Trim(f[2]));
            auto lo = ParseFloat(Trim(lonText));
            if (!la || !lo) return false;
            lat[i] = float(*la);
            lon[i] = float(*lo);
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
        k += kRemapSize;
    }
    if (out.size() < size_t(kRemapSize) * kRemapSize * 2) return false;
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
