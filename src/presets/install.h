#pragma once
// Installing one preset folder into JianyingPro's combination preset folder:
// the folder, its resources, a manifest named after it and its registration
// in the category index.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo::presets {

inline constexpr const char* kInstalledMessage = "安装完成，重启剪映后生效。";
inline constexpr const char* kAlreadyInstalledMessage = "预设目录已存在，已检查并更新官方索引。";

struct InstallOutcome {
    bool installed = false;  // the folder was newly copied
    std::filesystem::path target;
    std::optional<std::filesystem::path> backup;  // of the category index
    const char* message() const { return installed ? kInstalledMessage : kAlreadyInstalledMessage; }
};

struct InstallCategory {
    std::string_view id;
    std::string_view name;
};

// A failure takes away what this call created in JianyingPro's folders (the
// new preset folder, the resources it copied, the manifest copy it wrote), so
// a retry starts clean and JianyingPro's own files stay as they were.
// Installations into one store run one at a time across threads and
// processes (the category index's StoreLock is held throughout).
//
// A folder of that name already in the store is taken as this preset
// installed before. With `NameClash::next_free_name` (a name the client made
// up, not the preset's own) a folder holding another preset keeps its place
// and this one takes "<name> (2)", "<name> (3)", ...
enum class NameClash { same_preset, next_free_name };
Result<InstallOutcome> install_preset_into_jianying(const std::filesystem::path& preset_dir,
                                                    std::optional<std::string_view> custom_dir,
                                                    std::optional<std::string_view> folder_name,
                                                    const InstallCategory& category,
                                                    NameClash clash = NameClash::same_preset);

}  // namespace tarvo::presets
