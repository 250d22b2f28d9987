// Fuzz target: the low-pass unit's blocks against the scalar model, through a
// tiny host: 1-3 units, 0..24 channels, 0..1024 frames, masks, parameters in
// and beyond range, resets, rate changes, null inputs. Filtered samples within
// a tight tolerance, copied ones exact, all written, nothing outside the block,
// no NaN or infinity in range. Only the shared offset's sign outlives an input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fuzz_input.h"
#include "lowpass_model.h"
#include "support.h"
#include "yulm_lowpass.h"

namespace {

using Input = testsupport::FuzzInput;

[[noreturn]] void fail(const char *what, int block, int sample = -1) {
    std::fprintf(stderr, "fuzz_block: %s (block %d, sample %d)\n", what, block, sample);
    std::abort();
}

using testsupport::bitsOf;
using testsupport::fromBits;

const uint32_t kUnwritten = 0x7FA5A5A5u;  // a marked NaN: never a result
const uint32_t kGuard = 0x7FC0DEADu;
constexpr size_t kGuardFloats = 16;
const int kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 192000};

struct Unit {
    YULM::SystemI system{};
    void *storage = nullptr;
    YULM::DSPUnitBase *base = nullptr;
    lowpassmodel::Model model;
    bool clean = true;  // only in-range values since the history was last all zero

    Unit(YULM::Global *global, const YULM_DSP_DESCRIPTION_EX &d, int rate) : model(rate) {
        system.mOutputRate = rate;
#if defined(_WIN32)
        storage = _aligned_malloc((d.size + 15u) & ~15u, 16);  // no aligned_alloc in the Windows runtime
#else
        storage = std::aligned_alloc(16, (d.size + 15u) & ~15u);
#endif
        std::memset(storage, 0xA5, d.size);
        // Built as the effect's own type (its fields keep the pattern: the type
        // has no constructor of its own), so the sanitizers' dynamic type
        // checks hold inside the callbacks.
        base = new (storage) YULM::DSPLowPass2;
        base->mSystem = &system;
        base->mGlobal = global;
        std::memset(&base->mDSPState, 0, sizeof base->mDSPState);
        std::memcpy(&base->mDescription, &d, sizeof d);
        if (d.create(&base->mDSPState) != STATUS_OK) fail("create failed", -1);
    }
#if defined(_WIN32)
    ~Unit() { _aligned_free(storage); }
#else
    ~Unit() { std::free(storage); }
#endif
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    YULM_DSP_STATE *state() { return &base->mDSPState; }
    const YULM_DSP_DESCRIPTION_EX &desc() const { return base->mDescription; }
};

bool inRange(int index, float v) {
    if (index == 0) return v >= 1.0f && v <= 22000.0f;
    if (index == 1) return v >= 1.0f && v <= 127.0f;
    return true;
}

float pickValue(Input &in, int index) {
    const uint8_t k = in.byte();
    const float hi = index == 1 ? 127.0f : 22000.0f;
    if (k < 200) {  // across the range, denser at the low end of the cutoff
        const float t = in.u16() / 65535.0f;
        return index == 1 ? 1.0f + 126.0f * t : std::pow(22000.0f, t);
    }
    if (k < 240) return (k & 1) ? hi : 1.0f;
    static const float wild[] = {0.0f, -1.0f, 0.5f, 30000.0f, 1e30f, -1e30f, NAN, INFINITY};
    return wild[k & 7];
}

// Input samples from a generator seeded by the input: noise, silence, a
// constant, tiny values (subnormal included) or large ones.
void fillInput(Input &in, float *x, size_t n) {
    const uint8_t kind = in.byte();
    testsupport::Rng rng(in.u32() | 1u);
    auto next = [&] { return rng.next(); };
    const float scale = (kind & 0x30) == 0x30 ? 1e4f : (kind & 0x30) == 0x20 ? 1e-30f : 1.0f;
    for (size_t i = 0; i < n; ++i) {
        switch (kind & 3) {
        case 0: x[i] = 0.0f; break;
        case 1: x[i] = scale; break;
        case 2: x[i] = fromBits(next() & 0x807FFFFFu); break;  // subnormal or zero, either sign
        default: x[i] = scale * (float(next() >> 8) / 8388608.0f - 1.0f); break;
        }
    }
}

bool close(float got, float want) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::fabs(double(got) - double(want)) <= 1e-5 * std::fabs(double(want)) + 1e-12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    YULM::Global global{};
    YULM::Global *saved = YULM::gGlobal;
    const YULM_DSP_DESCRIPTION_EX desc = *YULMGetDSPDescriptionEx();

    std::vector<std::unique_ptr<Unit>> units;
    const int count = 1 + in.byte() % 3;
    for (int i = 0; i < count; ++i) {
        units.emplace_back(new Unit(&global, desc, kRates[in.byte() % 9]));
        if (YULM::gGlobal != &global) fail("create did not make the Global record known", -1);
        float v = 0.0f;
        char text[32] = {};
        units.back()->desc().getParameter(units.back()->state(), 0, &v, text);
        if (v != 5000.0f || std::strcmp(text, "5000.00") != 0) fail("cutoff default", -1);
    }

    // FUZZ_TRACE=1 prints every step, for reading a failing input.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    std::vector<float> input, expect, out;
    int block = 0;
    while (!in.empty() && block < 64) {
        const size_t which = in.byte() % units.size();
        Unit &u = *units[which];
        lowpassmodel::Model &m = u.model;
        const uint8_t op = in.byte();
        if (trace) std::fprintf(stderr, "unit %zu op %d\n", which, op % 10);
        switch (op % 10) {
        case 0: case 1: {  // parameters, read back as set
            const int index = (op & 0x80) ? int(in.byte() % 4) - 1 : (op >> 4) & 1;
            const float v = pickValue(in, index);
            if (u.desc().setParameter(u.state(), index, v) != STATUS_OK) fail("setParameter status", block);
            m.set(index, v);
            if (trace) std::fprintf(stderr, "  set %d = %g\n", index, double(v));
            if (!inRange(index, v)) u.clean = false;
            if (index == 0 || index == 1) {
                float got = -7.0f;
                char text[32] = {}, want[32];
                u.desc().getParameter(u.state(), index, &got, text);
                std::snprintf(want, sizeof want, "%.02f", double(v));
                if (bitsOf(got) != bitsOf(v) && !(std::isnan(got) && std::isnan(v))) fail("read back value", block);
                if (inRange(index, v) && std::strcmp(text, want) != 0) fail("read back text", block);
            }
            break;
        }
        case 2:
            u.desc().reset(u.state());
            m.reset();
            u.clean = true;
            break;
        case 3: {  // a new rate: used from the next coefficient change on
            const int rate = kRates[in.byte() % 9];
            u.system.mOutputRate = rate;
            m.rate = rate;
            break;
        }
        case 4: {  // a null input: nothing written, changes stay pending
            float probe[4] = {fromBits(kGuard), fromBits(kGuard), fromBits(kGuard), fromBits(kGuard)};
            if (u.desc().read(u.state(), nullptr, probe, 1, 4, 4) != STATUS_OK) fail("null read status", block);
            for (float f : probe)
                if (bitsOf(f) != kGuard) fail("null read wrote output", block);
            break;
        }
        default: {  // a block
            ++block;
            const int channels = int(in.byte() % 25);
            const uint8_t lk = in.byte();
            const unsigned int length = lk < 8 ? lk : lk < 128 ? 1 + in.byte() : in.u16() % 1025;
            const uint16_t mask = (op & 0x40) ? 0xFFFF : uint16_t(in.u16());
            const bool inPlace = (in.byte() & 7) == 0;
            const int outChannels = (op & 0x20) ? int(in.byte()) - 128 : channels;
            const size_t n = size_t(length) * size_t(channels);
            input.assign(n + 1, 0.0f);  // never empty: data() is then never null
            fillInput(in, input.data(), n);
            expect.assign(n + 1, fromBits(kUnwritten));
            const bool wasClean = u.clean;
            if (!inRange(0, m.cutoffTarget) || !inRange(1, m.resonanceTarget)) u.clean = false;
            m.process(input.data(), expect.data(), length, channels, mask);

            out.assign(n + 2 * kGuardFloats, fromBits(kGuard));
            float *o = out.data() + kGuardFloats;
            if (inPlace) std::memcpy(o, input.data(), n * sizeof(float));
            else std::fill(o, o + n, fromBits(kUnwritten));
            // One spare sample, so an empty block still has a real (non-null) input.
            std::vector<float> source(n + 1, fromBits(kGuard));
            std::memcpy(source.data(), input.data(), n * sizeof(float));
            u.base->mDSPState.channelMask = mask;
            if (trace)
                std::fprintf(stderr, "  block %d: %d channels, %u frames, mask %04x, in place %d, rate %d\n", block,
                             channels, length, unsigned(mask), int(inPlace), m.rate);
            if (u.desc().read(u.state(), inPlace ? o : source.data(), o, length, channels, outChannels) != STATUS_OK)
                fail("read status", block);

            for (size_t i = 0; i < kGuardFloats; ++i)
                if (bitsOf(out[i]) != kGuard || bitsOf(out[kGuardFloats + n + i]) != kGuard)
                    fail("write outside the output block", block, int(i));
            if (!inPlace && (std::memcmp(source.data(), input.data(), n * sizeof(float)) != 0 || bitsOf(source[n]) != kGuard))
                fail("input changed", block);
            const bool silent = lowpassmodel::isSilent(m.c);
            const unsigned int range = channels >= 16 ? 0xFFFFu : (1u << channels) - 1u;
            const bool active = (mask & range) != 0;
            for (size_t i = 0; i < n; ++i) {
                const int k = int(i % size_t(channels));
                const bool filtered = active && !silent && k < 16 && ((mask >> k) & 1);
                if (!filtered) {  // copied, or the silent state's zeros: exact
                    if (bitsOf(o[i]) != bitsOf(expect[i])) fail("copied or silent sample not exact", block, int(i));
                    continue;
                }
                if (bitsOf(o[i]) == kUnwritten) fail("sample not written", block, int(i));
                // After a value beyond the ranges (until a reset clears the
                // history) the filter may be unstable: the offset's sign then
                // grows into the whole result, so only the exact checks apply.
                if (!(wasClean && u.clean)) continue;
                if (!close(o[i], expect[i])) {
                    std::fprintf(stderr, "got %.9g want %.9g (channels %d, length %u, mask %04x)\n", double(o[i]),
                                 double(expect[i]), channels, length, unsigned(mask));
                    fail("filtered sample differs from the model", block, int(i));
                }
                if (!std::isfinite(o[i])) fail("non-finite output for in-range values", block, int(i));
            }
            break;
        }
        }
    }
    units.clear();
    YULM::gGlobal = saved;
    return 0;
}
