/*
 * Keeps client settings as key and value rows in one SQLite file, each with an earlier good value
 * beside it, and opens that file for other users such as the login session. Opening looks at what
 * lies at the path, connects, checks the content, and moves a damaged file aside instead of
 * overwriting it. A save validates the new value, then reads the old row and writes the new one
 * within one transaction. A load validates again and falls back to the earlier value. The openers
 * differ in what they may change: one creates the store, one reads but may set damage aside, one
 * leaves everything as it is.
 */
#include "settings/client_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "app/fs.h"
#include "app/json.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::settings {

namespace {

// Runs on each writable open, so every statement must be harmless to repeat. IF NOT EXISTS leaves
// an existing table as it is, so a column changed here would not reach stores already on disk. The
// synchronous setting belongs to the connection and is not kept in the file, so it has to be set
// each time. CHECK (id = 1) holds the login table to a single row.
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

constexpr std::string_view kCreateFolderFailed = "创建设置保存目录失败。";
constexpr std::string_view kOpenFailed = "打开设置备份失败，原有设置未被覆盖。";
constexpr std::string_view kLoadReadFailed = "读取设置备份失败，原有设置未被覆盖。";

// `regular` also covers symbolic links, and `other` is anything else that occupies the path, such
// as a folder.
enum class FileKind { missing, regular, other };

// lstat examines the entry itself, so a dangling link is not mistaken for a missing file. ENOENT
// also comes back when the folder does not exist, which lets a reader answer "nothing stored"
// without creating it. Other errors, such as a denied permission, fail here and are not taken for
// an empty store.
Result<FileKind> store_file_kind(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return FileKind::missing;
        return fail(message_with_cause(kOpenFailed, last_os_error_text()));
    }
    // A link is refused by the opener, with its own message.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return FileKind::regular;
    return FileKind::other;
}

// The damaged file and its journal move aside together: a journal left
// behind would be played back into the new store.
Result<std::filesystem::path> set_store_aside(const std::filesystem::path& path) {
    const auto moved = set_aside_broken(path);
    if (!moved) return fail(message_with_cause(kOpenFailed, moved.error()));
    const auto& target = *moved;
    // Each companion takes the new name plus its old suffix, so SQLite still finds it beside the
    // renamed file.
    for (const auto suffix : sqlite::kCompanionSuffixes) {
        const auto companion = sqlite::companion_path(path, suffix);
        struct stat st{};
        if (::lstat(companion.c_str(), &st) == 0) {
            (void)::rename(companion.c_str(), sqlite::companion_path(target, suffix).c_str());
        }
    }
    std::cerr << "设置文件已损坏，已另存为 " << display_path(target) << "，原有设置未被覆盖。\n";
    return target;
}

// needs_write is no verdict on the content: the read-only connection could not get far enough to
// judge it.
enum class Probe { intact, damaged, needs_write };

// Reads every page of the small store once, so a truncated or overwritten
// file shows up here and not as a half answer later.
Result<Probe> probe_store(sqlite::Database& db) {
    // The argument 1 stops the check at the first problem. A sound store answers a single row with
    // the text "ok".
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) {
        // Sorts the failure by its code. Damage becomes a verdict the caller acts on, while a busy
        // store or an I/O error stays an error, so a file that is merely locked is not moved aside
        // as broken.
        if (sqlite::is_damage_code(db.error_code())) return Probe::damaged;
        return fail(check.error());
    }
    auto step = check->step();
    if (!step) {
        if (sqlite::is_damage_code(db.error_code())) return Probe::damaged;
        // A crash left a hot journal that only a writer can roll back.
        if ((db.error_code() & 0xFF) == SQLITE_READONLY) return Probe::needs_write;
        return fail(step.error());
    }
    if (*step != sqlite::Step::row || check->column_text(0) != "ok") return Probe::damaged;
    return Probe::intact;
}

// Damage is reported through `damaged`, together with an empty error text, so callers must look at
// the flag before they use the error.
Result<sqlite::Database> open_store_file(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                                         bool& damaged) {
    damaged = false;
    auto db = sqlite::Database::open_private(path, 0600);
    if (!db) return fail(message_with_cause(kOpenFailed, db.error()));
    // Set before the probe, because the probe already needs a read lock and may have to wait for
    // another process.
    if (auto r = db->busy_timeout(static_cast<int>(busy_timeout.count())); !r) {
        return fail(message_with_cause("设置保存等待初始化失败。", r.error()));
    }
    // The probe comes before the schema script, so a damaged file is recognised before any table
    // is created in it.
    auto probe = probe_store(*db);
    if (!probe) return fail(message_with_cause(kOpenFailed, probe.error()));
    if (*probe == Probe::damaged) {
        damaged = true;
        return fail(std::string());
    }
    if (auto r = db->exec(kSchemaScript); !r) {
        return fail(message_with_cause("设置备份初始化失败，原有设置未被覆盖。", r.error()));
    }
    return std::move(*db);
}

// Accepts an entry whose `parameters` is a non-empty list of objects with text under both `key`
// and `value`. {"parameters":[{"key":"a","value":""}]} passes, since empty text is still text;
// {"parameters":[]} does not. Other fields are ignored.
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

// Replaces the closing full stop with a colon and the cause: "打开失败。" with "X" becomes "打开失败：X".
// The full stop takes three bytes in UTF-8, so its size is taken from the literal and not assumed
// to be 1.
std::string message_with_cause(std::string_view message, std::string_view cause) {
    constexpr std::string_view kFullStop = "。";
    if (message.ends_with(kFullStop)) message.remove_suffix(kFullStop.size());
    return std::string(message) + "：" + std::string(cause);
}

// Needed for stores opened read-only, where the schema script has not run and a missing table
// would make the prepare of a query fail.
Result<bool> store_has_table(sqlite::Database& db, std::string_view table) {
    auto select = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!select) return fail(select.error());
    TRY(select->bind(1, table));
    return TRY(select->step()) == sqlite::Step::row;
}

Result<sqlite::Database> open_client_settings_store(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds busy_timeout) {
    if (auto created = create_private_directories(folder); !created) {
        return fail(message_with_cause(kCreateFolderFailed, created.error()));
    }
    const auto path = folder / kClientSettingsFileName;
    // A folder or similar at the path is moved away first, which frees the name for a new store.
    if (TRY(store_file_kind(path)) == FileKind::other) TRY(set_store_aside(path));
    bool damaged = false;
    auto db = open_store_file(path, busy_timeout, damaged);
    // Returns success and ordinary failure alike; only damage goes on to the retry. The damaged
    // connection was local to open_store_file(), so it is closed before the file is renamed.
    if (!damaged) return db;
    TRY(set_store_aside(path));
    // The path is free now, so this attempt creates a new store. There is just one retry: damage
    // found again ends in an error and not in a loop.
    db = open_store_file(path, busy_timeout, damaged);
    if (damaged) return fail(std::string(kOpenFailed));
    return db;
}

// The result has three forms: `db` filled for a readable store, `set_aside` filled when something
// unusable was moved away, and both empty when nothing is stored. A missing folder or file is not
// created.
Result<ClientSettingsReader> open_client_settings_reader(const std::filesystem::path& folder,
                                                         std::chrono::milliseconds busy_timeout) {
    const auto path = folder / kClientSettingsFileName;
    ClientSettingsReader reader;
    switch (TRY(store_file_kind(path))) {
        case FileKind::missing:
            return reader;
        case FileKind::other:
            reader.set_aside = TRY(set_store_aside(path));
            return reader;
        case FileKind::regular:
            break;
    }
    auto db = sqlite::Database::open_existing_read_only(path);
    if (!db) return fail(message_with_cause(kOpenFailed, db.error()));
    if (auto r = db->busy_timeout(static_cast<int>(busy_timeout.count())); !r) {
        return fail(message_with_cause("设置保存等待初始化失败。", r.error()));
    }
    auto probe = probe_store(*db);
    if (!probe) return fail(message_with_cause(kLoadReadFailed, probe.error()));
    switch (*probe) {
        case Probe::intact:
            reader.db = std::move(*db);
            return reader;
        case Probe::damaged:
            // Drops the connection before the rename, so no open handle is left on the file that
            // moves.
            db = sqlite::Database();
            reader.set_aside = TRY(set_store_aside(path));
            return reader;
        case Probe::needs_write:
            // The read-only connection goes first, because rolling back the journal needs the file
            // locked for this process alone. The writable opener then does the recovery, making
            // this the one path on which a read may write to the store.
            db = sqlite::Database();
            reader.db = TRY(open_client_settings_store(folder, busy_timeout));
            return reader;
    }
    return reader;
}

Status validate_client_setting(std::string_view key, std::string_view value) {
    // A NUL would cut the path short once it is passed on as a C string. An empty path is
    // accepted.
    if (key == kDraftOutputDirKey || key == kCustomPresetDirKey) {
        if (value.find('\0') != std::string_view::npos) return fail("不支持保存此设置。");
        return {};
    }
    if (key == kFavoritePresetIndexKey) {
        auto parsed = json::parse(value);
        if (!parsed || !parsed->is_object()) return fail("收藏预设格式损坏，原有收藏未被覆盖。");
        return {};
    }
    if (key == kAgentApiContextKey) {
        auto parsed = json::parse(value);
        if (!parsed || !parsed->is_object()) return fail("AI 剪辑设置格式损坏，原有设置未被覆盖。");
        return {};
    }
    // Every known key but the service list has returned by now, so an unknown key is refused here.
    // A new key needs its own branch above, both to be saved and to be loaded, since loading uses
    // the same check.
    if (key != kThirdPartyApisKey) return fail("不支持保存此设置。");
    auto parsed = json::parse(value);
    if (!parsed) return fail("AI 服务设置格式损坏，原有设置未被覆盖。");
    if (!parsed->is_array()) return fail("AI 服务设置必须是有效列表。");
    // One malformed entry refuses the whole list, so no part of it is stored. An empty list
    // passes.
    for (const auto& entry : parsed->as_array()) {
        if (!is_entry_valid(entry)) return fail("AI 服务参数格式损坏，原有设置未被覆盖。");
    }
    return {};
}

// Stored text is checked again because the file may hold something that was never validated here.
// The current value wins if it passes, then the earlier one. With a key that
// validate_client_setting() does not know, both fail.
Result<std::string> pick_valid_setting_value(std::string_view key, std::string_view value,
                                             const std::optional<std::string>& previous_value) {
    if (validate_client_setting(key, value)) return std::string(value);
    if (previous_value && validate_client_setting(key, *previous_value)) return *previous_value;
    return fail(std::string(kBothSettingValuesBad));
}

Result<std::string> save_client_setting(const std::filesystem::path& folder, std::string_view key,
                                        std::string_view value, bool only_if_missing,
                                        std::chrono::milliseconds busy_timeout) {
    // Comes before the store is opened, so a refused value creates neither folder nor file.
    TRY(validate_client_setting(key, value));
    if (only_if_missing) {
        // With only_if_missing, blank text counts as nothing to carry over, and so does an empty
        // service list. The list is parsed and not compared as text, so "[ ]" is caught as well as
        // "[]".
        bool empty = is_blank(value);
        if (!empty && key == kThirdPartyApisKey) {
            auto parsed = json::parse(value);
            empty = parsed && parsed->is_array() && parsed->as_array().empty();
        }
        if (empty) return fail("旧设置为空，不会覆盖已保存的设置。");
    }
    auto db = TRY(open_client_settings_store(folder, busy_timeout));
    // Begun before the old row is read, so the backup is chosen and written in the same
    // transaction.
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return fail("设置正在保存，请稍后重试。");

    std::optional<std::string> stored_value;
    std::optional<std::string> stored_previous;
    {
        // The block lets go of the SELECT before the row is written and the transaction committed.
        auto select = db.prepare("SELECT value, previous_value FROM client_settings WHERE key = ?1");
        constexpr std::string_view kReadFailed = "读取原设置失败，原有设置未被覆盖。";
        if (!select) return fail(message_with_cause(kReadFailed, select.error()));
        if (auto r = select->bind(1, key); !r) return fail(message_with_cause(kReadFailed, r.error()));
        auto step = select->step();
        if (!step) return fail(message_with_cause(kReadFailed, step.error()));
        if (*step == sqlite::Step::row) {
            stored_value = select->column_text(0);
            stored_previous = select->column_optional_text(1);
        }
    }

    // On a first save the value is its own backup. Saving A, B and C in turn leaves (A, A), (B, A)
    // and (C, B) as value and backup. If the stored B has become unreadable, saving C gives (C,
    // A): the last good value is carried on, not the broken one.
    std::string backup(value);
    if (stored_value) {
        auto chosen = pick_valid_setting_value(key, *stored_value, stored_previous);
        // Saving the same value again writes nothing, so (B, A) stays (B, A) and the older backup
        // survives. With only_if_missing the value in force is answered, which may be the backup,
        // and the row is left as it is. If neither value can be read, even an only_if_missing save
        // goes on to write.
        if (chosen) {
            // The transaction guard rolls the untouched transaction back.
            if (only_if_missing || value == *stored_value) return chosen;
            backup = std::move(*chosen);
        } else {
            // Neither the value nor its backup can be read: the new, valid
            // value replaces the row, so one broken row cannot block the key.
            std::cerr << "设置 " << to_valid_utf8(key) << " 的值和备份均无法读取，已用新保存的值替换。\n";
        }
    }

    // One statement serves new and existing keys; `excluded` is the row that the INSERT tried to
    // add.
    auto upsert = db.prepare(
        "INSERT INTO client_settings (key, value, previous_value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, previous_value = excluded.previous_value");
    // Gathers the prepare, bind and run failures into one result, so they share the message below.
    // A failure returns before the commit.
    auto written = [&]() -> Status {
        if (!upsert) return fail(upsert.error());
        TRY(upsert->bind(1, key));
        TRY(upsert->bind(2, value));
        TRY(upsert->bind(3, backup));
        return upsert->run();
    }();
    if (!written) return fail(message_with_cause("保存设置失败，原有设置未被覆盖。", written.error()));
    if (auto r = transaction->commit(); !r) {
        return fail(message_with_cause("设置保存未完成，请重试；请勿关闭软件。", r.error()));
    }
    return std::string(value);
}

// Opens the store without creating, repairing or moving anything. No file, a folder at the path, a
// damaged store and one that needs its journal rolled back all answer an empty optional, while an
// open that fails is still an error.
Result<std::optional<sqlite::Database>> open_client_settings_untouched(const std::filesystem::path& folder) {
    const auto path = folder / kClientSettingsFileName;
    if (TRY(store_file_kind(path)) != FileKind::regular) return std::optional<sqlite::Database>();
    auto db = sqlite::Database::open_existing_read_only(path);
    if (!db) return fail(message_with_cause(kOpenFailed, db.error()));
    if (auto r = db->busy_timeout(static_cast<int>(kSettingsBusyTimeout.count())); !r) {
        return fail(message_with_cause("设置保存等待初始化失败。", r.error()));
    }
    auto probe = probe_store(*db);
    if (!probe) return fail(message_with_cause(kLoadReadFailed, probe.error()));
    // Covers needs_write too, since rolling the journal back would change the file.
    if (*probe != Probe::intact) return std::optional<sqlite::Database>();
    return std::optional<sqlite::Database>(std::move(*db));
}

namespace {

// Every row's value in force, from a store known to be readable.
Result<std::map<std::string, std::string>> read_setting_rows(sqlite::Database& db,
                                                            std::vector<std::string>* unreadable = nullptr) {
    std::map<std::string, std::string> out;
    auto has_table = store_has_table(db, "client_settings");
    if (!has_table) return fail(message_with_cause(kLoadReadFailed, has_table.error()));
    // A store opened read-only may lack this table, which counts as no settings.
    if (!*has_table) return out;
    auto select = db.prepare("SELECT key, value, previous_value FROM client_settings");
    if (!select) return fail(message_with_cause(kLoadReadFailed, select.error()));
    for (;;) {
        auto step = select->step();
        if (!step) return fail(message_with_cause(kLoadReadFailed, step.error()));
        if (*step == sqlite::Step::done) break;
        auto key = select->column_text(0);
        // A row whose current value is broken loads its backup without any message; a message
        // appears when both are unreadable.
        auto chosen = pick_valid_setting_value(key, select->column_text(1), select->column_optional_text(2));
        if (!chosen) {
            // The other keys still load; the row stays as it is until the
            // next save of its key replaces it.
            const std::string sentence = "设置 " + to_valid_utf8(key) + " 的值和备份均无法读取，已跳过。请重新保存该设置。";
            std::cerr << sentence << "\n";
            if (unreadable != nullptr) unreadable->push_back(sentence);
            continue;
        }
        out[std::move(key)] = std::move(*chosen);
    }
    return out;
}

}  // namespace

Result<std::map<std::string, std::string>> load_client_settings(const std::filesystem::path& folder,
                                                                std::chrono::milliseconds busy_timeout,
                                                                std::vector<std::string>* unreadable) {
    auto reader = TRY(open_client_settings_reader(folder, busy_timeout));
    // The file was already moved when this error is returned, so the next load finds no store and
    // answers an empty map. The caller has this one chance to tell the user.
    if (reader.set_aside) {
        return fail("读取设置备份失败：设置文件已损坏，已另存为 " + path_text(reader.set_aside->filename()) +
                    "，请重新保存设置。");
    }
    if (!reader.db) return std::map<std::string, std::string>();
    return read_setting_rows(*reader.db, unreadable);
}

// Passes no list for unreadable rows, so those are reported on stderr alone and are simply absent
// from the map.
Result<std::map<std::string, std::string>> peek_client_settings(const std::filesystem::path& folder) {
    auto db = TRY(open_client_settings_untouched(folder));
    if (!db) return std::map<std::string, std::string>();
    return read_setting_rows(*db);
}

}  // namespace tarvo::settings
