// Soak: 48 kHz 8-channel noise, tone and silence through one unit whose cutoff
// and resonance sweep their whole ranges. No output subnormal, NaN or infinite,
// no pool use in the audio path, no growth of resident memory.
// YULM_SOAK_SECONDS sets the seconds of audio (default 10, 2 under
// YULM_SANITIZED); scripts/soak.sh runs an hour.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support.h"
#include "yulm_host.h"

namespace {

#if defined(_WIN32)
long residentBytes() {
    PROCESS_MEMORY_COUNTERS counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
               ? static_cast<long>(counters.WorkingSetSize)
               : -1;
}
#else
long residentBytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}
#endif

double soakSeconds() {
    if (const char *env = std::getenv("YULM_SOAK_SECONDS")) return std::atof(env);
    return testsupport::sanitized() ? 2.0 : 10.0;
}

TEST(HostSoak, LongRunStaysFiniteNormalAndFlat) {
    std::string error;
    auto plugin = yulmhost::Plugin::load(testsupport::pluginPath(), &error);
    ASSERT_TRUE(plugin) << error;
    constexpr int kRate = 48000, kChannels = 8;
    constexpr unsigned int kFrames = 512;
    auto unit = yulmhost::Unit::create(*plugin, kRate);
    ASSERT_TRUE(unit);

    const double seconds = soakSeconds();
    const long blocks = long(seconds * kRate / kFrames);
    ASSERT_GT(blocks, 0);
    // Sweep periods: a minute for the cutoff, 97 s for the resonance, shorter
    // for short runs so that they too cross the ranges.
    const double cutoffPeriod = std::fmin(60.0, seconds / 2), resonancePeriod = std::fmin(97.0, seconds / 1.5);
    testsupport::Rng rng(testsupport::seed(0x50A4u));
    std::vector<float> in(kFrames * kChannels), out(in.size());
    yulmhost::Host &host = yulmhost::Host::instance();

    long subnormal = 0, nonFinite = 0, firstBad = -1;
    long rssStart = 0, rssMax = 0;
    long poolCallsStart = 0;
    double phase = 0.0;
    const auto started = std::chrono::steady_clock::now();
    for (long b = 0; b < blocks; ++b) {
        const double t = double(b) * kFrames / kRate;
        // Half a second of sound, then half a second of silence, every second.
        const bool sound = std::fmod(t, 1.0) < 0.5;
        for (unsigned int f = 0; f < kFrames; ++f) {
            const float tone = sound ? 0.4f * float(std::sin(phase)) : 0.0f;
            phase += 2.0 * M_PI * 440.0 / kRate;
            for (int c = 0; c < kChannels; ++c)
                in[f * kChannels + c] = sound ? tone + rng.uniform(-0.3f, 0.3f) : 0.0f;
        }
        if (phase > 2.0 * M_PI) phase = std::fmod(phase, 2.0 * M_PI);
        const double sc = 0.5 - 0.5 * std::cos(2.0 * M_PI * t / cutoffPeriod);
        const double sr = 0.5 - 0.5 * std::cos(2.0 * M_PI * t / resonancePeriod);
        unit->setParameter(0, float(std::pow(22000.0, sc)));  // 1 Hz .. 22 kHz
        unit->setParameter(1, float(1.0 + 126.0 * sr));       // 1 .. 127
        // Every 30 s the mask changes between all eight channels (the frame
        // loop) and a partial one (the channel path).
        unit->setChannelMask((long(t) / 30) % 2 ? 0xB7 : 0xFF);
        unit->process(in.data(), out.data(), kFrames, kChannels);
        for (float y : out) {
            const int kind = std::fpclassify(y);
            if (kind == FP_SUBNORMAL) ++subnormal;
            if (kind == FP_NAN || kind == FP_INFINITE) ++nonFinite;
            if ((kind == FP_SUBNORMAL || kind == FP_NAN || kind == FP_INFINITE) && firstBad < 0) firstBad = b;
        }
        // The first second warms every page up; from there on nothing grows.
        if (b == long(kRate / kFrames)) {
            rssStart = rssMax = residentBytes();
            poolCallsStart = host.poolCalls();
        } else if (b > long(kRate / kFrames) && b % 1000 == 0) {
            const long rss = residentBytes();
            if (rss > rssMax) rssMax = rss;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long rssEnd = residentBytes();
    if (rssEnd > rssMax) rssMax = rssEnd;
    std::printf("soak: %.0f s of audio (%ld blocks) in %.1f s; resident %ld KiB at 1 s, at most %ld KiB after\n",
                seconds, blocks, wall, rssStart / 1024, rssMax / 1024);

    EXPECT_EQ(subnormal, 0) << "first in block " << firstBad;
    EXPECT_EQ(nonFinite, 0) << "first in block " << firstBad;
    if (blocks > long(kRate / kFrames)) {
        EXPECT_EQ(host.poolCalls(), poolCallsStart) << "the audio path drew on the process-wide pool";
        if (testsupport::emulated())
            GTEST_SKIP() << "resident memory not measured under the emulator, which grows on its own";
        // Slack for the C library's own bookkeeping, far below any per-block leak.
        EXPECT_LE(rssMax - rssStart, 256 * 1024) << "resident memory grew";
    }
}

}  // namespace
