/* A host in C driving a unit through the C view of its base part, on
   Windows: the plug-in's create calls the base part's setParameter, a C
   function in the vtable slot, as the C++ member it stands for (thiscall on
   32-bit Windows, YULM_THISCALL). The slot must see its own unit and each
   default; the host then sets a parameter through the same slot, reads it
   back and filters a block. Exit status 0 when all holds. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "yulm_plugin.h"

static int gFailures = 0;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++gFailures;                                               \
        }                                                              \
    } while (0)

static struct {
    int calls;
    struct YULM_DSP_UNIT_BASE *unit[4];
    int index[4];
    float value[4];
} gSeen;

static YULM_STATUS YULM_THISCALL baseSetParameter(struct YULM_DSP_UNIT_BASE *unit, int index, float value) {
    if (gSeen.calls < 4) {
        gSeen.unit[gSeen.calls] = unit;
        gSeen.index[gSeen.calls] = index;
        gSeen.value[gSeen.calls] = value;
    }
    ++gSeen.calls;
    return unit->mDescription.setParameter(&unit->mDSPState, index, value);
}
static const struct YULM_DSP_UNIT_VTABLE kVtable = {baseSetParameter};

int main(void) {
    const char *path = getenv("YULM_PLUGIN");
    if (!path) {
        fprintf(stderr, "YULM_PLUGIN not set\n");
        return 2;
    }
    wchar_t wide[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH);
    HMODULE dll = LoadLibraryW(wide);
    if (!dll) {
        fprintf(stderr, "cannot load %s\n", path);
        return 1;
    }
    YULM_DSP_DESCRIPTION_EX *(*entry)(void) = NULL;
    FARPROC found = GetProcAddress(dll, "YULMGetDSPDescriptionEx");
    memcpy(&entry, &found, sizeof entry);
    CHECK(entry != NULL);
    if (!entry) return 1;
    const YULM_DSP_DESCRIPTION_EX *desc = entry();

    struct Global global;
    struct SystemI system = {48000};
    memset(&global, 0, sizeof global);
    const size_t bytes = (desc->size + 15u) & ~(size_t)15;
    struct YULM_DSP_UNIT_BASE *unit = _aligned_malloc(bytes, 16);
    memset(unit, 0, bytes);
    unit->vtable = &kVtable;
    unit->mSystem = &system;
    unit->mGlobal = &global;
    unit->mDSPState.channelMask = 0xFFFF;
    memcpy(&unit->mDescription, desc, sizeof *desc);

    CHECK(desc->create(&unit->mDSPState) == STATUS_OK);
    CHECK(gSeen.calls == 2);
    for (int i = 0; i < 2 && i < gSeen.calls; ++i) {
        CHECK(gSeen.unit[i] == unit);
        CHECK(gSeen.index[i] == i);
        CHECK(gSeen.value[i] == desc->paramDesc[i].defaultValue);
    }

    CHECK(unit->vtable->setParameter(unit, 0, 800.0f) == STATUS_OK);
    float value = 0.0f;
    char text[32] = {0};
    CHECK(desc->getParameter(&unit->mDSPState, 0, &value, text) == STATUS_OK);
    CHECK(value == 800.0f);

    float in[256 * 2] = {0}, out[256 * 2];
    in[0] = in[1] = 1.0f;
    CHECK(desc->read(&unit->mDSPState, in, out, 256, 2, 2) == STATUS_OK);
    int moved = 0;
    for (int i = 0; i < 512; ++i) {
        CHECK(isfinite(out[i]));
        if (i >= 2 && out[i] != 0.0f) moved = 1;
    }
    CHECK(out[0] != 1.0f && moved);  /* filtered: the impulse is spread out */

    _aligned_free(unit);
    FreeLibrary(dll);
    if (gFailures == 0) printf("c_host: a unit driven from C through its base part's vtable\n");
    return gFailures == 0 ? 0 : 1;
}
