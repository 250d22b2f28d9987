// The library's byte-string and byte-range routines: one byte at a time, no
// state, bytes read as signed 8-bit and widened (YULM_memcmp alone reduces its
// difference modulo 256). Routines built on others call them by their exported
// names, so a host that interposes one sees it used. Only YULM_strdup
// allocates, from the process-wide pool that gGlobal names.
#include "yulm_string.h"

#include <cstdint>

#include "yulm_alloc_sites.h"
#include "yulm_memory_process.h"

// Keep every loop a byte loop: the compiler must neither turn one into a call
// of the C library (whose routines read wider units and may run past a
// terminator that sits at the end of a page) nor vectorise it. clang has no
// such pragma: the build gives this file -fno-builtin -fno-vectorize
// -fno-slp-vectorize instead.
#if !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns", "no-tree-vectorize")
#endif

namespace {

// A byte read as signed 8-bit and widened, whatever the signedness of char.
inline int widen(unsigned char byte) {
    return byte >= 0x80 ? static_cast<int>(byte) - 0x100 : static_cast<int>(byte);
}

inline int byteAt(const char *s, int i) {
    return widen(static_cast<unsigned char>(s[i]));
}

// The one comparison loop of the four string comparisons. The count is read
// only after position 0 has been compared, so a count of 0 or less compares
// exactly one position.
template <bool kCaseBlind, bool kCounted>
int compareStrings(const char *a, const char *b, int count) {
    int position = 0;
    for (;;) {
        int ca = byteAt(a, position);
        int cb = byteAt(b, position);
        if (kCaseBlind) {
            ca = YULM_tolower(ca);
            cb = YULM_tolower(cb);
        }
        ++position;
        if (ca == 0 || ca != cb) return ca - cb;
        if (kCounted && !(position < count)) return ca - cb;
    }
}

}  // namespace

extern "C" {

int YULM_strlen(const char *s) {
    int length = 0;
    while (s[length] != 0) ++length;
    return length;
}

char *YULM_strcpy(char *dst, const char *src) {
    char *d = dst;
    for (;;) {
        const char c = *src++;
        *d++ = c;
        if (c == 0) break;
    }
    return dst;
}

char *YULM_strncpy(char *dst, const char *src, unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        const char c = src[i];
        dst[i] = c;
        if (c == 0) break;  // never pads
    }
    return dst;
}

char *YULM_strcat(char *dst, const char *src) {
    char *d = dst;
    while (*d != 0) ++d;
    for (;;) {
        const char c = *src++;
        *d++ = c;
        if (c == 0) break;
    }
    return dst;
}

char *YULM_strncat(char *dst, const char *src, unsigned int count) {
    if (count == 0) return dst;
    char *d = dst;
    while (*d != 0) ++d;
    for (unsigned int i = 0; i < count; ++i) {
        const char c = src[i];
        d[i] = c;
        if (c == 0) return dst;
    }
    d[count] = 0;  // count bytes appended without meeting the source's end
    return dst;
}

int YULM_tolower(int c) {
    unsigned int byte = static_cast<unsigned int>(c) & 0xFFu;
    if (byte >= 0x41u && byte <= 0x5Au) byte += 0x20u;
    return widen(static_cast<unsigned char>(byte));
}

char *YULM_strupr(char *s) {
    for (char *p = s; *p != 0; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x61 && byte <= 0x7A) *p = static_cast<char>(byte - 0x20);
    }
    return s;
}

int YULM_strcmp(const char *a, const char *b) {
    return compareStrings<false, false>(a, b, 0);
}

int YULM_strncmp(const char *a, const char *b, int count) {
    return compareStrings<false, true>(a, b, count);
}

int YULM_stricmp(const char *a, const char *b) {
    return compareStrings<true, false>(a, b, 0);
}

int YULM_strnicmp(const char *a, const char *b, int count) {
    return compareStrings<true, true>(a, b, count);
}

char *YULM_strchr(const char *s, int c) {
    // Measured once; the terminator itself is never a candidate.
    const int length = YULM_strlen(s);
    for (int i = 0; i < length; ++i) {
        if (byteAt(s, i) == c) return const_cast<char *>(s + i);
    }
    return nullptr;
}

int YULM_memcmp(const void *a, const void *b, int count) {
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    for (; count > 0; --count, ++pa, ++pb) {
        const unsigned char difference = static_cast<unsigned char>(*pa - *pb);
        if (difference != 0) return widen(difference);
    }
    return 0;
}

char *YULM_strstr(const char *haystack, const char *needle) {
    const int n = YULM_strlen(needle);
    if (n == 0) return const_cast<char *>(haystack);
    int left = YULM_strlen(haystack);
    for (const char *p = haystack; left >= n; ++p, --left) {
        if (YULM_memcmp(p, needle, n) == 0) return const_cast<char *>(p);
    }
    return nullptr;
}

void *YULM_memmove(void *dst, const void *src, unsigned int count) {
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (reinterpret_cast<uintptr_t>(d) > reinterpret_cast<uintptr_t>(s)) {
        while (count != 0) {
            --count;
            d[count] = s[count];
        }
    } else {
        for (unsigned int i = 0; i < count; ++i) d[i] = s[i];
    }
    return dst;
}

char *YULM_strdup(const char *s) {
    const int length = YULM_strlen(s);
    void *block = YULM::processAlloc(length + 1, YULM::sites::kStringDup);
    if (block == nullptr) return nullptr;  // the pool has reported the failure
    return YULM_strcpy(static_cast<char *>(block), s);
}

char *YULM_eatwhite(const char *s) {
    while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
    return const_cast<char *>(s);
}

int YULM_atoi(const char *s) {
    if (s == nullptr) return 0;
    int end = 0;
    while (s[end] != 0) ++end;
    // Unsigned words wrap modulo 2^32 without undefined behaviour; the bits
    // are those of the signed sum.
    uint32_t sum = 0;
    uint32_t weight = 1;
    while (end > 0) {
        --end;
        sum += static_cast<uint32_t>(byteAt(s, end) - 0x30) * weight;
        weight *= 10u;
    }
    return static_cast<int>(sum);
}

}  // extern "C"
