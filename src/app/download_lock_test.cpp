#include "app/download_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/temp_data_root.h"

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

namespace fs = std::filesystem;

// Another client holding a download target: a child process that takes the
// flock on the target's lock file and keeps it until it is killed.
class OtherClientHolding {
public:
    OtherClientHolding(const fs::path& folder, const std::string& id) {
        fs::create_directories(folder);
        const fs::path lock = download_target_lock_path(folder, id);
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    ~OtherClientHolding() { end(); }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

void write_file(const fs::path& path) { std::ofstream(path) << "bytes"; }

TEST(DownloadTargetLock, AnotherClientsHoldIsWaitedForAndDiesWithIt) {
    const fs::path folder = tarvo::testing::make_temp_dir("targets") / "downloads";
    OtherClientHolding other(folder, "aaaa");
    auto now = DownloadTargetLock::try_acquire(folder, "aaaa");
    ASSERT_TRUE(now) << now.error();
    EXPECT_FALSE(*now);
    // Another target is free all the while.
    auto other_target = DownloadTargetLock::try_acquire(folder, "bbbb");
    ASSERT_TRUE(other_target && *other_target);

    // A waiter that is told to stop (a cancelled download) gives up.
    int asked = 0;
    auto given_up = DownloadTargetLock::acquire(folder, "aaaa", [&] { return ++asked < 3; });
    ASSERT_TRUE(given_up);
    EXPECT_FALSE(*given_up);
    EXPECT_EQ(asked, 3);

    // The holder killed outright: its lock goes with it, and the waiter has it.
    std::atomic<bool> waiting{true};
    std::optional<Result<std::optional<DownloadTargetLock>>> got;
    std::thread waiter([&] { got = DownloadTargetLock::acquire(folder, "aaaa", [&] { return waiting.load(); }); });
    other.end();
    waiter.join();
    ASSERT_TRUE(got && *got && **got);
    auto while_held = DownloadTargetLock::try_acquire(folder, "aaaa");
    ASSERT_TRUE(while_held);
    EXPECT_FALSE(*while_held);
}

TEST(DownloadTargetLock, AWaiterWhoseLockFileWasRemovedMeetsTheNextHolder) {
    const fs::path folder = tarvo::testing::make_temp_dir("targets") / "downloads";
    auto first = DownloadTargetLock::try_acquire(folder, "cccc");
    ASSERT_TRUE(first && *first);
    std::atomic<bool> acquired{false};
    std::atomic<bool> met_first{false};
    std::optional<DownloadTargetLock> held_by_waiter;
    std::thread waiter([&] {
        auto got = DownloadTargetLock::acquire(folder, "cccc", [&] { return met_first = true; });
        if (got && *got) held_by_waiter = std::move(**got);
        acquired = true;
    });
    while (!met_first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The clean-up removes the lock file while the first holder has it, and a
    // new download takes the new file before the first one lets go.
    ASSERT_EQ(::unlink(download_target_lock_path(folder, "cccc").c_str()), 0);
    auto second = DownloadTargetLock::try_acquire(folder, "cccc");
    ASSERT_TRUE(second && *second);
    first->reset();
    // The waiter now holds the old, removed file only: it must not count as the lock.
    for (int i = 0; i < 10 && !acquired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    second->reset();
    waiter.join();
    ASSERT_TRUE(held_by_waiter);
    auto after = DownloadTargetLock::try_acquire(folder, "cccc");
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST(DownloadTargetLock, TheCleanUpLeavesTheFilesOfAHeldDownloadOnly) {
    const fs::path folder = tarvo::testing::make_temp_dir("targets") / "downloads";
    OtherClientHolding other(folder, "live");
    for (const char* name : {"live.part", "live.resume.json", "done.zip", "stale.part", "stale.resume.json"}) {
        write_file(folder / name);
    }
    fs::create_directories(folder / "leftover-folder" / "inner");
    ASSERT_TRUE(remove_downloads_dir(folder));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"live.lock", "live.part", "live.resume.json"}));

    // Once the download ended, everything goes, the folder too.
    other.end();
    ASSERT_TRUE(remove_downloads_dir(folder));
    EXPECT_FALSE(fs::exists(folder));
    // Nothing there is no error; a file in the folder's place is one, and stays.
    EXPECT_TRUE(remove_downloads_dir(folder));
    write_file(folder);
    const auto refused = remove_downloads_dir(folder);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("清理缓存失败：")) << refused.error();
    EXPECT_TRUE(fs::is_regular_file(folder));
}

}  // namespace
}  // namespace tarvo
