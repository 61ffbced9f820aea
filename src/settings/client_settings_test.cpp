/*
 * Exercises the settings store through its public functions against real SQLite files in temporary
 * folders: validation first, then saving, backups, damaged rows, locking, loads and folder modes.
 * Most store tests seed rows with save_client_setting, and exec then plants malformed values with
 * raw SQL where damage is needed. Results are read back through load_client_settings, or with a
 * SELECT on an open store when the backup column matters, since a load does not show which column
 * a value came from. Error messages are compared as whole strings, so rewording one breaks the
 * test that expects it.
 */
#include "settings/client_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_data_root.h"

namespace tarvo::settings {
namespace {

using testing::make_temp_dir;

// One service whose parameter has a string key and a string value, which is the shape validation
// accepts. Later tests compare it byte for byte, so any reformatting on the way to disk and back
// would show.
constexpr std::string_view kApis = R"([{"name":"语音","type":"doubao_speech","parameters":[{"key":"api_key","value":"k"}]}])";

// Opening the store runs the schema script, so the table exists before the SQL does. A failing
// ASSERT here leaves only this helper: the failure is recorded, but the calling test carries on.
void exec(const std::filesystem::path& folder, const std::string& sql) {
    auto db = open_client_settings_store(folder);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(sql)) << sql;
}

TEST(ClientSettingsValidation, KeysAndValues) {
    struct Case {
        std::string_view key;
        std::string value;
        std::string error;  // empty: valid
    };
    // Key matching is case-sensitive, so "korrindo.DraftOutputDir" is refused like an unknown key,
    // and a path containing a NUL gets the same message. That string needs its explicit length of
    // 3, because building it from the literal alone would stop at the NUL and test a plain "a".
    const std::vector<Case> cases{
        {kDraftOutputDirKey, "", ""},
        {kCustomPresetDirKey, "/home/u/预设", ""},
        {kDraftOutputDirKey, std::string("a\0b", 3), "不支持保存此设置。"},
        {"korrindo.DraftOutputDir", "x", "不支持保存此设置。"},
        {"korrindo.other", "x", "不支持保存此设置。"},
        {kThirdPartyApisKey, "[]", ""},
        {kThirdPartyApisKey, "[{", "AI 服务设置格式损坏，原有设置未被覆盖。"},
        {kThirdPartyApisKey, "{}", "AI 服务设置必须是有效列表。"},
        {kThirdPartyApisKey, R"([{"parameters":[]}])", "AI 服务参数格式损坏，原有设置未被覆盖。"},
        {kThirdPartyApisKey, R"([{"parameters":[{"key":"k","value":5}]}])", "AI 服务参数格式损坏，原有设置未被覆盖。"},
        {kThirdPartyApisKey, R"([{"parameters":[{"key":"k"}]}])", "AI 服务参数格式损坏，原有设置未被覆盖。"},
        {kThirdPartyApisKey, R"([3])", "AI 服务参数格式损坏，原有设置未被覆盖。"},
        {kFavoritePresetIndexKey, R"({"schema_version":1,"groups":[],"presets":[]})", ""},
        {kFavoritePresetIndexKey, "[]", "收藏预设格式损坏，原有收藏未被覆盖。"},
        {kFavoritePresetIndexKey, "{", "收藏预设格式损坏，原有收藏未被覆盖。"},
        {kFavoritePresetIndexKey, "", "收藏预设格式损坏，原有收藏未被覆盖。"},
        // Neither name nor type is checked; an empty value passes.
        {kThirdPartyApisKey, R"([{"parameters":[{"key":"k","value":""}],"extra":1}])", ""},
    };
    for (const auto& c : cases) {
        auto result = validate_client_setting(c.key, c.value);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a valid result.
            EXPECT_TRUE(result) << c.key << " " << c.value << ": " << result.error();
        } else {
            // ASSERT ends the test here, so error() below is read only from a refused result. A
            // wrong message is merely an EXPECT and lets the remaining cases run.
            ASSERT_FALSE(result) << c.key << " " << c.value;
            EXPECT_EQ(result.error(), c.error) << c.key << " " << c.value;
        }
    }
}

TEST(ClientSettingsStore, BackupFollowsTheLastValidValue) {
    // The "data" level does not exist yet, so the first save also has to create its folder.
    const auto folder = make_temp_dir("settings") / "data";
    ASSERT_EQ(save_client_setting(folder, kDraftOutputDirKey, "/a", false).value(), "/a");
    auto db = open_client_settings_store(folder);
    // Each call prepares its own statement, so it sees the row as the latest save left it. No
    // half-read SELECT is kept between saves; in SQLite such a statement holds its read
    // transaction open.
    auto row = [&] {
        auto s = db->prepare("SELECT value, previous_value FROM client_settings WHERE key = 'korrindo.draftOutputDir'");
        EXPECT_EQ(s->step().value(), sqlite::Step::row);
        return std::pair{s->column_text(0), s->column_text(1)};
    };
    // A first save has no older value to keep, so the new value becomes its own backup.
    EXPECT_EQ(row(), (std::pair<std::string, std::string>{"/a", "/a"}));
    ASSERT_TRUE(save_client_setting(folder, kDraftOutputDirKey, "/b", false));
    // The value that was in force, "/a", moves to the backup when "/b" replaces it.
    EXPECT_EQ(row(), (std::pair<std::string, std::string>{"/b", "/a"}));
    // The same value again writes nothing, so the backup keeps what it had.
    ASSERT_TRUE(save_client_setting(folder, kDraftOutputDirKey, "/b", false));
    EXPECT_EQ(row(), (std::pair<std::string, std::string>{"/b", "/a"}));
    // An existing key with onlyIfMissing keeps its value and answers it.
    EXPECT_EQ(save_client_setting(folder, kDraftOutputDirKey, "/c", true).value(), "/b");
    EXPECT_EQ(row(), (std::pair<std::string, std::string>{"/b", "/a"}));

    struct stat info{};
    ASSERT_EQ(::stat((folder / kClientSettingsFileName).c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

// With only_if_missing an empty value is refused even though the key is not stored yet, so the
// refusal depends on the value and not on an existing row.
TEST(ClientSettingsStore, OnlyIfMissingRefusesEmptyOldValues) {
    const auto folder = make_temp_dir("settings");
    // The blank path and the spaced " [ ] " show that emptiness is not judged by comparing the raw
    // text with "" or "[]".
    for (auto [key, value] : std::vector<std::pair<std::string_view, std::string_view>>{
             {kDraftOutputDirKey, "  "}, {kThirdPartyApisKey, "[]"}, {kThirdPartyApisKey, " [ ] "}}) {
        auto result = save_client_setting(folder, key, value, true);
        ASSERT_FALSE(result) << value;
        EXPECT_EQ(result.error(), "旧设置为空，不会覆盖已保存的设置。");
    }
    // Without the flag the same "[]" is an ordinary valid save. From then on the key counts as
    // present, so the later only_if_missing save of kApis is answered with "[]".
    EXPECT_EQ(save_client_setting(folder, kThirdPartyApisKey, "[]", false).value(), "[]");
    // Stored as sent, formatting included.
    EXPECT_EQ(save_client_setting(folder, kThirdPartyApisKey, kApis, true).value(), "[]");
    EXPECT_EQ(load_client_settings(folder)->at(std::string(kThirdPartyApisKey)), "[]");
}

TEST(ClientSettingsStore, DamagedValueIsAnsweredFromItsBackupAndNeverBecomesOne) {
    const auto folder = make_temp_dir("settings");
    ASSERT_TRUE(save_client_setting(folder, kThirdPartyApisKey, kApis, false));
    ASSERT_TRUE(save_client_setting(folder, kCustomPresetDirKey, "/p", false));
    // Only the value column is damaged. The backup still holds kApis, because the first save wrote
    // it to both columns.
    exec(folder, "UPDATE client_settings SET value = '[{broken' WHERE key = 'korrindo.thirdPartyApis'");

    auto loaded = load_client_settings(folder);
    ASSERT_TRUE(loaded) << loaded.error();
    const std::map<std::string, std::string> expected{{std::string(kCustomPresetDirKey), "/p"},
                                                      {std::string(kThirdPartyApisKey), std::string(kApis)}};
    EXPECT_EQ(*loaded, expected);

    // Loading does not repair the row; the next save keeps the good value as backup.
    ASSERT_TRUE(save_client_setting(folder, kThirdPartyApisKey, "[]", false));
    auto db = open_client_settings_store(folder);
    auto s = db->prepare("SELECT previous_value FROM client_settings WHERE key = 'korrindo.thirdPartyApis'");
    ASSERT_EQ(s->step().value(), sqlite::Step::row);
    // The backup carried over is the value that was in force before the save, here the old backup,
    // and not the unreadable text in the value column.
    EXPECT_EQ(s->column_text(0), kApis);
}

TEST(ClientSettingsStore, ARowWithBothValuesBadBlocksNeitherTheOtherKeysNorItsOwnNextSave) {
    // The first backup, '3', parses as JSON but is no list; the second is missing altogether. The
    // third row has readable text under a key that validation does not know. Its INSERT names no
    // columns, so it works only while the table has exactly three, with the key first.
    const std::vector<std::string> damage{
        "UPDATE client_settings SET value = '{', previous_value = '3' WHERE key = 'korrindo.thirdPartyApis'",
        "UPDATE client_settings SET value = '{', previous_value = NULL WHERE key = 'korrindo.thirdPartyApis'",
        "INSERT INTO client_settings VALUES ('korrindo.unknown', 'x', 'x')",
    };
    for (const auto& sql : damage) {
        // A new folder for each case keeps one kind of damage from carrying over into the next.
        const auto folder = make_temp_dir("settings");
        ASSERT_TRUE(save_client_setting(folder, kThirdPartyApisKey, kApis, false));
        ASSERT_TRUE(save_client_setting(folder, kDraftOutputDirKey, "/d", false));
        exec(folder, sql);
        // The INSERT case leaves the AI services row intact, so that row must still load, and the
        // save half of the loop is skipped for it.
        const bool apis_broken = sql.starts_with("UPDATE");

        // The other keys still load; the broken one is left out.
        auto loaded = load_client_settings(folder);
        ASSERT_TRUE(loaded) << sql << ": " << loaded.error();
        std::map<std::string, std::string> expected{{std::string(kDraftOutputDirKey), "/d"}};
        if (!apis_broken) expected[std::string(kThirdPartyApisKey)] = std::string(kApis);
        EXPECT_EQ(*loaded, expected) << sql;
        if (!apis_broken) continue;

        // A save of the broken key replaces the row: value and backup alike.
        auto saved = save_client_setting(folder, kThirdPartyApisKey, "[]", false);
        ASSERT_TRUE(saved) << sql << ": " << saved.error();
        EXPECT_EQ(*saved, "[]");
        auto db = open_client_settings_store(folder);
        auto s = db->prepare("SELECT value, previous_value FROM client_settings WHERE key = 'korrindo.thirdPartyApis'");
        ASSERT_EQ(s->step().value(), sqlite::Step::row);
        EXPECT_EQ(s->column_text(0), "[]");
        // With neither old value valid there is nothing to carry over, so the new value fills both
        // columns, as on a first save.
        EXPECT_EQ(s->column_text(1), "[]");
        EXPECT_EQ(load_client_settings(folder)->at(std::string(kThirdPartyApisKey)), "[]");
    }
}

TEST(ClientSettingsStore, EmptyStoreLoadsAsNothing) {
    auto loaded = load_client_settings(make_temp_dir("settings"));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
}

TEST(ClientSettingsStore, AnotherWriterPastTheBusyTimeoutLeavesTheRowAlone) {
    const auto folder = make_temp_dir("settings");
    ASSERT_TRUE(save_client_setting(folder, kDraftOutputDirKey, "/old", false));
    auto holder = open_client_settings_store(folder);
    ASSERT_TRUE(holder);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without changing any row. Other writers
    // are shut out until COMMIT, while readers can still get in.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

    // Fifty milliseconds instead of the default five seconds keeps the expected refusal quick.
    auto saved = save_client_setting(folder, kDraftOutputDirKey, "/new", false, std::chrono::milliseconds(50));
    ASSERT_FALSE(saved);
    // The open itself writes the schema version, so it is the first to meet
    // the lock; the message names the cause.
    EXPECT_EQ(saved.error(), "设置备份初始化失败，原有设置未被覆盖：数据库正被其他程序占用，请稍后重试（database is locked）");

    // A load writes nothing, so the other writer does not hold it up.
    auto loaded = load_client_settings(folder, std::chrono::milliseconds(50));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->at(std::string(kDraftOutputDirKey)), "/old");

    // A writer that waits gets through once the other one commits.
    std::thread waiter([&] {
        // This save uses the default timeout of 5000 ms, far longer than the 100 ms for which the
        // lock is deliberately held below.
        auto later = save_client_setting(folder, kDraftOutputDirKey, "/later", false);
        EXPECT_TRUE(later) << later.error();
    });
    // Gives the thread time to run into the lock. If it starts later than that, the save simply
    // finds the lock free and still succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(holder->exec("COMMIT"));
    // The join has to come before the load, or the row could be read before "/later" is committed.
    waiter.join();
    EXPECT_EQ(load_client_settings(folder)->at(std::string(kDraftOutputDirKey)), "/later");
}

TEST(ClientSettingsStore, ALoadWritesNothing) {
    // No store yet: nothing is created, and the answer is empty.
    const auto fresh = make_temp_dir("settings") / "data";
    auto empty = load_client_settings(fresh);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // A store: its bytes are the same after a load (the schema script would
    // bump the file's change counter).
    const auto folder = make_temp_dir("settings");
    ASSERT_TRUE(save_client_setting(folder, kCustomPresetDirKey, "/p", false));
    const auto before = testing::read_text_file(folder / kClientSettingsFileName);
    ASSERT_TRUE(load_client_settings(folder));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole database files.
    EXPECT_TRUE(testing::read_text_file(folder / kClientSettingsFileName) == before);
    EXPECT_FALSE(std::filesystem::exists(folder / "client-settings.sqlite3-journal"));

    // An empty file (a database without tables) loads as empty too.
    const auto blank = make_temp_dir("settings");
    testing::write_text_file(blank / kClientSettingsFileName, "");
    EXPECT_TRUE(load_client_settings(blank)->empty());
    // SQLite takes a zero-length file for an empty database; a size still at 0 shows that not even
    // a header was written.
    EXPECT_EQ(std::filesystem::file_size(blank / kClientSettingsFileName), 0u);
}

TEST(ClientSettingsStore, CreatesItsFolderPrivate) {
    const auto folder = make_temp_dir("settings") / "a" / "b";
    // Under umask 022 a directory made with the usual 0777 would end up 0755, so 0700 has to come
    // from the store's own code. The mask belongs to the whole process and is restored before any
    // ASSERT can leave the test.
    const mode_t previous = ::umask(022);
    auto saved = save_client_setting(folder, kDraftOutputDirKey, "/d", false);
    ::umask(previous);
    ASSERT_TRUE(saved) << saved.error();
    // Both levels were missing, so the parent is checked as well as the folder itself.
    for (const auto& dir : {folder, folder.parent_path()}) {
        struct stat info{};
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700) << dir;
    }
}

}  // namespace
}  // namespace tarvo::settings
