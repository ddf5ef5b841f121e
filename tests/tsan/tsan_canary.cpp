// A small program with known threading faults, run by canary_test.cpp in the ThreadSanitizer
// build: proves that the pass reports our code and that a report stops the program.
//   tsan_canary race        two threads bump one counter without a lock
//   tsan_canary lock-order  two mutexes taken in both orders (a potential deadlock)
//   tsan_canary locked      the same counter under a mutex: must run clean
// Prints "canary ran to its end" when it gets there.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

int counter = 0;
std::mutex counterMu, first, second;

[[gnu::noinline]] void RacyIncrement() { ++counter; }

[[gnu::noinline]] void LockedIncrement() {
    std::lock_guard<std::mutex> lk(counterMu);
    ++counter;
}

void TwoThreads(void (*fn)()) {
    std::thread worker([fn] {
        for (int i = 0; i < 1000; ++i) fn();
    });
    for (int i = 0; i < 1000; ++i) fn();
    worker.join();
}

[[gnu::noinline]] void TakeInOrder(std::mutex& a, std::mutex& b) {
    std::lock_guard<std::mutex> la(a);
    std::lock_guard<std::mutex> lb(b);
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "race") == 0) {
        TwoThreads(RacyIncrement);
    } else if (std::strcmp(mode, "locked") == 0) {
        TwoThreads(LockedIncrement);
    } else if (std::strcmp(mode, "lock-order") == 0) {
        // One after the other, so it never hangs; the order graph still has a cycle.
        std::thread([] { TakeInOrder(first, second); }).join();
        std::thread([] { TakeInOrder(second, first); }).join();
    } else {
        std::fprintf(stderr, "usage: tsan_canary race|lock-order|locked\n");
        return 2;
    }
    std::printf("canary ran to its end, counter %d\n", counter);
    return 0;
}
