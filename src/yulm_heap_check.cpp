// The heap kit's invariant checker (layout: yulm_heap_internal.h): the blocks
// tile the region, free blocks are coalesced and each sits once in the list of
// its class, the bitmaps match the lists, cached blocks sit once on the fast
// list of their size, and the totals match. Not exported; for tests and fuzzing.
#include <cstdint>

#include "yulm_heap.h"
#include "yulm_heap_check.h"
#include "yulm_heap_internal.h"

namespace YULM {

using namespace heapdetail;

namespace {

inline Heap *heapOf(mspace msp) { return static_cast<Heap *>(msp); }

// A fast-list entry is marked by the low bit of its link word (links point at
// block headers, which are word aligned).
constexpr uintptr_t LINK_MARK = 1;
inline uintptr_t linkOf(const Block *b) { return reinterpret_cast<uintptr_t>(b->next); }
inline Block *unmarked(uintptr_t link) { return reinterpret_cast<Block *>(link & ~LINK_MARK); }

// The checker's walk; marks each listed free block (MARK_BIT) and each
// fast-list entry (LINK_MARK) on the way, which the walk or the caller clears again.
const char *checkHeap(Heap *h) {
    char *first = h->first, *sentinel = h->sentinel;
    // Headers sit one WORD below an ALIGN boundary, so that the word after the header is aligned.
    // With a WORD of 8 and an ALIGN of 16, a header at 0x1008 passes because 0x1010 is a multiple
    // of 16.
    if ((reinterpret_cast<uintptr_t>(first) + WORD) % ALIGN || (reinterpret_cast<uintptr_t>(sentinel) + WORD) % ALIGN)
        return "control record: misaligned region bounds";
    if (h->flCount == 0 || h->flCount > FL_MAX) return "control record: bad class count";
    // The region must start past the control record and hold at least one block. The casts of
    // sentinel - first to size_t below rely on this, since a negative difference would turn into a
    // huge count.
    if (first < reinterpret_cast<char *>(h) + controlBytes(h->flCount) || sentinel < first + MIN_BLOCK)
        return "control record: bad region bounds";
    if (h->footprint != static_cast<size_t>(sentinel + WORD - reinterpret_cast<char *>(h)))
        return "control record: footprint does not match the region";
    if (h->maxRequest != static_cast<size_t>(sentinel - first) - WORD)
        return "control record: largest request does not match the region";
    // The table pointer is stored in the record, so it is worked out afresh here before step 2
    // reads any list through it.
    if (h->fast != reinterpret_cast<FastList *>(h->heads() + size_t(h->flCount) * SL_COUNT) ||
        h->fastLists != fastListsFor(h->flCount))
        return "control record: fast list table misplaced";
    if (h->fastRequestEnd != fastRequestEndFor(h->fastLists, h->maxRequest) || h->fastBlockEnd != fastBlockEndFor(h->fastLists))
        return "control record: fast list bounds wrong";
    // No region can hold more blocks than this, which makes it the limit for the list walk in step
    // 1.
    const size_t maxBlocks = static_cast<size_t>(sentinel - first) / MIN_BLOCK;
    // Tested before an entry's header is read, so that a damaged link ends in a message instead of
    // being followed.
    auto inRegion = [&](const Block *e) {
        const char *c = reinterpret_cast<const char *>(e);
        return c >= first && c < sentinel && (reinterpret_cast<uintptr_t>(c) + WORD) % ALIGN == 0;
    };

    // 1. Lists and bitmaps. Each entry gets marked, so that the walk below can
    // tell that every entry is a real block, listed once.
    size_t listed = 0;
    if (h->flBitmap >> FL_MAX) return "bitmap: first-level bit beyond the class count";
    // Runs over all FL_MAX words, not just flCount: findFree follows any set bit, and a class past
    // flCount would index beyond the list heads, where the fast list table begins.
    for (unsigned fl = 0; fl < FL_MAX; ++fl) {
        if (fl >= h->flCount) {
            if (h->slBitmap[fl]) return "bitmap: second-level bits beyond the class count";
            if ((h->flBitmap >> fl) & 1) return "bitmap: first-level bit beyond the class count";
            continue;
        }
        if (bool((h->flBitmap >> fl) & 1) != (h->slBitmap[fl] != 0))
            return "bitmap: first-level bit disagrees with its second-level word";
        for (unsigned sl = 0; sl < SL_COUNT; ++sl) {
            Block *e = h->heads()[fl * SL_COUNT + sl];
            if (bool((h->slBitmap[fl] >> sl) & 1) != (e != nullptr)) return "bitmap: bit disagrees with its list";
            for (Block *prev = nullptr; e; prev = e, e = e->next) {
                if (!inRegion(e)) return "list: entry outside the region";
                if (!(e->head & FREE_BIT)) return "list: entry not free";
                // A mark already present means that the entry was reached before, through a loop
                // in this list or from another one; this also ends the walk of a circular list.
                if (e->head & MARK_BIT) return "list: entry listed twice";
                if (e->prev != prev) return "list: back link broken";
                size_t es = blockSize(e);
                if (es < MIN_BLOCK || es > static_cast<size_t>(sentinel - reinterpret_cast<char *>(e)))
                    return "list: entry with a bad size";
                unsigned efl, esl;
                mapping(es, efl, esl);
                // findFree hands out the head of a higher class without comparing sizes, so a
                // block filed too high could be given to a request larger than itself.
                if (efl != fl || esl != sl) return "list: block in the wrong class";
                e->head |= MARK_BIT;
                if (++listed > maxBlocks) return "list: more entries than blocks";
            }
        }
    }

    // 2. Fast lists: each entry a cached block of the list's size, listed once.
    size_t cached = 0, cachedSum = 0;
    if (h->cacheLimit != h->footprint >> FAST_SHARE_LOG2) return "control record: fast list limit wrong";
    for (unsigned i = 0; i < h->fastLists; ++i) {
        size_t n = 0;
        for (Block *e = h->fast[i].head; e; ++n) {
            // The stored count bounds the loop: with a count of 3, a fourth entry arrives with n
            // at 3 and is refused.
            if (n >= h->fast[i].count) return "fast list: more entries than its count";
            if (!inRegion(e)) return "fast list: entry outside the region";
            if (e->head & FREE_BIT) return "fast list: entry free";
            if (!(e->head & CACHED_BIT)) return "fast list: entry not marked cached";
            if (blockSize(e) != fastSize(i)) return "fast list: block of another size";
            uintptr_t link = linkOf(e);
            if (link & LINK_MARK) return "fast list: entry listed twice";
            // The mark goes into the link, leaving the header with its size and flags as the walk
            // in step 3 needs them. The plain link was saved first, to move on by.
            e->next = reinterpret_cast<Block *>(link | LINK_MARK);
            ++cached;
            cachedSum += fastSize(i);
            e = unmarked(link);
        }
        if (n != h->fast[i].count) return "fast list: count wrong";
    }
    if (cachedSum > h->cacheLimit) return "fast list: more bytes than their limit";
    // cacheRoom is what remains of the limit, so a limit of 1024 with 960 left must match 64 bytes
    // found on the lists.
    if (cachedSum != h->cacheLimit - h->cacheRoom) return "totals: cached bytes wrong";

    // 3. Physical walk: the blocks tile the region up to the end marker.
    size_t freeCount = 0, freeSum = 0, marked = 0, live = 0, cachedSeen = 0;
    bool prevFree = false;
    char *c = first;
    while (c < sentinel) {
        Block *b = reinterpret_cast<Block *>(c);
        // This copy is taken before the mark is cleared, so the later test for a free block in no
        // list still sees whether it was marked.
        size_t head = b->head;
        size_t size = head & ~FLAG_MASK;
        bool isFree = head & FREE_BIT;
        // A size of at least MIN_BLOCK keeps the walk moving, and one within the remaining bytes
        // keeps it from stepping past the end marker.
        if (size < MIN_BLOCK || size > static_cast<size_t>(sentinel - c)) return "tiling: block with a bad size";
        if (head & FLAG_MASK & ~(FREE_BIT | PREV_FREE_BIT | MARK_BIT)) return "tiling: stray flag bits";
        // release trusts this bit when it reads the word below a header as the size of a free
        // predecessor, so a wrong bit would merge from a false address.
        if (bool(head & PREV_FREE_BIT) != prevFree) return "tiling: previous-free bit wrong";
        if (isFree) {
            if (head & MARK_BIT) {
                b->head &= ~MARK_BIT;
                marked++;
            }
            if (prevFree) return "coalescing: two free neighbours";
            if (*footerOf(b, size) != size) return "tiling: footer of a free block wrong";
            if (!(head & MARK_BIT)) return "list: free block in no list";
            freeCount++;
            freeSum += size;
        } else if (head & CACHED_BIT) {
            if (!(linkOf(b) & LINK_MARK)) return "fast list: cached block in no list";
            b->next = unmarked(linkOf(b));
            cachedSeen++;
        } else {
            live++;
        }
        // A cached block counts as not free here: its neighbours must not merge with it while it
        // waits on its list.
        prevFree = isFree;
        c += size;
    }
    if (c != sentinel) return "tiling: blocks overrun the end marker";
    // The end marker has no size and is never free, which stops release from merging the last
    // block beyond the region.
    size_t sh = reinterpret_cast<Block *>(sentinel)->head;
    if (sh & ~PREV_FREE_BIT) return "end marker damaged";
    if (bool(sh & PREV_FREE_BIT) != prevFree) return "end marker: previous-free bit wrong";
    // The walk clears marks only at true block starts. If 3 entries were listed and 2 marks met,
    // one entry points into the middle of a block.
    if (marked != listed) return "list: entry that is not a block";
    if (cachedSeen != cached) return "fast list: entry that is not a block";
    // Must come before the subtraction below, which is unsigned and would wrap. With 5 live and 3
    // cached blocks spareBlocks is 2; caching one more makes it 4 and 4, hence 0.
    if (cached > live) return "fast list: more cached blocks than live ones";
    if (live - cached != h->spareBlocks) return "totals: spare block count wrong";
    if (freeCount != h->freeBlocks) return "totals: free block count wrong";
    if (freeSum != h->freeBytes) return "totals: free bytes wrong";
    return nullptr;
}

}  // namespace

// The check writes temporary marks into headers and links, so no other call may use the heap
// meanwhile. When all invariants hold, the walk has already removed every mark.
bool mspace_check(mspace msp, const char **why) {
    const char *problem = nullptr;
    Heap *h = heapOf(msp);
    if (!h) {
        problem = "null heap";
    } else if (h->magic != HEAP_MAGIC) {
        // With a class count out of range the list heads cannot be indexed, and checkHeap has then
        // returned before setting any mark.
        problem = "control record: bad magic";
    } else if ((problem = checkHeap(h)) != nullptr && h->flCount && h->flCount <= FL_MAX) {
        // Leave no mark behind on any entry the walk reached.
        char *first = h->first, *sentinel = h->sentinel;
        size_t maxBlocks = sentinel > first ? static_cast<size_t>(sentinel - first) / MIN_BLOCK : 0;
        for (unsigned i = 0; i < h->flCount * SL_COUNT; ++i) {
            size_t n = 0;
            // The broken list may be circular, so the count ends the loop, and a link leading
            // outside the region ends it too.
            for (Block *e = h->heads()[i]; e && n <= maxBlocks; e = e->next, ++n) {
                char *c = reinterpret_cast<char *>(e);
                if (c < first || c >= sentinel || (reinterpret_cast<uintptr_t>(c) + WORD) % ALIGN) break;
                // Only entries with FREE_BIT set were given MARK_BIT, so other headers are left
                // untouched.
                if (e->head & FREE_BIT) e->head &= ~MARK_BIT;
            }
        }
        // The table is read only if its pointer and length are plausible, as either may be the
        // very fault reported.
        if (h->fast == reinterpret_cast<FastList *>(h->heads() + size_t(h->flCount) * SL_COUNT) &&
            h->fastLists <= FAST_LISTS) {
            for (unsigned i = 0; i < h->fastLists; ++i) {
                size_t n = 0;
                for (Block *e = h->fast[i].head; e && n <= maxBlocks; ++n) {
                    char *c = reinterpret_cast<char *>(e);
                    if (c < first || c >= sentinel || (reinterpret_cast<uintptr_t>(c) + WORD) % ALIGN) break;
                    // The link is restored before it is followed; on an entry that was never
                    // marked this changes nothing.
                    e->next = unmarked(linkOf(e));
                    e = e->next;
                }
            }
        }
    }
    if (why) *why = problem;
    return problem == nullptr;
}

}  // namespace YULM
