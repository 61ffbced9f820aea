#pragma once
// Whether anything stands at a path, the link itself counted: the one answer
// for "is this name taken" before a create, a rename or a removal.

#include <filesystem>

namespace tarvo {

// Something stands at the path: a file, a folder, or a link, which counts as
// itself whether or not it leads anywhere. A path the system cannot look at
// (no permission on the way, a name too long) counts as nothing. Never throws.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace tarvo
