// A readable page followed by an inaccessible one, for placing data so that
// its last byte is the last one before the guard: a routine that reads even
// one byte too far faults. Each object owns its own mapping.
#ifndef YULM_TEST_GUARD_PAGE_H
#define YULM_TEST_GUARD_PAGE_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace testsupport {

class GuardPage {
public:
#if defined(_WIN32)
    GuardPage() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        mPageSize = info.dwPageSize;
        mBase = static_cast<char *>(VirtualAlloc(nullptr, 2 * mPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (!mBase || !VirtualProtect(mBase + mPageSize, mPageSize, PAGE_NOACCESS, &old)) std::abort();
    }
    ~GuardPage() { VirtualFree(mBase, 0, MEM_RELEASE); }
#else
    GuardPage() {
        mPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *map = mmap(nullptr, 2 * mPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        mBase = static_cast<char *>(map);
        if (mprotect(mBase + mPageSize, mPageSize, PROT_NONE) != 0) std::abort();
    }
    ~GuardPage() { munmap(mBase, 2 * mPageSize); }
#endif
    GuardPage(const GuardPage &) = delete;
    GuardPage &operator=(const GuardPage &) = delete;

    // The first inaccessible byte.
    char *end() const { return mBase + mPageSize; }

    // n bytes whose last one is the last readable byte; the rest of the page
    // is filled with a non-zero pattern so that no stray terminator helps.
    char *placeBytes(const void *bytes, size_t n) {
        if (n > mPageSize) std::abort();
        std::memset(mBase, 0x5A, mPageSize);
        char *at = end() - n;
        std::memcpy(at, bytes, n);
        return at;
    }

    // A string whose terminator is the last readable byte.
    char *placeString(const char *s) { return placeBytes(s, std::strlen(s) + 1); }

private:
    size_t mPageSize;
    char *mBase;
};

}  // namespace testsupport

#endif
