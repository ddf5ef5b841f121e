// Download requests, the queue workers, run listings, the prefetch and the reset.
#include "net/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "net/content_check.h"
#include "net/engine_impl.h"
#include "net/rangemerge.h"
#include "net/sources.h"
#include "net/transfer.h"

namespace nimbrel {

namespace fs = std::filesystem;

// Milliseconds of the steady clock: used for activity stamps and the listing reuse age, never as
// wall time.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Truncates an existing file; -1 on failure, which callers treat as "cannot create".
int OpenForWrite(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// On failure the source is removed, so no temporary file is left behind; the target keeps its old
// content.
bool RenameOver(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    ::unlink(from.c_str());
    return false;
}

// A bare file name has no directory part and creates nothing.
void CreateDirOf(const std::string& path) {
    std::string dir = ExtractFileDir(path);
    if (!dir.empty()) ForceDirectories(dir);
}

// Rewrites an FTP name list as sorted CR LF lines; false when it holds no name.
bool NormalizeNameList(int fd) {
    // Reads from offset 0, since the transfer left the position at the end of the file.
    std::string text;
    char buf[8192];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (auto& l : SplitLines(text)) {
        std::string t = Trim(l);
        if (!t.empty()) lines.push_back(t);
    }
    // Sorted, so the listing does not depend on the order the server sent the names in.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\r\n";
    // The file is emptied before the rewrite; with no names it stays empty and the result is
    // false, so callers discard it.
    if (::ftruncate(fd, 0) != 0) return false;
    ::lseek(fd, 0, SEEK_SET);
    // A short write counts as a failure.
    return !out.empty() && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// Case-insensitive scheme test; FTP URLs are false here, so they skip the rate budget and the HTTP
// status and range checks.
bool IsHttpUrl(const std::string& url) { return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://"); }

}  // namespace

// The bounds are thrown away: only whether ParseByteRange accepts the text matters.
bool IsRangeText(const std::string& text) {
    int64_t a = 0, b = 0;
    return ParseByteRange(text, a, b);
}

// ---------------------------------------------------------------- engine basics

DownloadEngine::DownloadEngine(NetConfig cfg) : d_(std::make_unique<Impl>()) {
    EnsureCurlInitialized();
    // The budget callback reads the current configuration on every call, so SetConfig changes the
    // budgets of later requests.
    d_->limiter = std::make_unique<RateLimiter>(cfg.budgetClock);
    d_->cfg = std::make_shared<const NetConfig>(std::move(cfg));
    d_->limiter->SetBudgets([this](const std::string& host) {
        auto c = d_->Cfg();
        HostBudget b;
        b.windowMs = c->rateWindowMs;
        // At least one parallel transfer per host even when the configuration gives 0 or less.
        b.maxConcurrent = std::max(1, c->maxRequestsPerHost);
        // The NOMADS server gets its own request count per window; every other host gets the other
        // count.
        b.requestsPerWindow = host == LowerCase(c->nomadsServer) ? c->nomadsRequestsPerWindow : c->otherRequestsPerWindow;
        return b;
    });
}

std::vector<int64_t> DownloadEngine::RequestTimes(const std::string& host) const {
    // The host is lowered before the lookup, so "NOMADS.x" and "nomads.x" share one history.
    return d_->limiter->History(LowerCase(host));
}

int DownloadEngine::MostParallel(const std::string& host) const { return d_->slots.MostInUse(LowerCase(host)); }

// Non-HTTP URLs never wait. The wait gives up when the transfer is aborted or the engine is
// stopping, and false then tells the caller not to transfer; only back-off waits are shown as
// status.
bool DownloadEngine::WaitForBudget(const std::string& URL, TransferControl* control) {
    if (!IsHttpUrl(URL)) return true;
    return d_->limiter->Acquire(
        UrlHost(URL), [&] { return (control && control->Aborted()) || d_->stopping.load(std::memory_order_acquire); },
        [&](int64_t waitMs, bool backoff) {
            if (backoff) SetStatus(RateLimitStatus(waitMs));
        });
}

// Shutdown stops and joins every thread before the Impl they use is destroyed.
DownloadEngine::~DownloadEngine() { Shutdown(); }

void DownloadEngine::SetConfig(const NetConfig& cfg) {
    std::lock_guard<std::mutex> lk(d_->cfgMu);
    // Readers that already took the old shared pointer keep a valid snapshot; only later Cfg()
    // calls see the new one.
    d_->cfg = std::make_shared<const NetConfig>(cfg);
}

NetConfig DownloadEngine::Config() const { return *d_->Cfg(); }

void DownloadEngine::SetLoaderHooks(LoaderHooks hooks) {
    std::lock_guard<std::mutex> lk(d_->hooksMu);
    d_->hooks = std::move(hooks);
}

void DownloadEngine::SetStatus(const std::string& s) {
    std::lock_guard<std::mutex> lk(d_->statusMu);
    d_->status = s;
}

std::string DownloadEngine::DownloadStatus() const {
    std::lock_guard<std::mutex> lk(d_->statusMu);
    return d_->status;
}

// HTTP progress wins over FTP progress, and the status text is shown only when both counters are
// idle (-1). Example: hc = 50, hm = 200 gives "Downloading (25%)".
std::string DownloadEngine::DownloaderText() const {
    auto percent = [](int64_t count, int64_t max) {
        return std::to_string(max > 0 ? static_cast<int>(count * 100 / max) : 0);
    };
    int64_t hm = HTTPWorkMax(), hc = HTTPWorkCount(), fm = FTPWorkMax(), fc = FTPWorkCount();
    if (hm > 0 && hc >= 0) return "   Downloader: Downloading (" + percent(hc, hm) + "%)...";
    if (fm > 0 && fc >= 0) return "   Downloader: Downloading (" + percent(fc, fm) + "%)...";
    return "   Downloader: " + DownloadStatus();
}

std::string DownloadEngine::ListingFile() const {
    std::lock_guard<std::mutex> lk(d_->listingMu);
    return d_->listingFile;
}

std::string DownloadEngine::DownloadFolder() const {
    auto cfg = d_->Cfg();
    return IncludeTrailingSlash(cfg->downloadDir.empty() ? DownloadDir() : cfg->downloadDir);
}

std::string DownloadEngine::FtpToHttp(const std::string& url) const {
    auto cfg = d_->Cfg();
    const std::string nomads = cfg->nomadsScheme + "://" + cfg->nomadsServer + "/";
    std::string u = ReplaceAll(url, "ftp://" + cfg->ftpServer + "/", nomads);
    u = ReplaceAll(u, "ftp://", "http://");
    return ReplaceAll(u, "http://" + cfg->ftpServer + "/", nomads);
}

std::string DownloadEngine::HttpToFtp(const std::string& url) const {
    auto cfg = d_->Cfg();
    // rfind(…, 0) is a prefix test; URLs outside the NOMADS root come back unchanged.
    if (url.rfind(cfg->NOMADSRoot(), 0) == 0) return cfg->FTPRoot() + url.substr(cfg->NOMADSRoot().size());
    return url;
}

// Names are 0 … 99999; handedOut remembers every name given in this session, so two requests never
// share a file even before either is created.
std::string DownloadEngine::RandomDatName(const std::string& dir) {
    std::lock_guard<std::mutex> lk(d_->randMu);
    std::uniform_int_distribution<int> dist(0, 99999);
    for (int tries = 0; tries < 1000; ++tries) {
        std::string name = dir + std::to_string(dist(d_->rng)) + ".dat";
        if (d_->handedOut.insert(name).second) return name;
    }
    // All short names used in this session: fall back to a unique name.
    return UniqueTempName(dir + "request") + ".dat";
}

// Nothing happens without a callback. When MarkLoaderItemReady takes the ticket, the loader queue
// item that was made with this callback takes over and nothing is posted here; otherwise the
// callback is posted to the UI thread.
void DownloadEngine::Complete(int64_t ticket, const THTTPMethod& fn, const std::string& url) {
    if (!fn) return;
    if (MarkLoaderItemReady(ticket)) return;
    NetLog("Synch HTTP Proc: " + url);
    Ui().Post(fn);
}

// ---------------------------------------------------------------- requests

void DownloadEngine::RequestDownload(const std::string& URL, const std::string& RangesIn, std::string* OutFiles,
                                     THTTPMethod DoneProc, bool mProc, bool idx, const std::string& CFPath) {
    auto cfg = d_->Cfg();
    std::string Ranges = RangesIn;
    NetLog(URL + " " + Ranges + " Idx:" + (idx ? "-1" : "0") + " CFPath:" + CFPath);
    // Managed URLs are those under the data tree, the HRRR mirror path or a mirror, or any request
    // with an explicit cache path; only these get cache names and cache checks.
    const bool managed = URL.find(cfg->DataTree()) != std::string::npos ||
                         URL.find(cfg->HRRRMirrorPath()) != std::string::npos || cfg->IsMirrorURL(URL) ||
                         !CFPath.empty();
    if (!managed) {
        // Unmanaged requests go to a fresh random .dat name in the download folder and are fetched
        // every time.
        std::string base = RandomDatName(DownloadFolder());
        if (OutFiles) *OutFiles = base;
        QueueHTTPDownload(URL, Ranges, base, -1, false, mProc, std::move(DoneProc));
        return;
    }
    std::string base = CFPath.empty() ? LocalPathForURL(URL) : CFPath;
    // A non-inventory request without ranges means the whole file, cached as base + ".full" and
    // checked as a GRIB file; an inventory without ranges is cached as base itself.
    if (Trim(Ranges).empty() && !idx) Ranges = ".full";
    // Example: "0-99|100-199" gives the files base + "0-99" and base + "100-199".
    TExplodeArray elems = Explode("|", Ranges);
    // base is empty when LocalPathForURL refuses the URL.
    bool valid = !base.empty();
    for (auto& e : elems)
        if (!(e.empty() || e == ".full" || IsRangeText(e))) valid = false;
    if (!valid) {
        // A name that would leave the cache or a range text that is no range: nothing is
        // fetched and the caller finds its files missing.
        NetLog("Rejected request: " + URL + " " + Ranges);
        if (OutFiles) OutFiles->clear();
        // The callback still runs, so the caller goes on and finds no files.
        if (DoneProc) Ui().Post(DoneProc);
        return;
    }
    if (OutFiles) OutFiles->clear();
    bool allPresent = true;
    for (auto& e : elems) {
        std::string f = base + e;
        // Every path is appended with a trailing '|', which is taken off after the loop.
        if (OutFiles) *OutFiles += f + "|";
        // An empty or damaged cached file (a whole GRIB file or an inventory that does not
        // pass its check) is deleted and fetched again.
        std::string why;
        // Every element is checked even after one fails, so all damaged files are deleted in one
        // pass.
        if (!CachedFileUsable(f, DownloadKindOf(f, idx), &why)) {
            // "not cached" is the ordinary case and is not logged.
            if (why != "not cached") NetLog("Cached file dropped: " + f + " (" + why + ")");
            allPresent = false;
        }
    }
    if (OutFiles && !OutFiles->empty() && OutFiles->back() == '|') {
        OutFiles->pop_back();
        NetLog("outFile: " + *OutFiles);
    } else {
        NetLog("outFile not written");
    }
    std::string url = URL;
    // A missing inventory on an FTP URL is fetched over HTTP.
    if (!allPresent && idx && url.find("ftp://") != std::string::npos) url = FtpToHttp(url);
    if (allPresent) {
        // A cached inventory runs the callback at once on the calling thread.
        if (idx) {
            NetLog("idx");
            if (DoneProc) DoneProc();
        } else {
            NetLog("lqueue");
            // Cached data still goes through the loader queue, marked ready at once, so its
            // callback keeps its place behind the items that are pending.
            MarkLoaderItemReady(AddLoaderQueueItem(std::move(DoneProc), OutFiles));
            StartProductLoader();
        }
        return;
    }
    CreateDirOf(base);
    // Non-FTP URLs use the HTTP queue; FTP URLs use it too when HTTP is forced or overridden, and
    // otherwise use the ranged FTP queue. Each gets a loader ticket first.
    if (url.find("ftp://") == std::string::npos) {
        int64_t t = AddLoaderQueueItem(DoneProc, OutFiles);
        QueueHTTPDownload(url, Ranges, base, t, idx, mProc, std::move(DoneProc));
    } else if (cfg->forceHTTP || HTTPOverride()) {
        int64_t t = AddLoaderQueueItem(DoneProc, OutFiles);
        QueueHTTPDownload(FtpToHttp(url), Ranges, base, t, idx, mProc, std::move(DoneProc));
    } else {
        int64_t t = AddLoaderQueueItem(DoneProc, OutFiles);
        QueueFTPRangeDownload(url, Ranges, base, t, mProc, std::move(DoneProc));
    }
}

namespace {
// Appends one item per range element (adjacent repeats skipped); DoneProc, and with
// lastOnlyTicket the ticket and mProc, go on the last element only.
void AppendItems(TransferQueue& q, const std::string& URL, const std::string& Ranges, const std::string& PathPrefix,
                 int64_t ticket, bool idx, bool mProc, const THTTPMethod& DoneProc, bool lastOnlyTicket) {
    // Example: "a|a|b" appends the second "a" and "b": an element followed by the same one is
    // skipped, and only adjacent repeats are caught.
    TExplodeArray elems = Explode("|", Ranges);
    for (size_t i = 0; i < elems.size(); ++i) {
        const bool last = i + 1 == elems.size();
        if (!last && elems[i + 1] == elems[i]) continue;
        THTTPQueueItem it;
        // With lastOnlyTicket the earlier items carry ticket -1 and no mProc, so only the last one
        // completes the loader item.
        it.plRecIdx = (lastOnlyTicket && !last) ? -1 : ticket;
        it.URL = URL;
        it.idx = idx;
        it.mProc = (lastOnlyTicket && !last) ? false : mProc;
        // ".full" is sent as an empty range (the whole file), while fPath keeps the ".full" name.
        it.Range = elems[i] == ".full" ? "" : elems[i];
        it.fPath = PathPrefix + elems[i];
        if (last) it.DoneProc = DoneProc;
        // Status 1 marks an item as pending.
        it.status = 1;
        q.items.push_back(std::move(it));
    }
    // Waiting workers compare wakeups with the value they last saw, so new work is noticed even
    // when a notify comes before they wait.
    ++q.wakeups;
}

// The same element rule as in RequestDownload: empty, ".full" or a byte range.
bool ValidRanges(const std::string& Ranges) {
    for (auto& e : Explode("|", Ranges))
        if (!(e.empty() || e == ".full" || IsRangeText(e))) return false;
    return true;
}
}  // namespace

void DownloadEngine::QueueHTTPDownload(const std::string& URL, const std::string& Ranges,
                                       const std::string& PathPrefix, int64_t plRecIdx, bool idx, bool mProc,
                                       THTTPMethod DoneProc) {
    NetLog("HTTPDownload call: " + URL + " " + std::to_string(plRecIdx));
    // Nothing is queued, and DoneProc does not run.
    if (!ValidRanges(Ranges) || PathPrefix.empty()) {
        NetLog("Rejected ranges: " + Ranges);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(d_->http.mu);
        bool dup = false;
        // A pending item with the same URL and the same range text makes the request a duplicate,
        // and nothing is appended.
        for (auto& it : d_->http.items)
            if (it.status == 1 && it.URL == URL && it.Range == Ranges) dup = true;
        if (!dup) AppendItems(d_->http, URL, Ranges, PathPrefix, plRecIdx, idx, mProc, DoneProc, false);
    }
    // Notified after the lock is released, so woken workers do not block on the mutex at once.
    d_->http.cv.notify_all();
    CreateDirOf(PathPrefix);
    StartProductLoader();
    EnsureHttpWorker();
}

void DownloadEngine::QueueFTPDownload(const std::string& URL, const std::string& Range, const std::string& Path,
                                      bool mProc, THTTPMethod DoneProc) {
    // Serves listings and single files: no loader ticket, and DoneProc is posted when the item is
    // done.
    if (Path.empty()) return;
    {
        std::lock_guard<std::mutex> lk(d_->ftpFile.mu);
        bool dup = false;
        for (auto& it : d_->ftpFile.items)
            if (it.status == 1 && it.URL == URL && it.Range == Range) dup = true;
        if (!dup) {
            THTTPQueueItem it;
            it.URL = URL;
            it.mProc = mProc;
            it.Range = Range;
            it.fPath = Path;
            it.DoneProc = std::move(DoneProc);
            it.status = 1;
            d_->ftpFile.items.push_back(std::move(it));
            // wakeups grows only when an item was really appended.
            ++d_->ftpFile.wakeups;
        }
    }
    d_->ftpFile.cv.notify_all();
    CreateDirOf(Path);
    EnsureFtpFileWorker();
}

void DownloadEngine::QueueFTPRangeDownload(const std::string& URL, const std::string& Ranges,
                                           const std::string& PathPrefix, int64_t plRecIdx, bool mProc,
                                           THTTPMethod DoneProc) {
    if (!ValidRanges(Ranges) || PathPrefix.empty()) {
        NetLog("Rejected ranges: " + Ranges);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(d_->ftpRange.mu);
        // Nothing is appended when every range is already on its way. (A request for other
        // ranges of a pending file is queued: skipping it would lose its completion.)
        bool dup = true;
        for (const auto& e : Explode("|", Ranges)) {
            // ".full" is mapped to the empty range stored in the items, so the comparison matches
            // what AppendItems stores.
            const std::string r = e == ".full" ? "" : e;
            bool pending = false;
            for (auto& it : d_->ftpRange.items)
                if (it.status == 1 && it.URL == URL && it.Range == r) pending = true;
            if (!pending) dup = false;
        }
        if (!dup) AppendItems(d_->ftpRange, URL, Ranges, PathPrefix, plRecIdx, false, mProc, DoneProc, true);
    }
    d_->ftpRange.cv.notify_all();
    CreateDirOf(PathPrefix);
    StartProductLoader();
    EnsureRangedWorker();
}

// ---------------------------------------------------------------- worker creation

namespace {
// Starts a queue worker unless one runs; false when no thread could be made.
bool StartQueueWorker(BackgroundWorker& w, const std::function<void(TransferControl*)>& body) {
    // A running worker is left alone. alive is set before the thread starts, so a second call
    // cannot start another one.
    if (w.alive.load(std::memory_order_acquire)) return true;
    // A worker that ended on its own leaves a joinable thread object; assigning a new thread to it
    // would call std::terminate.
    if (w.thread.joinable()) w.thread.join();  // ended on its own
    // A fresh control for each start, so an abort of the previous worker does not carry over.
    w.control = std::make_unique<TransferControl>();
    w.run.store(true, std::memory_order_release);
    w.alive.store(true, std::memory_order_release);
    TransferControl* c = w.control.get();
    try {
        w.thread = std::thread(body, c);
    } catch (...) {
        // alive is reset so that a later call tries again.
        w.alive.store(false, std::memory_order_release);
        return false;
    }
    return true;
}
}  // namespace

void DownloadEngine::EnsureHttpWorker() {
    // workersMu orders the start against StopAll, which refuses new threads while stopping is set.
    std::lock_guard<std::mutex> lk(d_->workersMu);
    if (d_->stopping.load(std::memory_order_acquire)) return;
    if (!StartQueueWorker(d_->httpWorker, [this](TransferControl* c) { HttpWorkerLoop(c); }))
        SetStatus("Unable to establish internet connection.");
}

void DownloadEngine::EnsureFtpFileWorker() {
    std::lock_guard<std::mutex> lk(d_->workersMu);
    if (d_->stopping.load(std::memory_order_acquire)) return;
    if (!StartQueueWorker(d_->ftpFileWorker, [this](TransferControl* c) { FtpFileWorkerLoop(c); }))
        SetStatus("Unable to establish internet connection.");
}

void DownloadEngine::EnsureRangedWorker() {
    std::lock_guard<std::mutex> lk(d_->workersMu);
    if (d_->stopping.load(std::memory_order_acquire)) return;
    auto& cur = d_->rangedCurrent;
    if (cur && cur->alive.load(std::memory_order_acquire)) return;
    if (cur && cur->thread.joinable()) cur->thread.join();
    // Slot numbers start at 1; the number goes into the temporary file name ".TEMPn".
    if (d_->rangedSlotCount == 0) d_->rangedSlotCount = 1;
    cur = std::make_unique<RangedSlot>();
    cur->number = d_->rangedSlotCount;
    {
        std::lock_guard<std::mutex> q(d_->ftpRange.mu);
        // The slot remembers the queue generation, and RangedWorkerLoop stops as soon as the
        // queue's generation differs from it.
        cur->gen = d_->ftpRange.gen;
    }
    cur->alive.store(true, std::memory_order_release);
    RangedSlot* s = cur.get();
    try {
        cur->thread = std::thread([this, s] { RangedWorkerLoop(s); });
    } catch (...) {
        cur->alive.store(false, std::memory_order_release);
        SetStatus("Unable to establish internet connection.");
    }
}

int DownloadEngine::RangedGeneration() const {
    std::lock_guard<std::mutex> lk(d_->workersMu);
    // The number that a new ranged slot takes, read under the same lock that EnsureRangedWorker
    // uses.
    return d_->rangedSlotCount;
}

// ---------------------------------------------------------------- HTTP worker

namespace {
// The loop of a queue worker: waits for work, then serves every pending item in order.
template <class PollMs, class Serve>
void ServeQueue(TransferQueue& q, BackgroundWorker& w, PollMs pollMs, Serve serve) {
    // One curl session is reused for all items this worker serves.
    CurlSession session;
    uint64_t seen = 0;
    while (w.run.load(std::memory_order_acquire)) {
        q.WaitForWork(w.run, seen, pollMs());
        THTTPQueueItem item;
        uint64_t gen = 0;
        // NextPending looks from index i on and yields the item with the generation it was read
        // under; the loop stops early when run is cleared.
        for (size_t i = 0; w.run.load(std::memory_order_acquire) && q.NextPending(i, item, gen); ++i)
            serve(session, item, i, gen);
    }
    // Cleared on exit, so the next Ensure call starts a new worker.
    w.alive.store(false, std::memory_order_release);
}
}  // namespace

void DownloadEngine::HttpWorkerLoop(TransferControl* control) {
    // The HTTP queue is served by a pool: each thread takes the next request (all pending
    // ranges of one file), so transfers to a host run side by side, each within the host's
    // budget and its limit of parallel transfers.
    auto cfg = d_->Cfg();
    // n threads in all: n − 1 pool threads plus this one; for example 4 parallel requests per host
    // give 3 pool threads.
    const int n = std::max(1, cfg->maxRequestsPerHost);
    std::vector<std::unique_ptr<TransferControl>> controls;
    std::vector<std::thread> pool;
    {
        std::lock_guard<std::mutex> lk(d_->poolMu);
        for (int k = 1; k < n; ++k) {
            controls.push_back(std::make_unique<TransferControl>());
            // Registered so that StopAll can abort the pool threads, whose controls it does not
            // own.
            d_->poolControls.push_back(controls.back().get());
        }
    }
    // An abort that came before the pool started is passed on to it.
    if (control->Aborted())
        for (auto& c : controls) c->Abort();
    for (auto& c : controls) {
        try {
            pool.emplace_back([this, p = c.get()] { HttpPoolLoop(p); });
        } catch (...) {
            break;  // fewer threads: still served
        }
    }
    HttpPoolLoop(control);
    // When this thread's loop ends the others are aborted and woken from their waits, then joined.
    for (auto& c : controls) c->Abort();
    d_->http.cv.notify_all();
    for (auto& t : pool) t.join();
    {
        std::lock_guard<std::mutex> lk(d_->poolMu);
        d_->poolControls.clear();
    }
    // Cleared only after every pool thread is joined, so EnsureHttpWorker cannot start a second
    // pool over this one.
    d_->httpWorker.alive.store(false, std::memory_order_release);
}

void DownloadEngine::HttpPoolLoop(TransferControl* control) {
    auto& q = d_->http;
    auto& w = d_->httpWorker;
    CurlSession session;
    uint64_t seen = 0;
    auto running = [&] { return w.run.load(std::memory_order_acquire) && !control->Aborted(); };
    while (running()) {
        std::vector<std::pair<size_t, THTTPQueueItem>> group;
        uint64_t gen = 0;
        {
            std::unique_lock<std::mutex> lk(q.mu);
            // ClaimGroup takes the next group under the queue lock. With none, the thread waits up
            // to pollMs, or until new work (wakeups changed) or a stop, and then tries again.
            group = q.ClaimGroup(gen);
            if (group.empty()) {
                q.cv.wait_for(lk, std::chrono::milliseconds(d_->Cfg()->pollMs),
                              [&] { return !running() || q.wakeups != seen; });
                seen = q.wakeups;
                continue;
            }
        }
        // The transfer runs without the queue lock.
        ServeHttpGroup(session, control, group, gen);
    }
}

void DownloadEngine::ServeHttpGroup(CurlSession& session, TransferControl* control,
                                    const std::vector<std::pair<size_t, THTTPQueueItem>>& group, uint64_t gen) {
    auto cfg = d_->Cfg();
    const std::string host = UrlHost(group.front().second.URL);
    // Enter limits the transfers to one host to its maxConcurrent; it gives up on abort, and then
    // no transfer is made for the group.
    const int most = d_->limiter->BudgetOf(host).maxConcurrent;
    std::vector<HttpOutcome> outcome(group.size());
    if (d_->slots.Enter(host, most, [&] { return control->Aborted(); })) {
        std::vector<std::string> ranges;
        // Ranges are merged only for HTTP groups of more than one item, with a gap of 0 or more (a
        // negative gap turns merging off), and only when every item is a byte range and no
        // inventory.
        bool mergeable = group.size() > 1 && cfg->rangeMergeGap >= 0 && IsHttpUrl(group.front().second.URL);
        for (auto& [i, item] : group) {
            ranges.push_back(item.Range);
            if (item.idx || !IsRangeText(item.Range)) mergeable = false;
        }
        std::vector<MergedRange> parts;
        if (mergeable) {
            parts = MergeRanges(ranges, cfg->rangeMergeGap);
        } else {
            // Without merging each item is a part of its own; the 0/−1 bounds are unused because
            // single pieces are sent with their own Range.
            for (size_t k = 0; k < group.size(); ++k) parts.push_back(MergedRange{0, -1, {k}});
        }
        for (const MergedRange& m : parts) {
            if (control->Aborted()) break;
            if (m.pieces.size() == 1) {
                outcome[m.pieces[0]] = TransferHttpItem(session, control, group[m.pieces[0]].second);
                continue;
            }
            // One request for several neighbouring ranges, cut back into their own files.
            THTTPQueueItem merged = group[m.pieces[0]].second;
            merged.Range = m.Text();
            // The merged answer is stored beside the first piece and cut into every piece's path;
            // it is deleted after the split whether the split worked or not.
            merged.fPath = group[m.pieces[0]].second.fPath + ".merged";
            NetLog("Merged ranges " + merged.Range + " for " + std::to_string(m.pieces.size()) + " pieces");
            HttpOutcome o = TransferHttpItem(session, control, merged);
            if (o.ok) {
                std::vector<std::string> paths;
                for (auto& g : group) paths.push_back(g.second.fPath);
                std::string why;
                if (!SplitMergedFile(merged.fPath, m, ranges, paths, &why)) {
                    NetLog("Split of " + merged.fPath + " failed: " + why);
                    o.ok = false;
                }
                ::unlink(merged.fPath.c_str());
            }
            // All pieces of a merged request share its outcome.
            for (size_t k : m.pieces) outcome[k] = o;
        }
        // Leave is called only when Enter succeeded.
        d_->slots.Leave(host);
    }
    for (size_t k = 0; k < group.size(); ++k) {
        const auto& [i, item] = group[k];
        // MarkDone fails when a reset has emptied the queue since the claim; such items and
        // aborted ones get no completion.
        if (!d_->http.MarkDone(i, gen) || control->Aborted()) continue;  // emptied by a reset meanwhile
        // Items without mProc complete whenever a temporary file could be made, even after a
        // failed transfer; mProc items always complete. The callback has to check the files
        // itself.
        if (outcome[k].created && !item.mProc) Complete(item.plRecIdx, item.DoneProc, item.URL);
        if (item.mProc) Complete(item.plRecIdx, item.DoneProc, item.URL);
    }
}

DownloadEngine::HttpOutcome DownloadEngine::TransferHttpItem(CurlSession& session, TransferControl* control,
                                                            const THTTPQueueItem& item) {
    auto cfg = d_->Cfg();
    // Data goes to a unique temporary name and takes the cache name only by the rename after all
    // checks, so a partial file never appears under it.
    std::string temp = UniqueTempName(item.fPath);
    int fd = OpenForWrite(temp);
    const bool created = fd >= 0;
    bool ok = false;
    if (created) {
        SetStatus("HTTP download in progress...");
        NetLog("HTTP GET " + item.URL + (item.Range.empty() ? "" : " bytes=" + item.Range));
        TransferResult r;
        std::string contentWhy;
        int refusals = 0;
        // At most two real attempts; throttle answers undo their count below.
        for (int attempt = 0; attempt < 2 && !control->Aborted(); ++attempt) {
            contentWhy.clear();
            // The second attempt starts from an empty file.
            if (attempt == 1 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) break;
            TransferRequest req;
            req.redirectHosts = cfg->SourceHosts();
            req.url = item.URL;
            req.range = item.Range;
            req.connectTimeoutMs = cfg->connectTimeoutMs;
            req.maxBytes = cfg->maxFileBytes;
            // The first attempt uses the shorter first-attempt timeout, the retry the normal HTTP
            // timeout.
            req.readTimeoutMs = attempt == 0 ? cfg->firstAttemptTimeoutMs : cfg->httpTimeoutMs;
            req.ftpResponseTimeoutMs = cfg->ftpResponseTimeoutMs;
            req.control = control;
            // DownloaderText reads these counters; they are reset to −1 when the transfer ends.
            req.onProgress = [this](int64_t n, int64_t total) {
                httpWorkMax_.store(total, std::memory_order_release);
                httpWorkCount_.store(n, std::memory_order_release);
            };
            // A budget wait that gives up (abort or stop) ends the attempts with ok false.
            if (!WaitForBudget(item.URL, control)) break;
            r = session.Transfer(req, fd);
            // Only HTTP throttle answers, and only throttleRetries of them: with 3, the fourth is
            // handled like any other status of 400 or more and ends the attempts.
            if (r.TransportOk() && IsHttpUrl(item.URL) && IsThrottleStatus(r.status) &&
                ++refusals <= cfg->throttleRetries) {
                // Too many requests: the host is closed for a while and this transfer asks again
                // after it (this does not count as a failed attempt).
                const int64_t wait = RateLimiter::BackOffMs(refusals, r.retryAfterSeconds, cfg->throttleBackoffMs,
                                                            cfg->throttleBackoffMaxMs);
                d_->limiter->BackOff(UrlHost(item.URL), wait);
                SetStatus(RateLimitStatus(wait));
                NetLog("HTTP " + std::to_string(r.status) + " from " + UrlHost(item.URL) + ": waiting " +
                       std::to_string(wait) + " ms");
                if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) break;
                --attempt;
                continue;
            }
            std::string why;
            if (!r.TransportOk()) {
                why = r.error;
            } else if (!IsHttpUrl(item.URL)) {
                // Non-HTTP transfers have no status to check: data must have arrived unless the
                // whole file was asked for.
                ok = r.bytes > 0 || item.Range.empty();
            } else if (item.Range.empty()) {
                ok = r.status >= 200 && r.status <= 299;
                if (!ok) why = "status " + std::to_string(r.status);
            } else {
                // RangeAnswerMatches compares the status, Content-Range and byte count with the
                // range that was asked for.
                ok = RangeAnswerMatches(item.Range, r.status, r.contentRange, r.bytes, &why);
            }
            // A 200 with an error page, or a body the server cut short without having
            // announced its length, is no GRIB file or inventory.
            if (ok && !CheckDownloadedFile(DownloadKindOf(item.fPath, item.idx), temp, &why)) {
                ok = false;
                contentWhy = why;
            }
            if (ok) {
                NetLog(r.requestHeaders);
                break;
            }
            NetLog("HTTP attempt " + std::to_string(attempt + 1) + " failed: " + item.URL + " " + why);
            // An error status is the server's answer: asking again gives the same one.
            if (r.TransportOk() && r.status >= 400) break;
        }
        // Without a content reason the status says "Invalid URL".
        if (!ok && !control->Aborted()) {
            NetLog(r.requestHeaders + " -> " + std::to_string(r.status) + " " + r.error + contentWhy);
            SetStatus(contentWhy.empty() ? "Invalid URL" : "Bad download from " + UrlHost(item.URL) + ": " + contentWhy);
        }
        ::close(fd);
        // A failed rename deletes the temporary file and turns ok into false.
        if (ok) ok = RenameOver(temp, item.fPath);
        else ::unlink(temp.c_str());
        httpWorkMax_.store(-1, std::memory_order_release);
        httpWorkCount_.store(-1, std::memory_order_release);
        if (ok) SetStatus("Ready (HTTP)");
    }
    // created tells whether a temporary file could be made at all; ServeHttpGroup uses it to
    // decide on completion.
    return {created, ok};
}


// ---------------------------------------------------------------- FTP file and listing worker

void DownloadEngine::FtpFileWorkerLoop(TransferControl* control) {
    // The poll interval is read from the current configuration at each wait.
    ServeQueue(d_->ftpFile, d_->ftpFileWorker, [this] { return d_->Cfg()->pollMs; },
               [&](CurlSession& session, const THTTPQueueItem& item, size_t i, uint64_t gen) {
                   ServeFtpFileItem(session, control, item, i, gen);
               });
}

void DownloadEngine::ServeFtpFileItem(CurlSession& session, TransferControl* control, const THTTPQueueItem& item,
                                      size_t i, uint64_t gen) {
    auto cfg = d_->Cfg();
    std::string temp = UniqueTempName(item.fPath);
    int fd = OpenForWrite(temp);
    if (fd >= 0) {
        // A URL ending in '/' is a directory: it is fetched as a name list and rewritten as sorted
        // lines.
        const bool listing = !item.URL.empty() && item.URL.back() == '/';
        TransferRequest req;
        req.redirectHosts = cfg->SourceHosts();
        req.url = item.URL;
        req.range = item.Range;
        req.nameList = listing;
        req.connectTimeoutMs = cfg->connectTimeoutMs;
        req.maxBytes = cfg->maxFileBytes;
        req.readTimeoutMs = cfg->httpTimeoutMs;
        req.ftpResponseTimeoutMs = cfg->ftpResponseTimeoutMs;
        req.control = control;
        TransferResult r = session.Transfer(req, fd);
        if (r.connectFailed) SetStatus("Internet connection error.");
        // An empty answer counts as a failure.
        bool ok = r.TransportOk() && r.bytes > 0;
        if (ok && listing) ok = NormalizeNameList(fd);
        if (!ok) NetLog("FTP file: " + item.URL + " " + r.error);
        ::close(fd);
        if (ok) RenameOver(temp, item.fPath);
        else ::unlink(temp.c_str());
    } else {
        NetLog("FTP file: cannot create " + temp);
    }
    // The callback is posted whenever this call still owns the item and no abort came, success or
    // not; it must check the file.
    if (d_->ftpFile.MarkDone(i, gen) && !control->Aborted() && item.DoneProc) Ui().Post(item.DoneProc);
}

// ---------------------------------------------------------------- ranged FTP worker

void DownloadEngine::RangedWorkerLoop(RangedSlot* slot) {
    CurlSession session;
    auto& q = d_->ftpRange;
    uint64_t seen = 0;
    // A slot is stale when it was told to stop, was aborted, or the queue generation has changed
    // since it started, which is what a reset does.
    auto stale = [&] {
        return !slot->run.load(std::memory_order_acquire) || slot->control.Aborted() || q.gen != slot->gen;
    };
    slot->lastActivityMs.store(NowMs(), std::memory_order_release);
    while (true) {
        {
            std::unique_lock<std::mutex> lk(q.mu);
            if (stale()) break;
            // The wait ends after pollMs, on new work or when the slot becomes stale.
            q.cv.wait_for(lk, std::chrono::milliseconds(d_->Cfg()->pollMs), [&] { return stale() || q.wakeups != seen; });
            seen = q.wakeups;
            if (stale()) break;
        }
        slot->lastActivityMs.store(NowMs(), std::memory_order_release);
        bool endWorker = false;
        // Each pass walks the queue from index 0 and takes the lock for each item only to copy it,
        // so transfers run without the lock.
        for (size_t i = 0; !endWorker; ++i) {
            THTTPQueueItem item;
            {
                std::lock_guard<std::mutex> lk(q.mu);
                if (stale()) {
                    endWorker = true;
                    break;
                }
                if (i >= q.items.size()) break;
                // Items that are no longer pending are skipped.
                if (q.items[i].status != 1) continue;
                item = q.items[i];
            }
            auto cfg = d_->Cfg();
            int64_t a = 0, b = -1;
            // A range without '-' counts as the whole file; for example "123" is fetched whole.
            const bool whole = item.Range.empty() || item.Range == "full" || item.Range.find('-') == std::string::npos;
            bool ok = false;
            // The slot number in the name keeps an abandoned slot's temporary file apart from a
            // new slot's.
            std::string temp = item.fPath + ".TEMP" + std::to_string(slot->number);
            // An unparsable range is not fetched; ok stays false and the item is still marked done
            // and completed below.
            if (!whole && !ParseByteRange(item.Range, a, b)) {
                NetLog("FTP3^ NOOP0");
            } else {
                // Example: "100-199" expects 100 bytes; an open range (b < 0) or a whole file
                // expects none (−1).
                const int64_t expected = (whole || b < 0) ? -1 : b - a + 1;
                {
                    // The current temporary file, target and expected size are shared under tempMu
                    // with the code that watches the ranged transfer.
                    std::lock_guard<std::mutex> lk(d_->tempMu);
                    d_->currentTemp = temp;
                    d_->currentTarget = item.fPath;
                    d_->currentExpected = expected;
                }
                d_->ftpRangeIndex.store(static_cast<int64_t>(i), std::memory_order_release);
                int fd = OpenForWrite(temp);
                if (fd < 0) {
                    NetLog("FTP3^ General: cannot create " + temp);
                } else {
                    bool reached = false;
                    TransferRequest req;
                    req.redirectHosts = cfg->SourceHosts();
                    req.url = item.URL;
                    req.range = whole ? "" : item.Range;
                    req.connectTimeoutMs = cfg->connectTimeoutMs;
                    req.maxBytes = cfg->maxFileBytes;
                    req.readTimeoutMs = cfg->httpTimeoutMs;
                    req.ftpResponseTimeoutMs = cfg->ftpResponseTimeoutMs;
                    req.control = &slot->control;
                    req.onProgress = [&](int64_t n, int64_t total) {
                        slot->lastActivityMs.store(NowMs(), std::memory_order_release);
                        const int64_t max = expected >= 0 ? expected : total;
                        ftpWorkMax_.store(max, std::memory_order_release);
                        ftpWorkCount_.store(max >= 0 ? std::min(n, max) : n, std::memory_order_release);
                        // Once the expected bytes are in, the watchdog clock starts and the temp
                        // size is reset, so the wait for the server to end RETR is timed from
                        // here.
                        if (!reached && expected > 0 && n >= expected) {
                            // The byte count is in: from here the watchdog times the end of the RETR.
                            reached = true;
                            d_->ftpTempSize.store(-1, std::memory_order_release);
                            d_->ftpAbortTick.store(NowMs(), std::memory_order_release);
                            SetStatus("Finishing FTP download...");
                        }
                    };
                    TransferResult r = session.Transfer(req, fd);
                    ::close(fd);
                    // The slot counts as connected when the transport succeeded or any bytes came
                    // in.
                    slot->connected.store(r.TransportOk() || r.bytes > 0, std::memory_order_release);
                    slot->lastActivityMs.store(NowMs(), std::memory_order_release);
                    d_->ftpAbortTick.store(-1, std::memory_order_release);
                    // A connect failure with nothing received and no abort hands the pending
                    // ranges from index i to SwitchFTPRangesToHTTP and ends this slot.
                    if (r.connectFailed && r.bytes == 0 && !r.aborted) {
                        ::unlink(temp.c_str());
                        ftpWorkMax_.store(-1, std::memory_order_release);
                        ftpWorkCount_.store(-1, std::memory_order_release);
                        SetStatus("Internet connection error.");
                        NetLog("FTP3^ Connect: " + r.error);
                        SwitchFTPRangesToHTTP(i);
                        slot->run.store(false, std::memory_order_release);
                        endWorker = true;
                        break;
                    }
                    // Example: expected 100 and 140 bytes on disk: the file is cut to 100 and
                    // accepted, whatever error the server gave after the count.
                    if (expected > 0) {
                        // Complete once the byte count arrived, whatever the server said after.
                        int64_t sz = FileSize(temp);
                        ok = !r.aborted && sz >= expected;
                        if (ok && sz > expected) {
                            std::error_code ec;
                            fs::resize_file(temp, static_cast<uintmax_t>(expected), ec);
                            ok = !ec;
                        }
                    } else {
                        // Without an expected size only the transport result counts.
                        ok = r.TransportOk();
                    }
                    std::string why;
                    if (ok && !CheckDownloadedFile(DownloadKindOf(item.fPath, false), temp, &why)) {
                        ok = false;
                        NetLog("FTP3^ " + item.URL + ": " + why);
                        SetStatus("Bad download from " + UrlHost(item.URL) + ": " + why);
                    }
                    if (ok) SetStatus("FTP download successful.");
                    else if (!r.aborted) NetLog("FTP3^ GET: " + r.error);
                    SetStatus("Ready (FTP)");
                }
            }
            ftpWorkMax_.store(-1, std::memory_order_release);
            ftpWorkCount_.store(-1, std::memory_order_release);
            bool mine = false;
            {
                std::lock_guard<std::mutex> lk(q.mu);
                // The item is marked done only by a slot that is not stale and only while it is
                // still pending, so after a reset the data is discarded and nothing completes.
                if (!stale() && i < q.items.size() && q.items[i].status == 1) {
                    q.items[i].status = 0;
                    mine = true;
                }
            }
            if (mine && ok) ok = RenameOver(temp, item.fPath);
            else ::unlink(temp.c_str());
            // The owner completes the item whether the download worked or not.
            if (mine) Complete(item.plRecIdx, item.DoneProc, item.URL);
        }
        if (endWorker) break;
    }
    slot->alive.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------- run listings

namespace {
// Takes a configuration snapshot and a status setter, so the thread never reads the engine's
// configuration while it runs.
void ListingThread(DownloadEngine* eng, std::shared_ptr<const NetConfig> cfg, TransferControl* control,
                   std::string url, std::string file, THTTPMethod DoneProc,
                   std::function<void(const std::string&)> setStatus) {
    CurlSession session;
    std::string temp = UniqueTempName(file);
    int fd = OpenForWrite(temp);
    bool ok = false;
    std::string failure = "cannot write " + temp;
    if (fd >= 0) {
        TransferRequest req;
        req.redirectHosts = cfg->SourceHosts();
        req.url = url;
        // FTP listings are name lists rewritten as sorted lines; HTTP listings need a 2xx status.
        req.nameList = StartsWithNoCase(url, "ftp://");
        req.connectTimeoutMs = cfg->connectTimeoutMs;
        req.maxBytes = cfg->maxFileBytes;
        req.readTimeoutMs = cfg->httpTimeoutMs;
        req.ftpResponseTimeoutMs = cfg->ftpResponseTimeoutMs;
        req.control = control;
        TransferResult r;
        if (eng->WaitForBudget(url, control)) r = session.Transfer(req, fd);
        if (req.nameList) ok = r.TransportOk() && r.bytes > 0 && NormalizeNameList(fd);
        else ok = r.TransportOk() && r.status >= 200 && r.status <= 299;
        ::close(fd);
        if (!ok) eng->NetLog("Listing failed: " + url + " " + std::to_string(r.status) + " " + r.error);
        // The reason is the transport error, then an HTTP status of 300 or more, else an empty
        // listing; it is used only when ok is false.
        failure = !r.TransportOk() ? r.error : r.status >= 300 ? "HTTP status " + std::to_string(r.status) : "empty listing";
    }
    // A failed listing keeps the previous one: an error page is no listing.
    if (ok) ok = RenameOver(temp, file);
    else ::unlink(temp.c_str());
    if (!ok) setStatus("Invalid IDX URL");
    // An aborted listing records nothing and runs no callback; the status above is still set.
    if (control->Aborted()) return;
    eng->NoteListingResult(url, ok ? std::string() : "Could not reach " + UrlHost(url) + ": " + failure);
    if (DoneProc) Ui().Post(DoneProc);
}
}  // namespace

void DownloadEngine::NoteListingResult(const std::string& url, const std::string& failure) {
    std::lock_guard<std::mutex> lk(d_->listingMu);
    // An empty failure text clears the host's entry, so a later success removes an earlier error.
    if (failure.empty()) d_->listingFailures.erase(url);
    else d_->listingFailures[url] = failure;
}

std::string DownloadEngine::ListingFailure(const std::string& URL) const {
    auto cfg = d_->Cfg();
    std::string url = URL;
    // The same rewrite as in RequestRunListing, so the key matches the one NoteListingResult
    // stored.
    if (cfg->indicesViaHTTP) url = ReplaceAll(url, cfg->FTPRoot(), cfg->NOMADSRoot());
    std::lock_guard<std::mutex> lk(d_->listingMu);
    auto it = d_->listingFailures.find(url);
    return it == d_->listingFailures.end() ? std::string() : it->second;
}

void DownloadEngine::RequestRunListing(const std::string& URL, bool UseCache, THTTPMethod DoneProc) {
    auto cfg = d_->Cfg();
    // Unmanaged URLs are ignored, and DoneProc does not run.
    if (URL.find(cfg->DataTree()) == std::string::npos && URL.find(cfg->HRRRMirrorPath()) == std::string::npos &&
        !cfg->IsMirrorURL(URL))
        return;
    std::string local = LocalPathForURL(URL);
    if (local.empty()) {
        NetLog("Rejected listing URL: " + URL);
        return;
    }
    // Every run folder keeps its listing as "idx.dat" beside the cache files.
    std::string listing = ExtractFilePath(local) + "idx.dat";
    {
        std::lock_guard<std::mutex> lk(d_->listingMu);
        d_->listingFile = listing;
    }
    // A zero-size listing is removed, so it counts as absent.
    if (FileSize(listing) == 0) ::unlink(listing.c_str());
    bool callNow = true;
    const bool forced = ForceRefresh();
    // A forced refresh deletes the listing and fetches it anew.
    if (forced) ::unlink(listing.c_str());
    std::string url = URL;
    if (cfg->indicesViaHTTP) url = ReplaceAll(url, cfg->FTPRoot(), cfg->NOMADSRoot());
    if (!forced && FileExists(listing)) {
        if (!UseCache) {
            std::error_code ec;
            auto ftime = fs::last_write_time(listing, ec);
            // cfg->wallClock replaces the system clock when it is set.
            auto now = cfg->wallClock ? cfg->wallClock() : std::chrono::system_clock::now();
            auto fileNow = std::chrono::file_clock::to_sys(ftime);
            // A listing older than listingMaxAge is refreshed in the background without a
            // callback; the caller still gets the old one at once. When the file time cannot be
            // read, no refresh happens.
            if (!ec && now - fileNow > cfg->listingMaxAge) {
                if (StartsWithNoCase(url, "ftp://")) QueueFTPDownload(url, "", listing, false, nullptr);
                else QueueHTTPDownload(url, "", listing, -1, false, false, nullptr);
            }
        }
    } else {
        // The force flag is used up by this fetch.
        SetForceRefresh(false);
        NetLog(URL + " " + (UseCache ? "-1" : "0"));
        const bool ftp = StartsWithNoCase(url, "ftp://");
        ListingWorker& w = ftp ? d_->ftpListing : d_->httpListing;
        const int64_t now = NowMs();
        // No second thread for the same URL within listingReuseMs; callNow stays true, so this
        // DoneProc runs at once.
        if (w.thread.joinable() && w.url == url && now - w.startMs <= cfg->listingReuseMs) {
            // The same listing is on its way: its own completion follows.
        } else {
            ForceDirectories(ExtractFileDir(listing));
            // A listing for another URL is aborted and joined first, on the calling thread.
            if (w.thread.joinable()) {
                w.control->Abort();
                w.thread.join();
            }
            w.control = std::make_unique<TransferControl>();
            w.url = url;
            w.startMs = now;
            TransferControl* c = w.control.get();
            auto setStatus = [this](const std::string& s) { SetStatus(s); };
            {
                std::lock_guard<std::mutex> lk(d_->workersMu);
                // No thread while stopping; then callNow is true and DoneProc runs at once.
                if (!d_->stopping.load(std::memory_order_acquire))
                    w.thread = std::thread(ListingThread, this, cfg, c, url, listing, DoneProc, setStatus);
            }
            callNow = !w.thread.joinable();
        }
    }
    if (callNow) {
        // A listing left empty is removed before the callback.
        if (FileSize(listing) == 0) ::unlink(listing.c_str());
        if (DoneProc) DoneProc();
    }
}

// ---------------------------------------------------------------- bucket listings

void DownloadEngine::RequestBucketListing(const std::string& base, const std::vector<std::string>& prefixes,
                                          const std::string& listingFile, THTTPMethod DoneProc) {
    auto cfg = d_->Cfg();
    // Only mirror bases without a query string; on rejection DoneProc runs at once on the calling
    // thread.
    if (!cfg->IsMirrorURL(base) || base.find('?') != std::string::npos) {
        NetLog("Rejected bucket listing: " + base);
        if (DoneProc) DoneProc();
        return;
    }
    ListingWorker& w = d_->bucketListing;
    // Only one bucket listing runs at a time: an earlier one is aborted and joined.
    if (w.thread.joinable()) {
        w.control->Abort();
        w.thread.join();
    }
    w.control = std::make_unique<TransferControl>();
    w.url = base;
    w.startMs = NowMs();
    TransferControl* c = w.control.get();
    std::lock_guard<std::mutex> lk(d_->workersMu);
    // During a stop no thread starts and DoneProc does not run.
    if (d_->stopping.load(std::memory_order_acquire)) return;
    ForceDirectories(ExtractFileDir(listingFile));
    w.thread = std::thread([this, c, cfg, base, prefixes, listingFile, DoneProc] {
        CurlSession session;
        // The set drops repeats across prefixes and pages and keeps the names sorted.
        std::set<std::string> names;
        bool ok = true;
        std::string failure;
        for (const std::string& prefix : prefixes) {
            std::string token;
            // A page holds up to 1000 names; 100 pages is far beyond any one folder.
            for (int pageNo = 0; pageNo < 100 && ok; ++pageNo) {
                const std::string url = BucketListURL(base, prefix, token);
                const std::string temp = UniqueTempName(listingFile);
                int fd = OpenForWrite(temp);
                if (fd < 0) {
                    ok = false;
                    failure = "cannot write " + temp;
                    break;
                }
                TransferRequest req;
                req.redirectHosts = cfg->SourceHosts();
                req.url = url;
                req.connectTimeoutMs = cfg->connectTimeoutMs;
                // Each listing page may be at most 16 MiB.
                req.maxBytes = int64_t(16) << 20;
                req.readTimeoutMs = cfg->httpTimeoutMs;
                req.control = c;
                TransferResult r;
                int refusals = 0;
                // Each pass empties the file and transfers again; it repeats only for a throttle
                // answer, up to throttleRetries times with a back-off, and a budget wait that
                // gives up ends it.
                while (WaitForBudget(url, c)) {
                    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) break;
                    r = session.Transfer(req, fd);
                    if (!(r.TransportOk() && IsThrottleStatus(r.status) && ++refusals <= cfg->throttleRetries)) break;
                    const int64_t wait = RateLimiter::BackOffMs(refusals, r.retryAfterSeconds, cfg->throttleBackoffMs,
                                                                cfg->throttleBackoffMaxMs);
                    d_->limiter->BackOff(UrlHost(url), wait);
                    SetStatus(RateLimitStatus(wait));
                }
                ::close(fd);
                std::string xml;
                ReadFileText(temp, xml);
                ::unlink(temp.c_str());
                if (!r.TransportOk() || r.status < 200 || r.status > 299) {
                    ok = false;
                    failure = !r.TransportOk() ? r.error : "HTTP status " + std::to_string(r.status);
                    break;
                }
                TBucketPage page = ParseBucketListing(xml);
                if (!page.ok) {
                    ok = false;
                    failure = "not a bucket listing";
                    break;
                }
                for (const auto* list : {&page.prefixes, &page.keys})
                    for (const std::string& k : *list) {
                        // Keys that IsPlainKey refuses are dropped and logged.
                        if (!IsPlainKey(k)) {
                            NetLog("Bucket name dropped: " + k);
                            continue;
                        }
                        std::string name = k.back() == '/' ? k.substr(0, k.size() - 1) : k;
                        // Only the last path part is kept: "a/b/c/" gives "c", "a/b/file" gives
                        // "file", and a key without '/' stays whole.
                        name = name.substr(name.rfind('/') + 1);
                        if (!name.empty()) names.insert(name);
                    }
                // Pages continue while the answer is truncated and gives a continuation token.
                if (!page.truncated || page.nextToken.empty()) break;
                token = page.nextToken;
            }
            if (!ok || c->Aborted()) break;
        }
        // An aborted listing writes nothing and runs no callback.
        if (c->Aborted()) return;
        if (ok) {
            std::vector<std::string> lines(names.begin(), names.end());
            // The sorted names replace the listing file in one step.
            ok = WriteLinesAtomic(listingFile, lines);
        }
        if (!ok) {
            SetStatus("Invalid IDX URL");
            NetLog("Bucket listing failed: " + base + " " + failure);
        }
        NoteListingResult(base, ok ? std::string() : "Could not reach " + UrlHost(base) + ": " + failure);
        if (DoneProc) Ui().Post(DoneProc);
    });
}

// ---------------------------------------------------------------- prefetch

void DownloadEngine::StartPrefetch(std::vector<std::string> indices) {
    // A running prefetch is aborted and joined before the new one starts.
    StopPrefetch();
    auto& w = d_->prefetch;
    std::lock_guard<std::mutex> lk(d_->workersMu);
    if (d_->stopping.load(std::memory_order_acquire)) return;
    w.control = std::make_unique<TransferControl>();
    TransferControl* c = w.control.get();
    // Stays true until the thread has walked its list or StopPrefetch runs.
    prefetchBusy_.store(true, std::memory_order_release);
    w.thread = std::thread([this, c, indices = std::move(indices)] {
        CurlSession session;
        for (const auto& raw : indices) {
            if (c->Aborted()) break;
            std::string u = Trim(raw);
            if (u.empty()) continue;
            std::string local = LocalPathForURL(u);
            // URLs without a cache name are skipped.
            if (local.empty()) continue;
            // FTP inventories are fetched over HTTP.
            if (StartsWithNoCase(u, "ftp://")) u = FtpToHttp(u);
            auto cfg = d_->Cfg();
            CreateDirOf(local);
            std::string temp = UniqueTempName(local);
            int fd = OpenForWrite(temp);
            if (fd < 0) continue;
            TransferRequest req;
            req.redirectHosts = cfg->SourceHosts();
            req.url = u;
            req.connectTimeoutMs = cfg->connectTimeoutMs;
            req.maxBytes = cfg->maxFileBytes;
            req.readTimeoutMs = cfg->httpTimeoutMs;
            req.control = c;
            TransferResult r;
            if (WaitForBudget(u, c)) r = session.Transfer(req, fd);
            ::close(fd);
            std::string why;
            // Every URL is fetched again; the cached copy is replaced only by a non-empty 2xx
            // answer that passes the inventory check, and otherwise stays as it was.
            if (r.TransportOk() && r.status >= 200 && r.status <= 299 && r.bytes > 0 &&
                CheckDownloadedFile(TDownloadKind::Inventory, temp, &why))
                RenameOver(temp, local);
            else {
                if (!why.empty()) NetLog("Prefetch " + u + ": " + why);
                ::unlink(temp.c_str());
            }
        }
        prefetchBusy_.store(false, std::memory_order_release);
    });
}

void DownloadEngine::StopPrefetch() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(d_->workersMu);
        if (d_->prefetch.control) d_->prefetch.control->Abort();
        // The thread is moved out under the lock and joined after it, so workersMu is not held
        // during the wait.
        t = std::move(d_->prefetch.thread);
    }
    if (t.joinable()) t.join();
    prefetchBusy_.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------- reset

void DownloadEngine::StopAll(bool programEnd) {
    Impl& d = *d_;
    // Set first, so the Ensure calls, the listings and the prefetch refuse new threads while the
    // reset runs.
    d.stopping.store(true, std::memory_order_release);
    // The repair first: it may create a new ranged worker while it runs.
    std::thread repairThread;
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        if (d.repair.control) d.repair.control->Abort();
        repairThread = std::move(d.repair.thread);
    }
    if (repairThread.joinable()) repairThread.join();
    // The dispatcher: it may be waiting for the UI thread, which is us; it gives up at once.
    std::thread dispatcherThread;
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        d.dispatcher.run.store(false, std::memory_order_release);
        dispatcherThread = std::move(d.dispatcher.thread);
    }
    d.dispCv.notify_all();
    if (dispatcherThread.joinable()) dispatcherThread.join();

    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        // Both queue workers are told to stop and aborted; their threads are joined after the lock
        // is released.
        for (BackgroundWorker* w : {&d.httpWorker, &d.ftpFileWorker}) {
            w->run.store(false, std::memory_order_release);
            if (w->control) w->control->Abort();
            threads.push_back(std::move(w->thread));
        }
        {
            std::lock_guard<std::mutex> pl(d.poolMu);
            // Pool threads have their own controls and are aborted through this list.
            for (TransferControl* c : d.poolControls) c->Abort();
        }
        // Threads blocked in a budget wait or in a host slot wait are woken, so they see the
        // abort.
        d.limiter->Wake();
        d.slots.Wake();
        // The current ranged slot joins the abandoned ones, so every slot is stopped and joined
        // together.
        if (d.rangedCurrent) d.rangedAbandoned.push_back(std::move(d.rangedCurrent));
        for (auto& s : d.rangedAbandoned) {
            s->run.store(false, std::memory_order_release);
            s->control.Abort();
            threads.push_back(std::move(s->thread));
        }
        for (ListingWorker* w : {&d.httpListing, &d.ftpListing, &d.bucketListing}) {
            if (w->control) w->control->Abort();
            threads.push_back(std::move(w->thread));
            // The URL is cleared, so the next request for the same listing is not taken for one on
            // its way.
            w->url.clear();
        }
        // The prefetch is stopped only at program end; a reset leaves it running.
        if (programEnd) {
            if (d.prefetch.control) d.prefetch.control->Abort();
            threads.push_back(std::move(d.prefetch.thread));
        }
    }
    // Wakes workers waiting on the queues, so they notice the stop.
    for (TransferQueue* q : {&d.http, &d.ftpFile, &d.ftpRange}) q->cv.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        // The slots are freed only after their threads are joined, since the threads use their
        // slot pointers.
        d.rangedAbandoned.clear();
        // Cleared even for workers that never ran, so the next Ensure starts new ones.
        d.httpWorker.alive.store(false);
        d.ftpFileWorker.alive.store(false);
    }
    for (TransferQueue* q : {&d.http, &d.ftpFile, &d.ftpRange}) {
        std::lock_guard<std::mutex> lk(q->mu);
        // Queues are cleared only once no worker can touch them.
        q->Clear();
    }
    httpOverride_.store(false, std::memory_order_release);
    d.ftpAbortTick.store(-1);
    d.ftpTempSize.store(-1);
    d.ftpRangeIndex.store(-1);
    {
        std::lock_guard<std::mutex> lk(d.loaderMu);
        // The dropped loader items move loaderBase forward by their number, and loaderGen counts
        // the reset.
        d.loaderBase += static_cast<int64_t>(d.loader.size());
        d.loader.clear();
        d.lastIdx = -1;
        d.loaderGen->fetch_add(1);
    }
    httpWorkMax_.store(-1);
    httpWorkCount_.store(-1);
    ftpWorkMax_.store(-1);
    ftpWorkCount_.store(-1);
    if (programEnd) prefetchBusy_.store(false);
    // Cleared last, so new work may start only after the reset is complete.
    d.stopping.store(false, std::memory_order_release);
}

void DownloadEngine::ResetDownloads() {
    // After the stop the status is "Ready" and the product loader is started again.
    StopAll(false);
    SetStatus("Ready");
    StartProductLoader();
}

void DownloadEngine::Shutdown() {
    // Does nothing when there is no Impl.
    if (!d_) return;
    StopAll(true);
}

std::optional<TRangedWorkerStatus> DownloadEngine::RangedWorkerStatus() const {
    std::lock_guard<std::mutex> lk(d_->workersMu);
    const RangedSlot* slot = d_->rangedCurrent.get();
    if (!slot) return std::nullopt;
    TRangedWorkerStatus s;
    s.running = slot->alive.load(std::memory_order_acquire);
    // Ranged FTP is in use unless HTTP is forced by the configuration or by the override.
    s.rangedFTP = !d_->Cfg()->forceHTTP && !httpOverride_.load(std::memory_order_acquire);
    s.connected = slot->connected.load(std::memory_order_acquire);
    const int64_t last = slot->lastActivityMs.load(std::memory_order_acquire);
    // 0 when the slot has not stamped any activity yet.
    s.msSinceActivity = last > 0 ? std::max<int64_t>(0, NowMs() - last) : 0;
    return s;
}

}  // namespace nimbrel
