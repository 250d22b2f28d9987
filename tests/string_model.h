// Reference models of the library's comparing and searching byte routines,
// written straight from their defined step lists with no shared code, for
// differential tests and fuzz targets. Bytes are read as signed 8-bit and
// widened; results are plain ints, searches give an index or -1.
#ifndef YULM_TEST_STRING_MODEL_H
#define YULM_TEST_STRING_MODEL_H

#include <cstdint>

namespace stringmodel {

inline int signedByte(unsigned char byte) { return static_cast<int8_t>(byte); }

inline int at(const char *s, long i) { return signedByte(static_cast<unsigned char>(s[i])); }

// Only the low byte counts; only 'A'..'Z' move.
inline int toLower(int c) {
    int byte = c & 0xFF;
    if (byte >= 'A' && byte <= 'Z') byte += 'a' - 'A';
    return signedByte(static_cast<unsigned char>(byte));
}

inline long length(const char *s) {
    long n = 0;
    while (s[n]) ++n;
    return n;
}

// The shared loop of the four string comparisons, step by step: read (and
// lower), count the position, stop at a's end, at a difference, then (counted
// only) once count positions are compared.
inline int compare(const char *a, const char *b, bool caseBlind, bool counted, int count) {
    long position = 0;
    long compared = 0;
    int ca, cb;
    for (;;) {
        ca = at(a, position);
        cb = at(b, position);
        if (caseBlind) {
            ca = toLower(ca);
            cb = toLower(cb);
        }
        ++compared;
        if (ca == 0) break;
        if (ca != cb) break;
        if (counted && !(compared < count)) break;
        ++position;
    }
    return ca - cb;
}

inline int strcmp(const char *a, const char *b) { return compare(a, b, false, false, 0); }
inline int strncmp(const char *a, const char *b, int n) { return compare(a, b, false, true, n); }
inline int stricmp(const char *a, const char *b) { return compare(a, b, true, false, 0); }
inline int strnicmp(const char *a, const char *b, int n) { return compare(a, b, true, true, n); }

// First unequal pair, difference modulo 256 read as signed 8-bit.
inline int memcmp(const void *a, const void *b, int count) {
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    for (int i = 0; i < count; ++i) {
        int difference = (pa[i] - pb[i]) & 0xFF;
        if (difference != 0) return signedByte(static_cast<unsigned char>(difference));
    }
    return 0;
}

// Index of the first byte before the terminator whose widened value equals c
// in all 32 bits, or -1.
inline long strchr(const char *s, int c) {
    long n = length(s);
    for (long i = 0; i < n; ++i)
        if (at(s, i) == c) return i;
    return -1;
}

// Index of the first occurrence of needle in haystack, or -1; an empty needle
// is found at 0.
inline long strstr(const char *haystack, const char *needle) {
    long n = length(needle);
    if (n == 0) return 0;
    long h = length(haystack);
    for (long i = 0; i + n <= h; ++i)
        if (memcmp(haystack + i, needle, static_cast<int>(n)) == 0) return i;
    return -1;
}

}  // namespace stringmodel

#endif
