// The Win32 streams under os/src's files, and debug text. A stream is the C
// runtime's FILE, opened by its wide name (the caller's UTF-8 name converted)
// and positioned by the runtime's 64-bit seek and tell; where msvcrt's
// indicators fall short of the contract they are set here. Debug text goes to
// the debugger and, where the process has one, to standard error.
#include <cstdio>
#include <cstring>

#include "yulm_assert.h"
#include "yulm_os.h"
#include "yulm_os_layer.h"
#include "yulm_os_wide.h"

namespace {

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

namespace YULM {
namespace os {

FILE *openStream(const char *name, const char *mode) {
    char modeText[32];
    const bool modeFits = binaryMode(mode, modeText);
    const WideText wideName(name);
    const WideText wideMode(modeFits ? modeText : "");
    return modeFits && wideName.get() && wideMode.get() ? _wfopen(wideName.get(), wideMode.get()) : nullptr;
}

size_t readStream(FILE *stream, void *buffer, unsigned int size) {
    // Nothing asked, nothing read: the runtime's fread of 0 bytes at the end
    // of a file would set its end-of-file indicator, which POSIX's does not.
    const size_t got = size ? std::fread(buffer, 1, size, stream) : 0;
    if (got < size && !std::feof(stream) && !std::ferror(stream)) markError(stream);
    return got;
}

bool seekStream(FILE *stream, int64_t offset, int whence) {
    if (_fseeki64(stream, static_cast<__int64>(offset), whence) != 0) return false;
    clearEndOfFile(stream);
    return true;
}

int64_t tellStream(FILE *stream) { return _ftelli64(stream); }

}  // namespace os
}  // namespace YULM

extern "C" {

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
