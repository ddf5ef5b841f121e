// Run listings (cached, refreshed after the maximum age with an injected clock, fetched once
// for repeated requests), the index page forms of the loopback server, the inventory prefetch
// and the synchronous fetch.
#include <filesystem>

#include "common/strings.h"

#include "net_fixture.h"

namespace nimbrel::test {
namespace {

using Listing = NetTest;

const char* kProd = "/pub/data/nccf/com/gfs/prod/";

std::string ListingPath() { return DownloadDir() + "nomads/data/nccf/com/gfs/prod/idx.dat"; }

// The run-directory reading of the model page: everything from the first "Parent Directory"
// on, split at each link; a link's text before its first "/" names a folder; texts holding
// "<" are no folders.
std::vector<std::string> FoldersOfIndexPage(const std::string& page) {
    std::string text = page;
    size_t p = text.find("Parent Directory");
    if (p != std::string::npos) text = text.substr(p + 1);
    std::vector<std::string> out;
    auto pieces = Explode("<a href=\"", text);
    for (size_t i = 1; i < pieces.size(); ++i) {
        size_t slash = pieces[i].find('/');
        if (slash == std::string::npos) continue;
        std::string c = pieces[i].substr(0, slash);
        if (c.find('<') == std::string::npos) out.push_back(c);
    }
    return out;
}

TEST_F(Listing, MissingListingIsFetchedAndCompletesFromTheWorker) {
    bool done = false;
    engine_->RequestRunListing(server_->Url(kProd), false, [&] { done = true; });
    EXPECT_FALSE(done);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(engine_->ListingFile(), ListingPath());
    std::string page = ReadAll(ListingPath());
    EXPECT_NE(page.find("Parent Directory"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"gfs.20140318/\">"), std::string::npos);
    EXPECT_EQ(FoldersOfIndexPage(page), (std::vector<std::string>{"gfs.20140317", "gfs.20140318"}));
    // A folder of files lists no folders.
    std::string err;
    ASSERT_TRUE(FetchURLToFile(server_->Url(kRunDir), scratch_ + "rundir.html", "", &err)) << err;
    EXPECT_TRUE(FoldersOfIndexPage(ReadAll(scratch_ + "rundir.html")).empty());
}

// Listing file written "age" before the injected now: younger than 2 minutes is used as it is,
// older is used at once and refreshed in the background; UseCache never refreshes.
struct AgeCase {
    int ageSeconds;
    bool useCache;
    bool refreshed;
};

class ListingAge : public NetTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(ListingAge, CachedListingIsRefreshedOnlyWhenOlderThanTwoMinutes) {
    const AgeCase& c = GetParam();
    ForceDirectories(ExtractFileDir(ListingPath()));
    ASSERT_TRUE(WriteFileAtomic(ListingPath(), std::string("old listing\r\n")));
    auto mtime = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(ListingPath()));
    cfg_.wallClock = [mtime, c] { return mtime + std::chrono::seconds(c.ageSeconds); };
    Reconfigure();
    bool done = false;
    engine_->RequestRunListing(server_->Url(kProd), c.useCache, [&] { done = true; });
    EXPECT_TRUE(done) << "a cached listing completes at once";
    if (c.refreshed) {
        ASSERT_TRUE(WaitFor([&] { return ReadAll(ListingPath()).find("Parent Directory") != std::string::npos; }));
        EXPECT_EQ(server_->RequestsFor(kProd, "GET").size(), 1u);
    } else {
        Pump(400);
        EXPECT_EQ(ReadAll(ListingPath()), "old listing\r\n");
        EXPECT_TRUE(server_->Requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Ages, ListingAge,
                         ::testing::Values(AgeCase{60, false, false}, AgeCase{119, false, false},
                                           AgeCase{121, false, true}, AgeCase{600, true, false}));

TEST_F(Listing, AFailedListingSaysWhichServerCouldNotBeReachedAndWhy) {
    // The server answers 503 first, then is gone altogether, then answers again.
    ASSERT_TRUE(server_->SetFault(kProd, "status", "code=503 times=1"));
    bool done = false;
    engine_->RequestRunListing(server_->Url(kProd), false, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(engine_->ListingFailure(server_->Url(kProd)), "Could not reach " + server_->HttpHost() + ": HTTP status 503");
    EXPECT_FALSE(FileExists(ListingPath()));

    const std::string url = server_->Url(kProd), host = server_->HttpHost();
    server_->Stop();
    done = false;
    engine_->RequestRunListing(url, false, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    const std::string why = engine_->ListingFailure(url);
    EXPECT_EQ(why.rfind("Could not reach " + host + ": ", 0), 0u) << why;
    EXPECT_GT(why.size(), ("Could not reach " + host + ": ").size()) << "the reason follows";
    EXPECT_EQ(engine_->ListingFailure(url + "other/"), "") << "only the address that failed";
}

TEST_F(Listing, RepeatedRequestWithinFourSecondsStartsOneFetch) {
    ASSERT_TRUE(server_->SetFault(kProd, "trickle", "chunk=200 delay=20"));
    int first = 0, second = 0;
    engine_->RequestRunListing(server_->Url(kProd), false, [&] { ++first; });
    engine_->RequestRunListing(server_->Url(kProd), false, [&] { ++second; });
    EXPECT_EQ(second, 1) << "the second request completes at once with what exists";
    ASSERT_TRUE(WaitFor([&] { return first == 1; }));
    EXPECT_EQ(server_->RequestsFor(kProd, "GET").size(), 1u);
}

TEST_F(Listing, ForcedRefreshThatFailsLeavesNoErrorPageAsListing) {
    ForceDirectories(ExtractFileDir(ListingPath()));
    ASSERT_TRUE(WriteFileAtomic(ListingPath(), std::string("old listing\r\n")));
    ASSERT_TRUE(server_->SetFault(kProd, "404"));
    engine_->SetForceRefresh(true);
    bool done = false;
    engine_->RequestRunListing(server_->Url(kProd), false, [&] { done = true; });
    EXPECT_FALSE(engine_->ForceRefresh());
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_FALSE(FileExists(ListingPath()));
    EXPECT_EQ(engine_->DownloadStatus(), "Invalid IDX URL");
}

TEST_F(Listing, AddressesOutsideTheDataTreeAndTheMirrorAreNotListed) {
    bool done = false;
    engine_->RequestRunListing(server_->Url("/elsewhere/"), false, [&] { done = true; });
    Pump(200);
    EXPECT_FALSE(done);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(Listing, MirrorAndRunHourPagesUseTheApacheTableRows) {
    ForceDirectories(root_ + "/data/hrrr/201403181000");
    ForceDirectories(root_ + "/data/hrrr/201403181100");
    ASSERT_TRUE(WriteFileAtomic(root_ + "/data/hrrr/201403181100/hrrr.t11z.f00.grib2", std::string("x")));
    ASSERT_TRUE(server_->SetIndexStyle("/data/hrrr/", "mirror"));
    bool done = false;
    engine_->RequestRunListing(server_->Url("/data/hrrr/"), false, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    const std::string listing = DownloadDir() + server_->HttpHost() + "/data/hrrr/idx.dat";
    EXPECT_EQ(engine_->ListingFile(), listing);
    auto lines = ReadLines(listing);
    const std::string dirRow =
        "<tr><td valign=\"top\"><img src=\"/icons/folder.gif\" alt=\"[DIR]\"></td><td><a href=\"";
    int runs = 0;
    for (auto& l : lines)
        if (l.find(dirRow) != std::string::npos) {
            std::string name = l.substr(l.find(dirRow) + dirRow.size());
            name = name.substr(0, name.find("/\">"));
            EXPECT_EQ(name.size(), 12u) << name;
            ++runs;
        }
    EXPECT_EQ(runs, 2);

    // Run-hour form: the first line, seven header lines, then one row per entry.
    ASSERT_TRUE(server_->SetIndexStyle("/data/hrrr/201403181100/", "runhour"));
    std::string page;
    ASSERT_TRUE(FetchURLToFile(server_->Url("/data/hrrr/201403181100/"), scratch_ + "runhour.html", "", &page));
    lines = ReadLines(scratch_ + "runhour.html");
    ASSERT_GT(lines.size(), 9u);
    EXPECT_NE(lines[0].find('<'), std::string::npos);
    const std::string fileRow =
        "<tr><td valign=\"top\"><img src=\"/icons/unknown.gif\" alt=\"[   ]\"></td><td><a href=\"hrrr.t11z.f00.grib2\">";
    bool found = false;
    for (size_t i = 8; i < lines.size(); ++i) found = found || lines[i].rfind(fileRow, 0) == 0;
    EXPECT_TRUE(found);
}

TEST_F(Listing, PrefetchFetchesTheInventoriesItShould) {
    auto inventory = [](const std::string& h) { return "1:0:d=2014031800:HGT:10 mb:" + h + " hour fcst:\n"; };
    for (const char* h : {"f000", "f003", "f006"})
        ASSERT_TRUE(WriteFileAtomic(root_ + kRunDir + "gfs.t00z.pgrb2.0p25." + h + ".idx", inventory(h)));
    // f006 is answered with an error page under status 200.
    ASSERT_TRUE(server_->SetFault(UrlPath("gfs.t00z.pgrb2.0p25.f006.idx"), "html200"));
    const std::string ftpStyle = "ftp://" + server_->HttpHost() + UrlPath("gfs.t00z.pgrb2.0p25.f003.idx");
    engine_->StartPrefetch({HttpUrl("gfs.t00z.pgrb2.0p25.f000.idx"), "  ", ftpStyle,
                            HttpUrl("gfs.t00z.pgrb2.0p25.f006.idx"), HttpUrl("gfs.t00z.pgrb2.0p25.f009.idx")});
    ASSERT_TRUE(WaitFor([&] { return !engine_->PrefetchRunning(); }));
    EXPECT_EQ(ReadAll(CacheBase("gfs.t00z.pgrb2.0p25.f000.idx")), inventory("f000"));
    EXPECT_EQ(ReadAll(CacheBase("gfs.t00z.pgrb2.0p25.f003.idx")), inventory("f003"));
    EXPECT_FALSE(FileExists(CacheBase("gfs.t00z.pgrb2.0p25.f006.idx"))) << "an error page is no inventory";
    EXPECT_FALSE(FileExists(CacheBase("gfs.t00z.pgrb2.0p25.f009.idx"))) << "a 404 leaves nothing";
    EXPECT_EQ(server_->Requests().size(), 4u);
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
}

TEST_F(Listing, PrefetchIsReplacedByTheNextOne) {
    ASSERT_TRUE(server_->SetFault(UrlPath(std::string(kGrib) + ".idx"), "stall", "seconds=20"));
    engine_->StartPrefetch({HttpUrl(std::string(kGrib) + ".idx")});
    auto start = std::chrono::steady_clock::now();
    Pump(200);
    engine_->StartPrefetch({});  // stops and joins the stalled one first
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(FileExists(CacheBase(std::string(kGrib) + ".idx")));
}

TEST_F(Listing, SynchronousFetchWritesOnlyCompleteAnswers) {
    SetNetConfig(cfg_);
    std::string err;
    const std::string target = scratch_ + "sync/file.bin";
    ASSERT_TRUE(FetchURLToFile(HttpUrl(), target, "Nimbrel", &err)) << err;
    EXPECT_EQ(ReadAll(target), grib_);
    EXPECT_FALSE(FetchURLToFile(server_->Url("/missing"), scratch_ + "sync/missing.bin", "Nimbrel", &err));
    EXPECT_FALSE(FileExists(scratch_ + "sync/missing.bin"));
    EXPECT_NE(err.find("404"), std::string::npos) << err;
    ASSERT_TRUE(server_->SetFault(UrlPath(), "truncate"));
    EXPECT_FALSE(FetchURLToFile(HttpUrl(), target, "Nimbrel", &err));
    EXPECT_EQ(ReadAll(target), grib_) << "a failed fetch leaves the old file untouched";
    SetNetConfig(NetConfig{});
}

}  // namespace
}  // namespace nimbrel::test
