// The Linux clock under os/src's two clocks, and sleep. A clock's start word
// is its epoch, the whole second of gettimeofday at its first call, in the low
// 32 bits, with the started mark above them.
#include <unistd.h>

#include "yulm_os.h"
#include "yulm_os_layer.h"

namespace YULM {
namespace os {

uint64_t clockStart(const ClockReading &first) {
    const uint64_t kStarted = uint64_t(1) << 32;
    return kStarted | static_cast<unsigned int>(first.mWall.tv_sec);
}

}  // namespace os
}  // namespace YULM

extern "C" {

YULM_STATUS YULM_OS_Time_Sleep(unsigned int ms) {
    usleep(ms * 1000u);
    return STATUS_OK;
}

}  // extern "C"
