// The warm decoder processes (see decoder_pool.h).
#include "grib/decoder_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"
#include "grib/grib.h"
#include "tools/degrib/serve_protocol.h"

namespace nimbrel {

namespace {
using Clock = std::chrono::steady_clock;
namespace serve = degrib::serve;

// A null flag means the request cannot be cancelled.
bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// answered stays false, which makes Request end the process.
TDecoderReply Failed(const std::string& why) {
    TDecoderReply r;
    r.error = "DEGRIB error: " + why;
    return r;
}
}  // namespace

// Returns the first part with that name; the pointer lives as long as the reply.
const std::string* TDecoderReply::Part(const std::string& name) const {
    for (const auto& p : parts)
        if (p.first == name) return &p.second;
    return nullptr;
}

TDecoderPool::TDecoderPool(int size, std::string exe, std::string scratchRoot)
    : exe_(std::move(exe)),
      root_(scratchRoot.empty() ? DataDir() + "decoders/" : std::move(scratchRoot)) {
    // The fallback of at least 1 covers hardware_concurrency reporting 0. Slots start without
    // processes, which are started on first use.
    if (size <= 0) size = std::max(1, int(std::thread::hardware_concurrency()));
    slots_.resize(size_t(size));
}

TDecoderPool::~TDecoderPool() { Shutdown(); }

std::string TDecoderPool::ScratchDir(int k) const {
    // The pid in the name keeps the folders of two program instances apart.
    return root_ + std::to_string(getpid()) + "-" + std::to_string(k) + "/";
}

bool TDecoderPool::StartLocked(size_t k) {
    Slot& s = slots_[k];
    const std::string dir = ScratchDir(int(k));
    std::error_code ec;
    // Clears what a previous process in this slot left; filesystem errors are ignored.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    int sv[2];
    // With SOCK_CLOEXEC, later children do not inherit the ends. The parent closes the child's end
    // so the stream ends when the child dies.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // Without a program of its own the pool runs the decoder the paths name now.
    pid_t pid = StartServingChild({exe_.empty() ? DegribExe() : exe_, "-serve"}, dir, sv[1]);
    close(sv[1]);
    if (pid <= 0) {
        close(sv[0]);
        return false;
    }
    s.pid = pid;
    s.fd = sv[0];
    s.buffer.clear();
    ++stats_.started;
    ++stats_.running;
    return true;
}

// replaced is counted only when a process existed; a slot with pid 0 counts nothing.
void TDecoderPool::EndProcess(Slot& s, bool replaced) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    if (s.pid > 0) {
        EndServingChild(s.pid);
        --stats_.running;
        if (replaced) ++stats_.replaced;
    }
    s.pid = 0;
    s.buffer.clear();
}

TDecoderReply TDecoderPool::Request(const std::vector<std::string>& args, int timeoutMs,
                                    const std::atomic<bool>* cancel) {
    size_t k = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (shutDown_) return Failed("the decoder processes were ended");
            if (Cancelled(cancel)) {
                TDecoderReply r = Failed("cancelled");
                r.cancelled = true;
                return r;
            }
            // A warm process first, then an idle slot to start one in.
            size_t pick = slots_.size();
            // The first idle slot with a process wins; otherwise the first idle empty slot is
            // used. For example, with [busy warm, idle empty, idle warm], slot 2 is picked.
            for (size_t i = 0; i < slots_.size(); ++i)
                if (!slots_[i].busy && (slots_[i].pid > 0 || pick == slots_.size())) {
                    pick = i;
                    if (slots_[i].pid > 0) break;
                }
            if (pick < slots_.size()) {
                k = pick;
                break;
            }
            // The timed wait re-checks cancel and shutdown, since setting the cancel flag notifies
            // nobody.
            idle_.wait_for(lock, std::chrono::milliseconds(50));
        }
        Slot& s = slots_[k];
        s.busy = true;
        ++stats_.busy;
        // A warm process that ended while it waited (killed from outside) is replaced first.
        if (s.pid > 0 && ServingChildEnded(s.pid)) EndProcess(s, true);
        // On a failed start the slot is released and one waiter is woken to try again.
        if (s.pid <= 0 && !StartLocked(k)) {
            s.busy = false;
            --stats_.busy;
            idle_.notify_one();
            return Failed("the decoder could not be started");
        }
    }
    // The exchange runs without the lock, so other requests and Stats proceed.
    TDecoderReply r = Exchange(k, args, timeoutMs, cancel);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& s = slots_[k];
        // Every unanswered exchange, whether it timed out, was cancelled, was unreadable, crashed
        // or came back with another id, ends the process, so no stale reply reaches the next
        // request.
        if (!r.answered) EndProcess(s, true);
        s.busy = false;
        --stats_.busy;
    }
    // notify_all also wakes Shutdown, which waits for busy to reach 0.
    idle_.notify_all();
    return r;
}

// Sends the request and reads its reply; the slot is this caller's alone meanwhile (its pid
// and fd change only under the lock while it is idle or here after the exchange).
TDecoderReply TDecoderPool::Exchange(size_t k, const std::vector<std::string>& args, int timeoutMs,
                                     const std::atomic<bool>* cancel) {
    int fd;
    std::string* buffer;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = slots_[k].fd;
        buffer = &slots_[k].buffer;
        // The id is drawn under the lock, so it is unique across the pool.
        id = ++nextId_;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string frame = serve::EncodeRequest({id, args});
    size_t sent = 0;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        if (Cancelled(cancel)) {
            TDecoderReply r = Failed("cancelled");
            r.cancelled = true;
            return r;
        }
        if (Clock::now() >= deadline) return Failed("the decoder did not answer in time");
        // The buffer is parsed only after the whole request has been sent.
        if (sent == frame.size()) {
            serve::Reply reply;
            size_t used = 0;
            const serve::Parse p = serve::DecodeReply(*buffer, &reply, &used);
            if (p == serve::Parse::Bad) return Failed("the decoder's answer was unreadable");
            if (p == serve::Parse::Complete) {
                buffer->erase(0, used);
                // A reply to another request (an earlier one that was given up) is never taken.
                if (reply.id != id) return Failed("the decoder answered another request");
                TDecoderReply r;
                r.answered = true;
                r.status = reply.status;
                r.parts = std::move(reply.parts);
                return r;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, short(sent < frame.size() ? POLLOUT : POLLIN), 0};
        // Polls for at most 50 ms so cancel and the deadline are checked often; an elapsed
        // deadline polls with 0.
        int n = poll(&p, 1, int(std::max<long long>(0, std::min<long long>(left, 50))));
        if (n < 0 && errno != EINTR) return Failed("the decoder's stream broke");
        if (n <= 0) continue;
        if (sent < frame.size()) {
            // MSG_NOSIGNAL turns a dead child into an error instead of SIGPIPE; a partial write
            // just advances sent.
            ssize_t w = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w <= 0) return Failed("the decoder stopped (it may have crashed)");
            sent += size_t(w);
            continue;
        }
        ssize_t got = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The stream ended before the whole reply: the process died mid-answer. What it sent
        // is dropped with it.
        if (got <= 0) return Failed("the decoder stopped while decoding (it may have crashed)");
        buffer->append(chunk.data(), size_t(got));
    }
}

void TDecoderPool::Shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is set first, so requests waiting for a slot fail instead of starting processes.
    shutDown_ = true;
    // Idle processes end now; a busy one is ended by its requester, who sees the flag below.
    for (Slot& s : slots_)
        if (!s.busy) EndProcess(s, false);
    // Requests in flight are told to stop by closing their streams' read side.
    for (Slot& s : slots_)
        if (s.busy && s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
    idle_.notify_all();
    // The wait releases the lock, letting requesters finish and decrement busy.
    idle_.wait(lock, [&] { return stats_.busy == 0; });
    // Slots already ended have pid 0 and fd −1, so this pass does nothing more for them.
    for (Slot& s : slots_) EndProcess(s, false);
}

TDecoderPoolStats TDecoderPool::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::vector<pid_t> TDecoderPool::Pids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<pid_t> out;
    for (const Slot& s : slots_)
        if (s.pid > 0) out.push_back(s.pid);
    return out;
}

namespace {
std::unique_ptr<TDecoderPool> g_pool;
std::atomic<TDecoderPool*> g_poolPtr{nullptr};
}  // namespace

int DecoderPoolSize(const std::string& text) {
    const auto v = ParseInt(Trim(text));
    // Values outside 1…64 and unreadable text give 0, one process per core.
    return v && *v >= 1 && *v <= 64 ? int(*v) : 0;
}

TDecoderPool* ProgramDecoderPool() { return g_poolPtr.load(std::memory_order_acquire); }

void EnableDecoderPool(int size, std::string exe) {
    // The null pointer is published before the old pool is destroyed, and destroying it runs
    // Shutdown. A size of 0 means one process per core.
    g_poolPtr.store(nullptr, std::memory_order_release);
    g_pool.reset();
    if (size < 0) return;
    g_pool = std::make_unique<TDecoderPool>(size, std::move(exe));
    g_poolPtr.store(g_pool.get(), std::memory_order_release);
}

}  // namespace nimbrel
