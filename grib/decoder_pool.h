#pragma once
// Warm decoder processes: `degrib -serve` children that answer framed requests, so a frame costs
// one decode and no process start or reload of the GRIB library's definitions.
//
// Threads: Request may be called from any worker thread; each call takes one idle process (or
// waits for one), so at most Size() requests run at once. A process is started on first use in
// a scratch folder of its own. A reply is matched to its request by id; a process that does not
// answer in time, answers with another id or garbage, or dies is killed by its process id, the
// request fails with a "DEGRIB error: …" text, and the next request starts a fresh process.
// Cancelling a request (its flag) kills the process serving it the same way. Shutdown (and the
// destructor) ends every process; requests then fail at once.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

struct TDecoderReply {
    bool answered = false;    // the decoder answered this request (its status may still be an error)
    bool cancelled = false;   // the request was cancelled before its answer came
    int status = -1;          // the command's exit status
    std::string error;        // "DEGRIB error: …" when it did not answer
    std::vector<std::pair<std::string, std::string>> parts;  // "out", and "meta"/"values" of a frame
    const std::string* Part(const std::string& name) const;
    bool Ok() const { return answered && status == 0; }
};

struct TDecoderPoolStats {
    int started = 0;   // processes started so far
    int replaced = 0;  // processes killed after a time-out, crash, bad reply or cancel
    int running = 0;   // processes alive now
    int busy = 0;      // requests being answered now
};

class TDecoderPool {
public:
    // size 0: one process per core. exe empty: DegribExe() at each process start. scratchRoot empty: DataDir() + "decoders/".
    explicit TDecoderPool(int size = 0, std::string exe = {}, std::string scratchRoot = {});
    TDecoderPool(const TDecoderPool&) = delete;
    TDecoderPool& operator=(const TDecoderPool&) = delete;
    ~TDecoderPool();

    // Runs one command (the decoder's options, without the program name). Blocks until it is
    // answered, fails, times out or `cancel` becomes true.
    TDecoderReply Request(const std::vector<std::string>& args, int timeoutMs,
                          const std::atomic<bool>* cancel = nullptr);
    // Ends every process; later requests fail at once.
    void Shutdown();

    int Size() const { return int(slots_.size()); }
    TDecoderPoolStats Stats() const;
    std::vector<pid_t> Pids() const;  // processes alive now (tests)
    // The scratch folder of process slot k (relative output names of a request land there).
    std::string ScratchDir(int k) const;

private:
    struct Slot {
        pid_t pid = 0;
        int fd = -1;
        bool busy = false;
        std::string buffer;  // bytes read past the last reply (never any in a healthy stream)
    };
    bool StartLocked(size_t k);
    void EndProcess(Slot& s, bool replaced);
    TDecoderReply Exchange(size_t k, const std::vector<std::string>& args, int timeoutMs,
                           const std::atomic<bool>* cancel);

    const std::string exe_, root_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Slot> slots_;
    bool shutDown_ = false;
    uint64_t nextId_ = 0;
    TDecoderPoolStats stats_;
};

// The program's pool: null until EnableDecoderPool; the frame loader decodes through it when it
// is there (else one decoder run per command).
TDecoderPool* ProgramDecoderPool();
// Creates (size > 0 processes, 0 = cores) or removes (size < 0) the program's pool, of `exe`
// (DegribExe() when empty). UI thread, while no load runs (start-up and shutdown).
void EnableDecoderPool(int size, std::string exe = {});
// The number of processes a "DecoderProcesses" text asks for: 1 … 64, 0 (or a text that does not
// read) for one per core.
int DecoderPoolSize(const std::string& text);

}  // namespace nimbrel
