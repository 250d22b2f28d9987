// What the OS layer's test programs share on every platform: the process-wide
// pool with counting callbacks and the host's events recorded (OsPooled);
// threads started through the layer that record what they saw of themselves
// (Seen, start, ran), shared-owned so one that outlives a failed test still
// writes into live memory, each program reading a thread's own identity and
// scheduling its platform's way (ReadSelf); and the checks every platform
// makes of created threads and of the library round trip.
#ifndef YULM_TEST_OS_FIXTURE_H
#define YULM_TEST_OS_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_pool.h"
#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace testsupport {

// --- The host's events.

struct Event {
    unsigned int code;
    void *value1;
    const void *value2;
    std::string text;        // a created thread's name, a failed allocation's "file (line)"
    std::thread::id caller;  // the thread that reported it
};

inline std::mutex gEventsLock;
inline std::vector<Event> gEvents;

inline YULM_STATUS recordEvent(void *, unsigned int code, void *value1, void *value2) {
    std::lock_guard<std::mutex> hold(gEventsLock);
    const char *text = static_cast<const char *>(code == SYSTEM_EVENT_THREAD_CREATED ? value2 : value1);
    gEvents.push_back({code, value1, value2, text ? text : "", std::this_thread::get_id()});
    return STATUS_OK;
}

class OsPooled : public ::testing::Test {
public:
    std::vector<Event> events() {
        std::lock_guard<std::mutex> hold(gEventsLock);
        return gEvents;
    }

protected:
    ProcessPool host{kCountingStore, recordEvent};
    YULM::Global &global = host.global;

    void SetUp() override {
        CountingStore::reset();
        std::lock_guard<std::mutex> hold(gEventsLock);
        gEvents.clear();
    }
};

// --- Threads.

struct Seen;
// Stores the calling thread's own identity (self) and scheduling (policy,
// priority) in seen, as the platform has them.
using ReadSelf = void (*)(Seen *seen);

struct Seen {
    std::atomic<bool> ran{false};
    uintptr_t self = 0;
    unsigned int id = 0;  // YULM_OS_Thread_GetCurrentID on the thread
    int policy = -1, priority = -1;
    void *param = nullptr;
    ReadSelf read = nullptr;
    std::shared_ptr<Seen> keep;  // the thread's own reference, dropped as it ends
};

inline unsigned int recordSelf(void *param) {
    Seen *seen = static_cast<Seen *>(param);
    std::shared_ptr<Seen> keep = std::move(seen->keep);
    seen->read(seen);
    YULM_OS_Thread_GetCurrentID(&seen->id);
    seen->param = param;
    seen->ran.store(true, std::memory_order_release);
    return 7;
}

inline std::shared_ptr<Seen> start(ReadSelf read, int priority, const char *name, void **handle,
                                   YULM_STATUS *status) {
    auto seen = std::make_shared<Seen>();
    seen->read = read;
    seen->keep = seen;
    *status = YULM_OS_Thread_Create(name, recordSelf, seen.get(), static_cast<YULM_THREAD_PRIORITY>(priority), nullptr,
                                    0, handle);
    if (*status != STATUS_OK) seen->keep.reset();
    return seen;
}

inline bool ran(const std::shared_ptr<Seen> &seen) {
    return eventually([&] { return seen->ran.load(std::memory_order_acquire); });
}

// A null slot starts nothing and reports nothing.
inline void checkNullSlotStartsNothing(OsPooled &fixture, ReadSelf read) {
    YULM_STATUS st;
    auto none = start(read, YULM_THREAD_PRIORITY_NORMAL, "none", nullptr, &st);
    EXPECT_EQ(st, STATUS_INVALID_ARGUMENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(none->ran);
    EXPECT_TRUE(fixture.events().empty());
}

// Each of three threads is reported once, on the creating thread, with the
// name given; the slot, the thread's own identity and the report agree on one
// handle; the layer's thread identity is never 0 nor the creator's. The
// threads are left in handles and seens for the platform's own checks.
inline void checkThreadsAreReportedOnce(OsPooled &fixture, ReadSelf read, std::vector<void *> *handles,
                                        std::vector<std::shared_ptr<Seen>> *seens) {
    const char *names[] = {"alpha", "beta", ""};
    for (const char *name : names) {
        void *handle = nullptr;
        YULM_STATUS st;
        seens->push_back(start(read, YULM_THREAD_PRIORITY_LOW, name, &handle, &st));
        ASSERT_EQ(st, STATUS_OK) << name;
        handles->push_back(handle);
    }
    const std::vector<Event> ev = fixture.events();
    ASSERT_EQ(ev.size(), 3u);
    unsigned int creatorId = 0;
    YULM_OS_Thread_GetCurrentID(&creatorId);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const Seen &seen = *(*seens)[i];
        ASSERT_TRUE(ran((*seens)[i]));
        EXPECT_EQ(ev[i].code, SYSTEM_EVENT_THREAD_CREATED);
        EXPECT_EQ(ev[i].value1, (*handles)[i]);
        EXPECT_EQ(ev[i].value2, names[i]);
        EXPECT_EQ(ev[i].text, names[i]);
        EXPECT_EQ(ev[i].caller, std::this_thread::get_id());
        EXPECT_EQ(reinterpret_cast<uintptr_t>((*handles)[i]), seen.self);
        EXPECT_EQ(seen.param, &seen);
        EXPECT_NE(seen.id, 0u);
        EXPECT_NE(seen.id, creatorId);
    }
}

// Starts count short threads one after another, each once the one before has
// run: success, or the first thread that was not created or never ran.
inline ::testing::AssertionResult runShortThreads(int count) {
    static std::atomic<int> finished;
    finished = 0;
    const YULM_OS_THREAD_FUNC countAndReturn = [](void *) -> unsigned int {
        finished.fetch_add(1, std::memory_order_release);
        return 0;
    };
    for (int i = 0; i < count; ++i) {
        void *handle = nullptr;
        if (YULM_OS_Thread_Create("short", countAndReturn, nullptr, YULM_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle) !=
            STATUS_OK)
            return ::testing::AssertionFailure() << "thread " << i << " was not created";
        if (!eventually([&] { return finished.load(std::memory_order_acquire) == i + 1; }))
            return ::testing::AssertionFailure() << "thread " << i << " never ran";
    }
    return ::testing::AssertionSuccess();
}

// --- Dynamic libraries.

// The tiny test library (test-plugins/<file> of the build), which nothing
// else holds, and missing, a name no library has: refusals first, then a
// load, a lookup of a name it has and of one it lacks, and a free that really
// unloads it, as loaded (the platform loader's own view) tells.
inline void checkLibraryRoundTrip(const char *file, const char *missing, bool (*loaded)(const std::string &path)) {
    const char *bin = std::getenv("YULM_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "YULM_BINARY_DIR is not set";
    const std::string tiny = std::string(bin) + "/test-plugins/" + file;
    YULM_OS_LIBRARY *const sentinel = reinterpret_cast<YULM_OS_LIBRARY *>(0x40);
    YULM_OS_LIBRARY *lib = sentinel;
    EXPECT_EQ(YULM_OS_Library_Load(missing, &lib), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(lib, nullptr);
    lib = sentinel;
    EXPECT_EQ(YULM_OS_Library_Load(nullptr, &lib), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(lib, sentinel);
    EXPECT_EQ(YULM_OS_Library_Load(tiny.c_str(), nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_Library_Free(nullptr), STATUS_INVALID_ARGUMENT);

    ASSERT_FALSE(loaded(tiny)) << "loaded before the test";
    ASSERT_EQ(YULM_OS_Library_Load(tiny.c_str(), &lib), STATUS_OK) << tiny;
    ASSERT_NE(lib, nullptr);
    void *address = nullptr;
    ASSERT_EQ(YULM_OS_Library_GetProcAddress(lib, "yulm_tiny_answer", &address), STATUS_OK);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(address)(), 42);
    address = sentinel;
    EXPECT_EQ(YULM_OS_Library_GetProcAddress(lib, "yulm_no_such_symbol", &address), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(YULM_OS_Library_Free(lib), STATUS_OK);
    EXPECT_FALSE(loaded(tiny)) << "the library is still loaded after its free";
}

}  // namespace testsupport

#endif
