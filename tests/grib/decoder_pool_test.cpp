// The warm decoder processes: replies matched to requests, a crashed or hung decoder killed by
// its process id and replaced, cancelling and shutting down; and the frame loader decoding
// through them exactly as through one decoder run per command.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <thread>

#include "grib/decoder_pool.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

std::string FakeDecoder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/fake_serving_decoder";
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

int Pid(TDecoderPool& pool) {
    TDecoderReply r = pool.Request({"pid"}, 5000);
    EXPECT_TRUE(r.Ok()) << r.error;
    return r.Ok() ? std::stoi(*r.Part("out")) : -1;
}

class DecoderPoolTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::ScratchDir("decoder-pool"); }
    std::string dir_;
};

TEST_F(DecoderPoolTest, StartsLazilyAndKeepsItsProcessWarm) {
    TDecoderPool pool(2, FakeDecoder(), dir_);
    EXPECT_EQ(pool.Size(), 2);
    EXPECT_EQ(pool.Stats().started, 0);
    EXPECT_TRUE(pool.Pids().empty());
    const int first = Pid(pool);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Pid(pool), first) << "one warm process answers request after request";
    EXPECT_EQ(pool.Stats().started, 1);
    TDecoderReply r = pool.Request({"/data/file.grib2", "-Frame", "-msg", "0"}, 5000);
    ASSERT_TRUE(r.Ok());
    ASSERT_NE(r.Part("values"), nullptr);
    ASSERT_EQ(r.Part("values")->size(), 16u);
    float v[4];
    std::memcpy(v, r.Part("values")->data(), 16);
    EXPECT_EQ(v[3], 4.5f);
    EXPECT_TRUE(std::filesystem::is_directory(pool.ScratchDir(0)));
}

// Request n meets a decoder that crashes, dies, hangs or answers another request: it fails with
// a "DEGRIB error: " text, the process is gone (killed by its id and reaped), and request n+1 is
// answered by a fresh process.
TEST_F(DecoderPoolTest, AFailedProcessIsKilledReportedAndReplaced) {
    struct Case {
        const char* what;
        const char* error;
    } cases[] = {
        {"crash-midway", "DEGRIB error: the decoder stopped while decoding (it may have crashed)"},
        {"die", "DEGRIB error: the decoder stopped while decoding (it may have crashed)"},
        {"hang", "DEGRIB error: the decoder did not answer in time"},
        {"stale", "DEGRIB error: the decoder answered another request"},
    };
    TDecoderPool pool(1, FakeDecoder(), dir_);
    int replaced = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = Pid(pool);
        const auto t0 = std::chrono::steady_clock::now();
        TDecoderReply bad = pool.Request({std::string("/x/") + c.what + ".grib2", "-Frame", "-msg", "0"}, 400);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_FALSE(bad.answered);
        EXPECT_FALSE(bad.Ok());
        EXPECT_EQ(bad.error, c.error);
        EXPECT_TRUE(bad.parts.empty()) << "nothing of a broken answer is handed on";
        EXPECT_FALSE(Alive(before));
        EXPECT_EQ(pool.Stats().replaced, ++replaced);
        const int after = Pid(pool);
        EXPECT_NE(after, before);
        EXPECT_TRUE(Alive(after));
        TDecoderReply good = pool.Request({"/x/good.grib2", "-Frame", "-msg", "0"}, 5000);
        EXPECT_TRUE(good.Ok());
        EXPECT_EQ(*good.Part("out"), "ok");
    }
    EXPECT_EQ(pool.Stats().running, 1);
}

// Cancelling requests in flight kills the processes serving them; none keeps running.
TEST_F(DecoderPoolTest, CancelledRequestsLeaveNothingRunning) {
    TDecoderPool pool(3, FakeDecoder(), dir_);
    std::atomic<bool> cancel{false};
    std::vector<std::thread> threads;
    std::atomic<int> cancelled{0};
    // More requests than processes: the later ones wait for a process and are cancelled too.
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&] {
            TDecoderReply r = pool.Request({"hang"}, 60000, &cancel);
            if (r.cancelled) ++cancelled;
        });
    while (pool.Stats().busy < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<pid_t> serving = pool.Pids();
    EXPECT_EQ(serving.size(), 3u);
    cancel = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(cancelled.load(), 5);
    EXPECT_EQ(pool.Stats().busy, 0);
    EXPECT_TRUE(pool.Pids().empty());
    for (pid_t p : serving) EXPECT_FALSE(Alive(p));
    EXPECT_TRUE(pool.Request({"x"}, 5000).Ok()) << "the pool serves again after a cancel";
}

TEST_F(DecoderPoolTest, ShutdownEndsEveryProcessAlsoOneThatIsAnswering) {
    TDecoderPool pool(2, FakeDecoder(), dir_);
    std::thread hung([&] {
        TDecoderReply r = pool.Request({"hang"}, 60000);
        EXPECT_FALSE(r.Ok());
    });
    while (pool.Stats().busy < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int idle = Pid(pool);  // a second process, idle after its answer
    const std::vector<pid_t> pids = pool.Pids();
    EXPECT_EQ(pids.size(), 2u);
    pool.Shutdown();
    hung.join();
    for (pid_t p : pids) EXPECT_FALSE(Alive(p));
    EXPECT_FALSE(Alive(idle));
    EXPECT_TRUE(pool.Pids().empty());
    TDecoderReply late = pool.Request({"x"}, 1000);
    EXPECT_FALSE(late.Ok());
    EXPECT_EQ(late.error, "DEGRIB error: the decoder processes were ended");
}

// ---------------------------------------------------------------------------------------------
// The frame loader through the pool
// ---------------------------------------------------------------------------------------------

class PooledLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths_ = test::UseScratchPaths("pooled-loader");
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        test::ResetAllLayers();
    }
    void TearDown() override {
        EnableDecoderPool(-1);
        test::ResetAllLayers();
    }
    TLoadJob Job(const std::string& path, const std::string& name) {
        TLoadJob job;
        job.ticket = 7;
        job.path = path;
        job.nFlag = true;
        job.displayMode = gdsRaster;
        job.dataDir = DataDir();
        job.workDir = DataDir() + "decode/" + name + "/";
        return job;
    }
    AppPaths paths_;
};

// The same frames, decoded once per command and through warm decoders: the same metadata, grid,
// statistics, texels and mesh; through the pool no grid file is written anywhere.
TEST_F(PooledLoaderTest, FramesDecodeAsWithOneRunPerCommand) {
    const std::string dir = test::ScratchDir("pooled-fixtures");
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"gfs025.grib2", {"--grid", "gfs025", "--field", "TMP:2m:complex"}},
        {"hrrr.grib2", {"--grid", "hrrr", "--field", "TMP:2m:complex", "--bitmap"}},
        {"polar.grib2", {"--grid", "polar", "--field", "TMP:2m"}},
        {"wind.grib2", {"--grid", "latlon", "--uv", "10m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = test::MakeFixture(dir, c.name, c.args);
        ASSERT_FALSE(file.empty());
        EnableDecoderPool(-1);
        TFrameLoadResult cli = LoadFrame(Job(file, "cli"), nullptr);
        ASSERT_TRUE(cli.loaded) << cli.status;
        // The mesh cache is made anew through the pool.
        std::remove(MeshFilePath(cli.meta->projHash, DataDir()).c_str());
        EnableDecoderPool(2);
        TFrameLoadResult pooled = LoadFrame(Job(file, "pooled"), nullptr);
        ASSERT_TRUE(pooled.loaded) << pooled.status;
        EXPECT_EQ(pooled.metaText, cli.metaText);
        ASSERT_EQ(pooled.grid.Size(), cli.grid.Size());
        EXPECT_EQ(std::memcmp(pooled.grid.Data(), cli.grid.Data(), cli.grid.Size() * 4), 0);
        EXPECT_EQ(pooled.stats.fMin, cli.stats.fMin);
        EXPECT_EQ(pooled.stats.fMax, cli.stats.fMax);
        EXPECT_TRUE(pooled.texData == cli.texData);
        EXPECT_EQ(pooled.hasMesh, cli.hasMesh);
        EXPECT_TRUE(pooled.mesh.vertices == cli.mesh.vertices);
        EXPECT_EQ(ProgramDecoderPool()->Stats().started, 1) << "one warm decoder did the frame";
        for (auto& e : std::filesystem::directory_iterator(ProgramDecoderPool()->ScratchDir(0)))
                ADD_FAILURE() << "left in the decoder's folder: " << e.path();
        EXPECT_FALSE(FileExists(GribDataPath(DataDir() + "decode/pooled/")));
    }
}

// A decoder that dies in the middle of sending a frame's values: the frame fails with the
// decoder's error, and no part of the grid is handed on.
TEST_F(PooledLoaderTest, ADecoderDyingMidAnswerLeavesNoHalfReadGrid) {
    EnableDecoderPool(1, FakeDecoder());
    const std::string file = DataDir() + "crash-midway.grib2";
    std::ofstream(file, std::ios::binary) << std::string(200, 'G');
    TLoadJob job = Job(file, "crash");
    job.nFlag = false;
    job.meta.nx = 10;
    job.meta.ny = 10;
    job.meta.equirectangular = true;
    job.latLon = true;
    TFrameLoadResult r = LoadFrame(job, nullptr);
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.status, ErrorStatus("DEGRIB error: the decoder stopped while decoding (it may have crashed)"));
    EXPECT_TRUE(r.grid.Empty());
    EXPECT_TRUE(r.texData.empty());
    // The next frame is decoded by a fresh process.
    EXPECT_EQ(ProgramDecoderPool()->Stats().replaced, 1);
}

}  // namespace
}  // namespace nimbrel
