/* A minimal host in C: loads a YULM effect plug-in, makes one unit as the host
   engine does (its base part with a one-slot vtable, the description copied
   in), sets parameters, filters one block and prints the parameter texts.
   Needs only the public headers (pkg-config --cflags yulm-host) and libdl. */
#define _POSIX_C_SOURCE 200809L  /* strnlen, dlopen */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yulm/yulm_plugin.h>

#define FRAMES 4096

/* The base part's setParameter, as the engine defines it: forward to the
   description's callback with the unit's state record. */
static YULM_STATUS YULM_THISCALL setParameter(struct YULM_DSP_UNIT_BASE *unit, int index, float value) {
    return unit->mDescription.setParameter(&unit->mDSPState, index, value);
}

static const struct YULM_DSP_UNIT_VTABLE kVtable = {setParameter};

/* Fields are cut at their size: a plug-in need not terminate them. */
static void printField(const char *label, const char *field, size_t size) {
    printf("%s%.*s", label, (int)strnlen(field, size), field);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PLUGIN [INDEX=VALUE ...]\n", argv[0]);
        return 2;
    }
    /* A path with a slash, so the loader never searches for it. */
    if (!strchr(argv[1], '/')) {
        fprintf(stderr, "%s: give the plug-in as a path with a slash (./%s)\n", argv[1], argv[1]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 3;
    }
    YULM_DSP_DESCRIPTION_EX *(*entry)(void);
    *(void **)&entry = dlsym(lib, "YULMGetDSPDescriptionEx");
    YULM_DSP_DESCRIPTION_EX *desc = entry ? entry() : NULL;
    if (!desc || desc->size < sizeof(struct YULM_DSP_UNIT_BASE) || desc->numParameters < 0) {
        fprintf(stderr, "%s: no usable YULMGetDSPDescriptionEx\n", argv[1]);
        return 3;
    }
    printField("effect: ", desc->name, sizeof desc->name);
    printf(" (version 0x%08x, %d parameters)\n", desc->version, desc->numParameters);

    /* The records the engine owns: the process-wide Global (no pool here:
       these effects allocate nothing) and the system with its rate. */
    static struct Global global;
    static struct SystemI sys = {48000};
    size_t bytes = (desc->size + 15u) & ~(size_t)15u;
    struct YULM_DSP_UNIT_BASE *unit = aligned_alloc(16, bytes);
    if (!unit) return 1;
    memset(unit, 0, bytes);
    unit->vtable = &kVtable;
    unit->mSystem = &sys;
    unit->mGlobal = &global;
    unit->mDSPState.channelMask = 0xFFFF;
    memcpy(&unit->mDescription, desc, sizeof *desc);
    YULM_DSP_STATE *state = &unit->mDSPState;
    if (desc->create(state) != STATUS_OK) {
        fprintf(stderr, "create failed\n");
        return 3;
    }

    for (int i = 2; i < argc; ++i) {
        int index;
        float value;
        if (sscanf(argv[i], "%d=%f", &index, &value) != 2 || index < 0 || index >= desc->numParameters ||
            unit->vtable->setParameter(unit, index, value) != STATUS_OK) {
            fprintf(stderr, "bad setting '%s'\n", argv[i]);
            return 2;
        }
    }

    /* One block of a constant 0.5 on one channel, then the level it ends at. */
    static float in[FRAMES], out[FRAMES];
    for (int i = 0; i < FRAMES; ++i) in[i] = 0.5f;
    if (desc->read(state, in, out, FRAMES, 1, 1) != STATUS_OK) {
        fprintf(stderr, "read failed\n");
        return 1;
    }
    double peak = 0.0;
    for (int i = 0; i < FRAMES; ++i) peak = fmax(peak, fabs(out[i]));
    printf("block: %d frames of 0.5 in, last sample %.6f, peak %.6f\n", FRAMES, out[FRAMES - 1], peak);

    for (int i = 0; i < desc->numParameters; ++i) {
        const YULM_DSP_PARAMETERDESC *p = &desc->paramDesc[i];
        char text[256] = {0};
        float value = 0.0f;
        desc->getParameter(state, i, &value, text);
        printf("parameter %d: ", i);
        printField("", p->name, sizeof p->name);
        printf(" = %g (text \"%.*s\"", value, (int)strnlen(text, sizeof text - 1), text);
        printField(", label ", p->label, sizeof p->label);
        printf(", %g to %g, default %g)\n", p->min, p->max, p->defaultValue);
    }

    free(unit);  /* no release callback: the unit owns nothing else */
    dlclose(lib);
    return 0;
}
