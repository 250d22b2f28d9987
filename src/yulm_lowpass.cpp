// The "YULM IT Lowpass" effect: its entry point and description, the unit's
// callbacks, parameters and coefficients, and the choice of block path. The
// unit owns nothing outside its object and takes no lock; the one value that
// units share is the denormal offset, a relaxed atomic whose sign each block
// reads once and stores once. Relies on the host's DSPUnitBase contract.
#include "yulm_lowpass.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "yulm_fpenv.h"
#include "yulm_lowpass_block.h"
#include "yulm_string.h"

namespace YULM {

YULM_DSP_DESCRIPTION_EX dsplowpass2;

YULM_DSP_PARAMETERDESC dsplowpass2_param[2] = {
    {1.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz",
     "Lowpass cutoff frequency in hz.  1.0 to 22000.0.  Default = 5000.0"},
    {1.0f, 127.0f, 1.0f, "Resonance", "", "Lowpass resonance Q value. 0.0 to 127.0.  Default = 1.0"},
};

namespace {

// The host treats the record's link as a list node; until the entry point
// first clears the record it is an empty, self-linked one.
struct LinkAtLoad {
    LinkAtLoad() {
        dsplowpass2.link.next = &dsplowpass2.link;
        dsplowpass2.link.prev = &dsplowpass2.link;
        dsplowpass2.link.data = nullptr;
    }
} const gLinkAtLoad;

// Added to every filtered input so the feedback does not decay into
// denormals; only ever negated. Shared by every unit of the process.
std::atomic<float> gDenormalOffset{0x1.79ca1p-67f};  // 1e-20
static_assert(__builtin_bit_cast(unsigned int, 0x1.79ca1p-67f) == 0x1E3CE508u, "offset bits");

constexpr float kTwoPi = 6.2831855f;
constexpr float kGainFloor = 1e-5f;
constexpr float kClampFb1 = 1.999f;
constexpr float kClampFb2 = -0.999f;
static_assert(__builtin_bit_cast(unsigned int, kTwoPi) == 0x40C90FDBu, "2 pi bits");
static_assert(__builtin_bit_cast(unsigned int, kGainFloor) == 0x3727C5ACu, "gain floor bits");
static_assert(__builtin_bit_cast(unsigned int, kClampFb1) == 0x3FFFDF3Bu, "fb1 clamp bits");
static_assert(__builtin_bit_cast(unsigned int, kClampFb2) == 0xBF7FBE77u, "fb2 clamp bits");

constexpr int kTextBound = 16;  // bytes of parameter text, terminator included

DSPLowPass2 *unitOf(YULM_DSP_STATE *state) {
    return reinterpret_cast<DSPLowPass2 *>(reinterpret_cast<char *>(state) - kDSPStateOffset);
}

}  // namespace

YULM_DSP_DESCRIPTION_EX *DSPLowPass2::getDescriptionEx() {
    std::memset(&dsplowpass2, 0, sizeof dsplowpass2);
    YULM_strcpy(dsplowpass2.name, "YULM IT Lowpass");
    dsplowpass2.version = 0x00010100u;
    dsplowpass2.create = createCallback;
    dsplowpass2.reset = resetCallback;
    dsplowpass2.read = readCallback;
    dsplowpass2.numParameters = 2;
    dsplowpass2.paramDesc = dsplowpass2_param;
    dsplowpass2.setParameter = setParameterCallback;
    dsplowpass2.getParameter = getParameterCallback;
    dsplowpass2.type = 4;
    dsplowpass2.size = sizeof(DSPLowPass2);
    return &dsplowpass2;
}

YULM_STATUS DSPLowPass2::createCallback(YULM_DSP_STATE *state) {
    return state ? unitOf(state)->createInternal() : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS DSPLowPass2::resetCallback(YULM_DSP_STATE *state) {
    return state ? unitOf(state)->resetInternal() : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS DSPLowPass2::readCallback(YULM_DSP_STATE *state, float *inBuffer, float *outBuffer,
                                      unsigned int length, int inChannels, int outChannels) {
    return state ? unitOf(state)->readInternal(inBuffer, outBuffer, length, inChannels, outChannels)
                 : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS DSPLowPass2::setParameterCallback(YULM_DSP_STATE *state, int index, float value) {
    return state ? unitOf(state)->setParameterInternal(index, value) : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS DSPLowPass2::getParameterCallback(YULM_DSP_STATE *state, int index, float *value, char *valueText) {
    return state ? unitOf(state)->getParameterInternal(index, value, valueText) : STATUS_INVALID_ARGUMENT;
}

YULM_STATUS DSPLowPass2::createInternal() {
    // Units may be created on several threads at once, all with the same
    // record: a relaxed atomic access of the plain pointer, and no store when
    // it already holds the value, keeps those creates free of a data race.
    if (__atomic_load_n(&gGlobal, __ATOMIC_RELAXED) != mGlobal)
        __atomic_store_n(&gGlobal, mGlobal, __ATOMIC_RELAXED);
    // Through the host's virtual operation, so the host may observe or refuse
    // each default; the library itself references no host symbol.
    for (int i = 0; i < mDescription.numParameters; ++i) {
        const YULM_STATUS status = this->setParameter(i, mDescription.paramDesc[i].defaultValue);
        if (status != STATUS_OK) return status;
    }
    resetInternal();
    mResonance = mResonanceUpdate.load(std::memory_order_relaxed);
    mCutoff = mCutoffUpdate.load(std::memory_order_relaxed);
    return updateCoefficients(mResonance, mCutoff);
}

YULM_STATUS DSPLowPass2::resetInternal() {
    for (auto &h : mHistory) h[0] = h[1] = 0.0f;
    return STATUS_OK;
}

YULM_STATUS DSPLowPass2::setParameterInternal(int index, float value) {
    if (index == 0) mCutoffUpdate.store(value, std::memory_order_relaxed);
    else if (index == 1) mResonanceUpdate.store(value, std::memory_order_relaxed);
    return STATUS_OK;
}

YULM_STATUS DSPLowPass2::getParameterInternal(int index, float *value, char *valueText) {
    float v;
    if (index == 0) v = mCutoffUpdate.load(std::memory_order_relaxed);
    else if (index == 1) v = mResonanceUpdate.load(std::memory_order_relaxed);
    else return STATUS_OK;
    if (value) *value = v;
    // In-range values need at most 9 bytes; anything longer is cut, never
    // written past the bound.
    if (valueText && std::snprintf(valueText, kTextBound, "%.02f", double(v)) < 0) valueText[0] = '\0';
    return STATUS_OK;
}

// The quantities held as float are rounded where they are named; the
// combinations between them (e, k, s, the three quotients) stay in double.
YULM_STATUS DSPLowPass2::updateCoefficients(float resonance, float cutoff) {
    const int rate = mSystem->mOutputRate;
    const float w = (kTwoPi / float(rate)) * cutoff;
    const float d = float(std::pow(10.0, (double(resonance) * -0.1875) / 20.0));
    const double e = double(d) + double(d);
    double k = (1.0 - e) * double(w);
    if (k > 2.0) k = 2.0;
    const float q = float((e - k) / double(w));
    const float f = float(std::pow(1.0 / double(w), 2.0));
    const double s = (double(q) + 1.0) + double(f);
    double gain = 1.0 / s;
    const bool gainCut = gain < double(kGainFloor);
    if (gainCut) gain = 0.0;
    double fb1 = ((double(q) + double(f)) + double(f)) / s;
    double fb2 = -double(f) / s;
    // The clamp exists to reach the silent state. With a live gain it would
    // leave a double pole at z = 1 and the output would grow without bound,
    // so it applies only where the gain has already been cut to 0.
    if (gainCut && fb1 > double(kClampFb1) && fb2 < double(kClampFb2)) {
        fb1 = 2.0;
        fb2 = -1.0;
    }
    mGain = float(gain);
    mFeedback1 = float(fb1);
    mFeedback2 = float(fb2);
    return STATUS_OK;
}

YULM_STATUS DSPLowPass2::readInternal(float *inBuffer, float *outBuffer, unsigned int length, int inChannels,
                                      int /*outChannels*/) {
    if (!inBuffer) return STATUS_OK;

    const float resonance = mResonanceUpdate.load(std::memory_order_relaxed);
    const float cutoff = mCutoffUpdate.load(std::memory_order_relaxed);
    if (!(mResonance == resonance) || !(mCutoff == cutoff)) {
        mResonance = resonance;
        mCutoff = cutoff;
        updateCoefficients(mResonance, mCutoff);
    }
    if (!outBuffer || inChannels <= 0) return STATUS_OK;

    const unsigned int channels = unsigned(inChannels);
    const std::size_t samples = std::size_t(length) * channels;
    const unsigned int inRange = channels >= MAX_CHANNELS ? 0xFFFFu : (1u << channels) - 1u;
    const unsigned int active = mDSPState.channelMask & inRange;

    if (active == 0) {
        if (inBuffer != outBuffer) std::memcpy(outBuffer, inBuffer, samples * sizeof(float));
        return STATUS_OK;
    }
    if (mGain == 0.0f && mFeedback1 == 2.0f && mFeedback2 == -1.0f) {
        std::memset(outBuffer, 0, samples * sizeof(float));
        const unsigned int kept = channels < MAX_CHANNELS ? channels : unsigned(MAX_CHANNELS);
        for (unsigned int k = 0; k < kept; ++k) mHistory[k][0] = mHistory[k][1] = 0.0f;
        return STATUS_OK;
    }

    const lowpass::BlockCoefs coefs = {mGain, mFeedback1, mFeedback2};
    const float offset = gDenormalOffset.load(std::memory_order_relaxed);
    unsigned int flips;

    // The offset cannot keep a unit whose gain is 0 out of the subnormal
    // range, so the filtering runs with subnormals flushed.
    const fpenv::FlushSaved fp = fpenv::flushOn();

    if (active == inRange && (channels == 1 || channels == 2 || channels == 6 || channels == 8)) {
        lowpass::filterFrames(inChannels, inBuffer, outBuffer, length, mHistory, coefs, offset);
        flips = length;
    } else {
        int pos[MAX_CHANNELS];
        int lanes = 0;
        // Unselected positions, as runs of adjacent ones; positions 16 and up
        // have no mask bit and always join the last run.
        lowpass::ChannelRun copied[MAX_CHANNELS / 2 + 1];
        int runs = 0;
        auto copy = [&](int k, int width) {
            if (runs && copied[runs - 1].first + copied[runs - 1].width == k) copied[runs - 1].width += width;
            else copied[runs++] = {k, width};
        };
        const int low = inChannels < MAX_CHANNELS ? inChannels : int(MAX_CHANNELS);
        for (int k = 0; k < low; ++k) {
            if (active >> k & 1u) pos[lanes++] = k;
            else copy(k, 1);
        }
        if (inChannels > MAX_CHANNELS) copy(MAX_CHANNELS, inChannels - MAX_CHANNELS);
        if (inBuffer == outBuffer) runs = 0;  // in place, copied samples are already there
        lowpass::filterLanes(pos, lanes, copied, runs, inChannels, inBuffer, outBuffer, length, mHistory, coefs,
                             offset);
        flips = unsigned(lanes) * length;
    }

    fpenv::flushRestore(fp);
    if (flips & 1u) gDenormalOffset.store(-offset, std::memory_order_relaxed);
    return STATUS_OK;
}

}  // namespace YULM

extern "C" YULM_DSP_DESCRIPTION_EX *YULMGetDSPDescriptionEx() { return YULM::DSPLowPass2::getDescriptionEx(); }
