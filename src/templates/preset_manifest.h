#pragma once
// What a template reads of the preset folder it was made from: the preset's
// manifest and the cover and preview files named after the folder.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "app/json.h"

namespace tarvo::templates {

// <folder>/<stem>.<ext> for the first extension, in order, for which
// anything exists at that path.
std::optional<std::filesystem::path> find_media_file_by_extensions(const std::filesystem::path& folder,
                                                                   std::string_view stem,
                                                                   std::initializer_list<std::string_view> extensions);

// <folder>/<name>.json when it exists, else the first file of the folder (in
// listing order) whose extension is "json" in any letter case, parsed; an
// empty object when there is none or it cannot be read or parsed.
json::Value read_preset_manifest(const std::filesystem::path& folder, std::string_view name);

}  // namespace tarvo::templates
