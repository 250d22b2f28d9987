// The Win32 layer's threads, libraries and UTF-8 names, through the exported
// interface, in the forms Windows has (thread ids and priorities, handle
// reuse, wide file names) where the Linux program reads POSIX scheduling and
// /proc; the semaphores' program, so_os_semaphore.cpp, runs on both. Threads are never joined by the layer, so every wait
// on one is a bounded poll of shared state that outlives the test.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

namespace {

using testsupport::eventually;

using Store = testsupport::CountingStore;

struct Event {
    unsigned int code;
    void *value1;
    const void *value2;
    std::string text;
    DWORD caller;
};
std::mutex gEventsLock;
std::vector<Event> gEvents;

YULM_STATUS recordEvent(void *, unsigned int code, void *value1, void *value2) {
    std::lock_guard<std::mutex> hold(gEventsLock);
    const char *text = static_cast<const char *>(code == SYSTEM_EVENT_THREAD_CREATED ? value2 : value1);
    gEvents.push_back({code, value1, value2, text ? text : "", GetCurrentThreadId()});
    return STATUS_OK;
}

class OsPooled : public ::testing::Test {
protected:
    testsupport::ProcessPool host{testsupport::kCountingStore, recordEvent};

    void SetUp() override {
        Store::reset();
        std::lock_guard<std::mutex> hold(gEventsLock);
        gEvents.clear();
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> hold(gEventsLock);
        return gEvents;
    }
};

// What a started thread saw of itself; shared-owned, so a thread that outlives
// a failed test still writes into live memory.
struct Seen {
    std::atomic<bool> ran{false};
    DWORD self = 0;
    unsigned int id = 0;
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    void *param = nullptr;
    std::shared_ptr<Seen> keep;
};

unsigned int recordSelf(void *param) {
    Seen *seen = static_cast<Seen *>(param);
    std::shared_ptr<Seen> keep = std::move(seen->keep);
    seen->self = GetCurrentThreadId();
    YULM_OS_Thread_GetCurrentID(&seen->id);
    seen->priority = GetThreadPriority(GetCurrentThread());
    seen->param = param;
    seen->ran.store(true, std::memory_order_release);
    return 7;
}

std::shared_ptr<Seen> start(int priority, const char *name, void **handle, YULM_STATUS *status) {
    auto seen = std::make_shared<Seen>();
    seen->keep = seen;
    *status = YULM_OS_Thread_Create(name, recordSelf, seen.get(), static_cast<YULM_THREAD_PRIORITY>(priority), nullptr,
                                    0, handle);
    if (*status != STATUS_OK) seen->keep.reset();
    return seen;
}

bool ran(const std::shared_ptr<Seen> &seen) {
    return eventually([&] { return seen->ran.load(std::memory_order_acquire); });
}

// The slot, the thread's own id and the host's event agree on one identity;
// the event comes once, on the creating thread, with the name given; a null
// slot starts nothing.
TEST_F(OsPooled, ThreadIsReportedOnceWithItsIdAndName) {
    auto none = std::make_shared<Seen>();
    EXPECT_EQ(YULM_OS_Thread_Create("none", recordSelf, none.get(), YULM_THREAD_PRIORITY_NORMAL, nullptr, 0, nullptr),
              STATUS_INVALID_ARGUMENT);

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
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(ran(seens[i]));
        EXPECT_EQ(ev[i].code, SYSTEM_EVENT_THREAD_CREATED);
        EXPECT_EQ(ev[i].value1, handles[i]);
        EXPECT_EQ(ev[i].value2, names[i]);
        EXPECT_EQ(ev[i].caller, GetCurrentThreadId());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(handles[i]), seens[i]->self);
        EXPECT_EQ(seens[i]->id, seens[i]->self);
        EXPECT_NE(seens[i]->id, GetCurrentThreadId());
        EXPECT_EQ(seens[i]->param, seens[i].get());
    }
    EXPECT_FALSE(none->ran);
}

// Normal and below run at normal priority; the three classes above rise to
// time-critical (every value above 2 is the highest).
TEST_F(OsPooled, PriorityClassesMapToThreadPriorities) {
    struct Case { int priority; int level; };
    const Case cases[] = {
        {-5, THREAD_PRIORITY_NORMAL}, {-2, THREAD_PRIORITY_NORMAL}, {-1, THREAD_PRIORITY_NORMAL},
        {0, THREAD_PRIORITY_NORMAL},  {1, THREAD_PRIORITY_ABOVE_NORMAL}, {2, THREAD_PRIORITY_HIGHEST},
        {3, THREAD_PRIORITY_TIME_CRITICAL}, {7, THREAD_PRIORITY_TIME_CRITICAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("priority " + std::to_string(c.priority));
        void *handle = nullptr;
        YULM_STATUS st;
        auto seen = start(c.priority, "prio", &handle, &st);
        ASSERT_EQ(st, STATUS_OK);
        ASSERT_TRUE(ran(seen));
        EXPECT_EQ(seen->priority, c.level);
    }
}

std::atomic<int> gFinished{0};
unsigned int countAndReturn(void *) {
    gFinished.fetch_add(1, std::memory_order_release);
    return 0;
}

// The value the next handle of the process gets: the lowest free slot, so
// handles left open push it up by four for each. (GetProcessHandleCount would
// say it directly, but wine answers it with 0.)
uintptr_t nextHandleValue() {
    const HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const uintptr_t value = reinterpret_cast<uintptr_t>(probe);
    CloseHandle(probe);
    return value;
}

// Short threads back to back leave nothing behind: no thread handle and no
// stack stays with the process once a thread has ended.
TEST(OsThread, FinishedThreadsLeaveNoHandleOrStack) {
    const int kThreads = 1000;
    gFinished = 0;
    PROCESS_MEMORY_COUNTERS before{}, after{};
    const uintptr_t handleBefore = nextHandleValue();
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
    for (int i = 0; i < kThreads; ++i) {
        void *handle = nullptr;
        ASSERT_EQ(YULM_OS_Thread_Create("short", countAndReturn, nullptr, YULM_THREAD_PRIORITY_NORMAL, nullptr, 0,
                                        &handle),
                  STATUS_OK)
            << "thread " << i;
        ASSERT_TRUE(eventually([&] { return gFinished.load(std::memory_order_acquire) == i + 1; })) << "thread " << i;
    }
    Sleep(50);
    const uintptr_t handleAfter = nextHandleValue();
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);
    EXPECT_LT(handleAfter, handleBefore + 4 * 50) << "the next handle moved from " << handleBefore << " to "
                                                  << handleAfter;
    EXPECT_LT(after.PagefileUsage, before.PagefileUsage + (64u << 20))
        << "committed memory grew from " << before.PagefileUsage << " to " << after.PagefileUsage;
}

// --- Names are UTF-8: a file and a library under names outside ASCII (and
// outside any ANSI code page: Greek and CJK together).

std::wstring tempFolder() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, buf);
    return std::wstring(buf, n);
}

std::string utf8(const std::wstring &w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

TEST(OsNames, FileAndLibraryNamesAreUtf8) {
    const std::wstring file = tempFolder() + L"yulm_\u03b1\u03b2\u6f22_" + std::to_wstring(GetCurrentProcessId());
    FILE *f = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("a\r\nb\x1a" "c", 1, 6, f);  // bytes a text-mode stream would change
    std::fclose(f);
    void *h = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(YULM_OS_File_Open(utf8(file).c_str(), "r", 0, &size, &h), STATUS_OK);
    EXPECT_EQ(size, 6u);
    char buf[8] = {};
    unsigned int got = 0;
    EXPECT_EQ(YULM_OS_File_Read(h, buf, 8, &got), STATUS_FILE_EOF);
    EXPECT_EQ(std::string(buf, got), std::string("a\r\nb\x1a" "c", 6)) << "\"r\" reads bytes, as on Linux";
    YULM_OS_File_Close(h);
    _wremove(file.c_str());

    const std::string invalid = "yulm_\xff\xfe.bin";  // not UTF-8
    h = reinterpret_cast<void *>(0x40);
    EXPECT_EQ(YULM_OS_File_Open(invalid.c_str(), "rb", 0, nullptr, &h), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);

    const std::wstring dll = tempFolder() + L"yulm_\u03bb\u6f22_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    const std::string plugin = testsupport::pluginPath();
    ASSERT_FALSE(plugin.empty());
    wchar_t from[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, plugin.c_str(), -1, from, MAX_PATH);
    ASSERT_TRUE(CopyFileW(from, dll.c_str(), FALSE));
    YULM_OS_LIBRARY *lib = nullptr;
    ASSERT_EQ(YULM_OS_Library_Load(utf8(dll).c_str(), &lib), STATUS_OK);
    void *entry = nullptr;
    EXPECT_EQ(YULM_OS_Library_GetProcAddress(lib, "YULMGetDSPDescriptionEx", &entry), STATUS_OK);
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(YULM_OS_Library_Free(lib), STATUS_OK);
    DeleteFileW(dll.c_str());
}

// The tiny test library is held by nothing else, so its free really unloads it.
TEST(OsLibrary, LoadResolveAndFree) {
    const char *bin = std::getenv("YULM_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "YULM_BINARY_DIR is not set";
    const std::string tiny = std::string(bin) + "/test-plugins/yulm_test_tiny.dll";
    wchar_t wide[MAX_PATH], full[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, tiny.c_str(), -1, wide, MAX_PATH);
    GetFullPathNameW(wide, MAX_PATH, full, nullptr);
    YULM_OS_LIBRARY *const sentinel = reinterpret_cast<YULM_OS_LIBRARY *>(0x40);
    YULM_OS_LIBRARY *lib = sentinel;
    EXPECT_EQ(YULM_OS_Library_Load("yulm_no_such_library.dll", &lib), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(lib, nullptr);
    lib = sentinel;
    EXPECT_EQ(YULM_OS_Library_Load(nullptr, &lib), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(lib, sentinel);
    EXPECT_EQ(YULM_OS_Library_Load(tiny.c_str(), nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(YULM_OS_Library_Free(nullptr), STATUS_INVALID_ARGUMENT);

    ASSERT_EQ(GetModuleHandleW(full), nullptr) << "loaded before the test";
    ASSERT_EQ(YULM_OS_Library_Load(tiny.c_str(), &lib), STATUS_OK) << tiny;
    void *address = nullptr;
    ASSERT_EQ(YULM_OS_Library_GetProcAddress(lib, "yulm_tiny_answer", &address), STATUS_OK);
    EXPECT_EQ(reinterpret_cast<int (*)()>(address)(), 42);
    address = sentinel;
    EXPECT_EQ(YULM_OS_Library_GetProcAddress(lib, "yulm_no_such_symbol", &address), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(YULM_OS_Library_Free(lib), STATUS_OK);
    EXPECT_EQ(GetModuleHandleW(full), nullptr) << "the library is still loaded after its free";
}

}  // namespace
