// What the checks share: input and output blocks with guard zones and marked
// samples, the inspection of a block after read, units made with the failure
// reported, and parameter sets drawn from the descriptors' ranges. Everything
// here reports through the CheckEnv it is given and never throws.
#ifndef YULM_CHECK_SUPPORT_H
#define YULM_CHECK_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "yulm_check_harness.h"

namespace yulmtool {
namespace checks {

using yulmhost::Plugin;
using yulmhost::Unit;

constexpr size_t kGuard = 64;
constexpr uint32_t kUnwritten = 0x7FC0DEADu;   // marks output samples and output guards
constexpr uint32_t kInputGuard = 0x7FC0BEEFu;  // marks the input's guards
constexpr float kBound = 1000.0f;              // |y| for noise in [-1, 1]: 60 dB of gain
// With parameters jumping, a recursive filter's history meets new
// coefficients and rings: large but decaying transients are its nature, so
// only a blow-up fails there, and the peak is reported.
constexpr float kJumpBound = 1e6f;

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float fromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline std::string hex(uint32_t v, int digits = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}
inline std::string count(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}
inline bool selected(unsigned short mask, int k) { return k < 16 && ((mask >> k) & 1); }
inline bool sameBits(float a, float b) { return bits(a) == bits(b); }

// Values a copied channel must carry through bit for bit.
constexpr uint32_t kSpecials[] = {0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC12345u,
                                  0x7F812345u, 0x00000001u, 0x807FFFFFu, 0x7F7FFFFFu};

// Input and output blocks with guard zones on both sides.
struct Buffers {
    unsigned frames = 0;
    int channels = 0;
    std::vector<float> in, out, inCopy;

    void layout(unsigned f, int c) {
        frames = f;
        channels = c;
        size_t n = 2 * kGuard + static_cast<size_t>(f) * c;
        in.assign(n, fromBits(kInputGuard));
        out.assign(n, fromBits(kUnwritten));
        inCopy.reserve(n);
    }
    size_t samples() const { return static_cast<size_t>(frames) * channels; }
    float *input() { return in.data() + kGuard; }
    float *output() { return out.data() + kGuard; }
    const float *output() const { return out.data() + kGuard; }
    const float *input() const { return in.data() + kGuard; }
    float &at(unsigned f, int k) { return input()[static_cast<size_t>(f) * channels + k]; }
};

// Noise of amplitude amp; with specials, channels the mask leaves out also
// carry the values of kSpecials.
void fillInput(Buffers &b, Rng &rng, unsigned short mask, float amp, bool specials);

// What inspect holds a block to.
struct Expect {
    bool written = true;    // every output sample is written
    bool guards = true;     // nothing outside the block; input unchanged
    bool masked = true;     // channels not selected equal the input bit for bit
    bool finite = true;     // selected channels finite
    bool subnormal = false; // selected channels never subnormal
    float bound = kBound;   // > 0: |y| of selected channels at most this
};
Expect guardsOnly();

// Where a fault was seen, made only when a message needs it.
using Context = std::function<std::string()>;
std::string where(unsigned frames, int channels, unsigned short mask, int rate);

// One failure per kind of fault; false when any was found.
bool inspect(CheckEnv &env, const Buffers &b, unsigned short mask, const Expect &e, const Context &ctx);
// One block through the unit, with the buffers marked first and inspected after.
bool processChecked(CheckEnv &env, Unit &u, Buffers &b, unsigned short mask, const Expect &e, const Context &ctx);
// A unit at rate, or null with the failure reported.
std::unique_ptr<Unit> makeUnit(CheckEnv &env, int rate, unsigned short mask = 0xFFFF);

// Parameter values: ranges spanning two decades or more are drawn on a log scale.
bool usableRange(const YULM_DSP_PARAMETERDESC &d);
bool logScale(const YULM_DSP_PARAMETERDESC &d);
float randomValue(const YULM_DSP_PARAMETERDESC &d, Rng &rng);
std::vector<float> gridValues(const YULM_DSP_PARAMETERDESC &d, int n);
std::vector<float> defaults(const Plugin &p);
std::vector<float> randomSet(const Plugin &p, Rng &rng);
void applySet(Unit &u, const std::vector<float> &v);
// "Cutoff freq 5000, Resonance 1" for messages.
std::string describe(const Plugin &p, const std::vector<float> &v);

}  // namespace checks
}  // namespace yulmtool

#endif
