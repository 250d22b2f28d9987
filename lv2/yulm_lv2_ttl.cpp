// Writes the bundle's Turtle files, manifest.ttl and yulm-lowpass.ttl, from
// the plug-in library's own description, loaded through our host: control
// ports, names, ranges and defaults are the descriptor's, so the metadata
// cannot drift from the library it ships with. Run at build time.
// Usage: yulm_lv2_ttl PLUGIN BUNDLE_DIR BRIDGE_FILE LICENCE_URI
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "yulm_host.h"
#include "yulm_lv2_layouts.h"

namespace {

using yulmlv2::Layout;

// Terms both files use; pluginsTtl() adds the prefixes that only the port descriptions need.
const char *const kPrefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";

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

// Appends the inside of one port's brackets; pluginsTtl() writes the brackets. The right output of
// the stereo layout gets index 2 + 1 = 3, symbol "out_right" and name "Right out"; a mono port is
// plain "in" or "out".
void audioPort(std::string &out, const Layout &l, int channel, bool input) {
    const int index = input ? yulmlv2::inputPort(l, channel) : yulmlv2::outputPort(l, channel);
    const std::string dir = input ? "in" : "out";
    const std::string name = l.channels == 1 ? std::string(input ? "In" : "Out")
                                             : std::string(l.names[channel]) + (input ? " in" : " out");
    const std::string sym = l.channels == 1 ? dir : dir + "_" + symbol(l.names[channel]);
    out += "        a lv2:AudioPort , " + std::string(input ? "lv2:InputPort" : "lv2:OutputPort") + " ;\n";
    out += "        lv2:index " + std::to_string(index) + " ;\n";
    out += "        lv2:symbol " + quoted(sym) + " ;\n";
    // The last property has no semicolon, since the closing bracket follows.
    out += "        lv2:name " + quoted(name) + "\n";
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

// One document for all layouts: they differ in URI, title and audio ports, and repeat the same
// controls at shifted indices.
std::string pluginsTtl(const yulmhost::Plugin &plugin, const std::string &licence) {
    std::string out = kPrefixes;
    out += "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
           "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
           "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n";
    for (const Layout &l : yulmlv2::kLayouts) {
        out += "\n<" + std::string(l.uri) + ">\n";
        out += "    a lv2:Plugin , lv2:LowpassPlugin ;\n";
        out += "    doap:name " + quoted(plugin.name() + " (" + l.title + ")") + " ;\n";
        out += "    doap:license <" + licence + "> ;\n";
        // Optional because the bridge also runs without them: when the options or the URID map are
        // absent, chunkFrames() uses its default size.
        out += "    lv2:optionalFeature lv2:hardRTCapable , opts:options , urid:map ;\n";
        out += "    opts:supportedOption bufsz:maxBlockLength ;\n";
        out += "    lv2:port [\n";
        bool first = true;
        // Called before every port, it closes the previous one and opens the next, except the
        // first time, when the bracket is already open. A stereo plug-in with two parameters has
        // six ports and so five separators.
        auto next = [&] {
            if (!first) out += "    ] , [\n";
            first = false;
        };
        // The order here matches the port indices: inputs, outputs, controls.
        for (int c = 0; c < l.channels; ++c) next(), audioPort(out, l, c, true);
        for (int c = 0; c < l.channels; ++c) next(), audioPort(out, l, c, false);
        for (int i = 0; i < plugin.parameterCount(); ++i) next(), controlPort(out, l, plugin, i);
        out += "    ] .\n";
    }
    return out;
}

// The short file a host reads first: it names each plug-in, its binary and where the full
// description is. Both names are relative, so they resolve inside the bundle wherever it is
// installed.
std::string manifestTtl(const std::string &bridge) {
    std::string out = kPrefixes;
    for (const Layout &l : yulmlv2::kLayouts) {
        out += "\n<" + std::string(l.uri) + ">\n";
        out += "    a lv2:Plugin ;\n";
        out += "    lv2:binary <" + bridge + "> ;\n";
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

// Exit codes tell the build which step failed: 2 for the arguments, 3 for loading the plug-in
// library, 5 for writing.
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
    const std::string dir = std::string(argv[2]) + "/";
    // The manifest is written second and only if the description it points to was written.
    if (!writeFile(dir + "yulm-lowpass.ttl", pluginsTtl(*plugin, argv[4])) ||
        !writeFile(dir + "manifest.ttl", manifestTtl(argv[3]))) {
        std::fprintf(stderr, "yulm_lv2_ttl: cannot write the Turtle files in %s\n", argv[2]);
        return 5;
    }
    return 0;
}
