// The export page in the main window: a GFS field from the loopback model server drawn, then
// saved at three times the panel's size (in tiles, the screen being smaller) and compared,
// downscaled by three, with the window's own frame; the custom-size edits and the stamp; a
// frame of the batch command against the page's picture of the same view.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "app/export_panel.h"
#include "app/gfs_load_steps.h"
#include "app/map.h"
#include "app/map_interaction.h"
#include "common/files.h"
#include "loopback_server.h"
#include "model_run_data.h"
#include "net/download.h"
#include "render/datalayer.h"
#include "render/draw_window.h"
#include "render/image_export.h"
#include "render/render.h"
#include "settings/settings.h"
#include "test_support.h"
#include "video_decode.h"
#include "workflow/animation.h"
#include "workflow/video_capture.h"

using namespace nimbrel;

namespace {

using test::HaveDisplay;
using test::WaitFor;

int ChannelDiff(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Box average of each 3 × 3 block.
QImage DownscaleBy3(const QImage& big) {
    QImage out(big.width() / 3, big.height() / 3, QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            int r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx) {
                    QRgb p = big.pixel(3 * x + dx, 3 * y + dy);
                    r += qRed(p);
                    g += qGreen(p);
                    b += qBlue(p);
                }
            out.setPixel(x, y, qRgb((r + 4) / 9, (g + 4) / 9, (b + 4) / 9));
        }
    return out;
}

class ExportPanelGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        home_ = std::make_unique<test::ScopedDataHome>(test::ScratchDir("app_export"));
        test::EnsureApp("app_export_tests");
    }
    void TearDown() override {
        MainRenderer().hooks.drawOverlays = savedOverlays_;
        MainRenderer().GeoLinesEnabled = true;
        Settings.ExtremaMarkers = true;
        window_.reset();
        home_.reset();
    }
    // The main window on the flat map, the loopback server's GFS 2 m temperature loaded (three
    // hours) and the loop paused on `position`.
    void OpenWithGfsTemperature(const test::LoopbackServer& srv, const test::ModelRun& run, int position,
                                bool smoothing = true) {
        window_ = test::OpenMainWindow();
        MainRenderer().SetGlobe3D(false);
        test::UseLoopbackServer(srv);
        if (!smoothing) DataLayerSettings().fillSmoothing = false;
        ASSERT_TRUE(test::LoadGfsTemperature(*window_, run));
        Animation().Pause();
        Animation().ShowLoopPosition(position, 0);
    }
    std::unique_ptr<test::ScopedDataHome> home_;
    std::unique_ptr<TFrmMap> window_;
    std::function<void(int, bool)> savedOverlays_;
};

TEST_F(ExportPanelGui, ThreeTimesThePanelMatchesTheWindowAndCarriesTheStamp) {
    const test::ModelRunSet& runs = test::ModelRuns();
    ASSERT_TRUE(runs.ok) << runs.error;
    test::LoopbackServer srv(runs.root);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    ASSERT_NO_FATAL_FAILURE(OpenWithGfsTemperature(srv, runs.gfs, 0, false));
    TFrmMap& w = *window_;

    // Legend, timestamps and the screen logo off: the comparison is of the map itself (the
    // export draws its logo once, in the image's bottom-right corner, a small share of the pixels).
    Renderer& r = MainRenderer();
    savedOverlays_ = r.hooks.drawOverlays;
    r.hooks.drawOverlays = nullptr;
    // Lines keep their pixel width in a larger image (a 3× image downscaled shows them at a
    // third of their strength), so the comparison is of the field alone.
    r.GeoLinesEnabled = false;
    // The extrema bubbles keep their pixel size too.
    Settings.ExtremaMarkers = false;
    // The map settles first (tiles, labels and uploads that arrive late): two grabs a moment
    // apart are the same.
    QImage grab;
    ASSERT_TRUE(WaitFor([&] {
        QImage a = w.DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
        WaitFor([] { return false; }, 300);
        grab = w.DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
        return !grab.isNull() && a == grab;
    }, 20000)) << "the map keeps changing";
    const int pw = r.ViewportWidth(), ph = r.ViewportHeight();
    ASSERT_EQ(grab.width(), pw);

    TExportPanel* panel = w.ExportPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->sEdit3->text().toStdString(), "1980");
    EXPECT_EQ(panel->sEdit4->text().toStdString(), "1050");
    EXPECT_TRUE(panel->sSpeedButton10->isHidden());
    EXPECT_EQ(panel->stampCheck->text().toStdString(), "Stamp source on image");
    EXPECT_FALSE(panel->stampCheck->isChecked());
    EXPECT_EQ(panel->recordLoopButton->text().toStdString(), "Record loop");
    EXPECT_TRUE(panel->recordLoopButton->isEnabled());
    // Typing a width gives the height of the panel's proportions.
    panel->sEdit3->clear();
    QTest::keyClicks(panel->sEdit3, "1000");
    const QWidget* dp = w.DrawPanelWidget();
    EXPECT_EQ(panel->sEdit4->text().toInt(), int(std::lround(1000.0 * dp->height() / dp->width())));

    const std::string dir = test::ScratchDir("app_export_image");
    panel->sCheckBox1->setChecked(true);
    panel->sCheckBox3->setChecked(true);
    // A custom size that is not a pair of integers saves nothing.
    panel->sEdit3->setText("12a");
    EXPECT_FALSE(panel->SaveMapImage(dir + "none.png", nullptr, true));
    EXPECT_FALSE(FileExists(dir + "none.png"));

    panel->sEdit3->setText(QString::number(3 * pw));
    panel->sEdit4->setText(QString::number(3 * ph));
    const std::string shot = std::string(NIMBREL_TEST_TMP) + "/export_3x_panel.png";
    std::string error;
    // The progress shows on the notice over the map, which is hidden again at the end.
    const std::string statusBefore = w.StatusText(kStatusPanel);
    std::vector<std::string> notices;
    w.DrawPanelActions()->noticeObserver = [&notices](const std::string& text) { notices.push_back(text); };
    ASSERT_TRUE(panel->SaveMapImage(shot, &error, true)) << error;
    w.DrawPanelActions()->noticeObserver = nullptr;
    ASSERT_GE(notices.size(), 4u);
    EXPECT_EQ(notices.front(), "Rendering image (0%)...");
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Rendering image (100%)..."), notices.end());
    EXPECT_EQ(notices[notices.size() - 2], "Saving to file...");
    EXPECT_EQ(notices.back(), "") << "hidden when done";
    EXPECT_EQ(w.StatusText(kStatusPanel), statusBefore) << "no note: the flat map has a world file";
    EXPECT_TRUE(FileExists(ChangeFileExt(shot, ".pgw")));
    QImage big = QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(big.width(), 3 * pw);
    ASSERT_EQ(big.height(), 3 * ph);
    QImage small = DownscaleBy3(big);
    int64_t close = 0;
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) close += ChannelDiff(small.pixel(x, y), grab.pixel(x, y)) <= 8;
    const double share = double(close) / (double(pw) * ph);
    EXPECT_GE(share, 0.99) << "downscaled export against the window's frame";
    small.save(QString(NIMBREL_TEST_TMP) + "/export_3x_downscaled.png");
    grab.save(QString(NIMBREL_TEST_TMP) + "/export_window_grab.png");

    // The stamp names the model, the product and where the data came from.
    QImageReader reader(QString::fromStdString(shot));
    EXPECT_FALSE(reader.text("Nimbrel.Model").isEmpty());
    EXPECT_NE(reader.text("Nimbrel.Product").toStdString().find("TEMPERATURE"), std::string::npos)
        << reader.text("Nimbrel.Product").toStdString();
    EXPECT_NE(reader.text("Source").toStdString().find("127.0.0.1"), std::string::npos)
        << reader.text("Source").toStdString();
    EXPECT_EQ(reader.text("Software").toStdString(), ProgramVersionText());

    // The window draws as before.
    EXPECT_EQ(r.ViewportWidth(), pw);
    EXPECT_EQ(r.ViewportHeight(), ph);
    QImage again = w.DrawingWindow()->GrabFrame().convertToFormat(QImage::Format_RGB32);
    again.save(QString(NIMBREL_TEST_TMP) + "/export_window_after.png");
    EXPECT_EQ(again, grab);

    // "Record loop": one pass of the three hours, each for the loop's frame time, at the custom
    // size (larger than the panel), with a stamp line per hour.
    ASSERT_EQ(Animation().FrameCount(), 3);
    panel->sEdit3->setText(QString::number(2 * pw));
    panel->sEdit4->setText(QString::number(2 * ph));
    const std::string loop = test::ScratchDir("app_export_loop") + "loop.mp4";
    ASSERT_TRUE(panel->RecordLoopTo(loop, &error, true)) << error;
    test::Decoded d = test::Decode(loop);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.codec, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(d.width, (2 * pw) & ~1);
    EXPECT_EQ(d.height, (2 * ph) & ~1);
    EXPECT_NEAR(double(d.centre.size()), 3 * Animation().FrameTime() * 30 / 1000.0, 1);
    for (const char* hour : {"F000", "F003", "F006"}) EXPECT_NE(d.comment.find(hour), std::string::npos) << d.comment;
    EXPECT_EQ(r.ViewportWidth(), pw) << "the panel's view is back";
    // The export page as the user sees it.
    w.ShowRibbonPage(RibbonPage::Export);
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(panel->isVisible());
    w.grab().save(QString(NIMBREL_TEST_TMP) + "/export_page.png");
}

// The batch command (its own process, on the same data folder and servers.dat) against the
// export page's picture of the same view at the panel's size: one hour of the same three-hour
// loop, equal within 1 per channel.
TEST_F(ExportPanelGui, BatchFrameEqualsTheExportOfTheSameView) {
    const std::string tool = test::BinDir() + "nimbrel-render";
    if (!FileExists(tool)) GTEST_SKIP() << "nimbrel-render not built in " << test::BinDir();
    const test::ModelRunSet& runs = test::ModelRuns();
    ASSERT_TRUE(runs.ok) << runs.error;
    test::LoopbackServer srv(runs.root);
    ASSERT_TRUE(srv.Start()) << srv.Error();
    ASSERT_NO_FATAL_FAILURE(OpenWithGfsTemperature(srv, runs.gfs, 1));
    TFrmMap& w = *window_;
    Renderer& r = MainRenderer();
    // The command draws no map lines.
    r.GeoLinesEnabled = false;
    const int pw = r.ViewportWidth(), ph = r.ViewportHeight();
    TExportPanel* panel = w.ExportPanel();
    ASSERT_NE(panel, nullptr);
    panel->sCheckBox1->setChecked(true);
    panel->sCheckBox3->setChecked(false);
    panel->sEdit3->setText(QString::number(pw));
    panel->sEdit4->setText(QString::number(ph));
    const std::string dir = test::ScratchDir("app_export_batch");
    std::string error;
    ASSERT_TRUE(panel->SaveMapImage(dir + "gui.png", &error, true)) << error;

    // The same servers and settings for the command.
    ASSERT_TRUE(SaveRemoteHostsFile(RemoteHosts, DefaultRemoteHostsPath()));
    ASSERT_TRUE(SaveSettings());
    const TCameraFloatPoint cam = r.MapCamera;
    auto num = [](double v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v);
        return std::string(b);
    };
    char bg[8];
    std::snprintf(bg, sizeof bg, "%06X", unsigned(r.options.backgroundColor & 0xFFFFFFu));
    TRunResult rr;
    TRunOptions ro;
    ro.timeoutMs = 120000;
    const std::string text = RunCaptureOutput(
        {tool, "--model", runs.gfs.model, "--run", runs.gfs.runString + runs.gfs.runHour, "--product",
         "2 m above ground temperature", "--hours", "0-6/3", "--out", dir + "batch_%03d.png", "--width",
         std::to_string(pw), "--height", std::to_string(ph), "--lon", num(cam.X), "--lat", num(cam.Y), "--zpos",
         num(cam.ZPos), "--background", bg},
        dir, &rr, ro);
    ASSERT_TRUE(rr.Ok() && rr.exitCode == 0) << text;
    const QImage gui = QImage(QString::fromStdString(dir + "gui.png")).convertToFormat(QImage::Format_RGB32);
    const QImage batch = QImage(QString::fromStdString(dir + "batch_003.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(batch.size(), gui.size());
    int64_t off = 0;
    int worst = 0;
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const int d = ChannelDiff(batch.pixel(x, y), gui.pixel(x, y));
            off += d > 1;
            worst = std::max(worst, d);
        }
    batch.save(QString(NIMBREL_TEST_TMP) + "/export_batch_frame.png");
    gui.save(QString(NIMBREL_TEST_TMP) + "/export_batch_gui.png");
    EXPECT_EQ(off, 0) << "pixels more than 1 apart (worst " << worst << ")";
    EXPECT_EQ(QImageReader(QString::fromStdString(dir + "batch_003.png")).text("Nimbrel.ForecastHour").toStdString(), "F003");
}

// Recording the map on a fake clock: each drawn frame is read back into the video, which
// decodes as MPEG-4 at the panel's (even) size with 30 frames a second of recording time.
TEST_F(ExportPanelGui, RecordsDrawnFramesIntoAnMp4) {
    int64_t now = 5000000;
    MainRenderer().clock = [&now] { return now; };
    window_ = test::OpenMainWindow();
    TFrmMap& w = *window_;
    w.DrawingWindow()->GrabFrame();
    Renderer& r = MainRenderer();
    const int vw = r.ViewportWidth(), vh = r.ViewportHeight();
    ASSERT_GT(vw, 16);
    ASSERT_GT(vh, 16);
    // Odd dimensions are recorded one pixel smaller (the encoder needs even sizes).
    const int ew = vw & ~1, eh = vh & ~1;
    TExportPanel* panel = w.ExportPanel();
    const std::string path = test::ScratchDir("app_export_video") + "map.mp4";
    std::string error;
    ASSERT_TRUE(panel->StartCapture(path, &error, true)) << error;
    EXPECT_EQ(panel->sSpeedButton2->text().toStdString(), "End capture");
    EXPECT_FALSE(panel->sSpeedButton10->isHidden());
    EXPECT_TRUE(panel->captureOptions->isHidden());
    EXPECT_EQ(panel->Capture()->Width(), ew);
    EXPECT_EQ(panel->Capture()->Height(), eh);
    for (int k = 0; k < 4; ++k) {
        w.DrawingWindow()->GrabFrame();  // a drawn frame goes into the video
        now += 250;
    }
    panel->TogglePause();
    EXPECT_EQ(panel->sSpeedButton10->text().toStdString(), "Resume");
    now += 5000;  // paused: not in the video
    w.DrawingWindow()->GrabFrame();
    panel->TogglePause();
    EXPECT_EQ(panel->Capture()->RecordingTime(now), 1000);
    ASSERT_TRUE(panel->EndCapture(&error, true)) << error;
    EXPECT_EQ(panel->sSpeedButton2->text().toStdString(), "Begin video capture");
    EXPECT_TRUE(panel->sSpeedButton10->isHidden());
    MainRenderer().clock = RenderClock;

    AVFormatContext* fc = nullptr;
    ASSERT_GE(avformat_open_input(&fc, path.c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(fc, nullptr);
    int si = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(si, 0);
    EXPECT_EQ(fc->streams[si]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(fc->streams[si]->codecpar->width, ew);
    EXPECT_EQ(fc->streams[si]->codecpar->height, eh);
    int packets = 0;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        packets += pkt->stream_index == si;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_NEAR(packets, 30, 1) << "1 s of recording";
    EXPECT_NEAR(fc->duration / double(AV_TIME_BASE), 1.0, 0.05);
    avformat_close_input(&fc);
}

// "Set output size...": the drawing panel gets the asked size.
TEST_F(ExportPanelGui, SetOutputSizeSizesTheDrawingPanel) {
    window_ = test::OpenMainWindow();
    TFrmMap& w = *window_;
    SetDrawPanelSize(w, 640, 400);
    ASSERT_TRUE(WaitFor([&] { return w.DrawPanelWidget()->size() == QSize(640, 400); }, 3000))
        << w.DrawPanelWidget()->width() << "x" << w.DrawPanelWidget()->height();
    w.ExportPanel()->UpdateVideoSize();
    EXPECT_EQ(w.ExportPanel()->sLabelFX6->text().toStdString(), "640x400");
}

}  // namespace
