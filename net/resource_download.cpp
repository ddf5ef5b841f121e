/*
 * Runs queued "url|path|caption" requests on one worker thread. DownloadURL appends under mu_ and
 * starts Execute when no run is going, Execute walks the queue by index, and Fetch downloads each
 * entry through a CurlSession into a .part file. Results reach the UI thread as posted Events
 * callbacks. mu_ guards the queue, the events, thread_ and control_, while the atomics are read
 * from other threads. Cancel sets close_ and aborts the shared TransferControl.
 */
#include "net/resource_download.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/strings.h"
#include "net/transfer.h"

namespace nimbrel {

// Parts past the third are ignored. A queue entry cleared after its fetch has no '|' and fails
// here, which is how Execute skips it.
bool ParseResourceRequest(const std::string& text, TResourceRequest& out) {
    if (text.find('|') == std::string::npos) return false;
    auto parts = Explode("|", text);
    if (parts.size() < 3) return false;
    out = {parts[0], parts[1], parts[2]};
    return true;
}

THTTPResourceDownload::THTTPResourceDownload() : control_(std::make_unique<TransferControl>()) { Ui(); }

THTTPResourceDownload::~THTTPResourceDownload() { Shutdown(); }

void THTTPResourceDownload::SetEvents(Events e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_ = std::move(e);
}

std::vector<std::string> THTTPResourceDownload::Requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return cRequests_;
}

void THTTPResourceDownload::DownloadURL(const std::string& url, const std::string& path, const std::string& caption) {
    std::lock_guard<std::mutex> lk(mu_);
    cRequests_.push_back(url + "|" + path + "|" + caption);
    if (running_) return;  // decided under the queue's lock: the worker sees the new entry
    if (thread_.joinable()) thread_.join();
    close_ = false;
    // A fresh TransferControl is needed because a cancelled one stays aborted; it is replaced only
    // while no worker holds its pointer.
    control_ = std::make_unique<TransferControl>();
    running_ = true;
    thread_ = std::thread([this] { Execute(); });
}

// close_ is set before the abort so that the worker, seeing its transfer fail, ends the run as
// Cancelled instead of reporting an error.
void THTTPResourceDownload::Cancel() {
    close_ = true;
    std::lock_guard<std::mutex> lk(mu_);
    if (control_) control_->Abort();
}

void THTTPResourceDownload::Shutdown() {
    Cancel();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(mu_);
        t = std::move(thread_);
    }
    // Joined outside mu_, since Execute takes mu_ before it returns.
    if (t.joinable()) t.join();
}

bool THTTPResourceDownload::Fetch(const TResourceRequest& r, std::string* why) {
    TransferRequest get;
    get.url = r.url;
    get.readTimeoutMs = readTimeoutMs_;
    get.anyRedirectHost = true;
    get.control = control_.get();
    // The announced length first (HEAD); the bar's maximum.
    CurlSession session;
    TransferRequest head = get;
    head.probeOnly = true;
    TransferResult hr = session.Transfer(head, -1);
    if (close_) return false;
    if (!hr.TransportOk()) {
        *why = hr.error;
        return false;
    }
    if (!StartsWithNoCase(r.url, "ftp") && (hr.status < 200 || hr.status > 299)) {
        *why = "HTTP status " + std::to_string(hr.status);
        return false;
    }
    maxVal_ = hr.contentLength;

    const std::string part = r.path + ".part";
    // Removing a leftover .part lets the open below create a new file rather than truncate one
    // that another name may share.
    ForceDirectories(ExtractFileDir(r.path));
    ::unlink(part.c_str());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = "cannot create " + part;
        return false;
    }
    // wCount_ spans the whole run: with 1000 bytes counted before this file, 200 received here
    // give 1200.
    const int64_t before = wCount_;
    get.onProgress = [this, before](int64_t received, int64_t) { wCount_ = before + received; };
    TransferResult gr = session.Transfer(get, fd);
    const bool closed = ::close(fd) == 0;
    std::string fail;
    // The rename comes last, so the final name appears only for a complete file. A length of -1
    // (unknown) skips its comparison.
    if (!gr.TransportOk()) fail = gr.error.empty() ? "transfer failed" : gr.error;
    else if (!StartsWithNoCase(r.url, "ftp") && (gr.status < 200 || gr.status > 299))
        fail = "HTTP status " + std::to_string(gr.status);
    else if (gr.contentLength >= 0 && gr.bytes != gr.contentLength)
        fail = "received " + std::to_string(gr.bytes) + " of " + std::to_string(gr.contentLength) + " bytes";
    else if (hr.contentLength >= 0 && gr.bytes != hr.contentLength)
        fail = "received " + std::to_string(gr.bytes) + " of " + std::to_string(hr.contentLength) + " bytes";
    else if (!closed)
        fail = "cannot write " + part;
    else if (::rename(part.c_str(), r.path.c_str()) != 0)
        fail = "cannot rename to " + r.path;
    if (!fail.empty()) {
        ::unlink(part.c_str());
        *why = fail;
        return false;
    }
    return true;
}

void THTTPResourceDownload::Execute() {
    wCount_ = 0;
    maxVal_ = -1;
    Events ev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ev = events_;
    }
    auto post = [](std::function<void()> fn) { Ui().Post(std::move(fn)); };
    bool failed = false;
    for (size_t i = 0;; ++i) {
        if (close_) break;
        std::string text;
        {
            std::lock_guard<std::mutex> lk(mu_);
            bool anyLeft = false;
            for (const auto& q : cRequests_)
                if (!Trim(q).empty()) anyLeft = true;
            // Example: a DownloadURL during entry 0's fetch appends entry 1, so i = 1 is still
            // below the size and that entry is fetched next.
            if (!anyLeft || i >= cRequests_.size()) {
                // The end is decided under the queue's lock (a later DownloadURL starts a new
                // run); the last reports are queued before that.
                if (ev.onRunEnded) post([f = ev.onRunEnded] { f(TRunEnd::Finished); });
                running_ = false;
                return;
            }
            text = cRequests_[i];
        }
        TResourceRequest r;
        if (!ParseResourceRequest(text, r)) continue;
        if (ev.onCaption) post([f = ev.onCaption, c = r.caption] { f("Currently downloading " + c + "..."); });
        std::string why;
        if (Fetch(r, &why)) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                // Clearing instead of erasing keeps every index stable for this loop and for
                // Requests().
                if (i < cRequests_.size()) cRequests_[i].clear();
            }
            if (ev.onCompleted) post([f = ev.onCompleted, r] { f(r); });
            continue;
        }
        // Any other failure stops the run, and the failed entry stays queued for the next run.
        if (close_) break;
        failed = true;
        if (ev.onError)
            post([f = ev.onError, msg = "Error downloading " + r.caption + ". Error: " + why] { f(msg); });
        break;
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (ev.onRunEnded) {
        const TRunEnd end = failed ? TRunEnd::Failed : TRunEnd::Cancelled;
        post([f = ev.onRunEnded, end] { f(end); });
    }
    running_ = false;
}

}  // namespace nimbrel
