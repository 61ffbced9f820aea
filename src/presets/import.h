#pragma once
// Presets the user picked (preset folders, folders of presets, ZIP packages),
// each installed into JianyingPro under the category "导入预设".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::presets {

struct PathActionResult {
    std::string source_path;
    bool ok = false;
    std::string message;
    std::optional<std::string> target_path;
    json::Value to_json() const;  // members in this order
};

// The folder itself when it holds `preset_draft`, else its first sub-folder
// (listing order) that does. Only reads.
Result<std::filesystem::path> find_installable_preset_dir(const std::filesystem::path& folder);

// One line per input (or per preset found in a picked folder); never stops at
// a bad input.
std::vector<PathActionResult> install_imported_presets(const std::vector<std::string>& paths,
                                                       std::optional<std::string_view> custom_dir);

// Refuses a package holding a link or a special file, before anything of it
// is unpacked. A package that cannot be opened or read passes: the unpacking
// reports why.
Status check_preset_package_entries(const std::filesystem::path& archive);

// `presets/imports` in the data root, where packages are unpacked.
std::filesystem::path preset_imports_dir();

}  // namespace tarvo::presets
