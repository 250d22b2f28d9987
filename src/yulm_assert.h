// YULM_ASSERT(condition): the check of a stated precondition or lock rule.
// Active where YULM_ASSERTS is defined (the sanitizer builds and the debug
// build); elsewhere, the product among them, it compiles to nothing and the
// condition is not evaluated, so it must have no effect the code relies on.
// A failed check writes the condition and place to standard error and aborts.
#ifndef YULM_ASSERT_H
#define YULM_ASSERT_H

#if defined(YULM_ASSERTS)

#include <cstdio>
#include <cstdlib>

namespace YULM {
[[noreturn]] inline __attribute__((noinline, cold)) void assertFailed(const char *condition, const char *file,
                                                                     int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    std::abort();
}
}  // namespace YULM

#define YULM_ASSERT(condition) \
    (__builtin_expect(!!(condition), 1) ? static_cast<void>(0) : ::YULM::assertFailed(#condition, __FILE__, __LINE__))

#else

#define YULM_ASSERT(condition) static_cast<void>(sizeof(!(condition)))

#endif

#endif
