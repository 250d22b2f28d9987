// Checks of a unit's life: many units made, used and destroyed leave nothing
// behind; one unit stays correct through many calls; reset makes a used unit
// a new one; two units do not share state.
#include "yulm_check_harness.h"

#include <cmath>
#include <cstring>

#include "yulm_check_support.h"
#include "yulm_watch.h"

namespace yulmtool {

using namespace checks;

namespace {

// Works in two phases. The first makes and destroys units in random order with up to 8 alive, and
// balances allocations against releases. The second keeps one unit and mixes random calls on it.
// Output samples are not examined in either phase.
void checkLifecycle(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    const int n = p.parameterCount();
    std::vector<float> want = defaults(p);
    std::vector<std::unique_ptr<Unit>> live;
    // Room for all 8 units is taken before the watch starts, so push_back does not grow the
    // vector, and add allocations of its own, while they are being counted.
    live.reserve(8);
    Buffers b;
    b.layout(64, 2);
    fillInput(b, env.rng, 0xFFFF, 1.0f, false);
    std::vector<float> scratch(n);
    yulmhost::Host &host = yulmhost::Host::instance();
    // Problems in the watched loop are counted and reported after it, because building a message
    // there could itself allocate and upset the balance.
    long made = 0, failedCreates = 0, wrongDefaults = 0;
    YULM_STATUS lastStatus = STATUS_OK;
    // The host object is shared and its counters keep running, so the pool is judged by the
    // difference from these starting values.
    long poolAlloc0 = host.allocCalls.load(), poolFree0 = host.freeCalls.load();
    // Under the watch, this loop allocates only what the host needs per unit,
    // so every allocation must be matched by a release once all are gone.
    yulmwatch::start();
    for (int i = 0; i < env.plan.lifecycleUnits; ++i) {
        // Creates when nothing is alive, destroys when 8 are, and otherwise creates about two
        // times in three, so the number of live units tends to rise toward the limit.
        if (live.size() < 8 && (live.empty() || env.rng.below(3) != 0)) {
            int rate = env.plan.rates[env.rng.below(static_cast<uint32_t>(env.plan.rates.size()))];
            YULM_STATUS st = STATUS_OK;
            auto u = Unit::create(*env.plugin, rate, &st);
            if (!u) {
                ++failedCreates;
                lastStatus = st;
                continue;
            }
            ++made;
            for (int k = 0; k < n; ++k)
                if (!sameBits(u->parameter(k), want[k])) ++wrongDefaults;
            for (int k = 0; k < n; ++k) u->setParameter(k, randomValue(*p.parameterDesc(k), env.rng));
            u->process(b.input(), b.output(), 64, 2);
            u->reset();
            live.push_back(std::move(u));
        } else {
            size_t k = env.rng.below(static_cast<uint32_t>(live.size()));
            // Moving the chosen unit to the end lets pop_back destroy it without shifting the
            // others. The random choice means units do not die in the order they were made.
            std::swap(live[k], live.back());
            live.pop_back();
        }
    }
    // The remaining units must go before the watch stops, or their releases would be missed and
    // reported as leaks.
    live.clear();
    const yulmwatch::Counts watched = yulmwatch::stop();
    long allocs = watched.allocs, frees = watched.frees;
    if (failedCreates)
        env.fail(std::to_string(failedCreates) + " of " + std::to_string(made + failedCreates) + " creates failed, the last with " +
                 yulmhost::statusName(lastStatus));
    if (wrongDefaults) env.fail(std::to_string(wrongDefaults) + " parameter reads after create did not give the default");
    if (!yulmwatch::seesEveryAllocation())
        env.note("allocations and releases not balanced here: this build's allocation counts are incomplete");
    else if (!yulmwatch::allocFunctions(nullptr).empty() && allocs != frees)
        env.fail(std::to_string(allocs - frees) + " allocations were not released after " + std::to_string(made) +
                 " units were made, used and destroyed");
    // The pool has its own counters, so this comparison is made even when the watch cannot see
    // every allocation. A negative number in the message means more releases than allocations.
    long poolAllocs = host.allocCalls.load() - poolAlloc0, poolFrees = host.freeCalls.load() - poolFree0;
    if (poolAllocs != poolFrees)
        env.fail(std::to_string(poolAllocs - poolFrees) + " blocks of the host's pool were not released after " +
                 std::to_string(made) + " units");

    // One unit through many sets, reads, resets and blocks.
    auto u = makeUnit(env, 48000);
    if (!u) return;
    std::vector<float> now = want;
    for (int i = 0; i < env.plan.repeatCalls && !env.enough(); ++i) {
        switch (env.rng.below(4)) {
        case 0:
            // With an empty table there is no index to draw, so this turn does nothing.
            if (n) {
                int k = static_cast<int>(env.rng.below(n));
                now[k] = randomValue(*p.parameterDesc(k), env.rng);
                u->setParameter(k, now[k]);
            }
            break;
        case 1:
            for (int k = 0; k < n; ++k)
                if (!sameBits(u->parameter(k), now[k]))
                    env.fail("after " + std::to_string(i) + " calls \"" + p.parameterName(k) + "\" reads " +
                             numf(u->parameter(k)) + ", last set to " + numf(now[k]));
            break;
        case 2:
            // The expected values stay as they are: a reset must keep the parameters, and a later
            // read turn compares them with the last values set.
            if (u->reset() != STATUS_OK) env.fail("reset did not return STATUS_OK");
            break;
        default:
            u->process(b.input(), b.output(), 64, 2);
            break;
        }
    }
}

// Equal up to float rounding (two units may sum in another order); NaN matches NaN.
bool nearlyEqual(float a, float b) {
    // The tolerance scales with a, so callers pass the reference sample first. For a = 0.5 it is
    // about 5e-7; near zero the fixed 1e-9 takes over, where a purely relative bound would shrink
    // to nothing.
    return std::fabs(a - b) <= 1e-9f + 1e-6f * std::fabs(a) || (std::isnan(a) && std::isnan(b));
}

// Runs the same blocks through two units and compares; false on the first difference.
bool sameOutput(CheckEnv &env, Unit &a, Unit &b, int blocks, const std::string &what) {
    Buffers ba, bb;
    for (int i = 0; i < blocks; ++i) {
        // Lengths run from 64 to 1023 frames. Both units get the same length and input for each
        // block, and their state carries over from one block to the next.
        unsigned len = 64 + env.rng.below(960);
        ba.layout(len, 2);
        fillInput(ba, env.rng, 0xFFFF, 1.0f, false);
        bb.layout(len, 2);
        bb.in = ba.in;
        a.process(ba.input(), ba.output(), len, 2);
        b.process(bb.input(), bb.output(), len, 2);
        for (size_t k = 0; k < ba.samples(); ++k)
            if (!nearlyEqual(ba.output()[k], bb.output()[k])) {
                // Samples are interleaved in two channels, so index 131 is frame 65, channel 1.
                env.fail(what + ": block " + std::to_string(i) + ", frame " + std::to_string(k / 2) + ", channel " +
                         std::to_string(k % 2) + " gives " + num(bb.output()[k]) + " where a new unit gives " +
                         num(ba.output()[k]));
                return false;
            }
    }
    return true;
}

// Compares a new unit with one that has run 8 blocks under changing random settings. The first
// trial uses the defaults, the other three random sets.
void checkReset(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    for (int trial = 0; trial < 4 && !env.enough(); ++trial) {
        std::vector<float> v = trial == 0 ? defaults(p) : randomSet(p, env.rng);
        auto fresh = makeUnit(env, 48000);
        auto used = makeUnit(env, 48000);
        if (!fresh || !used) return;
        applySet(*fresh, v);
        Buffers b;
        b.layout(512, 2);
        for (int i = 0; i < 8; ++i) {
            applySet(*used, randomSet(p, env.rng));
            fillInput(b, env.rng, 0xFFFF, 1.0f, false);
            used->process(b.input(), b.output(), 512, 2);
        }
        // The final settings go in before the reset, so that the reset acts on a unit that already
        // has them. The new unit gets the same settings but no reset, so both paths must lead to
        // the same starting state.
        applySet(*used, v);
        if (used->reset() != STATUS_OK) env.fail("reset did not return STATUS_OK");
        for (int k = 0; k < p.parameterCount(); ++k)
            if (!sameBits(used->parameter(k), v[k]))
                env.fail("after reset \"" + p.parameterName(k) + "\" reads " + numf(used->parameter(k)) + ", set to " + numf(v[k]));
        sameOutput(env, *fresh, *used, 4, "after use and reset, with " + describe(p, v));
    }
}

// Runs two pairs of units, each pair with equal rate and settings: r1 and r2 give the reference,
// u1 and u2 take turns. The pairs differ in rate, settings and channel count, so that state
// leaking from one to the other is likely to alter the output.
void checkIndependent(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    std::vector<float> v1 = randomSet(p, env.rng), v2 = randomSet(p, env.rng);
    auto u1 = makeUnit(env, 48000), u2 = makeUnit(env, 44100), r1 = makeUnit(env, 48000), r2 = makeUnit(env, 44100);
    if (!u1 || !u2 || !r1 || !r2) return;
    applySet(*u1, v1);
    applySet(*r1, v1);
    applySet(*u2, v2);
    applySet(*r2, v2);
    const int blocks = 16;
    std::vector<Buffers> in1(blocks), in2(blocks), ref1(blocks), ref2(blocks);
    // All input is prepared before any unit runs, and each reference buffer is assigned from its
    // counterpart, so both runs see the same blocks. Lengths are 64 to 763 frames, drawn
    // separately for each pair.
    for (int i = 0; i < blocks; ++i) {
        in1[i].layout(64 + env.rng.below(700), 2);
        fillInput(in1[i], env.rng, 0xFFFF, 1.0f, false);
        in2[i].layout(64 + env.rng.below(700), 1);
        fillInput(in2[i], env.rng, 0xFFFF, 1.0f, false);
        ref1[i] = in1[i];
        ref2[i] = in2[i];
    }
    // Alone first, then interleaved block by block.
    for (int i = 0; i < blocks; ++i) r1->process(ref1[i].input(), ref1[i].output(), ref1[i].frames, 2);
    // r2 starts only after r1 has finished all its blocks, so neither reference has a block of the
    // other between its own.
    for (int i = 0; i < blocks; ++i) r2->process(ref2[i].input(), ref2[i].output(), ref2[i].frames, 1);
    for (int i = 0; i < blocks; ++i) {
        u1->process(in1[i].input(), in1[i].output(), in1[i].frames, 2);
        u2->process(in2[i].input(), in2[i].output(), in2[i].frames, 1);
    }
    // Comparing waits until all blocks are done, and the first difference ends the check, since
    // later blocks would mostly repeat the same fault.
    for (int i = 0; i < blocks; ++i) {
        for (size_t k = 0; k < in1[i].samples(); ++k)
            if (!nearlyEqual(ref1[i].output()[k], in1[i].output()[k])) {
                env.fail("a unit processed between blocks of another gives " + num(in1[i].output()[k]) + " where alone it gives " +
                         num(ref1[i].output()[k]) + " (block " + std::to_string(i) + ", " + describe(p, v1) + ")");
                return;
            }
        for (size_t k = 0; k < in2[i].samples(); ++k)
            if (!nearlyEqual(ref2[i].output()[k], in2[i].output()[k])) {
                env.fail("a unit processed between blocks of another gives " + num(in2[i].output()[k]) + " where alone it gives " +
                         num(ref2[i].output()[k]) + " (block " + std::to_string(i) + ", " + describe(p, v2) + ")");
                return;
            }
    }
}

}  // namespace

// Each row ties a name and a description to its function. The description states what must hold,
// so it has to change along with the check.
const std::vector<CheckDef> &lifecycleChecks() {
    static const std::vector<CheckDef> rows = {
        {"lifecycle-repeat",
         "Units created, used and destroyed many times, and one unit set, read, reset and run many times, stay correct "
         "and leave no allocation behind.",
         true, checkLifecycle},
        {"reset-restores", "After use, reset with the same settings makes a unit behave as a new one.", true, checkReset},
        {"units-independent", "Two units processed in turn give the same output as each processed alone.", true,
         checkIndependent},
    };
    return rows;
}

}  // namespace yulmtool
