/* The golden run's inputs, step for step as the block tests make them: the
 * seeded xorshift sequence, the FNV-1a digest over output bits, the special
 * values, the channel layouts and the parameter steps. Both compatibility
 * hosts include it, so the two runs cannot drift apart; each host drives the
 * plug-in its own way (the unit's entry points, or the LV2 bridge). */
#ifndef YULM_COMPAT_GOLDEN_RUN_H
#define YULM_COMPAT_GOLDEN_RUN_H

#include <stdint.h>
#include <string.h>

static uint32_t gRng = 0x5EEDu;
static uint32_t rngNext(void) {
    gRng ^= gRng << 13;
    gRng ^= gRng >> 17;
    gRng ^= gRng << 5;
    return gRng;
}
static uint32_t rngBelow(uint32_t n) { return n ? rngNext() % n : 0; }
static float rngUniform(float lo, float hi) { return lo + (hi - lo) * (float)(rngNext() >> 8) * (1.0f / 16777216.0f); }

static uint64_t gHash = 0xcbf29ce484222325ull;
static void mix(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        gHash ^= (v >> (8 * i)) & 0xFFu;
        gHash *= 0x100000001b3ull;
    }
}
static uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}
static float fromBits(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

static const uint32_t kSpecials[] = {0x7F800001u, 0x7FC12345u, 0xFFFFFFFFu, 0x80000000u,
                                     0x00000001u, 0x807FFFFFu, 0xFF800000u, 0x3F800000u};
static const struct { int channels; unsigned short mask; } kLayouts[] = {
    {1, 0x0001}, {2, 0x0003}, {6, 0x003F}, {8, 0x00FF}, {8, 0xFFFF},  {1, 0xFFFF},  {3, 0x0007}, {20, 0xFFFF},
    {2, 0x0001}, {2, 0x0002}, {8, 0x007F}, {6, 0x002A}, {16, 0xFFFF}, {16, 0x8001}, {4, 0x000F}, {5, 0x001F},
    {7, 0x0055}, {40, 0xF0F0}, {12, 0x0FFF}, {3, 0x0008}, {300, 0x8421}, {10, 0x00FF}, {9, 0x01FE},
};
static const struct { unsigned int frames; float cutoff, resonance; } kSteps[] = {
    {300, 5000, 1}, {77, 20, 1}, {128, 40, 127}, {64, 1, 1}, {129, 22000, 127}, {33, 330, 64},
};

#endif
