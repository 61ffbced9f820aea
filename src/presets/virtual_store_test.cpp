/*
 * Runs registrations against real files in temporary folders: what a new index holds, how an
 * existing one is extended and repaired, and what stays untouched when reading, backing up or
 * writing fails. Each test sets up its own data root, since the backups go below it, and reads the
 * results back from disk. Entries are compared as parsed JSON, without the clock's values where
 * whole groups are compared, while layout, key order and error texts are checked as strings. The
 * last test registers from several threads at once to show that no record is lost.
 */
#include "presets/virtual_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/fs.h"
#include "app/store_lock.h"
#include "presets/preset_paths.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;

const PresetRegistration kBuiltin{kBuiltinCategoryId, kBuiltinCategoryName, "preset-1", "预设一", "u-1"};

json::Value read_index(const fs::path& path) { return parse_json(testing::read_text_file(path)); }

// The groups' entries with the volatile times taken out.
json::Value without_times(json::Value index) {
    // The index comes by value, so the caller's copy keeps its times for later checks. Every group
    // needs an array under `value`, which the indexes compared here have.
    for (auto& group : index.at("preset_virtual_store").as_array()) {
        for (auto& entry : group.at("value").as_array()) {
            // Groups of other types may hold plain values, such as the 7 in the repair test, which
            // have no keys to erase.
            if (!entry.is_object()) continue;
            for (const char* key : {"create_time", "import_time", "import_time_us"}) entry.as_object().erase(key);
        }
    }
    return index;
}

TEST(VirtualStore, NewIndexHoldsTheCategoryAndThePreset) {
    testing::TempDataRoot root;
    const fs::path store = testing::make_temp_dir("store");
    const auto backup = register_preset_in_virtual_store(store / kVirtualStoreFileName, kBuiltin);
    ASSERT_TRUE(backup.has_value()) << backup.error();
    // `backup` is a result around an optional: the check above shows success, and the empty
    // optional inside shows that there was no old file to copy.
    EXPECT_EQ(*backup, std::nullopt);
    const auto text = testing::read_text_file(store / kVirtualStoreFileName);
    // Indentation and the missing final newline are checked on the text, because the comparison of
    // parsed JSON below would not notice a change in either.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"preset_virtual_store\": ["), std::string::npos) << text;
    EXPECT_NE(text.find("青禾剪辑"), std::string::npos);  // written as UTF-8, not escaped
    const auto index = read_index(store / kVirtualStoreFileName);
    // Order inside the arrays counts: the category stands before its preset in both groups, as the
    // edit appends it first.
    EXPECT_EQ(without_times(index), parse_json(R"({"preset_virtual_store":[
        {"type":0,"value":[{"id":"7F1FBC8B-2A52-4C52-8E5C-6E82F9549A01","name":"青禾剪辑","type":0},
                           {"copyright_type":"","enterprise_id":"","id":"preset-1","is_enterprise_edition":false,
                            "name":"预设一","save_from":0,"subsystem_id":"","type":1,"user_id":"u-1"}]},
        {"type":1,"value":[{"child_id":"7F1FBC8B-2A52-4C52-8E5C-6E82F9549A01","parent_id":""},
                           {"child_id":"preset-1","parent_id":"7F1FBC8B-2A52-4C52-8E5C-6E82F9549A01"}]}]})"));
    const auto& category = index.at("preset_virtual_store").at(0).at("value").at(0);
    EXPECT_EQ(category.at("create_time"), category.at("import_time"));
    // The microsecond value spans the whole time, not just the fraction: 1700000000123456 divided
    // by 1000000 gives 1700000000, the seconds.
    EXPECT_EQ(category.at("import_time_us").as_int64() / 1'000'000, category.at("create_time").as_int64());
}

// The fixture's index already holds members and items that the registration knows nothing about.
// They have to come through with their values, and the backup has to equal the old text.
TEST(VirtualStore, JianyingProsEntriesSurviveAndKeysComeOutSorted) {
    testing::TempDataRoot root;
    const auto jy = testing::make_jianying_fixture(root.base());
    const auto before = testing::read_text_file(jy.index());
    const auto backup = register_preset_in_virtual_store(jy.index(), kBuiltin);
    ASSERT_TRUE(backup.has_value()) << backup.error();
    ASSERT_TRUE(backup->has_value());
    EXPECT_EQ(backup->value().parent_path(), virtual_store_backup_dir());
    EXPECT_EQ(testing::read_text_file(**backup), before);

    const auto text = testing::read_text_file(jy.index());
    EXPECT_LT(text.find("\"preset_virtual_store\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"version\""), text.find("\"zz_tail\""));
    const auto index = read_index(jy.index());
    EXPECT_EQ(index.at("version"), "5.9.0");
    const auto& items = index.at("preset_virtual_store").at(0).at("value").as_array();
    // Two items come from the fixture, and the category and the preset are appended behind them,
    // so index 1 is still the fixture's own.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[1].at("extra"), parse_json(R"({"a":[1,2.5]})"));
    EXPECT_EQ(items[1].at("user_id"), "42");
}

// Registers preset-1, then preset-2 in another category, then preset-1 again in a third one under
// a new name and user.
TEST(VirtualStore, RegisteringAgainMovesTheLinkAndKeepsTheItem) {
    testing::TempDataRoot root;
    const fs::path path = testing::make_temp_dir("store") / kVirtualStoreFileName;
    ASSERT_TRUE(register_preset_in_virtual_store(path, kBuiltin));
    ASSERT_TRUE(register_preset_in_virtual_store(
        path, PresetRegistration{"other-cat", "其他", "preset-2", "预设二", ""}));
    ASSERT_TRUE(register_preset_in_virtual_store(
        path, PresetRegistration{kImportedCategoryId, kImportedCategoryName, "preset-1", "新名字", "u-9"}));
    const auto index = without_times(read_index(path));
    const auto& items = index.at("preset_virtual_store").at(0).at("value").as_array();
    // Three categories and two presets make five; a second item for preset-1 would make six.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1].at("name"), "预设一");  // an existing item keeps its name and user
    EXPECT_EQ(items[1].at("user_id"), "u-1");
    // The old link of preset-1 stood second and is gone; the new one comes last, behind its
    // category's link. The first category keeps its own link although no preset is left in it.
    EXPECT_EQ(index.at("preset_virtual_store").at(1), parse_json(R"({"type":1,"value":[
        {"child_id":"7F1FBC8B-2A52-4C52-8E5C-6E82F9549A01","parent_id":""},
        {"child_id":"other-cat","parent_id":""},{"child_id":"preset-2","parent_id":"other-cat"},
        {"child_id":"C7C64487-A699-49E8-9A77-0BBF2B53B5AD","parent_id":""},
        {"child_id":"preset-1","parent_id":"C7C64487-A699-49E8-9A77-0BBF2B53B5AD"}]})"));
}

TEST(VirtualStore, OddGroupsAreRepairedAsJianyingProExpects) {
    struct Case {
        const char* index;
        const char* expected;  // without times
    };
    const std::vector<Case> cases = {
        // A type written as 0.0 is no item group: a new one is appended; other types keep arrays.
        {R"({"preset_virtual_store":[{"type":0.0,"value":[]},{"type":2,"value":"x"},{"type":3,"value":[7]}]})",
         R"({"preset_virtual_store":[{"type":0.0,"value":[]},{"type":2,"value":[]},{"type":3,"value":[7]},
            {"type":0,"value":[{"id":"C","name":"c","type":0},{"copyright_type":"","enterprise_id":"","id":"P",
              "is_enterprise_edition":false,"name":"p","save_from":0,"subsystem_id":"","type":1,"user_id":""}]},
            {"type":1,"value":[{"child_id":"C","parent_id":""},{"child_id":"P","parent_id":"C"}]}]})"},
        // A category linked below another gets its top-level link; every old link of the preset goes.
        {R"({"preset_virtual_store":[{"type":1,"value":[{"child_id":"C","parent_id":"X"},{"child_id":"P","parent_id":"A"},
            {"child_id":"P","parent_id":"B"}]},{"type":0,"value":[{"id":"C","name":"old"},{"id":"P"}]}]})",
         R"({"preset_virtual_store":[{"type":1,"value":[{"child_id":"C","parent_id":"X"},{"child_id":"C","parent_id":""},
            {"child_id":"P","parent_id":"C"}]},{"type":0,"value":[{"id":"C","name":"old"},{"id":"P"}]}]})"},
        {"null", R"({"preset_virtual_store":[{"type":0,"value":[{"id":"C","name":"c","type":0},{"copyright_type":"",
            "enterprise_id":"","id":"P","is_enterprise_edition":false,"name":"p","save_from":0,"subsystem_id":"","type":1,
            "user_id":""}]},{"type":1,"value":[{"child_id":"C","parent_id":""},{"child_id":"P","parent_id":"C"}]}]})"},
    };
    for (const auto& c : cases) {
        testing::TempDataRoot root;
        const fs::path path = testing::make_temp_dir("store") / kVirtualStoreFileName;
        testing::write_text_file(path, c.index);
        const auto done = register_preset_in_virtual_store(path, PresetRegistration{"C", "c", "P", "p", ""});
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(without_times(read_index(path)), parse_json(c.expected)) << c.index;
    }
}

// Covers text that cannot be decoded or parsed, and valid JSON whose root is no object. The bytes
// ff and fe never occur in UTF-8, and that check runs before the parser, so the last case gets the
// message about reading.
TEST(VirtualStore, AnUnreadableIndexFailsAndIsLeftAsItWas) {
    struct Case {
        std::string content;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"{\"preset_virtual_store\": [", "解析官方 JSON 失败："},
        {"[1,2]", "官方 JSON 缺少 preset_virtual_store 数组。"},
        {"\"text\"", "官方 JSON 缺少 preset_virtual_store 数组。"},
        {"{\"a\":\"\xff\xfe\"}", "读取官方 JSON 失败："},
    };
    for (const auto& c : cases) {
        testing::TempDataRoot root;
        const fs::path path = testing::make_temp_dir("store") / kVirtualStoreFileName;
        testing::write_text_file(path, c.content);
        const auto done = register_preset_in_virtual_store(path, kBuiltin);
        ASSERT_FALSE(done.has_value()) << c.content;
        // `rfind` from position 0 can match only at the start, so a result of 0 means that the
        // message begins with the prefix.
        EXPECT_EQ(done.error().rfind(c.prefix, 0), 0u) << done.error();
        // A fault in the app's own file names that file and says it was left alone.
        if (std::string_view(c.prefix).starts_with("解析") || std::string_view(c.prefix).starts_with("读取")) {
            EXPECT_EQ(done.error().rfind(std::string(c.prefix) + "剪映的预设索引 " + path.string() + " ", 0), 0u)
                << done.error();
            EXPECT_NE(done.error().find("文件未作改动"), std::string::npos) << done.error();
        }
        EXPECT_EQ(testing::read_text_file(path), c.content);
        // Nothing beside it but the lock file, which stays under its fixed name.
        std::vector<std::string> names;
        for (const auto& entry : list_dir_sorted(path.parent_path())) names.push_back(entry.path().filename().string());
        // The dot sorts before the letter C, so the lock file comes first. A leftover temporary
        // file in this folder would show up as a further name.
        EXPECT_EQ(names, (std::vector<std::string>{".CombinationPresetVirtualStore.json.lock", kVirtualStoreFileName}))
            << c.content;
    }
}

// Two failures are forced in turn: first the replacing write, after the backup was made, then the
// backup itself, before any write to the index.
TEST(VirtualStore, FailedWriteOrBackupLeavesTheIndexUntouched) {
    testing::TempDataRoot root;
    const auto jy = testing::make_jianying_fixture(root.base());
    // The lock file is made by the first registration and stays.
    testing::write_text_file(store_lock_path(jy.index()), "");
    // Taken once the lock file exists, as one that appeared later would make the comparisons fail.
    const auto before = testing::snapshot_tree(jy.store);

    detail::set_atomic_write_fault(jy.index(), AtomicWriteStep::commit, "disk full");
    const auto write_failed = register_preset_in_virtual_store(jy.index(), kBuiltin);
    // Cleared before the first assertion, because a failing ASSERT returns from the test at once
    // and would leave the fault set.
    detail::clear_atomic_write_fault();
    ASSERT_FALSE(write_failed.has_value());
    EXPECT_EQ(write_failed.error(), "写入官方 JSON 失败：disk full");
    EXPECT_EQ(testing::snapshot_tree(jy.store), before);
    // The backup was complete when the write failed and was then removed, so nothing may be left
    // in the folder.
    EXPECT_TRUE(testing::snapshot_tree(virtual_store_backup_dir()).empty());

    // A file where the backup folder belongs: the backup cannot be made, so nothing is written.
    fs::remove_all(root.data_root() / "backups");
    testing::write_text_file(root.data_root() / "backups" / "virtual-store", "in the way");
    const auto backup_failed = register_preset_in_virtual_store(jy.index(), kBuiltin);
    ASSERT_FALSE(backup_failed.has_value());
    EXPECT_EQ(backup_failed.error().rfind("创建备份目录失败：", 0), 0u) << backup_failed.error();
    EXPECT_EQ(testing::snapshot_tree(jy.store), before);
}

// Each thread takes the index's lock for its own registration. Without it, two could start from
// the same text, and the later write would drop the earlier one's preset.
TEST(VirtualStore, ParallelRegistrationsAllLandAndOnlyTheNewestBackupsStay) {
    testing::TempDataRoot root;
    const auto jy = testing::make_jianying_fixture(root.base());
    testing::write_text_file(virtual_store_backup_dir() / "notes.txt", "the user's own file");
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // One slot per thread, sized beforehand, so no two threads write the same element and no mutex
    // is needed.
    std::vector<std::string> errors(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string id = "parallel-" + std::to_string(i);
            auto done = register_preset_in_virtual_store(jy.index(), PresetRegistration{kBuiltinCategoryId, kBuiltinCategoryName, id, id, ""});
            if (!done) errors[i] = done.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    const auto index = read_index(jy.index());
    // JianyingPro's category and preset, ours, and all eight presets.
    EXPECT_EQ(index.at("preset_virtual_store").at(0).at("value").as_array().size(), 2u + 1u + kThreads);

    // One more: its backup holds the index as the eight left it, and stays
    // among the newest three; a file of another name is not ours to prune.
    const std::string before_last = testing::read_text_file(jy.index());
    const auto last = register_preset_in_virtual_store(jy.index(), kBuiltin);
    ASSERT_TRUE(last.has_value()) << last.error();
    ASSERT_TRUE(last->has_value());
    EXPECT_EQ(testing::read_text_file(**last), before_last);
    const auto kept = testing::snapshot_tree(virtual_store_backup_dir());
    // Nine backups were made and pruned to three; notes.txt is the fourth file.
    EXPECT_EQ(kept.size(), kKeptVirtualStoreBackups + 1);
    EXPECT_EQ(kept.count("notes.txt"), 1u);
    // If all nine fall into one second, the last is numbered 9 and stays with 7 and 8. Taking up
    // the freed first name instead would have had it pruned at once.
    EXPECT_EQ(kept.count(last->value().filename().string()), 1u);
}

}  // namespace
}  // namespace tarvo::presets
