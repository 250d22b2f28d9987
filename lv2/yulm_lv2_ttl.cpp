// Writes the bundle's Turtle files, manifest.ttl and yulm-lowpass.ttl, from
// the plug-in library's own description, loaded through our host: control
// ports, names, ranges, defaults and the low-cutoff silence stated in the
// comment are the library's own, so the metadata cannot drift from the
// library it ships with. Run at build time; the presets are checked against
// the description's ranges here. Usage:
//   yulm_lv2_ttl PLUGIN BUNDLE_DIR BRIDGE_FILE LICENCE_URI
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "yulm_host.h"
#include "yulm_lv2_layouts.h"

namespace {

using yulmlv2::Layout;

const char *const kPrefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

// The bypass control after the parameters' ports (yulmlv2::enabledPort).
constexpr const char *kEnabledSymbol = "enabled";

// The bundle's presets, each offered by every plug-in: the controls by the
// description's parameter names; every other parameter keeps its default.
struct Preset {
    const char *id;     // the last part of its URI: <plug-in URI>:preset:<id>
    const char *label;
    struct {
        const char *parameter;
        float value;
    } settings[2];
};
const Preset kPresets[] = {
    {"telephone", "Telephone", {{"Cutoff freq", 3400.0f}, {"Resonance", 1.0f}}},
    {"next-room", "Next room", {{"Cutoff freq", 400.0f}, {"Resonance", 1.0f}}},
    {"subwoofer", "Subwoofer crossover", {{"Cutoff freq", 120.0f}, {"Resonance", 1.0f}}},
    {"resonant-peak", "Resonant peak", {{"Cutoff freq", 1000.0f}, {"Resonance", 100.0f}}},
};

std::string groupUri(const Layout &l, bool input) { return std::string(l.uri) + (input ? ":in" : ":out"); }

// A preset's subject, as both files begin it: its URI, its class and the
// plug-in it applies to.
void presetHead(std::string &out, const Layout &l, const Preset &p) {
    out += "\n<" + std::string(l.uri) + ":preset:" + p.id + ">\n";
    out += "    a pset:Preset ;\n";
    out += "    lv2:appliesTo <" + std::string(l.uri) + "> ;\n";
}

// LV2 versions a plug-in by a minor and a micro number (its URI stands for
// the major one) and reads an odd number, or minor 0, as a development
// version that hosts may hide. The project's version M.m.p is therefore
// minor 2 * (1000 * M + m), micro 2 * p: even, never 0 from 1.0.0 on, and
// larger for every later release, so lilv keeps the newest copy it finds.
constexpr int kLv2MinorVersion = 2 * (1000 * YULM_VERSION_MAJOR + YULM_VERSION_MINOR);
constexpr int kLv2MicroVersion = 2 * YULM_VERSION_PATCH;
static_assert(YULM_VERSION_MAJOR >= 1 && YULM_VERSION_MINOR < 1000, "the version mapping needs 1.x.y to N.999.y");

// A Turtle decimal or double that reads back as the same float.
std::string number(float v) {
    // Nine significant digits identify any float, and the longest such text, like -1.17549435e-38,
    // fits easily.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(v));
    std::string s(text);
    // A bare "20" would be a Turtle integer, so it becomes "20.0"; "0.5" and "1e+10" already have
    // a mark and stay as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string quoted(const std::string &text) {
    std::string s = "\"";
    for (char c : text) {
        // A bare quote would end the literal early and a bare backslash would start an escape, so
        // each gets a backslash in front.
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

// Port symbols are C identifiers: the name in lower case, other characters
// as one underscore.
std::string symbol(const std::string &name) {
    // For example "Cutoff (Hz)" gives "cutoff_hz": the space adds an underscore, the bracket after
    // it adds no second one, and the one left by the closing bracket is trimmed at the end.
    std::string s;
    for (char c : name) {
        // The cast matters: a negative char passed to isalnum or tolower is undefined behaviour.
        if (std::isalnum(static_cast<unsigned char>(c))) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!s.empty() && s.back() != '_') s += '_';
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    // An identifier cannot be empty or start with a digit, so "2nd" becomes "p_2nd".
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "p_" + s;
    return s;
}

// The LV2 unit for a descriptor label; null for none or one LV2 has no name for.
const char *unitFor(const std::string &label) {
    // Compared in lower case, so "Hz" and "HZ" are the same unit.
    std::string l;
    for (char c : label) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "hz") return "units:hz";
    if (l == "db") return "units:db";
    if (l == "ms") return "units:ms";
    return nullptr;
}

void audioPort(std::string &out, const Layout &l, int channel, bool input) {
    const int index = input ? yulmlv2::inputPort(l, channel) : yulmlv2::outputPort(l, channel);
    const std::string dir = input ? "in" : "out";
    const std::string name = l.channels == 1 ? std::string(input ? "In" : "Out")
                                             : std::string(l.names[channel]) + (input ? " in" : " out");
    const std::string sym = l.channels == 1 ? dir : dir + "_" + symbol(l.names[channel]);
    out += "        a lv2:AudioPort , " + std::string(input ? "lv2:InputPort" : "lv2:OutputPort") + " ;\n";
    out += "        lv2:index " + std::to_string(index) + " ;\n";
    out += "        lv2:symbol " + quoted(sym) + " ;\n";
    out += "        lv2:name " + quoted(name);
    if (l.group) {
        out += " ;\n        pg:group <" + groupUri(l, input) + "> ;\n";
        out += "        lv2:designation " + std::string(l.designations[channel]);
    }
    out += "\n";
}

// lv2:enabled, the designation hosts take for their bypass switch. An
// integer 0 or 1, not lv2:toggled: GStreamer's lv2 element makes a toggled
// port a boolean property that starts false whatever the default, and every
// pipeline that did not set it would run bypassed.
void enabledPort(std::string &out, const Layout &l, const yulmhost::Plugin &plugin) {
    out += "        a lv2:InputPort , lv2:ControlPort ;\n";
    out += "        lv2:index " + std::to_string(yulmlv2::enabledPort(l, plugin.parameterCount())) + " ;\n";
    out += "        lv2:symbol " + quoted(kEnabledSymbol) + " ;\n";
    out += "        lv2:name \"Enabled\" ;\n";
    out += "        lv2:designation lv2:enabled ;\n";
    out += "        lv2:portProperty lv2:integer ;\n";
    out += "        lv2:default 1 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1\n";
}

// Control ports follow both sets of audio ports, so parameter 0 of the 5.1 layout has index 2 * 6
// + 0 = 12, the index connectPort() in the bridge expects.
void controlPort(std::string &out, const Layout &l, const yulmhost::Plugin &plugin, int i) {
    const YULM_DSP_PARAMETERDESC &p = *plugin.parameterDesc(i);
    const std::string name = plugin.parameterName(i);
    out += "        a lv2:InputPort , lv2:ControlPort ;\n";
    out += "        lv2:index " + std::to_string(yulmlv2::controlPort(l, i)) + " ;\n";
    out += "        lv2:symbol " + quoted(symbol(name)) + " ;\n";
    out += "        lv2:name " + quoted(name) + " ;\n";
    out += "        lv2:default " + number(p.defaultValue) + " ;\n";
    out += "        lv2:minimum " + number(p.min) + " ;\n";
    // Left without an ending because the unit and the logarithmic property are optional: each one
    // that is written first adds the semicolon that ends the line before it.
    out += "        lv2:maximum " + number(p.max);
    const char *unit = unitFor(plugin.parameterLabel(i));
    if (unit) out += " ;\n        units:unit " + std::string(unit);
    // A frequency is heard on a log scale; hosts draw its control so.
    if (unit && std::strcmp(unit, "units:hz") == 0 && p.min > 0.0f) out += " ;\n        lv2:portProperty pprops:logarithmic";
    out += "\n";
}

// The parameter whose label is hertz: the cutoff.
int cutoffParameter(const yulmhost::Plugin &plugin) {
    for (int i = 0; i < plugin.parameterCount(); ++i) {
        const char *unit = unitFor(plugin.parameterLabel(i));
        if (unit && std::strcmp(unit, "units:hz") == 0) return i;
    }
    return -1;
}

// The highest cutoff at this rate, other parameters at their defaults, at
// which the unit gives exact silence for a block of full-scale input; 0 for
// none. The bound is found by bisection on the library itself.
float silentBelow(yulmhost::Plugin &plugin, int rate) {
    const int cutoff = cutoffParameter(plugin);
    auto unit = yulmhost::Unit::create(plugin, rate);
    if (cutoff < 0 || !unit) return 0.0f;
    std::vector<float> in(256, 1.0f), out(in.size());
    auto silent = [&](float hz) {
        unit->reset();
        unit->setParameter(cutoff, hz);
        unit->process(in.data(), out.data(), unsigned(in.size()), 1);
        for (float y : out)
            if (y != 0.0f) return false;
        return true;
    };
    float lo = plugin.parameterDesc(cutoff)->min, hi = plugin.parameterDesc(cutoff)->max;
    if (!silent(lo)) return 0.0f;
    for (int i = 0; i < 60; ++i) {
        const float mid = lo + (hi - lo) / 2;
        if (mid == lo || mid == hi) break;
        (silent(mid) ? lo : hi) = mid;
    }
    return lo;
}

// What the filter is, in one sentence from the description, and where it
// falls silent.
std::string comment(yulmhost::Plugin &plugin) {
    char text[512];
    if (plugin.parameterCount() < 2) return "A two-pole resonant low-pass filter.";
    const YULM_DSP_PARAMETERDESC &c = *plugin.parameterDesc(0), &r = *plugin.parameterDesc(1);
    std::snprintf(text, sizeof text,
                  "A two-pole resonant low-pass filter: %s (%g to %g Hz) is its resonance frequency, and each "
                  "step of %s (%g to %g) lowers its damping by 0.1875 dB.",
                  plugin.parameterName(0).c_str(), double(c.min), double(c.max), plugin.parameterName(1).c_str(),
                  double(r.min), double(r.max));
    std::string s = text;
    const float silence = silentBelow(plugin, 48000);
    if (silence > 0.0f) {
        std::snprintf(text, sizeof text,
                      " A cutoff below about %.0f Hz at 48 kHz (the bound scales with the rate) makes the output "
                      "exact silence.",
                      double(silence));
        s += text;
    }
    return s;
}

std::string pluginsTtl(yulmhost::Plugin &plugin, const std::string &licence) {
    std::string out = kPrefixes;
    out += "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
           "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
           "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
           "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n";
    const std::string about = comment(plugin);
    for (const Layout &l : yulmlv2::kLayouts) {
        out += "\n<" + std::string(l.uri) + ">\n";
        out += "    a lv2:Plugin , lv2:LowpassPlugin , doap:Project ;\n";
        out += "    doap:name " + quoted(plugin.name() + " (" + l.title + ")") + " ;\n";
        out += "    doap:license <" + licence + "> ;\n";
        out += "    doap:maintainer [\n        a foaf:Person ;\n        foaf:name " + quoted(YULM_LV2_MAINTAINER_NAME) +
               " ;\n        foaf:mbox <mailto:" YULM_LV2_MAINTAINER_MAIL ">\n    ] ;\n";
        out += "    lv2:minorVersion " + std::to_string(kLv2MinorVersion) + " ;\n";
        out += "    lv2:microVersion " + std::to_string(kLv2MicroVersion) + " ;\n";
        out += "    rdfs:comment " + quoted(about) + " ;\n";
        out += "    lv2:optionalFeature lv2:hardRTCapable , opts:options , urid:map ;\n";
        out += "    opts:supportedOption bufsz:maxBlockLength ;\n";
        if (l.group) out += "    pg:mainInput <" + groupUri(l, true) + "> ;\n    pg:mainOutput <" + groupUri(l, false) + "> ;\n";
        out += "    lv2:port [\n";
        bool first = true;
        auto next = [&] {
            if (!first) out += "    ] , [\n";
            first = false;
        };
        for (int c = 0; c < l.channels; ++c) next(), audioPort(out, l, c, true);
        for (int c = 0; c < l.channels; ++c) next(), audioPort(out, l, c, false);
        for (int i = 0; i < plugin.parameterCount(); ++i) next(), controlPort(out, l, plugin, i);
        next(), enabledPort(out, l, plugin);
        out += "    ] .\n";
        if (l.group) {
            for (bool input : {true, false}) {
                out += "\n<" + groupUri(l, input) + ">\n";
                out += std::string("    a ") + (input ? "pg:InputGroup" : "pg:OutputGroup") + " , " + l.group + " ;\n";
                out += std::string("    lv2:symbol ") + (input ? "\"in\"" : "\"out\"") + " ;\n";
                out += std::string("    rdfs:label ") + (input ? "\"Input\"" : "\"Output\"");
                if (!input) out += " ;\n    pg:source <" + groupUri(l, true) + ">";
                out += " .\n";
            }
        }
    }
    for (const Layout &l : yulmlv2::kLayouts)
        for (const Preset &p : kPresets) {
            presetHead(out, l, p);
            out += "    rdfs:label " + quoted(p.label) + " ;\n";
            out += "    lv2:port [\n";
            bool first = true;
            for (const auto &setting : p.settings) {
                if (!first) out += "    ] , [\n";
                first = false;
                const int i = plugin.findParameter(setting.parameter);
                out += "        lv2:symbol " + quoted(symbol(plugin.parameterName(i))) + " ;\n";
                out += "        pset:value " + number(setting.value) + "\n";
            }
            out += "    ] .\n";
        }
    return out;
}

// Every preset names parameters the description has, with values in their ranges.
bool checkPresets(const yulmhost::Plugin &plugin) {
    bool ok = true;
    for (const Preset &p : kPresets)
        for (const auto &setting : p.settings) {
            const int i = plugin.findParameter(setting.parameter);
            const YULM_DSP_PARAMETERDESC *d = i < 0 ? nullptr : plugin.parameterDesc(i);
            if (!d || plugin.parameterName(i) != setting.parameter || !(setting.value >= d->min && setting.value <= d->max)) {
                std::fprintf(stderr, "yulm_lv2_ttl: preset \"%s\": no parameter \"%s\" with %g in its range\n", p.label,
                             setting.parameter, double(setting.value));
                ok = false;
            }
        }
    return ok;
}

std::string manifestTtl(const std::string &bridge) {
    std::string out = kPrefixes;
    for (const Layout &l : yulmlv2::kLayouts) {
        out += "\n<" + std::string(l.uri) + ">\n";
        out += "    a lv2:Plugin ;\n";
        out += "    lv2:binary <" + bridge + "> ;\n";
        out += "    rdfs:seeAlso <yulm-lowpass.ttl> .\n";
    }
    for (const Layout &l : yulmlv2::kLayouts)
        for (const Preset &p : kPresets) {
            presetHead(out, l, p);
            out += "    rdfs:seeAlso <yulm-lowpass.ttl> .\n";
        }
    return out;
}

bool writeFile(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Only compared here, so that the file is closed after a short write too.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only at the close, so a full disk can show up here; success
    // needs both steps.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: yulm_lv2_ttl PLUGIN BUNDLE_DIR BRIDGE_FILE LICENCE_URI\n");
        return 2;
    }
    std::string error;
    auto plugin = yulmhost::Plugin::load(argv[1], &error);
    if (!plugin) {
        std::fprintf(stderr, "yulm_lv2_ttl: %s\n", error.c_str());
        return 3;
    }
    if (!checkPresets(*plugin)) return 4;
    const std::string dir = std::string(argv[2]) + "/";
    if (!writeFile(dir + "yulm-lowpass.ttl", pluginsTtl(*plugin, argv[4])) ||
        !writeFile(dir + "manifest.ttl", manifestTtl(argv[3]))) {
        std::fprintf(stderr, "yulm_lv2_ttl: cannot write the Turtle files in %s\n", argv[2]);
        return 5;
    }
    return 0;
}
