// The loader queue: completions in request order, one per dispatcher pass, none while a frame
// is decoding, newer requests for the same layer and frame superseding older ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/dispatcher.h"
#include "net/download.h"
#include "net/transfer.h"
#include "test_support.h"

namespace nimbrel::test {
namespace {

using Clock = std::chrono::steady_clock;

class LoaderQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetUiDispatcher(&ui_);
        NetConfig c;
        c.ftpServer = "127.0.0.1:9";  // never contacted here
        c.nomadsServer = "127.0.0.1:9";
        c.nomadsScheme = "http";
        engine_ = std::make_unique<DownloadEngine>(c);
        LoaderHooks h;
        h.current = [this] { return sel_; };
        h.apply = [this](const LoaderSelection& s, const std::string& files) {
            applied_.push_back(s);
            appliedFiles_.push_back(files);
        };
        h.anyFrameDecoding = [this] { return decoding_.load(std::memory_order_acquire); };
        engine_->SetLoaderHooks(h);
        engine_->StartProductLoader();
    }
    void TearDown() override {
        engine_->Shutdown();
        engine_.reset();
        ui_.RunPending();
        SetUiDispatcher(nullptr);
    }
    bool WaitFor(const std::function<bool()>& pred, int ms = 3000) {
        return ui_.RunUntil(pred, std::chrono::milliseconds(ms));
    }

    ManualDispatcher ui_;
    std::unique_ptr<DownloadEngine> engine_;
    LoaderSelection sel_;
    std::atomic<bool> decoding_{false};
    std::vector<LoaderSelection> applied_;
    std::vector<std::string> appliedFiles_;
};

TEST_F(LoaderQueueTest, CompletesInRequestOrderOnePerPassRestoringTheSelection) {
    std::vector<int> order;
    std::vector<Clock::time_point> when;
    std::string filesA = "a1|a2", filesB = "b1";
    sel_ = {1, 4, 4, false};
    int64_t a = engine_->AddLoaderQueueItem([&] { order.push_back(1); when.push_back(Clock::now()); }, &filesA);
    sel_ = {2, 5, 5, true};
    int64_t b = engine_->AddLoaderQueueItem([&] { order.push_back(2); when.push_back(Clock::now()); }, &filesB);
    filesA = "changed by the caller";
    // Flagged in the opposite order: still dispatched lowest index first.
    decoding_ = true;
    ASSERT_TRUE(engine_->MarkLoaderItemReady(b));
    ASSERT_TRUE(engine_->MarkLoaderItemReady(a));
    decoding_ = false;
    ASSERT_TRUE(WaitFor([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ASSERT_EQ(applied_.size(), 2u);
    EXPECT_EQ(applied_[0].gribIdx, 1u);
    EXPECT_EQ(applied_[0].timeIdx, 4u);
    EXPECT_EQ(applied_[1].gribIdx, 2u);
    EXPECT_TRUE(applied_[1].sLoadFlag);
    EXPECT_EQ(appliedFiles_[0], "a1|a2");
    EXPECT_EQ(filesA, "a1|a2") << "the caller's variable gets the request's file list back";
    // One per pass: the second about 40 ms after the first.
    EXPECT_GE(when[1] - when[0], std::chrono::milliseconds(30));
}

TEST_F(LoaderQueueTest, NothingIsDispatchedWhileAFrameIsDecoding) {
    decoding_ = true;
    int calls = 0;
    int64_t t = engine_->AddLoaderQueueItem([&] { ++calls; }, nullptr);
    ASSERT_TRUE(engine_->MarkLoaderItemReady(t));
    ui_.RunUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(engine_->NoLoadPending(sel_.gribIdx, sel_.timeIdx)) << "the item stays flagged";
    decoding_ = false;
    ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
    EXPECT_TRUE(engine_->NoLoadPending(sel_.gribIdx, sel_.timeIdx));
}

TEST_F(LoaderQueueTest, NewerRequestForTheSameLayerAndFrameSupersedesTheOlder) {
    std::vector<int> order;
    sel_ = {0, 3, 3, false};
    int64_t a = engine_->AddLoaderQueueItem([&] { order.push_back(1); }, nullptr);
    decoding_ = true;  // hold the dispatcher so that the flag of a is still pending
    ASSERT_TRUE(engine_->MarkLoaderItemReady(a));
    int64_t b = engine_->AddLoaderQueueItem([&] { order.push_back(2); }, nullptr);
    sel_ = {1, 3, 3, false};  // another layer: not superseded by b
    int64_t c = engine_->AddLoaderQueueItem([&] { order.push_back(3); }, nullptr);
    ASSERT_TRUE(engine_->MarkLoaderItemReady(c));
    ASSERT_TRUE(engine_->MarkLoaderItemReady(b));
    decoding_ = false;
    ASSERT_TRUE(WaitFor([&] { return order.size() == 2; }));
    ui_.RunUntil([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    // An older request whose transfer finishes after the newer one was added is dispatched.
    ASSERT_TRUE(engine_->MarkLoaderItemReady(a));
    ASSERT_TRUE(WaitFor([&] { return order.size() == 3; }));
    EXPECT_EQ(order.back(), 1);
}

TEST_F(LoaderQueueTest, TicketsAreCheckedAndNeverReusedAcrossResets) {
    EXPECT_FALSE(engine_->MarkLoaderItemReady(-1));
    EXPECT_FALSE(engine_->MarkLoaderItemReady(0));
    int first = 0, second = 0;
    int64_t t1 = engine_->AddLoaderQueueItem([&] { ++first; }, nullptr);
    EXPECT_FALSE(engine_->MarkLoaderItemReady(t1 + 1));
    engine_->ResetDownloads();
    int64_t t2 = engine_->AddLoaderQueueItem([&] { ++second; }, nullptr);
    EXPECT_NE(t1, t2);
    // A worker of before the reset that still holds t1 cannot flag the new request.
    EXPECT_FALSE(engine_->MarkLoaderItemReady(t1));
    ui_.RunUntil([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(second, 0);
    ASSERT_TRUE(engine_->MarkLoaderItemReady(t2));
    ASSERT_TRUE(WaitFor([&] { return second == 1; }));
    EXPECT_EQ(first, 0);
}

TEST_F(LoaderQueueTest, ResetWhileTheDispatcherWaitsForTheUiThreadReturnsPromptly) {
    int calls = 0;
    int64_t t = engine_->AddLoaderQueueItem([&] { ++calls; }, nullptr);
    ASSERT_TRUE(engine_->MarkLoaderItemReady(t));
    // Let the dispatcher post the completion, but do not run it: it now waits for us.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (ui_.Pending() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ui_.Pending(), 1u);
    auto start = Clock::now();
    engine_->ResetDownloads();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    ui_.RunPending();
    EXPECT_EQ(calls, 0) << "a completion withdrawn by the reset does not run";
}

// Range answers: only 206 with the matching Content-Range and the full byte count count.
struct RangeAnswer {
    const char* range;
    long status;
    const char* contentRange;
    int64_t bytes;
    bool ok;
};

TEST(RangeAnswerMatches, Table) {
    const RangeAnswer cases[] = {
        {"100-199", 206, "bytes 100-199/1000", 100, true},
        {"100-199", 200, "", 1000, false},                 // Range ignored
        {"0-", 200, "", 1000, true},                       // ignored, but the whole file was asked for
        {"0-999", 200, "", 1000, false},
        {"100-199", 206, "bytes 0-99/1000", 100, false},   // other bytes
        {"100-199", 206, "bytes 100-149/1000", 50, false}, // fewer bytes than asked for
        {"100-199", 206, "bytes 100-199/1000", 60, false}, // short body
        {"100-", 206, "bytes 100-999/1000", 900, true},
        {"100-", 206, "bytes 100-999/*", 900, false},      // unknown total for an open range
        {"900-1999", 206, "bytes 900-999/1000", 100, true},// clamped at the end of the file
        {"100-199", 206, "", 100, false},
        {"100-199", 416, "bytes */1000", 0, false},
        {"x-y", 206, "bytes 100-199/1000", 100, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RangeAnswerMatches(c.range, c.status, c.contentRange, c.bytes), c.ok)
            << c.range << " " << c.status << " " << c.contentRange << " " << c.bytes;
}

}  // namespace
}  // namespace nimbrel::test
