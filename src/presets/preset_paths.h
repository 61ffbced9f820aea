#pragma once
// Where presets live and the small lookups every preset reader shares: the
// JianyingPro combination preset folder, covers and previews beside a preset,
// and a preset's manifest.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::presets {

inline constexpr const char* kVirtualStoreFileName = "CombinationPresetVirtualStore.json";

struct CombinationPresetDir {
    std::filesystem::path path;  // may be empty
    bool from_user = false;
};

// The user's folder (any of JianyingPro's preset folders, the `Combination`
// folder, its `Resources` sibling or `User Data`) leads to the same
// combination preset folder; without one, the default below LOCALAPPDATA.
// Only tests folders for existence.
CombinationPresetDir jianying_combination_preset_dir(std::optional<std::string_view> custom_dir);

// `<folder>/<stem>.<ext>` for the first extension whose file exists.
std::optional<std::filesystem::path> find_media_file_by_extensions(const std::filesystem::path& folder,
                                                                   std::string_view stem,
                                                                   std::initializer_list<std::string_view> extensions);
std::optional<std::filesystem::path> find_preset_cover(const std::filesystem::path& folder, std::string_view stem);
std::optional<std::filesystem::path> find_preset_preview(const std::filesystem::path& folder, std::string_view stem);

// `<name>.json` in the folder, else the first `*.json` (any case) file of the
// folder in listing order.
Result<std::filesystem::path> find_preset_manifest_path(const std::filesystem::path& folder, std::string_view name);
// The parsed manifest; an empty object whenever it cannot be found, read or parsed.
json::Value read_preset_manifest(const std::filesystem::path& folder, std::string_view name);

// `ai-presets` in the data root; not created.
std::filesystem::path ai_preset_dir();

// The online preset cache: presets in the data root. Not created here.
std::filesystem::path online_preset_cache_dir();

// A folder holding a folder named `preset_draft` (links followed).
bool has_preset_draft(const std::filesystem::path& folder);

// The document whose StoreLock every writer that fills one library folder
// (an AI preset copy, a local template import) holds: "<name>.install"
// beside the folder. Its lock file ".<name>.install.lock" is apart from any
// lock taken on the folder itself, so a locked import may call code that
// locks the folder without locking one document twice.
std::filesystem::path folder_fill_lock_document(const std::filesystem::path& folder);

}  // namespace tarvo::presets
