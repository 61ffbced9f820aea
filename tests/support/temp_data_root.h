#pragma once
// Every test process runs in a temporary folder of its own: LOCALAPPDATA,
// XDG_DATA_HOME, XDG_CONFIG_HOME and HOME point into it, so no test can touch
// the user's real data. TempDataRoot gives one test a fresh data root.

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing {

// The per-process sandbox folder (created before main, removed at exit).
const std::filesystem::path& process_sandbox();

// A fresh, empty base folder set as LOCALAPPDATA for the fixture's lifetime.
class TempDataRoot {
public:
    TempDataRoot();
    ~TempDataRoot();
    TempDataRoot(const TempDataRoot&) = delete;
    TempDataRoot& operator=(const TempDataRoot&) = delete;

    // The folder LOCALAPPDATA names.
    const std::filesystem::path& base() const { return base_; }
    // base()/com.korrindo.rivano, not created.
    std::filesystem::path data_root() const;

private:
    std::filesystem::path base_;
    std::string previous_;
    bool had_previous_;
};

// A new empty folder below the sandbox.
std::filesystem::path make_temp_dir(const std::string& prefix = "t");

// Writes bytes to a file, creating parents.
void write_text_file(const std::filesystem::path& path, const std::string& content);
std::string read_text_file(const std::filesystem::path& path);

// The copies a damaged file was set aside as ("<name>.broken-<time>[-n]"),
// sorted. Tests look them up instead of rebuilding the name from the clock:
// the second may have turned between the move and the check.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& path);

}  // namespace tarvo::testing
