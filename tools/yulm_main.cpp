// yulm: describe, apply, demonstrate, measure and validate YULM effect
// plug-ins through our host. This file dispatches to the commands and holds
// the overall help; each command documents its own options.
#include <cstdio>
#include <cstring>

#include "yulm_locate.h"
#include "yulm_tool.h"

using namespace yulmtool;

namespace {

const char *const kUsage =
    "usage: yulm COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  info [PLUGIN] [--json]           the description, parameter table, measured latency and lint notes\n"
    "  apply [PLUGIN] IN OUT [options]  process an audio file through a unit of the plug-in\n"
    "  demo [DIR] [--plugin PLUGIN]     filter a generated test signal with a cutoff sweep; write WAV files\n"
    "  response [PLUGIN] [options]      measure the frequency response (impulse); plot it or write CSV/JSON\n"
    "  validate [PLUGIN] [options]      run named checks, each in a child process with a timeout\n"
    "\n"
    "options:\n"
    "  -h, --help                       this text; 'yulm COMMAND --help' describes a command\n"
    "  --version                        the tool's version\n"
    "\n";

int dispatch(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        std::fputs(kExitCodeHelp, stderr);
        return EXIT_USAGE;
    }
    const char *cmd = argv[1];
    if (!std::strcmp(cmd, "--help") || !std::strcmp(cmd, "-h") || !std::strcmp(cmd, "help")) {
        if (argc > 2 && std::strcmp(cmd, "help") == 0) {
            char help[] = "--help";
            char *sub[] = {argv[0], argv[2], help, nullptr};
            return dispatch(3, sub);
        }
        std::fputs(kUsage, stdout);
        std::fputs(kPluginLookupHelp, stdout);
        std::fputs("\n", stdout);
        std::fputs(kExitCodeHelp, stdout);
        return EXIT_OK;
    }
    if (!std::strcmp(cmd, "--version")) {
        std::puts("yulm " YULM_VERSION);
        return EXIT_OK;
    }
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
