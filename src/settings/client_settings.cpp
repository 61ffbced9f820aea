#include "settings/client_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "app/json.h"
#include "app/text.h"

namespace tarvo::settings {

namespace {

constexpr std::string_view kSchemaScript =
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS client_settings ("
    " key TEXT PRIMARY KEY,"
    " value TEXT NOT NULL,"
    " previous_value TEXT);"
    "CREATE TABLE IF NOT EXISTS client_auth_session ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " ciphertext BLOB,"
    " expires_at INTEGER NOT NULL DEFAULT 0);"
    "PRAGMA user_version=2;";

// The file holds the user's keys: create it 0600 before SQLite opens it, so
// it never exists with wider rights (SQLite's journal copies the mode).
bool ensure_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool is_entry_valid(const json::Value& entry) {
    const auto* object = entry.if_object();
    if (object == nullptr) return false;
    const auto* parameters = object->if_contains("parameters");
    if (parameters == nullptr || !parameters->is_array() || parameters->as_array().empty()) return false;
    for (const auto& parameter : parameters->as_array()) {
        const auto* p = parameter.if_object();
        if (p == nullptr) return false;
        const auto* key = p->if_contains("key");
        const auto* value = p->if_contains("value");
        if (key == nullptr || !key->is_string() || value == nullptr || !value->is_string()) return false;
    }
    return true;
}

}  // namespace

Result<sqlite::Database> open_client_settings_store(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds busy_timeout) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("创建设置保存目录失败。");
    const auto path = folder / kClientSettingsFileName;
    if (!ensure_private_file(path)) return fail("打开设置备份失败，原有设置未被覆盖。");
    auto db = sqlite::Database::open(path);
    if (!db) return fail("打开设置备份失败，原有设置未被覆盖。");
    if (!db->busy_timeout(static_cast<int>(busy_timeout.count()))) return fail("设置保存等待初始化失败。");
    if (!db->exec(kSchemaScript)) return fail("设置备份初始化失败，原有设置未被覆盖。");
    return std::move(*db);
}

Status validate_client_setting(std::string_view key, std::string_view value) {
    if (key == kDraftOutputDirKey || key == kCustomPresetDirKey) {
        if (value.find('\0') != std::string_view::npos) return fail("不支持保存此设置。");
        return {};
    }
    if (key != kThirdPartyApisKey) return fail("不支持保存此设置。");
    auto parsed = json::parse(value);
    if (!parsed) return fail("AI 服务设置格式损坏，原有设置未被覆盖。");
    if (!parsed->is_array()) return fail("AI 服务设置必须是有效列表。");
    for (const auto& entry : parsed->as_array()) {
        if (!is_entry_valid(entry)) return fail("AI 服务参数格式损坏，原有设置未被覆盖。");
    }
    return {};
}

Result<std::string> pick_valid_setting_value(std::string_view key, std::string_view value,
                                             const std::optional<std::string>& previous_value) {
    if (validate_client_setting(key, value)) return std::string(value);
    if (previous_value && validate_client_setting(key, *previous_value)) return *previous_value;
    return fail(std::string(kBothSettingValuesBad));
}

Result<std::string> save_client_setting(const std::filesystem::path& folder, std::string_view key,
                                        std::string_view value, bool only_if_missing,
                                        std::chrono::milliseconds busy_timeout) {
    TRY(validate_client_setting(key, value));
    if (only_if_missing) {
        bool empty = is_blank(value);
        if (!empty && key == kThirdPartyApisKey) {
            auto parsed = json::parse(value);
            empty = parsed && parsed->is_array() && parsed->as_array().empty();
        }
        if (empty) return fail("旧设置为空，不会覆盖已保存的设置。");
    }
    auto db = TRY(open_client_settings_store(folder, busy_timeout));
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("设置正在保存，请稍后重试。");

    std::optional<std::string> stored_value;
    std::optional<std::string> stored_previous;
    {
        auto select = db.prepare("SELECT value, previous_value FROM client_settings WHERE key = ?1");
        if (!select || !select->bind(1, key)) return fail("读取原设置失败，原有设置未被覆盖。");
        auto step = select->step();
        if (!step) return fail("读取原设置失败，原有设置未被覆盖。");
        if (*step == sqlite::Step::row) {
            stored_value = select->column_text(0);
            stored_previous = select->column_optional_text(1);
        }
    }

    std::string backup(value);
    if (stored_value) {
        auto chosen = TRY(pick_valid_setting_value(key, *stored_value, stored_previous));
        // The transaction guard rolls the untouched transaction back.
        if (only_if_missing || value == *stored_value) return chosen;
        backup = std::move(chosen);
    }

    auto upsert = db.prepare(
        "INSERT INTO client_settings (key, value, previous_value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, previous_value = excluded.previous_value");
    if (!upsert || !upsert->bind(1, key) || !upsert->bind(2, value) || !upsert->bind(3, backup) || !upsert->run()) {
        return fail("保存设置失败，原有设置未被覆盖。");
    }
    if (!transaction->commit()) return fail("设置保存未完成，请重试；请勿关闭软件。");
    return std::string(value);
}

Result<std::map<std::string, std::string>> load_client_settings(const std::filesystem::path& folder,
                                                                std::chrono::milliseconds busy_timeout) {
    auto db = TRY(open_client_settings_store(folder, busy_timeout));
    constexpr std::string_view kReadFailed = "读取设置备份失败，原有设置未被覆盖。";
    auto select = db.prepare("SELECT key, value, previous_value FROM client_settings");
    if (!select) return fail(std::string(kReadFailed));
    std::map<std::string, std::string> out;
    for (;;) {
        auto step = select->step();
        if (!step) return fail(std::string(kReadFailed));
        if (*step == sqlite::Step::done) break;
        auto key = select->column_text(0);
        auto chosen = TRY(pick_valid_setting_value(key, select->column_text(1), select->column_optional_text(2)));
        out[std::move(key)] = std::move(chosen);
    }
    return out;
}

}  // namespace tarvo::settings
