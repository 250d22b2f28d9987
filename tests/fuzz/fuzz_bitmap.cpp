// Fuzz target: the pool's bitmap mode against a reference model of its rules.
// Every result is compared: handle or null, run, bitmap bits, first-free hint,
// block and byte tallies, failure reports and handles in the process-wide
// pool. The managed range is an inaccessible page the pool must never touch.
// Each input builds its own process-wide pool.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "yulm_memory.h"

namespace {

using Input = testsupport::FuzzInput;

// Ends the process by abort, so the first mismatch stops the input at hand. Step 0 means the first
// set-up, before an operation has run.
[[noreturn]] void fail(const char *what, long step) {
    std::fprintf(stderr, "fuzz_bitmap: %s (step %ld)\n", what, step);
    std::abort();
}

// The process-wide pool's store: malloc with new blocks filled with a
// pattern, so bits past the last block of a bitmap have a known value.
constexpr uint8_t kPattern = 0xA5;
void *procAlloc(unsigned int size, unsigned int) {
    void *p = std::malloc(size);
    if (p) std::memset(p, kPattern, size);
    return p;
}
void *procRealloc(void *p, unsigned int size, unsigned int) { return std::realloc(p, size); }
void procFree(void *p, unsigned int) { std::free(p); }

struct Report {
    std::string text;
    long size;
};
std::vector<Report> *gReports;
YULM_STATUS recordEvent(void *, unsigned int event, void *text, void *size) {
    // The failed size arrives in the pointer argument's own value, so it is cast back and not read
    // through. The text is copied into a string, which lets expectReport look at it after the
    // callback has returned. With gReports null, events are dropped.
    if (event == SYSTEM_EVENT_ALLOCATION_FAILED && gReports)
        gReports->push_back(Report{static_cast<const char *>(text), static_cast<long>(reinterpret_cast<intptr_t>(size))});
    return STATUS_OK;
}

// An address range no one may read or write.
void *forbiddenRange() {
    // Mapped once per process and kept, so every set-up passes the same base address and setUp can
    // compare mBase with it.
    static void *page = [] {
#if defined(_WIN32)
        void *m = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
        if (!m) std::abort();
#else
        void *m = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
#endif
        return m;
    }();
    return page;
}

constexpr unsigned int kSecondary = YULM::MEMORY_TYPE_SECONDARY;

// The bitmap pool as defined: bits, hint, handles and tallies, plain.
struct Model {
    int numBlocks = 0, blockSize = 1;
    std::vector<uint8_t> used;
    // Where the search for a free run begins; -1 means no free block is known, and allocations
    // then fail without a search. It may point at a used block, since a clear of zero blocks can
    // also lower it.
    int hint = 0;
    int blocksUsed = 0, blocksUsedMax = 0, peakBlockBytes = 0, peakBlockWaste = 0;
    uint32_t current = 0, peak = 0, secondary = 0, peakSecondary = 0;

    // The secondary tallies are left out of this reset on purpose of the comparison: they carry
    // over from one set-up to the next, while the main ones restart at zero.
    void setUp(int length, int bs) {
        blockSize = bs;
        // Rounds the length up to whole blocks, then down to a multiple of four. Length 100 with
        // blocks of 8 gives 13, then 12; three blocks or fewer give 0, a pool with no blocks at
        // all. The 64-bit sum keeps the rounding from overflowing.
        numBlocks = int(((int64_t(length) + bs - 1) / bs) & ~int64_t(3));
        used.assign(size_t(numBlocks), 0);
        hint = 0;
        blocksUsed = blocksUsedMax = peakBlockBytes = peakBlockWaste = 0;
        current = peak = 0;
    }

    // Finds the lowest run of n free blocks in [s, limit) by counting free blocks in a row and
    // restarting at each used one. With blocks 0 and 2 used, n = 2 and limit 5, the count goes 0,
    // 1, 0, 1, 2 and the result is 5 - 2 = 3. For n = 0 it returns s itself, so a zero-block
    // request succeeds whenever the hint is not -1.
    int firstFit(int s, int n, int limit) const {
        if (s < 0) return -1;
        int run = 0, i = s;
        while (run < n && i < limit) {
            run = used[size_t(i)] ? 0 : run + 1;
            ++i;
        }
        return run == n ? i - n : -1;
    }

    void set(int start, int value, int count) {
        for (int k = start; k < start + count; ++k) used[size_t(k)] = value ? 1 : 0;
        if (value) {
            // Only a run that starts at the hint moves it past the run's end. If the block there
            // is used, or lies past the last one, the search goes on from that point and gives -1
            // when nothing is free.
            if (start == hint) hint = start + count;
            if (hint >= 0 && hint < numBlocks && !used[size_t(hint)]) return;
            hint = firstFit(hint, 1, numBlocks);
        } else if (hint == -1 || hint > start) {
            // Freeing can only lower the hint, or revive it from -1.
            hint = start;
        }
    }

    int blocksFor(int size) const { return int((int64_t(size) + blockSize - 1) / blockSize); }

    void book(int size) {
        current += uint32_t(size);
        if (current > peak) peak = current;
    }
    // Call after book, because the waste is taken against the byte peak. With blocks of 16, a
    // first request of 20 bytes takes 2 blocks: 32 peak bytes less a peak of 20 leaves 12. The
    // figures change only when the block count reaches a new high.
    void bookBlocks(int n) {
        blocksUsed += n;
        if (blocksUsed > blocksUsedMax) {
            blocksUsedMax = blocksUsed;
            peakBlockBytes = int(uint32_t(blocksUsedMax) * uint32_t(blockSize));
            peakBlockWaste = int(uint32_t(peakBlockBytes) - peak);
        }
    }
};

// One live allocation as the model expects it: h belongs to the pool, the other fields are the
// model's own copy, which compare checks against the header.
struct Handle {
    YULM::MemBlockHeader *h;
    int index, blocks, size;
};

// Holds the pool under test, the process-wide pool behind it and the model. Each operation runs on
// the real pool first, then on the model, and compare checks that both ended in the same state.
struct Run {
    YULM::Global global{};
    YULM::MemPool proc;
    YULM::MemPool pool;
    Model m;
    std::vector<Handle> handles;
    std::vector<Report> reports;
    uint32_t procBase = 0;  // the process-wide pool's bytes besides the handles
    long step = 0;
    bool active = false;

    void compare() {
        if (!active) return;
        const long s = step;
        if (pool.mFirstFree != m.hint) fail("first-free hint differs", s);
        if (pool.mBlocksUsed != m.blocksUsed || pool.mBlocksUsedMax != m.blocksUsedMax) fail("block counts differ", s);
        if (pool.mPeakBlockBytes != m.peakBlockBytes || pool.mPeakBlockWaste != m.peakBlockWaste)
            fail("block peaks differ", s);
        if (pool.mCurrentAllocated[0] != m.current || pool.mCurrentAllocated[1] != m.current ||
            pool.mPeakAllocated != m.peak)
            fail("byte tallies differ", s);
        if (pool.mCurrentSecondary != m.secondary || pool.mPeakSecondary != m.peakSecondary)
            fail("secondary tally differs", s);
        const int n = m.numBlocks;
        for (int k = 0; k < n; ++k)
            if (((pool.mBitmap[k >> 3] >> (k & 7)) & 1) != m.used[size_t(k)]) fail("bitmap bit differs", s);
        if (n & 7) {  // bits past the last block are never touched
            // The block count is a multiple of four, so only a remainder of 4 gets here. With 12
            // blocks the mask is 0xF0, and the high half of byte 1 must still be 0xA0 from the
            // fill pattern.
            const uint8_t beyond = uint8_t(0xFF << (n & 7));
            if ((pool.mBitmap[n >> 3] & beyond) != (kPattern & beyond)) fail("bit past the last block touched", s);
        }
        if (proc.mCurrentAllocated[0] != procBase + 16u * handles.size()) fail("handle bytes in the process pool", s);
        for (const Handle &h : handles) {
            if (h.h->blockIndex != h.index || h.h->numBlocks != h.blocks || h.h->size != h.size)
                fail("handle fields differ", s);
            if (pool.getSize(h.h, "bitmap", 0) != h.size) fail("getSize differs", s);
        }
    }

    void expectReport(int size) {
        // The step number is passed to the pool as the line argument, so the text "bitmap (7)"
        // ties a report to the call made in step 7.
        const std::string want = "bitmap (" + std::to_string(step) + ")";
        if (reports.size() != 1 || reports[0].text != want || reports[0].size != size) fail("failure report", step);
        reports.clear();
    }

    void setUp(int length, int bs) {
        const YULM_STATUS st = pool.initCustom(forbiddenRange(), length, bs);
        if (length == 0) {
            if (st != STATUS_OUT_OF_MEMORY) fail("initCustom of length 0 accepted", step);
            // The model stays as it was, so the next compare also proves that a refused set-up
            // left the pool's earlier state alone.
            return;
        }
        if (st != STATUS_OK) fail("initCustom refused", step);
        m.setUp(length, bs);
        if (pool.mNumBlocks != m.numBlocks || pool.mSize != m.numBlocks * bs || pool.mBlockSize != bs ||
            !pool.mCustom || pool.mBase != forbiddenRange() || pool.mAlloc || pool.mRealloc || pool.mFree)
            fail("geometry after initCustom", step);
        if (proc.getSize(pool.mBitmap, "", 0) != (m.numBlocks + 7) / 8) fail("bitmap size", step);
        // Taken while no handles exist; from here on compare expects exactly 16 more bytes for
        // each live handle.
        procBase = proc.mCurrentAllocated[0];
        active = true;
    }

    void freeHandle(size_t i, unsigned int flags) {
        // A copy, because the erase on the next line would leave a reference pointing at another
        // entry or past the end.
        Handle h = handles[i];
        handles.erase(handles.begin() + long(i));
        pool.free(h.h, "bitmap", int(step), flags);
        // The flags of this call choose the tally, not those of the allocation. The two may
        // differ, so a tally can drop below zero; it is unsigned and wraps.
        if (flags & kSecondary) {
            m.secondary -= uint32_t(h.size);
        } else {
            m.current -= uint32_t(h.size);
        }
        m.blocksUsed -= h.blocks;
        m.set(h.index, 0, h.blocks);
    }

    // clear asks for zeroing, which bitmap mode never does (the range is
    // inaccessible, so a clear would fault).
    void alloc(int size, unsigned int flags, bool viaCalloc, bool clear) {
        void *got = viaCalloc ? pool.calloc(size, "bitmap", int(step), flags)
                              : pool.alloc(size, "bitmap", int(step), flags, clear);
        const int n = m.blocksFor(size);
        const int start = m.firstFit(m.hint, n, m.numBlocks);
        if (start < 0) {
            if (got) fail("alloc succeeded where no run fits", step);
            expectReport(size);
            return;
        }
        if (!got) fail("alloc failed where a run fits", step);
        m.set(start, 1, n);
        if (flags & kSecondary) {
            m.secondary += uint32_t(size);
            if (m.secondary > m.peakSecondary) m.peakSecondary = m.secondary;
        } else {
            m.book(size);
        }
        m.bookBlocks(n);
        YULM::MemBlockHeader *h = static_cast<YULM::MemBlockHeader *>(got);
        if (h->threadSlot != 1) fail("handle thread slot", step);
        handles.push_back(Handle{h, start, n, size});
    }

    void realloc(size_t i, int size, unsigned int flags) {
        Handle &h = handles[i];
        void *got = pool.realloc(h.h, size, "bitmap", int(step), flags);
        const int n = m.blocksFor(size);
        // The handle's own blocks are released before the search, so the new run may overlap the
        // old one.
        m.set(h.index, 0, h.blocks);
        int start = -1;
        const int64_t end = int64_t(h.index) + n;
        // Cutting the range to n blocks means a fit can only start at the present index, so
        // staying in place is tried before the search from the hint. A handle at 4 growing to 3
        // blocks needs 4, 5 and 6 free.
        const int limit = end < m.numBlocks ? int(end) : m.numBlocks;
        if (m.firstFit(h.index, n, limit) >= 0) start = h.index;
        else start = m.firstFit(m.hint, n, m.numBlocks);
        if (start < 0) {
            // A failed resize keeps the old run, so its blocks are marked used again; size and
            // tallies have not been touched yet.
            m.set(h.index, 1, h.blocks);
            if (got) fail("resize succeeded where no run fits", step);
            expectReport(size);
            return;
        }
        if (got != h.h) fail("resize gave another handle", step);
        m.set(start, 1, n);
        // Resizing books on the main tally whatever the flags say, which is why the secondary one
        // is absent here.
        m.current -= uint32_t(h.size);
        m.book(size);
        m.blocksUsed -= h.blocks;
        m.bookBlocks(n);
        h.index = start;
        h.blocks = n;
        h.size = size;
    }
};

}  // namespace

// Decodes the input into a set-up and up to 2000 operations, comparing pool and model after each.
// The global pointers refer to the local Run, so they must be put back before it goes out of
// scope.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    Run r;
    r.proc.mAlloc = procAlloc;
    r.proc.mRealloc = procRealloc;
    r.proc.mFree = procFree;
    r.global.mMemPool = &r.proc;
    r.global.mSystemCallback = recordEvent;
    r.global.mMemoryTypeMask = ~0u;
    YULM::Global *savedGlobal = YULM::gGlobal;
    YULM::gGlobal = &r.global;
    gReports = &r.reports;

    auto geometry = [&](bool allowZero) {
        const uint8_t k = in.byte();
        // Block sizes are either 1, 16, 256 or 4096, or any value from 1 to 4096.
        int bs = (k & 0x80) ? 1 << (k & 12) : 1 + int(in.u16() % 4096);
        const uint32_t blocks = in.u16() % 2100;
        int length = int(1 + in.u32() % (uint32_t(bs) * (blocks + 1)));
        if (allowZero && (k & 0x7F) == 0x7F) length = 0;
        r.setUp(length, bs);
    };
    geometry(false);
    r.compare();

    while (!in.empty() && r.step < 2000) {
        ++r.step;
        // The low three bits choose the operation, 0x80 the secondary flag and 0x40 the clear
        // request. Reading more or fewer bytes in any branch changes what saved inputs mean.
        const uint8_t op = in.byte();
        const unsigned int flags = (op & 0x80) ? kSecondary : 0;
        const size_t pick = r.handles.empty() ? 0 : in.byte() % r.handles.size();
        auto pickSize = [&] {
            const uint8_t k = in.byte();
            if (k < 16) return int(k);  // 0 to 15 bytes, including the zero-block request
            const int room = r.m.blockSize * (r.m.numBlocks ? r.m.numBlocks : 1);
            // Mostly less than eight blocks, otherwise up to nearly one block more than the pool
            // holds, so that some requests cannot fit. With 8 blocks of 64 the upper limit is 575
            // bytes, and anything above 512 needs a ninth block.
            return int(in.u32() % uint32_t(k < 200 ? r.m.blockSize * 8 : room + r.m.blockSize));
        };
        switch (op & 7) {
        case 0:
        case 1:
            if (r.handles.size() < 256) r.alloc(pickSize(), flags, false, (op & 0x40) != 0);
            break;
        case 2:
            if (r.handles.size() < 256) r.alloc(pickSize(), flags, true, true);
            break;
        case 3:
        case 4:
            if (!r.handles.empty()) r.freeHandle(pick, flags);
            break;
        case 5:
            if (!r.handles.empty()) r.realloc(pick, pickSize(), flags);
            break;
        case 6: {  // a direct set of a range inside the bitmap
            // An empty pool is skipped first, since its block count is the divisor below.
            if (r.m.numBlocks == 0 || (in.byte() & 3)) break;
            const int start = int(in.u16() % uint32_t(r.m.numBlocks));
            const int count = int(in.u16() % uint32_t(r.m.numBlocks - start + 1));
            const int value = in.byte() & 1;
            // Bits change without regard to live handles, so a later run may overlap one. The
            // model keeps plain bits with no owners and therefore follows along.
            r.pool.set(start, value, count);
            r.m.set(start, value, count);
            break;
        }
        default:  // a fresh set-up once every handle is back
            if (in.byte() & 7) break;
            while (!r.handles.empty()) r.freeHandle(r.handles.size() - 1, 0);
            geometry(true);
            break;
        }
        // Expected reports were already cleared by expectReport, so one left here came from a call
        // that should have succeeded.
        if (!r.reports.empty()) fail("unexpected failure report", r.step);
        r.compare();
    }

    while (!r.handles.empty()) r.freeHandle(r.handles.size() - 1, 0);
    r.compare();
    // This pool closes before the process-wide one, which holds its bitmap; the tally checked
    // below must be back at zero in between.
    r.pool.close();
    if (r.pool.mCustom || r.pool.mBitmap || r.pool.mCrit) fail("close left bitmap mode", r.step);
    if (r.proc.mCurrentAllocated[0] != 0) fail("process pool not empty after close", r.step);
    r.proc.close();
    gReports = nullptr;
    YULM::gGlobal = savedGlobal;
    return 0;
}
