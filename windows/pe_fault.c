/* A DLL with every fault the PE audit must name: an export off the list (and
   no entry point), data exported without DATA and code marked DATA in its
   .def, an import beyond KERNEL32 and the C runtime, and an instruction past
   SSE2 (built with -mpopcnt). */
#include <windows.h>

int yulm_fault_data = 1;

int yulm_fault_code(void) { return 2; }

int yulm_fault_export(unsigned int bits) {
    MessageBeep(0);
    return __builtin_popcount(bits) + yulm_fault_data;
}
