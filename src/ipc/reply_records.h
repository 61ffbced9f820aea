#pragma once
// The reply records of the command surface itself, written with every field
// in declaration order (an absent optional text as null).

#include <optional>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::ipc {

struct PresetInstallResult {
    bool installed = false;
    std::string message;
    std::string target_path;
    std::optional<std::string> cache_path;
    std::optional<std::string> backup_path;
    json::Value to_json() const;
};

inline constexpr const char* kPresetInstalled = "安装完成，重启剪映后生效。";
inline constexpr const char* kPresetAlreadyThere = "预设目录已存在，已检查并更新官方索引。";
inline constexpr const char* kPresetKeptInApp = "已下载到青禾 Tarvo 中，仅供 AI 剪辑使用。";

struct PresetScanReply {
    std::string preset_dir;
    std::string store_path;  // empty (never null) for the built-in presets
    bool exists = false;
    json::Array categories;  // PresetCategory objects, in scan order
    json::Array presets;     // PresetListEntry objects, in scan order
    std::vector<std::string> warnings;
    json::Value to_json() const;
};

struct TemplateConfigSaveResult {
    std::string config_path;
    std::string tool_dir;
    std::string skill_dir;
    json::Value to_json() const;
};

struct ManifestValidation {
    bool valid = true;  // exactly when errors is empty
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    json::Value to_json() const;
};

struct DraftTemplateEditorData {
    json::Value manifest;
    json::Value analysis = json::Object{};
    std::string template_dir;
    std::string manifest_path;
    std::string analysis_path;
    ManifestValidation validation;
    json::Value to_json() const&;
    // Moves the two documents into the record instead of copying them (they
    // are the size of the draft).
    json::Value to_json() &&;
};

}  // namespace tarvo::ipc
