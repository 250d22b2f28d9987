// The two wall clocks and sleep. Each clock counts from its own first call:
// milliseconds since the whole second of that call, unsigned 32-bit and
// wrapping; GetNs is that count times 1000 (microseconds in millisecond steps).
// A clock's started mark and epoch live in one 64-bit atomic word, set once by
// compare-and-exchange, so no thread can see the mark without its epoch.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "yulm_assert.h"
#include "yulm_os.h"

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the clock word needs no lock");

const uint64_t kStarted = uint64_t(1) << 32;  // the mark, above the 32-bit epoch

std::atomic<uint64_t> gMsClock{0};
std::atomic<uint64_t> gNsClock{0};

unsigned int millisSinceEpoch(std::atomic<uint64_t> &clock) {
    timeval now;
    gettimeofday(&now, nullptr);
    uint64_t word = clock.load(std::memory_order_acquire);
    if (!(word & kStarted)) {
        const uint64_t mine = kStarted | static_cast<unsigned int>(now.tv_sec);
        if (clock.compare_exchange_strong(word, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
            word = mine;
        } else {
            // Lost a first-call race: the winner's epoch may be a second later
            // than our reading, so read again, after the winner's.
            gettimeofday(&now, nullptr);
        }
    }
    const unsigned int epoch = static_cast<unsigned int>(word);
    const unsigned int seconds = static_cast<unsigned int>(now.tv_sec);
    return (seconds - epoch) * 1000u + static_cast<unsigned int>(now.tv_usec) / 1000u;
}

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_Time_GetMs(unsigned int *ms) {
    YULM_ASSERT(ms);
    *ms = millisSinceEpoch(gMsClock);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Time_GetNs(unsigned int *ns) {
    YULM_ASSERT(ns);
    *ns = millisSinceEpoch(gNsClock) * 1000u;
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Time_Sleep(unsigned int ms) {
    usleep(ms * 1000u);
    return STATUS_OK;
}

}  // extern "C"
