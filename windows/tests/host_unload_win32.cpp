// Unloading the plug-in while a thread it started is still on its way out:
// the host frees the DLL as soon as the thread has signalled, before the
// thread's function returns into the DLL's code. Each round must neither
// crash (the DLL unmapped under the thread) nor keep the DLL loaded once the
// thread has ended (a reference never given back). The DLL is loaded by
// path, the way a host engine loads it, with nothing else holding it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "support.h"
#include "yulm_os.h"

namespace {

using ThreadCreate = YULM_STATUS (*)(const char *, YULM_OS_THREAD_FUNC, void *, YULM_THREAD_PRIORITY, void *, int,
                                     void **);

struct Round {
    HANDLE signalled;
    HANDLE unloaded;
};

// Signals, then stays in its own code until the host has freed the DLL, so
// its return into the DLL's start routine always comes after the unload.
unsigned int signalThenReturn(void *param) {
    Round *round = static_cast<Round *>(param);
    SetEvent(round->signalled);
    WaitForSingleObject(round->unloaded, 5000);
    return 0;
}

std::wstring fullPath(const std::string &utf8) {
    wchar_t wide[MAX_PATH], full[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, MAX_PATH);
    GetFullPathNameW(wide, MAX_PATH, full, nullptr);
    return full;
}

bool loadedWithin(const std::wstring &path, int ms) {
    for (int waited = 0; waited < ms; ++waited) {
        if (!GetModuleHandleW(path.c_str())) return false;
        Sleep(1);
    }
    return GetModuleHandleW(path.c_str()) != nullptr;
}

TEST(Unload, WhileALayerThreadReturnsIntoTheLibrary) {
    const std::wstring path = fullPath(testsupport::pluginPath());
    ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the program must not hold the DLL itself";
    Round round{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    const int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        HMODULE dll = LoadLibraryW(path.c_str());
        ASSERT_NE(dll, nullptr);
        void *found = reinterpret_cast<void *>(GetProcAddress(dll, "YULM_OS_Thread_Create"));
        auto create = reinterpret_cast<ThreadCreate>(found);
        ASSERT_NE(create, nullptr);
        void *handle = nullptr;
        ASSERT_EQ(create("unload", signalThenReturn, &round, YULM_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle),
                  STATUS_OK);
        ASSERT_EQ(WaitForSingleObject(round.signalled, 5000), WAIT_OBJECT_0);
        FreeLibrary(dll);
        EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr) << "unmapped while the thread still runs";
        SetEvent(round.unloaded);
        EXPECT_FALSE(loadedWithin(path, 5000)) << "still loaded after the thread ended";
    }
    CloseHandle(round.signalled);
    CloseHandle(round.unloaded);
}

}  // namespace
