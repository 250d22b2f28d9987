// The Linux streams under os/src's files, and debug text. A stream is the C
// library's FILE; positions go through fseeko/ftello with a 64-bit off_t (the
// i386 build's 64-bit file offsets), so every unsigned 32-bit position is
// reachable and a larger size is seen as such.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"

static_assert(sizeof(off_t) == 8, "the file layer needs 64-bit file offsets (-D_FILE_OFFSET_BITS=64 on i386)");

namespace YULM {
namespace os {

FILE *openStream(const char *name, const char *mode) { return std::fopen(name, mode); }

size_t readStream(FILE *stream, void *buffer, unsigned int size) { return std::fread(buffer, 1, size, stream); }

bool seekStream(FILE *stream, int64_t offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

int64_t tellStream(FILE *stream) { return ftello(stream); }

}  // namespace os
}  // namespace YULM

extern "C" {

YULM_STATUS YULM_OS_Debug_OutputStr(const char *text) {
    YULM_ASSERT(text);
    std::fprintf(stderr, "%s", text);
    return STATUS_OK;
}

}  // extern "C"
