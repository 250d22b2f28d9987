// The calling thread's floating-point control register, as the block path
// uses it: one pair that turns flushing of subnormal numbers on for a block and
// puts the caller's setting back after it. x86: MXCSR FTZ and DAZ; aarch64:
// FPCR FZ; armhf: FPSCR FZ. No other bit of the register is ever changed.
#ifndef YULM_FPENV_H
#define YULM_FPENV_H

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace YULM {
namespace fpenv {

#if defined(__SSE2__)
using Control = unsigned int;
constexpr Control kFlushBits = 0x8040u;  // FTZ (bit 15) and DAZ (bit 6)
inline Control readControl() { return _mm_getcsr(); }
inline void writeControl(Control c) { _mm_setcsr(c); }
#elif defined(__aarch64__)
using Control = unsigned long;  // FPCR is a 64-bit register
constexpr Control kFlushBits = 1ul << 24;  // FZ; input subnormals flush as well
inline Control readControl() {
    Control c;
    __asm__ volatile("mrs %0, fpcr" : "=r"(c) : : "memory");
    return c;
}
inline void writeControl(Control c) { __asm__ volatile("msr fpcr, %0" : : "r"(c) : "memory"); }
#elif defined(__arm__) && defined(__ARM_FP)
using Control = unsigned int;
constexpr Control kFlushBits = 1u << 24;  // FPSCR FZ
inline Control readControl() {
    Control c;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(c) : : "memory");
    return c;
}
inline void writeControl(Control c) { __asm__ volatile("vmsr fpscr, %0" : : "r"(c) : "memory"); }
#else
#error "no floating-point control register is known for this CPU"
#endif

// What flushOn found, for flushRestore.
struct FlushSaved {
    Control control;
    bool changed;
};

// Sets the flush bits for the calling thread, unless every one of them is set
// already (then the register is not written at all).
inline FlushSaved flushOn() {
    const Control c = readControl();
    const bool changed = (c & kFlushBits) != kFlushBits;
    if (changed) writeControl(c | kFlushBits);
    return {c, changed};
}

// Writes back the control that flushOn found, iff flushOn changed it. The
// sticky exception flags (MXCSR's low bits; FPSR and FPSCR's cumulative bits
// on Arm) keep what the block raised.
inline void flushRestore(FlushSaved saved) {
    if (saved.changed) writeControl(saved.control);
}

}  // namespace fpenv
}  // namespace YULM

#endif
