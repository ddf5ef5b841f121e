// The decoder's command lines, checked on files made by fixturemaker: exact text layouts, grid
// values equal to ecCodes' own decode reordered south to north, probe positions equal to ecCodes'
// geometry, and failures that print a clear ERROR.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>

#include "degrib_test_util.h"

namespace nimbrel::test {
namespace {

struct GridCase {
    const char* grid;
    const char* projection;  // " Projection Type " value
    const char* nx;
    const char* ny;
    const char* lat1;
    const char* lon1;
    const char* lat2;  // "<absent>" for Lambert and polar
    const char* lon2;
    const char* dx;
};

const GridCase kGrids[] = {
    {"gfs1", " 0 (Latitude/Longitude)", " 360", " 181", " 90.000000", " 0.000000", " -90.000000", " 359.000000",
     " 1.000000 (degrees)"},
    {"latlon", " 0 (Latitude/Longitude)", " 60", " 40", " 20.000000", " 230.000000", " 39.500000", " 259.500000",
     " 0.500000 (degrees)"},
    {"lambert", " 30 (Lambert Conformal)", " 50", " 40", " 21.138123", " 237.280472", "<absent>", "<absent>",
     " 60000.000000 (m)"},
    {"polar", " 20 (Polar Stereographic)", " 40", " 30", " 20.000000", " 220.000000", "<absent>", "<absent>",
     " 90000.000000 (m)"},
    {"polar-south", " 20 (Polar Stereographic)", " 40", " 30", " -40.000000", " 0.000000", "<absent>", "<absent>",
     " 90000.000000 (m)"},
    {"mercator", " 10 (Mercator)", " 30", " 20", " 15.000000", " 290.000000", nullptr, nullptr, " 20000.000000 (m)"},
};

std::string GridFixture(const std::string& grid, bool bitmap = false) {
    std::vector<std::string> args{"--grid", grid, "--ref", "2014040112", "--fhours", "6", "--field", "TMP:2m:complex",
                                  "--field", "HGT:500 mb"};
    if (bitmap) args.push_back("--bitmap");
    return MakeFixture(grid + (bitmap ? "_bm" : "") + ".grib2", args);
}

// The multi-message file: two forecast hours of TMP, HGT, APCP and a U/V pair in one message.
std::string RunFixture() {
    return MakeFixture("run.grib2", {"--grid", "gfs1", "--ref", "2014040112", "--fhours", "6,12", "--field", "TMP:2m",
                                     "--field", "HGT:500mb", "--field", "APCP:sfc", "--uv", "10 m above ground"});
}

TEST(DegribCli, VersionNamesTheToolAndEndsLinesWithCrLf) {
    for (auto args : {std::vector<std::string>{"-V"}, std::vector<std::string>{}}) {
        ToolResult r = Degrib(args);
        ASSERT_EQ(r.exitCode, 0);
        auto lines = CrlfLines(r.output);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "degrib");
        EXPECT_EQ(lines[1].rfind("Version: 2.25", 0), 0u) << lines[1];
    }
}

TEST(DegribCli, InventoryListsEveryFieldWithDegribNamesLevelsAndTimes) {
    std::string file = RunFixture();
    auto ec = EcDecode(file, false);
    ASSERT_EQ(ec.size(), 10u);
    // Message offsets from ecCodes itself.
    std::vector<long> offsets;
    {
        std::FILE* fp = std::fopen(file.c_str(), "rb");
        codes_grib_multi_support_on(nullptr);
        int err = 0;
        while (codes_handle* h = codes_handle_new_from_file(nullptr, fp, PRODUCT_GRIB, &err)) {
            long off = 0;
            codes_get_long(h, "offset", &off);
            offsets.push_back(off);
            codes_handle_delete(h);
        }
        codes_grib_multi_support_reset_file(nullptr, fp);
        std::fclose(fp);
    }
    ASSERT_EQ(offsets.size(), 10u);
    EXPECT_EQ(offsets[3], offsets[4]) << "U and V share one message";
    ToolResult r = Degrib({file, "-I"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto lines = CrlfLines(r.output);
    const std::vector<std::string> tail = {
        "1.0, %, 2, TMP=\"Temperature [K]\", 2-HTGL, 04/01/2014 12:00, 04/01/2014 18:00, 6.00",
        "2.0, %, 2, HGT=\"Geopotential height [gpm]\", 50000-ISBL, 04/01/2014 12:00, 04/01/2014 18:00, 6.00",
        "3.0, %, 2, APCP06=\"06 hr Total precipitation [kg/(m^2)]\", 0-SFC, 04/01/2014 12:00, 04/01/2014 18:00, 6.00",
        "4.0, %, 2, UGRD=\"u-component of wind [m/s]\", 10-HTGL, 04/01/2014 12:00, 04/01/2014 18:00, 6.00",
        "4.1, %, 2, VGRD=\"v-component of wind [m/s]\", 10-HTGL, 04/01/2014 12:00, 04/01/2014 18:00, 6.00",
        "5.0, %, 2, TMP=\"Temperature [K]\", 2-HTGL, 04/01/2014 12:00, 04/02/2014 00:00, 12.00",
        "6.0, %, 2, HGT=\"Geopotential height [gpm]\", 50000-ISBL, 04/01/2014 12:00, 04/02/2014 00:00, 12.00",
        "7.0, %, 2, APCP12=\"12 hr Total precipitation [kg/(m^2)]\", 0-SFC, 04/01/2014 12:00, 04/02/2014 00:00, 12.00",
        "8.0, %, 2, UGRD=\"u-component of wind [m/s]\", 10-HTGL, 04/01/2014 12:00, 04/02/2014 00:00, 12.00",
        "8.1, %, 2, VGRD=\"v-component of wind [m/s]\", 10-HTGL, 04/01/2014 12:00, 04/02/2014 00:00, 12.00",
    };
    ASSERT_EQ(lines.size(), tail.size() + 1) << r.output;
    EXPECT_EQ(lines[0], "MsgNum, Byte, GRIB-Version, elem, level, reference(UTC), valid(UTC), Proj(hr)");
    for (size_t i = 0; i < tail.size(); ++i) {
        std::string expected = tail[i];
        expected.replace(expected.find('%'), 1, std::to_string(offsets[i]));
        EXPECT_EQ(lines[i + 1], expected);
        EXPECT_EQ(Split(lines[i + 1], ',').size(), 8u) << "the viewer splits at commas";
    }
}

TEST(DegribCli, LevelCodesFollowDegribsSpelling) {
    struct {
        const char* field;
        const char* level;
    } cases[] = {
        {"PWAT:entire atmosphere", "0-EATM"}, {"PRMSL:msl", "0-MSL"},   {"HGT:sfc", "0-SFC"},
        {"HGT:850 mb", "85000-ISBL"},         {"TMP:2m", "2-HTGL"},     {"RH:0.5m", "0.5-HTGL"},
        {"TSOIL:0.1 m below ground", "0.1-DBLL"},
    };
    std::vector<std::string> args{"--grid", "latlon:4,3,40,250,1"};
    for (auto& c : cases) args.insert(args.end(), {"--field", c.field});
    std::string file = MakeFixture("levels.grib2", args);
    ToolResult r = Degrib({file, "-I"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto lines = CrlfLines(r.output);
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Split(lines[i + 1], ',')[4], std::string(" ") + cases[i].level);
}

TEST(DegribCli, MetadataCarriesTheKeysTheViewerReadsForEveryGridKind) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE(c.grid);
        std::string file = GridFixture(c.grid);
        std::string out = DegribScratch() + std::string("meta_") + c.grid + ".txt";
        ToolResult r = Degrib({file, "-C", "-msg", "1", "-Met", "-Interp", "1", "-out", out});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "");
        MetaFile m = ReadMeta(out);
        EXPECT_EQ(m.Get(" Projection Type "), c.projection);
        EXPECT_EQ(m.Get(" Nx (Number of points on parallel) "), c.nx);
        EXPECT_EQ(m.Get(" Ny (Number of points on meridian) "), c.ny);
        EXPECT_EQ(m.Get(" Lat1 "), c.lat1);
        EXPECT_EQ(m.Get(" Lon1 "), c.lon1);
        if (c.lat2) {
            EXPECT_EQ(m.Get(" Lat2 "), c.lat2);
            EXPECT_EQ(m.Get(" Lon2 "), c.lon2);
        } else {
            EXPECT_NE(m.Get(" Lat2 "), "<absent>");
        }
        EXPECT_EQ(m.Get(" Dx "), c.dx);
        EXPECT_EQ(m.Get(" Dy "), c.dx);
        EXPECT_EQ(m.Get(" Output grid, (COMPUTED) english unit is "), " [F]");
        EXPECT_EQ(m.Get(" Forecast time in hours "), " 6.000000");
        EXPECT_EQ(m.Get(" Reference Time "), " 04/01/2014 12:00:00 UTC");
        EXPECT_EQ(m.Get(" Missing value management "), " 0 (No explicit missing value included with data)");
        EXPECT_EQ(m.Get(" Primary missing value "), "<absent>");
        // The viewer hashes these in file order.
        int order[] = {m.IndexOf(" Projection Type "), m.IndexOf(" Nx (Number of points on parallel) "),
                       m.IndexOf(" Ny (Number of points on meridian) "), m.IndexOf(" Lat1 "), m.IndexOf(" Lon1 ")};
        EXPECT_TRUE(std::is_sorted(std::begin(order), std::end(order)) && order[0] >= 0);
        // Min and max: ecCodes' values in Fahrenheit, rounded half-up to 3 decimals.
        auto ec = EcDecode(file, false);
        ASSERT_FALSE(ec.empty());
        auto [mn, mx] = std::minmax_element(ec[0].values.begin(), ec[0].values.end());
        char buf[64];
        std::snprintf(buf, sizeof buf, " %f", std::floor(ToF(*mn) * 1000 + 0.5) / 1000);
        EXPECT_EQ(m.Get(" Field minimum value "), buf);
        std::snprintf(buf, sizeof buf, " %f", std::floor(ToF(*mx) * 1000 + 0.5) / 1000);
        EXPECT_EQ(m.Get(" Field maximum value "), buf);
    }
}

TEST(DegribCli, GridDataEqualsEcCodesDecodeReorderedSouthToNorth) {
    for (const GridCase& c : kGrids) {
        for (int msg : {1, 2}) {  // TMP (converted to F) and HGT (kept in gpm)
            SCOPED_TRACE(std::string(c.grid) + " msg " + std::to_string(msg));
            std::string file = GridFixture(c.grid);
            std::string dat = DegribScratch() + "grid_" + c.grid + ".dat";
            ToolResult r = Degrib({file, "-Data", "", "-out", dat, "-Index", DegribScratch() + "grid.ind", "-msg",
                                   std::to_string(msg)});
            ASSERT_EQ(r.exitCode, 0) << r.output;
            auto ec = EcDecode(file, false);
            const EcField& f = ec[static_cast<size_t>(msg - 1)];
            auto got = ReadFloats(dat);
            ASSERT_EQ(got.size(), f.values.size());
            size_t bad = 0;
            for (size_t k = 0; k < f.values.size(); ++k) {
                float want = static_cast<float>(msg == 1 ? ToF(f.values[k]) : f.values[k]);
                if (got[OutputIndex(f, k)] != want) ++bad;
            }
            EXPECT_EQ(bad, 0u);
        }
    }
}

TEST(DegribCli, BitmapCellsHoldThePrintedMissingValue) {
    for (const char* grid : {"latlon", "lambert", "gfs1"}) {
        SCOPED_TRACE(grid);
        std::string file = GridFixture(grid, true);
        std::string meta = DegribScratch() + "bm.txt", dat = DegribScratch() + "bm.dat";
        ASSERT_EQ(Degrib({file, "-C", "-msg", "2", "-Met", "-out", meta}).exitCode, 0);
        ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", DegribScratch() + "bm.ind", "-msg", "2"}).exitCode, 0);
        MetaFile m = ReadMeta(meta);
        EXPECT_EQ(m.Get(" Missing value management "), " 1 (Primary missing value included with data)");
        std::string mv = m.Get(" Primary missing value ");
        ASSERT_NE(mv, "<absent>");
        // HGT at 500 mb reaches past 9999 gpm nowhere, so 9999 stays the missing value.
        EXPECT_EQ(mv, " 9999.000000");
        float missing = std::stof(mv);
        auto ec = EcDecode(file, false);
        const EcField& f = ec[1];
        ASSERT_GT(f.numberOfMissing, 0);
        EXPECT_EQ(m.Get(" Detected number of Missing "), " " + std::to_string(f.numberOfMissing));
        auto got = ReadFloats(dat);
        ASSERT_EQ(got.size(), f.values.size());
        size_t bad = 0;
        long missingCells = 0;
        for (size_t k = 0; k < f.values.size(); ++k) {
            float g = got[OutputIndex(f, k)];
            if (f.values[k] == kEcMissing) {
                ++missingCells;
                if (g != missing) ++bad;
            } else if (g != static_cast<float>(f.values[k])) {
                ++bad;
            }
        }
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(missingCells, f.numberOfMissing);
    }
}

TEST(DegribCli, AllMessagesAppendEveryFieldAndOneMessageWritesItsFirstField) {
    std::string file = RunFixture();
    auto ec = EcDecode(file, false);
    const size_t n = ec[0].values.size();
    std::string dat = DegribScratch() + "all.dat", ind = DegribScratch() + "all.ind";
    ASSERT_EQ(Degrib({file, "-Data", "", "-out", dat, "-Index", ind, "-msg", "0"}).exitCode, 0);
    auto all = ReadFloats(dat);
    ASSERT_EQ(all.size(), n * 10);
    EXPECT_TRUE(std::filesystem::exists(ind));
    // Field 5 of the file is V of message 4; U precedes it.
    for (size_t fieldIdx : {3u, 4u}) {
        const EcField& f = ec[fieldIdx];
        for (size_t k = 0; k < n; k += 97)
            ASSERT_EQ(all[fieldIdx * n + OutputIndex(f, k)], static_cast<float>(f.values[k])) << fieldIdx;
    }
    ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", ind, "-msg", "4"}).exitCode, 0);
    auto one = ReadFloats(dat);
    ASSERT_EQ(one.size(), n);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + static_cast<long>(3 * n)));
    // "N.M" picks field M (from 0) of message N: V of the pair.
    ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", ind, "-msg", "4.1"}).exitCode, 0);
    auto v = ReadFloats(dat);
    ASSERT_EQ(v.size(), n);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), all.begin() + static_cast<long>(4 * n)));
    // Past the end: an error and no file.
    ToolResult past = Degrib({file, "-Data", "-out", dat, "-Index", ind, "-msg", "9"});
    EXPECT_NE(past.output.find("ERROR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dat));
}

// Lattice probe over every cell of a small grid, and the cells just outside it.
TEST(DegribCli, ProbePositionsMatchEcCodesGeometry) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE(c.grid);
        std::string file = GridFixture(c.grid);
        auto ec = EcDecode(file, true);
        const EcField& f = ec[0];
        std::string pf = DegribScratch() + "pf.dat", prb = DegribScratch() + "probe.prb";
        std::string points;
        for (long y = 0; y <= f.ny; ++y)
            for (long x = 0; x <= f.nx; ++x) points += std::to_string(y * 1000 + x) + "," + std::to_string(y) + ".7," +
                                                       std::to_string(x) + ".2\r\n";
        WriteAll(pf, points);
        ToolResult r = Degrib({file, "-out", prb, "-P", "-pntFile", pf, "-Interp", "bilinear", "-nLabel", "-cells",
                               "true", "-pntStyle", "1"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        auto lines = CrlfLines(ReadAll(prb));
        const size_t perField = static_cast<size_t>((f.ny + 1) * (f.nx + 1));
        ASSERT_EQ(lines.size(), 1 + 2 * perField);  // two fields in the file
        EXPECT_EQ(lines[0], "Location, Element[Unit], refTime, validTime, Value");
        EXPECT_TRUE(lines[1].ends_with(", TMP[F], 201404011200, 201404011800, 9999.000")) << lines[1];
        EXPECT_NE(lines[1 + perField].find(", HGT[gpm], "), std::string::npos);
        double worst = 0;
        for (size_t i = 1; i <= perField; ++i) {
            auto fields = Split(lines[i], ',');
            ASSERT_EQ(fields.size(), 8u) << lines[i];
            long x = std::lround(std::stod(fields[0].substr(1))), y = std::lround(std::stod(fields[1]));
            double lat = std::stod(fields[2]);
            std::string lonText = fields[3];
            lonText.back() = '0';  // as the viewer does with the closing parenthesis
            double lon = std::stod(lonText);
            if (x < 1 || y < 1) {
                EXPECT_NE(fields[7].find("9999.000"), std::string::npos) << lines[i];
                continue;
            }
            // Scan order index of cell (x, y).
            size_t row = static_cast<size_t>(y - 1);
            if (!(f.scanMode & 64)) row = static_cast<size_t>(f.ny) - 1 - row;
            size_t k = row * static_cast<size_t>(f.nx) + static_cast<size_t>(x - 1);
            double dLat = std::fabs(lat - f.lats[k]);
            double dLon = std::fabs(NormLon(lon - f.lons[k]));
            worst = std::max({worst, dLat, dLon});
            char value[32];
            std::snprintf(value, sizeof value, " %.3f", std::floor(ToF(f.values[k]) * 1000 + 0.5) / 1000);
            EXPECT_EQ(fields[7], value) << lines[i];
        }
        // The probe prints 6 decimals, rounded half-up: at most 5e-7 off.
        EXPECT_LE(worst, 1e-6);
    }
}

TEST(DegribCli, SingleCellProbePrintsTheFieldsTheViewerSplits) {
    std::string file = GridFixture("lambert");
    ToolResult r = Degrib({file, "-P", "-pnt", "1,1", "-Interp", "bilinear", "-nLabel", "-cells", "true", "-pntStyle", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto fields = Split(r.output, ',');
    ASSERT_GE(fields.size(), 8u);
    EXPECT_DOUBLE_EQ(std::stod(fields[6]), 21.138123);
    std::string lon = fields[7];
    lon.back() = '0';
    EXPECT_NEAR(std::stod(lon), 237.280472 - 360, 1e-6);
    EXPECT_EQ(CrlfLines(r.output).size(), 3u);  // header and one line per field of the file
}

TEST(DegribCli, ProbeWithoutNLabelPrintsThePointFileLabels) {
    std::string file = GridFixture("lambert");
    std::string pf = DegribScratch() + "labels.dat";
    WriteAll(pf, "# comment line\r\nsite A,2,3\r\n4,5\r\n");
    ToolResult r = Degrib({file, "-P", "-pntFile", pf, "-cells", "true", "-pntStyle", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto lines = CrlfLines(r.output);
    ASSERT_EQ(lines.size(), 5u);  // header, two points for each of the two fields
    EXPECT_EQ(lines[1].rfind("site A, TMP[F], 201404011200, 201404011800, ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("(4,5), TMP[F], ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("site A, HGT[gpm], ", 0), 0u) << lines[3];
}

TEST(DegribCli, OptionsMayComeInAnyOrderAndOutputNamesTakeTheCommandsExtension) {
    std::string file = GridFixture("polar");
    std::string a = DegribScratch() + "order_a.dat", b = DegribScratch() + "order_b.dat";
    ASSERT_EQ(Degrib({file, "-C", "-msg", "1", "-out", a}).exitCode, 0);
    ASSERT_EQ(Degrib({"-out", b, "-msg", "1", "-C", file}).exitCode, 0);
    // -C writes the metadata: the last three characters of the name become "txt".
    EXPECT_FALSE(std::filesystem::exists(a));
    std::string ta = ReadAll(DegribScratch() + "order_a.txt"), tb = ReadAll(DegribScratch() + "order_b.txt");
    EXPECT_FALSE(ta.empty());
    EXPECT_EQ(ta, tb);
}

TEST(DegribCli, MetricUnitsKeepTheGribUnit) {
    std::string file = GridFixture("latlon");
    std::string meta = DegribScratch() + "metric.txt", dat = DegribScratch() + "metric.dat";
    ASSERT_EQ(Degrib({file, "-C", "-msg", "1", "-Unit", "m", "-out", meta}).exitCode, 0);
    EXPECT_EQ(ReadMeta(meta).Get(" Output grid, (COMPUTED) english unit is "), " [K]");
    ASSERT_EQ(Degrib({file, "-Data", "-Unit", "m", "-out", dat, "-Index", DegribScratch() + "m.ind", "-msg", "1"}).exitCode, 0);
    auto ec = EcDecode(file, false, 1);
    auto got = ReadFloats(dat);
    ASSERT_EQ(got.size(), ec[0].values.size());
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[OutputIndex(ec[0], k)], static_cast<float>(ec[0].values[k]));
}

TEST(DegribCli, LeadingBytesBeforeGribAreSkippedAndOffsetsPointAtGrib) {
    std::string file = GridFixture("mercator");
    std::string header = "TTAA00 KWBC 011200\r\r\n";
    std::string wmo = DegribScratch() + "wmo.bin";
    WriteAll(wmo, header + ReadAll(file));
    ToolResult r = Degrib({wmo, "-I"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto lines = CrlfLines(r.output);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Split(lines[1], ',')[1], " " + std::to_string(header.size()));
    std::string d1 = DegribScratch() + "wmo1.dat", d2 = DegribScratch() + "wmo2.dat";
    ASSERT_EQ(Degrib({wmo, "-Data", "-out", d1, "-Index", DegribScratch() + "w.ind", "-msg", "0"}).exitCode, 0);
    ASSERT_EQ(Degrib({file, "-Data", "-out", d2, "-Index", DegribScratch() + "w.ind", "-msg", "0"}).exitCode, 0);
    EXPECT_EQ(ReadAll(d1), ReadAll(d2));
}

TEST(DegribCli, PackingsDecodeToEcCodesValues) {
    for (const char* packing : {"simple", "complex", "jpeg", "png"}) {
        SCOPED_TRACE(packing);
        std::string file = MakeFixture(std::string("pack_") + packing + ".grib2",
                                       {"--grid", "latlon", "--field", std::string("HGT:500mb:") + packing});
        std::string dat = DegribScratch() + "pack.dat";
        ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", DegribScratch() + "p.ind", "-msg", "1"}).exitCode, 0);
        auto ec = EcDecode(file, false);
        auto got = ReadFloats(dat);
        ASSERT_EQ(got.size(), ec[0].values.size());
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(got[OutputIndex(ec[0], k)], static_cast<float>(ec[0].values[k])) << k;
        std::string meta = DegribScratch() + "pack.txt";
        ASSERT_EQ(Degrib({file, "-C", "-msg", "1", "-out", meta}).exitCode, 0);
        std::string p = ReadMeta(meta).Get(" Packing that was used ");
        const char* code = std::string(packing) == "simple" ? " 0 (" : std::string(packing) == "complex" ? " 3 ("
                           : std::string(packing) == "jpeg" ? " 40 (" : " 41 (";
        EXPECT_EQ(p.rfind(code, 0), 0u) << p;
    }
}

// What the viewer's validation sees: "ERROR" rejects a file unless "GribLen" is present too.
TEST(DegribCli, DamagedFilesGiveAClearErrorWithoutCrashing) {
    std::string good = ReadAll(GridFixture("latlon"));
    struct Case {
        const char* name;
        std::string bytes;
        bool gribLen;
    } cases[] = {
        {"empty", "", false},
        {"tiny", "GRI", false},
        {"text", std::string(4000, 'x') + "\nnot a GRIB file\n", false},
        {"truncated", good.substr(0, good.size() / 4), true},
        {"directory", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = DegribScratch() + c.name + ".grib2";
        if (std::string(c.name) == "directory")
            std::filesystem::create_directories(path);
        else
            WriteAll(path, c.bytes);
        ToolResult v = Degrib({path, "-C", "-msg", "1", "-out", DegribScratch() + "temp.dat"});
        EXPECT_FALSE(v.timedOut);
        EXPECT_GE(v.exitCode, 1) << v.output;
        EXPECT_NE(v.output.find("ERROR"), std::string::npos) << v.output;
        EXPECT_EQ(v.output.find("GribLen") != std::string::npos, c.gribLen) << v.output;
        EXPECT_EQ(v.output.find("Un-supported Map Projection"), std::string::npos);
        // A grid file from an earlier run must not survive a failed one.
        WriteAll(DegribScratch() + "x.dat", "stale");
        for (auto args : {std::vector<std::string>{path, "-I"},
                          std::vector<std::string>{path, "-Data", "-out", DegribScratch() + "x.dat", "-Index",
                                                   DegribScratch() + "x.ind", "-msg", "0"},
                          std::vector<std::string>{path, "-P", "-pnt", "1,1", "-cells", "true"}}) {
            ToolResult r = Degrib(args);
            EXPECT_GE(r.exitCode, 1) << r.output;  // an exit code, not a signal
            EXPECT_NE(r.output.find("ERROR"), std::string::npos) << r.output;
        }
        EXPECT_FALSE(std::filesystem::exists(DegribScratch() + "x.dat"));
        EXPECT_FALSE(std::filesystem::exists(DegribScratch() + "x.dat.part"));
    }
}

TEST(DegribCli, CutOffLastMessageIsReportedAndTheCompleteOnesStillConvert) {
    std::string good = ReadAll(GridFixture("latlon"));
    auto ec = EcDecode(GridFixture("latlon"), false);
    ASSERT_EQ(ec.size(), 2u);
    std::string path = DegribScratch() + "cut.grib2";
    WriteAll(path, good.substr(0, good.size() - 10));
    ToolResult v = Degrib({path, "-C", "-msg", "1", "-out", DegribScratch() + "cut.txt"});
    EXPECT_EQ(v.exitCode, 0) << v.output;
    EXPECT_EQ(v.output, "");
    std::string dat = DegribScratch() + "cut.dat";
    // Every field was asked for and one is cut off: an error, and no grid file to misread.
    ToolResult d = Degrib({path, "-Data", "-out", dat, "-Index", DegribScratch() + "cut.ind", "-msg", "0"});
    EXPECT_NE(d.output.find("GribLen"), std::string::npos) << d.output;
    EXPECT_FALSE(std::filesystem::exists(dat));
    // The complete first message alone converts.
    ToolResult one = Degrib({path, "-Data", "-out", dat, "-Index", DegribScratch() + "cut.ind", "-msg", "1"});
    EXPECT_EQ(one.exitCode, 0) << one.output;
    EXPECT_EQ(ReadFloats(dat).size(), ec[0].values.size());
    ToolResult inv = Degrib({path, "-I"});
    EXPECT_EQ(inv.exitCode, 0);
    EXPECT_NE(inv.output.find("Ran out of file"), std::string::npos);
    EXPECT_NE(inv.output.find("\r\n1.0, 0, 2, TMP="), std::string::npos) << inv.output;
}

// Offset of section `number` in the first message of a GRIB2 file.
size_t SectionOffset(const std::string& bytes, int number) {
    size_t pos = 16;
    while (pos + 5 <= bytes.size() && bytes.compare(pos, 4, "7777") != 0) {
        if (static_cast<unsigned char>(bytes[pos + 4]) == number) return pos;
        pos += (static_cast<size_t>(static_cast<unsigned char>(bytes[pos])) << 24) |
               (static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 16) |
               (static_cast<size_t>(static_cast<unsigned char>(bytes[pos + 2])) << 8) |
               static_cast<unsigned char>(bytes[pos + 3]);
    }
    return 0;
}

// Damaged packing or time parameters make the library run nearly forever or exhaust memory: refused.
TEST(DegribCli, DamagedParametersAreRefusedQuickly) {
    std::string good = ReadAll(GridFixture("gfs1"));
    struct {
        const char* name;
        int section;
        size_t octet;  // 1-based octet of the section
        unsigned char value;
    } cases[] = {
        {"packed values", 5, 6, 0x7f},   // numberOfValues far beyond the grid
        {"bits per value", 5, 20, 153},  // bitsPerValue
        {"decimal scale", 5, 18, 0x8c},  // decimalScaleFactor about -3000
        {"time unit", 4, 18, 194},       // indicatorOfUnitOfTimeRange: the library loops on it
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t at = SectionOffset(good, c.section);
        ASSERT_GT(at, 0u);
        std::string bad = good;
        bad[at + c.octet - 1] = static_cast<char>(c.value);
        std::string path = DegribScratch() + "damaged.grib2";
        WriteAll(path, bad);
        std::vector<std::vector<std::string>> runs{{path, "-C", "-msg", "1", "-out", DegribScratch() + "d.txt"}};
        if (c.section == 4) runs.push_back({path, "-I"});  // the listing reads no packed values
        for (const auto& args : runs) {
            ToolResult r = RunTool(DegribExePath(), args, 20000);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.output.find("ERROR"), std::string::npos) << r.output;
        }
    }
}


// Fields whose values are not finite numbers, or whose times cannot exist, are damaged: the
// metadata and grid commands end with an ERROR line and write no grid.
TEST(DegribCli, ImpossibleValuesAndTimesAreDamage) {
    std::string good = ReadAll(GridFixture("gfs1"));
    struct {
        const char* name;
        int section;
        size_t octet;  // 1-based octet of the section
        std::string bytes;
        const char* error;
    } cases[] = {
        // (ecCodes reads an infinite or NaN reference value as 0, so damage shows as overflow.)
        {"values beyond float32", 5, 12, std::string("\x7f\x7f\xff\xff", 4) + "\x00\x40", "not finite"},
        {"values below -float32", 5, 12, std::string("\xff\x7f\xff\xff", 4) + "\x00\x40", "not finite"},
        {"month 74", 1, 15, "\x4a", "impossible time"},
        {"day 0", 1, 16, std::string("\x00", 1), "impossible time"},
        {"hour 25", 1, 17, "\x19", "impossible time"},
        {"a forecast of 2^31 hours", 4, 19, std::string("\x7f\xff\xff\xff", 4), "Damaged product definition"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t at = SectionOffset(good, c.section);
        ASSERT_GT(at, 0u);
        std::string bad = good;
        bad.replace(at + c.octet - 1, c.bytes.size(), c.bytes);
        const std::string path = DegribScratch() + "impossible.grib2";
        WriteAll(path, bad);
        const std::string dat = DegribScratch() + "impossible.dat";
        for (const auto& args : {std::vector<std::string>{path, "-C", "-msg", "1", "-Met", "-out", DegribScratch() + "impossible.txt"},
                                 std::vector<std::string>{path, "-Data", "-out", dat, "-Index", DegribScratch() + "impossible.ind", "-msg", "1"}}) {
            ToolResult r = RunTool(DegribExePath(), args, 20000);
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
        }
        EXPECT_FALSE(std::filesystem::exists(dat));
    }
    // The undamaged file converts (the cases above damage nothing else).
    const std::string path = DegribScratch() + "possible.grib2";
    WriteAll(path, good);
    EXPECT_EQ(Degrib({path, "-C", "-msg", "1", "-Met", "-out", DegribScratch() + "possible.txt"}).exitCode, 0);
}

// Random byte damage (a fixed sequence): every run ends with success or an ERROR, never a crash.
TEST(DegribCli, RandomlyDamagedMessagesNeverCrashTheDecoder) {
    std::string good = ReadAll(MakeFixture("fuzz.grib2", {"--grid", "lambert", "--field", "TMP:2m:complex", "--uv",
                                                          "10m", "--bitmap"}));
    unsigned long long state = 20140401;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>(state >> 33);
    };
    std::string path = DegribScratch() + "fuzz_case.grib2";
    for (int i = 0; i < 30; ++i) {
        std::string bad = good;
        int edits = 1 + static_cast<int>(next() % 6);
        for (int e = 0; e < edits; ++e) bad[next() % std::min<size_t>(bad.size(), 400)] = static_cast<char>(next() & 0xff);
        WriteAll(path, bad);
        ToolResult r = RunTool(DegribExePath(), {path, "-C", "-msg", "1", "-out", DegribScratch() + "f.txt"}, 30000);
        ASSERT_FALSE(r.timedOut) << "case " << i;
        ASSERT_TRUE(r.exitCode == 0 || (r.exitCode == 1 && r.output.find("ERROR") != std::string::npos))
            << "case " << i << " exit " << r.exitCode << ": " << r.output;
    }
}

TEST(DegribCli, GridsWithoutAPlacementReportUnsupportedProjection) {
    for (const char* sample : {"rotated_ll_sfc_grib2.tmpl", "regular_gg_sfc_grib2.tmpl", "reduced_gg_sfc_grib2.tmpl",
                               "reduced_ll_sfc_grib2.tmpl", "rotated_ll_sfc_grib1.tmpl", "regular_gg_sfc_grib1.tmpl"}) {
        SCOPED_TRACE(sample);
        std::string src = std::string("/usr/share/eccodes/samples/") + sample;
        if (!std::filesystem::exists(src)) GTEST_SKIP() << "ecCodes samples not installed";
        std::string path = DegribScratch() + sample;
        WriteAll(path, ReadAll(src));
        ToolResult r = Degrib({path, "-C", "-msg", "1", "-out", DegribScratch() + "temp.dat"});
        EXPECT_NE(r.output.find("Un-supported Map Projection"), std::string::npos) << r.output;
        // The inventory still lists it.
        ToolResult inv = Degrib({path, "-I"});
        EXPECT_EQ(inv.exitCode, 0) << inv.output;
        EXPECT_EQ(CrlfLines(inv.output).size(), 2u) << inv.output;
    }
}

TEST(FixtureMaker, IdxListsEveryFieldInNomadsForm) {
    std::string file = RunFixture();
    std::string idx = DegribScratch() + "run.idx";
    ToolResult r = RunTool(FixtureMakerPath(), {"--idx", file, "-o", idx});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto lines = Split(ReadAll(idx), '\n');
    ASSERT_EQ(lines.size(), 11u);  // ten fields and the empty text after the last newline
    EXPECT_EQ(lines[0], "1:0:d=2014040112:TMP:2 m above ground:6 hour fcst:");
    std::string bytes = ReadAll(file);
    const std::vector<std::string> expected = {
        "1:", "2:", "3:", "4.1:", "4.2:", "5:", "6:", "7:", "8.1:", "8.2:"};
    for (size_t i = 0; i < 10; ++i) {
        auto f = Split(lines[i], ':');
        ASSERT_EQ(f.size(), 7u) << lines[i];
        EXPECT_EQ(f[0] + ":", expected[i]);
        size_t offset = std::stoul(f[1]);
        EXPECT_EQ(bytes.substr(offset, 4), "GRIB") << lines[i];
    }
    EXPECT_EQ(lines[1].substr(lines[1].find(":d=")), ":d=2014040112:HGT:500 mb:6 hour fcst:");
    EXPECT_EQ(lines[2].substr(lines[2].find(":d=")), ":d=2014040112:APCP:surface:0-6 hour acc fcst:");
    EXPECT_EQ(Split(lines[3], ':')[1], Split(lines[4], ':')[1]);
    EXPECT_EQ(lines[9].substr(lines[9].find(":d=")), ":d=2014040112:VGRD:10 m above ground:12 hour fcst:");
}

TEST(FixtureMaker, MakesTheModelGridsAndCustomLatLonGrids) {
    struct {
        const char* grid;
        long nx, ny;
        double lat1, lon1, lastLat, lastLon;
    } cases[] = {
        {"gfs025", 1440, 721, 90, 0, -90, 359.75},
        {"hrrr", 1799, 1059, 21.138123, 237.280472, 47.842195, 299.082807},
        {"latlon:10,5,50,350,2.5", 10, 5, 50, 350, 40, 12.5},
        {"latlon:8,6,-10,100,0.5,64", 8, 6, -10, 100, -7.5, 103.5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.grid);
        std::string name = std::string("full_") + c.grid + ".grib2";
        std::replace(name.begin(), name.end(), ':', '_');
        std::string file = MakeFixture(name, {"--grid", c.grid});
        auto ec = EcDecode(file, true);
        ASSERT_EQ(ec.size(), 1u);
        EXPECT_EQ(ec[0].nx, c.nx);
        EXPECT_EQ(ec[0].ny, c.ny);
        EXPECT_NEAR(ec[0].lats.front(), c.lat1, 1e-6);
        EXPECT_NEAR(NormLon(ec[0].lons.front() - c.lon1), 0, 1e-6);
        EXPECT_NEAR(ec[0].lats.back(), c.lastLat, 1e-3);
        EXPECT_NEAR(NormLon(ec[0].lons.back() - c.lastLon), 0, 1e-3);
    }
}

// --value replaces a field's analytic values by a form of the point's position; fields without
// one keep theirs, and a form that does not read is refused.
TEST(FixtureMaker, ValueFormsReplaceTheAnalyticField) {
    const std::string file = MakeFixture("forms.grib2", {"--grid", "latlon:8,6,-10,100,0.5,64", "--field", "TMP:850mb",
                                                         "--field", "RH:850mb", "--field", "REFC:eatm", "--field", "HGT:500mb",
                                                         "--field", "TMP:2m",
                                                         "--value", "TMP:850mb=lon:2,-10", "--value", "RH:850mb=lat:-3,5",
                                                         "--value", "REFC:eatm=box:-9,-8,101,102.5,40",
                                                         "--value", "HGT:500mb=const:5640"});
    auto ec = EcDecode(file, true);
    ASSERT_EQ(ec.size(), 5u);
    struct {
        const char* what;
        std::function<double(double lat, double lon)> want;
    } forms[] = {
        {"lon", [](double, double lon) { return 2 * lon - 10; }},
        {"lat", [](double lat, double) { return -3 * lat + 5; }},
        {"box", [](double lat, double lon) { return lat >= -9 && lat <= -8 && lon >= 101 && lon <= 102.5 ? 40 : 0; }},
        {"const", [](double, double) { return 5640; }},
    };
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(forms[k].what);
        size_t inside = 0;
        for (size_t i = 0; i < ec[k].values.size(); ++i) {
            const double w = forms[k].want(ec[k].lats[i], ec[k].lons[i]);
            EXPECT_NEAR(ec[k].values[i], w, 0.01) << ec[k].lats[i] << "," << ec[k].lons[i];
            inside += w == 40;
        }
        if (k == 2) {
            EXPECT_EQ(inside, 3u * 4u);  // rows -9, -8.5, -8; columns 101 ... 102.5
        }
    }
    // The field without a form keeps its analytic values (not constant).
    EXPECT_NE(*std::min_element(ec[4].values.begin(), ec[4].values.end()),
              *std::max_element(ec[4].values.begin(), ec[4].values.end()));

    for (std::vector<std::string> bad : {std::vector<std::string>{"--value", "TMP:850mb=lon:2"},
                                         {"--value", "TMP:850mb=ring:1,2"},
                                         {"--value", "TMP:850mb=const:x"},
                                         {"--value", "TMP=const:1"}}) {
        std::vector<std::string> args = {"-o", DegribScratch() + "bad.grib2", "--grid", "latlon", "--field", "TMP:850mb"};
        args.insert(args.end(), bad.begin(), bad.end());
        ToolResult r = RunTool(FixtureMakerPath(), args);
        EXPECT_NE(r.exitCode, 0) << bad[1];
    }
}

}  // namespace
}  // namespace nimbrel::test
