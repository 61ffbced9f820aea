#include "app/download_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

TEST(DownloadLock, RefusesASecondHolderAtOnceAndFreesOnEveryPath) {
    {
        auto first = acquire_download_lock();
        ASSERT_TRUE(first);
        auto second = acquire_download_lock();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "另一个资源包正在下载或安装，请等待完成后重试。");
        // Refused from another thread as well, without waiting.
        std::string other_error;
        std::thread([&] { other_error = acquire_download_lock().error(); }).join();
        EXPECT_EQ(other_error, kDownloadLockBusy);
        // Moving the guard keeps it held exactly once.
        auto moved = std::move(*first);
        EXPECT_FALSE(acquire_download_lock());
    }
    // A holder that returns early (its own input refused) gives it back.
    auto holder = []() -> Status {
        auto guard = TRY(acquire_download_lock());
        return fail("下载地址无效");
    };
    EXPECT_EQ(holder().error(), "下载地址无效");
    EXPECT_TRUE(acquire_download_lock());
    // A guard released on another thread frees it too.
    auto guard = acquire_download_lock();
    ASSERT_TRUE(guard);
    std::thread([g = std::move(*guard)]() mutable { (void)g; }).join();
    EXPECT_TRUE(acquire_download_lock());
}

// The broken mark lasts for the process, so this runs in a child process of
// its own and leaves the lock of the other tests alone.
TEST(DownloadLockDeathTest, AnAbnormalEndBreaksItForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                auto guard = acquire_download_lock();
                if (!guard) std::_Exit(3);
                throw std::runtime_error("installer crashed");
            } catch (const std::runtime_error&) {
            }
            const bool refused = !acquire_download_lock() && !acquire_download_lock() &&
                                 acquire_download_lock().error() == kDownloadLockBusy;
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // This process's lock is untouched.
    EXPECT_TRUE(acquire_download_lock());
}

}  // namespace
}  // namespace tarvo
