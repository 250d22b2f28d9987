// The records the host engine and the effect share: the effect description,
// the parameter descriptor, the per-unit state record and the host-owned base
// part of a unit object. The host reads these in place, so their layout is
// fixed; the asserts after each record pin it for i386. Each callback type
// carries its thread rule in one form: [thread; lock; allocation].
#ifndef YULM_PLUGIN_H
#define YULM_PLUGIN_H

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

#include "yulm_types.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

// The record names as type names in C as well.
typedef struct YULM_DSP_STATE YULM_DSP_STATE;
typedef struct YULM_DSP_PARAMETERDESC YULM_DSP_PARAMETERDESC;
typedef struct YULM_DSP_LINK YULM_DSP_LINK;
typedef struct YULM_DSP_DESCRIPTION_EX YULM_DSP_DESCRIPTION_EX;

struct YULM_DSP_STATE;

// Sets gGlobal from the unit's base part, applies every default and computes
// the coefficients. [audio thread of the unit; no lock; no allocation]
typedef YULM_STATUS (*YULM_DSP_CREATE_CALLBACK)(YULM_DSP_STATE *state);
// Clears the filter history. [audio thread of the unit; no lock; no allocation]
typedef YULM_STATUS (*YULM_DSP_RESET_CALLBACK)(YULM_DSP_STATE *state);
// Filters one block of interleaved frames under the channel mask, taking
// over parameter changes first. It reads and writes length * inChannels
// samples whatever outChannels says, so outBuffer must hold as many as
// inBuffer: a host that sizes it by a smaller outChannels is overrun.
// [audio thread of the unit; no lock; no allocation]
typedef YULM_STATUS (*YULM_DSP_READ_CALLBACK)(YULM_DSP_STATE *state, float *inBuffer, float *outBuffer,
                                              unsigned int length, int inChannels, int outChannels);
// Stores a target that the next read takes over. [any thread; no lock; no allocation]
typedef YULM_STATUS (*YULM_DSP_SETPARAM_CALLBACK)(YULM_DSP_STATE *state, int index, float value);
// Reports a target as a number and as text. [any thread; no lock; no allocation]
typedef YULM_STATUS (*YULM_DSP_GETPARAM_CALLBACK)(YULM_DSP_STATE *state, int index, float *value,
                                                  char *valueText);

// One parameter: 48 bytes, no gaps.
struct YULM_DSP_PARAMETERDESC {
    float min;             // lowest value offered
    float max;             // highest value offered
    float defaultValue;    // value a new unit starts with
    char name[16];         // zero-terminated, zero-filled
    char label[16];        // unit of the value; zero-terminated, zero-filled
    const char *description;  // help text
};

// A list node the host engine owns; the effect returns it null.
struct YULM_DSP_LINK {
    YULM_DSP_LINK *next;
    YULM_DSP_LINK *prev;
    void *data;
};

// The effect description: 140 bytes on i386. Reserved words are the host's;
// the effect leaves them zero.
struct YULM_DSP_DESCRIPTION_EX {
    char name[32];                 // zero-terminated, zero-filled
    unsigned int version;
    unsigned int reserved0;
    YULM_DSP_CREATE_CALLBACK create;
    unsigned int reserved1;
    YULM_DSP_RESET_CALLBACK reset;
    YULM_DSP_READ_CALLBACK read;
    unsigned int reserved2;
    int numParameters;
    YULM_DSP_PARAMETERDESC *paramDesc;  // numParameters descriptors
    YULM_DSP_SETPARAM_CALLBACK setParameter;
    YULM_DSP_GETPARAM_CALLBACK getParameter;
    unsigned int reserved3[4];
    YULM_DSP_LINK link;
    unsigned int reserved4;
    int type;
    unsigned int size;             // bytes of one unit object, base part included
    unsigned int reserved5[6];
};

// The state record the host passes to every callback; embedded in the unit,
// so its address identifies the unit.
struct YULM_DSP_STATE {
    void *hostInstance;        // the host engine's; never read or written by the effect
    void *hostData;            // the host engine's; never read or written by the effect
    unsigned short channelMask;  // bit i set: filter channel i of each frame
};

#if defined(__i386__)
static_assert(sizeof(YULM_DSP_PARAMETERDESC) == 48, "YULM_DSP_PARAMETERDESC size");
static_assert(offsetof(YULM_DSP_PARAMETERDESC, min) == 0, "min");
static_assert(offsetof(YULM_DSP_PARAMETERDESC, max) == 4, "max");
static_assert(offsetof(YULM_DSP_PARAMETERDESC, defaultValue) == 8, "defaultValue");
static_assert(offsetof(YULM_DSP_PARAMETERDESC, name) == 12, "name");
static_assert(offsetof(YULM_DSP_PARAMETERDESC, label) == 28, "label");
static_assert(offsetof(YULM_DSP_PARAMETERDESC, description) == 44, "description");

static_assert(sizeof(YULM_DSP_LINK) == 12, "YULM_DSP_LINK size");

static_assert(sizeof(YULM_DSP_DESCRIPTION_EX) == 140, "YULM_DSP_DESCRIPTION_EX size");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, name) == 0, "name");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, version) == 32, "version");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reserved0) == 36, "reserved0");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, create) == 40, "create");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reserved1) == 44, "reserved1");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reset) == 48, "reset");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, read) == 52, "read");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reserved2) == 56, "reserved2");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, numParameters) == 60, "numParameters");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, paramDesc) == 64, "paramDesc");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, setParameter) == 68, "setParameter");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, getParameter) == 72, "getParameter");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reserved3) == 76, "reserved3");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, link) == 92, "link");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reserved4) == 104, "reserved4");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, type) == 108, "type");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, size) == 112, "size");
static_assert(offsetof(YULM_DSP_DESCRIPTION_EX, reserved5) == 116, "reserved5");

static_assert(sizeof(YULM_DSP_STATE) == 12, "YULM_DSP_STATE size");
static_assert(offsetof(YULM_DSP_STATE, hostInstance) == 0, "hostInstance");
static_assert(offsetof(YULM_DSP_STATE, hostData) == 4, "hostData");
static_assert(offsetof(YULM_DSP_STATE, channelMask) == 8, "channelMask");
#endif

#ifdef __cplusplus
namespace YULM {

// The host engine's unit base class. The host constructs it, defines
// setParameter (forwarding to mDescription.setParameter with &mDSPState) and
// owns every field; the effect only reads them and makes the one virtual call.
// No virtual destructor: units are released as raw storage by the host.
class DSPUnitBase {
public:
    // [any thread that owns the unit; no lock] STATUS_OK on success.
    virtual YULM_STATUS setParameter(int index, float value);

    SystemI *mSystem;                    // mOutputRate: the processing rate
    Global *mGlobal;                     // the host's Global record
    YULM_DSP_STATE mDSPState;            // the state pointer every callback receives
    YULM_DSP_DESCRIPTION_EX mDescription;  // the host's copy of the description
};

// Byte offsets of the base part, pinned for i386 (vtable pointer at 0).
enum : unsigned int {
    DSPUNITBASE_OFFSET_SYSTEM = 4,
    DSPUNITBASE_OFFSET_GLOBAL = 8,
    DSPUNITBASE_OFFSET_DSPSTATE = 12,
    DSPUNITBASE_OFFSET_DESCRIPTION = 24,
    DSPUNITBASE_SIZE = 164,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#if defined(__i386__)
static_assert(sizeof(DSPUnitBase) == DSPUNITBASE_SIZE, "DSPUnitBase size");
static_assert(offsetof(DSPUnitBase, mSystem) == DSPUNITBASE_OFFSET_SYSTEM, "mSystem");
static_assert(offsetof(DSPUnitBase, mGlobal) == DSPUNITBASE_OFFSET_GLOBAL, "mGlobal");
static_assert(offsetof(DSPUnitBase, mDSPState) == DSPUNITBASE_OFFSET_DSPSTATE, "mDSPState");
static_assert(offsetof(DSPUnitBase, mDescription) == DSPUNITBASE_OFFSET_DESCRIPTION, "mDescription");
#endif
// Where the state record sits in a unit, on every build: callbacks move the
// state pointer back by this much to reach the unit.
inline constexpr std::size_t kDSPStateOffset = offsetof(DSPUnitBase, mDSPState);
#pragma GCC diagnostic pop

}  // namespace YULM

extern "C" {
#else
// DSPUnitBase as a C host lays it out: the C++ class's vtable pointer first,
// whose one slot is setParameter, called with the unit's address. A C++
// member function's convention is a C function's taking the unit first, but
// on 32-bit Windows, where it is thiscall (the unit in ECX, the callee pops
// the rest): the C host defines its slot YULM_THISCALL, which says so there
// (GCC and clang; elsewhere it is empty). GCC's -Wpedantic notes the
// attribute on a C function; it applies it all the same.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#if defined(__GNUC__)
#define YULM_THISCALL __attribute__((thiscall))
#else
#define YULM_THISCALL __thiscall
#endif
#else
#define YULM_THISCALL
#endif
struct YULM_DSP_UNIT_BASE;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct YULM_DSP_UNIT_VTABLE {
    YULM_STATUS(YULM_THISCALL *setParameter)(struct YULM_DSP_UNIT_BASE *unit, int index, float value);
};
#pragma GCC diagnostic pop
struct YULM_DSP_UNIT_BASE {
    const struct YULM_DSP_UNIT_VTABLE *vtable;
    struct SystemI *mSystem;
    struct Global *mGlobal;
    YULM_DSP_STATE mDSPState;
    YULM_DSP_DESCRIPTION_EX mDescription;
};
#if defined(__i386__)
// The numbers of DSPUNITBASE_OFFSET_* and DSPUNITBASE_SIZE.
static_assert(sizeof(struct YULM_DSP_UNIT_BASE) == 164, "YULM_DSP_UNIT_BASE size");
static_assert(offsetof(struct YULM_DSP_UNIT_BASE, mSystem) == 4, "mSystem");
static_assert(offsetof(struct YULM_DSP_UNIT_BASE, mGlobal) == 8, "mGlobal");
static_assert(offsetof(struct YULM_DSP_UNIT_BASE, mDSPState) == 12, "mDSPState");
static_assert(offsetof(struct YULM_DSP_UNIT_BASE, mDescription) == 24, "mDescription");
#endif
#endif

// The plug-in's one entry point. [any thread, not concurrently with itself]
// Returns the filled description; never fails.
YULM_API YULM_DSP_DESCRIPTION_EX *YULMGetDSPDescriptionEx(void);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif
