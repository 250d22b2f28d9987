// Win32 forms of the few POSIX calls the suite's fixtures make, for the
// Windows builds only: force-included into every test program there, so the
// fixtures read the same on both platforms. Each keeps the POSIX contract
// the fixtures rely on (a fresh private directory; a read or write at an
// offset; the page size); the file positions are 64-bit. It includes no
// Windows header, so the programs see no Windows names they did not ask for.
#ifndef YULM_POSIX_FORMS_H
#define YULM_POSIX_FORMS_H

#if defined(__cplusplus) && defined(_WIN32)

#include <direct.h>
#include <io.h>
#include <process.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Replaces the trailing XXXXXX of tmpl and makes that directory, private to
// the caller; null (errno set) when no fresh name could be made.
inline char *mkdtemp(char *tmpl) {
    const size_t n = std::strlen(tmpl);
    if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static unsigned long long calls = 0;
    const unsigned long long seed = static_cast<unsigned long long>(std::time(nullptr)) ^
                                    (static_cast<unsigned long long>(_getpid()) << 20) ^ (++calls << 40);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long v = seed + static_cast<unsigned long long>(attempt) * 7919u;
        for (size_t i = n - 6; i < n; ++i, v /= 36) tmpl[i] = kDigits[v % 36];
        if (_mkdir(tmpl) == 0) return tmpl;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

inline ssize_t pread(int fd, void *buf, size_t n, long long at) {
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, buf, static_cast<unsigned int>(n));
}

inline ssize_t pwrite(int fd, const void *buf, size_t n, long long at) {
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _write(fd, buf, static_cast<unsigned int>(n));
}

// No FIFOs live in the Windows file system: the fixture that wants one skips
// before it calls this.
inline int mkfifo(const char *, int) {
    errno = ENOSYS;
    return -1;
}

#ifndef _SC_PAGESIZE
#define _SC_PAGESIZE 30
inline long sysconf(int name) { return name == _SC_PAGESIZE ? 4096 : -1; }  // every x86 Windows page
#endif

#endif

#endif
