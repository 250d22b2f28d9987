// Fuzz target: every string and byte routine against its model, with each
// string, range and destination ending at an inaccessible page, so a read or
// write one byte too far faults; counted routines get unterminated arrays of
// just the bytes they may read. Destinations are compared whole. strdup runs
// on a process-wide pool of the input's own whose store can refuse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "guard_page.h"
#include "string_model.h"
#include "yulm_memory.h"
#include "yulm_string.h"

namespace {

using Input = testsupport::FuzzInput;

[[noreturn]] void fail(const char *routine, const char *what) {
    std::fprintf(stderr, "fuzz_string: %s: %s\n", routine, what);
    std::abort();
}

testsupport::GuardPage &page(int i) {
    static testsupport::GuardPage pages[3];
    return pages[i];
}

// A second string that often shares a prefix with the first, with case
// changes, so comparisons and searches get past their first byte.
std::string related(Input &in, const std::string &a) {
    const uint8_t k = in.byte();
    if (k < 64) return in.bytes(40);
    std::string b = a.substr(0, a.empty() ? 0 : in.byte() % (a.size() + 1));
    if (k & 1)
        for (char &c : b)
            if ((in.byte() & 3) == 0) c = char(c ^ 0x20);
    if (k & 2) b += in.bytes(4);
    return b;
}

int atoiModel(const std::string &s) {
    uint32_t sum = 0, weight = 1;
    for (size_t i = s.size(); i-- > 0;) {
        sum += uint32_t(stringmodel::signedByte(uint8_t(s[i])) - 0x30) * weight;
        weight *= 10;
    }
    return int(sum);
}

// The process-wide pool for strdup: malloc, failing when asked.
bool gRefuse = false;
unsigned int gAsked = 0;
void *poolAlloc(unsigned int size, unsigned int) {
    gAsked = size;
    return gRefuse ? nullptr : std::malloc(size);
}
void *poolRealloc(void *p, unsigned int size, unsigned int) { return std::realloc(p, size); }
void poolFree(void *p, unsigned int) { std::free(p); }

void compareStrings(Input &in) {
    const std::string a = in.bytes(40);
    const std::string b = related(in, a);
    const char *pa = page(0).placeString(a.c_str());
    const char *pb = page(1).placeString(b.c_str());
    if (YULM_strcmp(pa, pb) != stringmodel::strcmp(pa, pb)) fail("strcmp", "result");
    if (YULM_stricmp(pa, pb) != stringmodel::stricmp(pa, pb)) fail("stricmp", "result");
    const int count = int(in.byte()) - 8;  // some zero and negative counts
    if (YULM_strncmp(pa, pb, count) != stringmodel::strncmp(pa, pb, count)) fail("strncmp", "result");
    if (YULM_strnicmp(pa, pb, count) != stringmodel::strnicmp(pa, pb, count)) fail("strnicmp", "result");
    // Counted, over arrays of just the bytes the count allows (at least one:
    // position 0 is always compared), without terminators.
    const size_t c = size_t(count < 1 ? 1 : count);
    std::string ra = a + std::string(1, '\0'), rb = b + std::string(1, '\0');
    ra.resize(c, 'x');
    rb.resize(c, 'x');
    const char *qa = page(0).placeBytes(ra.data(), c);
    const char *qb = page(1).placeBytes(rb.data(), c);
    if (YULM_strncmp(qa, qb, count) != stringmodel::strncmp(qa, qb, count)) fail("strncmp", "unterminated result");
    if (YULM_strnicmp(qa, qb, count) != stringmodel::strnicmp(qa, qb, count)) fail("strnicmp", "unterminated result");
}

void searchStrings(Input &in) {
    const std::string h = in.bytes(60);
    const std::string needle = related(in, h.substr(h.empty() ? 0 : in.byte() % (h.size() + 1)));
    const char *ph = page(0).placeString(h.c_str());
    const char *pn = page(1).placeString(needle.c_str());
    const long at = stringmodel::strstr(ph, pn);
    if (YULM_strstr(ph, pn) != (at < 0 ? nullptr : ph + at)) fail("strstr", "result");
    int c;
    switch (in.byte() & 3) {
    case 0: c = stringmodel::signedByte(in.byte()); break;  // as a widened byte
    case 1: c = in.byte(); break;                           // as an unsigned byte value
    case 2: c = 0; break;
    default: c = int(in.u32()); break;
    }
    const long ci = stringmodel::strchr(ph, c);
    if (YULM_strchr(ph, c) != (ci < 0 ? nullptr : ph + ci)) fail("strchr", "result");
    if (YULM_strlen(ph) != int(h.size())) fail("strlen", "result");
    const char *w = YULM_eatwhite(ph);
    size_t skip = 0;
    while (skip < h.size() && (h[skip] == ' ' || h[skip] == '\t' || h[skip] == '\n')) ++skip;
    if (w != ph + skip) fail("eatwhite", "result");
    if (YULM_atoi(ph) != atoiModel(h)) fail("atoi", "result");
}

void bytesRanges(Input &in) {
    const std::string a = in.bytes(48, true);
    std::string b = a;
    if (!b.empty() && (in.byte() & 1)) b[in.byte() % b.size()] = char(in.byte());
    if (b.size() > a.size()) b.resize(a.size());
    const int count = int(a.size());
    const void *ra = page(0).placeBytes(a.data(), a.size());
    const void *rb = page(1).placeBytes(b.data(), b.size());
    if (YULM_memcmp(ra, rb, count) != stringmodel::memcmp(ra, rb, count)) fail("memcmp", "result");
    // Counts of zero or less read nothing.
    const int none = -int(in.byte() & 3);
    if (YULM_memcmp(page(0).end(), page(1).end(), none) != 0) fail("memcmp", "count <= 0");
    if (YULM_memmove(page(0).end(), page(1).end(), 0) != page(0).end()) fail("memmove", "count 0");

    // memmove within one buffer, overlapping either way, ending at the page end.
    const size_t span = a.size() + 16;
    std::string buf = a + std::string(16, '#');
    char *base = page(2).placeBytes(buf.data(), span);
    const size_t from = in.byte() % span, to = in.byte() % span;
    const size_t limit = span - (from > to ? from : to);
    const unsigned int n = unsigned(limit ? in.byte() % (limit + 1) : 0);
    std::memmove(&buf[to], &buf[from], n);
    if (YULM_memmove(base + to, base + from, n) != base + to) fail("memmove", "return");
    if (std::memcmp(base, buf.data(), span) != 0) fail("memmove", "bytes");
}

void copyStrings(Input &in) {
    const std::string src = in.bytes(40);
    const std::string dst = in.bytes(20);
    const uint8_t op = in.byte() & 3;
    const unsigned int count = in.byte() % 48;
    std::string want;  // the whole destination afterwards
    std::string room;  // the destination before the call
    switch (op) {
    case 0:  // strcpy
        room = std::string(src.size() + 1, '~');
        want = src + std::string(1, '\0');
        break;
    case 1: {  // strncpy: never pads, unterminated when count runs out first
        const size_t written = count < src.size() + 1 ? count : src.size() + 1;
        room = std::string(written, '~');
        want = (src + std::string(1, '\0')).substr(0, written);
        break;
    }
    case 2:  // strcat
        room = dst + std::string(1, '\0') + std::string(src.size(), '~');
        want = dst + src + std::string(1, '\0');
        break;
    default: {  // strncat: at most count source bytes, then a terminator
        const size_t take = count < src.size() ? count : src.size();
        room = dst + std::string(1, '\0') + std::string(take, '~');
        want = count == 0 ? room : dst + src.substr(0, take) + std::string(1, '\0');
        break;
    }
    }
    char *d = page(2).placeBytes(room.data(), room.size());
    const char *s;
    char *got;
    switch (op) {
    case 0:
        s = page(0).placeString(src.c_str());
        got = YULM_strcpy(d, s);
        break;
    case 1:
        // The source too holds only what the count lets the routine read.
        s = count <= src.size() ? page(0).placeBytes(src.data(), count) : page(0).placeString(src.c_str());
        got = YULM_strncpy(d, s, count);
        break;
    case 2:
        s = page(0).placeString(src.c_str());
        got = YULM_strcat(d, s);
        break;
    default:
        s = count <= src.size() ? page(0).placeBytes(src.data(), count) : page(0).placeString(src.c_str());
        got = YULM_strncat(d, s, count);
        if (count == 0 && YULM_strncat(page(2).end(), page(0).end(), 0) != page(2).end())
            fail("strncat", "count 0 touched its arguments");
        break;
    }
    static const char *names[] = {"strcpy", "strncpy", "strcat", "strncat"};
    if (got != d) fail(names[op], "return");
    if (std::memcmp(d, want.data(), want.size()) != 0) fail(names[op], "destination bytes");
    // No byte before the destination changed either.
    for (const char *p = d - 1; p >= page(2).end() - 4096 && p >= d - 64; --p)
        if (*p != 0x5A) fail(names[op], "wrote before the destination");
}

void caseMapping(Input &in) {
    const int c = (in.byte() & 1) ? int(in.u32()) : int(in.byte());
    if (YULM_tolower(c) != stringmodel::toLower(c)) fail("tolower", "result");
    std::string s = in.bytes(40);
    char *p = page(2).placeString(s.c_str());
    for (char &ch : s)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 0x20);
    if (YULM_strupr(p) != p || std::memcmp(p, s.c_str(), s.size() + 1) != 0) fail("strupr", "bytes");
}

void duplicate(Input &in) {
    YULM::Global global{};
    YULM::MemPool pool;
    pool.mAlloc = poolAlloc;
    pool.mRealloc = poolRealloc;
    pool.mFree = poolFree;
    global.mMemPool = &pool;
    YULM::Global *saved = YULM::gGlobal;
    YULM::gGlobal = &global;
    const std::string s = in.bytes(40);
    const char *p = page(0).placeString(s.c_str());
    gRefuse = (in.byte() & 3) == 0;
    char *copy = YULM_strdup(p);
    if (gAsked != s.size() + 1 + YULM::MEMPOOL_HEADER_SIZE) fail("strdup", "size asked of the pool");
    if (gRefuse) {
        if (copy) fail("strdup", "refused block gave a result");
    } else {
        if (!copy || std::memcmp(copy, s.c_str(), s.size() + 1) != 0) fail("strdup", "copy");
        if (pool.getSize(copy, "", 0) != int(s.size()) + 1) fail("strdup", "block size");
        pool.free(copy, "fuzz", 0, 0);
    }
    if (pool.mCurrentAllocated[0] != 0) fail("strdup", "pool tally");
    pool.close();
    gRefuse = false;
    YULM::gGlobal = saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    if (YULM_atoi(nullptr) != 0) fail("atoi", "null");
    for (int steps = 0; !in.empty() && steps < 256; ++steps) {
        switch (in.byte() % 6) {
        case 0: compareStrings(in); break;
        case 1: searchStrings(in); break;
        case 2: bytesRanges(in); break;
        case 3: copyStrings(in); break;
        case 4: caseMapping(in); break;
        default: duplicate(in); break;
        }
    }
    return 0;
}
