#pragma once
// For the template tests: a folder's snapshot without the store lock files
// (".<name>.lock"), which every writer leaves in place by design, so a test
// can still show that a failed write changed nothing else.

#include <map>
#include <string>

#include "support/tree_snapshot.h"

namespace tarvo::templates::testing_support {

inline bool is_store_lock_name(const std::string& relative) {
    const auto slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return name.size() > 6 && name.front() == '.' && name.ends_with(".lock");
}

inline std::map<std::string, std::string> snapshot_without_locks(const std::filesystem::path& root) {
    auto tree = tarvo::testing::snapshot_tree(root);
    std::erase_if(tree, [](const auto& item) { return is_store_lock_name(item.first); });
    return tree;
}

}  // namespace tarvo::templates::testing_support
