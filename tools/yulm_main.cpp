// yulm: describe, apply, demonstrate, measure and validate YULM effect
// plug-ins through our host. This file dispatches to the commands and holds
// the overall help; each command documents its own options.
#include <cstdio>
#include <cstring>
#include <string>

#include "yulm_locate.h"
#include "yulm_tool.h"

using namespace yulmtool;

namespace {

// Routes a command line to one of the command functions and returns its result as the exit code of
// the process. main() hands its arguments unchanged to dispatch(), which compares argv[1] with the
// command names; a command gets the full argc and argv, so its own arguments start at argv[2].
// Requested help goes to stdout with EXIT_OK, while a missing or unknown command is answered on
// stderr with EXIT_USAGE.
const char *const kUsage =
    "usage: yulm COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  info [PLUGIN] [--json] [--rate R]  the description, parameter table, measured latency and lint notes\n"
    "  apply [PLUGIN] IN OUT [options]    process an audio file (or a pipe: -) through a unit of the plug-in\n"
    "  demo [DIR] [--plugin PLUGIN] [--seconds S] [--resonance R]\n"
    "                                     filter a generated test signal with a cutoff sweep; write WAV files\n"
    "  response [PLUGIN] [options]        measure the frequency response (impulse); plot it or write CSV/JSON\n"
    "  validate [PLUGIN] [options]        run named checks, each in a child process with a timeout\n"
    "  help COMMAND                       the same as 'yulm COMMAND --help'\n"
    "\n"
    "options:\n"
    "  -h, --help                         this text; 'yulm COMMAND --help' describes a command\n"
    "  --version [PLUGIN]                 the tool's version; then the name and version of the plug-in\n"
    "                                     (PLUGIN, or the one found as below) from its description\n"
    "\n";

int version(int argc, char **argv) {
    std::printf("yulm %s\n", YULM_VERSION);
    // argv[1] is --version here, so an operand would be argv[2]. Without one the lookup decides,
    // and an empty path still ends in EXIT_OK, since the tool's own version is already printed.
    std::string path = argc > 2 ? argv[2] : findPlugin();
    if (path.empty()) {
        std::printf("plug-in: none found\n");
        return EXIT_OK;
    }
    std::string error;
    auto plugin = yulmhost::Plugin::load(path, &error);
    if (!plugin) {
        // A plug-in named by the user must load, so this is an error; one that the lookup merely
        // found is reported on stdout and the exit code stays EXIT_OK.
        if (argc > 2) return fail("--version", EXIT_PLUGIN, error);
        std::printf("plug-in: none loaded (%s)\n", error.c_str());
        return EXIT_OK;
    }
    std::printf("plug-in: %s, version 0x%08x (%s)\n", printable(plugin->name()).c_str(), plugin->description().version,
                path.c_str());
    return EXIT_OK;
}

int dispatch(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        std::fputs(kExitCodeHelp, stderr);
        return EXIT_USAGE;
    }
    const char *cmd = argv[1];
    if (!std::strcmp(cmd, "--help") || !std::strcmp(cmd, "-h") || !std::strcmp(cmd, "help")) {
        if (argc > 2 && std::strcmp(cmd, "help") == 0) {
            // 'yulm help apply' is dispatched again as 'yulm apply --help'. The array is writable
            // because argv holds char pointers. 'yulm help help' ends too: the third call sees
            // '--help' as its command and prints the overall text.
            char help[] = "--help";
            char *sub[] = {argv[0], argv[2], help, nullptr};
            return dispatch(3, sub);
        }
        std::fputs(kUsage, stdout);
        std::fputs(kPluginLookupHelp, stdout);
        std::fputs("\n", stdout);
        std::fputs(kNumberHelp, stdout);
        std::fputs("\n", stdout);
        std::fputs(kExitCodeHelp, stdout);
        return EXIT_OK;
    }
    if (!std::strcmp(cmd, "--version")) return version(argc, argv);
    if (!std::strcmp(cmd, "info")) return cmdInfo(argc, argv);
    if (!std::strcmp(cmd, "apply")) return cmdApply(argc, argv);
    if (!std::strcmp(cmd, "demo")) return cmdDemo(argc, argv);
    if (!std::strcmp(cmd, "response")) return cmdResponse(argc, argv);
    if (!std::strcmp(cmd, "validate")) return cmdValidate(argc, argv);
    std::fprintf(stderr, "yulm: unknown command '%s'\n(see 'yulm --help')\n", cmd);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) { return dispatch(argc, argv); }
