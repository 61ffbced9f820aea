#pragma once
// Runs one piece of work in several processes at once, as two clients on one
// data root would: each child is a fork of the test, starts when all are
// ready and ends with the work's exit code. The parent waits for every one.

#include <functional>
#include <string>
#include <vector>

namespace tarvo::testing {

struct ChildOutcome {
    // The child's exit code; -1 when it ended by a signal.
    int exit_code = -1;
    // What the child wrote to standard error (its failures, for the report).
    std::string errors;
};

// `work(index)` runs in `count` child processes, released together; its
// return value is the child's exit code (0: everything it did succeeded).
// Children never return into the test runner.
std::vector<ChildOutcome> run_in_processes(int count, const std::function<int(int index)>& work);

// True when every child ended with 0; otherwise a text naming each failure.
std::string failed_children(const std::vector<ChildOutcome>& outcomes);

}  // namespace tarvo::testing
