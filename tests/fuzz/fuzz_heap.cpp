// Fuzz target: the heap kit driven by a byte stream of malloc, calloc,
// realloc, memalign, free and independent_* calls over a buffer of chosen
// size and misalignment, and bursts of one small size made and freed, which
// fill the fast lists up to their bounds. After every step the kit's checker passes,
// mallinfo's figures add up, and every live block holds what was written to
// it, aligned, inside the buffer and disjoint; a fence around the buffer
// stays untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "yulm_heap.h"
#include "yulm_heap_check.h"

namespace {

using Input = testsupport::FuzzInput;

[[noreturn]] void fail(const char *what, size_t step) {
    std::fprintf(stderr, "fuzz_heap: %s (step %zu)\n", what, step);
    std::abort();
}

constexpr size_t kFence = 64;
constexpr uint8_t kFenceByte = 0xFE;
constexpr size_t kMaxLive = 96;

struct Live {
    uint8_t *mem;
    size_t size;
    std::vector<uint8_t> shadow;  // what the block must hold
};

struct Run {
    YULM::mspace heap = nullptr;
    uint8_t *lo = nullptr, *hi = nullptr;  // the buffer handed to the kit
    std::vector<Live> live;
    size_t step = 0;
    uint8_t stamp = 1;

    void fill(Live &b) {
        for (size_t i = 0; i < b.size; ++i) b.shadow[i] = static_cast<uint8_t>(stamp + i * 7);
        if (b.size) std::memcpy(b.mem, b.shadow.data(), b.size);
        ++stamp;
    }

    // A new block: aligned, inside the buffer, overlapping no live block.
    void admit(void *mem, size_t size, size_t alignment) {
        uint8_t *m = static_cast<uint8_t *>(mem);
        if (reinterpret_cast<uintptr_t>(m) % alignment) fail("block misaligned", step);
        if (m < lo || m + size > hi) fail("block outside the buffer", step);
        for (const Live &b : live)
            if (m < b.mem + (b.size ? b.size : 1) && b.mem < m + (size ? size : 1)) fail("blocks overlap", step);
        live.push_back(Live{m, size, std::vector<uint8_t>(size)});
        fill(live.back());
    }

    void verify(const Live &b) const {
        if (b.size && std::memcmp(b.mem, b.shadow.data(), b.size) != 0) fail("block contents changed", step);
    }

    void checkAll() {
        const char *why = nullptr;
        if (!YULM::mspace_check(heap, &why)) {
            std::fprintf(stderr, "fuzz_heap: checker: %s\n", why ? why : "?");
            fail("heap invariant broken", step);
        }
        size_t bytes = 0;
        for (const Live &b : live) {
            verify(b);
            bytes += b.size;
        }
        // Blocks waiting on the fast lists count as free.
        const YULM::mallinfo mi = YULM::mspace_mallinfo(heap);
        if (mi.uordblks + mi.fordblks != mi.arena || mi.uordblks < bytes) fail("mallinfo figures do not add up", step);
    }
};

// Request sizes: mostly small, some up to the whole buffer, a few absurd ones
// that must be refused without harm.
size_t pickSize(Input &in, size_t capacity) {
    const uint8_t kind = in.byte();
    switch (kind & 7) {
    case 0: case 1: case 2: return in.byte() & 63;
    case 3: case 4: return in.u16() & 1023;
    case 5: return capacity ? in.u32() % (capacity + 64) : 0;
    case 6: return in.u16() & 8191;
    default: {
        static const size_t absurd[] = {~size_t(0), ~size_t(0) - 7, ~size_t(0) / 2, size_t(1) << 31,
                                        (size_t(1) << 31) - 1, capacity, capacity - 8, capacity + 1};
        return absurd[kind >> 5 & 7];
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    // Buffer: 1 KiB .. 256 KiB, start moved 0..15 bytes off alignment.
    const size_t capacity = 1024 + (in.u32() % (255 * 1024));
    const size_t skew = in.byte() & 15;
    std::vector<uint8_t> storage(capacity + 2 * kFence + 16, kFenceByte);
    uint8_t *base = storage.data() + kFence + skew;

    Run r;
    r.lo = base;
    r.hi = base + capacity;
    r.heap = YULM::create_mspace_with_base(base, capacity, 0);
    // A heap that fails to fit is fine for a tiny buffer, not for a roomy one.
    if (!r.heap) {
        if (capacity >= 16 * 1024) fail("no heap in a roomy buffer", 0);
        return 0;
    }
    if (static_cast<uint8_t *>(r.heap) < base || YULM::mspace_footprint(r.heap) > capacity)
        fail("heap record outside the buffer", 0);
    const YULM::mallinfo initial = YULM::mspace_mallinfo(r.heap);
    r.checkAll();

    while (!in.empty() && r.step < 4096) {
        ++r.step;
        const uint8_t op = in.byte();
        if (op >= 0xF0) {  // a burst: up to 40 blocks of one small size, then all freed
            const size_t n = in.byte() & 63, count = 1 + (op & 15) * 3;
            std::vector<void *> burst;
            for (size_t i = 0; i < count; ++i)
                if (void *m = YULM::mspace_malloc(r.heap, n)) {
                    if (reinterpret_cast<uintptr_t>(m) % 8 || static_cast<uint8_t *>(m) < r.lo || static_cast<uint8_t *>(m) + n > r.hi)
                        fail("burst block misaligned or outside the buffer", r.step);
                    std::memset(m, 0xB5, n);
                    burst.push_back(m);
                }
            r.checkAll();
            for (void *m : burst) YULM::mspace_free(r.heap, m);
            r.checkAll();
            continue;
        }
        const size_t pick = r.live.empty() ? 0 : in.byte() % r.live.size();
        switch (op % 9) {
        case 0:
        case 1: {  // malloc
            if (r.live.size() >= kMaxLive) break;
            const size_t n = pickSize(in, capacity);
            if (void *m = YULM::mspace_malloc(r.heap, n)) r.admit(m, n, 8);
            break;
        }
        case 2: {  // calloc: zero-filled, and an overflowing product refused
            if (r.live.size() >= kMaxLive) break;
            const size_t count = in.byte();
            const size_t each = (in.byte() & 0x80) ? ~size_t(0) / 3 : in.byte();
            void *m = YULM::mspace_calloc(r.heap, count, each);
            size_t bytes;
            if (__builtin_mul_overflow(count, each, &bytes)) {
                if (m) fail("calloc of an overflowing product gave a block", r.step);
                break;
            }
            if (!m) break;
            for (size_t i = 0; i < bytes; ++i)
                if (static_cast<uint8_t *>(m)[i]) fail("calloc block not zero", r.step);
            r.admit(m, bytes, 8);
            break;
        }
        case 3:
        case 4: {  // free
            if (r.live.empty()) break;
            r.verify(r.live[pick]);
            YULM::mspace_free(r.heap, r.live[pick].mem);
            r.live.erase(r.live.begin() + static_cast<long>(pick));
            break;
        }
        case 5:
        case 6: {  // realloc: contents kept up to the smaller size; failure keeps the old block
            if (r.live.empty()) break;
            Live old = r.live[pick];
            const size_t n = pickSize(in, capacity);
            void *m = YULM::mspace_realloc(r.heap, old.mem, n);
            if (!m) {
                r.verify(old);
                break;
            }
            const size_t kept = old.size < n ? old.size : n;
            if (kept && std::memcmp(m, old.shadow.data(), kept) != 0) fail("realloc lost contents", r.step);
            r.live.erase(r.live.begin() + static_cast<long>(pick));
            r.admit(m, n, 8);
            break;
        }
        case 7: {  // memalign: any alignment, powers of two honoured exactly
            if (r.live.size() >= kMaxLive) break;
            const uint8_t a = in.byte();
            size_t alignment = (a & 0x80) ? size_t(a & 0x7F) : size_t(1) << (a & 15);
            const size_t n = pickSize(in, capacity);
            void *m = YULM::mspace_memalign(r.heap, alignment, n);
            if (!m) break;
            size_t honoured = 8;
            if (alignment && (alignment & (alignment - 1)) == 0 && alignment > honoured) honoured = alignment;
            r.admit(m, n, honoured);
            break;
        }
        default: {  // independent_calloc / comalloc: each element freeable alone
            const size_t count = in.byte() & 7;
            if (r.live.size() + count + 1 > kMaxLive) break;
            const bool ownArray = in.byte() & 1;
            const bool comalloc = in.byte() & 1;
            size_t sizes[8];
            for (size_t i = 0; i < count; ++i) sizes[i] = in.byte() * (1u + (in.byte() & 3));
            const size_t one = sizes[0];
            void *chunks[8] = {};
            void **got = comalloc
                             ? YULM::mspace_independent_comalloc(r.heap, count, sizes, ownArray ? chunks : nullptr)
                             : YULM::mspace_independent_calloc(r.heap, count, one, ownArray ? chunks : nullptr);
            if (!got) break;
            if (ownArray && got != chunks) fail("independent_* ignored the caller's array", r.step);
            if (!ownArray && count == 0) {  // an empty array block of its own
                r.admit(got, 0, 8);
                break;
            }
            void *elements[8];
            std::memcpy(elements, got, count * sizeof(void *));
            for (size_t i = 0; i < count; ++i) {
                const size_t n = comalloc ? sizes[i] : one;
                if (!comalloc)
                    for (size_t j = 0; j < n; ++j)
                        if (static_cast<uint8_t *>(elements[i])[j]) fail("independent_calloc not zero", r.step);
                r.admit(elements[i], n, 8);
            }
            if (!ownArray) r.admit(got, count * sizeof(void *), 8);
            break;
        }
        }
        r.checkAll();
    }

    // Freed in a scrambled order, the heap must come back whole.
    while (!r.live.empty()) {
        const size_t i = (r.step++ * 2654435761u) % r.live.size();
        r.verify(r.live[i]);
        YULM::mspace_free(r.heap, r.live[i].mem);
        r.live.erase(r.live.begin() + static_cast<long>(i));
        r.checkAll();
    }
    const YULM::mallinfo after = YULM::mspace_mallinfo(r.heap);
    if (after.fordblks != initial.fordblks || after.ordblks != 1) fail("heap not whole after freeing all", r.step);
    if (!YULM::mspace_malloc(r.heap, after.fordblks / 2)) fail("half of an empty heap refused", r.step);

    for (size_t i = 0; i < kFence + skew; ++i)
        if (storage[i] != kFenceByte) fail("write before the buffer", r.step);
    for (size_t i = kFence + skew + capacity; i < storage.size(); ++i)
        if (storage[i] != kFenceByte) fail("write after the buffer", r.step);
    return 0;
}
