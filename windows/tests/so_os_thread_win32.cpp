// The Win32 layer's threads, libraries and UTF-8 names, through the exported
// interface, in the forms Windows has (thread ids and priorities, handle
// reuse, wide file names) where the Linux program reads POSIX scheduling and
// /proc; what both check alike is os_fixture.h's, and the semaphores'
// program, so_os_semaphore.cpp, runs on both. Threads are never joined by the
// layer, so every wait on one is a bounded poll of shared state that outlives
// the test.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "os_fixture.h"
#include "yulm_os.h"

namespace {

using testsupport::OsPooled;
using testsupport::ran;
using testsupport::Seen;

// The thread's own Win32 id and priority.
void readSelf(Seen *seen) {
    seen->self = GetCurrentThreadId();
    seen->priority = GetThreadPriority(GetCurrentThread());
}

// The slot, the thread's own id and the host's event agree on one identity;
// the event comes once, on the creating thread, with the name given; a null
// slot starts nothing.
TEST_F(OsPooled, ThreadIsReportedOnceWithItsIdAndName) {
    testsupport::checkNullSlotStartsNothing(*this, readSelf);
    std::vector<void *> handles;
    std::vector<std::shared_ptr<Seen>> seens;
    testsupport::checkThreadsAreReportedOnce(*this, readSelf, &handles, &seens);
    for (const std::shared_ptr<Seen> &seen : seens) EXPECT_EQ(seen->id, seen->self);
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
        auto seen = testsupport::start(readSelf, c.priority, "prio", &handle, &st);
        ASSERT_EQ(st, STATUS_OK);
        ASSERT_TRUE(ran(seen));
        EXPECT_EQ(seen->priority, c.level);
    }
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
    PROCESS_MEMORY_COUNTERS before{}, after{};
    const uintptr_t handleBefore = nextHandleValue();
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
    ASSERT_TRUE(testsupport::runShortThreads(kThreads));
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

// The loader's own view: whether the module of path is loaded, by its full
// path, without loading it.
bool loaded(const std::string &path) {
    wchar_t wide[MAX_PATH], full[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide, MAX_PATH);
    GetFullPathNameW(wide, MAX_PATH, full, nullptr);
    return GetModuleHandleW(full) != nullptr;
}

TEST(OsLibrary, LoadResolveAndFree) {
    testsupport::checkLibraryRoundTrip("yulm_test_tiny.dll", "yulm_no_such_library.dll", loaded);
}

}  // namespace
