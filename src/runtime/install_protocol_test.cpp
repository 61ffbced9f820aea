/*
 * Exercises the install protocol against real folders, links, locks and short-lived processes in
 * temporary directories. The publish tests let staged() build a staging folder with a marker file,
 * hand it to publish_runtime_dir and judge the outcome by the error text, the folders left over or
 * the version.txt now in the target. Two seams stand in for what is hard to provoke: a sleeper
 * that records pauses and a rename hook that returns a chosen errno. Both are set through free
 * functions and outlast a test, so the fixture resets them in TearDown. The probe tests run small
 * shell scripts and check the text they lead to.
 */
#include "runtime/install_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_data_root.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// Gives 0 or an errno value as a rename hook must, so a hook can fail one chosen rename and pass
// the others on to the system. With RENAME_NOREPLACE an existing destination gives EEXIST, even an
// empty folder that a plain rename would replace.
int real_rename(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// gtest builds a new fixture object for each test, so root is a fresh folder, sleeps is empty and
// nothing stands at target until the test puts it there.
class InstallProtocolTest : public ::testing::Test {
protected:
    // Canonical, so paths built from it equal their resolved form and can be compared directly
    // with what the hooks receive and the messages contain.
    fs::path root = fs::canonical(make_temp_dir("install"));
    fs::path target = root / "ffmpeg";
    // The pauses asked for between rename tries, in order. Recording them checks the schedule
    // without spending its 3350 ms.
    std::vector<milliseconds> sleeps;

    void SetUp() override {
        set_rename_retry_sleeper([this](milliseconds d) { sleeps.push_back(d); });
    }
    void TearDown() override {
        set_rename_retry_sleeper(nullptr);
        set_rename_hook(nullptr);
    }
    // A staging folder holding one file with `content`.
    StagingDirGuard staged(const std::string& content) {
        auto guard = create_install_staging_dir(root, "ffmpeg");
        // EXPECT_ because the ASSERT_ macros return without a value and so do not compile in a
        // function that returns one.
        EXPECT_TRUE(guard) << guard.error();
        write_text_file(guard->path() / "version.txt", content);
        // The caller must keep the returned guard until publishing is done, since dropping it
        // removes the folder.
        return std::move(*guard);
    }
    // Names of staging folders and backups still in root, in no fixed order. The lock file matches
    // neither pattern, so it does not count as a leftover.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string n = e.path().filename().string();
            if (n.starts_with("_installing_") || n.find(".previous-") != std::string::npos) names.push_back(n);
        }
        return names;
    }
};

TEST_F(InstallProtocolTest, StagingNamesAreCheckedAndUnique) {
    // An empty name, a dot, a space and non-ASCII letters each break the name rule, and they share
    // one message with a relative parent path.
    for (const char* bad : {"", "a.b", "a b", "数据"}) {
        auto guard = create_install_staging_dir(root, bad);
        ASSERT_FALSE(guard) << bad;
        EXPECT_EQ(guard.error(), "安装暂存目录的父路径或组件名称无效。");
    }
    EXPECT_EQ(create_install_staging_dir("relative/dir", "ffmpeg").error(), "安装暂存目录的父路径或组件名称无效。");

    // Neither "new" nor "parent" exists yet, so the first call also shows that missing ancestors
    // are created. The second call uses the same parent and name and must still get its own
    // folder.
    auto a = create_install_staging_dir(root / "new" / "parent", "ffmpeg");
    auto b = create_install_staging_dir(root / "new" / "parent", "ffmpeg");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().filename().string().starts_with("_installing_ffmpeg-" + std::to_string(::getpid()) + "-"));
    // Copied before the guard is moved away. The guard that takes over is dropped at the end of
    // its block and removes only its own folder, so that of b must survive.
    const fs::path kept = a->path();
    { StagingDirGuard dropped = std::move(*a); }
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::is_directory(b->path()));
}

// A staging folder swapped for a link before the guard drops is left alone,
// and so is what the link points at.
TEST_F(InstallProtocolTest, GuardNeverFollowsALink) {
    const fs::path elsewhere = make_temp_dir("elsewhere");
    write_text_file(elsewhere / "precious.txt", "keep");
    fs::path staging;
    {
        auto guard = create_install_staging_dir(root, "python39");
        ASSERT_TRUE(guard);
        staging = guard->path();
        // fs::remove deletes a folder only when it is empty, which a new staging folder is. The
        // link then takes over exactly the name the guard remembers.
        fs::remove(staging);
        fs::create_directory_symlink(elsewhere, staging);
    }
    // is_symlink looks at the entry itself, so this proves the link was not removed, while the
    // next check proves its destination was not emptied.
    EXPECT_TRUE(fs::is_symlink(staging));
    EXPECT_EQ(read_text_file(elsewhere / "precious.txt"), "keep");
}

// Each guard is dropped right after its publish, so the final checks also show that a guard whose
// folder has moved does not touch the target.
TEST_F(InstallProtocolTest, PublishReplacesTheTargetAndLeavesNoBackup) {
    {
        StagingDirGuard first = staged("1");
        auto warnings = publish_runtime_dir(first.path(), target);
        ASSERT_TRUE(warnings) << warnings.error();
        EXPECT_TRUE(warnings->empty());
    }
    {
        StagingDirGuard second = staged("2");
        ASSERT_TRUE(publish_runtime_dir(second.path(), target));
    }
    EXPECT_EQ(read_text_file(target / "version.txt"), "2");
    EXPECT_TRUE(leftovers().empty());
    // The lock file stays on disk after publishing. Only the lock on it is released, or the second
    // publish above would have been refused.
    EXPECT_TRUE(fs::is_regular_file(root / ".ffmpeg.install.lock"));
}

TEST_F(InstallProtocolTest, FailedFinalRenameRestoresTheOldFolder) {
    {
        StagingDirGuard first = staged("old");
        ASSERT_TRUE(publish_runtime_dir(first.path(), target));
    }
    StagingDirGuard next = staged("new");
    // Something else takes the target name between the backup and the move:
    // a folder with content, which no rename may overwrite.
    set_rename_hook([&](const fs::path& from, const fs::path& to) {
        // The hook sees every rename of the publish step, and only the final one starts at the
        // staging folder. Filling the target here makes that rename fail, and putting the backup
        // back then meets the same occupied name, which is why the message reports both failures
        // and where the backup stays.
        if (from == next.path()) {
            write_text_file(to / "intruder.txt", "x");
        }
        return real_rename(from, to);
    });
    auto result = publish_runtime_dir(next.path(), target);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("安装目录发布失败：安装目标已存在，未覆盖该目录。\n源目录："))
        << result.error();
    EXPECT_NE(result.error().find("恢复原环境失败：安装目标已存在，未覆盖该目录。"), std::string::npos);
    EXPECT_NE(result.error().find("\n原环境备份保留在 " + root.string() + "/.ffmpeg.previous-"), std::string::npos);

    // A final rename that fails outright: the backup goes back in place.
    fs::remove_all(target);
    const auto backups = leftovers();
    ASSERT_EQ(backups.size(), 2u);  // the staging folder and the backup
    for (const auto& n : backups) {
        if (n.find(".previous-") != std::string::npos) fs::rename(root / n, target);
    }
    // Only the move out of staging fails. The target goes to its backup name, the final rename
    // gives EXDEV (18 on Linux), and the backup is renamed back, so version.txt reads "old" again.
    set_rename_hook([&](const fs::path& from, const fs::path& to) {
        return from == next.path() ? EXDEV : real_rename(from, to);
    });
    result = publish_runtime_dir(next.path(), target);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("安装目录发布失败：不能跨磁盘移动（Invalid cross-device link (os error 18)）；系统错误码：18。"))
        << result.error();
    EXPECT_TRUE(result.error().ends_with("\n原环境已保留，已恢复到原安装目录。"));
    EXPECT_EQ(read_text_file(target / "version.txt"), "old");
}

TEST_F(InstallProtocolTest, FirstInstallWithoutBackupSaysNothingToRestore) {
    StagingDirGuard next = staged("new");
    // With no target there is nothing to move aside, so no backup exists when the rename fails.
    // EXDEV is not a busy error, hence no pause is recorded.
    set_rename_hook([](const fs::path&, const fs::path&) { return EXDEV; });
    auto result = publish_runtime_dir(next.path(), target);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().ends_with("\n本次没有可恢复的原环境。"));
    EXPECT_EQ(sleeps.size(), 0u);
}

TEST_F(InstallProtocolTest, SecondClientHoldingTheLockIsRefusedAtOnce) {
    StagingDirGuard next = staged("new");
    const fs::path lock = root / ".ffmpeg.install.lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, not to the process, so this separate open
    // conflicts with the one made while publishing and can play another client within one process.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The result is taken while the lock is held, and the descriptor is closed before any check,
    // so the lock is free for the last publish.
    auto result = publish_runtime_dir(next.path(), target);
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "另一个客户端正在发布此运行环境，请等待完成后重试：" + lock.string() + "，" +
                                  os_error_text(EWOULDBLOCK) + "；系统错误码：" + std::to_string(EWOULDBLOCK) + "。");
    EXPECT_FALSE(fs::exists(target));
    // The refusal left the staging folder intact, so the same one can be published once the lock
    // is free.
    EXPECT_TRUE(publish_runtime_dir(next.path(), target));
}

TEST_F(InstallProtocolTest, RefusesOverlapsAndLinkedTargets) {
    fs::create_directory(target);
    // Overlap is tried both ways: first staging inside the target, then a target inside staging.
    auto inside = create_install_staging_dir(target, "ffmpeg");
    ASSERT_TRUE(inside);
    EXPECT_EQ(publish_runtime_dir(inside->path(), target).error(), "安装暂存目录与目标目录不能相同或互相包含。");
    EXPECT_EQ(publish_runtime_dir(target, target / "sub").error(), "安装暂存目录与目标目录不能相同或互相包含。");

    const fs::path real = make_temp_dir("real");
    const fs::path linked = root / "linked";
    fs::create_directory_symlink(real, linked);
    // A valid staging folder, so the linked target is what gets refused. The next check swaps the
    // roles and passes the link as staging.
    StagingDirGuard next = staged("new");
    EXPECT_EQ(publish_runtime_dir(next.path(), linked).error(), "原运行环境目录必须是实际目录，不能是文件或符号链接。");
    EXPECT_EQ(publish_runtime_dir(linked, target).error(), "安装暂存目录必须是实际目录，不能是文件或符号链接。");
    EXPECT_EQ(publish_runtime_dir(next.path(), "nameonly").error(), "安装目标没有父目录。");
}

TEST_F(InstallProtocolTest, BusyRenamesAreRetriedOnTheSchedule) {
    int calls = 0;
    set_rename_hook([&](const fs::path&, const fs::path&) {
        ++calls;
        return EBUSY;
    });
    auto busy = rename_dir_with_retry(root / "a", root / "b");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().value(), EBUSY);
    // Six tries have five pauses between them; after the last failure the error is returned
    // without a further wait.
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(100), milliseconds(250), milliseconds(500),
                                                  milliseconds(1000), milliseconds(1500)}));
    // With the real rename back, a missing source gives ENOENT, which waiting cannot mend, so it
    // is returned without a pause.
    set_rename_hook(nullptr);
    sleeps.clear();
    auto missing = rename_dir_with_retry(root / "missing", root / "b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(InstallProtocolTest, RemovingAGoneArchiveIsNoWarning) {
    // The function returns a warning or nothing, so false means success, both for a file that is
    // already gone and for one it deletes.
    EXPECT_FALSE(remove_download_cache_file(root / "gone.zip"));
    write_text_file(root / "a.zip", "z");
    EXPECT_FALSE(remove_download_cache_file(root / "a.zip"));
    EXPECT_FALSE(fs::exists(root / "a.zip"));
    // A folder under the archive's name cannot be removed as a file, which provokes a real
    // failure. Only the start of the warning is compared, because the system's error text follows.
    fs::create_directory(root / "dir.zip");
    const auto warning = remove_download_cache_file(root / "dir.zip");
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->starts_with("组件已安装，但清理下载缓存失败：" + (root / "dir.zip").string() + "，"));
}

// --- the probe runner ---

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    write_text_file(path, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute permission besides its #! line.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(ProbeTest, ExitCodesOutputAndTimeLimit) {
    const fs::path dir = make_temp_dir("probe");
    // Standard output comes first, then standard error, and the ends are trimmed: " out\n" and
    // "err\n" give "out\nerr".
    EXPECT_EQ(run_probe_command(script(dir, "ok", "echo ' out'; echo err >&2"), "Tool", {}).value(), "out\nerr");
    EXPECT_EQ(run_probe_command(script(dir, "bad", "echo 'No module named numpy' >&2; exit 1"), "Tool", {}).error(),
              "Tool 无法在当前电脑正常运行：No module named numpy");
    // 5000 bytes of standard output already pass the 4096 limit, so the "e" from standard error is
    // left out, yet standard output itself is not cut.
    const auto long_out = run_probe_command(script(dir, "long", "head -c 5000 /dev/zero | tr '\\0' a; echo e >&2"),
                                            "Tool", {});
    EXPECT_EQ(long_out.value(), std::string(5000, 'a'));
    // exec turns the shell into the sleep, so the process that was started is the one that hangs
    // and no child is left holding the pipes.
    EXPECT_EQ(run_probe_command(script(dir, "hang", "exec sleep 30"), "Tool", {}, milliseconds(200)).error(),
              "Tool 启动验证超时，请检查组件是否可在当前电脑运行。");
    EXPECT_TRUE(run_probe_command(dir / "missing", "Tool", {}).error().starts_with("启动 Tool 验证失败："));
}

TEST(ProbeTest, FfmpegVersionCheckAndCache) {
    // The cache is shared by the whole process, so results of earlier probes are dropped first.
    clear_tool_probe_cache();
    const fs::path dir = make_temp_dir("ffprobe");
    const fs::path counter = dir / "runs";
    // Each run adds one line to the counter file, which tells a real start from a cached answer.
    // The mixed case in "FFmpeg Version" shows that the check ignores case.
    const fs::path tool = script(dir, "ffmpeg", "echo x >> '" + counter.string() + "'; echo 'FFmpeg Version 6.0'");
    EXPECT_TRUE(probe_ffmpeg_tool(tool, "FFmpeg"));
    EXPECT_TRUE(probe_ffmpeg_tool(tool, "FFmpeg"));
    EXPECT_EQ(read_text_file(counter), "x\n");  // the second answer came from the cache
    // Another path has no cached result, so this script does run. It prints the ffmpeg text while
    // the label asks for ffprobe, and is refused.
    EXPECT_EQ(probe_ffmpeg_tool(script(dir, "other", "echo 'ffmpeg version 6'"), "FFprobe").error(),
              "FFprobe 没有返回有效的版本信息，请重新安装视频处理组件。");
    // Needs a working ffprobe installed at this path on the machine that runs the tests.
    EXPECT_TRUE(probe_ffmpeg_tool("/usr/bin/ffprobe", "FFprobe"));
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

// The pid of a process that has ended and been collected.
pid_t ended_pid() {
    const pid_t child = ::fork();
    // _exit leaves the child at once, without running the exit handlers copied from the test
    // process. The parent must still collect it, because an uncollected child keeps its pid in
    // use.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(InstallProtocolTest, LeftoversOfEndedInstallersAreMendedAndLiveOnesKept) {
    const std::string dead = std::to_string(ended_pid());
    // The parent process serves as another live client, with a pid that differs from this
    // process's own.
    const std::string live = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string entry;
        // Whether a published folder already stands at the target name before recovery runs.
        bool target_present;
        // What the folder holds afterwards at `entry` and at the target "<name>".
        bool entry_stays;
        std::string target_content;  // "" : no target
    };
    // The pid sits third from the end of a staging name, since the name part may hold hyphens
    // itself, as "layout-x" does.
    const std::vector<Case> cases = {
        // A staging folder of an ended install goes, whatever its name holds.
        {"_installing_ffmpeg-" + dead + "-17-3", false, false, ""},
        {"_installing_layout-x-" + dead + "-17-4", false, false, ""},
        // Another client's or this one's install is still writing.
        {"_installing_ffmpeg-" + live + "-17-5", false, true, ""},
        {"_installing_ffmpeg-" + own + "-17-6", false, true, ""},
        // Killed between the two publish renames: the old runtime is put back.
        {".python." + std::string("previous-") + dead + "-2", false, false, "entry"},
        // The new one was published already: the old copy goes.
        {".ffprobe.previous-" + dead + "-3", true, false, "target"},
        // A live publish in the middle of its step is left alone.
        {".tools.previous-" + live + "-4", false, true, ""},
        // Not a name of the protocol.
        {"_installing_python39", false, true, ""},
        {".notes.previous-x", false, true, ""},
    };
    // All entries are laid out before the single recovery call, so one pass has to sort dead, live
    // and foreign names lying side by side.
    for (const auto& c : cases) {
        write_text_file(root / c.entry / "version.txt", "entry");
        if (c.target_present) {
            // For ".ffprobe.previous-…" the mark is found at index 8, so 7 characters from index 1
            // give "ffprobe".
            const auto name = c.entry.substr(1, c.entry.find(".previous-") - 1);
            write_text_file(root / name / "version.txt", "target");
        }
    }
    recover_install_leftovers(root);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(root / c.entry), c.entry_stays) << c.entry;
        const auto mark = c.entry.find(".previous-");
        // Staging entries have no target to check. Of the others, ".notes.previous-x" is still
        // checked, and no "notes" folder may appear.
        if (mark == std::string::npos || !c.entry.starts_with('.')) continue;
        const fs::path target_dir = root / c.entry.substr(1, mark - 1);
        if (c.target_content.empty()) {
            EXPECT_FALSE(fs::exists(target_dir)) << c.entry;
        } else {
            EXPECT_EQ(read_text_file(target_dir / "version.txt"), c.target_content) << c.entry;
        }
    }
}

}  // namespace
}  // namespace tarvo::runtime
