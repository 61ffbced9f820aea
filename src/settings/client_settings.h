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
#include <vector>
#include <string_view>

#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::settings {

inline constexpr std::string_view kClientSettingsFileName = "client-settings.sqlite3";
inline constexpr std::string_view kDraftOutputDirKey = "korrindo.draftOutputDir";
inline constexpr std::string_view kCustomPresetDirKey = "korrindo.customPresetDir";
inline constexpr std::string_view kThirdPartyApisKey = "korrindo.thirdPartyApis";
// The page's favourite presets: one JSON object, kept as the page sent it.
inline constexpr std::string_view kFavoritePresetIndexKey = "korrindo.favoritePresetIndex";

// What the page pushed of the agent API context that no other store keeps
// (the AI editing switch and the editing settings): one JSON object, read at
// start-up before any page is open.
inline constexpr std::string_view kAgentApiContextKey = "korrindo.agentApiContext";

// How long a connection waits for another writer's lock before it gives up.
inline constexpr std::chrono::milliseconds kSettingsBusyTimeout{5000};

inline constexpr std::string_view kBothSettingValuesBad =
    "设置和备份均无法读取，已停止覆盖原有设置。请保留应用数据并联系技术支持。";

// Creates the folder (0700), opens (creating, mode 0600) client-settings.sqlite3
// in it, sets the busy timeout and runs the schema script. A link in the
// file's place is refused; a damaged file (not a database, a malformed image,
// a folder in its place) is set aside as "<name>.broken-<time>" (said on
// stderr) and a new store is started, so one damaged file never blocks every
// later save.
Result<sqlite::Database> open_client_settings_store(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout);

// The store opened for a read: read-only, no schema script, nothing written,
// so a full disk or a read-only file still reads. No connection when there
// is no store: the file is missing, or it was damaged and has just been set
// aside (`set_aside` names where it went; the caller tells the user once).
struct ClientSettingsReader {
    std::optional<sqlite::Database> db;
    std::optional<std::filesystem::path> set_aside;
};
Result<ClientSettingsReader> open_client_settings_reader(
    const std::filesystem::path& folder, std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout);

// The store opened for a look that changes nothing, for start-up: read-only,
// never setting a damaged file aside nor waiting for a writer's roll-back, so
// whatever the user must be told about the store is still told when the page
// first reads it. No connection when there is no store, or when it is not
// plainly readable now.
Result<std::optional<sqlite::Database>> open_client_settings_untouched(const std::filesystem::path& folder);

// Whether the store holds the table (a file that never ran the schema has none).
Result<bool> store_has_table(sqlite::Database& db, std::string_view table);

// A message of a complete sentence with the cause after a colon:
// "保存设置失败，原有设置未被覆盖：database or disk is full".
std::string message_with_cause(std::string_view message, std::string_view cause);

Status validate_client_setting(std::string_view key, std::string_view value);

// The value if valid, else the backup if there is one and it is valid.
Result<std::string> pick_valid_setting_value(std::string_view key, std::string_view value,
                                             const std::optional<std::string>& previous_value);

// Stores one setting in `folder` and answers the value in force afterwards.
Result<std::string> save_client_setting(const std::filesystem::path& folder, std::string_view key,
                                        std::string_view value, bool only_if_missing,
                                        std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout);

// Every stored key with the value in force for it, in ascending byte order.
// A row whose value and backup are both unreadable is left out; when
// `unreadable` is given, the sentence naming it is added there.
Result<std::map<std::string, std::string>> load_client_settings(
    const std::filesystem::path& folder, std::chrono::milliseconds busy_timeout = kSettingsBusyTimeout,
    std::vector<std::string>* unreadable = nullptr);

// The same through open_client_settings_untouched: empty when the store is
// missing or not plainly readable.
Result<std::map<std::string, std::string>> peek_client_settings(const std::filesystem::path& folder);

}  // namespace tarvo::settings
