// Block processing of the low-pass plug-in, loaded through our host, against
// references measured in the same run: a plain scalar loop of the same step,
// a dependent multiply-add-add chain (the recurrence's latency bound), and
// memcpy/memset of the same block. After the run a table gives ns per sample
// and the ratios the performance targets are stated in (medians when run with
// --benchmark_repetitions).
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/lowpass_fixture.h"
#include "bench_support.h"
#include "yulm_host.h"

namespace {

using benchsupport::noise;
using testsupport::plugin;
using yulmhost::Unit;

// One row drives one benchmark in readBlock and one row of the table in printTable, joined by
// name, so renaming a case also means changing the name tests that pick its ratio.
struct Case {
    const char *name;
    int channels;
    // Handed to Unit::create. At 16 bits it can select at most 16 channels, which is why the
    // 20-channel case counts 16 as filtered.
    unsigned short mask;
    float cutoff;
    int filtered;  // channels filtered per frame
};

// The filtered counts are written by hand and must agree with mask and cutoff, since the
// per-sample figures divide by them. Zero marks a case compared with memset or memcpy instead of
// with filtering.
const Case kCases[] = {
    {"frames1", 1, 0x0001, 5000.0f, 1},     {"frames2", 2, 0x0003, 5000.0f, 2},
    {"frames6", 6, 0x003F, 5000.0f, 6},     {"frames8", 8, 0x00FF, 5000.0f, 8},
    {"lanes3", 3, 0x0007, 5000.0f, 3},      {"lanes2mask1", 2, 0x0001, 5000.0f, 1},
    {"lanes16of20", 20, 0xFFFF, 5000.0f, 16}, {"silent8", 8, 0x00FF, 1.0f, 0},
    {"copy8", 8, 0x0000, 5000.0f, 0},
};

// Creation and setup stay outside the timed loop, and the unit is not reset between iterations, so
// each block continues from the state the previous one left.
void readBlock(benchmark::State &state, const Case &c) {
    const unsigned int frames = unsigned(state.range(0));
    YULM_STATUS st;
    auto u = Unit::create(plugin(), 48000, &st, c.mask);
    if (!u) {
        state.SkipWithError("create failed");
        return;
    }
    u->setParameter(0, c.cutoff);
    // Samples are interleaved, one value per channel in each frame: 256 frames of 8 channels make
    // 2048 floats.
    const std::vector<float> in = noise(std::size_t(frames) * c.channels);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        u->process(in.data(), out.data(), frames, c.channels);
        // This and the clobber below make the output count as observed, so the compiler cannot
        // drop the stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The counters carry the block's shape to RatioReporter, which reads them back by these exact
    // names. They are plain constants, so a median over repetitions leaves them unchanged.
    state.counters["frames"] = frames;
    state.counters["channels"] = c.channels;
    state.counters["filtered"] = c.filtered;
}

// The step as a plain loop would write it: history in arrays, the offset
// negated once per frame. Kept scalar (no auto-vectorisation) on purpose.
template <int N>
__attribute__((optimize("no-tree-vectorize"))) void scalarLoop(benchmark::State &state) {
    const unsigned int frames = unsigned(state.range(0));
    const std::vector<float> in = noise(std::size_t(frames) * N);
    std::vector<float> out(in.size());
    // Per channel, index 0 is the latest output and index 1 the one before. It lives outside the
    // timed loop, so history runs on from block to block.
    float h[N][2] = {};
    // The gain at zero frequency is close to one: 0.137320 / (1 - 1.18325 + 0.320566) = 0.137320 /
    // 0.137316, so outputs stay in the range of the input.
    const float g = 0.137320f, fb1 = 1.18325f, fb2 = -0.320566f;
    // Far above the smallest normal float (about 1.2e-38), yet lost to rounding against any
    // ordinary sample. Alternating its sign keeps it from building up as a constant level.
    float offset = 1e-20f;
    for (auto _ : state) {
        const float *x = in.data();
        float *y = out.data();
        for (unsigned int n = 0; n < frames; ++n, x += N, y += N) {
            for (int k = 0; k < N; ++k) {
                const float v = (fb1 * h[k][0] + g * (x[k] + offset)) + fb2 * h[k][1];
                // The older slot must take the previous output before the next line overwrites it.
                h[k][1] = h[k][0];
                h[k][0] = v;
                y[k] = v;
            }
            offset = -offset;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames"] = frames;
    state.counters["channels"] = N;
    state.counters["filtered"] = N;
}

// y = (a*y + b) + c, one link per frame: the latency of the recurrence.
void chain(benchmark::State &state) {
    const unsigned int frames = unsigned(state.range(0));
    // With these values y climbs 0, 0.375, 0.5625 and on towards 0.75, so the chain never meets
    // slow denormal or infinite operands.
    __m128 a = _mm_set_ss(0.5f), b = _mm_set_ss(0.25f), c = _mm_set_ss(0.125f);
    __m128 y = _mm_setzero_ps();
    for (auto _ : state) {
        // Each link needs the finished y of the one before, so the processor cannot overlap them.
        for (unsigned int n = 0; n < frames; ++n) y = _mm_add_ss(_mm_add_ss(_mm_mul_ss(a, y), b), c);
        benchmark::DoNotOptimize(y);
    }
    state.counters["frames"] = frames;
    state.counters["channels"] = 1;
    state.counters["filtered"] = 1;
}

void memcpyBlock(benchmark::State &state) {
    const unsigned int frames = unsigned(state.range(0));
    // Eight channels, to move the same number of bytes as the copy8 case it is compared with.
    const std::vector<float> in = noise(std::size_t(frames) * 8);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames"] = frames;
    state.counters["channels"] = 8;
    state.counters["filtered"] = 0;
}

void memsetBlock(benchmark::State &state) {
    const unsigned int frames = unsigned(state.range(0));
    std::vector<float> out(std::size_t(frames) * 8);
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size() * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames"] = frames;
    state.counters["channels"] = 8;
    state.counters["filtered"] = 0;
}

// A live history left to decay at a cut gain (20 Hz) or at 5000 Hz: 400
// blocks of 256 frames of silence after a block of ones.
void decayTail(benchmark::State &state) {
    const float cutoff = float(state.range(0));
    YULM_STATUS st;
    auto u = Unit::create(plugin(), 48000, &st, 0x1);
    if (!u) {
        state.SkipWithError("create failed");
        return;
    }
    std::vector<float> ones(256, 1.0f), zeros(256, 0.0f), out(256);
    for (auto _ : state) {
        // Clears what the previous iteration left, so every pass decays from the same start.
        u->reset();
        u->setParameter(0, 5000.0f);
        u->process(ones.data(), out.data(), 256, 1);
        // The cutoff changes only after the ones have filled the history at 5000 Hz; setting it
        // earlier would give the two variants different histories to decay.
        u->setParameter(0, cutoff);
        for (int b = 0; b < 400; ++b) u->process(zeros.data(), out.data(), 256, 1);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the 102,400 silent frames only; the single block of ones is timed but not counted.
    state.counters["frames"] = 400 * 256;
    state.counters["channels"] = 1;
    state.counters["filtered"] = 1;
}

struct Result {
    double ns;  // per iteration
    double frames, channels, filtered;
};

// Console output as usual; keeps each run's time for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Result> results;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With --benchmark_repetitions the median stands for the case.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Single repetitions are stored too, but the median arrives after them under the same
            // run name and overwrites them.
            if (r.run_type != Run::RT_Iteration && !median) continue;
            auto get = [&](const char *k) {
                auto it = r.counters.find(k);
                return it == r.counters.end() ? 0.0 : double(it->second);
            };
            // No benchmark here sets a time unit, so the adjusted time is in the library's
            // default, nanoseconds.
            results[r.run_name.str()] = {r.GetAdjustedRealTime(), get("frames"), get("channels"), get("filtered")};
        }
    }
};

void printTable(const std::map<std::string, Result> &res) {
    // Returns null for a benchmark that did not run, for instance one left out by a filter; its
    // row or ratio is then omitted.
    auto find = [&](const std::string &name) -> const Result * {
        auto it = res.find(name);
        return it == res.end() ? nullptr : &it->second;
    };
    auto perFrame = [](const Result &r) { return r.ns / r.frames; };
    // Divides by filtered channels, or by all channels when none is filtered. At 256 frames
    // lanes16of20 divides by 4096, not 5120, and copy8 by 2048.
    auto perSample = [](const Result &r) { return r.ns / (r.frames * (r.filtered ? r.filtered : r.channels)); };

    std::printf("\n%-22s %8s %10s  %s\n", "case", "frames", "ns/sample", "ratio (target)");
    // Kept as text because they complete the benchmark names, as in "read_frames1/256"; they must
    // match the Arg values registered in main.
    for (const char *frames : {"16", "256", "4096"}) {
        const std::string f = std::string("/") + frames;
        const Result *one = find("read_frames1" + f), *chain = find("chain" + f);
        const Result *s8 = find("scalar8" + f), *s1 = find("scalar1" + f);
        const Result *cpy = find("memcpy8" + f), *set = find("memset8" + f);
        for (const Case &c : kCases) {
            const Result *r = find(std::string("read_") + c.name + f);
            if (!r) continue;
            std::string ratio;
            char b[160] = "";
            const std::string n = c.name;
            if (n == "frames1" && chain) {
                std::snprintf(b, sizeof b, "%.2fx chain (<= 1.1)", perFrame(*r) / perFrame(*chain));
                // Appends after the text already in b, with the size reduced to the room left.
                if (s1) std::snprintf(b + std::strlen(b), sizeof b - std::strlen(b), ", %.2fx faster than scalar",
                                      perFrame(*s1) / perFrame(*r));
            } else if ((n == "frames2" || n == "frames6" || n == "frames8") && one) {
                // Compared per frame, so at 1.2 eight channels would cost 0.15 of frames1 per
                // sample.
                std::snprintf(b, sizeof b, "%.2fx frames1 per frame (<= 1.2)", perFrame(*r) / perFrame(*one));
                if (n == "frames8" && s8)
                    std::snprintf(b + std::strlen(b), sizeof b - std::strlen(b), ", %.2fx faster than scalar8 (>= 3)",
                                  perFrame(*s8) / perFrame(*r));
            } else if (n == "lanes3") {
                const Result *two = find("read_frames2" + f), *six = find("read_frames6" + f);
                if (two && six)
                    std::snprintf(b, sizeof b, "%.2fx frames2, %.2fx frames6 per sample (<= 2)",
                                  perSample(*r) / perSample(*two), perSample(*r) / perSample(*six));
            } else if (n == "lanes2mask1" && one) {
                std::snprintf(b, sizeof b, "%.2fx frames1 per filtered sample (<= 2)", perSample(*r) / perSample(*one));
            } else if (n == "lanes16of20") {
                if (const Result *eight = find("read_frames8" + f))
                    std::snprintf(b, sizeof b, "%.2fx frames8 per filtered sample (<= 2)",
                                  perSample(*r) / perSample(*eight));
            } else if (n == "silent8" && set) {
                // Whole-block times compare directly, as both blocks hold eight channels of the
                // same frame count.
                std::snprintf(b, sizeof b, "%.2fx memset (<= 1.2)", r->ns / set->ns);
            } else if (n == "copy8" && cpy) {
                std::snprintf(b, sizeof b, "%.2fx memcpy (<= 1.2)", r->ns / cpy->ns);
            }
            std::printf("%-22s %8s %10.3f  %s\n", c.name, frames, perSample(*r), b);
        }
        for (const char *ref : {"scalar1", "scalar8", "chain", "memcpy8", "memset8"})
            if (const Result *r = find(std::string(ref) + f))
                std::printf("%-22s %8s %10.3f  (reference)\n", ref, frames, perSample(*r));
    }
    const Result *cut = find("decay_tail/20"), *live = find("decay_tail/5000");
    if (cut && live)
        std::printf("\ndecay tail, 400 silent blocks: 20 Hz %.3f ns/sample, 5000 Hz %.3f ns/sample: %.2fx (~1.0)\n",
                    perSample(*cut), perSample(*live), cut->ns / live->ns);
}

}  // namespace

int main(int argc, char **argv) {
    for (const Case &c : kCases)
        benchmark::RegisterBenchmark((std::string("read_") + c.name).c_str(), readBlock, c)
            ->Arg(16)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("scalar1", scalarLoop<1>)->Arg(16)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("scalar8", scalarLoop<8>)->Arg(16)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("chain", chain)->Arg(16)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("memcpy8", memcpyBlock)->Arg(16)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("memset8", memsetBlock)->Arg(16)->Arg(256)->Arg(4096);
    // The argument here is the cutoff in Hz, not a frame count.
    benchmark::RegisterBenchmark("decay_tail", decayTail)->Arg(20)->Arg(5000);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed only once everything has run, since the read cases are compared with references
    // registered after them.
    printTable(reporter.results);
    benchmark::Shutdown();
    return 0;
}
