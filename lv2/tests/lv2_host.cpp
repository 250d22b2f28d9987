// The bundle in a lilv host: metadata as lilv reads it against the plug-in's
// own description, and every plug-in run through the bridge against a unit of
// the build's plug-in library driven directly through our host with the same
// blocks and parameter changes: the same bits, with no allocation or lock in
// run(). LV2_PATH names the build's lv2/ folder, YULM_PLUGIN the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lv2_harness.h"
#include "yulm_host.h"
#include "yulm_watch.h"

namespace {

using lv2test::Instance;
using yulmlv2::Layout;

lv2test::World &world() {
    static lv2test::World w;
    return w;
}

yulmhost::Plugin &library() {
    static std::unique_ptr<yulmhost::Plugin> p = [] {
        const char *path = std::getenv("YULM_PLUGIN");
        std::string error;
        auto loaded = yulmhost::Plugin::load(path ? path : "", &error);
        if (!loaded) ADD_FAILURE() << error;
        return loaded;
    }();
    return *p;
}

// Noise that never comes near zero, so the engine's ±1e-20 anti-denormal
// offset, whose sign each library copy in this process keeps for itself,
// cannot move a bit: x + 1e-20 == x for every sample.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed ? seed : 1;
    for (float &x : v) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        const float u = float(s >> 8) / float(1 << 24);  // [0, 1)
        x = (u < 0.5f ? -1.0f : 1.0f) * (0.05f + 0.75f * std::fabs(2.0f * u - 1.0f));
    }
    return v;
}

struct Step {
    uint32_t frames;
    float cutoff, resonance;  // control values for this call
};

// The schedule through a unit of the library directly, one read per step.
std::vector<std::vector<float>> reference(const Layout &l, int rate, const std::vector<Step> &steps,
                                          const std::vector<std::vector<float>> &input) {
    auto unit = yulmhost::Unit::create(library(), rate);
    EXPECT_TRUE(unit);
    std::vector<std::vector<float>> out(l.channels, std::vector<float>(input[0].size()));
    if (!unit) return out;
    std::vector<float> block;
    uint32_t at = 0;
    for (const Step &s : steps) {
        unit->setParameter(0, s.cutoff);
        unit->setParameter(1, s.resonance);
        block.assign(size_t(s.frames) * l.channels, 0.0f);
        for (uint32_t f = 0; f < s.frames; ++f)
            for (int c = 0; c < l.channels; ++c) block[f * l.channels + c] = input[c][at + f];
        unit->process(block.data(), block.data(), s.frames, l.channels);
        for (uint32_t f = 0; f < s.frames; ++f)
            for (int c = 0; c < l.channels; ++c) out[c][at + f] = block[f * l.channels + c];
        at += s.frames;
    }
    return out;
}

// The same schedule through the bridge; the ports move along the buffers.
void runSchedule(Instance &inst, const std::vector<Step> &steps) {
    uint32_t at = 0;
    for (const Step &s : steps) {
        inst.control(0) = s.cutoff;
        inst.control(1) = s.resonance;
        inst.connect(at);
        inst.run(s.frames);
        at += s.frames;
    }
}

void fillInput(Instance &inst, std::vector<std::vector<float>> *copy, uint32_t frames, uint32_t seed) {
    copy->clear();
    for (int c = 0; c < inst.channels(); ++c) {
        copy->push_back(noise(frames, seed + 977u * uint32_t(c)));
        std::memcpy(inst.in(c), copy->back().data(), frames * sizeof(float));
    }
}

// First differing sample of each channel, as text; empty when all agree bitwise.
std::string compare(Instance &inst, const std::vector<std::vector<float>> &want) {
    for (int c = 0; c < inst.channels(); ++c)
        for (size_t f = 0; f < want[c].size(); ++f)
            if (std::memcmp(&inst.out(c)[f], &want[c][f], sizeof(float)) != 0)
                return "channel " + std::to_string(c) + " frame " + std::to_string(f) + ": " +
                       std::to_string(inst.out(c)[f]) + " instead of " + std::to_string(want[c][f]);
    return "";
}

// Blocks of `block` frames with a zero-length call after every third, and
// the controls changing every few calls (a high resonance and a low cutoff
// among them).
std::vector<Step> schedule(uint32_t block, uint32_t total) {
    const float settings[][2] = {{5000, 1}, {300, 100}, {20, 127}, {12000, 40}, {80, 1}, {1, 1}, {22000, 127}};
    std::vector<Step> steps;
    uint32_t at = 0;
    for (int i = 0; at < total; ++i) {
        const float *s = settings[(i / 3) % (sizeof settings / sizeof settings[0])];
        const uint32_t n = block < total - at ? block : total - at;
        steps.push_back({n, s[0], s[1]});
        if (i % 3 == 2) steps.push_back({0, settings[(i / 3 + 1) % 7][0], settings[(i / 3 + 1) % 7][1]});
        at += n;
    }
    return steps;
}

TEST(Lv2Metadata, PortsFollowTheDescription) {
    LilvWorld *w = world().world();
    LilvNode *unitProp = lilv_new_uri(w, "http://lv2plug.in/ns/extensions/units#unit");
    LilvNode *hz = lilv_new_uri(w, "http://lv2plug.in/ns/extensions/units#hz");
    LilvNode *logarithmic = lilv_new_uri(w, "http://lv2plug.in/ns/ext/port-props#logarithmic");
    LilvNode *hardRT = lilv_new_uri(w, "http://lv2plug.in/ns/lv2core#hardRTCapable");
    LilvNode *licence = lilv_new_uri(w, "http://usefulinc.com/ns/doap#license");
    LilvNode *input = lilv_new_uri(w, LILV_URI_INPUT_PORT), *output = lilv_new_uri(w, LILV_URI_OUTPUT_PORT);
    LilvNode *audio = lilv_new_uri(w, LILV_URI_AUDIO_PORT), *control = lilv_new_uri(w, LILV_URI_CONTROL_PORT);
    yulmhost::Plugin &lib = library();
    const int params = lib.parameterCount();
    ASSERT_EQ(params, 2);
    for (const Layout &l : yulmlv2::kLayouts) {
        SCOPED_TRACE(l.uri);
        const LilvPlugin *p = world().plugin(l.uri);
        ASSERT_TRUE(p);
        LilvNode *name = lilv_plugin_get_name(p);
        EXPECT_EQ(std::string(lilv_node_as_string(name)), lib.name() + " (" + l.title + ")");
        lilv_node_free(name);
        EXPECT_TRUE(lilv_plugin_has_feature(p, hardRT));
        LilvNodes *required = lilv_plugin_get_required_features(p);
        EXPECT_EQ(lilv_nodes_size(required), 0u);
        lilv_nodes_free(required);
        LilvNodes *lic = lilv_plugin_get_value(p, licence);
        EXPECT_EQ(lilv_nodes_size(lic), 1u);
        // The configured one: the project's, as the packages declare it.
        if (lilv_nodes_size(lic) == 1u) {
            EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(lic)), YULM_LV2_LICENSE);
        }
        lilv_nodes_free(lic);
        ASSERT_EQ(lilv_plugin_get_num_ports(p), uint32_t(2 * l.channels + params));
        for (int c = 0; c < l.channels; ++c) {
            const LilvPort *in = lilv_plugin_get_port_by_index(p, yulmlv2::inputPort(l, c));
            const LilvPort *out = lilv_plugin_get_port_by_index(p, yulmlv2::outputPort(l, c));
            EXPECT_TRUE(lilv_port_is_a(p, in, audio) && lilv_port_is_a(p, in, input)) << c;
            EXPECT_TRUE(lilv_port_is_a(p, out, audio) && lilv_port_is_a(p, out, output)) << c;
        }
        for (int i = 0; i < params; ++i) {
            const YULM_DSP_PARAMETERDESC &d = *lib.parameterDesc(i);
            const LilvPort *port = lilv_plugin_get_port_by_index(p, yulmlv2::controlPort(l, i));
            ASSERT_TRUE(lilv_port_is_a(p, port, control) && lilv_port_is_a(p, port, input));
            LilvNode *pname = lilv_port_get_name(p, port);
            EXPECT_EQ(std::string(lilv_node_as_string(pname)), lib.parameterName(i));
            lilv_node_free(pname);
            LilvNode *def, *min, *max;
            lilv_port_get_range(p, port, &def, &min, &max);
            EXPECT_EQ(lilv_node_as_float(def), d.defaultValue) << i;
            EXPECT_EQ(lilv_node_as_float(min), d.min) << i;
            EXPECT_EQ(lilv_node_as_float(max), d.max) << i;
            lilv_node_free(def), lilv_node_free(min), lilv_node_free(max);
            // Only the cutoff has a unit ("hz" in the description), shown on a log scale.
            const bool isHz = lib.parameterLabel(i) == "hz";
            LilvNodes *units = lilv_port_get_value(p, port, unitProp);
            EXPECT_EQ(units && lilv_nodes_contains(units, hz), isHz) << i;
            EXPECT_EQ(lilv_nodes_size(units), isHz ? 1u : 0u) << i;
            lilv_nodes_free(units);
            EXPECT_EQ(lilv_port_has_property(p, port, logarithmic), isHz) << i;
        }
    }
    for (LilvNode *n : {unitProp, hz, logarithmic, hardRT, licence, input, output, audio, control}) lilv_node_free(n);
}

// Every layout, block sizes 1, 7, 64 and 4096 with zero-length calls between,
// separate and shared (in-place) buffers, with and without the host's
// maxBlockLength (64: a 4096-frame call then runs in pieces): the same bits
// as the unit read directly with the same blocks, and run() neither
// allocates nor locks.
TEST(Lv2Run, SameBitsAsTheUnitWithoutAllocationOrLock) {
    std::vector<std::string> missed;
    yulmwatch::allocFunctions(&missed);
    yulmwatch::lockFunctions(&missed);
    ASSERT_TRUE(missed.empty()) << "not interposed: " << missed.front();
    const uint32_t total = 8192 + 5;
    for (const Layout &l : yulmlv2::kLayouts)
        for (uint32_t block : {1u, 7u, 64u, 4096u})
            for (bool inPlace : {false, true})
                for (int32_t maxBlock : {0, 64}) {
                    SCOPED_TRACE(std::string(l.uri) + " block " + std::to_string(block) + (inPlace ? " in place" : "") +
                                 (maxBlock ? " maxBlockLength 64" : ""));
                    const std::vector<Step> steps = schedule(block, total);
                    Instance inst(world(), l, 48000, total, inPlace, maxBlock);
                    ASSERT_TRUE(inst.ok());
                    std::vector<std::vector<float>> input;
                    fillInput(inst, &input, total, block * 31u + l.channels);
                    const auto want = reference(l, 48000, steps, input);
                    yulmwatch::start();
                    runSchedule(inst, steps);
                    const yulmwatch::Counts n = yulmwatch::stop();
                    EXPECT_EQ(n.allocs, 0);
                    EXPECT_EQ(n.frees, 0);
                    EXPECT_EQ(n.locks, 0);
                    ASSERT_EQ(compare(inst, want), "");
                }
}

// A control set between two calls is in effect for the whole next call and
// not before: cutoff 1 Hz is the unit's silent state, exact zeros.
TEST(Lv2Run, ControlsAreTakenAtTheStartOfEachCall) {
    Instance inst(world(), yulmlv2::kLayouts[1], 48000, 192);
    ASSERT_TRUE(inst.ok());
    std::vector<std::vector<float>> input;
    fillInput(inst, &input, 192, 7);
    auto silent = [&](uint32_t from) {
        for (int c = 0; c < 2; ++c)
            for (uint32_t f = from; f < from + 64; ++f)
                if (inst.out(c)[f] != 0.0f) return false;
        return true;
    };
    inst.run(64);
    inst.control(0) = 1.0f;
    inst.connect(64);
    inst.run(64);
    inst.control(0) = 5000.0f;
    inst.connect(128);
    inst.run(64);
    EXPECT_FALSE(silent(0));
    EXPECT_TRUE(silent(64));
    EXPECT_FALSE(silent(128));
}

// Host values outside the description's range run as the nearer end; NaN as
// the default.
TEST(Lv2Run, ControlsOutsideTheRangeAreHeldToIt) {
    const float nan = std::nanf("");
    const struct {
        float cutoff, resonance, asCutoff, asResonance;
    } rows[] = {
        {1e6f, 1, 22000, 1}, {-5, 1, 1, 1}, {300, 500, 300, 127}, {300, 0, 300, 1}, {nan, nan, 5000, 1},
    };
    const Layout &l = yulmlv2::kLayouts[1];
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.cutoff) + ", " + std::to_string(r.resonance));
        Instance inst(world(), l, 44100, 512);
        ASSERT_TRUE(inst.ok());
        std::vector<std::vector<float>> input;
        fillInput(inst, &input, 512, 3);
        runSchedule(inst, {{512, r.cutoff, r.resonance}});
        EXPECT_EQ(compare(inst, reference(l, 44100, {{512, r.asCutoff, r.asResonance}}, input)), "");
    }
}

// activate() clears the filter history: after it the output is that of a new
// unit over the same input.
TEST(Lv2Run, ActivateResetsTheUnit) {
    const Layout &l = yulmlv2::kLayouts[3];
    Instance inst(world(), l, 48000, 1024);
    ASSERT_TRUE(inst.ok());
    std::vector<std::vector<float>> input;
    fillInput(inst, &input, 1024, 11);
    inst.control(1) = 100.0f;
    inst.run(512);
    for (int c = 0; c < l.channels; ++c) std::memcpy(inst.in(c) + 512, inst.in(c), 512 * sizeof(float));
    inst.activate();
    inst.connect(512);
    inst.run(512);
    const auto want = reference(l, 48000, {{512, 5000, 100}}, input);
    for (int c = 0; c < l.channels; ++c)
        ASSERT_EQ(std::memcmp(inst.out(c) + 512, want[c].data(), 512 * sizeof(float)), 0) << c;
}

// Several instances of every layout in one process share the bridge's one
// host and Global record: run side by side on one thread, then two at a time
// on their own threads, each gives its own unit's output; instances made after
// others are gone, and after all are gone (the library loaded anew), still do.
TEST(Lv2Instances, ShareOneProcessCorrectly) {
    const uint32_t frames = 4096;
    struct Case {
        const Layout *layout;
        int rate;
        float cutoff, resonance;
        std::unique_ptr<Instance> inst;
        std::vector<std::vector<float>> input, want;
    };
    auto make = [&](std::vector<Case> &cases) {
        int i = 0;
        for (const Layout &l : yulmlv2::kLayouts)
            for (int rate : {44100, 96000}) {
                Case c{&l, rate, 200.0f + 900.0f * float(i), 1.0f + 18.0f * float(i), nullptr, {}, {}};
                c.inst.reset(new Instance(world(), l, rate, frames));
                ASSERT_TRUE(c.inst->ok());
                fillInput(*c.inst, &c.input, frames, 100u + uint32_t(i++));
                c.want = reference(l, rate, {{frames, c.cutoff, c.resonance}}, c.input);
                c.inst->control(0) = c.cutoff;
                c.inst->control(1) = c.resonance;
                cases.push_back(std::move(c));
            }
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after every instance was gone" : "first instances");
        std::vector<Case> cases;
        make(cases);
        for (uint32_t at = 0; at < frames / 2; at += 256)
            for (Case &c : cases) {
                c.inst->connect(at);
                c.inst->run(256);
            }
        // The second half two at a time, each on its own thread.
        for (size_t k = 0; k + 1 < cases.size(); k += 2) {
            auto second = [&](Case &c) {
                for (uint32_t at = frames / 2; at < frames; at += 128) {
                    c.inst->connect(at);
                    c.inst->run(128);
                }
            };
            std::thread a(second, std::ref(cases[k])), b(second, std::ref(cases[k + 1]));
            a.join(), b.join();
        }
        for (Case &c : cases) EXPECT_EQ(compare(*c.inst, c.want), "") << c.layout->uri << " at " << c.rate;
        for (size_t k = 0; k < cases.size(); k += 2) cases[k].inst.reset();
        Instance late(world(), yulmlv2::kLayouts[1], 48000, 256);
        ASSERT_TRUE(late.ok());
        std::vector<std::vector<float>> input;
        fillInput(late, &input, 256, 5);
        late.run(256);
        EXPECT_EQ(compare(late, reference(yulmlv2::kLayouts[1], 48000, {{256, 5000, 1}}, input)), "");
    }
}

TEST(Lv2Instances, RefusesWhatItCannotRun) {
    const LilvPlugin *p = world().plugin(yulmlv2::kLayouts[0].uri);
    ASSERT_TRUE(p);
    for (double rate : {0.0, -48000.0, 1e12, double(std::nanf(""))}) {
        LilvInstance *inst = lilv_plugin_instantiate(p, rate, nullptr);
        EXPECT_EQ(inst, nullptr) << rate;
        if (inst) lilv_instance_free(inst);
    }
}

}  // namespace
