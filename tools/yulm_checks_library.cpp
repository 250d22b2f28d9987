// Checks of the library file and its entry point: it loads with every symbol
// resolved, exports the entry point under its plain name from its own image,
// and gives the same record on every call. The first two load the file
// themselves, so they run even where the host refuses it.
#include "yulm_check_harness.h"

#include <dlfcn.h>
#include <link.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "yulm_check_support.h"

namespace yulmtool {

using namespace checks;

namespace {

void checkLoadsNow(CheckEnv &env) {
    void *h = dlopen(yulmhost::loaderPath(env.path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
        dlclose(h);
        return;
    }
    // The host's loader classifies the failure (missing, not a library,
    // another architecture) before quoting the loader.
    std::string error;
    if (!Plugin::load(env.path, &error, true)) env.fail(error);
    else env.fail("dlopen with RTLD_NOW failed");
}

void checkEntryExported(CheckEnv &env) {
    void *h = dlopen(yulmhost::loaderPath(env.path).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
        std::string error;
        Plugin::load(env.path, &error, false);
        env.fail("the library does not load, so its exports cannot be read: " + error);
        return;
    }
    void *sym = dlsym(h, yulmhost::kEntryPointName);
    if (!sym) {
        std::string m = std::string("no exported symbol ") + yulmhost::kEntryPointName;
        std::string hint = yulmhost::mangledEntryHint(h);
        if (!hint.empty()) m += "; " + hint;
        env.fail(m);
        return;
    }
    Dl_info info = {};
    link_map *map = nullptr;
    // dlsym searches the library's dependencies too: the definition must be its own.
    if (dladdr(sym, &info) && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map) {
        char a[PATH_MAX], b[PATH_MAX];
        if (info.dli_fname && realpath(info.dli_fname, a) && realpath(map->l_name, b) && std::strcmp(a, b) != 0)
            env.fail(std::string("the entry point comes from ") + info.dli_fname + ", not from the plug-in file itself");
    }
}

void checkEntryRepeatable(CheckEnv &env) {
    const Plugin &p = *env.plugin;
    YULM_DSP_DESCRIPTION_EX *first = p.callEntry();
    YULM_DSP_DESCRIPTION_EX copy;
    std::memcpy(&copy, first, sizeof copy);
    std::vector<unsigned char> table;
    int n = p.parameterCount();
    if (n) table.assign(reinterpret_cast<const unsigned char *>(first->paramDesc),
                        reinterpret_cast<const unsigned char *>(first->paramDesc + n));
    YULM_DSP_DESCRIPTION_EX *second = p.callEntry();
    if (!second) {
        env.fail("the second call of the entry point returned null");
        return;
    }
    if (second != first) env.note("the second call returned another address; its record is compared byte for byte");
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&copy);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(second);
    for (size_t i = 0; i < sizeof copy; ++i)
        if (a[i] != b[i]) {
            env.fail("the record differs between two calls of the entry point, first at byte " + std::to_string(i) +
                     " (" + std::to_string(a[i]) + " then " + std::to_string(b[i]) + ")");
            return;
        }
    if (n && std::memcmp(table.data(), second->paramDesc, table.size()) != 0)
        env.fail("the parameter table differs between two calls of the entry point");
}

}  // namespace

const std::vector<CheckDef> &libraryChecks() {
    static const std::vector<CheckDef> rows = {
        {"library-loads-now", "The file loads with dlopen and RTLD_NOW: every symbol it needs resolves at once.", false,
         checkLoadsNow},
        {"entry-point-exported", "The library itself exports YULMGetDSPDescriptionEx under its plain, unmangled name.",
         false, checkEntryExported},
        {"entry-point-repeatable", "Two calls of the entry point give the same record and table, byte for byte.", true,
         checkEntryRepeatable},
    };
    return rows;
}

}  // namespace yulmtool
