// A host that unloads the plug-in right after a thread of the OS layer has
// signalled it: load, start a thread, wait for its signal, unload, in rounds,
// once in one process and once in a child process per round. The thread is
// still on its way out through library code when the host unloads; no round
// may crash or hang, and once the thread is gone the library is really gone.
// Beside the rounds: an unload while a thread is still in its function, and
// one in a process with no thread-specific key left. YULM_UNLOAD_ROUNDS sets
// the number of rounds of each kind.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support.h"
#include "yulm_memory.h"
#include "yulm_os.h"

namespace {

// Fewer in the checking runs, whose loads (valgrind) and forks (the
// sanitizers) cost tens of milliseconds each.
int rounds(int plain, int checking) {
    if (const char *env = std::getenv("YULM_UNLOAD_ROUNDS")) return std::atoi(env);
    return testsupport::sanitized() ? checking : plain;
}

template <class T> bool lookup(void *lib, const char *name, T *fn) {
    void *p = dlsym(lib, name);
    std::memcpy(fn, &p, sizeof p);
    return p != nullptr;
}

// One loaded copy of the plug-in with the process-wide pool that its
// semaphores come from: the library's own MemPool record over its default
// callbacks, named by a Global record of the host's.
class Loaded {
public:
    explicit Loaded(const std::string &path) {
        mLib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!mLib) {
            mWhy = std::string("dlopen: ") + dlerror();
            return;
        }
        void (*poolCtor)(YULM::MemPool *) = nullptr;
        YULM::Global **global = static_cast<YULM::Global **>(dlsym(mLib, "_ZN4YULM7gGlobalE"));
        if (!global || !lookup(mLib, "_ZN4YULM7MemPoolC1Ev", &poolCtor) ||
            !lookup(mLib, "_ZN4YULM7MemPool5closeEv", &mPoolClose) ||
            !lookup(mLib, "YULM_OS_Thread_Create", &threadCreate) ||
            !lookup(mLib, "YULM_OS_Semaphore_Create", &semCreate) ||
            !lookup(mLib, "YULM_OS_Semaphore_Free", &semFree) ||
            !lookup(mLib, "YULM_OS_Semaphore_Wait", &semWait) ||
            !lookup(mLib, "YULM_OS_Semaphore_Signal", &semSignal)) {
            mWhy = "a symbol is missing";
            return;
        }
        poolCtor(pool());
        mGlobal.mMemPool = pool();
        *global = &mGlobal;
        mGlobalSlot = global;
    }
    // Closes the pool and unloads; true iff dlclose succeeded.
    bool unload() {
        if (mGlobalSlot) {
            mPoolClose(pool());
            *mGlobalSlot = nullptr;
        }
        const bool closed = mLib && dlclose(mLib) == 0;
        mLib = nullptr;
        return closed;
    }
    const std::string &why() const { return mWhy; }
    bool ok() const { return mWhy.empty(); }

    decltype(&YULM_OS_Thread_Create) threadCreate = nullptr;
    decltype(&YULM_OS_Semaphore_Create) semCreate = nullptr;
    decltype(&YULM_OS_Semaphore_Free) semFree = nullptr;
    decltype(&YULM_OS_Semaphore_Wait) semWait = nullptr;
    decltype(&YULM_OS_Semaphore_Signal) semSignal = nullptr;

private:
    YULM::MemPool *pool() { return reinterpret_cast<YULM::MemPool *>(mPoolBytes); }

    void *mLib = nullptr;
    std::string mWhy;
    YULM::Global mGlobal{};
    YULM::Global **mGlobalSlot = nullptr;
    void (*mPoolClose)(YULM::MemPool *) = nullptr;
    alignas(16) unsigned char mPoolBytes[sizeof(YULM::MemPool)];
};

struct Handshake {
    Loaded *plugin;
    YULM_OS_SEMAPHORE *sema;
};

// The host's thread function: signal through the layer and return. The thread
// then leaves through the layer's Signal and its start routine.
unsigned int signalAndReturn(void *arg) {
    Handshake *h = static_cast<Handshake *>(arg);
    h->plugin->semSignal(h->sema, false);
    return 0;
}

// One round; empty on success, else what failed.
std::string loadThreadSignalWaitUnload(const std::string &path) {
    Loaded plugin(path);
    if (!plugin.ok()) return plugin.why();
    Handshake h{&plugin, nullptr};
    if (plugin.semCreate(&h.sema) != STATUS_OK) return "semaphore";
    void *thread = nullptr;
    if (plugin.threadCreate("unload", signalAndReturn, &h, YULM_THREAD_PRIORITY_NORMAL, nullptr, 0, &thread) !=
        STATUS_OK)
        return "thread";
    if (plugin.semWait(h.sema) != STATUS_OK) return "wait";
    plugin.semFree(h.sema);
    if (!plugin.unload()) return "dlclose";
    // A moment for a thread still in the library to run into the unmapped
    // pages before the next load could map them at the same place again.
    usleep(200);
    return "";
}

bool loaded(const std::string &path) {
    void *still = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (still) dlclose(still);
    return still != nullptr;
}

// True once the plug-in is no longer loaded, polled for at most ms.
bool unloadedWithin(const std::string &path, int ms) {
    return testsupport::eventually([&] { return !loaded(path); }, ms);
}

std::atomic<bool> gRelease{false};
std::atomic<bool> gReturning{false};
unsigned int holdUntilReleased(void *) {
    for (int i = 0; i < 200000 && !gRelease.load(); ++i) usleep(100);
    gReturning = true;
    return 0;
}

// The host unloads while the thread is still in its function: the unload does
// not wait for it, the library stays mapped under it, and the thread's return
// through the layer's start routine then unmaps it.
TEST(Unload, WhileAThreadRunsTheLibraryStaysUntilItReturns) {
    const std::string path = testsupport::pluginPath();
    ASSERT_FALSE(path.empty()) << "YULM_PLUGIN is not set";
    {
        Loaded plugin(path);
        ASSERT_TRUE(plugin.ok()) << plugin.why();
        void *thread = nullptr;
        ASSERT_EQ(plugin.threadCreate("held", holdUntilReleased, nullptr, YULM_THREAD_PRIORITY_NORMAL, nullptr, 0,
                                      &thread),
                  STATUS_OK);
        ASSERT_TRUE(plugin.unload());
    }
    usleep(20000);
    EXPECT_TRUE(loaded(path)) << "unmapped under a running thread";
    EXPECT_FALSE(gReturning.load());
    gRelease = true;
    EXPECT_TRUE(unloadedWithin(path, 20000)) << "still loaded after the thread returned";
    EXPECT_TRUE(gReturning.load());
}

// With no thread-specific key left in the process, a thread still starts and
// the library keeps itself loaded for good instead of risking the unmap.
TEST(Unload, WithoutAKeyLeftTheLibraryStaysLoaded) {
    const std::string path = testsupport::pluginPath();
    ASSERT_FALSE(path.empty()) << "YULM_PLUGIN is not set";
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pthread_key_t key;
        int made = 0;
        while (pthread_key_create(&key, nullptr) == 0) ++made;
        if (made == 0) _exit(2);
        const std::string why = loadThreadSignalWaitUnload(path);
        if (!why.empty()) _exit(3);
        usleep(50000);  // the thread has long returned
        _exit(loaded(path) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no key to use up, 3: the round failed, 4: unmapped";
}

TEST(Unload, RoundsInOneProcess) {
    const std::string path = testsupport::pluginPath();
    ASSERT_FALSE(path.empty()) << "YULM_PLUGIN is not set";
    const int n = rounds(3000, 750);
    for (int i = 0; i < n; ++i) {
        const std::string why = loadThreadSignalWaitUnload(path);
        ASSERT_EQ(why, "") << "round " << i;
        // The thread's end lets the library go: nothing keeps it loaded.
        ASSERT_TRUE(unloadedWithin(path, 5000)) << "still loaded after round " << i;
    }
    std::printf("%d rounds\n", n);
}

TEST(Unload, RoundsInAChildProcessEach) {
    const std::string path = testsupport::pluginPath();
    ASSERT_FALSE(path.empty()) << "YULM_PLUGIN is not set";
    const int n = rounds(1000, 200);
    int crashed = 0, failed = 0, hung = 0;
    std::string firstFailure;
    for (int i = 0; i < n; ++i) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string why = loadThreadSignalWaitUnload(path);
            if (!why.empty()) {
                std::fprintf(stderr, "child: %s\n", why.c_str());
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            usleep(100);
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ++hung;
        } else if (WIFSIGNALED(status)) {
            ++crashed;
            if (firstFailure.empty()) firstFailure = "round " + std::to_string(i) + ": signal " + std::to_string(WTERMSIG(status));
        } else if (WEXITSTATUS(status) != 0) {
            ++failed;
            if (firstFailure.empty()) firstFailure = "round " + std::to_string(i) + ": exit " + std::to_string(WEXITSTATUS(status));
        }
    }
    std::printf("%d rounds: %d crashed, %d failed, %d hung\n", n, crashed, failed, hung);
    EXPECT_EQ(crashed + failed + hung, 0) << firstFailure;
}

}  // namespace
