// The plug-in under concurrent use through our host: parameters set a million
// times while another thread processes (each block equals one made with values
// that were set), and units made and dropped while others run. Blocks flip the
// shared offset an even number of times, so expected blocks stay exact.
// Loops shrink when YULM_SANITIZED is set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lowpass_model.h"
#include "support.h"
#include "yulm_host.h"

namespace {

using yulmhost::Plugin;
using yulmhost::Unit;

using testsupport::sanitized;

std::unique_ptr<Plugin> loadPlugin() {
    std::string error;
    auto plugin = Plugin::load(testsupport::pluginPath(), &error);
    if (!plugin) ADD_FAILURE() << error;
    return plugin;
}

const float kCutoffs[] = {200.0f, 1000.0f, 5000.0f, 12000.0f};
const float kResonances[] = {1.0f, 20.0f, 64.0f, 127.0f};
constexpr unsigned int kFrames = 64;
constexpr int kChannels = 2;

TEST(HostStress, ParameterSetsFromAnotherThreadAreNeverTorn) {
    auto plugin = loadPlugin();
    ASSERT_TRUE(plugin);
    auto unit = Unit::create(*plugin, 48000);
    ASSERT_TRUE(unit);
    testsupport::Rng rng(testsupport::seed(0x5EED0901u));
    std::vector<float> in(kFrames * kChannels);
    for (float &x : in) x = rng.uniform(-1.0f, 1.0f);

    // The block each pair of values gives, from zero history.
    std::vector<std::vector<float>> expected;
    for (float c : kCutoffs)
        for (float r : kResonances) {
            std::vector<float> out(in.size());
            unit->setParameter(0, c);
            unit->setParameter(1, r);
            unit->reset();
            ASSERT_EQ(unit->process(in.data(), out.data(), kFrames, kChannels), STATUS_OK);
            expected.push_back(out);
        }
    for (size_t i = 1; i < expected.size(); ++i)
        ASSERT_NE(expected[i], expected[0]) << "every pair of values must give a block of its own";

    const long sets = sanitized() ? 100000 : 1000000;
    std::atomic<bool> done{false}, started{false};
    std::atomic<long> badReads{0};
    // The setter waits for the first block, so blocks are processed while it
    // runs however the two threads happen to be scheduled on a loaded machine.
    std::thread setter([&] {
        while (!started.load()) std::this_thread::yield();
        for (long i = 0; i < sets; ++i) {
            const int index = static_cast<int>(i & 1);
            unit->setParameter(index, index == 0 ? kCutoffs[(i >> 1) & 3] : kResonances[(i >> 3) & 3]);
            if ((i & 255) == 0) {  // a read from this side sees only values that were set
                const float v = unit->parameter(index);
                const float *set = index == 0 ? kCutoffs : kResonances;
                if (v != set[0] && v != set[1] && v != set[2] && v != set[3]) ++badReads;
            }
        }
        done.store(true);
    });

    long blocks = 0, strange = 0;
    std::vector<float> out(in.size());
    do {
        unit->reset();
        unit->process(in.data(), out.data(), kFrames, kChannels);
        ++blocks;
        bool known = false;
        for (const auto &e : expected) known |= std::memcmp(e.data(), out.data(), out.size() * sizeof(float)) == 0;
        if (!known) ++strange;
        started.store(true);
    } while (!done.load());
    setter.join();
    std::printf("%ld blocks processed during %ld sets\n", blocks, sets);
    EXPECT_GT(blocks, 0);
    EXPECT_EQ(strange, 0) << "of " << blocks << " blocks, some used values that were never set";
    EXPECT_EQ(badReads.load(), 0);

    // The last values set are the ones in effect from the next block on.
    unit->reset();
    unit->process(in.data(), out.data(), kFrames, kChannels);
    const long last = sets - 1;  // odd: the resonance; the cutoff before it
    const float cutoff = kCutoffs[((last - 1) >> 1) & 3];
    const float resonance = kResonances[(last >> 3) & 3];
    int pair = 0;
    while (kCutoffs[pair / 4] != cutoff || kResonances[pair % 4] != resonance) ++pair;
    EXPECT_EQ(std::memcmp(expected[size_t(pair)].data(), out.data(), out.size() * sizeof(float)), 0);
}

bool within(float got, float want) {
    return std::isfinite(got) && std::fabs(double(got) - double(want)) <= 1e-5 * std::fabs(double(want)) + 1e-12;
}

// While three threads keep their own units busy (moving the shared offset at
// will), the main thread makes, uses and drops units one after another. Each
// new unit starts from the defaults and agrees with the model; no unit ever
// draws on the process-wide pool.
TEST(HostStress, ManyUnitsComeAndGoWhileOthersRun) {
    auto plugin = loadPlugin();
    ASSERT_TRUE(plugin);
    yulmhost::Host &host = yulmhost::Host::instance();
    const long poolCallsBefore = host.poolCalls();
    const uint32_t seed = testsupport::seed(0x5EED0902u);
    std::atomic<bool> stop{false};
    std::atomic<long> backgroundBad{0}, backgroundBlocks{0};
    std::atomic<int> started{0};

    // Made here: the host makes and drops units on one thread only.
    std::vector<std::unique_ptr<Unit>> busy;
    for (int t = 0; t < 3; ++t) {
        busy.push_back(Unit::create(*plugin, 44100));
        ASSERT_TRUE(busy.back());
        busy.back()->setParameter(0, 800.0f + 3000.0f * t);
        busy.back()->setParameter(1, 10.0f * (t + 1));
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&, t] {
            Unit &u = *busy[size_t(t)];
            lowpassmodel::Model model(44100);
            model.set(0, 800.0f + 3000.0f * t);
            model.set(1, 10.0f * (t + 1));
            const int channels = 6 + t;  // the 6- and 8-channel frame loops and the channel path
            const unsigned int frames = sanitized() ? 32 : 256;
            std::vector<float> in(frames * size_t(channels)), out(in.size()), want(in.size());
            testsupport::Rng rng(seed + 101u * t);
            bool counted = false;
            while (!stop.load(std::memory_order_relaxed)) {
                for (float &x : in) x = rng.uniform(-1.0f, 1.0f);
                u.process(in.data(), out.data(), frames, channels);
                model.process(in.data(), want.data(), frames, channels, 0xFFFF);
                for (size_t i = 0; i < out.size(); ++i)
                    if (!within(out[i], want[i])) {
                        ++backgroundBad;
                        break;
                    }
                ++backgroundBlocks;
                if (!counted) {
                    counted = true;
                    ++started;
                }
            }
        });
    // Each worker is under way before the first unit comes (a bounded wait:
    // under valgrind the threads take turns).
    for (int i = 0; i < 30000 && started.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(started.load(), 3) << "the workers did not start";

    const int units = sanitized() ? 200 : 3000;
    static const int kRates[] = {22050, 44100, 48000, 96000};
    testsupport::Rng rng(seed);
    int wrongDefaults = 0, wrongBlocks = 0;
    for (int n = 0; n < units; ++n) {
        const int rate = kRates[rng.below(4)];
        const unsigned short mask = static_cast<unsigned short>(rng.next());
        auto u = Unit::create(*plugin, rate, nullptr, mask);
        ASSERT_TRUE(u) << "unit " << n;
        if (u->parameter(0) != 5000.0f || u->parameter(1) != 1.0f) ++wrongDefaults;
        lowpassmodel::Model model(rate);
        if (rng.below(2)) {
            const float c = 1.0f + rng.uniform(0.0f, 21999.0f), r = rng.uniform(1.0f, 127.0f);
            u->setParameter(0, c);
            u->setParameter(1, r);
            model.set(0, c);
            model.set(1, r);
        }
        const int channels = 1 + static_cast<int>(rng.below(24));
        const unsigned int frames = 2 * (1 + rng.below(128));  // even: see the file's opening
        std::vector<float> in(frames * size_t(channels)), out(in.size()), want(in.size());
        for (float &x : in) x = rng.uniform(-1.0f, 1.0f);
        u->process(in.data(), out.data(), frames, channels);
        model.process(in.data(), want.data(), frames, channels, mask);
        for (size_t i = 0; i < out.size(); ++i)
            if (!within(out[i], want[i]) && std::memcmp(&out[i], &want[i], sizeof(float)) != 0) {
                ++wrongBlocks;
                break;
            }
        if (n % 16 == 0) std::this_thread::yield();  // lets the workers interleave on a busy machine
    }
    stop.store(true);
    for (std::thread &t : workers) t.join();
    busy.clear();

    EXPECT_EQ(wrongDefaults, 0);
    EXPECT_EQ(wrongBlocks, 0);
    EXPECT_GT(backgroundBlocks.load(), 0);
    EXPECT_EQ(backgroundBad.load(), 0);
    EXPECT_EQ(host.poolCalls(), poolCallsBefore) << "units drew on the process-wide pool";
}

}  // namespace
