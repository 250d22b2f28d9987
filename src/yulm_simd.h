// The few four-lane float operations the block kernels (and the LV2 bridge's
// channel interleaving) are written in, with one back end per CPU family:
// SSE2 on x86, NEON on aarch64, and plain scalar code elsewhere (armhf:
// ARMv7's NEON always flushes subnormals, which would change results, and its
// Debian baseline does not promise NEON at all).
// Every back end rounds each lane as one IEEE single operation, never fused.
#ifndef YULM_SIMD_H
#define YULM_SIMD_H

#if defined(__SSE2__)
#include <emmintrin.h>
#define YULM_SIMD_SSE2 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define YULM_SIMD_NEON 1
#else
#include <cstring>
#define YULM_SIMD_SCALAR 1
#endif

#define YULM_SIMD_INLINE inline __attribute__((always_inline))

namespace YULM {
namespace simd {

// Lanes are numbered 0..3 from the lowest address of a load. Loads of fewer
// than four floats zero the other lanes and touch nothing past their floats;
// stores of fewer write only theirs. Pointers need only float alignment.

#if defined(YULM_SIMD_SSE2)

using f32x4 = __m128;

YULM_SIMD_INLINE f32x4 zero() { return _mm_setzero_ps(); }
YULM_SIMD_INLINE f32x4 splat(float v) { return _mm_set1_ps(v); }
YULM_SIMD_INLINE f32x4 setLanes(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
YULM_SIMD_INLINE f32x4 add(f32x4 a, f32x4 b) { return _mm_add_ps(a, b); }
YULM_SIMD_INLINE f32x4 mul(f32x4 a, f32x4 b) { return _mm_mul_ps(a, b); }
YULM_SIMD_INLINE f32x4 bitXor(f32x4 a, f32x4 b) { return _mm_xor_ps(a, b); }

YULM_SIMD_INLINE f32x4 load1(const float *p) { return _mm_load_ss(p); }
YULM_SIMD_INLINE f32x4 load2(const float *p) { return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(p))); }
YULM_SIMD_INLINE f32x4 load4(const float *p) { return _mm_loadu_ps(p); }
YULM_SIMD_INLINE void store1(float *p, f32x4 v) { _mm_store_ss(p, v); }
YULM_SIMD_INLINE void store2(float *p, f32x4 v) { _mm_storel_pi(reinterpret_cast<__m64 *>(p), v); }
// Lanes 2 and 3 to p[0], p[1].
YULM_SIMD_INLINE void store2High(float *p, f32x4 v) { _mm_storeh_pi(reinterpret_cast<__m64 *>(p), v); }
YULM_SIMD_INLINE void store4(float *p, f32x4 v) { _mm_storeu_ps(p, v); }
// Lane L alone to *p.
template <int L> YULM_SIMD_INLINE void storeLane(float *p, f32x4 v) {
    static_assert(L >= 0 && L < 4, "lane");
    if constexpr (L == 0) _mm_store_ss(p, v);
    if constexpr (L == 1) _mm_store_ss(p, _mm_shuffle_ps(v, v, 1));
    if constexpr (L == 2) _mm_store_ss(p, _mm_movehl_ps(v, v));
    if constexpr (L == 3) _mm_store_ss(p, _mm_shuffle_ps(v, v, 3));
}

// (a0 b0 a1 b1), (a2 b2 a3 b3), (a0 a1 b0 b1), (a2 a3 b2 b3).
YULM_SIMD_INLINE f32x4 zipLow(f32x4 a, f32x4 b) { return _mm_unpacklo_ps(a, b); }
YULM_SIMD_INLINE f32x4 zipHigh(f32x4 a, f32x4 b) { return _mm_unpackhi_ps(a, b); }
YULM_SIMD_INLINE f32x4 lowHalves(f32x4 a, f32x4 b) { return _mm_movelh_ps(a, b); }
YULM_SIMD_INLINE f32x4 highHalves(f32x4 a, f32x4 b) { return _mm_movehl_ps(b, a); }
// (lo0 lo1 hi0 hi1): two pairs from two places.
YULM_SIMD_INLINE f32x4 load2Pair(const float *lo, const float *hi) {
    return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(lo)),
                        reinterpret_cast<const __m64 *>(hi));
}
// (a0 a2 b0 b2), (a1 a3 b1 b3): the inverse of zipLow and zipHigh.
YULM_SIMD_INLINE f32x4 unzipEven(f32x4 a, f32x4 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
YULM_SIMD_INLINE f32x4 unzipOdd(f32x4 a, f32x4 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
// Whether a lane holds a NaN.
YULM_SIMD_INLINE bool anyNaN(f32x4 v) { return _mm_movemask_ps(_mm_cmpunord_ps(v, v)) != 0; }

#elif defined(YULM_SIMD_NEON)

using f32x4 = float32x4_t;

YULM_SIMD_INLINE f32x4 zero() { return vdupq_n_f32(0.0f); }
YULM_SIMD_INLINE f32x4 splat(float v) { return vdupq_n_f32(v); }
YULM_SIMD_INLINE f32x4 setLanes(float a, float b, float c, float d) {
    const float v[4] = {a, b, c, d};
    return vld1q_f32(v);
}
YULM_SIMD_INLINE f32x4 add(f32x4 a, f32x4 b) { return vaddq_f32(a, b); }
YULM_SIMD_INLINE f32x4 mul(f32x4 a, f32x4 b) { return vmulq_f32(a, b); }
YULM_SIMD_INLINE f32x4 bitXor(f32x4 a, f32x4 b) {
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
}

YULM_SIMD_INLINE f32x4 load1(const float *p) { return vld1q_lane_f32(p, vdupq_n_f32(0.0f), 0); }
YULM_SIMD_INLINE f32x4 load2(const float *p) { return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f)); }
YULM_SIMD_INLINE f32x4 load4(const float *p) { return vld1q_f32(p); }
YULM_SIMD_INLINE void store1(float *p, f32x4 v) { vst1q_lane_f32(p, v, 0); }
YULM_SIMD_INLINE void store2(float *p, f32x4 v) { vst1_f32(p, vget_low_f32(v)); }
YULM_SIMD_INLINE void store2High(float *p, f32x4 v) { vst1_f32(p, vget_high_f32(v)); }
YULM_SIMD_INLINE void store4(float *p, f32x4 v) { vst1q_f32(p, v); }
template <int L> YULM_SIMD_INLINE void storeLane(float *p, f32x4 v) {
    static_assert(L >= 0 && L < 4, "lane");
    vst1q_lane_f32(p, v, L);
}

YULM_SIMD_INLINE f32x4 zipLow(f32x4 a, f32x4 b) { return vzip1q_f32(a, b); }
YULM_SIMD_INLINE f32x4 zipHigh(f32x4 a, f32x4 b) { return vzip2q_f32(a, b); }
YULM_SIMD_INLINE f32x4 lowHalves(f32x4 a, f32x4 b) { return vcombine_f32(vget_low_f32(a), vget_low_f32(b)); }
YULM_SIMD_INLINE f32x4 highHalves(f32x4 a, f32x4 b) { return vcombine_f32(vget_high_f32(a), vget_high_f32(b)); }
YULM_SIMD_INLINE f32x4 load2Pair(const float *lo, const float *hi) { return vcombine_f32(vld1_f32(lo), vld1_f32(hi)); }
YULM_SIMD_INLINE f32x4 unzipEven(f32x4 a, f32x4 b) { return vuzp1q_f32(a, b); }
YULM_SIMD_INLINE f32x4 unzipOdd(f32x4 a, f32x4 b) { return vuzp2q_f32(a, b); }
// A lane equal to itself is no NaN: the smallest of the four masks is 0 iff one is.
YULM_SIMD_INLINE bool anyNaN(f32x4 v) { return vminvq_u32(vceqq_f32(v, v)) == 0; }

#else  // scalar

struct f32x4 {
    float v[4];
};

YULM_SIMD_INLINE f32x4 zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
YULM_SIMD_INLINE f32x4 splat(float v) { return {{v, v, v, v}}; }
YULM_SIMD_INLINE f32x4 setLanes(float a, float b, float c, float d) { return {{a, b, c, d}}; }
YULM_SIMD_INLINE f32x4 add(f32x4 a, f32x4 b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
YULM_SIMD_INLINE f32x4 mul(f32x4 a, f32x4 b) {
    return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
}
// On the bits, so a sign flip is exact for every value, NaN included.
YULM_SIMD_INLINE f32x4 bitXor(f32x4 a, f32x4 b) {
    unsigned int x[4], y[4];
    std::memcpy(x, a.v, sizeof x);
    std::memcpy(y, b.v, sizeof y);
    for (int i = 0; i < 4; ++i) x[i] ^= y[i];
    f32x4 r;
    std::memcpy(r.v, x, sizeof x);
    return r;
}

// Moves go through memcpy, so every bit pattern (a signalling NaN too)
// passes unchanged.
YULM_SIMD_INLINE f32x4 loadN(const float *p, int n) {
    f32x4 r = zero();
    std::memcpy(r.v, p, sizeof(float) * unsigned(n));
    return r;
}
YULM_SIMD_INLINE f32x4 load1(const float *p) { return loadN(p, 1); }
YULM_SIMD_INLINE f32x4 load2(const float *p) { return loadN(p, 2); }
YULM_SIMD_INLINE f32x4 load4(const float *p) { return loadN(p, 4); }
YULM_SIMD_INLINE void store1(float *p, f32x4 v) { std::memcpy(p, v.v, sizeof(float)); }
YULM_SIMD_INLINE void store2(float *p, f32x4 v) { std::memcpy(p, v.v, 2 * sizeof(float)); }
YULM_SIMD_INLINE void store2High(float *p, f32x4 v) { std::memcpy(p, v.v + 2, 2 * sizeof(float)); }
YULM_SIMD_INLINE void store4(float *p, f32x4 v) { std::memcpy(p, v.v, 4 * sizeof(float)); }
template <int L> YULM_SIMD_INLINE void storeLane(float *p, f32x4 v) {
    static_assert(L >= 0 && L < 4, "lane");
    std::memcpy(p, v.v + L, sizeof(float));
}

YULM_SIMD_INLINE f32x4 zipLow(f32x4 a, f32x4 b) { return {{a.v[0], b.v[0], a.v[1], b.v[1]}}; }
YULM_SIMD_INLINE f32x4 zipHigh(f32x4 a, f32x4 b) { return {{a.v[2], b.v[2], a.v[3], b.v[3]}}; }
YULM_SIMD_INLINE f32x4 lowHalves(f32x4 a, f32x4 b) { return {{a.v[0], a.v[1], b.v[0], b.v[1]}}; }
YULM_SIMD_INLINE f32x4 highHalves(f32x4 a, f32x4 b) { return {{a.v[2], a.v[3], b.v[2], b.v[3]}}; }
YULM_SIMD_INLINE f32x4 load2Pair(const float *lo, const float *hi) {
    f32x4 r;
    std::memcpy(r.v, lo, 2 * sizeof(float));
    std::memcpy(r.v + 2, hi, 2 * sizeof(float));
    return r;
}
YULM_SIMD_INLINE f32x4 unzipEven(f32x4 a, f32x4 b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }
YULM_SIMD_INLINE f32x4 unzipOdd(f32x4 a, f32x4 b) { return {{a.v[1], a.v[3], b.v[1], b.v[3]}}; }
YULM_SIMD_INLINE bool anyNaN(f32x4 v) {
    return __builtin_isnan(v.v[0]) || __builtin_isnan(v.v[1]) || __builtin_isnan(v.v[2]) || __builtin_isnan(v.v[3]);
}

#endif

// Rows r0..r3 become columns: lane j of row i goes to lane i of row j (on
// SSE2 the same instructions as _MM_TRANSPOSE4_PS).
YULM_SIMD_INLINE void transpose4(f32x4 &r0, f32x4 &r1, f32x4 &r2, f32x4 &r3) {
    const f32x4 t0 = zipLow(r0, r1), t1 = zipLow(r2, r3), t2 = zipHigh(r0, r1), t3 = zipHigh(r2, r3);
    r0 = lowHalves(t0, t1);
    r1 = highHalves(t0, t1);
    r2 = lowHalves(t2, t3);
    r3 = highHalves(t2, t3);
}

}  // namespace simd
}  // namespace YULM

#undef YULM_SIMD_INLINE

#endif
