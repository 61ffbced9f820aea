#include "app/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvo {
namespace {

// Destroyed when the worker that made it ends, after the job and the worker
// loop: the last thing a thread does, as a library's per-thread state is
// freed. Slow, as a loaded machine may make it.
struct EndOfThread {
    std::atomic<bool>* ended = nullptr;
    ~EndOfThread() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (ended != nullptr) ended->store(true);
    }
};

// A pool destroyed at the exit of the process must leave no worker behind in
// its end: the exit frees the libraries' state (OpenSSL's) while such a
// thread still frees its own share of it, and the heap is corrupted.
TEST(ThreadPool, IsDestroyedOnlyOnceEveryWorkerHasEnded) {
    struct Case {
        const char* label;
        std::chrono::milliseconds idle_timeout;
    };
    // Workers still waiting for work, and workers that already left on idling.
    for (const Case& c : {Case{"waiting", std::chrono::seconds(10)}, Case{"left", std::chrono::milliseconds(1)}}) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> ended[2] = {false, false};
        std::atomic<int> inside{0};
        {
            ThreadPool pool(2, "test", c.idle_timeout);
            for (auto& flag : ended) {
                pool.post([&] {
                    thread_local EndOfThread mark;
                    mark.ended = &flag;
                    // Both jobs are in at once: each has a thread of its own.
                    ++inside;
                    while (inside.load() < 2) std::this_thread::yield();
                });
            }
            pool.wait_idle();
        }
        EXPECT_TRUE(ended[0].load());
        EXPECT_TRUE(ended[1].load());
    }
}

TEST(ThreadPool, WorkersThatLeftOnIdlingAreReplacedForLaterWork) {
    std::atomic<int> done{0};
    ThreadPool pool(1, "test", std::chrono::milliseconds(1));
    for (int round = 0; round < 20; ++round) {
        pool.post([&] { ++done; });
        pool.wait_idle();
        // Now and then long enough for the worker to leave before the next post.
        if (round % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace tarvo
