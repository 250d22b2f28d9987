// Fault injection into the pool: heap mode over a buffer that fills up,
// callback mode whose callbacks fail after a chosen countdown, and bitmap mode
// whose process-wide pool fails the same way (bitmap, lock, handles). Every
// failure gives null and one report and leaves tallies, blocks, heap and
// bitmap as they were; every success books what the rules say.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "support.h"
#include "yulm_heap.h"
#include "yulm_heap_check.h"
#include "yulm_heap_internal.h"
#include "yulm_memory.h"

namespace {

using Input = testsupport::FuzzInput;

// Aborting is what makes the fuzzer keep the input as a crash. Step 0 marks a set-up check and -1
// the check after the mode has finished.
[[noreturn]] void fail(const char *what, long step) {
    std::fprintf(stderr, "fuzz_pool_faults: %s (step %ld)\n", what, step);
    std::abort();
}

constexpr unsigned int kSecondary = YULM::MEMORY_TYPE_SECONDARY;
constexpr int kHeader = YULM::MEMPOOL_HEADER_SIZE;

// A countdown shared by the failing callbacks: each call takes one from it;
// the call that finds it at 0 fails and the next gap is read from the input.
struct Countdown {
    Input *in = nullptr;
    int left = -1;  // -1: never fail
    // With left at 2, two calls succeed and the third fails. The byte for the next gap comes out
    // of the same stream as the operations, so each injected failure shifts what later steps read.
    // Once the input has run out, left goes to -1 and nothing fails again.
    bool take() {
        if (left < 0) return true;
        if (left-- > 0) return true;
        left = in && !in->empty() ? int(in->byte() % 24) : -1;
        return false;
    }
};

struct Report {
    std::string text;
    long size;
};

// What the callbacks saw, for checking what the pool hands them.
struct Seen {
    // The last callback's arguments. calls is set to 0 before a pool call and counted up by the
    // callbacks, so a check can demand exactly one. slotAtFree stays -1 unless cbFree was the last
    // to run.
    unsigned int size = 0, flags = 0;
    void *ptr = nullptr;
    int slotAtFree = -1;
    int calls = 0;
};

// Lives for one input. The backing heap is set only in callback mode, and count serves either the
// cb callbacks or procAlloc, depending on the mode.
struct World {
    YULM::Global global{};
    YULM::MemPool proc;  // the process-wide pool
    YULM::mspace backing = nullptr;  // the callbacks' own heap
    Countdown count;
    Seen seen;
    bool failProc = false;  // the process-wide pool's store counts down too
    std::vector<Report> reports;
};
// The callbacks take no context argument, so they reach the current World through this pointer. It
// must be set before a pool is used.
World *gWorld;

// Only allocation failures are kept. The size arrives as an integer cast to a pointer and is cast
// back here; the text is copied into a string of our own.
YULM_STATUS recordEvent(void *, unsigned int event, void *text, void *size) {
    if (event == SYSTEM_EVENT_ALLOCATION_FAILED)
        gWorld->reports.push_back(Report{static_cast<const char *>(text), long(reinterpret_cast<intptr_t>(size))});
    return STATUS_OK;
}

void *cbAlloc(unsigned int size, unsigned int flags) {
    World &w = *gWorld;
    // The arguments are noted and the call counted before the countdown is asked, so the argument
    // checks hold for a call that is made to fail too.
    w.seen = Seen{size, flags, nullptr, -1, w.seen.calls + 1};
    return w.count.take() ? YULM::mspace_malloc(w.backing, size) : nullptr;
}
void *cbRealloc(void *p, unsigned int size, unsigned int flags) {
    World &w = *gWorld;
    w.seen = Seen{size, flags, p, -1, w.seen.calls + 1};
    // A failed take returns null without touching the backing heap, so the old block stays valid
    // with its contents, as the failed resize checks in BlockRun need.
    return w.count.take() ? YULM::mspace_realloc(w.backing, p, size) : nullptr;
}
void cbFree(void *p, unsigned int flags) {
    World &w = *gWorld;
    // The header must be read before mspace_free, because the heap may reuse those bytes once the
    // block is free.
    w.seen = Seen{0, flags, p, static_cast<YULM::MemBlockHeader *>(p)->threadSlot, w.seen.calls + 1};
    YULM::mspace_free(w.backing, p);
}

void *procAlloc(unsigned int size, unsigned int) {
    // Only bitmap mode sets failProc. In the other modes this test stops before take, so the
    // process-wide pool uses up none of the countdown meant for the cb callbacks.
    if (gWorld->failProc && !gWorld->count.take()) return nullptr;
    return std::malloc(size);
}
// This never consults the countdown: the failures injected into the process-wide pool come from
// procAlloc alone.
void *procRealloc(void *p, unsigned int size, unsigned int) { return std::realloc(p, size); }
void procFree(void *p, unsigned int) { std::free(p); }

// The pool's figures that a failure must leave alone. Not the first-free
// hint: a failed bitmap call may move it, as long as it keeps its invariant.
struct Tallies {
    uint32_t cur[33], peak, secondary, peakSecondary;
    int blocksUsed, blocksUsedMax;
    explicit Tallies(const YULM::MemPool &p)
        : peak(p.mPeakAllocated), secondary(p.mCurrentSecondary), peakSecondary(p.mPeakSecondary),
          blocksUsed(p.mBlocksUsed), blocksUsedMax(p.mBlocksUsedMax) {
        for (int i = 0; i < 33; ++i) cur[i] = p.mCurrentAllocated[i];
    }
    // All 33 counters are compared, not just the total at index 0, so bytes moved from one slot to
    // another also count as a change.
    bool operator==(const Tallies &o) const {
        return std::memcmp(cur, o.cur, sizeof cur) == 0 && peak == o.peak && secondary == o.secondary &&
               peakSecondary == o.peakSecondary && blocksUsed == o.blocksUsed && blocksUsedMax == o.blocksUsedMax;
    }
};

// A failed heap request may first merge the blocks waiting on the heap's fast
// lists (the free bytes stay the same): then the block count may differ, and
// the lists are empty afterwards.
struct HeapShape {
    size_t freeBytes, freeBlocks, cached = 0;
    explicit HeapShape(YULM::mspace h) {
        const YULM::mallinfo mi = YULM::mspace_mallinfo(h);
        freeBytes = mi.fordblks;
        freeBlocks = mi.ordblks;
        const YULM::heapdetail::Heap *heap = static_cast<const YULM::heapdetail::Heap *>(h);
        // cached is the number of blocks waiting on all the fast lists together. It is what lets
        // the comparison tell a merge from a real change.
        for (size_t i = 0; i < heap->fastLists; ++i) cached += heap->fast[i].count;
    }
    // *this is the shape after a failure, o the one before.
    bool operator==(const HeapShape &o) const {
        return freeBytes == o.freeBytes && (freeBlocks == o.freeBlocks || (o.cached && !cached));
    }
};

// --- Heap mode and callback mode: blocks with contents.

struct Block {
    uint8_t *mem;
    int size;
    bool secondary;  // where alloc booked it
    std::vector<uint8_t> shadow;
};

// Runs random operations on a pool next to a simple model of it: the live blocks with their
// expected bytes, and the tallies the rules predict. After each step the pool must agree with the
// model. callbackMode overwrites mask; heap mode keeps all bits set.
struct BlockRun {
    World &w;
    YULM::MemPool pool;
    bool callbacks;  // callback mode (else heap mode)
    unsigned int mask = ~0u;
    std::vector<Block> live;
    uint32_t current = 0, peak = 0, secondary = 0, peakSecondary = 0;
    long step = 0;
    uint8_t stamp = 1;

    explicit BlockRun(World &world, bool cb) : w(world), callbacks(cb) {}

    YULM::mspace heap() const { return callbacks ? w.backing : pool.mHeap; }

    void checkHeapAndBlocks() {
        const char *why = nullptr;
        if (!YULM::mspace_check(heap(), &why)) {
            std::fprintf(stderr, "checker: %s\n", why ? why : "?");
            fail("heap invariant broken", step);
        }
        for (const Block &b : live)
            if (b.size && std::memcmp(b.mem, b.shadow.data(), size_t(b.size)) != 0) fail("block contents changed", step);
    }

    void checkTallies() {
        // Index 0 and index 1 must both equal the model, since each block here is booked under
        // thread slot 1, which admit checks in the header.
        if (pool.mCurrentAllocated[0] != current || pool.mCurrentAllocated[1] != current || pool.mPeakAllocated != peak)
            fail("byte tallies differ from the rules", step);
        if (pool.mCurrentSecondary != secondary || pool.mPeakSecondary != peakSecondary)
            fail("secondary tally differs from the rules", step);
        if (pool.mBlocksUsed != 0 || pool.mBlocksUsedMax != 0) fail("block figures moved outside bitmap mode", step);
    }

    // The peak is raised after adding: with cur 100, pk 150 and size 80, both end at 180.
    void book(uint32_t &cur, uint32_t &pk, int size) {
        cur += uint32_t(size);
        if (cur > pk) pk = cur;
    }

    // Takes over a block the pool has just returned and overwrites its contents, so checks for
    // zeroes or kept bytes must come before this call. The header lies kHeader bytes below the
    // block; numBlocks is 0 because there is no bitmap run behind it.
    void admit(void *p, int size, bool sec) {
        uint8_t *m = static_cast<uint8_t *>(p);
        if (reinterpret_cast<uintptr_t>(m) % 8) fail("block misaligned", step);
        const YULM::MemBlockHeader *h = reinterpret_cast<const YULM::MemBlockHeader *>(m - kHeader);
        if (h->size != size || h->numBlocks != 0 || h->threadSlot != 1) fail("header fields", step);
        if (pool.getSize(p, "faults", 0) != size) fail("getSize", step);
        live.push_back(Block{m, size, sec, std::vector<uint8_t>(size_t(size))});
        Block &b = live.back();
        // The pattern starts at stamp and climbs by 13, wrapping at 256: stamp 5 gives 5, 18, 31.
        // Since stamp moves on with each block, neighbours made in turn differ, and a write into
        // the wrong block shows up.
        for (int i = 0; i < size; ++i) b.shadow[size_t(i)] = uint8_t(stamp + i * 13);
        if (size) std::memcpy(b.mem, b.shadow.data(), size_t(size));
        ++stamp;
    }

    // A null result: one report naming the caller and the size, and nothing
    // else changed.
    void expectUntouched(const Tallies &before, const HeapShape &shape, int size) {
        // The step number is passed to the pool as the line number, so step 7 must report "faults
        // (7)". That ties the report to this very call.
        const std::string want = "faults (" + std::to_string(step) + ")";
        if (w.reports.size() != 1 || w.reports[0].text != want || w.reports[0].size != size)
            fail("failure not reported once with file, line and size", step);
        // Reports must be emptied after an expected failure, because run takes any left over as a
        // report without a failure.
        w.reports.clear();
        if (!(Tallies(pool) == before)) fail("failure changed the tallies", step);
        if (!(HeapShape(heap()) == shape)) fail("failure changed the heap", step);
    }

    int pickSize(Input &in) {
        const uint8_t k = in.byte();
        if (k < 64) return k;
        if (k < 192) return int(in.u16() % 2048);
        if (k < 250) return int(in.u32() % 70000);
        // 0x7FFFFFF0 is the smallest size that no longer fits an int once the 16-byte header is
        // added: the sum is 0x80000000. The values 250 to 254 give any non-negative int, mostly
        // far more than the heap holds.
        return k == 255 ? 0x7FFFFFF0 : int(in.u32() & 0x7FFFFFFF);
    }

    unsigned int pickFlags(Input &in) {
        const uint8_t k = in.byte();
        if (k < 160) return 0;
        if (k < 224) return kSecondary;
        // Arbitrary bits, so that flags outside the mask reach the pool and its masking is put to
        // the test.
        return in.u32();
    }

    void alloc(Input &in, bool clear) {
        const int size = pickSize(in);
        const unsigned int flags = pickFlags(in);
        // Both snapshots must be taken before the pool call; expectUntouched compares against them
        // if it fails.
        const Tallies before(pool);
        const HeapShape shape(heap());
        w.seen.calls = 0;
        void *p = clear ? pool.calloc(size, "faults", int(step), flags) : pool.alloc(size, "faults", int(step), flags);
        if (callbacks) {
            // Runs for failed calls too, as it comes before the null test. The sum is unsigned, so
            // even the largest sizes plus the header do not overflow.
            if (w.seen.calls != 1 || w.seen.size != uint32_t(size) + kHeader || w.seen.flags != (flags & mask))
                fail("alloc callback not called once with size + 16 and masked flags", step);
        }
        if (!p) {
            expectUntouched(before, shape, size);
            return;
        }
        if (clear)
            for (int i = 0; i < size; ++i)
                if (static_cast<uint8_t *>(p)[i]) fail("calloc block not zero", step);
        // With callbacks the masked flags decide the tally; the heap sees them unmasked.
        const bool sec = ((callbacks ? flags & mask : flags) & kSecondary) != 0;
        if (sec) book(secondary, peakSecondary, size);
        else book(current, peak, size);
        admit(p, size, sec);
    }

    void realloc(Input &in) {
        // With live blocks, about one resize in sixteen passes null instead. With none, the null
        // case is forced and this byte is not read.
        const bool fromNull = live.empty() || (in.byte() & 15) == 0;
        const size_t i = live.empty() ? 0 : in.byte() % live.size();
        const int size = pickSize(in);
        const unsigned int flags = pickFlags(in);
        const Tallies before(pool);
        const HeapShape shape(heap());
        w.seen.calls = 0;
        void *p = pool.realloc(fromNull ? nullptr : live[i].mem, size, "faults", int(step), flags);
        if (callbacks && w.seen.calls != 1) fail("realloc did not call one callback", step);
        if (fromNull) {  // alloc with flags 0
            if (callbacks && (w.seen.size != uint32_t(size) + kHeader || w.seen.flags != 0 || w.seen.ptr))
                fail("realloc of null is not alloc with flags 0", step);
            if (!p) {
                expectUntouched(before, shape, size);
                return;
            }
            book(current, peak, size);
            admit(p, size, false);
            return;
        }
        Block old = live[i];
        if (callbacks && (w.seen.ptr != old.mem - kHeader || w.seen.size != uint32_t(size) + kHeader ||
                          w.seen.flags != (flags & mask)))
            fail("realloc callback arguments", step);
        if (!p) {
            expectUntouched(before, shape, size);
            const YULM::MemBlockHeader *h = reinterpret_cast<const YULM::MemBlockHeader *>(old.mem - kHeader);
            if (h->size != old.size || h->threadSlot != 1) fail("failed resize changed the header", step);
            return;
        }
        const int kept = old.size < size ? old.size : size;
        // Only the common prefix is compared: going from 100 bytes to 40 checks 40. The bytes past
        // the old size after growth are unspecified and are not looked at.
        if (kept && std::memcmp(p, old.shadow.data(), size_t(kept)) != 0) fail("resize lost contents", step);
        // Resizes always come out of and go into the main tally.
        current -= uint32_t(old.size);
        // The old size has come out before the new one is booked, so the peak sees only the final
        // total: 1000 with a block going from 300 to 500 gives 1200, not 1500. A block first
        // booked as secondary also leaves the main tally here, which may wrap as unsigned, and the
        // pool must match that.
        book(current, peak, size);
        live.erase(live.begin() + long(i));
        admit(p, size, false);
    }

    void release(Input &in) {
        if (live.empty()) return;
        const size_t i = in.byte() % live.size();
        Block b = live[i];
        // Mostly the flags the block was booked with; now and then others.
        unsigned int flags = b.secondary ? kSecondary : 0;
        // About one free in 32 names the other tally. The model then follows the flags passed in,
        // not where the block was booked.
        if ((in.byte() & 31) == 0) flags ^= kSecondary;
        w.seen.calls = 0;
        pool.free(b.mem, "faults", int(step), flags);
        // The slot that admit saw as 1 must already read 0 when the callback receives the header.
        if (callbacks && (w.seen.calls != 1 || w.seen.ptr != b.mem - kHeader || w.seen.slotAtFree != 0 ||
                          w.seen.flags != (flags & mask)))
            fail("free callback arguments", step);
        if (flags & kSecondary) secondary -= uint32_t(b.size);
        else current -= uint32_t(b.size);
        live.erase(live.begin() + long(i));
    }

    void run(Input &in) {
        while (!in.empty() && step < 3000) {
            ++step;
            const uint8_t op = in.byte();
            switch (op % 7) {
            case 0: case 1: if (live.size() < 128) alloc(in, false); break;
            case 2: if (live.size() < 128) alloc(in, true); break;
            // The limit of 128 live blocks is tested only for alloc and calloc; a realloc of null
            // may still add one.
            case 3: case 4: realloc(in); break;
            default: release(in); break;
            }
            // Each operation clears the reports of a failure it expected, so anything left here
            // came with a call that succeeded.
            if (!w.reports.empty()) fail("report without a failure", step);
            checkTallies();
            checkHeapAndBlocks();
        }
        while (!live.empty()) {
            Block b = live.back();
            live.pop_back();
            pool.free(b.mem, "faults", 0, b.secondary ? kSecondary : 0);
            if (b.secondary) secondary -= uint32_t(b.size);
            else current -= uint32_t(b.size);
        }
        // The tallies are compared with the model, not with zero. A 40-byte block booked in the
        // main tally but freed as secondary leaves 40 in one and a wrapped -40 in the other.
        checkTallies();
        checkHeapAndBlocks();
    }
};

void heapMode(World &w, Input &in) {
    const int length = 256 + int(in.u32() % 65536);
    const size_t skew = in.byte();
    // The extra 256 bytes make room for a skew of up to 255, so start plus length stays inside the
    // buffer.
    std::vector<uint8_t> buffer(size_t(length) + 256);
    uint8_t *start = buffer.data() + skew;
    BlockRun r(w, false);
    // Set-ups that must be refused, leaving the pool in callback mode.
    if (r.pool.init(nullptr, length, 8) != STATUS_OUT_OF_MEMORY || r.pool.init(start, 0, 8) != STATUS_OUT_OF_MEMORY)
        fail("init without a buffer accepted", 0);
    const YULM_STATUS st = r.pool.init(start, length, 8);
    if (st != STATUS_OK) {
        if (length >= 16384) fail("init of a roomy buffer refused", 0);
        if (r.pool.mAlloc != YULM::Memory_DefaultMalloc || r.pool.mCustom) fail("refused init left callback mode", 0);
        return;
    }
    // Rounds start up to the next multiple of 256: an address ending in 0x01 moves up by 255
    // bytes, while an aligned one stays.
    const uintptr_t base = (reinterpret_cast<uintptr_t>(start) + 255) & ~uintptr_t(255);
    if (reinterpret_cast<uintptr_t>(r.pool.mHeap) < base) fail("heap below the aligned base", 0);
    // Heap mode must serve everything from the buffer. With the callbacks null, a call through one
    // of them would crash the run.
    r.pool.mAlloc = nullptr;
    r.pool.mRealloc = nullptr;
    r.pool.mFree = nullptr;
    r.run(in);
    r.pool.close();
}

void callbackMode(World &w, Input &in) {
    std::vector<uint8_t> store(size_t(32768 + in.u16() * 4));
    w.backing = YULM::create_mspace_with_base(store.data(), store.size(), 0);
    if (!w.backing) fail("no backing heap", 0);
    BlockRun r(w, true);
    // Half the runs let all flags through; the others use a random mask, which may strip the
    // secondary bit. The model and the global must hold the same mask, or the expected flags and
    // tallies would differ.
    r.mask = in.byte() & 1 ? ~0u : in.u32();
    w.global.mMemoryTypeMask = r.mask;
    r.pool.mAlloc = cbAlloc;
    r.pool.mRealloc = cbRealloc;
    r.pool.mFree = cbFree;
    w.count.in = &in;
    w.count.left = int(in.byte() % 24);
    r.run(in);
    // Failures are switched off before the pool is closed, so that closing is not part of the
    // fault test.
    w.count.left = -1;
    r.pool.close();
    // The heap lives inside store, which is gone when this function returns.
    w.backing = nullptr;
}

// --- Bitmap mode: handles over an untouched range; the process-wide pool fails.

struct Handle {
    YULM::MemBlockHeader *h;
    int index, blocks, size;
};

void bitmapMode(World &w, Input &in) {
    static char range[1];  // never touched: only its address is stored
    const int bs = 1 << (in.byte() % 10);
    // Always one byte past a whole number of blocks, so rounding up matters for any block size
    // above 1.
    const int length = 1 + int(in.u16() % 2048) * bs;
    // Must be set before initCustom, so that the bitmap and lock of the set-up itself can fail.
    w.failProc = true;
    w.count.in = &in;
    w.count.left = int(in.byte() % 6);
    YULM::MemPool pool;
    long step = 0;
    const YULM_STATUS st = pool.initCustom(range, length, bs);
    // Rounds up to whole blocks, then down to a multiple of 4. With bs 8 and length 41 that is 6,
    // then 4, and a one-byte bitmap. A range of fewer than 4 blocks ends up with none.
    const int blocks = int(((int64_t(length) + bs - 1) / bs) & ~int64_t(3));
    bool bitmapReport = false;
    for (const Report &r : w.reports)
        bitmapReport |= r.text == testsupport::siteText(YULM::sites::kBitmap) && r.size == (blocks + 7) / 8;
    if (!pool.mBitmap) {  // the bitmap could not be had: refused, callback mode
        if (st != STATUS_OUT_OF_MEMORY || pool.mCustom || !bitmapReport) fail("refused bitmap not handled", 0);
        w.failProc = false;
        return;
    }
    // The lock may have failed after bitmap mode was entered: the set-up
    // says so, and the first call makes one lazily.
    if (st != STATUS_OK && (st != STATUS_OUT_OF_MEMORY || pool.mCrit || !pool.mCustom)) fail("lock failure", 0);
    if (st == STATUS_OK && !w.reports.empty()) fail("report on a good set-up", 0);
    // A failed lock may have left a report; the steps below count reports from zero.
    w.reports.clear();

    std::vector<Handle> handles;
    auto bitmapBytes = [&] { return std::vector<uint8_t>(pool.mBitmap, pool.mBitmap + (blocks + 7) / 8); };
    // The hint promises that no block below it is free; a negative hint means that none is free at
    // all. For hint 5, bits 0 to 4 must be set. It does not promise that block 5 itself is free.
    auto hintHolds = [&] {
        const int hint = pool.mFirstFree;
        const int limit = hint < 0 ? blocks : hint;
        for (int k = 0; k < limit; ++k)
            if (!((pool.mBitmap[k >> 3] >> (k & 7)) & 1)) return false;
        return true;
    };
    while (!in.empty() && step < 1500) {
        ++step;
        const uint8_t op = in.byte();
        const std::vector<uint8_t> bits = bitmapBytes();
        const Tallies before(pool);
        const uint32_t procBefore = w.proc.mCurrentAllocated[0];
        int procDelta = 0;  // handles drawn (+1) or returned (-1) by this step
        if ((op & 3) != 3 || handles.empty()) {  // alloc
            const int size = int(in.u16() % uint32_t(bs * 24 + 1));
            void *p = pool.alloc(size, "faults", int(step), 0);
            if (!p) {
                // Either no run fits, or the handle could not be had; then the
                // process-wide pool reported first.
                const std::string want = "faults (" + std::to_string(step) + ")";
                // Two reports are allowed only in this order: first the process-wide pool's for
                // the 16-byte handle, then this pool's for the size asked for.
                const bool handleFailed = w.reports.size() == 2 && w.reports[0].text == testsupport::siteText(YULM::sites::kBitmapHandle) &&
                                          w.reports[0].size == 16;
                if (w.reports.empty() || w.reports.back().text != want || w.reports.back().size != size ||
                    (w.reports.size() != 1 && !handleFailed))
                    fail("bitmap failure reports", step);
                w.reports.clear();
                // The failure path leaves with continue and so skips the checks at the end of the
                // loop; it has to test the hint and the process-wide tally itself.
                if (bitmapBytes() != bits || !(Tallies(pool) == before) || !hintHolds() ||
                    w.proc.mCurrentAllocated[0] != procBefore)
                    fail("failed bitmap alloc changed state", step);
                continue;
            }
            Handle h{static_cast<YULM::MemBlockHeader *>(p), 0, 0, size};
            h.index = h.h->blockIndex;
            h.blocks = h.h->numBlocks;
            // A size of 17 with bs 8 needs 3 blocks, and a size of 0 needs none.
            if (h.blocks != (size + bs - 1) / bs || h.index < 0 || h.index + h.blocks > blocks)
                fail("handle outside the range", step);
            // The bits are those copied before the call, so this shows that the run given out
            // overlapped no block in use at that time.
            for (int k = h.index; k < h.index + h.blocks; ++k)
                if ((bits[size_t(k >> 3)] >> (k & 7)) & 1) fail("run was not free", step);
            handles.push_back(h);
            procDelta = 1;
        } else if (op & 4) {  // resize: never allocates, so only a missing run fails it
            const size_t i = in.byte() % handles.size();
            Handle &h = handles[i];
            const int size = int(in.u16() % uint32_t(bs * 24 + 1));
            void *p = pool.realloc(h.h, size, "faults", int(step), 0);
            if (!p) {
                if (w.reports.size() != 1 || bitmapBytes() != bits || !(Tallies(pool) == before) || !hintHolds() ||
                    h.h->blockIndex != h.index || h.h->numBlocks != h.blocks || h.h->size != h.size)
                    fail("failed resize changed state", step);
                w.reports.clear();
                continue;
            }
            // A resize may move the run, so index and count are read again from the handle, which
            // itself stays the same object.
            h.index = h.h->blockIndex;
            h.blocks = h.h->numBlocks;
            h.size = size;
        } else {
            const size_t i = in.byte() % handles.size();
            pool.free(handles[i].h, "faults", int(step), 0);
            handles.erase(handles.begin() + long(i));
            procDelta = -1;
        }
        if (!w.reports.empty()) fail("report without a failure", step);
        if (!hintHolds()) fail("hint invariant broken", step);
        // For a returned handle the product is -16, which as uint32_t wraps, and adding it
        // subtracts 16: 48 becomes 32. A resize leaves procDelta at 0.
        if (w.proc.mCurrentAllocated[0] != procBefore + uint32_t(16 * procDelta)) fail("handle bytes", step);
    }
    for (const Handle &h : handles) pool.free(h.h, "faults", 0, 0);
    if (pool.mBlocksUsed != 0 || pool.mCurrentAllocated[0] != 0) fail("bitmap tallies after freeing all", step);
    w.count.left = -1;
    pool.close();
    w.failProc = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    World w;
    w.proc.mAlloc = procAlloc;
    w.proc.mRealloc = procRealloc;
    w.proc.mFree = procFree;
    w.global.mMemPool = &w.proc;
    w.global.mSystemCallback = recordEvent;
    w.global.mMemoryTypeMask = ~0u;
    YULM::Global *saved = YULM::gGlobal;
    // The pools find their callbacks, mask and process-wide pool through this global, so it must
    // be in place before a mode starts. The old value is put back at the end, since w is a local.
    YULM::gGlobal = &w.global;
    gWorld = &w;
    switch (in.byte() % 3) {
    case 0: heapMode(w, in); break;
    case 1: callbackMode(w, in); break;
    default: bitmapMode(w, in); break;
    }
    // The mode's own pool is finished by now, so its bitmap, lock and handles must all have been
    // given back, even where the set-up was refused halfway.
    if (w.proc.mCurrentAllocated[0] != 0) fail("process-wide pool not empty at the end", -1);
    w.proc.close();
    gWorld = nullptr;
    YULM::gGlobal = saved;
    return 0;
}
