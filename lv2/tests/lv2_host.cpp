// The bundle in a lilv host: metadata as lilv reads it against the plug-in's
// own description, and every plug-in run through the bridge against a unit of
// the build's plug-in library driven directly through our host with the same
// blocks and parameter changes: the same bits, with no allocation or lock in
// run(). LV2_PATH names the build's lv2/ folder, YULM_PLUGIN the library.
#include <gtest/gtest.h>
#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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
    LilvNode *enabled = lilv_new_uri(w, LV2_CORE__enabled), *integer = lilv_new_uri(w, LV2_CORE__integer);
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
        ASSERT_EQ(lilv_plugin_get_num_ports(p), uint32_t(2 * l.channels + params + 1));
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
        // The bypass control after them: what hosts take for their bypass
        // switch, on by default.
        const LilvPort *port = lilv_plugin_get_port_by_index(p, yulmlv2::enabledPort(l, params));
        ASSERT_TRUE(port && lilv_port_is_a(p, port, control) && lilv_port_is_a(p, port, input));
        EXPECT_EQ(lilv_plugin_get_port_by_designation(p, input, enabled), port);
        EXPECT_TRUE(lilv_port_has_property(p, port, integer));
        LilvNode *def, *min, *max;
        lilv_port_get_range(p, port, &def, &min, &max);
        EXPECT_EQ(lilv_node_as_float(def), 1.0f);
        EXPECT_EQ(lilv_node_as_float(min), 0.0f);
        EXPECT_EQ(lilv_node_as_float(max), 1.0f);
        lilv_node_free(def), lilv_node_free(min), lilv_node_free(max);
    }
    for (LilvNode *n : {unitProp, hz, logarithmic, hardRT, licence, input, output, audio, control, enabled, integer})
        lilv_node_free(n);
}

// Each channel of a layout in its input and output group, with the
// designation that its name gives it, the two groups of the layout's class
// and marked as the plug-in's main ones: what hosts such as GStreamer need to
// take more than one channel. Mono has one port and no group.
TEST(Lv2Metadata, ChannelsAreGroupedAndDesignated) {
    LilvWorld *w = world().world();
    const std::string pg = "http://lv2plug.in/ns/ext/port-groups#";
    const std::map<std::string, std::string> designation = {
        {"Left", "left"},         {"Right", "right"},          {"Centre", "center"},
        {"LFE", "lowFrequencyEffects"}, {"Left back", "rearLeft"}, {"Right back", "rearRight"},
        {"Left side", "sideLeft"}, {"Right side", "sideRight"},
    };
    const std::map<int, std::string> groupClass = {{2, "StereoGroup"}, {6, "FivePointOneGroup"}, {8, "SevenPointOneGroup"}};
    LilvNode *mainIn = lilv_new_uri(w, (pg + "mainInput").c_str()), *mainOut = lilv_new_uri(w, (pg + "mainOutput").c_str());
    LilvNode *group = lilv_new_uri(w, (pg + "group").c_str()), *source = lilv_new_uri(w, (pg + "source").c_str());
    LilvNode *designates = lilv_new_uri(w, LV2_CORE__designation), *symbol = lilv_new_uri(w, LV2_CORE__symbol);
    LilvNode *type = lilv_new_uri(w, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    auto uriOf = [](const LilvNode *n) { return n && lilv_node_is_uri(n) ? std::string(lilv_node_as_uri(n)) : std::string(); };
    auto isA = [&](const LilvNode *subject, const std::string &cls) {
        LilvNode *c = lilv_new_uri(w, (pg + cls).c_str());
        const bool yes = lilv_world_ask(w, subject, type, c);
        lilv_node_free(c);
        return yes;
    };
    for (const Layout &l : yulmlv2::kLayouts) {
        SCOPED_TRACE(l.uri);
        const LilvPlugin *p = world().plugin(l.uri);
        ASSERT_TRUE(p);
        LilvNodes *ins = lilv_plugin_get_value(p, mainIn), *outs = lilv_plugin_get_value(p, mainOut);
        if (l.channels == 1) {
            EXPECT_EQ(lilv_nodes_size(ins) + lilv_nodes_size(outs), 0u);
            LilvNode *g = lilv_port_get(p, lilv_plugin_get_port_by_index(p, 0), group);
            EXPECT_EQ(g, nullptr);
            lilv_node_free(g);
        } else {
            ASSERT_EQ(lilv_nodes_size(ins), 1u);
            ASSERT_EQ(lilv_nodes_size(outs), 1u);
            const LilvNode *in = lilv_nodes_get_first(ins), *out = lilv_nodes_get_first(outs);
            EXPECT_TRUE(isA(in, "InputGroup") && isA(in, groupClass.at(l.channels)));
            EXPECT_TRUE(isA(out, "OutputGroup") && isA(out, groupClass.at(l.channels)));
            EXPECT_TRUE(lilv_world_ask(w, out, source, in));
            for (const LilvNode *g : {in, out}) {
                LilvNode *sym = lilv_world_get(w, g, symbol, nullptr);
                EXPECT_TRUE(sym && lilv_node_is_string(sym)) << uriOf(g);
                lilv_node_free(sym);
            }
            for (int c = 0; c < l.channels; ++c)
                for (bool input : {true, false}) {
                    const LilvPort *port = lilv_plugin_get_port_by_index(
                        p, input ? yulmlv2::inputPort(l, c) : yulmlv2::outputPort(l, c));
                    LilvNode *g = lilv_port_get(p, port, group), *d = lilv_port_get(p, port, designates);
                    EXPECT_EQ(uriOf(g), uriOf(input ? in : out)) << l.names[c];
                    EXPECT_EQ(uriOf(d), pg + designation.at(l.names[c])) << l.names[c];
                    lilv_node_free(g), lilv_node_free(d);
                }
        }
        lilv_nodes_free(ins), lilv_nodes_free(outs);
    }
    for (LilvNode *n : {mainIn, mainOut, group, source, designates, symbol, type}) lilv_node_free(n);
}

// The version is the project's, in LV2's even numbers for a release; the
// maintainer is the packages' one; the comment says what the filter is and
// where it falls silent, and the silence is where it says.
TEST(Lv2Metadata, VersionMaintainerAndComment) {
    LilvWorld *w = world().world();
    LilvNode *minorProp = lilv_new_uri(w, LV2_CORE__minorVersion), *microProp = lilv_new_uri(w, LV2_CORE__microVersion);
    LilvNode *commentProp = lilv_new_uri(w, "http://www.w3.org/2000/01/rdf-schema#comment");
    std::string said;
    for (const Layout &l : yulmlv2::kLayouts) {
        SCOPED_TRACE(l.uri);
        const LilvPlugin *p = world().plugin(l.uri);
        ASSERT_TRUE(p);
        LilvNodes *minor = lilv_plugin_get_value(p, minorProp), *micro = lilv_plugin_get_value(p, microProp);
        ASSERT_TRUE(lilv_nodes_size(minor) == 1 && lilv_nodes_size(micro) == 1);
        const int mi = lilv_node_as_int(lilv_nodes_get_first(minor)), mu = lilv_node_as_int(lilv_nodes_get_first(micro));
        lilv_nodes_free(minor), lilv_nodes_free(micro);
        // Odd numbers and minor 0 mark development versions, which hosts may hide.
        EXPECT_TRUE(mi > 0 && mi % 2 == 0 && mu % 2 == 0) << mi << "." << mu;
        EXPECT_EQ(std::to_string(mi / 2 / 1000) + "." + std::to_string(mi / 2 % 1000) + "." + std::to_string(mu / 2),
                  YULM_PROJECT_VERSION);
        LilvNode *name = lilv_plugin_get_author_name(p), *mail = lilv_plugin_get_author_email(p);
        EXPECT_STREQ(name ? lilv_node_as_string(name) : "", "YULM developers");
        EXPECT_STREQ(mail ? lilv_node_as_uri(mail) : "", "mailto:yulm-dev@example.org");
        lilv_node_free(name), lilv_node_free(mail);
        LilvNodes *comment = lilv_plugin_get_value(p, commentProp);
        ASSERT_EQ(lilv_nodes_size(comment), 1u);
        said = lilv_node_as_string(lilv_nodes_get_first(comment));
        lilv_nodes_free(comment);
        EXPECT_NE(said.find("low-pass filter"), std::string::npos) << said;
    }
    for (LilvNode *n : {minorProp, microProp, commentProp}) lilv_node_free(n);
    const std::string lead = "below about ";
    const size_t at = said.find(lead);
    ASSERT_NE(at, std::string::npos) << said;
    const float bound = std::strtof(said.c_str() + at + lead.size(), nullptr);
    EXPECT_NE(said.find(" Hz at 48 kHz", at), std::string::npos) << said;
    ASSERT_GT(bound, 2.0f);
    auto silent = [](float cutoff) {
        Instance inst(world(), yulmlv2::kLayouts[0], 48000, 512);
        std::fill(inst.in(0), inst.in(0) + 512, 0.5f);
        inst.control(0) = cutoff;
        inst.run(512);
        return std::all_of(inst.out(0), inst.out(0) + 512, [](float y) { return y == 0.0f; });
    };
    EXPECT_TRUE(silent(bound - 1.0f)) << bound;
    EXPECT_FALSE(silent(bound + 1.0f)) << bound;
}

// With an older copy of the bundle earlier on the search path (an old one in
// ~/.lv2 beside a newer package), lilv takes the newer: the versions decide.
TEST(Lv2Metadata, ANewerCopyWinsOverAnOlderOneEarlierOnThePath) {
    const char *path = std::getenv("LV2_PATH");
    ASSERT_TRUE(path);
    const std::string bundle = std::string(path) + "/yulm-lowpass.lv2/";
    std::string made = (std::filesystem::temp_directory_path() / "yulm-lv2-older-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(&made[0]));
    const std::string top = made;
    ASSERT_EQ(std::system(("mkdir '" + top + "/yulm-lowpass.lv2' && cp '" + bundle + "'*.ttl '" + top +
                           "/yulm-lowpass.lv2/'")
                              .c_str()),
              0);
    // The copy one minor release older: every lv2:minorVersion lower by 2.
    const std::string ttl = top + "/yulm-lowpass.lv2/yulm-lowpass.ttl";
    std::ifstream f(ttl);
    std::stringstream text;
    text << f.rdbuf();
    std::string t = text.str();
    const std::string key = "lv2:minorVersion ";
    int replaced = 0;
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1), ++replaced) {
        const size_t end = t.find(' ', at + key.size());
        const int v = std::stoi(t.substr(at + key.size(), end - at - key.size()));
        t.replace(at + key.size(), end - at - key.size(), std::to_string(v - 2));
    }
    ASSERT_EQ(replaced, yulmlv2::kLayoutCount);
    std::ofstream(ttl) << t;

    LilvWorld *w = lilv_world_new();
    LilvNode *search = lilv_new_string(w, (top + ":" + path).c_str());
    lilv_world_set_option(w, LILV_OPTION_LV2_PATH, search);
    lilv_world_load_all(w);
    const LilvPlugins *all = lilv_world_get_all_plugins(w);
    for (const Layout &l : yulmlv2::kLayouts) {
        LilvNode *uri = lilv_new_uri(w, l.uri);
        const LilvPlugin *p = lilv_plugins_get_by_uri(all, uri);
        ASSERT_TRUE(p) << l.uri;
        const std::string chosen = lilv_node_as_uri(lilv_plugin_get_bundle_uri(p));
        EXPECT_EQ(chosen.find(top), std::string::npos) << l.uri << " from " << chosen;
        lilv_node_free(uri);
    }
    lilv_node_free(search);
    lilv_world_free(w);
    std::filesystem::remove_all(top);
}

// Every plug-in offers the bundle's presets by name; each holds values in
// the controls' ranges and, applied through lilv's state interface as hosts
// apply them, gives the engine's output at those settings.
TEST(Lv2Presets, EveryPluginOffersThemAndTheyApply) {
    LilvWorld *w = world().world();
    LilvNode *presetClass = lilv_new_uri(w, "http://lv2plug.in/ns/ext/presets#Preset");
    LilvNode *label = lilv_new_uri(w, "http://www.w3.org/2000/01/rdf-schema#label");
    const std::set<std::string> names = {"Telephone", "Next room", "Subwoofer crossover", "Resonant peak"};
    for (const Layout &l : yulmlv2::kLayouts) {
        SCOPED_TRACE(l.uri);
        const LilvPlugin *p = world().plugin(l.uri);
        ASSERT_TRUE(p);
        LilvNodes *presets = lilv_plugin_get_related(p, presetClass);
        std::set<std::string> seen;
        LILV_FOREACH (nodes, it, presets) {
            const LilvNode *preset = lilv_nodes_get(presets, it);
            lilv_world_load_resource(w, preset);
            LilvNodes *labels = lilv_world_find_nodes(w, preset, label, nullptr);
            const std::string name = lilv_nodes_size(labels) ? lilv_node_as_string(lilv_nodes_get_first(labels)) : "";
            lilv_nodes_free(labels);
            SCOPED_TRACE(name);
            seen.insert(name);
            LilvState *state = lilv_state_new_from_world(w, world().urids().mapper(), preset);
            ASSERT_TRUE(state);
            const uint32_t frames = 2048;
            Instance inst(world(), l, 48000, frames);
            ASSERT_TRUE(inst.ok());
            std::vector<std::vector<float>> input;
            fillInput(inst, &input, frames, 21);
            struct Target {
                Instance *inst;
                int set;
            } target{&inst, 0};
            lilv_state_restore(
                state, nullptr,
                [](const char *symbol, void *data, const void *value, uint32_t size, uint32_t type) {
                    Target &t = *static_cast<Target *>(data);
                    ASSERT_EQ(size, sizeof(float));
                    (void)type;
                    const int i = std::string(symbol) == "cutoff_freq" ? 0 : std::string(symbol) == "resonance" ? 1 : -1;
                    ASSERT_GE(i, 0) << symbol;
                    t.inst->control(i) = *static_cast<const float *>(value);
                    ++t.set;
                },
                &target, 0, nullptr);
            lilv_state_free(state);
            EXPECT_EQ(target.set, 2);
            const float cutoff = inst.control(0), resonance = inst.control(1);
            for (int i = 0; i < 2; ++i) {
                const YULM_DSP_PARAMETERDESC &d = *library().parameterDesc(i);
                EXPECT_TRUE(inst.control(i) >= d.min && inst.control(i) <= d.max) << inst.control(i);
            }
            inst.run(frames);
            EXPECT_EQ(compare(inst, reference(l, 48000, {{frames, cutoff, resonance}}, input)), "");
        }
        lilv_nodes_free(presets);
        EXPECT_EQ(seen, names);
    }
    lilv_node_free(presetClass), lilv_node_free(label);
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

// The bypass control, taken at the start of each call: at zero or below the
// call's output is its input, bit for bit; above zero, or NaN, the filter's.
// The unit filters through the bypassed calls, so the output after them is
// the one the unit gives over the whole input, as if never bypassed. Every
// layout, separate and shared buffers, a 4096-frame call among them (in
// pieces); no allocation or lock in any call.
TEST(Lv2Run, BypassPassesTheInputAndTheFilterRunsOn) {
    const float nan = std::nanf("");
    const struct {
        uint32_t frames;
        float enabled;
    } calls[] = {{300, 1.0f}, {257, 0.0f}, {64, 1.0f}, {4096, -1.0f}, {129, nan}, {1, 0.0f}, {200, 0.5f}, {7, 0.0f}, {90, 1.0f}};
    uint32_t total = 0;
    std::vector<Step> steps;
    for (const auto &c : calls) total += c.frames, steps.push_back({c.frames, 700.0f, 90.0f});
    for (const Layout &l : yulmlv2::kLayouts)
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(l.uri) + (inPlace ? " in place" : ""));
            Instance inst(world(), l, 48000, total, inPlace);
            ASSERT_TRUE(inst.ok());
            std::vector<std::vector<float>> input;
            fillInput(inst, &input, total, 5u + uint32_t(l.channels));
            const auto filtered = reference(l, 48000, steps, input);
            inst.control(0) = 700.0f, inst.control(1) = 90.0f;
            uint32_t at = 0;
            yulmwatch::start();
            for (const auto &c : calls) {
                inst.enabled() = c.enabled;
                inst.connect(at);
                inst.run(c.frames);
                at += c.frames;
            }
            const yulmwatch::Counts n = yulmwatch::stop();
            EXPECT_EQ(n.allocs + n.frees + n.locks, 0);
            at = 0;
            for (const auto &c : calls) {
                const bool bypassed = c.enabled <= 0.0f;
                for (int ch = 0; ch < l.channels; ++ch)
                    ASSERT_EQ(std::memcmp(inst.out(ch) + at, (bypassed ? input : filtered)[ch].data() + at,
                                          c.frames * sizeof(float)),
                              0)
                        << "channel " << ch << ", call at frame " << at << ", enabled " << c.enabled;
                at += c.frames;
            }
        }
}

// A NaN or an infinity in the engine's output (here from such an input, or
// from a finite input past the float range at a high resonance) leaves the
// rest of that call the engine's output; the unit is reset after it, so the
// next call, with finite input, gives what a new unit gives. In every channel
// position, early, at the last two frames, in the first piece of a call
// longer than the host's block bound and just before a last piece of one
// frame; bypassed calls too; no allocation or lock on the way.
TEST(Lv2Run, NonFiniteOutputResetsTheUnitForTheNextCall) {
    const float inf = std::numeric_limits<float>::infinity(), top = std::numeric_limits<float>::max();
    // The largest float from the frame to the end of the call: the
    // resonance's overshoot takes the output past the float range (where a
    // short run does not, the case is left out).
    const float bad[] = {std::nanf(""), inf, -inf, top};
    const struct {
        uint32_t frames, at;
        int32_t maxBlock;
        bool bypassed;
    } shapes[] = {{96, 40, 0, false},  {96, 94, 0, false},   {96, 95, 0, false},
                  {150, 10, 64, false}, {129, 127, 64, false}, {96, 40, 0, true}};
    std::vector<std::string> missed;
    yulmwatch::allocFunctions(&missed);
    yulmwatch::lockFunctions(&missed);
    ASSERT_TRUE(missed.empty()) << "not interposed: " << missed.front();
    int overflows = 0;
    for (const Layout &l : yulmlv2::kLayouts)
        for (int c = 0; c < l.channels; ++c)
            for (float value : bad)
                for (const auto &shape : shapes) {
                    SCOPED_TRACE(std::string(l.uri) + " channel " + std::to_string(c) + " value " +
                                 std::to_string(value) + " at frame " + std::to_string(shape.at) + " of " +
                                 std::to_string(shape.frames) + (shape.bypassed ? ", bypassed" : ""));
                    const uint32_t next = 80, total = shape.frames + 2 * next;
                    Instance inst(world(), l, 48000, total, false, shape.maxBlock);
                    ASSERT_TRUE(inst.ok());
                    std::vector<std::vector<float>> input;
                    fillInput(inst, &input, total, 9u + uint32_t(c));
                    for (uint32_t f = shape.at; f < (value == top ? shape.frames : shape.at + 1); ++f) input[c][f] = value;
                    std::memcpy(inst.in(c), input[c].data(), total * sizeof(float));
                    inst.control(1) = 127.0f;
                    const std::vector<Step> first = {{shape.frames, 5000.0f, 127.0f}};
                    const auto engine = reference(l, 48000, first, input);
                    bool nonFinite = false;
                    for (int k = 0; k < l.channels; ++k)
                        for (uint32_t f = 0; f < shape.frames; ++f) nonFinite |= !std::isfinite(engine[k][f]);
                    if (value == top && !nonFinite) continue;
                    overflows += value == top;
                    ASSERT_TRUE(nonFinite) << "the case gives the engine no non-finite output";
                    yulmwatch::start();
                    inst.enabled() = shape.bypassed ? 0.0f : 1.0f;
                    inst.run(shape.frames);
                    inst.enabled() = 1.0f;
                    inst.connect(shape.frames);
                    inst.run(next);
                    inst.connect(shape.frames + next);
                    inst.run(next);
                    const yulmwatch::Counts n = yulmwatch::stop();
                    EXPECT_EQ(n.allocs + n.frees + n.locks, 0);
                    // A new unit over the calls after the bad one.
                    std::vector<std::vector<float>> rest(l.channels);
                    for (int k = 0; k < l.channels; ++k) rest[k].assign(input[k].begin() + shape.frames, input[k].end());
                    const auto fresh = reference(l, 48000, {{next, 5000.0f, 127.0f}, {next, 5000.0f, 127.0f}}, rest);
                    for (int k = 0; k < l.channels; ++k) {
                        const std::vector<float> &want = shape.bypassed ? input[k] : engine[k];
                        ASSERT_EQ(std::memcmp(inst.out(k), want.data(), shape.frames * sizeof(float)), 0) << "channel " << k;
                        ASSERT_EQ(std::memcmp(inst.out(k) + shape.frames, fresh[k].data(), 2 * next * sizeof(float)), 0)
                            << "channel " << k << " after the reset";
                    }
                }
    EXPECT_GT(overflows, 0);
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
