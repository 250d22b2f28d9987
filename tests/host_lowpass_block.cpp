// Block processing of the low-pass plug-in through our host, against the
// scalar reference: every path (frame loops, channel by channel, copy, silent
// state), copied channels bit for bit, split and switched blocks, known
// responses, denormal flushing with the control register restored, and a
// digest of outputs that both builds must reproduce bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lowpass_fixture.h"
#include "lowpass_golden.h"
#include "lowpass_model.h"
#include "support.h"
#include "yulm_fpenv.h"
#include "yulm_host.h"
#include "yulm_lowpass.h"

namespace {

using testsupport::bitsOf;
using testsupport::fields;
using testsupport::fromBits;
using testsupport::plugin;
using yulmhost::Unit;

std::unique_ptr<Unit> makeUnit(unsigned short mask, int rate = 48000) {
    YULM_STATUS st = STATUS_OUT_OF_MEMORY;
    auto u = Unit::create(plugin(), rate, &st, mask);
    EXPECT_EQ(st, STATUS_OK);
    return u;
}

// Bit patterns a copy must keep: NaN payloads (signalling, quiet, negative),
// signed zero, subnormals, infinities.
const uint32_t kSpecials[] = {0x7F800001u, 0x7FC12345u, 0xFFFFFFFFu, 0x80000000u,
                              0x00000001u, 0x807FFFFFu, 0xFF800000u, 0x3F800000u};

struct Layout {
    int channels;
    unsigned short mask;
    const char *path;
};

// Every path: the four frame loops, channel by channel (odd counts, partial
// masks, positions past 16), and the mask bits beyond the channel count.
const Layout kLayouts[] = {
    {1, 0x0001, "frames 1"},   {2, 0x0003, "frames 2"},   {6, 0x003F, "frames 6"},   {8, 0x00FF, "frames 8"},
    {8, 0xFFFF, "frames 8"},   {1, 0xFFFF, "frames 1"},   {3, 0x0007, "lanes"},      {20, 0xFFFF, "lanes"},
    {2, 0x0001, "lanes"},      {2, 0x0002, "lanes"},      {8, 0x007F, "lanes"},      {6, 0x002A, "lanes"},
    {16, 0xFFFF, "lanes"},     {16, 0x8001, "lanes"},     {4, 0x000F, "lanes"},      {5, 0x001F, "lanes"},
    {7, 0x0055, "lanes"},      {40, 0xF0F0, "lanes"},     {12, 0x0FFF, "lanes"},     {3, 0x0008, "copy"},
    {300, 0x8421, "lanes"},    {10, 0x00FF, "lanes"},     {9, 0x01FE, "lanes"},
};

std::string describe(const Layout &l) {
    char b[64];
    std::snprintf(b, sizeof b, "%d channels, mask 0x%04x (%s)", l.channels, l.mask, l.path);
    return b;
}

bool filtered(const Layout &l, int k) { return k < 16 && k < l.channels && (l.mask >> k & 1u); }

// Noise in the filtered channels, special patterns in the copied ones.
std::vector<float> makeInput(const Layout &l, unsigned int frames, testsupport::Rng &rng) {
    std::vector<float> in(std::size_t(frames) * l.channels);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int k = int(i % l.channels);
        in[i] = filtered(l, k) ? rng.uniform(-1.0f, 1.0f) : fromBits(kSpecials[rng.below(8)]);
    }
    return in;
}

// Filtered samples within rounding (the offset moves them by ~1e-21 and the
// flush by less than the smallest normal); copied ones bit for bit.
void expectBlock(const Layout &l, const std::vector<float> &out, const std::vector<float> &ref, const std::string &ctx) {
    ASSERT_EQ(out.size(), ref.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int k = int(i % l.channels);
        if (filtered(l, k)) {
            ASSERT_NEAR(out[i], ref[i], 1e-6f * (1.0f + std::fabs(ref[i])))
                << ctx << ": frame " << i / l.channels << " channel " << k;
        } else {
            ASSERT_EQ(bitsOf(out[i]), bitsOf(ref[i]))
                << ctx << ": frame " << i / l.channels << " channel " << k << " not copied bit for bit";
        }
    }
}

void expectHistory(Unit &u, const lowpassmodel::Model &m, const std::string &ctx) {
    const YULM::DSPLowPass2 &f = fields(u);
    for (int k = 0; k < 16; ++k)
        for (int j = 0; j < 2; ++j)
            ASSERT_NEAR(f.mHistory[k][j], m.hist[k][j], 1e-6f * (1.0f + std::fabs(m.hist[k][j])))
                << ctx << ": history " << k << (j ? " y2" : " y1");
}

struct Step {
    unsigned int frames;
    float cutoff, resonance;
};

// Lengths around the vector widths, an empty block, and parameter changes
// (resonance 127, a cut gain at 20 Hz, the top of the range) between blocks.
const Step kSteps[] = {{1, 5000, 1},    {7, 5000, 1},     {64, 800, 127},  {0, 3000, 10},
                       {129, 3000, 10}, {3, 20, 1},       {200, 22000, 1}, {16, 40, 127},
                       {2, 40, 127},    {255, 12000, 60}, {5, 5000, 1}};

TEST(Paths, EveryLayoutMatchesTheReference) {
    const uint32_t seed = testsupport::seed(20240601);
    for (bool inPlace : {false, true}) {
        for (const Layout &l : kLayouts) {
            const std::string name = describe(l) + (inPlace ? ", in place" : "");
            SCOPED_TRACE(name);
            testsupport::Rng rng(seed);
            auto u = makeUnit(l.mask);
            ASSERT_TRUE(u);
            lowpassmodel::Model m;
            int block = 0;
            for (const Step &s : kSteps) {
                const std::string ctx = name + ", block " + std::to_string(block++);
                u->setParameter(0, s.cutoff);
                u->setParameter(1, s.resonance);
                m.set(0, s.cutoff);
                m.set(1, s.resonance);
                const std::vector<float> in = makeInput(l, s.frames, rng);
                std::vector<float> ref(in.size(), 9.0f);
                m.process(in.data(), ref.data(), s.frames, l.channels, l.mask);
                std::vector<float> out = in;
                if (!inPlace) out.assign(in.size(), 9.0f);
                ASSERT_EQ(u->process(inPlace ? out.data() : in.data(), out.data(), s.frames, l.channels), STATUS_OK);
                expectBlock(l, out, ref, ctx);
                expectHistory(*u, m, ctx);
            }
        }
    }
}

// Known numbers, independent of the reference: the impulse response of the
// default unit, and a constant input settling to 1 on every filtered channel.
TEST(Paths, KnownResponsesOnEveryFilteredChannel) {
    const double impulse[] = {0.137320, 0.162484, 0.148238, 0.123315};
    for (const Layout &l : kLayouts) {
        if (l.mask == 0x0008) continue;  // nothing filtered
        SCOPED_TRACE(describe(l));
        auto u = makeUnit(l.mask);
        ASSERT_TRUE(u);
        std::vector<float> in(4 * l.channels, 0.0f), out(in.size());
        for (int k = 0; k < l.channels; ++k) in[k] = 1.0f;
        ASSERT_EQ(u->process(in.data(), out.data(), 4, l.channels), STATUS_OK);
        for (int k = 0; k < l.channels; ++k) {
            if (!filtered(l, k)) continue;
            for (int n = 0; n < 4; ++n)
                EXPECT_NEAR(out[n * l.channels + k], impulse[n], impulse[n] * 5e-6) << "channel " << k << " frame " << n;
        }

        const unsigned int frames = 512;
        in.assign(frames * l.channels, 1.0f);
        out.assign(in.size(), 0.0f);
        u->reset();
        ASSERT_EQ(u->process(in.data(), out.data(), frames, l.channels), STATUS_OK);
        for (int k = 0; k < l.channels; ++k) {
            if (!filtered(l, k)) continue;
            EXPECT_NEAR(out[(frames - 1) * l.channels + k], 1.0f, 1e-5f) << "channel " << k;
        }
    }
}

// One block of 128 frames against the same input in pieces: the history
// carries across the seams (the offset may differ in sign there).
TEST(Paths, SplitBlocksMatchOneBlock) {
    testsupport::Rng rng(testsupport::seed(777));
    const unsigned int splits[][3] = {{64, 64, 0}, {1, 127, 0}, {100, 27, 1}, {3, 5, 120}};
    for (const Layout &l : kLayouts) {
        SCOPED_TRACE(describe(l));
        const std::vector<float> in = makeInput(l, 128, rng);
        auto whole = makeUnit(l.mask);
        ASSERT_TRUE(whole);
        whole->setParameter(0, 2000.0f);
        whole->setParameter(1, 90.0f);
        std::vector<float> ref(in.size());
        ASSERT_EQ(whole->process(in.data(), ref.data(), 128, l.channels), STATUS_OK);
        for (const auto &split : splits) {
            auto u = makeUnit(l.mask);
            ASSERT_TRUE(u);
            u->setParameter(0, 2000.0f);
            u->setParameter(1, 90.0f);
            std::vector<float> out(in.size(), 9.0f);
            std::size_t at = 0;
            for (unsigned int frames : split) {
                ASSERT_EQ(u->process(in.data() + at, out.data() + at, frames, l.channels), STATUS_OK);
                at += std::size_t(frames) * l.channels;
            }
            expectBlock(l, out, ref, "split " + std::to_string(split[0]) + "+" + std::to_string(split[1]));
        }
    }
}

// One unit through a seeded run of blocks whose channel count and mask change
// from block to block: every path hands its history to the next without a
// break, and copied channels keep theirs.
TEST(Paths, SwitchingPathsKeepsEveryChannelsState) {
    testsupport::Rng rng(testsupport::seed(4242));
    const int counts[] = {1, 2, 3, 6, 8, 20};
    const unsigned short masks[] = {0xFFFF, 0xFFFF, 0x0001, 0x0002, 0x00FE, 0x0055, 0xA5A5, 0x0000};
    auto u = makeUnit(0xFFFF);
    ASSERT_TRUE(u);
    lowpassmodel::Model m;
    for (int block = 0; block < 300; ++block) {
        const Layout l = {counts[rng.below(6)], masks[rng.below(8)], "mixed"};
        const unsigned int frames = rng.below(70);
        if (rng.below(8) == 0) {
            const float cutoff = rng.uniform(30.0f, 20000.0f);
            u->setParameter(0, cutoff);
            m.set(0, cutoff);
        }
        const std::string ctx = "block " + std::to_string(block) + ", " + describe(l);
        u->setChannelMask(l.mask);
        const std::vector<float> in = makeInput(l, frames, rng);
        std::vector<float> out(in.size(), 9.0f), ref(in.size(), 9.0f);
        m.process(in.data(), ref.data(), frames, l.channels, l.mask);
        ASSERT_EQ(u->process(in.data(), out.data(), frames, l.channels), STATUS_OK);
        expectBlock(l, out, ref, ctx);
        expectHistory(*u, m, ctx);
    }
}

// Cutoff 1 Hz at 48000 Hz: every output sample is +0.0 whatever its mask bit,
// the history of the block's positions is cleared and the rest kept; an empty
// block clears it too. With no active channel the block is copied instead.
TEST(Paths, SilentStateWritesZerosAndClearsTheBlocksHistory) {
    const Layout layouts[] = {{1, 0x0001, "frames"}, {8, 0x00FF, "frames"}, {3, 0x0001, "lanes"},
                              {20, 0xFFFF, "lanes"}, {5, 0x0010, "lanes"}};
    testsupport::Rng rng(testsupport::seed(11));
    for (const Layout &l : layouts) {
        for (unsigned int frames : {0u, 1u, 37u}) {
            SCOPED_TRACE(describe(l) + ", " + std::to_string(frames) + " frames");
            auto u = makeUnit(0xFFFF);
            ASSERT_TRUE(u);
            std::vector<float> warm(64 * 16, 0.25f), sink(warm.size());
            ASSERT_EQ(u->process(warm.data(), sink.data(), 64, 16), STATUS_OK);  // every history non-zero
            u->setChannelMask(l.mask);
            u->setParameter(0, 1.0f);
            std::vector<float> in = makeInput(l, frames, rng);
            in.reserve(in.size() + 1);  // a real buffer even for an empty block
            std::vector<float> out(in.size() + 4, 9.0f);
            ASSERT_EQ(u->process(in.data(), out.data(), frames, l.channels), STATUS_OK);
            for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(bitsOf(out[i]), 0u) << "sample " << i;
            for (std::size_t i = in.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 9.0f) << "written past the block";
            const YULM::DSPLowPass2 &f = fields(*u);
            for (int k = 0; k < 16; ++k) {
                if (k < l.channels) {
                    EXPECT_TRUE(f.mHistory[k][0] == 0.0f && f.mHistory[k][1] == 0.0f) << k;
                } else {
                    EXPECT_NE(f.mHistory[k][0], 0.0f) << "history " << k << " is not the block's";
                }
            }
        }
    }
    // No active channel wins over the silent state: a copy.
    auto u = makeUnit(0x0004);
    ASSERT_TRUE(u);
    u->setParameter(0, 1.0f);
    const Layout l = {2, 0x0004, "copy"};
    const std::vector<float> in = makeInput(l, 9, rng);
    std::vector<float> out(in.size());
    ASSERT_EQ(u->process(in.data(), out.data(), 9, 2), STATUS_OK);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(bitsOf(out[i]), bitsOf(in[i])) << i;
    EXPECT_EQ(fields(*u).mCutoff, 1.0f) << "the change is taken over even when only copying";
}

// Null input: nothing written, the change stays pending. Empty block: nothing
// written, the change is taken over. Null output: nothing happens beyond
// taking over. The output channel count is ignored.
TEST(Paths, NullBuffersEmptyBlocksAndOutChannels) {
    auto u = makeUnit(0xFFFF);
    ASSERT_TRUE(u);
    YULM::DSPLowPass2 &f = fields(*u);
    const float gain = f.mGain;
    std::vector<float> in(8, 0.5f), out(8, 9.0f);
    u->setParameter(0, 1000.0f);
    YULM_DSP_STATE *s = u->state();
    const YULM_DSP_DESCRIPTION_EX &d = u->base()->mDescription;
    EXPECT_EQ(d.read(s, nullptr, out.data(), 8, 1, 1), STATUS_OK);
    for (float v : out) EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(f.mCutoff, 5000.0f);
    EXPECT_EQ(f.mGain, gain);
    EXPECT_EQ(u->parameter(0), 1000.0f);

    EXPECT_EQ(d.read(s, in.data(), out.data(), 0, 1, 1), STATUS_OK);
    for (float v : out) EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(f.mCutoff, 1000.0f);
    EXPECT_NE(f.mGain, gain);

    u->setParameter(0, 2000.0f);
    EXPECT_EQ(d.read(s, in.data(), nullptr, 8, 1, 1), STATUS_OK);
    EXPECT_EQ(f.mCutoff, 2000.0f);
    EXPECT_EQ(f.mHistory[0][0], 0.0f);

    std::vector<float> a(8), b(8);
    auto v = makeUnit(0xFFFF);
    ASSERT_TRUE(v);
    v->setParameter(0, 2000.0f);
    EXPECT_EQ(d.read(s, in.data(), a.data(), 4, 2, 0), STATUS_OK);
    EXPECT_EQ(v->base()->mDescription.read(v->state(), in.data(), b.data(), 4, 2, 99), STATUS_OK);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(a[i], b[i], 1e-6f) << i;
}

using YULM::fpenv::Control;
using YULM::fpenv::readControl;
using YULM::fpenv::writeControl;

// Whether this CPU (or emulator) honours flush-to-zero; valgrind does not.
bool flushHonoured() {
    const Control saved = readControl();
    writeControl(saved | YULM::fpenv::kFlushBits);
    volatile float tiny = 1e-30f, scale = 1e-10f;
    volatile float product = tiny * scale;  // volatile: kept before the restore
    writeControl(saved);
    return product == 0.0f;
}

// The cut gain of 20 Hz at 48000 Hz with a live history: the feedback decays
// towards the subnormal range, which the offset cannot prevent (it is
// multiplied by the zero gain). Flushed, the decay ends among the smallest
// normal numbers (a flushed fb2 term lets it rise again) and never goes below.
TEST(Denormals, DecayAtCutGainNeverGoesSubnormal) {
    if (!flushHonoured()) GTEST_SKIP() << "flush-to-zero is not honoured here";
    const Layout layouts[] = {{1, 0x0001, "frames"}, {8, 0x00FF, "frames"}, {3, 0x0005, "lanes"}};
    for (const Layout &l : layouts) {
        SCOPED_TRACE(describe(l));
        auto u = makeUnit(l.mask);
        ASSERT_TRUE(u);
        const unsigned int frames = 256;
        std::vector<float> in(frames * l.channels, 1.0f), out(in.size());
        ASSERT_EQ(u->process(in.data(), out.data(), frames, l.channels), STATUS_OK);  // history near 1
        u->setParameter(0, 20.0f);
        std::fill(in.begin(), in.end(), 0.0f);
        float tail = 0.0f;  // peak over the last 100 blocks
        for (int block = 0; block < 400; ++block) {
            ASSERT_EQ(u->process(in.data(), out.data(), frames, l.channels), STATUS_OK);
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_NE(std::fpclassify(out[i]), FP_SUBNORMAL) << "block " << block << " sample " << i;
                if (block >= 300) tail = std::fmax(tail, std::fabs(out[i]));
            }
        }
        EXPECT_LT(tail, 1e-30f) << "the tail has not decayed";
        for (int k = 0; k < l.channels; ++k)
            EXPECT_NE(std::fpclassify(fields(*u).mHistory[k][1]), FP_SUBNORMAL) << "history " << k;
    }
}

// The host's rounding, masks and flush bits survive every path: the default,
// flushing on, rounding toward zero, and one other control bit alone.
TEST(Denormals, ControlRegisterIsRestored) {
    const Control saved = readControl();
#if defined(__SSE2__)
    const Control control = 0xFFC0u;  // MXCSR: every bit but the sticky flags
    const Control settings[] = {0x1F80u, 0x1F80u | 0x8040u, 0x1F80u | 0x6000u, 0x1F80u | 0x0040u};
#else
    // FPCR (aarch64) or FPSCR (armhf): AHP, DN, FZ, RMode and the trap
    // enables, the control bits of both (FPSCR's others are flags).
    const Control control = 0x07C09F00u;
    const Control settings[] = {0x0u, 1u << 24, 3u << 22, 1u << 25};  // -, FZ, toward zero, DN
#endif
    const Layout layouts[] = {{1, 0x1, "frames"}, {3, 0x5, "lanes"}, {2, 0x0, "copy"}};
    for (unsigned int setting : settings) {
        for (const Layout &l : layouts) {
            auto u = makeUnit(l.mask);
            ASSERT_TRUE(u);
            std::vector<float> in(16 * l.channels, 0.5f), out(in.size());
            writeControl(setting);
            const Control before = readControl();  // as this CPU (or emulator) took it
            const YULM_STATUS st = u->process(in.data(), out.data(), 16, l.channels);
            const Control after = readControl();
            writeControl(saved);
            EXPECT_EQ(st, STATUS_OK);
            EXPECT_EQ(after & control, before & control) << describe(l) << ", control " << std::hex << setting;
        }
    }
}

// FNV-1a over the bits of every output and the final histories of a fixed
// run over every layout. The inputs stay far from zero, so the offset's sign
// (which depends on what ran before) cannot reach the result.
TEST(Golden, DigestIsTheSameOnBothBuilds) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFFu;
            h *= 0x100000001b3ull;
        }
    };
    testsupport::Rng rng(0x5EEDu);  // fixed: the digest below belongs to it
    const Step steps[] = {{300, 5000, 1}, {77, 20, 1}, {128, 40, 127}, {64, 1, 1}, {129, 22000, 127}, {33, 330, 64}};
    for (const Layout &l : kLayouts) {
        auto u = makeUnit(l.mask);
        ASSERT_TRUE(u);
        for (const Step &s : steps) {
            u->setParameter(0, s.cutoff);
            u->setParameter(1, s.resonance);
            std::vector<float> in(std::size_t(s.frames) * l.channels), out(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) {
                const float mag = rng.uniform(0.01f, 1.0f);
                in[i] = filtered(l, int(i % l.channels)) ? (rng.below(2) ? mag : -mag) : fromBits(kSpecials[rng.below(8)]);
            }
            ASSERT_EQ(u->process(in.data(), out.data(), s.frames, l.channels), STATUS_OK);
            for (float v : out) mix(bitsOf(v));
        }
        for (const auto &hk : fields(*u).mHistory) {
            mix(bitsOf(hk[0]));
            mix(bitsOf(hk[1]));
        }
    }
    const uint64_t kGolden = YULM_LOWPASS_GOLDEN_DIGEST;  // the compatibility host checks the same
    EXPECT_EQ(h, kGolden) << "digest 0x" << std::hex << h;
}

}  // namespace
