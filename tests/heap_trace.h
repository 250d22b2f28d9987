// A trace driver for the heap kit: decodes a byte stream of heap operations,
// runs them on a heap with a model of every live block (slot, address, size,
// fill tag), checks contents, alignment and bounds, and calls mspace_check after
// every step. The unit tests build streams with Writer; a fuzz target is
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
//       heaptrace::Result r = heaptrace::runBytes(d, n);
//       if (!r.ok) { fprintf(stderr, "%s\n", r.error.c_str()); abort(); }
//       return 0; }
// Relies on the heap's white-box layout (yulm_heap_internal.h) for usable sizes
// and the arena picture printed on failure.
#ifndef YULM_HEAP_TRACE_H
#define YULM_HEAP_TRACE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "yulm_heap.h"
#include "yulm_heap_check.h"
#include "yulm_heap_internal.h"

namespace heaptrace {

// One operation is four bytes: [flags << 4 | op] [slot] [size low] [size high].
enum Op : uint8_t {
    OP_MALLOC,      // slot = malloc(size); a live slot is freed first
    OP_CALLOC,      // slot = calloc(n, size / n) with n = (flags & 7) + 1
    OP_REALLOC,     // slot = realloc(slot, size); on a dead slot, realloc(null, size)
    OP_MEMALIGN,    // slot = memalign(16 << (flags & 7), size)
    OP_FREE,        // free(slot); a dead slot: free(null)
    OP_ICALLOC,     // (flags & 3) + 1 slots from slot on = independent_calloc(n, size)
    OP_ICOMALLOC,   // (flags & 3) + 1 slots from slot on = independent_comalloc(n, sizes), sizes from size
    OP_VERIFY_ALL,  // check every live block's contents and that no two overlap
    OP_FREE_ALL,    // free every live block; the heap must be one free block again
    OP_COUNT
};
// Flag bit 3: the size is huge (SIZE_MAX - size) for malloc, calloc, realloc and
// memalign; the call must give null and change nothing. For the independent
// calls, flag bit 2: the caller gives the pointer array.
constexpr unsigned FLAG_HUGE = 8;
constexpr unsigned FLAG_CHUNKS = 4;
constexpr unsigned SLOTS = 256;

struct Writer {
    std::vector<uint8_t> bytes;
    Writer &op(Op o, unsigned slot, unsigned size = 0, unsigned flags = 0) {
        bytes.push_back(static_cast<uint8_t>((flags & 15) << 4 | o));
        bytes.push_back(static_cast<uint8_t>(slot));
        bytes.push_back(static_cast<uint8_t>(size & 0xFF));
        bytes.push_back(static_cast<uint8_t>((size >> 8) & 0xFF));
        return *this;
    }
};

struct Stats {
    size_t steps = 0, nulls = 0, allocations = 0, frees = 0, inPlace = 0, moved = 0;
    size_t peakLive = 0;  // bytes asked for, at most, at one time
};

struct Result {
    bool ok = true;
    std::string error;
    Stats stats;
};

// A one-line picture of the arena: U (in use), F (free) or C (cached on a fast
// list) and the size of each block, in order.
inline std::string picture(YULM::mspace msp, size_t maxChars = 400) {
    using namespace YULM::heapdetail;
    Heap *h = static_cast<Heap *>(msp);
    std::string s;
    char buf[32];
    for (char *c = h->first; c < h->sentinel && s.size() < maxChars;) {
        Block *b = reinterpret_cast<Block *>(c);
        size_t size = blockSize(b);
        char state = (b->head & FREE_BIT) ? 'F' : (b->head & CACHED_BIT) ? 'C' : 'U';
        std::snprintf(buf, sizeof buf, "%c%zu ", state, size);
        s += buf;
        if (size == 0) break;
        c += size;
    }
    return s;
}

class Driver {
public:
    struct Slot {
        unsigned char *p = nullptr;
        size_t size = 0;
        uint32_t tag = 0;
    };

    // checkEvery: run mspace_check after every step (1) or every n-th step.
    Driver(YULM::mspace msp, unsigned checkEvery = 1) : mMsp(msp), mCheckEvery(checkEvery ? checkEvery : 1) {}

    const Stats &stats() const { return mStats; }
    const std::string &error() const { return mError; }
    const Slot &slot(unsigned i) const { return mSlots[i % SLOTS]; }
    size_t liveBytes() const { return mLive; }

    // Runs a stream of four-byte operations; false at the first error.
    bool run(const uint8_t *data, size_t n) {
        for (size_t i = 0; i + 4 <= n; i += 4) {
            unsigned op = data[i] & 15, flags = data[i] >> 4;
            unsigned size = data[i + 2] | data[i + 3] << 8;
            if (!step(static_cast<Op>(op % OP_COUNT), data[i + 1], size, flags)) return false;
        }
        return true;
    }

    bool step(Op op, unsigned slotIndex, size_t size, unsigned flags) {
        Slot &s = mSlots[slotIndex % SLOTS];
        mStats.steps++;
        bool huge = flags & FLAG_HUGE;
        size_t asked = huge ? SIZE_MAX - size : size;
        switch (op) {
        case OP_MALLOC: {
            if (s.p && !release(s)) return false;
            void *p = YULM::mspace_malloc(mMsp, asked);
            if (!accept(s, p, asked, huge, "malloc", YULM::heapdetail::ALIGN)) return false;
            break;
        }
        case OP_CALLOC: {
            if (s.p && !release(s)) return false;
            size_t n = (flags & 7) + 1, each = huge ? SIZE_MAX / 2 : size / n;
            void *p = YULM::mspace_calloc(mMsp, n, each);
            if (p && !huge) {
                for (size_t i = 0; i < n * each; ++i)
                    if (static_cast<unsigned char *>(p)[i]) return fail("calloc: byte " + std::to_string(i) + " not zero");
            }
            if (!accept(s, p, n * each, huge, "calloc", YULM::heapdetail::ALIGN)) return false;
            break;
        }
        case OP_REALLOC: {
            if (!s.p) {
                void *p = YULM::mspace_realloc(mMsp, nullptr, asked);
                if (!accept(s, p, asked, huge, "realloc(null)", YULM::heapdetail::ALIGN)) return false;
                break;
            }
            if (!verify(s, "before realloc")) return false;
            void *p = YULM::mspace_realloc(mMsp, s.p, asked);
            if (!p) {
                mStats.nulls++;
                if (!huge && asked <= s.size) return fail("realloc: shrink gave null");
                if (!verify(s, "after a failed realloc")) return false;  // the old block is intact
                break;
            }
            if (huge) return fail("realloc: a huge request gave a block");
            size_t keep = std::min(s.size, asked);
            (p == s.p ? mStats.inPlace : mStats.moved)++;
            unsigned char *q = static_cast<unsigned char *>(p);
            for (size_t i = 0; i < keep; ++i)
                if (q[i] != pattern(s.tag, i)) return fail("realloc: contents lost at byte " + std::to_string(i));
            mLive -= s.size;
            s.p = nullptr;
            if (!place(s, q, asked, YULM::heapdetail::ALIGN, "realloc", keep)) return false;
            break;
        }
        case OP_MEMALIGN: {
            if (s.p && !release(s)) return false;
            size_t alignment = size_t(16) << (flags & 7);
            void *p = YULM::mspace_memalign(mMsp, alignment, asked);
            if (!accept(s, p, asked, huge, "memalign", alignment)) return false;
            break;
        }
        case OP_FREE:
            if (s.p) {
                if (!release(s)) return false;
            } else {
                YULM::mspace_free(mMsp, nullptr);
            }
            break;
        case OP_ICALLOC:
        case OP_ICOMALLOC: {
            size_t n = (flags & 3) + 1;
            for (size_t k = 0; k < n; ++k) {
                Slot &t = mSlots[(slotIndex + k) % SLOTS];
                if (t.p && !release(t)) return false;
            }
            size_t sizes[4];
            for (size_t k = 0; k < n; ++k) sizes[k] = op == OP_ICALLOC ? size / n : (size >> (2 * k)) + k;
            void *given[4];
            void **chunks = (flags & FLAG_CHUNKS) ? given : nullptr;
            void **array = op == OP_ICALLOC ? YULM::mspace_independent_calloc(mMsp, n, size / n, chunks)
                                            : YULM::mspace_independent_comalloc(mMsp, n, sizes, chunks);
            if (!array) {
                mStats.nulls++;
                break;
            }
            if (chunks && array != chunks) return fail("independent: did not return the given array");
            void *ptrs[4];
            std::memcpy(ptrs, array, n * sizeof(void *));
            if (!chunks) {
                if (!inRegion(array, n * sizeof(void *))) return fail("independent: array outside the region");
                YULM::mspace_free(mMsp, array);  // the array is a block of its own
            }
            for (size_t k = 0; k < n; ++k) {
                unsigned char *q = static_cast<unsigned char *>(ptrs[k]);
                if (op == OP_ICALLOC)
                    for (size_t i = 0; i < sizes[k]; ++i)
                        if (q[i]) return fail("independent_calloc: byte not zero");
                if (!place(mSlots[(slotIndex + k) % SLOTS], q, sizes[k], YULM::heapdetail::ALIGN, "independent", 0))
                    return false;
            }
            break;
        }
        case OP_VERIFY_ALL:
            if (!verifyAll()) return false;
            break;
        case OP_FREE_ALL:
            if (!freeAll()) return false;
            break;
        default:
            return fail("bad op");
        }
        if (mStats.steps % mCheckEvery == 0) return checkHeap();
        return true;
    }

    bool checkHeap() {
        const char *why = nullptr;
        if (!YULM::mspace_check(mMsp, &why)) return fail(std::string("check: ") + (why ? why : "?"));
        YULM::mallinfo mi = YULM::mspace_mallinfo(mMsp);
        if (mi.uordblks + mi.fordblks != mi.arena) return fail("mallinfo: used + free != arena");
        if (mi.arena != YULM::mspace_footprint(mMsp)) return fail("mallinfo: arena != footprint");
        if (mi.uordblks < mLive) return fail("mallinfo: fewer bytes in use than live");
        return true;
    }

    bool verifyAll() {
        std::vector<std::pair<uintptr_t, size_t>> spans;
        for (Slot &s : mSlots) {
            if (!s.p) continue;
            if (!verify(s, "verify-all")) return false;
            spans.emplace_back(reinterpret_cast<uintptr_t>(s.p), YULM::heapdetail::blockSize(YULM::heapdetail::blockOf(s.p)));
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i - 1].first + spans[i - 1].second > spans[i].first)
                return fail("two live blocks overlap");
        return true;
    }

    bool freeAll() {
        for (Slot &s : mSlots)
            if (s.p && !release(s)) return false;
        if (!checkHeap()) return false;
        YULM::mallinfo mi = YULM::mspace_mallinfo(mMsp);
        using namespace YULM::heapdetail;
        Heap *h = static_cast<Heap *>(mMsp);
        if (mi.ordblks != 1 || mi.fordblks != static_cast<size_t>(h->sentinel - h->first))
            return fail("free-all: the region is not one free block again");
        return true;
    }

private:
    static unsigned char pattern(uint32_t tag, size_t i) {
        return static_cast<unsigned char>(tag * 131u + i * 7u + (i >> 8));
    }

    bool fail(const std::string &what) {
        mError = "step " + std::to_string(mStats.steps) + ": " + what + "\narena: " + picture(mMsp);
        return false;
    }

    bool inRegion(const void *p, size_t size) const {
        using namespace YULM::heapdetail;
        Heap *h = static_cast<Heap *>(mMsp);
        const char *c = static_cast<const char *>(p);
        return c >= h->first + WORD && c <= h->sentinel && size <= static_cast<size_t>(h->sentinel - c);
    }

    // A result of malloc, calloc, realloc(null) or memalign.
    bool accept(Slot &s, void *p, size_t asked, bool huge, const char *what, size_t alignment) {
        if (!p) {
            mStats.nulls++;
            return true;
        }
        if (huge) return fail(std::string(what) + ": a huge request gave a block");
        return place(s, static_cast<unsigned char *>(p), asked, alignment, what, 0);
    }

    // Records a new block in the slot and fills it from byte `from` on.
    bool place(Slot &s, unsigned char *p, size_t size, size_t alignment, const char *what, size_t from) {
        using namespace YULM::heapdetail;
        if (reinterpret_cast<uintptr_t>(p) % alignment) return fail(std::string(what) + ": misaligned block");
        if (!inRegion(p, size)) return fail(std::string(what) + ": block outside the region");
        Block *b = blockOf(p);
        if (b->head & FREE_BIT) return fail(std::string(what) + ": block still marked free");
        if (b->head & CACHED_BIT) return fail(std::string(what) + ": block still marked cached");
        if (blockSize(b) - WORD < size) return fail(std::string(what) + ": block smaller than asked");
        s.p = p;
        s.size = size;
        s.tag = from ? s.tag : ++mTag;
        for (size_t i = from; i < size; ++i) p[i] = pattern(s.tag, i);
        mLive += size;
        mStats.allocations++;
        mStats.peakLive = std::max(mStats.peakLive, mLive);
        return true;
    }

    bool verify(const Slot &s, const char *when) {
        for (size_t i = 0; i < s.size; ++i)
            if (s.p[i] != pattern(s.tag, i)) return fail(std::string(when) + ": contents damaged at byte " + std::to_string(i));
        return true;
    }

    bool release(Slot &s) {
        if (!verify(s, "before free")) return false;
        YULM::mspace_free(mMsp, s.p);
        mLive -= s.size;
        s = Slot();
        mStats.frees++;
        return true;
    }

    YULM::mspace mMsp;
    unsigned mCheckEvery;
    Slot mSlots[SLOTS];
    uint32_t mTag = 0;
    size_t mLive = 0;
    Stats mStats;
    std::string mError;
};

// A whole run from bytes alone, for a fuzz target: two header bytes pick the
// buffer's size (4 KiB to about 4 MiB) and one its misalignment; the rest is the
// operation stream. Ends by freeing everything and checking that the region is
// one free block again.
inline Result runBytes(const uint8_t *data, size_t n) {
    Result r;
    static std::vector<unsigned char> buffer;
    size_t capacity = 4096, offset = 0;
    if (n >= 3) {
        capacity += (size_t(data[0]) | size_t(data[1]) << 8) * 64;
        offset = data[2] & 15;
        data += 3;
        n -= 3;
    }
    buffer.resize(capacity + 16);
    YULM::mspace msp = YULM::create_mspace_with_base(buffer.data() + offset, capacity, 0);
    if (!msp) {
        r.ok = false;
        r.error = "create_mspace_with_base refused " + std::to_string(capacity) + " bytes";
        return r;
    }
    Driver d(msp);
    r.ok = d.run(data, n) && d.step(OP_FREE_ALL, 0, 0, 0);
    r.error = d.error();
    r.stats = d.stats();
    return r;
}

}  // namespace heaptrace

#endif
