// Download requests over HTTP against the loopback model server.
#include <fcntl.h>
#include <unistd.h>

#include "net/transfer.h"
#include "net_fixture.h"

namespace nimbrel::test {
namespace {

using HttpDownload = NetTest;

// Over HTTP each range becomes a GET with a "bytes=a-b" Range header. These two ranges lie far
// apart and get one GET each, and the callback fires once for the whole request.
TEST_F(HttpDownload, RangesFetchExactlyThoseBytesAndCompleteOnce) {
    std::string out;
    int calls = 0;
    engine_->RequestDownload(HttpUrl(), "1000-1999|250000-250099", &out, [&] { ++calls; }, false, false);
    EXPECT_EQ(out, CacheBase() + "1000-1999|" + CacheBase() + "250000-250099");
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    Pump(400);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadAll(CacheBase() + "1000-1999"), Bytes(1000, 1999));
    EXPECT_EQ(ReadAll(CacheBase() + "250000-250099"), Bytes(250000, 250099));
    auto reqs = server_->RequestsFor(UrlPath(), "GET");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=1000-1999");
    EXPECT_EQ(reqs[1].range, "bytes=250000-250099");
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
}

TEST_F(HttpDownload, OpenRangeFetchesToTheEndOfTheFile) {
    std::string out;
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "299000-", &out, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "299000-"), grib_.substr(299000));
}

TEST_F(HttpDownload, RepeatedRangeIsFetchedOnceAndOnlyTheLastItemCompletes) {
    // A merge gap of -1 turns off merging, so each range keeps its own queue item.
    cfg_.rangeMergeGap = -1;  // one request per range here
    Reconfigure();
    int calls = 0;
    // The duplicate "0-9" is dropped, leaving two items and two GETs. Only the last item carries
    // DoneProc, so the callback fires once, when the request ends.
    engine_->QueueHTTPDownload(HttpUrl(), "0-9|0-9|20-29", CacheBase(), -1, false, false, [&] { ++calls; });
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    auto items = engine_->HTTPQueueSnapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Range, "0-9");
    EXPECT_FALSE(items[0].DoneProc);
    EXPECT_EQ(items[1].Range, "20-29");
    EXPECT_TRUE(items[1].DoneProc);
    EXPECT_EQ(server_->RequestsFor(UrlPath(), "GET").size(), 2u);
    EXPECT_EQ(calls, 1);
}

// A request already in the cache sends nothing to the server. Its callback arrives through the
// dispatcher within a second, never inside RequestDownload itself.
TEST_F(HttpDownload, CachedRequestMakesNoRequestAndCompletesThroughTheLoader) {
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "0-99", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    ASSERT_TRUE(server_->ClearLog());
    done = false;
    engine_->RequestDownload(HttpUrl(), "0-99", nullptr, [&] { done = true; }, false, false);
    EXPECT_FALSE(done) << "a data request completes through the dispatcher, not synchronously";
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(server_->Requests().empty());
}

// IdxURLFor appends ".idx" to the data address. The inventory is stored under the base name plus
// ".idx", and unlike a data request, a cached inventory calls back synchronously.
TEST_F(HttpDownload, CachedInventoryCompletesAtOnceAndAMissingOneIsFetchedIntoTheBaseName) {
    bool done = false;
    std::string out;
    EXPECT_EQ(IdxURLFor(HttpUrl()), HttpUrl(std::string(kGrib) + ".idx"));
    engine_->RequestDownload(IdxURLFor(HttpUrl()), "", &out, [&] { done = true; }, false, true);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    const std::string idxFile = CacheBase(std::string(kGrib) + ".idx");
    EXPECT_EQ(out, idxFile);
    EXPECT_EQ(ReadAll(idxFile), ReadAll(root_ + kRunDir + kGrib + ".idx"));
    done = false;
    engine_->RequestDownload(HttpUrl(std::string(kGrib) + ".idx"), "", &out, [&] { done = true; }, false, true);
    EXPECT_TRUE(done) << "a cached inventory calls back at once";
}

// Empty range text fetches the whole file without a Range header and stores it under the base name
// plus ".full".
TEST_F(HttpDownload, EmptyRangesFetchTheWholeFileIntoFull) {
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + ".full"), grib_);
    auto reqs = server_->RequestsFor(UrlPath(), "GET");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].range, "");
}

// A zero-length cache file counts as missing, so the range is fetched again with one GET.
TEST_F(HttpDownload, ZeroLengthCachedFileIsFetchedAgain) {
    ForceDirectories(ExtractFileDir(CacheBase()));
    ASSERT_TRUE(WriteFileAtomic(CacheBase() + "10-19", std::string()));
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "10-19", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "10-19"), Bytes(10, 19));
    EXPECT_EQ(server_->RequestsFor(UrlPath(), "GET").size(), 1u);
}

// Every failing answer leaves nothing under the final name (nor a temporary file) and the
// request still completes, once.
struct FaultCase {
    const char* mode;
    const char* params;
    // The lower bound on GETs for the fault; the fault modes with 2 are retried once.
    size_t minRequests;  // the stall and the broken transports are tried twice
};

class HttpFaults : public NetTest, public ::testing::WithParamInterface<FaultCase> {};

// Under each fault, the request completes exactly once and leaves neither a final file nor a
// temporary file. It makes at least minRequests GETs, and HTTPWorkMax reads -1 afterwards.
TEST_P(HttpFaults, LeaveNoFileAndStillComplete) {
    const FaultCase& c = GetParam();
    ASSERT_TRUE(server_->SetFault(UrlPath(), c.mode, c.params));
    int calls = 0;
    std::string out;
    engine_->RequestDownload(HttpUrl(), "5000-9999", &out, [&] { ++calls; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }, 8000));
    Pump(300);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(FileExists(CacheBase() + "5000-9999"));
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
    EXPECT_GE(server_->RequestsFor(UrlPath(), "GET").size(), c.minRequests);
    EXPECT_EQ(engine_->HTTPWorkMax(), -1);
}

// Each instance is named after its fault mode.
INSTANTIATE_TEST_SUITE_P(Modes, HttpFaults,
                         ::testing::Values(FaultCase{"404", "", 1}, FaultCase{"norange", "", 2},
                                           FaultCase{"truncate", "keep=1000", 2},
                                           FaultCase{"stall", "after=100 seconds=5", 2},
                                           FaultCase{"endless", "", 2}),
                         [](const auto& info) { return std::string(info.param.mode); });

// Calls CurlSession directly. The cases show where the cap comes from: a closed range caps the
// body at its own length even when maxBytes is larger. "100-100" gives 1 byte despite 1 MiB, and
// "0-4999" gives 5000 with maxBytes 0. An empty or open range is capped at maxBytes. Any excess
// fails the transfer with a "longer than" error.
TEST_F(HttpDownload, AnswersLongerThanAskedForAreCutOffAtTheLimit) {
    // The server sends a body without end (no Content-Length); the transfer writes no more than
    // the range or the whole-file limit allows and fails.
    struct Case {
        const char* range;
        int64_t maxBytes;
        int64_t limit;
    } cases[] = {
        {"0-4999", 0, 5000},
        {"100-100", 1 << 20, 1},
        {"", 300000, 300000},
        {"5000-", 200000, 200000},
    };
    ASSERT_TRUE(server_->SetFault(UrlPath(), "endless", "max=67108864"));
    const std::string path = scratch_ + "endless.bin";
    for (const Case& c : cases) {
        // O_TRUNC empties the file for each case, so FileSize measures only that case's writes.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        CurlSession session;
        TransferRequest req;
        req.url = HttpUrl();
        req.range = c.range;
        req.maxBytes = c.maxBytes;
        const TransferResult r = session.Transfer(req, fd);
        ::close(fd);
        EXPECT_FALSE(r.TransportOk()) << c.range;
        EXPECT_LE(r.bytes, c.limit) << c.range;
        EXPECT_LE(FileSize(path), c.limit) << c.range;
        EXPECT_NE(r.error.find("longer than"), std::string::npos) << c.range << ": " << r.error;
    }
    // A well-behaved answer within the limit is untouched.
    ASSERT_TRUE(server_->ClearFaults());
    // A fresh file and session check that a normal 5000-byte answer passes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CurlSession session;
    TransferRequest req;
    req.url = HttpUrl();
    req.range = "0-4999";
    const TransferResult r = session.Transfer(req, fd);
    ::close(fd);
    EXPECT_TRUE(r.TransportOk()) << r.error;
    EXPECT_EQ(r.bytes, 5000);
}

TEST_F(HttpDownload, RetryAfterATruncatedBodyKeepsNothingOfTheFirstAttempt) {
    // Only the first answer is cut at 3000 bytes. The retry must write the range from scratch
    // rather than append to the partial body, or the file would not equal Bytes(1000, 9999).
    ASSERT_TRUE(server_->SetFault(UrlPath(), "truncate", "keep=3000 times=1"));
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "1000-9999", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "1000-9999"), Bytes(1000, 9999));
    EXPECT_EQ(server_->RequestsFor(UrlPath(), "GET").size(), 2u);
}

TEST_F(HttpDownload, SlowTrickleWithinTheTimeOutCompletes) {
    // 500-byte chunks every 20 ms deliver the 5000 bytes in about 200 ms, well within the timeout.
    ASSERT_TRUE(server_->SetFault(UrlPath(), "trickle", "chunk=500 delay=20"));
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "0-4999", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "0-4999"), Bytes(0, 4999));
}

// The status reads "Ready" before any transfer and "Ready (HTTP)" after one. DownloaderText adds a
// three-space indent and "Downloader: " in front of it. HTTPWorkCount reads -1 when idle.
TEST_F(HttpDownload, ManagedProgressCountersAndStatus) {
    EXPECT_EQ(engine_->DownloaderText(), "   Downloader: Ready");
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "0-199999", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(engine_->DownloadStatus(), "Ready (HTTP)");
    EXPECT_EQ(engine_->HTTPWorkCount(), -1);
    EXPECT_EQ(engine_->DownloaderText(), "   Downloader: Ready (HTTP)");
}

// An address outside the managed trees gets a random ".dat" name in the download folder, so two
// requests for it get two different files.
TEST_F(HttpDownload, UnmanagedAddressesGetDistinctRandomNames) {
    // Outside the data tree and the mirror: a random ".dat" name in the download folder.
    ASSERT_TRUE(WriteFileAtomic(root_ + "/other.txt", std::string("hello")));
    const std::string url = server_->Url("/other.txt");
    std::string a, b;
    int calls = 0;
    engine_->RequestDownload(url, "", &a, [&] { ++calls; }, false, false);
    engine_->RequestDownload(url, "", &b, [&] { ++calls; }, false, false);
    EXPECT_NE(a, b);
    EXPECT_EQ(ExtractFilePath(a), DownloadDir());
    EXPECT_EQ(ExtractFileExt(a), ".dat");
    // The wait ends once both callbacks ran, or once the first file exists after one callback.
    ASSERT_TRUE(WaitFor([&] { return calls == 2 || (FileExists(a) && calls >= 1); }));
    EXPECT_EQ(ReadAll(a), "hello");
}

// Traversal text, non-numeric text and a reversed range are all refused. The output is cleared and
// the callback still runs, but no request is sent and nothing is written outside the cache.
TEST_F(HttpDownload, RangeTextsThatAreNoRangesAreRefused) {
    for (const char* bad : {"../../../escape", "1-2/../../x", "abc", "5-1"}) {
        bool done = false;
        std::string out = "untouched";
        engine_->RequestDownload(HttpUrl(), bad, &out, [&] { done = true; }, false, false);
        ASSERT_TRUE(WaitFor([&] { return done; })) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
    Pump(200);
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_FALSE(FileExists(scratch_ + "escape"));
}

// Each request adds a log line holding the address, the range text, "Idx:0" and "CFPath:". Once
// logging is disabled, NetLog does not even recreate the deleted file.
TEST_F(HttpDownload, NetworkLogRecordsRequestsOnlyWhenEnabled) {
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "0-9", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    const std::string log = DataDir() + "network.log";
    auto lines = ReadLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(": " + HttpUrl() + " 0-9 Idx:0 CFPath:"), std::string::npos) << lines[0];
    ::unlink(log.c_str());
    cfg_.networkLogEnabled = false;
    Reconfigure();
    engine_->NetLog("nothing");
    EXPECT_FALSE(FileExists(log));
}


}  // namespace
}  // namespace nimbrel::test

namespace nimbrel::test {
namespace {

// Resets racing with running transfers, completions and the dispatcher: the cache only ever
// holds correct files and no temporary file survives.
TEST_F(HttpDownload, RepeatedResetsDuringTransfersLeaveOnlyCorrectFiles) {
    ASSERT_TRUE(server_->SetFault(UrlPath(), "trickle", "chunk=4000 delay=5"));
    int calls = 0;
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 8; ++k) {
            // Range n starts at n*10000 and holds 8000 bytes. For example, round 2 with k 3 gives
            // n 19, which is 190000-197999, so no two ranges overlap.
            int64_t a = (round * 8 + k) * 10000;
            engine_->RequestDownload(HttpUrl(), std::to_string(a) + "-" + std::to_string(a + 7999), nullptr,
                                     [&] { ++calls; }, false, false);
        }
        Pump(60 + round * 40);
        engine_->ResetDownloads();
    }
    Pump(200);
    int present = 0;
    for (int n = 0; n < 24; ++n) {
        int64_t a = n * 10000;
        std::string f = CacheBase() + std::to_string(a) + "-" + std::to_string(a + 7999);
        if (!FileExists(f)) continue;
        ++present;
        EXPECT_EQ(ReadAll(f), Bytes(a, a + 7999)) << f;
    }
    EXPECT_LE(calls, present);
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
    // The engine still works after all that.
    ASSERT_TRUE(server_->ClearFaults());
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "290000-290999", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "290000-290999"), Bytes(290000, 290999));
}


// Bad answers to whole-file and inventory requests: nothing is cached under the final name, the
// status bar says why, and the next good answer is fetched and cached.
struct BadBodyCase {
    const char* name;
    bool inventory;
    const char* mode;
    const char* params;
};

class BadBodies : public NetTest, public ::testing::WithParamInterface<BadBodyCase> {};

// times=2 makes both attempts of the first request meet the fault. Nothing is cached, and the
// status names the server as the source of a bad download. Once the fault is used up, the same
// request fetches and caches the good answer.
TEST_P(BadBodies, AreNeverCachedAndAGoodAnswerLaterIs) {
    const BadBodyCase& c = GetParam();
    const std::string name = c.inventory ? std::string(kGrib) + ".idx" : std::string(kGrib);
    // An inventory is stored under its own name, and a whole GRIB file under the base name plus
    // ".full".
    const std::string final = c.inventory ? CacheBase(name) : CacheBase() + ".full";
    // Both attempts of the request meet the fault.
    ASSERT_TRUE(server_->SetFault(UrlPath(name), c.mode, std::string(c.params) + " times=2"));
    int calls = 0;
    engine_->RequestDownload(HttpUrl(name), "", nullptr, [&] { ++calls; }, true, c.inventory);
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }, 8000));
    EXPECT_FALSE(FileExists(final)) << final;
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
    EXPECT_NE(engine_->DownloadStatus().find("Bad download from " + server_->HttpHost()), std::string::npos)
        << engine_->DownloadStatus();

    calls = 0;
    engine_->RequestDownload(HttpUrl(name), "", nullptr, [&] { ++calls; }, true, c.inventory);
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }, 8000));
    EXPECT_EQ(ReadAll(final), ReadAll(root_ + kRunDir + name));
}

// The faults: a body cut without a length at 150000 bytes or after the first byte, an HTML page
// sent with status 200, and an inventory cut after 20 bytes, inside its first line.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadBodies,
    ::testing::Values(BadBodyCase{"GribCutWithoutLength", false, "cut", "keep=150000"},
                      BadBodyCase{"GribCutAtTheFirstByte", false, "cut", "keep=1"},
                      BadBodyCase{"GribAsHtmlPage", false, "html200", ""},
                      BadBodyCase{"InventoryCutWithoutLength", true, "cut", "keep=20"},
                      BadBodyCase{"InventoryAsHtmlPage", true, "html200", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged file in the cache fails the content check, so it is fetched again and replaced. A good
// cached file is used without any request.
TEST_F(HttpDownload, DamagedCachedFilesAreFetchedAgain) {
    // What an older version or a full disk may have left: an error page as the whole file, an
    // inventory cut inside a line.
    ForceDirectories(ExtractFileDir(CacheBase()));
    const std::string idxName = std::string(kGrib) + ".idx";
    struct Case {
        std::string file, url, left;
        bool inventory;
    } cases[] = {
        {CacheBase() + ".full", HttpUrl(), "<html>Not Found</html>\n", false},
        {CacheBase() + ".full", HttpUrl(), grib_.substr(0, 150000), false},
        {CacheBase(idxName), HttpUrl(idxName), "1:0:d=20140318", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " holding " + std::to_string(c.left.size()) + " bytes");
        ASSERT_TRUE(WriteFileAtomic(c.file, c.left));
        bool done = false;
        engine_->RequestDownload(c.url, "", nullptr, [&] { done = true; }, true, c.inventory);
        ASSERT_TRUE(WaitFor([&] { return done; }, 8000));
        // The cache file must now equal the server's copy.
        EXPECT_EQ(ReadAll(c.file), ReadAll(root_ + kRunDir + (c.inventory ? idxName : std::string(kGrib))));
    }
    // A good cached file is used as it is: no request.
    ASSERT_TRUE(server_->ClearLog());
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "", nullptr, [&] { done = true; }, true, false);
    ASSERT_TRUE(WaitFor([&] { return done; }, 8000));
    EXPECT_TRUE(server_->RequestsFor(UrlPath(), "GET").empty());
}

TEST_F(HttpDownload, RedirectsStayOnConfiguredHosts) {
    // A copy of the file elsewhere on the same server, and the same server under another name.
    const std::string moved = "/pub/moved/" + std::string(kGrib);
    ForceDirectories(root_ + "/pub/moved");
    ASSERT_TRUE(WriteFileAtomic(root_ + moved, grib_));
    // The same server under the name localhost with the same port: for the redirect rules this is
    // another host.
    const std::string otherHost = "localhost:" + server_->HttpHost().substr(server_->HttpHost().find(':') + 1);

    // The same host: followed.
    ASSERT_TRUE(server_->SetFault(UrlPath(), "redirect", "to=" + moved + " times=1"));
    bool done = false;
    engine_->RequestDownload(HttpUrl(), "1000-1999", nullptr, [&] { done = true; }, true, false);
    ASSERT_TRUE(WaitFor([&] { return done; }, 8000));
    EXPECT_EQ(ReadAll(CacheBase() + "1000-1999"), Bytes(1000, 1999));
    EXPECT_EQ(server_->RequestsFor(moved, "GET").size(), 1u);

    // Another host that is no configured source: refused, nothing cached, the bytes never asked.
    ASSERT_TRUE(server_->SetFault(UrlPath(), "redirect", "to=http://" + otherHost + moved + " times=2"));
    ASSERT_TRUE(server_->ClearLog());
    done = false;
    engine_->RequestDownload(HttpUrl(), "2000-2999", nullptr, [&] { done = true; }, true, false);
    ASSERT_TRUE(WaitFor([&] { return done; }, 8000));
    EXPECT_FALSE(FileExists(CacheBase() + "2000-2999"));
    EXPECT_TRUE(server_->RequestsFor(moved, "GET").empty());

    // The same other host once it is a configured source (the mirror): followed.
    cfg_.hrrrMirrorHost = otherHost;
    Reconfigure();
    ASSERT_TRUE(server_->ClearFaults());
    ASSERT_TRUE(server_->SetFault(UrlPath(), "redirect", "to=http://" + otherHost + moved + " times=1"));
    done = false;
    engine_->RequestDownload(HttpUrl(), "3000-3999", nullptr, [&] { done = true; }, true, false);
    ASSERT_TRUE(WaitFor([&] { return done; }, 8000));
    EXPECT_EQ(ReadAll(CacheBase() + "3000-3999"), Bytes(3000, 3999));
}

}  // namespace
}  // namespace nimbrel::test
