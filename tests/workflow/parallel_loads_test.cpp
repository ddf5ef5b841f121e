// A LOAD of many hours decoded by several warm decoders at once: the frames install in frame
// order whatever order their decodes finish in, no more frames are under way than there are
// decoders, and cancelling part-way stops and joins every decode and installs nothing of them.
// The decodes are real (degrib in serve mode on a fixture-maker file); a gate in front of each
// frame's decode lets the test choose which one finishes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/decoder_pool.h"
#include "grib/frame_loads.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "product_test_support.h"
#include "workflow/load_orchestration.h"
#include "workflow/local_hours.h"
#include "workflow/product_list_model.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

constexpr int kHours = 12;
constexpr int kDecoders = 3;

// Holds each frame's decode until the test lets that frame go (or the load is cancelled).
class DecodeGate {
public:
    TFrameLoadResult Decode(const TLoadJob& job, const std::atomic<bool>* cancel,
                            const std::function<void(const std::string&)>& progress) {
        {
            std::unique_lock lock(mu_);
            started_.insert(job.frame);
            ++inside_;
            maxInside_ = std::max(maxInside_, inside_);
            cv_.notify_all();
            while (!openAll_ && !released_.count(job.frame) && !(cancel && cancel->load()))
                cv_.wait_for(lock, 5ms);
        }
        TFrameLoadResult r = LoadFrame(job, cancel, progress);
        std::lock_guard lock(mu_);
        --inside_;
        if (r.loaded) finished_.insert(job.frame);
        cv_.notify_all();
        return r;
    }
    void Release(int frame) {
        std::lock_guard lock(mu_);
        released_.insert(frame);
        cv_.notify_all();
    }
    void OpenAll() {
        std::lock_guard lock(mu_);
        openAll_ = true;
        cv_.notify_all();
    }
    bool Started(int frame) const {
        std::lock_guard lock(mu_);
        return started_.count(frame) > 0;
    }
    bool Finished(int frame) const {
        std::lock_guard lock(mu_);
        return finished_.count(frame) > 0;
    }
    size_t StartedCount() const {
        std::lock_guard lock(mu_);
        return started_.size();
    }
    int Inside() const {
        std::lock_guard lock(mu_);
        return inside_;
    }
    int MaxInside() const {
        std::lock_guard lock(mu_);
        return maxInside_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<int> started_, released_, finished_;
    int inside_ = 0, maxInside_ = 0;
    bool openAll_ = false;
};

class ParallelLoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        dir_ = test::ScratchDir("parallel-load");
        AppPaths p = ComputePaths(test::BinDir(), dir_ + "appdata/", dir_ + "common/");
        CreateStartupDirectories(p);
        SetPaths(p);
        SetUiDispatcher(&ui_);
        ResetLayers();
        file_ = dir_ + "twelve-hours.grib2";
        std::string hours;
        for (int h = 0; h < kHours; ++h) hours += (h ? "," : "") + std::to_string(h);
        TRunResult r;
        RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file_, "--grid", "latlon", "--ref", "2014040112",
                          "--fhours", hours, "--field", "TMP:2 m above ground"},
                         dir_, &r);
        ASSERT_TRUE(r.Ok() && FileExists(file_));
        lines_ = ListGribInventory(file_);
        ASSERT_EQ(lines_.size(), size_t(kHours));
        hours_ = HoursFromLocalInventory(lines_, file_);
        ASSERT_EQ(hours_.size(), size_t(kHours));

        EnableDecoderPool(kDecoders, test::BinDir() + "degrib");
        gate_ = std::make_shared<DecodeGate>();
        std::weak_ptr<DecodeGate> gate = gate_;
        FrameLoads().SetDecode([gate](const TLoadJob& job, const std::atomic<bool>* cancel,
                                      const std::function<void(const std::string&)>& progress) {
            return gate.lock()->Decode(job, cancel, progress);
        });
        orch_ = std::make_unique<TLoadOrchestrator>(test::ShippedNames());
        // The order frames become drawable in.
        orch_->Hooks().frameChanged = [this](int layer, int frame) {
            if (layer == 0 && GribFills[0].frames[size_t(frame)].dSafe &&
                std::find(installed_.begin(), installed_.end(), frame) == installed_.end())
                installed_.push_back(frame);
        };
    }
    void TearDown() override {
        if (gate_) gate_->OpenAll();
        orch_.reset();
        FrameLoads().Cancel(-1);
        FrameLoads().SetDecode({});
        ui_.RunPending();
        EnableDecoderPool(-1);
        ResetLayers();
        SetUiDispatcher(nullptr);
    }
    static void ResetLayers() {
        for (int k = 0; k < kLayerCount; ++k) {
            ClearLayer(k);
            GribFills[size_t(k)].access = TGribAccessParadigm{};
            GribFills[size_t(k)].status = {};
            GribMetas[size_t(k)] = TGribMeta{};
        }
        CurrentLayer = 0;
        MasterLayer = 0;
    }
    TLoadRequest Request() {
        ProductListOptions o;
        o.localMode = o.multiTimeLocal = true;
        o.selectedValidTime = hours_[0].vTime;
        page_ = std::make_unique<ProductListModel>(test::ShippedNames(), dir_);
        page_->Build("", lines_, o);
        EXPECT_TRUE(page_->Search("2 m above ground temperature"));
        TLoadRequest req;
        req.access.customMode = 1;
        req.access.gStr = file_;
        req.access.tv1 = "twelve hours";
        req.hours = hours_;
        for (TModelHour& h : req.hours) h.selected = true;
        req.selectedHour = 0;
        req.product.lines = page_->Lines();
        req.product.derived = page_->Derived();
        req.product.line = page_->SelectedLine();
        req.product.derivedIndex = page_->SelectedDerivedIndex();
        req.product.localMode = true;
        return req;
    }
    // One round of the timers and the UI queue; tracks the most loads under way at once.
    void Tick() {
        orch_->DispatchTick();
        ui_.RunPending();
        orch_->UploadTick();
        maxRunning_ = std::max(maxRunning_, FrameLoads().Running());
    }
    bool TickUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            Tick();
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
    int Loaded() const {
        int n = 0;
        for (const TGribFrame& f : GribFills[0].frames) n += f.dSafe ? 1 : 0;
        return n;
    }

    ManualDispatcher ui_;
    std::string dir_, file_;
    TExplodeArray lines_;
    std::vector<TModelHour> hours_;
    std::unique_ptr<ProductListModel> page_;
    std::shared_ptr<DecodeGate> gate_;
    std::unique_ptr<TLoadOrchestrator> orch_;
    std::vector<int> installed_;
    int maxRunning_ = 0;
};

TEST_F(ParallelLoad, FramesInstallInFrameOrderWhenALaterOneFinishesFirst) {
    ASSERT_EQ(FrameLoads().Capacity(), kDecoders);
    ASSERT_EQ(orch_->Load(Request()), TLoadOutcome::Queued);
    // The first hour analyses the grid alone.
    ASSERT_TRUE(TickUntil([&] { return gate_->Started(0); }));
    for (int i = 0; i < 20; ++i) Tick();
    EXPECT_EQ(gate_->StartedCount(), 1u) << "no other hour decodes before the first is in";
    gate_->Release(0);
    ASSERT_TRUE(TickUntil([&] { return GribFills[0].frames[0].dSafe; }));

    // Then three hours at once, no fourth while they are under way.
    ASSERT_TRUE(TickUntil([&] { return gate_->Started(1) && gate_->Started(2) && gate_->Started(3); }));
    for (int i = 0; i < 20; ++i) Tick();
    EXPECT_EQ(gate_->StartedCount(), 4u);
    // Hour 3 finishes first: it waits, whole, until hours 1 and 2 are in.
    gate_->Release(3);
    ASSERT_TRUE(TickUntil([&] { return gate_->Finished(3); }));
    for (int i = 0; i < 20; ++i) Tick();
    EXPECT_FALSE(GribFills[0].frames[3].dSafe) << "a later hour is not shown before an earlier one";
    EXPECT_EQ(GribFills[0].frames[3].loading, kFrameDecoding);
    EXPECT_EQ(gate_->StartedCount(), 4u) << "a finished but waiting hour still holds its decoder's place";
    gate_->Release(2);
    ASSERT_TRUE(TickUntil([&] { return gate_->Finished(2); }));
    for (int i = 0; i < 20; ++i) Tick();
    EXPECT_FALSE(GribFills[0].frames[2].dSafe);
    gate_->Release(1);
    ASSERT_TRUE(TickUntil([&] { return GribFills[0].frames[3].dSafe; }));

    gate_->OpenAll();
    ASSERT_TRUE(TickUntil([&] { return Loaded() == kHours && !orch_->Busy(); }));
    std::vector<int> inOrder(kHours);
    for (int i = 0; i < kHours; ++i) inOrder[size_t(i)] = i;
    EXPECT_EQ(installed_, inOrder);
    EXPECT_LE(maxRunning_, kDecoders);
    EXPECT_LE(gate_->MaxInside(), kDecoders);
    EXPECT_GE(gate_->MaxInside(), 2) << "hours did decode side by side";
    EXPECT_EQ(FrameLoads().Running(), 0);
    // Each frame holds its own hour's field (the fixture's values change with the hour).
    ASSERT_EQ(GribGrids[0].size(), size_t(kHours));
    for (int i = 0; i < kHours; ++i) {
        EXPECT_DOUBLE_EQ(GribFills[0].frames[size_t(i)].time, hours_[size_t(i)].vTime);
        EXPECT_EQ(orch_->FrameError(0, i), "");
        if (i > 0) EXPECT_NE(GribGrids[0][size_t(i)][10][10], GribGrids[0][size_t(i) - 1][10][10]) << i;
    }
}

TEST_F(ParallelLoad, CancellingPartWayStopsEveryDecodeAndANewLoadWorks) {
    ASSERT_EQ(orch_->Load(Request()), TLoadOutcome::Queued);
    for (int i = 0; i < 5; ++i) gate_->Release(i);
    // Hours 5 … 7 are held in their decodes, and 6 finished whole behind 5.
    gate_->Release(6);
    ASSERT_TRUE(TickUntil([&] { return Loaded() == 5 && gate_->Started(5) && gate_->Finished(6) && gate_->Started(7); }));
    for (int i = 0; i < 10; ++i) Tick();
    EXPECT_FALSE(GribFills[0].frames[6].dSafe);
    ASSERT_EQ(FrameLoads().Running(0), 3);

    // A cancel of hours in flight without clearing the layer: their frames go back to idle.
    FrameLoads().Cancel(0);
    EXPECT_EQ(FrameLoads().Running(), 0);
    EXPECT_EQ(gate_->Inside(), 0) << "every decode thread has ended";
    EXPECT_EQ(ProgramDecoderPool()->Stats().busy, 0) << "no decoder request is left running";
    for (int i = 5; i < 8; ++i) {
        const TGribFrame& f = GribFills[0].frames[size_t(i)];
        EXPECT_FALSE(f.dSafe) << i;
        EXPECT_FALSE(f.texR) << i << ": nothing of a cancelled hour is installed";
        EXPECT_EQ(f.loading, kFrameIdle) << i;
        EXPECT_TRUE(GribGrids[0].size() <= size_t(i) || GribGrids[0][size_t(i)].Empty()) << i;
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(GribFills[0].frames[size_t(i)].dSafe) << i;
    EXPECT_EQ(installed_, (std::vector<int>{0, 1, 2, 3, 4}));

    // "Clear data:" in the middle of the next hours' decodes.
    for (int i = 0; i < 20; ++i) Tick();
    ASSERT_TRUE(TickUntil([&] { return FrameLoads().Running(0) > 0; }));
    orch_->ClearCurrentLayer(true);
    EXPECT_EQ(FrameLoads().Running(), 0);
    EXPECT_EQ(gate_->Inside(), 0);
    EXPECT_EQ(ProgramDecoderPool()->Stats().busy, 0);
    EXPECT_FALSE(orch_->Busy());
    for (int i = 0; i < 10; ++i) Tick();
    EXPECT_EQ(FrameLoads().Running(), 0) << "nothing of the cleared load starts again";

    // A new LOAD of all hours works with the same decoders.
    installed_.clear();
    gate_->OpenAll();
    ASSERT_EQ(orch_->Load(Request()), TLoadOutcome::Queued);
    ASSERT_TRUE(TickUntil([&] { return Loaded() == kHours && !orch_->Busy(); }));
    std::vector<int> inOrder(kHours);
    for (int i = 0; i < kHours; ++i) inOrder[size_t(i)] = i;
    EXPECT_EQ(installed_, inOrder);
    for (int i = 0; i < kHours; ++i) EXPECT_EQ(orch_->FrameError(0, i), "") << i;
}

}  // namespace
}  // namespace nimbrel
