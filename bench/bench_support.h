// What the benchmarks of block processing share: the input they filter.
// Header only; relies on nothing but the standard library.
#ifndef YULM_BENCH_SUPPORT_H
#define YULM_BENCH_SUPPORT_H

#include <cstddef>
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

}  // namespace benchsupport

#endif
