#pragma once
// The projection lattice of a projected grid: 64 x 64 grid positions probed once per grid
// geometry with the decoder, cached on disk by the geometry's hash, and the textured mesh the
// renderer draws such a grid with. Plain functions of their arguments; any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"
#include "grib/grib.h"

namespace nimbrel {

// Bytes per lattice file point (two floats) and of one 64-point block.
constexpr int kMeshPointBytes = 8;
constexpr int kMeshBlockBytes = kRemapSize * kMeshPointBytes;
constexpr int64_t kMeshFileBytes = int64_t(kRemapSize) * kMeshBlockBytes;  // 32768

// Writes the lattice point file (4096 positions in grid cells) for an ny x nx grid.
bool WriteLatticePointFile(const std::string& path, int ny, int nx);
// Turns the decoder's probe text into the mesh file (written through a temporary file).
bool ConvertProbeFile(const std::string& prbPath, const std::string& datPath);
// The mesh file of a grid geometry in dataDir (DataDir() when empty).
std::string MeshFilePath(uint32_t projHash, const std::string& dataDir = {});
// A mesh file can be used: it exists and holds at least 64 whole blocks of 64 points.
bool MeshFileUsable(const std::string& path);
// Reads the first 64 x 64 points of a mesh file into lattice (Y latitude, X longitude).
bool ReadMeshFile(const std::string& path, TRemapLattice& lattice);

// Lattice coordinates (li row, lj column, 0 … 63) of grid cell (row, col) of an ny x nx grid in
// the decoder's row order (row 0 first written), and the inverse.
void CellToLattice(int ny, int nx, double row, double col, double& li, double& lj);
void LatticeToCell(int ny, int nx, double li, double lj, double& row, double& col);
// Geographic position (X lon, Y lat, Z 1) at fractional lattice coordinates, bilinear.
TFloatPoint LatticePosition(const TRemapLattice& R, double li, double lj);

// Places the frame's minimum and maximum (the first cell in row order holding each) through the
// lattice; positions are left as they are when the grid is empty.
void ProjectedExtremes(const TGRIBDataField& grid, const TGribMeta& meta, const TRemapLattice& R, double fMin,
                       double fMax, TFloatPoint& minPt, TFloatPoint& maxPt);

// The textured 64 x 64 mesh of a projected grid (flat map positions x = lon, y = lat) and its
// 16-bit triangle-list indices, as bytes ready for the vertex and index buffers.
struct TMeshData {
    std::vector<uint8_t> vertices;  // 4096 TTextureVertex (98,304 bytes)
    std::vector<uint8_t> indices;   // 63 x 64 x 6 uint16 (48,384 bytes)
};
TMeshData BuildProjectedMesh(const TRemapLattice& R, bool jNegative, const TFloatPoint& texC);

}  // namespace nimbrel
