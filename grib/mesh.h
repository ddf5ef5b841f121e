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

// One mapping ties the lattice to the data texture. The texture holds each grid cell in a texel
// of its own and spans the cells' outer edges; mesh vertex (li, lj) samples it at the place
// lj / 63 of the grid's width in from the outer edge of its first column and li / 63 of its
// height in from the outer edge of the decoder's first (southern) row (BuildProjectedMesh
// mirrors the texture rows of grids stored north to south). Lattice point (li, lj) carries the
// geographic position of that place. Cell centres lie half a cell in from the edges, so
//   col = lj / 63 x nx - 0.5,   row = li / 63 x ny - 0.5   (0-based, the decoder's row order)
// and the lattice's outermost points lie half a cell beyond the outermost cell centres.

// Bytes per mesh file point (two floats) and of one 64-point lattice row.
constexpr int kMeshPointBytes = 8;
constexpr int kMeshBlockBytes = kRemapSize * kMeshPointBytes;
constexpr int64_t kMeshFileBytes = int64_t(kRemapSize) * kMeshBlockBytes;  // 32768
// The decoder's cell probe reads whole cells only (it truncates a fractional cell), so each
// lattice point is probed at the four cells around it, (r, c), (r, c + 1), (r + 1, c),
// (r + 1, c + 1) in that order, and interpolated bilinearly. Only cells of the grid are probed:
// at the edges the pair is the two outermost cells and the position half a cell beyond them is
// extrapolated linearly along the row or column.
constexpr int kProbesPerLatticePoint = 4;
constexpr int kLatticeProbeCount = kRemapSize * kRemapSize * kProbesPerLatticePoint;  // 16384

// Lattice coordinates (li row, lj column, 0 … 63) of grid cell (row, col) of an ny x nx grid in
// the decoder's row order (row 0 first written, the south), and the inverse (see above).
void CellToLattice(int ny, int nx, double row, double col, double& li, double& lj);
void LatticeToCell(int ny, int nx, double li, double lj, double& row, double& col);

// Writes the point file of the lattice probe (kLatticeProbeCount lines "k,row,column" of
// 1-based decoder cells) for an ny x nx grid.
bool WriteLatticePointFile(const std::string& path, int ny, int nx);
// Turns the decoder's probe text (of the point file above, same ny and nx) into the mesh file,
// written atomically; false (and no file) when the text does not hold the whole probe.
bool ConvertProbeFile(const std::string& prbPath, const std::string& datPath, int ny, int nx);
// The mesh file of a grid geometry in dataDir (DataDir() when empty): "<projHash>-mesh2.dat".
// Files of the earlier lattice ("<projHash>.dat", probed half a cell to a cell and a half
// south-west of the places its texture coordinates named) are never read.
std::string MeshFilePath(uint32_t projHash, const std::string& dataDir = {});
// A mesh file can be used: it exists and holds at least 64 whole blocks of 64 points.
bool MeshFileUsable(const std::string& path);
// Reads the first 64 x 64 points of a mesh file into lattice (Y latitude, X longitude).
bool ReadMeshFile(const std::string& path, TRemapLattice& lattice);

// Geographic position (X lon, Y lat, Z 1) at fractional lattice coordinates, bilinear; the
// coordinates are clamped to the lattice.
TFloatPoint LatticePosition(const TRemapLattice& R, double li, double lj);
// The inverse: fractional lattice coordinates of map position (lon, lat), the bilinear lattice
// continued linearly past its edges (a place off the grid gets coordinates below 0 or above
// 63). False when no lattice position settles on the place.
bool LatticeCoordinates(const TRemapLattice& R, double lon, double lat, double& li, double& lj);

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
