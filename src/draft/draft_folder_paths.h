#pragma once
// Paths that name a file in the draft's own folder. Media the editor copied
// into a draft (CapCut always, JianyingPro on request, our engine for what it
// places) are stored as "##_draftpath_placeholder_<id>_##/Resources/local/
// <md5>.<ext>": the prefix stands for the draft folder, wherever it lies now.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::draft {

// The part of a stored path below the draft folder ("Resources/local/a.mp4",
// '/' between components) when it starts with the placeholder, whatever its
// id and separators; nothing for any other path, and for one that would leave
// the draft folder ("..", an absolute or drive path after the prefix).
std::optional<std::string> draft_placeholder_suffix(std::string_view stored);

// Whether the stored path starts with the placeholder (white space trimmed),
// valid or not.
bool is_draft_placeholder_path(std::string_view stored);

// A stored material path as a path of this machine: a placeholder path below
// `draft_dir`, a relative path beside the draft file (never against the
// working directory), an absolute one as it is. Nothing for a placeholder
// path that would leave the draft folder.
std::optional<std::filesystem::path> resolve_material_path(std::string_view stored,
                                                           const std::filesystem::path& draft_dir);

}  // namespace tarvo::draft
