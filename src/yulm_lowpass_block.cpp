// The low-pass unit's block kernels: one lane kernel over two layouts, a run
// of adjacent channels (the frame loops are runs from position 0: 1, 2, 6 as
// 4+2, 8 as 4+4) and up to 16 gathered positions, in the four-lane
// operations of yulm_simd.h. No fused multiply-add, so every lane rounds
// exactly like the scalar step and every build gives the same bits.
#include "yulm_lowpass_block.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "yulm_simd.h"

namespace YULM {
namespace lowpass {
namespace {

using namespace simd;

// One filter step in four lanes. The recurrence runs through fb1*y1 and two
// adds; the input and y2 terms are off that chain.
inline f32x4 step(f32x4 x, f32x4 d, f32x4 gain, f32x4 fb1, f32x4 fb2, f32x4 &y1, f32x4 &y2) {
    const f32x4 y = add(add(mul(fb1, y1), mul(gain, add(x, d))), mul(fb2, y2));
    y2 = y1;
    y1 = y;
    return y;
}

// W adjacent channels at p in lanes 0..W-1 (the others zero); nothing beyond
// p[W-1] is touched, so a run may end a frame and the block.
template <int W> inline f32x4 loadRun(const float *p) {
    if constexpr (W == 1) return load1(p);
    if constexpr (W == 2) return load2(p);
    if constexpr (W == 3) return lowHalves(load2(p), load1(p + 2));
    if constexpr (W == 4) return load4(p);
}

template <int W> inline void storeRun(float *p, f32x4 v) {
    if constexpr (W == 1) store1(p, v);
    if constexpr (W == 2) store2(p, v);
    if constexpr (W == 3) {
        store2(p, v);
        storeLane<2>(p + 2, v);
    }
    if constexpr (W == 4) store4(p, v);
}

// K channels at p[pos[0..K-1]], in lanes 0..K-1.
template <int K> inline f32x4 gather(const float *p, const int *pos) {
    const f32x4 a = load1(p + pos[0]);
    if constexpr (K == 1) {
        return a;
    } else {
        const f32x4 ab = zipLow(a, load1(p + pos[1]));
        if constexpr (K == 2) return ab;
        if constexpr (K == 3) return lowHalves(ab, load1(p + pos[2]));
        if constexpr (K == 4) return lowHalves(ab, zipLow(load1(p + pos[2]), load1(p + pos[3])));
    }
}

template <int K> inline void scatter(float *p, const int *pos, f32x4 v) {
    storeLane<0>(p + pos[0], v);
    if constexpr (K > 1) storeLane<1>(p + pos[1], v);
    if constexpr (K > 2) storeLane<2>(p + pos[2], v);
    if constexpr (K > 3) storeLane<3>(p + pos[3], v);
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
    template <int G> f32x4 load(const float *frame) const {
        return loadRun<Run::template lanes<G>()>(frame + first + 4 * G);
    }
    template <int G> void store(float *frame, f32x4 v) const {
        storeRun<Run::template lanes<G>()>(frame + first + 4 * G, v);
    }
};

// Channels at the ascending positions pos[0..LANES-1].
template <int LANES> struct Gathered : Lanes<LANES> {
    const int *pos;
    int position(int g, int lane) const { return pos[4 * g + lane]; }
    template <int G> f32x4 load(const float *frame) const {
        return gather<Gathered::template lanes<G>()>(frame, pos + 4 * G);
    }
    template <int G> void store(float *frame, f32x4 v) const {
        scatter<Gathered::template lanes<G>()>(frame, pos + 4 * G, v);
    }
};

// History moves as (y1, y2) pairs, one 8-byte access per channel, in the same
// widths at the end of one block and the start of the next: the loads at a
// block's start then forward from the stores of the block before, keeping the
// seam off the recurrence's critical path.
template <class Layout, int G>
void loadHistory(const Layout &lay, float (*history)[2], f32x4 &y1, f32x4 &y2) {
    constexpr int K = Layout::template lanes<G>();
    const f32x4 none = zero();
    const f32x4 p0 = load2(history[lay.position(G, 0)]);
    const f32x4 p1 = K > 1 ? load2(history[lay.position(G, 1)]) : none;
    const f32x4 p2 = K > 2 ? load2(history[lay.position(G, 2)]) : none;
    const f32x4 p3 = K > 3 ? load2(history[lay.position(G, 3)]) : none;
    const f32x4 lo = zipLow(p0, p1);  // y1 y1' y2 y2' of lanes 0, 1
    const f32x4 hi = zipLow(p2, p3);  // the same of lanes 2, 3
    y1 = lowHalves(lo, hi);
    y2 = highHalves(lo, hi);
}

template <class Layout, int G>
void storeHistory(const Layout &lay, float (*history)[2], f32x4 y1, f32x4 y2) {
    constexpr int K = Layout::template lanes<G>();
    const f32x4 lo = zipLow(y1, y2);   // (y1, y2) of lanes 0 and 1
    const f32x4 hi = zipHigh(y1, y2);  // of lanes 2 and 3
    store2(history[lay.position(G, 0)], lo);
    if constexpr (K > 1) store2High(history[lay.position(G, 1)], lo);
    if constexpr (K > 2) store2(history[lay.position(G, 2)], hi);
    if constexpr (K > 3) store2High(history[lay.position(G, 3)], hi);
}

// The one kernel. Lanes that no channel fills run on zeros and are never
// stored. d holds each lane's offset for the current frame; every lane flips
// at every frame, so one xor per frame carries all the signs.
template <class Layout, std::size_t... G>
void run(const Layout &lay, std::ptrdiff_t stride, const float *in, float *out, unsigned int length,
         float (*history)[2], const BlockCoefs &coefs, f32x4 d, std::index_sequence<G...>) {
    f32x4 y1[sizeof...(G)];
    f32x4 y2[sizeof...(G)];
    (loadHistory<Layout, G>(lay, history, y1[G], y2[G]), ...);
    const f32x4 gain = splat(coefs.gain);
    const f32x4 fb1 = splat(coefs.fb1);
    const f32x4 fb2 = splat(coefs.fb2);
    const f32x4 flip = splat(-0.0f);
    for (; length != 0; --length, in += stride, out += stride) {
        // The whole frame is read before any of it is written: right for a
        // block processed in place, and no load of a frame waits on a store
        // of the same frame whose address matches it in the low bits only.
        f32x4 x[sizeof...(G)];
        ((x[G] = lay.template load<G>(in)), ...);
        (lay.template store<G>(out, step(x[G], d, gain, fb1, fb2, y1[G], y2[G])), ...);
        d = bitXor(d, flip);
    }
    (storeHistory<Layout, G>(lay, history, y1[G], y2[G]), ...);
}

using RunFn = void (*)(int, int, const float *, float *, unsigned int, float (*)[2], const BlockCoefs &, f32x4);
using GatheredFn = void (*)(const int *, int, const float *, float *, unsigned int, float (*)[2],
                            const BlockCoefs &, f32x4);

template <int LANES>
void filterRun(int first, int stride, const float *in, float *out, unsigned int length, float (*history)[2],
               const BlockCoefs &coefs, f32x4 d) {
    Run<LANES> lay;
    lay.first = first;
    run(lay, stride, in, out, length, history, coefs, d, std::make_index_sequence<Run<LANES>::kGroups>());
}

template <int LANES>
void filterGathered(const int *pos, int stride, const float *in, float *out, unsigned int length,
                    float (*history)[2], const BlockCoefs &coefs, f32x4 d) {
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
    for (; i + 4 <= width; i += 4) store4(dst + i, load4(src + i));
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
    kKernels.run[channels - 1](0, channels, in, out, length, history, coefs, splat(offset));
}

void filterLanes(const int *pos, int lanes, const ChannelRun *copied, int runs, int stride, const float *in,
                 float *out, unsigned int length, float (*history)[2], const BlockCoefs &coefs, float offset) {
    if (lanes < 1 || lanes > 16) return;
    // Lane j's channel would start after j channels of length flips each.
    const f32x4 d = (length & 1u) ? setLanes(offset, -offset, offset, -offset) : splat(offset);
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
