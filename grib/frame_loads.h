#pragma once
// Frames decoded side by side: up to Capacity() loader threads run at once (one per warm decoder
// of the program's pool, one without a pool), and their results are installed on the UI thread
// in the order the loads were started, so an earlier hour never appears after a later one.
//
// Threads and hand-over (the same pattern as the single loader, grib/loader.h):
//  - Start (UI thread) prepares the frame (PrepareFrameLoad) and starts one TGribLoader that
//    builds a whole TFrameLoadResult of its own.
//  - A finished loader posts its completion through Ui().Post; on the UI thread Collect joins the
//    finished loaders at the head of the start order and installs their results
//    (InstallFrameLoad). A result that finished before an earlier one waits, owned by its loader.
//  - Cancel stops the loads of a layer (or all): every flag is raised first, then each thread is
//    joined and its frame goes back to idle (its result, whole or not, is dropped). Nothing of a
//    cancelled load is installed, and nothing runs afterwards.
// Memory stays bounded: the callers start a load only while Running() < Capacity(), and a load
// counts as running until its result is installed.
#include <cstdint>
#include <functional>
#include <memory>

#include "grib/loader.h"

namespace nimbrel {

// A load of the set came to its end: installed, or cancelled (nothing installed).
struct TFrameLoadDone {
    int layer = 0, frame = 0;
    uint64_t ticket = 0;
    bool installed = false;
};

class TFrameLoadSet {
public:
    using TDone = std::function<void(const TFrameLoadDone&)>;
    TFrameLoadSet();
    ~TFrameLoadSet();  // cancels and joins every load
    TFrameLoadSet(const TFrameLoadSet&) = delete;
    TFrameLoadSet& operator=(const TFrameLoadSet&) = delete;

    // Loads that may run at once: the program's decoder pool size, 1 without a pool.
    int Capacity() const;
    // Loads started and not yet installed or cancelled (of one layer, or of all with -1).
    int Running(int layer = -1) const;
    // Starts a load (UI thread); `done` runs on the UI thread after its install or cancel.
    // Returns its ticket, 0 when PrepareFrameLoad started none.
    uint64_t Start(const TFrameLoadRequest& request, TDone done = {});
    // Installs the finished loads at the head of the start order (UI thread). The loaders'
    // completions call it; calling it again is harmless.
    void Collect();
    // Stops the loads of `layer` (every layer with -1) and joins them (UI thread). Their done
    // callbacks run (not installed); finished loads of other layers wait for the next Collect.
    void Cancel(int layer);
    // The decode the loader threads run (empty: LoadFrame). Tests use it to hold a frame back.
    void SetDecode(TFrameDecode decode);

private:
    struct Impl;
    std::shared_ptr<Impl> d_;
};

// The program's set (the load orchestration decodes its frames through it).
TFrameLoadSet& FrameLoads();

}  // namespace nimbrel
