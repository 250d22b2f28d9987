/* Prints the glibc pins of this build's architecture, one symbol@version a
   line, as the library's translation units apply them: the export test holds
   the library's imports to this list. */
#include <stdio.h>

#define YULM_GLIBC_PIN(symbol, version) puts(#symbol "@" version);

int main(void) {
#include "yulm_glibc_pins.h"
    return 0;
}
