/*
 * Forks children that wait on one shared pipe, releases them together and collects each one's exit
 * code and standard error. The start pipe carries no bytes: its closing is the signal. Each child
 * writes to an error pipe of its own, which the parent drains before it reaps that child. Outcomes
 * keep the order of the indexes, and a separate step turns them into a report text.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarvo::testing {

namespace {

// Reads until the stream ends, which takes the closing of every write end; a read interrupted by a
// signal is tried again.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

}  // namespace

std::vector<ChildOutcome> run_in_processes(int count, const std::function<int(int index)>& work) {
    int start[2];
    if (::pipe2(start, O_CLOEXEC) != 0) return {};
    // Empties the stdio buffers before the forks, or each child would inherit pending text and
    // print it again at its own flush.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    std::vector<int> error_pipes;
    for (int i = 0; i < count; ++i) {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            ::close(errors[0]);
            ::dup2(errors[1], STDERR_FILENO);
            char go = 0;
            // Every child waits here until the parent has made them all.
            (void)::read(start[0], &go, 1);
            int code = 1;
            try {
                code = work(i);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "exception: %s\n", e.what());
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(errors[1]);
        if (pid < 0) {
            ::close(errors[0]);
            break;
        }
        children.push_back(pid);
        error_pipes.push_back(errors[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // the children's read ends: all released at once

    std::vector<ChildOutcome> outcomes(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Reading comes before waitpid: a child that fills its pipe would block in the write and
        // never exit.
        outcomes[i].errors = read_all(error_pipes[i]);
        ::close(error_pipes[i]);
        int status = 0;
        while (::waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
        }
        outcomes[i].exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The extra failing entry keeps a run cut short by a failed pipe or fork from passing as a
    // success.
    if (static_cast<int>(outcomes.size()) < count) outcomes.push_back({-1, "could not start every child"});
    return outcomes;
}

std::string failed_children(const std::vector<ChildOutcome>& outcomes) {
    std::string text;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].exit_code == 0) continue;
        text += "child " + std::to_string(i) + " ended " + std::to_string(outcomes[i].exit_code) + ": " +
                outcomes[i].errors + "\n";
    }
    return text;
}

}  // namespace tarvo::testing
