// Stopping loads: a decoder that hangs is killed at once when a new load is requested or the
// loader is stopped, and only the loader's own decoder is killed (the indexer's listing goes on).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "grib/loader.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

using Clock = std::chrono::steady_clock;

// The fake tool prints this text for a listing: a header and one message line, which the first
// test expects to become a single index. It is spliced between single quotes in the script, so it
// must hold no single quote.
constexpr const char* kListing =
    "MsgNum, Byte, GRIB-Version, elem, level, reference(UTC), valid(UTC), Proj(hr)\r\n"
    "1.0, 0, 2, TMP=\"Temperature [K]\", 2-HTGL, 04/01/2014 12:00, 04/01/2014 18:00, 6.00\r\n";

class LoaderStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = test::TestScratch("loader-stop-tool");
        // Each tool run first appends its arguments here, so a run is counted as soon as it
        // starts. A decode then runs `exec sleep 60`, which replaces the shell with the sleep, so
        // the started process is the one that hangs.
        log_ = root + "starts.txt";
        // Listing (-I) takes a second and answers; every decode hangs.
        const std::string tool = test::WriteScript(
            root + "degrib", "echo \"$*\" >> '" + log_ + "'\n"
                             "case \"$*\" in *' -I') sleep 1; printf '%s' '" + std::string(kListing) + "'; exit 0;; esac\n"
                             "exec sleep 60");
        paths_ = test::UseScratchPaths("loader-stop", tool);
        test::ResetAllLayers();
        SetUiDispatcher(&ui_);
        file_ = paths_.downloadDir + "field.grib2";
        // The file is not empty, so the loader does not treat it as a zero-size download. The
        // script never reads it.
        std::ofstream(file_, std::ios::binary) << "GRIB not really";
        // Two selected times give frames 0 and 1, which the tests request in that order.
        LoaderOptions().selectedTimes = [](int) { return std::vector<TDateTime>{45000, 45001}; };
    }
    void TearDown() override {
        // The loader is stopped and its posted work is drained through ui_ before the dispatcher
        // is unset.
        StopLoader();
        ui_.RunPending();
        SetUiDispatcher(nullptr);
        LoaderOptions() = TLoaderOptions{};
        test::ResetAllLayers();
    }
    // Counts the non-empty log lines that do not end in " -I". For example, the lines "f -I" and
    // "f -msg 1" count as one decode.
    int Decodes() const {
        int n = 0;
        for (const std::string& l : ReadLines(log_))
            if (!l.empty() && !(l.size() >= 3 && l.compare(l.size() - 3, 3, " -I") == 0)) ++n;
        return n;
    }
    // Polls every 5 ms and checks once more after the deadline, so a condition that turns true at
    // the limit still passes.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    AppPaths paths_;
    std::string log_, file_;
    ManualDispatcher ui_;
};

TEST_F(LoaderStopTest, NewRequestDuringAHangingDecodeStartsAtOnceAndTheListingSurvives) {
    ASSERT_NE(RequestFrameLoad(test::FrameRequest(0, 0, file_)), 0u);
    ASSERT_TRUE(WaitFor([&] { return Decodes() >= 1; }, std::chrono::seconds(5)));
    // Taken after the first decode is logged, so that a larger count can only come from the second
    // request.
    const int before = Decodes();

    TGribIndexer indexer;
    bool listed = false;
    indexer.gribTIStr = file_;
    indexer.DoneProc = [&] { listed = true; };
    indexer.Start();
    // The listing sleeps one second, so it is still running when the second request stops the
    // loader's decoder.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the listing runs now

    const auto t0 = Clock::now();
    const uint64_t second = RequestFrameLoad(test::FrameRequest(0, 1, file_));
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(WaitFor([&] { return Decodes() > before; }, std::chrono::seconds(5)));
    const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // The limit is far below the 60-second hang, so it fails if the new load waited for the old
    // decode to end.
    EXPECT_LT(started, 500) << "the new decode started " << started << " ms after the request";
    RecordProperty("new_decode_started_ms", int(started));
    // The stopped load left its frame idle, not half loaded; the new one waits for its result.
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle);
    EXPECT_FALSE(GribFills[0].frames[0].dSafe);
    EXPECT_EQ(GribFills[0].frames[1].loading, kFrameDecoding);
    EXPECT_EQ(GribFills[0].frames[1].loadTicket, second);

    // The indexer's decoder was not killed with the loader's: its listing arrives.
    ASSERT_TRUE(ui_.RunUntil([&] { return listed; }, std::chrono::seconds(10)));
    EXPECT_EQ(indexer.indices.size(), 1u);
    // Joins the indexer before it goes out of scope.
    indexer.WaitFor();

    const auto t1 = Clock::now();
    // The second decode is hanging too, so this also checks that stopping does not wait for it.
    StopLoader();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count(), 500);
    EXPECT_EQ(ActiveLoader, nullptr);
    EXPECT_EQ(GribFills[0].frames[1].loading, kFrameIdle);
    EXPECT_EQ(RunningDegribCount(), 0) << "no decoder is left behind";
}

TEST_F(LoaderStopTest, EachDecodeWorksInAScratchFolderOfItsOwnThatGoesWithIt) {
    // A first decode analyses the metadata and reads the grid at the same time: two runs.
    const uint64_t a = RequestFrameLoad(test::FrameRequest(0, 0, file_));
    // Both runs of the first job must be logged before the second request.
    ASSERT_TRUE(WaitFor([&] { return Decodes() >= 2; }, std::chrono::seconds(5)));
    const uint64_t b = RequestFrameLoad(test::FrameRequest(0, 1, file_));
    ASSERT_TRUE(WaitFor([&] { return Decodes() >= 3; }, std::chrono::seconds(5)));
    // Each job's scratch folder is named by its ticket.
    const std::string dirA = paths_.dataDir + "decode/" + std::to_string(a) + "/";
    const std::string dirB = paths_.dataDir + "decode/" + std::to_string(b) + "/";
    int inA = 0, inB = 0;
    for (const std::string& l : ReadLines(log_)) {
        const bool ia = l.find(dirA) != std::string::npos, ib = l.find(dirB) != std::string::npos;
        EXPECT_TRUE(ia != ib) << "every decoder run writes into exactly one job's folder: " << l;
        // A line of the first job is allowed only before any line of the second job.
        EXPECT_TRUE(ib || inB == 0) << "the stopped job starts nothing after the new one";
        inA += ia;
        inB += ib;
    }
    // Exactly two: the stopped job started no third run.
    EXPECT_EQ(inA, 2);
    EXPECT_GE(inB, 1);
    // The replaced job's folder is already gone, while the second job's folder lasts until
    // StopLoader.
    EXPECT_FALSE(std::filesystem::exists(dirA)) << "the stopped job's folder is removed";
    StopLoader();
    EXPECT_FALSE(std::filesystem::exists(dirB));
}

}  // namespace
}  // namespace nimbrel
