// The request budget, back-off after refusals, per-host parallel transfers and range merging:
// the limiter on a test clock, and the engine against the loopback server's rate-limited mode.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/ratelimit.h"
#include "net/rangemerge.h"
#include "net/transfer.h"
#include "net_fixture.h"

namespace nimbrel::test {
namespace {


// Four threads take 75 tokens each for "nomads" against 120 per 60 s. The clock moves only through
// the limiter's wait callback, so the recorded history shows how the limiter spaced the 300
// requests.
TEST(RateLimiter, ThreeHundredRequestsFromFourThreadsNeverExceedTheBudgetInAnyWindow) {
    std::atomic<int64_t> clock{1000};
    // Waiting moves the test clock on by the time asked for (as a sleeping thread would see it).
    RateLimiter lim([&] { return clock.load(); },
                    [&](int64_t ms) {
                        int64_t now = clock.load();
                        // Each wait moves the shared clock on by at most 250 ms, so a long wait is
                        // taken in steps and the budget is checked again between them; std::max
                        // keeps the clock from going back for a zero or negative request, and the
                        // compare-exchange loop keeps concurrent waiters from losing each other's
                        // steps.
                        while (!clock.compare_exchange_weak(now, std::max(now, now + std::min<int64_t>(ms, 250)))) {}
                        std::this_thread::yield();
                    });
    lim.SetBudgets([](const std::string& host) {
        HostBudget b;
        // Only "nomads" gets a budget; the 0 for every other host means no limit, as the end of
        // the test checks.
        b.requestsPerWindow = host == "nomads" ? 120 : 0;
        b.windowMs = 60000;
        return b;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The cancel predicate is always false, so every Acquire must end with a token.
            for (int i = 0; i < 75; ++i) ASSERT_TRUE(lim.Acquire("nomads", [] { return false; }));
        });
    for (auto& t : threads) t.join();
    auto times = lim.History("nomads");
    ASSERT_EQ(times.size(), 300u);
    EXPECT_LE(MostInAnyWindow(times, 60000), 120u);
    // The budget is used, not wasted: 300 requests need just over two windows.
    EXPECT_LT(times.back() - times.front(), 3 * 60000);
    EXPECT_GE(times.back() - times.front(), 2 * 60000);
    // Another host has no budget and never waits.
    const int64_t before = clock.load();
    // TryAcquire returns the milliseconds still to wait, so 0 means the token was taken without
    // moving the clock.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(lim.TryAcquire("bucket"), 0);
    EXPECT_EQ(clock.load(), before);
}

TEST(RateLimiter, BackOffClosesOnlyThatHostAndASecondRefusalNeverShortensIt) {
    int64_t now = 0;
    RateLimiter lim([&] { return now; });
    lim.SetBudgets([](const std::string&) { return HostBudget{}; });
    lim.BackOff("nomads", 20000);
    // The 5 s back-off ends before the 20 s one already in force, so the later end stays.
    lim.BackOff("nomads", 5000);
    EXPECT_EQ(lim.TryAcquire("nomads"), 20000);
    EXPECT_EQ(lim.TryAcquire("bucket"), 0);
    EXPECT_EQ(lim.BackOffLeft("nomads"), 20000);
    // RateLimitStatus turns the remaining milliseconds into whole seconds for the status text.
    EXPECT_EQ(RateLimitStatus(lim.BackOffLeft("nomads")), "Server rate limit: waiting 20 s");
    now = 19999;
    // One millisecond before the back-off ends, the host is still closed with 1 ms to go.
    EXPECT_EQ(lim.TryAcquire("nomads"), 1);
    now = 20000;
    EXPECT_EQ(lim.TryAcquire("nomads"), 0);
    // Only the TryAcquire at 20000 was granted, so the history holds a single entry.
    EXPECT_EQ(lim.History("nomads").size(), 1u) << "refused attempts take no token";
    // A cancelled wait gives up at once.
    lim.BackOff("nomads", 60000);
    // The predicate reports cancellation at once, so Acquire returns false instead of waiting out
    // the 60 s.
    EXPECT_FALSE(lim.Acquire("nomads", [] { return true; }));
}

// BackOffMs(refusals, retryAfter, base, cap). A retryAfter of -1 doubles the base per refusal, so
// 6 refusals give 20000 × 32 = 640000, capped to 300000. A Retry-After in seconds is used whatever
// the count (7 gives 7000), still under the cap (900 gives 300000). A Retry-After of 0 means no
// wait.
TEST(RateLimiter, BackOffTimes) {
    struct Case {
        int refusals, retryAfter;
        int64_t expected;
    } cases[] = {
        {1, -1, 20000}, {2, -1, 40000}, {3, -1, 80000}, {6, -1, 300000},  // doubling, capped
        {1, 7, 7000},   {4, 7, 7000},   {1, 900, 300000},                  // the server's word, capped
        {1, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RateLimiter::BackOffMs(c.refusals, c.retryAfter, 20000, 300000), c.expected)
            << c.refusals << " refusals, Retry-After " << c.retryAfter;
    // A wait of just 1 ms still shows as 1 s.
    EXPECT_EQ(RateLimitStatus(1), "Server rate limit: waiting 1 s");
    EXPECT_EQ(RateLimitStatus(20000), "Server rate limit: waiting 20 s");
}

// Pieces are indices into the input list. Gap 0 joins ranges that touch, such as 99 and 100. The
// 100 free bytes from 200 to 299 join at gap 100. An open end "100-" makes the group open, "0-".
// Gap -1 keeps even touching ranges apart, and ".full" forms its own group "0-".
TEST(RangeMerge, GroupsNeighboursWithinTheGap) {
    struct Case {
        std::vector<std::string> ranges;
        int64_t gap;
        std::vector<std::string> merged;  // group texts in file order, pieces as "text:i,j"
    } cases[] = {
        {{"0-99", "100-199", "300-399"}, 0, {"0-199:0,1", "300-399:2"}},
        {{"0-99", "100-199", "300-399"}, 100, {"0-399:0,1,2"}},
        {{"300-399", "0-99", "100-199"}, 0, {"0-199:1,2", "300-399:0"}},   // any order in
        {{"0-99", "50-149"}, 0, {"0-149:0,1"}},                          // overlaps merge
        {{"0-99", "100-"}, 0, {"0-:0,1"}},                               // the last message
        {{"0-99", "100-199"}, -1, {"0-99:0", "100-199:1"}},               // merging off
        {{"0-99", ".full"}, 1000, {"0-:1", "0-99:0"}},                    // a whole file stays alone
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& m : MergeRanges(c.ranges, c.gap)) {
            std::string t = m.Text() + ":";
            // Builds "text:i,j" from the group's text and the input indices it covers.
            for (size_t k = 0; k < m.pieces.size(); ++k) t += (k ? "," : "") + std::to_string(m.pieces[k]);
            got.push_back(t);
        }
        EXPECT_EQ(got, c.merged) << "gap " << c.gap;
    }
}

TEST(RangeMerge, SplitGivesByteIdenticalPieces) {
    const std::string dir = ScratchDir("rangemerge_split");
    const std::string file = PatternBytes(5000);
    // These ranges hold a touching pair, a 100-byte gap under the 200 allowed, a range lying
    // inside another and an open end, so all five fall into one group.
    const std::vector<std::string> ranges = {"1000-1999", "2000-2499", "2600-2999", "2600-2699", "3000-"};
    auto groups = MergeRanges(ranges, 200);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].Text(), "1000-");
    // The server answers the merged range: from 1000 to the end.
    ASSERT_TRUE(WriteFileAtomic(dir + "merged", file.substr(1000)));
    std::vector<std::string> outs;
    for (size_t i = 0; i < ranges.size(); ++i) outs.push_back(dir + "piece" + std::to_string(i));
    std::string why;
    ASSERT_TRUE(SplitMergedFile(dir + "merged", groups[0], ranges, outs, &why)) << why;
    for (size_t i = 0; i < ranges.size(); ++i) {
        int64_t a = 0, b = 0;
        ASSERT_TRUE(ParseByteRange(ranges[i], a, b));
        // ParseByteRange gives b < 0 for an open end, which is then compared with the rest of the
        // file.
        EXPECT_EQ(ReadAll(outs[i]), b < 0 ? file.substr(a) : file.substr(a, b - a + 1)) << ranges[i];
    }
    // A short answer writes nothing for the pieces it cannot hold.
    ASSERT_TRUE(WriteFileAtomic(dir + "short", file.substr(1000, 1200)));
    auto closed = MergeRanges({"1000-1999", "2000-2499"}, 0);
    std::vector<std::string> outs2 = {dir + "s0", dir + "s1"};
    EXPECT_FALSE(SplitMergedFile(dir + "short", closed[0], {"1000-1999", "2000-2499"}, outs2, &why));
    EXPECT_FALSE(FileExists(dir + "s1"));
}

// ---------------------------------------------------------------- the engine

class PoliteEngine : public NetTest {
protected:
    static constexpr int kFiles = 12;
    void SetUp() override {
        NetTest::SetUp();
        for (int h = 0; h < kFiles; ++h) {
            // The files differ in size by 1000 bytes each, so a reply taken from the wrong file
            // shows.
            files_.push_back(GribShapedBytes(60000 + 1000 * h));
            ASSERT_TRUE(WriteFileAtomic(root_ + kRunDir + Name(h), files_.back()));
        }
    }
    static std::string Name(int h) {
        char b[64];
        std::snprintf(b, sizeof b, "gfs.t00z.pgrb2.0p25.f%03d", h);
        return b;
    }
    // One range request per file (as LOAD makes for one product over many hours).
    void RequestAll(int& done, const std::string& range = "1000-40999") {
        for (int h = 0; h < kFiles; ++h)
            engine_->RequestDownload(HttpUrl(Name(h)), range, nullptr, [&] { ++done; }, false, false);
    }
    // The cache file is named by the base path plus the range text. Its 40000 bytes must match,
    // and the server must have answered exactly one 206 for that file.
    void ExpectAllFetchedOnce(const std::string& range = "1000-40999") {
        for (int h = 0; h < kFiles; ++h) {
            EXPECT_EQ(ReadAll(CacheBase(Name(h)) + range), files_[h].substr(1000, 40000)) << Name(h);
            int served = 0;
            for (auto& r : server_->RequestsFor(UrlPath(Name(h)), "GET"))
                if (r.status == 206) ++served;
            EXPECT_EQ(served, 1) << "one answered request per range: " << Name(h);
        }
    }
    std::vector<std::string> files_;
};

TEST_F(PoliteEngine, TransfersRunInParallelUpToTheHostLimit) {
    cfg_.maxRequestsPerHost = 3;
    Reconfigure();
    // The trickle slows every answer, so transfers overlap long enough for the host limit to be
    // reached; MostParallel must show exactly 3, not fewer and not more.
    ASSERT_TRUE(server_->SetFault(kRunDir, "trickle", "chunk=8192 delay=30"));
    int done = 0;
    RequestAll(done);
    ASSERT_TRUE(WaitFor([&] { return done == kFiles; }, 20000));
    EXPECT_EQ(engine_->MostParallel(server_->HttpHost()), 3);
    ExpectAllFetchedOnce();
}

TEST_F(PoliteEngine, BudgetKeepsTheServerFromRefusingAndEveryWindowWithinIt) {
    // The server refuses the 5th request within a second; the engine's budget is 4 per
    // 1.2 s (a little slack for the way to the server).
    ASSERT_TRUE(server_->Command(std::string("ratelimit ") + kRunDir + " limit=4 window=1 retry=1"));
    cfg_.nomadsRequestsPerWindow = 4;
    cfg_.rateWindowMs = 1200;
    Reconfigure();
    int done = 0;
    RequestAll(done);
    ASSERT_TRUE(WaitFor([&] { return done == kFiles; }, 20000));
    for (auto& r : server_->Requests()) EXPECT_NE(r.status, 429) << r.path;
    auto times = engine_->RequestTimes(server_->HttpHost());
    // Twelve requests for twelve files: none was refused and retried.
    EXPECT_EQ(times.size(), static_cast<size_t>(kFiles));
    EXPECT_LE(MostInAnyWindow(times, 1200), 4u);
    ExpectAllFetchedOnce();
}

TEST_F(PoliteEngine, RefusalsBackOffWithAVisibleStatusAndEveryRangeArrivesOnce) {
    ASSERT_TRUE(server_->Command(std::string("ratelimit ") + kRunDir + " limit=3 window=1 retry=1"));
    // A per-window budget of 0 means no limit, so the engine meets the server's 3 per second. The
    // server's retry=1 is what produces the 1 s status, and 20 retries leave room for repeated
    // refusals.
    cfg_.nomadsRequestsPerWindow = 0;  // the engine does not know the server's limit
    cfg_.throttleRetries = 20;
    Reconfigure();
    int done = 0;
    std::set<std::string> statuses;
    RequestAll(done);
    ASSERT_TRUE(WaitFor([&] {
        // The status is sampled at each check of the wait, so a back-off message that shows only
        // briefly is still caught.
        statuses.insert(engine_->DownloadStatus());
        return done == kFiles;
    }, 30000));
    EXPECT_TRUE(statuses.count("Server rate limit: waiting 1 s")) << "the back-off is shown";
    int refused = 0;
    // The comparison adds 1 for each refused request.
    for (auto& r : server_->Requests()) refused += r.status == 429;
    EXPECT_GT(refused, 0);
    // No retry storm: a refusal closes the host, so at most the transfers already under way
    // meet the next refusal.
    EXPECT_LE(refused, 3 * kFiles);
    ExpectAllFetchedOnce();
}

TEST_F(PoliteEngine, RefusalsWithoutEndFailTheTransferAndStillReport) {
    // Every GET of file 0 gets 503. Two retries give three requests in all, and the 50 ms back-off
    // keeps the test short.
    ASSERT_TRUE(server_->SetFault(UrlPath(Name(0)), "status", "code=503"));
    cfg_.throttleRetries = 2;
    cfg_.throttleBackoffMs = 50;
    Reconfigure();
    bool done = false;
    engine_->RequestDownload(HttpUrl(Name(0)), "0-99", nullptr, [&] { done = true; }, false, false);
    // The done callback runs even though the transfer failed, and nothing is cached for the range.
    ASSERT_TRUE(WaitFor([&] { return done; }, 10000));
    EXPECT_FALSE(FileExists(CacheBase(Name(0)) + "0-99"));
    EXPECT_EQ(server_->RequestsFor(UrlPath(Name(0)), "GET").size(), 3u) << "the first try and two more";
}

TEST_F(PoliteEngine, NeighbouringRangesGoAsOneRequestAndSplitBackExactly) {
    bool done = false;
    const std::string file = files_[2];
    // 1000-1999 and 2000-2999 touch and 3100-3199 starts 100 bytes later, so the three go as
    // bytes=1000-3199. 50000- is far away and goes alone.
    engine_->RequestDownload(HttpUrl(Name(2)), "1000-1999|2000-2999|3100-3199|50000-", nullptr, [&] { done = true; },
                             false, false);
    ASSERT_TRUE(WaitFor([&] { return done; }, 10000));
    const std::string base = CacheBase(Name(2));
    EXPECT_EQ(ReadAll(base + "1000-1999"), file.substr(1000, 1000));
    EXPECT_EQ(ReadAll(base + "2000-2999"), file.substr(2000, 1000));
    EXPECT_EQ(ReadAll(base + "3100-3199"), file.substr(3100, 100));
    EXPECT_EQ(ReadAll(base + "50000-"), file.substr(50000));
    auto reqs = server_->RequestsFor(UrlPath(Name(2)), "GET");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=1000-3199");
    EXPECT_EQ(reqs[1].range, "bytes=50000-");
    // No temporary ".merged" file is left after the split.
    EXPECT_TRUE(FilesContaining(DownloadDir(), ".merged").empty());
}

}  // namespace
}  // namespace nimbrel::test
