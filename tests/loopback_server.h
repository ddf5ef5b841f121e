#pragma once
// Starts the loopback model server (tests/tools/modelserver.py) for one test and talks to it.
//
//   nimbrel::test::LoopbackServer srv(rootDir);          // rootDir: the tree to serve
//   ASSERT_TRUE(srv.Start()) << srv.Error();             // HTTP on 127.0.0.1, ephemeral port
//   srv.HttpHost()          -> "127.0.0.1:43121"        (use as the NOMADS / mirror host)
//   srv.Url("/pub/x")       -> "http://127.0.0.1:43121/pub/x"
//   srv.SetFault("/pub/x", "stall", "after=100");        // see the modes below
//   srv.Requests()          -> every request so far (method, path, range, status; for HTTP
//                              also the query string and the User-Agent header)
//   srv.Stop();                                          // also done by the destructor
//
// With Options::ftp the same tree is served over FTP too (FtpHost(), FtpUrl()).
// HTTP fault modes: "404", "status" (code=N), "norange" (answers 200 with the whole file),
// "truncate" (keep=N bytes of the promised body), "stall" (after=N bytes, then silence for
// seconds=S), "trickle" (chunk=N bytes every delay=MS). FTP fault mode: "stall" (the RETR data
// is sent, then the control connection never answers again). Every fault accepts times=N.
// Index pages: "nomads" (default: <pre> listing with "Parent Directory"), "mirror" and
// "runhour" (Apache table rows, seven header lines after the first) per path prefix.
//
// The server is a child process started with an argument vector (no shell) and stopped by
// its own PID; the destructor never leaves it running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nimbrel::test {

class LoopbackServer {
public:
    struct Options {
        bool ftp = false;                 // serve the tree over FTP as well
        std::string tlsCert, tlsKey;      // PEM files: HTTP becomes HTTPS (Url gives https://)
        std::string python = "/usr/bin/python3";
        int startTimeoutMs = 10000;
    };
    struct Request {
        std::string method;  // "GET", "HEAD", "FTP-RETR", "FTP-NLST", "FTP-LIST", "FTP-ABOR"
        std::string path;    // URL path, unescaped
        std::string range;   // HTTP Range header or FTP REST offset; empty when none
        int status = 0;
        std::string query;      // HTTP: the query string (without "?")
        std::string userAgent;  // HTTP: the User-Agent header
    };

    explicit LoopbackServer(std::string root) : LoopbackServer(std::move(root), Options{}) {}
    LoopbackServer(std::string root, Options opt) : root_(std::move(root)), opt_(std::move(opt)) {}
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() {
        Stop();
        if (!logPath_.empty()) ::unlink(logPath_.c_str());
    }

    // The server script in the source tree.
    static std::string ScriptPath() { return std::string(NIMBREL_SOURCE_DIR) + "/tests/tools/modelserver.py"; }

    bool Start() {
        if (pid_ > 0) return true;
        ::signal(SIGPIPE, SIG_IGN);  // a server that died must not kill the test on write
        logPath_ = root_;
        while (!logPath_.empty() && logPath_.back() == '/') logPath_.pop_back();
        // Several servers may serve one tree at once (test cases run as parallel processes):
        // each keeps its own log, removed when it stops.
        static int serial = 0;
        logPath_ += ".requests." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".log";
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return Fail("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = ScriptPath();
        std::vector<std::string> args = {opt_.python, script, "--root", root_, "--log", logPath_};
        if (opt_.ftp) args.push_back("--ftp");
        if (!opt_.tlsCert.empty()) args.insert(args.end(), {"--tls-cert", opt_.tlsCert, "--tls-key", opt_.tlsKey});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, opt_.python.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) {
            CloseFds();
            return Fail(std::string("cannot start ") + opt_.python + ": " + std::strerror(rc));
        }
        pid_ = pid;
        std::string line;
        while (ReadLine(line, opt_.startTimeoutMs)) {
            if (line.rfind("HTTP_PORT ", 0) == 0) httpPort_ = std::stoi(line.substr(10));
            else if (line.rfind("FTP_PORT ", 0) == 0) ftpPort_ = std::stoi(line.substr(9));
            else if (line == "READY") return httpPort_ > 0 && (!opt_.ftp || ftpPort_ > 0) ? true : Fail("no port");
        }
        Stop();
        return Fail("the model server did not start (python3 or pyftpdlib missing?)");
    }

    // Asks the server to quit, waits up to 2 s, then kills it by its PID.
    void Stop() {
        if (pid_ <= 0) {
            CloseFds();
            return;
        }
        if (toChild_ >= 0) {
            const char q[] = "quit\n";
            (void)!::write(toChild_, q, sizeof(q) - 1);
        }
        CloseFds();
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    bool Running() const { return pid_ > 0; }
    const std::string& Error() const { return error_; }
    int HttpPort() const { return httpPort_; }
    int FtpPort() const { return ftpPort_; }
    std::string HttpHost() const { return "127.0.0.1:" + std::to_string(httpPort_); }
    std::string FtpHost() const { return "127.0.0.1:" + std::to_string(ftpPort_); }
    std::string Url(const std::string& path) const {
        return (opt_.tlsCert.empty() ? "http://" : "https://") + HttpHost() + Slash(path);
    }
    std::string FtpUrl(const std::string& path) const { return "ftp://" + FtpHost() + Slash(path); }
    const std::string& Root() const { return root_; }
    const std::string& LogPath() const { return logPath_; }

    // Tile mode ("tiles <prefix> <dir>"): the file name below <dir> that answers a request for
    // url: path, "?" and query with every character other than A-Z a-z 0-9 . - _ as "_"; a
    // key over 180 characters becomes its first 120, "_" and its decimal 32-bit FNV-1a hash.
    static std::string TileKey(const std::string& url) {
        std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
        rest = rest.substr(std::min(rest.find('/'), rest.size()));
        if (rest.find('?') == std::string::npos) rest += "?";
        std::string out;
        for (char c : rest) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                               c == '-' || c == '_';
            out += plain ? c : '_';
        }
        if (out.size() > 180) {
            uint32_t h = 2166136261u;
            for (unsigned char c : out) h = (h ^ c) * 16777619u;
            out = out.substr(0, 120) + "_" + std::to_string(h);
        }
        return out;
    }

    // One command line of the server's protocol; true when it answered "OK".
    bool Command(const std::string& cmd) {
        if (toChild_ < 0) return false;
        std::string line = cmd + "\n";
        if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        std::string reply;
        if (!ReadLine(reply, 5000)) return false;
        if (reply != "OK") error_ = reply;
        return reply == "OK";
    }
    bool SetFault(const std::string& pathPrefix, const std::string& mode, const std::string& params = "") {
        return Command("fault " + pathPrefix + " " + mode + (params.empty() ? "" : " " + params));
    }
    bool SetFtpFault(const std::string& pathPrefix, const std::string& mode, const std::string& params = "") {
        return Command("ftpfault " + pathPrefix + " " + mode + (params.empty() ? "" : " " + params));
    }
    bool ClearFaults() { return Command("clearfaults"); }
    bool SetIndexStyle(const std::string& pathPrefix, const std::string& style) {
        return Command("style " + pathPrefix + " " + style);
    }
    bool ClearLog() { return Command("clearlog"); }

    // Every request logged so far, in arrival order.
    std::vector<Request> Requests() const {
        std::vector<Request> out;
        std::ifstream f(logPath_);
        std::string line;
        while (std::getline(f, line)) {
            Request r;
            size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
            r.method = line.substr(0, a);
            r.path = line.substr(a + 1, b - a - 1);
            r.range = line.substr(b + 1, c - b - 1);
            r.status = std::atoi(line.c_str() + c + 1);
            size_t d = line.find('\t', c + 1), e = d == std::string::npos ? d : line.find('\t', d + 1);
            if (e != std::string::npos) {
                r.query = line.substr(d + 1, e - d - 1);
                r.userAgent = line.substr(e + 1);
            }
            out.push_back(std::move(r));
        }
        return out;
    }
    // Requests whose method and path match exactly (method empty: any).
    std::vector<Request> RequestsFor(const std::string& path, const std::string& method = "") const {
        std::vector<Request> out;
        for (auto& r : Requests())
            if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
        return out;
    }

private:
    static std::string Slash(const std::string& p) { return (!p.empty() && p[0] == '/') ? p : "/" + p; }
    bool Fail(const std::string& e) {
        error_ = e;
        return false;
    }
    void CloseFds() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        toChild_ = fromChild_ = -1;
    }
    // Reads one line of the child's stdout within timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs) {
        line.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || fromChild_ < 0) return false;
            pollfd p{fromChild_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r <= 0) continue;
            char tmp[512];
            ssize_t n = ::read(fromChild_, tmp, sizeof tmp);
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    std::string root_;
    Options opt_;
    std::string logPath_;
    std::string error_;
    std::string buf_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    int httpPort_ = 0, ftpPort_ = 0;
};

}  // namespace nimbrel::test
