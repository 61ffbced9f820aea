#pragma once
// JianyingPro's category index, `CombinationPresetVirtualStore.json`: the
// system files each preset it installs under one of its own two categories.

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/result.h"
#include "app/store_lock.h"

namespace tarvo::presets {

inline constexpr std::string_view kBuiltinCategoryId = "7F1FBC8B-2A52-4C52-8E5C-6E82F9549A01";
inline constexpr std::string_view kBuiltinCategoryName = "青禾剪辑";
inline constexpr std::string_view kImportedCategoryId = "C7C64487-A699-49E8-9A77-0BBF2B53B5AD";
inline constexpr std::string_view kImportedCategoryName = "导入预设";

struct PresetRegistration {
    std::string_view category_id;
    std::string_view category_name;
    std::string_view preset_id;
    std::string_view preset_name;
    std::string_view user_id;
};

// How many copies of the index `backups/virtual-store` keeps: every
// registration makes one, and a thousand installs must not leave a thousand.
inline constexpr std::size_t kKeptVirtualStoreBackups = 3;

// Creates the category when missing, appends the preset item when its id is
// new, and moves the preset's link to the category. The old file is copied
// into `backups/virtual-store` of the data root first (a new name each time,
// only the newest kKeptVirtualStoreBackups kept); gives that copy, or nothing
// when there was no index yet. The new index replaces the old one atomically.
// An index that exists but cannot be read or parsed fails the registration
// and is left as it is. The index's StoreLock is held from the read to the
// write, so registrations of every process (a second client, a second data
// root sharing the editor's folder) each keep their record.
Result<std::optional<std::filesystem::path>> register_preset_in_virtual_store(const std::filesystem::path& index_path,
                                                                             const PresetRegistration& registration);

// The same for a caller that already holds the index's lock (the installer
// holds it over its whole installation); the index is the lock's document.
Result<std::optional<std::filesystem::path>> register_preset_while_locked(const StoreLock& index_lock,
                                                                         const PresetRegistration& registration);

// `backups/virtual-store` in the data root.
std::filesystem::path virtual_store_backup_dir();

}  // namespace tarvo::presets
