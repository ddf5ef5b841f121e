// County roads: the state and county lists, the download resumed after a stall into a part file
// that becomes the zip only when whole, unpacking and the list of loaded counties.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/shapefile_maker.h"
#include "geo/shapefiles.h"
#include "loopback_server.h"
#include "settings/tiger_roads.h"
#include "test_support.h"
#include "zip_maker.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

const char* kFips[] = {
    "Virginia,Fairfax County,51,059",
    "Virginia,Accomack County,51,001",
    "West Virginia,Kanawha County,54,039",
    "Virginia",
    "Virginia,Broken",
    "Kansas,Allen County,20,001",
};

class TigerRoads : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::ScratchDir("tiger_roads");
        SetPaths(ComputePaths(root_ + "program/", root_ + "user/", root_ + "all/"));
        fs::create_directories(DataDir());
        fips_ = root_ + "fipscodes.dat";
        ASSERT_TRUE(WriteLinesAtomic(fips_, std::vector<std::string>(std::begin(kFips), std::end(kFips))));
        ShapefileLayers().Clear();
        SetUiDispatcher(&ui_);
    }
    void TearDown() override {
        StopShapefileLoader();
        ui_.RunPending();
        SetUiDispatcher(nullptr);
    }
    // A county zip served below the TIGER road folder; returns its bytes.
    std::string ServeCountyZip(const std::string& served, const std::string& stem) {
        const std::string shp = root_ + "make/" + stem + ".shp";
        test::WriteShapefile(shp, {{{{-77, 38}, {-77.1, 38.1}}, "Main St", "S1400"}}, true, SHPT_ARC);
        std::vector<test::ZipEntrySpec> entries = test::ShapefileZipEntries(shp, stem);
        // Padding that does not compress, so that a stall can cut the transfer in the middle.
        std::string noise(200000, '\0');
        uint32_t x = 12345;
        for (char& ch : noise) {
            x = x * 1103515245u + 12345u;
            ch = char(x >> 16);
        }
        entries.push_back({stem + ".txt", noise});
        const std::string zip = served + kTigerRoadsDir + stem + ".zip";
        fs::create_directories(ExtractFileDir(zip));
        EXPECT_TRUE(test::MakeZip(zip, entries));
        std::string bytes;
        ReadFileText(zip, bytes);
        return bytes;
    }
    struct Outcome {
        bool done = false, ok = false;
        std::string error;
    };
    Outcome Fetch(const std::string& url, const std::string& path, int timeoutMs) {
        Outcome o;
        TTIGERRoadDownloader d(url, path, [&](bool ok, const std::string& e) {
            o.done = true;
            o.ok = ok;
            o.error = e;
        }, timeoutMs);
        ui_.RunUntil([&] { return o.done; }, std::chrono::milliseconds(10000));
        return o;
    }
    std::string root_, fips_;
    ManualDispatcher ui_;
};

}  // namespace

TEST_F(TigerRoads, StateAndCountyLists) {
    const auto& states = TigerStateList();
    ASSERT_EQ(states.size(), 52u);
    EXPECT_EQ(states[0], "US State...");
    EXPECT_TRUE(std::is_sorted(states.begin() + 1, states.end()));
    EXPECT_NE(std::find(states.begin(), states.end(), "District of Columbia"), states.end());
    EXPECT_EQ(TigerCounties(fips_, "Virginia"), (std::vector<std::string>{"Accomack County", "Broken", "Fairfax County"}));
    EXPECT_EQ(TigerCounties(fips_, "West Virginia"), std::vector<std::string>{"Kanawha County"});
    EXPECT_TRUE(TigerCounties(fips_, "US State...").empty());
    EXPECT_TRUE(TigerCounties(root_ + "missing.dat", "Virginia").empty());
    EXPECT_EQ(TigerRoadZipName(fips_, "Virginia", "Fairfax County"), "tl_2013_51059_roads.zip");
    EXPECT_EQ(TigerRoadZipName(fips_, "Virginia", "Broken"), "") << "a line needs four fields";
    EXPECT_EQ(TigerRoadZipName(fips_, "Kansas", "Fairfax County"), "");
}

TEST_F(TigerRoads, ResumedAfterAStallThenInstalledAndDeleted) {
    const std::string served = root_ + "served/";
    const std::string stem = "tl_2013_51059_roads";
    const std::string bytes = ServeCountyZip(served, stem);
    test::LoopbackServer server(served);
    ASSERT_TRUE(server.Start()) << server.Error();
    const std::string urlPath = std::string("/") + kTigerRoadsDir + stem + ".zip";
    const std::string zip = TigerFolder() + stem + ".zip";

    // 404 and a stall: no zip; the stalled bytes wait in the part file.
    ASSERT_TRUE(server.SetFault(urlPath, "404", "times=1"));
    Outcome o = Fetch(server.Url(urlPath), zip, 800);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find("404"), std::string::npos) << o.error;
    EXPECT_FALSE(FileExists(zip));
    EXPECT_LE(FileSize(zip + ".part"), 0) << "an error page is not kept as data";

    ASSERT_TRUE(server.SetFault(urlPath, "stall", "after=70000 seconds=5 times=1"));
    o = Fetch(server.Url(urlPath), zip, 600);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(FileExists(zip)) << "a partial download never takes the final name";
    EXPECT_EQ(FileSize(zip + ".part"), 70000);

    o = Fetch(server.Url(urlPath), zip, 2000);
    ASSERT_TRUE(o.ok) << o.error;
    std::string got;
    ReadFileText(zip, got);
    EXPECT_EQ(got, bytes);
    EXPECT_FALSE(FileExists(zip + ".part"));
    const auto gets = server.RequestsFor(urlPath, "GET");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back().range, "bytes=70000-") << "the third fetch continues the second";

    std::string why;
    const std::string shp = InstallTigerRoads(zip, &why);
    ASSERT_EQ(shp, TigerFolder() + stem + ".shp") << why;
    EXPECT_FALSE(FileExists(zip));
    ASSERT_TRUE(ui_.RunUntil([&] { return ShapefileLayers().Find(shp) && !ShapefileLoaderBusy(); },
                             std::chrono::milliseconds(5000)));
    EXPECT_EQ(TigerRoadList(), std::vector<std::string>{stem + ".shp"});

    DeleteTigerRoad(stem + ".shp");
    EXPECT_TRUE(TigerRoadList().empty());
    EXPECT_FALSE(FileExists(TigerFolder() + stem + ".dbf"));
    EXPECT_TRUE(ShapefileLayers().Find(shp)->shapes.empty());
}

TEST_F(TigerRoads, OverFtp) {
    const std::string served = root_ + "served/";
    const std::string stem = "tl_2013_51001_roads";
    const std::string bytes = ServeCountyZip(served, stem);
    test::LoopbackServer::Options opt;
    opt.ftp = true;
    test::LoopbackServer server(served, opt);
    if (!server.Start()) GTEST_SKIP() << "no FTP server: " << server.Error();
    const std::string zip = TigerFolder() + stem + ".zip";
    // Half of the file is there from an earlier attempt: the transfer continues after it.
    ForceDirectories(TigerFolder());
    ASSERT_TRUE(WriteFileAtomic(zip + ".part", bytes.substr(0, bytes.size() / 2)));
    Outcome o = Fetch(server.FtpUrl(std::string("/") + kTigerRoadsDir + stem + ".zip"), zip, 4000);
    ASSERT_TRUE(o.ok) << o.error;
    std::string got;
    ReadFileText(zip, got);
    EXPECT_EQ(got, bytes);
    const auto retr = server.RequestsFor(std::string("/") + kTigerRoadsDir + stem + ".zip", "FTP-RETR");
    ASSERT_EQ(retr.size(), 1u);
    EXPECT_EQ(retr[0].range, std::to_string(bytes.size() / 2));
}

TEST_F(TigerRoads, HostileCountyZipIsRefused) {
    ForceDirectories(TigerFolder());
    const std::string zip = TigerFolder() + "tl_2013_51059_roads.zip";
    ASSERT_TRUE(test::MakeZip(zip, {{"tl_2013_51059_roads.shp", "x"}, {"../../escape.txt", "evil"}}));
    std::string why;
    EXPECT_EQ(InstallTigerRoads(zip, &why), "");
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(FileExists(DataDir() + "escape.txt"));
    EXPECT_FALSE(FileExists(TigerFolder() + "tl_2013_51059_roads.shp"));
}
