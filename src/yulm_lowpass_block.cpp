// The low-pass unit's block kernels: one lane kernel over two layouts, a run
// of adjacent channels (the frame loops are runs from position 0: 1, 2, 6 as
// 4+2, 8 as 4+4) and up to 16 gathered positions. SSE2 only, no fused
// multiply-add, so every lane rounds exactly like the scalar step and both
// builds give the same bits.
#include "yulm_lowpass_block.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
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

inline __m128 load2(const float *p) { return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(p))); }
inline void store2(float *p, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64 *>(p), v); }

// W adjacent channels at p in lanes 0..W-1 (the others zero); nothing beyond
// p[W-1] is touched, so a run may end a frame and the block.
template <int W> inline __m128 loadRun(const float *p) {
    if constexpr (W == 1) return _mm_load_ss(p);
    if constexpr (W == 2) return load2(p);
    if constexpr (W == 3) return _mm_movelh_ps(load2(p), _mm_load_ss(p + 2));
    if constexpr (W == 4) return _mm_loadu_ps(p);
}

template <int W> inline void storeRun(float *p, __m128 v) {
    if constexpr (W == 1) _mm_store_ss(p, v);
    if constexpr (W == 2) store2(p, v);
    if constexpr (W == 3) {
        store2(p, v);
        _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
    }
    if constexpr (W == 4) _mm_storeu_ps(p, v);
}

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

// A layout of LANES channels in groups of four (the last one partial) names
// where each lane's channel sits in a frame and how a group moves.
template <int LANES> struct Lanes {
    static constexpr int kGroups = (LANES + 3) / 4;
    template <int G> static constexpr int lanes() { return G + 1 < kGroups ? 4 : LANES - 4 * (kGroups - 1); }
};

// Adjacent channels from position first.
template <int LANES> struct Run : Lanes<LANES> {
    int first;
    int position(int g, int lane) const { return first + 4 * g + lane; }
    template <int G> __m128 load(const float *frame) const {
        return loadRun<Run::template lanes<G>()>(frame + first + 4 * G);
    }
    template <int G> void store(float *frame, __m128 v) const {
        storeRun<Run::template lanes<G>()>(frame + first + 4 * G, v);
    }
};

// Channels at the ascending positions pos[0..LANES-1].
template <int LANES> struct Gathered : Lanes<LANES> {
    const int *pos;
    int position(int g, int lane) const { return pos[4 * g + lane]; }
    template <int G> __m128 load(const float *frame) const {
        return gather<Gathered::template lanes<G>()>(frame, pos + 4 * G);
    }
    template <int G> void store(float *frame, __m128 v) const {
        scatter<Gathered::template lanes<G>()>(frame, pos + 4 * G, v);
    }
};

// History moves as (y1, y2) pairs, one 8-byte access per channel, in the same
// widths at the end of one block and the start of the next: the loads at a
// block's start then forward from the stores of the block before, keeping the
// seam off the recurrence's critical path.
template <class Layout, int G>
void loadHistory(const Layout &lay, float (*history)[2], __m128 &y1, __m128 &y2) {
    constexpr int K = Layout::template lanes<G>();
    const __m128 zero = _mm_setzero_ps();
    const __m128 p0 = load2(history[lay.position(G, 0)]);
    const __m128 p1 = K > 1 ? load2(history[lay.position(G, 1)]) : zero;
    const __m128 p2 = K > 2 ? load2(history[lay.position(G, 2)]) : zero;
    const __m128 p3 = K > 3 ? load2(history[lay.position(G, 3)]) : zero;
    const __m128 lo = _mm_unpacklo_ps(p0, p1);  // y1 y1' y2 y2' of lanes 0, 1
    const __m128 hi = _mm_unpacklo_ps(p2, p3);  // the same of lanes 2, 3
    y1 = _mm_movelh_ps(lo, hi);
    y2 = _mm_movehl_ps(hi, lo);
}

template <class Layout, int G>
void storeHistory(const Layout &lay, float (*history)[2], __m128 y1, __m128 y2) {
    constexpr int K = Layout::template lanes<G>();
    const __m128 lo = _mm_unpacklo_ps(y1, y2);  // (y1, y2) of lanes 0 and 1
    const __m128 hi = _mm_unpackhi_ps(y1, y2);  // of lanes 2 and 3
    store2(history[lay.position(G, 0)], lo);
    if constexpr (K > 1) _mm_storeh_pi(reinterpret_cast<__m64 *>(history[lay.position(G, 1)]), lo);
    if constexpr (K > 2) store2(history[lay.position(G, 2)], hi);
    if constexpr (K > 3) _mm_storeh_pi(reinterpret_cast<__m64 *>(history[lay.position(G, 3)]), hi);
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
        // The whole frame is read before any of it is written: right for a
        // block processed in place, and no load of a frame waits on a store
        // of the same frame whose address matches it in the low bits only.
        __m128 x[sizeof...(G)];
        ((x[G] = lay.template load<G>(in)), ...);
        (lay.template store<G>(out, step(x[G], d, gain, fb1, fb2, y1[G], y2[G])), ...);
        d = _mm_xor_ps(d, flip);
    }
    (storeHistory<Layout, G>(lay, history, y1[G], y2[G]), ...);
}

using RunFn = void (*)(int, int, const float *, float *, unsigned int, float (*)[2], const BlockCoefs &, __m128);
using GatheredFn = void (*)(const int *, int, const float *, float *, unsigned int, float (*)[2],
                            const BlockCoefs &, __m128);

template <int LANES>
void filterRun(int first, int stride, const float *in, float *out, unsigned int length, float (*history)[2],
               const BlockCoefs &coefs, __m128 d) {
    Run<LANES> lay;
    lay.first = first;
    run(lay, stride, in, out, length, history, coefs, d, std::make_index_sequence<Run<LANES>::kGroups>());
}

template <int LANES>
void filterGathered(const int *pos, int stride, const float *in, float *out, unsigned int length,
                    float (*history)[2], const BlockCoefs &coefs, __m128 d) {
    Gathered<LANES> lay;
    lay.pos = pos;
    run(lay, stride, in, out, length, history, coefs, d, std::make_index_sequence<Gathered<LANES>::kGroups>());
}

// One instantiation per lane count, 1 to 16.
template <std::size_t... L> constexpr auto kernelTables(std::index_sequence<L...>) {
    struct Tables {
        RunFn run[sizeof...(L)];
        GatheredFn gathered[sizeof...(L)];
    };
    return Tables{{&filterRun<int(L) + 1>...}, {&filterGathered<int(L) + 1>...}};
}

constexpr auto kKernels = kernelTables(std::make_index_sequence<16>());

// Moves, never arithmetic, so every bit pattern passes unchanged.
inline void moveRun(const float *src, float *dst, int width) {
    int i = 0;
    for (; i + 4 <= width; i += 4) _mm_storeu_ps(dst + i, _mm_loadu_ps(src + i));
    if (i + 2 <= width) {
        store2(dst + i, load2(src + i));
        i += 2;
    }
    if (i < width) std::memcpy(dst + i, src + i, sizeof(float));
}

// One run down the block, four frames per step, then the rest one at a time.
template <class Move>
void moveDown(const float *in, float *out, unsigned int length, std::ptrdiff_t stride, Move move) {
    for (; length >= 4; length -= 4, in += 4 * stride, out += 4 * stride) {
        move(in, out);
        move(in + stride, out + stride);
        move(in + 2 * stride, out + 2 * stride);
        move(in + 3 * stride, out + 3 * stride);
    }
    for (; length != 0; --length, in += stride, out += stride) move(in, out);
}

template <int W> struct MoveFixed {  // a type per width, so each moveDown inlines its move
    void operator()(const float *src, float *dst) const { moveRun(src, dst, W); }
};

void copyChannels(const ChannelRun *runs, int count, int stride, const float *in, float *out,
                  unsigned int length) {
    for (int r = 0; r < count; ++r) {
        const float *src = in + runs[r].first;
        float *dst = out + runs[r].first;
        const int width = runs[r].width;
        switch (width) {
        case 1: moveDown(src, dst, length, stride, MoveFixed<1>()); break;
        case 2: moveDown(src, dst, length, stride, MoveFixed<2>()); break;
        case 3: moveDown(src, dst, length, stride, MoveFixed<3>()); break;
        case 4: moveDown(src, dst, length, stride, MoveFixed<4>()); break;
        default:
            moveDown(src, dst, length, stride, [width](const float *s, float *d) { moveRun(s, d, width); });
            break;
        }
    }
}

}  // namespace

void filterFrames(int channels, const float *in, float *out, unsigned int length, float (*history)[2],
                  const BlockCoefs &coefs, float offset) {
    if (channels < 1 || channels > 16) return;
    kKernels.run[channels - 1](0, channels, in, out, length, history, coefs, _mm_set1_ps(offset));
}

void filterLanes(const int *pos, int lanes, const ChannelRun *copied, int runs, int stride, const float *in,
                 float *out, unsigned int length, float (*history)[2], const BlockCoefs &coefs, float offset) {
    if (lanes < 1 || lanes > 16) return;
    // Lane j's channel would start after j channels of length flips each.
    const __m128 d = (length & 1u) ? _mm_setr_ps(offset, -offset, offset, -offset) : _mm_set1_ps(offset);
    const bool adjacent = pos[lanes - 1] - pos[0] == lanes - 1;  // ascending, so one run
    auto filter = [&](const float *src, float *dst, unsigned int frames) {
        if (adjacent) kKernels.run[lanes - 1](pos[0], stride, src, dst, frames, history, coefs, d);
        else kKernels.gathered[lanes - 1](pos, stride, src, dst, frames, history, coefs, d);
    };
    if (runs == 0) {
        filter(in, out, length);
        return;
    }
    // Slices of about 8 KiB a buffer, so the copy finds in the first-level
    // cache the lines the filter just read and wrote (a second walk over a
    // large block measured about a third slower). An even slice length leaves
    // every lane's sign where the next slice expects it.
    const unsigned int perSlice = 2048u / unsigned(stride);
    const unsigned int slice = perSlice < 16u ? 16u : perSlice & ~15u;
    while (length != 0) {
        const unsigned int frames = length < slice ? length : slice;
        filter(in, out, frames);
        copyChannels(copied, runs, stride, in, out, frames);
        const std::ptrdiff_t step = std::ptrdiff_t(frames) * stride;
        in += step;
        out += step;
        length -= frames;
    }
}

}  // namespace lowpass
}  // namespace YULM
