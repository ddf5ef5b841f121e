// Background imagery against the loopback tile server: every needed tile fetched once across
// the three downloaders, faulty answers kept out of the cache and fetched again after the
// compaction, slow servers not holding the others up, stopping aborting a stalled fetch, and
// the read-only shared cache copied without a request.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/strings.h"
#include "geo/background.h"
#include "loopback_server.h"
#include "net/transfer.h"
#include "render/render.h"
#include "test_support.h"

using namespace nimbrel;
using namespace std::chrono_literals;

namespace {

// The colour of a served tile: red from x, green from y, blue from w.
QRgb TileColor(double x, double y, double w) {
    return qRgb(int(std::fmod(x * 3, 200)) + 40, int(std::fmod(y * 5, 200)) + 40, int(std::log2(w) * 20) + 120);
}

QByteArray TileJpeg(double x, double y, double w) {
    const int side = w <= 1 ? 512 : 480;
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(TileColor(x, y, w));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 95);
    return bytes;
}

void WriteBytes(const std::string& path, const QByteArray& b) {
    ForceDirectories(ExtractFileDir(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.constData(), b.size());
}

// A flat view over Kansas at which 1° tiles are refined but 0.5° ones not: Blue Marble and
// WELD tiles, no NAIP.
TViewSnapshotPtr KansasView() {
    Renderer r;
    r.SetRenderViewport(800, 600);
    r.MapCamera.ZPos = 164.5;
    r.MapCamera.X = -99.6;
    r.MapCamera.Y = 39.6;
    r.SetupCamera(false);
    r.UpdateViewMetrics();
    auto s = std::make_shared<TViewSnapshot>(*r.MakeViewSnapshot());
    const double k = 0.4 / (1.0 / 512 / std::fabs(s->scaleX));
    s->world = gfx::MatrixTranslation(99.6, -39.6, 0) * gfx::MatrixScaling(k, k, 1) *
               gfx::MatrixTranslation(-99.6, 39.6, 0) * s->world;
    s->scaleX /= k;
    s->scaleY /= k;
    s->center = {-99.6, 39.6, 0};
    return s;
}

class TileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::ScratchDir("bg_net");
        server_ = std::make_unique<test::LoopbackServer>(root_ + "srv");
        ForceDirectories(root_ + "srv/tiles");
        ASSERT_TRUE(server_->Start()) << server_->Error();
        ASSERT_TRUE(server_->Command("tiles / tiles"));
        view_ = KansasView();
        cfg_.cacheDir = root_ + "cache/";
        cfg_.sharedCacheDir = root_ + "shared/";
        cfg_.servers = {"http", server_->HttpHost(), server_->HttpHost(), server_->HttpHost()};
        cfg_.compactionMs = 300;
        cfg_.passMs = 200;
        cfg_.loaderMs = 50;
        cfg_.downloaderSleepMs = 30;
        cfg_.recolor = false;
        TViewSnapshotPtr v = view_;
        cfg_.view = [v] { return v; };
        // The tiles this view needs: one pass by hand, then every one served.
        TTileManager probe(cfg_);
        TFreeQueue q;
        probe.Pass(*view_, q);
        for (const TTileDownloadRec& r : probe.QueueSnapshot()) {
            tiles_.push_back(r);
            const std::string url = TileRequestURL(cfg_.servers, r.cx, r.cy, r.cw);
            WriteBytes(root_ + "srv/tiles/" + test::LoopbackServer::TileKey(url), TileJpeg(r.cx, r.cy, r.cw));
        }
        ASSERT_GT(tiles_.size(), 8u);
    }

    std::string Key(const TTileDownloadRec& r) const { return test::LoopbackServer::TileKey(TileRequestURL(cfg_.servers, r.cx, r.cy, r.cw)); }
    std::string CachePath(const TTileDownloadRec& r) const { return cfg_.cacheDir + TileRelativeName(r.cx, r.cy, r.cw); }

    // Requests per served key.
    std::map<std::string, int> RequestCounts() const {
        std::map<std::string, int> n;
        for (const auto& q : server_->Requests())
            n[test::LoopbackServer::TileKey("http://h" + q.path + (q.query.empty() ? "" : "?" + q.query))]++;
        return n;
    }

    // Waits until every needed tile has decoded pixels with its own colour.
    bool AllDecoded(TTileManager& m, std::chrono::milliseconds timeout, std::string* missing) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int left = 0;
            {
                std::lock_guard<std::mutex> lk(m.TreeLock());
                for (const auto& r : tiles_) {
                    TQuadTile* t = m.FindTile(r.id);
                    // A tile covered by four needed children is fetched but never decoded.
                    if (t && !t->visible) continue;
                    if (!t || !t->PData) {
                        ++left;
                        *missing = TileRelativeName(r.cx, r.cy, r.cw);
                    }
                }
            }
            if (left == 0) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string root_;
    std::unique_ptr<test::LoopbackServer> server_;
    TViewSnapshotPtr view_;
    TTileManagerConfig cfg_;
    std::vector<TTileDownloadRec> tiles_;
};

}  // namespace

TEST_F(TileServerTest, EveryTileFetchedOnceAndDecodedInItsColour) {
    TTileManager m(cfg_);
    m.Start();
    std::string missing;
    ASSERT_TRUE(AllDecoded(m, 90s, &missing)) << missing;
    m.Stop();
    // One fetch per tile across the three downloaders, the User-Agent by source.
    const auto counts = RequestCounts();
    for (const auto& r : tiles_) {
        EXPECT_EQ(counts.count(Key(r)) ? counts.at(Key(r)) : 0, 1) << Key(r);
        EXPECT_TRUE(FileExists(CachePath(r)));
    }
    EXPECT_EQ(server_->Requests().size(), tiles_.size());
    for (const auto& q : server_->Requests())
        EXPECT_EQ(q.userAgent, q.path.rfind("/gis/bmng/", 0) == 0 ? "RADezaz 2.16" : "") << q.path;
    std::lock_guard<std::mutex> lk(m.TreeLock());
    int decoded = 0;
    for (const auto& r : tiles_) {
        TQuadTile* t = m.FindTile(r.id);
        ASSERT_TRUE(t);
        if (!t->visible) continue;
        ASSERT_TRUE(t->PData);
        ++decoded;
        const uint32_t px = (*t->PData)[100 * 512 + 100];
        const QRgb want = TileColor(r.cx, r.cy, r.cw);
        EXPECT_NEAR(int((px >> 16) & 0xFF), qRed(want), 4) << Key(r);
        EXPECT_NEAR(int((px >> 8) & 0xFF), qGreen(want), 4) << Key(r);
        EXPECT_NEAR(int(px & 0xFF), qBlue(want), 4) << Key(r);
    }
    EXPECT_GT(decoded, 8);
}

// A faulty answer never lands in the cache; after the compaction the tile is fetched again
// and decoded.
TEST_F(TileServerTest, FaultyAnswersStayOutOfTheCacheAndAreFetchedAgain) {
    struct Case {
        const char* mode;
        const char* params;
        bool truncatedFile;  // the file itself is cut short and served whole
    } cases[] = {
        {"404", "times=1", false},
        {"", "", true},
        {"cut", "times=1", false},
        {"ctype", "times=1", false},
        {"html200", "times=1", false},
    };
    // Blue Marble targets have paths of their own, so a fault hits just that tile.
    std::vector<TTileDownloadRec> targets;
    for (const auto& r : tiles_)
        if (r.cw >= 2) targets.push_back(r);
    ASSERT_GE(targets.size(), std::size(cases));
    std::map<std::string, const Case*> byKey;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TTileDownloadRec& t = targets[i];
        const std::string path = TileRequestURL(cfg_.servers, t.cx, t.cy, t.cw);
        const std::string urlPath = path.substr(path.find('/', path.find("://") + 3));
        if (cases[i].truncatedFile) {
            const QByteArray whole = TileJpeg(t.cx, t.cy, t.cw);
            WriteBytes(root_ + "srv/tiles/" + Key(t), whole.left(whole.size() / 2));
        } else {
            ASSERT_TRUE(server_->SetFault(urlPath, cases[i].mode, cases[i].params)) << cases[i].mode;
        }
        byKey[Key(t)] = &cases[i];
    }
    TTileManager m(cfg_);
    m.Start();
    // First answers: nothing of the faulty tiles in the cache.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto counts = RequestCounts();
        bool all = true;
        for (auto& [key, c] : byKey) all = all && counts[key] >= 1;
        if (all || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(10ms);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TTileDownloadRec& t = targets[i];
        // The truncated file is mended on the server once it was served.
        if (cases[i].truncatedFile) WriteBytes(root_ + "srv/tiles/" + Key(t), TileJpeg(t.cx, t.cy, t.cw));
        if (FileExists(CachePath(t))) {
            // Only a good copy may be there (the second fetch may already have run).
            EXPECT_TRUE(TileImageAcceptable(CachePath(t), t.cw, "image/jpeg")) << cases[i].mode;
        }
    }
    std::string missing;
    EXPECT_TRUE(AllDecoded(m, 90s, &missing)) << missing;
    m.Stop();
    const auto counts = RequestCounts();
    for (auto& [key, c] : byKey) {
        EXPECT_GE(counts.at(key), 2) << (c->truncatedFile ? "truncated file" : c->mode);
    }
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(TileImageAcceptable(CachePath(targets[i]), targets[i].cw, "image/jpeg")) << i;
}

// A stalled and a trickling server: the other downloaders keep fetching; stopping aborts the
// stalled fetch at once instead of waiting for the read time-out.
TEST_F(TileServerTest, SlowServersDoNotHoldTheOthersAndStopAbortsThem) {
    std::vector<TTileDownloadRec> bm;
    for (const auto& r : tiles_)
        if (r.cw >= 2) bm.push_back(r);
    ASSERT_GE(bm.size(), 2u);
    auto pathOf = [&](const TTileDownloadRec& t) {
        const std::string u = TileRequestURL(cfg_.servers, t.cx, t.cy, t.cw);
        return u.substr(u.find('/', u.find("://") + 3));
    };
    ASSERT_TRUE(server_->SetFault(pathOf(bm[0]), "stall", "after=100 seconds=60"));
    ASSERT_TRUE(server_->SetFault(pathOf(bm[1]), "trickle", "chunk=4096 delay=40 times=1"));
    TTileManager m(cfg_);
    m.Start();
    // Everything but the stalled tile arrives.
    const auto until = std::chrono::steady_clock::now() + 90s;
    bool others = false;
    while (!others && std::chrono::steady_clock::now() < until) {
        others = true;
        std::lock_guard<std::mutex> lk(m.TreeLock());
        for (const auto& r : tiles_) {
            if (r.id == bm[0].id) continue;
            TQuadTile* t = m.FindTile(r.id);
            others = others && t && (t->PData || !t->visible);
        }
        if (!others) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(others);
    EXPECT_FALSE(FileExists(CachePath(bm[0])));
    const auto t0 = std::chrono::steady_clock::now();
    m.Stop();
    // Far below both the server's 60 s stall and the 12 s read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_FALSE(FileExists(CachePath(bm[0])));
}

// A tile present in the read-only shared cache is copied, not fetched; a damaged shared copy
// is not taken (the tile comes from the server instead).
TEST_F(TileServerTest, SharedCacheCopiedWithoutARequest) {
    const TTileDownloadRec good = tiles_[0], bad = tiles_[1];
    WriteBytes(cfg_.sharedCacheDir + TileRelativeName(good.cx, good.cy, good.cw), TileJpeg(good.cx, good.cy, good.cw));
    const QByteArray half = TileJpeg(bad.cx, bad.cy, bad.cw);
    WriteBytes(cfg_.sharedCacheDir + TileRelativeName(bad.cx, bad.cy, bad.cw), half.left(half.size() / 2));
    TTileManager m(cfg_);
    m.Start();
    std::string missing;
    ASSERT_TRUE(AllDecoded(m, 90s, &missing)) << missing;
    m.Stop();
    const auto counts = RequestCounts();
    EXPECT_EQ(counts.count(Key(good)), 0u);
    EXPECT_EQ(counts.at(Key(bad)), 1);
    EXPECT_TRUE(FileExists(CachePath(good)));
    EXPECT_TRUE(FileExists(cfg_.sharedCacheDir + TileRelativeName(good.cx, good.cy, good.cw)));  // left alone
}

// One fetch at a time, without threads: a faulty answer leaves no file in the cache at all
// (the check runs on the temporary file before the rename), a good one does.
TEST_F(TileServerTest, ValidationRunsBeforeTheRename) {
    struct Case {
        const char* mode;
        const char* params;
        bool truncatedFile, wrongSize, lands;
    } cases[] = {
        {"404", "times=1", false, false, false},
        {"", "", true, false, false},
        {"cut", "times=1", false, false, false},
        {"ctype", "times=1", false, false, false},
        {"html200", "times=1", false, false, false},
        {"", "", false, true, false},  // a JPEG of the wrong size
        {"", "", false, false, true},
    };
    std::vector<TTileDownloadRec> bm;
    for (const auto& r : tiles_)
        if (r.cw >= 2) bm.push_back(r);
    ASSERT_GE(bm.size(), std::size(cases));
    TTileManager m(cfg_);
    TransferControl control;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TTileDownloadRec& t = bm[i];
        const std::string u = TileRequestURL(cfg_.servers, t.cx, t.cy, t.cw);
        if (*c.mode) {
            ASSERT_TRUE(server_->SetFault(u.substr(u.find('/', u.find("://") + 3)), c.mode, c.params));
        }
        const QByteArray whole = TileJpeg(t.cx, t.cy, t.cw);
        if (c.truncatedFile) WriteBytes(root_ + "srv/tiles/" + Key(t), whole.left(whole.size() - 200));
        if (c.wrongSize) WriteBytes(root_ + "srv/tiles/" + Key(t), TileJpeg(t.cx, t.cy, 1));
        m.ServeRecord(t, &control);
        EXPECT_EQ(FileExists(CachePath(t)), c.lands) << i << " " << c.mode;
        // Nothing else (no temporary file) is left beside it.
        int files = 0;
        for (const auto& r : tiles_) files += FileExists(CachePath(r)) ? 1 : 0;
        EXPECT_EQ(files, c.lands ? 1 : 0) << i;
    }
    int leftovers = 0;
    for (const auto& e : std::filesystem::directory_iterator(cfg_.cacheDir + "Jun")) leftovers += e.is_regular_file();
    EXPECT_EQ(leftovers, 1);
}
