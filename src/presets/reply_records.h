#pragma once
// The preset library's reply records, written with every field in
// declaration order (an absent optional text as null).

#include <optional>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::presets {

struct PresetInstallResult {
    bool installed = false;
    std::string message;
    std::string target_path;
    std::optional<std::string> cache_path;
    std::optional<std::string> backup_path;
    json::Value to_json() const;
};

struct PresetScanReply {
    std::string preset_dir;
    std::string store_path;  // empty (never null) for the built-in presets
    bool exists = false;
    json::Array categories;  // PresetCategory objects, in scan order
    json::Array presets;     // PresetListEntry objects, in scan order
    std::vector<std::string> warnings;
    json::Value to_json() const;
};

}  // namespace tarvo::presets
