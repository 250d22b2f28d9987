// The low-pass plug-in as the host tests and the block benchmark reach it:
// one copy loaded through our host per program, the unit's own fields read
// through the shared layout (float bit patterns: support.h).
// The plug-in is the one YULM_PLUGIN names; a program built with
// YULM_PLUGIN_PATH falls back to that one when the variable is unset.
#ifndef YULM_TEST_LOWPASS_FIXTURE_H
#define YULM_TEST_LOWPASS_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support.h"
#include "yulm_host.h"
#include "yulm_lowpass.h"

namespace testsupport {

// Loaded on first use and kept for the program. A plug-in that does not load
// ends the program with the host's reason: nothing here can run without it.
inline yulmhost::Plugin &plugin() {
    static std::unique_ptr<yulmhost::Plugin> p = [] {
        std::string path = pluginPath();
#ifdef YULM_PLUGIN_PATH
        if (!std::getenv("YULM_PLUGIN")) path = YULM_PLUGIN_PATH;
#endif
        std::string error;
        auto loaded = yulmhost::Plugin::load(path, &error);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return loaded;
    }();
    return *p;
}

inline YULM::DSPLowPass2 &fields(yulmhost::Unit &u) { return *reinterpret_cast<YULM::DSPLowPass2 *>(u.base()); }

}  // namespace testsupport

#endif
