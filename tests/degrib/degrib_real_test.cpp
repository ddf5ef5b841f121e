// The decoder on real NCEP files (skipped when ../shared/fixtures is absent).
#include <gtest/gtest.h>
#include <lzma.h>

#include <cmath>
#include <filesystem>

#include "degrib_test_util.h"

namespace nimbrel::test {
namespace {

std::string Unxz(const std::string& packed) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) return {};
    std::string out;
    s.next_in = reinterpret_cast<const uint8_t*>(packed.data());
    s.avail_in = packed.size();
    std::vector<uint8_t> buf(1 << 20);
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        s.next_out = buf.data();
        s.avail_out = buf.size();
        ret = lzma_code(&s, LZMA_FINISH);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - s.avail_out);
    }
    lzma_end(&s);
    return ret == LZMA_STREAM_END ? out : std::string();
}

// The reference decodes are float32 in the message's own order (rows north to south).
TEST(DegribReal, GdasQuarterDegreeDecodesExactlyToTheReferenceDecode) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    struct {
        const char* grib;
        const char* reference;
    } cases[] = {
        {"grib/gdas.t12z.pgrb2.0p25.f000.msg13.grib2", "grib/wgrib2_reference_decodes/gdas-12-wgrib2-le.bin.xz"},
        {"grib/gdas.t12z.pgrb2.0p25.f000.msg47.grib2", "grib/wgrib2_reference_decodes/gdas-46-wgrib2-le.bin.xz"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.grib);
        std::string dat = DegribScratch() + "gdas.dat";
        ToolResult r = Degrib({dir + c.grib, "-Data", "", "-out", dat, "-Index", DegribScratch() + "gdas.ind", "-msg", "0"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::string ref = Unxz(ReadAll(dir + c.reference));
        const size_t nx = 1440, ny = 721;
        ASSERT_EQ(ref.size(), nx * ny * 4);
        std::vector<float> want(nx * ny);
        std::memcpy(want.data(), ref.data(), ref.size());
        auto got = ReadFloats(dat);
        ASSERT_EQ(got.size(), nx * ny);
        size_t bad = 0;
        for (size_t row = 0; row < ny; ++row)
            for (size_t col = 0; col < nx; ++col)
                if (got[row * nx + col] != want[(ny - 1 - row) * nx + col]) ++bad;
        EXPECT_EQ(bad, 0u);
    }
}

TEST(DegribReal, ConstantFieldReportsEqualMinimumAndMaximum) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string meta = DegribScratch() + "const.txt";
    ToolResult r = Degrib({dir + "grib/gdas.t12z.pgrb2.0p25.f000.msg47.grib2", "-C", "-msg", "1", "-Met", "-out", meta});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    MetaFile m = ReadMeta(meta);
    EXPECT_EQ(m.Get(" Field minimum value "), m.Get(" Field maximum value "));
    EXPECT_EQ(m.Get(" Lon2 "), " 359.750000");
    EXPECT_EQ(m.Get(" Dx "), " 0.250000 (degrees)");
    EXPECT_EQ(m.Get(" Output grid, (COMPUTED) english unit is "), " [%]");
}

TEST(DegribReal, HrrrLambertCornersAndAccumulationNames) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string file = dir + "grib/subset_20201214_hrrr.t00z.wrfsfcf12.grib2";
    ToolResult inv = Degrib({file, "-I"});
    ASSERT_EQ(inv.exitCode, 0) << inv.output;
    EXPECT_NE(inv.output.find("1.0, 0, 2, APCP12=\"12 hr Total precipitation [kg/(m^2)]\", 0-SFC, 12/14/2020 00:00, "
                              "12/14/2020 12:00, 12.00\r\n"), std::string::npos) << inv.output;
    EXPECT_NE(inv.output.find(", 2, APCP01=\"01 hr Total precipitation [kg/(m^2)]\", 0-SFC, "), std::string::npos);
    std::string meta = DegribScratch() + "hrrr.txt";
    ASSERT_EQ(Degrib({file, "-C", "-msg", "2", "-Met", "-out", meta}).exitCode, 0);
    MetaFile m = ReadMeta(meta);
    EXPECT_EQ(m.Get(" Projection Type "), " 30 (Lambert Conformal)");
    EXPECT_EQ(m.Get(" Nx (Number of points on parallel) "), " 1799");
    EXPECT_EQ(m.Get(" Ny (Number of points on meridian) "), " 1059");
    EXPECT_EQ(m.Get(" Lat1 "), " 21.138123");
    EXPECT_EQ(m.Get(" Lon1 "), " 237.280472");
    EXPECT_EQ(m.Get(" Dx "), " 3000.000000 (m)");
    EXPECT_EQ(m.Get(" Output grid, (COMPUTED) english unit is "), " [inch]");
    EXPECT_EQ(m.Get(" Forecast time in hours "), " 11.000000");
    // The four corners against ecCodes' geometry.
    auto ec = EcDecode(file, true, 1);
    ASSERT_EQ(ec.size(), 1u);
    const EcField& f = ec[0];
    std::string pf = DegribScratch() + "corners.dat", prb = DegribScratch() + "corners.prb";
    WriteAll(pf, "1,1,1\r\n2,1,1799\r\n3,1059,1\r\n4,1059,1799\r\n");
    ASSERT_EQ(Degrib({file, "-out", prb, "-P", "-pntFile", pf, "-Interp", "bilinear", "-nLabel", "-cells", "true",
                      "-pntStyle", "1"}).exitCode, 0);
    auto lines = CrlfLines(ReadAll(prb));
    ASSERT_EQ(lines.size(), 9u);
    const size_t idx[] = {0, 1798, 1799u * 1058, 1799u * 1059 - 1};
    for (int i = 0; i < 4; ++i) {
        auto fl = Split(lines[1 + i], ',');
        EXPECT_NEAR(std::stod(fl[2]), f.lats[idx[i]], 1e-6) << lines[1 + i];
        EXPECT_NEAR(NormLon(std::stod(fl[3]) - f.lons[idx[i]]), 0, 1e-6) << lines[1 + i];
    }
}

TEST(DegribReal, GfsOneDegreeWindPairAndEtaPairsInOneMessage) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string gfs = dir + "grib/gfs.t12z.pgrb2.1p00.f000.grib2";
    std::string dat = DegribScratch() + "gfsuv.dat";
    ASSERT_EQ(Degrib({gfs, "-Data", "-out", dat, "-Index", DegribScratch() + "g.ind", "-msg", "0"}).exitCode, 0);
    auto ec = EcDecode(gfs, false);
    ASSERT_EQ(ec.size(), 2u);
    auto got = ReadFloats(dat);
    ASSERT_EQ(got.size(), 2 * ec[0].values.size());
    size_t n = ec[0].values.size(), bad = 0;
    for (size_t fi = 0; fi < 2; ++fi)
        for (size_t k = 0; k < n; ++k)
            if (got[fi * n + OutputIndex(ec[fi], k)] != static_cast<float>(ec[fi].values[k])) ++bad;
    EXPECT_EQ(bad, 0u);

    std::string eta = dir + "grib/eta.grb";
    ToolResult inv = Degrib({eta, "-I"});
    ASSERT_EQ(inv.exitCode, 0) << inv.output;
    EXPECT_NE(inv.output.find("\r\n86.0, 446064, 2, UGRD=\"u-component of wind [m/s]\", 40000-ISBL, "), std::string::npos);
    EXPECT_NE(inv.output.find("\r\n86.1, 446064, 2, VGRD=\"v-component of wind [m/s]\", 40000-ISBL, "), std::string::npos);
    auto lines = CrlfLines(inv.output);
    EXPECT_EQ(lines.size(), 182u);  // header and 181 fields
    // -msg 0 writes every field: 181 grids of 93 x 65.
    std::string etaDat = DegribScratch() + "eta.dat";
    ASSERT_EQ(Degrib({eta, "-Data", "-out", etaDat, "-Index", DegribScratch() + "e.ind", "-msg", "0"}).exitCode, 0);
    EXPECT_EQ(ReadFloats(etaDat).size(), 181u * 93 * 65);
}

TEST(DegribReal, NdfdMercatorWithWmoHeaderAndMissingValues) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string file = dir + "grib/dspr.temp.bin";
    ToolResult inv = Degrib({file, "-I"});
    ASSERT_EQ(inv.exitCode, 0);
    auto lines = CrlfLines(inv.output);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1].rfind("1.0, 80, 2, TMAX=\"Maximum temperature [K]\", 0-SFC, ", 0), 0u) << lines[1];
    std::string meta = DegribScratch() + "ndfd.txt";
    ToolResult v = Degrib({file, "-C", "-msg", "1", "-out", meta});
    EXPECT_EQ(v.output, "");
    MetaFile m = ReadMeta(meta);
    EXPECT_EQ(m.Get(" Projection Type "), " 10 (Mercator)");
    EXPECT_EQ(m.Get(" Missing value management "), " 1 (Primary missing value included with data)");
    EXPECT_EQ(m.Get(" Primary missing value "), " 9999.000000");
    EXPECT_EQ(m.Get(" Output grid, (COMPUTED) english unit is "), " [F]");
    EXPECT_NE(m.Get(" Lat2 "), "<absent>");
}

// Probabilities are percentages: no wind-speed conversion to knots may touch them.
TEST(DegribReal, ProbabilityProductsArePercentagesOfTheirEvent) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string file = dir + "grib/tpcprblty.grib2";
    ToolResult inv = Degrib({file, "-I"});
    ASSERT_EQ(inv.exitCode, 0);
    auto lines = CrlfLines(inv.output);
    ASSERT_EQ(lines.size(), 70u);
    EXPECT_EQ(lines[1].rfind("1.0, 0, 2, ProbWIND=\"Prob of Wind speed > 17.491 [%]\", 10-HTGL, ", 0), 0u) << lines[1];
    std::string meta = DegribScratch() + "prob.txt";
    ASSERT_EQ(Degrib({file, "-C", "-msg", "1", "-out", meta}).exitCode, 0);
    MetaFile m = ReadMeta(meta);
    EXPECT_EQ(m.Get(" Output grid, (COMPUTED) english unit is "), " [%]");
    EXPECT_LE(std::stod(m.Get(" Field maximum value ")), 100.0);
    auto ec = EcDecode(file, false, 1);
    std::string dat = DegribScratch() + "prob.dat";
    ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", DegribScratch() + "prob.ind", "-msg", "1"}).exitCode, 0);
    auto got = ReadFloats(dat);
    ASSERT_EQ(got.size(), ec[0].values.size());
    for (size_t k = 0; k < got.size(); k += 11)
        ASSERT_EQ(got[OutputIndex(ec[0], k)], static_cast<float>(ec[0].values[k]));
}

TEST(DegribReal, GaussianAndRotatedGridsAreUnsupportedProjections) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    for (const char* f : {"grib/flux.grb", "grib/rap.wrfnat.grib2", "grib/rap.tsoil.gdt32769.grib2"}) {
        ToolResult r = Degrib({dir + f, "-C", "-msg", "1", "-out", DegribScratch() + "temp.dat"});
        EXPECT_NE(r.output.find("Un-supported Map Projection"), std::string::npos) << f << ": " << r.output;
    }
}

TEST(DegribReal, PackingsOfTheQuarterDegreeGfsAgree) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    for (const char* f : {"grib/gfs.complex.grib2", "grib/gfs.jpeg.grib2", "grib/gfs.png.grib2"}) {
        SCOPED_TRACE(f);
        std::string dat = DegribScratch() + "gfsq.dat";
        ASSERT_EQ(Degrib({dir + f, "-Data", "-out", dat, "-Index", DegribScratch() + "q.ind", "-msg", "1"}).exitCode, 0);
        auto ec = EcDecode(dir + f, false);
        auto got = ReadFloats(dat);
        ASSERT_EQ(got.size(), ec[0].values.size());
        size_t bad = 0;
        for (size_t k = 0; k < got.size(); ++k)
            if (got[OutputIndex(ec[0], k)] != static_cast<float>(ec[0].values[k])) ++bad;
        EXPECT_EQ(bad, 0u);
    }
}


// Files that once crashed or fooled the decoder: each ends with an ERROR line and exit 1, and no
// grid file (nor its partial file) is left behind.
TEST(DegribReal, DamagedFilesEndWithAnErrorAndNoGrid) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    for (const char* name : {"damaged/scanfile_length_overflow.grib2", "damaged/splitfields_sec6_at_end.grib2",
                             "damaged/eccodes_segv_complex_packing.bin"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        const std::string dat = DegribScratch() + "damaged_real.dat";
        WriteAll(dat, "stale");
        for (const auto& args : {std::vector<std::string>{path, "-C", "-msg", "1", "-Met", "-out", DegribScratch() + "damaged_real.txt"},
                                 std::vector<std::string>{path, "-Data", "-out", dat, "-Index", DegribScratch() + "damaged_real.ind", "-msg", "1"},
                                 std::vector<std::string>{path, "-Data", "-out", dat, "-Index", DegribScratch() + "damaged_real.ind", "-msg", "0"}}) {
            ToolResult r = RunTool(DegribExePath(), args, 30000);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_NE(r.output.find("ERROR"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("crashed"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
        }
        EXPECT_FALSE(std::filesystem::exists(dat));
        EXPECT_FALSE(std::filesystem::exists(dat + ".part"));
    }
}

}  // namespace
}  // namespace nimbrel::test
