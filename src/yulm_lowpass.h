// The "YULM IT Lowpass" effect: a two-pole resonant low-pass unit with a cutoff
// (index 0, hertz) and a resonance (index 1). The unit object is the host's
// DSPUnitBase followed by the fields below; the host allocates it with the
// description's size and the effect fills the fields in create.
#ifndef YULM_LOWPASS_H
#define YULM_LOWPASS_H

#include <atomic>
#include <cstddef>

#include "yulm_plugin.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

namespace YULM {

class DSPLowPass2 : public DSPUnitBase {
public:
    enum { MAX_CHANNELS = 16 };  // channel positions with a mask bit and a history

    // Fills dsplowpass2 and returns it. [not concurrently with itself]
    YULM_API static YULM_DSP_DESCRIPTION_EX *getDescriptionEx();

    // The description's callbacks. A null state gives STATUS_INVALID_ARGUMENT
    // and touches no memory; otherwise each forwards to its member.
    YULM_API static YULM_STATUS createCallback(YULM_DSP_STATE *state);
    YULM_API static YULM_STATUS resetCallback(YULM_DSP_STATE *state);
    YULM_API static YULM_STATUS readCallback(YULM_DSP_STATE *state, float *inBuffer, float *outBuffer,
                                             unsigned int length, int inChannels, int outChannels);
    YULM_API static YULM_STATUS setParameterCallback(YULM_DSP_STATE *state, int index, float value);
    YULM_API static YULM_STATUS getParameterCallback(YULM_DSP_STATE *state, int index, float *value,
                                                     char *valueText);

    YULM_API YULM_STATUS createInternal();
    YULM_API YULM_STATUS resetInternal();
    // [unit's audio thread; no lock; no allocation] Always STATUS_OK.
    YULM_API YULM_STATUS readInternal(float *inBuffer, float *outBuffer, unsigned int length, int inChannels,
                                      int outChannels);
    // [any thread; one relaxed store] Always STATUS_OK; other indices ignored.
    YULM_API YULM_STATUS setParameterInternal(int index, float value);
    // Writes at most 16 bytes of text, terminator included. Always STATUS_OK.
    YULM_API YULM_STATUS getParameterInternal(int index, float *value, char *valueText);
    YULM_API YULM_STATUS updateCoefficients(float resonance, float cutoff);

    float mResonance;                       // in effect
    std::atomic<float> mResonanceUpdate;    // target, written whole from any thread
    float mCutoff;                          // in effect, hertz
    std::atomic<float> mCutoffUpdate;       // target, hertz
    float mHistory[MAX_CHANNELS][2];        // per position: y1 (last output), y2
    float mGain;
    float mFeedback1;
    float mFeedback2;
};

static_assert(sizeof(std::atomic<float>) == sizeof(float) && alignof(std::atomic<float>) == alignof(float),
              "parameter targets keep the plain float layout");
static_assert(std::atomic<float>::is_always_lock_free, "targets are written and read whole without a lock");

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#if defined(__i386__)
static_assert(offsetof(DSPLowPass2, mResonance) == 164, "mResonance");
static_assert(offsetof(DSPLowPass2, mResonanceUpdate) == 168, "mResonanceUpdate");
static_assert(offsetof(DSPLowPass2, mCutoff) == 172, "mCutoff");
static_assert(offsetof(DSPLowPass2, mCutoffUpdate) == 176, "mCutoffUpdate");
static_assert(offsetof(DSPLowPass2, mHistory) == 180, "mHistory");
static_assert(offsetof(DSPLowPass2, mGain) == 308, "mGain");
static_assert(offsetof(DSPLowPass2, mFeedback1) == 312, "mFeedback1");
static_assert(offsetof(DSPLowPass2, mFeedback2) == 316, "mFeedback2");
static_assert(sizeof(DSPLowPass2) == 320, "DSPLowPass2 size");
#endif
#pragma GCC diagnostic pop

extern YULM_API YULM_DSP_DESCRIPTION_EX dsplowpass2;
extern YULM_API YULM_DSP_PARAMETERDESC dsplowpass2_param[2];

}  // namespace YULM

#pragma GCC visibility pop

#endif
