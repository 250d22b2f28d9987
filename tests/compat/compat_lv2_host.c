/* An LV2 host as small as one gets, in plain C and built as compat_host.c is
   (the oldest tested glibc's headers and libraries, libpthread and libdl
   linked): it loads the bundle's bridge with RTLD_NOW, finds its four plug-ins
   through lv2_descriptor alone, and replays the block tests' golden run
   through them. Each filtered channel goes through the bridge's run(), each
   unselected one is copied as the engine copies it, and the final histories
   are the last two outputs of each filtered channel, so the digest is the
   golden one exactly when the bridge gives the engine's bits. Then the
   bridge's recovery: after a call whose last outputs hold a NaN or an
   infinity, in any channel of any plug-in, the next call gives what a
   freshly activated instance gives.
   Usage: compat_lv2_host BUNDLE_DIR. Exit 0 iff every step succeeded. */
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <lv2/core/lv2.h>
#include <math.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lowpass_golden.h"

enum { RATE = 48000, MAX_INSTANCES = 16, MAX_PORTS = 8 };

static int gFailures;
static void fail(const char *what) {
    printf("FAILED: %s\n", what);
    ++gFailures;
}

/* --- The bundle's plug-ins, by channel count, as their Turtle describes
   them: C audio inputs, C audio outputs, then the cutoff, the resonance and
   the bypass control (lv2:enabled). */
static const struct { const char *uri; int channels; } kPlugins[] = {
    {"urn:yulm:lowpass:mono", 1}, {"urn:yulm:lowpass:stereo", 2}, {"urn:yulm:lowpass:5.1", 6},
    {"urn:yulm:lowpass:7.1", 8},
};
static const LV2_Descriptor *gDescriptor[MAX_PORTS + 1];
static const char *gBundle;

typedef struct {
    const LV2_Descriptor *d;
    LV2_Handle h;
    int channels;
    float cutoff, resonance, enabled;
    float *in[MAX_PORTS], *out[MAX_PORTS];
} Instance;

static bool instanceOpen(Instance *x, int channels) {
    static const LV2_Feature *const kNoFeatures[] = {NULL};
    memset(x, 0, sizeof *x);
    x->d = gDescriptor[channels];
    x->channels = channels;
    x->h = x->d ? x->d->instantiate(x->d, RATE, gBundle, kNoFeatures) : NULL;
    if (!x->h) return false;
    x->enabled = 1.0f;
    x->d->connect_port(x->h, (uint32_t)(2 * channels), &x->cutoff);
    x->d->connect_port(x->h, (uint32_t)(2 * channels + 1), &x->resonance);
    x->d->connect_port(x->h, (uint32_t)(2 * channels + 2), &x->enabled);
    if (x->d->activate) x->d->activate(x->h);
    return true;
}

static void instanceClose(Instance *x) {
    if (!x->h) return;
    if (x->d->deactivate) x->d->deactivate(x->h);
    x->d->cleanup(x->h);
    x->h = NULL;
}

/* One call of `frames`, with the channel buffers of this block. */
static void instanceRun(Instance *x, float cutoff, float resonance, float **in, float **out, unsigned int frames) {
    x->cutoff = cutoff;
    x->resonance = resonance;
    for (int c = 0; c < x->channels; ++c) {
        x->d->connect_port(x->h, (uint32_t)c, in[c]);
        x->d->connect_port(x->h, (uint32_t)(x->channels + c), out[c]);
    }
    x->d->run(x->h, frames);
}

/* --- The golden run's sequence, step for step as the block tests make it. */
#include "golden_run.h"

/* One layout of the golden run. A layout whose every channel is selected and
   that one of the plug-ins has runs through that plug-in; any other gives each
   selected position a mono instance of its own (the engine filters every
   position alike on every path). */
static void goldenLayout(int channels, unsigned short mask) {
    int pos[16], selected = 0;
    for (int k = 0; k < channels && k < 16; ++k)
        if (mask >> k & 1u) pos[selected++] = k;
    const bool whole = selected == channels && channels <= MAX_PORTS && gDescriptor[channels];
    Instance inst[MAX_INSTANCES];
    const int instances = whole ? 1 : selected;
    for (int i = 0; i < instances; ++i)
        if (!instanceOpen(&inst[i], whole ? channels : 1)) {
            for (int j = 0; j < i; ++j) instanceClose(&inst[j]);
            fail("instantiate");
            return;
        }
    float history[16][2] = {{0}};
    for (size_t s = 0; s < sizeof kSteps / sizeof kSteps[0]; ++s) {
        const unsigned int frames = kSteps[s].frames;
        const size_t n = (size_t)frames * channels;
        float *in = malloc(n * sizeof *in), *out = malloc(n * sizeof *out);
        float *chanIn = malloc((size_t)frames * MAX_PORTS * sizeof(float));
        float *chanOut = malloc((size_t)frames * MAX_PORTS * sizeof(float));
        for (size_t i = 0; i < n; ++i) {
            const int k = (int)(i % channels);
            const float mag = rngUniform(0.01f, 1.0f);
            const bool filtered = k < 16 && k < channels && (mask >> k & 1u);
            in[i] = filtered ? (rngBelow(2) ? mag : -mag) : fromBits(kSpecials[rngBelow(8)]);
        }
        memcpy(out, in, n * sizeof *in); /* the unselected positions, as the engine copies them */
        bool silent = selected > 0;
        for (int i = 0; i < instances; ++i) {
            const int width = whole ? channels : 1;
            float *ins[MAX_PORTS], *outs[MAX_PORTS];
            for (int c = 0; c < width; ++c) {
                const int k = whole ? c : pos[i];
                ins[c] = chanIn + (size_t)c * frames;
                outs[c] = chanOut + (size_t)c * frames;
                for (unsigned int f = 0; f < frames; ++f) ins[c][f] = in[(size_t)f * channels + k];
            }
            instanceRun(&inst[i], kSteps[s].cutoff, kSteps[s].resonance, ins, outs, frames);
            for (int c = 0; c < width; ++c) {
                const int k = whole ? c : pos[i];
                for (unsigned int f = 0; f < frames; ++f) {
                    out[(size_t)f * channels + k] = outs[c][f];
                    silent = silent && bitsOf(outs[c][f]) == 0;
                }
                history[k][0] = outs[c][frames - 1];
                history[k][1] = outs[c][frames - 2];
            }
        }
        /* Every selected output +0.0 from input that is nowhere zero: the
           silent state of a very low cutoff, where the engine writes the
           whole block silent, the unselected positions too. */
        if (silent) memset(out, 0, n * sizeof *out);
        for (size_t i = 0; i < n; ++i) mix(bitsOf(out[i]));
        free(in), free(out), free(chanIn), free(chanOut);
    }
    for (int k = 0; k < 16; ++k) mix(bitsOf(history[k][0])), mix(bitsOf(history[k][1]));
    for (int i = 0; i < instances; ++i) instanceClose(&inst[i]);
}

/* --- Recovery. The bridge looks at the last two frames of a call (of its
   last piece); the cases put the bad sample in each lane it looks at: the
   last or second-last frame, the one frame of a one-frame call, and both
   sides of a last piece of one frame (257 frames in pieces of 256). */
enum { MAX_FRAMES = 257, NEXT_FRAMES = 23 };
static const struct { unsigned int frames, back; float bad; } kRecoveryCases[] = {
    {37, 1, NAN}, {37, 2, INFINITY}, {1, 1, -INFINITY}, {257, 1, NAN}, {257, 2, -INFINITY},
};

/* Finite samples far from zero, so that the engine's ±1e-20 offset, whose
   sign is the process's and not the instance's, leaves every bit alone. */
static float recoverySample(unsigned int i, int c) {
    const unsigned int k = i * 7919u + (unsigned int)c * 104729u;
    const float mag = 0.1f + 0.9f * (float)(k % 1000u) / 1000.0f;
    return (k >> 3 & 1u) ? mag : -mag;
}

static void recovery(void) {
    static float in[MAX_PORTS][MAX_FRAMES], out[MAX_PORTS][MAX_FRAMES], ref[MAX_PORTS][MAX_FRAMES];
    int cases = 0;
    for (size_t p = 0; p < sizeof kPlugins / sizeof kPlugins[0]; ++p) {
        const int channels = kPlugins[p].channels;
        Instance hit, fresh;
        if (!instanceOpen(&hit, channels) || !instanceOpen(&fresh, channels)) {
            instanceClose(&hit);
            fail("instantiate for the recovery cases");
            return;
        }
        float *ins[MAX_PORTS], *outs[MAX_PORTS], *refs[MAX_PORTS];
        for (int c = 0; c < channels; ++c) ins[c] = in[c], outs[c] = out[c], refs[c] = ref[c];
        for (int bad = 0; bad < channels; ++bad)
            for (size_t k = 0; k < sizeof kRecoveryCases / sizeof kRecoveryCases[0]; ++k) {
                const unsigned int frames = kRecoveryCases[k].frames;
                for (int c = 0; c < channels; ++c)
                    for (unsigned int f = 0; f < frames; ++f) in[c][f] = recoverySample(f, c);
                in[bad][frames - kRecoveryCases[k].back] = kRecoveryCases[k].bad;
                instanceRun(&hit, 5000, 1, ins, outs, frames);
                for (int c = 0; c < channels; ++c)
                    for (unsigned int f = 0; f < NEXT_FRAMES; ++f) in[c][f] = recoverySample(f + 1000u, c);
                instanceRun(&hit, 5000, 1, ins, outs, NEXT_FRAMES);
                fresh.d->activate(fresh.h);
                instanceRun(&fresh, 5000, 1, ins, refs, NEXT_FRAMES);
                bool same = true;
                for (int c = 0; c < channels; ++c)
                    for (unsigned int f = 0; f < NEXT_FRAMES; ++f) same = same && bitsOf(out[c][f]) == bitsOf(ref[c][f]);
                if (!same)
                    printf("FAILED: recovery: %s, channel %d, frame %u of a %u-frame call: the next call is not a new unit's\n",
                           kPlugins[p].uri, bad, frames - kRecoveryCases[k].back, frames);
                gFailures += !same;
                ++cases;
            }
        instanceClose(&hit);
        instanceClose(&fresh);
    }
    printf("recovery: %d cases\n", cases);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: compat_lv2_host BUNDLE_DIR\n");
        return 2;
    }
    printf("glibc: %s\n", gnu_get_libc_version());
    const size_t length = strlen(argv[1]);
    char *bundle = malloc(length + 2), *binary = malloc(length + 32);
    memcpy(bundle, argv[1], length + 1);
    if (length == 0 || bundle[length - 1] != '/') strcat(bundle, "/");
    gBundle = bundle;
    snprintf(binary, length + 32, "%syulm_lowpass_lv2.so", bundle);
    void *lib = dlopen(binary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("FAILED: dlopen: %s\n", dlerror());
        return 1;
    }
    const LV2_Descriptor *(*entry)(uint32_t) = NULL;
    void *p = dlsym(lib, "lv2_descriptor");
    memcpy(&entry, &p, sizeof p);
    if (!entry) {
        printf("FAILED: no lv2_descriptor\n");
        return 1;
    }
    uint32_t count = 0;
    for (const LV2_Descriptor *d; (d = entry(count)) != NULL; ++count)
        for (size_t i = 0; i < sizeof kPlugins / sizeof kPlugins[0]; ++i)
            if (strcmp(d->URI, kPlugins[i].uri) == 0) gDescriptor[kPlugins[i].channels] = d;
    printf("descriptors: %u\n", count);
    for (size_t i = 0; i < sizeof kPlugins / sizeof kPlugins[0]; ++i) {
        if (!gDescriptor[kPlugins[i].channels]) fail(kPlugins[i].uri);
        else printf("plugin: %s, %d channels\n", kPlugins[i].uri, kPlugins[i].channels);
    }
    if (gFailures) return 1;

    for (size_t l = 0; l < sizeof kLayouts / sizeof kLayouts[0]; ++l) goldenLayout(kLayouts[l].channels, kLayouts[l].mask);
    printf("digest: 0x%016llx\n", (unsigned long long)gHash);
    if (gHash != YULM_LOWPASS_GOLDEN_DIGEST) fail("digest differs from the block tests' golden digest");
    recovery();
    /* The bridge unloads its plug-in library with its last instance; it is
       unloaded itself in turn. */
    if (dlclose(lib) != 0) fail("dlclose");
    free(bundle), free(binary);
    return gFailures ? 1 : 0;
}
