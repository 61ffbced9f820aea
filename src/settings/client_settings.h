#pragma once
// The native home of the settings the page must not lose:
// client-settings.sqlite3 in the data root, one row per setting with a
// one-step backup of the last valid value. Every message is a complete
// sentence without a cause, so the page can show it as it is.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::settings {

inline constexpr std::string_view kClientSettingsFileName = "client-settings.sqlite3";
inline constexpr std::string_view kDraftOutputDirKey = "korrindo.draftOutputDir";
inline constexpr std::string_view kCustomPresetDirKey = "korrindo.customPresetDir";
inline constexpr std::string_view kThirdPartyApisKey = "korrindo.thirdPartyApis";

// How long a connection waits for another writer's lock before it gives up.
inline constexpr std::chrono::milliseconds kSettingsBusyTimeout{5000};

inline constexpr std::string_view kBothSettingValuesBad =
    "设置和备份均无法读取，已停止覆盖原有设置。请保留应用数据并联系技术支持。";

// Creates the folder, opens (creating, mode 0600) client-settings.sqlite3 in
// it, sets the busy timeout and runs the schema script.
Result<sqlite::Database> open_client_settings_store(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout);

Status validate_client_setting(std::string_view key, std::string_view value);

// The value if valid, else the backup if there is one and it is valid.
Result<std::string> pick_valid_setting_value(std::string_view key, std::string_view value,
                                             const std::optional<std::string>& previous_value);

// Stores one setting in `folder` and answers the value in force afterwards.
Result<std::string> save_client_setting(const std::filesystem::path& folder, std::string_view key,
                                        std::string_view value, bool only_if_missing,
                                        std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout);

// Every stored key with the value in force for it, in ascending byte order.
Result<std::map<std::string, std::string>> load_client_settings(
    const std::filesystem::path& folder, std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout);

}  // namespace tarvo::settings
