// Buffered files and debug text, Win32. A file handle is the C runtime's FILE
// stream, opened by its wide name (the caller's UTF-8 name converted); reads
// report end of file before error, both from the stream's own sticky
// indicators. Sizes and positions go through the runtime's 64-bit seek and
// tell, so every unsigned 32-bit position is reachable and a larger size is
// seen as such. Debug text goes to the debugger and, where the process has
// one, to standard error.
#include <cstdio>
#include <cstring>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_wide.h"

namespace {

// What the size slot holds where there is no size it can hold.
constexpr unsigned int kNoSize = 0xFFFFFFFFu;

// The mode as the C library of the Linux layer reads it: a stream is binary
// unless the caller asks for text mode ('t') by name. The Windows runtime
// would otherwise open "r" in text mode, whose reads drop carriage returns
// and stop at a ^Z byte, so counts and positions would no longer be bytes
// of the file. The 'b' goes before any ",ccs=" part. False iff the mode does
// not fit (no mode of the runtime is as long).
bool binaryMode(const char *mode, char (&out)[32]) {
    const size_t length = std::strlen(mode);
    const size_t base = std::strcspn(mode, ",");
    bool add = true;
    for (size_t i = 0; i < base; ++i)
        if (mode[i] == 'b' || mode[i] == 't') add = false;
    if (length + (add ? 2 : 1) > sizeof out) return false;
    std::memcpy(out, mode, base);
    size_t at = base;
    if (add) out[at++] = 'b';
    std::memcpy(out + at, mode + base, length - base + 1);
    return true;
}

// The two indicators as the contract has them, where a runtime falls short:
// the flags of msvcrt's FILE record, which its headers publish.
// A buffered read that stops short of the count without meeting the end has
// failed, but wine's msvcrt leaves both indicators clear when it reads a
// write-only stream: the error indicator is set here, so the failure is
// reported and sticks.
void markError(FILE *stream) {
#if defined(_IOERR)
    stream->_flag |= _IOERR;
#else
    (void)stream;
#endif
}

// A successful seek clears end of file, as fseek does; wine's _fseeki64
// leaves it set.
void clearEndOfFile(FILE *stream) {
#if defined(_IOEOF)
    stream->_flag &= ~_IOEOF;
#else
    (void)stream;
#endif
}

}  // namespace

extern "C" {

YULM_STATUS YULM_OS_File_Open(const char *name, const char *mode, int, unsigned int *fileSize, void **handle) {
    YULM_ASSERT(handle && name && mode);
    char modeText[32];
    const bool modeFits = binaryMode(mode, modeText);
    const YULM::os::WideText wideName(name);
    const YULM::os::WideText wideMode(modeFits ? modeText : "");
    FILE *stream = modeFits && wideName.get() && wideMode.get() ? _wfopen(wideName.get(), wideMode.get()) : nullptr;
    *handle = stream;
    if (!stream) return STATUS_FILE_NOT_FOUND;
    if (fileSize) {
        // The seeks are unchecked: a stream that cannot seek fails the tell too.
        _fseeki64(stream, 0, SEEK_END);
        const __int64 end = _ftelli64(stream);
        *fileSize = end >= 0 && end <= static_cast<__int64>(kNoSize) ? static_cast<unsigned int>(end) : kNoSize;
        _fseeki64(stream, 0, SEEK_SET);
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
    // Nothing asked, nothing read: the runtime's fread of 0 bytes at the end
    // of a file would set its end-of-file indicator, which POSIX's does not.
    const size_t got = size ? std::fread(buffer, 1, size, stream) : 0;
    *bytesRead = static_cast<unsigned int>(got);
    if (std::feof(stream)) return STATUS_FILE_EOF;
    if (got < size && !std::ferror(stream)) markError(stream);
    return std::ferror(stream) ? STATUS_FILE_ERROR : STATUS_OK;
}

YULM_STATUS YULM_OS_File_Seek(void *handle, unsigned int position) {
    if (!handle) return STATUS_INVALID_ARGUMENT;
    FILE *stream = static_cast<FILE *>(handle);
    if (_fseeki64(stream, static_cast<__int64>(position), SEEK_SET) != 0) return STATUS_FILE_ERROR;
    clearEndOfFile(stream);
    return STATUS_OK;
}

// To the debugger always; to standard error when the process has one (a
// console, or a redirection). A program without either would only have the
// write fail. fputs writes the text as it is, never as a format.
YULM_STATUS YULM_OS_Debug_OutputStr(const char *text) {
    YULM_ASSERT(text);
    OutputDebugStringA(text);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) std::fputs(text, stderr);
    return STATUS_OK;
}

}  // extern "C"
