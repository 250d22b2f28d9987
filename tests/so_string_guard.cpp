// Every reading routine of the string utilities on data that ends at a page
// end with an inaccessible page after it: reading one byte past a terminator
// (or past a counted range) faults and ends the program.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "guard_page.h"
#include "yulm_string.h"

namespace {

using testsupport::GuardPage;

TEST(StringGuard, MeasuringAndCopyingStopAtTheTerminator) {
    GuardPage page;
    const char *src = page.placeString("abc\xE9");
    ASSERT_EQ(src + 5, page.end());

    EXPECT_EQ(YULM_strlen(src), 4);
    EXPECT_EQ(YULM_strlen(page.placeString("")), 0);

    src = page.placeString("abc\xE9");
    char dst[16];
    YULM_strcpy(dst, src);
    EXPECT_STREQ(dst, "abc\xE9");
    std::memset(dst, 0, sizeof dst);
    YULM_strncpy(dst, src, UINT_MAX);
    EXPECT_STREQ(dst, "abc\xE9");
    std::strcpy(dst, "x");
    YULM_strcat(dst, src);
    EXPECT_STREQ(dst, "xabc\xE9");
    std::strcpy(dst, "x");
    YULM_strncat(dst, src, UINT_MAX);
    EXPECT_STREQ(dst, "xabc\xE9");

    char *s = page.placeString("abc{");
    YULM_strupr(s);
    EXPECT_STREQ(s, "ABC{");
}

TEST(StringGuard, CountedRoutinesReadNoFurtherThanTheirCount) {
    // Unterminated bytes at the page end: only the count keeps these in bounds.
    GuardPage pageA, pageB;
    const char *a = pageA.placeBytes("aBc", 3);
    const char *b = pageB.placeBytes("abc", 3);
    char dst[8];
    std::memset(dst, 0, sizeof dst);
    YULM_strncpy(dst, a, 3);
    EXPECT_EQ(std::string(dst), "aBc");
    std::memset(dst, 0, sizeof dst);
    dst[0] = 'x';
    YULM_strncat(dst, a, 3);
    EXPECT_EQ(std::string(dst), "xaBc");
    EXPECT_NE(YULM_strncmp(a, b, 3), 0);
    EXPECT_EQ(YULM_strnicmp(a, b, 3), 0);

    // A count of 0 returns before looking at either string.
    char *unterminated = pageA.placeBytes("xxxx", 4);
    EXPECT_EQ(YULM_strncat(unterminated, b, 0), unterminated);
    EXPECT_EQ(std::string(unterminated, 4), "xxxx");
}

TEST(StringGuard, ComparisonsStopAtTheFirstEnd) {
    GuardPage pageA, pageB;
    struct Row { const char *a, *b; } rows[] = {
        {"abc", "abc"}, {"abc", "ab"}, {"ab", "abc"}, {"", ""}, {"Hello", "hELLO"}, {"\xC0", "\xC0"},
    };
    for (const Row &r : rows) {
        const char *a = pageA.placeString(r.a);
        const char *b = pageB.placeString(r.b);
        SCOPED_TRACE(testing::Message() << "a '" << r.a << "', b '" << r.b << "'");
        YULM_strcmp(a, b);
        YULM_strncmp(a, b, INT_MAX);
        YULM_stricmp(a, b);
        YULM_strnicmp(a, b, INT_MAX);
    }
    // Equal texts end together; the results are checked so the calls stay.
    EXPECT_EQ(YULM_strcmp(pageA.placeString("abc"), pageB.placeString("abc")), 0);
    EXPECT_EQ(YULM_stricmp(pageA.placeString("ABC"), pageB.placeString("abc")), 0);
}

TEST(StringGuard, MemcmpReadsOnlyItsCount) {
    GuardPage pageA, pageB;
    const char bytes[] = {'a', 0, 'b', static_cast<char>(0xFF)};
    const char *a = pageA.placeBytes(bytes, sizeof bytes);
    const char *b = pageB.placeBytes(bytes, sizeof bytes);
    EXPECT_EQ(YULM_memcmp(a, b, 4), 0);
    EXPECT_EQ(YULM_memcmp(a + 3, b + 3, 1), 0);
}

TEST(StringGuard, SearchesStopAtTheEnd) {
    GuardPage pageH, pageN;
    const char *s = pageH.placeString("abc\xE9");
    EXPECT_EQ(YULM_strchr(s, 'z'), nullptr);
    EXPECT_EQ(YULM_strchr(s, 0), nullptr);
    EXPECT_EQ(YULM_strchr(s, -23), s + 3);

    struct Row { const char *haystack, *needle; int index; } rows[] = {
        {"aaab", "ab", 2}, {"abcab", "abd", -1}, {"xxab", "abc", -1}, {"abc", "", 0}, {"", "a", -1}, {"abc", "abc", 0},
    };
    for (const Row &r : rows) {
        const char *h = pageH.placeString(r.haystack);
        const char *n = pageN.placeString(r.needle);
        EXPECT_EQ(YULM_strstr(h, n), r.index < 0 ? nullptr : h + r.index)
            << "YULM_strstr('" << r.haystack << "', '" << r.needle << "')";
    }

    s = pageH.placeString(" \t\n");
    EXPECT_EQ(YULM_eatwhite(s), s + 3);
    EXPECT_EQ(YULM_atoi(pageH.placeString("123")), 123);
}

TEST(StringGuard, MemmoveReadsOnlyItsRange) {
    GuardPage page;
    char *src = page.placeBytes("abcde", 5);
    char dst[8] = {};
    YULM_memmove(dst, src, 5);
    EXPECT_EQ(std::string(dst, 5), "abcde");
    // In place, the range's far end on the page's last byte, both directions.
    YULM_memmove(src - 1, src, 5);
    EXPECT_EQ(std::string(src - 1, 6), "abcdee");
    YULM_memmove(src, src - 1, 5);
    EXPECT_EQ(std::string(src - 1, 6), "aabcde");
}

}  // namespace
