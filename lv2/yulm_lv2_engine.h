// The bridge's own small host of the effect: the one load per process of the
// plug-in library in the bundle (dlopen, RTLD_LOCAL; its entry point and its
// pool record only), the Global record every unit carries, and units on
// storage of their own. Written against libc alone, with no C++ or compiler
// runtime, so the bridge loads wherever the plug-in library does.
#ifndef YULM_LV2_ENGINE_H
#define YULM_LV2_ENGINE_H

#include <stddef.h>

#include "yulm_plugin.h"

namespace yulmlv2 {

// One unit of the effect: the host's base part, then the effect's fields.
struct EngineUnit {
    void *storage;              // as allocated; the unit starts at its next 16-byte boundary
    YULM::DSPUnitBase *base;
    YULM::SystemI system;       // the unit's rate
};

// Loads the library at bundle/libyulm_lowpass.so unless this process has it
// loaded already, and creates a unit at rate (hertz, positive) with every
// channel selected. False, with nothing held, when the library cannot be
// loaded, has no usable description, or the storage or create fails.
// [instantiation threads; takes the bridge's lock, held for no audio work]
bool engineCreateUnit(const char *bundle, int rate, EngineUnit *unit);
// Frees the unit; the library goes with its last unit. [as engineCreateUnit]
void engineDestroyUnit(EngineUnit *unit);

// size zeroed bytes from malloc, or null. [instantiation threads]
void *engineAllocate(size_t size);

// The unit's copy of the description: its name, parameter table (the
// library's, valid while the unit lives) and callbacks.
inline const YULM_DSP_DESCRIPTION_EX &engineDescription(const EngineUnit &u) { return u.base->mDescription; }

// [the unit's audio thread; no lock; no allocation]
inline YULM_STATUS engineSetParameter(EngineUnit &u, int index, float value) {
    return u.base->mDescription.setParameter(&u.base->mDSPState, index, value);
}
inline YULM_STATUS engineRead(EngineUnit &u, const float *in, float *out, unsigned int frames, int channels) {
    return u.base->mDescription.read(&u.base->mDSPState, const_cast<float *>(in), out, frames, channels, channels);
}
inline YULM_STATUS engineReset(EngineUnit &u) {
    return u.base->mDescription.reset ? u.base->mDescription.reset(&u.base->mDSPState) : STATUS_OK;
}

}  // namespace yulmlv2

#endif
