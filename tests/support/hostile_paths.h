#pragma once
// What a user or an agent may name where a file belongs, for the tests of
// every opener: things that must be refused at once, never opened blocking,
// and never read through.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::testing {

struct HostilePath {
    std::string kind;  // "fifo", "socket", "directory", "link_out", "nul", "missing"
    std::string path;  // a string, as a NUL cannot live in a path object's use
};

// Makes one path of each kind in `folder`, named "<kind><suffix>": a FIFO
// without a writer, a listening unix socket, a folder, a link to a file
// outside `folder` holding kHostileSecret, a path "<real><suffix>\0x" whose
// part before the NUL is a real file holding kHostileSecret, and a missing
// file.
inline constexpr const char* kHostileSecret = "secret bytes that must never be served";
std::vector<HostilePath> make_hostile_paths(const std::filesystem::path& folder, const std::string& suffix);

// Runs `call` on a thread of its own; false when it has not returned within
// `limit` (the thread is then left blocked, so a hang fails the test instead
// of holding the whole run).
bool finishes_within(std::function<void()> call, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarvo::testing
