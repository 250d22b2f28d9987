// The library's byte-string and byte-range routines. Every byte is one
// character; compared and returned bytes are read as signed 8-bit and widened
// (bytes 0x80..0xFF sort below the terminator), except YULM_memcmp's modulo-256
// difference. One byte at a time, no state; only YULM_strdup allocates (from
// the process-wide pool). Only YULM_atoi accepts a null pointer.
#ifndef YULM_STRING_H
#define YULM_STRING_H

#include "yulm_api.h"

// Declared names are the library's interface; the export list decides which leave it.
#pragma GCC visibility push(default)

extern "C" {
YULM_API int YULM_strlen(const char *s);
YULM_API char *YULM_strcpy(char *dst, const char *src);
YULM_API char *YULM_strncpy(char *dst, const char *src, unsigned int count);  // never pads
YULM_API char *YULM_strcat(char *dst, const char *src);
YULM_API char *YULM_strncat(char *dst, const char *src, unsigned int count);  // writes at most count + 1
YULM_API int YULM_tolower(int c);                                           // A-Z only
YULM_API char *YULM_strupr(char *s);                                        // a-z only, in place
YULM_API int YULM_strcmp(const char *a, const char *b);
YULM_API int YULM_strncmp(const char *a, const char *b, int count);         // position 0 always compared
YULM_API int YULM_stricmp(const char *a, const char *b);
YULM_API int YULM_strnicmp(const char *a, const char *b, int count);
YULM_API char *YULM_strchr(const char *s, int c);                           // never finds the terminator
YULM_API int YULM_memcmp(const void *a, const void *b, int count);
YULM_API char *YULM_strstr(const char *haystack, const char *needle);
YULM_API void *YULM_memmove(void *dst, const void *src, unsigned int count);
YULM_API char *YULM_strdup(const char *s);                                  // null when the pool refuses
YULM_API char *YULM_eatwhite(const char *s);                                // skips ' ', '\t', '\n'
YULM_API int YULM_atoi(const char *s);                                      // every byte a digit, wraps
}

#pragma GCC visibility pop

#endif
