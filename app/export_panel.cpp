/*
 * Implements the export page and the window sizing it relies on: still images rendered to files, a
 * live video capture fed from the renderer's drawn frames, and a one-pass loop recording. A live
 * capture runs through StartCapture, which installs the renderer hooks once and starts the encoder
 * and a 15 ms tick. Each drawn frame then passes through the captureFrame hook into TVideoCapture
 * until EndCapture stops it and gives the window back its size. Image saving and loop recording
 * run inside the drawing window's context through RunWithContext and report progress on the map's
 * status notice. The file-writing entry points take an optional error string and a quiet flag, so
 * they can run without message boxes.
 */
#include "app/export_panel.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QPointer>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/map.h"
#include "grib/grib.h"
#include "render/draw_window.h"
#include "render/hook_chain.h"
#include "render/image_export.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "render/render.h"
#include "settings/settings.h"
#include "workflow/animation.h"
#include "workflow/loop_recording.h"
#include "workflow/video_capture.h"

namespace nimbrel {

namespace {

// A whole number of 1 to 5 digits; false otherwise.
bool EditInteger(const QLineEdit* e, int* v) {
    bool ok = false;
    int n = e->text().trimmed().toInt(&ok);
    // Zero and negative values are refused as well as non-numbers. *v is written only on success,
    // so on failure the caller's value is left alone.
    if (!ok || n <= 0) return false;
    *v = n;
    return true;
}

// Tool tip of the disabled "Capture options..." button.
const char* const kNoOptionsTip =
    "The video options are on the \"Video\" tab of the settings window.";

}  // namespace

// Lays the image group and the video group out side by side, with a stretch after them so they
// stay at the left. It then wires the buttons and the capture tick and fills the "Video size:"
// label.
TExportPanel::TExportPanel(TFrmMap* map, QWidget* parent) : QWidget(parent), map_(map) {
    setObjectName("ExportPanel");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);

    // Image group.
    auto* image = new QGridLayout;
    captureButton = new QPushButton("  Capture map to image (Ctrl+S)", this);
    captureButton->setObjectName("captureButton");
    image->addWidget(captureButton, 0, 0, 1, 4);
    sCheckBox1 = new QCheckBox("Use custom image dimensions:", this);
    sCheckBox1->setChecked(false);
    image->addWidget(sCheckBox1, 1, 0, 1, 4);
    // Default custom dimensions. They are used only while sCheckBox1 is checked.
    sEdit3 = new QLineEdit("1980", this);
    sEdit4 = new QLineEdit("1050", this);
    for (QLineEdit* e : {sEdit3, sEdit4}) {
        // Five characters matches the 1-to-5-digit range EditInteger accepts.
        e->setMaxLength(5);
        e->setFixedWidth(56);
    }
    image->addWidget(sEdit3, 2, 0);
    image->addWidget(new QLabel("x", this), 2, 1);
    image->addWidget(sEdit4, 2, 2);
    sCheckBox3 = new QCheckBox("Make geo file (2D only)", this);
    image->addWidget(sCheckBox3, 3, 0, 1, 4);
    stampCheck = new QCheckBox("Stamp source on image", this);
    stampCheck->setObjectName("stampCheck");
    stampCheck->setToolTip("Draws the model, run, hour and source of the data in one line at the "
                           "bottom-left of saved images (the file's metadata always holds them).");
    image->addWidget(stampCheck, 4, 0, 1, 4);
    row->addLayout(image);

    // Video group.
    auto* video = new QGridLayout;
    sSpeedButton2 = new QPushButton("Begin video capture", this);
    video->addWidget(sSpeedButton2, 0, 0, 1, 2);
    sSpeedButton10 = new QPushButton("Pause", this);
    // Hidden until ShowRecordingButtons(true) shows it for a running capture.
    sSpeedButton10->setVisible(false);
    video->addWidget(sSpeedButton10, 1, 0, 1, 2);
    captureOptions = new QPushButton("Capture options...", this);
    captureOptions->setEnabled(false);
    captureOptions->setToolTip(kNoOptionsTip);
    video->addWidget(captureOptions, 2, 0, 1, 2);
    recordLoopButton = new QPushButton("Record loop", this);
    recordLoopButton->setObjectName("recordLoopButton");
    recordLoopButton->setToolTip("Records one pass of the loaded loop into an MP4 or AVI file, each "
                                 "frame shown for the loop's frame time (custom dimensions when chosen).");
    video->addWidget(recordLoopButton, 4, 0, 1, 2);
    video->addWidget(new QLabel("Video size:", this), 3, 0);
    sLabelFX6 = new QLabel(this);
    video->addWidget(sLabelFX6, 3, 1);
    setSizeButton = new QPushButton("Set \r\nsize...", this);
    // Spans the four rows of the video group in a third column.
    video->addWidget(setSizeButton, 0, 2, 4, 1);
    row->addLayout(video);
    row->addStretch(1);

    connect(captureButton, &QPushButton::clicked, this, [this] { CaptureMapToImage(); });
    // The height follows the width in the panel's proportions, selected for typing over.
    connect(sEdit3, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        int w = text.toInt(&ok);
        QWidget* panel = map_->DrawPanelWidget();
        // Guards against a zero-width panel, which would divide by zero. textEdited fires only on
        // user typing, so setting the text from code does not cause a recalculation.
        if (!ok || !panel || panel->width() <= 0) return;
        // Example: with an 800×600 panel, typing 1000 gives 1000 × 600 / 800 = 750.
        sEdit4->setText(QString::number(std::lround(double(w) * panel->height() / panel->width())));
        sEdit4->selectAll();
    });
    connect(setSizeButton, &QPushButton::clicked, this, [this] {
        ShowSetOutputSizeDialog(*map_);
        // The label is refreshed after the dialog so it shows the panel's new size.
        UpdateVideoSize();
    });
    connect(sSpeedButton2, &QPushButton::clicked, this, [this] { BeginOrEndCapture(); });
    connect(sSpeedButton10, &QPushButton::clicked, this, [this] { TogglePause(); });
    connect(recordLoopButton, &QPushButton::clicked, this, [this] { RecordLoopToFile(); });
    captureTick_ = new QTimer(this);
    // Started in StartCapture and stopped in EndCapture. While a capture records and the timer
    // runs, TVideoCapture gets the renderer's clock every 15 ms.
    captureTick_->setInterval(15);
    connect(captureTick_, &QTimer::timeout, this, [this] {
        if (capture_ && capture_->Recording()) capture_->Tick(MainRenderer().clock());
    });
    UpdateVideoSize();
}

// Quiet, so a capture still running at shutdown is finished without message boxes. With no capture
// running it returns at once.
TExportPanel::~TExportPanel() { EndCapture(nullptr, true); }

bool TExportPanel::CaptureRunning() const { return capture_ && capture_->Recording(); }

void TExportPanel::InstallCaptureHooks() {
    // The hooks stay chained in the renderer for good, so they are added only once however many
    // captures follow.
    if (hooksInstalled_) return;
    hooksInstalled_ = true;
    // The hooks may outlive the panel. The QPointer turns them into no-ops once it is destroyed.
    QPointer<TExportPanel> self(this);
    Renderer& r = MainRenderer();
    // Each drawn frame is read back from the renderer (never grabbed from the screen) and
    // handed to the capture, which queues it for the encoder thread.
    Chain(r.hooks.captureFrame, [self] {
        if (!self || !self->capture_ || !self->capture_->Recording() || self->capture_->Paused()) return;
        Renderer& rr = MainRenderer();
        const int w = self->capture_->Width(), h = self->capture_->Height();
        const int vw = rr.ViewportWidth();
        std::vector<uint32_t> px = ReadBackBuffer(rr);
        // The frame is skipped when the read-back holds fewer than h rows of the viewport's width,
        // or when the viewport is narrower than the capture.
        if (int(px.size()) < vw * h || vw < w) return;
        std::vector<uint32_t> frame(size_t(w) * h);
        // Copies the first w pixels of each of the first h rows, using the viewport width as the
        // stride. Example: a 1281-wide viewport captured at 1280 copies row y from offset y × 1281
        // and drops the last pixel.
        for (int y = 0; y < h; ++y)
            std::copy_n(px.begin() + size_t(y) * vw, w, frame.begin() + size_t(y) * w);
        self->capture_->FrameDrawn(std::move(frame), rr.clock());
    });
    // Wraps whichever hook was set before. A capture counts as running if this panel records or
    // the earlier hook reports one.
    auto prev = r.hooks.videoCaptureRunning;
    r.hooks.videoCaptureRunning = [self, prev] {
        return (self && self->CaptureRunning()) || (prev && prev());
    };
}

void TExportPanel::ShowRecordingButtons(bool recording) {
    sSpeedButton2->setText(recording ? "End capture" : "Begin video capture");
    // Reset so that a capture ended while paused starts the next one labelled "Pause".
    sSpeedButton10->setText("Pause");
    sSpeedButton10->setVisible(recording);
    captureOptions->setVisible(!recording);
}

void TExportPanel::BeginOrEndCapture() {
    if (CaptureRunning()) {
        EndCapture();
        return;
    }
    const std::string path = AskVideoPath();
    if (!path.empty()) StartCapture(path);
}

QSize TExportPanel::ScreenPixels() const {
    // Uses the screen of the panel's native window when it has one, otherwise the primary screen.
    QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {};
    const qreal dpr = screen->devicePixelRatio();
    // Logical size times the device pixel ratio, truncated. Example: 1920×1080 at 1.5 gives
    // 2880×1620.
    return QSize(int(screen->size().width() * dpr), int(screen->size().height() * dpr));
}

std::string TExportPanel::AskVideoPath() {
    QString path = QFileDialog::getSaveFileName(this, "Name output video file", QString(), "MP4 (*.mp4);;AVI (*.avi)");
    if (path.isEmpty()) return {};
    // A name without a suffix always gets ".mp4", whichever filter was picked.
    if (QFileInfo(path).suffix().isEmpty()) path += ".mp4";
    return path.toStdString();
}

bool TExportPanel::Refuse(const char* title, const std::string& why, std::string* error, bool quiet) {
    if (error) *error = why;
    if (!quiet) QMessageBox::warning(this, title, QString::fromStdString(why));
    // Always false, so callers can write "return fail(...)".
    return false;
}

bool TExportPanel::StartCapture(const std::string& path, std::string* error, bool quiet) {
    Renderer& r = MainRenderer();
    DrawWindow* win = map_->DrawingWindow();
    auto fail = [&](const std::string& why) { return Refuse("Video capture", why, error, quiet); };
    if (!win || !r.Initialised()) return fail("The map is not ready to be drawn.");
    int w = r.ViewportWidth(), h = r.ViewportHeight();
    // Frames are read back from the window's back buffer: a panel larger than the screen may
    // lose the part the screen does not show.
    const QSize screen = ScreenPixels();
    // The clipping question is asked only when not quiet. A quiet start keeps an oversized
    // viewport as it is.
    if (!quiet && screen.isValid() && (w > screen.width() || h > screen.height()) &&
        QMessageBox::question(this, "Video Output Size",
                              "Warning: one or more of the video dimensions exceeds screen size, which may cut off "
                              "part of the output video. Clip the oversize dimensions to screen size?") == QMessageBox::Yes) {
        w = std::min(w, screen.width());
        h = std::min(h, screen.height());
        // Resizes the window to the clipped size. The original size is saved below so EndCapture
        // can put it back.
        SetDrawPanelSize(*map_, w, h);
    }
    if ((w & 1) || (h & 1)) {
        // Clearing bit 0 rounds down to even. Example: 1281×721 becomes 1280×720.
        const int ew = w & ~1, eh = h & ~1;
        const QString q = QString("Warning: Current video size has one or more odd dimensions, which may cause "
                                  "problems for some video players attempting to play the exported file. "
                                  "Correct size to %1x%2?").arg(ew).arg(eh);
        // Declining, or running quiet, leaves the panel odd-sized while the encoder still gets the
        // even size.
        if (!quiet && QMessageBox::question(this, "Video Output Size", q) == QMessageBox::Yes)
            SetDrawPanelSize(*map_, ew, eh);
        // The encoder needs even sizes: without the correction the last column or row is left out.
        w = ew;
        h = eh;
    }
    // Saved here, after any resize above.
    savedWindowSize_ = map_->size();
    // Installed before Start, so the first frame drawn after Start reaches the capture.
    InstallCaptureHooks();
    // One TVideoCapture is kept and reused for every later capture.
    if (!capture_) capture_ = std::make_unique<TVideoCapture>();
    const TImageStamp stamp = StampOfDrawnLayers();
    std::string why;
    // The stamp is passed only when the drawn layers have one.
    if (!capture_->Start(path, w, h, Settings.CaptureQuality, stamp.Empty() ? nullptr : &stamp, r.clock(), &why))
        return fail(why);
    // Kept so that EndCapture can open the finished file.
    capturePath_ = path;
    ShowRecordingButtons(true);
    captureTick_->start();
    // Requests a redraw so the first frame of the video is drawn at once.
    r.RequestRedraw();  // the first frame of the video
    return true;
}

void TExportPanel::TogglePause() {
    if (!CaptureRunning()) return;
    // Pause and resume are both timed with the renderer's clock, the same clock Tick and
    // FrameDrawn receive.
    const int64_t now = MainRenderer().clock();
    if (capture_->Paused()) {
        capture_->Resume(now);
        sSpeedButton10->setText("Pause");
        // The captureFrame hook ignores frames while paused, so a redraw right after resuming
        // supplies a frame at once.
        MainRenderer().RequestRedraw();
    } else {
        capture_->Pause(now);
        sSpeedButton10->setText("Resume");
    }
}

bool TExportPanel::EndCapture(std::string* error, bool quiet) {
    // True with nothing to end, so the destructor can call it unconditionally.
    if (!CaptureRunning()) return true;
    captureTick_->stop();
    sSpeedButton2->setText("Saving video file...");
    // repaint paints synchronously, so the "Saving video file..." text shows while Stop runs
    // instead of after it.
    sSpeedButton2->repaint();
    std::string why;
    const bool ok = capture_->Stop(MainRenderer().clock(), &why);
    ShowRecordingButtons(false);
    // Undoes any resize StartCapture made for clipping or odd dimensions.
    if (savedWindowSize_.isValid() && map_->size() != savedWindowSize_) map_->resize(savedWindowSize_);
    MainRenderer().FitViewportToPanel();
    MainRenderer().RequestRedraw();
    if (!ok) {
        if (error) *error = why;
        if (!quiet) QMessageBox::warning(this, "Video capture", QString::fromStdString(why));
        return false;
    }
    // Opens the video with the system's default application, only when the setting is on and the
    // call is not quiet.
    if (Settings.WatchAfterCapture && !quiet)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(capturePath_)));
    return true;
}

void TExportPanel::RecordLoopToFile() {
    const std::string path = AskVideoPath();
    if (!path.empty()) RecordLoopTo(path);
}

bool TExportPanel::RecordLoopTo(const std::string& path, std::string* error, bool quiet) {
    Renderer& r = MainRenderer();
    DrawWindow* win = map_->DrawingWindow();
    auto fail = [&](const std::string& why) { return Refuse("Record loop", why, error, quiet); };
    // A loop recording and a live capture cannot run at the same time.
    if (CaptureRunning()) return fail("A video capture is already running.");
    if (!win || !r.Initialised()) return fail("The map is not ready to be drawn.");
    if (CountActiveFrames(CurrentLayer, true) == 0) return fail("There is no loop to record.");
    int w = r.ViewportWidth(), h = r.ViewportHeight();
    // EditInteger may already have replaced w when the height then fails, but that path returns
    // without using it.
    if (sCheckBox1->isChecked() && (!EditInteger(sEdit3, &w) || !EditInteger(sEdit4, &h)))
        return fail("The custom dimensions are not whole numbers.");
    TLoopRecording rec;
    rec.path = path;
    // Example: 1281×721 is recorded as 1280×720.
    rec.width = w & ~1;  // the encoder needs even sizes
    rec.height = h & ~1;
    rec.quality = Settings.CaptureQuality;
    // Each recorded frame lasts the animation's current frame time.
    rec.frameMs = Animation().FrameTime();
    rec.picture.drawLogo = [&r](int, int) { DrawLogo(r); };
    rec.picture.stampOnImage = stampCheck->isChecked();
    rec.progress = [&r, win](const std::string& caption) {
        if (r.hooks.reloadStatus) r.hooks.reloadStatus(caption);
        // The window's context is made current again after the status update, before recording
        // goes on.
        win->makeCurrent();
    };
    // Noted before recording. Whatever state RecordLoop leaves the animation in, a loop that was
    // playing is set playing again.
    const bool playing = !Animation().Paused();
    std::string why;
    bool ok = false;
    win->RunWithContext([&] { ok = RecordLoop(r, Animation(), rec, &why); });
    if (playing) Animation().Play();
    // Redraws in both outcomes, so the map shows its own state again.
    r.RequestRedraw();
    if (!ok) return fail(why);
    if (Settings.WatchAfterCapture && !quiet)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    return true;
}

void TExportPanel::UpdateVideoSize() {
    QWidget* panel = map_->DrawPanelWidget();
    // For example "1280x720". Without a drawing panel the label keeps its old text.
    if (panel) sLabelFX6->setText(QString("%1x%2").arg(panel->width()).arg(panel->height()));
}

void TExportPanel::CaptureMapToImage() {
    QString selected;
    QString path = QFileDialog::getSaveFileName(
        this, "Capture map to image...", QString(),
        "Portable network graphics (*.png);;JPEG Image File (*.jpg);;JPEG Image File (*.jpeg);;"
        "Bitmaps (*.bmp);;Targa (*.tga);;DirectDraw surface (*.dds);;High dynamic range (*.hdr)",
        &selected);
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) {
        // The default extension, or the one the chosen filter names.
        int star = selected.indexOf("*.");
        // Takes the extension from the chosen filter. Example: "JPEG Image File (*.jpg)" gives
        // star pointing at "*", and mid from the "." up to ")" gives ".jpg". With no "*." in the
        // filter, ".png" is used.
        path += star >= 0 ? selected.mid(star + 1, selected.indexOf(')', star) - star - 1) : ".png";
    }
    SaveMapImage(path.toStdString());
}

bool TExportPanel::SaveMapImage(const std::string& path, std::string* error, bool quiet) {
    DrawWindow* win = map_->DrawingWindow();
    Renderer& r = MainRenderer();
    int width = r.ViewportWidth(), height = r.ViewportHeight();
    if (sCheckBox1->isChecked() && (!EditInteger(sEdit3, &width) || !EditInteger(sEdit4, &height)))
        return false;  // a custom size that is not a pair of integers saves nothing
    TImageExportOptions o;
    o.worldFile = sCheckBox3->isChecked();
    const QSize screen = ScreenPixels();
    // An invalid screen size gives -1 for both values.
    o.screenWidth = screen.width();
    o.screenHeight = screen.height();
    const TImageStamp stamp = StampOfDrawnLayers();
    // o.stamp points at a local, so it is valid only for the RenderImageToFile call below.
    if (!stamp.Empty()) o.stamp = &stamp;
    o.stampOnImage = stampCheck->isChecked();
    // The logo at its corner of the whole image, as the map shows it at the panel's.
    o.drawLogo = [&r](int, int) { DrawLogo(r); };
    // Progress on the notice over the map, painted at once ("" hides it); no event processing
    // while the renderer's state is the export's (a paint of the map in between would draw with
    // it).
    o.progress = [&r, win](const std::string& caption) {
        if (r.hooks.reloadStatus) r.hooks.reloadStatus(caption);
        if (win) win->makeCurrent();
    };
    TImageExportResult res;
    // Preset, so that when the render is skipped because the window or renderer is not ready, this
    // is the reason reported.
    res.error = "The map is not ready to be drawn.";
    if (win && r.Initialised())
        win->RunWithContext([&] { res = RenderImageToFile(r, path, width, height, o); });
    // The status text is shown whether or not the save succeeded.
    if (!res.status.empty()) map_->SetStatusText(kStatusPanel, res.status);
    if (!res.ok) {
        if (error) *error = res.error;
        // An empty error fails without a message box.
        if (!quiet && !res.error.empty()) QMessageBox::warning(this, "Capture map to image", QString::fromStdString(res.error));
        return false;
    }
    r.RequestRedraw();
    return true;
}

void SetDrawPanelSize(TFrmMap& map, int width, int height) {
    // Returning before showNormal means a fully cancelled dialog does not un-maximize the window.
    if (width <= 0 && height <= 0) return;  // both answers cancelled or not numbers: nothing changes
    if (map.isMaximized() || map.isFullScreen()) map.showNormal();
    QWidget* panel = map.DrawPanelWidget();
    if (!panel) return;
    // A single value ≤ 0 keeps the panel's current size on that axis. Example: (1280, -1) on an
    // 800×600 panel asks for 1280×600.
    map.SizeToDrawPanel(width > 0 ? width : panel->width(), height > 0 ? height : panel->height());
}

void ShowSetOutputSizeDialog(TFrmMap& map) {
    bool ok = false;
    auto ask = [&](const char* label, const char* title, const char* def) {
        QString t = QInputDialog::getText(&map, title, label, QLineEdit::Normal, def, &ok);
        bool isInt = false;
        int v = t.trimmed().toInt(&isInt);
        // A cancel, a non-number or a value ≤ 0 gives -1, which SetDrawPanelSize treats as "leave
        // as is". ok is shared, and each call overwrites it.
        return ok && isInt && v > 0 ? v : -1;
    };
    // In the GDI whole-window mode the answers size the main window itself. Otherwise they size
    // only the drawing panel.
    if (Settings.CaptureDXMode || !Settings.GDIWholeWindowCapture) {
        int w = ask("Graphics output Width in pixels:", "Set Output Width", "1280");
        int h = ask("Graphics output Height in pixels:", "Set Output Height", "720");
        SetDrawPanelSize(map, w, h);
    } else {
        int w = ask("Screen Width in pixels:", "Set Screen Width", "1280");
        int h = ask("Screen Height in pixels:", "Set Screen Height", "720");
        if (map.isMaximized() || map.isFullScreen()) map.showNormal();
        QSize s = map.size();
        if (w > 0) s.setWidth(w);
        // Each axis given a positive value replaces that axis of the window's current size.
        if (h > 0) s.setHeight(h);
        map.resize(s);
    }
}

}  // namespace nimbrel
