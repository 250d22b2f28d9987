// Buffered files and debug text. A file handle is the C library's FILE
// stream; reads report end of file before error, both from the stream's own
// sticky indicators. Sizes and positions go through fseeko/ftello with a
// 64-bit off_t (the i386 build's 64-bit file offsets), so every unsigned
// 32-bit position is reachable and a larger size is seen as such.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "yulm_assert.h"
#include "yulm_os.h"

static_assert(sizeof(off_t) == 8, "the file layer needs 64-bit file offsets (-D_FILE_OFFSET_BITS=64 on i386)");

namespace {

// What the size slot holds where there is no size it can hold.
constexpr unsigned int kNoSize = 0xFFFFFFFFu;

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_File_Open(const char *name, const char *mode, int, unsigned int *fileSize, void **handle) {
    YULM_ASSERT(handle && name && mode);
    FILE *stream = std::fopen(name, mode);
    *handle = stream;
    if (!stream) return STATUS_FILE_NOT_FOUND;
    if (fileSize) {
        // The seeks are unchecked: a stream that cannot seek fails ftello too.
        fseeko(stream, 0, SEEK_END);
        const off_t end = ftello(stream);
        *fileSize = end >= 0 && end <= static_cast<off_t>(kNoSize) ? static_cast<unsigned int>(end) : kNoSize;
        fseeko(stream, 0, SEEK_SET);
    }
    return STATUS_OK;
}

YULM_STATUS YULM_OS_File_Close(void *handle) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    std::fclose(static_cast<FILE *>(handle));
    return STATUS_OK;
}

YULM_STATUS YULM_OS_File_Read(void *handle, void *buffer, unsigned int size, unsigned int *bytesRead) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    YULM_ASSERT(bytesRead);
    FILE *stream = static_cast<FILE *>(handle);
    *bytesRead = static_cast<unsigned int>(std::fread(buffer, 1, size, stream));
    if (std::feof(stream)) return STATUS_FILE_EOF;
    return std::ferror(stream) ? STATUS_FILE_ERROR : STATUS_OK;
}

YULM_STATUS YULM_OS_File_Seek(void *handle, unsigned int position) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    const off_t offset = static_cast<off_t>(position);
    return fseeko(static_cast<FILE *>(handle), offset, SEEK_SET) == 0 ? STATUS_OK : STATUS_FILE_ERROR;
}

YULM_STATUS YULM_OS_Debug_OutputStr(const char *text) {
    YULM_ASSERT(text);
    std::fprintf(stderr, "%s", text);
    return STATUS_OK;
}

}  // extern "C"
