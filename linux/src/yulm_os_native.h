// The Linux definitions of what os/src/yulm_os_layer.h states inline (the
// contracts are there): a clock reading is gettimeofday's, seconds and
// microseconds; a semaphore is one process-private POSIX unnamed semaphore.
// Included by yulm_os_layer.h alone.
#ifndef YULM_OS_NATIVE_H
#define YULM_OS_NATIVE_H

#include <semaphore.h>
#include <sys/time.h>

#include <cstdint>

struct YULM_OS_SEMAPHORE {
    sem_t mSem;
};

namespace YULM {
namespace os {

struct ClockReading {
    timeval mWall;
};

inline ClockReading readClock() {
    ClockReading now;
    gettimeofday(&now.mWall, nullptr);
    return now;
}

// The start's low 32 bits are the epoch, the whole second of the first call.
inline unsigned int millisSince(uint64_t start, const ClockReading &now) {
    const unsigned int epoch = static_cast<unsigned int>(start);
    const unsigned int seconds = static_cast<unsigned int>(now.mWall.tv_sec);
    return (seconds - epoch) * 1000u + static_cast<unsigned int>(now.mWall.tv_usec) / 1000u;
}

inline bool initSemaphore(YULM_OS_SEMAPHORE *sema) { return sem_init(&sema->mSem, 0, 0) == 0; }
inline void destroySemaphore(YULM_OS_SEMAPHORE *sema) { sem_destroy(&sema->mSem); }
inline bool waitSemaphore(YULM_OS_SEMAPHORE *sema) { return sem_wait(&sema->mSem) == 0; }
inline bool signalSemaphore(YULM_OS_SEMAPHORE *sema) { return sem_post(&sema->mSem) == 0; }

}  // namespace os
}  // namespace YULM

#endif
