#include "sucai/parallel_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Every piece runs once, and all have run when the call returns: with
// fewer pieces than helpers, with many, one run after another (helpers still
// spinning from the last one, or asleep), and when the caller's own work
// throws. A second search while the crew is busy gets false and runs nothing.
TEST(SucaiScanCrew, RunsEveryPieceOnceBeforeItReturns) {
    auto& crew = ScanCrew::get();
    auto check = [&](std::size_t count, bool throws) {
        std::vector<std::atomic<int>> runs(count);
        std::atomic<bool> meanwhile_ran{false};
        auto work = [&](std::size_t i) {
            if (i % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));  // some run long
            ++runs[i];
        };
        try {
            EXPECT_TRUE(crew.run(count, work, [&] {
                meanwhile_ran = true;
                if (throws) throw std::runtime_error("meanwhile");
            }));
            EXPECT_FALSE(throws);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(throws);
        }
        EXPECT_TRUE(meanwhile_ran);
        std::size_t once = 0;
        for (auto& r : runs) once += r.load() == 1 ? 1 : 0;
        EXPECT_EQ(once, count) << count << " pieces";
    };
    for (std::size_t count : {1, 3, 40, 257}) check(count, false);
    check(40, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the helpers have gone to sleep
    check(40, false);

    std::atomic<int> pieces{0};
    bool second = true;
    EXPECT_TRUE(crew.run(8, [&](std::size_t) { ++pieces; }, [&] {
        std::thread other([&] { second = crew.run(8, [&](std::size_t) { pieces += 100; }, [] {}); });
        other.join();
    }));
    EXPECT_FALSE(second);
    EXPECT_EQ(pieces.load(), 8);
}

}  // namespace
}  // namespace tarvo::sucai
