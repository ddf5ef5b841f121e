// Images of any size in a headless EGL context: the tile grid, tiled images equal to one pass
// (no seams, nothing from an empty last column), a world file that finds known places in the
// image, overlays drawn once at the top-left, and the view put back afterwards.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

#include "common/files.h"
#include "common/oledate.h"
#include "grib/grib.h"
#include "render/image_export.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "render/vectorglyphs.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

uint32_t At(const std::vector<uint32_t>& px, int w, int x, int y) { return px[size_t(y) * w + x]; }

// A smooth colour field over the whole view (vertex colours interpolated across 10° cells, so
// every pixel differs from its neighbours a little) under the test pattern's marks and lines.
void DrawColourField(Renderer& r) {
    std::vector<gfx::TCustomVertex> v;
    auto colour = [](double lat, double lon) {
        uint32_t red = uint32_t(std::clamp((lon + 180) / 360 * 255, 0.0, 255.0));
        uint32_t green = uint32_t(std::clamp((lat + 90) / 180 * 255, 0.0, 255.0));
        uint32_t blue = uint32_t(std::fmod(std::fabs(lat * 7 + lon * 3), 255.0));
        return 0xFF000000u | red << 16 | green << 8 | blue;
    };
    auto p = [&](double lat, double lon) {
        gfx::Vec3 s = r.GeoToScene(lat, lon);
        return gfx::TCustomVertex{float(s.x), float(s.y), float(s.z), colour(lat, lon)};
    };
    for (int lat = -80; lat < 80; lat += 10)
        for (int lon = -180; lon < 180; lon += 10) {
            auto a = p(lat, lon), b = p(lat, lon + 10), c = p(lat + 10, lon), d = p(lat + 10, lon + 10);
            v.insert(v.end(), {a, b, c, b, d, c});
        }
    r.Device()->SetTexture(0, 0);
    r.Device()->SetProgram(0);
    r.Device()->DrawUP(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Custom, v.data(),
                       uint32_t(v.size() / 3));
}

struct ExportFixture {
    OffscreenSurface surface;
    Renderer r;
    bool ok = false;
    std::string error;
    ExportFixture(int w, int h) : surface(w, h) {
        if (!surface.Create(&error)) return;
        test::InstallPattern(r);
        r.hooks.drawImagery = [this] { DrawColourField(r); };
        ok = r.InitRenderer(&surface);
        if (!ok) error = "renderer did not start";
        r.SetZoom(164.0);
    }
    ~ExportFixture() { r.Shutdown(); }
};

}  // namespace

TEST(ImageTiles, GridOnA1920x1080Screen) {
    struct Case {
        int w, h;
        int tw, th, nx, ny, lastW, lastH;
        bool tiled;
    } cases[] = {
        {3000, 1200, 960, 216, 4, 6, 120, 120, true},
        {2880, 1152, 960, 216, 4, 6, 0, 72, true},
        {1980, 1050, 960, 286, 3, 4, 60, 1050 - 3 * 286, true},  // Th = round(540 / 1.886)
        {1280, 720, 1280, 720, 1, 1, 1280, 720, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TTileLayout t = ImageTileLayout(c.w, c.h, 1920, 1080);
        EXPECT_EQ(t.tiled, c.tiled);
        EXPECT_EQ(t.tileWidth, c.tw);
        EXPECT_EQ(t.tileHeight, c.th);
        EXPECT_EQ(t.columns, c.nx);
        EXPECT_EQ(t.rows, c.ny);
        EXPECT_EQ(t.ColumnWidth(t.columns - 1, c.w), c.lastW);
        EXPECT_EQ(t.RowHeight(t.rows - 1, c.h), c.lastH);
        if (t.tiled) {
            EXPECT_EQ(t.ColumnWidth(t.columns - 1, c.w), int(std::lround(c.tw * t.fx)));
        }
    }
}

// 3000 × 1200 and 2880 × 1152 through tiles on a 1920 × 1080 "screen" against one pass.
TEST(ImageTiles, TiledImageEqualsOnePass) {
    ExportFixture fx(500, 200);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    for (auto [w, h] : {std::pair{3000, 1200}, std::pair{2880, 1152}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        TImageExportOptions single;
        single.screenWidth = single.screenHeight = 4096;
        std::vector<uint32_t> one, tiled;
        TImageExportResult a = RenderImagePixels(fx.r, w, h, single, &one);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.tilesDrawn, 1);
        TImageExportOptions tiles;
        tiles.screenWidth = 1920;
        tiles.screenHeight = 1080;
        std::vector<std::string> captions;
        tiles.progress = [&](const std::string& c) { captions.push_back(c); };
        TImageExportResult b = RenderImagePixels(fx.r, w, h, tiles, &tiled);
        ASSERT_TRUE(b.ok) << b.error;
        TTileLayout layout = ImageTileLayout(w, h, 1920, 1080);
        int nonEmpty = 0;
        for (int i = 0; i < layout.columns; ++i)
            for (int j = 0; j < layout.rows; ++j)
                nonEmpty += layout.ColumnWidth(i, w) > 0 && layout.RowHeight(j, h) > 0;
        EXPECT_EQ(b.tilesDrawn, nonEmpty);
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.front(), "Rendering image (0%)...");
        EXPECT_EQ(captions.back(), "Rendering image (100%)...");
        ASSERT_EQ(one.size(), tiled.size());
        int64_t off = 0;
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int dlt = ColorDiff(At(one, w, x, y), At(tiled, w, x, y));
                worst = std::max(worst, dlt);
                if (dlt > 1) {
                    if (off < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " one pass "
                                      << At(one, w, x, y) << " tiled " << At(tiled, w, x, y);
                    ++off;
                }
            }
        EXPECT_EQ(off, 0) << "worst channel difference " << worst;
        // Seams: the rows and columns either side of every tile edge look like their neighbours
        // in the one-pass image (checked above) and are not the background.
        for (int i = 1; i < layout.columns; ++i) {
            int x = layout.tileWidth * i;
            if (x >= w) continue;
            EXPECT_GT(ColorDiff(At(tiled, w, x, h / 2), test::kBackground), 4) << "column " << x;
            EXPECT_GT(ColorDiff(At(tiled, w, x - 1, h / 2), test::kBackground), 4) << "column " << x - 1;
        }
        if (w == 3000) {
            QImage img(reinterpret_cast<const uchar*>(tiled.data()), w, h, w * 4, QImage::Format_RGB32);
            img.save(QString(NIMBREL_TEST_TMP) + "/tiled_3000x1200.png");
        }
    }
    // Everything is put back: the panel's viewport, its camera matrices and no custom size.
    EXPECT_EQ(fx.r.ViewportWidth(), 500);
    EXPECT_EQ(fx.r.ViewportHeight(), 200);
    EXPECT_EQ(fx.r.CustomWidth, -1);
    EXPECT_EQ(fx.r.Device()->GetRenderTarget(), 0u);
}

// The world file of 1×, 3× and an aspect unlike the panel's places each mark where it is drawn.
TEST(ImageTiles, WorldFileFindsMarksInTheImage) {
    ExportFixture fx(400, 200);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    fx.r.hooks.drawImagery = nullptr;  // marks on the plain background
    fx.r.GeoLinesEnabled = false;
    const std::string dir = test::ScratchDir("image_export_world");
    struct Case {
        const char* name;
        int w, h;
    } cases[] = {{"one.png", 400, 200}, {"three.png", 1200, 600}, {"square.png", 900, 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageExportOptions o;
        o.worldFile = true;
        o.screenWidth = 640;
        o.screenHeight = 480;  // the larger images go through tiles
        TImageExportResult res = RenderImageToFile(fx.r, dir + c.name, c.w, c.h, o);
        ASSERT_TRUE(res.ok) << res.error;
        std::vector<std::string> lines = ReadLines(WorldFileName(dir + c.name));
        ASSERT_EQ(lines.size(), 6u);
        const double dx = std::stod(lines[0]), dy = std::stod(lines[3]);
        const double lon0 = std::stod(lines[4]), lat0 = std::stod(lines[5]);
        QImage img(QString::fromStdString(dir + c.name));
        ASSERT_EQ(img.width(), c.w);
        for (const auto& m : test::PatternMarks()) {
            // The centroid of the mark's square in pixel indices (pixel centres).
            double sx = 0, sy = 0;
            int n = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (ColorDiff(img.pixel(x, y), m.color) <= 8) {
                        sx += x;
                        sy += y;
                        ++n;
                    }
            ASSERT_GT(n, 0) << "mark " << m.lat << "," << m.lon;
            EXPECT_NEAR(sx / n, (m.lon - lon0) / dx, 1.0) << "mark " << m.lat << "," << m.lon;
            EXPECT_NEAR(sy / n, (m.lat - lat0) / dy, 1.0) << "mark " << m.lat << "," << m.lon;
        }
    }
    // A tilted map gets no world file and says why; the image is still written.
    fx.r.Tilt = 20;
    fx.r.UpdateViewMetrics();
    TImageExportOptions o;
    o.worldFile = true;
    TImageExportResult res = RenderImageToFile(fx.r, dir + "tilted.jpeg", 400, 200, o);
    EXPECT_TRUE(res.ok) << res.error;
    EXPECT_TRUE(FileExists(dir + "tilted.jpeg"));
    EXPECT_FALSE(FileExists(dir + "tilted.jgw"));
    EXPECT_NE(res.status.find("tilted"), std::string::npos) << res.status;
}

// Legend and timestamps: drawn once, on the finished image, in a panel-sized viewport at its
// top-left, never by the tiles.
TEST(ImageTiles, OverlaysOnceThroughAPanelViewportAtTopLeft) {
    ExportFixture fx(300, 120);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    std::vector<std::pair<int, gfx::Viewport>> calls;
    fx.r.hooks.drawOverlays = [&](int mode, bool) {
        gfx::Device& d = *fx.r.Device();
        calls.push_back({mode, d.GetViewport()});
        // A bar across the whole viewport's top 10 rows, as a legend would be.
        const float w = float(fx.r.ViewportWidth());
        gfx::TCustomVertex q[4] = {{0, 0, 0, 0xFFFF00FF}, {w, 0, 0, 0xFFFF00FF},
                                   {0, 10, 0, 0xFFFF00FF}, {w, 10, 0, 0xFFFF00FF}};
        d.SetTransform(gfx::TransformKind::World, gfx::MatrixIdentity());
        d.SetTransform(gfx::TransformKind::View, gfx::MatrixIdentity());
        d.SetTransform(gfx::TransformKind::Projection,
                       gfx::MatrixOrthoOffCenterRH(0, w, float(fx.r.ViewportHeight()), 0, 0, 1));
        d.SetTexture(0, 0);
        d.SetProgram(0);
        d.DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Custom, q, 2);
    };
    TImageExportOptions o;
    o.screenWidth = 400;
    o.screenHeight = 300;
    std::vector<uint32_t> px;
    const int W = 900, H = 360;
    TImageExportResult res = RenderImagePixels(fx.r, W, H, o, &px);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_GT(res.tilesDrawn, 1);
    ASSERT_EQ(calls.size(), 1u) << "once for the whole image";
    EXPECT_EQ(calls[0].first, -2);
    EXPECT_EQ(calls[0].second.Width, 300);
    EXPECT_EQ(calls[0].second.Height, 120);
    EXPECT_LE(ColorDiff(At(px, W, 5, 5), 0xFF00FF), 1);
    EXPECT_LE(ColorDiff(At(px, W, 295, 5), 0xFF00FF), 1) << "the whole panel width";
    EXPECT_GT(ColorDiff(At(px, W, 320, 5), 0xFF00FF), 40) << "not beyond the panel width";
    EXPECT_GT(ColorDiff(At(px, W, 5, 20), 0xFF00FF), 40);
    // With overlays off nothing is drawn on top.
    calls.clear();
    o.overlays = false;
    res = RenderImagePixels(fx.r, W, H, o, &px);
    ASSERT_TRUE(res.ok);
    EXPECT_TRUE(calls.empty());
}

// A size beyond the device's limit fails with the message and leaves the view as it was.
TEST(ImageTiles, TooLargeTargetReportsAndRestores) {
    ExportFixture fx(320, 160);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    const int limit = fx.r.Device()->Caps().maxTextureSize;
    std::vector<uint32_t> px;
    TImageExportResult res = RenderImagePixels(fx.r, limit + 1, 100, {}, &px);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, kImageRenderFailedMessage);
    EXPECT_EQ(fx.r.ViewportWidth(), 320);
    EXPECT_EQ(fx.r.ViewportHeight(), 160);
    EXPECT_EQ(fx.r.CustomWidth, -1);
    // An ordinary frame still draws the marks where they were.
    fx.r.RenderScene(-1, false);
    auto screen = ReadBackBuffer(fx.r);
    const auto& m = test::PatternMarks()[2];
    gfx::Vec3 s = fx.r.ProjectScene(fx.r.GeoToScene(m.lat, m.lon));
    EXPECT_LE(ColorDiff(At(screen, 320, int(s.x), int(s.y)), m.color), 6);
}

// The logo sits at its corner of the whole image (not of the panel-sized part at its top-left),
// drawn once however many tiles the image takes; "Stamp source on image" puts the stamp's line
// at the bottom-left and changes nothing above it.
TEST(ImageTiles, LogoAtTheImageCornerOnceAndStampLine) {
    ExportFixture fx(500, 200);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    LoadLogo(*fx.r.Device());
    constexpr int W = 1500, H = 600;
    TImageExportOptions plain;
    plain.screenWidth = 600;
    plain.screenHeight = 400;
    std::vector<uint32_t> without, with, stamped;
    ASSERT_TRUE(RenderImagePixels(fx.r, W, H, plain, &without).ok);
    TImageExportOptions logo = plain;
    int calls = 0;
    logo.drawLogo = [&](int w, int h) {
        ++calls;
        EXPECT_EQ(fx.r.ViewportWidth(), w);
        EXPECT_EQ(fx.r.ViewportHeight(), h);
        DrawLogo(fx.r);
    };
    TImageExportResult res = RenderImagePixels(fx.r, W, H, logo, &with);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_GT(res.tilesDrawn, 4);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(LastOverlayStats().logos, 1);
    // Every changed pixel lies in the logo's box at the image's bottom-right corner.
    const gfx::Vec2 at = LogoPosition(Settings.LogoCorner, Settings.LogoOffsetX, Settings.LogoOffsetY, W, H);
    int inside = 0, outside = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (ColorDiff(At(with, W, x, y), At(without, W, x, y)) <= 1) continue;
            const bool inBox = x >= at.x && x < at.x + 256 && y >= at.y && y < at.y + 64;
            (inBox ? inside : outside)++;
        }
    EXPECT_GT(inside, 1000) << "the logo is drawn";
    EXPECT_EQ(outside, 0) << "nothing else changes";
    // The panel's own view is back: the next screen frame has the panel's viewport.
    EXPECT_EQ(fx.r.ViewportWidth(), 500);
    EXPECT_EQ(fx.r.ViewportHeight(), 200);

    TImageStamp stamp;
    stamp.version = ProgramVersionText();
    stamp.entries.push_back({"GFS 0.25", "2024-06-01 12Z", "F006", "2024-06-01 18:00 UTC", "TMP", "/data/gfs.f006"});
    TImageExportOptions withStamp = plain;
    withStamp.stamp = &stamp;
    withStamp.stampOnImage = true;
    ASSERT_TRUE(RenderImagePixels(fx.r, W, H, withStamp, &stamped).ok);
    int band = 0, above = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (ColorDiff(At(stamped, W, x, y), At(without, W, x, y)) <= 1) continue;
            (y >= H - 40 && x < W * 3 / 4 ? band : above)++;
        }
    EXPECT_GT(band, 5000) << "the stamp's band and text at the bottom-left";
    EXPECT_EQ(above, 0);
    withStamp.stampOnImage = false;
    std::vector<uint32_t> unstamped;
    ASSERT_TRUE(RenderImagePixels(fx.r, W, H, withStamp, &unstamped).ok);
    EXPECT_EQ(unstamped, without) << "the stamp stays in the file's metadata only";
    QImage img(reinterpret_cast<const uchar*>(stamped.data()), W, H, QImage::Format_ARGB32);
    img.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/export_stamp_line.png"));
}

// With wind vectors loaded the field is laid out once for the whole image: the layout sees the
// image's size and a W × H view in which places project where the image shows them; afterwards
// it is laid out for the panel again.
TEST(ImageTiles, VectorFieldLaidOutOnceForTheWholeImage) {
    ExportFixture fx(500, 200);
    if (!fx.ok) GTEST_SKIP() << fx.error;
    GribFills[kVectors].frames.resize(1);
    const auto& m = test::PatternMarks()[2];
    struct Call {
        int layoutW, layoutH, viewW, viewH;
        gfx::Vec3 mark;
    };
    std::vector<Call> calls;
    fx.r.hooks.relayoutVectors = [&] {
        calls.push_back({VectorLayoutSize.width, VectorLayoutSize.height, fx.r.ViewportWidth(), fx.r.ViewportHeight(),
                         fx.r.ProjectScene(fx.r.GeoToScene(m.lat, m.lon))});
    };
    const gfx::Vec3 onPanel = fx.r.ProjectScene(fx.r.GeoToScene(m.lat, m.lon));
    TImageExportOptions o;
    o.screenWidth = 600;
    o.screenHeight = 400;
    std::vector<uint32_t> px;
    TImageExportResult res = RenderImagePixels(fx.r, 1500, 600, o, &px);
    GribFills[kVectors].frames.clear();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_GT(res.tilesDrawn, 4);
    ASSERT_EQ(calls.size(), 2u) << "once for the image, once for the panel afterwards";
    EXPECT_EQ(calls[0].layoutW, 1500);
    EXPECT_EQ(calls[0].layoutH, 600);
    EXPECT_EQ(calls[0].viewW, 1500);
    EXPECT_EQ(calls[0].viewH, 600);
    EXPECT_NEAR(calls[0].mark.x, 3 * onPanel.x, 2);
    EXPECT_NEAR(calls[0].mark.y, 3 * onPanel.y, 2);
    EXPECT_LE(ColorDiff(At(px, 1500, int(calls[0].mark.x), int(calls[0].mark.y)), m.color), 6)
        << "the image shows the mark where the layout projects it";
    EXPECT_EQ(calls[1].layoutW, -1);
    EXPECT_EQ(calls[1].layoutH, -1);
    EXPECT_EQ(calls[1].viewW, 500);
    EXPECT_EQ(calls[1].viewH, 200);
    EXPECT_NEAR(calls[1].mark.x, onPanel.x, 1e-3);
    fx.r.hooks.relayoutVectors = nullptr;
}

// The stamp takes each layer's frame at its display time: model, run, forecast hour, valid time,
// product, source with the byte ranges fetched.
TEST(ImageStamp, FromTheDrawnLayersFrames) {
    for (TGribFill& f : GribFills) f.frames.clear();
    TGribFill& fill = GribFills[0];
    GribMetas[0].refTime = EncodeDateTime(2024, 6, 1, 12);
    fill.access.currSubProd = "GFS 0.25 Degree";
    fill.access.lbPStr = "581:TMP:2 m above ground:6 hour fcst";
    fill.frames.resize(3);
    for (int k = 0; k < 3; ++k) {
        fill.frames[k].time = EncodeDateTime(2024, 6, 1, 12 + 3 * k);
        fill.frames[k].dSafe = k != 2;
        fill.frames[k].dPath = "http://127.0.0.1:9/gfs.t12z.pgrb2.0p25.f00" + std::to_string(3 * k);
        fill.frames[k].dRanges = k == 1 ? "1000-1999|5000-" : "";
    }
    fill.cTime = EncodeDateTime(2024, 6, 1, 15);
    TGribFill& contour = GribFills[1];
    contour.access.tv1 = "HRRR";
    contour.access.gStr = "/data/hrrr.grib2";
    contour.frames.resize(1);
    contour.frames[0].time = EncodeDateTime(2024, 6, 1, 15);
    contour.frames[0].dSafe = true;
    contour.frames[0].dPath = "local";
    contour.frames[0].idxPath = "local";
    TGribFill& vectors = GribFills[2];
    vectors.access.tv1 = "NAM";
    vectors.frames.resize(1);
    vectors.frames[0].dSafe = true;
    vectors.frames[0].idxPath = "http://127.0.0.1:9/nam.t00z.awphys00.tm00.grib2.idx";
    contour.cTime = contour.frames[0].time;

    TImageStamp s = StampOfDrawnLayers();
    ASSERT_EQ(s.entries.size(), 3u) << "the empty slot adds nothing";
    EXPECT_EQ(s.entries[0].model, "GFS 0.25 Degree");
    EXPECT_EQ(s.entries[0].validTime, "2024-06-01 15:00 UTC");
    EXPECT_EQ(s.entries[0].product, "581:TMP:2 m above ground:6 hour fcst");
    EXPECT_EQ(s.entries[0].source, "http://127.0.0.1:9/gfs.t12z.pgrb2.0p25.f003 bytes 1000-1999,5000-");
    EXPECT_EQ(s.entries[0].run, "2024-06-01 12Z");
    EXPECT_EQ(s.entries[0].forecastHour, "F003");
    EXPECT_EQ(s.entries[1].run, "") << "no reference time, no run";
    EXPECT_EQ(s.entries[1].model, "HRRR");
    EXPECT_EQ(s.entries[1].source, "/data/hrrr.grib2") << "a local file names its path";
    EXPECT_EQ(s.entries[2].source, "http://127.0.0.1:9/nam.t00z.awphys00.tm00.grib2")
        << "a catalogue frame names the data file of its inventory";
    EXPECT_EQ(s.version, ProgramVersionText());
    // Undrawable frames are never named: at 18 h the nearest drawable frame is 15 h.
    fill.cTime = EncodeDateTime(2024, 6, 1, 18);
    EXPECT_EQ(StampOfDrawnLayers().entries[0].validTime, "2024-06-01 15:00 UTC");
    fill.cTime = EncodeDateTime(2024, 6, 1, 12);
    EXPECT_EQ(StampOfDrawnLayers().entries[0].forecastHour, "F000");
    EXPECT_EQ(StampOfDrawnLayers().entries[0].source, "http://127.0.0.1:9/gfs.t12z.pgrb2.0p25.f000") << "a whole file";
    GribMetas[0] = TGribMeta{};
    for (TGribFill& f : GribFills) {
        f.frames.clear();
        f.access = {};
        f.cTime = 0;
    }
}
