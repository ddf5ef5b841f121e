// The placefile layer list: loads from files and from the loopback server, refresh, the radar
// query, resources under cache names, the start-up load, limits, freeing while loading and the
// view-mode conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/oledate.h"
#include "common/paths.h"
#include "common/strings.h"
#include "loopback_server.h"
#include "placefile_fixtures.h"
#include "placefiles/layers.h"
#include "render/render.h"
#include "settings/settings.h"

using namespace nimbrel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PlacefileLayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = test::PlacefileScratch("pf_layers");
        www_ = tmp_ + "www/";
        fs::create_directories(www_);
        fs::create_directories(tmp_ + "indices");
        // "bad line" has too few fields and is skipped, leaving two radars; the spaces after the
        // commas in KUEX are accepted.
        test::WriteText(tmp_ + "indices/placefileradars.dat", "KTLX,35.333,-97.278\nKUEX, 40.321, -98.442\nbad line\n");
        // The dispatcher is bound to the test thread, which runs UI work only when it calls
        // RunUntil or RunPending.
        dispatcher_.AdoptCurrentThread();
        SetUiDispatcher(&dispatcher_);
        SetPlacefileRenderer(&renderer_);
        ResetSettings();
        Settings.CurrentPlacefileRadar = "KTLX";
        PlacefileRadars().clear();
        PlacefileLocations().clear();
        // Layers and lists are global, so anything left by an earlier test is shut down first.
        ShutdownPlacefiles(nullptr);
    }
    void TearDown() override {
        // Loaders are shut down and their posted work drained before the renderer and dispatcher
        // they use are removed.
        ShutdownPlacefiles(nullptr);
        dispatcher_.RunPending();
        SetPlacefileRenderer(nullptr);
        SetUiDispatcher(nullptr);
    }
    // Runs the UI queue until the slot holds a finished layer that satisfies pred.
    TMapPlacefileLayer* WaitFor(int slot, const std::function<bool(TMapPlacefileLayer&)>& pred = {},
                                std::chrono::milliseconds timeout = 15000ms) {
        TMapPlacefileLayer* found = nullptr;
        dispatcher_.RunUntil(
            [&] {
                auto& s = PlacefileLayers();
                // A slot that is out of range, still loading or empty keeps the wait going. On
                // time-out the result is null.
                if (slot < 0 || size_t(slot) >= s.size() || s[size_t(slot)].Loading() || !s[size_t(slot)].layer) return false;
                TMapPlacefileLayer& l = *s[size_t(slot)].layer;
                // Downloading marks a layer whose resources are still being fetched, so it does
                // not count as finished.
                if (l.Downloading || (pred && !pred(l))) return false;
                found = &l;
                return true;
            },
            timeout);
        return found;
    }
    // Every file below the data folder lies in the cache or is the list file.
    void ExpectOnlyCacheFiles() {
        for (const auto& e : fs::recursive_directory_iterator(DataDir())) {
            if (!e.is_regular_file()) continue;
            const std::string p = e.path().string();
            // Any other file would have been written outside the placefile cache.
            EXPECT_TRUE(IsInPlacefileCache(p) || p == DataDir() + "placefiles.dat") << p;
        }
    }

    std::string tmp_, www_;
    ManualDispatcher dispatcher_;
    Renderer renderer_;
};

TEST_F(PlacefileLayersTest, RefreshShowsSuccessiveContentsWithRadarQueryAndUserAgent) {
    test::WriteText(www_ + "pf.txt", "RefreshSeconds: 1\nTitle: v1\nPlace: 35, -97, one\n");
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    const std::string url = srv.Url("/pf.txt");
    // Slot -1 asks for a new slot. The location is added to the list and saved to placefiles.dat
    // at once.
    const int slot = StartPlacefileLoad(url, -1);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(PlacefileLocations(), std::vector<std::string>{url});
    EXPECT_EQ(ReadLines(DataDir() + "placefiles.dat"), std::vector<std::string>{url});
    // A second start on a slot that is still loading is refused with -1.
    EXPECT_EQ(StartPlacefileLoad(url, slot), -1) << "a slot that is loading is not started twice";
    TMapPlacefileLayer* l = WaitFor(slot, [](TMapPlacefileLayer& x) { return x.Title == "v1"; });
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->Visible);
    EXPECT_TRUE(l->Renderable);
    EXPECT_TRUE(PlacefileParsed().load());
    EXPECT_EQ(PlacefileRefreshPeriod(*l), 1);
    l->Visible = false;  // a refresh keeps a hidden layer hidden
    for (const char* v : {"v2", "v3"}) {
        test::WriteText(www_ + "pf.txt", std::string("RefreshSeconds: 1\nTitle: ") + v + "\n");
        const std::string want = v;
        TMapPlacefileLayer* got = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // RefreshSeconds 1 lets each tick start a reload; the 50 ms pump lets its result be
        // installed.
        while (!got && std::chrono::steady_clock::now() < deadline) {
            EXPECT_TRUE(PlacefileRefreshTick(NowUtc())) << "the timer stays on while a layer refreshes";
            dispatcher_.RunUntil([] { return false; }, 50ms);
            auto& s = PlacefileLayers()[0];
            if (!s.Loading() && s.layer && s.layer->Title == want) got = s.layer.get();
        }
        ASSERT_TRUE(got) << "no refresh showed " << want;
        EXPECT_FALSE(got->Visible);
        // v2 and v3 have no Place line, so an empty command list shows the old one was dropped.
        EXPECT_TRUE(got->Commands.empty()) << "the new content replaces the old";
    }
    auto reqs = srv.RequestsFor("/pf.txt", "GET");
    ASSERT_GE(reqs.size(), 3u);
    for (const auto& r : reqs) {
        // The query carries the current radar's coordinates in FormatPlacefileCoordinate form and
        // the version. The default user agent is sent when the setting is unset.
        EXPECT_EQ(r.query, "lat=035.333&lon=-097.278&version=1.2");
        EXPECT_EQ(r.userAgent, "GRLevel3");
    }
    ExpectOnlyCacheFiles();
}

TEST_F(PlacefileLayersTest, UserAgentSettingAndQuerySeparator) {
    test::WriteText(www_ + "pf.php", "Title: q\n");
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    Settings.PlacefileUserAgent = "  Nimbrel Test 1.0 ";
    Settings.CurrentPlacefileRadar = "KUEX";
    // The URL already has a query, so the added fields follow an "&". The user-agent setting is
    // sent trimmed.
    const int slot = StartPlacefileLoad(srv.Url("/pf.php?user=a"), -1);
    ASSERT_TRUE(WaitFor(slot));
    auto reqs = srv.RequestsFor("/pf.php", "GET");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "user=a&lat=040.321&lon=-098.442&version=1.2");
    EXPECT_EQ(reqs[0].userAgent, "Nimbrel Test 1.0");
}

TEST_F(PlacefileLayersTest, QueryUrls) {
    struct Case {
        const char* radar;
        std::string url, expected;
    } cases[] = {
        {"KTLX", "http://h/pf.txt", "http://h/pf.txt?lat=035.333&lon=-097.278&version=1.2"},
        {"KTLX", "http://h/pf.php?a=1", "http://h/pf.php?a=1&lat=035.333&lon=-097.278&version=1.2"},
        {"KTLX", "https://h/pf.txt", "https://h/pf.txt?lat=035.333&lon=-097.278&version=1.2"},
        {"KXXX", "http://h/pf.txt", "http://h/pf.txt"},
        {"ktlx", "http://h/pf.txt", "http://h/pf.txt"},
    };
    // An unknown radar, or one in the wrong case, leaves the URL unchanged.
    for (const auto& c : cases) {
        Settings.CurrentPlacefileRadar = c.radar;
        EXPECT_EQ(PlacefileQueryURL(c.url), c.expected) << c.radar << " " << c.url;
    }
    EXPECT_EQ(PlacefileRadars().size(), 2u) << "lines without enough fields are skipped";
    struct Num {
        double v;
        const char* text;
    } nums[] = {{35.5, "035.500"}, {-97.25, "-097.250"}, {0, "000.000"}, {123.4567, "123.457"}, {-0.0004, "000.000"}, {1234.5, "1234.500"}};
    for (const auto& n : nums) EXPECT_EQ(FormatPlacefileCoordinate(n.v), n.text) << n.v;
    Settings.PlacefileUserAgent = "   ";
    // A setting of only spaces falls back to the default agent.
    EXPECT_EQ(PlacefileUserAgent(), "GRLevel3");
}

TEST_F(PlacefileLayersTest, IconsByAbsoluteUrlLandUnderHashNames) {
    fs::create_directories(www_ + "icons");
    // A 32×32 sheet of 16×16 tiles, which gives the four textures checked below.
    ASSERT_TRUE(test::WritePng(www_ + "icons/sheet.png", test::SheetPixels(2, 2, 16, 16), 32, 32, false));
    ASSERT_TRUE(test::WritePng(www_ + "icons/radar.png", std::vector<uint32_t>(16, 0xFF00FF00), 4, 4, false));
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    const std::string icon = srv.Url("/icons/sheet.png"), image = srv.Url("/icons/radar.png");
    // Icon file 1 and the image use absolute addresses. Icon file 2 names a relative path, which
    // for a placefile loaded from the server is not fetched, so only one sprite set is made.
    test::WriteText(www_ + "pf.txt", "IconFile: 1, 16, 16, 8, 8, \"" + icon + "\"\nImage: \"" + image +
                                         "\"\n30,-90,0,0\n31,-90,1,0\n31,-89,1,1\nEnd:\nIcon: 35,-97,0,1,4\n"
                                         "IconFile: 2, 16, 16, 8, 8, \"icons/sheet.png\"\n");
    const int slot = StartPlacefileLoad(srv.Url("/pf.txt"), -1);
    TMapPlacefileLayer* l = WaitFor(slot);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->PointSprites.size(), 1u) << l->eMessages;
    EXPECT_EQ(l->PointSprites[0].Textures.size(), 4u);
    ASSERT_EQ(l->Images.size(), 1u);
    // The image is kept under its cache name with the extension changed to .png.
    EXPECT_EQ(l->Images[0].path, ChangeFileExt(ResourceCacheName(image), ".png"));
    EXPECT_TRUE(FileExists(ResourceCacheName(icon)));
    EXPECT_NE(l->eMessages.find("Missing resource: \"icons/sheet.png\""), std::string::npos) << "relative names are not fetched";
    // Every cache file is named by digits with one of three extensions.
    const std::regex hashName(R"(\d+\.(dat|png|tplacefile))");
    for (const auto& e : fs::directory_iterator(PlacefileCacheDir()))
        EXPECT_TRUE(std::regex_match(e.path().filename().string(), hashName)) << e.path();
    ExpectOnlyCacheFiles();
}

TEST_F(PlacefileLayersTest, StartUpLoadClearsTheCacheFirstAndLeavesCompleteLayers) {
    test::WriteText(www_ + "remote.txt", "Title: remote\nPlace: 1, 2, x\n");
    test::WriteText(tmp_ + "local.txt", "Title: local\nPlace: 1, 2, x\nPlace: 3, 4, y\n");
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    ForceDirectories(DataDir());
    // The list has CRLF line ends, a blank line and spaces around the local path, and still yields
    // two locations.
    test::WriteText(DataDir() + "placefiles.dat", srv.Url("/remote.txt") + "\r\n\r\n  " + tmp_ + "local.txt  \r\n");
    LoadPlacefileList();
    ASSERT_EQ(PlacefileLocations().size(), 2u);
    ForceDirectories(PlacefileCacheDir());
    test::WriteText(PlacefileCacheDir() + "stale.dat", "old");
    // The first tick clears the cache, removing stale.dat, before starting the listed loads.
    PlacefileFirstTick(true);
    TMapPlacefileLayer* a = WaitFor(0);
    TMapPlacefileLayer* b = WaitFor(1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Title, "remote");
    EXPECT_EQ(a->Commands.size(), 1u);
    EXPECT_EQ(b->Title, "local");
    EXPECT_EQ(b->Commands.size(), 2u);
    EXPECT_TRUE(FileExists(a->LocalPath)) << "the cache was cleared before the loaders wrote into it";
    EXPECT_TRUE(FileExists(b->LocalPath));
    EXPECT_FALSE(FileExists(PlacefileCacheDir() + "stale.dat"));
    // A location that is already loaded is refused again even with spaces around it or in another
    // case.
    EXPECT_EQ(StartPlacefileLoad(" " + UpperCase(tmp_) + "LOCAL.TXT", -1), -1) << "already loaded, any case";
    EXPECT_EQ(StartPlacefileLoad(tmp_ + "local.txt", -1), -1);
}

TEST_F(PlacefileLayersTest, ConcurrentLoadsKeepTheirOwnResourceCopies) {
    // Twelve placefiles in folders of their own, each with an icon sheet and an image of the same
    // names but their own colours, loaded at the same time: each layer gets its own pixels.
    std::vector<int> started;
    for (int i = 0; i < 12; ++i) {
        const std::string dir = tmp_ + "pf" + std::to_string(i) + "/";
        fs::create_directories(dir);
        // A colour of its own for each placefile's files.
        const uint32_t colour = 0xFF000000u | uint32_t(10 + i);
        ASSERT_TRUE(test::WritePng(dir + "icons.png", std::vector<uint32_t>(16 * 16, colour), 16, 16, false));
        ASSERT_TRUE(test::WritePng(dir + "image.png", std::vector<uint32_t>(4, colour), 2, 2, false));
        // A local placefile's relative names resolve in its own folder, so no error message is
        // expected.
        test::WriteText(dir + "pf.txt", "IconFile: 1, 16, 16, 8, 8, icons.png\nImage: image.png\n1,2,0\nEnd:\nIconFile: 2, 16, 16, 8, 8, icons.png\n");
        started.push_back(StartPlacefileLoad(dir + "pf.txt", -1));
    }
    for (int i = 0; i < 12; ++i) {
        TMapPlacefileLayer* l = WaitFor(started[size_t(i)]);
        ASSERT_TRUE(l) << i;
        EXPECT_EQ(l->eMessages, "") << i;
        ASSERT_EQ(l->PointSprites.size(), 2u) << i;
        uint32_t p;
        // The first pixel of the second sprite's first texture.
        std::memcpy(&p, l->PointSprites[1].Textures[0].texData.data(), 4);
        EXPECT_EQ(p, 0xFF000000u | uint32_t(10 + i)) << i;
        ASSERT_EQ(l->Images.size(), 1u);
        EXPECT_EQ(l->Images[0].pixels.at(0), 0xFF000000u | uint32_t(10 + i)) << i;
    }
    ExpectOnlyCacheFiles();
}

TEST_F(PlacefileLayersTest, OverCapBodyFailsCleanly) {
    {
        std::string big = "Title: big\n";
        // The body is 4096 bytes over the size limit.
        big.resize(size_t(kPlacefileMaxBytes) + 4096, ' ');
        test::WriteText(www_ + "big.txt", big);
    }
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    const int slot = StartPlacefileLoad(srv.Url("/big.txt"), -1);
    TMapPlacefileLayer* l = WaitFor(slot);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Title, "");
    EXPECT_TRUE(l->Commands.empty());
    // The failed load leaves an empty layer that is ready to draw, with no cached copy and no
    // temporary file.
    EXPECT_TRUE(l->Renderable) << "an empty but ready layer";
    EXPECT_FALSE(FileExists(l->LocalPath));
    EXPECT_TRUE(fs::is_empty(PlacefileCacheDir())) << "no temporary file is left behind";
    ExpectOnlyCacheFiles();
}

TEST_F(PlacefileLayersTest, FreeingAStalledLoadReturnsPromptly) {
    test::WriteText(www_ + "slow.txt", std::string(100000, ' '));
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    // The server sends 10 bytes and then stalls for 30 s, so freeing must not wait for the
    // transfer to end.
    ASSERT_TRUE(srv.SetFault("/slow.txt", "stall", "after=10 seconds=30"));
    const int slot = StartPlacefileLoad(srv.Url("/slow.txt"), -1);
    ASSERT_EQ(slot, 0);
    // Gives the loader time to reach the stall.
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    FreePlacefileLayer(slot);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(PlacefileLayers()[0].Loading());
    EXPECT_FALSE(PlacefileLayers()[0].layer);
    // Pumping afterwards shows that a result posted by the abandoned load is dropped.
    dispatcher_.RunUntil([] { return false; }, 200ms);
    EXPECT_FALSE(PlacefileLayers()[0].layer) << "the abandoned load is not installed";
    EXPECT_EQ(PlacefileLocations().size(), 1u);
    // After the free the location is still listed. Saving with that location and reloading leaves
    // the list empty.
    EXPECT_TRUE(SavePlacefileList(PlacefileLocations()[0]));
    LoadPlacefileList();
    EXPECT_TRUE(PlacefileLocations().empty());
}

TEST_F(PlacefileLayersTest, ShutdownJoinsEveryLoader) {
    test::WriteText(www_ + "slow.txt", std::string(100000, ' '));
    test::LoopbackServer srv(www_);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    ASSERT_TRUE(srv.SetFault("/slow", "stall", "after=10 seconds=30"));
    // Distinct query strings make three locations, so none is refused as already loaded.
    for (int i = 0; i < 3; ++i) StartPlacefileLoad(srv.Url("/slow.txt?n=" + std::to_string(i)), -1);
    ASSERT_EQ(PlacefileLayers().size(), 3u);
    const auto t0 = std::chrono::steady_clock::now();
    ShutdownPlacefiles(nullptr);
    // Shutdown must finish within 5 s despite the 30 s stalls and leave no layers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(PlacefileLayers().empty());
    dispatcher_.RunPending();
}

TEST_F(PlacefileLayersTest, SwitchingViewModesTwiceRestoresFlatCoordinates) {
    test::WriteText(tmp_ + "v.txt",
                    "Icon: 35.25, -97.5, 0, 1, 1\nObject: 30, -90\nText: 3, 4, 1, x\nEnd:\nPlace: -10, 120, p\n"
                    "Line: 3, 0\n35,-97\n36,-96\nEnd:\nLine: 1, 0\n35,-97\n36,-96\nEnd:\n"
                    "Triangles:\n30,-90\n31,-90\n31,-89\nEnd:\nPolygon:\n30,-90\n31,-90\n31,-89\n30,-90\nEnd:\n");
    const int slot = StartPlacefileLoad(tmp_ + "v.txt", -1);
    TMapPlacefileLayer* l = WaitFor(slot);
    ASSERT_TRUE(l);
    // Copies of the flat coordinates, taken before reprojection. Command 0 is the icon, command 2
    // the text inside the object and command 7 the triangles.
    auto icon = static_cast<TMapPlacefileDrawingCommand_Icon&>(*l->Commands[0]).pt;
    auto tri = static_cast<TMapPlacefileDrawingCommand_Triangle&>(*l->Commands.at(7)).vbData;
    renderer_.Globe3D = true;
    ReprojectPlacefileLayer(*l, renderer_);
    auto& iconNow = static_cast<TMapPlacefileDrawingCommand_Icon&>(*l->Commands[0]).pt;
    EXPECT_GT(std::fabs(iconNow.Z), 1) << "globe coordinates";
    // The text's X of 4 is an offset inside the object and is not reprojected.
    EXPECT_DOUBLE_EQ(static_cast<TMapPlacefileDrawingCommand_Text&>(*l->Commands[2]).pt.X, 4) << "offsets stay";
    renderer_.Globe3D = false;
    ReprojectPlacefileLayer(*l, renderer_);
    EXPECT_NEAR(iconNow.X, icon.X, 1e-9);
    EXPECT_NEAR(iconNow.Y, icon.Y, 1e-9);
    // Back in flat mode, Z is exactly 0 and X and Y return to within 1e-9; the triangle vertices
    // are checked to 1e-4.
    EXPECT_EQ(iconNow.Z, 0);
    auto& triNow = static_cast<TMapPlacefileDrawingCommand_Triangle&>(*l->Commands.at(7)).vbData;
    ASSERT_EQ(triNow.size(), tri.size());
    for (size_t i = 0; i < tri.size(); ++i) {
        EXPECT_NEAR(triNow[i].x, tri[i].x, 1e-4);
        EXPECT_NEAR(triNow[i].y, tri[i].y, 1e-4);
    }
    EXPECT_TRUE(l->Renderable);
    // A load parsed for the other view mode is converted when it is installed.
    renderer_.Globe3D = true;
    // The reload is parsed while the globe is on, then the mode is switched before it is
    // installed, so the install must convert it.
    ASSERT_EQ(StartPlacefileLoad(tmp_ + "v.txt", slot), slot);
    renderer_.Globe3D = false;
    // Waits for a layer object other than the old one.
    TMapPlacefileLayer* again = WaitFor(slot, [&](TMapPlacefileLayer& x) { return &x != l; });
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Globe);
    // In flat mode the icon's X is its longitude.
    EXPECT_NEAR(static_cast<TMapPlacefileDrawingCommand_Icon&>(*again->Commands[0]).pt.X, -97.5, 1e-6);
}

}  // namespace
