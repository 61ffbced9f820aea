#pragma once
// The preset lists of the page: JianyingPro's combination preset folder with
// the categories of its index, and the collection the client ships.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "presets/install.h"

namespace tarvo::presets {

struct PresetCategory {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    json::Value to_json() const;
};

struct PresetListEntry {
    std::optional<std::string> id;
    std::string name;
    std::string folder_name;
    std::string folder_path;
    std::optional<std::string> category_id;
    std::optional<std::string> category_name;
    std::optional<std::string> cover_path;
    std::optional<std::string> preview_path;
    std::optional<std::string> manifest_path;
    std::optional<std::uint64_t> updated_at;
    std::vector<std::string> tags;
    std::optional<std::string> orientation;
    json::Object analysis;
    std::optional<std::int64_t> sort_order;
    json::Value to_json() const;  // members in this order, absent values as null
};

struct PresetScan {
    std::string preset_dir;
    std::string store_path;
    bool exists = false;
    std::vector<PresetCategory> categories;
    std::vector<PresetListEntry> presets;
    std::vector<std::string> warnings;
};

// Lists JianyingPro's combination preset folder (the user's, else the
// default). Only reads; never fails.
PresetScan scan_local_presets(std::optional<std::string_view> custom_dir);

// The first existing (links followed) resources/builtin-presets or
// builtin-presets of the shipped-resource places (app/shipped_resources.h),
// else where the program's own collection is expected.
std::filesystem::path builtin_presets_dir(const std::filesystem::path& resource_dir);

// Lists the shipped collection with the display data of `builtin-index.json`.
PresetScan scan_builtin_presets(const std::filesystem::path& builtin_dir);

// Installs one shipped preset under the category "青禾剪辑".
Result<InstallOutcome> install_builtin_preset(const std::filesystem::path& builtin_dir, std::string_view folder_name,
                                              std::optional<std::string_view> custom_dir);

// `presets/index.json` of the data root as it is; an empty object when it is
// missing or not JSON.
json::Value load_local_favorite_preset_index();

}  // namespace tarvo::presets
