// The network log, cache names, the synchronous fetch and the process-wide engine.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/clock.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "net/download.h"
#include "net/engine_impl.h"

namespace nimbrel {

void DownloadEngine::NetLog(const std::string& text) const {
    auto cfg = d_->Cfg();
    if (!cfg->networkLogEnabled) return;
    static std::mutex mu;  // one writer at a time, so lines never interleave
    // An empty dataDir falls back to DataDir(); with no folder at all nothing is logged.
    std::string dir = cfg->dataDir.empty() ? DataDir() : IncludeTrailingSlash(cfg->dataDir);
    if (dir.empty()) return;
    std::string line = std::to_string(TickCountMs()) + ": " + text + "\n";
    std::lock_guard<std::mutex> lk(mu);
    // The file is opened in append mode for each line and closed again, so no descriptor stays
    // open between lines.
    int fd = ::open((dir + "network.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string DownloadEngine::LocalPathForURL(const std::string& URL) const {
    auto cfg = d_->Cfg();
    // Schemes are stripped and the FTP server's /pub prefix becomes nomads, so a file under that
    // server's /pub/data/x.grb2 is cached as nomads/data/x.grb2 in the download folder.
    std::string s = ReplaceAll(URL, "https://", "");
    s = ReplaceAll(s, "http://", "");
    s = ReplaceAll(s, "ftp://", "");
    s = ReplaceAll(s, cfg->ftpServer + "/pub", "nomads");
    if (s.empty()) return {};
    // Only plain names: no way up, no other separator, no control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '\\') return {};
    // An empty result, a control character, a backslash or a "." or ".." segment gives an empty
    // path.
    for (const auto& part : Explode("/", s))
        if (part == ".." || part == ".") return {};
    return DownloadFolder() + s;
}

bool FetchURLToFile(const std::string& URL, const std::string& Path, const std::string& UserAgent,
                    std::string* error, TransferControl* control, int64_t maxBytes, const FetchValidator& validate) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // The body goes to a unique temp file beside Path and is renamed onto Path only when
    // transport, status and validator all pass; on failure the temp file is removed and Path is
    // untouched.
    if (Path.empty()) return fail("no local path");
    NetConfig cfg = Downloads().Config();
    std::string dir = ExtractFileDir(Path);
    if (!dir.empty()) ForceDirectories(dir);
    std::string temp = UniqueTempName(Path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot create " + temp);
    CurlSession session;
    TransferRequest req;
    req.url = URL;
    req.userAgent = UserAgent;
    req.keepAlive = false;
    // Placefiles and imagery come from any server the user names, and may move between hosts.
    req.anyRedirectHost = true;
    req.connectTimeoutMs = cfg.connectTimeoutMs;
    req.readTimeoutMs = cfg.httpTimeoutMs;
    req.ftpResponseTimeoutMs = cfg.ftpResponseTimeoutMs;
    req.control = control;
    req.maxBytes = maxBytes;
    TransferResult r = session.Transfer(req, fd);
    ::close(fd);
    bool ok = r.TransportOk();
    std::string why = r.error;
    // The 2xx check applies only to URLs starting with http in any case; other schemes rely on the
    // transport result alone.
    if (ok && StartsWithNoCase(URL, "http") && (r.status < 200 || r.status > 299)) {
        ok = false;
        why = "HTTP status " + std::to_string(r.status);
    }
    // The validator sees the finished temp file and the content type, and may set the reason text.
    if (ok && validate && !validate(temp, r.contentType, &why)) ok = false;
    if (ok && ::rename(temp.c_str(), Path.c_str()) != 0) {
        ok = false;
        why = "cannot rename to " + Path;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(why);
    }
    return true;
}

// ---------------------------------------------------------------- the process-wide engine

DownloadEngine& Downloads() {
    // Never destroyed: the app calls Downloads().Shutdown() while its dispatcher still runs.
    static DownloadEngine* engine = new DownloadEngine();
    return *engine;
}

// These free functions forward to the process-wide engine.
void SetNetConfig(const NetConfig& cfg) { Downloads().SetConfig(cfg); }
NetConfig GetNetConfig() { return Downloads().Config(); }
void NetLog(const std::string& text) { Downloads().NetLog(text); }
std::string LocalPathForURL(const std::string& URL) { return Downloads().LocalPathForURL(URL); }
void RequestDownload(const std::string& URL, const std::string& Ranges, std::string* OutFiles, THTTPMethod DoneProc,
                     bool mProc, bool idx, const std::string& CFPath) {
    Downloads().RequestDownload(URL, Ranges, OutFiles, std::move(DoneProc), mProc, idx, CFPath);
}
void RequestRunListing(const std::string& URL, bool UseCache, THTTPMethod DoneProc) {
    Downloads().RequestRunListing(URL, UseCache, std::move(DoneProc));
}
void ResetDownloads() { Downloads().ResetDownloads(); }
std::string DownloadStatus() { return Downloads().DownloadStatus(); }

}  // namespace nimbrel
