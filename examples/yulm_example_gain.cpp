// A second YULM effect plug-in, written against the public headers only: a
// gain in dB, set from any thread, taken over at the next block, applied to
// the channels of the mask and copied bit for bit on the others. Exports only the entry
// point (built with hidden visibility; the header marks the entry default).
#include <yulm/yulm_plugin.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The unit: the host's base part, then the effect's own fields.
struct GainUnit : YULM::DSPUnitBase {
    std::atomic<float> mTargetDb;
    float mFactor;
};

GainUnit *unitOf(YULM_DSP_STATE *state) {
    return reinterpret_cast<GainUnit *>(reinterpret_cast<char *>(state) - YULM::kDSPStateOffset);
}

YULM_DSP_PARAMETERDESC gParams[1] = {{-60.0f, 12.0f, 0.0f, "Gain", "dB", "Gain in dB, -60 to 12, default 0"}};
YULM_DSP_DESCRIPTION_EX gDescription;

YULM_STATUS create(YULM_DSP_STATE *state) {
    GainUnit *u = unitOf(state);
    u->mTargetDb.store(gParams[0].defaultValue, std::memory_order_relaxed);
    u->mFactor = 1.0f;
    return STATUS_OK;
}

YULM_STATUS reset(YULM_DSP_STATE *) { return STATUS_OK; }

YULM_STATUS read(YULM_DSP_STATE *state, float *in, float *out, unsigned int length, int inChannels, int outChannels) {
    if (!in || !out || inChannels != outChannels || inChannels < 1) return STATUS_OK;
    GainUnit *u = unitOf(state);
    u->mFactor = std::pow(10.0f, u->mTargetDb.load(std::memory_order_relaxed) / 20.0f);
    const unsigned short mask = state->channelMask;
    for (unsigned int f = 0; f < length; ++f)
        for (int c = 0; c < inChannels; ++c) {
            const unsigned int i = f * static_cast<unsigned int>(inChannels) + static_cast<unsigned int>(c);
            if (c < 16 && (mask >> c & 1u)) {
                // Subnormal results are flushed: they are slow on x87 and SSE alike.
                const float y = in[i] * u->mFactor;
                out[i] = std::fabs(y) < FLT_MIN ? 0.0f : y;
            } else {
                // Byte copy: a float load on x87 would quieten a signalling NaN.
                std::memcpy(&out[i], &in[i], sizeof(float));
            }
        }
    return STATUS_OK;
}

YULM_STATUS setParameter(YULM_DSP_STATE *state, int index, float value) {
    if (index != 0 || !(value >= gParams[0].min && value <= gParams[0].max)) return STATUS_INVALID_ARGUMENT;
    unitOf(state)->mTargetDb.store(value, std::memory_order_relaxed);
    return STATUS_OK;
}

YULM_STATUS getParameter(YULM_DSP_STATE *state, int index, float *value, char *text) {
    if (index != 0) return STATUS_INVALID_ARGUMENT;
    const float db = unitOf(state)->mTargetDb.load(std::memory_order_relaxed);
    if (value) *value = db;
    if (text) std::snprintf(text, 16, "%.1f", static_cast<double>(db));
    return STATUS_OK;
}

}  // namespace

extern "C" YULM_DSP_DESCRIPTION_EX *YULMGetDSPDescriptionEx() {
    std::memset(&gDescription, 0, sizeof gDescription);
    std::strncpy(gDescription.name, "YULM Example Gain", sizeof gDescription.name - 1);
    gDescription.version = 0x00010000;
    gDescription.create = create;
    gDescription.reset = reset;
    gDescription.read = read;
    gDescription.numParameters = 1;
    gDescription.paramDesc = gParams;
    gDescription.setParameter = setParameter;
    gDescription.getParameter = getParameter;
    gDescription.size = sizeof(GainUnit);
    return &gDescription;
}
