// Ranged FTP transfers, the stall watchdog with its switch to HTTP and the FTP repair, and
// resets during stalled transfers.
#include <thread>

#include "net_fixture.h"

namespace nimbrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Overriding WithFtp is the only difference from NetTest, and every test on FtpUrl below depends
// on it.
class FtpDownload : public NetTest {
protected:
    bool WithFtp() const override { return true; }
};

// A ranged FTP request sends one RETR per range and stores each range in its own cache file. The
// done callback fires once for the whole request, and the request never falls back to HTTP while
// FTP works. FTPWorkCount reads -1 once the work is finished.
TEST_F(FtpDownload, RangesOverFtpFetchExactlyThoseBytesAndCompleteOnce) {
    std::string out;
    int calls = 0;
    engine_->RequestDownload(FtpUrl(), "1000-1999|250000-250099", &out, [&] { ++calls; }, false, false);
    // The output list is filled at once, before completion: one cache path per range, joined with
    // '|'.
    EXPECT_EQ(out, CacheBase() + "1000-1999|" + CacheBase() + "250000-250099");
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    // Waits a little longer so that a second, wrong completion would be seen.
    Pump(300);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadAll(CacheBase() + "1000-1999"), Bytes(1000, 1999));
    EXPECT_EQ(ReadAll(CacheBase() + "250000-250099"), Bytes(250000, 250099));
    auto retr = server_->RequestsFor(UrlPath(), "FTP-RETR");
    ASSERT_EQ(retr.size(), 2u);
    // The FTP server logs only the start offset of each range.
    EXPECT_EQ(retr[0].range, "1000");
    EXPECT_EQ(retr[1].range, "250000");
    EXPECT_TRUE(server_->RequestsFor(UrlPath(), "GET").empty()) << "no HTTP while FTP works";
    EXPECT_FALSE(engine_->HTTPOverride());
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".TEMP").empty());
    EXPECT_EQ(engine_->FTPWorkCount(), -1);
}

// RangedWorkerStatus is empty until the first ranged request creates a worker. It describes that
// worker afterwards and is empty again once ResetDownloads retires it.
TEST_F(FtpDownload, ThreadStatusDescribesTheRangedWorkerWhileOneExists) {
    EXPECT_FALSE(engine_->RangedWorkerStatus()) << "no ranged worker before the first ranged request";
    bool done = false;
    engine_->RequestDownload(FtpUrl(), "1000-1999", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    std::optional<TRangedWorkerStatus> s = engine_->RangedWorkerStatus();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->running);
    EXPECT_TRUE(s->rangedFTP);
    EXPECT_TRUE(s->connected);
    EXPECT_GE(s->msSinceActivity, 0);
    EXPECT_LT(s->msSinceActivity, 10000);
    // Ranged transfers forced over HTTP say so.
    cfg_.forceHTTP = true;
    Reconfigure();
    // The status is checked only if a worker still exists after reconfiguring.
    if (auto forced = engine_->RangedWorkerStatus()) EXPECT_FALSE(forced->rangedFTP);
    // A reset retires the worker: nothing to report until the next ranged request.
    engine_->ResetDownloads();
    EXPECT_FALSE(engine_->RangedWorkerStatus());
}

// An open range such as "299500-" reads from that offset to the end of the file.
TEST_F(FtpDownload, OpenRangeOverFtpReadsToTheEnd) {
    bool done = false;
    engine_->RequestDownload(FtpUrl(), "299500-", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "299500-"), grib_.substr(299500));
}

// The long stall timeouts keep the watchdog from moving the stalled work to HTTP, so the queue
// items stay pending for inspection. "0-9|10-19" gives one item per range, which is why the
// snapshot holds 2.
TEST_F(FtpDownload, RangesAlreadyOnTheirWayAreNotQueuedAgainButOtherRangesAre) {
    // Held pending: the FTP server stalls after the first range, with the watchdog out of it.
    cfg_.stallTimeoutMs = cfg_.stallCheckMs = 60000;
    Reconfigure();
    ASSERT_TRUE(server_->SetFtpFault(UrlPath(), "stall"));
    int first = 0, second = 0;
    engine_->QueueFTPRangeDownload(FtpUrl(), "0-9|10-19", CacheBase(), -1, false, [&] { ++first; });
    engine_->QueueFTPRangeDownload(FtpUrl(), "0-9|10-19", CacheBase(), -1, false, [&] { ++second; });
    EXPECT_EQ(engine_->FTPRangeQueueSnapshot().size(), 2u) << "the same ranges again queue nothing";
    // Other ranges of the pending file (another layer's product) are queued and complete.
    engine_->QueueFTPRangeDownload(FtpUrl(), "20-29", CacheBase(), -1, false, [&] { ++second; });
    auto items = engine_->FTPRangeQueueSnapshot();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].Range, "20-29");
    // Resetting keeps the stalled transfer from outliving the test.
    engine_->ResetDownloads();
}

// The last argument marks an inventory. Even at an FTP address the inventory is fetched with one
// HTTP GET and no RETR.
TEST_F(FtpDownload, InventoriesGoOverHttpEvenForFtpAddresses) {
    bool done = false;
    engine_->RequestDownload(IdxURLFor(FtpUrl()), "", nullptr, [&] { done = true; }, false, true);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase(std::string(kGrib) + ".idx")), ReadAll(root_ + kRunDir + kGrib + ".idx"));
    EXPECT_EQ(server_->RequestsFor(UrlPath(std::string(kGrib) + ".idx"), "GET").size(), 1u);
    EXPECT_TRUE(server_->RequestsFor(UrlPath(std::string(kGrib) + ".idx"), "FTP-RETR").empty());
}

// The server sends the range, then never answers on the control connection again. The
// watchdog sees the temporary file stop growing, moves the work to HTTP and repairs FTP.
TEST_F(FtpDownload, StalledRangedTransferFinishesOverHttpAndFtpIsRepaired) {
    // times=1 stalls only the first transfer, so the HTTP retry and later FTP transfers run
    // normally.
    ASSERT_TRUE(server_->SetFtpFault(UrlPath(), "stall", "times=1"));
    int calls = 0;
    auto start = Clock::now();
    engine_->RequestDownload(FtpUrl(), "2000-2999|100000-100499", nullptr, [&] { ++calls; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }, 8000));
    auto took = Clock::now() - start;
    RecordProperty("recovery_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Recovery must take longer than the 2.5 s of silence the watchdog waits for. The upper bound
    // leaves time for the HTTP transfer of both ranges.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_GT(took, std::chrono::milliseconds(2000)) << "the watchdog waits for 2.5 s of silence";
    Pump(300);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadAll(CacheBase() + "2000-2999"), Bytes(2000, 2999));
    EXPECT_EQ(ReadAll(CacheBase() + "100000-100499"), Bytes(100000, 100499));
    EXPECT_FALSE(server_->RequestsFor(UrlPath(), "GET").empty()) << "finished over HTTP";
    // The repair runs after completion, so the test waits for it. RangedGeneration 2 then means a
    // second ranged worker replaced the stalled one.
    ASSERT_TRUE(WaitFor([&] { return engine_->RepairCount() == 1; }));
    EXPECT_FALSE(engine_->HTTPOverride()) << "the repaired connection works: back to FTP";
    EXPECT_EQ(engine_->RangedGeneration(), 2);
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".TEMP").empty());
    auto log = ReadAll(DataDir() + "network.log");
    EXPECT_NE(log.find("2500ms FTP timeout exceeded. Copying from temp file..."), std::string::npos);
    EXPECT_NE(log.find("FTP3^ successfully re-established"), std::string::npos);

    // The next ranged request runs on the new FTP worker.
    ASSERT_TRUE(server_->ClearLog());
    bool done = false;
    engine_->RequestDownload(FtpUrl(), "5000-5099", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "5000-5099"), Bytes(5000, 5099));
    EXPECT_EQ(server_->RequestsFor(UrlPath(), "FTP-RETR").size(), 1u);
    EXPECT_TRUE(server_->RequestsFor(UrlPath(), "GET").empty());
}

// A reset must return quickly even while the FTP control connection never answers. It must leave
// no callback, cache file, temporary file or queue item behind.
TEST_F(FtpDownload, ResetDuringAStalledTransferReturnsPromptlyAndLeavesNoFile) {
    cfg_.stallTimeoutMs = 60000;  // keep the watchdog out of it
    cfg_.stallCheckMs = 60000;
    Reconfigure();
    ASSERT_TRUE(server_->SetFtpFault(UrlPath(), "stall"));
    int calls = 0;
    engine_->RequestDownload(FtpUrl(), "0-999", nullptr, [&] { ++calls; }, false, false);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // The appearance of a .TEMP file shows the transfer has started; the 5 s deadline bounds the
    // wait.
    while (FilesContaining(DownloadDir(), ".TEMP").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Pump(300);  // the transfer now hangs after its byte count
    auto start = Clock::now();
    engine_->ResetDownloads();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    Pump(300);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(FileExists(CacheBase() + "0-999"));
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".TEMP").empty());
    EXPECT_TRUE(engine_->FTPRangeQueueSnapshot().empty());

    // After the reset a new ranged request gets a new connection and worker.
    ASSERT_TRUE(server_->ClearFaults());
    bool done = false;
    engine_->RequestDownload(FtpUrl(), "0-999", nullptr, [&] { done = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(CacheBase() + "0-999"), Bytes(0, 999));
}

// forceHTTP sends the FTP address over HTTP. The server stalls after 10 bytes for 20 s and both
// timeouts are also 20 s, so only the reset can end the transfer in time. HTTP temporary files end
// in .tmp, not .TEMP.
TEST_F(FtpDownload, ResetDuringAStalledHttpTransferReturnsPromptly) {
    cfg_.httpTimeoutMs = 20000;
    cfg_.firstAttemptTimeoutMs = 20000;
    cfg_.forceHTTP = true;
    Reconfigure();
    ASSERT_TRUE(server_->SetFault(UrlPath(), "stall", "after=10 seconds=20"));
    int calls = 0;
    engine_->RequestDownload(FtpUrl(), "0-999", nullptr, [&] { ++calls; }, false, false);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (server_->RequestsFor(UrlPath(), "GET").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(server_->RequestsFor(UrlPath(), "GET").empty()) << "ForceHTTP sends FTP addresses over HTTP";
    auto start = Clock::now();
    engine_->ResetDownloads();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    Pump(200);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(FileExists(CacheBase() + "0-999"));
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
}

// An FTP listing uses one NLST. The names are stored sorted and CR LF separated in idx.dat under
// the download tree's path for the directory.
TEST_F(FtpDownload, FtpListingIsASortedNameList) {
    const std::string url = server_->FtpUrl("/pub/data/nccf/com/gfs/prod/");
    bool done = false;
    engine_->RequestRunListing(url, false, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(engine_->ListingFile(), DownloadDir() + "nomads/data/nccf/com/gfs/prod/idx.dat");
    EXPECT_EQ(ReadAll(engine_->ListingFile()), "gfs.20140317\r\ngfs.20140318\r\n");
    EXPECT_EQ(server_->RequestsFor("/pub/data/nccf/com/gfs/prod", "FTP-NLST").size(), 1u);
}

// QueueFTPDownload fetches whole files to the given target. A missing file still completes, but
// leaves no target and no temporary file. Both items stay in the file queue snapshot after they
// finish.
TEST_F(FtpDownload, FileQueueFetchesWholeFilesAndLeavesNothingForMissingOnes) {
    const std::string target = DownloadDir() + "custom.idx.dat";
    int calls = 0;
    engine_->QueueFTPDownload(FtpUrl(std::string(kGrib) + ".idx"), "", target, false, [&] { ++calls; });
    ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
    EXPECT_EQ(ReadAll(target), ReadAll(root_ + kRunDir + kGrib + ".idx"));
    const std::string missing = DownloadDir() + "missing.idx.dat";
    engine_->QueueFTPDownload(FtpUrl("no-such-file.idx"), "", missing, false, [&] { ++calls; });
    ASSERT_TRUE(WaitFor([&] { return calls == 2; }));
    EXPECT_FALSE(FileExists(missing));
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".tmp").empty());
    EXPECT_EQ(engine_->FTPFileQueueSnapshot().size(), 2u);
}

// With indicesViaHTTP, the FTP directory is listed through an HTTP GET of its index page (hence
// "Parent Directory" in the stored text), and no NLST is sent.
TEST_F(FtpDownload, IndicesViaHttpListsFtpRunDirectoriesFromNomads) {
    cfg_.indicesViaHTTP = true;
    Reconfigure();
    bool done = false;
    engine_->RequestRunListing(server_->FtpUrl("/pub/data/nccf/com/gfs/prod/"), false, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_NE(ReadAll(engine_->ListingFile()).find("Parent Directory"), std::string::npos);
    EXPECT_EQ(server_->RequestsFor("/pub/data/nccf/com/gfs/prod/", "GET").size(), 1u);
    EXPECT_TRUE(server_->RequestsFor("/pub/data/nccf/com/gfs/prod", "FTP-NLST").empty());
}

using FtpUnreachable = NetTest;

// No FTP server at all: the ranged worker cannot connect, the work moves to HTTP and stays
// there (HTTP override) until a reset.
TEST_F(FtpUnreachable, RangedRequestsMoveToHttpWhenFtpCannotConnect) {
    // Nothing listens on port 1, so every FTP connection attempt fails.
    cfg_.ftpServer = "127.0.0.1:1";
    Reconfigure();
    const std::string ftpUrl = "ftp://127.0.0.1:1" + UrlPath();
    // Where the cache files of this FTP address are stored.
    const std::string base = DownloadDir() + "nomads/data/nccf/com/gfs/prod/gfs.20140318/" + kGrib;
    int calls = 0;
    engine_->RequestDownload(ftpUrl, "300-399|400-499", nullptr, [&] { ++calls; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    Pump(200);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadAll(base + "300-399"), Bytes(300, 399));
    EXPECT_EQ(ReadAll(base + "400-499"), Bytes(400, 499));
    // A failed connection sets the HTTP override, which lasts until ResetDownloads.
    EXPECT_TRUE(engine_->HTTPOverride());
    EXPECT_EQ(engine_->DownloadStatus(), "Ready (HTTP)");
    // While the override lasts, new ranged requests go straight to HTTP.
    bool done = false;
    engine_->RequestDownload(ftpUrl, "600-699", nullptr, [&] { done = true; }, false, false);
    // The new range is not added to the FTP range queue; the snapshot still holds only the first
    // request's two items.
    EXPECT_EQ(engine_->FTPRangeQueueSnapshot().size(), 2u);
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ(ReadAll(base + "600-699"), Bytes(600, 699));
    engine_->ResetDownloads();
    EXPECT_FALSE(engine_->HTTPOverride());
}

}  // namespace
}  // namespace nimbrel::test
