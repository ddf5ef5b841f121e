/*
 * Shows one shared progress window for on-demand resource downloads, driving a
 * THTTPResourceDownload worker and installing each file as the worker completes it. Get makes the
 * window on first use and then keeps returning it; the destructor clears that pointer, so Existing
 * returns null afterwards. DownloadURL hands the request to the worker and shows the window, and a
 * 200 ms timer copies the worker's counters into the bar. The worker's run-end event closes the
 * window unless the run failed, in which case the window stays open with a stopped bar.
 */
#include "app/downloader_dialog.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace nimbrel {

namespace {
// Set by Get and cleared by the destructor.
TFrmDownloader* gDownloader = nullptr;
}

std::function<void(const std::string&)> TFrmDownloader::messageHook;
std::function<void(const std::string&)> TFrmDownloader::openDocumentHook;

TFrmDownloader* TFrmDownloader::Existing() { return gDownloader; }

TFrmDownloader* TFrmDownloader::Get(QWidget* owner) {
    if (!gDownloader) gDownloader = new TFrmDownloader(owner);
    return gDownloader;
}

TFrmDownloader::TFrmDownloader(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      worker_(std::make_unique<THTTPResourceDownload>()) {
    setWindowTitle("Downloading resource");
    auto* l = new QVBoxLayout(this);
    sLabelFX1 = new QLabel("Currently downloading...", this);
    dlBar = new QProgressBar(this);
    // A 0..0 range shows a busy bar until the timer learns a total size.
    dlBar->setRange(0, 0);
    sButton1 = new QPushButton("Cancel download(s) and exit", this);
    l->addWidget(sLabelFX1);
    l->addWidget(dlBar);
    l->addWidget(sButton1);
    setFixedSize(420, 120);
    barUpdate = new QTimer(this);
    barUpdate->setInterval(200);
    connect(barUpdate, &QTimer::timeout, this, [this] {
        const int64_t max = worker_->MaxVal();
        const int64_t now = worker_->WCount();
        // The bar counts KiB so that files past 2 GiB still fit its range.
        dlBar->setRange(0, max > 0 ? int(max / 1024) : 0);
        // With max at 0 or below, the range stays 0..0 (busy). Example: 3 GiB gives 3145728 KiB,
        // which fits an int. The count is clamped to max so the bar never overruns.
        if (max > 0) dlBar->setValue(int(std::min(now, max) / 1024));
    });
    connect(sButton1, &QPushButton::clicked, this, [this] {
        // Stops a transfer at once; with none going the window simply closes.
        worker_->Cancel();
        // While a transfer runs, closing is left to the run-end event.
        if (!worker_->Running()) close();
    });
    worker_->SetEvents({
        [this](const std::string& label) { sLabelFX1->setText(QString::fromStdString(label)); },
        [this](const TResourceRequest& r) { ProcessDownloadedFile(r); },
        [this](const std::string& msg) { Message(msg); },
        [this](THTTPResourceDownload::TRunEnd end) {
            if (end != THTTPResourceDownload::TRunEnd::Failed) {
                close();
                return;
            }
            // The window stays with the error: the bar stops instead of running on.
            barUpdate->stop();
            // A 0..1 range with value 0 leaves an empty, idle bar instead of a busy one.
            dlBar->setRange(0, 1);
            dlBar->setValue(0);
        },
    });
}

TFrmDownloader::~TFrmDownloader() {
    worker_->Shutdown();
    if (gDownloader == this) gDownloader = nullptr;
}

void TFrmDownloader::Message(const std::string& text) {
    if (messageHook) messageHook(text);
    else QMessageBox::warning(this, "Downloading resource", QString::fromStdString(text));
}

void TFrmDownloader::DownloadURL(const std::string& url, const std::string& path, const std::string& caption) {
    worker_->DownloadURL(url, path, caption);
    if (!isVisible()) show();
    barUpdate->start();  // also after a failed run that left the window open
}

TInstallResult TFrmDownloader::ProcessDownloadedFile(const TResourceRequest& r) {
    TInstallResult res = nimbrel::ProcessDownloadedFile(r.url, r.path);
    // Other outcomes go back to the caller unreported.
    if (res.outcome == TInstallOutcome::UnzipFailed) Message(kUnzipErrorText);
    if (res.outcome == TInstallOutcome::OpenDocument) {
        if (openDocumentHook) openDocumentHook(r.path);
        else QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(r.path)));
    }
    return res;
}

void TFrmDownloader::closeEvent(QCloseEvent* e) {
    // Stops polling while hidden; DownloadURL restarts the timer.
    barUpdate->stop();
    QWidget::closeEvent(e);
}

}  // namespace nimbrel
