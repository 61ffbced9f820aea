#pragma once
// Key-subtitle presets: a copy of a chosen preset folder, with the resources
// its draft names, kept in a folder of the system for AI editing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::presets {

// The validated folder name a copy of the preset takes in the AI preset
// folder, or why there is none (the errors copy_preset_into_ai_presets gives).
// Writers of one such folder hold its StoreLock (`<target>/<name>`) around
// the copy, across threads and clients.
Result<std::string> ai_preset_folder_name(std::string_view preset_dir);

// Copies the preset into <target>/<validated folder name> (an earlier copy of
// that name is replaced) and describes the copy: name, preset_path,
// cover_path, preview_path (display paths; null when missing).
Result<json::Object> copy_preset_into_ai_presets(std::string_view preset_dir,
                                                 std::optional<std::string_view> preset_name,
                                                 const std::filesystem::path& target);

std::string path_into_display_string(const std::filesystem::path& path);

// The text of a JSON string; nothing for any other value or none.
std::optional<std::string> json_string_value(const json::Value* value);

}  // namespace tarvo::presets
