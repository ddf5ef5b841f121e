// The loader queue with its dispatcher, the stall watchdog of the ranged FTP path and the
// repair that replaces a stuck FTP worker.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common/clock.h"
#include "common/dispatcher.h"
#include "common/files.h"
#include "common/strings.h"
#include "net/download.h"
#include "net/engine_impl.h"

namespace nimbrel {

// ---------------------------------------------------------------- loader queue

int64_t DownloadEngine::AddLoaderQueueItem(THTTPMethod DoneProc, std::string* OutFiles) {
    // The selection hook is copied under hooksMu, and that lock is released before loaderMu is
    // taken, so the two locks are never held together here; with no hook installed the selection
    // keeps its declared values.
    LoaderSelection sel;
    {
        std::lock_guard<std::mutex> lk(d_->hooksMu);
        if (d_->hooks.current) sel = d_->hooks.current();
    }
    std::lock_guard<std::mutex> lk(d_->loaderMu);
    TLoaderQueueItem it;
    it.DoneProc = std::move(DoneProc);
    it.outString = OutFiles;
    // pLoadStr copies the caller's text now, while outString keeps the caller's pointer so the
    // text can be written back on the UI thread; a null OutFiles gives an empty copy and no
    // write-back.
    it.pLoadStr = OutFiles ? *OutFiles : std::string();
    it.cGribIdx = sel.gribIdx;
    it.cTimeIdx = sel.timeIdx;
    it.ltIdx = sel.ltIdx;
    it.sLoadFlag = sel.sLoadFlag;
    // A new item is not dispatched until MarkLoaderItemReady sets this flag through its ticket.
    it.prepare = false;
    // The ticket is the item's position offset by loaderBase, so MarkLoaderItemReady finds it
    // again by subtracting the base: with loaderBase 10 and three items already queued, the ticket
    // is 13 and maps back to index 3.
    it.ticket = d_->loaderBase + static_cast<int64_t>(d_->loader.size());
    // A newer request for the same layer and frame supersedes the older ones.
    for (size_t i = 0; i < d_->loader.size(); ++i) {
        auto& old = d_->loader[i];
        // Only cGribIdx and ltIdx are compared; a match loses its ready flag, and if it was the
        // item last dispatched, lastIdx is cleared.
        if (old.cGribIdx == it.cGribIdx && old.ltIdx == it.ltIdx) {
            old.prepare = false;
            if (d_->lastIdx == static_cast<int>(i)) d_->lastIdx = -1;
        }
    }
    d_->loader.push_back(std::move(it));
    return d_->loader.back().ticket;
}

bool DownloadEngine::MarkLoaderItemReady(int64_t ticket) {
    std::string files;
    {
        std::lock_guard<std::mutex> lk(d_->loaderMu);
        // Tickets outside loaderBase up to loaderBase plus the queue length are refused: with base
        // 10 and four items, 10 to 13 are valid and 14 is not.
        if (ticket < d_->loaderBase || ticket >= d_->loaderBase + static_cast<int64_t>(d_->loader.size())) return false;
        auto& it = d_->loader[static_cast<size_t>(ticket - d_->loaderBase)];
        it.prepare = true;
        // The file text is copied under the lock and logged after it is released, so logging never
        // holds loaderMu.
        files = it.pLoadStr;
    }
    NetLog("Load from lqueue: " + files);
    d_->dispCv.notify_all();
    return true;
}

// Items the dispatcher has taken have their flag cleared, so only ready items still waiting count;
// an empty queue gives true.
bool DownloadEngine::NoLoadPending(uint32_t layer, uint32_t time) const {
    std::lock_guard<std::mutex> lk(d_->loaderMu);
    for (auto& it : d_->loader)
        if (it.prepare && it.cGribIdx == layer && it.cTimeIdx == time) return false;
    return true;
}

bool DownloadEngine::AnyFrameDecoding() const {
    // The hook is copied under hooksMu and called after the lock is released, so a slow hook
    // cannot block other hook users; no hook means nothing is decoding.
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> lk(d_->hooksMu);
        probe = d_->hooks.anyFrameDecoding;
    }
    return probe ? probe() : false;
}

std::vector<TLoaderQueueItem> DownloadEngine::LoaderQueueSnapshot() const {
    // Each snapshot copies the whole queue under that queue's mutex, so the caller reads it
    // without holding any engine lock.
    std::lock_guard<std::mutex> lk(d_->loaderMu);
    return d_->loader;
}

std::vector<THTTPQueueItem> DownloadEngine::HTTPQueueSnapshot() const {
    std::lock_guard<std::mutex> lk(d_->http.mu);
    return d_->http.items;
}

std::vector<THTTPQueueItem> DownloadEngine::FTPFileQueueSnapshot() const {
    std::lock_guard<std::mutex> lk(d_->ftpFile.mu);
    return d_->ftpFile.items;
}

std::vector<THTTPQueueItem> DownloadEngine::FTPRangeQueueSnapshot() const {
    std::lock_guard<std::mutex> lk(d_->ftpRange.mu);
    return d_->ftpRange.items;
}

void DownloadEngine::StartProductLoader() {
    std::lock_guard<std::mutex> lk(d_->workersMu);
    // Nothing starts once stopping is set; run is set before alive is checked, so a dispatcher
    // that is still alive simply carries on.
    if (d_->stopping.load(std::memory_order_acquire)) return;
    auto& w = d_->dispatcher;
    w.run.store(true, std::memory_order_release);
    if (w.alive.load(std::memory_order_acquire)) return;
    // A finished earlier thread must be joined before the std::thread is reassigned, since
    // assigning over a joinable thread ends the program.
    if (w.thread.joinable()) w.thread.join();
    // alive is set under workersMu before the thread exists, so a second call sees it and starts
    // no second dispatcher.
    w.alive.store(true, std::memory_order_release);
    w.thread = std::thread([this] { DispatcherLoop(); });
}

namespace {
// The dispatcher waits for the UI thread to run a dispatched completion, so the next item is
// looked at only after that one has started its decode; it stops waiting when it is stopped.
struct DispatchWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace

void DownloadEngine::DispatcherLoop() {
    Impl& d = *d_;
    auto& run = d.dispatcher.run;
    {
        std::lock_guard<std::mutex> lk(d.loaderMu);
        d.lastIdx = -1;
    }
    int sleepMs = d.Cfg()->loaderSleepMs;
    while (run.load(std::memory_order_acquire)) {
        // The stall watchdog is driven from this loop, once per pass, whether or not anything is
        // dispatched.
        Watchdog(NowMs());
        {
            std::unique_lock<std::mutex> lk(d.dispMu);
            // The predicate checks only run, so the wait lasts the full sleepMs unless run is
            // cleared.
            d.dispCv.wait_for(lk, std::chrono::milliseconds(sleepMs), [&] { return !run.load(std::memory_order_acquire); });
        }
        sleepMs = d.Cfg()->loaderSleepMs;
        if (!run.load(std::memory_order_acquire)) break;
        // While a frame decodes nothing new is dispatched; the loop goes on sleeping and calling
        // the watchdog.
        if (AnyFrameDecoding()) continue;

        TLoaderQueueItem item;
        int index = -1;
        uint64_t gen = 0;
        {
            std::lock_guard<std::mutex> lk(d.loaderMu);
            // The first ready item in queue order wins; its flag is cleared under the lock so it
            // is dispatched once, and a copy is taken so the UI task never touches the queue.
            for (size_t i = 0; i < d.loader.size(); ++i) {
                if (d.loader[i].prepare) {
                    d.loader[i].prepare = false;
                    item = d.loader[i];
                    index = static_cast<int>(i);
                    break;
                }
            }
            // The generation is read under the same lock as the pick, so any later reset shows up
            // as a changed value.
            gen = d.loaderGen->load();
        }
        if (index < 0) continue;
        // After a dispatch the next wait uses the fast interval; the normal interval is read again
        // once that wait ends.
        sleepMs = d.Cfg()->loaderFastSleepMs;
        std::function<void(const LoaderSelection&, const std::string&)> apply;
        {
            std::lock_guard<std::mutex> lk(d.hooksMu);
            apply = d.hooks.apply;
        }
        auto wait = std::make_shared<DispatchWait>();
        auto genToken = d.loaderGen;
        // Runs on the UI thread, where the selection is applied, the caller's string written and
        // DoneProc called, in that order.
        Ui().Post([item, apply, wait, genToken, gen] {
            // A reset since the dispatch withdraws it.
            if (genToken->load() == gen) {
                LoaderSelection sel{item.cGribIdx, item.cTimeIdx, item.ltIdx, item.sLoadFlag};
                if (apply) apply(sel, item.pLoadStr);
                if (item.outString) *item.outString = item.pLoadStr;
                if (item.DoneProc) item.DoneProc();
            }
            // done is set even for a withdrawn item, so the dispatcher is released in every case.
            std::lock_guard<std::mutex> lk(wait->mu);
            wait->done = true;
            wait->cv.notify_all();
        });
        {
            // Polling every 20 ms lets a cleared run end the wait even if the UI task never runs.
            std::unique_lock<std::mutex> lk(wait->mu);
            while (!wait->done && run.load(std::memory_order_acquire))
                wait->cv.wait_for(lk, std::chrono::milliseconds(20));
        }
        std::lock_guard<std::mutex> lk(d.loaderMu);
        // lastIdx records the dispatched position only when no reset happened since the pick.
        if (d.loaderGen->load() == gen) d.lastIdx = index;
    }
    d.dispatcher.alive.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------- stall watchdog

void DownloadEngine::Watchdog(int64_t now) {
    Impl& d = *d_;
    auto cfg = d.Cfg();
    // In HTTP mode, by override or by setting, ranged FTP is not watched.
    if (HTTPOverride() || cfg->forceHTTP) return;
    const int64_t tick = d.ftpAbortTick.load(std::memory_order_acquire);
    const int64_t index = d.ftpRangeIndex.load(std::memory_order_acquire);
    // A negative tick or index means no ranged transfer is being timed. Three thresholds from tick
    // follow in turn; with, say, 500, 1000 and 2500 ms, a pass after 500 ms stores the temp size,
    // a pass after 1000 ms that sees growth restarts the clock, and only 2500 ms without growth
    // starts the repair.
    if (tick < 0 || index < 0 || now - tick <= cfg->stallFirstMs) return;
    {
        std::lock_guard<std::mutex> lk(d.ftpRange.mu);
        // An index past the end of the ranged queue leaves nothing to repair.
        if (index >= static_cast<int64_t>(d.ftpRange.items.size())) return;
    }
    std::string temp, target;
    int64_t expected;
    {
        // The three values are copied together under tempMu so they describe the same transfer.
        std::lock_guard<std::mutex> lk(d.tempMu);
        temp = d.currentTemp;
        target = d.currentTarget;
        expected = d.currentExpected;
    }
    const int64_t size = FileSize(temp);
    // A temp file that cannot be sized yet ends the check for this pass.
    if (size < 0) return;
    // -1 means no baseline size yet; this pass only records one.
    if (d.ftpTempSize.load() == -1) {
        d.ftpTempSize.store(size);
        return;
    }
    if (now - tick <= cfg->stallCheckMs) return;
    if (size > d.ftpTempSize.load()) {
        // Still delivering: the clock restarts.
        NetLog("DT5Size timeout rest:" + std::to_string(TickCountMs()));
        d.ftpTempSize.store(size);
        d.ftpAbortTick.store(now);
        return;
    }
    if (now - tick <= cfg->stallTimeoutMs) return;
    NetLog("2500ms FTP timeout exceeded. Copying from temp file...");
    // The requested bytes are all in the temp file: keep exactly those under the final name.
    bool copied = false;
    // Only the first expected bytes are kept, so a longer temp file still yields the exact
    // requested size; an expected size of 0 or less skips the copy.
    if (expected > 0 && size >= expected) {
        std::vector<uint8_t> bytes;
        int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            bytes.resize(static_cast<size_t>(expected));
            size_t got = 0;
            while (got < bytes.size()) {
                ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            ::close(fd);
            // The copy counts only when every byte was read and the atomic write succeeded.
            copied = got == bytes.size() && WriteFileAtomic(target, bytes.data(), bytes.size());
        }
    }
    if (!copied) NetLog("File copying error.");
    NetLog("Initiating HTTP switch and FTP restart...");
    // The repair starts whether or not the copy succeeded.
    StartFTPRepair();
}

// ---------------------------------------------------------------- HTTP switch and repair

void DownloadEngine::SwitchFTPRangesToHTTP(size_t from) {
    // The override is set before either queue is touched.
    httpOverride_.store(true, std::memory_order_release);
    {
        // std::scoped_lock takes both mutexes with deadlock avoidance, so both queues change as
        // one step for other threads.
        std::scoped_lock lk(d_->ftpRange.mu, d_->http.mu);
        auto& items = d_->ftpRange.items;
        for (size_t j = from; j < items.size(); ++j) {
            // Each moved entry is set to status 0 and status-0 entries are skipped, so a repeated
            // switch never queues an item twice.
            if (items[j].status == 0) continue;
            THTTPQueueItem copy = items[j];
            copy.URL = FtpToHttp(copy.URL);
            copy.status = 1;
            d_->http.items.push_back(std::move(copy));
            items[j].status = 0;
        }
        // The wakeup count changes under the lock, so an HTTP worker waiting on it sees the new
        // items.
        ++d_->http.wakeups;
    }
    d_->http.cv.notify_all();
    EnsureHttpWorker();
}

void DownloadEngine::StartFTPRepair() {
    // workersMu is released around each switch and taken again before returning, so the lock_guard
    // still releases a held mutex at scope end.
    std::lock_guard<std::mutex> lk(d_->workersMu);
    auto& w = d_->repair;
    const int64_t from = d_->ftpRangeIndex.load(std::memory_order_acquire);
    // While a repair runs, or during shutdown, only the switch to HTTP is made.
    if (w.alive.load(std::memory_order_acquire) || d_->stopping.load(std::memory_order_acquire)) {
        // A repair is running: only the switch.
        d_->workersMu.unlock();
        SwitchFTPRangesToHTTP(from < 0 ? 0 : static_cast<size_t>(from));
        NetLog("FTP Repair thread starting...");
        d_->workersMu.lock();
        return;
    }
    if (w.thread.joinable()) w.thread.join();
    // alive is set before workersMu is released, so a call arriving in the unlocked window takes
    // the switch-only branch.
    w.alive.store(true, std::memory_order_release);
    // Each repair gets a fresh control; RepairRun reads it under workersMu, and its abort state
    // decides whether FTP mode returns.
    w.control = std::make_unique<TransferControl>();
    d_->workersMu.unlock();
    SwitchFTPRangesToHTTP(from < 0 ? 0 : static_cast<size_t>(from));
    NetLog("FTP Repair thread starting...");
    d_->workersMu.lock();
    w.thread = std::thread([this] { RepairRun(); });
}

void DownloadEngine::RepairRun() {
    Impl& d = *d_;
    auto cfg = d.Cfg();
    TransferControl* control;
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        control = d.repair.control.get();
    }
    // 1-2: empty the ranged queue and abandon the current worker; it is aborted at once and,
    // being of an old generation, never touches a request again.
    {
        std::lock_guard<std::mutex> lk(d.ftpRange.mu);
        d.ftpRange.Clear();
    }
    d.ftpRange.cv.notify_all();
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        if (d.rangedCurrent) {
            d.rangedCurrent->run.store(false, std::memory_order_release);
            d.rangedCurrent->control.Abort();
            // The slot is moved to rangedAbandoned rather than destroyed, since its thread may
            // still be running.
            d.rangedAbandoned.push_back(std::move(d.rangedCurrent));
        }
    }
    // 3-4: a new connection, tested by logging in.
    bool connected = false;
    {
        // The probe only logs in to the FTP root and writes no file (descriptor -1), using the
        // connect timeout for both connect and read.
        CurlSession session;
        TransferRequest req;
        req.redirectHosts = cfg->SourceHosts();
        req.url = cfg->FTPRoot();
        req.probeOnly = true;
        req.connectTimeoutMs = cfg->connectTimeoutMs;
        req.readTimeoutMs = cfg->connectTimeoutMs;
        req.ftpResponseTimeoutMs = cfg->ftpResponseTimeoutMs;
        req.control = control;
        TransferResult r = session.Transfer(req, -1);
        connected = r.TransportOk();
        if (!connected) NetLog("FTP3^ Reconnect:" + r.error);
    }
    // 5: the next worker slot (next ".TEMP" number), started at the end.
    RangedSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        if (!d.stopping.load(std::memory_order_acquire)) {
            // Slot numbers start at 2 and rise by one per repair: a count of 0 or 1 gives 2, a
            // count of 3 gives 4.
            d.rangedSlotCount = std::max(d.rangedSlotCount, 1) + 1;
            d.rangedCurrent = std::make_unique<RangedSlot>();
            d.rangedCurrent->number = d.rangedSlotCount;
            std::lock_guard<std::mutex> q(d.ftpRange.mu);
            // workersMu is held while ftpRange.mu is taken, and the slot takes the queue's current
            // generation.
            d.rangedCurrent->gen = d.ftpRange.gen;
            slot = d.rangedCurrent.get();
        }
    }
    // 6: back to FTP mode: queued HTTP items not yet started return to the ranged queue.
    if (connected && !control->Aborted()) {
        NetLog("FTP3^ successfully re-established");
        // A tick of -1 keeps the watchdog idle until the tick is set again.
        d.ftpAbortTick.store(-1);
        d.ftpRangeIndex.store(0);
        {
            std::scoped_lock lk(d.ftpRange.mu, d.http.mu);
            auto& items = d.http.items;
            for (size_t j = 0; j < items.size(); ++j) {
                // Only status-1 HTTP items not in flight, under the NOMADS root and with no file
                // on disk yet go back to FTP; each is marked 0 in the HTTP queue.
                if (items[j].status != 1 || d.http.InFlight(j)) continue;
                if (items[j].URL.rfind(cfg->NOMADSRoot(), 0) != 0) continue;  // not an NCEP transfer
                if (FileExists(items[j].fPath)) continue;
                THTTPQueueItem copy = items[j];
                copy.URL = HttpToFtp(copy.URL);
                d.ftpRange.items.push_back(std::move(copy));
                items[j].status = 0;
            }
            ++d.ftpRange.wakeups;
            // The override is cleared while both queue locks are held, after the items have moved.
            httpOverride_.store(false, std::memory_order_release);
        }
        d.ftpRange.cv.notify_all();
    } else {
        NetLog("FTP3^ recreation failure. HTTP override mode continued.");
    }
    // 7: start the new worker.
    {
        std::lock_guard<std::mutex> lk(d.workersMu);
        // The new worker starts only if its slot is still the current one and shutdown has not
        // begun.
        if (slot && d.rangedCurrent.get() == slot && !d.stopping.load(std::memory_order_acquire)) {
            slot->alive.store(true, std::memory_order_release);
            slot->thread = std::thread([this, slot] { RangedWorkerLoop(slot); });
        }
        repairs_.fetch_add(1, std::memory_order_acq_rel);
        // alive is cleared last, under workersMu, so StartFTPRepair treats the repair as running
        // until its worker has started.
        d.repair.alive.store(false, std::memory_order_release);
    }
}

}  // namespace nimbrel
