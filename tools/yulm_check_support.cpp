// What the checks share: marked buffers and their inspection after a block,
// units made with the failure reported, and parameter sets (defaults, random,
// grids over a descriptor's range).
#include "yulm_check_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace yulmtool {
namespace checks {

// Draws run frame by frame, channel by channel, and their order decides which input a seed gives.
// Channels 16 and up count as unselected whatever the mask is, so with specials about a third of
// their samples come from kSpecials. The guards keep what layout wrote.
void fillInput(Buffers &b, Rng &rng, unsigned short mask, float amp, bool specials) {
    for (unsigned f = 0; f < b.frames; ++f)
        for (int k = 0; k < b.channels; ++k) {
            if (!selected(mask, k) && specials && rng.below(3) == 0)
                b.at(f, k) = fromBits(kSpecials[rng.below(8)]);
            else
                b.at(f, k) = amp * rng.noise();
        }
}

// Leaves the guard and input comparison as the sole test: subnormal is off by default, and a bound
// of 0 disables the level test. Whatever the plug-in puts inside the block is then accepted.
Expect guardsOnly() {
    Expect e;
    e.written = e.masked = e.finite = false;
    e.bound = 0;
    return e;
}

std::string where(unsigned frames, int channels, unsigned short mask, int rate) {
    return "length " + std::to_string(frames) + ", " + std::to_string(channels) + " channel" +
           (channels == 1 ? "" : "s") + ", mask " + hex(mask, 4) + ", rate " + std::to_string(rate);
}

// Compares the guards and the input first, then walks the block once and gives a sample to the
// first class it falls in: unwritten, unselected, non-finite. The output must have been marked and
// inCopy taken before processing, as processChecked does, or old data would be counted as faults.
bool inspect(CheckEnv &env, const Buffers &b, unsigned short mask, const Expect &e, const Context &ctx) {
    bool ok = true;
    const size_t n = b.samples();
    if (e.guards) {
        size_t before = 0, after = 0, farAfter = 0, farBefore = 0;
        for (size_t i = 0; i < kGuard; ++i)
            if (bits(b.out[i]) != kUnwritten) {
                ++before;
                // The distance counts back from the start of the block: a write at out[60] is 64 -
                // 60 = 4 samples before it.
                farBefore = std::max(farBefore, kGuard - i);
            }
        for (size_t i = 0; i < kGuard; ++i)
            if (bits(b.out[kGuard + n + i]) != kUnwritten) {
                ++after;
                farAfter = i + 1;
            }
        if (after) {
            env.fail("wrote " + count(after, "sample") + " past the end of the output block (reaching " +
                     count(farAfter, "sample") + " beyond it) at " + ctx());
            ok = false;
        }
        if (before) {
            env.fail("wrote " + count(before, "sample") + " before the output block (reaching " +
                     count(farBefore, "sample") + " before it) at " + ctx());
            ok = false;
        }
        size_t changed = 0, first = 0;
        for (size_t i = 0; i < b.in.size(); ++i)
            if (bits(b.in[i]) != bits(b.inCopy[i])) {
                if (!changed) first = i;
                ++changed;
            }
        if (changed) {
            // Turns the index into a position within the block, negative in the front guard: index
            // 60 becomes -4, and n or more lies in the rear guard.
            long pos = static_cast<long>(first) - static_cast<long>(kGuard);
            env.fail("changed the input buffer (" + count(changed, "sample") + ", the first at sample " +
                     std::to_string(pos) + (pos < 0 || pos >= static_cast<long>(n) ? ", outside the block" : "") +
                     ") at " + ctx());
            ok = false;
        }
    }
    size_t unwritten = 0, maskedBad = 0, nonFinite = 0, over = 0, subnormal = 0;
    size_t firstUnwritten = 0, firstMasked = 0, firstNonFinite = 0, firstOver = 0, firstSubnormal = 0;
    const float *out = b.output(), *in = b.input();
    for (size_t i = 0; i < n; ++i) {
        int k = static_cast<int>(i % b.channels);
        float y = out[i];
        if (e.written && bits(y) == kUnwritten) {
            if (!unwritten++) firstUnwritten = i;
            // The marker is itself a NaN, so going on would report the same sample again as
            // non-finite or as a difference from the input.
            continue;
        }
        if (!selected(mask, k)) {
            if (e.masked && bits(y) != bits(in[i]) && !maskedBad++) firstMasked = i;
            continue;
        }
        if (e.finite && !std::isfinite(y)) {
            if (!nonFinite++) firstNonFinite = i;
            continue;
        }
        if (e.bound > 0 && std::fabs(y) > e.bound && !over++) firstOver = i;
        if (e.subnormal && std::fpclassify(y) == FP_SUBNORMAL && !subnormal++) firstSubnormal = i;
    }
    auto at = [&](size_t i) {
        return "frame " + std::to_string(i / b.channels) + ", channel " + std::to_string(i % b.channels);
    };
    if (unwritten) {
        env.fail("left " + std::to_string(unwritten) + " of " + std::to_string(n) +
                 " output samples unwritten (the first at " + at(firstUnwritten) + ") at " + ctx());
        ok = false;
    }
    if (maskedBad) {
        env.fail("a channel the mask does not select differs from its input (" + count(maskedBad, "sample") +
                 "; " + at(firstMasked) + ": in " + hex(bits(in[firstMasked])) + ", out " +
                 hex(bits(out[firstMasked])) + ") at " + ctx());
        ok = false;
    }
    if (nonFinite) {
        env.fail("non-finite output for finite input (" + count(nonFinite, "sample") + "; the first " +
                 approx(out[firstNonFinite]) + " at " + at(firstNonFinite) + ") at " + ctx());
        ok = false;
    }
    if (over) {
        env.fail("output beyond " + num(e.bound) + " for input within [-1, 1] (" + count(over, "sample") +
                 "; the first " + approx(out[firstOver]) + " at " + at(firstOver) + ") at " + ctx());
        ok = false;
    }
    if (subnormal) {
        env.fail("subnormal output (" + count(subnormal, "sample") + "; the first " + approx(out[firstSubnormal]) +
                 " at " + at(firstSubnormal) + ") at " + ctx());
        ok = false;
    }
    return ok;
}

// One block through the unit, with the buffers marked first and inspected after.
bool processChecked(CheckEnv &env, Unit &u, Buffers &b, unsigned short mask, const Expect &e, const Context &ctx) {
    // A buffer used for several blocks still holds the last results, which would pass as written.
    // The fill covers the guards too.
    std::fill(b.out.begin(), b.out.end(), fromBits(kUnwritten));
    // Taken after the caller has filled the input, so inspect can tell a change made by the
    // plug-in from the fill itself.
    b.inCopy = b.in;
    u.setChannelMask(mask);
    u.process(b.input(), b.output(), b.frames, b.channels);
    return inspect(env, b, mask, e, ctx);
}

std::unique_ptr<Unit> makeUnit(CheckEnv &env, int rate, unsigned short mask) {
    YULM_STATUS st = STATUS_OK;
    auto u = Unit::create(*env.plugin, rate, &st, mask);
    if (!u) env.fail("create failed at rate " + std::to_string(rate) + ": " + yulmhost::statusName(st));
    return u;
}

bool usableRange(const YULM_DSP_PARAMETERDESC &d) {
    return std::isfinite(d.min) && std::isfinite(d.max) && d.min <= d.max;
}
// A range starting at 0 or below stays linear, because the ratio and the power need a positive
// min. 20 to 2000 is just wide enough: 2000 / 20 = 100.
bool logScale(const YULM_DSP_PARAMETERDESC &d) { return usableRange(d) && d.min > 0 && d.max / d.min >= 100; }

float randomValue(const YULM_DSP_PARAMETERDESC &d, Rng &rng) {
    if (!usableRange(d)) return d.defaultValue;
    double t = rng.uniform();
    // On the log scale equal steps of t multiply by equal factors: 20 to 20000 at t = 0.5 gives
    // about 632, where the linear form gives 10010.
    double v = logScale(d) ? d.min * std::pow(static_cast<double>(d.max) / d.min, t) : d.min + (d.max - d.min) * t;
    // Narrowing to float can round a draw just past an end of the range, so it is clamped back.
    return std::min(d.max, std::max(d.min, static_cast<float>(v)));
}

std::vector<float> gridValues(const YULM_DSP_PARAMETERDESC &d, int n) {
    std::vector<float> v;
    if (!usableRange(d)) return {d.defaultValue};
    for (int i = 0; i < n; ++i) {
        // Divides by n - 1, so n must be at least 2; the smallest grid in the plan has 8 points.
        double t = static_cast<double>(i) / (n - 1);
        double x = logScale(d) ? d.min * std::pow(static_cast<double>(d.max) / d.min, t) : d.min + (d.max - d.min) * t;
        // The last point is max itself, because the computed value may round to a neighbour and
        // leave the edge untested.
        v.push_back(i == n - 1 ? d.max : static_cast<float>(x));
    }
    return v;
}

std::vector<float> defaults(const Plugin &p) {
    std::vector<float> v;
    for (int i = 0; i < p.parameterCount(); ++i) v.push_back(p.parameterDesc(i)->defaultValue);
    return v;
}

std::vector<float> randomSet(const Plugin &p, Rng &rng) {
    std::vector<float> v;
    for (int i = 0; i < p.parameterCount(); ++i) v.push_back(randomValue(*p.parameterDesc(i), rng));
    return v;
}

// Entry i goes to parameter i, so v must be in table order, as defaults and randomSet build it.
// The status of the sets is not looked at here.
void applySet(Unit &u, const std::vector<float> &v) {
    for (size_t i = 0; i < v.size(); ++i) u.setParameter(static_cast<int>(i), v[i]);
}

std::string describe(const Plugin &p, const std::vector<float> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + p.parameterName(static_cast<int>(i)) + " " + numf(v[i]);
    return s.empty() ? "no parameters" : s;
}

}  // namespace checks
}  // namespace yulmtool
