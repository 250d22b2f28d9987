// The byte stream every fuzz target reads its input from: front to back, one
// byte at a time, multi-byte values little-endian, and zeros once it runs out,
// so any input (the empty one too) is a complete run. The checked-in corpora
// rely on this exact order of consumption.
#ifndef YULM_TEST_FUZZ_INPUT_H
#define YULM_TEST_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

struct FuzzInput {
    const uint8_t *p;
    size_t n;

    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // The low part is read first; the reads are sequenced so that no
    // compiler may take them in the other order.
    uint32_t u16() {
        const uint32_t lo = byte();
        return lo | uint32_t(byte()) << 8;
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | u16() << 16;
    }
    // A length byte, then up to max bytes (fewer when the input ends); zero
    // bytes become 'a' unless raw is set.
    std::string bytes(size_t max, bool raw = false) {
        const size_t len = byte() % (max + 1);
        std::string s;
        for (size_t i = 0; i < len && n; ++i) {
            uint8_t b = byte();
            if (!raw && b == 0) b = 'a';
            s.push_back(char(b));
        }
        return s;
    }
};

}  // namespace testsupport

#endif
