// Checks of the audio path's real-time discipline: subnormal input costs no
// more than normal input, and read calls neither the allocator nor the
// host's pool nor any lock function (counted through the watch).
#include "yulm_check_harness.h"

#include <algorithm>
#include <cstdio>

#include "yulm_check_support.h"
#include "yulm_watch.h"

namespace yulmtool {

using namespace checks;

namespace {

// The same unit processes two buffers of equal layout that differ in the size of their samples,
// and the ratio of the fastest times decides. Both kinds therefore share the same code path,
// settings and memory sizes.
void checkDenormalSpeed(CheckEnv &env) {
    auto u = makeUnit(env, 48000);
    if (!u) return;
    const unsigned frames = 4096;
    Buffers normal, tiny;
    normal.layout(frames, 2);
    tiny.layout(frames, 2);
    fillInput(normal, env.rng, 0xFFFF, 1.0f, false);
    fillInput(tiny, env.rng, 0xFFFF, 1e-39f, false);
    // The start values are far above any plausible block time, so the first counted round replaces
    // them.
    double best[2] = {1e9, 1e9};
    // Interleaved rounds, the fastest of each kind: load on the machine
    // slows both alike and the minimum is what the code itself costs.
    for (int r = 0; r < env.plan.timingRounds + 2; ++r)
        for (int k = 0; k < 2; ++k) {
            Buffers &b = k ? tiny : normal;
            double t0 = now();
            // Four blocks per reading spread the cost of the clock calls over 16384 frames; the
            // division below returns to the time of one block.
            for (int rep = 0; rep < 4; ++rep) u->process(b.input(), b.output(), frames, 2);
            double t = (now() - t0) / 4;
            // The first two rounds warm up the caches and the unit and are not counted:
            // timingRounds = 5 runs 7 rounds and keeps 5.
            if (r >= 2) best[k] = std::min(best[k], t);
        }
    // The floor of one nanosecond prevents a division by zero on a clock too coarse to see the
    // block. 30 us against 20 us gives 1.5 and passes, 50 against 20 gives 2.5 and fails; exactly
    // 2.0 still passes.
    double ratio = best[1] / std::max(best[0], 1e-9);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "a block of %u stereo frames takes %.1f us with subnormal-range input, %.1f us with normal input "
                  "(%.2fx; fastest of %d rounds)",
                  frames, best[1] * 1e6, best[0] * 1e6, ratio, env.plan.timingRounds);
    if (ratio > 2.0) env.fail(buf);
    else env.note(buf);
}

// The audio path under the watch: every block layout, masks, lengths and
// parameter changes between blocks, with counts taken only inside read.
struct ReadCounts {
    // Totals over the whole run, not per block; blocks tells how many process calls they cover.
    long blocks = 0, allocs = 0, frees = 0, locks = 0, pool = 0;
};

// Both the allocation and the lock check run this same matrix and pick their own counts from the
// result. Six channel counts, four masks, four lengths and four parameter sets make 384 blocks
// when every unit is created.
ReadCounts watchedReads(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    ReadCounts c;
    const int counts[] = {1, 2, 6, 8, 3, 20};
    const unsigned short masks[] = {0xFFFF, 0x0001, 0x0005, 0x0000};
    const unsigned lengths[] = {0, 1, 64, 4096};
    Buffers b;
    // Laid out once for the largest case, 4096 frames of 20 channels; smaller cases use the front
    // part of the same memory. A larger entry in counts or lengths needs a larger layout here.
    b.layout(4096, 20);
    fillInput(b, env.rng, 0xFFFF, 1.0f, false);
    std::vector<std::vector<float>> sets = {defaults(p), randomSet(p, env.rng), randomSet(p, env.rng)};
    std::vector<float> lows;
    for (int i = 0; i < p.parameterCount(); ++i) lows.push_back(p.parameterDesc(i)->min);
    sets.push_back(lows);
    yulmhost::Host &host = yulmhost::Host::instance();
    for (int channels : counts) {
        auto u = makeUnit(env, 48000);
        // The counts so far are returned, and blocks then shows the shorter run.
        if (!u) return c;
        for (unsigned short mask : masks)
            for (unsigned len : lengths)
                for (const std::vector<float> &v : sets) {
                    // Parameters and mask are set before the watch starts, so what those calls
                    // allocate or lock is not charged to the processing.
                    applySet(*u, v);
                    u->setChannelMask(mask);
                    // The host's pool counter keeps running across calls, so the share of this
                    // block is the difference taken around it.
                    long pool0 = host.poolCalls();
                    yulmwatch::start();
                    u->process(b.input(), b.output(), len, channels);
                    // The watch stops before the totals are updated, which keeps this bookkeeping
                    // out of the counts.
                    const yulmwatch::Counts w = yulmwatch::stop();
                    c.pool += host.poolCalls() - pool0;
                    c.allocs += w.allocs;
                    c.frees += w.frees;
                    c.locks += w.locks;
                    ++c.blocks;
                }
    }
    return c;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
}

// Either source is enough to run: without a watchable C allocator the pool is still counted, and
// the other way round. The check is skipped when both are absent, since zero counts would then
// prove nothing.
void checkNoAllocation(CheckEnv &env) {
    std::vector<std::string> missed;
    std::vector<std::string> watched = yulmwatch::allocFunctions(&missed);
    bool pool = yulmhost::Host::instance().hasPool();
    if (watched.empty() && !pool) {
        env.skip("neither the C allocator nor a host pool can be watched in this process");
        return;
    }
    ReadCounts c = watchedReads(env);
    // Allocations and frees share one message while the pool has its own, so a run can report two
    // failures.
    if (c.allocs || c.frees)
        env.fail("read called the C allocator " + std::to_string(c.allocs) + " times and free " + std::to_string(c.frees) +
                 " times over " + std::to_string(c.blocks) + " blocks");
    if (c.pool) env.fail("read called the host's pool " + std::to_string(c.pool) + " times over " + std::to_string(c.blocks) + " blocks");
    // Written after a failure as well, because a zero count says something just about the
    // functions listed as watched.
    env.note("watched: " + joined(watched) + (pool ? ", the host's pool callbacks" : "") +
             (missed.empty() ? "" : "; not reachable: " + joined(missed)));
}

// No pool count can stand in for locks here, so an empty list of watched functions is enough to
// skip the check.
void checkNoLock(CheckEnv &env) {
    std::vector<std::string> missed;
    std::vector<std::string> watched = yulmwatch::lockFunctions(&missed);
    if (watched.empty()) {
        env.skip("no lock function can be watched in this process");
        return;
    }
    ReadCounts c = watchedReads(env);
    if (c.locks) env.fail("read took " + std::to_string(c.locks) + " locks over " + std::to_string(c.blocks) + " blocks");
    env.note("watched: " + joined(watched) + (missed.empty() ? "" : "; not reachable: " + joined(missed)));
}

}  // namespace

const std::vector<CheckDef> &realtimeChecks() {
    static const std::vector<CheckDef> rows = {
        {"denormal-speed", "A block of subnormal-range input takes at most twice as long as one of normal input.", true,
         checkDenormalSpeed},
        {"no-allocation-in-read", "read makes no call to the C allocator or to the host's pool callbacks.", true,
         checkNoAllocation},
        {"no-lock-in-read", "read takes no mutex, read-write lock or semaphore.", true, checkNoLock},
    };
    return rows;
}

}  // namespace yulmtool
