#pragma once
// On-demand resources (detailed map layers, the product manual): a queue of requests fetched
// one after the other by one worker thread, with a byte count a progress bar can poll and a
// cancel that stops the transfer at once.
//
// A request is "url|local path|caption". A resource is fetched into path + ".part" and renamed
// to its final name only after a complete 2xx answer of the announced length; the final name
// therefore always means a whole file. A fetched request's entry becomes empty; a failed one
// stays in the queue and the next run (started by the next DownloadURL) fetches it again.
// Everything the worker reports reaches the UI thread through Ui().Post; it never waits there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

class TransferControl;

struct TResourceRequest {
    std::string url;
    std::string path;
    std::string caption;
};
// "url|path|caption" split; false when it has fewer than three parts.
bool ParseResourceRequest(const std::string& text, TResourceRequest& out);

class THTTPResourceDownload {
public:
    enum class TRunEnd { Finished, Cancelled, Failed };
    // Run on the UI thread, in the order the worker reached them.
    struct Events {
        std::function<void(const std::string& label)> onCaption;       // "Currently downloading X..."
        std::function<void(const TResourceRequest&)> onCompleted;      // a resource is in place
        std::function<void(const std::string& message)> onError;       // "Error downloading X. Error: …"
        std::function<void(TRunEnd)> onRunEnded;                       // the run is over (after the others)
    };

    THTTPResourceDownload();
    ~THTTPResourceDownload();  // cancels and joins
    THTTPResourceDownload(const THTTPResourceDownload&) = delete;
    THTTPResourceDownload& operator=(const THTTPResourceDownload&) = delete;

    void SetEvents(Events e);
    // Time-out without a byte (4000 ms as shipped).
    void SetReadTimeoutMs(int ms) { readTimeoutMs_ = ms; }

    // Queues a request; starts a run unless one is going (a running one picks it up).
    void DownloadURL(const std::string& url, const std::string& path, const std::string& caption);
    // Stops the run: the current transfer ends at once, its partial file is removed.
    void Cancel();
    // Cancels and waits for the worker to end.
    void Shutdown();

    bool Running() const { return running_.load(); }
    int64_t MaxVal() const { return maxVal_.load(); }  // length of the current file (-1 unknown)
    int64_t WCount() const { return wCount_.load(); }  // bytes received in this run
    std::vector<std::string> Requests() const;        // the queue; fetched entries are empty

private:
    void Execute();
    bool Fetch(const TResourceRequest& r, std::string* why);

    mutable std::mutex mu_;
    std::vector<std::string> cRequests_;
    Events events_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> close_{false};
    std::atomic<int64_t> maxVal_{-1}, wCount_{0};
    std::atomic<int> readTimeoutMs_{4000};
    std::unique_ptr<TransferControl> control_;
};

}  // namespace nimbrel
