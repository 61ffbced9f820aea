/*
 * Checks that the save lock keeps holders of one task folder apart, between threads and between
 * processes, and that it refuses everyone once an exception has ended a holder. Order is shown by
 * making a second holder try while the first still holds, then looking at what it managed to do.
 * The broken mark cannot be taken back within a process, so that case runs in a child. The pending
 * marker is tested apart from the lock, as `check_workbench_save_complete` takes none.
 */
#include "workbench/save_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;

TEST(WorkbenchSaveLock, ASecondHolderWaitsForTheFirst) {
    const fs::path task = testing::make_temp_dir("lock-wait");
    fs::create_directories(task / "output");
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // A review save of the task holds out an analysis holder of its output
    // folder; the other way round as well.
    struct Case {
        const char* name;
        std::function<Result<WorkbenchSaveGuard>()> first;
        std::function<Result<WorkbenchSaveGuard>()> second;
    };
    // The pairs work because a task save locks both the task folder and `output`: whichever of the
    // two an analysis file lies in, its one lock is among them. `output` has to exist, as a folder
    // that is not there is skipped.
    const Case cases[] = {
        {"analysis, analysis", [&] { return lock_workbench_save(analysis); }, [&] { return lock_workbench_save(analysis); }},
        {"task, analysis", [&] { return lock_workbench_task_save(task); }, [&] { return lock_workbench_save(analysis); }},
        {"analysis, task", [&] { return lock_workbench_save(analysis); }, [&] { return lock_workbench_task_save(task); }},
        {"analysis in the task folder, task", [&] { return lock_workbench_save(task / "video_template_analysis.json"); },
         [&] { return lock_workbench_task_save(task); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = c.first();
        ASSERT_TRUE(first) << first.error();
        std::atomic<bool> second_holds{false};
        std::thread other([&] {
            auto second = c.second();
            EXPECT_TRUE(second);
            second_holds = true;
        });
        // Time for the other thread to reach the lock. On a slow machine the check may pass
        // without proving anything, but it cannot fail wrongly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(second_holds.load());
        { auto released = std::move(*first); }
        // Joined only after the block above has moved the guard out and destroyed it; joining
        // earlier would wait for ever on a thread that waits for this lock.
        other.join();
        EXPECT_TRUE(second_holds.load());
    }
    // Another task's folder is not held.
    const fs::path other_task = testing::make_temp_dir("lock-other");
    auto held = lock_workbench_task_save(task);
    ASSERT_TRUE(held);
    // `launch::async` forces a real second thread; a deferred task would run inside `get()` on the
    // thread that holds the first lock.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return lock_workbench_task_save(other_task).has_value(); }).get());
}

TEST(WorkbenchSaveLock, AnotherProcessWaitsForTheHolder) {
    const fs::path task = testing::make_temp_dir("lock-process");
    const fs::path analysis = task / "video_template_analysis.json";
    const fs::path order = task / "order.txt";
    // The stream lives for one statement, so each line is on disk before the next step, and append
    // mode puts it after whatever the other process wrote.
    auto append = [&](const char* line) {
        std::ofstream(order, std::ios::app) << line << "\n";
    };
    const auto outcomes = testing::run_in_processes(2, [&](int index) {
        if (index == 1) {
            // Tries only once the first holds the lock.
            while (!fs::exists(order)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // No `output` folder exists here, so this takes the task folder's lock alone, the same
            // one the analysis holder has.
            auto guard = lock_workbench_task_save(task);
            if (!guard) return 1;
            append("second in");
            return 0;
        }
        auto guard = lock_workbench_save(analysis);
        if (!guard) return 1;
        append("first in");
        // Long enough for the second to get in, were the lock not held.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written while the guard is still held, as it is released on return; "second in" before
        // this line would mean both were inside.
        append("first out");
        return 0;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");
    EXPECT_EQ(testing::read_text_file(order), "first in\nfirst out\nsecond in\n");
}

// The mark lasts for the process, so it is set in a child of its own.
TEST(WorkbenchSaveLockDeathTest, AHolderLeftByAnExceptionBreaksTheLock) {
    // In this style the child starts the test program afresh and runs this test up to the
    // statement below, so it inherits no threads or locks from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path folder = testing::make_temp_dir("lock-broken");
    EXPECT_EXIT(
        {
            try {
                // Declared inside the `try`, so unwinding destroys it while the exception is in
                // flight: the destructor then counts one uncaught exception against none at the
                // start and sets the mark.
                auto guard = lock_workbench_save(folder / "video_template_analysis.json");
                if (!guard) std::exit(2);
                throw std::runtime_error("save failed half-way");
            } catch (const std::runtime_error&) {
            }
            auto again = lock_workbench_save(folder / "video_template_analysis.json");
            if (again) std::exit(3);
            std::exit(again.error() == kSaveLockBroken ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Here the exception is over before the guard goes: the count of uncaught exceptions is back at
// its starting value of 0, so no mark is set.
TEST(WorkbenchSaveLock, AnExceptionCaughtInsideTheHolderLeavesTheLockUsable) {
    const fs::path analysis = testing::make_temp_dir("lock-caught") / "video_template_analysis.json";
    {
        auto guard = lock_workbench_save(analysis);
        ASSERT_TRUE(guard);
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE(lock_workbench_save(analysis));
}

TEST(WorkbenchSavePending, AnythingAtTheMarkerBlocks) {
    const fs::path task = testing::make_temp_dir("pending");
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    testing::write_text_file(analysis, "{}");
    EXPECT_TRUE(check_workbench_save_complete(analysis));

    // Spelled out instead of taken from `kPendingMarkerName`, so changing the name on disk fails
    // here.
    const fs::path marker = task / "output" / ".workbench-save-pending";
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    };
    const Case cases[] = {
        {"file", [](const fs::path& p) { testing::write_text_file(p, "pending"); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(marker);
        auto checked = check_workbench_save_complete(analysis);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), kSavePending);
        // Removes a file, a folder or the link itself, so the next case finds the name free; the
        // check after it shows that nothing is remembered.
        fs::remove_all(marker);
        EXPECT_TRUE(check_workbench_save_complete(analysis));
    }
    // Only the analysis file's own folder counts.
    testing::write_text_file(task / ".workbench-save-pending", "pending");
    EXPECT_TRUE(check_workbench_save_complete(analysis));
}

}  // namespace
}  // namespace tarvo::workbench
