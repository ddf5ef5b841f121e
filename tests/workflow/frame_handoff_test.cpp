// Frames loaded one after another while the UI thread keeps drawing, uploading and changing the
// palette: the loader thread only builds its own result, the UI thread installs it. Run under
// ThreadSanitizer this test shows any table the two threads would share.
#include <gtest/gtest.h>

#include <chrono>

#include "common/dispatcher.h"
#include "common/files.h"
#include "grib/grib_test_support.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/datalayer.h"
#include "render/device_record.h"
#include "render/recording_surface.h"
#include "render/render.h"
#include "render/upload.h"

namespace nimbrel {
namespace {

// Each of the four frames is requested in turn, and this thread keeps pumping the dispatcher,
// uploading, drawing and stepping the palette until ActiveLoader clears, so the loader's work and
// the UI's work overlap.
TEST(FrameHandOff, FramesLoadWhileTheUiThreadDrawsAndChangesPalettes) {
    const std::string fm = test::BinDir() + "fixturemaker";
    if (!FileExists(fm) || !FileExists(test::BinDir() + "degrib")) GTEST_SKIP() << "decoder or fixture maker not built";
    AppPaths paths = test::UseScratchPaths("handoff");
    const std::string file = paths.downloadDir + "hours.grib2";
    TRunResult made;
    RunCaptureOutput({fm, "-o", file, "--grid", "latlon", "--fhours", "0,3,6,9", "--field", "TMP:2 m above ground"},
                     paths.downloadDir, &made);
    ASSERT_TRUE(made.Ok() && FileExists(file));
    const TExplodeArray inventory = ListGribInventory(file);
    // One inventory line per forecast hour (0, 3, 6, 9), all for the single 2 m temperature field.
    ASSERT_EQ(inventory.size(), 4u);

    test::ResetAllLayers();
    InitBuiltInPalette();
    LoadPalettesFrom(test::BinDir() + "palettes/", DataDir());
    InstallPaletteServices();
    ManualDispatcher ui;
    SetUiDispatcher(&ui);
    test::RecordingSurface surface(320, 200);
    Renderer r;
    InstallDataLayers(r);
    ASSERT_TRUE(r.InitRenderer(&surface));
    const std::vector<TDateTime> times = {45000, 45001, 45002, 45003};
    // The hook ignores the layer number and gives every layer the same four times, one per frame.
    LoaderOptions().selectedTimes = [&](int) { return times; };
    IndexerInventory = inventory;

    int draws = 0, paletteSteps = 0;
    std::vector<std::string> statuses;
    // Records each status text as it reaches this thread, so the check below can find the loader's
    // progress text.
    LoaderOptions().statusChanged = [&](int layer) { statuses.push_back(GribFills[size_t(layer)].status.text); };
    for (int frame = 0; frame < 4; ++frame) {
        TFrameLoadRequest q = test::FrameRequest(0, frame, file, true, false, frame);
        ASSERT_NE(RequestFrameLoad(q), 0u);
        // The UI thread goes on working while the loader decodes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The 60 s deadline keeps a stuck loader from hanging the test; the check below then
        // reports the frame.
        while (ActiveLoader && std::chrono::steady_clock::now() < deadline) {
            // Running pending work here is how the loader's finished frame gets installed on the
            // UI thread.
            ui.RunPending();
            UploadLayers(false, -1);
            // Frame 0 draws itself (max clamps -1 to 0); later frames draw the one before, which
            // is already installed.
            GribFills[0].subordinateFIdx = std::max(0, frame - 1);
            DrawDataLayer(r, 0);
            // Stepping needs a palette first; each successful step uploads layer 0 again while the
            // loader may still be decoding.
            if (GribMetas[0].pPal && StepLayerPalette(0, 1, false)) {
                UploadLayers(true, 0);
                ++paletteSteps;
            }
            ++draws;
        }
        ASSERT_EQ(ActiveLoader, nullptr) << "frame " << frame << " did not finish";
        EXPECT_TRUE(GribFills[0].frames[size_t(frame)].dSafe) << GribFills[0].status.text;
    }
    // Uploads whatever the last frame installed before the textures are checked.
    UploadLayers(false, -1);
    for (const TGribFrame& f : GribFills[0].frames) {
        EXPECT_TRUE(f.dSafe);
        EXPECT_NE(f.tex, 0u);
        EXPECT_EQ(f.loadTicket, 0u);
    }
    EXPECT_EQ(GribFills[0].status, ReadyStatus());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Loading GRIB data..."), statuses.end())
        << "progress texts reach the UI thread while the loader runs";
    EXPECT_GT(draws, 0);
    EXPECT_GT(paletteSteps, 0);
    // Every frame holds its own hour's field: the frames differ.
    EXPECT_NE(GribGrids[0][0][10][10], GribGrids[0][3][10][10]);

    // Shutdown, service and option resets, then a last RunPending so nothing posted is still
    // queued when the dispatcher is detached.
    r.Shutdown();
    UploadServices() = TUploadServices{};
    LoaderOptions() = TLoaderOptions{};
    IndexerInventory.clear();
    ui.RunPending();
    SetUiDispatcher(nullptr);
    test::ResetAllLayers();
}

}  // namespace
}  // namespace nimbrel
