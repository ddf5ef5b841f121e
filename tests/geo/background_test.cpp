// Background imagery: tile names and requests, the tile tree, the detail test at computed
// views and the manager's walks (run by hand, without threads); the pacing of the manager's
// passes when the window asks for one sooner.
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/files.h"
#include "geo/background.h"
#include "render/render.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

// A flat view centred on (lon, lat), zoomed k times past the renderer's view at ZPos 164.5
// (the world scaled about the centre, the degrees per pixel divided by k).
TViewSnapshotPtr FlatView(double lon, double lat, double k, int w = 1024, int h = 768) {
    Renderer r;
    r.Globe3D = false;
    r.SetRenderViewport(w, h);
    r.MapCamera.ZPos = 164.5;
    r.MapCamera.X = lon;
    r.MapCamera.Y = lat;
    r.SetupCamera(false);
    r.UpdateViewMetrics();
    auto s = std::make_shared<TViewSnapshot>(*r.MakeViewSnapshot());
    s->world = gfx::MatrixTranslation(-lon, -lat, 0) * gfx::MatrixScaling(k, k, 1) * gfx::MatrixTranslation(lon, lat, 0) *
               s->world;
    s->scaleX /= k;
    s->scaleY /= k;
    s->center = {lon, lat, 0};
    return s;
}

TViewSnapshotPtr GlobeView(double zpos) {
    Renderer r;
    r.Globe3D = true;
    r.SetRenderViewport(1024, 768);
    r.MapCamera.ZPos = zpos;
    r.SetupCamera(false);
    r.UpdateViewMetrics();
    return r.MakeViewSnapshot();
}

int CountTiles(const TQuadTile* t, const std::function<bool(const TQuadTile&)>& pred) {
    if (!t) return 0;
    int n = pred(*t) ? 1 : 0;
    for (auto& s : t->subTile) n += CountTiles(s.get(), pred);
    return n;
}

TTileManagerConfig TestConfig(const std::string& cache) {
    TTileManagerConfig c;
    c.cacheDir = cache;
    c.recolor = false;
    return c;
}

}  // namespace

TEST(TileNames, CacheNamesBySizeWithThreeDecimals) {
    struct Case {
        double x, y, w;
        const char* name;
    } cases[] = {
        {360, 180, 256, "Jun/X360.000Y180.000W256.000.jpg"},  // the first root
        {232, 180, 128, "Jun/X232.000Y180.000W128.000.jpg"},  // its north-east child
        {280, 130, 2, "Jun/X280.000Y130.000W2.000.jpg"},
        {280, 130, 1, "WELD/X280.000Y130.000W1.000.jpg"},      // west −100, north 40
        {280, 130, 0.5, "NAIP/X280.000Y130.000W0.500.jpg"},
        {279.984375, 129.984375, 0.015625, "NAIP/X279.984Y129.984W0.016.jpg"},
    };
    for (const Case& c : cases) EXPECT_EQ(TileRelativeName(c.x, c.y, c.w), c.name) << c.name;
    // Decimal point whatever the locale: the names come from the program's own formatter.
    EXPECT_EQ(TileSourceOf(256), TTileSource::BlueMarble);
    EXPECT_EQ(TileSourceOf(2), TTileSource::BlueMarble);
    EXPECT_EQ(TileSourceOf(1), TTileSource::WELD);
    EXPECT_EQ(TileSourceOf(0.5), TTileSource::NAIP);
}

TEST(TileRequests, SourcesAndQueriesAsTheServersExpect) {
    TTileServers s{"http", "bm.test", "weld.test", "naip.test"};
    struct Case {
        double x, y, w;
        std::string url, agent;
    } cases[] = {
        {104, 180, 256, "http://bm.test/gis/bmng/76_-166_332_90.jpg", "RADezaz 2.16"},
        {360, 180, 256, "http://bm.test/gis/bmng/-180_-166_76_90.jpg", "RADezaz 2.16"},
        {280, 130, 1,
         "http://weld.test/cgi-bin/mapserv?&width=512&SERVICE=WMS&REQUEST=GetMap&STYLES=&TRANSPARENT=true&height=512"
         "&VERSION=1.1.1&FORMAT=image/jpeg&map=/sdat/config/mapfile//111112/111112_1_wms.map&LAYERS=111112_1_band1"
         "&originator=SDAT2&SRS=EPSG:4326&bbox=-100.000,39.000,-99.000,40.000",
         ""},
        {280, 130, 0.5,
         "http://naip.test/arcgis/services/Orthoimagery/USGS_EROS_Ortho_NAIP/ImageServer/WMSServer?request=GetMap"
         "&version=1.3.0&service=wms&layers=0&CRS=EPSG:4326&format=image/jpeg&styles=default&width=512&height=512"
         "&bbox=39.500,-100.000,40.000,-99.500",
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TileRequestURL(s, c.x, c.y, c.w), c.url);
        EXPECT_EQ(TileUserAgent(c.w), c.agent);
    }
}

TEST(TileTree, RootsAndPrebuiltTree) {
    TTileManager m(TestConfig(test::ScratchDir("bg_tree")));
    std::lock_guard<std::mutex> lk(m.TreeLock());
    TQuadTile& a = *m.Root(0);
    TQuadTile& b = *m.Root(1);
    EXPECT_EQ(a.TILE_SIZE, 480);
    EXPECT_FLOAT_EQ(a.u, 480.f / 512);
    EXPECT_DOUBLE_EQ(a.fr.Left, -180);
    EXPECT_DOUBLE_EQ(a.fr.Right, 76);
    // The second root: only the part west of 180 (u₀ = 104/256) is shown.
    EXPECT_FLOAT_EQ(b.u, float(480.0 / 512 * 104.0 / 256));
    EXPECT_FLOAT_EQ(b.v, float(480.0 / 512 * 180.0 / 256));
    EXPECT_DOUBLE_EQ(b.fr.Left, 76);
    EXPECT_DOUBLE_EQ(b.fr.Right, 180);
    EXPECT_DOUBLE_EQ(b.fr.Bottom, 90);
    EXPECT_DOUBLE_EQ(b.fr.Top, -90);  // v₀ = 180/256
    // North-west, north-east, south-west, south-east.
    ASSERT_TRUE(a.subTile[1]);
    EXPECT_FLOAT_EQ(a.subTile[1]->cx, 232);
    EXPECT_FLOAT_EQ(a.subTile[2]->cy, 52);
    // Pre-built down to w = 2 and no further; tiles outside the domain have no children.
    const auto all = [](const TQuadTile&) { return true; };
    EXPECT_EQ(CountTiles(&a, [](const TQuadTile& t) { return t.cw < 2; }), 0);
    EXPECT_GT(CountTiles(&a, [](const TQuadTile& t) { return t.cw == 2; }), 0);
    EXPECT_EQ(CountTiles(&b, [](const TQuadTile& t) { return !t.InDomain() && t.subTile[0]; }), 0);
    EXPECT_EQ(CountTiles(&a, [](const TQuadTile& t) { return !t.original; }), 0);
    // Ids are unique serial numbers.
    EXPECT_EQ(a.id, 0);
    EXPECT_EQ(b.id, CountTiles(&a, all));
    // ls: the WELD/NAIP pixel rules start below 2°.
    EXPECT_EQ(CountTiles(&a, [](const TQuadTile& t) { return t.ls; }), 0);
}

TEST(TileTree, NaipAreaBand) {
    struct Case {
        double x, y, w;
        bool inside;
    } cases[] = {
        {280, 130, 0.5, true},     // Kansas
        {305, 115, 0.5, true},     // −125…−124.5 overlaps the west edge
        {305.5, 115, 0.5, false},  // −125.5…−125 does not
        {247, 130, 0.5, true},     // −67…−66.5 overlaps the east edge
        {280, 139.5, 0.5, false},  // north edge 49.5 beyond 49.44
        {280, 139.25, 0.25, true},
        {280, 114.75, 0.5, false}, // south edge 24.25 below 24.50
        {330, 130, 0.5, false},    // the Pacific
    };
    for (const Case& c : cases)
        EXPECT_EQ(TileInNaipArea(TileDataRect(c.x, c.y, c.w)), c.inside) << c.x << " " << c.y << " " << c.w;
}

// The detail test at computed views: a tile is refined once its texel spans more than the
// threshold, measured with the copied transforms.
TEST(TileDetail, RefinementThresholdsAtComputedViews) {
    const TViewSnapshotPtr base = FlatView(0, 0, 1);
    const double pxPerDeg = 1 / std::fabs(base->scaleX);
    struct Case {
        float w;
        double threshold;
    } cases[] = {{64, 0.55}, {8, 0.55}, {4, 0.5}, {2, 0.5}, {1, 0.31}, {0.5, 0.5}, {0.125, 0.5}};
    int32_t ids = 0;
    for (const Case& c : cases) {
        for (double f : {0.97, 1.03}) {
            // The tile from longitude 0 east, latitude 0 north: it touches the view centre.
            TQuadTile t(180, 90 + c.w, c.w, c.w < 2, false, ids);
            const double k = f * c.threshold / (c.w / 512 * pxPerDeg);
            TTileViewContext ctx;
            const TViewSnapshotPtr v = FlatView(0, 0, k);
            ctx.view = v.get();
            ctx.samples = UpdateViewSamplePoints(*v);
            const TTileViewTest r = TestTileView(t, ctx);
            EXPECT_TRUE(r.onscreen) << c.w;
            EXPECT_NEAR(r.texel, f * c.threshold, 0.01 * c.threshold) << c.w;
            EXPECT_EQ(r.detail, f > 1) << "w " << c.w << " texel " << r.texel;
        }
    }
    // Over 64° every tile on screen is refined, however small its texels.
    TQuadTile big(180, 90 + 128, 128, false, false, ids);
    TTileViewContext ctx;
    const TViewSnapshotPtr far = FlatView(0, 0, 0.01);
    ctx.view = far.get();
    ctx.samples = UpdateViewSamplePoints(*far);
    const TTileViewTest r = TestTileView(big, ctx);
    EXPECT_TRUE(r.onscreen);
    EXPECT_LT(r.texel, 0.55);
    EXPECT_TRUE(r.detail);
    // Far off screen: neither.
    TQuadTile off(180 - 120, 90 + 4, 4, false, false, ids);
    const TViewSnapshotPtr near = FlatView(0, 0, 50);
    ctx.view = near.get();
    ctx.samples = UpdateViewSamplePoints(*near);
    EXPECT_FALSE(TestTileView(off, ctx).onscreen);
}

// Manager passes by hand: which tiles are made and queued, the NAIP band and BMNGOnly.
TEST(TileManagerWalk, FinerTilesOnlyWhereTheSourcesHaveThem) {
    struct Case {
        const char* what;
        double lon, lat;
        bool bmngOnly;
        bool expectNaip;
    } cases[] = {
        {"Kansas", -99.7, 39.7, false, true},
        {"Kansas, BMNG only", -99.7, 39.7, true, false},
        {"Pacific", -150.3, 30.3, false, false},
    };
    for (const Case& c : cases) {
        auto cfg = TestConfig(test::ScratchDir("bg_walk"));
        cfg.bmngOnly = c.bmngOnly;
        TTileManager m(cfg);
        TFreeQueue q;
        // Texels of a 0.25° tile are about one pixel: NAIP tiles are wanted where they exist.
        const TViewSnapshotPtr v = FlatView(c.lon, c.lat, 1);
        const double k = 1.2 / (0.25 / 512 / std::fabs(v->scaleX));
        const TViewSnapshotPtr view = FlatView(c.lon, c.lat, k);
        for (int i = 0; i < 12; ++i) m.Pass(*view, q);
        std::lock_guard<std::mutex> lk(m.TreeLock());
        int naip = 0, weld = 0, smallest = 0;
        double minW = 256;
        for (int r = 0; r < 2; ++r) {
            naip += CountTiles(m.Root(r), [](const TQuadTile& t) { return t.cw < 1 && t.ivisible; });
            weld += CountTiles(m.Root(r), [](const TQuadTile& t) { return t.cw == 1 && t.ivisible; });
            smallest += CountTiles(m.Root(r), [&](const TQuadTile& t) {
                if (t.ivisible) minW = std::min<double>(minW, t.cw);
                return t.cw < kMinTileSize;
            });
        }
        EXPECT_EQ(smallest, 0) << c.what;
        EXPECT_GT(weld, 0) << c.what;
        EXPECT_EQ(naip > 0, c.expectNaip) << c.what << " finest " << minW;
        if (c.expectNaip) {
            EXPECT_LE(minW, 0.25) << c.what;
        }
        EXPECT_LE(m.MinCW(), c.expectNaip ? 0.25f : 1.f) << c.what;
        // One record per needed tile without a file, none twice.
        const auto recs = m.QueueSnapshot();
        std::set<int32_t> ids;
        for (const auto& rec : recs) EXPECT_TRUE(ids.insert(rec.id).second) << c.what;
        EXPECT_EQ(int(recs.size()), CountTiles(m.Root(0), [](const TQuadTile& t) { return t.ivisible; }) +
                                        CountTiles(m.Root(1), [](const TQuadTile& t) { return t.ivisible; }))
            << c.what;
    }
}

// Cached files are loaded, not fetched; tiles that leave the view hand their objects to the
// free queue by id; pruning and the 2D ⇄ 3D switch leave no tile finer than needed.
TEST(TileManagerWalk, CacheLoadFreeQueueAndPruning) {
    const std::string cache = test::ScratchDir("bg_cache");
    TTileManager m(TestConfig(cache));
    TFreeQueue q;
    // The first root's Blue Marble image in the cache: 480², blue.
    ForceDirectories(cache + "Jun");
    QImage img(480, 480, QImage::Format_RGB32);
    img.fill(qRgb(20, 40, 200));
    ASSERT_TRUE(img.save(QString::fromStdString(cache + "Jun/X360.000Y180.000W256.000.jpg"), "JPEG"));
    const TViewSnapshotPtr world = FlatView(0, 0, 0.3);
    m.Pass(*world, q);
    int32_t rootId;
    {
        std::lock_guard<std::mutex> lk(m.TreeLock());
        TQuadTile& a = *m.Root(0);
        rootId = a.id;
        EXPECT_TRUE(a.ivisible);
        EXPECT_TRUE(a.loadflag);
        EXPECT_TRUE(a.incache);
    }
    for (const auto& rec : m.QueueSnapshot()) EXPECT_NE(rec.id, rootId);
    m.LoadTiles();
    {
        std::lock_guard<std::mutex> lk(m.TreeLock());
        TQuadTile& a = *m.Root(0);
        ASSERT_TRUE(a.PData);
        EXPECT_TRUE(a.renderable);
        // Blue Marble rows and columns past 480 repeat the last ones; all opaque.
        const uint32_t inner = (*a.PData)[479 * 512 + 479], edge = (*a.PData)[511 * 512 + 511];
        EXPECT_EQ(inner, edge);
        EXPECT_EQ(inner >> 24, 0xFFu);
        EXPECT_NEAR(int(inner & 0xFF), 200, 6);
        // Pretend it was uploaded: ids the free queue must receive.
        a.PData.reset();
        a.texture = 77;
        a.vb = 78;
    }
    // Zoomed far into the second root: the first leaves the view.
    const TViewSnapshotPtr asia = FlatView(120, 30, 40);
    for (int i = 0; i < 3; ++i) m.Pass(*asia, q);
    auto freed = q.Take();
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].texture, 77u);
    EXPECT_EQ(freed[0].vb, 78u);
    {
        std::lock_guard<std::mutex> lk(m.TreeLock());
        EXPECT_EQ(m.Root(0)->texture, 0u);
        EXPECT_EQ(m.Root(0)->vb, 0u);
    }
    // A file that does not decode is deleted, so the tile is fetched again.
    const std::string bad = cache + "Jun/X360.000Y180.000W256.000.jpg";
    {
        std::ofstream(bad, std::ios::trunc) << "<ServiceExceptionReport/>";
    }
    m.Pass(*world, q);
    m.LoadTiles();
    EXPECT_FALSE(FileExists(bad));
    // So is a JPEG of another size (rows past its end are never read).
    for (int side : {512, 300}) {
        QImage other(side, side, QImage::Format_RGB32);
        other.fill(qRgb(200, 10, 10));
        ASSERT_TRUE(other.save(QString::fromStdString(bad), "JPEG"));
        m.Pass(*world, q);
        m.LoadTiles();
        EXPECT_FALSE(FileExists(bad)) << side;
        std::lock_guard<std::mutex> lk(m.TreeLock());
        EXPECT_FALSE(m.Root(0)->PData) << side;
    }

    // Zoom in over Kansas (finer tiles), then out: pruning drops what is finer than needed.
    const TViewSnapshotPtr base = FlatView(-99.7, 39.7, 1);
    const TViewSnapshotPtr kansas = FlatView(-99.7, 39.7, 1.2 / (0.5 / 512 / std::fabs(base->scaleX)));
    for (int i = 0; i < 10; ++i) m.Pass(*kansas, q);
    m.StripNodes(q);
    auto count = [&](float below) {
        std::lock_guard<std::mutex> lk(m.TreeLock());
        return CountTiles(m.Root(0), [&](const TQuadTile& t) { return t.cw < below; }) +
               CountTiles(m.Root(1), [&](const TQuadTile& t) { return t.cw < below; });
    };
    EXPECT_GT(count(1), 0);
    m.Pass(*world, q);
    m.StripNodes(q);
    EXPECT_EQ(count(2), 0);
    // The view-mode switch: nothing visible or renderable until the next pass.
    m.Invisible(q);
    {
        std::lock_guard<std::mutex> lk(m.TreeLock());
        EXPECT_EQ(CountTiles(m.Root(0), [](const TQuadTile& t) { return t.visible || t.renderable; }), 0);
    }
    // The globe facing longitude 0: the first root is needed, tiles on the far side are not.
    const TViewSnapshotPtr globe = GlobeView(kZPosMax);
    m.Pass(*globe, q);
    std::lock_guard<std::mutex> lk(m.TreeLock());
    EXPECT_TRUE(m.Root(0)->ivisible);
    ASSERT_TRUE(m.Root(1)->subTile[0]);
    EXPECT_FALSE(m.Root(1)->subTile[0]->subTile[1]->ivisible);  // 140…172 E
}

// Downloads are taken once: a record is done as soon as one downloader holds it.
TEST(TileManagerWalk, RecordsAreTakenOnceAndCompacted) {
    TTileManager m(TestConfig(test::ScratchDir("bg_take")));
    TFreeQueue q;
    m.Pass(*FlatView(0, 0, 0.3), q);
    const size_t n = m.QueueSnapshot().size();
    ASSERT_GT(n, 0u);
    std::set<int32_t> taken;
    TTileDownloadRec rec;
    while (m.TakeRecord(&rec)) EXPECT_TRUE(taken.insert(rec.id).second);
    EXPECT_EQ(taken.size(), n);
    // No new record while the old (done) one is there; the compaction removes it.
    m.Pass(*FlatView(0, 0, 0.3), q);
    EXPECT_EQ(m.QueueSnapshot().size(), n);
    m.CompactQueue();
    EXPECT_TRUE(m.QueueSnapshot().empty());
    m.Pass(*FlatView(0, 0, 0.3), q);
    EXPECT_EQ(m.QueueSnapshot().size(), n);
}

// The window asks for the next pass sooner: after a 2D ⇄ 3D switch at once, but only once the
// next frame has published the camera of the new mode (its housekeeping step); while the map is
// dragged within 300 ms. Without a request the pass period holds.
TEST(TileManagerPacing, ModeSwitchAndDragBringTheNextPassSooner) {
    using namespace std::chrono_literals;
    Renderer r;
    TBackgroundTiles bg(r, nullptr);
    bg.useOverrides = true;
    bg.overrides = TestConfig(test::ScratchDir("bg_pacing"));
    bg.overrides.passMs = 8000;
    const TViewSnapshotPtr view = FlatView(-98, 39, 1);
    bg.overrides.view = [view] { return view; };
    bg.overrides.post = [](std::function<void()>) {};  // pruning: not needed here
    bg.overrides.wake = [] {};
    auto passesReach = [&](int n, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (bg.Manager()->Passes() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return bg.Manager()->Passes() >= n;
    };
    bg.Start();
    ASSERT_TRUE(passesReach(1, 5000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bg.Manager()->Passes(), 1) << "the period holds without a request";
    bg.ViewModeChanged();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(bg.Manager()->Passes(), 1) << "no pass on the camera of the old mode";
    bg.Housekeeping();  // the frame after the switch
    EXPECT_TRUE(passesReach(2, 3000ms)) << "the pass after a mode switch comes at once";
    bg.Dragging();
    EXPECT_TRUE(passesReach(3, 3000ms)) << "a drag brings the next pass within 300 ms";
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(bg.Manager()->Passes(), 3);
    bg.Stop();
}
