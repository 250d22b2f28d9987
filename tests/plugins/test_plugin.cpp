// A tiny effect for the tool's tests: "YULM Test Gain" scales the selected
// channels by one parameter and copies the others. Built once as a working
// baseline and once per deliberate fault (YULM_TEST_<KIND>), so a failing
// check can be traced to exactly that fault (badtable: faults of the
// description record and the parameter table rather than of processing).
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yulm_plugin.h"

namespace {

struct Own {
    std::atomic<float> gain;
};

Own *own(YULM_DSP_STATE *state) {
    return reinterpret_cast<Own *>(reinterpret_cast<char *>(state) - YULM::kDSPStateOffset + sizeof(YULM::DSPUnitBase));
}

#if defined(YULM_TEST_BADTABLE)
// A default outside the range, and a help text that states neither.
YULM_DSP_PARAMETERDESC gParams[1] = {{0.0f, 2.0f, 3.0f, "Gain", "x", "Gain factor. 0.0 to 4.0.  Default = 1.0"}};
#else
YULM_DSP_PARAMETERDESC gParams[1] = {{0.0f, 2.0f, 1.0f, "Gain", "x", "Gain factor. 0.0 to 2.0.  Default = 1.0"}};
#endif
YULM_DSP_DESCRIPTION_EX gDescription;

// Faults that the optimiser must not remove.
#if defined(YULM_TEST_ALLOC)
void *volatile gKept;
#elif defined(YULM_TEST_CRASH)
int *volatile gNowhere;
#elif defined(YULM_TEST_HANG)
volatile int gSpin = 1;
#endif

YULM_STATUS create(YULM_DSP_STATE *state) {
    own(state)->gain.store(gParams[0].defaultValue);
    return STATUS_OK;
}

YULM_STATUS reset(YULM_DSP_STATE *) { return STATUS_OK; }

YULM_STATUS read(YULM_DSP_STATE *state, float *in, float *out, unsigned int length, int channels, int) {
    if (!in || channels <= 0) return STATUS_OK;
    const float gain = own(state)->gain.load(std::memory_order_relaxed);
    const unsigned short mask = state->channelMask;
    const size_t samples = static_cast<size_t>(length) * static_cast<size_t>(channels);
    for (size_t i = 0; i < samples; ++i) {
        int k = static_cast<int>(i % static_cast<size_t>(channels));
        if (k < 16 && ((mask >> k) & 1)) {
            float x = std::fabs(in[i]) < FLT_MIN ? 0.0f : in[i];  // no subnormal ever leaves
            out[i] = x * gain;
        } else {
            std::memcpy(&out[i], &in[i], sizeof(float));
        }
    }
#if defined(YULM_TEST_OVERRUN)
    out[samples] = 0.0f;  // one sample past the block
#elif defined(YULM_TEST_ALLOC)
    gKept = std::malloc(64);
    std::free(gKept);
#elif defined(YULM_TEST_NAN)
    if (samples > 0 && (mask & 1)) out[0] = NAN;
#elif defined(YULM_TEST_CRASH)
    if (samples > 0) *gNowhere = 1;
#elif defined(YULM_TEST_HANG)
    while (samples > 0 && gSpin) {
    }
#endif
    return STATUS_OK;
}

YULM_STATUS setParameter(YULM_DSP_STATE *state, int index, float value) {
    if (index == 0) own(state)->gain.store(value, std::memory_order_relaxed);
    return STATUS_OK;
}

YULM_STATUS getParameter(YULM_DSP_STATE *state, int index, float *value, char *text) {
    if (index != 0) return STATUS_OK;
    float v = own(state)->gain.load(std::memory_order_relaxed);
    *value = v;
    std::snprintf(text, 16, "%.2f", static_cast<double>(v));
    return STATUS_OK;
}

YULM_DSP_DESCRIPTION_EX *describe() {
    std::memset(&gDescription, 0, sizeof gDescription);
    std::strcpy(gDescription.name, "YULM Test Gain");
    gDescription.version = 0x00010000;
    gDescription.create = create;
    gDescription.reset = reset;
    gDescription.read = read;
    gDescription.numParameters = 1;
    gDescription.paramDesc = gParams;
    gDescription.setParameter = setParameter;
    gDescription.getParameter = getParameter;
    gDescription.type = 4;
    gDescription.size = sizeof(YULM::DSPUnitBase) + sizeof(Own);
#if defined(YULM_TEST_BADTABLE)
    // A reserved word set and no reset callback.
    gDescription.reserved1 = 1;
    gDescription.reset = nullptr;
#endif
    return &gDescription;
}

}  // namespace

#if defined(YULM_TEST_NOENTRY)
// The entry point's name misspelt: the library loads but is no plug-in.
extern "C" __attribute__((visibility("default"))) YULM_DSP_DESCRIPTION_EX *YULMGetDSPDescription() { return describe(); }
#else
YULM_DSP_DESCRIPTION_EX *YULMGetDSPDescriptionEx() { return describe(); }
#endif
