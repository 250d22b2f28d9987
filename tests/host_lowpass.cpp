// The low-pass plug-in through our host: the description record and its
// parameter table byte for byte, create and its failure, parameter set/get
// with the bounded text, and the coefficients (worked examples, the silent
// state, the clamp kept away from a live gain). Fields are read through the
// shared unit layout; nothing but the entry point is called.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lowpass_fixture.h"
#include "lowpass_model.h"
#include "support.h"
#include "yulm_host.h"
#include "yulm_lowpass.h"

// Field offsets of the unit come from the shared layout (pinned for i386).
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

using testsupport::fields;
using testsupport::plugin;
using yulmhost::Unit;

// The status starts as an error, so the check proves that create wrote STATUS_OK itself. A failure
// here is recorded but does not stop the test, which is why callers assert the returned pointer
// before using it.
std::unique_ptr<Unit> makeUnit(int rate = 48000) {
    YULM_STATUS st = STATUS_OUT_OF_MEMORY;
    auto u = Unit::create(plugin(), rate, &st);
    EXPECT_EQ(st, STATUS_OK);
    return u;
}

// Takes over pending parameters without processing a sample.
void applyParameters(Unit &u) {
    // A block of zero frames on one channel is enough: the unit moves the targets into effect at
    // the start of a process call. The assertion leaves only this helper, so a caller carries on
    // after a failure.
    float in = 0.0f, out = 0.0f;
    ASSERT_EQ(u.process(&in, &out, 0, 1), STATUS_OK);
}

// Six significant digits, the precision of the worked examples.
void expectSixDigits(float actual, double expected, const char *what) {
    // The tolerance below scales with the expected value and would shrink to nothing at zero, so a
    // cut gain must match exactly.
    if (expected == 0.0) {
        EXPECT_EQ(actual, 0.0f) << what;
        return;
    }
    // The tolerance is at least half a unit in the sixth digit: for 0.137320 it is about 6.9e-7,
    // against a half unit of 5e-7.
    EXPECT_NEAR(actual, expected, std::fabs(expected) * 5e-6) << what;
}

std::string hexBytes(const void *p, std::size_t n) {
    std::string s;
    // Two hex digits, a space and the terminator fill the four bytes exactly.
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x ", static_cast<const unsigned char *>(p)[i]);
        s += b;
    }
    return s;
}

TEST(Description, RecordIsFilledExactlyAndStable) {
    YULM_DSP_DESCRIPTION_EX *first = plugin().callEntry();
    ASSERT_NE(first, nullptr);
    YULM_DSP_DESCRIPTION_EX copy;
    std::memcpy(&copy, first, sizeof copy);
    // The entry point must hand out the same record on each call, with the same bytes. The host's
    // description() refers to that record too, not to a copy.
    EXPECT_EQ(plugin().callEntry(), first);
    EXPECT_EQ(std::memcmp(&copy, first, sizeof copy), 0) << "a second call changed the record";
    EXPECT_EQ(&plugin().description(), first);

    // Every byte the effect does not set is zero: reserved words, link, padding.
    YULM_DSP_DESCRIPTION_EX expect;
    // memset rather than an initializer, because the loop below compares raw bytes and padding has
    // to be zero as well.
    std::memset(&expect, 0, sizeof expect);
    // Fifteen characters and the terminator make up the 16 bytes copied.
    std::memcpy(expect.name, "YULM IT Lowpass", 16);
    expect.version = 0x00010100u;
    // The callback and table addresses are taken from the record under test, so the byte
    // comparison cannot fail on them. The null checks after the loop cover them instead.
    expect.create = first->create;
    expect.reset = first->reset;
    expect.read = first->read;
    expect.numParameters = 2;
    expect.paramDesc = first->paramDesc;
    expect.setParameter = first->setParameter;
    expect.getParameter = first->getParameter;
    expect.type = 4;
    expect.size = sizeof(YULM::DSPLowPass2);
    for (std::size_t i = 0; i < sizeof expect; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char *>(first)[i], reinterpret_cast<unsigned char *>(&expect)[i])
            << "description byte " << i << "; record: " << hexBytes(first, sizeof *first);

    EXPECT_TRUE(first->create && first->reset && first->read && first->setParameter && first->getParameter);
    EXPECT_NE(first->paramDesc, nullptr);
    EXPECT_EQ(first->link.next, nullptr);
    EXPECT_EQ(first->link.prev, nullptr);
    EXPECT_EQ(first->link.data, nullptr);
#if defined(__i386__)
    EXPECT_EQ(first->size, 320u);
#endif
}

TEST(Description, ParameterTable) {
    struct Row {
        float min, max, def;
        const char *name, *label, *help;
    };
    // Min, max, default, name, label and help text, in the order of the parameter indices: 0 is
    // the cutoff, 1 the resonance.
    const Row rows[] = {
        {1.0f, 22000.0f, 5000.0f, "Cutoff freq", "hz",
         "Lowpass cutoff frequency in hz.  1.0 to 22000.0.  Default = 5000.0"},
        {1.0f, 127.0f, 1.0f, "Resonance", "", "Lowpass resonance Q value. 0.0 to 127.0.  Default = 1.0"},
    };
    const YULM_DSP_PARAMETERDESC *table = plugin().description().paramDesc;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("parameter " + std::to_string(i));
        const YULM_DSP_PARAMETERDESC &p = table[i];
        EXPECT_EQ(p.min, rows[i].min);
        EXPECT_EQ(p.max, rows[i].max);
        EXPECT_EQ(p.defaultValue, rows[i].def);
        // Zero-filled arrays make the comparison cover the bytes behind the terminator too: "hz"
        // must be followed by fourteen zero bytes, not by leftovers.
        char name[16] = {}, label[16] = {};
        std::strcpy(name, rows[i].name);
        std::strcpy(label, rows[i].label);
        EXPECT_EQ(std::memcmp(p.name, name, 16), 0) << hexBytes(p.name, 16);
        EXPECT_EQ(std::memcmp(p.label, label, 16), 0) << hexBytes(p.label, 16);
        ASSERT_NE(p.description, nullptr);
        EXPECT_STREQ(p.description, rows[i].help);
    }
}

TEST(Callbacks, NullStateIsRejected) {
    const YULM_DSP_DESCRIPTION_EX &d = plugin().description();
    // Marker values: getParameter with a null state must return its error without writing either
    // the value or the text.
    float v = 7.0f, buf[4] = {};
    char text[16] = "untouched";
    EXPECT_EQ(d.create(nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d.reset(nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d.read(nullptr, buf, buf, 4, 1, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d.setParameter(nullptr, 0, 1.0f), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d.getParameter(nullptr, 0, &v, text), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(v, 7.0f);
    EXPECT_STREQ(text, "untouched");
}

TEST(Lifecycle, CreateGivesDefaultsZeroHistoryAndTheirCoefficients) {
    auto u = makeUnit();
    ASSERT_TRUE(u);
    struct Row {
        int index;
        float value;
        const char *text;
    } rows[] = {{0, 5000.0f, "5000.00"}, {1, 1.0f, "1.00"}};
    for (const Row &r : rows) {
        float v = -1.0f;
        char text[16] = {};
        EXPECT_EQ(u->getParameter(r.index, &v, text), STATUS_OK);
        EXPECT_EQ(v, r.value) << "index " << r.index;
        EXPECT_STREQ(text, r.text) << "index " << r.index;
    }
    // getParameter reports the target, so the values in effect are read from the fields. Both must
    // already agree after create, with no block processed.
    YULM::DSPLowPass2 &f = fields(*u);
    EXPECT_EQ(f.mCutoff, 5000.0f);
    EXPECT_EQ(f.mResonance, 1.0f);
    for (int k = 0; k < 16; ++k) EXPECT_TRUE(f.mHistory[k][0] == 0.0f && f.mHistory[k][1] == 0.0f) << k;
    // The same numbers as the first row of WorkedExamples: 48000 Hz, cutoff 5000, resonance 1.
    expectSixDigits(f.mGain, 0.137320, "gain");
    expectSixDigits(f.mFeedback1, 1.18325, "fb1");
    expectSixDigits(f.mFeedback2, -0.320566, "fb2");

    // create publishes the host's Global record to the library.
    auto **g = reinterpret_cast<YULM::Global **>(plugin().symbol("_ZN4YULM7gGlobalE"));
    // The symbol is itself a pointer variable, so the lookup yields its address and one
    // dereference gives the published record.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(*g, u->base()->mGlobal);
}

TEST(Lifecycle, ResetClearsOnlyTheHistory) {
    auto u = makeUnit();
    ASSERT_TRUE(u);
    std::vector<float> in(64 * 3, 0.5f), out(in.size());
    // One bit per channel: 0x7 turns on channels 0 to 2, matching the three channels of the block.
    u->setChannelMask(0x7);
    ASSERT_EQ(u->process(in.data(), out.data(), 64, 3), STATUS_OK);
    u->setParameter(0, 1234.0f);  // pending across the reset
    YULM::DSPLowPass2 &f = fields(*u);
    // Without a non-zero history at this point, the check for zeros after the reset would prove
    // nothing.
    ASSERT_NE(f.mHistory[0][0], 0.0f);
    // Every own byte but the history: values in effect, targets, coefficients.
    auto rest = [&] {
        // Two ranges are joined, from mResonance up to the history and from mGain to the end of
        // the unit. This relies on the layout keeping mHistory between them; a field moved in
        // front of mResonance would drop out of the comparison.
        std::vector<unsigned char> b(u->bytes() + offsetof(YULM::DSPLowPass2, mResonance),
                                     u->bytes() + offsetof(YULM::DSPLowPass2, mHistory));
        b.insert(b.end(), u->bytes() + offsetof(YULM::DSPLowPass2, mGain), u->bytes() + sizeof(YULM::DSPLowPass2));
        return b;
    };
    const std::vector<unsigned char> before = rest();

    EXPECT_EQ(u->reset(), STATUS_OK);
    for (int k = 0; k < 16; ++k) EXPECT_TRUE(f.mHistory[k][0] == 0.0f && f.mHistory[k][1] == 0.0f) << k;
    EXPECT_EQ(rest(), before) << "reset changed more than the history";
    // The target set before the reset is still pending; reset neither drops it nor puts it into
    // effect.
    EXPECT_EQ(u->parameter(0), 1234.0f);
}

TEST(Parameters, SetStoresTheTargetOnlyUntilTheNextBlock) {
    auto u = makeUnit();
    ASSERT_TRUE(u);
    YULM::DSPLowPass2 &f = fields(*u);
    const float gain5000 = f.mGain;
    EXPECT_EQ(u->setParameter(0, 1000.0f), STATUS_OK);
    float v = 0.0f;
    char text[16] = {};
    EXPECT_EQ(u->getParameter(0, &v, text), STATUS_OK);
    EXPECT_EQ(v, 1000.0f);
    EXPECT_STREQ(text, "1000.00");
    // The target already reads 1000 while the value in effect and the gain stay those of 5000 Hz,
    // until a process call takes the target over.
    EXPECT_EQ(f.mCutoff, 5000.0f);
    EXPECT_EQ(f.mGain, gain5000);

    applyParameters(*u);
    EXPECT_EQ(f.mCutoff, 1000.0f);
    // The reference takes the resonance before the cutoff, the reverse of the parameter indices.
    const lowpassmodel::Coefs c = lowpassmodel::coefficients(48000, 1.0f, 1000.0f);
    EXPECT_FLOAT_EQ(f.mGain, c.gain);
    EXPECT_FLOAT_EQ(f.mFeedback1, c.fb1);

    // Values outside the descriptor's range are stored and used as they are.
    u->setParameter(1, 200.0f);
    // 200 lies above the table's maximum of 127. Limiting to the table's range is not done by the
    // effect, neither when storing nor when applying.
    applyParameters(*u);
    EXPECT_EQ(f.mResonance, 200.0f);
    EXPECT_EQ(u->parameter(1), 200.0f);
}

TEST(Parameters, OtherIndicesChangeAndWriteNothing) {
    auto u = makeUnit();
    ASSERT_TRUE(u);
    const unsigned char *own = u->bytes() + offsetof(YULM::DSPLowPass2, mResonance);
    // Covers the effect's own fields from mResonance to the end and leaves out the base part that
    // precedes them.
    const std::size_t ownSize = sizeof(YULM::DSPLowPass2) - offsetof(YULM::DSPLowPass2, mResonance);
    const std::vector<unsigned char> before(own, own + ownSize);
    // 2 is the first index past the two parameters; the extremes would expose index arithmetic
    // done before the range check. Unknown indices still return STATUS_OK, so only the untouched
    // memory shows that they were ignored.
    for (int index : {2, -1, 3, INT_MIN, INT_MAX}) {
        SCOPED_TRACE("index " + std::to_string(index));
        EXPECT_EQ(u->setParameter(index, 42.0f), STATUS_OK);
        EXPECT_EQ(std::memcmp(before.data(), own, ownSize), 0);
        float v = -7.5f;
        char text[32];
        std::memset(text, 0x5A, sizeof text);
        EXPECT_EQ(u->getParameter(index, &v, text), STATUS_OK);
        EXPECT_EQ(v, -7.5f);
        for (char c : text) EXPECT_EQ(c, 0x5A);
    }
}

TEST(Parameters, TextIsBoundedToSixteenBytes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {22000.0f, 1.0f, 0.005f, -0.0f, 1e30f, -3.4e38f, 123456789.0f, inf, -inf,
                            std::numeric_limits<float>::quiet_NaN()};
    auto u = makeUnit();
    ASSERT_TRUE(u);
    for (float value : values) {
        // The longest text, that of -3.4e38, has a sign, 39 digits, the point and two decimals, 43
        // characters in all, so nothing is cut at this stage.
        char full[64];
        std::snprintf(full, sizeof full, "%.02f", double(value));
        // Fifteen characters and a terminator fit the limit. 123456789 is held as the float
        // 123456792 and gives "123456792.00", which stays whole, while 1e30 loses everything after
        // its fifteenth digit.
        const std::string expect = std::string(full).substr(0, 15);
        SCOPED_TRACE("value " + std::string(full));
        u->setParameter(0, value);
        char text[48];
        std::memset(text, 0x5A, sizeof text);
        float v = 0.0f;
        EXPECT_EQ(u->getParameter(0, &v, text), STATUS_OK);
        // Compared as bytes because a NaN is not equal to itself, and because -0.0 would compare
        // equal to 0.0 and hide a lost sign.
        EXPECT_EQ(std::memcmp(&v, &value, sizeof v), 0) << "value reported unchanged";
        EXPECT_EQ(std::string(text), expect);
        for (std::size_t i = 16; i < sizeof text; ++i) ASSERT_EQ(text[i], 0x5A) << "byte " << i << " written";
    }
}

// A unit made by hand the way the host makes one, but with a description
// whose setParameter callback fails on call number failAt (0-based).
struct FailingCreate {
    // Static, since the callback is a plain function pointer with no room for context. The test
    // must set all three before each create.
    static int calls, failAt;
    static YULM_DSP_SETPARAM_CALLBACK real;
    static YULM_STATUS setParameter(YULM_DSP_STATE *state, int index, float value) {
        // The count goes up on the failing call as well, so a failure at call 1 leaves it at 2.
        // The failing call never reaches the real callback and therefore stores nothing.
        if (calls++ == failAt) return STATUS_OUT_OF_MEMORY;
        return real(state, index, value);
    }
};
int FailingCreate::calls = 0, FailingCreate::failAt = -1;
YULM_DSP_SETPARAM_CALLBACK FailingCreate::real = nullptr;

TEST(Lifecycle, CreateStopsAtTheFirstFailingSetParameter) {
    const YULM_DSP_DESCRIPTION_EX &d = plugin().description();
    YULM::SystemI system{48000};
    // create sets two parameters, so 0 and 1 fail the first and second call. 2 is never reached
    // and serves as the control run in which create succeeds.
    for (int failAt = 0; failAt <= 2; ++failAt) {
        SCOPED_TRACE("setParameter fails at call " + std::to_string(failAt));
        // Rounds up to a multiple of 16: 320 stays 320, 321 would become 336.
        const std::size_t size = (d.size + 15u) & ~std::size_t(15);
        // Aligned new: the C runtime of Windows has no aligned_alloc, and its
        // own aligned blocks cannot go back through free.
        void *mem = ::operator new(size, std::align_val_t{16}, std::nothrow);
        ASSERT_NE(mem, nullptr);
        // The pattern has to be laid down before the base is constructed. The effect's own fields
        // keep it until create writes them, which is how the checks below tell an untouched field
        // from one set to zero.
        std::memset(mem, 0xA5, size);
        auto *base = new (mem) YULM::DSPUnitBase;
        base->mSystem = &system;
        base->mGlobal = yulmhost::Host::instance().global();
        std::memset(&base->mDSPState, 0, sizeof base->mDSPState);
        std::memcpy(&base->mDescription, &d, sizeof d);
        FailingCreate::real = d.setParameter;
        FailingCreate::calls = 0;
        FailingCreate::failAt = failAt;
        // Replaced only in this unit's copy of the description, after the copy is made; the
        // library's record stays as it is. The test depends on create calling setParameter through
        // that copy.
        base->mDescription.setParameter = FailingCreate::setParameter;

        const YULM_STATUS st = d.create(&base->mDSPState);
        auto &f = *reinterpret_cast<YULM::DSPLowPass2 *>(base);
        auto untouched = [](const void *p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                if (static_cast<const unsigned char *>(p)[i] != 0xA5) return false;
            return true;
        };
        if (failAt < 2) {
            EXPECT_EQ(st, STATUS_OUT_OF_MEMORY);
            // No further setParameter call may follow the one that failed.
            EXPECT_EQ(FailingCreate::calls, failAt + 1);
            EXPECT_TRUE(untouched(f.mHistory, sizeof f.mHistory)) << "history cleared after a failure";
            // Gain and the two feedback values are taken as three adjacent floats starting at
            // mGain.
            EXPECT_TRUE(untouched(&f.mGain, 3 * sizeof(float))) << "coefficients computed after a failure";
            EXPECT_TRUE(untouched(&f.mResonance, sizeof(float)) && untouched(&f.mCutoff, sizeof(float)));
            // The cutoff is set first. When the second call fails its target is already stored,
            // but it has not been put into effect; when the first call fails, neither target is
            // written.
            if (failAt == 1) EXPECT_EQ(f.mCutoffUpdate.load(), 5000.0f);
            else EXPECT_TRUE(untouched(&f.mCutoffUpdate, sizeof(float)));
            EXPECT_TRUE(untouched(&f.mResonanceUpdate, sizeof(float)));
        } else {
            EXPECT_EQ(st, STATUS_OK);
            EXPECT_EQ(FailingCreate::calls, 2);
            EXPECT_EQ(f.mHistory[15][1], 0.0f);
            expectSixDigits(f.mGain, 0.137320, "gain");
        }
        ::operator delete(mem, std::align_val_t{16});
    }
}

TEST(Coefficients, WorkedExamples) {
    struct Row {
        int rate;
        float cutoff, resonance;
        double gain, fb1, fb2;
    } rows[] = {
        {48000, 5000.0f, 1.0f, 0.137320, 1.18325, -0.320566},
        {44100, 5000.0f, 1.0f, 0.149805, 1.14539, -0.295192},
        {48000, 5000.0f, 127.0f, 0.375883, 1.50159, -0.877477},
        {48000, 20.0f, 1.0f, 0.0, 1.99488, -0.994889},  // gain cut, feedback not clamped
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("rate " + std::to_string(r.rate) + " cutoff " + std::to_string(r.cutoff) + " resonance " +
                     std::to_string(r.resonance));
        auto u = makeUnit(r.rate);  // create computes them at the unit's rate
        ASSERT_TRUE(u);
        // For the rows at 5000 Hz and resonance 1 these sets change nothing, so the numbers
        // checked are the ones create computed. The other rows force a new computation.
        u->setParameter(0, r.cutoff);
        u->setParameter(1, r.resonance);
        applyParameters(*u);
        YULM::DSPLowPass2 &f = fields(*u);
        expectSixDigits(f.mGain, r.gain, "gain");
        expectSixDigits(f.mFeedback1, r.fb1, "fb1");
        expectSixDigits(f.mFeedback2, r.fb2, "fb2");
    }
}

TEST(Coefficients, SilentStateAtOneHertz) {
    auto u = makeUnit();
    ASSERT_TRUE(u);
    u->setParameter(0, 1.0f);
    applyParameters(*u);
    YULM::DSPLowPass2 &f = fields(*u);
    // With no gain the input adds nothing, and feedback of 2 and -1 keeps a zero history at zero.
    EXPECT_EQ(f.mGain, 0.0f);
    EXPECT_EQ(f.mFeedback1, 2.0f);
    EXPECT_EQ(f.mFeedback2, -1.0f);
}

TEST(Coefficients, RateChangeAloneKeepsThem) {
    auto u = makeUnit(48000);
    ASSERT_TRUE(u);
    YULM::DSPLowPass2 &f = fields(*u);
    // Coefficients are recomputed when a parameter value changes, not when the rate does, so the
    // unit goes on with those of 48000 Hz.
    u->setRate(44100);
    applyParameters(*u);
    expectSixDigits(f.mGain, 0.137320, "gain at the old rate");
    u->setParameter(0, 5000.0f);  // the value in effect: no change
    applyParameters(*u);
    expectSixDigits(f.mGain, 0.137320, "same value is no change");
    // Stepping away and back makes 5000 a real change again. The second step computes with the new
    // rate and must give the 44100 Hz value from WorkedExamples.
    u->setParameter(0, 4999.0f);
    applyParameters(*u);
    u->setParameter(0, 5000.0f);
    applyParameters(*u);
    expectSixDigits(f.mGain, 0.149805, "gain at the new rate");
}

// Over rates, cutoffs and resonances: the reference agrees, live-gain sets add
// up to 1 and are stable (both poles inside the unit circle), and only a cut
// gain ever reaches the clamp.
TEST(Coefficients, SweepIsStableAndMatchesTheReference) {
    for (int rate : {22050, 44100, 48000, 96000}) {
        auto u = makeUnit(rate);
        ASSERT_TRUE(u);
        YULM::DSPLowPass2 &f = fields(*u);
        for (float resonance : {1.0f, 10.0f, 64.0f, 88.0f, 100.0f, 127.0f}) {
            // Steps by a quarter each time, from 1 Hz to about 18367 Hz, so low cutoffs, where the
            // gain is cut, are covered densely. At 22050 Hz the top steps lie above half the
            // sample rate.
            for (double cutoff = 1.0; cutoff <= 22000.0; cutoff *= 1.25) {
                const float c = float(cutoff);
                u->setParameter(0, c);
                u->setParameter(1, resonance);
                applyParameters(*u);
                const lowpassmodel::Coefs ref = lowpassmodel::coefficients(rate, resonance, c);
                const std::string where = "rate " + std::to_string(rate) + " cutoff " + std::to_string(c) +
                                          " resonance " + std::to_string(resonance);
                ASSERT_FLOAT_EQ(f.mGain, ref.gain) << where;
                ASSERT_FLOAT_EQ(f.mFeedback1, ref.fb1) << where;
                ASSERT_FLOAT_EQ(f.mFeedback2, ref.fb2) << where;
                if (f.mGain != 0.0f) {
                    // A sum of 1 means constant input comes out at its own level. For the default
                    // setting, 0.137320 + 1.18325 - 0.320566 gives 1 within rounding.
                    ASSERT_NEAR(double(f.mGain) + f.mFeedback1 + f.mFeedback2, 1.0, 1e-5) << where;
                    ASSERT_GT(f.mFeedback2, -1.0f) << where;
                    // Together with the line above this is the stability condition for two
                    // feedback terms. It also implies that mFeedback2 is below 1. The default
                    // setting meets it with 1.18325 against 1.320566.
                    ASSERT_LT(std::fabs(f.mFeedback1), 1.0f - f.mFeedback2) << where;
                } else if (f.mFeedback1 == 2.0f) {
                    ASSERT_EQ(f.mFeedback2, -1.0f) << where;
                }
            }
        }
    }
}

// 48000 Hz, resonance 127, 40 Hz: the gain is live and the feedback passes the
// clamp's thresholds. Clamped, the filter has a double pole at z = 1 and noise
// grows without bound; unclamped it settles like any other setting.
TEST(Coefficients, ClampNeverMeetsALiveGain) {
    // The last argument makes the reference apply the clamp even though the gain is live, giving
    // the set that the unit must not use.
    const lowpassmodel::Coefs clamped = lowpassmodel::coefficients(48000, 127.0f, 40.0f, true);
    ASSERT_EQ(clamped.fb1, 2.0f) << "the case no longer reaches the clamp";
    ASSERT_GT(clamped.gain, 0.0f);

    auto u = makeUnit();
    ASSERT_TRUE(u);
    u->setParameter(0, 40.0f);
    u->setParameter(1, 127.0f);
    applyParameters(*u);
    YULM::DSPLowPass2 &f = fields(*u);
    // The gain is the same in both sets; only the feedback differs.
    EXPECT_EQ(f.mGain, clamped.gain);
    EXPECT_LT(f.mFeedback1, 2.0f);
    EXPECT_GT(f.mFeedback2, -1.0f);

    const unsigned int n = 4096;
    std::vector<float> in(n, 1.0f), out(n);
    // 60 blocks of 4096 frames are 245760 samples, about 5.1 seconds at 48000 Hz, which leaves
    // this slowly settling filter time to reach the input level.
    for (int b = 0; b < 60; ++b) ASSERT_EQ(u->process(in.data(), out.data(), n, 1), STATUS_OK);
    EXPECT_NEAR(out[n - 1], 1.0f, 0.02f) << "constant input settles to 1";

    // Ten seconds of noise: bounded here, while the clamped set runs away.
    testsupport::Rng rng(testsupport::seed(40127));
    // Clears the history left by the constant input, so that the noise run starts from silence;
    // the coefficients survive the reset.
    u->reset();
    lowpassmodel::Model runaway;
    runaway.c = clamped;
    float peak = 0.0f, peakClamped = 0.0f;
    std::vector<float> ref(n);
    for (int b = 0; b < 120; ++b) {
        for (float &x : in) x = rng.uniform(-1.0f, 1.0f);
        ASSERT_EQ(u->process(in.data(), out.data(), n, 1), STATUS_OK);
        // The clamped set is fed the very same noise, on one channel, so the two peaks differ only
        // through the feedback.
        runaway.process(in.data(), ref.data(), n, 1, 0x1);
        for (unsigned int i = 0; i < n; ++i) {
            peak = std::fmax(peak, std::fabs(out[i]));
            peakClamped = std::fmax(peakClamped, std::fabs(ref[i]));
        }
    }
    EXPECT_LT(peak, 20.0f);
    // Guards the test itself: if the clamped set stayed small, the bound on the unit's peak would
    // no longer tell the two apart.
    EXPECT_GT(peakClamped, 50.0f) << "fixture no longer shows the runaway";
}

}  // namespace
