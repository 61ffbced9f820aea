/*
 * Starts real children (sh, cat, env, ls and small scripts) through run_process and
 * spawn_detached, and checks them against ProcessResult, files they write and their state in
 * /proc. Most tests build a ProcessRequest with sh() and run it with run_ok(); the fixture gives
 * them a scratch directory. Where a test must act while processes still run, they announce their
 * pids in a file, mostly written under a temporary name and renamed, and eventually() polls for
 * it. Stopping the client cannot be undone within a process, so those tests run inside death
 * tests. The test that kills a parent starts this executable a second time, in a role chosen by an
 * environment variable.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/fs.h"
#include "support/temp_data_root.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <thread>
#include <vector>

// Copied into the environment handed to posix_spawn when the executable is started again.
extern char** environ;

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the path the pid is written to; that it is set at all is what switches the executable into
// the role below.
constexpr const char* kChildPidFile = "TARVO_PROCESS_TEST_CHILD_PID_FILE";

// The client to be killed: this same executable, started again with the
// variable set. It runs a long child through the runner, from a thread as
// jobs do, and never returns on its own. The child starts a child of its own
// (as a probe's script would) and names that grandchild's pid.
const bool kIsKilledParent = [] {
    // An initializer at namespace scope runs before any test does. In an ordinary run the variable
    // is absent and this yields false at once.
    const char* pid_file = std::getenv(kChildPidFile);
    if (pid_file == nullptr) return false;
    std::thread([pid_file] {
        ProcessRequest request;
        request.program = "/bin/sh";
        // The path after the script becomes $0. The rename makes the file appear only when the pid
        // is complete, since the test polls for its existence. The last exec turns the shell
        // itself into the second sleep, so the child stays alive as long as the one it started.
        request.args = {"-c", "sleep 600 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600", pid_file};
        (void)run_process(request);
        // Reached if the run ends after all, or could not start. Leaving here keeps the copy from
        // returning into the test program's main.
        std::_Exit(0);
    }).join();
    std::_Exit(0);
}();

// Each test gets its own directory, dir_, made in SetUp and removed in TearDown. The static
// helpers touch no fixture state.
class ProcessTest : public ::testing::Test {
protected:
    // In the sandbox, which goes at exit: a death test's child ends without
    // its TearDown.
    void SetUp() override { dir_ = fs::canonical(tarvo::testing::make_temp_dir("process")); }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal here instead of throwing out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path write_file(const std::string& name, const std::string& text, fs::perms perms) {
        fs::path path = dir_ / name;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // That has to come before a test runs the file: Linux refuses to execute one that is still
        // open for writing.
        std::ofstream(path) << text;
        fs::permissions(path, perms);
        return path;
    }

    static ProcessRequest sh(std::string script) {
        ProcessRequest request;
        request.program = "/bin/sh";
        request.args = {"-c", std::move(script)};
        return request;
    }

    // Demands only that the child started; a non-zero exit or a death by signal is returned for
    // the test to judge. If the start failed, the test is marked failed but goes on with a default
    // result, whose exited is false and exit_code is -1.
    static ProcessResult run_ok(const ProcessRequest& request) {
        auto result = run_process(request);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(ProcessResult{});
    }

    fs::path dir_;
};

// True once the pid is gone or dead (a zombie waiting for whoever reaps it).
bool process_dead(pid_t pid) {
    // No stat to be had counts as gone. Accepting Z matters because an orphan may stay a zombie
    // for a while, depending on who inherits it.
    const auto stat = read_process_stat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

template <class Pred>
bool eventually(Pred pred) {
    // Waits 10 ms between tries, so it gives up after roughly ten seconds. Processes meant to be
    // killed sleep for 30 s or more, so that one ending by itself is not taken for a killed one.
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, which would otherwise be wasted.
    return pred();
}

TEST_F(ProcessTest, ReportsExitCodes) {
    // 255 is the largest code a wait status can carry, as only the low eight bits of an exit code
    // are kept.
    for (int code : {0, 1, 3, 255}) {
        ProcessResult result = run_ok(sh("exit " + std::to_string(code)));
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_code, code);
        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.success(), code == 0);
    }
}

TEST_F(ProcessTest, ReportsSignalDeathEvenWhenTheParentIgnoresOrBlocksIt) {
    // An ignored or blocked signal would carry over to the child without the
    // reset to defaults.
    struct sigaction ignore {};
    // The old action and mask are kept and put back at the end, because later tests in this
    // process would inherit the changes.
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_action), 0);
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);

    // TERM is left alone in the parent, USR1 is ignored and USR2 is blocked, so the three cases
    // cover each state.
    for (auto [name, sig] : {std::pair{"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}}) {
        // The shell signals itself. Were the signal ignored or held back, the shell would go on to
        // the sleep and exit normally, and exited would be true.
        ProcessResult result = run_ok(sh(std::string("kill -") + name + " $$; sleep 5"));
        EXPECT_FALSE(result.exited) << name;
        EXPECT_EQ(result.term_signal, sig) << name;
        EXPECT_FALSE(result.success());
    }

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old_action, nullptr);
}

TEST_F(ProcessTest, ReadsLargeStdoutAndStderrTogether) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    // The first pipeline runs in the background, so both streams fill at the same time, each with
    // far more than a pipe holds. Reading one to its end before the other would leave a writer
    // stuck. The final wait keeps the shell from exiting before the background half is done.
    ProcessResult result = run_ok(sh("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' o & head -c " +
                                     std::to_string(size) + " /dev/zero | tr '\\0' e >&2; wait"));
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.stdout_text.size(), size);
    EXPECT_EQ(result.stderr_text.size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8 MiB.
    EXPECT_TRUE(result.stdout_text == std::string(size, 'o'));
    EXPECT_TRUE(result.stderr_text == std::string(size, 'e'));
    EXPECT_FALSE(result.stdout_truncated || result.stderr_truncated);
}

TEST_F(ProcessTest, FeedsStdinWhileReadingOutput) {
    std::string input;
    // Counting lines makes every part of the input different, so a lost or swapped chunk shows. At
    // 4 MiB, cat stops reading once its output pipe is full; a runner that wrote all input before
    // reading would hang with it.
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
    ProcessRequest request;
    request.program = "cat";
    request.stdin_data = input;
    ProcessResult result = run_ok(request);
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.stdout_text.size(), input.size());
    EXPECT_TRUE(result.stdout_text == input);
}

TEST_F(ProcessTest, ChildClosingStdinEarlyDoesNotHurtTheParent) {
    // The shell closes its standard input unread, so most of the 8 MiB cannot be delivered.
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end this test
    // process.
    ProcessRequest request = sh("exec 0<&-; echo done");
    request.stdin_data = std::string(8 * 1024 * 1024, 'x');
    ProcessResult result = run_ok(request);
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.stdout_text, "done\n");

    // Without stdin data the child reads end-of-file at once.
    EXPECT_EQ(run_ok(sh("wc -c")).stdout_text, "0\n");
}

TEST_F(ProcessTest, TruncatesEachStreamAtTheLimit) {
    ProcessRequest request = sh("head -c 100000 /dev/zero; echo short >&2");
    // The limit holds per stream: of 100000 bytes on standard output 1000 are kept, while the 6
    // bytes on standard error still fit whole and raise no flag.
    request.max_output_bytes = 1000;
    ProcessResult result = run_ok(request);
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.stdout_text.size(), 1000u);
    EXPECT_TRUE(result.stdout_truncated);
    EXPECT_EQ(result.stderr_text, "short\n");
    EXPECT_FALSE(result.stderr_truncated);
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
    // A non-interactive shell leaves background jobs in its own process group, so the first sleep
    // is a grandchild that only a kill of the group reaches. The second sleep keeps the shell
    // itself running into the time limit.
    ProcessRequest request = sh("sleep 30 & echo $!; sleep 30");
    request.timeout = 3s;  // room for a slow machine to print the pid first
    ProcessResult result = run_ok(request);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.cancelled);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.term_signal, SIGKILL);
    EXPECT_FALSE(result.success());

    ASSERT_FALSE(result.stdout_text.empty());
    // stoi stops at the line feed after the pid.
    pid_t grandchild = std::stoi(result.stdout_text);
    EXPECT_TRUE(eventually([&] { return process_dead(grandchild); })) << grandchild;
}

TEST_F(ProcessTest, EndsWhatTheChildLeftInItsGroupOnlyWhenAsked) {
    for (const bool end_group : {false, true}) {
        auto request = sh("sleep 30 & echo $!");
        request.end_group_on_exit = end_group;
        ProcessResult result = run_ok(request);
        ASSERT_FALSE(result.stdout_text.empty());
        const pid_t leftover = std::stoi(result.stdout_text);
        // Holds in both rounds: ending the leftovers does not change the outcome of the child,
        // which had already exited with 0.
        EXPECT_TRUE(result.success());
        if (end_group) {
            EXPECT_TRUE(eventually([&] { return process_dead(leftover); })) << leftover;
        } else {
            // A restart script's program stays.
            EXPECT_FALSE(process_dead(leftover)) << leftover;
            ::kill(leftover, SIGKILL);
        }
    }
}

// A stop lasts for the process, so each of these runs in a child of its own;
// the child reports what went wrong on its error output and with its code.
TEST_F(ProcessTest, AStoppingClientEndsTheGroupsOfTheChildrenStillRunning) {
    // In this style the death test's child is a fresh start of the executable that runs this test
    // again up to EXPECT_EXIT, instead of a bare fork of a process that may have threads. Exit
    // code 2 means the pids did not appear, 3 that the run did not end by SIGKILL, 4 that the
    // grandchild lived on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path pids = dir_ / "pids";
    EXPECT_EXIT(
        {
            std::optional<Result<ProcessResult>> outcome;
            std::thread runner([&] {
                // Writes the shell's pid and then the sleep's, and waits so that both are running
                // when the stop comes. outcome is set on this thread and read only after the join,
                // so it needs no lock.
                outcome = run_process(sh("sleep 30 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" +
                                         pids.string() + ".tmp' '" + pids.string() + "'; wait"));
            });
            if (!eventually([&] { return fs::exists(pids); })) std::exit(2);
            pid_t child = 0;
            pid_t grandchild = 0;
            std::ifstream(pids) >> child >> grandchild;
            end_running_child_groups();
            runner.join();
            if (!outcome || !*outcome || (*outcome)->term_signal != SIGKILL) std::exit(3);
            if (!eventually([&] { return process_dead(grandchild); })) std::exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Work that keeps starting children (a scan that probes file after file on
// several threads) is stopped with the client: from the stop on no child
// starts, each thread's next start fails as cancelled, and every child that
// did start is dead, those started just as the stop came included.
TEST_F(ProcessTest, AfterAStopNoChildStartsAndNoneStartedOutlivesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each child appends its own pid, and exec lets the sleep keep that pid, so the list names the
    // very processes that must be dead at the end.
    const fs::path pids = dir_ / "pids";
    EXPECT_EXIT(
        {
            if (child_groups_ended()) std::exit(2);
            const ProcessRequest request = sh("echo $$ >> '" + pids.string() + "'; exec sleep 30");
            std::atomic<int> started{0};
            std::vector<std::string> errors(8);
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < errors.size(); ++t) {
                // t is captured by value because the loop goes on changing it. Each thread writes
                // only its own slot of errors, and the slots are read after the joins.
                threads.emplace_back([&, t] {
                    // Bounded, so that a start the stop does not refuse cannot loop for ever.
                    for (int i = 0; i < 50; ++i) {
                        // Counted before the call, so reaching 8 does not mean that eight children
                        // are running: the stop may fall in the middle of a start.
                        ++started;
                        auto result = run_process(request);
                        // A child killed by the stop still yields a result, so the thread goes
                        // round once more and it is the next start that is refused.
                        if (!result) {
                            errors[t] = result.error();
                            return;
                        }
                    }
                });
            }
            if (!eventually([&] { return started.load() >= 8 && fs::exists(pids); })) std::exit(3);
            end_running_child_groups();
            for (auto& thread : threads) thread.join();
            if (!child_groups_ended()) std::exit(4);
            for (const auto& error : errors) {
                // A thread that used up its 50 rounds without a refusal leaves its slot empty and
                // fails here too.
                if (error != os_error_text(ECANCELED)) {
                    std::fprintf(stderr, "a thread ended with \"%s\"\n", error.c_str());
                    std::exit(5);
                }
            }
            std::ifstream list(pids);
            for (pid_t pid = 0; list >> pid;) {
                if (!eventually([&] { return process_dead(pid); })) {
                    std::fprintf(stderr, "child %d runs on\n", static_cast<int>(pid));
                    std::exit(6);
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A killed group has ended when the run returns, not only its first
// process: what a process of it wrote (a half-made draft) is cleared next,
// and it must not write on meanwhile. Many processes, so that some are still
// on their way out when the child itself has been reaped.
TEST_F(ProcessTest, AKilledGroupHasEndedWhenTheRunReturns) {
    // The line "ready" follows the hundredth pid. It triggers the cancel in the first case and
    // marks the end of the pid list for all of them.
    const std::string start = "for i in $(seq 100); do sleep 30 & echo $!; done; echo ready; ";
    // then is what the shell does after "ready": sleep on until it is killed, or exit and leave
    // its children behind.
    struct Case {
        const char* label;
        std::string then;
        bool cancel = false;
        std::optional<std::chrono::milliseconds> timeout;
        bool end_group = false;
        int rounds = 1;
    };
    const Case cases[] = {
        {"cancelled", "sleep 30", true, std::nullopt, false, 3},
        {"past the time limit", "sleep 30", false, 3s, false, 1},
        {"ended with the child", "exit 0", false, std::nullopt, true, 3},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(c.label);
            // A new flag for each round, as the one before may have been set to true.
            std::atomic<bool> cancel{false};
            ProcessRequest request = sh(start + c.then);
            request.timeout = c.timeout;
            request.end_group_on_exit = c.end_group;
            if (c.cancel) {
                request.cancel = &cancel;
                request.on_stdout_line = [&](std::string_view line) {
                    if (line == "ready") cancel = true;
                };
            }
            const ProcessResult result = run_ok(request);
            EXPECT_EQ(result.cancelled, c.cancel);
            std::vector<pid_t> live;
            std::istringstream pids(result.stdout_text);
            for (std::string line; std::getline(pids, line) && line != "ready";) {
                // Checked once and without eventually(), since the processes must be dead by the
                // time run_process returns, not soon after.
                if (const pid_t pid = std::stoi(line); !process_dead(pid)) live.push_back(pid);
            }
            // The message is evaluated only when the assertion fails, so front() is not called on
            // an empty list.
            ASSERT_TRUE(live.empty()) << live.size() << " still running, the first " << live.front();
        }
    }
}

TEST_F(ProcessTest, DoesNotWaitForDescendantsThatKeepThePipesOpen) {
    // The sleep inherits the output pipes and keeps them open after the shell has exited, so
    // end-of-file cannot be what tells the runner that the child is done. As end_group_on_exit is
    // off, the test kills the sleep itself.
    ProcessResult result = run_ok(sh("sleep 30 & echo $!"));
    ASSERT_FALSE(result.stdout_text.empty());
    pid_t leftover = std::stoi(result.stdout_text);
    ::kill(leftover, SIGKILL);
    EXPECT_TRUE(result.success());
    EXPECT_FALSE(result.timed_out);
}

TEST_F(ProcessTest, CancelFlagKillsTheChild) {
    std::atomic<bool> cancel{false};
    ProcessRequest request = sh("echo ready; sleep 30");
    request.cancel = &cancel;
    request.on_stdout_line = [&](std::string_view line) {
        // Set from the line callback, so the cancel cannot come before the output was read; that
        // is why the text kept can be compared exactly.
        if (line == "ready") cancel = true;
    };
    ProcessResult result = run_ok(request);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, SIGKILL);
    EXPECT_EQ(result.stdout_text, "ready\n");
}

TEST_F(ProcessTest, ReportsWhyTheChildCouldNotStart) {
    fs::path plain = write_file("plain.txt", "not a program\n", fs::perms::owner_read | fs::perms::owner_write);
    write_file("bin/tarvo-plain", "#!/bin/sh\n", fs::perms::owner_read);

    struct Case {
        std::string program;
        std::optional<fs::path> working_dir;
        std::vector<std::pair<std::string, std::string>> env;
        std::string error;
    };
    const std::string missing = "文件或文件夹不存在（No such file or directory (os error 2)）";
    const std::string denied = "没有访问权限（Permission denied (os error 13)）";
    // A file without execute permission gives the same error whether named by path or found on
    // PATH. In the case with the missing directory /bin/sh does exist, so the error comes from the
    // directory. An empty name counts as not found.
    const std::vector<Case> cases = {
        {"tarvo-no-such-program", {}, {}, missing},
        {(dir_ / "absent").string(), {}, {}, missing},
        {plain.string(), {}, {}, denied},
        {"tarvo-plain", {}, {{"PATH", (dir_ / "bin").string()}}, denied},
        {"/bin/sh", dir_ / "no-such-dir", {}, missing},
        {"", {}, {}, missing},
    };
    for (const auto& c : cases) {
        ProcessRequest request;
        request.program = c.program;
        request.working_dir = c.working_dir;
        request.extra_env = c.env;
        auto result = run_process(request);
        // A failed start is an error of the Result, not a ProcessResult with a code such as the
        // 127 a shell would give.
        ASSERT_FALSE(result.has_value()) << c.program;
        EXPECT_EQ(result.error(), c.error) << c.program;
    }
}

TEST_F(ProcessTest, LooksBareNamesUpOnTheChildsPath) {
    write_file("bin/tarvo-probe", "#!/bin/sh\necho probe \"$@\"\n", fs::perms::owner_all);
    ProcessRequest request;
    request.program = "tarvo-probe";
    request.args = {"a b", "c"};
    // The first entry does not exist, so the search has to go on to the second. This PATH replaces
    // the parent's; the script still works because it names its shell by full path and echo is
    // built in.
    request.extra_env = {{"PATH", "/nonexistent:" + (dir_ / "bin").string()}};
    EXPECT_EQ(run_ok(request).stdout_text, "probe a b c\n");

    // A relative PATH entry counts from the child's working directory.
    request.extra_env = {{"PATH", "bin"}};
    request.working_dir = dir_;
    EXPECT_EQ(run_ok(request).stdout_text, "probe a b c\n");
}

TEST_F(ProcessTest, FindsExecutables) {
    fs::path script = write_file("tool", "#!/bin/sh\n", fs::perms::owner_all);
    fs::path plain = write_file("plain", "", fs::perms::owner_read);

    auto sh_path = find_executable("sh");
    ASSERT_TRUE(sh_path.has_value());
    EXPECT_TRUE(sh_path->is_absolute());
    EXPECT_EQ(sh_path->filename(), "sh");
    EXPECT_EQ(find_executable(script.string()), script);
    EXPECT_EQ(find_executable(plain.string()), std::nullopt);
    // Directories carry execute permission as well, so a test of the permission bits alone would
    // accept this one.
    EXPECT_EQ(find_executable(dir_.string()), std::nullopt);
    EXPECT_EQ(find_executable("tarvo-no-such-program"), std::nullopt);
}

TEST_F(ProcessTest, AddsReplacesAndRemovesEnvironment) {
    ::setenv("TARVO_T_REPLACED", "old", 1);
    ::setenv("TARVO_T_REMOVED", "gone", 1);
    ::setenv("TARVO_T_KEPT", "kept", 1);
    ProcessRequest request;
    request.program = "env";
    request.extra_env = {{"TARVO_T_ADDED", "new value"}, {"TARVO_T_REPLACED", "new"}};
    request.removed_env = {"TARVO_T_REMOVED"};
    ProcessResult result = run_ok(request);
    ::unsetenv("TARVO_T_REPLACED");
    ::unsetenv("TARVO_T_REMOVED");
    ::unsetenv("TARVO_T_KEPT");

    // A multimap keeps repeated names. If the replaced variable were merely appended, its list
    // would hold both "old" and "new" and the comparison would fail.
    std::multimap<std::string, std::string> env;
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=', since a value may contain more of them. A line without any,
        // such as the rest of a value with line feeds in it, is skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) env.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    auto value_of = [&](const std::string& name) {
        auto [first, last] = env.equal_range(name);
        std::vector<std::string> values;
        for (auto it = first; it != last; ++it) values.push_back(it->second);
        return values;
    };
    EXPECT_EQ(value_of("TARVO_T_ADDED"), std::vector<std::string>{"new value"});
    EXPECT_EQ(value_of("TARVO_T_REPLACED"), std::vector<std::string>{"new"});
    EXPECT_EQ(value_of("TARVO_T_KEPT"), std::vector<std::string>{"kept"});
    EXPECT_TRUE(value_of("TARVO_T_REMOVED").empty());
}

TEST_F(ProcessTest, RunsInTheWorkingDirectory) {
    fs::create_directory(dir_ / "work");
    // With -P the shell prints the path free of symbolic links. It matches because SetUp made dir_
    // canonical.
    ProcessRequest request = sh("pwd -P");
    request.working_dir = dir_ / "work";
    EXPECT_EQ(run_ok(request).stdout_text, (dir_ / "work").string() + "\n");
}

TEST_F(ProcessTest, DeliversStdoutLinesIncludingTheLastPartialOne) {
    struct Case {
        std::string script;
        std::vector<std::string> lines;
    };
    // An empty line between two line feeds is delivered, and so is the unfinished "three" at the
    // end. A final line feed adds no empty line: "a\n" gives just "a".
    const std::vector<Case> cases = {
        {"printf 'one\\ntwo\\n\\nthree'", {"one", "two", "", "three"}},
        {"printf 'a\\n'", {"a"}},
        // Longer than one read, so the line is joined across chunks.
        {"head -c 200000 /dev/zero | tr '\\0' x; echo; echo end", {std::string(200000, 'x'), "end"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        ProcessRequest request = sh(c.script);
        // Copies each view into a string, so the list does not depend on the runner's buffer after
        // the call.
        request.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
        ProcessResult result = run_ok(request);
        EXPECT_EQ(lines, c.lines) << c.script;
    }
}

TEST_F(ProcessTest, LeaksNoDescriptors) {
    // Opened without O_CLOEXEC on purpose: the child must not see it either.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    ProcessRequest request;
    request.program = "ls";
    request.args = {"/proc/self/fd"};
    request.extra_env = {{"LC_ALL", "C"}};
    // Gives the run an input pipe too, so that its ends are among the descriptors that could leak.
    request.stdin_data = "unread";
    ProcessResult result = run_ok(request);
    ::close(stray);
    EXPECT_TRUE(result.success()) << result.stderr_text;
    // 0 to 2 are the standard streams; 3 is the one ls opens to read the directory it lists.
    EXPECT_EQ(result.stdout_text, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, RunsFromManyThreadsAtOnce) {
    constexpr int threads = 8;
    constexpr int runs = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < runs; ++r) {
                // Length and letter depend on the thread and the length also on the run: thread 2
                // in run 5 sends 102005 times 'c'. Output that reached the wrong run would not
                // match.
                std::string input(100'000 + t * 1000 + r, static_cast<char>('a' + t));
                ProcessRequest request;
                request.program = "cat";
                request.stdin_data = input;
                auto result = run_process(request);
                // Threads only count their successes; the single check follows the joins and
                // expects 8 * 10 = 80.
                if (result && result->success() && result->stdout_text == input) ++good;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), threads * runs);
}

TEST_F(ProcessTest, AChildAndItsChildrenEndWithAParentKilledOutright) {
    ASSERT_FALSE(kIsKilledParent);
    // The orphan comes to this process, which can then see how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path pid_file = dir_ / "child.pid";
    // envp points into these strings, so env must stay unchanged until posix_spawn has returned.
    std::vector<std::string> env{std::string(kChildPidFile) + "=" + pid_file.string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Excludes every test, so a copy that did not take the killed parent's role would run none
    // instead of starting this test again.
    std::string filter = "--gtest_filter=-*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t parent = 0;
    ASSERT_EQ(::posix_spawn(&parent, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); })) << "the child never started";
    pid_t child = 0;
    // The pid is that of the background sleep, two levels below the parent. It becomes waitable
    // here only after the processes between have died.
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);

    // SIGKILL cannot be caught, so no cleanup code in the parent can run; its descendants have to
    // end without its help.
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    pid_t reaped = 0;
    EXPECT_TRUE(eventually([&] {
        // Until the orphan is handed over, waitpid fails because it is not yet our child; while it
        // runs, the call returns 0. Both simply lead to another try.
        reaped = ::waitpid(child, &status, WNOHANG);
        return reaped == child;
    })) << "the child's child outlived the client";
    if (reaped != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    } else {
        // Death by SIGKILL shows that it was ended on purpose and did not finish its sleep.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    // The setting belongs to the whole process, so it is put back for the tests that follow.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(ProcessTest, DetachedChildRunsInItsOwnSessionAndIsReaped) {
    fs::path marker = dir_ / "marker";
    // Field 6 of /proc/<pid>/stat is the session id. Splitting at spaces works because the
    // script's name, which comes earlier in that line, contains none.
    fs::path script = write_file("detached.sh",
                                 "#!/bin/sh\n"
                                 "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$1.tmp\"\n"
                                 "mv \"$1.tmp\" \"$1\"\n",
                                 fs::perms::owner_all);
    auto status = spawn_detached(script, {marker.string()});
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));

    pid_t pid = 0;
    pid_t session = 0;
    std::ifstream(marker) >> pid >> session;
    ASSERT_GT(pid, 0);
    // A session has the pid of the process that created it, so equal numbers mean the child leads
    // a session of its own.
    EXPECT_EQ(session, pid);
    // A zombie keeps its /proc entry; it vanishes once reaped.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

    // Not waiting for the child does not hide a failed start: the caller gets the same error text
    // as from run_process.
    auto missing = spawn_detached("tarvo-no-such-program", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "文件或文件夹不存在（No such file or directory (os error 2)）");
}

}  // namespace
}  // namespace tarvo::platform
