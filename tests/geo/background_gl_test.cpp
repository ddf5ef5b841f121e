// Background imagery drawn in a headless EGL context, on the flat map and the globe: tiles from
// the cache (each in a colour of its own) show that colour at their latitude/longitude once the
// fade ended (injected clock), finer tiles over their parent, on both sides of the antimeridian
// when the flat map is panned across it; the colour adjustment changes the
// pixels at once; NAIP images are converted to their ".c" copies. Screenshots go to the test
// folder ("imagery_*.png").
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "geo/background.h"
#include "geo/georender.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "settings/settings.h"
#include "test_support.h"
#include "geo_gl_scene.h"
#include "view_scale.h"

using namespace nimbrel;

namespace {

constexpr int W = 900, H = 640;
constexpr uint32_t kBackground = 0xFF101830;

QRgb TileColor(double x, double y, double w) {
    return qRgb(int(std::fmod(x * 7, 180)) + 50, int(std::fmod(y * 11, 180)) + 50, int(std::log2(w) * 14) + 140);
}

// The colour-adjust shader's formula on the CPU with the NAIP conversion constants: hue −12°,
// saturation 0.19, contrast 0.47, brightness −0.88.
QRgb NaipConverted(QRgb in) {
    const double r = qRed(in) / 255.0, g = qGreen(in) / 255.0, b = qBlue(in) / 255.0;
    const double a = -12 * M_PI / 180, k = 0.57735026919, ca = std::cos(a), sa = std::sin(a);
    const double d = k * (r + g + b) * k * (1 - ca);
    double c3[3] = {r * ca + (k * b - k * g) * sa + d, g * ca + (k * r - k * b) * sa + d, b * ca + (k * g - k * r) * sa + d};
    const double luma = 0.299 * c3[0] + 0.587 * c3[1] + 0.114 * c3[2];
    for (double& v : c3) {
        v = luma + (v - luma) * 1.19;
        v = (v - 0.5) * 1.47 + 0.5;
        v += 0.5 * -0.88;
        v = std::clamp(v, 0.0, 1.0);
    }
    return qRgb(int(c3[0] * 255 + 0.5), int(c3[1] * 255 + 0.5), int(c3[2] * 255 + 0.5));
}

int Diff(uint32_t a, uint32_t b) {
    return std::max({std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF)),
                     std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)), std::abs(int(a & 0xFF) - int(b & 0xFF))});
}

void WriteTile(const std::string& cache, double x, double y, double w, QRgb colour) {
    const int side = w <= 1 ? 512 : 480;
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(colour);
    const std::string path = cache + TileRelativeName(x, y, w);
    ForceDirectories(ExtractFileDir(path));
    ASSERT_TRUE(img.save(QString::fromStdString(path), "JPEG", 95));
}

// The deepest tile drawn at a point: visible with a texture.
const TQuadTile* FinestAt(const TQuadTile* t, double lon, double lat) {
    if (!t || !t->InDomain()) return nullptr;
    if (lon < t->fr.Left || lon > t->fr.Right || lat < t->fr.Top || lat > t->fr.Bottom) return nullptr;
    const TQuadTile* best = (t->visible && t->texture) ? t : nullptr;
    for (auto& s : t->subTile)
        if (const TQuadTile* f = FinestAt(s.get(), lon, lat)) best = f;
    return best;
}

struct Scene : test::GeoGlScene {
    TBackgroundTiles* bg = nullptr;
    std::string cache;

    Scene() : GeoGlScene(W, H, 5000000) {}
    bool Start(std::string* error) {
        if (!StartGeo(error, kBackground)) return false;
        r.GeoLinesEnabled = false;
        bg = &InstallBackgroundTiles(r, geo);
        bg->useOverrides = true;
        bg->overrides.cacheDir = cache;
        bg->overrides.passMs = 150;
        bg->overrides.loaderMs = 30;
        bg->overrides.servers = {"http", "127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9"};  // nothing listens
        return InitRenderer();
    }
    ~Scene() {
        // A test that ended early: the manager's threads read this renderer's view.
        if (bg) bg->Stop();
    }
    void Stop() {
        bg->Stop();
        StopGeo();
        r.RenderScene();  // releases what the free queue holds
        Finish();
    }
    void LookAt(double lon, double lat, double dpp, bool globe) {
        r.SetGlobe3D(false);
        r.MapCamera.X = lon;
        r.MapCamera.Y = lat;
        r.SetGlobe3D(globe);
        if (globe)
            test::ZoomToScale(r, dpp, test::SurfaceScale);
        else
            test::ZoomToScale(r, dpp);
        r.UpdateViewMetrics();
    }
    void Frame(int64_t step) {
        now += step;
        r.RequestRedraw();
        r.RenderScene();
        ui.RunPending();
    }
    // Frames (with the manager's threads running) until every needed tile whose file is
    // cached is drawn and nothing fades any more.
    bool Settle(std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        int quiet = 0;
        while (std::chrono::steady_clock::now() < end) {
            Frame(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const int passes = bg->Manager()->Passes();
            bool pending = bg->WantsFrames(now);
            if (!pending) {
                std::lock_guard<std::mutex> lk(bg->Manager()->TreeLock());
                std::function<void(const TQuadTile&)> walk = [&](const TQuadTile& t) {
                    // NAIP tiles count from their ".jpg" on: the conversion is on its way.
                    const std::string plain = cache + TileRelativeName(t.cx, t.cy, t.cw);
                    if (t.visible && !t.texture && (FileExists(bg->Manager()->TileFileName(t)) || FileExists(plain)))
                        pending = true;
                    for (auto& s : t.subTile)
                        if (s) walk(*s);
                };
                walk(*bg->Manager()->Root(0));
                walk(*bg->Manager()->Root(1));
            }
            quiet = pending ? 0 : quiet + 1;
            if (quiet >= 8 && passes > 3) return true;
        }
        // What is still waiting (for the failure message).
        std::lock_guard<std::mutex> lk(bg->Manager()->TreeLock());
        std::function<void(const TQuadTile&)> walk = [&](const TQuadTile& t) {
            if (t.visible && (!t.texture || t.PData))
                ADD_FAILURE() << "waiting: " << TileRelativeName(t.cx, t.cy, t.cw) << " data " << bool(t.PData)
                              << " incache " << t.incache << " renderable " << t.renderable << " file "
                              << FileExists(bg->Manager()->TileFileName(t));
            for (auto& s : t.subTile)
                if (s) walk(*s);
        };
        walk(*bg->Manager()->Root(0));
        walk(*bg->Manager()->Root(1));
        return false;
    }
    // Writes a cache file for every tile the current view needs (one pass by hand).
    void FillCache(const std::function<QRgb(double, double, double)>& colour) {
        r.RenderScene();
        TTileManagerConfig c;
        c.cacheDir = cache;
        c.recolor = false;
        TTileManager probe(c);
        TFreeQueue q;
        for (int i = 0; i < 3; ++i) probe.Pass(*r.PublishedView.Latest(), q);
        std::lock_guard<std::mutex> lk(probe.TreeLock());
        std::function<void(const TQuadTile&)> walk = [&](const TQuadTile& t) {
            if (t.ivisible && !FileExists(cache + TileRelativeName(t.cx, t.cy, t.cw)))
                WriteTile(cache, t.cx, t.cy, t.cw, colour(t.cx, t.cy, t.cw));
            for (auto& s : t.subTile)
                if (s) walk(*s);
        };
        walk(*probe.Root(0));
        walk(*probe.Root(1));
    }
    std::vector<uint32_t> Pixels() { return r.Device()->ReadPixels(0, 0, W, H); }
    bool Screen(double lon, double lat, int* x, int* y) const {
        const gfx::Vec3 s = r.ProjectScene(r.GeoToScene(lat, lon));
        *x = int(std::floor(s.x));
        *y = int(std::floor(s.y));
        return *x >= 2 && *x < W - 2 && *y >= 2 && *y < H - 2 && r.DepthVisible(s.z);
    }
};

struct ViewCase {
    const char* name;
    bool globe;
    double lon, lat, dpp;
};

class ImageryPixels : public ::testing::TestWithParam<ViewCase> {};

}  // namespace

// Every probe point shows the colour of the finest tile drawn there, after the fade; the fade
// starts at the background; a colour adjustment changes the pixels at once.
TEST_P(ImageryPixels, TilesShowTheirColourWhereTheyLie) {
    const ViewCase vc = GetParam();
    Scene s;
    s.cache = test::ScratchDir(std::string("imagery_") + vc.name) + "cache/";
    Settings.TileColorAdjustOn = false;
    std::string error;
    if (!s.Start(&error)) GTEST_SKIP() << "no EGL context: " << error;
    s.LookAt(vc.lon, vc.lat, vc.dpp, vc.globe);
    s.FillCache(TileColor);
    // Decode everything before the first imagery frame, so all textures start fading together.
    s.r.ImageryEnabled = false;
    s.bg->Start();
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < end) {
            s.Frame(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::lock_guard<std::mutex> lk(s.bg->Manager()->TreeLock());
            int waiting = 0, decoded = 0;
            std::function<void(const TQuadTile&)> walk = [&](const TQuadTile& t) {
                if (t.visible && t.InDomain()) (t.PData ? decoded : waiting)++;
                for (auto& c : t.subTile)
                    if (c) walk(*c);
            };
            walk(*s.bg->Manager()->Root(0));
            walk(*s.bg->Manager()->Root(1));
            ready = waiting == 0 && decoded > 0 && s.bg->Manager()->Passes() > 2;
        }
        ASSERT_TRUE(ready) << "tiles decoded";
    }
    // The probe points: a grid over the view.
    std::vector<std::pair<int, int>> pts;
    for (int gy = 1; gy < 6; ++gy)
        for (int gx = 1; gx < 8; ++gx) pts.push_back({gx * W / 8, gy * H / 6});
    s.r.ImageryEnabled = true;
    s.Frame(0);
    const std::vector<uint32_t> start = s.Pixels();
    s.Frame(150);
    const std::vector<uint32_t> mid = s.Pixels();
    ASSERT_TRUE(s.Settle(std::chrono::seconds(60)));
    const std::vector<uint32_t> done = s.Pixels();
    SavePng(done, W, H, std::string(NIMBREL_TEST_TMP) + "/imagery_" + vc.name + ".png");
    int checked = 0, levels = 0, westernHemisphere = 0, easternHemisphere = 0;
    std::set<float> sizes;
    {
        std::lock_guard<std::mutex> lk(s.bg->Manager()->TreeLock());
        for (auto [x, y] : pts) {
            TFloatPoint g;
            if (vc.globe) {
                if (!s.r.ScreenRayToGlobe(x, y, &g)) continue;
            } else {
                g.X = (x - W / 2.0) * s.r.MapScale.x + s.r.MapCamera.X;
                g.Y = (y - H / 2.0) * s.r.MapScale.y + s.r.MapCamera.Y;
                // The flat map repeats across the antimeridian: the tile of the place itself.
                g.X -= 360 * std::floor((g.X + 180) / 360);
            }
            const TQuadTile* t = FinestAt(s.bg->Manager()->Root(g.X < 76 ? 0 : 1), g.X, g.Y);
            ASSERT_TRUE(t) << g.X << "," << g.Y;
            // Away from the tile's edges (sampling blends there).
            const double mx = std::min(g.X - t->fr.Left, t->fr.Right - g.X), my = std::min(g.Y - t->fr.Top, t->fr.Bottom - g.Y);
            if (std::min(mx, my) < 4 * std::fabs(s.r.MapScale.x)) continue;
            // NAIP tiles show their converted copy.
            const QRgb own = TileColor(t->cx, t->cy, t->cw);
            const uint32_t want = 0xFF000000u | (t->cw < 1 ? NaipConverted(own) : own);
            const size_t i = size_t(y) * W + size_t(x);
            EXPECT_LE(Diff(done[i], want), 8) << std::hex << done[i] << " want " << want << std::dec << " at " << g.X
                                              << "," << g.Y << " tile w " << t->cw;
            // The fade: the first frame shows the background, halfway lies in between.
            EXPECT_LE(Diff(start[i], kBackground), 3);
            EXPECT_GT(Diff(mid[i], kBackground), 10);
            EXPECT_GT(Diff(mid[i], done[i]), 10);
            sizes.insert(t->cw);
            ++checked;
            ++(g.X < 0 ? westernHemisphere : easternHemisphere);
        }
    }
    levels = int(sizes.size());
    EXPECT_GE(checked, 10);
    EXPECT_LT(*sizes.begin(), 64.f) << "finer tiles drawn over their parents";
    // At the NAIP zoom the converted aerial tiles are what shows.
    if (std::string(vc.name) == "FlatKansasNaip") {
        EXPECT_LT(*sizes.begin(), 1.f);
    }
    // Both sides of the antimeridian show their own tiles.
    if (std::string(vc.name) == "FlatAcrossTheAntimeridian") {
        EXPECT_GE(westernHemisphere, 5);
        EXPECT_GE(easternHemisphere, 5);
    }
    (void)levels;
    // The colour adjustment acts on the next frame.
    Settings.TileColorAdjustOn = true;
    Settings.TileBrightness = 0.6f;
    s.Frame(0);
    const std::vector<uint32_t> bright = s.Pixels();
    SavePng(bright, W, H, std::string(NIMBREL_TEST_TMP) + "/imagery_" + vc.name + "_bright.png");
    int brighter = 0;
    for (auto [x, y] : pts) {
        const size_t i = size_t(y) * W + size_t(x);
        if (((bright[i] >> 8) & 0xFF) >= std::min(255u, ((done[i] >> 8) & 0xFF) + 60)) ++brighter;
    }
    EXPECT_GE(brighter, checked);
    Settings.TileBrightness = 0;
    s.Frame(0);
    const std::vector<uint32_t> back = s.Pixels();
    for (auto [x, y] : pts) {
        const size_t i = size_t(y) * W + size_t(x);
        EXPECT_LE(Diff(back[i], done[i]), 3);
    }
    Settings.TileColorAdjustOn = false;
    s.Stop();
}

INSTANTIATE_TEST_SUITE_P(Views, ImageryPixels,
                         ::testing::Values(ViewCase{"FlatConus", false, -98, 39, 0.02},
                                           ViewCase{"FlatKansasWeld", false, -99.6, 39.6, 0.004},
                                           ViewCase{"FlatKansasNaip", false, -99.6, 39.6, 0.0007},
                                           ViewCase{"GlobeAtlantic", true, -40, 30, 0.08},
                                           // Panned east across the antimeridian: Alaska's west
                                           // and Chukotka, on both sides of 180°.
                                           ViewCase{"FlatAcrossTheAntimeridian", false, 183, 62, 0.02}),
                         [](const auto& info) { return std::string(info.param.name); });

// NAIP images become their converted ".c" copies: the shader's colours with the fixed
// constants; the ".jpg" goes only after the copy is written.
TEST(ImageryRecolor, NaipJpegBecomesConvertedCopy) {
    const std::string dir = test::ScratchDir("imagery_recolor");
    WriteTile(dir, 280, 130, 0.5, qRgb(120, 160, 90));
    const std::string jpg = dir + TileRelativeName(280, 130, 0.5);
    ASSERT_TRUE(FileExists(jpg));
    TTileRecolorThread rc;
    ASSERT_TRUE(rc.Queue(jpg));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!rc.Finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(rc.Finished());
    if (rc.Converted() == 0 && FileExists(jpg)) GTEST_SKIP() << "no EGL context for the conversion";
    EXPECT_EQ(rc.Converted(), 1);
    EXPECT_FALSE(FileExists(jpg));
    QImage c;
    ASSERT_TRUE(c.load(QString::fromStdString(jpg + ".c"), "JPEG"));
    EXPECT_EQ(c.width(), 512);
    // The shader's formula on the CPU: hue −12°, saturation 0.19, contrast 0.47, brightness −0.88.
    const QRgb want = NaipConverted(qRgb(120, 160, 90));
    const QRgb got = c.pixel(256, 256);
    EXPECT_LE(Diff(got, want), 6) << std::hex << got << " want " << want;
    // A thread that has ended takes nothing more: a new one is needed.
    EXPECT_FALSE(rc.Queue(jpg));
}
