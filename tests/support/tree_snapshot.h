#pragma once
// A folder tree as a map from relative path to what stands there, so a test
// can show that a failed operation left a folder byte for byte as it was.

#include <filesystem>
#include <map>
#include <string>

namespace tarvo::testing {

// Files map to their bytes, folders to "<dir>", links to "<link:target>"
// (links are not followed). A missing folder gives an empty map.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);

}  // namespace tarvo::testing
