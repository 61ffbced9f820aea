/*
 * Tests the restart and the folder opening without a real PowerShell or desktop. FakePrograms
 * points PATH at a folder of small shell scripts, so the code under test finds and runs those;
 * they print a chosen outcome and store the arguments they got in files. Tests then compare the
 * answer text and, where it matters, the stored arguments. PATH belongs to the whole process, so
 * these tests cannot run side by side in one process.
 */
#include "maintenance/jianying_restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

// PATH holds only a folder of fake programs for the test's lifetime.
class FakePrograms {
public:
    // The old PATH is kept for the destructor. Where two objects live at once, the later one hides
    // the earlier one's programs and, being destroyed first, puts the earlier folder back.
    FakePrograms() : dir_(make_temp_dir("bin")), record_(make_temp_dir("argv")) {
        if (const char* v = std::getenv("PATH")) saved_ = v;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~FakePrograms() { ::setenv("PATH", saved_.c_str(), 1); }

    // A program that records each argument into record()/argN, then runs `body`
    // (shell built-ins only: PATH holds nothing else).
    void add(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        // The shell is named by its full path because PATH does not lead to it. printf '%s' writes
        // an argument without an added newline, so it can be compared exactly, even a script of
        // many lines.
        write_text_file(path, "#!/bin/sh\ni=0\nfor a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"" +
                                  record_.string() + "/arg$i\"; done\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::vector<std::string> recorded_args() const {
        std::vector<std::string> args;
        // Files are numbered from 1 and the first gap ends the list. An empty argument still
        // leaves an empty file, so it is counted.
        for (int i = 1; fs::exists(record_ / ("arg" + std::to_string(i))); ++i) {
            args.push_back(read_text_file(record_ / ("arg" + std::to_string(i))));
        }
        return args;
    }
    const fs::path& record_dir() const { return record_; }

private:
    fs::path dir_;
    fs::path record_;
    std::string saved_;
};

TEST(RestartJianying, RunsTheScriptThroughPowerShell) {
    FakePrograms programs;
    // The code ends in \r\n, as Windows programs write it; the substring search must not mind.
    programs.add("powershell.exe", "printf 'SOFT_RESTARTED\\r\\n'; exit 0");
    const auto answer = restart_jianying();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "已关闭并重新打开剪映窗口。");
    const std::vector<std::string> expected = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                               std::string(kJianyingRestartScript)};
    EXPECT_EQ(programs.recorded_args(), expected);
}

TEST(RestartJianying, TheOutputCodeDecidesTheAnswer) {
    struct Case {
        std::string script;  // what the fake PowerShell does
        bool ok;
        std::string answer;
    };
    // Every case that prints a known code expects success, even with exit codes 2, 3, 4 or 9.
    // Without a code, exit 0 gives the general message, and otherwise the trimmed stderr text
    // becomes the cause. Byte \377 is not valid UTF-8 and comes back as the replacement character
    // EF BF BD.
    const Case cases[] = {
        {"printf 'OPENED_FROM_TRAY'; exit 0", true, "已打开剪映窗口。"},
        {"printf 'OPENED_FROM_DETECTOR'; exit 0", true, "已尝试打开剪映窗口。"},
        {"printf 'SOFT_CLOSE_FAILED'; exit 4", true, "剪映窗口未关闭，请手动关闭后再点击重启剪映。"},
        {"printf 'NOT_RUNNING'; exit 2", true, "未检测到正在运行的剪映，请手动打开剪映。"},
        {"printf 'NO_PATH'; exit 3", true, "检测到剪映正在运行，但无法读取启动路径，请手动重启剪映。"},
        // Codes are searched in table order, whatever the exit code.
        {"printf 'x NO_PATH y OPENED_FROM_TRAY'; exit 9", true, "已打开剪映窗口。"},
        {"exit 0", true, "已执行重启剪映操作。"},
        {"printf 'done'; printf ' \\n  Get-CimInstance : denied \\n' >&2; exit 1", false,
         "重启剪映失败：Get-CimInstance : denied"},
        {"printf '  ' >&2; exit 1", false, "重启剪映失败：未知错误"},
        {"printf 'bad \\377 bytes' >&2; exit 1", false, "重启剪映失败：bad \xEF\xBF\xBD bytes"},
        {"kill -9 $$", false, "重启剪映失败：未知错误"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so arguments and programs of the previous one cannot leak
        // in.
        FakePrograms programs;
        programs.add("powershell.exe", c.script);
        const auto answer = restart_jianying();
        // Must stop the test on a mismatch: the next line reads either the value or the error, and
        // only one of them exists.
        ASSERT_EQ(answer.has_value(), c.ok) << c.script;
        EXPECT_EQ(c.ok ? *answer : answer.error(), c.answer) << c.script;
    }
}

TEST(RestartJianying, FindsAnotherPowerShellOrReportsItMissing) {
    {
        FakePrograms programs;
        // Only the last of the three names exists, so the search has to pass over the other two.
        programs.add("pwsh", "printf 'NOT_RUNNING'; exit 2");
        EXPECT_EQ(restart_jianying().value_or("refused"), "未检测到正在运行的剪映，请手动打开剪映。");
        // Four options and the script make five arguments.
        EXPECT_EQ(programs.recorded_args().size(), 5u);
    }
    FakePrograms empty;
    const auto answer = restart_jianying();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kNoPowershellText);
    // The user should read an explanation, not a bare system error.
    EXPECT_EQ(std::string(kNoPowershellText).find("os error"), std::string::npos);
}

TEST(RestartJianying, APowerShellThatHangsIsStoppedAtTheLimit) {
    FakePrograms programs;
    // exec turns the shell into the sleep itself, so stopping the process at the limit leaves no
    // child behind. The full path is needed because PATH holds only the fakes.
    programs.add("powershell.exe", "exec /bin/sleep 60");
    const auto answer = restart_jianying({.time_limit = std::chrono::seconds(1)});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "重启剪映失败：PowerShell 在 1 秒内没有结束。");
}

// The opener runs detached: wait for the fake to have written its argument.
std::optional<std::string> opened_path(const FakePrograms& programs) {
    const auto file = programs.record_dir() / "arg1";
    // Waits at most 200 times 50 ms, about 10 s, and goes on as soon as the file exists.
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The fake writes its one argument in one go; give it the moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(file)) return std::nullopt;
    return read_text_file(file);
}

TEST(OpenLocalFolder, OpensAnExistingFolderGivenBetweenBlanks) {
    FakePrograms programs;
    programs.add("xdg-open", "exit 0");
    const auto folder = make_temp_dir("folder");
    // Blanks around the path include the ideographic space U+3000, which trimming only ASCII
    // blanks would leave in place.
    ASSERT_TRUE(open_local_folder("\u3000 " + folder.string() + "\t"));
    EXPECT_EQ(opened_path(programs), folder.string());
}

TEST(OpenLocalFolder, RefusesWhatIsNoFolderAndReportsAMissingOpener) {
    FakePrograms programs;
    programs.add("xdg-open", "exit 0");
    const auto dir = make_temp_dir("refused");
    write_text_file(dir / "file.txt", "x");
    // In order: empty, only blanks, a plain file, and a path that does not exist.
    for (const std::string& path : {std::string(), std::string(" \u3000 "), (dir / "file.txt").string(),
                                   (dir / "missing").string()}) {
        const auto opened = open_local_folder(path);
        ASSERT_FALSE(opened) << path;
        EXPECT_EQ(opened.error(), "未找到要打开的预设目录。") << path;
    }
    // No recorded argument means the opener was not started for a refused path.
    EXPECT_TRUE(programs.recorded_args().empty());

    // Its empty folder replaces PATH while `programs` is still alive, so xdg-open can no longer be
    // found.
    FakePrograms no_opener;
    const auto opened = open_local_folder(dir.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "打开预设目录失败：文件或文件夹不存在（No such file or directory (os error 2)）。请手动打开：" +
                                  dir.string());
}

TEST(OpenLocalFolder, SaysSoWithThePathWhenTheDesktopHasNothingToOpenItWith) {
    // xdg-open's own answer on a desktop without a file manager.
    FakePrograms programs;
    programs.add("xdg-open", "exit 3");
    const auto dir = make_temp_dir("no-handler");
    const auto opened = open_local_folder(dir.string());
    ASSERT_FALSE(opened);
    // The opener's exit code 3 must show up in the text, together with the path to open by hand.
    EXPECT_EQ(opened.error(), "打开预设目录失败：桌面没有可以打开它的程序（xdg-open 结束码 3）。请手动打开：" + dir.string());

    // A handler that runs on is no failure.
    FakePrograms running;
    running.add("xdg-open", "exec /bin/sleep 2");
    // The fake is still asleep when the answer comes, and that counts as opened.
    EXPECT_TRUE(open_local_folder(dir.string()));
}

}  // namespace
}  // namespace tarvo
