// The shared denormal offset, observed exactly: a probe unit whose fields say
// gain 1 and no feedback turns a zero input into the offset itself. Checks the
// sign right after load, the sign sequence of every path across blocks and
// units (silent and copied blocks leave it alone), and that units on two
// threads only ever see +1e-20 or -1e-20 with each block's own alternation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lowpass_fixture.h"
#include "lowpass_model.h"
#include "support.h"
#include "yulm_host.h"
#include "yulm_lowpass.h"

namespace {

using testsupport::bitsOf;
using testsupport::plugin;
using yulmhost::Unit;

constexpr uint32_t kPlus = 0x1E3CE508u;   // +1e-20
constexpr uint32_t kMinus = 0x9E3CE508u;  // -1e-20

std::atomic<int> gBlocksRun{0};  // blocks this program has had processed

YULM_STATUS run(Unit &u, const float *in, float *out, unsigned int frames, int channels) {
    gBlocksRun.fetch_add(1);
    return u.process(in, out, frames, channels);
}

// y = (0*y1 + 1*(x + d)) + 0*y2: a zero input comes out as the offset. The
// values in effect equal the targets, so no block recomputes the fields.
std::unique_ptr<Unit> makeProbe(unsigned short mask) {
    YULM_STATUS st = STATUS_OUT_OF_MEMORY;
    auto u = Unit::create(plugin(), 48000, &st, mask);
    EXPECT_EQ(st, STATUS_OK);
    if (!u) return u;
    auto &f = testsupport::fields(*u);
    f.mGain = 1.0f;
    f.mFeedback1 = 0.0f;
    f.mFeedback2 = 0.0f;
    return u;
}

lowpassmodel::Model probeModel() {
    lowpassmodel::Model m;
    m.c = {1.0f, 0.0f, 0.0f};
    return m;
}

// Must be the first block of the process: the offset starts at +1e-20.
TEST(Offset, FirstFramesAfterLoadAlternateFromPlus) {
    if (gBlocksRun.load() != 0) GTEST_SKIP() << "another block ran first";
    auto u = makeProbe(0x1);
    ASSERT_TRUE(u);
    const float in[4] = {};
    float out[4];
    ASSERT_EQ(run(*u, in, out, 3, 1), STATUS_OK);
    ASSERT_EQ(run(*u, in, out + 3, 1, 1), STATUS_OK);
    const uint32_t expect[] = {kPlus, kMinus, kPlus, kMinus};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bitsOf(out[i]), expect[i]) << "frame " << i;
}

// Probe units of every path, blocks of odd and even lengths, and between them
// a silent unit and a copy-only unit: the sign must follow the reference
// exactly, carried from block to block and unit to unit.
TEST(Offset, SignSequenceOfEveryPathCarriesAcrossBlocksAndUnits) {
    struct Layout {
        int channels;
        unsigned short mask;
    };
    const Layout layouts[] = {{1, 0x1},  {2, 0x3},     {6, 0x3F},  {8, 0xFF},   {3, 0x7},
                              {2, 0x1},  {2, 0x2},     {20, 0xFFFF}, {5, 0x15}, {16, 0xFFFF},
                              {13, 0x1FFF}, {8, 0xFE}};
    const unsigned int lengths[] = {1, 2, 5, 16, 3, 0, 7};

    std::vector<std::unique_ptr<Unit>> units;
    std::vector<lowpassmodel::Model> models;
    for (const Layout &l : layouts) {
        units.push_back(makeProbe(l.mask));
        ASSERT_TRUE(units.back());
        models.push_back(probeModel());
    }
    YULM_STATUS st;
    auto silent = Unit::create(plugin(), 48000, &st, 0xFFFF);
    auto copier = makeProbe(0x0);
    ASSERT_TRUE(silent && copier);
    silent->setParameter(0, 1.0f);

    // The current sign, read off a one-frame probe block.
    float zero[1] = {0.0f}, first[1];
    ASSERT_EQ(run(*units[0], zero, first, 1, 1), STATUS_OK);
    ASSERT_TRUE(bitsOf(first[0]) == kPlus || bitsOf(first[0]) == kMinus);
    float shared = -first[0];

    for (int round = 0; round < 6; ++round) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            const Layout &l = layouts[i];
            const unsigned int frames = lengths[(round + i) % 7];
            const std::vector<float> in(std::size_t(frames) * l.channels + 1, 0.0f);  // never empty
            std::vector<float> out(in.size(), 9.0f), ref(in.size(), 9.0f);
            models[i].offset = shared;
            models[i].process(in.data(), ref.data(), frames, l.channels, l.mask);
            shared = models[i].offset;
            ASSERT_EQ(run(*units[i], in.data(), out.data(), frames, l.channels), STATUS_OK);
            for (std::size_t j = 0; j + 1 < in.size(); ++j)
                ASSERT_EQ(bitsOf(out[j]), bitsOf(ref[j]))
                    << "round " << round << ", " << l.channels << " channels mask 0x" << std::hex << l.mask
                    << std::dec << ", frames " << frames << ": sample " << j << " (frame " << j / l.channels
                    << ", channel " << j % l.channels << ")";

            std::vector<float> other(64 * 4, 0.25f), sink(other.size());
            ASSERT_EQ(run(*silent, other.data(), sink.data(), 64, 4), STATUS_OK);
            ASSERT_EQ(run(*copier, other.data(), sink.data(), 64, 4), STATUS_OK);
        }
    }
}

// Two threads, each with its own units of a frame loop and of the lane path,
// sharing only the offset. Negations may be lost or doubled between threads,
// but every sample is exactly one of the two values and every block keeps its
// own sequence: per frame in the frame loop; per sample, channel after
// channel, in the lane path.
TEST(Offset, ConcurrentUnitsSeeWholeValuesAndTheirOwnSequence) {
    std::atomic<long> torn{0}, broken{0};
    std::atomic<int> ready{0};
    auto worker = [&](uint32_t seedBase) {
        ready.fetch_add(1);  // first, so a failing thread never holds the other
        auto frames8 = makeProbe(0xFF);
        auto lanes5 = makeProbe(0x15);
        if (!frames8 || !lanes5) {
            broken.fetch_add(1);
            return;
        }
        testsupport::Rng rng{seedBase};
        const std::vector<float> in(64 * 8, 0.0f);
        std::vector<float> out(in.size());
        while (ready.load() < 2) std::this_thread::yield();  // start together
        for (int block = 0; block < 20000; ++block) {
            const unsigned int frames = 1 + rng.below(64);
            const bool lanes = block & 1;
            const int channels = lanes ? 5 : 8;
            run(lanes ? *lanes5 : *frames8, in.data(), out.data(), frames, channels);
            for (std::size_t i = 0; i < std::size_t(frames) * channels; ++i) {
                const bool copied = lanes && !(0x15 >> (i % 5) & 1);
                const uint32_t v = bitsOf(out[i]);
                if (copied ? v != 0u : (v != kPlus && v != kMinus)) torn.fetch_add(1);
            }
            if (!lanes) {
                for (unsigned int n = 0; n < frames; ++n)
                    for (int k = 0; k < 8; ++k) {
                        const float frameSign = n ? -out[(n - 1) * 8] : out[0];
                        if (bitsOf(out[n * 8 + k]) != bitsOf(frameSign)) broken.fetch_add(1);
                    }
            } else {
                const float *prev = nullptr;
                for (int k : {0, 2, 4})
                    for (unsigned int n = 0; n < frames; ++n) {
                        const float *v = &out[std::size_t(n) * 5 + k];
                        if (prev && bitsOf(*v) != bitsOf(-*prev)) broken.fetch_add(1);
                        prev = v;
                    }
            }
        }
    };
    const uint32_t seed = testsupport::seed(31);
    std::thread a(worker, seed), b(worker, seed + 1);
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0) << "samples other than +-1e-20";
    EXPECT_EQ(broken.load(), 0) << "samples off their block's sign sequence";
}

}  // namespace
