#pragma once
// One HTTP or FTP transfer into an open file, on libcurl. A CurlSession is owned by one
// thread at a time and keeps its connections between transfers; a TransferControl lets any
// thread stop the transfer at once (its sockets are shut down, so even a transfer blocked in
// a server read returns promptly).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nimbrel {

class CurlSession;

// Shared by a worker and whoever may stop it. Abort is safe from any thread, at any time.
class TransferControl {
public:
    void Abort();
    bool Aborted() const { return aborted_.load(std::memory_order_acquire); }

private:
    friend class CurlSession;
    std::atomic<bool> aborted_{false};
    std::mutex mu_;
    CurlSession* active_ = nullptr;  // the session transferring under this control
};

struct TransferRequest {
    std::string url;
    // Byte range "a-b" (inclusive) or "a-" (to the end); empty: the whole resource. Over FTP
    // "a-b" makes libcurl send REST a and stop after b - a + 1 bytes; "a-" is REST a.
    std::string range;
    bool nameList = false;           // FTP: NLST of the URL's directory
    bool probeOnly = false;          // connect and log in only, no transfer (FTP connection test)
    int connectTimeoutMs = 10000;
    int readTimeoutMs = 12000;       // no byte for this long (from the start, too) fails the transfer
    int ftpResponseTimeoutMs = 15000;
    std::string userAgent;           // empty: no User-Agent header
    bool keepAlive = true;           // Connection: keep-alive
    // The most bytes a transfer without a closed range may write (0: no limit). A closed range
    // "a-b" never writes more than its b - a + 1 bytes: a longer answer fails the transfer.
    int64_t maxBytes = 0;
    // Redirects are followed (at most 10) to the request's own host, to these hosts ("host" or
    // "host:port") and, with anyRedirectHost, anywhere; never from https to http. A redirect
    // elsewhere fails the transfer, so another host's bytes are never taken for this address's.
    std::vector<std::string> redirectHosts;
    bool anyRedirectHost = false;
    // Certificate authorities trusted for https (PEM file); empty: the system's store.
    std::string caFile;
    // Called on the transferring thread after each block of data: bytes written so far and the
    // announced total (-1 when unknown).
    std::function<void(int64_t received, int64_t total)> onProgress;
    TransferControl* control = nullptr;
};

struct TransferResult {
    int curlCode = -1;          // CURLcode; 0 = the transport finished
    long status = 0;            // HTTP status or FTP reply code
    int64_t bytes = 0;          // bytes written to the file
    bool aborted = false;       // stopped through the TransferControl
    bool timedOut = false;      // read time-out
    bool connectFailed = false; // no connection or login at all
    std::string contentRange;   // HTTP Content-Range header value
    int64_t contentLength = -1; // the length the answer announced (-1 when unknown)
    std::string contentType;    // HTTP Content-Type of the final answer ("" when none)
    int retryAfterSeconds = -1; // HTTP Retry-After in seconds (-1: none)
    std::string error;          // readable reason of a failure
    std::string requestHeaders; // the request's header block, for the network log
    bool TransportOk() const { return curlCode == 0 && !aborted && !timedOut; }
};

// Checks an HTTP answer to a Range request: status 206 with "bytes s-e/total" where s is the
// requested start and e the requested end (or the last byte of the file when the request was
// open or reached past the end), and exactly e - s + 1 bytes received. A 200 answer is good
// only for "0-", the whole file.
bool RangeAnswerMatches(const std::string& range, long status, const std::string& contentRange, int64_t bytes,
                        std::string* why = nullptr);
// The "host[:port]" of an address, in lower case ("" when it has none).
std::string UrlHost(const std::string& url);
// The scheme of an address in lower case ("http", "https", "ftp"; "" when it has none).
std::string UrlScheme(const std::string& url);
// Whether a transfer of `from` may follow a redirect to `to` under the rules of req.
bool RedirectAllowed(const std::string& from, const std::string& to, const TransferRequest& req, std::string* why);
// "a-b" or "a-" with decimal a, b (a <= b): true, with end = -1 for an open range.
bool ParseByteRange(const std::string& range, int64_t& start, int64_t& end);

class CurlSession {
public:
    CurlSession();
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // Transfers into fd (written from its current position). Never throws.
    TransferResult Transfer(const TransferRequest& req, int fd);

private:
    friend class TransferControl;
    void ShutdownSockets();
    static int OpenSocket(void* self, int purpose, void* addr);
    static int CloseSocket(void* self, int fd);

    void* easy_ = nullptr;   // CURL*
    void* multi_ = nullptr;  // CURLM*
    bool cookiesOn_ = false; // the handle's cookie store is enabled (once: it outlives resets)
    std::mutex sockMu_;
    std::set<int> sockets_;
};

// Process-wide libcurl initialisation (idempotent, thread-safe).
void EnsureCurlInitialized();

}  // namespace nimbrel
