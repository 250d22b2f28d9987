// The LV2 bridge: each of the bundle's plug-ins runs one unit of the effect in
// the libyulm_lowpass.so shipped beside this file, reached through its entry
// point and its pool record only (yulm_lv2_engine.h). run() takes the
// controls at its start, interleaves the host's channel buffers into a block
// made in instantiate, reads it and de-interleaves (bypassed, it passes the
// input on while the unit filters all the same), and resets the unit after a
// call that left a NaN or an infinity in its history; it allocates nothing,
// takes no lock and never blocks. Built without the C++ runtime: only pinned
// libc calls.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "yulm_lv2_engine.h"
#include "yulm_lv2_layouts.h"
#include "yulm_simd.h"

namespace {

using yulmlv2::Layout;
using yulmlv2::kMaxParameters;

// Frames per read when the host states no maximum block length. A larger
// run() is read in pieces of this size; a piece boundary inside one call
// changes no output bit, since the unit carries its history as floats. 256
// frames of 8 channels (8 KiB) stay in the first-level cache with the ports.
constexpr uint32_t kDefaultChunk = 256;
// A host's maxBlockLength above this still runs in pieces of this size, so a
// host that announces a huge bound does not make us reserve for it.
constexpr uint32_t kMaxChunk = 4096;

struct Instance {
    const Layout *layout;
    yulmlv2::EngineUnit unit;
    int parameters;
    float minimum[kMaxParameters];
    float maximum[kMaxParameters];
    float fallback[kMaxParameters];
    const float *control[kMaxParameters];
    const float *enabled;
    const float *in[yulmlv2::kMaxChannels];
    float *out[yulmlv2::kMaxChannels];
    float *block;  // chunk interleaved frames: the engine's input and output
    uint32_t chunk;
};

// bufsz:maxBlockLength from the host's options, when it gives one as an
// atom:Int; else the fixed chunk.
uint32_t chunkFrames(const LV2_Feature *const *features) {
    const LV2_URID_Map *map = nullptr;
    const LV2_Options_Option *options = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (yulmlv2::sameText(features[i]->URI, LV2_URID__map))
            map = static_cast<const LV2_URID_Map *>(features[i]->data);
        else if (yulmlv2::sameText(features[i]->URI, LV2_OPTIONS__options))
            options = static_cast<const LV2_Options_Option *>(features[i]->data);
    }
    if (!map || !options) return kDefaultChunk;
    const LV2_URID maxLength = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID atomInt = map->map(map->handle, LV2_ATOM__Int);
    for (const LV2_Options_Option *o = options; o->key || o->value; ++o) {
        if (o->context != LV2_OPTIONS_INSTANCE || o->key != maxLength) continue;
        if (o->type != atomInt || o->size != sizeof(int32_t) || !o->value) continue;
        const int32_t frames = *static_cast<const int32_t *>(o->value);
        if (frames > 0) return static_cast<uint32_t>(frames) < kMaxChunk ? static_cast<uint32_t>(frames) : kMaxChunk;
    }
    return kDefaultChunk;
}

LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundle,
                       const LV2_Feature *const *features) {
    const Layout *layout = yulmlv2::findLayout(descriptor ? descriptor->URI : nullptr);
    // The unit takes an integer rate; anything else is no rate it can run at.
    if (!layout || !bundle || !(rate >= 1.0 && rate <= 2147483647.0)) return nullptr;
    Instance *self = static_cast<Instance *>(yulmlv2::engineAllocate(sizeof(Instance)));
    if (!self) return nullptr;
    self->layout = layout;
    self->chunk = chunkFrames(features);
    self->block = static_cast<float *>(
        yulmlv2::engineAllocate(size_t(self->chunk) * size_t(layout->channels) * sizeof(float)));
    // Rounded to the nearest hertz, halves up (rate is positive).
    if (!self->block || !yulmlv2::engineCreateUnit(bundle, static_cast<int>(rate + 0.5), &self->unit)) {
        free(self->block);
        free(self);
        return nullptr;
    }
    const YULM_DSP_DESCRIPTION_EX &d = yulmlv2::engineDescription(self->unit);
    self->parameters = d.numParameters;
    for (int i = 0; i < d.numParameters; ++i) {
        self->minimum[i] = d.paramDesc[i].min;
        self->maximum[i] = d.paramDesc[i].max;
        self->fallback[i] = d.paramDesc[i].defaultValue;
    }
    return self;
}

void connectPort(LV2_Handle handle, uint32_t port, void *data) {
    Instance *self = static_cast<Instance *>(handle);
    const Layout &l = *self->layout;
    const int p = static_cast<int>(port < 0x7FFFFFFFu ? port : 0x7FFFFFFFu);
    if (p < yulmlv2::outputPort(l, 0)) self->in[p] = static_cast<const float *>(data);
    else if (p < yulmlv2::controlPort(l, 0)) self->out[p - l.channels] = static_cast<float *>(data);
    else if (p < yulmlv2::controlPort(l, self->parameters))
        self->control[p - 2 * l.channels] = static_cast<const float *>(data);
    else if (p == yulmlv2::enabledPort(l, self->parameters)) self->enabled = static_cast<const float *>(data);
}

void activate(LV2_Handle handle) { yulmlv2::engineReset(static_cast<Instance *>(handle)->unit); }

// The unit is made for the description's ranges, and its caller keeps to
// them: a host value outside is held at the nearer end, and a NaN (which would
// stay in the filter's history for good) gives the default.
inline float keepInRange(const Instance &self, int i, float v) {
    if (__builtin_isnan(v)) return self.fallback[i];
    if (v < self.minimum[i]) return self.minimum[i];
    if (v > self.maximum[i]) return self.maximum[i];
    return v;
}

// Frames [0, n) of C channel buffers to and from the interleaved block, four
// frames at a time in vector registers (a 4x4 transpose per four channels,
// the pair of a 5.1 layout's last two by zipping), the rest one by one. Only
// moves: every bit pattern passes unchanged. Inlined into each loop that
// calls them: as calls they cost the 2-channel run 3%.
template <int C>
__attribute__((always_inline)) inline void interleave(const float *const *in, uint32_t at, float *block, uint32_t n) {
    using namespace YULM::simd;
    const float *src[C];  // the piece's start in each port, held in registers
    for (int c = 0; c < C; ++c) src[c] = in[c] + at;
    uint32_t f = 0;
    for (; f + 4 <= n; f += 4) {
        float *frame = block + size_t(f) * C;
        for (int c = 0; c + 4 <= C; c += 4) {
            f32x4 r0 = load4(src[c] + f), r1 = load4(src[c + 1] + f);
            f32x4 r2 = load4(src[c + 2] + f), r3 = load4(src[c + 3] + f);
            transpose4(r0, r1, r2, r3);
            store4(frame + c, r0), store4(frame + C + c, r1);
            store4(frame + 2 * C + c, r2), store4(frame + 3 * C + c, r3);
        }
        if (C % 4 == 2) {
            const f32x4 a = load4(src[C - 2] + f), b = load4(src[C - 1] + f);
            const f32x4 lo = zipLow(a, b), hi = zipHigh(a, b);
            if (C == 2) {  // the four frames are contiguous: two whole stores
                store4(frame, lo), store4(frame + 4, hi);
                continue;
            }
            store2(frame + C - 2, lo), store2High(frame + 2 * C - 2, lo);
            store2(frame + 3 * C - 2, hi), store2High(frame + 4 * C - 2, hi);
        }
    }
    for (; f < n; ++f)
        for (int c = 0; c < C; ++c) block[size_t(f) * C + c] = src[c][f];
}

template <int C>
__attribute__((always_inline)) inline void deinterleave(const float *block, float *const *out, uint32_t at, uint32_t n) {
    using namespace YULM::simd;
    float *dst[C];
    for (int c = 0; c < C; ++c) dst[c] = out[c] + at;
    uint32_t f = 0;
    for (; f + 4 <= n; f += 4) {
        const float *frame = block + size_t(f) * C;
        for (int c = 0; c + 4 <= C; c += 4) {
            f32x4 r0 = load4(frame + c), r1 = load4(frame + C + c);
            f32x4 r2 = load4(frame + 2 * C + c), r3 = load4(frame + 3 * C + c);
            transpose4(r0, r1, r2, r3);
            store4(dst[c] + f, r0), store4(dst[c + 1] + f, r1);
            store4(dst[c + 2] + f, r2), store4(dst[c + 3] + f, r3);
        }
        if (C % 4 == 2) {
            // Frames 0, 1 and 2, 3 of the last two channels, then split by channel.
            const f32x4 lo = C == 2 ? load4(frame) : load2Pair(frame + C - 2, frame + 2 * C - 2);
            const f32x4 hi = C == 2 ? load4(frame + 4) : load2Pair(frame + 3 * C - 2, frame + 4 * C - 2);
            store4(dst[C - 2] + f, unzipEven(lo, hi));
            store4(dst[C - 1] + f, unzipOdd(lo, hi));
        }
    }
    for (; f < n; ++f)
        for (int c = 0; c < C; ++c) dst[c][f] = block[size_t(f) * C + c];
}

// K samples at p, all finite: x * 0 is NaN exactly for a NaN or an infinity,
// and a sum holding a NaN is NaN (the lanes a short load leaves zero add 0).
template <int K>
inline bool allFinite(const float *p) {
    using namespace YULM::simd;
    const f32x4 z = zero();
    f32x4 sum = z;
    int i = 0;
    for (; i + 4 <= K; i += 4) sum = add(sum, mul(load4(p + i), z));
    if (K - i >= 2) {
        sum = add(sum, mul(load2(p + i), z));
        i += 2;
    }
    if (K - i == 1) sum = add(sum, mul(load1(p + i), z));
    return !anyNaN(sum);
}

// Whether the unit's history is clean after it read these n > 0 frames of C
// channels. The history is each channel's last two outputs, and a non-finite
// sample anywhere in a block stays in it: with feedback it reaches every later
// output through y1 or y2. So the last two frames tell, at no cost that grows
// with the block (a filter without feedback keeps nothing to clean).
template <int C>
inline bool historyFinite(const float *block, uint32_t n) {
    return n >= 2 ? allFinite<2 * C>(block + size_t(n - 2) * C) : allFinite<C>(block);
}

// One run() of C channels, piece by piece through the block. An output may be
// the same buffer as an input: each piece is read whole into the block before
// any of its outputs is written. True when the unit's history is clean after;
// that is looked at once, at the end, when the engine's stores to the block
// have long gone out. [audio thread; no lock; no allocation]
template <int C>
bool runChannels(Instance &self, uint32_t frames) {
    static_assert(C % 4 == 0 || C % 4 == 2, "layouts of 2, 6 or 8 channels");
    float *const block = self.block;
    uint32_t n = 0;
    for (uint32_t done = 0; done < frames; done += n) {
        n = frames - done < self.chunk ? frames - done : self.chunk;
        interleave<C>(self.in, done, block, n);
        yulmlv2::engineRead(self.unit, block, block, n, C);
        deinterleave<C>(block, self.out, done, n);
    }
    if (n >= 2 || frames == 1) return historyFinite<C>(block, n);
    // A last piece of one frame: the one before it is in the outputs.
    bool finite = historyFinite<C>(block, 1);
    for (int c = 0; c < C; ++c) finite &= __builtin_isfinite(self.out[c][frames - 2]);
    return finite;
}

// The same call bypassed: the outputs get each piece as it came in, and the
// unit filters it all the same, so that its history follows the input and
// the filter comes back where it would have been.
template <int C>
bool bypassChannels(Instance &self, uint32_t frames) {
    float *const block = self.block;
    bool finite = true;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < self.chunk ? frames - done : self.chunk;
        interleave<C>(self.in, done, block, n);
        deinterleave<C>(block, self.out, done, n);
        yulmlv2::engineRead(self.unit, block, block, n, C);
        finite &= historyFinite<C>(block, n);
        done += n;
    }
    return finite;
}

// One channel is its own interleaved block: filtered straight from the input
// port to the output port; bypassed, into the block, then the input is copied.
bool runMono(Instance &self, uint32_t frames, bool bypass) {
    if (!bypass) {
        yulmlv2::engineRead(self.unit, self.in[0], self.out[0], frames, 1);
        return historyFinite<1>(self.out[0], frames);
    }
    bool finite = true;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < self.chunk ? frames - done : self.chunk;
        yulmlv2::engineRead(self.unit, self.in[0] + done, self.block, n, 1);
        finite &= historyFinite<1>(self.block, n);
        done += n;
    }
    if (self.out[0] != self.in[0]) memmove(self.out[0], self.in[0], size_t(frames) * sizeof(float));
    return finite;
}

void run(LV2_Handle handle, uint32_t frames) {
    Instance &self = *static_cast<Instance *>(handle);
    // The controls as they stand at the start of this call; the unit takes
    // them over at the start of its next block, which is this call's first.
    for (int i = 0; i < self.parameters; ++i)
        if (self.control[i]) yulmlv2::engineSetParameter(self.unit, i, keepInRange(self, i, *self.control[i]));
    if (frames == 0) return;
    const int channels = self.layout->channels;
    for (int c = 0; c < channels; ++c)
        if (!self.in[c] || !self.out[c]) return;
    // lv2:enabled at zero or below bypasses the whole call; unconnected or
    // NaN, it stays at its default, enabled.
    const bool bypass = self.enabled && *self.enabled <= 0.0f;
    bool finite = true;
    switch (channels) {
    case 1: finite = runMono(self, frames, bypass); break;
    case 2: finite = bypass ? bypassChannels<2>(self, frames) : runChannels<2>(self, frames); break;
    case 6: finite = bypass ? bypassChannels<6>(self, frames) : runChannels<6>(self, frames); break;
    case 8: finite = bypass ? bypassChannels<8>(self, frames) : runChannels<8>(self, frames); break;
    }
    // A NaN or infinity in the history would stay there for good and silence
    // the track: this call's output stays the engine's, the next starts clean.
    if (!finite) yulmlv2::engineReset(self.unit);
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle handle) {
    Instance *self = static_cast<Instance *>(handle);
    yulmlv2::engineDestroyUnit(&self->unit);
    free(self->block);
    free(self);
}

const void *extensionData(const char *) { return nullptr; }

#define YULM_LV2_DESCRIPTOR(i) \
    { yulmlv2::kLayouts[i].uri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData }
const LV2_Descriptor kDescriptors[] = {
    YULM_LV2_DESCRIPTOR(0),
    YULM_LV2_DESCRIPTOR(1),
    YULM_LV2_DESCRIPTOR(2),
    YULM_LV2_DESCRIPTOR(3),
};
#undef YULM_LV2_DESCRIPTOR
static_assert(sizeof kDescriptors / sizeof kDescriptors[0] == yulmlv2::kLayoutCount, "one descriptor per layout");

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
