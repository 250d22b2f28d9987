// Checks of the output's numeric health: finite and bounded for noise at the
// defaults, at the parameter space's corners and under automation (also from
// a second thread), dying away after the input, and never subnormal.
#include "yulm_check_harness.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "yulm_check_support.h"

namespace yulmtool {

using namespace checks;

namespace {

// For each channel count, set 0 runs the defaults and the later sets run random settings, so
// randomCombos = 3 gives 4 units per count and 12 in total. A new unit per setting keeps the
// filter state of one setting out of the next.
void checkFinite(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    Expect e;
    e.guards = e.masked = false;
    e.bound = 0;
    const int counts[] = {1, 2, 8};
    for (int channels : counts)
        for (int set = 0; set <= env.plan.randomCombos; ++set) {
            auto u = makeUnit(env, 48000);
            if (!u) return;
            std::vector<float> v = set ? randomSet(p, env.rng) : defaults(p);
            applySet(*u, v);
            Buffers b;
            b.layout(512, channels);
            for (int block = 0; block < 20; ++block) {
                fillInput(b, env.rng, 0xFFFF, 1.0f, false);
                // A false return ends the blocks of this unit alone; the next setting still runs
                // unless env.enough() stops the check.
                if (!processChecked(env, *u, b, 0xFFFF, e,
                                    [&] { return where(512, channels, 0xFFFF, 48000) + ", " + describe(p, v); }))
                    break;
            }
            if (env.enough()) return;
        }
}

// Corners, edges and random points of the parameter space.
std::vector<std::vector<float>> parameterPoints(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    int n = p.parameterCount();
    std::vector<std::vector<float>> points;
    std::vector<float> base = defaults(p);
    // A plug-in without parameters still yields one point, so checkExtremes runs its noise and
    // silence once per rate even when randomCombos is 0.
    if (n == 0) return {base};
    // The full product grows as 3^n, so it is limited to four parameters, where it gives 81
    // points. The grid below adds n * 2^(n-1) points per grid value, 32 for n = 4. Beyond four
    // parameters the list falls back to 1 + 2n points.
    if (n <= 4) {
        // Every parameter at min, default or max.
        int total = 1;
        for (int i = 0; i < n; ++i) total *= 3;
        for (int c = 0; c < total; ++c) {
            std::vector<float> v(n);
            // The base-3 digits of c pick the level of each parameter: 0 is min, 1 default, 2 max.
            // With n = 3 and c = 5 the digits come out as 2, 1, 0, which means max, default, min.
            int k = c;
            for (int i = 0; i < n; ++i, k /= 3) {
                const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
                v[i] = k % 3 == 0 ? d.min : k % 3 == 1 ? d.defaultValue : d.max;
            }
            points.push_back(v);
        }
        // One parameter along a grid, the others at min or max.
        for (int i = 0; i < n; ++i)
            for (float g : gridValues(*p.parameterDesc(i), env.plan.gridPoints))
                for (int c = 0; c < (1 << (n - 1)); ++c) {
                    std::vector<float> v(n);
                    // The bits of c cover the n - 1 parameters other than i, so bit must not
                    // advance on the gridded one. With n = 3, i = 1 and c = 2, parameter 0 reads
                    // bit 0 and gets min, parameter 1 gets g, and parameter 2 reads bit 1 and gets
                    // max.
                    for (int j = 0, bit = 0; j < n; ++j) {
                        if (j == i) {
                            v[j] = g;
                            continue;
                        }
                        const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(j);
                        v[j] = (c >> bit++) & 1 ? d.max : d.min;
                    }
                    // Duplicates are kept: a grid value equal to min or max repeats a point of the
                    // product above.
                    points.push_back(v);
                }
    } else {
        // One parameter at a time leaves the defaults, so interactions between two extremes are
        // reached here just by the random sets the caller adds. Five parameters give 11 points.
        points.push_back(base);
        for (int i = 0; i < n; ++i) {
            std::vector<float> lo = base, hi = base;
            lo[i] = p.parameterDesc(i)->min;
            hi[i] = p.parameterDesc(i)->max;
            points.push_back(lo);
            points.push_back(hi);
        }
    }
    return points;
}

// Each point gets its own unit, a stretch of noise that sets the reference peak, then silence in
// which the output must fall far below that peak. A unit that already failed on noise skips the
// silence.
void checkExtremes(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    std::vector<std::vector<float>> points = parameterPoints(env);
    std::vector<float> in(1024), out(1024);
    for (int rate : env.plan.rates) {
        // The fixed points are copied for each rate so that the random ones drawn for one rate do
        // not pile up in the list for the next.
        std::vector<std::vector<float>> here = points;
        for (int r = 0; r < env.plan.randomCombos; ++r) here.push_back(randomSet(p, env.rng));
        for (const std::vector<float> &v : here) {
            auto u = makeUnit(env, rate, 0x0001);
            if (!u) return;
            applySet(*u, v);
            auto ctx = [&] { return "rate " + std::to_string(rate) + ", " + describe(p, v); };
            // Seconds become whole blocks of 1024 frames, at least one. Half a second at 48000 Hz
            // is 23.4 blocks and runs as 23.
            long noiseBlocks = std::max<long>(1, std::lround(env.plan.noiseSeconds * rate / 1024));
            float peak = 0;
            bool bad = false;
            for (long i = 0; i < noiseBlocks && !bad; ++i) {
                for (float &x : in) x = env.rng.noise();
                u->process(in.data(), out.data(), 1024, 1);
                for (float y : out) {
                    // This test has to come before the bound: a NaN compares false with kBound and
                    // would pass the second test unnoticed.
                    if (!std::isfinite(y)) {
                        env.fail("non-finite output (" + approx(y) + ") for noise within [-1, 1] at " + ctx());
                        bad = true;
                        break;
                    }
                    if (std::fabs(y) > kBound) {
                        env.fail("output " + approx(y) + " beyond " + num(kBound) + " for noise within [-1, 1] at " + ctx());
                        bad = true;
                        break;
                    }
                    peak = std::max(peak, std::fabs(y));
                }
            }
            if (bad) {
                if (env.enough()) return;
                continue;
            }
            // After the input stops, a stable unit dies away.
            std::fill(in.begin(), in.end(), 0.0f);
            // Integer division drops the partial block: at 48000 Hz this is 2812 blocks, just
            // under 60 seconds.
            long silenceBlocks = 60L * rate / 1024;
            float last = 0;
            // A unit that stayed at exactly zero during the noise has nothing to decay, so the
            // silence loop is skipped and no failure is raised.
            bool died = peak == 0;
            for (long i = 0; i < silenceBlocks && !died; ++i) {
                u->process(in.data(), out.data(), 1024, 1);
                // Reset per block, so last is the peak of the current block and not of the whole
                // silence.
                last = 0;
                // std::max(last, NaN) would return last and hide the NaN, so non-finite samples
                // are turned into infinity. The break below then leaves died false and the failure
                // is reported.
                for (float y : out) last = std::max(last, std::isfinite(y) ? std::fabs(y) : INFINITY);
                if (!std::isfinite(last)) break;
                // The limit is relative, 80 dB below the noise peak: a peak of 0.5 must fall to
                // 0.00005 across one whole block.
                died = last <= 1e-4f * peak;
            }
            if (!died) {
                env.fail("the output does not die away after the input stops: still " + approx(last) +
                         " after up to 60 s of silence (noise peak " + approx(peak) + ") at " + ctx());
                if (env.enough()) return;
            }
        }
    }
}

// A single unit lives through the whole run, so its internal state meets every parameter jump
// instead of starting fresh.
void checkAutomation(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    long frames = std::lround(env.plan.automationSeconds * 48000);
    Buffers b;
    std::vector<float> v = defaults(p);
    Expect e;
    e.bound = kJumpBound;
    float peak = 0;
    for (long done = 0; done < frames && !env.enough();) {
        // The added 1 keeps len above zero; a zero length would leave done unchanged and the loop
        // could spin.
        unsigned len = 1 + env.rng.below(64);
        for (int i = 0; i < p.parameterCount(); ++i) {
            const YULM_DSP_PARAMETERDESC &d = *p.parameterDesc(i);
            uint32_t r = env.rng.below(10);
            // About one draw in ten goes to min and one in ten to max, so full-range jumps between
            // neighbouring blocks are common.
            v[i] = r == 0 ? d.min : r == 1 ? d.max : randomValue(d, env.rng);
            u->setParameter(i, v[i]);
        }
        b.layout(len, 2);
        fillInput(b, env.rng, 0xFFFF, 1.0f, false);
        // The result is ignored on purpose of the loop condition: after a failed block the run
        // goes on until env.enough() or the frame count ends it.
        processChecked(env, *u, b, 0xFFFF, e,
                       [&] { return where(len, 2, 0xFFFF, 48000) + ", after setting " + describe(p, v); });
        // Infinities are left out because a single one would swallow the peak reported in the
        // closing note.
        for (size_t k = 0; k < b.samples(); ++k)
            if (std::isfinite(b.output()[k])) peak = std::max(peak, std::fabs(b.output()[k]));
        done += len;
    }
    env.note("the largest output with parameters jumping was " + approx(peak) + " for input within [-1, 1]");
}

// One thread processes while another sets parameters on the same unit; this thread watches their
// counters against a deadline. The failure flag and the peak are read after both joins, when no
// writer is left.
void checkConcurrent(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    auto u = makeUnit(env, 48000);
    if (!u) return;
    const int n = p.parameterCount();
    // Eight parameter sets per block keep the second thread busy during the processing. Without
    // parameters the sets are still counted, so the wait below can finish.
    const long blocks = env.plan.concurrentBlocks, sets = blocks * 8;
    std::atomic<bool> go{false}, bad{false};
    std::atomic<float> peak{0.0f};
    std::atomic<long> blocksDone{0}, setsDone{0};
    auto buffers = std::make_shared<Buffers>();
    buffers->layout(256, 2);
    // Both seeds are drawn here, before the threads exist, and each thread builds its own Rng;
    // env.rng is not touched from two threads.
    uint32_t s1 = env.rng.next(), s2 = env.rng.next();
    Unit *unit = u.get();
    std::thread audio([&, buffers, unit, s1] {
        Rng rng(s1);
        while (!go.load()) std::this_thread::yield();
        for (long i = 0; i < blocks; ++i) {
            fillInput(*buffers, rng, 0xFFFF, 1.0f, false);
            unit->process(buffers->input(), buffers->output(), 256, 2);
            for (size_t k = 0; k < buffers->samples(); ++k) {
                float y = buffers->output()[k];
                // A bad sample sets a flag and processing continues, so bad output is not mistaken
                // for a stall. This thread is the sole writer of peak, which is why a separate
                // load and store lose no update.
                if (!std::isfinite(y) || std::fabs(y) > kJumpBound) bad = true;
                else if (std::fabs(y) > peak.load(std::memory_order_relaxed)) peak.store(std::fabs(y), std::memory_order_relaxed);
            }
            blocksDone.fetch_add(1);
        }
    });
    std::thread params([&, unit, s2] {
        Rng rng(s2);
        while (!go.load()) std::this_thread::yield();
        for (long i = 0; i < sets; ++i) {
            if (n) {
                // Parameters are set in turn: with n = 3 the indices run 0, 1, 2, 0 and so on.
                int k = static_cast<int>(i % n);
                unit->setParameter(k, randomValue(*p.parameterDesc(k), rng));
            }
            setsDone.fetch_add(1);
            if ((i & 63) == 0) std::this_thread::yield();
        }
    });
    // Both threads spin on go until now, so neither gets through its work while the other is still
    // being created.
    go = true;
    // Bounded waits: a stall is a result, and the message says which side.
    double deadline = now() + 10.0 + env.level * 2.0;
    while (now() < deadline && (blocksDone.load() < blocks || setsDone.load() < sets)) usleep(2000);
    // The counters are read once, so the decision and the numbers in the messages agree even if a
    // thread moves on meanwhile.
    long b = blocksDone.load(), s = setsDone.load();
    if (b < blocks || s < sets) {
        if (b < blocks)
            env.fail("the processing thread stalled after " + std::to_string(b) + " of " + std::to_string(blocks) +
                     " blocks while another thread set parameters" + (s < sets ? "" : " (that thread finished)"));
        if (s < sets)
            env.fail("the parameter thread stalled after " + std::to_string(s) + " of " + std::to_string(sets) +
                     " sets while another thread processed" + (b < blocks ? "" : " (that thread finished)"));
        // The report must be finished first, because _exit runs no destructors and flushes no
        // stdio buffers. Returning instead would destroy joinable std::thread objects, which calls
        // std::terminate.
        env.finish();
        _exit(1);  // the stuck threads cannot be joined; the runner has the report
    }
    audio.join();
    params.join();
    if (bad)
        env.fail("non-finite output, or output beyond " + num(kJumpBound) +
                 ", while another thread set parameters within their ranges");
    env.note("the largest output was " + approx(peak.load()) + " for input within [-1, 1]");
}

// Each unit goes through noise, silence and tiny input in that order: the noise fills its state,
// the silence lets that state decay through the small values, and the tiny input then reaches a
// unit that has been silent.
void checkDenormalOutput(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    // The list holds the defaults, min and max of each parameter in turn, and two random sets: 2n
    // + 3 in all, or 9 for three parameters.
    std::vector<std::vector<float>> sets = {defaults(p)};
    for (int i = 0; i < p.parameterCount(); ++i) {
        std::vector<float> lo = defaults(p), hi = defaults(p);
        lo[i] = p.parameterDesc(i)->min;
        hi[i] = p.parameterDesc(i)->max;
        sets.push_back(lo);
        sets.push_back(hi);
    }
    for (int r = 0; r < 2; ++r) sets.push_back(randomSet(p, env.rng));
    Expect e;
    e.masked = false;
    e.subnormal = true;
    Buffers b;
    b.layout(1024, 1);
    for (const std::vector<float> &v : sets) {
        auto u = makeUnit(env, 48000, 0x0001);
        if (!u) return;
        applySet(*u, v);
        // Noise and tiny input take 12 blocks each, 12288 frames or 256 ms at 48000 Hz. The
        // silence is rounded to whole blocks, so 10 seconds become 469.
        long noise = 12, silence = std::lround(env.plan.silenceSeconds * 48000 / 1024), tiny = 12;
        for (long i = 0; i < noise + silence + tiny; ++i) {
            // 1e-39 lies below the smallest normal float, about 1.18e-38, so the last phase feeds
            // subnormal samples.
            const char *phase = i < noise ? "noise" : i < noise + silence ? "silence after noise" : "subnormal-range input";
            if (i < noise) fillInput(b, env.rng, 0xFFFF, 1.0f, false);
            else if (i < noise + silence) std::fill(b.input(), b.input() + 1024, 0.0f);
            else fillInput(b, env.rng, 0xFFFF, 1e-39f, false);
            if (!processChecked(env, *u, b, 0xFFFF, e, [&] {
                    return std::string(phase) + ", block " + std::to_string(i) + ", rate 48000, " + describe(p, v);
                }))
                break;
        }
        if (env.enough()) return;
    }
}

}  // namespace

// The rows are built on the first call and live until the program ends, so callers may keep the
// reference.
const std::vector<CheckDef> &numericsChecks() {
    static const std::vector<CheckDef> rows = {
        {"output-finite", "Noise in gives finite output at the defaults and at random settings.", true, checkFinite},
        {"parameter-extremes",
         "Boundary and random parameter values at every rate: output finite and bounded for noise, and dying away after it.",
         true, checkExtremes},
        {"parameter-automation", "A parameter change before every small block keeps the output written, finite and short of a blow-up (1e6).",
         true, checkAutomation},
        {"parameter-concurrent",
         "setParameter on a second thread while the first processes: neither side stalls, the output stays finite.",
         true,
         checkConcurrent},
        {"denormal-output", "Silence after noise, and subnormal-range input, never give subnormal output.", true,
         checkDenormalOutput},
    };
    return rows;
}

}  // namespace yulmtool
