// The driver against the real decoder tool on files made by the fixture maker, checked against
// what ecCodes itself reads from the same files.
#include <eccodes.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "common/files.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

// The values of the first field of a GRIB file, as ecCodes reads them (missing points as
// kMissing), with the latitude and longitude of every point (longitudes in -180 ... 180).
constexpr double kMissing = 1e30;
struct EcField {
    long nx = 0, ny = 0;
    std::vector<double> values, lats, lons;
};

EcField ReadWithEcCodes(const std::string& path) {
    EcField f;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return f;
    int err = 0;
    codes_handle* h = codes_handle_new_from_file(nullptr, in, PRODUCT_GRIB, &err);
    if (h) {
        codes_get_long(h, "Nx", &f.nx);
        codes_get_long(h, "Ny", &f.ny);
        codes_set_double(h, "missingValue", kMissing);
        size_t n = 0;
        codes_get_size(h, "values", &n);
        f.values.resize(n);
        codes_get_double_array(h, "values", f.values.data(), &n);
        codes_iterator* it = codes_grib_iterator_new(h, 0, &err);
        double lat, lon, v;
        while (it && codes_grib_iterator_next(it, &lat, &lon, &v)) {
            f.lats.push_back(lat);
            f.lons.push_back(lon > 180 ? lon - 360 : lon);
        }
        if (it) codes_grib_iterator_delete(it);
        codes_handle_delete(h);
    }
    std::fclose(in);
    return f;
}

double KelvinToF(double k) { return k * 9.0 / 5.0 - 459.67; }

// Indices of the first smallest and first largest valid value in ecCodes' order.
std::pair<size_t, size_t> Extremes(const EcField& ec) {
    size_t kMin = SIZE_MAX, kMax = SIZE_MAX;
    for (size_t k = 0; k < ec.values.size(); ++k) {
        if (ec.values[k] == kMissing) continue;
        if (kMin == SIZE_MAX || ec.values[k] < ec.values[kMin]) kMin = k;
        if (kMax == SIZE_MAX || ec.values[k] > ec.values[kMax]) kMax = k;
    }
    return {kMin, kMax};
}

class DegribIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = test::TestScratch("degrib-integration");
        std::string fm = test::BinDir() + "fixturemaker";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(fm)) return;
        gfs_ = dir_ + "gfs025.grib2";
        hrrr_ = dir_ + "hrrr.grib2";
        TRunResult r1, r2;
        RunCaptureOutput({fm, "-o", gfs_, "--grid", "gfs025", "--field", "TMP:2m"}, dir_, &r1);
        RunCaptureOutput({fm, "-o", hrrr_, "--grid", "hrrr", "--field", "TMP:2m", "--bitmap"}, dir_, &r2);
        ready_ = r1.Ok() && r2.Ok() && FileExists(gfs_) && FileExists(hrrr_);
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        paths_ = test::UseScratchPaths("degrib-integration-run");
        test::ResetAllLayers();
    }
    void TearDown() override { test::ResetAllLayers(); }

    // Metadata and the grid as the load pipeline gets them, into layer 0.
    void Decode(const std::string& file) {
        std::remove(GribMetaPath().c_str());
        ASSERT_TRUE(RunDosSynch(DegribMetaArgs(file, 0)));
        std::string text;
        ASSERT_TRUE(ReadFileText(GribMetaPath(), text));
        ParseGribMeta(GribMetas[0], text, 0);
        const TGribMeta& m = GribMetas[0];
        GribFills[0].latLon = m.equirectangular;
        GribFills[0].gRect = {m.lon1, m.lat1, m.lon2, m.lat2};
        RebuildFrames(0, {1.0});
        std::remove(GribDataPath().c_str());
        ASSERT_TRUE(RunDosSynch(DegribDataArgs(file, 0)));
        ASSERT_EQ(FileSize(GribDataPath()), int64_t(m.nx) * m.ny * 4);
        std::FILE* f = std::fopen(GribDataPath().c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_TRUE(ReadGrid(f, m, GribGrids[0][0]));
        std::fclose(f);
    }

    static std::string dir_, gfs_, hrrr_;
    static bool ready_;
    AppPaths paths_;
};
std::string DegribIntegrationTest::dir_, DegribIntegrationTest::gfs_, DegribIntegrationTest::hrrr_;
bool DegribIntegrationTest::ready_ = false;

TEST_F(DegribIntegrationTest, ValidationAndInventory) {
    EXPECT_TRUE(ValidateGribFile(gfs_));
    std::string junk = dir_ + "junk.grib2";
    WriteFileAtomic(junk, std::string(4000, 'x'));
    EXPECT_FALSE(ValidateGribFile(junk));
    EXPECT_EQ(GribFills[CurrentLayer].status.text, "Invalid GRIB file. Please contact developer");

    // Two messages, cut inside the second: usable, listed up to the cut, and the status says
    // where the file ends. Cut inside the first: refused with that reason.
    std::string bytes;
    ASSERT_TRUE(ReadFileText(gfs_, bytes));
    const std::string two = bytes + bytes;
    const std::string cut2 = dir_ + "cut2.grib2", cut1 = dir_ + "cut1.grib2";
    WriteFileAtomic(cut2, two.substr(0, bytes.size() + bytes.size() / 2));
    WriteFileAtomic(cut1, bytes.substr(0, bytes.size() / 2));
    EXPECT_TRUE(ValidateGribFile(cut2));
    EXPECT_EQ(GribFills[CurrentLayer].status.text, "The file ends inside message 2: only its first 1 message can be read.");
    EXPECT_EQ(ListGribInventory(cut2).size(), 1u);
    EXPECT_FALSE(ValidateGribFile(cut1));
    EXPECT_EQ(GribFills[CurrentLayer].status.kind, TStatusKind::Error);
    EXPECT_EQ(GribFills[CurrentLayer].status.text,
              "The file ends inside message 1: it is cut short and holds no complete GRIB message.");

    TExplodeArray inv = ListGribInventory(hrrr_);  // above 2 MB: through the cache
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0], "2-HTGL: Temperature [K]| 0.00|0|04/01/2014 12:00|04/01/2014 12:00");
    EXPECT_TRUE(FileExists(InventoryCachePath(hrrr_)));
}

TEST_F(DegribIntegrationTest, Gfs025MatchesEcCodes) {
    Decode(gfs_);
    const TGribMeta& m = GribMetas[0];
    EXPECT_EQ(m.nx, 1440);
    EXPECT_EQ(m.ny, 721);
    EXPECT_TRUE(m.equirectangular);
    EXPECT_TRUE(m.splitFlag);
    EXPECT_EQ(m.lon1, -180);
    EXPECT_EQ(m.lon2, 180);
    EXPECT_EQ(m.lat1, 90);
    EXPECT_EQ(m.lat2, -90);
    EXPECT_FALSE(m.jNegative);
    EXPECT_EQ(m.dUnit, " [F]");

    EcField ec = ReadWithEcCodes(gfs_);
    ASSERT_EQ(ec.values.size(), size_t(1440 * 721));
    const TGRIBDataField& g = GribGrids[0][0];
    // Row 0 is the north row; column 0 is 180 W (the file's column 720).
    for (int r = 0; r < 721; r += 37)
        for (int c = 0; c < 1440; c += 53) {
            int i = (c + 720) % 1440;
            ASSERT_NEAR(g[r][c], KelvinToF(ec.values[size_t(r) * 1440 + i]), 2e-3) << r << "," << c;
            ASSERT_NEAR(std::remainder(-180 + c * 0.25 - ec.lons[size_t(r) * 1440 + i], 360), 0, 1e-9);
        }

    FrameStatistics(0, 0);
    const TGribFrame& f = GribFills[0].frames[0];
    auto [kMin, kMax] = Extremes(ec);
    EXPECT_NEAR(f.fMin, KelvinToF(ec.values[kMin]), 2e-3);
    EXPECT_NEAR(f.fMax, KelvinToF(ec.values[kMax]), 2e-3);
    // The extremes' positions are points where ecCodes has those values.
    auto valueAt = [&](const TFloatPoint& p) {
        int j = int(std::lround((90 - p.Y) / 0.25));
        int i = int(std::lround((p.X < 0 ? p.X + 360 : p.X) / 0.25)) % 1440;
        return ec.values[size_t(j) * 1440 + size_t(i)];
    };
    EXPECT_NEAR(valueAt(f.minPt), ec.values[kMin], 1e-6);
    EXPECT_NEAR(valueAt(f.maxPt), ec.values[kMax], 1e-6);
    EXPECT_EQ(f.minPt.Z, 1);
}

TEST_F(DegribIntegrationTest, HrrrLambertMatchesEcCodes) {
    Decode(hrrr_);
    const TGribMeta& m = GribMetas[0];
    EXPECT_EQ(m.nx, 1799);
    EXPECT_EQ(m.ny, 1059);
    EXPECT_FALSE(m.equirectangular);
    EXPECT_TRUE(m.dxyExact);
    EXPECT_DOUBLE_EQ(m.dx, 3000);
    EXPECT_TRUE(m.hZeroVal);
    EXPECT_FALSE(m.jNegative);
    EXPECT_NEAR(m.lat1, 21.138123, 1e-9);

    EcField ec = ReadWithEcCodes(hrrr_);
    ASSERT_EQ(ec.values.size(), size_t(1799 * 1059));
    const TGRIBDataField& g = GribGrids[0][0];
    size_t missing = 0;
    for (size_t k = 0; k < ec.values.size(); ++k) {
        float v = g.Data()[k];  // scan 64: the file's order is the grid's order
        if (ec.values[k] == kMissing) {
            ASSERT_TRUE(IsMissing(m, v)) << k;
            ++missing;
        } else {
            ASSERT_NEAR(v, KelvinToF(ec.values[k]), 2e-3) << k;
        }
    }
    EXPECT_GT(missing, 0u);

    // Statistics skip the missing cells; the extremes are placed by the decoder's cell probe.
    FrameStatistics(0, 0, hrrr_);
    const TGribFrame& f = GribFills[0].frames[0];
    auto [kMin, kMax] = Extremes(ec);
    EXPECT_NEAR(f.fMin, KelvinToF(ec.values[kMin]), 2e-3);
    EXPECT_NEAR(f.fMax, KelvinToF(ec.values[kMax]), 2e-3);
    // Where ties exist, the first cell in row order wins on both sides.
    EXPECT_NEAR(f.minPt.Y, ec.lats[kMin], 1e-4);
    EXPECT_NEAR(f.minPt.X, ec.lons[kMin], 1e-4);
    EXPECT_NEAR(f.maxPt.Y, ec.lats[kMax], 1e-4);
    EXPECT_NEAR(f.maxPt.X, ec.lons[kMax], 1e-4);

    auto p = ProbeCell(hrrr_, 0, 0);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->Y, 21.138123, 1e-6);
    EXPECT_NEAR(p->X, 237.280472 - 360, 1e-6);
}

}  // namespace
}  // namespace nimbrel
