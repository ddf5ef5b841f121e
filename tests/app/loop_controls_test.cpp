// The loop controls in the main window: the GFS-like run's three hours loaded from the
// loopback model server by byte range play on the map under a fake render clock, hour by hour
// ("Discrete") or blended ("Continuous"), and hold while paused.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdlib>
#include <string>

#include "app/custom_source_dialog.h"
#include "app/data_selection_panel.h"
#include "app/loop_controls.h"
#include "app/map.h"
#include "common/files.h"
#include "grib/grib.h"
#include "loopback_server.h"
#include "model_run_data.h"
#include "net/download.h"
#include "render/datalayer.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "render/offscreen.h"
#include "settings/settings.h"
#include "app/gui_test_app.h"
#include "test_support.h"
#include "workflow/animation.h"
#include "workflow/load_orchestration.h"

using namespace nimbrel;

namespace {

using test::HaveDisplay;
using test::WaitFor;

int ChannelDiff(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

class LoopControlsGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        home_ = std::make_unique<test::ScopedDataHome>(test::ScratchDir("app_loop_controls"));
        test::EnsureApp("app_loop_controls_tests");
    }
    void TearDown() override {
        window_.reset();
        MainRenderer().clock = RenderClock;
        home_.reset();
    }
    TFrmMap& Open() {
        window_ = test::OpenMainWindow();
        return *window_;
    }
    // The map pixel at (lat, lon) with the clock at `t` ms after the loop started.
    QRgb PixelAt(int64_t t) {
        now_ = start_ + t;
        MainRenderer().RequestRedraw();
        QImage img = window_->DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
        const double dpr = window_->DrawingWindow()->devicePixelRatio();
        return img.pixel(int(px_ * dpr), int(py_ * dpr));
    }
    void SaveWindowShot(const std::string& name) {
        QPixmap shot = window_->grab();
        QPainter p(&shot);
        const QPoint at = window_->DrawPanelWidget()->mapTo(window_.get(), QPoint(0, 0));
        QImage map = window_->DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
        p.drawImage(at, map.scaled(window_->DrawPanelWidget()->size() * shot.devicePixelRatio()));
        p.end();
        shot.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/" + name));
    }

    std::unique_ptr<test::ScopedDataHome> home_;
    std::unique_ptr<TFrmMap> window_;
    int64_t now_ = 1000000, start_ = 1000000;
    int px_ = 0, py_ = 0;
};

TEST_F(LoopControlsGui, ThreeHoursPlayPauseAndBlend) {
    const test::ModelRunSet& runs = test::ModelRuns();
    ASSERT_TRUE(runs.ok) << runs.error;
    test::LoopbackServer srv(runs.root);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    MainRenderer().clock = [this] { return now_; };
    TFrmMap& w = Open();
    TDataSelection& s = *w.DataSelection();
    TLoopControls* bar = w.LoopControlsWidget();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->sEdit2->text().toStdString(), std::to_string(Settings.FrameTime));
    EXPECT_EQ(bar->btnCont->text().toStdString(), "Discrete");
    EXPECT_EQ(bar->sTrackBar2->maximum(), 131);
    RemoteHosts.FTPServer = srv.HttpHost();
    RemoteHosts.NOMADSServer = srv.HttpHost();
    RemoteHosts.NOMADSScheme = "http";  // the loopback server speaks plain HTTP
    Settings.ForceHTTP = true;
    Settings.IndicesViaHTTP = true;
    ApplyNetworkSettings();
    DataLayerSettings().fillSmoothing = false;  // one data cell per pixel: no filtering between cells
    bar->sEdit2->setText("300");

    const test::ModelRun& run = runs.gfs;
    QList<QListWidgetItem*> category = s.tv1->findItems(QString::fromStdString(run.category), Qt::MatchExactly);
    ASSERT_EQ(category.size(), 1);
    s.SelectCategory(s.tv1->row(category.first()));
    ASSERT_TRUE(s.SelectModel(run.model));
    QTest::mouseClick(s.modelNext, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.ListBox2->count() == 3 && s.Hours().size() == 3; }, 30000));
    QTest::mouseClick(s.hrsBtn, Qt::LeftButton);
    s.quickSpin->setValue(3);
    QTest::mouseClick(s.selectFirstBtn, Qt::LeftButton);
    QTest::mouseClick(s.next2, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return s.pList->topLevelItemCount() > 3; }, 30000));
    s.searchEdit->clear();
    QTest::keyClicks(s.searchEdit, "2 m above ground: TEMPERATURE");
    ASSERT_NE(s.pList->currentItem(), nullptr);
    start_ = now_;
    QTest::mouseClick(s.loadButton, Qt::LeftButton);
    EXPECT_FALSE(Animation().Paused()) << "LOAD of three hours plays";
    ASSERT_TRUE(WaitFor([] {
        const auto& fr = GribFills[0].frames;
        if (fr.size() != 3) return false;
        for (const TGribFrame& f : fr)
            if (!f.dSafe || f.tex == 0) return false;
        return true;
    }, 120000)) << GribFills[0].status.text;
    ASSERT_EQ(Animation().LastFrame(), 2);

    // A fixed place on the map; the reference colour of each hour is the palette colour of the
    // frame's value there (drawn paused on that hour).
    Renderer& r = MainRenderer();
    gfx::Vec3 sp = r.ProjectScene(r.GeoToScene(35, -100));
    px_ = int(sp.x);
    py_ = int(sp.y);
    ASSERT_TRUE(px_ > 0 && py_ > 0 && px_ < r.ViewportWidth() && py_ < r.ViewportHeight());
    QTest::mouseClick(bar->btnCont, Qt::LeftButton);  // "Discrete": no blending
    EXPECT_EQ(bar->btnCont->text().toStdString(), "Continuous");
    EXPECT_EQ(w.RenderTimer->interval(), 100);
    EXPECT_FALSE(r.ContinuousAnimation);
    QRgb hour[3];
    for (int k = 0; k < 3; ++k) {
        Animation().Pause();
        Animation().ShowLoopPosition(k, 0);
        hour[k] = PixelAt(0);
    }
    ASSERT_GT(ChannelDiff(hour[0], hour[1]) + ChannelDiff(hour[1], hour[2]), 6) << "the hours differ at the place";
    // Each is a colour of the layer's palette (no background, no blend of two entries far apart).
    ASSERT_EQ(GribFills[0].palArr.size(), 1024u);
    for (int k = 0; k < 3; ++k) {
        int best = 255;
        for (uint32_t c : GribFills[0].palArr) best = std::min(best, ChannelDiff(hour[k], QRgb(c)));
        EXPECT_LE(best, 2) << "hour " << k;
    }

    // Playing from the start of the loop: 0, 3, 6 h every 300 ms, then the dwell, then 0 h.
    Animation().GoFirst();
    start_ = now_;
    QTest::mouseClick(bar->ToolButton8, Qt::LeftButton);
    ASSERT_FALSE(Animation().Paused());
    struct {
        int64_t t;
        int hour;
    } steps[] = {{0, 0}, {150, 0}, {299, 0}, {300, 1}, {599, 1}, {600, 2}, {899, 2}, {1200, 2}, {1599, 2}, {1600, 0}, {1750, 0}};
    for (auto c : steps) EXPECT_LE(ChannelDiff(PixelAt(c.t), hour[c.hour]), 2) << c.t;
    // Discrete never shows an in-between colour.
    for (int64_t t = 0; t < 900; t += 37) {
        const QRgb p = PixelAt(t);
        int best = 255;
        for (QRgb h : hour) best = std::min(best, ChannelDiff(p, h));
        EXPECT_LE(best, 2) << t;
    }
    // "Continuous": half-way between 0 and 3 h the colour differs from both hours.
    QTest::mouseClick(bar->btnCont, Qt::LeftButton);
    EXPECT_EQ(bar->btnCont->text().toStdString(), "Discrete");
    EXPECT_EQ(w.RenderTimer->interval(), 10);
    const QRgb half = PixelAt(150);
    if (ChannelDiff(hour[0], hour[1]) > 6) {
        EXPECT_GT(ChannelDiff(half, hour[0]), 2);
        EXPECT_GT(ChannelDiff(half, hour[1]), 2);
    }
    EXPECT_LE(ChannelDiff(PixelAt(300), hour[1]), 2);
    SaveWindowShot("loop_controls_playing.png");

    // Pause: the picture holds while the clock runs on.
    PixelAt(450);
    QTest::mouseClick(bar->ToolButton8, Qt::LeftButton);
    ASSERT_TRUE(Animation().Paused());
    const QRgb held = PixelAt(450);
    for (int64_t t = 450; t <= 5450; t += 1000) EXPECT_EQ(PixelAt(t), held) << t;
    // Play resumes where it stopped (1.5 frames in), not at the clock's position.
    QTest::mouseClick(bar->ToolButton8, Qt::LeftButton);
    EXPECT_NEAR(Animation().CurrentFrame() + Animation().Fraction(), 1.5, 1e-9);

    // "Frame time:" refuses 0 and letters (nothing changes) and applies 500.
    const int64_t length = r.Animation.loopLength;
    for (const char* text : {"0", "abc", "40000"}) {
        bar->sEdit2->setText(text);
        EXPECT_EQ(r.Animation.loopLength, length) << text;
        EXPECT_TRUE(bar->sEdit2->styleSheet().contains("ff0000")) << text;
    }
    bar->sEdit2->setText("500");
    EXPECT_EQ(r.Animation.loopLength, 3 * 500 + 700);
    EXPECT_TRUE(bar->sEdit2->styleSheet().contains("0000ff"));
    // Track bar and the ends: the marks follow.
    bar->sTrackBar2->setValue(131);
    EXPECT_TRUE(Animation().Paused());
    EXPECT_EQ(Animation().CurrentFrame(), 2);
    EXPECT_TRUE(bar->ToolButton6->isChecked());
    EXPECT_FALSE(bar->ToolButton4->isChecked());
    QTest::mouseClick(bar->ToolButton1, Qt::LeftButton);
    EXPECT_EQ(Animation().CurrentFrame(), 0);
    EXPECT_TRUE(bar->ToolButton4->isChecked());
    EXPECT_FALSE(bar->ToolButton6->isChecked());
    EXPECT_EQ(s.SelectedHour(), 0);
    QTest::mouseClick(bar->ToolButton6, Qt::LeftButton);
    EXPECT_EQ(Animation().CurrentFrame(), 1);
    EXPECT_EQ(s.SelectedHour(), 1) << "the time page's hour follows the frame";
    bar->sEdit2->setText("300");
    w.close();
}

}  // namespace
