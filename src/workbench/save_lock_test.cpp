#include "workbench/save_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temp_data_root.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;

TEST(WorkbenchSaveLock, ASecondHolderWaitsForTheFirst) {
    auto first = lock_workbench_save();
    ASSERT_TRUE(first) << first.error();
    std::atomic<bool> second_holds{false};
    std::thread other([&] {
        auto second = lock_workbench_save();
        EXPECT_TRUE(second);
        second_holds = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_holds.load());
    { auto released = std::move(*first); }
    other.join();
    EXPECT_TRUE(second_holds.load());
}

// The mark lasts for the process, so it is set in a child of its own.
TEST(WorkbenchSaveLockDeathTest, AHolderLeftByAnExceptionBreaksTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                auto guard = lock_workbench_save();
                if (!guard) std::exit(2);
                throw std::runtime_error("save failed half-way");
            } catch (const std::runtime_error&) {
            }
            auto again = lock_workbench_save();
            if (again) std::exit(3);
            std::exit(again.error() == kSaveLockBroken ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WorkbenchSaveLock, AnExceptionCaughtInsideTheHolderLeavesTheLockUsable) {
    {
        auto guard = lock_workbench_save();
        ASSERT_TRUE(guard);
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE(lock_workbench_save());
}

TEST(WorkbenchSavePending, AnythingAtTheMarkerBlocks) {
    const fs::path task = testing::make_temp_dir("pending");
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    testing::write_text_file(analysis, "{}");
    EXPECT_TRUE(check_workbench_save_complete(analysis));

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
        fs::remove_all(marker);
        EXPECT_TRUE(check_workbench_save_complete(analysis));
    }
    // Only the analysis file's own folder counts.
    testing::write_text_file(task / ".workbench-save-pending", "pending");
    EXPECT_TRUE(check_workbench_save_complete(analysis));
}

}  // namespace
}  // namespace tarvo::workbench
