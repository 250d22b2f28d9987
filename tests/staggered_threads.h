// Threads started one after another for tests of per-thread state: each runs
// its body alone, and all stay alive until the last has run, so that no
// thread identity is reused within one call. A body that does not finish in
// time ends the program: a deadlock is a result, not a hang.
#ifndef YULM_TEST_STAGGERED_THREADS_H
#define YULM_TEST_STAGGERED_THREADS_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// Runs body(k) for k = 0 .. n-1, each on a thread of its own.
inline void runStaggered(int n, const std::function<void(int)> &body) {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            body(k);
            std::unique_lock<std::mutex> lock(m);
            ++done;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == k + 1; })) {
            std::fprintf(stderr, "thread %d did not finish: deadlock\n", k);
            std::_Exit(3);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto &t : threads) t.join();
}

}  // namespace testsupport

#endif
