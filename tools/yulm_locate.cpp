// The plug-in lookup of the yulm tool. The installed folder is found relative
// to the running binary (/proc/self/exe), so a tool unpacked under any prefix
// or DESTDIR finds the plug-in installed with it; the build bakes in only that
// relative step (YULM_PLUGIN_RELDIR), never an absolute path of the build.
#include "yulm_locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "yulm_tool.h"

#ifndef YULM_PLUGIN_RELDIR
#define YULM_PLUGIN_RELDIR "../lib/yulm"
#endif

namespace yulmtool {

const char *const kPluginFileName = "libyulm_lowpass.so";

const char *const kPluginLookupHelp =
    "plug-in lookup: PLUGIN (or --plugin FILE) is a file path. Without one, the tool uses the first\n"
    "libyulm_lowpass.so in: each folder of YULM_PLUGIN_PATH (colon-separated; empty entries are\n"
    "skipped), the folder installed beside this tool (" YULM_PLUGIN_RELDIR " from its own folder),\n"
    "then this tool's own folder (a build tree). 'yulm info' prints the file it used.\n";

namespace {

bool isRegularFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string toolFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string findPlugin(std::vector<std::string> *looked) {
    std::vector<std::string> folders;
    // An empty entry would mean the current folder, as in PATH: skipped, so
    // that running the tool in some folder never loads code found there.
    if (const char *env = std::getenv("YULM_PLUGIN_PATH")) {
        std::string list = env;
        size_t start = 0;
        while (start <= list.size()) {
            size_t colon = list.find(':', start);
            if (colon == std::string::npos) colon = list.size();
            if (colon > start) folders.push_back(list.substr(start, colon - start));
            start = colon + 1;
        }
    }
    std::string self = toolFolder();
    if (!self.empty()) {
        // Resolved, so that info names /usr/lib/..., not /usr/bin/../lib/...
        std::string installed = self + "/" YULM_PLUGIN_RELDIR;
        if (char *real = realpath(installed.c_str(), nullptr)) {
            installed = real;
            std::free(real);
        }
        folders.push_back(installed);
        folders.push_back(self);
    }
    for (const std::string &f : folders) {
        std::string candidate = f + (f.back() == '/' ? "" : "/") + kPluginFileName;
        if (isRegularFile(candidate)) return candidate;
        if (looked) looked->push_back(f);
    }
    return "";
}

int pickPlugin(const char *command, std::vector<std::string> *operands, size_t rest, const char *restNames,
               const std::string &flagPath, std::string *path) {
    std::string wanted = std::string("[PLUGIN]") + (*restNames ? " " : "") + restNames;
    if (operands->size() == rest + 1) {
        if (!flagPath.empty()) return fail(command, EXIT_USAGE, "a PLUGIN operand and --plugin both given; give one");
        *path = operands->front();
        operands->erase(operands->begin());
        return EXIT_OK;
    }
    if (operands->size() != rest)
        return fail(command, EXIT_USAGE, "needs " + wanted + " (" + std::to_string(operands->size()) + " given)");
    if (!flagPath.empty()) {
        *path = flagPath;
        return EXIT_OK;
    }
    std::vector<std::string> looked;
    *path = findPlugin(&looked);
    if (!path->empty()) return EXIT_OK;
    std::string where;
    for (const std::string &f : looked) where += (where.empty() ? "" : ", ") + f;
    if (!std::getenv("YULM_PLUGIN_PATH")) where += " (YULM_PLUGIN_PATH is not set)";
    return fail(command, EXIT_PLUGIN,
                std::string("no plug-in given and no ") + kPluginFileName + " found in " + where +
                    "; give its path or --plugin FILE");
}

}  // namespace yulmtool
