// The OS layer's threads and dynamic libraries, through the exported
// interface (its semaphores: so_os_semaphore.cpp). Threads made here are detached by the layer, so every
// wait on them is a bounded poll of shared state that outlives the test;
// real-time threads only read their own scheduling and return.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_pool.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {

using testsupport::eventually;

using testsupport::sanitized;

// --- A process-wide pool with counting callbacks, and the host's events.

using Store = testsupport::CountingStore;

struct Event {
    unsigned int code;
    void *value1;
    std::string text2;
    const void *ptr2;
    pthread_t caller;
};
std::mutex gEventsLock;
std::vector<Event> gEvents;

YULM_STATUS recordEvent(void *, unsigned int code, void *value1, void *value2) {
    std::lock_guard<std::mutex> hold(gEventsLock);
    const char *text = code == SYSTEM_EVENT_THREAD_CREATED ? static_cast<const char *>(value2)
                                                           : static_cast<const char *>(value1);
    gEvents.push_back({code, value1, text ? text : "", value2, pthread_self()});
    return STATUS_OK;
}

class OsPooled : public ::testing::Test {
protected:
    testsupport::ProcessPool host{testsupport::kCountingStore, recordEvent};
    YULM::Global &global = host.global;

    void SetUp() override {
        Store::reset();
        gEvents.clear();
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> hold(gEventsLock);
        return gEvents;
    }
};

// --- Threads.

// What a started thread saw of itself; shared-owned, so a thread that outlives
// a failed test still writes into live memory.
struct Seen {
    std::atomic<bool> ran{false};
    uintptr_t self = 0;
    unsigned int id = 0;
    int policy = -1, priority = -1;
    void *param = nullptr;
    std::shared_ptr<Seen> keep;  // the thread's own reference, dropped as it ends
};

unsigned int recordSelf(void *param) {
    Seen *seen = static_cast<Seen *>(param);
    std::shared_ptr<Seen> keep = std::move(seen->keep);
    seen->self = static_cast<uintptr_t>(pthread_self());
    YULM_OS_Thread_GetCurrentID(&seen->id);
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &seen->policy, &sp);
    seen->priority = sp.sched_priority;
    seen->param = param;
    seen->ran.store(true, std::memory_order_release);
    return 7;
}

std::shared_ptr<Seen> start(YULM_THREAD_PRIORITY priority, const char *name, void **handle, YULM_STATUS *status) {
    auto seen = std::make_shared<Seen>();
    seen->keep = seen;
    *status = YULM_OS_Thread_Create(name, recordSelf, seen.get(), priority, nullptr, 0, handle);
    if (*status != STATUS_OK) seen->keep.reset();
    return seen;
}

bool ran(const std::shared_ptr<Seen> &seen) {
    return eventually([&] { return seen->ran.load(std::memory_order_acquire); });
}

TEST_F(OsPooled, ThreadCreateWithoutSlotStartsNothing) {
    auto seen = std::make_shared<Seen>();
    EXPECT_EQ(YULM_OS_Thread_Create("none", recordSelf, seen.get(), YULM_THREAD_PRIORITY_NORMAL, nullptr, 0, nullptr),
              STATUS_INVALID_ARGUMENT);
    usleep(50000);
    EXPECT_FALSE(seen->ran);
    EXPECT_TRUE(events().empty());
}

// The slot, the thread's own pthread_self and the host's event agree on one
// identity; the event comes once, on the creating thread, with the name given.
TEST_F(OsPooled, ThreadIsReportedOnceWithItsHandleAndName) {
    const char *names[] = {"alpha", "beta", ""};
    std::vector<void *> handles;
    std::vector<std::shared_ptr<Seen>> seens;
    for (const char *name : names) {
        void *handle = nullptr;
        YULM_STATUS st;
        seens.push_back(start(YULM_THREAD_PRIORITY_LOW, name, &handle, &st));
        ASSERT_EQ(st, STATUS_OK) << name;
        handles.push_back(handle);
    }
    const std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 3u);
    unsigned int mainId = 0;
    YULM_OS_Thread_GetCurrentID(&mainId);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(ran(seens[i]));
        EXPECT_EQ(ev[i].code, SYSTEM_EVENT_THREAD_CREATED);
        EXPECT_EQ(ev[i].value1, handles[i]);
        EXPECT_EQ(ev[i].ptr2, names[i]);
        EXPECT_EQ(ev[i].text2, names[i]);
        EXPECT_TRUE(pthread_equal(ev[i].caller, pthread_self()));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(handles[i]), seens[i]->self);
        EXPECT_EQ(seens[i]->param, seens[i].get());
        if (sizeof(void *) == 4) {  // there the identity is the handle itself
            EXPECT_EQ(seens[i]->id, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handles[i])));
        }
        EXPECT_NE(seens[i]->id, 0u);
        EXPECT_NE(seens[i]->id, mainId);
    }
}

TEST_F(OsPooled, ThreadStartsWithoutCallbackOrGlobal) {
    for (bool withGlobal : {true, false}) {
        global.mSystemCallback = nullptr;
        YULM::gGlobal = withGlobal ? &global : nullptr;
        void *handle = nullptr;
        YULM_STATUS st;
        auto seen = start(YULM_THREAD_PRIORITY_NORMAL, "quiet", &handle, &st);
        ASSERT_EQ(st, STATUS_OK);
        EXPECT_TRUE(ran(seen));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), seen->self);
    }
    EXPECT_TRUE(events().empty());
}

// Whether this process may use real-time scheduling at all.
bool realTimeAllowed() {
    bool allowed = false;
    std::thread probe([&] {
        sched_param sp{};
        sp.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    });
    probe.join();
    return allowed;
}

// Above normal is first-in first-out at 90, 94, 99 (every value above 2);
// normal and below is time-sharing at 0. Without the right to real time the
// request is refused and the thread keeps time-sharing.
TEST_F(OsPooled, PriorityClassesMapToSchedulingPolicies) {
    const bool rt = realTimeAllowed();
    std::printf("real-time scheduling %s\n", rt ? "allowed" : "refused");
    struct Case { int priority; int policy; int level; };
    const Case cases[] = {
        {-5, SCHED_OTHER, 0}, {-2, SCHED_OTHER, 0}, {-1, SCHED_OTHER, 0}, {0, SCHED_OTHER, 0},
        {1, SCHED_FIFO, 90},  {2, SCHED_FIFO, 94},  {3, SCHED_FIFO, 99},  {7, SCHED_FIFO, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("priority " + std::to_string(c.priority));
        void *handle = nullptr;
        YULM_STATUS st;
        auto seen = start(static_cast<YULM_THREAD_PRIORITY>(c.priority), "prio", &handle, &st);
        ASSERT_EQ(st, STATUS_OK);
        ASSERT_TRUE(ran(seen));
        const bool fifo = c.policy == SCHED_FIFO && rt;
        EXPECT_EQ(seen->policy, fifo ? SCHED_FIFO : SCHED_OTHER);
        EXPECT_EQ(seen->priority, fifo ? c.level : 0);
    }
}

// A process with no right to real time (unprivileged, real-time limit 0)
// still creates a high-priority thread, which runs time-sharing.
TEST(OsThread, RefusedRealTimeRequestStillStartsTheThread) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        if (getuid() == 0 && setuid(65534) != 0) _exit(2);
        auto seen = std::make_shared<Seen>();
        seen->keep = seen;
        void *handle = nullptr;
        if (YULM_OS_Thread_Create("high", recordSelf, seen.get(), YULM_THREAD_PRIORITY_HIGH, nullptr, 0, &handle) !=
            STATUS_OK)
            _exit(3);
        if (!ran(seen)) _exit(4);
        _exit(seen->policy == SCHED_OTHER && seen->priority == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: create failed, 4: never ran, 5: kept real time";
}

size_t virtualKiB() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

std::atomic<int> gFinished{0};
unsigned int countAndReturn(void *) {
    gFinished.fetch_add(1, std::memory_order_release);
    return 0;
}

// Thousands of short threads in a row: each finished thread's stack goes back
// (a 32-bit address space holds a few hundred unreclaimed ones at most).
TEST(OsThread, FinishedThreadsAreReclaimed) {
    const int kThreads = sanitized() ? 300 : 4000;
    gFinished = 0;
    const size_t before = virtualKiB();
    for (int i = 0; i < kThreads; ++i) {
        void *handle = nullptr;
        ASSERT_EQ(YULM_OS_Thread_Create("short", countAndReturn, nullptr, YULM_THREAD_PRIORITY_NORMAL, nullptr, 0,
                                        &handle),
                  STATUS_OK)
            << "thread " << i;
        ASSERT_TRUE(eventually([&] { return gFinished.load(std::memory_order_acquire) == i + 1; })) << "thread " << i;
    }
    if (testsupport::emulated()) GTEST_SKIP() << "virtual size not measured under the emulator, which grows per thread";
    usleep(20000);
    const size_t after = virtualKiB();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps about a megabyte of its own for every thread that
    // called into the loader, which each of these does as it ends.
    std::printf("virtual size grew from %zu to %zu KiB (not bounded under ThreadSanitizer)\n", before, after);
#else
    EXPECT_LT(after, before + 512 * 1024) << "virtual size grew from " << before << " to " << after << " KiB";
#endif
}

// --- Dynamic libraries.

// The tiny test library is held by nothing else, so its free really unloads it.
TEST(OsLibrary, LoadResolveAndFree) {
    const char *bin = std::getenv("YULM_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "YULM_BINARY_DIR is not set";
    const std::string tiny = std::string(bin) + "/test-plugins/yulm_test_tiny.so";
    YULM_OS_LIBRARY *const sentinel = reinterpret_cast<YULM_OS_LIBRARY *>(0x40);
    YULM_OS_LIBRARY *lib = sentinel;
    EXPECT_EQ(YULM_OS_Library_Load("libyulm_no_such_library.so", &lib), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(lib, nullptr);
    lib = sentinel;
    EXPECT_EQ(YULM_OS_Library_Load(nullptr, &lib), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(lib, sentinel);
    EXPECT_EQ(YULM_OS_Library_Load(tiny.c_str(), nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_Library_Free(nullptr), STATUS_INVALID_ARGUMENT);

    ASSERT_EQ(dlopen(tiny.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "loaded before the test";
    ASSERT_EQ(YULM_OS_Library_Load(tiny.c_str(), &lib), STATUS_OK) << tiny;
    ASSERT_NE(lib, nullptr);
    void *address = nullptr;
    ASSERT_EQ(YULM_OS_Library_GetProcAddress(lib, "yulm_tiny_answer", &address), STATUS_OK);
    ASSERT_NE(address, nullptr);
    int (*answer)() = reinterpret_cast<int (*)()>(address);
    EXPECT_EQ(answer(), 42);
    address = sentinel;
    EXPECT_EQ(YULM_OS_Library_GetProcAddress(lib, "yulm_no_such_symbol", &address), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(YULM_OS_Library_Free(lib), STATUS_OK);
    void *still = dlopen(tiny.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the library is still loaded after its free";
    if (still) dlclose(still);
}

}  // namespace
