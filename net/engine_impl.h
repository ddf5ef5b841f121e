#pragma once
// Private state of DownloadEngine, shared by its source files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/download.h"
#include "net/ratelimit.h"
#include "net/transfer.h"

namespace nimbrel {

// A queue of transfers with its lock. gen changes whenever the queue is emptied, so a worker
// that read an index before can tell that the index now names another request.
struct TransferQueue {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<THTTPQueueItem> items;
    uint64_t gen = 0;
    uint64_t wakeups = 0;  // bumped on every append
    long active = -1;      // index being transferred (HTTP queue), -1 none
    std::vector<uint8_t> claimed;  // HTTP queue: items a pool thread has taken on

    bool InFlight(size_t j) const { return static_cast<long>(j) == active || (j < claimed.size() && claimed[j]); }
    // HTTP queue: takes the first pending item nobody serves, with the pending items after it
    // that belong to the same request (same address and ticket, up to the one that carries
    // the completion). Empty when there is none. Caller holds mu.
    std::vector<std::pair<size_t, THTTPQueueItem>> ClaimGroup(uint64_t& itemGen) {
        std::vector<std::pair<size_t, THTTPQueueItem>> group;
        claimed.resize(items.size(), 0);
        itemGen = gen;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].status != 1 || claimed[i]) continue;
            for (size_t j = i; j < items.size(); ++j) {
                const THTTPQueueItem& it = items[j];
                if (it.status != 1 || claimed[j]) break;
                if (!group.empty() && (it.URL != group.front().second.URL || it.plRecIdx != group.front().second.plRecIdx))
                    break;
                claimed[j] = 1;
                group.emplace_back(j, it);
                if (it.DoneProc) break;
            }
            break;
        }
        return group;
    }

    void Clear() {
        claimed.clear();
        items.clear();
        ++gen;
        ++wakeups;
        active = -1;
    }
    // Waits up to pollMs for an append (or for run to clear).
    void WaitForWork(const std::atomic<bool>& run, uint64_t& seen, int pollMs) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::milliseconds(pollMs),
                    [&] { return !run.load(std::memory_order_acquire) || wakeups != seen; });
        seen = wakeups;
    }
    // Copies the first pending item at index i or later (advancing i) and marks it active;
    // false when the pass reached the end.
    bool NextPending(size_t& i, THTTPQueueItem& item, uint64_t& itemGen) {
        std::lock_guard<std::mutex> lk(mu);
        for (; i < items.size(); ++i) {
            if (items[i].status != 1) continue;
            item = items[i];
            itemGen = gen;
            active = static_cast<long>(i);
            return true;
        }
        return false;
    }
    // Marks item i done; false when the queue was emptied since it was read (the index now
    // names another request or nothing).
    bool MarkDone(size_t i, uint64_t itemGen) {
        std::lock_guard<std::mutex> lk(mu);
        if (gen != itemGen) return false;
        active = -1;
        if (i >= items.size()) return false;
        items[i].status = 0;
        return true;
    }
};

// One generation of the ranged FTP worker. A repair abandons the current slot (its transfer is
// aborted, it never touches the queue again) and appends a new one.
struct RangedSlot {
    int number = 0;      // n of the ".TEMP" + n temporary files
    uint64_t gen = 0;    // the ranged queue generation this worker serves
    std::atomic<bool> run{true};
    std::atomic<bool> alive{false};
    std::atomic<bool> connected{false};       // the last transfer reached the server
    std::atomic<int64_t> lastActivityMs{0};   // NowMs() of the last wake-up or transfer progress
    TransferControl control;
    std::thread thread;
};

struct ListingWorker {
    std::thread thread;
    std::unique_ptr<TransferControl> control;
    std::string url;
    int64_t startMs = 0;
};

struct BackgroundWorker {
    std::thread thread;
    std::unique_ptr<TransferControl> control;
    std::atomic<bool> run{false};
    std::atomic<bool> alive{false};
};

struct DownloadEngine::Impl {
    mutable std::mutex cfgMu;
    std::shared_ptr<const NetConfig> cfg;
    std::shared_ptr<const NetConfig> Cfg() const {
        std::lock_guard<std::mutex> lk(cfgMu);
        return cfg;
    }

    mutable std::mutex hooksMu;
    LoaderHooks hooks;

    TransferQueue http, ftpFile, ftpRange;

    // Thread objects; never held while joining.
    std::mutex workersMu;
    std::atomic<bool> stopping{false};
    BackgroundWorker httpWorker, ftpFileWorker, prefetch, dispatcher, repair;
    std::unique_ptr<RangedSlot> rangedCurrent;                // null: the current slot is empty
    std::vector<std::unique_ptr<RangedSlot>> rangedAbandoned; // joined at reset / shutdown
    int rangedSlotCount = 0;
    ListingWorker httpListing, ftpListing, bucketListing;

    // Request budget and parallel transfers per host.
    std::unique_ptr<RateLimiter> limiter;
    HostSlots slots;
    std::mutex poolMu;
    std::vector<TransferControl*> poolControls;  // the HTTP pool threads' controls

    // Stall watchdog inputs written by the ranged worker.
    std::atomic<int64_t> ftpRangeIndex{-1}, ftpAbortTick{-1}, ftpTempSize{-1};
    std::mutex tempMu;
    std::string currentTemp;
    std::string currentTarget;
    int64_t currentExpected = -1;

    // Loader queue: items[i] has ticket base + i; tickets are never reused.
    mutable std::mutex loaderMu;
    std::vector<TLoaderQueueItem> loader;
    int64_t loaderBase = 0;
    int lastIdx = -1;
    std::shared_ptr<std::atomic<uint64_t>> loaderGen = std::make_shared<std::atomic<uint64_t>>(0);
    std::mutex dispMu;
    std::condition_variable dispCv;

    mutable std::mutex statusMu;
    std::string status = "Ready";

    mutable std::mutex listingMu;
    std::string listingFile;
    std::map<std::string, std::string> listingFailures;  // by address: why its last fetch failed

    std::mutex randMu;
    std::mt19937 rng{std::random_device{}()};
    std::set<std::string> handedOut;
};

int64_t NowMs();

}  // namespace nimbrel
