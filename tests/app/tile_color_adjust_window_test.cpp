// "Adjust Map Background Color...": the sliders show the settings, moving one sets its value
// (scaled), switches the adjustment on, "Restore Defaults" zeroes all four, closing saves; the
// settings window's "Color Adjust" opens it from the main window, and its sliders change the
// imagery the map shows at once.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QSlider>

#include <vector>

#include "app/tile_color_adjust_window.h"
#include "geo/background.h"
#include "common/files.h"
#include "common/paths.h"
#include "render/offscreen.h"
#include "gui_test_app.h"
#include "settings/settings.h"
#include "settings/settings_window.h"

using namespace nimbrel;

TEST(TileColorAdjustWindow, SlidersSetTheValuesAndClosingSaves) {
    if (!test::HaveDisplay()) GTEST_SKIP() << "no display";
    test::EnsureApp("app_tile_color_adjust_tests");
    const std::string tmp = test::ScratchDir("tile_color_adjust");
    SetPaths(ComputePaths(tmp, tmp + "user/", tmp + "all/"));
    ForceDirectories(DataDir());
    Settings = TSettingsRec{};
    Settings.TileBrightness = 0.5f;
    Settings.TileHue = -30;
    TFrmTileColorAdjust w;
    w.show();
    EXPECT_EQ(w.windowTitle().toStdString(), "Adjust Map Background Color...");
    EXPECT_EQ(w.Slider(0)->value(), 50);
    EXPECT_EQ(w.Slider(3)->value(), -30);
    struct Range {
        int min, max;
    } ranges[] = {{-200, 200}, {-100, 100}, {-100, 100}, {-180, 180}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w.Slider(i)->minimum(), ranges[i].min) << i;
        EXPECT_EQ(w.Slider(i)->maximum(), ranges[i].max) << i;
    }
    EXPECT_FALSE(Settings.TileColorAdjustOn);
    struct Move {
        int slider, position;
        float TSettingsRec::*field;
        float value;
    } moves[] = {{0, -150, &TSettingsRec::TileBrightness, -1.5f},
                 {1, 40, &TSettingsRec::TileSaturation, 0.4f},
                 {2, -25, &TSettingsRec::TileContrast, -0.25f},
                 {3, 90, &TSettingsRec::TileHue, 90.f}};
    for (const Move& m : moves) {
        w.Slider(m.slider)->setValue(m.position);
        EXPECT_FLOAT_EQ(Settings.*m.field, m.value) << m.slider;
        EXPECT_TRUE(Settings.TileColorAdjustOn);
    }
    QPushButton* restore = nullptr;
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == "Restore Defaults") restore = b;
    ASSERT_TRUE(restore);
    restore->click();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.Slider(i)->value(), 0) << i;
    EXPECT_EQ(Settings.TileBrightness, 0);
    EXPECT_EQ(Settings.TileHue, 0);
    w.Slider(1)->setValue(-60);
    w.accept();  // "Done"
    TSettingsRec saved;
    LoadSettingsFile(saved, DefaultSettingsPath(), DefaultSettingsPath());
    EXPECT_FLOAT_EQ(saved.TileSaturation, -0.6f);
    EXPECT_TRUE(saved.TileColorAdjustOn);
}

namespace {

constexpr QRgb kTileColour = qRgb(40, 120, 60);

// Imagery of one colour under the main window's view: a cache file for every tile the view
// needs, and the tile manager started on that cache (no server: the hosts point nowhere).
void StartImageryFromCache(const std::string& cache) {
    TTileManagerConfig probeConfig;
    probeConfig.cacheDir = cache;
    probeConfig.recolor = false;
    TTileManager probe(probeConfig);
    TFreeQueue q;
    ASSERT_TRUE(MainRenderer().PublishedView.Latest());
    for (int i = 0; i < 3; ++i) probe.Pass(*MainRenderer().PublishedView.Latest(), q);
    int written = 0;
    for (const TTileDownloadRec& r : probe.QueueSnapshot()) {
        const int side = r.cw <= 1 ? 512 : 480;
        QImage img(side, side, QImage::Format_RGB32);
        img.fill(kTileColour);
        const std::string path = cache + TileRelativeName(r.cx, r.cy, r.cw);
        ForceDirectories(ExtractFileDir(path));
        ASSERT_TRUE(img.save(QString::fromStdString(path), "JPEG", 95));
        ++written;
    }
    ASSERT_GT(written, 0);
    TBackgroundTiles& bg = MainBackgroundTiles();
    bg.Stop();
    bg.overrides = {};
    bg.overrides.cacheDir = cache;
    bg.overrides.recolor = false;
    bg.overrides.servers = {"http", "127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9"};
    bg.useOverrides = true;
    bg.Start();
}

// A grid of 35 points over the middle of the drawing panel (on the globe of the start view).
std::vector<QRgb> MiddlePoints(const QImage& frame) {
    std::vector<QRgb> out;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 7; ++i)
            out.push_back(frame.pixel(int(frame.width() * (0.35 + 0.05 * i)), int(frame.height() * (0.3 + 0.1 * j))));
    return out;
}

// How many of them show a colour near `want` (by channel).
int PointsNear(const QImage& frame, QRgb want, int tolerance) {
    int n = 0;
    for (QRgb p : MiddlePoints(frame))
        n += std::abs(qRed(p) - qRed(want)) <= tolerance && std::abs(qGreen(p) - qGreen(want)) <= tolerance &&
             std::abs(qBlue(p) - qBlue(want)) <= tolerance;
    return n;
}

}  // namespace

// In the running program the settings window's "Color Adjust" is live: it opens the one colour
// window (a second press brings the same one back) and ticks the adjustment box beside it; the
// imagery under the map brightens as soon as the brightness slider moves.
TEST(TileColorAdjustWindow, OpenedFromTheSettingsWindowOfTheMainWindow) {
    if (!test::HaveDisplay()) GTEST_SKIP() << "no display";
    test::EnsureApp("app_tile_color_adjust_tests");
    const std::string home = test::ScratchDir("tile_color_adjust_main");
    test::ScopedDataHome dataHome(home);
    Settings = TSettingsRec{};
    std::unique_ptr<TFrmMap> w = test::OpenMainWindow();
    StartImageryFromCache(home + "tiles/");
    DrawWindow* panel = w->DrawingWindow();
    ASSERT_TRUE(panel);
    // The middle of the globe shows the tiles (lines and labels cover a few points).
    EXPECT_TRUE(test::WaitFor([&] {
        panel->RedrawNow();
        return PointsNear(panel->GrabFrame(), kTileColour, 10) >= 20;
    }, 20000)) << "imagery drawn in the main window";
    test::SaveWindowShot(*w, "tile_color_adjust_main_before.png");
    TFrmSettings* settings = TFrmSettings::Show(w.get());
    ASSERT_TRUE(settings);
    QPushButton* button = nullptr;
    for (auto* b : settings->findChildren<QPushButton*>())
        if (b->text() == "Color Adjust") button = b;
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isEnabled()) << button->toolTip().toStdString();
    auto* box = qobject_cast<QCheckBox*>(settings->Control("TileColorAdjustOn"));
    ASSERT_TRUE(box);
    box->setChecked(false);
    button->click();
    TFrmTileColorAdjust* adjust = TFrmTileColorAdjust::Existing();
    ASSERT_TRUE(adjust);
    EXPECT_TRUE(test::WaitFor([adjust] { return adjust->isVisible(); }, 3000));
    EXPECT_EQ(adjust->windowTitle().toStdString(), "Adjust Map Background Color...");
    EXPECT_TRUE(box->isChecked());
    button->click();
    EXPECT_EQ(TFrmTileColorAdjust::Existing(), adjust) << "one window";
    adjust->Slider(0)->setValue(40);
    EXPECT_FLOAT_EQ(Settings.TileBrightness, 0.4f);
    EXPECT_TRUE(Settings.TileColorAdjustOn);
    // The next frame shows the brighter imagery.
    EXPECT_TRUE(test::WaitFor([&] {
        const QImage f = panel->GrabFrame();
        int brighter = 0;
        for (QRgb p : MiddlePoints(f)) brighter += qGreen(p) > qGreen(kTileColour) + 40;
        return PointsNear(f, kTileColour, 10) < 5 && brighter >= 20;
    }, 5000)) << "the slider changes the map at once";
    test::SaveWindowShot(*w, "tile_color_adjust_main_brighter.png");
    adjust->grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/tile_color_adjust_window.png"));
    adjust->close();
    settings->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(TFrmTileColorAdjust::Existing(), nullptr) << "freed on close";
    MainBackgroundTiles().Stop();
    MainBackgroundTiles().useOverrides = false;
    w.reset();
    ResetSettings();
}
