// The library's process-wide pointer to the host's Global record: written by
// every unit's create, always with the same record; read by the memory front
// end, the string duplicator and the OS layer's pool allocations.
#include "yulm_types.h"

namespace YULM {
Global *gGlobal = nullptr;
}
