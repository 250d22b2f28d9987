// The low-pass unit's block kernels: one lane kernel, instantiated for the
// frame layouts (1, 2, 6 = 4+2, 8 = 4+4 contiguous channels) and for up to 16
// gathered channel positions. SSE2 only, no fused multiply-add, so every lane
// rounds exactly like the scalar step and both builds give the same bits.
#include "yulm_lowpass_block.h"

#include <emmintrin.h>

#include <cstddef>
#include <utility>

namespace YULM {
namespace lowpass {
namespace {

// One filter step in four lanes. The recurrence runs through fb1*y1 and two
// adds; the input and y2 terms are off that chain.
inline __m128 step(__m128 x, __m128 d, __m128 gain, __m128 fb1, __m128 fb2, __m128 &y1, __m128 &y2) {
    const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(fb1, y1), _mm_mul_ps(gain, _mm_add_ps(x, d))),
                                _mm_mul_ps(fb2, y2));
    y2 = y1;
    y1 = y;
    return y;
}

// The first W channels at p, in the low lanes (the others zero).
template <int W> __m128 loadRun(const float *p);
template <> inline __m128 loadRun<1>(const float *p) { return _mm_load_ss(p); }
template <> inline __m128 loadRun<2>(const float *p) {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(p)));
}
template <> inline __m128 loadRun<4>(const float *p) { return _mm_loadu_ps(p); }

template <int W> void storeRun(float *p, __m128 v);
template <> inline void storeRun<1>(float *p, __m128 v) { _mm_store_ss(p, v); }
template <> inline void storeRun<2>(float *p, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64 *>(p), v); }
template <> inline void storeRun<4>(float *p, __m128 v) { _mm_storeu_ps(p, v); }

// K channels at p[pos[0..K-1]], in lanes 0..K-1.
template <int K> inline __m128 gather(const float *p, const int *pos) {
    const __m128 a = _mm_load_ss(p + pos[0]);
    if constexpr (K == 1) {
        return a;
    } else {
        const __m128 ab = _mm_unpacklo_ps(a, _mm_load_ss(p + pos[1]));
        if constexpr (K == 2) return ab;
        if constexpr (K == 3) return _mm_movelh_ps(ab, _mm_load_ss(p + pos[2]));
        if constexpr (K == 4)
            return _mm_movelh_ps(ab, _mm_unpacklo_ps(_mm_load_ss(p + pos[2]), _mm_load_ss(p + pos[3])));
    }
}

template <int K> inline void scatter(float *p, const int *pos, __m128 v) {
    _mm_store_ss(p + pos[0], v);
    if constexpr (K > 1) _mm_store_ss(p + pos[1], _mm_shuffle_ps(v, v, 1));
    if constexpr (K > 2) _mm_store_ss(p + pos[2], _mm_movehl_ps(v, v));
    if constexpr (K > 3) _mm_store_ss(p + pos[3], _mm_shuffle_ps(v, v, 3));
}

// A layout names, for each group G of up to four lanes, how many lanes it has,
// where each lane's channel sits in a frame, and how the group moves.

// W0 contiguous channels from position 0, then W1 (0: none) from position 4.
template <int W0, int W1> struct FrameRun {
    static constexpr int kGroups = W1 ? 2 : 1;
    template <int G> static constexpr int lanes() { return G == 0 ? W0 : W1; }
    int position(int g, int lane) const { return 4 * g + lane; }
    template <int G> __m128 load(const float *frame) const { return loadRun<lanes<G>()>(frame + 4 * G); }
    template <int G> void store(float *frame, __m128 v) const { storeRun<lanes<G>()>(frame + 4 * G, v); }
};

// LANES channels at arbitrary positions, four to a group, the last group partial.
template <int LANES> struct Gathered {
    static constexpr int kGroups = (LANES + 3) / 4;
    template <int G> static constexpr int lanes() { return G + 1 < kGroups ? 4 : LANES - 4 * (kGroups - 1); }
    const int *pos;
    int position(int g, int lane) const { return pos[4 * g + lane]; }
    template <int G> __m128 load(const float *frame) const { return gather<lanes<G>()>(frame, pos + 4 * G); }
    template <int G> void store(float *frame, __m128 v) const { scatter<lanes<G>()>(frame, pos + 4 * G, v); }
};

template <class Layout, int G>
void loadHistory(const Layout &lay, float (*history)[2], __m128 &y1, __m128 &y2) {
    alignas(16) float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    alignas(16) float b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < Layout::template lanes<G>(); ++l) {
        a[l] = history[lay.position(G, l)][0];
        b[l] = history[lay.position(G, l)][1];
    }
    y1 = _mm_load_ps(a);
    y2 = _mm_load_ps(b);
}

template <class Layout, int G>
void storeHistory(const Layout &lay, float (*history)[2], __m128 y1, __m128 y2) {
    alignas(16) float a[4];
    alignas(16) float b[4];
    _mm_store_ps(a, y1);
    _mm_store_ps(b, y2);
    for (int l = 0; l < Layout::template lanes<G>(); ++l) {
        history[lay.position(G, l)][0] = a[l];
        history[lay.position(G, l)][1] = b[l];
    }
}

// The one kernel. Lanes that no channel fills run on zeros and are never
// stored. d holds each lane's offset for the current frame; every lane flips
// at every frame, so one xor per frame carries all the signs.
template <class Layout, std::size_t... G>
void run(const Layout &lay, std::ptrdiff_t stride, const float *in, float *out, unsigned int length,
         float (*history)[2], const BlockCoefs &coefs, __m128 d, std::index_sequence<G...>) {
    __m128 y1[sizeof...(G)];
    __m128 y2[sizeof...(G)];
    (loadHistory<Layout, G>(lay, history, y1[G], y2[G]), ...);
    const __m128 gain = _mm_set1_ps(coefs.gain);
    const __m128 fb1 = _mm_set1_ps(coefs.fb1);
    const __m128 fb2 = _mm_set1_ps(coefs.fb2);
    const __m128 flip = _mm_set1_ps(-0.0f);
    for (; length != 0; --length, in += stride, out += stride) {
        (lay.template store<G>(out, step(lay.template load<G>(in), d, gain, fb1, fb2, y1[G], y2[G])), ...);
        d = _mm_xor_ps(d, flip);
    }
    (storeHistory<Layout, G>(lay, history, y1[G], y2[G]), ...);
}

template <class Layout>
void runLayout(const Layout &lay, std::ptrdiff_t stride, const float *in, float *out, unsigned int length,
               float (*history)[2], const BlockCoefs &coefs, __m128 d) {
    run(lay, stride, in, out, length, history, coefs, d, std::make_index_sequence<Layout::kGroups>());
}

template <int LANES>
void filterGathered(const int *pos, int stride, const float *in, float *out, unsigned int length,
                    float (*history)[2], const BlockCoefs &coefs, __m128 d) {
    runLayout(Gathered<LANES>{pos}, stride, in, out, length, history, coefs, d);
}

using GatheredFn = void (*)(const int *, int, const float *, float *, unsigned int, float (*)[2],
                            const BlockCoefs &, __m128);

template <std::size_t... L> constexpr auto gatheredTable(std::index_sequence<L...>) {
    struct Table {
        GatheredFn fn[sizeof...(L)];
    };
    return Table{{&filterGathered<int(L) + 1>...}};
}

constexpr auto kGathered = gatheredTable(std::make_index_sequence<16>());

}  // namespace

void filterFrames(int channels, const float *in, float *out, unsigned int length, float (*history)[2],
                  const BlockCoefs &coefs, float offset) {
    const __m128 d = _mm_set1_ps(offset);
    switch (channels) {
    case 1: runLayout(FrameRun<1, 0>{}, 1, in, out, length, history, coefs, d); break;
    case 2: runLayout(FrameRun<2, 0>{}, 2, in, out, length, history, coefs, d); break;
    case 6: runLayout(FrameRun<4, 2>{}, 6, in, out, length, history, coefs, d); break;
    case 8: runLayout(FrameRun<4, 4>{}, 8, in, out, length, history, coefs, d); break;
    default: break;
    }
}

void filterLanes(const int *pos, int lanes, int stride, const float *in, float *out, unsigned int length,
                 float (*history)[2], const BlockCoefs &coefs, float offset) {
    if (lanes < 1 || lanes > 16) return;
    // Lane j's channel would start after j channels of length flips each.
    const __m128 d = (length & 1u) ? _mm_setr_ps(offset, -offset, offset, -offset) : _mm_set1_ps(offset);
    kGathered.fn[lanes - 1](pos, stride, in, out, length, history, coefs, d);
}

}  // namespace lowpass
}  // namespace YULM
