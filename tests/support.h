// Shared test helpers: seeds that are printed and can be fixed from the
// environment (YULM_SEED), the plug-in path for host tests (YULM_PLUGIN),
// whether the run is a checking one (YULM_SANITIZED) or emulated
// (YULM_EMULATED), the report text of a named allocation site, float bit
// patterns, one small generator, and the bounded poll that waits on another
// thread.
#ifndef YULM_TEST_SUPPORT_H
#define YULM_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "yulm_alloc_sites.h"

namespace testsupport {

// What a failed allocation at site reports to the host: "file (line)".
inline std::string siteText(const YULM::AllocSite &site) {
    return std::string(site.file) + " (" + std::to_string(site.line) + ")";
}

// YULM_SEED when set, else the fallback; printed so a failing run can be repeated.
inline uint32_t seed(uint32_t fallback) {
    const char *env = std::getenv("YULM_SEED");
    uint32_t s = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : fallback;
    std::printf("seed: %u (set YULM_SEED to repeat)\n", s);
    return s;
}

// Set by the sanitizer presets and the valgrind run, whose programs run many
// times slower: loops scale down under it.
inline bool sanitized() { return std::getenv("YULM_SANITIZED") != nullptr; }

// Set by the presets whose programs run under qemu-user (the Arm builds).
// qemu keeps memory of its own for every thread it has run, so the process's
// own memory growth says nothing there.
inline bool emulated() { return std::getenv("YULM_EMULATED") != nullptr; }

inline std::string pluginPath() {
    const char *env = std::getenv("YULM_PLUGIN");
    return env ? env : "";
}

inline uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
inline float fromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Polls until pred holds, for at most ms milliseconds: a thread that never
// gets there is a failed wait, not a hung test.
template <class Pred> bool eventually(Pred pred, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return pred();
}

// A small deterministic generator (xorshift32), the same on both builds.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 0x9E3779B9u) {}
    uint32_t next() { s ^= s << 13; s ^= s >> 17; s ^= s << 5; return s; }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    float uniform(float lo, float hi) { return lo + (hi - lo) * (next() >> 8) * (1.0f / 16777216.0f); }
};

}  // namespace testsupport

#endif
