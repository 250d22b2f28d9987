// The bridge's run() against the direct read of the same block, in the same
// run: a lilv instance of the bundle (LV2_PATH, default the build's lv2/
// folder) with its own channel buffers, and a unit of the build's plug-in
// library reading one interleaved block, for 1, 2 and 8 channels at 64 and
// 512 frames. After the run a table gives both and the ratio bridge / read
// (the fastest repetition of each with --benchmark_repetitions; add
// --benchmark_enable_random_interleaving=true on a busy machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../bench/bench_support.h"
#include "tests/lv2_harness.h"
#include "yulm_host.h"

namespace {

using benchsupport::noise;

const yulmlv2::Layout *layoutFor(int channels) {
    for (const yulmlv2::Layout &l : yulmlv2::kLayouts)
        if (l.channels == channels) return &l;
    return nullptr;
}

lv2test::World *gWorld;
yulmhost::Plugin *gLibrary;

void bridge(benchmark::State &state, int channels) {
    const uint32_t frames = uint32_t(state.range(0));
    lv2test::Instance inst(*gWorld, *layoutFor(channels), 48000, frames);
    if (!inst.ok()) {
        state.SkipWithError("no LV2 instance (LV2_PATH?)");
        return;
    }
    for (int c = 0; c < channels; ++c) {
        std::vector<float> v = noise(frames);
        std::copy(v.begin(), v.end(), inst.in(c));
    }
    inst.activate();
    for (auto _ : state) {
        inst.run(frames);
        benchmark::DoNotOptimize(inst.out(0)[0]);
    }
}

void direct(benchmark::State &state, int channels) {
    const uint32_t frames = uint32_t(state.range(0));
    auto unit = yulmhost::Unit::create(*gLibrary, 48000);
    if (!unit) {
        state.SkipWithError("create failed");
        return;
    }
    std::vector<float> in = noise(size_t(frames) * channels), out(in.size());
    for (auto _ : state) {
        unit->process(in.data(), out.data(), frames, channels);
        benchmark::DoNotOptimize(out[0]);
    }
}

using Run = benchmark::BenchmarkReporter::Run;

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions the fastest stands for the case: on a shared
            // machine the other runs' extra time is the neighbours', not ours.
            const bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if ((r.run_type == Run::RT_Iteration && !ns.count(r.run_name.str())) || fastest)
                ns[r.run_name.str()] = r.GetAdjustedRealTime();
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    // The bundle of this build unless the caller points elsewhere.
    setenv("LV2_PATH", YULM_LV2_DIR, 0);
    lv2test::World world;
    std::string error;
    auto library = yulmhost::Plugin::load(YULM_PLUGIN_PATH, &error);
    if (!library) {
        std::fprintf(stderr, "bench_lv2: %s\n", error.c_str());
        return 1;
    }
    gWorld = &world;
    gLibrary = library.get();
    auto fastest = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    for (int c : {1, 2, 8}) {
        benchmark::RegisterBenchmark(("bridge" + std::to_string(c)).c_str(), bridge, c)
            ->Arg(64)->Arg(512)->ComputeStatistics("min", fastest);
        benchmark::RegisterBenchmark(("read" + std::to_string(c)).c_str(), direct, c)
            ->Arg(64)->Arg(512)->ComputeStatistics("min", fastest);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-10s %7s %12s %12s  %s\n", "channels", "frames", "bridge, ns", "read, ns", "bridge / read");
    for (int c : {1, 2, 8})
        for (const char *f : {"64", "512"}) {
            auto b = reporter.ns.find("bridge" + std::to_string(c) + "/" + f);
            auto r = reporter.ns.find("read" + std::to_string(c) + "/" + f);
            if (b == reporter.ns.end() || r == reporter.ns.end()) continue;
            std::printf("%-10d %7s %12.1f %12.1f  %.3fx%s\n", c, f, b->second, r->second, b->second / r->second,
                        c == 2 && std::string(f) == "512" ? " (<= 1.15)" : "");
        }
    benchmark::Shutdown();
    return 0;
}
