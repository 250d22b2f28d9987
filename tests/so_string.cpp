// The string utilities through the plug-in's exported names: one table of
// examples per routine, the deliberate departures from the C library, all byte
// values where widening matters, guard bytes around every destination, and a
// differential run of the comparing and searching routines against the
// reference models in string_model.h.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "string_model.h"
#include "support.h"
#include "yulm_string.h"

namespace {

// A byte string with embedded zeros from a literal.
template <size_t N>
std::string B(const char (&literal)[N]) {
    // The array length counts the terminator the compiler adds, and N - 1 drops it: B("abc\0") is
    // four bytes, with only the zero that was written out. Building the string from the pointer
    // alone would stop at the first zero.
    return std::string(literal, N - 1);
}

// Quoted, with every byte outside printable ASCII as \xNN.
std::string show(const char *s, size_t n) {
    std::string out = "'";
    char hex[8];
    for (size_t i = 0; i < n; ++i) {
        // Without the cast, a plain char that is signed would reach the %02X below as a negative
        // int, and 0xE9 would print as FFFFFFE9. The quote and the backslash are escaped too, so
        // two different byte strings cannot print alike.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "'";
}
std::string show(const std::string &s) { return show(s.data(), s.size()); }
// The null branch serves the Atoi table, which has a nullptr row. It prints without quotes, so it
// differs from the text 'null'.
std::string show(const char *s) { return s ? show(s, std::strlen(s)) : std::string("null"); }

// A destination with guard bytes on both sides: every byte the routine must
// not write keeps the fill, and is checked.
struct Arena {
    // 16 fill bytes lie before dst and 32 bytes start at it. Text and terminator must leave some
    // of those 32 unused, or nothing guards the far side. The fill is not zero, so a stray
    // terminator shows up as a change.
    static constexpr int kSize = 48;
    static constexpr int kDst = 16;
    static constexpr char kFill = static_cast<char>(0xA5);
    char bytes[kSize];

    Arena() { std::memset(bytes, kFill, sizeof bytes); }
    // Copies exactly the bytes given and adds no terminator, so a caller that needs one puts it in
    // the string, as in B("x\0"). There is no length check: initial has to fit in the 32 bytes
    // from dst on.
    explicit Arena(const std::string &initial) : Arena() { std::memcpy(dst(), initial.data(), initial.size()); }
    char *dst() { return bytes + kDst; }
    std::string image() const { return std::string(bytes, kSize); }
    // The whole arena as it must be: fill, then these bytes from dst on, then fill.
    static std::string expect(const std::string &fromDst) {
        std::string image(kSize, kFill);
        // Replaces as many bytes as it inserts, so the image stays kSize long. This holds while
        // fromDst has at most 32 bytes; a longer one would make the image grow and match no arena.
        image.replace(kDst, fromDst.size(), fromDst);
        return image;
    }
};

// ---------------------------------------------------------------- measuring

TEST(StringLength, Examples) {
    // The last row has a zero inside the literal, so the length is 2 although more bytes follow.
    struct Row { const char *s; int length; } rows[] = {
        {"", 0}, {"a", 1}, {"abc", 3}, {"\xFF\x80\x01", 3}, {"ab\0cd", 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_strlen(r.s), r.length) << "YULM_strlen(" << show(r.s) << ")";
}

// ---------------------------------------------------------------- copying

TEST(StringCopy, StrcpyCopiesTerminatorAndNothingMore) {
    const char *rows[] = {"", "abc", "\xFF\x80 x"};
    for (const char *src : rows) {
        Arena arena;
        EXPECT_EQ(YULM_strcpy(arena.dst(), src), arena.dst());
        // Comparing the whole arena catches a missing terminator as well as a write before dst or
        // after the terminator. Going through show makes a mismatch readable byte by byte.
        EXPECT_EQ(show(arena.image()), show(Arena::expect(std::string(src) + '\0')))
            << "YULM_strcpy(dst, " << show(src) << ")";
    }
}

TEST(StringCopy, StrncpyNeverPads) {
    // Here written is every byte the routine may change, so a terminator appears only where one is
    // expected. With count 4, "abc" gets its zero; with count 3 the byte after 'c' must still be
    // fill. The last row's count would be -1 if it were taken as signed, yet the whole string must
    // be copied.
    struct Row { const char *src; unsigned count; std::string written; } rows[] = {
        {"abc", 2, "ab"},            // count reached: no terminator
        {"abc", 3, "abc"},
        {"abc", 4, B("abc\0")},
        {"abc", 10, B("abc\0")},     // the six bytes after the terminator keep their value
        {"abc", 0, ""},
        {"", 5, B("\0")},
        {"abc", 0xFFFFFFFFu, B("abc\0")},
    };
    for (const Row &r : rows) {
        Arena arena;
        EXPECT_EQ(YULM_strncpy(arena.dst(), r.src, r.count), arena.dst());
        EXPECT_EQ(show(arena.image()), show(Arena::expect(r.written)))
            << "YULM_strncpy(dst, " << show(r.src) << ", " << r.count << ")";
    }
}

TEST(StringCopy, StrcatAppendsOverTheTerminator) {
    // Each initial carries its own zero, because the arena adds none and the append position is
    // found from it. The last row puts bytes of 0x80 and above on both sides, so neither may be
    // mistaken for an end.
    struct Row { std::string initial; const char *src; std::string result; } rows[] = {
        {B("x\0"), "abc", B("xabc\0")},
        {B("\0"), "abc", B("abc\0")},
        {B("x\0"), "", B("x\0")},
        {B("\xE9\0"), "\x80", B("\xE9\x80\0")},
    };
    for (const Row &r : rows) {
        Arena arena(r.initial);
        EXPECT_EQ(YULM_strcat(arena.dst(), r.src), arena.dst());
        EXPECT_EQ(show(arena.image()), show(Arena::expect(r.result)))
            << "YULM_strcat(" << show(r.initial) << ", " << show(r.src) << ")";
    }
}

TEST(StringCopy, StrncatWritesAtMostCountPlusOne) {
    // Unlike strncpy, a copy cut short by the count still gets a terminator: "x" plus two bytes of
    // "abc" is 'x', 'a', 'b', zero, which is three bytes written for a count of 2. The last row's
    // count also shows that the sum of length and count must not wrap.
    struct Row { std::string initial; const char *src; unsigned count; std::string result; } rows[] = {
        {B("x\0"), "abc", 2, B("xab\0")},
        {B("x\0"), "abc", 0, B("x\0")},  // untouched
        {B("x\0"), "abc", 3, B("xabc\0")},
        {B("x\0"), "abc", 10, B("xabc\0")},
        {B("x\0"), "", 5, B("x\0")},
        {B("\0"), "ab", 1, B("a\0")},
        {B("xy\0"), "abc", 0xFFFFFFFFu, B("xyabc\0")},
    };
    for (const Row &r : rows) {
        Arena arena(r.initial);
        EXPECT_EQ(YULM_strncat(arena.dst(), r.src, r.count), arena.dst());
        EXPECT_EQ(show(arena.image()), show(Arena::expect(r.result)))
            << "YULM_strncat(" << show(r.initial) << ", " << show(r.src) << ", " << r.count << ")";
    }
}

// The direction of copying decides the overlapping rows. For {1, 0, 4} an ascending copy would
// smear the first byte into "aaaaa" instead of "aabcd"; for {0, 1, 4} a descending one would give
// "eeeee" instead of "bcdee". No row relies on a terminator, since the arena gets only the five
// letters.
TEST(StringCopy, MemmoveHandlesOverlapBothWays) {
    // Offsets are from the start of "abcde"; the bytes after it are fill.
    struct Row { int dst, src; unsigned count; std::string result; } rows[] = {
        {1, 0, 4, "aabcd"},
        {0, 1, 4, "bcdee"},
        {0, 0, 5, "abcde"},
        {2, 0, 0, "abcde"},
        {0, 2, 3, "cdede"},
        {2, 0, 3, "ababc"},
        {3, 0, 4, "abcabcd"},            // runs past the text into the fill
        {6, 0, 3, B("abcde\xA5" "abc")},  // disjoint
    };
    for (const Row &r : rows) {
        Arena arena(B("abcde"));
        EXPECT_EQ(YULM_memmove(arena.dst() + r.dst, arena.dst() + r.src, r.count), arena.dst() + r.dst);
        EXPECT_EQ(show(arena.image()), show(Arena::expect(r.result)))
            << "YULM_memmove(buf+" << r.dst << ", buf+" << r.src << ", " << r.count << ")";
    }
}

// ---------------------------------------------------------------- case

TEST(StringCase, TolowerExamples) {
    // Only the low byte counts, and the result is that byte widened as signed. 0x141 has low byte
    // 0x41, 'A', and gives 0x61; -0xBF is 0xFFFFFF41 and gives 'a' too; 0xC1 is no letter and
    // comes back as -63. '@' and '[' (0x5B) are the neighbours of the range A to Z.
    struct Row { int c, lowered; } rows[] = {
        {0xC1, -63}, {0x141, 0x61}, {-1, -1}, {0x5B, 0x5B}, {'A', 'a'}, {'Z', 'z'},
        {'@', '@'}, {'a', 'a'}, {0x100, 0}, {-0xBF, 'a'}, {INT_MIN, 0}, {0x80, -128},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_tolower(r.c), r.lowered) << "YULM_tolower(" << r.c << ")";
}

TEST(StringCase, TolowerOverAllBytesAndHighBits) {
    // These become the upper 24 bits of the argument. 0x7FFFFF yields the largest positive ints
    // and 0xFFFFFF the negative ones down from -1, so an implementation that tests the full int
    // against 'A' to 'Z' fails for all but the first.
    const unsigned high[] = {0u, 1u, 0x12345u, 0x7FFFFFu, 0xFFFFFFu};
    for (unsigned h : high) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            int c = static_cast<int>((h << 8) | byte);
            int want = (byte >= 'A' && byte <= 'Z') ? static_cast<int>(byte) + 32 : static_cast<int8_t>(byte);
            ASSERT_EQ(YULM_tolower(c), want) << "YULM_tolower(0x" << std::hex << c << ")";
        }
    }
}

TEST(StringCase, StruprRaisesOnlyAtoZ) {
    struct Row { const char *s, *upper; } rows[] = {
        {"abc{", "ABC{"}, {"", ""}, {"`az{\xE1\xFA", "`AZ{\xE1\xFA"}, {"Mixed 123", "MIXED 123"},
    };
    for (const Row &r : rows) {
        // The routine works in place, so the arena holds a writable copy. In the table '`' and '{'
        // border the range a to z, and 0xE1 and 0xFA are 'a' and 'z' with the top bit set; all
        // four must stay as they are.
        Arena arena(std::string(r.s) + '\0');
        EXPECT_EQ(YULM_strupr(arena.dst()), arena.dst());
        EXPECT_EQ(show(arena.image()), show(Arena::expect(std::string(r.upper) + '\0')))
            << "YULM_strupr(" << show(r.s) << ")";
    }
}

TEST(StringCase, StruprOverAllBytes) {
    char s[256];
    // Holds the values 1 to 255 in order, so s[i] started as i + 1. Zero is left out because it
    // would end the string early; it serves only as the terminator.
    for (int i = 0; i < 255; ++i) s[i] = static_cast<char>(i + 1);
    s[255] = 0;
    YULM_strupr(s);
    for (int i = 0; i < 255; ++i) {
        int byte = i + 1;
        int want = (byte >= 'a' && byte <= 'z') ? byte - 32 : byte;
        // The cast brings the byte back to 0 to 255; a signed char would compare as negative from
        // 0x80 on.
        ASSERT_EQ(static_cast<unsigned char>(s[i]), want) << "byte 0x" << std::hex << byte;
    }
}

// ---------------------------------------------------------------- comparing

TEST(StringCompare, Strcmp) {
    // The exact difference of the first unequal bytes is checked, not just its sign, with both
    // widened as signed: 0xC0 is -64, so against 'A' (65) the result is -129. Where one string
    // ends first its zero takes part: "abc" against "ab" gives 99 - 0.
    struct Row { const char *a, *b; int result; } rows[] = {
        {"\xC0", "A", -129}, {"", "\xFF", 1}, {"abc", "ab", 99}, {"ab", "abc", -99},
        {"abc", "abc", 0}, {"", "", 0}, {"a", "b", -1}, {"\x80", "\x7F", -255}, {"\x7F", "\x80", 255},
        {"abc\0x", "abc\0y", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_strcmp(r.a, r.b), r.result) << "YULM_strcmp(" << show(r.a) << ", " << show(r.b) << ")";
}

TEST(StringCompare, Strncmp) {
    // A count of zero or less behaves like 1: position 0 is still compared, so "a" against "b"
    // gives -1 even for INT_MIN. With larger counts the comparison stops at the count or at a
    // terminator, whichever comes first, which is why INT_MAX is fine for "abc".
    struct Row { const char *a, *b; int count, result; } rows[] = {
        {"a", "b", 0, -1}, {"a", "a", 0, 0}, {"a", "b", -5, -1}, {"ab", "b", INT_MIN, -1},
        {"ab", "ac", 1, 0}, {"ab", "ac", 2, -1}, {"abcX", "abcY", 3, 0}, {"abc", "abc", INT_MAX, 0},
        {"ab", "abc", 5, -99}, {"\xC0", "A", 1, -129},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_strncmp(r.a, r.b, r.count), r.result)
            << "YULM_strncmp(" << show(r.a) << ", " << show(r.b) << ", " << r.count << ")";
}

TEST(StringCompare, Stricmp) {
    // The result is the difference of the lowered bytes: "" against "A" gives 0 - 97, and "abc"
    // against "ABCD" gives 0 - 100. "[" and "{" are 32 apart like a case pair, as are 0xC0 and
    // 0xE0, but they are not letters A to Z, so folding by setting a bit would wrongly make them
    // equal.
    struct Row { const char *a, *b; int result; } rows[] = {
        {"ABC", "abd", -1}, {"Hello", "hELLO", 0}, {"\xC0", "\xE0", -32}, {"[", "{", -32},
        {"abc", "ABCD", -100}, {"Z", "z", 0}, {"", "A", -97}, {"\xFF", "", -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_stricmp(r.a, r.b), r.result) << "YULM_stricmp(" << show(r.a) << ", " << show(r.b) << ")";
}

TEST(StringCompare, Strnicmp) {
    // Follows the count rule of strncmp, on lowered bytes: counts of 0, -1 and INT_MIN each
    // compare position 0, so "A" against "a" is 0 and "A" against "b" is -1.
    struct Row { const char *a, *b; int count, result; } rows[] = {
        {"ABx", "aby", 2, 0}, {"ABx", "aby", 3, -1}, {"A", "b", 0, -1}, {"A", "a", -1, 0},
        {"HeLLo", "hello", 100, 0}, {"A", "B", INT_MIN, -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_strnicmp(r.a, r.b, r.count), r.result)
            << "YULM_strnicmp(" << show(r.a) << ", " << show(r.b) << ", " << r.count << ")";
}

TEST(StringCompare, Memcmp) {
    // The byte difference is cut to a signed 8-bit value: 0xFF - 0 is 255, which becomes -1, and 0
    // - 0xFF becomes 1. A difference of 128 gives -128 in either order, so swapping the arguments
    // does not always flip the sign. Here a count of zero or less compares nothing and gives 0,
    // unlike strncmp.
    struct Row { std::string a, b; int count, result; } rows[] = {
        {"\x01", "\x02", 1, -1}, {B("\0"), "\x80", 1, -128}, {"\x80", B("\0"), 1, -128},
        {"\x01", "\x81", 1, -128}, {"\xFF", B("\0"), 1, -1}, {B("\0"), "\xFF", 1, 1},
        {"a", "b", 0, 0}, {"a", "b", -1, 0}, {"a", "b", INT_MIN, 0},
        {B("ab\0x"), B("ab\0y"), 4, -1},  // zero bytes inside a range are plain bytes
        {"abc", "abd", 2, 0}, {"abc", "abc", 3, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_memcmp(r.a.data(), r.b.data(), r.count), r.result)
            << "YULM_memcmp(" << show(r.a) << ", " << show(r.b) << ", " << r.count << ")";
}

TEST(StringCompare, SingleBytesOverAllPairs) {
    // One-byte strings: each comparison reduces to the two widened (or
    // lowered) bytes, memcmp to their difference modulo 256.
    for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
            const char a[2] = {static_cast<char>(x), 0};
            const char b[2] = {static_cast<char>(y), 0};
            // For 0xC0 against 0x41 the string routines must give -64 - 65 = -129, while memcmp
            // gives 192 - 65 = 127. The two disagree even in sign, so the expected values cannot
            // be shared.
            const int sx = static_cast<int8_t>(x), sy = static_cast<int8_t>(y);
            const int lx = (x >= 'A' && x <= 'Z') ? x + 32 : sx;
            const int ly = (y >= 'A' && y <= 'Z') ? y + 32 : sy;
            const std::string where = show(a, 1) + ", " + show(b, 1);
            ASSERT_EQ(YULM_strcmp(a, b), sx - sy) << "YULM_strcmp(" << where << ")";
            // Count 0 must give the same result as a full comparison here, since position 0 is
            // compared regardless and is all these strings have.
            ASSERT_EQ(YULM_strncmp(a, b, 0), sx - sy) << "YULM_strncmp(" << where << ", 0)";
            ASSERT_EQ(YULM_stricmp(a, b), lx - ly) << "YULM_stricmp(" << where << ")";
            ASSERT_EQ(YULM_strnicmp(a, b, 1), lx - ly) << "YULM_strnicmp(" << where << ", 1)";
            ASSERT_EQ(YULM_memcmp(a, b, 1), static_cast<int8_t>(x - y)) << "YULM_memcmp(" << where << ", 1)";
        }
    }
}

// ---------------------------------------------------------------- searching

TEST(StringSearch, Strchr) {
    // An index of -1 stands for null. The character is matched as a full int against bytes widened
    // as signed: 0xE9 is found as -23 but not as 233, and 'a' + 256 does not match 'a'. Searching
    // for 0 gives null even in an empty string.
    struct Row { const char *s; int c; int index; } rows[] = {
        {"abc", 0, -1}, {"", 0, -1}, {"\xE9", 233, -1}, {"\xE9", -23, 0}, {"abcb", 'b', 1},
        {"abc", 'd', -1}, {"abc", 'a' + 256, -1}, {"ab\0c", 'c', -1},
    };
    for (const Row &r : rows) {
        const char *found = YULM_strchr(r.s, r.c);
        // On char pointers this compares addresses, so the result must point at the expected
        // position, not merely at equal text.
        EXPECT_EQ(found, r.index < 0 ? nullptr : r.s + r.index) << "YULM_strchr(" << show(r.s) << ", " << r.c << ")";
    }
}

TEST(StringSearch, Strstr) {
    // An empty needle is found at 0, even in an empty haystack. "aab" with "ab" needs a restart
    // one byte after a partial match, and in the last row the match is at the last possible start,
    // 5 - 2 = 3, after a false start at index 1.
    struct Row { const char *haystack, *needle; int index; } rows[] = {
        {"", "", 0}, {"ab", "abc", -1}, {"abcabc", "cab", 2}, {"abc", "", 0}, {"abc", "abc", 0},
        {"abc", "c", 2}, {"aab", "ab", 1}, {"abc", "d", -1}, {"\xE9x", "x", 1}, {"", "a", -1},
        {"abab\xC1", "b\xC1", 3},
    };
    for (const Row &r : rows) {
        const char *found = YULM_strstr(r.haystack, r.needle);
        EXPECT_EQ(found, r.index < 0 ? nullptr : r.haystack + r.index)
            << "YULM_strstr(" << show(r.haystack) << ", " << show(r.needle) << ")";
    }
}

TEST(StringSearch, Eatwhite) {
    // Only space, tab and newline are skipped; '\r', '\v', '\f' and 0xA0 stop the scan. With
    // nothing else in the string the result points at the terminator, not at null.
    struct Row { const char *s; int skipped; } rows[] = {
        {" \t\nx", 3}, {"\rx", 0}, {"", 0}, {" \t\n", 3}, {"\v x", 0}, {"\f", 0}, {"x ", 0}, {"  \xA0", 2},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_eatwhite(r.s), r.s + r.skipped) << "YULM_eatwhite(" << show(r.s) << ")";
}

// ---------------------------------------------------------------- numbers

TEST(StringNumber, Atoi) {
    struct Row { const char *s; int value; } rows[] = {
        {"123", 123}, {"", 0}, {"007", 7}, {"-5", -25}, {" 7", -153}, {"1a", 59}, {"+1", -49},
        {"4294967296", 0}, {"2147483647", INT_MAX}, {"2147483648", INT_MIN}, {"99999999999", 1215752191},
        {"\xFF", -49}, {nullptr, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(YULM_atoi(r.s), r.value) << "YULM_atoi(" << show(r.s) << ")";
}

// ---------------------------------------------------------------- departures

// Each row is a point where the library deliberately differs from the C
// library; the check of the C library's answer keeps every row a real
// departure (for comparisons, a different sign). mingw's strchr folds to an
// address, which GCC then says is never null: that is the row's point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress"
TEST(StringDepartures, FromTheCLibrary) {
    auto sign = [](long v) { return (v > 0) - (v < 0); };
    char ours[12], theirs[12];
    std::memset(ours, '#', sizeof ours);
    std::memset(theirs, '#', sizeof theirs);
    YULM_strncpy(ours, "abc", 10);
    std::strncpy(theirs, "abc", 10);
    const char e9[] = "\xE9";
    const char abc[] = "abc";

    struct Row { const char *what; long ours, want, clib; bool bySign; } rows[] = {
        {"strcmp 0xC0 vs 'A': high bytes sort low", YULM_strcmp("\xC0", "A"), -129, std::strcmp("\xC0", "A"), true},
        {"strcmp '' vs 0xFF: high bytes sort below the end", YULM_strcmp("", "\xFF"), 1, std::strcmp("", "\xFF"), true},
        {"strncmp count 0 still compares position 0", YULM_strncmp("a", "b", 0), -1, std::strncmp("a", "b", 0), true},
        {"strnicmp count 0 still compares position 0", YULM_strnicmp("A", "b", 0), -1, strncasecmp("A", "b", 0), true},
        {"memcmp 0x80 vs 0x00: difference modulo 256", YULM_memcmp("\x80", "", 1), -128, std::memcmp("\x80", "", 1), true},
        {"memcmp 0xFF vs 0x00: difference modulo 256", YULM_memcmp("\xFF", "", 1), -1, std::memcmp("\xFF", "", 1), true},
        {"tolower 0xC1 widens as signed", YULM_tolower(0xC1), -63, std::tolower(0xC1), false},
        {"strchr never finds the terminator", YULM_strchr(abc, 0) != nullptr, 0, std::strchr(abc, 0) != nullptr, false},
        {"strchr compares all 32 bits", YULM_strchr(e9, 233) != nullptr, 0, std::strchr(e9, 233) != nullptr, false},
        {"strncpy never pads", std::memchr(ours + 4, 0, 6) != nullptr, 0, std::memchr(theirs + 4, 0, 6) != nullptr, false},
        {"atoi reads '-' as a digit", YULM_atoi("-5"), -25, std::atoi("-5"), false},
        {"atoi reads ' ' as a digit", YULM_atoi(" 7"), -153, std::atoi(" 7"), false},
        {"atoi does not stop at a non-digit", YULM_atoi("1a"), 59, std::atoi("1a"), false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.ours, r.want) << r.what;
        if (r.bySign)
            EXPECT_NE(sign(r.ours), sign(r.clib)) << r.what << ": the C library agrees";
        else
            EXPECT_NE(r.ours, r.clib) << r.what << ": the C library agrees";
    }
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------- differential

// Bytes that make the routines' choices matter: equal and case pairs, the
// letters' edges, and bytes 0x80 and above (negative when widened).
char pickByte(testsupport::Rng &rng) {
    static const unsigned char interesting[] = {'a', 'b', 'A', 'B', 'z', 'Z', '@', '[', '`', '{',
                                                0x01, 0x7F, 0x80, 0xC1, 0xE1, 0xE9, 0xFF};
    // About one byte in four is drawn from the whole range, and the 1 + keeps zero out. The table
    // has no zero either, so a generated string is as long to the C routines as its size() says.
    if (rng.below(4) == 0) return static_cast<char>(1 + rng.below(255));
    return static_cast<char>(interesting[rng.below(sizeof interesting)]);
}

std::string randomText(testsupport::Rng &rng, unsigned maxLength) {
    std::string s(rng.below(maxLength + 1), '\0');
    for (char &c : s) c = pickByte(rng);
    return s;
}

// Often a near copy of a, so that long common prefixes and case twins occur.
std::string relatedText(testsupport::Rng &rng, const std::string &a, unsigned maxLength) {
    std::string b = a;
    switch (rng.below(5)) {
    case 0: return randomText(rng, maxLength);
    // The check for an empty string keeps the index valid, as there is no byte to replace.
    case 1: if (!b.empty()) b[rng.below(b.size())] = pickByte(rng); break;
    case 2: b.resize(rng.below(b.size() + 1)); break;
    // Can exceed maxLength by up to 3. For a 12-byte text that makes 15, which the 16-byte buffers
    // of the differential test still hold; raising either length means enlarging them.
    case 3: b += randomText(rng, 3); break;
    case 4:
        for (char &c : b) {
            // Flips the case of roughly half the letters, so b stays equal to a for the case-blind
            // routines while the others see a difference.
            if (c >= 'a' && c <= 'z' && rng.below(2)) c -= 32;
            else if (c >= 'A' && c <= 'Z' && rng.below(2)) c += 32;
        }
        break;
    }
    return b;
}

TEST(StringDifferential, ComparingAndSearchingMatchTheModels) {
    testsupport::Rng rng(testsupport::seed(0x5EED5u));
    const int iterations = testsupport::sanitized() ? 20000 : 200000;
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const std::string a = randomText(rng, 12);
        const std::string b = relatedText(rng, a, 12);
        const char *pa = a.c_str(), *pb = b.c_str();
        // Ranges from -2 to 13, so the zero and negative counts come up as well. The top value
        // must stay within the 16-byte buffers below, because memcmp does not stop at a zero.
        const int count = static_cast<int>(rng.below(16)) - 2;
        // Built only when an assertion fails.
        auto where = [&] {
            return "iteration " + std::to_string(iteration) + ": a " + show(a) + ", b " + show(b) + ", count " +
                   std::to_string(count);
        };

        ASSERT_EQ(YULM_strcmp(pa, pb), stringmodel::strcmp(pa, pb)) << "YULM_strcmp, " << where();
        ASSERT_EQ(YULM_strncmp(pa, pb, count), stringmodel::strncmp(pa, pb, count)) << "YULM_strncmp, " << where();
        ASSERT_EQ(YULM_stricmp(pa, pb), stringmodel::stricmp(pa, pb)) << "YULM_stricmp, " << where();
        ASSERT_EQ(YULM_strnicmp(pa, pb, count), stringmodel::strnicmp(pa, pb, count)) << "YULM_strnicmp, " << where();

        // Ranges run over the terminators into the other bytes of the buffers.
        char ra[16], rb[16];
        // Zeroing first gives the bytes after each text a defined value, so a count longer than
        // the text compares padding that the model sees as well.
        std::memset(ra, 0, sizeof ra);
        std::memset(rb, 0, sizeof rb);
        std::memcpy(ra, a.data(), a.size());
        std::memcpy(rb, b.data(), b.size());
        ASSERT_EQ(YULM_memcmp(ra, rb, count), stringmodel::memcmp(ra, rb, count)) << "YULM_memcmp, " << where();

        int c;
        switch (rng.below(4)) {
        // The signed value of a byte taken from a, which must be found. The next case widens the
        // same kind of byte as unsigned, which matches below 0x80 only: 0xE9 becomes 233 and is
        // not found.
        case 0: c = a.empty() ? 0 : static_cast<int8_t>(a[rng.below(a.size())]); break;
        case 1: c = a.empty() ? 0 : static_cast<unsigned char>(a[rng.below(a.size())]); break;
        // Shifts a byte by -256, 0 or 256. The shifted values lie in -384 to -129 or 128 to 383,
        // outside what a signed byte can be, so they must give null even when their low byte
        // occurs in a.
        case 2: c = static_cast<int8_t>(pickByte(rng)) + 256 * (static_cast<int>(rng.below(3)) - 1); break;
        default: c = 0; break;
        }
        const char *found = YULM_strchr(pa, c);
        const long index = stringmodel::strchr(pa, c);
        ASSERT_EQ(found, index < 0 ? nullptr : pa + index) << "YULM_strchr(a, " << c << "), " << where();

        // Half the needles are cut from a and so must be found, though perhaps earlier than the
        // cut: "ab" taken from index 2 of "abab" is expected at 0. The start may equal a.size(),
        // which gives an empty needle; a larger one would make substr throw. The other half are
        // prefixes of b, which may be absent from a.
        std::string needle = rng.below(2) ? a.substr(rng.below(a.size() + 1), rng.below(4)) : b.substr(0, rng.below(4));
        const long at = stringmodel::strstr(pa, needle.c_str());
        ASSERT_EQ(YULM_strstr(pa, needle.c_str()), at < 0 ? nullptr : pa + at)
            << "YULM_strstr(a, " << show(needle) << "), " << where();
    }
}

}  // namespace
