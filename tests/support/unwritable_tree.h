#pragma once
// A folder tree that refuses every change, as a data root on a read-only or
// full disk does: nothing in it can be created, removed, renamed or opened
// for writing. For an ordinary user the modes say so; root passes over
// modes, so for root every entry gets the immutable attribute instead, which
// stops root too. Undone when it goes.

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing {

class UnwritableTree {
public:
    explicit UnwritableTree(std::filesystem::path top);
    ~UnwritableTree();
    UnwritableTree(const UnwritableTree&) = delete;
    UnwritableTree& operator=(const UnwritableTree&) = delete;

    // Empty when every entry refuses changes; else why it could not be made
    // so (a file system without the attribute, no right to set it).
    const std::string& failure() const { return failure_; }

private:
    std::vector<std::filesystem::path> changed_;
    std::string failure_;
};

}  // namespace tarvo::testing
