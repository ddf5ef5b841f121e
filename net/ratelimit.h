#pragma once
// A polite request budget per server host.
//
// Every request to a host (listing, inventory, byte range) first takes a token from that host's
// bucket. A token comes back one window after it was taken, so no window of that length ever
// holds more requests than the budget, however the requests bunch up. A server that answers
// "too many requests" (HTTP 429, or 403/503 from a busy server) closes the host for a back-off
// time: every request to it waits until then, so one refusal never turns into a retry storm.
//
// The clock is injectable (milliseconds of a steady clock), as is the way a waiting thread
// sleeps, so tests run the limiter on a clock they move themselves.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel {

struct HostBudget {
    int requestsPerWindow = 0;  // 0: unlimited
    int64_t windowMs = 60000;
    int maxConcurrent = 4;      // parallel transfers to this host
};

class RateLimiter {
public:
    using Clock = std::function<int64_t()>;                     // steady milliseconds
    using Sleeper = std::function<void(int64_t ms)>;            // waits about ms (may return early)
    using BudgetFor = std::function<HostBudget(const std::string& host)>;

    // Empty clock: the steady clock. Empty sleeper: a timed wait that Wake() cuts short.
    explicit RateLimiter(Clock clock = {}, Sleeper sleeper = {});

    void SetBudgets(BudgetFor budgets);
    HostBudget BudgetOf(const std::string& host) const;

    // Takes a token when one is free and the host is not backing off: 0. Otherwise takes
    // nothing and returns how many ms to wait before asking again.
    int64_t TryAcquire(const std::string& host);
    // Waits until a token is taken (true) or cancelled() turns true (false). onWait is told
    // how long each wait is; a back-off wait is also reported through the status text.
    bool Acquire(const std::string& host, const std::function<bool()>& cancelled,
                 const std::function<void(int64_t waitMs, bool backoff)>& onWait = {});

    // The server refused a request for being too many: no request to host before
    // now + waitMs. A later, shorter back-off does not shorten a running one.
    void BackOff(const std::string& host, int64_t waitMs);
    // ms until the host's back-off ends (0 when none).
    int64_t BackOffLeft(const std::string& host) const;
    // The back-off for the n-th refusal in a row (n >= 1): the server's Retry-After when it
    // gave one, else base doubled per refusal, at most maxMs.
    static int64_t BackOffMs(int refusalsInARow, int retryAfterSeconds, int64_t baseMs, int64_t maxMs);

    // Times (clock ms) at which tokens were taken for host, oldest first (diagnostics, tests).
    std::vector<int64_t> History(const std::string& host) const;
    // Wakes every waiting thread (cancellation, shutdown).
    void Wake();
    int64_t Now() const;

private:
    struct Host {
        std::deque<int64_t> taken;  // tokens in use: the times they were taken
        std::vector<int64_t> history;
        int64_t closedUntil = 0;
    };
    int64_t TryAcquireLocked(Host& h, const HostBudget& b, int64_t now, bool& backoff);

    Clock clock_;
    Sleeper sleeper_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t wakeups_ = 0;
    BudgetFor budgets_;
    std::map<std::string, Host> hosts_;
};

// The most of the times that fall into any window of windowMs (for checking a budget).
size_t MostInAnyWindow(std::vector<int64_t> times, int64_t windowMs);

// "Server rate limit: waiting 20 s" (seconds rounded up).
std::string RateLimitStatus(int64_t waitMs);
// True for the answers a busy server gives to too many requests.
inline bool IsThrottleStatus(long status) { return status == 429 || status == 403 || status == 503; }

// Per-host concurrency: at most n holders of a host's slots at once.
class HostSlots {
public:
    // Blocks until a slot of host is free (true) or cancelled() (false).
    bool Enter(const std::string& host, int maxConcurrent, const std::function<bool()>& cancelled);
    void Leave(const std::string& host);
    int InUse(const std::string& host) const;
    int MostInUse(const std::string& host) const;  // the highest count seen
    void Wake();

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::pair<int, int>> use_;  // host -> (in use, most)
};

}  // namespace nimbrel
