#pragma once
// The file work of an installation: the preset folder copied without its
// resources, the resources copied into JianyingPro's shared `Resources`
// folder without replacing a different file already there, and the preset's
// JSON files pointed at the names the resources took.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/result.h"

namespace tarvo::presets {

// Relative path in the preset's `Resources` → relative path in JianyingPro's
// shared `Resources`, forward slashes; only resources that took another name.
using ResourceRenameMap = std::map<std::string, std::string>;

// What an installation created in JianyingPro's shared folder, so that a
// failed installation can take exactly that away again.
struct ResourceJournal {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;  // in creation order
    void undo() const;
};

// Refuses a link or a special file (FIFO, socket, device) anywhere in the
// folder, the folder itself included: "预设中包含链接或特殊文件，已拒绝安装：<path>".
Status check_preset_tree(const std::filesystem::path& folder);

// Copies the folder without any folder named `resources` (any case, any depth).
// The error text is the system's.
Status copy_preset_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies `<preset>/Resources` into `Resources` beside the store.
Result<ResourceRenameMap> install_preset_resources(const std::filesystem::path& preset_dir,
                                                   const std::filesystem::path& store, ResourceJournal& journal);

struct ResourceTarget {
    std::filesystem::path path;
    bool copy = false;
};
// The planned destination when free or identical, else the first free or
// identical "<stem>-<n><ext>" for n up to 999; fails when every one holds other content.
Result<ResourceTarget> resolve_resource_target(const std::filesystem::path& source,
                                               const std::filesystem::path& planned);

// Same size and same SHA-256. The source's digest is computed once per slot.
Result<bool> same_resource_file(const std::filesystem::path& source, const std::filesystem::path& existing,
                                std::optional<std::string>& source_digest);

// Rewrites "Resources/<key>" (and the backslash form) to the map's value in
// every .json and .tmp file below the folder, in one pass over each text.
Status rewrite_preset_resource_refs(const std::filesystem::path& folder, const ResourceRenameMap& map);

// The one-pass replacement itself: at each "Resources/" or "Resources\" the
// longest key that follows is replaced; replaced text is never looked at again.
std::string replace_resource_refs(std::string_view text, const ResourceRenameMap& map);

}  // namespace tarvo::presets
