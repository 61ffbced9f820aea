/*
 * Drives the settings commands through a fake page call and checks the exact replies, the stored
 * state and the files left behind. The fixture gives every test a new temporary data root,
 * registry and runtime context, so state carries over between the calls of one test but not
 * between tests. Some tests reach past the commands: one spoils a database row by hand to see it
 * reported, another reads the permission bits of the written file. Refused calls are followed,
 * where it matters, by a look at the state or the disk to show that nothing was applied.
 */
#include "commands/settings/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/paths.h"
#include "layout_cover/library_paths.h"
#include "agent_context_file/context_file.h"
#include "settings/client_settings.h"
#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo::settings {
namespace {

using testing::CommandHarness;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

class SettingsCommands : public ::testing::Test {
protected:
    // The harness is built in the body, after the members, so root_ exists before a command
    // touches the app data folder. This overload uses the default AI endpoints; the key test below
    // keeps to the custom type, whose reply says that no automatic test is made.
    SettingsCommands() {
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_settings_commands(*registry, std::make_shared<agent_context::SharedRuntimeContext>());
        harness_ = std::make_unique<CommandHarness>(registry);
    }
    testing::TempDataRoot root_;
    std::unique_ptr<CommandHarness> harness_;
};

TEST_F(SettingsCommands, SettingsRoundTrip) {
    // A null onlyIfMissing is accepted like an absent one, and the reply is the saved text as a
    // JSON string, quotes included.
    auto saved = harness_->invoke_json("save_client_setting",
                                       R"({"key":"korrindo.draftOutputDir","value":"/d","onlyIfMissing":null})");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, R"("/d")");
    // An empty value is a setting too: it must come back as "" and not vanish from the load.
    ASSERT_TRUE(harness_->invoke_json("save_client_setting", R"({"key":"korrindo.customPresetDir","value":""})").ok);
    auto loaded = harness_->invoke("load_client_settings");
    ASSERT_TRUE(loaded.ok) << loaded.text;
    EXPECT_EQ(loaded.text, R"({"korrindo.customPresetDir":"","korrindo.draftOutputDir":"/d"})");
    auto refused = harness_->invoke_json("save_client_setting", R"({"key":"x","value":"v"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "不支持保存此设置。");
}

TEST_F(SettingsCommands, AnUnreadableRowIsNamedInTheWarnings) {
    ASSERT_TRUE(harness_->invoke_json("save_client_setting", R"({"key":"korrindo.draftOutputDir","value":"/d"})").ok);
    ASSERT_TRUE(harness_->invoke_json("save_client_setting", R"({"key":"korrindo.thirdPartyApis","value":"[]"})").ok);
    {
        auto db = open_client_settings_store(app_data_dir());
        ASSERT_TRUE(db);
        // The lone brace is not valid JSON, and clearing previous_value takes away the backup, so
        // neither copy can be read. The other row must still load, and the warning must name the
        // spoilt key.
        ASSERT_TRUE(db->exec("UPDATE client_settings SET value = '{', previous_value = NULL "
                             "WHERE key = 'korrindo.thirdPartyApis'"));
    }
    auto loaded = harness_->invoke("load_client_settings");
    ASSERT_TRUE(loaded.ok) << loaded.text;
    EXPECT_EQ(loaded.value(), parse(R"({"korrindo.draftOutputDir":"/d","warnings":)"
                                    R"(["设置 korrindo.thirdPartyApis 的值和备份均无法读取，已跳过。请重新保存该设置。"]})"));
}

TEST_F(SettingsCommands, SessionCommands) {
    auto fresh = harness_->invoke("load_auth_session");
    ASSERT_TRUE(fresh.ok) << fresh.text;
    EXPECT_EQ(fresh.text, R"({"token":"","expires_at":0,"migrated":false})");
    // {"exp":4102444800} (2100-01-01)
    const std::string token = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";
    // Sent with spaces around it, yet the reply holds the bare token. expires_at is the exp number
    // from the token's middle part, 4102444800, as the page sends no time of its own.
    auto saved = harness_->invoke_json("save_auth_session", R"({"token":"  )" + token + R"( "})");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, R"({"token":")" + token + R"(","expires_at":4102444800,"migrated":true})");
    EXPECT_EQ(harness_->invoke("load_auth_session").value().at("token"), json::Value(token));
    auto cleared = harness_->invoke_json("clear_auth_session", R"({"expectedToken":null})");
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_EQ(cleared.text, "null");
    // Clearing empties the token and the expiry, but migrated stays true, unlike the false of a
    // fresh store.
    EXPECT_EQ(harness_->invoke("load_auth_session").text, R"({"token":"","expires_at":0,"migrated":true})");
}

TEST_F(SettingsCommands, AgentApiContextInputIsCheckedBeforeTheBody) {
    // Six wrong shapes: null for the switch, a number for a text, a null list, a bare string, and
    // two arrays, which must not be read by position even when empty.
    for (auto args : {R"({"input":{"ai_editing_enabled":null}})", R"({"input":{"draft_output_dir":5}})",
                      R"({"input":{"api_base_urls":null}})", R"({"input":"x"})", R"({"input":[true,"/x"]})",
                      R"({"input":[]})"}) {
        auto refused = harness_->invoke_json("update_agent_api_context", args);
        EXPECT_FALSE(refused.ok) << args;
        EXPECT_TRUE(refused.text.starts_with("invalid args `input` for command `update_agent_api_context`")) << refused.text;
    }
    // Nothing of a refused input was applied: the switch stays off.
    EXPECT_EQ(harness_->invoke("get_agent_api_context").value().at("ai_editing_enabled"), false);
    // A number passes the array check and is refused by the record reader, whose message must name
    // the expected struct as well.
    EXPECT_NE(harness_->invoke_json("update_agent_api_context", R"({"input":7})").text.find("struct AgentApiContextInput"),
              std::string::npos);
    auto updated = harness_->invoke_json("update_agent_api_context",
                                         R"({"input":{"ai_editing_enabled":true,"auth_token":" t ","unknown":1}})");
    ASSERT_TRUE(updated.ok) << updated.text;
    EXPECT_EQ(updated.value().at("agent_api").at("authenticated"), true);
    auto snapshot = harness_->invoke("get_agent_api_context");
    ASSERT_TRUE(snapshot.ok) << snapshot.text;
    EXPECT_EQ(snapshot.value().at("ai_editing_enabled"), true);
    EXPECT_EQ(snapshot.value().at("service"), "korrindo-agent-api");
    EXPECT_TRUE(snapshot.value().at("ffmpeg").is_object());
    // The snapshot must not carry the token text as it was sent.
    EXPECT_EQ(snapshot.text.find("\" t \""), std::string::npos);
}

TEST_F(SettingsCommands, AgentContextFileIsWrittenPrivatelyWithoutAFinalNewline) {
    // The shipped kit beside the resources gives the skills their folders and versions.
    const auto resources = testing::make_temp_dir("resources");
    testing::write_text_file(resources / "tarvo-agent-kit/skills/tarvo-cover-skill/SKILL.md",
                             "metadata:\n  version: 3.0.1\n");
    // Must be set before the save, which looks up skill folders and versions under it; the 3.0.1
    // written above comes back in the document.
    harness_->app().set_resource_dir(resources);

    // Null is refused while the input is read, before the target is touched, so no file may
    // appear.
    auto refused = harness_->invoke_json("save_agent_context_file", R"({"input":{"preset_dir":null}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(std::filesystem::exists(agent_context::agent_context_file_path()));

    // Outer spaces are trimmed and the inner one is kept: "  /drafts/a b  " is written as
    // "/drafts/a b".
    auto written = harness_->invoke_json("save_agent_context_file",
                                         R"({"input":{"draft_output_dir":"  /drafts/a b  ","third_party_apis":[]}})");
    ASSERT_TRUE(written.ok) << written.text;
    EXPECT_EQ(written.value(), parse(R"({"agent_context_file":")" + agent_context::agent_context_file_path().string() + R"(","ok":true})"));
    const auto text = testing::read_text_file(agent_context::agent_context_file_path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    const auto document = parse(text);
    EXPECT_EQ(document.at("paths").at("draft_output_dir"), "/drafts/a b");
    EXPECT_TRUE(document.at("paths").as_object().contains("extensions_catalog_file"));
    EXPECT_EQ(document.at("skills").at("tarvo-cover-skill").at("version"), "3.0.1");
    // The writer scans the layout library, so the index files it names exist.
    EXPECT_TRUE(document.at("layout_templates").at("sync_error").is_null());
    EXPECT_TRUE(std::filesystem::is_regular_file(layout_cover::layout_template_index_path()));
    EXPECT_EQ(document.at("paths").at("layout_template_agent_index_file"),
              json::Value(layout_cover::layout_template_agent_index_path().string()));
    // It reads the cover library too, which writes the index it names.
    EXPECT_TRUE(document.at("cover_templates").at("sync_error").is_null());
    EXPECT_TRUE(std::filesystem::is_regular_file(layout_cover::cover_template_index_path()));
    EXPECT_EQ(document.at("paths").at("cover_template_index_file"),
              json::Value(layout_cover::cover_template_index_path().string()));
    EXPECT_EQ(document.at("skills").at("tarvo-cover-skill").at("install_dir"),
              json::Value((resources / "tarvo-agent-kit/skills/tarvo-cover-skill").string()));
    struct stat info{};
    ASSERT_EQ(::stat(agent_context::agent_context_file_path().c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(SettingsCommands, KeyTestInputRecord) {
    auto custom = harness_->invoke_json("test_ai_service_api", R"({"input":{"service_type":"custom"}})");
    ASSERT_TRUE(custom.ok) << custom.text;
    EXPECT_EQ(custom.text, R"({"ok":true,"message":"自定义接口已保存参数，暂不做自动测试。"})");
    // Refused although a custom service is not tested: the record is read in full before the
    // service type matters.
    auto refused = harness_->invoke_json("test_ai_service_api",
                                         R"({"input":{"service_type":"custom","parameters":[{"key":"k"}]}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("missing field `value`"), std::string::npos) << refused.text;
}

TEST_F(SettingsCommands, DraftOutputDirIsAWholePathToAFolderAndMadeOnlyWhenAsked) {
    const auto base = testing::make_temp_dir("drafts");
    testing::write_text_file(base / "note.txt", "x");
    // Two levels are missing under base, so creating this path must make the parent as well.
    const std::string missing = (base / "剪映草稿" / "新").string();
    // Covers the answers to asking without create: a folder, nothing there, a relative path and a
    // plain file. A missing folder counts as success with its own text.
    const struct {
        std::string path;
        bool ok;
        std::string text;
    } cases[] = {
        {base.string(), true, R"("ready")"},
        {missing, true, R"("missing")"},
        {"drafts/here", false, "剪映草稿目录必须是完整路径（以 / 开头），请粘贴完整的文件夹路径。"},
        {(base / "note.txt").string(), false, "剪映草稿目录不是文件夹：" + (base / "note.txt").string() + "，请填写文件夹的路径。"},
    };
    for (const auto& c : cases) {
        // Built with write_compact so that the path is escaped as JSON; create is left out and so
        // counts as false.
        auto reply = harness_->invoke_json("check_draft_output_dir", json::write_compact(json::Object{{"path", c.path}}));
        EXPECT_EQ(reply.ok, c.ok) << c.path;
        EXPECT_EQ(reply.text, c.text) << c.path;
    }
    // Asking only never makes the folder; asking to create makes it.
    EXPECT_FALSE(std::filesystem::exists(missing));
    auto made = harness_->invoke_json("check_draft_output_dir",
                                      json::write_compact(json::Object{{"path", missing}, {"create", true}}));
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_EQ(made.text, R"("ready")");
    EXPECT_TRUE(std::filesystem::is_directory(missing));
}

}  // namespace
}  // namespace tarvo::settings
