#pragma once
// "Downloading resource": the progress of the on-demand resource downloads, with
// "Cancel download(s) and exit". Each resource is installed as soon as it is complete.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "geo/resource_install.h"
#include "net/resource_download.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace nimbrel {

class TFrmDownloader : public QWidget {
    Q_OBJECT
public:
    explicit TFrmDownloader(QWidget* parent = nullptr);
    ~TFrmDownloader() override;

    // The one window (made at first use).
    static TFrmDownloader* Get(QWidget* owner = nullptr);
    static TFrmDownloader* Existing();
    // Messages (default: a message box) and documents (default: the desktop's handler).
    static std::function<void(const std::string&)> messageHook;
    static std::function<void(const std::string& path)> openDocumentHook;

    // Queues a request, starts the worker unless one runs, shows the window.
    void DownloadURL(const std::string& url, const std::string& path, const std::string& caption);
    // Installs one completed resource.
    TInstallResult ProcessDownloadedFile(const TResourceRequest& r);
    THTTPResourceDownload& Worker() { return *worker_; }

    QLabel* sLabelFX1 = nullptr;
    QProgressBar* dlBar = nullptr;
    QPushButton* sButton1 = nullptr;
    QTimer* barUpdate = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void Message(const std::string& text);
    std::unique_ptr<THTTPResourceDownload> worker_;
};

}  // namespace nimbrel
