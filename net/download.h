#pragma once
// The download engine: moves run listings, .idx inventories, whole GRIB files and byte ranges
// of GRIB files from NCEP's FTP product server, the NOMADS HTTP server, the HRRR mirror and
// other HTTP addresses into the local cache below the download folder.
//
// Nothing is returned in memory: a request names local files, worker threads fill them and a
// completion procedure (THTTPMethod) of the caller then runs on the UI thread (Ui().Post),
// directly or through the loader queue, which hands finished data requests back in request
// order and never while a frame is decoding.
//
// Every transfer writes a temporary file that is renamed to its final name only when the
// transfer is complete and correct, so the cache never holds a truncated or wrong file.
//
// The app uses the process-wide engine through the free functions at the end (RequestDownload,
// ResetDownloads, ...); tests may create their own DownloadEngine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

class TransferControl;
class CurlSession;
struct RangedSlot;

// A parameterless completion procedure, always run on the UI thread.
using THTTPMethod = std::function<void()>;

// Everything the engine needs from the program's configuration, set once by the app.
struct NetConfig {
    std::string ftpServer = "ftp.ncep.noaa.gov";        // NCEP's FTP product server (host[:port])
    std::string nomadsServer = "nomads.ncep.noaa.gov";  // NCEP's NOMADS HTTP server (host[:port])
    std::string hrrrMirrorHost = "rapidrefresh.noaa.gov";
    int httpTimeoutMs = 12000;         // read time-out of data transfers
    // The largest whole file a server may send (the biggest model files are a few GB); a longer
    // answer fails the transfer instead of filling the disk.
    int64_t maxFileBytes = int64_t(8) << 30;
    int firstAttemptTimeoutMs = 400;   // read time-out of the first HTTP attempt of a queue item
    int connectTimeoutMs = 10000;
    int ftpResponseTimeoutMs = 15000;  // FTP server-response time-out
    bool networkLogEnabled = false;    // "network.log" in dataDir
    bool forceHTTP = false;            // ranged NCEP transfers always over HTTP
    bool indicesViaHTTP = false;       // run listings of FTP addresses fetched from NOMADS
    std::string downloadDir;           // root of the cache, ending in "/"; empty: DownloadDir()
    std::string dataDir;               // folder of "network.log", ending in "/"; empty: DataDir()
    std::chrono::milliseconds listingMaxAge{120000};  // older run listings are refreshed
    int listingReuseMs = 4000;         // a second listing request this soon starts no new fetch
    int pollMs = 100;                  // queue workers wait at most this long between passes
    int loaderSleepMs = 200;           // dispatcher pass interval
    int loaderFastSleepMs = 40;        // ... right after a dispatch
    // Stall watchdog of the ranged FTP path, measured from the moment the byte count arrived.
    int stallFirstMs = 500, stallCheckMs = 1500, stallTimeoutMs = 2500;
    // Wall clock compared with listing file times (tests inject one). Empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // Request budget: every HTTP request to the NOMADS host (listings, inventories, ranges)
    // takes a token; at most nomadsRequestsPerWindow per rateWindowMs. Other hosts (the cloud
    // buckets, mirrors) get otherRequestsPerWindow (0: unlimited).
    int nomadsRequestsPerWindow = 120;
    int otherRequestsPerWindow = 0;
    int64_t rateWindowMs = 60000;
    // Parallel HTTP transfers per host (within the budget).
    int maxRequestsPerHost = 4;
    // Ranges of one file whose gap is at most this many bytes go as one request (-1: never).
    int64_t rangeMergeGap = 32768;
    // A refusal for too many requests (429, 403, 503) closes the host for the server's
    // Retry-After, else for throttleBackoffMs doubled per refusal in a row (at most
    // throttleBackoffMaxMs); after throttleRetries refusals of one transfer it fails.
    int64_t throttleBackoffMs = 20000;
    int64_t throttleBackoffMaxMs = 300000;
    int throttleRetries = 4;
    // Steady clock (ms) of the request budget (tests inject one). Empty: the steady clock.
    std::function<int64_t()> budgetClock;
    // Scheme of NOMADS addresses: "https" (certificate and host name verified) or "http".
    std::string nomadsScheme = "https";

    std::string FTPRoot() const { return "ftp://" + ftpServer + "/pub/"; }
    std::string NOMADSRoot() const { return nomadsScheme + "://" + nomadsServer + "/pub/"; }
    std::string HRRRMirrorPath() const { return hrrrMirrorHost + "/data/hrrr/"; }
    // The configured servers: redirects of the cache's transfers may lead to these (or stay on
    // the host asked).
    std::vector<std::string> SourceHosts() const {
        std::vector<std::string> hosts = {ftpServer, nomadsServer, hrrrMirrorHost};
        for (const auto& b : mirrorBases) hosts.push_back(HostOfBase(b));
        return hosts;
    }
    // Base addresses (ending in "/") of the configured mirror buckets ("sources.dat"): their
    // files are cached like NCEP's and their listings are accepted.
    std::vector<std::string> mirrorBases;
    bool IsMirrorURL(const std::string& url) const {
        for (const auto& b : mirrorBases)
            if (!b.empty() && url.compare(0, b.size(), b) == 0) return true;
        return false;
    }
    static std::string HostOfBase(const std::string& base) {
        const size_t s = base.find("://");
        const size_t from = s == std::string::npos ? 0 : s + 3;
        return base.substr(from, base.find('/', from) - from);
    }
    // NCEP's data tree: the text that marks a managed request.
    std::string DataTree() const { return ftpServer + "/pub/data/nccf/"; }
};

// One transfer.
struct THTTPQueueItem {
    std::string URL;
    std::string Range;     // empty: whole file; "a-b" (inclusive) or "a-" (to the end)
    std::string fPath;     // local output file
    uint8_t status = 1;    // 1 pending, 0 done
    int64_t plRecIdx = -1; // loader queue ticket to flag on completion, -1 none
    bool mProc = false;    // report completion after the attempt whatever its outcome
    bool idx = false;      // an inventory request (kept, not consulted)
    THTTPMethod DoneProc;  // on the last item of a request only
};

// The main window's selection that a data request restores when it is handed back.
struct LoaderSelection {
    uint32_t gribIdx = 0;  // current layer (0..3)
    uint32_t timeIdx = 0;  // current time index
    int32_t ltIdx = -1;    // load-target frame; negative: leave the main window's value alone
    bool sLoadFlag = false;
};

// How the loader queue meets the main window and the decoder (all optional).
struct LoaderHooks {
    // UI thread, when a request is made: the main window's current values.
    std::function<LoaderSelection()> current;
    // UI thread, right before a dispatched request's DoneProc: put the selection back and take
    // the request's file list ("|"-separated).
    std::function<void(const LoaderSelection&, const std::string& pLoadStr)> apply;
    // Dispatcher thread: true while any frame of any layer is being decoded. Must be thread-safe.
    std::function<bool()> anyFrameDecoding;
};

struct TLoaderQueueItem {
    THTTPMethod DoneProc;
    std::string* outString = nullptr;  // the caller's file-list variable (UI thread only)
    std::string pLoadStr;
    uint32_t cGribIdx = 0;
    uint32_t cTimeIdx = 0;
    int32_t ltIdx = -1;
    bool prepare = false;
    bool sLoadFlag = false;
    int64_t ticket = -1;  // never reused, also across resets
};

// The ranged FTP worker as "Test FTP download thread status" reports it.
struct TRangedWorkerStatus {
    bool running = false;        // the worker thread is alive
    bool rangedFTP = false;      // ranged transfers go over FTP (not forced to HTTP)
    bool connected = false;      // the worker's last transfer reached the server
    int64_t msSinceActivity = 0; // since the worker last talked to the server or woke up
};

class DownloadEngine {
public:
    explicit DownloadEngine(NetConfig cfg = {});
    ~DownloadEngine();  // stops and joins every thread
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    void SetConfig(const NetConfig& cfg);
    NetConfig Config() const;
    void SetLoaderHooks(LoaderHooks hooks);

    // ---- requests (UI thread)
    // Ranges: "|"-separated range texts or ".full", may be empty. OutFiles receives the
    // "|"-separated local files (or the one random file name of an unmanaged request) and must
    // outlive the request (the loader queue writes it again on dispatch). CFPath replaces the
    // cache path as base name.
    void RequestDownload(const std::string& URL, const std::string& Ranges, std::string* OutFiles,
                         THTTPMethod DoneProc, bool mProc, bool idx, const std::string& CFPath = "");
    void QueueHTTPDownload(const std::string& URL, const std::string& Ranges, const std::string& PathPrefix,
                           int64_t plRecIdx, bool idx, bool mProc, THTTPMethod DoneProc);
    void QueueFTPDownload(const std::string& URL, const std::string& Range, const std::string& Path, bool mProc,
                          THTTPMethod DoneProc);
    void QueueFTPRangeDownload(const std::string& URL, const std::string& Ranges, const std::string& PathPrefix,
                               int64_t plRecIdx, bool mProc, THTTPMethod DoneProc);
    // URL: a run directory ending in "/". UseCache: an existing listing is used however old.
    void RequestRunListing(const std::string& URL, bool UseCache, THTTPMethod DoneProc);
    void SetForceRefresh(bool on) { forceRefresh_.store(on, std::memory_order_release); }
    bool ForceRefresh() const { return forceRefresh_.load(std::memory_order_acquire); }
    std::string ListingFile() const;
    // A bucket listing: for each prefix, every page of base + "?list-type=2&prefix=..." (with
    // "/" as delimiter, continuation tokens followed, each page within the host's budget). The
    // last path component of every folder and key found, sorted, one per line, is written to
    // listingFile (through a temporary file); names that are not plain are dropped. Then
    // DoneProc runs on the UI thread. A base that is no configured mirror is refused (DoneProc
    // still runs, the file is left alone). A new request stops a running one.
    void RequestBucketListing(const std::string& base, const std::vector<std::string>& prefixes,
                              const std::string& listingFile, THTTPMethod DoneProc);
    // Why the last fetch of a run listing failed ("Could not reach host: reason"), or "" when
    // it succeeded or was never tried.
    std::string ListingFailure(const std::string& URL) const;
    void NoteListingResult(const std::string& url, const std::string& failure);
    // Inventory prefetch: stops a running one, then fetches each non-blank URL into its cache
    // file (FTP addresses over HTTP). No completion is reported.
    void StartPrefetch(std::vector<std::string> indices);
    void StopPrefetch();
    bool PrefetchRunning() const { return prefetchBusy_.load(std::memory_order_acquire); }
    // "Reset internet downloading interface": empties every queue, stops and joins every worker
    // (promptly, also during a stalled transfer), then starts a new dispatcher.
    void ResetDownloads();
    // Program end: like ResetDownloads without the restart, and the prefetch stops too.
    void Shutdown();

    // ---- cache names
    // DownloadDir + the URL without "http://" and "ftp://", FTPServer + "/pub" replaced with
    // "nomads". Empty when the URL would not map to a plain path inside the download folder
    // ("..", ".", backslashes, control characters).
    std::string LocalPathForURL(const std::string& URL) const;
    // An NCEP FTP address as the NOMADS server's (its configured scheme and host), and back.
    std::string FtpToHttp(const std::string& url) const;
    std::string HttpToFtp(const std::string& url) const;
    std::string DownloadFolder() const;

    // ---- published state (any thread)
    std::string DownloadStatus() const;
    int64_t HTTPWorkMax() const { return httpWorkMax_.load(std::memory_order_acquire); }
    int64_t HTTPWorkCount() const { return httpWorkCount_.load(std::memory_order_acquire); }
    int64_t FTPWorkMax() const { return ftpWorkMax_.load(std::memory_order_acquire); }
    int64_t FTPWorkCount() const { return ftpWorkCount_.load(std::memory_order_acquire); }
    // The status bar's downloader text: "   Downloader: " + status, or the percentage while a
    // transfer with a known size runs.
    std::string DownloaderText() const;
    bool HTTPOverride() const { return httpOverride_.load(std::memory_order_acquire); }
    void NetLog(const std::string& text) const;

    // ---- loader queue
    int64_t AddLoaderQueueItem(THTTPMethod DoneProc, std::string* OutFiles);
    bool MarkLoaderItemReady(int64_t ticket);
    void StartProductLoader();
    bool NoLoadPending(uint32_t layer, uint32_t time) const;
    bool AnyFrameDecoding() const;
    void SwitchFTPRangesToHTTP(size_t from);
    void StartFTPRepair();

    // ---- inspection (tests, diagnostics)
    std::vector<THTTPQueueItem> HTTPQueueSnapshot() const;
    std::vector<THTTPQueueItem> FTPFileQueueSnapshot() const;
    std::vector<THTTPQueueItem> FTPRangeQueueSnapshot() const;
    std::vector<TLoaderQueueItem> LoaderQueueSnapshot() const;
    int RepairCount() const { return repairs_.load(std::memory_order_acquire); }
    // Clock times at which requests to host ("host[:port]") took a budget token.
    std::vector<int64_t> RequestTimes(const std::string& host) const;
    // The most HTTP transfers that ran to host at once.
    int MostParallel(const std::string& host) const;
    // Waits for the budget of the URL's host (HTTP addresses only); false when stopped.
    bool WaitForBudget(const std::string& URL, TransferControl* control);
    int RangedGeneration() const;  // number of ranged worker slots (the ".TEMP" number)
    // The current ranged FTP worker; nullopt while there is none.
    std::optional<TRangedWorkerStatus> RangedWorkerStatus() const;

private:
    struct Impl;
    friend struct RangedSlot;
    void SetStatus(const std::string& s);
    // Flags the loader item, or posts fn to the UI thread when there is none.
    void Complete(int64_t ticket, const THTTPMethod& fn, const std::string& url);
    void EnsureHttpWorker();
    void EnsureFtpFileWorker();
    void EnsureRangedWorker();
    void HttpWorkerLoop(TransferControl* control);
    void FtpFileWorkerLoop(TransferControl* control);
    struct HttpOutcome {
        bool created = false;  // the output file could be made
        bool ok = false;       // complete and in place
    };
    HttpOutcome TransferHttpItem(CurlSession& session, TransferControl* control, const THTTPQueueItem& item);
    void ServeHttpGroup(CurlSession& session, TransferControl* control,
                        const std::vector<std::pair<size_t, THTTPQueueItem>>& group, uint64_t gen);
    void HttpPoolLoop(TransferControl* control);
    void ServeFtpFileItem(CurlSession& session, TransferControl* control, const THTTPQueueItem& item, size_t i,
                          uint64_t gen);
    void RangedWorkerLoop(RangedSlot* slot);
    void DispatcherLoop();
    void Watchdog(int64_t now);
    void RepairRun();
    void StopAll(bool programEnd);
    std::string RandomDatName(const std::string& dir);

    std::unique_ptr<Impl> d_;
    std::atomic<bool> forceRefresh_{false};
    std::atomic<bool> prefetchBusy_{false};
    std::atomic<bool> httpOverride_{false};
    std::atomic<int64_t> httpWorkMax_{-1}, httpWorkCount_{-1}, ftpWorkMax_{-1}, ftpWorkCount_{-1};
    std::atomic<int> repairs_{0};
};

// Inventory address of a GRIB file.
inline std::string IdxURLFor(const std::string& URL) { return URL + ".idx"; }

// True when text is a byte range our cache names accept: "a-b" (a <= b) or "a-", decimal.
bool IsRangeText(const std::string& text);

// The most bytes FetchURLToFile accepts unless told otherwise.
constexpr int64_t kFetchMaxBytes = int64_t(32) << 20;

// Synchronous fetch on the calling thread (background imagery, placefiles): writes Path
// through a temporary file; true on a complete 2xx answer. On failure Path is untouched and
// error (when given) says why. control (optional) aborts the fetch from another thread. An
// answer longer than maxBytes fails (nothing is kept). https addresses are fetched over TLS
// with the peer verified.
// validate (optional) looks at the complete temporary file and the answer's Content-Type
// before the rename; false (with a reason) drops the file and fails the fetch.
using FetchValidator = std::function<bool(const std::string& tempPath, const std::string& contentType, std::string* why)>;
bool FetchURLToFile(const std::string& URL, const std::string& Path, const std::string& UserAgent,
                    std::string* error = nullptr, TransferControl* control = nullptr,
                    int64_t maxBytes = kFetchMaxBytes, const FetchValidator& validate = {});

// ---- the process-wide engine (never destroyed: the app calls Downloads().Shutdown() at exit,
// while its UI dispatcher still runs)
DownloadEngine& Downloads();
void SetNetConfig(const NetConfig& cfg);
NetConfig GetNetConfig();
void NetLog(const std::string& text);
std::string LocalPathForURL(const std::string& URL);
void RequestDownload(const std::string& URL, const std::string& Ranges, std::string* OutFiles, THTTPMethod DoneProc,
                     bool mProc, bool idx, const std::string& CFPath = "");
void RequestRunListing(const std::string& URL, bool UseCache, THTTPMethod DoneProc);
void ResetDownloads();
std::string DownloadStatus();

}  // namespace nimbrel
