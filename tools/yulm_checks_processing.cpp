// Checks of block processing under every length, rate, channel count and
// mask, with marked buffers: every output sample written, nothing outside
// the block, channels left out of the mask copied bit for bit.
#include "yulm_check_harness.h"

#include <algorithm>
#include <cmath>

#include "yulm_check_support.h"

namespace yulmtool {

using namespace checks;

namespace {

// The unit is the caller's and is not reset between lengths, so state left by one block length
// carries into the next. The buffers are laid out again for each length.
void runLengths(CheckEnv &env, Unit &u, int channels, const std::vector<unsigned> &lengths) {
    Buffers b;
    for (unsigned len : lengths) {
        b.layout(len, channels);
        fillInput(b, env.rng, 0xFFFF, 1.0f, false);
        processChecked(env, u, b, 0xFFFF, Expect(), [&] { return where(len, channels, 0xFFFF, u.rate()); });
        if (env.enough()) return;
    }
}

void checkLengths(CheckEnv &env) {
    const int counts[] = {1, 2, 3};
    for (int channels : counts) {
        auto u = makeUnit(env, 48000);
        if (!u) return;
        runLengths(env, *u, channels, env.plan.lengths);
        // Lengths that change from call to call, short ones often.
        std::vector<unsigned> varying;
        // About a quarter of the calls take 0 to 7 frames and the others up to 2048, so empty
        // blocks also fall between ordinary ones.
        for (int i = 0; i < env.plan.varyingCalls; ++i)
            varying.push_back(env.rng.below(4) == 0 ? env.rng.below(8) : env.rng.below(2049));
        // The same unit continues here after the fixed lengths; a new one would lose the history
        // this part adds to.
        runLengths(env, *u, channels, varying);
        if (env.enough()) return;
    }
}

// Every rate runs twice, first with the defaults and then with one random set, each on a new unit
// created for that rate.
void checkRates(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int rate : env.plan.rates) {
        for (int set = 0; set < 2; ++set) {
            auto u = makeUnit(env, rate);
            if (!u) return;
            std::vector<float> v = set ? randomSet(p, env.rng) : defaults(p);
            applySet(*u, v);
            Buffers b;
            b.layout(512, 2);
            // The noise time is converted at the current rate, so high rates run more blocks. One
            // second at 44100 Hz is 86.1 blocks and runs as 86; very short times still run one.
            long blocks = std::max<long>(1, std::lround(env.plan.noiseSeconds * rate / 512));
            for (long i = 0; i < blocks; ++i) {
                fillInput(b, env.rng, 0xFFFF, 1.0f, false);
                if (!processChecked(env, *u, b, 0xFFFF, Expect(),
                                    [&] { return where(512, 2, 0xFFFF, rate) + ", " + describe(p, v); }))
                    break;
            }
            if (env.enough()) return;
        }
    }
}

void checkChannels(CheckEnv &env) {
    for (int channels = 1; channels <= env.plan.maxChannels; ++channels) {
        auto u = makeUnit(env, 48000);
        if (!u) return;
        Buffers b;
        // 257 is odd and one above a power of two, so a loop that works in groups of 4 or 8 frames
        // has one frame left over. Above 16 channels the 16-bit mask has no bit for the later
        // ones.
        b.layout(257, channels);
        for (int block = 0; block < 3; ++block) {
            fillInput(b, env.rng, 0xFFFF, 1.0f, true);
            if (!processChecked(env, *u, b, 0xFFFF, Expect(), [&] { return where(257, channels, 0xFFFF, 48000); }))
                break;
        }
        if (env.enough()) return;
    }
}

// One unit serves all the masks, so the channel count, length and mask change between calls
// without a fresh start.
void checkMasks(CheckEnv &env) {
    auto u = makeUnit(env, 48000);
    if (!u) return;
    const unsigned short fixed[] = {0x0000, 0xFFFF, 0x0001, 0x8000, 0x5555, 0xAAAA, 0x00FF, 0xFF00};
    Buffers b;
    // The 8 here and in the test below is the size of fixed; adding or removing a pattern means
    // changing both.
    int total = env.plan.randomMasks + 8;
    for (int i = 0; i < total && !env.enough(); ++i) {
        // The cast keeps the low 16 bits of the random word.
        unsigned short mask = i < 8 ? fixed[i] : static_cast<unsigned short>(env.rng.next());
        // The count is drawn independently of the mask, so a mask may select nothing that exists:
        // 0x8000 with 2 channels leaves both out.
        int channels = 1 + static_cast<int>(env.rng.below(env.plan.maxChannels));
        unsigned frames = 1 + env.rng.below(600);
        b.layout(frames, channels);
        fillInput(b, env.rng, mask, 1.0f, true);
        processChecked(env, *u, b, mask, Expect(), [&] { return where(frames, channels, mask, 48000); });
    }
}

// Six channel counts, four lengths and three masks make 72 blocks, with a new unit per channel
// count. Count 17 goes one past the mask's 16 bits, and mask 0x0000 covers the case where no
// channel is selected.
void checkGuards(CheckEnv &env) {
    const int counts[] = {1, 2, 3, 6, 8, 17};
    const unsigned lengths[] = {1, 7, 64, 1000};
    const unsigned short masks[] = {0xFFFF, 0x0001, 0x0000};
    Buffers b;
    for (int channels : counts) {
        auto u = makeUnit(env, 48000);
        if (!u) return;
        for (unsigned len : lengths)
            for (unsigned short mask : masks) {
                // The buffers are laid out anew for each block so that their end matches this
                // exact length and count; keeping a larger layout would move the guarded edge
                // away.
                b.layout(len, channels);
                fillInput(b, env.rng, mask, 1.0f, true);
                processChecked(env, *u, b, mask, guardsOnly(), [&] { return where(len, channels, mask, 48000); });
                if (env.enough()) return;
            }
    }
}

}  // namespace

// The descriptions repeat figures that the checks take from env.plan, such as the rates and the
// largest channel count, so a change to the plan needs a change of the text here.
const std::vector<CheckDef> &processingChecks() {
    static const std::vector<CheckDef> rows = {
        {"process-lengths",
         "Lengths 0, 1, odd and large, and lengths varying from call to call, write every output sample and nothing else.",
         true, checkLengths},
        {"process-rates",
         "Every rate of the level (8000 to 192000 Hz with 44056 from level 3, up to 384000 from level 8) gives "
         "finite, bounded output for noise.",
         true, checkRates},
        {"process-channels",
         "Channel counts 1 to 24 (32 from level 8) with the full mask: all written, positions 16 and up copied.", true,
         checkChannels},
        {"process-masks", "Random masks: channels the mask leaves out equal the input bit for bit (NaN payloads, -0.0).",
         true, checkMasks},
        {"buffer-guards", "Nothing is written before or after the output block, and the input buffer is left unchanged.",
         true, checkGuards},
    };
    return rows;
}

}  // namespace yulmtool
