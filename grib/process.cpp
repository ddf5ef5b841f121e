// Child processes of the decoder driver: an argument vector (never a shell), a time limit, and
// termination by the child's own process id.
//
// Each child is started in a process group of its own (group id = its pid), so that killing it
// also ends anything it started (a stand-in script's `sleep`, for example) and nothing keeps the
// capture pipe open. Running children are registered until they have ended; TerminateDegrib kills
// only registered children, never processes found by name. A child is taken out of the register
// before it is reaped (waitid with WNOWAIT first), so a recycled pid can never be killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/paths.h"
#include "grib/grib.h"

extern char** environ;

namespace nimbrel {
namespace {

std::mutex& RegisterMutex() {
    static std::mutex m;
    return m;
}
std::set<pid_t>& Running() {
    static std::set<pid_t> s;
    return s;
}

using Clock = std::chrono::steady_clock;

// Starts argv with stdout/stderr on outFd (or /dev/null when outFd < 0), stdin from /dev/null,
// in workDir. Returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& workDir, int outFd, int inFd = -1) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (inFd >= 0) {
        // A serving child: requests on stdin, replies on stdout, stderr nowhere.
        posix_spawn_file_actions_adddup2(&fa, inFd, 0);
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else if (outFd >= 0) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
        posix_spawn_file_actions_adddup2(&fa, outFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    // Own process group; default signal dispositions and an empty mask in the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The register lock is held across the start so TerminateDegrib cannot miss a new child.
    {
        std::lock_guard<std::mutex> lock(RegisterMutex());
        if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
        if (pid > 0) Running().insert(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

void KillChild(pid_t pid) {
    // The group first (the child and what it started), then the child itself in case it left it.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// True when the child has ended (not yet reaped).
bool HasEnded(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Takes the ended child out of the register, then reaps it.
void Reap(pid_t pid, TRunResult& r) {
    {
        std::lock_guard<std::mutex> lock(RegisterMutex());
        Running().erase(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(status);
    if (r.exited) r.exitCode = WEXITSTATUS(status);
}

// Kills a child that overran, reaps it and marks the result.
void KillAndReap(pid_t pid, TRunResult& r) {
    {
        std::lock_guard<std::mutex> lock(RegisterMutex());
        KillChild(pid);
    }
    Reap(pid, r);
    r.timedOut = true;
    r.exited = false;
}

bool Cancelled(const TRunOptions& o) { return o.cancel && o.cancel->load(std::memory_order_acquire); }

}  // namespace

std::string RunCaptureOutput(const std::vector<std::string>& argv, const std::string& workDir, TRunResult* result,
                             TRunOptions options) {
    TRunResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (result) *result = r;
        return {};
    }
    pid_t pid = Spawn(argv, workDir.empty() ? DataDir() : workDir, fds[1]);
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        if (result) *result = r;
        return {};
    }
    r.started = true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    char buf[4096];
    bool eof = false;
    while (!eof) {
        if (Cancelled(options) || Clock::now() >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, int(std::min<long long>(left, 50)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) eof = true;
        else r.output.append(buf, size_t(got));
    }
    close(fds[0]);
    if (!eof) {
        KillAndReap(pid, r);
    } else {
        // The output is closed; give the child a short time to end, then end it.
        const auto exitDeadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(kCaptureExitWaitMs));
        while (!HasEnded(pid) && Clock::now() < exitDeadline && !Cancelled(options))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (HasEnded(pid)) {
            Reap(pid, r);
        } else {
            KillAndReap(pid, r);
        }
    }
    if (result) *result = r;
    return r.output;
}

bool RunDosSynch(const std::vector<std::string>& argv, TRunResult* result, TRunOptions options) {
    TRunResult r;
    pid_t pid = Spawn(argv, ProgramDir(), -1);
    if (pid > 0) {
        r.started = true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
        // Poll every 50 ms at most; short runs end after a few milliseconds.
        int sleepMs = 1;
        while (!HasEnded(pid)) {
            if (Cancelled(options) || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            sleepMs = std::min(sleepMs * 2, 50);
        }
        if (HasEnded(pid)) {
            Reap(pid, r);
        } else {
            KillAndReap(pid, r);
        }
    }
    if (result) *result = r;
    return r.Ok();
}

pid_t StartServingChild(const std::vector<std::string>& argv, const std::string& workDir, int streamFd) {
    return Spawn(argv, workDir, streamFd, streamFd);
}

bool ServingChildEnded(pid_t pid) { return pid <= 0 || HasEnded(pid); }

void EndServingChild(pid_t pid) {
    if (pid <= 0) return;
    // Not yet reaped, so the pid is still this child's own; out of the register before the reap.
    {
        std::lock_guard<std::mutex> lock(RegisterMutex());
        KillChild(pid);
        Running().erase(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void TerminateDegrib() {
    std::lock_guard<std::mutex> lock(RegisterMutex());
    for (pid_t pid : Running()) KillChild(pid);
}

int RunningDegribCount() {
    std::lock_guard<std::mutex> lock(RegisterMutex());
    return int(Running().size());
}

}  // namespace nimbrel
