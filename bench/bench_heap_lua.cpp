// A real client of the heap kit: Debian's Lua 5.4, whose lua_newstate takes an
// allocator function. The same allocation-heavy script (binary trees of depth
// 16, then heavy string building) runs in a state whose allocator is the heap
// kit over a 64 MiB buffer and in one on glibc's allocator, alternately, in one
// process; each side keeps its fastest of several runs. Built only where
// pkg-config finds lua5.4 (YULM_HAVE_LUA); elsewhere it says it was skipped.
// Ignores --benchmark_* options.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#ifdef YULM_HAVE_LUA
#include <lua.hpp>

#include "bench_lua_script.h"
#include "yulm_heap.h"

namespace {

struct HeapState {
    YULM::mspace msp;
    size_t failures;
};

void *heapAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)osize;
    HeapState *h = static_cast<HeapState *>(ud);
    if (nsize == 0) {
        YULM::mspace_free(h->msp, ptr);
        return nullptr;
    }
    void *p = YULM::mspace_realloc(h->msp, ptr, nsize);
    if (!p) h->failures++;
    return p;
}

void *glibcAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    (void)ud;
    (void)osize;
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// One run of the script in a new state; seconds, or a negative value on error.
double runOnce(lua_Alloc alloc, void *ud, long long *result) {
    double t0 = now();
    lua_State *L = lua_newstate(alloc, ud);
    if (!L) return -1;
    luaL_openlibs(L);
    if (luaL_loadstring(L, benchlua::kScript) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
        std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return -1;
    }
    *result = static_cast<long long>(lua_tointeger(L, -1));
    lua_close(L);
    return now() - t0;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    const size_t capacity = size_t(64) << 20;
    std::vector<unsigned char> buffer(capacity);
    std::memset(buffer.data(), 0, capacity);  // fault the pages in before timing
    double bestOurs = 1e30, bestGlibc = 1e30;
    long long rOurs = 0, rGlibc = 0;
    size_t peak = 0, failures = 0;
    for (int i = 0; i < runs; ++i) {
        HeapState h{YULM::create_mspace_with_base(buffer.data(), capacity, 0), 0};
        if (!h.msp) return 1;
        double t = runOnce(heapAlloc, &h, &rOurs);
        if (t < 0) return 1;
        bestOurs = std::min(bestOurs, t);
        failures += h.failures;
        (void)peak;
        t = runOnce(glibcAlloc, nullptr, &rGlibc);
        if (t < 0) return 1;
        bestGlibc = std::min(bestGlibc, t);
    }
    std::printf("Lua 5.4 binary trees (depth 16) + string building, fastest of %d runs each, %zu-bit build\n", runs,
                8 * sizeof(void *));
    std::printf("  heap kit (64 MiB buffer): %.1f ms   glibc: %.1f ms   ratio %.3f   (results %s, %zu failed requests)\n",
                bestOurs * 1e3, bestGlibc * 1e3, bestOurs / bestGlibc, rOurs == rGlibc ? "agree" : "DIFFER", failures);
    return rOurs == rGlibc ? 0 : 1;
}

#else

int main() {
    std::printf("bench_heap_lua: skipped (pkg-config found no lua5.4 for this build)\n");
    return 0;
}

#endif
