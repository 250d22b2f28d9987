// The heap kit, white-box: random traces with contents checked and the
// invariant checker after every step, odd buffers, exhaustion and recovery,
// realloc's three ways, the independent calls, huge requests, the fast lists
// (exact size, last in first out, bounded, flushed before a request fails,
// counted free), the parameter block, and a checker that notices each field
// being corrupted. Hand-written cases call the heap through CheckedHeap, which
// runs the checker before and after every call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>  // windows.h, which a guard page takes there, would bring a WORD of its own

#include "guard_page.h"
#endif

#include "../bench/heap_frag_trace.h"
#include "heap_trace.h"
#include "support.h"
#include "yulm_heap.h"
#include "yulm_heap_check.h"
#include "yulm_heap_internal.h"
#include "yulm_types.h"

using namespace YULM;
using namespace YULM::heapdetail;
using heaptrace::Driver;
using heaptrace::Writer;

namespace {

// A buffer with a chosen misalignment, kept alive by the test.
struct Buffer {
    std::vector<unsigned char> bytes;
    unsigned char *base;
    size_t size;
    Buffer(size_t n, size_t offset = 0) : bytes(n + 64), size(n) {
        uintptr_t a = (reinterpret_cast<uintptr_t>(bytes.data()) + 31) & ~uintptr_t(31);
        base = reinterpret_cast<unsigned char *>(a) + offset;
    }
};

Heap *H(mspace m) { return static_cast<Heap *>(m); }

// Loops scaled down under sanitizers and valgrind.
size_t scaled(size_t n) { return testsupport::sanitized() ? (n + 4) / 5 : n; }
size_t usable(void *p) { return blockSize(blockOf(p)) - WORD; }
size_t requestToSizeForTest(size_t n) { return std::max(MIN_BLOCK, (n + WORD + ALIGN - 1) & ~(ALIGN - 1)); }

// The heap with the checker run before and after every call, so that a fault
// is reported at the call that made it, with the arena's picture.
class CheckedHeap {
public:
    explicit CheckedHeap(mspace m) : mM(m) { check("create"); }
    CheckedHeap &operator=(mspace m) {
        mM = m;
        check("create");
        return *this;
    }
    operator mspace() const { return mM; }

    void *malloc(size_t n) { return call("malloc", [&] { return mspace_malloc(mM, n); }); }
    void *calloc(size_t n, size_t each) { return call("calloc", [&] { return mspace_calloc(mM, n, each); }); }
    void *realloc(void *p, size_t n) { return call("realloc", [&] { return mspace_realloc(mM, p, n); }); }
    void *memalign(size_t a, size_t n) { return call("memalign", [&] { return mspace_memalign(mM, a, n); }); }
    void free(void *p) {
        call("free", [&] {
            mspace_free(mM, p);
            return 0;
        });
    }
    void **independent_calloc(size_t n, size_t each, void *chunks[]) {
        return call("independent_calloc", [&] { return mspace_independent_calloc(mM, n, each, chunks); });
    }
    void **independent_comalloc(size_t n, size_t sizes[], void *chunks[]) {
        return call("independent_comalloc", [&] { return mspace_independent_comalloc(mM, n, sizes, chunks); });
    }

private:
    template <class F>
    auto call(const char *what, F f) -> decltype(f()) {
        check(what, " (before)");
        auto r = f();
        check(what, " (after)");
        return r;
    }
    void check(const char *what, const char *when = "") const {
        if (!mM) return;
        const char *why = nullptr;
        if (!mspace_check(mM, &why))
            ADD_FAILURE() << what << when << ": " << (why ? why : "?") << "\narena: " << heaptrace::picture(mM);
    }
    mspace mM;
};

// The arena as a picture, block by block in address order: U (in use), C
// (cached on a fast list) or F (free), then the request the block was sized
// for (U100: a block of requestToSize(100) bytes) or * for any size; "..."
// at the end stands for any further blocks. E.g. "U64 C64 U64 F*".
::testing::AssertionResult arenaIs(mspace m, const char *layout) {
    Heap *h = static_cast<Heap *>(m);
    std::vector<std::string> want;
    for (const char *c = layout; *c;) {
        while (*c == ' ') ++c;
        const char *e = c;
        while (*e && *e != ' ') ++e;
        if (e > c) want.emplace_back(c, e);
        c = e;
    }
    size_t i = 0;
    bool ok = true;
    for (char *c = h->first; c < h->sentinel && ok; ++i) {
        Block *b = reinterpret_cast<Block *>(c);
        size_t size = blockSize(b);
        if (size == 0) break;
        c += size;
        if (i < want.size() && want[i] == "...") return ::testing::AssertionSuccess();
        if (i >= want.size()) {
            ok = false;
            break;
        }
        char state = (b->head & FREE_BIT) ? 'F' : (b->head & CACHED_BIT) ? 'C' : 'U';
        const std::string &w = want[i];
        if (w[0] != state) ok = false;
        else if (w.substr(1) != "*") {
            size_t req = std::strtoul(w.c_str() + 1, nullptr, 10);
            ok = size == requestToSizeForTest(req);
        }
    }
    if (ok && (i == want.size() || (i < want.size() && want[i] == "...")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "block " << i << " of \"" << layout << "\" differs\narena: "
                                         << heaptrace::picture(m);
}

#define EXPECT_HEAP_OK(m)                                            \
    do {                                                             \
        const char *why_ = nullptr;                                  \
        bool ok_ = mspace_check((m), &why_);                         \
        EXPECT_TRUE(ok_) << (why_ ? why_ : "") << "\narena: " << heaptrace::picture(m); \
    } while (0)

// Sizes 0..64 KiB: log-uniform, with a few exact powers of two and edge sizes.
size_t traceSize(testsupport::Rng &r) {
    switch (r.below(8)) {
    case 0: return r.below(64);
    case 1: return size_t(1) << r.below(17);
    default: {
        unsigned bits = r.below(16) + 1;
        return r.below(1u << bits);
    }
    }
}

// A random mixed trace as bytes for the driver.
std::vector<uint8_t> randomTrace(uint32_t seed, size_t steps, unsigned slots) {
    testsupport::Rng r(seed);
    Writer w;
    for (size_t i = 0; i < steps; ++i) {
        unsigned slot = r.below(slots);
        unsigned size = static_cast<unsigned>(std::min<size_t>(traceSize(r), 65535));
        unsigned k = r.below(100);
        if (k < 30) w.op(heaptrace::OP_MALLOC, slot, size);
        else if (k < 36) w.op(heaptrace::OP_CALLOC, slot, size, r.below(8));
        else if (k < 50) w.op(heaptrace::OP_REALLOC, slot, size);
        else if (k < 55) w.op(heaptrace::OP_MEMALIGN, slot, size, r.below(8));
        else if (k < 90) w.op(heaptrace::OP_FREE, slot);
        else if (k < 93) w.op(heaptrace::OP_ICALLOC, slot, size & 0x3FFF, r.below(8));
        else if (k < 96) w.op(heaptrace::OP_ICOMALLOC, slot, size & 0x3FFF, r.below(8));
        else if (k < 97) w.op(heaptrace::OP_MALLOC, slot, size, heaptrace::FLAG_HUGE);
        else if (k < 98) w.op(heaptrace::OP_REALLOC, slot, size, heaptrace::FLAG_HUGE);
        else w.op(heaptrace::OP_VERIFY_ALL, 0);
    }
    w.op(heaptrace::OP_FREE_ALL, 0);
    return w.bytes;
}

}  // namespace

TEST(Heap, CreateRefusesWhatCannotHoldAHeap) {
    Buffer buf(1 << 16);
    EXPECT_EQ(create_mspace_with_base(nullptr, 1 << 16, 0), nullptr);
    EXPECT_EQ(create_mspace_with_base(buf.base, 0, 0), nullptr);
    EXPECT_EQ(create_mspace_with_base(buf.base, 16, 0), nullptr);
    EXPECT_EQ(create_mspace_with_base(buf.base, sizeof(Heap), 0), nullptr);
    // A range that wraps the address space.
    EXPECT_EQ(create_mspace_with_base(buf.base, SIZE_MAX, 0), nullptr);

    // The smallest capacity that works, at every misalignment; one byte less fails.
    for (size_t offset = 0; offset < 16; ++offset) {
        size_t lo = 0;
        for (size_t cap = 16; cap < 4096; ++cap) {
            if (create_mspace_with_base(buf.base + offset, cap, 0)) {
                lo = cap;
                break;
            }
        }
        ASSERT_NE(lo, 0u) << "offset " << offset;
        unsigned fl, sl;
        mapping(lo, fl, sl);
        EXPECT_LE(lo, controlBytes(fl + 1) + MIN_BLOCK + 3 * ALIGN) << "offset " << offset;
        EXPECT_LE(lo, 128 * WORD) << "offset " << offset;
        CheckedHeap m(create_mspace_with_base(buf.base + offset, lo, 0));
        ASSERT_NE(m, nullptr);
        EXPECT_HEAP_OK(m);
        void *p = m.malloc(1);
        ASSERT_NE(p, nullptr) << "offset " << offset;
        EXPECT_HEAP_OK(m);
        m.free(p);
        EXPECT_HEAP_OK(m);
    }
}

TEST(Heap, LiesWhollyInsideItsRange) {
    for (size_t offset : {0, 1, 3, 4, 7, 8, 12, 15}) {
        for (size_t cap : {size_t(1000), size_t(4097), size_t(10001), size_t(65537), size_t(1) << 20, (size_t(1) << 20) + 3}) {
            Buffer buf(cap, offset);
            std::memset(buf.bytes.data(), 0xA5, buf.bytes.size());
            CheckedHeap m(create_mspace_with_base(buf.base, cap, 0));
            ASSERT_NE(m, nullptr) << cap << " at +" << offset;
            EXPECT_GE(static_cast<unsigned char *>(mspace(m)), buf.base);
            EXPECT_LE(static_cast<unsigned char *>(mspace(m)) + mspace_footprint(m), buf.base + cap);
            EXPECT_EQ(mspace_footprint(m), mspace_max_footprint(m));
            EXPECT_GT(mspace_footprint(m), cap - 2 * ALIGN);
            EXPECT_HEAP_OK(m);
            // The largest possible request is met on a fresh heap, one byte more is not.
            size_t most = H(m)->maxRequest;
            void *p = m.malloc(most);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(m.malloc(1), nullptr);
            EXPECT_HEAP_OK(m);
            std::memset(p, 0x5A, most);
            m.free(p);
            EXPECT_EQ(m.malloc(most + 1), nullptr);
            EXPECT_HEAP_OK(m);
            // Nothing outside the range was touched.
            for (unsigned char *c = buf.bytes.data(); c < buf.base; ++c) ASSERT_EQ(*c, 0xA5);
            for (unsigned char *c = buf.base + cap; c < buf.bytes.data() + buf.bytes.size(); ++c) ASSERT_EQ(*c, 0xA5);
        }
    }
}

TEST(Heap, BlocksAreAlignedWithOneWordOfBookkeeping) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    ASSERT_NE(m, nullptr);
    std::vector<void *> ps;
    for (size_t n = 0; n < 600; ++n) {
        void *p = m.malloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % ALIGN, 0u);
        size_t block = blockSize(blockOf(p));
        size_t expect = std::max(MIN_BLOCK, (n + WORD + ALIGN - 1) & ~(ALIGN - 1));
        EXPECT_EQ(block, expect) << "request " << n;
        EXPECT_LE(block - n, WORD + ALIGN - 1 + (n < MIN_BLOCK ? MIN_BLOCK : 0));
        ps.push_back(p);
    }
    if (WORD == 4) {
        EXPECT_EQ(MIN_BLOCK, 16u);
        EXPECT_EQ(blockSize(blockOf(ps[12])), 16u);  // 12 bytes + 4 of header
        EXPECT_EQ(blockSize(blockOf(ps[13])), 24u);
    }
    EXPECT_HEAP_OK(m);
    for (void *p : ps) m.free(p);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, GoodFitPrefersTheSmallestClassThatFits) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    // Holes of 1000 and 5000 bytes, each between pinned blocks.
    void *pin0 = m.malloc(64);
    void *h1 = m.malloc(5000);
    void *pin1 = m.malloc(64);
    void *h2 = m.malloc(1000);
    void *pin2 = m.malloc(64);
    m.free(h1);
    m.free(h2);
    EXPECT_HEAP_OK(m);
    void *p = m.malloc(900);
    EXPECT_EQ(p, h2);
    void *q = m.malloc(3000);
    EXPECT_EQ(q, h1);
    EXPECT_HEAP_OK(m);
    for (void *x : {pin0, pin1, pin2, p, q}) m.free(x);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
}

// Ten holes of one class, the one that fits the request deepest in its list
// and nothing free above the class: the constant-time search looks at the
// first few entries only, and the request must not fail for that.
TEST(Heap, AFittingBlockDeepInItsOwnClassIsFound) {
    Buffer buf(64 << 10);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    const size_t fits = 4096 + 7 * ALIGN, small = 4096;  // block sizes, one class (4096 + 128 is the next)
    unsigned fl1, sl1, fl2, sl2;
    mapping(fits, fl1, sl1);
    mapping(small, fl2, sl2);
    ASSERT_TRUE(fl1 == fl2 && sl1 == sl2);
    std::vector<void *> holes, pins;
    for (int i = 0; i < 10; ++i) {
        holes.push_back(m.malloc((i == 0 ? fits : small) - WORD));
        pins.push_back(m.malloc(64));
    }
    // The rest of the buffer taken, so no larger class holds a free block.
    for (size_t n = buf.size; n >= MIN_BLOCK; n /= 2)
        while (void *p = mspace_malloc(m, n - WORD)) pins.push_back(p);
    for (void *p : holes) m.free(p);  // the fitting one first: last in its list
    EXPECT_HEAP_OK(m);
    void *p = m.malloc(fits - WORD);
    EXPECT_EQ(p, holes[0]) << heaptrace::picture(m);
    // Still null when nothing fits, with the heap unchanged.
    EXPECT_EQ(m.malloc(fits + ALIGN - WORD), nullptr);
    EXPECT_EQ(m.memalign(64, fits - WORD), nullptr);
    for (void *q : holes) m.free(q);
    for (void *q : pins) m.free(q);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
}

TEST(Heap, RandomTracesKeepContentsAndInvariants) {
    uint32_t base = testsupport::seed(0x4EA9u);
    for (uint32_t k = 0; k < scaled(6); ++k) {
        Buffer buf(8 << 20, k % 16);
        mspace m = create_mspace_with_base(buf.base, buf.size, 0);
        ASSERT_NE(m, nullptr);
        Driver d(m);
        std::vector<uint8_t> t = randomTrace(base + k, scaled(20000), 200);
        ASSERT_TRUE(d.run(t.data(), t.size())) << "seed " << base + k << ": " << d.error();
        EXPECT_GT(d.stats().allocations, scaled(5000));
        EXPECT_GT(d.stats().inPlace, scaled(100));
        EXPECT_GT(d.stats().moved, scaled(100));
    }
}

TEST(Heap, RandomTracesInTightOddBuffers) {
    // Small buffers fail often: every failure must leave the heap sound.
    uint32_t base = testsupport::seed(0x51DEu);
    size_t caps[] = {3001, 20011, 65537, 300007};
    for (uint32_t k = 0; k < scaled(8); ++k) {
        size_t cap = caps[k % 4];
        Buffer buf(cap, (k * 5) % 16);
        mspace m = create_mspace_with_base(buf.base, cap, 0);
        ASSERT_NE(m, nullptr);
        Driver d(m);
        std::vector<uint8_t> t = randomTrace(base + k, 8000, 64);
        ASSERT_TRUE(d.run(t.data(), t.size())) << "seed " << base + k << " cap " << cap << ": " << d.error();
        EXPECT_GT(d.stats().nulls, 0u);
    }
}

TEST(Heap, FuzzDriverOnRandomBytes) {
    uint32_t base = testsupport::seed(0xF0220u);
    testsupport::Rng r(base);
    for (size_t k = 0; k < scaled(60); ++k) {
        std::vector<uint8_t> bytes(3 + 4 * (1 + r.below(3000)));
        for (uint8_t &b : bytes) b = static_cast<uint8_t>(r.next());
        bytes[1] &= 0x3F;  // buffers up to about 1 MiB keep it quick
        heaptrace::Result res = heaptrace::runBytes(bytes.data(), bytes.size());
        ASSERT_TRUE(res.ok) << "stream " << k << ": " << res.error;
    }
}

TEST(Heap, ExhaustionAndRecovery) {
    uint32_t seed = testsupport::seed(0xE4A5u);
    testsupport::Rng r(seed);
    Buffer buf(2 << 20, 4);
    mspace m = create_mspace_with_base(buf.base, buf.size, 0);
    ASSERT_NE(m, nullptr);
    size_t whole = mspace_mallinfo(m).fordblks;
    for (int round = 0; round < 4; ++round) {
        std::vector<void *> ps;
        size_t live = 0;
        for (;;) {
            size_t n = round == 0 ? 48 : traceSize(r);
            void *p = mspace_malloc(m, n);
            if (!p) break;
            live += n;
            ps.push_back(p);
        }
        EXPECT_HEAP_OK(m);
        // Fill whatever smaller requests still fit, down to one byte.
        for (size_t n = 4096; n; n /= 2)
            while (void *p = mspace_malloc(m, n)) ps.push_back(p);
        EXPECT_HEAP_OK(m);
        EXPECT_LT(mspace_mallinfo(m).fordblks, 2 * MIN_BLOCK * (mspace_mallinfo(m).ordblks + 1));
        // Free in three different orders.
        if (round == 1) std::reverse(ps.begin(), ps.end());
        if (round >= 2)
            for (size_t i = ps.size(); i > 1; --i) std::swap(ps[i - 1], ps[r.below(static_cast<uint32_t>(i))]);
        for (size_t i = 0; i < ps.size(); ++i) {
            mspace_free(m, ps[i]);
            if (i % 97 == 0) EXPECT_HEAP_OK(m);
        }
        EXPECT_HEAP_OK(m);
        mallinfo mi = mspace_mallinfo(m);
        EXPECT_EQ(mi.ordblks, 1u);
        EXPECT_EQ(mi.fordblks, whole);
        // The whole region is one block again.
        void *all = mspace_malloc(m, H(m)->maxRequest);
        ASSERT_NE(all, nullptr);
        mspace_free(m, all);
    }
}

TEST(Heap, ReallocGrowsInPlaceShrinksAndMoves) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    unsigned char *a = static_cast<unsigned char *>(m.malloc(100));
    for (int i = 0; i < 100; ++i) a[i] = static_cast<unsigned char>(i);
    // Grows into the free space after it.
    EXPECT_EQ(m.realloc(a, 1000), a);
    EXPECT_HEAP_OK(m);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], i);
    // Shrinks in place, giving the tail back.
    size_t freeBefore = mspace_mallinfo(m).fordblks;
    size_t bigBlock = blockSize(blockOf(a));
    EXPECT_EQ(m.realloc(a, 200), a);
    EXPECT_EQ(mspace_mallinfo(m).fordblks, freeBefore + bigBlock - blockSize(blockOf(a)));
    EXPECT_EQ(blockSize(blockOf(a)), (200 + WORD + ALIGN - 1) / ALIGN * ALIGN);
    EXPECT_HEAP_OK(m);
    // Shrinking to zero keeps a minimal block.
    EXPECT_EQ(m.realloc(a, 0), a);
    EXPECT_EQ(blockSize(blockOf(a)), MIN_BLOCK);
    EXPECT_EQ(m.realloc(a, 100), a);
    for (int i = 0; i < 100; ++i) a[i] = static_cast<unsigned char>(i);
    // Pinned behind: it must move, contents kept.
    void *pin = m.malloc(16);
    ASSERT_EQ(static_cast<unsigned char *>(pin), a + usable(a) + WORD);
    unsigned char *b = static_cast<unsigned char *>(m.realloc(a, 5000));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], i);
    EXPECT_HEAP_OK(m);
    // A resize that cannot be met gives null and leaves the block as it was.
    EXPECT_EQ(m.realloc(b, buf.size), nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], i);
    EXPECT_HEAP_OK(m);
    // realloc(null) is malloc.
    void *c = m.realloc(nullptr, 10);
    EXPECT_NE(c, nullptr);
    for (void *x : {pin, static_cast<void *>(b), c}) m.free(x);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, ReallocSlidesIntoAFreePredecessorWhenNothingElseFits) {
    Buffer buf(64 << 10);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    void *x = m.malloc(4000);
    unsigned char *a = static_cast<unsigned char *>(m.malloc(3000));
    for (int i = 0; i < 3000; ++i) a[i] = static_cast<unsigned char>(i * 13);
    void *pin = m.malloc(16);
    // Take everything else.
    std::vector<void *> rest;
    for (size_t n = 32768; n; n /= 2)
        while (void *p = m.malloc(n)) rest.push_back(p);
    m.free(x);
    EXPECT_HEAP_OK(m);
    unsigned char *b = static_cast<unsigned char *>(m.realloc(a, 6500));
    ASSERT_EQ(b, x);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(b[i], static_cast<unsigned char>(i * 13)) << i;
    EXPECT_HEAP_OK(m);
    // Now nothing fits: null, and the block stays.
    EXPECT_EQ(m.realloc(b, 9000), nullptr);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(b[i], static_cast<unsigned char>(i * 13)) << i;
    m.free(b);
    m.free(pin);
    for (void *p : rest) m.free(p);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, HugeRequestsGiveNullNeverASmallBlock) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    void *keep = m.malloc(64);
    std::memset(keep, 7, 64);
    size_t huge[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - WORD, SIZE_MAX - ALIGN, SIZE_MAX - MIN_BLOCK, SIZE_MAX / 2 + 1,
                     SIZE_MAX - 4096, buf.size, H(m)->maxRequest + 1};
    for (size_t n : huge) {
        EXPECT_EQ(m.malloc(n), nullptr) << n;
        EXPECT_EQ(m.realloc(keep, n), nullptr) << n;
        EXPECT_EQ(m.memalign(64, n), nullptr) << n;
        EXPECT_EQ(m.memalign(SIZE_MAX / 2 + 1, 16), nullptr) << n;
        EXPECT_EQ(m.calloc(1, n), nullptr) << n;
        EXPECT_EQ(m.calloc(n, 1), nullptr) << n;
        size_t sizes[2] = {16, n};
        EXPECT_EQ(m.independent_comalloc(2, sizes, nullptr), nullptr) << n;
        EXPECT_EQ(m.independent_calloc(2, n, nullptr), nullptr) << n;
        EXPECT_EQ(m.independent_calloc(n, 1, nullptr), nullptr) << n;
    }
    // calloc whose product overflows.
    EXPECT_EQ(m.calloc(SIZE_MAX / 2 + 1, 2), nullptr);
    EXPECT_EQ(m.calloc(size_t(1) << (4 * sizeof(size_t)), size_t(1) << (4 * sizeof(size_t))), nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char *>(keep)[i], 7);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, MemalignGivesEachAlignment) {
    Buffer buf(4 << 20, 4);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    std::vector<void *> ps;
    for (size_t align : {1, 2, 4, 8, 16, 24, 32, 48, 64, 100, 128, 256, 1024, 4096, 65536}) {
        size_t p2 = 1;
        while (p2 < align) p2 <<= 1;
        for (size_t n : {0, 1, 7, 100, 3000}) {
            void *p = m.memalign(align, n);
            ASSERT_NE(p, nullptr) << align << " " << n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::max<size_t>(p2, 8), 0u) << align << " " << n;
            EXPECT_GE(usable(p), n);
            std::memset(p, 1, n);
            ps.push_back(p);
            EXPECT_HEAP_OK(m);
            void *spacer = m.malloc(8);  // so the next one starts misaligned
            ps.push_back(spacer);
        }
    }
    for (void *p : ps) m.free(p);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, IndependentCallocAndComalloc) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    std::memset(buf.base, 0xEE, buf.size);  // calloc must clear, whatever was there
    m = create_mspace_with_base(buf.base, buf.size, 0);
    void *dirty = m.malloc(20000);
    std::memset(dirty, 0xCC, 20000);
    m.free(dirty);

    // Pointer array from the heap, freed on its own; elements freed in any order.
    void **e = m.independent_calloc(5, 37, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_HEAP_OK(m);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(e[i], nullptr);
        EXPECT_GE(usable(e[i]), 37u);
        for (int j = 0; j < 37; ++j) ASSERT_EQ(static_cast<unsigned char *>(e[i])[j], 0);
        std::memset(e[i], i + 1, 37);
    }
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 37; ++j) ASSERT_EQ(static_cast<unsigned char *>(e[i])[j], i + 1);
    void *elems[5];
    std::memcpy(elems, e, sizeof elems);
    m.free(e);
    EXPECT_HEAP_OK(m);
    for (int i : {3, 0, 4, 1, 2}) {
        m.free(elems[i]);
        EXPECT_HEAP_OK(m);
    }
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);

    // Caller's array and different sizes.
    size_t sizes[4] = {1, 100, 0, 5000};
    void *mine[4] = {};
    EXPECT_EQ(m.independent_comalloc(4, sizes, mine), mine);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(mine[i], nullptr);
        EXPECT_GE(usable(mine[i]), sizes[i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mine[i]) % ALIGN, 0u);
        std::memset(mine[i], 0x40 + i, sizes[i]);
    }
    for (int i = 1; i < 4; ++i) EXPECT_GE(static_cast<char *>(mine[i]), static_cast<char *>(mine[i - 1]) + sizes[i - 1]);
    EXPECT_HEAP_OK(m);
    m.free(mine[1]);
    EXPECT_HEAP_OK(m);
    void *grown = m.realloc(mine[3], 9000);
    ASSERT_NE(grown, nullptr);
    for (size_t j = 0; j < 5000; ++j) ASSERT_EQ(static_cast<unsigned char *>(grown)[j], 0x43);
    m.free(grown);
    m.free(mine[0]);
    m.free(mine[2]);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);

    // No elements: the given array back, or a block standing for an empty array.
    EXPECT_EQ(m.independent_calloc(0, 8, mine), mine);
    EXPECT_EQ(m.independent_comalloc(0, sizes, mine), mine);
    void **empty = m.independent_calloc(0, 8, nullptr);
    ASSERT_NE(empty, nullptr);
    m.free(empty);
    empty = m.independent_comalloc(0, sizes, nullptr);
    ASSERT_NE(empty, nullptr);
    m.free(empty);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

// With 32-bit sizes, a heap just over 1 GiB holds 2^28 + 1 pointers, but not
// as many elements: the counts' bounds must refuse what 32-bit arithmetic
// would wrap to a few bytes, and take what fits. The sizes of a comalloc
// refused for its pointers alone lie before a guard page: they are not read.
TEST(Heap, IndependentCountsNearTheSizeLimit) {
#if defined(_WIN32)
    GTEST_SKIP() << "the Linux builds reserve the address space and the guard page";
#else
    if (sizeof(size_t) != 4) GTEST_SKIP() << "only 32-bit sizes wrap within a buffer";
    const size_t cap = (size_t(1) << 30) + (size_t(1) << 20);
    void *base = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) GTEST_SKIP() << "no 1 GiB of address space to be had";
    {
        CheckedHeap m(create_mspace_with_base(base, cap, 0));
        ASSERT_NE(m, nullptr);
        ASSERT_GT(H(m)->maxRequest / sizeof(void *), size_t(1) << 28);
        testsupport::GuardPage guard;
        size_t one = 1;
        size_t *sizes = reinterpret_cast<size_t *>(guard.placeBytes(&one, sizeof one));
        EXPECT_EQ(m.independent_calloc((size_t(1) << 28) + 1, 1, nullptr), nullptr);  // elements: 16 B in 32 bits
        EXPECT_EQ(m.independent_calloc((size_t(1) << 30) + 1, 1, nullptr), nullptr);  // pointers: 4 B in 32 bits
        EXPECT_EQ(m.independent_comalloc((size_t(1) << 30) + 1, sizes, nullptr), nullptr);
        EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
        // A count that fits: a quarter of the heap's worth of minimal blocks.
        const size_t n = testsupport::sanitized() ? size_t(1) << 16 : size_t(1) << 22;
        void **e = m.independent_calloc(n, 1, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(blockOf(e), blockAt(blockOf(e[n - 1]), MIN_BLOCK)) << "the pointer array follows the last element";
        for (size_t i = 0; i < n; ++i) mspace_free(m, e[i]);
        mspace_free(m, e);
        EXPECT_HEAP_OK(m);
        EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    }
    munmap(base, cap);
#endif
}

TEST(Heap, CallocClearsOverOldContents) {
    Buffer buf(256 << 10);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    void *p = m.malloc(10000);
    std::memset(p, 0xFF, 10000);
    m.free(p);
    unsigned char *q = static_cast<unsigned char *>(m.calloc(100, 99));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 9900; ++i) ASSERT_EQ(q[i], 0) << i;
    EXPECT_NE(m.calloc(0, 5), nullptr);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, FiguresReportTheBuffer) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    mallinfo mi = mspace_mallinfo(m);
    EXPECT_EQ(mi.arena, mspace_footprint(m));
    EXPECT_EQ(mi.usmblks, mspace_max_footprint(m));
    EXPECT_EQ(mi.ordblks, 1u);
    EXPECT_EQ(mi.uordblks + mi.fordblks, mi.arena);
    EXPECT_EQ(mi.hblks, 0u);
    EXPECT_EQ(mi.hblkhd, 0u);
    size_t free0 = mi.fordblks;
    void *a = m.malloc(1000);
    void *b = m.malloc(1000);
    m.malloc(1000);
    m.free(b);
    mi = mspace_mallinfo(m);
    EXPECT_EQ(mi.ordblks, 2u);
    EXPECT_EQ(mi.fordblks, free0 - 2 * blockSize(blockOf(a)));
    EXPECT_EQ(mi.uordblks + mi.fordblks, mi.arena);
    // Trimming gives nothing back and changes nothing.
    EXPECT_EQ(mspace_trim(m, 0), 0);
    EXPECT_EQ(mspace_mallinfo(m).fordblks, mi.fordblks);
    EXPECT_EQ(mspace_footprint(m), mi.arena);
    // Freeing null is nothing; freeing twice is ignored.
    m.free(nullptr);
    m.free(a);
    m.free(a);
    EXPECT_HEAP_OK(m);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 2u);
}

TEST(Heap, ParametersLiveInTheGlobalRecord) {
    Global *saved = gGlobal;
    gGlobal = nullptr;
    // Without a Global record: a private block with the defaults.
    EXPECT_EQ(mspace_mallopt(-1, 12345), 1);
    EXPECT_EQ(mspace_mallopt(-2, 8192), 1);
    EXPECT_EQ(mspace_mallopt(-2, 3000), 0);   // below the page size
    EXPECT_EQ(mspace_mallopt(-2, 12288), 0);  // not a power of two
    EXPECT_EQ(mspace_mallopt(-3, 1 << 20), 1);
    EXPECT_EQ(mspace_mallopt(1, 5), 0);
    EXPECT_EQ(mspace_mallopt(-4, 5), 0);

    // First use initialises a block whose page size is 0, magic included.
    Global g;
    std::memset(&g, 0, sizeof g);
    gGlobal = &g;
    Buffer buf(64 << 10);
    ASSERT_NE(create_mspace_with_base(buf.base, buf.size, 0), nullptr);
    EXPECT_EQ(g.mHeapParams.magic, HEAP_PARAMS_MAGIC);
    EXPECT_EQ(g.mHeapParams.pageSize, HEAP_PARAMS_PAGE_SIZE);
    EXPECT_EQ(g.mHeapParams.granularity, HEAP_PARAMS_GRANULARITY);
    EXPECT_EQ(g.mHeapParams.mmapThreshold, HEAP_PARAMS_MMAP_THRESHOLD);
    EXPECT_EQ(g.mHeapParams.trimThreshold, HEAP_PARAMS_TRIM_THRESHOLD);
    EXPECT_EQ(g.mHeapParams.defaultFlags, HEAP_PARAMS_DEFAULT_FLAGS);
    EXPECT_EQ(mspace_mallopt(-1, 777), 1);
    EXPECT_EQ(g.mHeapParams.trimThreshold, 777u);
    EXPECT_EQ(mspace_mallopt(-1, -1), 1);
    EXPECT_EQ(g.mHeapParams.trimThreshold, 0xFFFFFFFFu);
    EXPECT_EQ(mspace_mallopt(-3, 4096), 1);
    EXPECT_EQ(g.mHeapParams.mmapThreshold, 4096u);
    EXPECT_EQ(mspace_mallopt(-2, 2048), 0);
    EXPECT_EQ(mspace_mallopt(-2, -1), 0);
    EXPECT_EQ(g.mHeapParams.granularity, HEAP_PARAMS_GRANULARITY);
    EXPECT_EQ(mspace_mallopt(-2, 4096), 1);
    EXPECT_EQ(g.mHeapParams.granularity, 4096u);
    EXPECT_EQ(mspace_mallopt(-2, 1 << 30), 1);
    EXPECT_EQ(g.mHeapParams.granularity, 1u << 30);

    // A block already set up (page size non-zero) is left as it is; the
    // granularity check uses its page size.
    Global g2;
    std::memset(&g2, 0, sizeof g2);
    g2.mHeapParams = {0x1234u, 16384u, 0x40000u, 99u, 98u, 7u};
    gGlobal = &g2;
    ASSERT_NE(create_mspace_with_base(buf.base, buf.size, 0), nullptr);
    mspace_mallinfo(create_mspace_with_base(buf.base, buf.size, 0));
    EXPECT_EQ(g2.mHeapParams.magic, 0x1234u);
    EXPECT_EQ(g2.mHeapParams.pageSize, 16384u);
    EXPECT_EQ(g2.mHeapParams.granularity, 0x40000u);
    EXPECT_EQ(g2.mHeapParams.mmapThreshold, 99u);
    EXPECT_EQ(g2.mHeapParams.trimThreshold, 98u);
    EXPECT_EQ(g2.mHeapParams.defaultFlags, 7u);
    EXPECT_EQ(mspace_mallopt(-2, 8192), 0);
    EXPECT_EQ(mspace_mallopt(-2, 32768), 1);
    EXPECT_EQ(g2.mHeapParams.granularity, 32768u);

    // Page size 0 with a magic already there: the magic stays.
    Global g3;
    std::memset(&g3, 0, sizeof g3);
    g3.mHeapParams.magic = 0xABCDu;
    gGlobal = &g3;
    EXPECT_EQ(mspace_mallopt(-3, 5), 1);
    EXPECT_EQ(g3.mHeapParams.magic, 0xABCDu);
    EXPECT_EQ(g3.mHeapParams.pageSize, HEAP_PARAMS_PAGE_SIZE);
    EXPECT_EQ(g3.mHeapParams.mmapThreshold, 5u);
    EXPECT_EQ(g3.mHeapParams.trimThreshold, HEAP_PARAMS_TRIM_THRESHOLD);

    gGlobal = saved;
}

// Each corruption must be noticed by the checker, for its own reason; undone,
// the heap is sound again. The buffer ends its free tail in the last list,
// whose marks the checker must clear too when it stops early.
TEST(Heap, CheckerNoticesEachCorruptedField) {
    Buffer buf((8 << 20) - 4096);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    Heap *h = H(m);
    std::vector<void *> ps;
    // Blocks above the fast lists' sizes, so that a freed one is a free block.
    for (int i = 0; i < 40; ++i) ps.push_back(m.malloc(FAST_MAX_REQUEST + 24 + i * 40));
    std::vector<bool> gone(ps.size());
    for (int i = 1; i < 40; i += 3) m.free(ps[i]), gone[i] = true;
    for (int i = 2; i < 40; i += 6) m.free(ps[i]), gone[i] = true;
    EXPECT_HEAP_OK(m);
    ASSERT_GE(h->freeBlocks, 5u);
    Block *tail = h->heads()[h->flCount * SL_COUNT - 1];
    ASSERT_NE(tail, nullptr) << "the free tail is not in the last list";
    ASSERT_EQ(reinterpret_cast<char *>(tail) + blockSize(tail), h->sentinel);

    // Four small blocks, the middle two waiting on their fast list.
    void *s0 = m.malloc(64), *s1 = m.malloc(64), *s2 = m.malloc(64), *s3 = m.malloc(64);
    m.free(s1);
    m.free(s2);
    Block *cached = blockOf(s2);
    FastList &fl = h->fast[fastIndex(blockSize(cached))];
    ASSERT_EQ(fl.head, cached);
    ASSERT_EQ(fl.count, 2u);

    Block *used = blockOf(ps[9]);
    Block *freed = blockOf(ps[10]);
    ASSERT_TRUE(freed->head & FREE_BIT);
    Block *afterFree = blockAt(freed, blockSize(freed));
    unsigned ffl, fsl;
    mapping(blockSize(freed), ffl, fsl);

    struct Case {
        const char *name;
        size_t *word;
        size_t value;
        const char *why;  // the checker's reason, word for word
    };
    std::vector<Case> cases = {
        {"used block size", &used->head, used->head + ALIGN, "tiling: block with a bad size"},
        {"used block size below minimum", &used->head, (used->head & FLAG_MASK) | ALIGN, "tiling: block with a bad size"},
        {"used block marked free", &used->head, used->head | FREE_BIT, "coalescing: two free neighbours"},
        {"previous-free bit set wrongly", &used->head, used->head ^ PREV_FREE_BIT, "tiling: previous-free bit wrong"},
        {"stray flag bit", &used->head, used->head | MARK_BIT, "fast list: cached block in no list"},
        {"free block marked used", &freed->head, freed->head & ~FREE_BIT, "list: entry not free"},
        {"free block size", &freed->head, freed->head - ALIGN, "list: block in the wrong class"},
        {"free block footer", footerOf(freed, blockSize(freed)), blockSize(freed) + ALIGN, "tiling: footer of a free block wrong"},
        {"successor's previous-free bit", &afterFree->head, afterFree->head & ~PREV_FREE_BIT, "tiling: previous-free bit wrong"},
        {"list back link", reinterpret_cast<size_t *>(&freed->prev), reinterpret_cast<size_t>(used), "list: back link broken"},
        {"list next link into a used block", reinterpret_cast<size_t *>(&freed->next), reinterpret_cast<size_t>(used), "list: entry not free"},
        {"list next link outside", reinterpret_cast<size_t *>(&freed->next), reinterpret_cast<size_t>(buf.base + buf.size + 64), "list: entry outside the region"},
        {"list next link to itself", reinterpret_cast<size_t *>(&freed->next), reinterpret_cast<size_t>(freed), "list: entry listed twice"},
        {"free byte total", &h->freeBytes, h->freeBytes + ALIGN, "totals: free bytes wrong"},
        {"free block count", &h->freeBlocks, h->freeBlocks - 1, "totals: free block count wrong"},
        {"first-level bitmap", &h->flBitmap, h->flBitmap ^ (size_t(1) << ffl), "bitmap: first-level bit disagrees with its second-level word"},
        {"first-level bitmap beyond the classes", &h->flBitmap, h->flBitmap | (size_t(1) << (h->flCount)), "bitmap: first-level bit beyond the class count"},
        {"end marker", reinterpret_cast<size_t *>(h->sentinel), ALIGN, "end marker damaged"},
        {"end marker previous-free bit", reinterpret_cast<size_t *>(h->sentinel), *reinterpret_cast<size_t *>(h->sentinel) ^ PREV_FREE_BIT, "end marker: previous-free bit wrong"},
        {"magic", &h->magic, 0, "control record: bad magic"},
        {"footprint", &h->footprint, h->footprint + ALIGN, "control record: footprint does not match the region"},
        {"largest request", &h->maxRequest, h->maxRequest + 1, "control record: largest request does not match the region"},
        {"region start", reinterpret_cast<size_t *>(&h->first), reinterpret_cast<size_t>(h->first) + ALIGN, "control record: largest request does not match the region"},
        {"region start inside the control record", reinterpret_cast<size_t *>(&h->first), reinterpret_cast<size_t>(h->first) - ALIGN,
         "control record: bad region bounds"},
        {"region end", reinterpret_cast<size_t *>(&h->sentinel), reinterpret_cast<size_t>(h->sentinel) - ALIGN, "control record: footprint does not match the region"},
        {"cached block size", &cached->head, cached->head + ALIGN, "fast list: block of another size"},
        {"cached block not marked cached", &cached->head, cached->head & ~CACHED_BIT, "fast list: entry not marked cached"},
        {"cached block marked free", &cached->head, cached->head | FREE_BIT, "fast list: entry free"},
        {"fast list count too high", &fl.count, fl.count + 1, "fast list: count wrong"},
        {"fast list count, the free tail marked in the last list", &fl.count, fl.count + 2, "fast list: count wrong"},
        {"fast list count too low", &fl.count, fl.count - 1, "fast list: more entries than its count"},
        {"fast list link to itself", reinterpret_cast<size_t *>(&cached->next), reinterpret_cast<size_t>(cached), "fast list: entry listed twice"},
        {"fast list link into a used block", reinterpret_cast<size_t *>(&cached->next), reinterpret_cast<size_t>(blockOf(s0)), "fast list: entry not marked cached"},
        {"fast list link outside", reinterpret_cast<size_t *>(&cached->next), reinterpret_cast<size_t>(buf.base + buf.size + 64), "fast list: entry outside the region"},
        {"fast list head at a free block", reinterpret_cast<size_t *>(&fl.head), reinterpret_cast<size_t>(freed), "fast list: entry free"},
        {"spare block count", &h->spareBlocks, h->spareBlocks + 1, "totals: spare block count wrong"},
        {"cached byte room", &h->cacheRoom, h->cacheRoom - ALIGN, "totals: cached bytes wrong"},
        {"cached byte limit", &h->cacheLimit, h->cacheLimit / 2, "control record: fast list limit wrong"},
        {"fast list table", reinterpret_cast<size_t *>(&h->fast), reinterpret_cast<size_t>(h->fast + 1), "control record: fast list table misplaced"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t old = *c.word;
        *c.word = c.value;
        const char *why = nullptr;
        EXPECT_FALSE(mspace_check(m, &why));
        *c.word = old;
        EXPECT_HEAP_OK(m);  // and no mark left behind
        EXPECT_STREQ(why, c.why);
    }

    // Second-level bitmap bit, and a list head pointing at a used block.
    uint32_t oldSl = h->slBitmap[ffl];
    h->slBitmap[ffl] ^= 1u << fsl;
    EXPECT_FALSE(mspace_check(m));
    h->slBitmap[ffl] = oldSl;
    EXPECT_HEAP_OK(m);
    Block **head = &h->heads()[ffl * SL_COUNT + fsl];
    Block *oldHead = *head;
    *head = used;
    EXPECT_FALSE(mspace_check(m));
    *head = oldHead;
    EXPECT_HEAP_OK(m);

    // Changes of several words at once, undone from a snapshot of the buffer.
    std::vector<unsigned char> snap(buf.base, buf.base + buf.size);
    auto restore = [&] { std::memcpy(buf.base, snap.data(), snap.size()); };

    // A free block dropped from its list, still marked free.
    ASSERT_EQ(*head, freed);
    *head = freed->next;
    if (freed->next) freed->next->prev = nullptr;
    if (!*head) {
        h->slBitmap[ffl] &= ~(1u << fsl);
        if (!h->slBitmap[ffl]) h->flBitmap &= ~(size_t(1) << ffl);
    }
    h->freeBlocks--;
    h->freeBytes -= blockSize(freed);
    const char *why = nullptr;
    EXPECT_FALSE(mspace_check(m, &why));
    EXPECT_STREQ(why, "list: free block in no list");
    restore();
    EXPECT_HEAP_OK(m);

    // A used block between two free ones freed without merging: every list,
    // bit and total consistent, only the coalescing broken.
    ASSERT_TRUE(used->head & PREV_FREE_BIT);
    size_t us = blockSize(used);
    used->head = us | FREE_BIT | PREV_FREE_BIT;
    *footerOf(used, us) = us;
    freed->head |= PREV_FREE_BIT;
    unsigned ufl, usl;
    mapping(us, ufl, usl);
    Block **uh = &h->heads()[ufl * SL_COUNT + usl];
    used->next = *uh;
    used->prev = nullptr;
    if (*uh) (*uh)->prev = used;
    *uh = used;
    h->slBitmap[ufl] |= 1u << usl;
    h->flBitmap |= size_t(1) << ufl;
    h->freeBlocks++;
    h->freeBytes += us;
    EXPECT_FALSE(mspace_check(m, &why));
    EXPECT_STREQ(why, "coalescing: two free neighbours");
    restore();
    EXPECT_HEAP_OK(m);

    // A free block moved to the list of another class.
    unsigned ofl = ffl, osl = (fsl + 1) % SL_COUNT;
    *head = freed->next;
    if (freed->next) freed->next->prev = nullptr;
    if (!*head) h->slBitmap[ffl] &= ~(1u << fsl);
    if (!h->slBitmap[ffl]) h->flBitmap &= ~(size_t(1) << ffl);
    Block **oh = &h->heads()[ofl * SL_COUNT + osl];
    freed->next = *oh;
    freed->prev = nullptr;
    if (*oh) (*oh)->prev = freed;
    *oh = freed;
    h->slBitmap[ofl] |= 1u << osl;
    h->flBitmap |= size_t(1) << ofl;
    EXPECT_FALSE(mspace_check(m, &why));
    EXPECT_STREQ(why, "list: block in the wrong class");
    restore();
    EXPECT_HEAP_OK(m);

    for (size_t i = 0; i < ps.size(); ++i)
        if (!gone[i]) m.free(ps[i]);
    m.free(s0);
    m.free(s3);
    EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    EXPECT_HEAP_OK(m);
}

TEST(Heap, BookkeepingDoesNotGrowWithTheHeap) {
    // The control record depends on the buffer's size alone, and every block
    // costs one word: nothing is kept per block or per operation elsewhere.
    Buffer buf(4 << 20);
    mspace m = create_mspace_with_base(buf.base, buf.size, 0);
    size_t ctrl = static_cast<size_t>(H(m)->first - static_cast<char *>(m));
    EXPECT_LE(ctrl, controlBytes(H(m)->flCount) + ALIGN);
    EXPECT_LE(ctrl, WORD == 4 ? 3200u : 8192u);
    std::vector<void *> ps;
    size_t asked = 0;
    while (void *p = mspace_malloc(m, 100 - WORD)) {
        ps.push_back(p);
        asked += 100 - WORD;
    }
    mallinfo mi = mspace_mallinfo(m);
    size_t blocks = ps.size();
    size_t perBlock = (100 + ALIGN - 1) / ALIGN * ALIGN;
    EXPECT_EQ(mi.uordblks, ctrl + WORD + blocks * perBlock);
    EXPECT_LT(mi.fordblks, perBlock);
}

// --- Fast lists.

TEST(HeapFastLists, FreedSmallBlocksWaitWholeAndComeBackLastFirst) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    void *pin = m.malloc(8);
    void *a = m.malloc(100), *b = m.malloc(100), *c = m.malloc(40), *d = m.malloc(100);
    // A small free touches no neighbour: their headers stay as they were.
    size_t headA = blockOf(a)->head, headC = blockOf(c)->head;
    m.free(b);
    EXPECT_EQ(blockOf(a)->head, headA);
    EXPECT_EQ(blockOf(c)->head, headC);
    m.free(d);
    EXPECT_TRUE(arenaIs(m, "U8 U100 C100 U40 C100 F*"));
    // The same size comes back last freed first; another size does not take it.
    EXPECT_EQ(m.malloc(100), d);
    void *e = m.malloc(60);
    EXPECT_TRUE(arenaIs(m, "U8 U100 C100 U40 U100 U60 F*"));
    // Freed twice: the second free is ignored (pushed again, the list would
    // turn into a cycle); a cached block cannot be resized.
    m.free(a);
    m.free(a);
    EXPECT_EQ(m.realloc(a, 200), nullptr);
    EXPECT_EQ(m.malloc(100), a);
    EXPECT_EQ(m.malloc(100), b);
    // Never more cached blocks than live ones: from d on, each free takes the
    // heap proper and merges one cached block back (b, then a). The last free
    // leaves nothing cached and the heap whole again.
    for (void *p : {a, b, c, d, e}) m.free(p);
    EXPECT_TRUE(arenaIs(m, "U8 F* C40 F*"));
    m.free(pin);
    EXPECT_TRUE(arenaIs(m, "F*"));
}

// The lists hold at most their share of the buffer in bytes; past it a freed
// block takes the heap proper.
TEST(HeapFastLists, TheListsHoldAtMostTheirShareOfTheBuffer) {
    Buffer buf(64 << 10);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    const size_t block = requestToSizeForTest(48), fit = H(m)->cacheLimit / block;
    std::vector<void *> blocks, pins;
    std::string layout;
    for (size_t i = 0; i < fit + 2; ++i) {
        blocks.push_back(m.malloc(48));
        pins.push_back(m.malloc(8));
        layout += i < fit ? "C48 U8 " : "F48 U8 ";
    }
    for (void *p : blocks) m.free(p);
    EXPECT_TRUE(arenaIs(m, (layout + "F*").c_str()));
    EXPECT_EQ(H(m)->fast[fastIndex(block)].count, fit);
    for (void *p : pins) m.free(p);
    EXPECT_TRUE(arenaIs(m, "F*"));
}

// A small block freed right after a free one is merged into it, not cached:
// cached, it would be handed out again where it lies and keep that free space
// from growing.
TEST(HeapFastLists, ABlockAfterAFreeOneIsMergedNotCached) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    void *pin0 = m.malloc(8), *x = m.malloc(1000), *a = m.malloc(100), *pin1 = m.malloc(8), *b = m.malloc(100);
    void *pin2 = m.malloc(8);
    m.free(x);
    m.free(a);
    m.free(b);
    EXPECT_TRUE(arenaIs(m, "U8 F* U8 C100 U8 F*"));
    EXPECT_EQ(blockSize(blockOf(x)), requestToSizeForTest(1000) + requestToSizeForTest(100));
    for (void *p : {pin0, pin1, pin2}) m.free(p);
    EXPECT_TRUE(arenaIs(m, "F*"));
}

// The only room left is a run of blocks waiting on the lists; each kind of
// request that needs more than one of them still succeeds, the lists merged
// first. A request beyond all free and cached bytes gives null and changes
// nothing.
TEST(HeapFastLists, RequestsFlushTheListsBeforeFailing) {
    struct Case {
        const char *name;
        size_t need;  // contiguous bytes the call needs
        void *(*call)(CheckedHeap &m, void *before);
    };
    static void *chunks[4];
    static size_t sizes[3] = {300, 300, 300};
    const Case cases[] = {
        {"malloc", 1000, [](CheckedHeap &m, void *) { return m.malloc(1000); }},
        {"calloc", 1000,
         [](CheckedHeap &m, void *) -> void * {
             unsigned char *p = static_cast<unsigned char *>(m.calloc(10, 100));
             for (int i = 0; p && i < 1000; ++i)
                 if (p[i]) return nullptr;
             return p;
         }},
        {"realloc of the block before the run", 1000, [](CheckedHeap &m, void *before) { return m.realloc(before, 1000); }},
        {"memalign", 800, [](CheckedHeap &m, void *) { return m.memalign(64, 800); }},
        {"independent_comalloc", 900,
         [](CheckedHeap &m, void *) { return static_cast<void *>(m.independent_comalloc(3, sizes, nullptr)); }},
        {"independent_calloc", 800,
         [](CheckedHeap &m, void *) { return static_cast<void *>(m.independent_calloc(4, 200, chunks)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(256 << 10);
        CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
        std::vector<void *> all;
        while (void *p = mspace_malloc(m, 40)) all.push_back(p);
        for (size_t n = 32; n; n /= 2)
            while (void *p = mspace_malloc(m, n)) all.push_back(p);
        const size_t run = 32;
        ASSERT_GT(all.size(), 100 + run);
        for (size_t i = 100; i < 100 + run; ++i) m.free(all[i]);
        size_t largestFree = 0;
        for (char *p = H(m)->first; p < H(m)->sentinel; p += blockSize(reinterpret_cast<Block *>(p)))
            if (reinterpret_cast<Block *>(p)->head & FREE_BIT)
                largestFree = std::max(largestFree, blockSize(reinterpret_cast<Block *>(p)));
        ASSERT_LT(largestFree, c.need);
        ASSERT_GT(mspace_mallinfo(m).fordblks, c.need + 2 * ALIGN);

        // A hopeless request leaves the run cached: as many blocks as before
        // (cached ones count as free blocks), all still on their list.
        const size_t blocks = mspace_mallinfo(m).ordblks;
        EXPECT_EQ(m.malloc(run * 64), nullptr);
        EXPECT_EQ(mspace_mallinfo(m).ordblks, blocks) << "a hopeless request changed the heap";
        EXPECT_EQ(H(m)->fast[fastIndex(requestToSizeForTest(40))].count, run);

        EXPECT_NE(c.call(m, all[99]), nullptr);
    }
}

// Free bytes include the blocks waiting on the lists, and taking them back
// restores every figure.
TEST(HeapFastLists, MallinfoCountsCachedBlocksAsFree) {
    Buffer buf(1 << 20);
    CheckedHeap m(create_mspace_with_base(buf.base, buf.size, 0));
    std::string layout;
    for (int i = 0; i < 16; ++i) {  // live, so that the freed blocks may wait on the lists
        m.malloc(8);
        layout += "U8 ";
    }
    const mallinfo empty = mspace_mallinfo(m);
    const size_t asks[] = {0, 16, 100, 100, 333, FAST_MAX_REQUEST, 24};
    std::vector<void *> ps;
    size_t bytes = 0;
    for (size_t n : asks) {
        ps.push_back(m.malloc(n));
        bytes += blockSize(blockOf(ps.back()));
    }
    const mallinfo busy = mspace_mallinfo(m);
    EXPECT_EQ(busy.fordblks, empty.fordblks - bytes);
    for (void *p : ps) m.free(p);
    EXPECT_TRUE(arenaIs(m, (layout + "C0 C16 C100 C100 C333 C512 C24 F*").c_str()));
    mallinfo cached = mspace_mallinfo(m);
    EXPECT_EQ(cached.fordblks, empty.fordblks);
    EXPECT_EQ(cached.uordblks, empty.uordblks);
    EXPECT_EQ(cached.ordblks, empty.ordblks + ps.size());
    EXPECT_EQ(cached.arena, cached.uordblks + cached.fordblks);
    for (size_t i = ps.size(); i-- > 0;) EXPECT_EQ(m.malloc(asks[i]), ps[i]) << asks[i];
    mallinfo again = mspace_mallinfo(m);
    EXPECT_EQ(again.fordblks, busy.fordblks);
    EXPECT_EQ(again.uordblks, busy.uordblks);
    EXPECT_EQ(again.ordblks, busy.ordblks);
}

// A trace that fills the heap to failure through the checker: small blocks,
// most of them then waiting on the lists, and large requests until one fails.
// The large ones can only use that room once the lists are merged.
TEST(HeapFastLists, FillToFailureUsesTheListedRoom) {
    Buffer buf(128 << 10, 4);
    mspace m = create_mspace_with_base(buf.base, buf.size, 0);
    ASSERT_NE(m, nullptr);
    Writer w;
    for (unsigned i = 0; i < 200; ++i) w.op(heaptrace::OP_MALLOC, i, 16 + (i * 37) % 400);
    for (unsigned i = 25; i < 175; ++i) w.op(heaptrace::OP_FREE, i);
    for (unsigned i = 200; i < 256; ++i) w.op(heaptrace::OP_MALLOC, i, 4000);
    Driver d(m);
    ASSERT_TRUE(d.run(w.bytes.data(), w.bytes.size())) << d.error();
    EXPECT_GT(d.stats().nulls, 0u);
    mallinfo mi = mspace_mallinfo(m);
    EXPECT_LT(mi.fordblks, 2 * requestToSizeForTest(4000)) << heaptrace::picture(m);
    ASSERT_TRUE(d.step(heaptrace::OP_FREE_ALL, 0, 0, 0)) << d.error();
}

// bench_heap_frag's trace for a few seeds and buffer starts on which the heap
// used to refuse a request while at most half full (small blocks cached in
// front of free space came back there and fenced it off): no such refusal
// now, with the checker before and after every call. The traces still run
// the heap out of room later on.
TEST(HeapFastLists, NoEarlyRefusalWhereCachedBlocksOnceSplitTheRoom) {
    struct Row {
        uint32_t seed;
        size_t offset;  // past a page boundary
    } rows[] = {{32, 8}, {109, 16}, {52, 32}, {32, 64}};
    struct Adapter {
        CheckedHeap &m;
        void *malloc(size_t n) { return m.malloc(n); }
        void *calloc(size_t n, size_t each) { return m.calloc(n, each); }
        void *memalign(size_t a, size_t n) { return m.memalign(a, n); }
        void *realloc(void *p, size_t n) { return m.realloc(p, n); }
        void free(void *p) { m.free(p); }
        size_t capacity() const { return heapfrag::kCapacity; }
        char *lo() const { return H(m)->first + WORD; }
        char *hi() const { return H(m)->sentinel; }
    };
    std::vector<unsigned char> bytes(heapfrag::kCapacity + 2 * heapfrag::kPage);
    unsigned char *aligned = reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(bytes.data()) + heapfrag::kPage - 1) &
                                                               ~uintptr_t(heapfrag::kPage - 1));
    for (const Row &r : rows) {
        SCOPED_TRACE("seed " + std::to_string(r.seed) + " at +" + std::to_string(r.offset));
        CheckedHeap m(create_mspace_with_base(aligned + r.offset, heapfrag::kCapacity, 0));
        ASSERT_NE(m, nullptr);
        Adapter a{m};
        heapfrag::Outcome o = heapfrag::run(a, r.seed);
        EXPECT_EQ(o.earlyRefusals, 0u);
        EXPECT_GT(o.refusals.size(), 0u);
        EXPECT_EQ(mspace_mallinfo(m).ordblks, 1u);
    }
}

// The audio engine's churn through the checker at every step: long-lived
// objects, per period small objects of a few dozen sizes made and freed mostly
// last first, now and then a large buffer. The fast lists fill, hit, reach
// their bounds and give blocks back while contents and invariants hold.
TEST(HeapFastLists, AudioEngineChurnKeepsContentsAndInvariants) {
    uint32_t seed = testsupport::seed(0xC4A2u);
    testsupport::Rng r(seed);
    Buffer buf(1 << 20, 4);
    mspace m = create_mspace_with_base(buf.base, buf.size, 0);
    ASSERT_NE(m, nullptr);
    unsigned sizes[36];
    for (unsigned &n : sizes) n = 16 + r.below(497);
    auto small = [&] { return sizes[r.below(r.below(36) + 1)]; };
    Writer w;
    for (unsigned i = 0; i < 100; ++i) w.op(heaptrace::OP_MALLOC, i, r.below(4) ? small() : 1024 + r.below(8192));
    for (size_t period = 0; period < scaled(400); ++period) {
        std::vector<unsigned> stack;
        unsigned n = 20 + r.below(100);
        for (unsigned k = 0; k < n && stack.size() < 130; ++k) {
            unsigned slot = 100 + static_cast<unsigned>(stack.size());
            w.op(heaptrace::OP_MALLOC, slot, small());
            stack.push_back(slot);
            if (r.below(4) == 0) {
                w.op(heaptrace::OP_FREE, stack.back());
                stack.pop_back();
            }
        }
        while (!stack.empty()) {  // mostly last first; slots stay distinct, so any order is sound
            size_t k = r.below(10) == 0 ? r.below(static_cast<uint32_t>(stack.size())) : stack.size() - 1;
            w.op(heaptrace::OP_FREE, stack[k]);
            stack.erase(stack.begin() + static_cast<long>(k));
        }
        w.op(heaptrace::OP_MALLOC, r.below(100), r.below(4) ? small() : 1024 + r.below(8192));  // one long-lived object replaced
        if (period % 4 == 0) w.op(heaptrace::OP_MALLOC, 240 + (period / 4) % 8, 4096 + r.below(60000));
    }
    w.op(heaptrace::OP_FREE_ALL, 0);
    Driver d(m);
    ASSERT_TRUE(d.run(w.bytes.data(), w.bytes.size())) << "seed " << seed << ": " << d.error();
    EXPECT_EQ(d.stats().nulls, 0u);
}

