// Buffered files. A file handle is the C runtime's FILE stream, which the
// layer opens, reads and positions (yulm_os_layer.h); reads report end of
// file before error, both from the stream's own sticky indicators. Sizes and
// positions are 64-bit underneath, so every unsigned 32-bit position is
// reachable and a larger size is seen as such.
#include <cstdint>
#include <cstdio>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"

namespace {

// What the size slot holds where there is no size it can hold.
constexpr unsigned int kNoSize = 0xFFFFFFFFu;

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_File_Open(const char *name, const char *mode, int, unsigned int *fileSize, void **handle) {
    YULM_ASSERT(handle && name && mode);
    FILE *stream = YULM::os::openStream(name, mode);
    *handle = stream;
    if (!stream) return STATUS_FILE_NOT_FOUND;
    if (fileSize) {
        // The seeks are unchecked: a stream that cannot seek fails the tell too.
        YULM::os::seekStream(stream, 0, SEEK_END);
        const int64_t end = YULM::os::tellStream(stream);
        *fileSize = end >= 0 && end <= static_cast<int64_t>(kNoSize) ? static_cast<unsigned int>(end) : kNoSize;
        YULM::os::seekStream(stream, 0, SEEK_SET);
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
    *bytesRead = static_cast<unsigned int>(YULM::os::readStream(stream, buffer, size));
    if (std::feof(stream)) return STATUS_FILE_EOF;
    return std::ferror(stream) ? STATUS_FILE_ERROR : STATUS_OK;
}

YULM_STATUS YULM_OS_File_Seek(void *handle, unsigned int position) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    return YULM::os::seekStream(static_cast<FILE *>(handle), static_cast<int64_t>(position), SEEK_SET)
               ? STATUS_OK
               : STATUS_FILE_ERROR;
}

}  // extern "C"
