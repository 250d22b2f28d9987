// The LV2 bridge: each of the bundle's plug-ins runs one unit of the effect in
// the libyulm_lowpass.so shipped beside this file, reached through our host
// library only (dlopen with RTLD_LOCAL, the entry point, the description).
// run() takes the control values at its start, interleaves the host's channel
// buffers into a block made in instantiate, reads it and de-interleaves; it
// allocates nothing, takes no lock and never blocks.
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "yulm_host.h"
#include "yulm_lv2_layouts.h"

namespace {

using yulmlv2::Layout;

// Frames per read when the host states no maximum block length. A larger
// run() is read in pieces of this size; a piece boundary inside one call
// changes no output bit, since the unit carries its history as floats. 256
// frames of 8 channels (8 KiB) stay in the first-level cache with the ports.
constexpr uint32_t kDefaultChunk = 256;
// A host's maxBlockLength above this still runs in pieces of this size, so a
// host that announces a huge bound does not make us reserve for it.
constexpr uint32_t kMaxChunk = 4096;
constexpr int kMaxParameters = 16;

// The one plug-in library of this process, loaded by the first instance and
// unloaded after the last. The host library's Global record is process-wide
// and every unit must carry it, so all instances go through one Host.
// LV2 never runs two instantiation functions at once; the lock orders the
// shared state for hosts that call them from different threads.
struct Shared {
    std::mutex lock;
    std::unique_ptr<yulmhost::Plugin> plugin;
    int users = 0;
};

Shared &shared() {
    static Shared s;
    return s;
}

struct Instance {
    const Layout *layout = nullptr;
    std::unique_ptr<yulmhost::Unit> unit;
    int parameters = 0;
    float minimum[kMaxParameters] = {};
    float maximum[kMaxParameters] = {};
    float fallback[kMaxParameters] = {};
    const float *control[kMaxParameters] = {};
    const float *in[yulmlv2::kMaxChannels] = {};
    float *out[yulmlv2::kMaxChannels] = {};
    std::unique_ptr<float[]> block;
    uint32_t chunk = 0;
};

// bufsz:maxBlockLength from the host's options, when it gives one as an
// atom:Int; else the fixed chunk.
uint32_t chunkFrames(const LV2_Feature *const *features) {
    const LV2_URID_Map *map = nullptr;
    const LV2_Options_Option *options = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            map = static_cast<const LV2_URID_Map *>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0)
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

// Call with the shared lock held.
void releasePluginLocked(Shared &s) {
    if (--s.users == 0) s.plugin.reset();
}

LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundle,
                       const LV2_Feature *const *features) {
    const Layout *layout = yulmlv2::findLayout(descriptor ? descriptor->URI : nullptr);
    // The unit takes an integer rate; anything else is no rate it can run at.
    if (!layout || !bundle || !(rate >= 1.0 && rate <= 2147483647.0)) return nullptr;
    try {
        std::unique_ptr<Instance> self(new Instance());
        self->layout = layout;
        self->chunk = chunkFrames(features);
        if (layout->channels > 1) self->block.reset(new float[size_t(self->chunk) * layout->channels]());

        Shared &s = shared();
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.plugin) {
            std::string path(bundle);
            if (path.empty() || path.back() != '/') path += '/';
            path += yulmlv2::kPluginFile;
            std::string error;
            s.plugin = yulmhost::Plugin::load(path, &error);
            if (!s.plugin) return nullptr;
        }
        ++s.users;
        const int count = s.plugin->parameterCount();
        YULM_STATUS status = STATUS_OK;
        try {
            if (count <= kMaxParameters)
                self->unit = yulmhost::Unit::create(*s.plugin, static_cast<int>(std::lround(rate)), &status, 0xFFFF);
        } catch (...) {
        }
        if (!self->unit) {
            releasePluginLocked(s);
            return nullptr;
        }
        self->parameters = count;
        for (int i = 0; i < count; ++i) {
            const YULM_DSP_PARAMETERDESC *p = s.plugin->parameterDesc(i);
            self->minimum[i] = p->min;
            self->maximum[i] = p->max;
            self->fallback[i] = p->defaultValue;
        }
        return self.release();
    } catch (...) {
        // An allocation failed on the way; the host sees a plug-in that did
        // not instantiate, and whatever was made is released on the way out.
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void *data) {
    Instance *self = static_cast<Instance *>(handle);
    const int channels = self->layout->channels;
    const int p = static_cast<int>(port < 0x7FFFFFFFu ? port : 0x7FFFFFFFu);
    if (p < yulmlv2::outputPort(*self->layout, 0)) self->in[p] = static_cast<const float *>(data);
    else if (p < yulmlv2::controlPort(*self->layout, 0)) self->out[p - channels] = static_cast<float *>(data);
    else if (p < yulmlv2::controlPort(*self->layout, self->parameters))
        self->control[p - 2 * channels] = static_cast<const float *>(data);
}

void activate(LV2_Handle handle) { static_cast<Instance *>(handle)->unit->reset(); }

// The unit is made for the description's ranges, and its caller keeps to
// them: a host value outside is held at the nearer end, and a NaN (which would
// stay in the filter's history for good) gives the default.
inline float keepInRange(const Instance &self, int i, float v) {
    if (std::isnan(v)) return self.fallback[i];
    if (v < self.minimum[i]) return self.minimum[i];
    if (v > self.maximum[i]) return self.maximum[i];
    return v;
}

// Frames [0, n) of C channel buffers to and from the interleaved block, four
// frames at a time in SSE registers (a 4x4 transpose per four channels, the
// pair of a 5.1 layout's last two by unpacking), the rest one by one.
template <int C>
void interleave(const float *const *in, uint32_t at, float *block, uint32_t n) {
    uint32_t f = 0;
    for (; f + 4 <= n; f += 4) {
        float *frame = block + size_t(f) * C;
        for (int c = 0; c + 4 <= C; c += 4) {
            __m128 r0 = _mm_loadu_ps(in[c] + at + f), r1 = _mm_loadu_ps(in[c + 1] + at + f);
            __m128 r2 = _mm_loadu_ps(in[c + 2] + at + f), r3 = _mm_loadu_ps(in[c + 3] + at + f);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(frame + c, r0), _mm_storeu_ps(frame + C + c, r1);
            _mm_storeu_ps(frame + 2 * C + c, r2), _mm_storeu_ps(frame + 3 * C + c, r3);
        }
        if (C % 4 == 2) {
            const __m128 a = _mm_loadu_ps(in[C - 2] + at + f), b = _mm_loadu_ps(in[C - 1] + at + f);
            const __m128 lo = _mm_unpacklo_ps(a, b), hi = _mm_unpackhi_ps(a, b);
            if (C == 2) {  // the four frames are contiguous: two whole stores
                _mm_storeu_ps(frame, lo), _mm_storeu_ps(frame + 4, hi);
                continue;
            }
            _mm_storel_pi(reinterpret_cast<__m64 *>(frame + C - 2), lo);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(frame + 2 * C - 2), lo);
            _mm_storel_pi(reinterpret_cast<__m64 *>(frame + 3 * C - 2), hi);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(frame + 4 * C - 2), hi);
        }
    }
    for (; f < n; ++f)
        for (int c = 0; c < C; ++c) block[size_t(f) * C + c] = in[c][at + f];
}

template <int C>
void deinterleave(const float *block, float *const *out, uint32_t at, uint32_t n) {
    uint32_t f = 0;
    for (; f + 4 <= n; f += 4) {
        const float *frame = block + size_t(f) * C;
        for (int c = 0; c + 4 <= C; c += 4) {
            __m128 r0 = _mm_loadu_ps(frame + c), r1 = _mm_loadu_ps(frame + C + c);
            __m128 r2 = _mm_loadu_ps(frame + 2 * C + c), r3 = _mm_loadu_ps(frame + 3 * C + c);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(out[c] + at + f, r0), _mm_storeu_ps(out[c + 1] + at + f, r1);
            _mm_storeu_ps(out[c + 2] + at + f, r2), _mm_storeu_ps(out[c + 3] + at + f, r3);
        }
        if (C % 4 == 2) {
            // Frames 0, 1 and 2, 3 of the last two channels, then split by channel.
            __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
            if (C == 2) {
                lo = _mm_loadu_ps(frame), hi = _mm_loadu_ps(frame + 4);
            } else {
                lo = _mm_loadl_pi(lo, reinterpret_cast<const __m64 *>(frame + C - 2));
                lo = _mm_loadh_pi(lo, reinterpret_cast<const __m64 *>(frame + 2 * C - 2));
                hi = _mm_loadl_pi(hi, reinterpret_cast<const __m64 *>(frame + 3 * C - 2));
                hi = _mm_loadh_pi(hi, reinterpret_cast<const __m64 *>(frame + 4 * C - 2));
            }
            _mm_storeu_ps(out[C - 2] + at + f, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(out[C - 1] + at + f, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    for (; f < n; ++f)
        for (int c = 0; c < C; ++c) out[c][at + f] = block[size_t(f) * C + c];
}

// One run() of C channels, piece by piece through the block. An output may be
// the same buffer as an input: each piece is read whole into the block before
// any of its outputs is written. [audio thread; no lock; no allocation]
template <int C>
void runChannels(Instance &self, uint32_t frames) {
    static_assert(C % 4 == 0 || C % 4 == 2, "layouts of 2, 6 or 8 channels");
    float *const block = self.block.get();
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < self.chunk ? frames - done : self.chunk;
        interleave<C>(self.in, done, block, n);
        self.unit->process(block, block, n, C);
        deinterleave<C>(block, self.out, done, n);
        done += n;
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    Instance &self = *static_cast<Instance *>(handle);
    // The controls as they stand at the start of this call; the unit takes
    // them over at the start of its next block, which is this call's first.
    for (int i = 0; i < self.parameters; ++i)
        if (self.control[i]) self.unit->setParameter(i, keepInRange(self, i, *self.control[i]));
    if (frames == 0) return;
    const int channels = self.layout->channels;
    for (int c = 0; c < channels; ++c)
        if (!self.in[c] || !self.out[c]) return;
    switch (channels) {
    // One channel is its own interleaved block: no copy at all.
    case 1: self.unit->process(self.in[0], self.out[0], frames, 1); break;
    case 2: runChannels<2>(self, frames); break;
    case 6: runChannels<6>(self, frames); break;
    case 8: runChannels<8>(self, frames); break;
    }
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle handle) {
    std::unique_ptr<Instance> self(static_cast<Instance *>(handle));
    Shared &s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    self->unit.reset();  // before the library that made it can go
    releasePluginLocked(s);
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

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
