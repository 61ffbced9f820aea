#pragma once
// The one way the client runs a child process: an argument vector (never a
// shell command line), both output pipes read at once so neither can fill up
// and stall the child, an optional time limit, and a kill of the whole process
// group when the limit passes or the caller cancels.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/result.h"

namespace tarvo::platform {

struct ProcessRequest {
    // A path, or a bare name looked up on PATH (of the child's environment).
    std::filesystem::path program;
    std::vector<std::string> args;  // without argv[0]
    std::optional<std::filesystem::path> working_dir;
    // Added to (or replacing in) the parent's environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Names removed from the child's environment.
    std::vector<std::string> removed_env;
    // Written to the child's standard input, which is then closed; without it
    // the child reads end-of-file at once.
    std::optional<std::string> stdin_data;
    // Past this the process group is killed and the result says timed_out.
    std::optional<std::chrono::milliseconds> timeout;
    // Output kept per stream; more is read and dropped (and flagged), so a
    // chatty child can neither block nor exhaust memory.
    std::size_t max_output_bytes = 64 * 1024 * 1024;
    // Polled while the child runs; true kills the process group.
    const std::atomic<bool>* cancel = nullptr;
    // Called on the runner's thread for each complete line of standard output
    // (without the line feed), as it arrives.
    std::function<void(std::string_view)> on_stdout_line;
    // Ends whatever the child left running in its process group when it
    // exits (a probe must leave nothing behind). Off for children whose job
    // is to start another program that stays (the editor's restart script).
    bool end_group_on_exit = false;
};

struct ProcessResult {
    bool exited = false;      // ended by exit(); exit_code holds its code
    int exit_code = -1;
    int term_signal = 0;      // the signal that ended it, when not exited
    bool timed_out = false;
    bool cancelled = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::string stdout_text;
    std::string stderr_text;

    bool success() const { return exited && exit_code == 0 && !timed_out && !cancelled; }
};

// Runs the child to its end. The error text is the system's reason the child
// could not be started, e.g. "文件或文件夹不存在（No such file or directory (os error 2)）";
// once the client is stopping (end_running_child_groups), that of ECANCELED.
Result<ProcessResult> run_process(const ProcessRequest& request);

// Kills the process groups of every child run_process is running now, and
// from then on run_process starts no child (it fails as cancelled): the
// client calls it when it stops without waiting for them, so nothing it
// started runs on after it, nor does work still going start more.
void end_running_child_groups();

// Whether end_running_child_groups was called: the client is stopping and
// what its children would have answered is not to be had.
bool child_groups_ended();

// Starts a child and does not wait for it (opening files and URLs, installers).
// The child is reaped in the background.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The same, watching the child for up to `grace`: its exit code when it ended
// by then (128 + the signal when killed), nothing while it still runs. For a
// launcher that tells at once, by its code, that it found nothing to start.
Result<std::optional<int>> spawn_detached_watched(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds grace);

// Looks a bare program name up on PATH; a name with a '/' is returned as it is
// when it names an executable file.
std::optional<std::filesystem::path> find_executable(const std::string& name);

}  // namespace tarvo::platform
