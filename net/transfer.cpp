/*
 * Performs single HTTP(S) or FTP transfers with libcurl. CurlSession keeps one easy handle and
 * drives it through its own multi handle in 20 ms polls on the caller's thread, so each turn can
 * check the request's TransferControl and the read time-out. Redirects are followed here, not by
 * libcurl, each hop's target checked by RedirectAllowed. Body bytes go through WriteCb into the
 * caller's descriptor and headers through HeaderCb, both into a per-call Ctx. Sockets pass through
 * the session's open and close callbacks, so TransferControl::Abort on another thread can shut
 * them.
 */
#include "net/transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/strings.h"

namespace nimbrel {

// libcurl's global setup must happen once before any handle is made; call_once makes concurrent
// first sessions wait for it.
void EnsureCurlInitialized() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The flag is stored before the lock is taken. A Transfer that registers afterwards sees it in its
// own check, and one already registered has its sockets shut here, so a blocked wait returns at
// once instead of after the time-out.
void TransferControl::Abort() {
    aborted_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lk(mu_);
    if (active_) active_->ShutdownSockets();
}

bool ParseByteRange(const std::string& range, int64_t& start, int64_t& end) {
    size_t dash = range.find('-');
    // Each side is limited to 18 digits so std::stoll cannot overflow, and a leading dash (a
    // suffix range such as "-500") is refused. Examples: "100-199" gives 100 and 199, "100-" gives
    // 100 and -1, and "5-3" is false.
    if (dash == std::string::npos || dash == 0 || dash > 18 || range.size() - dash - 1 > 18) return false;
    auto digits = [](std::string_view s) {
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    std::string_view a(range.data(), dash), b(range.data() + dash + 1, range.size() - dash - 1);
    if (!digits(a) || !digits(b)) return false;
    start = std::stoll(std::string(a));
    end = b.empty() ? -1 : std::stoll(std::string(b));
    return end < 0 || end >= start;
}

bool RangeAnswerMatches(const std::string& range, long status, const std::string& contentRange, int64_t bytes,
                        std::string* why) {
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    int64_t rs = 0, re = 0;
    if (!ParseByteRange(range, rs, re)) return fail("bad range text");
    // "0-" is the whole file: a server that ignores the Range header still sends exactly that.
    if (status == 200 && rs == 0 && re < 0) return true;
    if (status != 206) return fail("status " + std::to_string(status) + " instead of 206");
    // "bytes s-e/total" (total may be "*").
    std::string cr = contentRange;
    size_t p = 0;
    while (p < cr.size() && cr[p] == ' ') ++p;
    if (cr.compare(p, 6, "bytes ") != 0) return fail("no Content-Range");
    p += 6;
    size_t dash = cr.find('-', p), slash = cr.find('/', p);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return fail("bad Content-Range");
    int64_t s = 0, e = 0, total = -1;
    // stoll throws on an empty or non-numeric part or an out-of-range value; each of these becomes
    // a plain failure.
    try {
        s = std::stoll(cr.substr(p, dash - p));
        e = std::stoll(cr.substr(dash + 1, slash - dash - 1));
        std::string t = cr.substr(slash + 1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\n')) t.pop_back();
        if (t != "*") total = std::stoll(t);
    } catch (...) {
        return fail("bad Content-Range");
    }
    if (s != rs) return fail("Content-Range starts at " + std::to_string(s));
    int64_t wantEnd = re;
    // An open range, or one reaching past the file, must end at total - 1. Example: "0-9999" on a
    // 5000-byte file expects "bytes 0-4999/5000" and exactly 5000 bytes.
    if (re < 0 || (total >= 0 && re >= total)) {
        if (total < 0) return fail("unknown total for an open range");
        wantEnd = total - 1;
    }
    if (e != wantEnd) return fail("Content-Range ends at " + std::to_string(e));
    if (bytes != e - s + 1) return fail("received " + std::to_string(bytes) + " of " + std::to_string(e - s + 1) + " bytes");
    return true;
}

std::string UrlScheme(const std::string& url) {
    const size_t p = url.find("://");
    if (p == std::string::npos) return {};
    return LowerCase(url.substr(0, p));
}

// The port stays and any user info up to the last '@' is dropped: "u@Host:8443/x" after the scheme
// gives "host:8443".
std::string UrlHost(const std::string& url) {
    size_t p = url.find("://");
    if (p == std::string::npos) return {};
    p += 3;
    size_t end = url.find_first_of("/?#", p);
    std::string authority = url.substr(p, end == std::string::npos ? std::string::npos : end - p);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return LowerCase(authority);
}

namespace {
// "host" matches "host" and "host:port"; "host:port" only itself.
bool HostMatches(const std::string& host, const std::string& allowed) {
    const std::string a = LowerCase(allowed);
    if (host == a) return true;
    return a.find(':') == std::string::npos && host.size() > a.size() && host.compare(0, a.size(), a) == 0 &&
           host[a.size()] == ':';
}
}  // namespace

bool RedirectAllowed(const std::string& from, const std::string& to, const TransferRequest& req, std::string* why) {
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    // Refusals come in this order: a scheme other than http(s), a drop from https to http, then no
    // host. After that, the same host (port included), anyRedirectHost or the allow list accepts
    // the target.
    const std::string scheme = UrlScheme(to);
    if (scheme != "http" && scheme != "https") return fail("redirect to an address that is not http or https: " + to);
    if (UrlScheme(from) == "https" && scheme == "http") return fail("redirect from https to http refused: " + to);
    const std::string host = UrlHost(to);
    if (host.empty()) return fail("redirect without a host: " + to);
    if (req.anyRedirectHost || host == UrlHost(from)) return true;
    for (const auto& h : req.redirectHosts)
        if (!h.empty() && HostMatches(host, h)) return true;
    return fail("redirect to another host refused: " + host);
}

namespace {

using Clock = std::chrono::steady_clock;

// Per-call state shared by the three callbacks. It lives on Transfer's stack, and the handle is
// removed from the multi handle before Transfer returns.
struct Ctx {
    int fd = -1;
    const TransferRequest* req = nullptr;
    int64_t bytes = 0;
    int64_t total = -1;
    bool writeFailed = false;
    int64_t limit = 0;       // most bytes this transfer may write (0: no limit)
    bool overrun = false;    // the answer went past the limit
    bool sawHeader = false;
    bool redirecting = false; // the answer being read is a redirect: its body is not kept
    Clock::time_point lastActivity;
    std::string contentRange;
    int retryAfterSeconds = -1;
};

size_t WriteCb(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Ctx*>(user);
    size_t len = size * n;
    // Returning fewer bytes than given makes libcurl stop the transfer with a write error.
    if (c->req->control && c->req->control->Aborted()) return 0;
    // A redirect's body is thrown away but still counts as activity for the read time-out.
    if (c->redirecting) {
        c->lastActivity = Clock::now();
        return len;
    }
    // A server that sends more than was asked for (an endless body, a range answered with the
    // whole file) is cut off at once: nothing past the limit reaches the disk.
    if (c->limit > 0 && c->bytes + int64_t(len) > c->limit) {
        c->overrun = true;
        return 0;
    }
    size_t off = 0;
    // ::write may take only part of the data or be interrupted, so the loop retries until all of
    // len is written.
    while (off < len) {
        ssize_t w = ::write(c->fd, data + off, len - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            c->writeFailed = true;
            return 0;
        }
        off += static_cast<size_t>(w);
    }
    c->bytes += static_cast<int64_t>(len);
    c->lastActivity = Clock::now();
    // total stays -1 until libcurl reports a size, so onProgress must accept an unknown total.
    if (c->req->onProgress) c->req->onProgress(c->bytes, c->total);
    return len;
}

size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Ctx*>(user);
    size_t len = size * n;
    c->sawHeader = true;
    c->lastActivity = Clock::now();
    std::string line(data, len);
    // A status line starts each response, including every redirect hop's, so the fields reset here
    // describe only the last response.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response: "HTTP/1.1 301 ...".
        c->contentRange.clear();
        c->retryAfterSeconds = -1;
        const size_t sp = line.find(' ');
        // Example: "HTTP/1.1 302 Found" gives atoi("302 Found") = 302, so this response's body is
        // skipped and Transfer follows its Location.
        const int code = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
        c->redirecting = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    }
    static const char kCR[] = "content-range:";
    // sizeof includes the NUL, hence the - 1. The line must be longer than the name so that a
    // value can follow.
    if (line.size() > sizeof(kCR) - 1 && LowerCase(line.substr(0, sizeof(kCR) - 1)) == kCR) {
        std::string v = line.substr(sizeof(kCR) - 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        c->contentRange = v;
    }
    static const char kRA[] = "retry-after:";
    if (line.size() > sizeof(kRA) - 1 && LowerCase(line.substr(0, sizeof(kRA) - 1)) == kRA) {
        // Only the delta-seconds form; a date is treated as absent.
        const std::string v = Trim(line.substr(sizeof(kRA) - 1));
        // At most eight digits keeps atoi within int.
        if (!v.empty() && v.size() < 9 && std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            c->retryAfterSeconds = std::atoi(v.c_str());
    }
    return len;
}

int ProgressCb(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<Ctx*>(user);
    // A total of 0 means the size is not known yet, so only positive ones are kept. A nonzero
    // return makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
    if (dltotal > 0) c->total = dltotal;
    return (c->req->control && c->req->control->Aborted()) ? 1 : 0;
}

}  // namespace

int CurlSession::OpenSocket(void* self, int purpose, void* address) {
    auto* s = static_cast<CurlSession*>(self);
    auto* a = static_cast<curl_sockaddr*>(address);
    // The socket is created here with close-on-exec and recorded, so ShutdownSockets can reach it
    // from another thread.
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    std::lock_guard<std::mutex> lk(s->sockMu_);
    s->sockets_.insert(fd);
    return fd;
}

int CurlSession::CloseSocket(void* self, int fd) {
    auto* s = static_cast<CurlSession*>(self);
    {
        std::lock_guard<std::mutex> lk(s->sockMu_);
        // The descriptor is forgotten before it is closed, so ShutdownSockets never acts on a
        // number the system may already have reused.
        s->sockets_.erase(fd);
    }
    return ::close(fd);
}

void CurlSession::ShutdownSockets() {
    std::lock_guard<std::mutex> lk(sockMu_);
    // shutdown, not close: libcurl still owns the descriptors and closes them through CloseSocket,
    // and a shut socket makes its pending read end at once.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

CurlSession::CurlSession() {
    EnsureCurlInitialized();
    easy_ = curl_easy_init();
    // Both handles are kept for the session's lifetime, so cached connections carry over between
    // Transfer calls. A null handle makes every Transfer fail with "libcurl unavailable".
    multi_ = curl_multi_init();
}

CurlSession::~CurlSession() {
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));  // closes cached connections via CloseSocket
}

TransferResult CurlSession::Transfer(const TransferRequest& req, int fd) {
    TransferResult res;
    CURL* e = static_cast<CURL*>(easy_);
    CURLM* m = static_cast<CURLM*>(multi_);
    if (!e || !m) {
        res.error = "libcurl unavailable";
        return res;
    }
    if (req.control) {
        std::lock_guard<std::mutex> lk(req.control->mu_);
        // Registered so that Abort can shut this session's sockets. Detach unregisters it on every
        // return path.
        req.control->active_ = this;
    }
    struct Detach {
        const TransferRequest& r;
        ~Detach() {
            if (r.control) {
                std::lock_guard<std::mutex> lk(r.control->mu_);
                r.control->active_ = nullptr;
            }
        }
    } detach{req};
    // Checked after registering, so an Abort racing with the start is either seen here or reaches
    // this session's sockets.
    if (req.control && req.control->Aborted()) {
        res.aborted = true;
        res.error = "aborted";
        return res;
    }

    Ctx ctx;
    ctx.fd = fd;
    ctx.req = &req;
    {
        int64_t rs = 0, re = -1;
        // A closed range caps the bytes at its length ("100-199" allows 100). Otherwise maxBytes
        // applies, with 0 meaning no cap.
        ctx.limit = (!req.range.empty() && ParseByteRange(req.range, rs, re) && re >= 0) ? re - rs + 1 : req.maxBytes;
    }
    ctx.lastActivity = Clock::now();

    curl_easy_reset(e);  // fresh options; cached connections stay
    const bool ftp = LowerCase(req.url.substr(0, 6)) == "ftp://";
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // https: the server's certificate chain and its host name are always checked.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    // Redirects are followed below, one hop at a time, after each hop's target is checked.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The session's cookie store is enabled with the handle's first transfer (which takes up the
    // option's value); it outlives curl_easy_reset, and setting it again after every reset would
    // leave a copy behind each time.
    if (!cookiesOn_) {
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        cookiesOn_ = true;
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeoutMs));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes into the file
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, ProgressCb);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, reinterpret_cast<curl_opensocket_callback>(&CurlSession::OpenSocket));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlSession::CloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (!req.range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, req.range.c_str());
    // libcurl refuses an answer that announces more than maxBytes; WriteCb's limit also catches
    // bodies with no announced size.
    if (req.maxBytes > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.maxBytes));

    curl_slist* headers = nullptr;
    if (ftp) {
        curl_easy_setopt(e, CURLOPT_USERPWD, "anonymous:");
        // The option takes whole seconds, rounded up: 4500 ms becomes 5.
        curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((req.ftpResponseTimeoutMs + 999) / 1000));
        if (req.nameList) curl_easy_setopt(e, CURLOPT_DIRLISTONLY, 1L);
        if (req.probeOnly) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // A header name with nothing after the colon removes the header libcurl would add by
        // itself.
        headers = curl_slist_append(headers, "Accept:");
        headers = curl_slist_append(headers, "Referer:");
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        if (req.keepAlive) headers = curl_slist_append(headers, "Connection: keep-alive");
        if (req.userAgent.empty()) headers = curl_slist_append(headers, "User-Agent:");
        else curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        if (req.probeOnly) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    }
    res.requestHeaders = "GET " + req.url + (req.range.empty() ? "" : "\r\nRange: bytes=" + req.range) +
                         "\r\nCache-Control: no-cache" + (req.keepAlive ? "\r\nConnection: keep-alive" : "");

    int code = CURLE_OK;
    bool finished = false;
    std::string current = req.url;
    // Each hop runs the handle until libcurl reports it done, the control aborts, or nothing has
    // arrived for readTimeoutMs.
    for (int hop = 0;; ++hop) {
        finished = false;
        code = CURLE_OK;
        curl_multi_add_handle(m, e);
        while (true) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                res.error = curl_multi_strerror(mc);
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &left))
                    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
                finished = true;
                break;
            }
            if (req.control && req.control->Aborted()) {
                res.aborted = true;
                break;
            }
            // The time-out counts from the last header or body byte, so a slow but steady transfer
            // is not cut off.
            if (Clock::now() - ctx.lastActivity > std::chrono::milliseconds(req.readTimeoutMs)) {
                res.timedOut = true;
                break;
            }
            // Waits at most 20 ms, so abort and time-out are checked at least that often.
            curl_multi_poll(m, nullptr, 0, 20, nullptr);
        }
        curl_multi_remove_handle(m, e);
        // Only a completed non-FTP response whose status HeaderCb marked as a redirect leads to
        // another hop.
        if (!finished || code != CURLE_OK || ftp || !ctx.redirecting) break;
        char* next = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
        std::string why;
        if (!next) why = "redirect without a Location";
        else if (hop >= 10) why = "too many redirects";
        if (why.empty()) RedirectAllowed(current, next, req, &why);
        if (!why.empty()) {
            res.error = why;
            // Every refused redirect is reported with this code, and res.error holds the reason.
            code = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        current = next;
        curl_easy_setopt(e, CURLOPT_URL, current.c_str());
        // Per-hop state is reset here. bytes needs no reset, since redirect bodies are never
        // counted.
        ctx.redirecting = false;
        ctx.total = -1;
    }
    if (headers) curl_slist_free_all(headers);

    if (req.control && req.control->Aborted()) res.aborted = true;
    // When the loop stopped early, an abort maps to CURLE_ABORTED_BY_CALLBACK and anything else to
    // CURLE_OPERATION_TIMEDOUT.
    res.curlCode = finished ? code : (res.aborted ? CURLE_ABORTED_BY_CALLBACK : CURLE_OPERATION_TIMEDOUT);
    if (res.curlCode == CURLE_ABORTED_BY_CALLBACK) res.aborted = true;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    res.status = status;
    res.bytes = ctx.bytes;
    res.contentRange = ctx.contentRange;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
        res.contentLength = int64_t(announced);
    char* ctype = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ctype) == CURLE_OK && ctype) res.contentType = ctype;
    res.retryAfterSeconds = ctx.retryAfterSeconds;
    // Local causes take precedence over libcurl's message: a failed write, an overrun, an abort,
    // then a time-out. A text already set by a redirect refusal or by the multi loop is kept.
    if (ctx.writeFailed) res.error = "cannot write the local file";
    else if (ctx.overrun) res.error = "the answer is longer than the " + std::to_string(ctx.limit) + " bytes asked for";
    else if (res.aborted) res.error = "aborted";
    else if (res.timedOut) res.error = "read time-out";
    else if (res.curlCode != CURLE_OK && res.error.empty()) res.error = curl_easy_strerror(static_cast<CURLcode>(res.curlCode));
    // connectFailed marks failures to reach or log in to the server, and also a time-out before
    // any header arrived.
    switch (res.curlCode) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_LOGIN_DENIED:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_CANT_GET_HOST:
        res.connectFailed = true;
        break;
    default:
        if (res.timedOut && !ctx.sawHeader) res.connectFailed = true;
    }
    return res;
}

}  // namespace nimbrel
