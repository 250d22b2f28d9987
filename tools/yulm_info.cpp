// yulm info: what a host learns of a plug-in from its description record, the
// latency measured with an impulse, and lint notes (never failures) about the
// record's texts and ranges. Text for people, --json for scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yulm_isolate.h"
#include "yulm_locate.h"
#include "yulm_tool.h"

namespace yulmtool {

namespace {

// Picks one plug-in file, loads it, and prints what its record says together with a measured
// latency, as text or JSON. The options are read first, then the plug-in is chosen and loaded; a
// failure in either step ends the command with an exit code. The latency comes from a child
// process through a pipe, while the parent reads the record and collects the notes. Both output
// forms draw on the same latency, reason and notes, and a failed measurement is reported as data,
// not as an error.
const char *const kHelp =
    "usage: yulm info [PLUGIN] [--plugin FILE] [--json] [--rate R]\n"
    "\n"
    "Prints the effect's name, version, type, unit size and parameter table (index, name, label,\n"
    "min, max, default, help text), the latency measured at rate R (an impulse in, the first\n"
    "output above -180 dBFS out) and notes about the description: texts not terminated\n"
    "inside their fields, defaults outside min..max, help texts whose stated range or default\n"
    "differs from the descriptor. Notes do not change the exit status.\n"
    "The first line after the name, file:, is the plug-in file used (see the lookup below).\n"
    "\n"
    "options:\n"
    "  --plugin FILE   the plug-in to use (as the PLUGIN operand)\n"
    "  --json          one JSON document on stdout instead of the text\n"
    "  --rate R        the rate of the latency measurement in Hz, 1 to 10000000 (default 48000)\n"
    "\n";

// The Debian architecture of an x86 ELF file, or empty: the hint below names
// the build of this tool that loads a plug-in this one cannot.
std::string debianArchitecture(const std::string &path) {
    // The first 20 bytes of the ELF header are enough: byte 4 is the class (1 for 32-bit, 2 for
    // 64-bit) and bytes 18 and 19 the machine, low byte first, so 3E 00 gives 62. A shorter file
    // leaves machine at 0 and gets no hint.
    unsigned char h[20] = {};
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    unsigned machine = n == sizeof h ? static_cast<unsigned>(h[18] | h[19] << 8) : 0;
    if (h[4] == 1 && machine == 3) return "i386";
    if (h[4] == 2 && machine == 62) return "amd64";
    return "";
}

}  // namespace

int cmdInfo(int argc, char **argv) {
    const char *cmd = "info";
    Args args(cmd, argc, argv, 2);
    bool json = false;
    long rate = 48000;
    std::vector<std::string> positional;
    // The --plugin branch below has an empty body because the option call itself stores into
    // pluginFlag; left empty, it tells pickPlugin that no flag was given.
    std::string v, pluginFlag, path;
    while (!args.done()) {
        if (args.flag("--help", "-h")) {
            std::fputs(kHelp, stdout);
            std::fputs(kPluginLookupHelp, stdout);
            std::fputs("\n", stdout);
            std::fputs(kExitCodeHelp, stdout);
            return EXIT_OK;
        } else if (args.option("--plugin", nullptr, &pluginFlag)) {
        } else if (args.flag("--json")) {
            json = true;
        } else if (args.option("--rate", nullptr, &v)) {
            if (!parseLong(v, 1, 10000000, &rate)) return fail(cmd, EXIT_USAGE, "bad rate '" + v + "'");
        } else if (args.positional(&v)) {
            positional.push_back(v);
        } else {
            return args.reject();
        }
    }
    if (positional.size() > 1) return fail(cmd, EXIT_USAGE, "one plug-in at a time");
    if (int picked = pickPlugin(cmd, &positional, 0, "", pluginFlag, &path)) return picked;
    std::string error;
    yulmhost::LoadFailure failure = yulmhost::LoadFailure::None;
    auto plugin = yulmhost::Plugin::load(path, &error, true, &failure);
    if (!plugin) {
        // Kept in a variable so that the error comes out before the hint.
        int code = fail(cmd, EXIT_PLUGIN, error);
        std::string arch = failure == yulmhost::LoadFailure::WrongArchitecture ? debianArchitecture(path) : "";
        if (!arch.empty()) note(cmd, "a yulm built for " + arch + " loads it (on Debian: the package yulm:" + arch + ")");
        return code;
    }

    // Plug-in code runs in a child: a unit that crashes still gets described.
    std::string why;
    // Stays -1 unless a measurement succeeds; why then holds the reason.
    long latency = -1;
    ChildResult r = runInChild(
        [&](int fd) {
            // The child has its own copy of memory, so setting latency here would not reach the
            // parent. The pipe carries the number, a newline and the text instead.
            std::string text;
            long l = measureLatency(*plugin, static_cast<int>(rate), &text);
            writeAll(fd, std::to_string(l) + "\n" + text);
            return 0;
        },
        20.0, true);
    // A report of -1, a newline and a reason still arrives with exit code 0: the number is parsed
    // up to the newline and the rest becomes why.
    if (r.kind == ChildResult::Exited && r.code == 0) {
        latency = std::strtol(r.output.c_str(), nullptr, 10);
        size_t nl = r.output.find('\n');
        if (nl != std::string::npos) why = r.output.substr(nl + 1);
    } else if (r.kind == ChildResult::Signaled) {
        why = "the unit crashed while processing: " + signalName(r.signal);
    } else if (r.kind == ChildResult::TimedOut) {
        why = "the unit did not finish processing within 20 s";
    } else {
        // Covers a nonzero exit and a failed pipe or fork; for the latter, output holds the
        // system's error.
        why = "the measurement did not run: " + r.output;
    }
    std::vector<std::string> notes = lintNotes(*plugin);
    const YULM_DSP_DESCRIPTION_EX &d = plugin->description();

    if (json) {
        std::printf("{\n  \"plugin\": %s,\n  \"name\": %s,\n  \"version\": %u,\n  \"version_hex\": \"0x%08x\",\n",
                    jsonString(path).c_str(), jsonString(plugin->name()).c_str(), d.version, d.version);
        std::printf("  \"type\": %d,\n  \"size\": %u,\n  \"base_size\": %u,\n", d.type, d.size,
                    static_cast<unsigned>(sizeof(YULM::DSPUnitBase)));
        // The note field is present only beside a null latency, where it gives the reason.
        if (latency >= 0) std::printf("  \"latency_samples\": %ld,\n", latency);
        else std::printf("  \"latency_samples\": null,\n  \"latency_note\": %s,\n", jsonString(why).c_str());
        std::printf("  \"latency_rate\": %ld,\n  \"parameters\": [", rate);
        for (int i = 0; i < plugin->parameterCount(); ++i) {
            const YULM_DSP_PARAMETERDESC *p = plugin->parameterDesc(i);
            // Reads at most 1024 bytes, so a help text without a terminator does not run on past
            // that. A null pointer is printed as null, not as an empty string.
            std::string help = p->description ? std::string(p->description, strnlen(p->description, 1024)) : "";
            // The comma goes before each entry but the first, since JSON allows none after the
            // last.
            std::printf("%s\n    {\"index\": %d, \"name\": %s, \"label\": %s, \"min\": %s, \"max\": %s, "
                        "\"default\": %s, \"description\": %s}",
                        i ? "," : "", i, jsonString(plugin->parameterName(i)).c_str(),
                        jsonString(plugin->parameterLabel(i)).c_str(), jsonNumber(p->min).c_str(),
                        jsonNumber(p->max).c_str(), jsonNumber(p->defaultValue).c_str(),
                        p->description ? jsonString(help).c_str() : "null");
        }
        std::printf("%s],\n  \"notes\": [", plugin->parameterCount() ? "\n  " : "");
        for (size_t i = 0; i < notes.size(); ++i)
            std::printf("%s\n    %s", i ? "," : "", jsonString(notes[i]).c_str());
        std::printf("%s]\n}\n", notes.empty() ? "" : "\n  ");
        return EXIT_OK;
    }

    printDescription(stdout, *plugin);
    if (latency >= 0)
        std::printf("  latency:    %ld samples (measured at %ld Hz: an impulse in, the first output above -180 dBFS out)\n", latency,
                    rate);
    else
        std::printf("  latency:    not measured (%s)\n", why.c_str());
    if (!notes.empty()) {
        std::printf("  notes:\n");
        for (const std::string &n : notes) std::printf("    note: %s\n", n.c_str());
    }
    // Notes or a missing latency leave the exit status at EXIT_OK.
    return EXIT_OK;
}

}  // namespace yulmtool
