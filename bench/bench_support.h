// What the benchmarks share for their inputs: the noise the block-processing
// ones filter, and the seeded generator the allocator ones draw sizes from.
// Header only; relies on nothing but the standard library.
#ifndef YULM_BENCH_SUPPORT_H
#define YULM_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace benchsupport {

// n samples of white noise in [-1, 1), the same on every build and run (a
// linear congruential generator), so figures compare across runs.
inline std::vector<float> noise(std::size_t n) {
    std::vector<float> v(n);
    unsigned int s = 12345u;
    for (float &x : v) {
        s = s * 1664525u + 1013904223u;
        x = float(int(s >> 8) - (1 << 23)) / float(1 << 23);
    }
    return v;
}

// xorshift32 from the seed as given (not zero): the same sequence on every
// build, so a trace or a schedule is the same calls wherever it runs.
struct Xorshift32 {
    uint32_t s;
    explicit Xorshift32(uint32_t seed) : s(seed) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

}  // namespace benchsupport

#endif
