// Request budgets per host, back-off after refusals, and per-host transfer slots.
#include "net/ratelimit.h"

#include <algorithm>
#include <chrono>

namespace nimbrel {

namespace {
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

RateLimiter::RateLimiter(Clock clock, Sleeper sleeper) : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

// An injected clock replaces the steady clock, so tests move time themselves.
int64_t RateLimiter::Now() const { return clock_ ? clock_() : SteadyMs(); }

void RateLimiter::SetBudgets(BudgetFor budgets) {
    std::lock_guard<std::mutex> lk(mu_);
    budgets_ = std::move(budgets);
}

HostBudget RateLimiter::BudgetOf(const std::string& host) const {
    std::lock_guard<std::mutex> lk(mu_);
    return budgets_ ? budgets_(host) : HostBudget{};
}

int64_t RateLimiter::TryAcquireLocked(Host& h, const HostBudget& b, int64_t now, bool& backoff) {
    backoff = false;
    // A running back-off is checked first and flagged through backoff, before any token is
    // considered.
    if (h.closedUntil > now) {
        backoff = true;
        return h.closedUntil - now;
    }
    if (b.requestsPerWindow > 0) {
        const int64_t window = std::max<int64_t>(1, b.windowMs);
        // Tokens taken a whole window ago or earlier are back.
        while (!h.taken.empty() && h.taken.front() + window <= now) h.taken.pop_front();
        // With a budget of 2 per 1000 ms and tokens taken at 0 and 300, a request at 500 waits 500
        // ms (0 + 1000 - 500); at 1000 the first token is back.
        if (static_cast<int>(h.taken.size()) >= b.requestsPerWindow) return h.taken.front() + window - now;
        h.taken.push_back(now);
    }
    // Every granted request is recorded in history, even with an unlimited budget.
    h.history.push_back(now);
    return 0;
}

int64_t RateLimiter::TryAcquire(const std::string& host) {
    std::lock_guard<std::mutex> lk(mu_);
    const HostBudget b = budgets_ ? budgets_(host) : HostBudget{};
    bool backoff = false;
    // hosts_[host] creates the host's entry on first use.
    return TryAcquireLocked(hosts_[host], b, Now(), backoff);
}

bool RateLimiter::Acquire(const std::string& host, const std::function<bool()>& cancelled,
                          const std::function<void(int64_t, bool)>& onWait) {
    while (true) {
        if (cancelled && cancelled()) return false;
        int64_t wait = 0;
        bool backoff = false;
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lk(mu_);
            const HostBudget b = budgets_ ? budgets_(host) : HostBudget{};
            wait = TryAcquireLocked(hosts_[host], b, Now(), backoff);
            // The wakeup count is read with the attempt, so a Wake() after it cuts the following
            // sleep short.
            seen = wakeups_;
        }
        // cancelled is checked again at the top of each pass, so after every sleep.
        if (wait <= 0) return true;
        if (onWait) onWait(wait, backoff);
        if (sleeper_) {
            sleeper_(wait);
        } else {
            // Sleep in short steps so cancellation is noticed promptly.
            std::unique_lock<std::mutex> lk(mu_);
            // Each sleep lasts at most 100 ms, so cancellation is seen within that time even
            // without Wake().
            cv_.wait_for(lk, std::chrono::milliseconds(std::min<int64_t>(wait, 100)), [&] { return wakeups_ != seen; });
        }
    }
}

void RateLimiter::BackOff(const std::string& host, int64_t waitMs) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        Host& h = hosts_[host];
        // The later end wins, so a shorter back-off never shortens a running one; a negative wait
        // counts as 0.
        h.closedUntil = std::max(h.closedUntil, Now() + std::max<int64_t>(0, waitMs));
    }
}

int64_t RateLimiter::BackOffLeft(const std::string& host) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return 0;
    return std::max<int64_t>(0, it->second.closedUntil - Now());
}

int64_t RateLimiter::BackOffMs(int refusalsInARow, int retryAfterSeconds, int64_t baseMs, int64_t maxMs) {
    // A Retry-After is capped at maxMs: 120 s with a 30000 ms cap gives 30000.
    if (retryAfterSeconds >= 0) return std::min<int64_t>(maxMs, int64_t(retryAfterSeconds) * 1000);
    int64_t ms = std::max<int64_t>(1, baseMs);
    // With base 1000 and max 30000, refusals 1, 2 and 3 give 1000, 2000 and 4000; doubling stops
    // once maxMs is reached.
    for (int i = 1; i < refusalsInARow && ms < maxMs; ++i) ms *= 2;
    return std::min(ms, maxMs);
}

std::vector<int64_t> RateLimiter::History(const std::string& host) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = hosts_.find(host);
    return it == hosts_.end() ? std::vector<int64_t>{} : it->second.history;
}

void RateLimiter::Wake() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++wakeups_;
    }
    cv_.notify_all();
}

size_t MostInAnyWindow(std::vector<int64_t> times, int64_t windowMs) {
    std::sort(times.begin(), times.end());
    size_t most = 0, lo = 0;
    // Times exactly windowMs apart never share a window, as in the limiter where a token returns
    // one full window after it was taken: times 0, 500 and 1000 with a 1000 ms window give 2.
    for (size_t hi = 0; hi < times.size(); ++hi) {
        while (times[hi] - times[lo] >= windowMs) ++lo;
        most = std::max(most, hi - lo + 1);
    }
    return most;
}

std::string RateLimitStatus(int64_t waitMs) {
    // The wait is rounded up to whole seconds, so 1 ms shows as 1 s and a negative wait as 0 s.
    return "Server rate limit: waiting " + std::to_string((std::max<int64_t>(0, waitMs) + 999) / 1000) + " s";
}

// ---------------------------------------------------------------- host slots

bool HostSlots::Enter(const std::string& host, int maxConcurrent, const std::function<bool()>& cancelled) {
    std::unique_lock<std::mutex> lk(mu_);
    const int n = std::max(1, maxConcurrent);
    while (true) {
        if (cancelled && cancelled()) return false;
        // use_ maps a host to its current count and the highest count seen; a full host is retried
        // every 100 ms so cancellation is noticed.
        auto& u = use_[host];
        if (u.first < n) {
            ++u.first;
            u.second = std::max(u.second, u.first);
            return true;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
}

void HostSlots::Leave(const std::string& host) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto& u = use_[host];
        // The count never drops below zero, so an unmatched Leave leaves it at zero.
        if (u.first > 0) --u.first;
    }
    cv_.notify_all();
}

int HostSlots::InUse(const std::string& host) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = use_.find(host);
    return it == use_.end() ? 0 : it->second.first;
}

int HostSlots::MostInUse(const std::string& host) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = use_.find(host);
    return it == use_.end() ? 0 : it->second.second;
}

void HostSlots::Wake() { cv_.notify_all(); }

}  // namespace nimbrel
