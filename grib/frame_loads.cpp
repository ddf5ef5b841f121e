// Frames decoded side by side and installed in start order (see the header).
#include "grib/frame_loads.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "common/dispatcher.h"
#include "grib/decoder_pool.h"

namespace nimbrel {

struct TFrameLoadSet::Impl {
    struct Entry {
        std::unique_ptr<TGribLoader> loader;
        TDone done;
    };
    std::deque<Entry> entries;  // start order
    TFrameDecode decode;
    bool collecting = false;

    static TFrameLoadDone DoneOf(const TGribLoader& l, bool installed) {
        return TFrameLoadDone{l.lGribIdx, l.tIdx, l.ticket, installed};
    }

    void Collect() {
        // A done callback may start loads or collect again: the outer loop goes on with them.
        if (collecting) return;
        collecting = true;
        while (!entries.empty() && entries.front().loader->Finished()) {
            Entry e = std::move(entries.front());
            entries.pop_front();
            e.loader->WaitFor();
            TFrameLoadResult result = e.loader->TakeResult();
            const TFrameLoadDone done = DoneOf(*e.loader, true);
            e.loader.reset();
            InstallFrameLoad(std::move(result));
            if (e.done) e.done(done);
        }
        collecting = false;
    }

    void Cancel(int layer) {
        auto mine = [layer](const Entry& e) { return layer < 0 || e.loader->lGribIdx == layer; };
        // Every decode is told first, so they all stop together; then each is joined.
        for (Entry& e : entries)
            if (mine(e)) e.loader->Terminate();
        std::vector<Entry> stopped;
        for (auto it = entries.begin(); it != entries.end();) {
            if (!mine(*it)) {
                ++it;
                continue;
            }
            stopped.push_back(std::move(*it));
            it = entries.erase(it);
        }
        for (Entry& e : stopped) {
            e.loader->WaitFor();
            TFrameLoadResult result = e.loader->TakeResult();
            // Whole or not, a cancelled load's result is dropped: its frame only goes back to idle.
            result.cancelled = true;
            result.ticket = e.loader->ticket;
            result.layer = e.loader->lGribIdx;
            result.frame = e.loader->tIdx;
            InstallFrameLoad(std::move(result));
        }
        for (Entry& e : stopped)
            if (e.done) e.done(DoneOf(*e.loader, false));
        // Loads of other layers that finished behind a cancelled one go in at the next Collect
        // (the next tick), not in the middle of the caller's clearing.
    }
};

TFrameLoadSet::TFrameLoadSet() : d_(std::make_shared<Impl>()) {}

TFrameLoadSet::~TFrameLoadSet() {
    // No done callback runs from here: their owners may be gone already.
    for (Impl::Entry& e : d_->entries) e.done = nullptr;
    d_->Cancel(-1);
}

int TFrameLoadSet::Capacity() const {
    const TDecoderPool* pool = ProgramDecoderPool();
    return pool ? std::max(pool->Size(), 1) : 1;
}

int TFrameLoadSet::Running(int layer) const {
    int n = 0;
    for (const Impl::Entry& e : d_->entries) n += (layer < 0 || e.loader->lGribIdx == layer) ? 1 : 0;
    return n;
}

uint64_t TFrameLoadSet::Start(const TFrameLoadRequest& request, TDone done) {
    TLoadJob job;
    if (PrepareFrameLoad(request, &job) == 0) return 0;
    // The completion reaches the set only while it exists (the destructor joins every loader, but
    // completions already posted may run after it).
    std::weak_ptr<Impl> self = d_;
    auto loader = std::make_unique<TGribLoader>(std::move(job), d_->decode, [self] {
        if (auto d = self.lock()) d->Collect();
    });
    const uint64_t ticket = loader->ticket;
    loader->Start();
    d_->entries.push_back(Impl::Entry{std::move(loader), std::move(done)});
    return ticket;
}

void TFrameLoadSet::Collect() { d_->Collect(); }

void TFrameLoadSet::Cancel(int layer) { d_->Cancel(layer); }

void TFrameLoadSet::SetDecode(TFrameDecode decode) { d_->decode = std::move(decode); }

TFrameLoadSet& FrameLoads() {
    // Never destroyed: StopLoader ends its loads at shutdown, before the layer tables go.
    static TFrameLoadSet* set = new TFrameLoadSet();
    return *set;
}

}  // namespace nimbrel
