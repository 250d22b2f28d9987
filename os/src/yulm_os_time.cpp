// The two clocks. Each counts milliseconds from the whole second of the wall
// clock in which it was first called, unsigned 32-bit and wrapping; GetNs is
// that count times 1000 (microseconds in millisecond steps). A clock's start
// lives in one 64-bit atomic word, 0 until its first call and set once by
// compare-and-exchange, so no thread sees a mark without its start. What a
// reading and a start are is the layer's (yulm_os_layer.h).
#include <atomic>
#include <cstdint>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"

namespace {

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the clock word needs no lock");

std::atomic<uint64_t> gMsClock{0};
std::atomic<uint64_t> gNsClock{0};

unsigned int millisSinceStart(std::atomic<uint64_t> &clock) {
    YULM::os::ClockReading now = YULM::os::readClock();
    uint64_t start = clock.load(std::memory_order_acquire);
    if (start == 0) {
        const uint64_t mine = YULM::os::clockStart(now);
        if (clock.compare_exchange_strong(start, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
            start = mine;
        } else {
            // Lost a first-call race: the winner's start may be later than our
            // reading, so read again, after the winner's.
            now = YULM::os::readClock();
        }
    }
    return YULM::os::millisSince(start, now);
}

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_Time_GetMs(unsigned int *ms) {
    YULM_ASSERT(ms);
    *ms = millisSinceStart(gMsClock);
    return STATUS_OK;
}

YULM_STATUS YULM_OS_Time_GetNs(unsigned int *ns) {
    YULM_ASSERT(ns);
    *ns = millisSinceStart(gNsClock) * 1000u;
    return STATUS_OK;
}

}  // extern "C"
