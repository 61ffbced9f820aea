#include "sucai/parallel_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvo::sucai {
namespace {

// Twice as many of the pool's own jobs as it has threads, each spreading
// work of its own over the pool and waiting for it (as a candidate read
// beside a search does): every one of them finishes, although the helpers
// each posted queue behind jobs that wait.
TEST(SucaiParallelWork, PoolJobsThatSpreadWorkOfTheirOwnAllFinish) {
    struct State {
        std::atomic<std::size_t> calls{0};
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t finished = 0;
    };
    // Shared with the jobs, so that a job left hanging never points at a
    // finished test.
    auto state = std::make_shared<State>();
    const std::size_t jobs = decode_threads() * 2;
    for (std::size_t j = 0; j < jobs; ++j) {
        decode_pool().post([state] {
            ParallelWork work(4, [&](std::size_t) { ++state->calls; });
            work.finish();
            std::lock_guard lock(state->mutex);
            ++state->finished;
            state->changed.notify_all();
        });
    }
    std::unique_lock lock(state->mutex);
    // Bounded only so that a hang fails the test instead of the whole run.
    const bool all = state->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state->finished == jobs; });
    ASSERT_TRUE(all) << state->finished << " of " << jobs << " jobs finished";
    EXPECT_EQ(state->calls.load(), jobs * 4);
}

}  // namespace
}  // namespace tarvo::sucai
