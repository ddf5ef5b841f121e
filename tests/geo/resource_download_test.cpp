// Detailed map layers fetched from a loopback server, unpacked and loaded; failed, hostile and
// cancelled fetches leave no archive, no partial file and no layer, and the next run fetches
// what failed.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/resource_install.h"
#include "geo/shapefiles.h"
#include "loopback_server.h"
#include "net/resource_download.h"
#include "shapefile_maker.h"
#include "test_support.h"
#include "zip_maker.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;
using TRunEnd = THTTPResourceDownload::TRunEnd;

// The three files of a one-square shapefile called name, as zip entries.
std::vector<ZipEntrySpec> LayerEntries(const std::string& scratch, const std::string& name) {
    // The shapefile is written under the scratch make folder. Its ring is a closed one-degree
    // square from -80 to -79 and 40 to 41.
    const std::string shp = scratch + "make/" + name + ".shp";
    WriteShapefile(shp, {{{{-80, 40}, {-79, 40}, {-79, 41}, {-80, 41}, {-80, 40}}, name, "x"}});
    return ShapefileZipEntries(shp, name);
}

class ResourceDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = ScratchDir("resource_download");
        root_ = scratch_ + "root";
        // Program, user and shared paths all point into the scratch folder.
        SetPaths(ComputePaths(scratch_ + "program", scratch_ + "user", scratch_ + "all"));
        ForceDirectories(DataDir());
        // The layer registry is global, so it is cleared before each test.
        ShapefileLayers().Clear();
        SetUiDispatcher(&ui_);
        // Each on-demand layer gets a zip at its URL path under the served root, holding a
        // one-square shapefile named after it.
        for (const auto& l : OnDemandLayers()) {
            ForceDirectories(ExtractFileDir(root_ + l.urlPath));
            ASSERT_TRUE(MakeZip(root_ + l.urlPath, LayerEntries(scratch_, l.name)));
        }
        server_ = std::make_unique<LoopbackServer>(root_);
        ASSERT_TRUE(server_->Start()) << server_->Error();
        // Reads time out after 600 ms, so a stalled transfer fails well before the fault's own
        // pause ends.
        dl_.SetReadTimeoutMs(600);
        // Events record, in order, the label shown for each file, the install result of each
        // finished file, each error message and how each run ended. Each result comes from
        // ProcessDownloadedFile on the downloaded archive.
        dl_.SetEvents({
            [this](const std::string& label) { labels_.push_back(label); },
            [this](const TResourceRequest& r) { results_.push_back(ProcessDownloadedFile(r.url, r.path)); },
            [this](const std::string& msg) { errors_.push_back(msg); },
            [this](TRunEnd e) { ends_.push_back(e); },
        });
    }
    void TearDown() override {
        // Downloads stop first, then the loader. Queued UI work then runs before the server goes
        // and the dispatcher is cleared.
        dl_.Shutdown();
        StopShapefileLoader();
        ui_.RunPending();
        if (server_) server_->Stop();
        SetUiDispatcher(nullptr);
    }

    const TOnDemandLayer& Layer(const std::string& name) {
        for (const auto& l : OnDemandLayers())
            if (name == l.name) return l;
        // An unknown name throws, with the name as its message.
        throw std::runtime_error(name);
    }
    std::string ZipPath(const std::string& name) { return DataDir() + "geodata/10m/" + name + ".zip"; }
    std::string ShpPath(const std::string& name) { return DataDir() + "geodata/10m/" + name + ".shp"; }
    void Request(const std::string& name) {
        const auto& l = Layer(name);
        dl_.DownloadURL(server_->Url(l.urlPath), ZipPath(name), l.caption);
    }
    // ends_ grows by one per run, so runs is a running total across a test; false on timeout.
    bool WaitRunEnd(size_t runs, int ms = 8000) {
        return ui_.RunUntil([&] { return ends_.size() >= runs; }, std::chrono::milliseconds(ms));
    }
    bool WaitLoaded(const std::string& name) {
        // Ready when the .shp is registered and the loader has no work left.
        return ui_.RunUntil([&] { return ShapefileLayers().Find(ShpPath(name)) && !ShapefileLoaderBusy(); },
                            std::chrono::milliseconds(5000));
    }
    // Files below the data folder other than the downloaded layers' own.
    std::vector<std::string> PartialFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        // The error code keeps a missing folder from throwing; the loop then finds nothing.
        for (auto& e : fs::recursive_directory_iterator(DataDir(), ec)) {
            const std::string n = e.path().filename().string();
            // Any name containing ".part" or ".zip" counts, at any depth.
            if (n.find(".part") != std::string::npos || n.find(".zip") != std::string::npos) out.push_back(n);
        }
        return out;
    }

    std::string scratch_, root_;
    ManualDispatcher ui_;
    std::unique_ptr<LoopbackServer> server_;
    THTTPResourceDownload dl_;
    std::vector<std::string> labels_, errors_;
    std::vector<TInstallResult> results_;
    std::vector<TRunEnd> ends_;
};

TEST_F(ResourceDownloadTest, LakesDownloadUnpackLoadAndLoseTheZip) {
    Request("ne_10m_lakes");
    ASSERT_TRUE(WaitRunEnd(1));
    EXPECT_EQ(ends_[0], TRunEnd::Finished);
    EXPECT_TRUE(errors_.empty()) << errors_[0];
    EXPECT_EQ(labels_, (std::vector<std::string>{"Currently downloading 10-Meter Lakes..."}));
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].outcome, TInstallOutcome::Installed) << results_[0].error;
    ASSERT_TRUE(WaitLoaded("ne_10m_lakes"));
    EXPECT_EQ(ShapefileLayers().Find(ShpPath("ne_10m_lakes"))->shapes.size(), 1u);
    EXPECT_TRUE(PartialFiles().empty());
    EXPECT_FALSE(FileExists(ZipPath("ne_10m_lakes")));
    // Bytes written must equal the size of the served archive.
    EXPECT_EQ(dl_.WCount(), FileSize(root_ + Layer("ne_10m_lakes").urlPath));
    // A fulfilled request stays in the list as an empty string.
    EXPECT_EQ(dl_.Requests(), (std::vector<std::string>{""}));
    // HEAD for the length, then the GET.
    auto reqs = server_->RequestsFor(Layer("ne_10m_lakes").urlPath);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[1].method, "GET");
}

TEST_F(ResourceDownloadTest, TwoLayersInOneRunBothInstallInOrder) {
    Request("ne_10m_lakes");
    Request("ne_10m_rivers_north_america");
    // One run end is enough to go on, since both requests may share a run.
    ASSERT_TRUE(WaitRunEnd(1));
    // A second run may have started when the first had ended before the second request.
    ui_.RunUntil([&] { return !dl_.Running() && results_.size() >= 2; }, std::chrono::milliseconds(8000));
    ASSERT_EQ(results_.size(), 2u);
    // Results must arrive in request order.
    EXPECT_EQ(results_[0].loadedPath, ShpPath("ne_10m_lakes"));
    EXPECT_EQ(results_[1].loadedPath, ShpPath("ne_10m_rivers_north_america"));
    ASSERT_TRUE(WaitLoaded("ne_10m_lakes"));
    ASSERT_TRUE(WaitLoaded("ne_10m_rivers_north_america"));
    EXPECT_TRUE(PartialFiles().empty());
}

TEST_F(ResourceDownloadTest, DetailedStatesSetCoarseLimitsAndUnpackOnlyTheirEntries) {
    // A coarse layer is written in the program folder and loaded before the detailed one arrives.
    const std::string coarse = ProgramDir() + "geodata/50m/ne_50m_admin_1_states_provinces_lakes.shp";
    WriteShapefile(coarse, {{{{-80, 40}, {-79, 40}, {-79, 41}, {-80, 40}}, "a", "b"}});
    ASSERT_TRUE(LoadShapefile(coarse));
    const auto& l = Layer("ne_10m_admin_1_states_provinces_lakes");
    auto entries = LayerEntries(scratch_, l.name);
    // An entry carrying another layer's name rides along in the archive and must not be unpacked.
    entries.push_back({"ne_10m_admin_1_label_points.shp", "other layer"});
    ASSERT_TRUE(MakeZip(root_ + l.urlPath, entries));
    Request(l.name);
    ASSERT_TRUE(WaitRunEnd(1));
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].outcome, TInstallOutcome::Installed) << results_[0].error;
    auto layer = ShapefileLayers().Find(coarse);
    ASSERT_TRUE(layer);
    // Installing the detailed layer changes the loaded coarse layer's first style thresholds to
    // 205 and 15.
    EXPECT_FLOAT_EQ(layer->styles[0].threshold1, 205);
    EXPECT_FLOAT_EQ(layer->styles[0].threshold2, 15);
    EXPECT_FALSE(FileExists(DataDir() + "geodata/10m/ne_10m_admin_1_label_points.shp"));
    EXPECT_TRUE(FileExists(ShpPath(l.name)));
}

TEST_F(ResourceDownloadTest, HostileArchivesShowTheUnzipErrorAndWriteNothingOutside) {
    // Each archive holds the layer's .shp plus a second entry. In the first four, that entry's
    // name reaches outside the target folder through "..", from the root, through a nested "..",
    // or through a backslash.
    const std::vector<std::vector<ZipEntrySpec>> hostile = {
        {{"ne_10m_lakes.shp", "x"}, {"../x", "evil"}},
        {{"ne_10m_lakes.shp", "x"}, {"/abs", "evil"}},
        {{"ne_10m_lakes.shp", "x"}, {"a/../../b", "evil"}},
        {{"ne_10m_lakes.shp", "x"}, {"..\\x", "evil"}},
        {{"ne_10m_lakes.shp", "x"}, {"ne_10m_lakes.dbf", "/etc/passwd", true}},
    };
    const auto& l = Layer("ne_10m_lakes");
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(MakeZip(root_ + l.urlPath, hostile[i]));
        Request(l.name);
        // Run ends accumulate, so the i-th archive is done once i + 1 runs have ended.
        ASSERT_TRUE(WaitRunEnd(i + 1));
        ASSERT_EQ(results_.size(), i + 1);
        // Each archive fails as a whole, so even its valid .shp entry is not installed.
        EXPECT_EQ(results_[i].outcome, TInstallOutcome::UnzipFailed);
        EXPECT_FALSE(FileExists(ShpPath(l.name)));
        EXPECT_FALSE(FileExists(DataDir() + "geodata/x"));
        EXPECT_FALSE(FileExists(DataDir() + "geodata/b"));
        EXPECT_FALSE(FileExists(DataDir() + "geodata/10m/..\\x"));
        ::unlink(ZipPath(l.name).c_str());  // the failed archive stays for the user; not here
    }
    // Nothing may have been written at the root either.
    EXPECT_FALSE(FileExists("/abs"));
    EXPECT_EQ(ShapefileLayers().Find(ShpPath(l.name)), nullptr);
}

// One injected server fault. label names the trace, mode and params go to SetFault, and cancel
// makes the test cancel once bytes arrive.
struct Fault {
    const char* label;
    const char* mode;
    const char* params;
    bool cancel;
};

TEST_F(ResourceDownloadTest, FailedFetchesLeaveNothingAndAreFetchedByTheNextRun) {
    const auto& lakes = Layer("ne_10m_lakes");
    const std::vector<Fault> faults = {
        {"truncate", "truncate", "keep=100", false},
        {"404", "404", "", false},
        {"stall", "stall", "after=50 seconds=5", false},
        {"cancel", "trickle", "chunk=64 delay=40", true},
    };
    size_t runs = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.label);
        ASSERT_TRUE(server_->SetFault(lakes.urlPath, f.mode, f.params));
        // Errors and results are kept per case, while run ends keep counting.
        errors_.clear();
        results_.clear();
        Request(lakes.name);
        if (f.cancel) {
            // Cancels only after the first bytes were written, so the cancel hits a transfer in
            // progress.
            ASSERT_TRUE(ui_.RunUntil([&] { return dl_.WCount() > 0; }, std::chrono::milliseconds(5000)));
            dl_.Cancel();
        }
        ASSERT_TRUE(WaitRunEnd(++runs));
        EXPECT_EQ(ends_.back(), f.cancel ? TRunEnd::Cancelled : TRunEnd::Failed);
        if (!f.cancel) {
            ASSERT_EQ(errors_.size(), 1u);
            // The message must begin with this text; rfind at position 0 checks only the prefix.
            EXPECT_EQ(errors_[0].rfind("Error downloading 10-Meter Lakes. Error: ", 0), 0u) << errors_[0];
        }
        EXPECT_TRUE(results_.empty());
        EXPECT_TRUE(PartialFiles().empty()) << PartialFiles()[0];
        EXPECT_EQ(ShapefileLayers().Find(ShpPath(lakes.name)), nullptr);
        // Clearing the fault lets the next case, and the last run, start from a working server.
        ASSERT_TRUE(server_->ClearFaults());
    }
    // The failed requests stayed queued: the next run (started by another request) takes them
    // before the new one.
    EXPECT_GE(dl_.Requests().size(), 4u);
    results_.clear();
    Request("ne_10m_roads");
    ASSERT_TRUE(WaitRunEnd(++runs));
    EXPECT_EQ(ends_.back(), TRunEnd::Finished);
    // At least the retried lakes and the new roads must install. The queued lakes requests may
    // each add a result, so only the first and last are checked.
    ASSERT_GE(results_.size(), 2u);
    EXPECT_EQ(results_.front().loadedPath, ShpPath("ne_10m_lakes"));
    EXPECT_EQ(results_.back().loadedPath, ShpPath("ne_10m_roads"));
    ASSERT_TRUE(WaitLoaded("ne_10m_lakes"));
    ASSERT_TRUE(WaitLoaded("ne_10m_roads"));
    // After the run, every request has been fulfilled.
    for (const auto& q : dl_.Requests()) EXPECT_EQ(q, "");
}

TEST_F(ResourceDownloadTest, CancelStopsATransferAtOnce) {
    const auto& roads = Layer("ne_10m_roads");
    // The server stalls after 10 bytes for 20 s, and the 30 s read timeout cannot end the transfer
    // first. So only the cancel can stop it within the 3 s limit below.
    ASSERT_TRUE(server_->SetFault(roads.urlPath, "stall", "after=10 seconds=20"));
    dl_.SetReadTimeoutMs(30000);
    Request(roads.name);
    ASSERT_TRUE(ui_.RunUntil([&] { return dl_.WCount() > 0; }, std::chrono::milliseconds(5000)));
    const auto t0 = std::chrono::steady_clock::now();
    dl_.Cancel();
    ASSERT_TRUE(WaitRunEnd(1, 3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(ends_[0], TRunEnd::Cancelled);
    EXPECT_FALSE(FileExists(ZipPath(roads.name)));
    EXPECT_TRUE(PartialFiles().empty());
}

}  // namespace
}  // namespace nimbrel::test
