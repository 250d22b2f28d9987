// The string routines that are built on others reach them through the
// library's exported names: this program defines those names itself, counting
// each call and forwarding to the library's own definition, so a call bound
// inside the library (inlined or resolved locally) shows as a missing count.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "yulm_memory.h"
#include "yulm_string.h"
#include "yulm_types.h"

namespace {

struct Calls {
    int tolower = 0, strlen = 0, memcmp = 0, strcpy = 0;
};
Calls gCalls;

template <typename F>
F next(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<F>(symbol);
}

}  // namespace

extern "C" {
int YULM_tolower(int c) {
    static auto real = next<int (*)(int)>("YULM_tolower");
    ++gCalls.tolower;
    return real(c);
}
int YULM_strlen(const char *s) {
    static auto real = next<int (*)(const char *)>("YULM_strlen");
    ++gCalls.strlen;
    return real(s);
}
int YULM_memcmp(const void *a, const void *b, int count) {
    static auto real = next<int (*)(const void *, const void *, int)>("YULM_memcmp");
    ++gCalls.memcmp;
    return real(a, b, count);
}
char *YULM_strcpy(char *dst, const char *src) {
    static auto real = next<char *(*)(char *, const char *)>("YULM_strcpy");
    ++gCalls.strcpy;
    return real(dst, src);
}
}

namespace {

TEST(StringCalls, CaseBlindComparisonsLowerEveryByteThroughTolower) {
    gCalls = {};
    EXPECT_EQ(YULM_stricmp("Hello", "hELLO"), 0);
    EXPECT_EQ(gCalls.tolower, 12);  // two per position, the terminators' included
    gCalls = {};
    EXPECT_EQ(YULM_strnicmp("ABx", "aby", 2), 0);
    EXPECT_EQ(gCalls.tolower, 4);
    gCalls = {};
    EXPECT_EQ(YULM_strcmp("Hello", "Hello"), 0);
    EXPECT_EQ(YULM_strncmp("Hello", "Hello", 9), 0);
    EXPECT_EQ(gCalls.tolower, 0);
}

TEST(StringCalls, SearchesMeasureOnceThenCompareByCount) {
    struct Row { const char *haystack, *needle; int index, strlens, memcmps; } rows[] = {
        {"abcabc", "cab", 2, 2, 3},
        {"ab", "abc", -1, 2, 0},  // too short: no comparison at all
        {"abc", "", 0, 1, 0},
        {"abcd", "x", -1, 2, 4},
    };
    for (const Row &r : rows) {
        gCalls = {};
        const char *found = YULM_strstr(r.haystack, r.needle);
        EXPECT_EQ(found, r.index < 0 ? nullptr : r.haystack + r.index);
        EXPECT_EQ(gCalls.strlen, r.strlens) << "YULM_strstr('" << r.haystack << "', '" << r.needle << "')";
        EXPECT_EQ(gCalls.memcmp, r.memcmps) << "YULM_strstr('" << r.haystack << "', '" << r.needle << "')";
    }

    gCalls = {};
    const char *s = "abcb";
    EXPECT_EQ(YULM_strchr(s, 'b'), s + 1);
    EXPECT_EQ(YULM_strchr(s, 'z'), nullptr);
    EXPECT_EQ(gCalls.strlen, 2);
}

TEST(StringCalls, StrdupMeasuresAndCopiesThroughTheExportedNames) {
    YULM::MemPool pool;  // default callbacks: the OS layer's raw memory
    YULM::Global global{};
    global.mMemPool = &pool;
    YULM::gGlobal = &global;
    gCalls = {};
    char *copy = YULM_strdup("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), "abc");
    EXPECT_EQ(gCalls.strlen, 1);
    EXPECT_EQ(gCalls.strcpy, 1);
    pool.free(copy, __FILE__, __LINE__);
    pool.close();
    YULM::gGlobal = nullptr;
}

}  // namespace
