/*
 * Calls the preset commands by name through a test harness, with JSON arguments, and checks the
 * replies and the files they leave behind. The fixture gives each test its own data root,
 * JianyingPro folders and collection of built-in presets, so an installation in one test is not
 * seen by another. Several checks compare key order or the raw reply text, so reordering the
 * fields of a reply fails here even when the values are right.
 */
#include "presets/commands/commands.h"

#include <gtest/gtest.h>

#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;

// Sets up one registry and shares it between the harness and the tests, so commands can be both
// called and looked up. root_ is declared first because members are built in that order and
// destroyed in reverse: the constructor body already needs its path, and it outlives the harness.
class PresetCommands : public ::testing::Test {
protected:
    PresetCommands() {
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_preset_commands(*registry);
        registry_ = registry;
        harness_ = std::make_unique<CommandHarness>(registry);
        jy_ = testing::make_jianying_fixture(root_.base());
        resources_ = testing::make_temp_dir("resources");
        testing::write_builtin_collection(resources_ / "builtin-presets");
        harness_->app().set_resource_dir(resources_);
    }
    std::string store() const { return jy_.store.string(); }

    testing::TempDataRoot root_;
    std::shared_ptr<ipc::CommandRegistry> registry_;
    std::unique_ptr<CommandHarness> harness_;
    testing::JianyingFixture jy_;
    fs::path resources_;
};

// Keeps the order in which the object lists its members, so comparing the result checks the order
// as well as the names.
std::vector<std::string> keys_of(const json::Value& value) {
    std::vector<std::string> out;
    for (const auto& member : value.as_object()) out.emplace_back(member.key());
    return out;
}

TEST_F(PresetCommands, ScansAnswerTheScanRecord) {
    const std::vector<std::string> record_keys = {"preset_dir", "store_path", "exists", "categories", "presets", "warnings"};
    // No argument, null and the user data folder, which is not the store itself, must all lead to
    // the same store.
    for (const auto& args : {std::string(R"({})"), std::string(R"({"customDir":null})"),
                             R"({"customDir":")" + jy_.user_data.string() + R"("})"}) {
        const auto local = harness_->invoke_json("scan_local_presets", args);
        ASSERT_TRUE(local.ok) << local.text;
        const auto reply = local.value();
        EXPECT_EQ(keys_of(reply), record_keys);
        EXPECT_EQ(reply.at("preset_dir"), json::Value(store())) << args;
        EXPECT_EQ(reply.at("presets").as_array().size(), 1u) << args;
        // Only the first and last key of a preset are pinned; those between them may change
        // without failing this test.
        EXPECT_EQ(keys_of(reply.at("presets").at(0)).front(), "id");
        EXPECT_EQ(keys_of(reply.at("presets").at(0)).back(), "sort_order");
        EXPECT_EQ(keys_of(reply.at("categories").at(0)), (std::vector<std::string>{"id", "name", "parent_id"}));
    }
    const auto builtin = harness_->invoke("scan_builtin_presets");
    ASSERT_TRUE(builtin.ok) << builtin.text;
    const auto reply = builtin.value();
    EXPECT_EQ(keys_of(reply), record_keys);
    EXPECT_EQ(reply.at("store_path"), "");
    EXPECT_EQ(reply.at("preset_dir"), json::Value((resources_ / "builtin-presets").string()));
    ASSERT_EQ(reply.at("presets").as_array().size(), 2u);
    EXPECT_EQ(reply.at("presets").at(0).at("name"), "青禾粗体字幕");
    EXPECT_EQ(reply.at("presets").at(0).at("analysis").at("slot_count"), 2);
    EXPECT_EQ(reply.at("presets").at(1).at("analysis").at("subtitle_position"), "top");
    // The local scans above ran on the same app, so this also shows that they added no folder to
    // the list.
    EXPECT_EQ(harness_->app().allowed_dirs(), std::vector<fs::path>{resources_ / "builtin-presets"});

    // A customDir of the wrong type is an error; it is not treated as absent.
    const auto refused = harness_->invoke_json("scan_local_presets", R"({"customDir":5})");
    EXPECT_FALSE(refused.ok);
}

TEST_F(PresetCommands, InstallsABuiltinPresetUnderOurCategory) {
    // The spaces around the folder name must be gone from the target path checked below.
    const auto done = harness_->invoke_json(
        "install_builtin_preset", R"({"folderName":"  qinghe-bold-caption ","customDir":")" + store() + R"("})");
    ASSERT_TRUE(done.ok) << done.text;
    const auto reply = done.value();
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"installed", "message", "target_path", "cache_path", "backup_path"}));
    EXPECT_EQ(reply.at("installed"), true);
    EXPECT_EQ(reply.at("message"), "安装完成，重启剪映后生效。");
    EXPECT_EQ(reply.at("target_path"), json::Value((jy_.store / "qinghe-bold-caption").string()));
    EXPECT_TRUE(reply.at("cache_path").is_null());
    EXPECT_TRUE(reply.at("backup_path").is_string());
    // Installing reaches beyond the preset's own folder: its sticker has to be in JianyingPro's
    // resources afterwards.
    EXPECT_EQ(testing::read_text_file(jy_.resources / "stickers" / "qinghe-star.png"), "our own star sticker");

    // Scans again, to show that the installed preset turns up in an ordinary listing and under the
    // right category.
    const auto listed = harness_->invoke_json("scan_local_presets", R"({"customDir":")" + store() + R"("})").value();
    bool found = false;
    for (const auto& p : listed.at("presets").as_array()) {
        if (p.at("folder_name") == "qinghe-bold-caption") {
            found = true;
            EXPECT_EQ(p.at("category_name"), "青禾剪辑");
        }
    }
    EXPECT_TRUE(found);

    struct Case {
        const char* name;
        const char* error;
    };
    // Each name is pasted into JSON text, so the four backslashes in the source become two there
    // and one in the parsed name. The last row is a valid name without a folder, hence its
    // different error.
    for (const Case& c : {Case{"a/b", "内置预设名称无效。"}, Case{"a\\\\b", "内置预设名称无效。"}, Case{"..", "内置预设名称无效。"},
                          Case{"x..y", "内置预设名称无效。"}, Case{"   ", "内置预设名称无效。"},
                          Case{"no-such-preset", "未找到内置预设目录。"}}) {
        const auto refused = harness_->invoke_json("install_builtin_preset", std::string(R"({"folderName":")") + c.name + R"("})");
        EXPECT_FALSE(refused.ok) << c.name;
        EXPECT_EQ(refused.text, c.error) << c.name;
    }
}

TEST_F(PresetCommands, ImportsAnswerOneLinePerInput) {
    const fs::path picks = testing::make_temp_dir("picks");
    const fs::path preset = testing::write_preset(picks, testing::PresetShape{.folder = "mine", .id = "mine-1"});
    // The empty second path gives no line of its own, so the reply holds one entry for two inputs.
    const auto done = harness_->invoke_json("install_imported_presets", R"({"paths":[")" + preset.string() +
                                                                            R"(",""],"customDir":")" + store() + R"("})");
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(done.text, R"([{"source_path":")" + preset.string() + R"(","ok":true,"message":"安装完成，重启剪映后生效。","target_path":")" +
                             (jy_.store / "mine").string() + R"("}])");
    // Leaving out paths makes the call fail; it is not read as an empty list.
    EXPECT_FALSE(harness_->invoke_json("install_imported_presets", R"({"customDir":null})").ok);
}

TEST_F(PresetCommands, FavoriteIndexAndCommandKinds) {
    // Asked before any index exists, the command answers an empty object and no error.
    EXPECT_EQ(harness_->invoke("load_local_favorite_preset_index").text, "{}");
    // The file's keys are out of order on purpose: the reply lists them ascending, a, b, groups.
    testing::write_text_file(root_.data_root() / "presets" / "index.json", R"({"groups":[],"b":1,"a":2})");
    EXPECT_EQ(harness_->invoke("load_local_favorite_preset_index").text, R"({"a":2,"b":1,"groups":[]})");
    // What reads JianyingPro's folder or the user's picks never holds the serial thread.
    for (const char* name : {"scan_local_presets", "scan_builtin_presets", "install_builtin_preset", "install_imported_presets"}) {
        const auto* entry = registry_->find(name);
        // Stops the test on an unknown name, before the entry is dereferenced below.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->kind, ipc::CommandRegistry::Entry::Kind::blocking) << name;
    }
}

}  // namespace
}  // namespace tarvo::presets
