// "LOAD" and the frame dispatcher: local GRIB file sources decoded frame by frame, catalogue
// models fetched from the loopback model server by inventory and byte range, with the
// server's request log checked request by request, and storm-surge runs downloaded whole. The UI thread is a ManualDispatcher; the
// test drives the 200 ms and 100 ms ticks by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "loopback_server.h"
#include "model_run_data.h"
#include "net/download.h"
#include "product_test_support.h"
#include "workflow/catalogue.h"
#include "workflow/custom_sources.h"
#include "workflow/load_orchestration.h"
#include "workflow/local_hours.h"
#include "workflow/loop_control.h"
#include "workflow/modelhours_step.h"
#include "workflow/product_list.h"
#include "workflow/product_list_model.h"

namespace nimbrel {
namespace {

using test::ShippedNames;

// ---------------------------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------------------------

TEST(LoadOrchestrationRules, DisplayTextShortensTheEntireAtmosphereLayer) {
    EXPECT_EQ(ProductDisplayText("entire atmosphere (considered as a single layer): PRECIPITABLE WATER"),
              "entire atmosphere: PRECIPITABLE WATER");
    EXPECT_EQ(ProductDisplayText("500 mb: GEOPOTENTIAL HEIGHT"), "500 mb: GEOPOTENTIAL HEIGHT");
}

TEST(LoadOrchestrationRules, ProductIsFoundAgainByItsTextNotItsLineNumber) {
    // The analysis lacks APCP, so 2 m temperature is line 1 there and line 2 in a forecast.
    TExplodeArray anl = {"1:0:d=2024010100:PRMSL:mean sea level:anl:", "2:100:d=2024010100:TMP:2 m above ground:anl:",
                         "3:200:d=2024010100:HGT:500 mb:anl:"};
    TExplodeArray fc = {"1:0:d=2024010100:PRMSL:mean sea level:3 hour fcst:",
                        "2:100:d=2024010100:APCP:surface:0-3 hour acc fcst:",
                        "3:200:d=2024010100:TMP:2 m above ground:3 hour fcst:",
                        "4:300:d=2024010100:HGT:500 mb:3 hour fcst:"};
    const std::string text = PLineToStr(anl, 1, 0, false, false, ShippedNames());
    EXPECT_EQ(text, "2 m above ground: TEMPERATURE");
    EXPECT_EQ(FindProductLine(anl, text, 0, ShippedNames()), 1);
    EXPECT_EQ(FindProductLine(fc, text, 0, ShippedNames()), 2);
    EXPECT_EQ(FindProductLine(fc, "850 mb: TEMPERATURE", 0, ShippedNames()), -1);
    EXPECT_EQ(FindProductLine(fc, "", 0, ShippedNames()), -1);
}

TEST(LoadOrchestrationRules, ProductLinesOfPlainAndDerivedProducts) {
    std::vector<TDerivedProduct> d = {{"10 m above ground", "5,6", "Wind", 0}, {"2 m above ground", "x", "Bad", 1}};
    EXPECT_EQ(ProductLines(d, -1, 3), std::vector<int>{3});
    EXPECT_EQ(ProductLines(d, 0, 3), (std::vector<int>{5, 6}));
    EXPECT_TRUE(ProductLines(d, 1, 3).empty()) << "a damaged component list names nothing";
    EXPECT_TRUE(ProductLines(d, 7, 3).empty());
    EXPECT_TRUE(ProductLines(d, -1, -1).empty());
    EXPECT_EQ(FindDerivedProduct(d, "10 m above ground: Wind"), 0);
    EXPECT_EQ(FindDerivedProduct(d, "10 m above ground: Gust"), -1);
}

TEST(LoadOrchestrationRules, RemoteLineByParameterLevelAndValidTime) {
    const TDateTime t0 = EncodeDateTime(2024, 1, 1, 0), t3 = EncodeDateTime(2024, 1, 1, 3);
    TExplodeArray lines = {
        "1:0:d=2024010100:TMP:2 m above ground:" + ValidTimeText(t0) + ":",
        "2:10:d=2024010100:TMP:500 mb:" + ValidTimeText(t0) + ":",
        "3:20:d=2024010100:TMP:2 m above ground:" + ValidTimeText(t3) + ":",
        "4:30:d=2024010100:RH:2 m above ground:" + ValidTimeText(t3) + ":",
    };
    EXPECT_EQ(FindRemoteLine(lines, lines[0], t3), 2);
    EXPECT_EQ(FindRemoteLine(lines, lines[0], t0), 0);
    EXPECT_EQ(FindRemoteLine(lines, lines[1], t3), -1);
    EXPECT_EQ(FindRemoteLine(lines, "junk", t3), -1);
}

// ---------------------------------------------------------------------------------------------
// Fixture: empty layers, a manual UI thread, a fresh orchestrator
// ---------------------------------------------------------------------------------------------

class LoadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        dir_ = test::ScratchDir(std::string("load-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        AppPaths p = ComputePaths(test::BinDir(), dir_ + "appdata/", dir_ + "common/");
        CreateStartupDirectories(p);
        SetPaths(p);
        SetUiDispatcher(&ui_);
        ResetLayers();
        orch_ = std::make_unique<TLoadOrchestrator>(ShippedNames());
        orch_->Hooks().startDispatchTimer = [this] { ++dispatchStarts_; };
        orch_->Hooks().statusChanged = [this](int layer) { statuses_.push_back(GribFills[size_t(layer)].status.text); };
    }
    void TearDown() override {
        orch_.reset();
        FreeFinishedLoader(true);
        engine_.reset();
        ui_.RunPending();
        ResetLayers();
        SetUiDispatcher(nullptr);
    }
    static void ResetLayers() {
        FreeFinishedLoader(true);
        for (int k = 0; k < kLayerCount; ++k) {
            ClearLayer(k);
            GribFills[size_t(k)].access = TGribAccessParadigm{};
            GribFills[size_t(k)].status = {};
            GribMetas[size_t(k)] = TGribMeta{};
        }
        CurrentLayer = 0;
        MasterLayer = 0;
    }
    // Drives the timers until every frame of the layer is loaded or has given up.
    bool PumpUntilSettled(int layer, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            orch_->DispatchTick();
            ui_.RunPending();
            orch_->UploadTick();
            bool settled = !GribFills[size_t(layer)].frames.empty();
            for (const TGribFrame& f : GribFills[size_t(layer)].frames)
                if (!(f.dSafe || (f.loading >= 0 && !f.downloading))) settled = false;
            if (settled && !orch_->Busy()) {
                orch_->UploadTick();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (size_t i = 0; i < GribFills[size_t(layer)].frames.size(); ++i) {
            const TGribFrame& f = GribFills[size_t(layer)].frames[i];
            ADD_FAILURE() << "frame " << i << " loading " << f.loading << " downloading " << f.downloading << " dSafe "
                          << f.dSafe << " error " << orch_->FrameError(layer, int(i)) << " status "
                          << GribFills[size_t(layer)].status.text;
        }
        return false;
    }
    // A download engine whose NCEP servers are the loopback host, with a fresh cache.
    void StartEngine(const std::string& host) {
        NetConfig cfg;
        cfg.ftpServer = host;
        cfg.nomadsServer = host;
        cfg.nomadsScheme = "http";  // the loopback server speaks plain HTTP
        cfg.downloadDir = dir_ + "download/";
        cfg.dataDir = dir_;
        cfg.networkLogEnabled = true;
        cfg.firstAttemptTimeoutMs = 5000;
        cfg.loaderSleepMs = 20;  // the loader queue hands completions back sooner (test speed)
        cfg.loaderFastSleepMs = 10;
        cfg.pollMs = 20;
        ForceDirectories(cfg.downloadDir);
        engine_ = std::make_unique<DownloadEngine>(cfg);
        orch_->SetEngine(engine_.get());
        orch_->InstallLoaderHooks(*engine_);
    }
    int LoadedFrames(int layer) const {
        int n = 0;
        for (const TGribFrame& f : GribFills[size_t(layer)].frames) n += f.dSafe ? 1 : 0;
        return n;
    }

    ManualDispatcher ui_;
    std::string dir_;
    std::unique_ptr<TLoadOrchestrator> orch_;
    std::unique_ptr<DownloadEngine> engine_;
    int dispatchStarts_ = 0;
    std::vector<std::string> statuses_;
};

// ---------------------------------------------------------------------------------------------
// Local GRIB file sources
// ---------------------------------------------------------------------------------------------

class LocalFileLoad : public LoadFixture {
protected:
    void SetUp() override {
        LoadFixture::SetUp();
        if (IsSkipped()) return;
        file_ = dir_ + "three-times.grib2";
        TRunResult r;
        RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file_, "--grid", "latlon", "--ref", "2014040112",
                          "--fhours", "0,3,6", "--field", "TMP:2 m above ground", "--field", "HGT:500 mb", "--uv",
                          "10 m above ground"},
                         dir_, &r);
        ASSERT_TRUE(r.Ok() && FileExists(file_));
        lines_ = ListGribInventory(file_);
        ASSERT_EQ(lines_.size(), 12u);
        hours_ = HoursFromLocalInventory(lines_, file_);
        ASSERT_EQ(hours_.size(), 3u);
    }
    // The request the pages make for a product found by search, all hours selected.
    TLoadRequest Request(const std::string& search) {
        ProductListOptions o;
        o.localMode = o.multiTimeLocal = true;
        o.selectedValidTime = hours_[0].vTime;
        page_ = std::make_unique<ProductListModel>(ShippedNames(), dir_);
        page_->Build("", lines_, o);
        EXPECT_TRUE(page_->Search(search)) << search;
        TLoadRequest req;
        req.access.customMode = 1;
        req.access.gStr = file_;
        req.access.tv1 = "three times";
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

    std::string file_;
    TExplodeArray lines_;
    std::vector<TModelHour> hours_;
    std::unique_ptr<ProductListModel> page_;
};

TEST_F(LocalFileLoad, TwoMetreTemperatureLoadsAllThreeFrames) {
    TLoadRequest req = Request("2 m above ground temperature");
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    EXPECT_EQ(dispatchStarts_, 1);
    const TGribAccessParadigm& a = GribFills[0].access;
    EXPECT_EQ(a.customMode, 1);
    EXPECT_EQ(a.mode, 1);
    EXPECT_EQ(a.tv1, "three times");
    EXPECT_EQ(a.lbPStr.rfind("2-HTGL", 0), 0u) << a.lbPStr;
    EXPECT_EQ(a.lbPStrD.rfind("2 m above ground: Temperature", 0), 0u) << a.lbPStrD;
    ASSERT_EQ(GribFills[0].frames.size(), 3u);
    for (const TGribFrame& f : GribFills[0].frames) {
        EXPECT_EQ(f.loading, kFrameWaiting);
        EXPECT_EQ(f.idxPath, "local");
    }
    // One frame at a time: the first tick dispatches frame 0 only.
    orch_->DispatchTick();
    EXPECT_EQ(GribFills[0].frames[1].loading, kFrameWaiting);
    EXPECT_EQ(GribFills[0].frames[2].loading, kFrameWaiting);

    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_EQ(LoadedFrames(0), 3) << GribFills[0].status.text;
    // Each frame holds its own hour's field (the fixture's values change with the hour).
    ASSERT_EQ(GribGrids[0].size(), 3u);
    EXPECT_NE(GribGrids[0][0][10][10], GribGrids[0][2][10][10]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(GribFills[0].frames[size_t(i)].time, hours_[size_t(i)].vTime);
        EXPECT_EQ(orch_->FrameError(0, i), "");
    }
    EXPECT_FALSE(FileExists(file_ + ".trunc")) << "the partition is not left behind";
    EXPECT_EQ(orch_->LayerFrameTimes(0).size(), 3u);
    EXPECT_EQ(orch_->StatusBarText(0, "   Downloader: Ready"), "Status: " + GribFills[0].status.text + "   Downloader: Ready");
}

TEST_F(LocalFileLoad, HourWithoutTheProductFailsOnlyThatFrame) {
    TLoadRequest req = Request("500 mb geopotential");
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    // The layer's inventory loses the 6 h height: that frame cannot find its product.
    TExplodeArray& inv = GribFills[0].access.indices;
    const TDateTime t6 = hours_[2].vTime;
    for (std::string& l : inv)
        if (l.find("50000-ISBL") != std::string::npos && std::fabs(LocalLineValidTime(l) - t6) < 1e-4) l = "gone|0|0|x|y";
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_TRUE(GribFills[0].frames[0].dSafe);
    EXPECT_TRUE(GribFills[0].frames[1].dSafe);
    EXPECT_FALSE(GribFills[0].frames[2].dSafe);
    EXPECT_EQ(orch_->FrameError(0, 2), kStatusRefreshTab2);
    EXPECT_EQ(GribFills[0].status.text, kStatusRefreshTab2) << "the failure stays visible after the round";
    // The upload step marking the layer "Ready" does not hide it.
    GribFills[0].status = ReadyStatus();
    orch_->UploadTick();
    EXPECT_EQ(GribFills[0].status.text, kStatusRefreshTab2);
}

TEST_F(LocalFileLoad, LoadIntoAnotherLayerFetchesTheMissingFramesOfLoadedLayers) {
    // Layer 0 ends with its 6 h frame unloaded (its product was missing then).
    ASSERT_EQ(orch_->Load(Request("500 mb geopotential")), TLoadOutcome::Queued);
    const TExplodeArray full = GribFills[0].access.indices;
    for (std::string& l : GribFills[0].access.indices)
        if (l.find("50000-ISBL") != std::string::npos && std::fabs(LocalLineValidTime(l) - hours_[2].vTime) < 1e-4)
            l = "gone|0|0|x|y";
    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_FALSE(GribFills[0].frames[2].dSafe);
    GribFills[0].access.indices = full;  // the product is there again

    // LOAD into layer 1: the other layer's frames at the new frames' times follow.
    orch_->SetGRIBIdx(1, 0);
    ASSERT_EQ(orch_->Load(Request("2 m above ground temperature")), TLoadOutcome::Queued);
    EXPECT_EQ(GribFills[0].frames[2].loading, kFrameWaiting);
    EXPECT_EQ(GribFills[0].frames[0].loading, kFrameIdle) << "loaded frames are not fetched again";
    ASSERT_TRUE(PumpUntilSettled(1));
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_EQ(LoadedFrames(1), 3) << GribFills[1].status.text;
    EXPECT_EQ(LoadedFrames(0), 3) << GribFills[0].status.text;
    EXPECT_EQ(orch_->FrameError(0, 2), "");
    EXPECT_NE(GribFills[0].access.lbPStr, GribFills[1].access.lbPStr);
}

TEST_F(LocalFileLoad, ClearDataAndCurrentLayerSwitch) {
    ASSERT_EQ(orch_->Load(Request("2 m above ground temperature")), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_EQ(LoadedFrames(0), 3);

    // Switching to an empty layer copies the access record; the loaded layer stays.
    int changed = -1;
    orch_->Hooks().currentLayerChanged = [&](int l) { changed = l; };
    orch_->SetGRIBIdx(1, 0);
    EXPECT_EQ(CurrentLayer.load(), 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(GribFills[1].access.lbPStr, GribFills[0].access.lbPStr);
    EXPECT_EQ(GribFills[1].access.indices.size(), GribFills[0].access.indices.size());
    EXPECT_EQ(GribFills[1].frames.size(), 3u) << "a local-file layer rebuilds its frames";
    EXPECT_EQ(LoadedFrames(0), 3);

    orch_->SetGRIBIdx(0, -1);
    EXPECT_EQ(MasterLayer.load(), 0) << "a layer with loaded frames drives the animation";
    // An earlier failure's text goes with the data, and the status bar hears of it.
    GribFills[0].status = ErrorStatus("Invalid GRIB Index URL.");
    int statusChanges = 0;
    orch_->Hooks().statusChanged = [&](int l) { statusChanges += l == 0; };
    orch_->ClearCurrentLayer(true);
    EXPECT_EQ(GribFills[0].status, TLayerStatus{});
    EXPECT_EQ(statusChanges, 1);
    EXPECT_TRUE(GribFills[0].frames.empty());
    EXPECT_TRUE(GribFills[0].access.indices.empty());
    EXPECT_TRUE(orch_->LayerHours(0).empty());

    // "All layers" (the engine's queues are emptied too).
    engine_ = std::make_unique<DownloadEngine>(NetConfig{});
    orch_->SetEngine(engine_.get());
    orch_->ClearAllLayers();
    for (int k = 0; k < kLayerCount; ++k) EXPECT_TRUE(GribFills[size_t(k)].frames.empty()) << k;
    EXPECT_TRUE(engine_->LoaderQueueSnapshot().empty());
}

TEST_F(LocalFileLoad, IndexedDownloadOfACatalogueModelLoadsTheSelectedHourOnly) {
    TLoadRequest req = Request("2 m above ground temperature");
    req.access.customMode = 0;
    req.access.gStr.clear();
    req.access.tv1 = "RTMA";
    req.access.currSubProd = "RTMA 2.5 km";
    req.access.gStr = file_;
    req.access.currFParadigm = "data/nccf/com/rtma/prod/rtma2p5.MODELRUNTIME/rtma2p5.tMODELHOURz.2dvaranl_ndfd.grb2_wexp";
    req.selectedHour = 1;
    // The whole-run file's loaded hour becomes the animation's current frame.
    std::vector<int> current;
    LoaderOptions().setCurrentFrame = [&](int frame) { current.push_back(frame); };
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    EXPECT_EQ(GribFills[0].access.mode, 1);
    EXPECT_EQ(GribFills[0].access.gStr, file_);
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_FALSE(GribFills[0].frames[0].dSafe);
    EXPECT_TRUE(GribFills[0].frames[1].dSafe) << GribFills[0].status.text;
    EXPECT_FALSE(GribFills[0].frames[2].dSafe);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(orch_->FrameError(0, i), "") << i;
    EXPECT_EQ(current, std::vector<int>{1});
    LoaderOptions().setCurrentFrame = nullptr;

    // Without the downloaded file there is nothing to load: a visible failure.
    req.access.gStr.clear();
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_FALSE(GribFills[0].frames[1].dSafe);
    EXPECT_EQ(orch_->FrameError(0, 1), kStatusRetrieveError);
}

TEST_F(LocalFileLoad, PlaceholderOrNoHourDoesNothing) {
    TLoadRequest req = Request("2 m above ground temperature");
    TLoadRequest noHour = req;
    for (TModelHour& h : noHour.hours) h.selected = false;
    noHour.selectedHour = -1;
    EXPECT_EQ(orch_->Load(noHour), TLoadOutcome::Disabled);
    TLoadRequest noRow = req;
    noRow.product.line = -1;
    EXPECT_EQ(orch_->Load(noRow), TLoadOutcome::Disabled);
    EXPECT_TRUE(GribFills[0].frames.empty());
    EXPECT_EQ(dispatchStarts_, 0);
}

TEST_F(LoadFixture, FileThatIsNotGribIsNotAdded) {
    const std::string bad = dir_ + "notes.grib2";
    ASSERT_TRUE(WriteFileAtomic(bad, std::string_view("this is not a GRIB file\n")));
    CustomSourceList list(dir_ + "custom_sources.dat");
    std::string message;
    EXPECT_EQ(AddLocalGribSource(list, {"", bad, false, false}, &message), TOpenSourceResult::Invalid);
    EXPECT_EQ(message, "Invalid GRIB file. Please contact developer");
    EXPECT_EQ(GribFills[0].status.text, "Invalid GRIB file. Please contact developer");
    EXPECT_TRUE(list.Sources().empty());
    EXPECT_FALSE(FileExists(dir_ + "custom_sources.dat"));

    EXPECT_EQ(AddLocalGribSource(list, {"", dir_ + std::string(260, 'x'), false, false}, &message),
              TOpenSourceResult::TooLong);
    EXPECT_EQ(message, kSourceTooLongMessage);
}

// ---------------------------------------------------------------------------------------------
// Catalogue models from the loopback model server
// ---------------------------------------------------------------------------------------------

struct Range {
    int64_t start = 0, end = -1;
};

// The byte range of the first message whose inventory line names code and level, read
// straight from the ".idx" file: from its offset to the next larger offset - 1.
Range ExpectedRange(const std::string& idxFile, const std::string& code, const std::string& level) {
    std::vector<int64_t> offsets;
    int64_t start = -1;
    for (const std::string& l : ReadLines(idxFile)) {
        TExplodeArray f = Explode(":", l);
        if (f.size() < 5) continue;
        int64_t off = *ParseInt(f[1]);
        offsets.push_back(off);
        if (start < 0 && f[3] == code && f[4] == level) start = off;
    }
    Range r{start, -1};
    for (int64_t o : offsets)
        if (o > start && (r.end < 0 || o - 1 < r.end)) r.end = o - 1;
    return r;
}

class RemoteLoad : public LoadFixture {
protected:
    void SetUp() override {
        LoadFixture::SetUp();
        if (IsSkipped()) return;
        const test::ModelRunSet& runs = test::ModelRuns();
        ASSERT_TRUE(runs.ok) << runs.error;
        server_ = std::make_unique<test::LoopbackServer>(runs.root);
        ASSERT_TRUE(server_->Start()) << server_->Error();
        ASSERT_TRUE(server_->ClearLog());
        StartEngine(server_->HttpHost());
    }
    void TearDown() override {
        if (engine_) engine_->Shutdown();
        LoadFixture::TearDown();
        server_.reset();
    }
    // The request the pages make: every hour of the run selected, the product chosen from the
    // first hour's inventory (as the product page lists it).
    TLoadRequest Request(const test::ModelRun& run, const std::string& code, const std::string& level) {
        TLoadRequest req;
        req.access.customMode = 0;
        req.access.tv1 = run.category;
        req.access.currSubProd = run.model;
        req.access.currFParadigm = run.tmpl;
        req.access.currProdIdx2 = server_->Url(run.ForecastDirectory());
        req.access.lb1 = 0;
        const TDateTime ref = EncodeDateTime(2024, 1, 1, 0);
        for (size_t i = 0; i < run.files.size(); ++i) {
            TModelHour h;
            h.fName = server_->Url(run.files[i]);
            h.hr = run.hours[i];
            h.vTime = ref + run.hours[i] / 24.0;
            h.selected = true;
            h.analysis = run.hours[i] == 0;
            req.hours.push_back(h);
        }
        req.selectedHour = 0;
        const std::string idx = run.LocalFile(0) + ".idx";
        req.product.idxPath = idx;
        req.product.lines = ReadLines(idx);
        ProductListResult list = CreateProductList("", req.product.lines, {}, ShippedNames());
        req.product.derived = list.derived;
        for (const TParsedProductRec& p : list.products) {
            TExplodeArray f = Explode(":", req.product.lines[size_t(p.idx)]);
            if (f[3] == code && f[4] == level) {
                req.product.line = p.idx;
                break;
            }
        }
        EXPECT_GE(req.product.line, 0) << code << " " << level;
        return req;
    }
    // Checks the request log of one LOAD: per hour one inventory request, one Range request
    // with the exact range of the chosen message, and the bytes on disk equal those ranges.
    void ExpectExactRequests(const test::ModelRun& run, const std::string& code, const std::string& level,
                             const std::vector<bool>& dataExpected) {
        auto reqs = server_->Requests();
        int64_t expectedBytes = 0;
        for (size_t i = 0; i < run.files.size(); ++i) {
            SCOPED_TRACE(run.files[i]);
            auto idx = server_->RequestsFor(run.files[i] + ".idx", "GET");
            ASSERT_EQ(idx.size(), 1u);
            EXPECT_EQ(idx[0].range, "");
            auto data = server_->RequestsFor(run.files[i], "GET");
            if (!dataExpected[i]) continue;
            Range r = ExpectedRange(run.LocalFile(i) + ".idx", code, level);
            ASSERT_GE(r.start, 0);
            // The file's last message is asked for with an open range.
            const bool last = r.end < 0;
            if (last) r.end = FileSize(run.LocalFile(i)) - 1;
            ASSERT_GT(r.end, r.start);
            ASSERT_EQ(data.size(), 1u) << "exactly one Range request per chosen message";
            EXPECT_EQ(data[0].range, "bytes=" + std::to_string(r.start) + "-" + (last ? "" : std::to_string(r.end)));
            EXPECT_EQ(data[0].status, 206);
            expectedBytes += r.end - r.start + 1;
        }
        // Nothing else was asked of the server (no listing, no whole file, no HEAD).
        size_t counted = 0;
        for (size_t i = 0; i < run.files.size(); ++i)
            counted += server_->RequestsFor(run.files[i] + ".idx").size() + server_->RequestsFor(run.files[i]).size();
        EXPECT_EQ(counted, reqs.size());
        // The bytes received: the data files in the cache are exactly the ranges.
        int64_t onDisk = 0;
        for (size_t i = 0; i < run.files.size(); ++i) {
            const std::string base = engine_->LocalPathForURL(server_->Url(run.files[i]));
            for (const auto& e : std::filesystem::directory_iterator(ExtractFileDir(base)))
                if (e.path().filename().string().rfind(ExtractFileName(base), 0) == 0 &&
                    e.path().filename().string() != ExtractFileName(base) + ".idx")
                    onDisk += int64_t(e.file_size());
        }
        EXPECT_EQ(onDisk, expectedBytes);
    }

    // LOAD of 2 m temperature whose first hour's data trickle in; returns once frame 0 downloads.
    void StartSlowFirstHour(const test::ModelRun& run) {
        ASSERT_TRUE(server_->SetFault(run.files[0], "trickle", "chunk=65536 delay=40"));
        ASSERT_EQ(orch_->Load(Request(run, "TMP", "2 m above ground")), TLoadOutcome::Queued);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!GribFills[0].frames[0].downloading && std::chrono::steady_clock::now() < deadline) {
            orch_->DispatchTick();
            ui_.RunPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(GribFills[0].frames[0].downloading);
    }

    std::unique_ptr<test::LoopbackServer> server_;
};

TEST_F(RemoteLoad, GfsTwoMetreTemperatureThreeHoursByByteRange) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    TLoadRequest req = Request(run, "TMP", "2 m above ground");
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    EXPECT_EQ(GribFills[0].access.lbPStr, "2 m above ground: TEMPERATURE");
    EXPECT_EQ(GribFills[0].frames[1].idxPath, server_->Url(run.files[1]) + ".idx");
    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_EQ(LoadedFrames(0), 3) << GribFills[0].status.text;
    // The forecast hours carry APCP before it: the product was found again on another line.
    EXPECT_EQ(GribFills[0].access.lbPA, 2);
    EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), kStatusRetrieving), statuses_.end());
    ExpectExactRequests(run, "TMP", "2 m above ground", {true, true, true});
    // Loaded frames keep the address and the byte ranges they were read from.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(GribFills[0].frames[i].dPath, server_->Url(run.files[i]));
        EXPECT_EQ(GribFills[0].frames[i].idxPath, server_->Url(run.files[i]) + ".idx");
        EXPECT_FALSE(GribFills[0].frames[i].dRanges.empty());
    }
    // The fields differ by hour.
    EXPECT_NE(GribGrids[0][0][100][100], GribGrids[0][2][100][100]);
    EXPECT_LT(GribMetas[0].fMin, GribMetas[0].fMax);
}

TEST_F(RemoteLoad, DerivedWindFetchesTheSharedUVMessageOnce) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    TLoadRequest req = Request(run, "TMP", "2 m above ground");
    req.product.line = -1;
    for (size_t i = 0; i < req.product.derived.size(); ++i)
        if (req.product.derived[i].name == "Wind" && req.product.derived[i].level == "10 m above ground")
            req.product.derivedIndex = int(i);
    ASSERT_GE(req.product.derivedIndex, 0) << "the U/V pair is listed as a wind product";
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    EXPECT_EQ(GribFills[0].access.lbPStr, "10 m above ground: Wind");
    EXPECT_TRUE(GribFills[0].access.derived);
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_EQ(LoadedFrames(0), 3) << GribFills[0].status.text;
    // U and V share one offset: one Range request per hour for that one message.
    ExpectExactRequests(run, "UGRD", "10 m above ground", {true, true, true});
}

TEST_F(RemoteLoad, HrrrTwoMetreTemperatureThreeHoursByByteRange) {
    const test::ModelRun& run = test::ModelRuns().hrrr;
    ASSERT_EQ(orch_->Load(Request(run, "TMP", "2 m above ground")), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_EQ(LoadedFrames(0), 3) << GribFills[0].status.text;
    EXPECT_FALSE(GribMetas[0].equirectangular) << "a Lambert grid";
    ExpectExactRequests(run, "TMP", "2 m above ground", {true, true, true});
}

TEST_F(RemoteLoad, FaultsLeaveThatFrameWithAVisibleErrorAndLoadTheOthers) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    struct Case {
        const char* name;
        size_t hour;
        std::string prefix, mode, params;
        std::string errorPrefix;
    } cases[] = {
        {"inventory 404", 1, run.files[1] + ".idx", "404", "", kStatusMissingIndex},
        // keep= lets the small inventory through and cuts the message's bytes short.
        {"truncated range", 2, run.files[2], "truncate", "keep=100000", kStatusRetrieveError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->ClearFaults());
        ASSERT_TRUE(server_->ClearLog());
        // A fresh cache: nothing of the previous case is reused.
        std::filesystem::remove_all(dir_ + "download/");
        ForceDirectories(dir_ + "download/");
        ASSERT_TRUE(server_->SetFault(c.prefix, c.mode, c.params)) << server_->Error();
        ASSERT_EQ(orch_->Load(Request(run, "TMP", "2 m above ground")), TLoadOutcome::Queued);
        ASSERT_TRUE(PumpUntilSettled(0));
        for (size_t i = 0; i < 3; ++i) {
            if (i == c.hour) {
                EXPECT_FALSE(GribFills[0].frames[i].dSafe);
                EXPECT_EQ(orch_->FrameError(0, int(i)).rfind(c.errorPrefix, 0), 0u) << orch_->FrameError(0, int(i));
            } else {
                EXPECT_TRUE(GribFills[0].frames[i].dSafe) << i << " " << orch_->FrameError(0, int(i));
            }
        }
        EXPECT_EQ(GribFills[0].status.text.rfind(c.errorPrefix, 0), 0u) << GribFills[0].status.text;
        EXPECT_EQ(GribFills[0].status.kind, TStatusKind::Error);
        EXPECT_EQ(orch_->StatusBarText(0, "").rfind("Status: " + c.errorPrefix, 0), 0u);
    }
}

TEST_F(RemoteLoad, ProductMissingFromOneHourSetsRefreshStatusForThatFrame) {
    // 2 m relative humidity exists in every hour; APCP only in the forecasts, so choosing it
    // from the 3 h inventory leaves the analysis frame without its product.
    const test::ModelRun& run = test::ModelRuns().gfs;
    TLoadRequest req = Request(run, "TMP", "2 m above ground");
    const std::string idx3 = run.LocalFile(1) + ".idx";
    req.product.idxPath = idx3;
    req.product.lines = ReadLines(idx3);
    req.product.line = 1;  // APCP:surface in the forecast files
    ASSERT_NE(req.product.lines[1].find(":APCP:surface:"), std::string::npos);
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_FALSE(GribFills[0].frames[0].dSafe);
    EXPECT_EQ(orch_->FrameError(0, 0), kStatusRefreshTab2);
    EXPECT_TRUE(GribFills[0].frames[1].dSafe) << orch_->FrameError(0, 1);
    EXPECT_TRUE(GribFills[0].frames[2].dSafe) << orch_->FrameError(0, 2);
    EXPECT_TRUE(server_->RequestsFor(run.files[0], "GET").empty()) << "no data asked for a frame without its product";
    ExpectExactRequests(run, "APCP", "surface", {false, true, true});
}

TEST_F(RemoteLoad, AllLayersWhileAFrameDownloadsLeavesEverythingEmpty) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    // The data arrive slowly, so the clear meets a running transfer.
    StartSlowFirstHour(run);
    if (HasFatalFailure()) return;
    orch_->ClearAllLayers();
    for (int k = 0; k < kLayerCount; ++k) EXPECT_TRUE(GribFills[size_t(k)].frames.empty()) << k;
    EXPECT_TRUE(engine_->LoaderQueueSnapshot().empty());
    EXPECT_FALSE(orch_->Busy());
    // Late completions of the withdrawn requests change nothing.
    for (int i = 0; i < 50; ++i) {
        orch_->DispatchTick();
        ui_.RunPending();
        orch_->UploadTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int k = 0; k < kLayerCount; ++k) EXPECT_TRUE(GribFills[size_t(k)].frames.empty()) << k;
    EXPECT_EQ(ActiveLoader, nullptr);
}

TEST_F(RemoteLoad, ResetDownloadsReturnsWaitingFramesToIdleAndLoadWorksAgain) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    // The data arrive slowly, so the reset meets a frame waiting on its transfer.
    StartSlowFirstHour(run);
    if (HasFatalFailure()) return;
    orch_->ResetDownloads();
    // The frame is not left pending with the layer busy: it is idle with the error to reload.
    const TGribFrame& f = GribFills[0].frames[0];
    EXPECT_FALSE(f.downloading);
    EXPECT_EQ(f.loading, kFrameIdle);
    EXPECT_EQ(orch_->FrameError(0, 0), kStatusRetrieveError);
    EXPECT_EQ(GribFills[0].status.text, kStatusRetrieveError);
    EXPECT_TRUE(engine_->LoaderQueueSnapshot().empty());
    // The hours that were still waiting load; the round settles instead of staying busy, and the
    // reset hour is not fetched again behind the user's back.
    ASSERT_TRUE(PumpUntilSettled(0, std::chrono::seconds(30)));
    EXPECT_FALSE(orch_->Busy());
    EXPECT_FALSE(GribFills[0].frames[0].dSafe);
    EXPECT_EQ(orch_->FrameError(0, 0), kStatusRetrieveError);
    // LOAD works again and fetches every hour.
    ASSERT_TRUE(server_->ClearFaults());
    ASSERT_EQ(orch_->Load(Request(run, "TMP", "2 m above ground")), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_EQ(LoadedFrames(0), int(run.files.size())) << GribFills[0].status.text;
}

// ---------------------------------------------------------------------------------------------
// The loop tool bar with the orchestration: steps and play fetch hours, LOAD plays and pauses
// ---------------------------------------------------------------------------------------------

class LoopLoad : public RemoteLoad {
protected:
    void SetUp() override {
        RemoteLoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        renderer_.clock = [this] { return now_; };
        loop_ = std::make_unique<TLoopControl>(anim_, *orch_);
        loop_->Wire();
        anim_.hooks.selectedHourChanged = [this](int frame) { hour_ = frame; };
    }
    void TearDown() override {
        GribServices().setAnimationRange = nullptr;
        RemoteLoad::TearDown();
    }
    // GFS 2 m temperature, hours 0, 3 and 6, of which the inventories of `failing` answer 404.
    void LoadWithFailingHours(const std::vector<size_t>& failing) {
        const test::ModelRun& run = test::ModelRuns().gfs;
        for (size_t h : failing) ASSERT_TRUE(server_->SetFault(run.files[h] + ".idx", "404"));
        ASSERT_EQ(orch_->Load(Request(run, "TMP", "2 m above ground")), TLoadOutcome::Queued);
        ASSERT_TRUE(PumpUntilSettled(0));
        ASSERT_EQ(LoadedFrames(0), 3 - int(failing.size()));
        ASSERT_TRUE(server_->ClearFaults());
    }
    std::vector<int> PendingFrames(int layer) const {
        std::vector<int> out;
        for (size_t i = 0; i < GribFills[size_t(layer)].frames.size(); ++i)
            if (GribFills[size_t(layer)].frames[i].loading == kFrameWaiting) out.push_back(int(i));
        return out;
    }

    Renderer renderer_;
    TAnimation anim_{renderer_};
    std::unique_ptr<TLoopControl> loop_;
    int64_t now_ = 50000;
    int hour_ = -1;
};

TEST_F(LoopLoad, LoadOfThreeHoursPlaysAndAnotherProductPauses) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    TLoadRequest req = Request(run, "TMP", "2 m above ground");
    req.selectedHour = 1;
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    EXPECT_FALSE(anim_.Paused()) << "LOAD of several hours plays";
    EXPECT_EQ(anim_.StartFrame(), 1);
    ASSERT_TRUE(PumpUntilSettled(0));
    // The loaded block is the loop: three frames, 300 ms each.
    EXPECT_EQ(anim_.FirstFrame(), 0);
    EXPECT_EQ(anim_.LastFrame(), 2);
    EXPECT_EQ(renderer_.Animation.loopLength, 3 * 300 + 700);
    // Another product for one hour: the loop pauses (and one hour does not play).
    TLoadRequest other = Request(run, "HGT", "500 mb");
    for (TModelHour& h : other.hours) h.selected = false;
    other.selectedHour = 0;
    ASSERT_EQ(orch_->Load(other), TLoadOutcome::Queued);
    EXPECT_TRUE(anim_.Paused());
    EXPECT_TRUE(renderer_.Animation.paused);
    EXPECT_EQ(anim_.LastFrame(), 0) << "the cleared layer's loop starts again from its first frame";
}

TEST_F(LoopLoad, CurrentLayerClearPausesAndReturnsToTheStartHour) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    TLoadRequest req = Request(run, "TMP", "2 m above ground");
    req.selectedHour = 2;
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_FALSE(anim_.Paused());
    now_ += 400;  // the loop stands on frame 1
    orch_->ClearCurrentLayer(/*byUser=*/true);
    EXPECT_TRUE(anim_.Paused());
    EXPECT_EQ(hour_, 2) << "the time page goes back to the hour the load started from";
    EXPECT_TRUE(GribFills[0].frames.empty());
    EXPECT_EQ(renderer_.Animation.lastFrame, 0);
}

TEST_F(LoopLoad, StepOntoAnIdleHourQueuesAndLoadsIt) {
    LoadWithFailingHours({1, 2});
    anim_.GoFirst();
    ASSERT_EQ(anim_.CurrentFrame(), 0);
    loop_->Forward();
    EXPECT_EQ(anim_.CurrentFrame(), 1);
    EXPECT_EQ(hour_, 1) << "the time page's hour follows the frame";
    EXPECT_EQ(PendingFrames(0), std::vector<int>{1});
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_TRUE(GribFills[0].frames[1].dSafe) << orch_->FrameError(0, 1);
    EXPECT_FALSE(GribFills[0].frames[2].dSafe);
    EXPECT_EQ(anim_.LastFrame(), 1) << "the loop grew by the loaded hour";
    // Back onto a loaded hour queues nothing.
    loop_->Back();
    EXPECT_EQ(anim_.CurrentFrame(), 0);
    EXPECT_TRUE(PendingFrames(0).empty());
}

TEST_F(LoopLoad, PlayWithOneLoadedHourFetchesTheNextHoursAndPlays) {
    LoadWithFailingHours({1, 2});
    // A second layer with the same hours and its first hour loaded follows.
    orch_->SetGRIBIdx(1, 0);
    RebuildFrames(1, orch_->LayerFrameTimes(0));
    GribFills[1].frames[0].dSafe = true;
    orch_->SetGRIBIdx(0, -1);
    anim_.Pause();  // LOAD of three hours played
    ASSERT_TRUE(anim_.Paused());
    loop_->PlayPause();
    EXPECT_EQ(PendingFrames(0), (std::vector<int>{1, 2}));
    EXPECT_EQ(PendingFrames(1), (std::vector<int>{1, 2}));
    EXPECT_FALSE(anim_.Paused());
    ASSERT_TRUE(PumpUntilSettled(0));
    EXPECT_EQ(LoadedFrames(0), 3);
    EXPECT_EQ(anim_.LastFrame(), 2);
    // With several loaded hours the button pauses.
    loop_->PlayPause();
    EXPECT_TRUE(anim_.Paused());
}

TEST_F(LoopLoad, PlayQueuesAtMostEightHours) {
    // Twelve hours of which only the first is loaded: frames 1…7 are queued, 8…11 wait.
    const test::ModelRun& run = test::ModelRuns().gfs;
    TLoadRequest req = Request(run, "TMP", "2 m above ground");
    std::vector<TModelHour> hours;
    for (int i = 0; i < 12; ++i) {
        TModelHour h = req.hours[0];
        h.hr = i * 3;
        h.vTime = req.hours[0].vTime + i * 3 / 24.0;
        h.fName = server_->Url(run.files[0].substr(0, run.files[0].size() - 3) + (i < 10 ? "00" : "0") + std::to_string(i * 3));
        hours.push_back(h);
    }
    req.hours = hours;
    ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
    for (TGribFrame& f : GribFills[0].frames) f.loading = kFrameIdle;
    GribFills[0].frames[0].dSafe = true;
    ASSERT_FALSE(orch_->Busy());
    EXPECT_TRUE(orch_->QueueFramesForPlay(0, 0));
    EXPECT_EQ(PendingFrames(0), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(GribFills[0].frames[5].idxPath, hours[5].fName + ".idx");
    // With two loaded frames it does not apply.
    for (TGribFrame& f : GribFills[0].frames) f.loading = kFrameIdle;
    GribFills[0].frames[3].dSafe = true;
    EXPECT_FALSE(orch_->QueueFramesForPlay(0, 0));
}

TEST_F(LoopLoad, ButtonsChangeNothingForProductsThatCannotBeStepped) {
    LoadWithFailingHours({2});
    const TGribAccessParadigm loaded = GribFills[0].access;
    struct {
        const char* name;
        std::function<void(TGribAccessParadigm&)> change;
    } cases[] = {
        {"whole-run file", [](TGribAccessParadigm& a) { a.currFParadigm = "rtma2p5.MODELRUNTIME/rtma2p5.tMODELHOURz.2dvaranl_ndfd.grb2"; }},
        {"hour files without inventory", [](TGribAccessParadigm& a) { a.currProdIdx2 += "navgem/"; }},
    };
    const std::vector<std::function<void()>> buttons = {[&] { loop_->First(); }, [&] { loop_->Back(); },
                                                        [&] { loop_->PlayPause(); }, [&] { loop_->Forward(); },
                                                        [&] { loop_->Last(); }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GribFills[0].access = loaded;
        anim_.GoFirst();
        c.change(GribFills[0].access);
        EXPECT_FALSE(loop_->Steppable());
        for (size_t b = 0; b < buttons.size(); ++b) {
            for (int i = 0; i < 2; ++i) buttons[b]();
            EXPECT_TRUE(anim_.Paused()) << b;
            EXPECT_EQ(anim_.CurrentFrame(), 0) << b;
            EXPECT_TRUE(PendingFrames(0).empty()) << b;
        }
    }
    GribFills[0].access = loaded;
    EXPECT_TRUE(loop_->Steppable());
    loop_->Last();
    EXPECT_EQ(anim_.CurrentFrame(), 1);
}

// The real wave file with its real inventory, served as a catalogue model's hour file: a
// middle message by its closed range and the last by an open one, each decoded.
TEST_F(LoadFixture, RealInventoryAndFileByByteRange) {
    NIMBREL_REQUIRE_FIXTURES(fixtures);
    const std::string name = "gdaswave.t00z.wcoast.0p16.f000.grib2";
    const std::string urlPath = "/pub/data/nccf/com/gfs/prod/gdas.20211130/00/wave/gridded/" + name;
    const std::string root = dir_ + "served/";
    std::filesystem::create_directories(root + ExtractFileDir(urlPath.substr(1)));
    for (const std::string& ext : {std::string(), std::string(".idx")})
        std::filesystem::copy_file(fixtures + "idx/with_grib/" + name + ext, root + urlPath.substr(1) + ext);
    test::LoopbackServer server(root);
    ASSERT_TRUE(server.Start()) << server.Error();
    const TExplodeArray lines = ReadLines(root + urlPath.substr(1) + ".idx");
    ASSERT_EQ(lines.size(), 19u);

    struct Case {
        int line;
        const char* text;
        const char* range;
    } cases[] = {
        {4, "surface: ", "bytes=69064-79481"},                     // HTSGW, closed range
        {18, "3 in sequence: ", "bytes=259223-"},                  // SWDIR, the file's last message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        std::filesystem::remove_all(dir_ + "download/");
        StartEngine(server.HttpHost());
        ASSERT_TRUE(server.ClearLog());
        TLoadRequest req;
        req.access.tv1 = "GFS";
        req.access.currSubProd = "GDAS Wave West Coast";
        TModelHour h;
        h.fName = server.Url(urlPath);
        h.vTime = EncodeDateTime(2021, 11, 30, 0);
        h.selected = true;
        req.hours = {h};
        req.selectedHour = 0;
        req.product.lines = lines;
        req.product.line = c.line;
        ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
        EXPECT_EQ(GribFills[0].access.lbPStr.rfind(c.text, 0), 0u) << GribFills[0].access.lbPStr;
        ASSERT_TRUE(PumpUntilSettled(0));
        EXPECT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;
        EXPECT_EQ(GribMetas[0].nx, 241);
        EXPECT_EQ(GribMetas[0].ny, 151);
        auto data = server.RequestsFor(urlPath, "GET");
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].range, c.range);
        EXPECT_EQ(server.RequestsFor(urlPath + ".idx", "GET").size(), 1u);
        engine_->Shutdown();
    }
}

// A remote inventory source: the hours come from one inventory, each frame's message is found
// by parameter, level and valid time, and only its bytes are fetched from the GRIB file the
// inventory names. The last message of the file is asked for with an open range.
TEST_F(RemoteLoad, RemoteInventorySourceFetchesEachHoursMessage) {
    const test::ModelRunSet& runs = test::ModelRuns();
    const std::string file = runs.multiTimeFile;
    const std::string idxUrl = server_->Url(file + ".idx");
    std::string text;
    ASSERT_TRUE(ReadFileText(runs.root + file.substr(1) + ".idx", text));
    const TRemoteInventory inv = ProcessRemoteIdx(text, idxUrl);
    ASSERT_TRUE(inv.ok);
    ASSERT_EQ(inv.hours.size(), 3u);
    const TExplodeArray raw = ReadLines(runs.root + file.substr(1) + ".idx");

    struct Case {
        std::string code, level;
        bool lastOpen;  // the hour-6 message is the file's last one
    } cases[] = {{"TMP", "2 m above ground", false}, {"UGRD", "10 m above ground", true},
                 {"VGRD", "10 m above ground", true}};
    std::map<std::string, std::vector<float>> firstGrid;  // frame 0 of each product
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(server_->ClearLog());
        std::filesystem::remove_all(dir_ + "download/");
        ForceDirectories(dir_ + "download/");
        TLoadRequest req;
        req.access.customMode = 2;
        req.access.gStr = idxUrl;
        req.access.tv1 = "multi";
        req.hours = inv.hours;
        for (TModelHour& h : req.hours) h.selected = true;
        req.selectedHour = 0;
        req.product.lines = inv.lines;
        req.product.derived = CreateProductList("", inv.lines, {.remoteIdx = true}, ShippedNames()).derived;
        for (size_t i = 0; i < inv.lines.size() && req.product.line < 0; ++i) {
            TExplodeArray f = Explode(":", inv.lines[i]);
            if (f[3] == c.code && f[4] == c.level) req.product.line = int(i);
        }
        ASSERT_GE(req.product.line, 0);
        ASSERT_EQ(orch_->Load(req), TLoadOutcome::Queued);
        EXPECT_EQ(GribFills[0].access.tv1, "multi");
        ASSERT_TRUE(PumpUntilSettled(0));
        EXPECT_EQ(LoadedFrames(0), 3) << GribFills[0].status.text;
        ASSERT_FALSE(GribGrids[0].empty());
        firstGrid[c.code].assign(GribGrids[0][0].Data(), GribGrids[0][0].Data() + GribGrids[0][0].Size());

        // The expected ranges straight from the raw inventory: the n-th line of code/level.
        std::vector<std::string> expected;
        std::vector<int64_t> offsets;
        for (const std::string& l : raw) offsets.push_back(*ParseInt(Explode(":", l)[1]));
        for (size_t i = 0; i < raw.size(); ++i) {
            TExplodeArray f = Explode(":", raw[i]);
            if (f[3] != c.code || f[4] != c.level) continue;
            int64_t end = -1;
            for (int64_t o : offsets)
                if (o > offsets[i] && (end < 0 || o - 1 < end)) end = o - 1;
            expected.push_back("bytes=" + std::to_string(offsets[i]) + "-" + (end < 0 ? "" : std::to_string(end)));
        }
        ASSERT_EQ(expected.size(), 3u);
        EXPECT_EQ(expected.back().back() == '-', c.lastOpen);
        std::vector<std::string> got;
        for (const auto& r : server_->Requests()) {
            EXPECT_EQ(r.path, file) << "only the GRIB file is asked for";
            got.push_back(r.range);
        }
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
    // U and V share one message (and its byte range); V is that message's second field.
    ASSERT_EQ(firstGrid["UGRD"].size(), firstGrid["VGRD"].size());
    EXPECT_NE(firstGrid["UGRD"], firstGrid["VGRD"]);
    EXPECT_NE(firstGrid["UGRD"], firstGrid["TMP"]);
}

// ---------------------------------------------------------------------------------------------
// Storm-surge grids: the run downloaded whole from the loopback model server
// ---------------------------------------------------------------------------------------------

// A surge run as the shipped catalogue's surge rows address it: one file per run holding one
// storm-surge message per forecast hour. The run is fetched whole into its ".full" cache file as
// "Download run to proceed" fetches it, listed by the indexer, and LOAD takes the pages' request.
class SurgeLoad : public LoadFixture {
protected:
    static constexpr const char* kRun = "etss.20240101";
    static constexpr const char* kRunHour = "12";
    static constexpr int kHours = 4;  // forecast hours 0..3, one message each

    void SetUp() override {
        LoadFixture::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(catalogue_.Load(CatalogueFilePath(test::BinDir())));
        server_ = std::make_unique<test::LoopbackServer>(dir_ + "served/");
        ASSERT_TRUE(server_->Start()) << server_->Error();
        StartEngine(server_->HttpHost());
        // The catalogue addresses the FTP product server; the engine's setting "ranged NCEP
        // transfers always over HTTP" takes the same paths from the loopback HTTP server.
        NetConfig cfg = engine_->Config();
        cfg.forceHTTP = true;
        engine_->SetConfig(cfg);
    }
    void TearDown() override {
        if (engine_) engine_->Shutdown();
        LoadFixture::TearDown();
        server_.reset();
    }

    // The pages' state after "Download run to proceed" and the product page, for one catalogue row.
    struct Run {
        std::string category, model, tmpl;
        TTimeStepInput time;           // the time page: run and run hour chosen
        std::string forecastDirUrl;    // what the time step listed (the layer's currProdIdx2)
        std::string fileUrl;           // what "Download run to proceed" fetched
        std::string servedFile;        // the file behind fileUrl on the server
        std::string downloaded;        // the ".full" cache file
        TExplodeArray lines;           // the indexer's lines of the downloaded file
        std::vector<TModelHour> hours; // the time page's hours from those lines
    };

    // Plans the pages' steps for the catalogue row, publishes the run file on the server (written
    // by the fixture maker), downloads it whole with the engine and lists it with the indexer.
    void DownloadRun(const std::string& modelText, Run& run) {
        const int node = catalogue_.Find(modelText);
        ASSERT_GE(node, 0) << modelText;
        run.category = catalogue_.Node(catalogue_.CategoryOf(node)).text;
        run.model = modelText;
        run.tmpl = catalogue_.TemplateOf(node);
        ASSERT_TRUE(IsStormSurgeGrid(run.category, run.model));
        const std::string ftpRoot = engine_->Config().FTPRoot();
        const TModelStepPlan model =
            PlanModelStep({run.category, run.model, catalogue_.ParentText(node), run.tmpl}, ftpRoot, "");
        EXPECT_TRUE(model.showDownloadRun);
        TTimeStepInput& in = run.time;
        in.categorySelected = true;
        in.category = run.category;
        in.model = run.model;
        in.tmpl = run.tmpl;
        in.runDirectoryUrl = model.listingUrl;
        in.runPrefix = model.runPrefix;
        in.runs = {kRun};
        in.runIndex = 0;
        in.runHours = {"00", kRunHour};
        in.runHourIndex = 1;
        const TServerRoots roots{ftpRoot, "", engine_->DownloadFolder()};
        const TTimeStepPlan step = PlanForecastHourStep(in, roots);
        ASSERT_EQ(step.action, TTimeStepAction::RequestForecastListing);
        EXPECT_TRUE(step.stormSurge);
        run.forecastDirUrl = step.url;
        const TDownloadRunPlan download = PlanDownloadRun(in, roots);
        ASSERT_TRUE(download.ok);
        run.fileUrl = download.url;
        ASSERT_EQ(run.fileUrl.rfind(ftpRoot, 0), 0u) << run.fileUrl;
        run.servedFile = dir_ + "served/pub/" + run.fileUrl.substr(ftpRoot.size());
        std::filesystem::create_directories(ExtractFileDir(run.servedFile));
        TRunResult made;
        RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", run.servedFile, "--grid", "latlon", "--ref",
                          std::string("20240101") + kRunHour, "--fhours", "0,1,2,3", "--field", "ETSRG:surface"},
                         dir_, &made);
        ASSERT_TRUE(made.Ok() && FileSize(run.servedFile) > 0);

        auto out = std::make_shared<std::string>();
        bool downloaded = false;
        engine_->RequestDownload(run.fileUrl, ".full", out.get(), [&downloaded] { downloaded = true; }, true, false);
        ASSERT_TRUE(ui_.RunUntil([&] { return downloaded; }, std::chrono::seconds(30)));
        run.downloaded = *out;
        EXPECT_EQ(run.downloaded, engine_->LocalPathForURL(run.fileUrl) + ".full");
        ASSERT_EQ(FileSize(run.downloaded), FileSize(run.servedFile));

        TGribIndexer indexer;
        bool listed = false;
        indexer.gribTIStr = run.downloaded;
        indexer.DoneProc = [&listed] { listed = true; };
        indexer.Start();
        ASSERT_TRUE(ui_.RunUntil([&] { return listed; }, std::chrono::seconds(30)));
        run.lines = indexer.indices;
        ASSERT_EQ(run.lines.size(), size_t(kHours));
        run.hours = HoursFromLocalInventory(run.lines, run.downloaded);
        ASSERT_EQ(run.hours.size(), size_t(kHours));
    }

    // LOAD as the pages make it for a surge model: hour `hour` of `hours` selected, the product
    // page listing the indexer's lines of the downloaded run for hour `pageHour` of the run
    // (the selected hour unless given).
    TLoadRequest Request(const Run& run, std::vector<TModelHour> hours, int hour, int pageHour = -1) {
        ProductListOptions o;
        o.localMode = true;
        o.localInventoryModel = IsLocalInventoryModel(run.model, run.category, run.lines.size());
        o.multiTimeLocal = IsMultiTimeInventory(run.lines);
        o.selectedValidTime = run.hours[size_t(pageHour >= 0 ? pageHour : hour)].vTime;
        page_ = std::make_unique<ProductListModel>(ShippedNames(), dir_);
        page_->Build("", run.lines, o);
        EXPECT_FALSE(page_->Rows().empty());
        page_->SelectRow(0);
        TLoadRequest req;
        req.access.customMode = 0;
        req.access.tv1 = run.category;
        req.access.currSubProd = run.model;
        req.access.currProdIdx = run.time.runDirectoryUrl;
        req.access.currProdIdx2 = run.forecastDirUrl;
        req.access.currFParadigm = run.tmpl;
        req.access.lb1 = run.time.runIndex;
        req.access.gStr = run.downloaded;
        for (TModelHour& h : hours) h.selected = false;
        hours[size_t(hour)].selected = true;
        req.hours = std::move(hours);
        req.selectedHour = hour;
        req.product.lines = page_->Lines();
        req.product.derived = page_->Derived();
        req.product.line = page_->SelectedLine();
        req.product.derivedIndex = page_->SelectedDerivedIndex();
        req.product.localMode = true;
        return req;
    }

    // Every grid of a file as the decoder writes them ("-msg 0"), each `cells` values.
    static std::vector<std::vector<float>> DecodedGrids(const std::string& file, size_t cells) {
        std::remove(GribDataPath().c_str());
        RunDosSynch(DegribDataArgs(file, 0));
        std::vector<uint8_t> bytes;
        ReadFileBytes(GribDataPath(), bytes);
        std::vector<std::vector<float>> out;
        for (size_t k = 0; (k + 1) * cells * 4 <= bytes.size(); ++k) {
            out.emplace_back(cells);
            std::memcpy(out.back().data(), bytes.data() + k * cells * 4, cells * 4);
        }
        return out;
    }

    TModelCatalogue catalogue_;
    std::unique_ptr<test::LoopbackServer> server_;
    std::unique_ptr<ProductListModel> page_;
};

TEST_F(SurgeLoad, SelectedHourIsLoadedFromTheDownloadedRunFile) {
    // Both surge rows of the shipped catalogue (their run files differ in name only).
    for (const char* model : {"ETSS Continental 2.5 km", "ETSS Alaska 3 km"}) {
        SCOPED_TRACE(model);
        Run run;
        ASSERT_NO_FATAL_FAILURE(DownloadRun(model, run));
        ASSERT_TRUE(server_->ClearLog());
        const int hour = 2;  // the third message of the file
        ASSERT_EQ(orch_->Load(Request(run, run.hours, hour)), TLoadOutcome::Queued);
        const TGribAccessParadigm& a = GribFills[0].access;
        EXPECT_EQ(a.mode, 2);
        EXPECT_EQ(a.lbPStr, kStormSurgeProduct);
        ASSERT_EQ(GribFills[0].frames.size(), 1u);
        ASSERT_TRUE(PumpUntilSettled(0));
        const TGribFrame& f = GribFills[0].frames[0];
        ASSERT_TRUE(f.dSafe) << orch_->FrameError(0, 0) << " / " << GribFills[0].status.text;
        EXPECT_EQ(orch_->FrameError(0, 0), "");
        EXPECT_DOUBLE_EQ(f.time, run.hours[size_t(hour)].vTime);
        EXPECT_TRUE(server_->Requests().empty()) << "LOAD reads the downloaded file, it fetches nothing";

        // The frame holds that hour's message: equal to the decoder's grid of message 3 and
        // unlike those of the hours before and after it.
        const TGRIBDataField& g = GribGrids[0][0];
        ASSERT_EQ(g.Cols(), 60);
        ASSERT_EQ(g.Rows(), 40);
        const auto all = DecodedGrids(run.downloaded, g.Size());
        ASSERT_EQ(all.size(), size_t(kHours));
        bool unlikeBefore = false, unlikeAfter = false;
        for (int r : {1, g.Rows() / 2, g.Rows() - 2})
            for (int c : {0, g.Cols() / 3, g.Cols() - 1}) {
                const int fileRow = GribMetas[0].jNegative ? r : g.Rows() - 1 - r;
                const size_t k = size_t(fileRow) * size_t(g.Cols()) + size_t(c);
                EXPECT_FLOAT_EQ(g[r][c], all[size_t(hour)][k]) << r << "," << c;
                unlikeBefore |= g[r][c] != all[size_t(hour) - 1][k];
                unlikeAfter |= g[r][c] != all[size_t(hour) + 1][k];
            }
        EXPECT_TRUE(unlikeBefore);
        EXPECT_TRUE(unlikeAfter);
        orch_->ClearAllLayers();
    }
}

TEST_F(SurgeLoad, MissingHourOrRunFileFailsOnlyThatFrame) {
    Run run;
    ASSERT_NO_FATAL_FAILURE(DownloadRun("ETSS Continental 2.5 km", run));
    // Layer 0 shows hour 1.
    ASSERT_EQ(orch_->Load(Request(run, run.hours, 1)), TLoadOutcome::Queued);
    ASSERT_TRUE(PumpUntilSettled(0));
    ASSERT_TRUE(GribFills[0].frames[0].dSafe) << GribFills[0].status.text;

    struct Case {
        const char* name;
        std::function<TLoadRequest()> request;
        std::string error;
    } cases[] = {
        // The hour list of the complete run (hours 0-4) while the downloaded file holds 0-3 and
        // the product page lists its last hour.
        {"hour not in the file",
         [&] {
             std::vector<TModelHour> hours = run.hours;
             TModelHour later = hours.back();
             later.hr += 1;
             later.vTime += 1.0 / 24;
             hours.push_back(later);
             return Request(run, hours, kHours, kHours - 1);
         },
         kCorrectTimeSelection},
        // The run's cache file is gone (cleared cache) after the pages listed it.
        {"downloaded file gone",
         [&] {
             std::filesystem::remove(run.downloaded);
             return Request(run, run.hours, 2);
         },
         kStatusRetrieveError},
    };
    orch_->SetGRIBIdx(1, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(orch_->Load(c.request()), TLoadOutcome::Queued);
        ASSERT_EQ(GribFills[1].frames.size(), 1u);
        ASSERT_TRUE(PumpUntilSettled(1));
        EXPECT_FALSE(GribFills[1].frames[0].dSafe);
        EXPECT_EQ(GribFills[1].frames[0].loading, kFrameIdle);
        EXPECT_EQ(orch_->FrameError(1, 0), c.error);
        EXPECT_EQ(orch_->StatusBarText(1, ""), "Status: " + c.error);
        // The other layer's frame is untouched.
        EXPECT_TRUE(GribFills[0].frames[0].dSafe);
        EXPECT_EQ(orch_->FrameError(0, 0), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Sub-hourly files: one field at four times per file
// ---------------------------------------------------------------------------------------------

class SubHourlyLoad : public LoadFixture {
protected:
    static constexpr const char* kTemplate =
        "data/nccf/com/hrrr/prod/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsubhfFRAMEFORECASTHOUR.grib2";
    void SetUp() override {
        LoadFixture::SetUp();
        if (IsSkipped()) return;
        root_ = dir_ + "served/";
        // Hours 1 and 2: composite reflectivity and 2 m temperature at 15, 30, 45 and 60 minutes
        // past the previous hour, on a small Lambert grid.
        for (int hour : {1, 2}) {
            const std::string path = "/pub/data/nccf/com/hrrr/prod/hrrr.20240101/conus/hrrr.t00z.wrfsubhf0" +
                                     std::to_string(hour) + ".grib2";
            std::string minutes;
            for (int q = 1; q <= 4; ++q) minutes += (q > 1 ? "," : "") + std::to_string(hour * 60 - 60 + q * 15);
            const std::string file = root_ + path.substr(1);
            std::filesystem::create_directories(ExtractFileDir(file));
            TRunResult r;
            RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file, "--grid", "lambert", "--ref", "2024010100",
                              "--fminutes", minutes, "--field", "REFC:entire atmosphere", "--field",
                              "TMP:2 m above ground", "--idx-too"},
                             dir_, &r);
            ASSERT_TRUE(r.Ok() && FileExists(file + ".idx")) << r.output;
            files_.push_back(path);
        }
        server_ = std::make_unique<test::LoopbackServer>(root_);
        ASSERT_TRUE(server_->Start()) << server_->Error();
        StartEngine(server_->HttpHost());
    }
    void TearDown() override {
        if (engine_) engine_->Shutdown();
        LoadFixture::TearDown();
        server_.reset();
    }
    std::string Local(size_t i) const { return root_ + files_[i].substr(1); }
    // Byte range of inventory line `line` of hour file i ("bytes=A-B"; open at the file's end).
    std::string RangeOf(size_t i, size_t line) const {
        const TExplodeArray idx = NonBlank(ReadLines(Local(i) + ".idx"));
        const std::string a = Explode(":", idx[line])[1];
        if (line + 1 >= idx.size()) return "bytes=" + a + "-";
        return "bytes=" + a + "-" + std::to_string(*ParseInt(Explode(":", idx[line + 1])[1]) - 1);
    }
    static TExplodeArray NonBlank(const TExplodeArray& lines) {
        TExplodeArray out;
        for (const std::string& l : lines)
            if (!Trim(l).empty()) out.push_back(l);
        return out;
    }
    // LOAD of both hours with the product chosen on the first hour's page at `line`.
    TLoadRequest Request(int line) {
        TLoadRequest req;
        req.access.customMode = 0;
        req.access.tv1 = "HRRR";
        req.access.currSubProd = "HRRR CONUS Subhourly";
        req.access.currFParadigm = kTemplate;
        req.access.currProdIdx2 = server_->Url(files_[0].substr(0, files_[0].rfind('/') + 1));
        req.access.lb1 = 0;
        for (size_t i = 0; i < files_.size(); ++i) {
            TModelHour h;
            h.fName = server_->Url(files_[i]);
            h.hr = int(i) + 1;
            h.vTime = EncodeDateTime(2024, 1, 1, 0) + h.hr / 24.0;
            h.selected = true;
            req.hours.push_back(h);
        }
        req.selectedHour = 0;
        req.product.idxPath = Local(0) + ".idx";
        req.product.lines = NonBlank(ReadLines(req.product.idxPath));
        req.product.derived = CreateProductList("", req.product.lines, {}, ShippedNames()).derived;
        req.product.line = line;
        return req;
    }
    // The grids of every message of hour file i, as the decoder writes them.
    std::vector<std::vector<float>> Grids(size_t i, size_t cells) const {
        std::remove(GribDataPath().c_str());
        RunDosSynch(DegribDataArgs(Local(i), 0));
        std::vector<uint8_t> bytes;
        ReadFileBytes(GribDataPath(), bytes);
        std::vector<std::vector<float>> out;
        for (size_t k = 0; (k + 1) * cells * 4 <= bytes.size(); ++k) {
            out.emplace_back(cells);
            std::memcpy(out.back().data(), bytes.data() + k * cells * 4, cells * 4);
        }
        return out;
    }

    std::string root_;
    std::vector<std::string> files_;
    std::unique_ptr<test::LoopbackServer> server_;
};

TEST_F(SubHourlyLoad, ChosenTimeOfTheHourIsTheMessageLoadedInEveryHour) {
    const TExplodeArray page = NonBlank(ReadLines(Local(0) + ".idx"));
    ASSERT_EQ(page.size(), 8u);
    // The page lists the four reflectivity times apart, as hours with minutes.
    const ProductListResult list = CreateProductList("", page, {}, ShippedNames());
    std::vector<std::string> refcTimes;
    for (const TParsedProductRec& p : list.products)
        if (Explode(":", page[size_t(p.idx)])[3] == "REFC") refcTimes.push_back(p.extra);
    EXPECT_EQ(refcTimes, (std::vector<std::string>{"0:15", "0:30", "0:45", "1:00"}));

    struct Case {
        int line;            // chosen on hour 1's page
        const char* field;   // its forecast field
        size_t grid;         // the message of each hour expected in the frame
    } cases[] = {
        // 2 m temperature (its values move with the time): at :30, the 90-minute message in hour 2
        {3, "30 min fcst", 3},
        {1, "15 min fcst", 1},
        {7, "60 min fcst", 7},
        // Reflectivity (the same values at every time): the byte ranges tell the messages apart
        {2, "30 min fcst", 2},
        {6, "60 min fcst", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(page[size_t(c.line)]);
        ASSERT_EQ(Explode(":", page[size_t(c.line)])[5], c.field);
        ASSERT_TRUE(server_->ClearLog());
        std::filesystem::remove_all(dir_ + "download/");
        ForceDirectories(dir_ + "download/");
        ASSERT_EQ(orch_->Load(Request(c.line)), TLoadOutcome::Queued);
        ASSERT_TRUE(PumpUntilSettled(0));
        ASSERT_EQ(LoadedFrames(0), 2) << GribFills[0].status.text;
        for (size_t i = 0; i < files_.size(); ++i) {
            SCOPED_TRACE(files_[i]);
            // The frame carries its message's valid time, not its file's hour.
            const int minutes = int(*ParseInt(Explode(" ", c.field)[0])) + int(i) * 60;
            EXPECT_NEAR(GribFills[0].frames[i].time, EncodeDateTime(2024, 1, 1, 0) + minutes / 1440.0, 1e-7);
            // Exactly that message's bytes were asked for.
            auto data = server_->RequestsFor(files_[i], "GET");
            ASSERT_EQ(data.size(), 1u);
            EXPECT_EQ(data[0].range, RangeOf(i, c.grid));
            // And the frame holds its values, unlike those of the other times of the field.
            const TGRIBDataField& g = GribGrids[0][i];
            const auto all = Grids(i, g.Size());
            ASSERT_EQ(all.size(), 8u);
            // The sample points of the decoder's grid k (rows in the file's order or turned over,
            // as the layer stores them) against the frame's.
            auto equal = [&](size_t k, bool turned) {
                for (int r : {1, g.Rows() / 2, g.Rows() - 2})
                    for (int col : {0, g.Cols() / 3, g.Cols() - 1}) {
                        const int fileRow = turned ? g.Rows() - 1 - r : r;
                        if (g[r][col] != all[k][size_t(fileRow) * size_t(g.Cols()) + size_t(col)]) return false;
                    }
                return true;
            };
            const bool turned = equal(c.grid, true);
            EXPECT_TRUE(turned || equal(c.grid, false)) << "the frame holds message " << c.grid + 1;
            for (size_t other = c.grid % 2; other < 8 && c.grid % 2 == 1; other += 2)
                if (other != c.grid) EXPECT_FALSE(equal(other, turned)) << "the frame equals message " << other + 1;
        }
        orch_->ClearAllLayers();
    }
}

}  // namespace
}  // namespace nimbrel
