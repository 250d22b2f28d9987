// The OS layer's threads and dynamic libraries, through the exported
// interface, in their POSIX forms (what every platform checks alike is
// os_fixture.h's; the semaphores: so_os_semaphore.cpp). Threads made here are
// detached by the layer, so every wait on them is a bounded poll of shared
// state that outlives the test; real-time threads only read their own
// scheduling and return.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_fixture.h"
#include "yulm_os.h"

namespace {

using testsupport::OsPooled;
using testsupport::ran;
using testsupport::sanitized;
using testsupport::Seen;

// --- Threads.

// The thread's own pthread_self and POSIX scheduling.
void readSelf(Seen *seen) {
    seen->self = static_cast<uintptr_t>(pthread_self());
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &seen->policy, &sp);
    seen->priority = sp.sched_priority;
}

std::shared_ptr<Seen> start(YULM_THREAD_PRIORITY priority, const char *name, void **handle, YULM_STATUS *status) {
    return testsupport::start(readSelf, priority, name, handle, status);
}

TEST_F(OsPooled, ThreadCreateWithoutSlotStartsNothing) { testsupport::checkNullSlotStartsNothing(*this, readSelf); }

// The slot, the thread's own pthread_self and the host's event agree on one
// identity; the event comes once, on the creating thread, with the name given.
TEST_F(OsPooled, ThreadIsReportedOnceWithItsHandleAndName) {
    std::vector<void *> handles;
    std::vector<std::shared_ptr<Seen>> seens;
    testsupport::checkThreadsAreReportedOnce(*this, readSelf, &handles, &seens);
    if (sizeof(void *) == 4) {  // there the identity is the handle itself
        for (size_t i = 0; i < seens.size(); ++i)
            EXPECT_EQ(seens[i]->id, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handles[i]))) << i;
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
        void *handle = nullptr;
        YULM_STATUS st;
        auto seen = start(YULM_THREAD_PRIORITY_HIGH, "high", &handle, &st);
        if (st != STATUS_OK) _exit(3);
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

// Thousands of short threads in a row: each finished thread's stack goes back
// (a 32-bit address space holds a few hundred unreclaimed ones at most).
TEST(OsThread, FinishedThreadsAreReclaimed) {
    const size_t before = virtualKiB();
    ASSERT_TRUE(testsupport::runShortThreads(sanitized() ? 300 : 4000));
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

// The loader's own view: whether path is loaded, without loading it.
bool loaded(const std::string &path) {
    void *held = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (held) dlclose(held);
    return held != nullptr;
}

TEST(OsLibrary, LoadResolveAndFree) {
    testsupport::checkLibraryRoundTrip("yulm_test_tiny.so", "libyulm_no_such_library.so", loaded);
}

}  // namespace
