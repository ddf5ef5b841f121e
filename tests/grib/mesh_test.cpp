// The projection lattice's one mapping between grid cells and lattice points, the mesh's texture
// coordinates that follow it, the inverse used under the mouse, and a lattice probed through the
// real decoder on an HRRR-grid fixture against the cell positions ecCodes gives.
#include <gtest/gtest.h>

#include <eccodes.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "grib/grib.h"
#include "grib/mesh.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

constexpr int kNy = 1059, kNx = 1799;  // the HRRR grid

TEST(LatticeMapping, CellsAndLatticePointsBothWays) {
    const double eps = 1e-12;
    struct {
        const char* what;
        double row, col;  // 0-based, rows from the south
        double li, lj;
    } cases[] = {
        {"south-west outer corner", -0.5, -0.5, 0, 0},
        {"first cell", 0, 0, 0.5 * 63 / kNy, 0.5 * 63 / kNx},
        {"middle cell", 529, 899, 31.5, 31.5},
        {"last cell", kNy - 1, kNx - 1, 63 - 0.5 * 63 / kNy, 63 - 0.5 * 63 / kNx},
        {"north-east outer corner", kNy - 0.5, kNx - 0.5, 63, 63},
        {"south-east outer corner", -0.5, kNx - 0.5, 0, 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double li, lj, row, col;
        CellToLattice(kNy, kNx, c.row, c.col, li, lj);
        EXPECT_NEAR(li, c.li, eps);
        EXPECT_NEAR(lj, c.lj, eps);
        LatticeToCell(kNy, kNx, c.li, c.lj, row, col);
        EXPECT_NEAR(row, c.row, 1e-9);
        EXPECT_NEAR(col, c.col, 1e-9);
    }
}

// Mesh vertex (v, g) samples the texture at the cell LatticeToCell names for it: its texture
// coordinate times the texture size, less half a texel, is that cell's texel (texel centres at
// whole numbers), in the texture's row order (mirrored rows when the grid is stored north to
// south).
TEST(LatticeMapping, MeshTextureCoordinatesSampleTheLatticeCells) {
    TRemapLattice R{};
    const int W = 2048, H = 2048;
    const TFloatPoint texC{double(kNx) / W, double(kNy) / H, 0};
    for (bool jNegative : {false, true}) {
        SCOPED_TRACE(jNegative ? "rows north to south" : "rows south to north");
        TMeshData m = BuildProjectedMesh(R, jNegative, texC);
        ASSERT_EQ(m.vertices.size(), size_t(kRemapSize) * kRemapSize * sizeof(TTextureVertex));
        for (auto [v, g] : {std::pair{0, 0}, {0, 63}, {20, 45}, {63, 0}, {63, 63}}) {
            TTextureVertex t;
            std::memcpy(&t, m.vertices.data() + (size_t(v) * kRemapSize + size_t(g)) * sizeof t, sizeof t);
            double row, col;
            LatticeToCell(kNy, kNx, v, g, row, col);
            const double texRow = double(t.tv) * H - 0.5;
            EXPECT_NEAR(double(t.tu) * W - 0.5, col, 1e-3) << v << "," << g;
            EXPECT_NEAR(jNegative ? kNy - 1 - texRow : texRow, row, 1e-3) << v << "," << g;
        }
    }
}

TEST(LatticeMapping, LatticeCoordinatesInvertPositionsAndGoOnPastTheEdges) {
    // A curved lattice (like a cone projection's meridians and parallels), placed across the
    // date line the way the mesh file keeps it: continuous, west of -180.
    TRemapLattice R{};
    auto pos = [](double i, double j) {
        return TFloatPoint{-200 + 0.6 * j + 0.15 * i + 0.002 * i * j, 20 + 0.4 * i - 0.1 * j + 0.003 * j * j, 0};
    };
    for (int i = 0; i < kRemapSize; ++i)
        for (int j = 0; j < kRemapSize; ++j) R[size_t(i)][size_t(j)] = pos(i, j);
    struct {
        double li, lj;
    } inside[] = {{0, 0}, {63, 63}, {31.5, 31.5}, {10.25, 40.75}, {62.9, 0.1}, {5, 17}};
    for (const auto& c : inside) {
        SCOPED_TRACE(std::to_string(c.li) + "," + std::to_string(c.lj));
        TFloatPoint p = LatticePosition(R, c.li, c.lj);
        double li, lj;
        ASSERT_TRUE(LatticeCoordinates(R, p.X, p.Y, li, lj));
        EXPECT_NEAR(li, c.li, 1e-6);
        EXPECT_NEAR(lj, c.lj, 1e-6);
        // The same place with the mouse's longitude, east of the date line.
        ASSERT_TRUE(LatticeCoordinates(R, p.X + 360, p.Y, li, lj));
        EXPECT_NEAR(lj, c.lj, 1e-6);
    }
    // Just past an edge: the outermost patch continued (a quarter lattice step west of column 0,
    // half a step north of row 63).
    double li, lj;
    TFloatPoint a = R[30][0], b = R[30][1];
    ASSERT_TRUE(LatticeCoordinates(R, a.X - 0.25 * (b.X - a.X), a.Y - 0.25 * (b.Y - a.Y), li, lj));
    EXPECT_NEAR(li, 30, 1e-6);
    EXPECT_NEAR(lj, -0.25, 1e-6);
    TFloatPoint n0 = R[62][10], n1 = R[63][10];
    ASSERT_TRUE(LatticeCoordinates(R, n1.X + 0.5 * (n1.X - n0.X), n1.Y + 0.5 * (n1.Y - n0.Y), li, lj));
    EXPECT_NEAR(li, 63.5, 1e-6);
    // No lattice at all: nothing.
    TRemapLattice empty{};
    EXPECT_FALSE(LatticeCoordinates(empty, 10, 10, li, lj));
}

// Latitude and longitude of every point of a file's first field, in message order (ecCodes).
bool EcCodesPositions(const std::string& file, std::vector<double>& lats, std::vector<double>& lons) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    int err = 0;
    codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err);
    std::fclose(f);
    if (!h) return false;
    std::unique_ptr<codes_handle, int (*)(codes_handle*)> guard(h, codes_handle_delete);
    size_t n = 0;
    if (codes_get_size(h, "values", &n) != 0) return false;
    lats.resize(n);
    lons.resize(n);
    std::vector<double> values(n);
    if (codes_grib_get_data(h, lats.data(), lons.data(), values.data()) != 0) return false;
    for (double& lon : lons)
        if (lon >= 180) lon -= 360;
    return true;
}

// The lattice of the HRRR grid, probed through the decoder with the loader's own command line,
// places cell centres where ecCodes puts the grid's points, and its outer corners half a cell
// beyond the corner cells.
TEST(LatticeProbe, HrrrLatticePlacesCellsWhereEcCodesDoes) {
    const std::string fm = test::BinDir() + "fixturemaker";
    if (!FileExists(test::BinDir() + "degrib") || !FileExists(fm))
        GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
    test::UseScratchPaths("mesh-probe");
    const std::string file = DataDir() + "hrrr.grib2";
    TRunResult made;
    RunCaptureOutput({fm, "-o", file, "--grid", "hrrr", "--field", "TMP:2m"}, DataDir(), &made);
    ASSERT_TRUE(made.Ok() && made.exitCode == 0) << made.output;
    const uint32_t hash = 12345;
    ASSERT_TRUE(WriteLatticePointFile(DataDir() + "pf.dat", kNy, kNx));
    TRunResult probe;
    RunCaptureOutput(DegribProbeFileArgs(file, hash), DataDir(), &probe);
    ASSERT_TRUE(probe.Ok()) << probe.output;
    const std::string dat = MeshFilePath(hash);
    ASSERT_TRUE(ConvertProbeFile(DataDir() + std::to_string(hash) + ".prb", dat, kNy, kNx));
    TRemapLattice R{};
    ASSERT_TRUE(ReadMeshFile(dat, R));

    std::vector<double> lats, lons;
    ASSERT_TRUE(EcCodesPositions(file, lats, lons));
    ASSERT_EQ(lats.size(), size_t(kNy) * kNx);
    auto point = [&](int row, int col) {  // row from the south (scan order of the file)
        size_t k = size_t(row) * kNx + size_t(col);
        return std::pair{lats[k], lons[k]};
    };
    // Cell centres through the lattice: a 64 x 64 mesh interpolates linearly between lattice
    // points 28 cells apart, good to a few hundredths of a cell (0.003 degrees is a tenth).
    struct {
        int row, col;
    } cells[] = {{0, 0}, {0, kNx - 1}, {kNy - 1, 0}, {kNy - 1, kNx - 1}, {529, 899}, {100, 1500}, {1000, 37}};
    for (const auto& c : cells) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
        double li, lj;
        CellToLattice(kNy, kNx, c.row, c.col, li, lj);
        TFloatPoint p = LatticePosition(R, li, lj);
        auto [lat, lon] = point(c.row, c.col);
        EXPECT_NEAR(p.Y, lat, 0.003);
        EXPECT_NEAR(p.X, lon, 0.003);
    }
    // The outer corners, extrapolated from the two outermost cells, against the corner cell's
    // centre moved half a cell outward along its row and its column.
    struct {
        int v, g, row, col, dr, dc;  // lattice corner; its corner cell; the inward neighbours
    } corners[] = {{0, 0, 0, 0, 1, 1}, {0, 63, 0, kNx - 1, 1, -1}, {63, 0, kNy - 1, 0, -1, 1},
                   {63, 63, kNy - 1, kNx - 1, -1, -1}};
    for (const auto& c : corners) {
        SCOPED_TRACE(std::to_string(c.v) + "," + std::to_string(c.g));
        auto [lat0, lon0] = point(c.row, c.col);
        auto [latR, lonR] = point(c.row + c.dr, c.col);
        auto [latC, lonC] = point(c.row, c.col + c.dc);
        const double lat = lat0 - 0.5 * (latR - lat0) - 0.5 * (latC - lat0);
        const double lon = lon0 - 0.5 * (lonR - lon0) - 0.5 * (lonC - lon0);
        EXPECT_NEAR(R[size_t(c.v)][size_t(c.g)].Y, lat, 1e-4);
        EXPECT_NEAR(R[size_t(c.v)][size_t(c.g)].X, lon, 1e-4);
    }
}

}  // namespace
}  // namespace nimbrel
