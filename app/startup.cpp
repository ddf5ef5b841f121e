#include "app/startup.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "net/sources.h"

namespace nimbrel {

// ---- command line ---------------------------------------------------------------------------

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine c;
    bool optionsEnded = false;
    for (const auto& a : args) {
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            c.files.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
        } else if (a == "--help" || a == "-h") {
            c.help = true;
        } else if (a == "--version") {
            c.version = true;
        } else if (a == "--offline") {
            c.offline = true;
        } else if (a == "--quit-after-show") {
            c.quitAfterShowMs = 0;
        } else if (a.rfind("--quit-after-show=", 0) == 0) {
            auto ms = ParseInt(a.substr(18));
            if (!ms || *ms < 0 || *ms > 3600000) {
                c.error = "invalid value in " + a;
            } else {
                c.quitAfterShowMs = static_cast<int>(*ms);
            }
        } else if (c.error.empty()) {
            c.error = "unknown option " + a;
        }
    }
    return c;
}

std::string HelpText(const std::string& programName) {
    return "Usage: " + programName + " [OPTION]... [FILE]...\n"
           "Nimbrel Fieldscope: a viewer for numerical weather model output (GRIB2).\n"
           "Each FILE is opened in order, as if dropped on the window.\n"
           "\n"
           "  -h, --help               show this help and exit\n"
           "      --version            show the version and exit\n"
           "      --offline            skip the internet connection test at start\n"
           "      --quit-after-show[=MS]\n"
           "                           close the main window MS milliseconds (default 0)\n"
           "                           after it is shown (start-up checks)\n"
           "      --                   every following argument is a file\n"
           "\n"
           "User data live in $XDG_DATA_HOME/Nimbrel/data/ (default ~/.local/share/Nimbrel/data/).\n";
}

// ---- folders --------------------------------------------------------------------------------

bool PrepareStartupPaths(const std::string& programDir) {
    AppPaths p = ComputePaths(programDir);
    bool ok = CreateStartupDirectories(p);
    SetPaths(p);
    return ok;
}

// ---- network ------------------------------------------------------------------------------

void ApplyNetworkSettings() { SetNetConfig(NetConfigFromSettings(Settings, RemoteHosts, DataDir(), DownloadDir())); }

// ---- OpenDataPath ---------------------------------------------------------------------------

OpenDataPathResult OpenDataPathWith(const std::string& path, const DataPathHooks& hooks) {
    if (!FileExists(path)) return OpenDataPathResult::Missing;
    const std::string trimmed = Trim(path);
    OpenDataPathResult result;
    if (!(hooks.isCustomSource && hooks.isCustomSource(trimmed))) {
        if (trimmed.size() >= 256) {
            if (hooks.showMessage) hooks.showMessage(kSourcePathTooLongMessage);
            result = OpenDataPathResult::TooLong;
        } else if (hooks.validate && !hooks.validate(path)) {
            result = OpenDataPathResult::Invalid;
        } else {
            if (hooks.offerAsCustomSource) hooks.offerAsCustomSource(path);
            result = OpenDataPathResult::Offered;
        }
    } else {
        if (hooks.selectCustomSource) hooks.selectCustomSource(Trim(ExtractFileName(trimmed)));
        result = OpenDataPathResult::SelectedExisting;
    }
    if (!ProgramDir().empty() && ::chdir(ProgramDir().c_str()) != 0) {
        // The program folder vanished: relative names then fail where they are used.
    }
    return result;
}

// ---- internet test --------------------------------------------------------------------------

namespace {

constexpr int kSliceMs = 50;

// Splits "host[:port]" (port 80 when absent); false on a malformed port.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = "80";
    } else {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        auto p = ParseInt(port);
        if (!p || *p < 1 || *p > 65535) return false;
    }
    return !host.empty();
}

// Name lookup that can be abandoned: the request lives on the heap and is left to the resolver
// when it cannot be cancelled.
addrinfo* Resolve(const std::string& host, const std::string& port, int timeoutMs, const std::atomic<bool>& stop) {
    struct Request {
        std::string host, port;
        addrinfo hints{};
        gaicb cb{};
    };
    auto* r = new Request;
    r->host = host;
    r->port = port;
    r->hints.ai_family = AF_UNSPEC;
    r->hints.ai_socktype = SOCK_STREAM;
    r->cb.ar_name = r->host.c_str();
    r->cb.ar_service = r->port.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[1] = {&r->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete r;
        return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (gai_error(&r->cb) == EAI_INPROGRESS) {
        if (stop.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) {
            int c = gai_cancel(&r->cb);
            if (c == EAI_CANCELED || c == EAI_ALLDONE) break;
            return nullptr;  // still running inside the resolver: r stays allocated for it
        }
        timespec ts{0, kSliceMs * 1000000L};
        const gaicb* wait[1] = {&r->cb};
        gai_suspend(wait, 1, &ts);
    }
    addrinfo* res = gai_error(&r->cb) == 0 ? r->cb.ar_result : nullptr;
    delete r;
    return res;
}

bool ConnectOne(const addrinfo* a, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        while (!stop.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, kSliceMs);
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
            if (n < 0 && errno != EINTR) break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool THTTPTestThread::TryConnect(const std::string& hostAndPort, int timeoutMs, const std::atomic<bool>& stop) {
    std::string host, port;
    if (!SplitHostPort(hostAndPort, host, port)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo* res = Resolve(host, port, timeoutMs, stop);
    bool ok = false;
    for (addrinfo* a = res; a && !ok && !stop.load(std::memory_order_acquire); a = a->ai_next) ok = ConnectOne(a, deadline, stop);
    if (res) freeaddrinfo(res);
    return ok;
}

THTTPTestThread::THTTPTestThread(std::string hostAndPort, int timeoutMs, std::function<void(bool)> onDone) {
    thread_ = std::thread([this, host = std::move(hostAndPort), timeoutMs, onDone = std::move(onDone)] {
        bool ok = TryConnect(host, timeoutMs, stop_);
        if (!stop_.load(std::memory_order_acquire) && onDone) Ui().Post([onDone, ok] { onDone(ok); });
        finished_.store(true, std::memory_order_release);
    });
}

THTTPTestThread::~THTTPTestThread() { Stop(); }

void THTTPTestThread::Stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

}  // namespace nimbrel
