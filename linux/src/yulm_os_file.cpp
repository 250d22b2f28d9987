// Buffered files and debug text. A file handle is the C library's FILE
// stream; reads report end of file before error, both from the stream's own
// sticky indicators, and positions are absolute byte offsets handed to fseek
// (a 32-bit build's long refuses those at or above 2^31).
#include <cstdio>

#include "yulm_assert.h"
#include "yulm_os.h"

extern "C" {

YULM_STATUS YULM_OS_File_Open(const char *name, const char *mode, int, unsigned int *fileSize, void **handle) {
    YULM_ASSERT(handle && name && mode);
    FILE *stream = std::fopen(name, mode);
    *handle = stream;
    if (!stream) return STATUS_FILE_NOT_FOUND;
    if (fileSize) {
        // Unchecked by design: a failing ftell leaves -1, read as 4294967295.
        std::fseek(stream, 0, SEEK_END);
        *fileSize = static_cast<unsigned int>(std::ftell(stream));
        std::fseek(stream, 0, SEEK_SET);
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
    const long offset = static_cast<long>(position);
    return std::fseek(static_cast<FILE *>(handle), offset, SEEK_SET) == 0 ? STATUS_OK : STATUS_FILE_ERROR;
}

YULM_STATUS YULM_OS_File_Cancel(void *) { return STATUS_OK; }

YULM_STATUS YULM_OS_File_DriveStatus() { return STATUS_OK; }

YULM_STATUS YULM_OS_Debug_OutputStr(const char *text) {
    YULM_ASSERT(text);
    std::fprintf(stderr, "%s", text);
    return STATUS_OK;
}

}  // extern "C"
