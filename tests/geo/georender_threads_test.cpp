// Line tiles with their workers and a recording device: where geometry is built and where the
// device is called, panning and restarts while the workers build, fades on an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <memory>

#include "common/dispatcher.h"
#include "geo/georender.h"
#include "render/offscreen.h"
#include "render/recording_surface.h"
#include "render/render.h"
#include "test_support.h"
#include "view_scale.h"

using namespace nimbrel;

namespace {

// A lattice of lines every degree over North America and one filled polygon.
std::vector<ShapefileLayerPtr> Lattice() {
    // Both layers are marked ready, each has a fixed path, and each has one style that every shape
    // uses through styleIdx 0. The line layer's style sets global, and the fill copies it.
    auto lines = std::make_shared<TMapShapefile>();
    lines->nShapeType = 3;
    lines->ready = true;
    lines->path = "/test/lattice.shp";
    TMapShapefileStyle s;
    s.global = true;
    s.color = {255, 0, 0, 255};
    lines->styles = {s};
    // Appends a shape whose extents are the bounding box of its points. The points are copied into
    // the shape, and the shape is then moved into the layer.
    auto add = [&](TMapShapefile& l, std::vector<TFloatPoint> pts) {
        TMapShapefileShape sh;
        sh.styleIdx = 0;
        sh.vertices = pts;
        // The box starts inverted, with the minimum sides at 1e9 and the maximum sides at -1e9, so
        // the first point sets all four sides through the min and max below.
        sh.extents = {1e9, -1e9, -1e9, 1e9};
        for (const auto& p : pts) {
            sh.extents.Left = std::min(sh.extents.Left, p.X);
            sh.extents.Right = std::max(sh.extents.Right, p.X);
            sh.extents.Bottom = std::min(sh.extents.Bottom, p.Y);
            sh.extents.Top = std::max(sh.extents.Top, p.Y);
        }
        l.shapes.push_back(std::move(sh));
    };
    // There are 61 rows, one per whole degree from 10 to 70. Each row runs from -170 to -40 in
    // exact quarter-degree steps, so it holds 521 points and ends exactly on -40.
    for (int lat = 10; lat <= 70; ++lat) {
        std::vector<TFloatPoint> row;
        for (double lon = -170; lon <= -40; lon += 0.25) row.push_back({lon, double(lat)});
        add(*lines, row);
    }
    auto fill = std::make_shared<TMapShapefile>();
    fill->nShapeType = 5;
    fill->ready = true;
    fill->path = "/test/fill.shp";
    // Copying s keeps global and the style's other fields, so only the polygon mode and the colour
    // differ.
    TMapShapefileStyle f = s;
    f.polymode = 1;
    f.color = {0, 0, 255, 128};
    fill->styles = {f};
    // A closed rectangle from -120 to -70 longitude and 25 to 50 latitude; the first point is
    // repeated at the end.
    add(*fill, {{-120, 25}, {-70, 25}, {-70, 50}, {-120, 50}, {-120, 25}});
    return {lines, fill};
}

// Slots with a negative posId hold no position and are skipped. An empty tile list counts as not
// ready, so a wait cannot succeed before the tiles exist.
bool AllReady(const TGeoRenderer& g) {
    if (g.GeoTiles().empty()) return false;
    for (const auto& t : g.GeoTiles())
        if (t.posId >= 0 && !t.ready) return false;
    return true;
}

class GeoTileWorkers : public ::testing::Test {
protected:
    // The test thread becomes the manual dispatcher's UI thread, so anything the workers post runs
    // only inside the RunPending or RunUntil calls made here.
    void SetUp() override {
        ui.AdoptCurrentThread();
        SetUiDispatcher(&ui);
        geo = &InstallGeoRenderer(r);
        // The lambda returns a copy of the fixture's vector on each call, so a test that reassigns
        // layers changes what the next build reads.
        geo->layers = [this] { return layers; };
        ASSERT_TRUE(r.InitRenderer(&surface));
        r.MapCamera.X = -97;
        r.MapCamera.Y = 38;
        test::ZoomToScale(r, 0.01);
        // Compared by magnitude, so the sign of the x scale does not matter.
        ASSERT_NEAR(std::fabs(r.MapScale.x), 0.01, 1e-4);
    }
    void TearDown() override {
        // Workers stop first so nothing new is posted. Queued UI work then runs while the renderer
        // is still alive, and the dispatcher is cleared only after shutdown.
        geo->StopGeoRenderer();
        ui.RunPending();
        r.Shutdown();
        SetUiDispatcher(nullptr);
    }
    bool WaitReady() {
        // Runs posted UI work until every placed tile is ready, and gives false after 60 s.
        return ui.RunUntil([this] { return AllReady(*geo); }, std::chrono::seconds(60));
    }

    ManualDispatcher ui;
    test::RecordingSurface surface{1280, 720};
    Renderer r;
    TGeoRenderer* geo = nullptr;
    std::vector<ShapefileLayerPtr> layers = Lattice();
};

}  // namespace

TEST_F(GeoTileWorkers, BuiltOnTheTwoWorkersDrawnOnTheUiThread) {
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
    // The set of thread ids that built tiles must hold exactly two ids, and the test thread must
    // not be one of them.
    const auto builders = geo->BuilderThreads();
    EXPECT_EQ(builders.size(), 2u) << "even and odd tiles come from two workers";
    EXPECT_EQ(builders.count(std::this_thread::get_id()), 0u);
    ASSERT_NE(surface.last, nullptr);
    // Clears the log so that only the calls of the next frame are checked.
    surface.last->ClearLog();
    // The redraw request makes sure RenderScene draws a frame instead of skipping it.
    r.RequestRedraw();
    r.RenderScene();
    size_t strips = 0;
    for (const auto& c : surface.last->calls) {
        // Every device call of the frame must come from the test thread, not only the draws.
        EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.op;
        // Line tiles draw as triangle strips in the textured vertex format, and those draws are
        // what is counted.
        if (c.op == "Draw" && c.prim == gfx::PrimitiveType::TriangleStrip && c.format == gfx::VertexFormat::Texture) ++strips;
    }
    EXPECT_GT(strips, 0u) << "visible tiles draw their line strips";
    EXPECT_GT(surface.last->Count("DrawIndexed"), 0u) << "the filled polygon";
}

TEST_F(GeoTileWorkers, PanningAndRestartsWhileBuildingInstallOnlyCurrentGeometry) {
    geo->RestartGeoRenderer();
    // Each step moves the camera 6.5 degrees east, then 1.5 down on even steps or 2 up on odd
    // ones. After 24 steps it stands 156 degrees east and 6 north of the start, at 59, 44.
    for (int step = 0; step < 24; ++step) {
        r.MapCamera.X += 6.5;
        r.MapCamera.Y += step % 2 ? 2.0 : -1.5;
        r.UpdateViewMetrics();
        geo->UpdateGeoTiles();
        // Restarts happen at steps 3, 10 and 17, between tile updates, so workers are interrupted
        // mid-build.
        if (step % 7 == 3) geo->RestartGeoRenderer();
        // Posted results are installed between steps, while the workers may still hold work for an
        // older view.
        ui.RunPending();
        // Sleeps of 0, 1 and 2 ms vary where each step lands in the workers' builds.
        std::this_thread::sleep_for(std::chrono::milliseconds(step % 3));
    }
    // Once the view stops, every tile of the last set is built (no tile waits for a pan).
    ASSERT_TRUE(WaitReady());
    // The posIds of the current set; each installed tile must belong to it.
    const auto& ids = geo->CurrentIds();
    // The reference geometry is built here with the same grid width, a stop flag that is never set
    // and otherwise default options.
    render::TPolygonTessellatorVB tess;
    std::atomic<bool> stop{false};
    TTileBuildOptions opt;
    opt.fw = geo->Grid().fw;
    size_t checked = 0;
    for (const auto& t : geo->GeoTiles()) {
        if (t.posId < 0) continue;
        EXPECT_NE(std::find(ids.begin(), ids.end(), t.posId), ids.end()) << "tile of the current set";
        TGeoTileGeometry fresh;
        // Same tile rect and same layers, so a tile holding geometry built for another rect shows
        // up as a mismatch in vertex count or indices.
        BuildTileGeometry(TileRect(geo->Grid(), t.posId), opt, layers, tess, stop, fresh);
        EXPECT_EQ(t.vArr.size(), fresh.vArr.size()) << "tile " << t.posId;
        EXPECT_EQ(t.vIdxArr, fresh.vIdxArr) << "tile " << t.posId;
        ++checked;
    }
    // At least nine tiles of the final view must have been compared.
    EXPECT_GE(checked, 9u);
}

TEST_F(GeoTileWorkers, RestartDuringAHugePolygonDoesNotWaitForIt) {
    // One shape of 40 parts of 5 000 vertices around the view centre.
    auto huge = std::make_shared<TMapShapefile>();
    huge->nShapeType = 5;
    huge->ready = true;
    huge->path = "/test/huge.shp";
    TMapShapefileStyle s;
    s.polymode = 1;
    huge->styles = {s};
    TMapShapefileShape sh;
    sh.styleIdx = 0;
    sh.parts.clear();
    // Part p starts at p * 5001, because each ring has 5000 points plus the closing copy. The
    // radius grows from 1 degree for part 0 to 12.7 for part 39.
    for (int p = 0; p < 40; ++p) {
        sh.parts.push_back(int(sh.vertices.size()));
        const double rad = 1 + p * 0.3;
        for (int i = 0; i < 5000; ++i) {
            // Odd parts run the circle the other way, so neighbouring rings have opposite winding.
            const double a = 2 * 3.14159265358979 * i / 5000 * (p % 2 ? -1 : 1);
            sh.vertices.push_back({-97 + rad * std::cos(a), 38 + rad * std::sin(a)});
        }
        // Closes the ring by repeating its first point, which parts.back() indexes.
        sh.vertices.push_back(sh.vertices[size_t(sh.parts.back())]);
    }
    sh.partCount = 40;
    // The extents hold the largest ring, 12.7 degrees around -97, 38, inside -110 to -84 and 25 to
    // 51.
    sh.extents = {-110, 51, -84, 25};
    huge->shapes.push_back(std::move(sh));
    layers = {huge};

    // One whole build of the centre tile, for scale.
    geo->RestartGeoRenderer();
    // The first id of the current set gives the rect that is timed below.
    const TFloatRect centre = TileRect(geo->Grid(), geo->CurrentIds()[0]);
    render::TPolygonTessellatorVB tess;
    std::atomic<bool> stop{false};
    TTileBuildOptions opt;
    opt.fw = geo->Grid().fw;
    opt.resolutionAdjust = 1000000;  // keeps every vertex: the slowest case
    TGeoTileGeometry whole;
    const auto t0 = std::chrono::steady_clock::now();
    BuildTileGeometry(centre, opt, layers, tess, stop, whole);
    // Time of one uninterrupted build on this thread, used as the yardstick for the restarts.
    const double wholeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(whole.shpArr.empty());
    ASSERT_FALSE(whole.shpArr[0].vbData.empty());

    // The workers get the same every-vertex setting. The 5 ms sleep lets one of them get inside
    // the huge shape.
    geo->options.resolutionAdjust = 1000000;
    geo->RestartGeoRenderer();
    ASSERT_TRUE(geo->WorkersRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double worst = 0;
    // Four restarts run back to back, and the slowest must take under a quarter of the whole
    // build. So a restart has to break off the shape in progress rather than wait for it.
    for (int k = 0; k < 4; ++k) {
        const auto a = std::chrono::steady_clock::now();
        geo->RestartGeoRenderer();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    EXPECT_LT(worst, wholeMs / 4) << "a restart must not wait for the shape being built (" << wholeMs << " ms)";
    // Set back to 0 so the final wait does not sit through every-vertex builds.
    geo->options.resolutionAdjust = 0;
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
}

TEST_F(GeoTileWorkers, FadesOnAnInjectedClock) {
    int64_t now = 100000;
    // Renderer time now comes from now, in milliseconds, moved by hand below.
    r.clock = [&now] { return now; };
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
    // Installs the finished tiles at the current clock value, 100000.
    geo->InstallFinishedGeometry();
    // Every tile was installed at `now`: it fades in over 300 ms.
    const TGeoTextureTile& t = geo->GeoTiles()[0];
    EXPECT_FLOAT_EQ(geo->TileFade(t, 1), 0);
    now += 150;
    // 150 of the 300 ms gives 0.5. At 350 ms, further below, the fade is clamped to 1.
    EXPECT_FLOAT_EQ(geo->TileFade(t, 1), 0.5f);
    EXPECT_TRUE(r.NeedsFrame(now)) << "a fade asks for frames";
    now += 200;
    EXPECT_FLOAT_EQ(geo->TileFade(t, 1), 1);
    EXPECT_FLOAT_EQ(geo->TileFade(t, 0.4f), 0.4f) << "the zoom fade wins";
    geo->options.fadeIn = false;
    // With fadeIn off the result is 1, even though a zoom fade of 0.4 is passed in.
    EXPECT_FLOAT_EQ(geo->TileFade(t, 0.4f), 1);
    geo->options.fadeIn = true;

    // A zoom: old tiles stay for 700 ms, reach 0.2 at 950 ms; the rebuild follows.
    r.RenderScene();
    const int restarts = geo->Restarts();
    r.SetZoom(r.MapCamera.ZPos + 0.05);
    const int64_t zoomAt = now;
    struct Step {
        int64_t t;
        float alpha;
        bool rebuilt;
    };
    // The expected alphas fall by 0.004 per ms after 750 ms: 800 gives 0.8 and 950 gives 0.2. The
    // 0.196 at 951 follows the same line but is not checked, since that step checks only the
    // rebuild.
    const Step steps[] = {{0, 1, false}, {699, 1, false}, {800, 0.8f, false}, {950, 0.2f, false}, {951, 0.196f, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        now = zoomAt + s.t;
        if (!s.rebuilt) {
            EXPECT_NEAR(geo->ZoomFadeAlpha(now), s.alpha, 1e-3);
            // While the zoom fade runs, the renderer must keep asking for frames.
            EXPECT_TRUE(geo->WantsFrames(now)) << "the on-demand renderer keeps drawing";
        }
        r.RenderScene();
        // No restart happens up to 950 ms; the frame at 951 ms restarts exactly once.
        EXPECT_EQ(geo->Restarts(), restarts + (s.rebuilt ? 1 : 0));
    }
    EXPECT_FALSE(geo->ZoomChanged());
    // A second zoom right away waits 950 ms again and at least 250 ms after the last rebuild.
    r.SetZoom(r.MapCamera.ZPos + 0.05);
    const int64_t second = now;
    // At 0 and 900 ms after the second zoom there is no new rebuild; one more comes at 960.
    for (int64_t dt : {0, 900}) {
        now = second + dt;
        r.RenderScene();
        EXPECT_EQ(geo->Restarts(), restarts + 1) << dt;
    }
    now = second + 960;
    r.RenderScene();
    EXPECT_EQ(geo->Restarts(), restarts + 2);
    // No automatic rebuild while the mapping timer is pending.
    geo->mappingPending = [] { return true; };
    r.SetZoom(r.MapCamera.ZPos - 0.08);
    const int64_t third = now;
    now = third + 5;
    r.RenderScene();
    now = third + 2000;
    r.RenderScene();
    EXPECT_EQ(geo->Restarts(), restarts + 2);
    // Cleared before the final wait and teardown.
    geo->mappingPending = nullptr;
    ASSERT_TRUE(WaitReady());
}

TEST_F(GeoTileWorkers, LinesSwitchedOffReleaseEverythingAndComeBack) {
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
    r.RequestRedraw();
    r.RenderScene();
    // Live buffer count after a full frame, used as the baseline for the release.
    const size_t buffers = surface.last->LiveBuffers();
    geo->SetLinesEnabled(false);
    EXPECT_FALSE(r.GeoLinesEnabled);
    // Released outside a frame, the objects go with the next frame's housekeeping.
    EXPECT_GT(geo->PendingReleases(), 0u);
    // Nothing is freed yet: the count matches the baseline until a frame runs.
    EXPECT_EQ(surface.last->LiveBuffers(), buffers);
    r.RequestRedraw();
    r.RenderScene();
    EXPECT_EQ(geo->PendingReleases(), 0u);
    // After the frame the pending list is empty and fewer buffers are live.
    EXPECT_LT(surface.last->LiveBuffers(), buffers);
    for (const auto& t : geo->GeoTiles()) {
        EXPECT_FALSE(t.ready);
        EXPECT_EQ(t.vb, 0u);
    }
    // With lines off and everything released, the renderer stops asking for frames.
    EXPECT_FALSE(geo->WantsFrames(r.clock()));
    geo->SetLinesEnabled(true);
    // Turning lines back on gets the tiles rebuilt without a restart call from the test.
    ASSERT_TRUE(WaitReady());
}

TEST_F(GeoTileWorkers, TileShadersAndTheirConstants) {
    // The shipped shaders compile; "alphaC" is set after every program switch of a frame.
    ASSERT_NE(geo->TileAlphaProgram(), 0u);
    ASSERT_NE(geo->TileAlphaColorProgram(), 0u);
    ASSERT_NE(geo->TileColorAdjustProgram(), 0u);
    ASSERT_NE(geo->BlurProgram(), 0u);
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
    surface.last->ClearLog();
    r.RequestRedraw();
    r.RenderScene();
    const auto& calls = surface.last->calls;
    // tileProgram says whether the bound program is one of the two tile alpha programs. alphaSet
    // says whether alphaC was set since that program was bound.
    bool tileProgram = false, alphaSet = false;
    for (const auto& c : calls) {
        if (c.op == "SetProgram") {
            // On each switch, a tile program being left must have had alphaC set, even if it drew
            // nothing.
            EXPECT_TRUE(!tileProgram || alphaSet) << "a tile program drew without its alphaC";
            const auto p = gfx::ProgramId(c.args.at(0));
            tileProgram = p == geo->TileAlphaProgram() || p == geo->TileAlphaColorProgram();
            alphaSet = false;
        } else if (c.op == "SetFloat" && c.text == "alphaC") {
            alphaSet = true;
        } else if ((c.op == "Draw" || c.op == "DrawIndexed") && tileProgram) {
            EXPECT_TRUE(alphaSet) << c.op << " with a tile program and no alphaC";
        }
    }
    // The colour adjustment goes to its own program.
    surface.last->ClearLog();
    // Called outside a frame, so its device calls are read straight from the log.
    geo->SetTileColorAdjustConstants(0.5f, -0.25f, 1, 30);
    std::vector<std::pair<std::string, double>> set;
    bool onAdjust = false;
    for (const auto& c : surface.last->calls) {
        if (c.op == "SetProgram") onAdjust = gfx::ProgramId(c.args.at(0)) == geo->TileColorAdjustProgram();
        if (c.op == "SetFloat" && onAdjust) set.emplace_back(c.text, c.args.at(0));
    }
    const std::vector<std::pair<std::string, double>> want = {
        {"sBrightness", 0.5}, {"sContrast", -0.25}, {"sSaturation", 1}, {"sHue", 30}, {"alphaC", 1}};
    // Names, values and order must match exactly: the four adjustment constants, then alphaC at 1.
    EXPECT_EQ(set, want);
}

TEST_F(GeoTileWorkers, AShaderThatDoesNotCompileShowsTheCompilerText) {
    const std::string dir = test::ScratchDir("tile_shaders");
    // The other four shaders are copied unchanged into the scratch folder. Only TileAlpha.glsl is
    // replaced, by one that stops at #error.
    for (const char* f : {"Vertex.glsl", "TileAlphaColor.glsl", "TileColorAdjust.glsl", "Blur.glsl"})
        std::filesystem::copy_file(ShaderDirectory() + f, dir + f, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "TileAlpha.glsl") << "#version 330 core\n#error broken on purpose\n";
    std::vector<std::string> shown;
    geo->shaderError = [&](const std::string& text) { shown.push_back(text); };
    SetShaderDirectory(dir);
    EXPECT_FALSE(geo->CompileTileShaders());
    // The folder is restored before the assertions, so an early return from ASSERT_EQ cannot leave
    // the broken shader in use.
    SetShaderDirectory("");
    // Exactly one message is expected, naming the failed file and holding the compiler's error
    // text.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("TileAlpha.glsl"), std::string::npos);
    EXPECT_NE(shown[0].find("error"), std::string::npos) << shown[0];
    EXPECT_EQ(geo->TileAlphaProgram(), 0u);
    EXPECT_NE(geo->TileAlphaColorProgram(), 0u) << "the other tile shaders still compile";
    // Back on the shipped shaders, compilation succeeds again.
    EXPECT_TRUE(geo->CompileTileShaders());
}

TEST_F(GeoTileWorkers, LineSmoothnessReloadsTheLineTexture) {
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
    r.RequestRedraw();
    r.RenderScene();
    // The line texture is loaded during a frame, and a second frame keeps the same id.
    const gfx::TextureId heavy = geo->LineTexture();
    ASSERT_NE(heavy, 0u);
    r.RequestRedraw();
    r.RenderScene();
    EXPECT_EQ(geo->LineTexture(), heavy) << "loaded once";
    geo->options.lineSmoothness = 0;
    surface.last->ClearLog();
    r.RequestRedraw();
    r.RenderScene();
    // Changing lineSmoothness makes the next frame release exactly one texture and load a new
    // non-zero one.
    EXPECT_EQ(surface.last->Count("ReleaseTexture"), 1u);
    EXPECT_NE(geo->LineTexture(), 0u);
    // Settings 0 to 2 map to files numbered 1 to 3.
    EXPECT_EQ(TGeoRenderer::LineTextureFile(0), "line_smooth1.png");
    EXPECT_EQ(TGeoRenderer::LineTextureFile(1), "line_smooth2.png");
    EXPECT_EQ(TGeoRenderer::LineTextureFile(2), "line_smooth3.png");
}

TEST_F(GeoTileWorkers, RectanglesInViewAndTheAntimeridian) {
    struct Case {
        const char* name;
        bool globe;
        double lon, lat;  // view centre
        TFloatRect rect;
        bool inView;
    };
    const Case cases[] = {
        {"around the centre", false, -97, 38.5, {-100, 40, -95, 37}, true},
        {"holding the whole view", false, -97, 38.5, {-140, 80, -60, 0}, true},
        {"far away", false, -97, 38.5, {10, 20, 20, 10}, false},
        {"east of 180 seen from 178", false, 178, 60, {-180, 65, -175, 55}, true},
        {"west of 180 seen from -178", false, -178, 60, {175, 65, 180, 55}, true},
        {"globe: near side", true, -97, 38.5, {-100, 40, -95, 37}, true},
        {"globe: far side", true, -97, 38.5, {80, 40, 85, 37}, false},
    };
    // The antimeridian cases put a rect just across 180 from a view centre 2 degrees on the other
    // side. Seen from 178, a rect from -180 to -175 must count as visible.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Globe is switched off before the camera moves, so each case places the camera in flat
        // mode and only then picks its view.
        r.SetGlobe3D(false);
        r.MapCamera.X = c.lon;
        r.MapCamera.Y = c.lat;
        r.SetGlobe3D(c.globe);
        r.UpdateViewMetrics();
        EXPECT_EQ(geo->GeoRectInView(c.rect), c.inView);
    }
    // Left flat for the next test.
    r.SetGlobe3D(false);
}

TEST_F(GeoTileWorkers, RasterizeToggleAndPanelResizeRebuild) {
    geo->RestartGeoRenderer();
    ASSERT_TRUE(WaitReady());
    const int before = geo->Restarts();
    // The toggle restarts at once, a single time, and marks every tile to render into a texture.
    geo->ToggleRasterize();
    EXPECT_EQ(geo->Restarts(), before + 1);
    ASSERT_FALSE(geo->GeoTiles().empty());
    for (const auto& t : geo->GeoTiles()) EXPECT_TRUE(t.texture);
    ASSERT_TRUE(WaitReady());
    r.RequestRedraw();
    r.RenderScene();
    // Drawing textured tiles must switch render targets at least once.
    EXPECT_GT(surface.last->Count("SetRenderTarget"), 0u) << "tiles rendered into their textures";
    geo->ToggleRasterize();
    for (const auto& t : geo->GeoTiles()) EXPECT_FALSE(t.texture);
    ASSERT_TRUE(WaitReady());
    r.RequestRedraw();
    r.RenderScene();
    const int settled = geo->Restarts();
    r.SetRenderViewport(1000, 700);
    r.RenderScene();
    // The viewport change rebuilds on the next frame and only once; the following frame adds no
    // restart.
    EXPECT_EQ(geo->Restarts(), settled + 1) << "a resized panel rebuilds the tiles";
    r.RenderScene();
    EXPECT_EQ(geo->Restarts(), settled + 1);
    ASSERT_TRUE(WaitReady());
}
