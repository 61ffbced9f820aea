/*
 * Checks how the runtime context is normalised, pushed, reported, stored and restored, mostly
 * against real files under a temporary data root. The stores are written through the settings
 * functions or as raw files, and the results are read from the replies, the shared context or the
 * disk. Updates save under the process's data folder and the assertions read from the temporary
 * one, so TempDataRoot has to exist before the first update. Assertions read shared.value without
 * its mutex, which works because each test uses a single thread.
 */
#include "agent_context/runtime_context.h"

#include <gtest/gtest.h>

#include "settings/auth_session.h"
#include "settings/client_settings.h"
#include "support/temp_data_root.h"

namespace tarvo::agent_context {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

std::int64_t head_ms(const json::Value& settings) {
    return normalize_video_editing_settings(settings).at("source_trim").at("video_head_ms").as_int64();
}

TEST(VideoEditingSettings, NormalisedShape) {
    // Written in member order, so a change in the order of insertion fails here as well as a
    // changed value.
    EXPECT_EQ(json::write_compact_ordered(normalize_video_editing_settings(nullptr)),
              R"({"fragment_import_mode":"compound","source_trim":{"video_head_ms":500,"apply_to":"matched_broll_video",)"
              R"("note":"仅用于匹配到的 B-roll 视频素材，不影响主视频、口播 A-roll 和图片素材。"}})");
    // An expected 500 means the given value was refused or not found. The row with 0 shows that no
    // trim at all is a valid choice and is not mistaken for a missing value.
    const std::vector<std::pair<std::string_view, std::int64_t>> cases{
        {R"({"source_trim":{"video_head_ms":750}})", 500},
        {R"({"source_trim":{"video_head_ms":1000}})", 1000},
        {R"({"source_trim":{"video_head_ms":1000.0}})", 500},
        {R"({"source_trim":{"video_head_ms":"1000"}})", 500},
        {R"({"source_trim":{"video_head_ms":-500}})", 500},
        {R"({"source_trim":{"video_head_ms":0}})", 0},
        {R"({"source_trim":{"video_head_trim_ms":2000}})", 2000},
        {R"({"source_trim":{"video_head_ms":null,"video_head_trim_ms":2000}})", 500},
        {R"({"source_trim":{"video_head_ms":3000},"fragment_import_mode":"flat","x":1})", 3000},
        {R"({"video_head_ms":1000})", 500},
        {R"([1000])", 500},
    };
    // Streaming the input names the row that failed, since all rows share one line.
    for (const auto& [text, expected] : cases) EXPECT_EQ(head_ms(parse(text)), expected) << text;
    auto dropped = normalize_video_editing_settings(parse(R"({"fragment_import_mode":"flat","x":1})"));
    // Two members are left: "x" is gone, and source_trim is there although the input had none.
    EXPECT_EQ(dropped.as_object().size(), 2u);
    EXPECT_EQ(dropped.at("fragment_import_mode"), "compound");
}

TEST(RuntimeContext, BaseUrlsAreFiltered) {
    EXPECT_EQ(filter_api_base_urls({"  https://a.example.com/// ", "http://b.example.com", "https://", "HTTPS://c.com",
                                    "", "https://a.example.com", "https://x"}),
              (std::vector<std::string>{"https://a.example.com", "https://a.example.com", "https://x"}));
}

TEST(RuntimeContext, UpdateReplacesEveryFieldAndTheSnapshotHidesTheToken) {
    testing::TempDataRoot root;
    SharedRuntimeContext shared;
    shared.value = new_agent_api_runtime_context();
    // A real folder, so that the snapshot can report it as existing.
    const auto folder = testing::make_temp_dir("drafts");

    AgentApiContextInput input;
    input.ai_editing_enabled = true;
    // The spaces around the folder, and around the token below, check that the update trims both
    // before keeping them.
    input.draft_output_dir = "  " + folder.string() + " ";
    input.auth_token = " secret-token ";
    input.api_base_urls = {"https://api.example.com/"};
    input.ai_preset_index = parse(R"({"presets":[]})");
    auto reply = update_agent_api_context(shared, input);
    ASSERT_TRUE(reply) << reply.error();
    const auto& agent_api = reply->at("agent_api");
    // Expects the default port, so it relies on nothing in the same process having moved it.
    EXPECT_EQ(agent_api.at("url"), "http://127.0.0.1:17651");
    EXPECT_EQ(agent_api.at("draft_output_dir"), json::Value(folder.string()));
    EXPECT_EQ(agent_api.at("authenticated"), true);
    EXPECT_EQ(agent_api.at("ai_preset_index_available"), true);
    EXPECT_EQ(shared.value.auth_token, "secret-token");

    // Only the FFmpeg status is set; the optional skill folders stay empty and must come out as
    // null.
    AgentApiEnvironment environment;
    environment.ffmpeg = parse(R"({"installed":false})");
    auto snapshot = get_agent_api_context(shared, environment);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->at("draft_output_dir_exists"), true);
    EXPECT_EQ(snapshot->at("api_base_urls"), parse(R"(["https://api.example.com"])"));
    EXPECT_EQ(snapshot->at("template_designer_skill_dir"), nullptr);
    EXPECT_EQ(snapshot->at("ffmpeg"), environment.ffmpeg);
    // The input had only "presets"; the light index adds the version, the kind and an empty list
    // of enabled ids.
    EXPECT_EQ(snapshot->at("ai_preset_index"),
              parse(R"({"schema_version":2,"kind":"ai_preset_index","enabled_preset_ids":[],"presets":[]})"));
    // Searches the whole written reply, so the token would be caught under any member, not just an
    // expected one.
    EXPECT_EQ(json::write_compact(*snapshot).find("secret-token"), std::string::npos);

    // An empty update is a full one: every field back to its absent value.
    ASSERT_TRUE(update_agent_api_context(shared, AgentApiContextInput{}));
    EXPECT_FALSE(shared.value.ai_editing_enabled);
    EXPECT_EQ(shared.value.draft_output_dir, "");
    EXPECT_EQ(shared.value.auth_token, "");
    EXPECT_TRUE(shared.value.api_base_urls.empty());
    EXPECT_EQ(shared.value.video_editing_settings, normalize_video_editing_settings(nullptr));
    // With no folder set the answer is false without a look at the disk.
    EXPECT_EQ(get_agent_api_context(shared, environment)->at("draft_output_dir_exists"), false);
}

TEST(RuntimeContext, ThePresetIndexIsStoredOnEveryUpdate) {
    testing::TempDataRoot root;
    const auto folder = root.data_root() / "ai-presets";
    // Two presets are stored but only "a" is enabled, which is why the light index below holds
    // one.
    testing::write_text_file(folder / "index.json",
                             R"({"enabled_preset_ids":["a"],"presets":[{"preset_id":"a","name":"甲"},{"preset_id":"b"}]})");
    // Put here only to see that saving the preset index removes it.
    testing::write_text_file(folder / "subtitle-preset-index.json", "{}");
    SharedRuntimeContext shared;
    // Must come after the files are written, because the new context reads the stored index as it
    // is built.
    shared.value = new_agent_api_runtime_context();
    // The context starts from the light index of what is stored.
    ASSERT_EQ(shared.value.ai_preset_index.at("presets").as_array().size(), 1u);
    EXPECT_EQ(shared.value.ai_preset_index.at("presets").at(0).at("name"), "甲");

    // No index from the page: the stored one is read and written back with its light index.
    ASSERT_TRUE(update_agent_api_context(shared, AgentApiContextInput{}));
    EXPECT_TRUE(parse(testing::read_text_file(folder / "ai-preset-index.json")).is_object());
    EXPECT_FALSE(std::filesystem::exists(folder / "subtitle-preset-index.json"));
    EXPECT_EQ(shared.value.ai_preset_index.at("enabled_preset_ids"), parse(R"(["a"])"));

    AgentApiContextInput input;
    input.ai_preset_index = parse(R"({"enabled_preset_ids":["b"],"presets":[{"preset_id":"b"}]})");
    ASSERT_TRUE(update_agent_api_context(shared, input));
    // The full index is stored just as the page sent it, while the light file on the next line has
    // to equal what the context holds in memory.
    EXPECT_EQ(parse(testing::read_text_file(folder / "index.json")), input.ai_preset_index);
    EXPECT_EQ(parse(testing::read_text_file(folder / "ai-preset-index.json")), shared.value.ai_preset_index);
    EXPECT_EQ(shared.value.ai_preset_index.at("presets").at(0).at("preset_id"), "b");

    // A save that cannot happen answers its error; the other fields are already
    // replaced and the light index stays the previous one.
    const auto previous = shared.value.ai_preset_index;
    std::filesystem::remove_all(folder);
    // A plain file under the folder's name makes creating the folder fail whatever rights the test
    // runs with, which taking away write permission would not ensure.
    testing::write_text_file(folder, "a file where the folder belongs");
    input.ai_editing_enabled = true;
    input.ai_preset_index = parse(R"({"enabled_preset_ids":["c"],"presets":[{"preset_id":"c"}]})");
    auto failed = update_agent_api_context(shared, input);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("创建 AI 重点预设目录失败：")) << failed.error();
    // The switch went from false to true although the update answered an error, because the fields
    // are replaced before the save is tried.
    EXPECT_TRUE(shared.value.ai_editing_enabled);
    EXPECT_EQ(shared.value.ai_preset_index, previous);
}

TEST(RuntimeContext, AStartRestoresWhatTheUserLastSet) {
    testing::TempDataRoot root;
    const auto data_root = root.data_root();
    // Nothing stored yet: the switch stays off until a page turns it on.
    const auto fresh = restore_agent_api_runtime_context(data_root, "");
    EXPECT_FALSE(fresh.ai_editing_enabled);
    EXPECT_EQ(fresh.draft_output_dir, "");
    EXPECT_EQ(fresh.auth_token, "");
    EXPECT_TRUE(fresh.api_base_urls.empty());
    EXPECT_EQ(fresh.video_editing_settings, normalize_video_editing_settings(nullptr));

    // What the page does: the drafts folder and the login into their stores, then the push.
    const std::string token = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";  // {"exp":4102444800}
    // The padded folder goes into the settings store directly, as an update does not write it
    // there. The "/drafts" restored below therefore comes from this line and also shows the
    // trimming at start-up.
    ASSERT_TRUE(settings::save_client_setting(data_root, settings::kDraftOutputDirKey, " /drafts ", false));
    ASSERT_TRUE(settings::save_auth_session(data_root, token, false, settings::unix_now_seconds()));
    SharedRuntimeContext shared;
    shared.value = new_agent_api_runtime_context();
    AgentApiContextInput input;
    input.ai_editing_enabled = true;
    input.draft_output_dir = "/drafts";
    input.auth_token = token;
    input.video_editing_settings = parse(R"({"source_trim":{"video_head_ms":2000}})");
    ASSERT_TRUE(update_agent_api_context(shared, input));
    // The token is kept only by the protected session store.
    EXPECT_EQ(testing::read_text_file(data_root / settings::kClientSettingsFileName).find(token), std::string::npos);

    const auto restored =
        restore_agent_api_runtime_context(data_root, "https://a.example.com/, https://b.example.com\thttp://plain https://a.example.com");
    EXPECT_TRUE(restored.ai_editing_enabled);
    EXPECT_EQ(restored.draft_output_dir, "/drafts");
    EXPECT_EQ(restored.auth_token, token);
    EXPECT_EQ(restored.api_base_urls, (std::vector<std::string>{"https://a.example.com", "https://b.example.com"}));
    // The trim travelled through the stored page context, since the restored object shares nothing
    // with the one that was updated.
    EXPECT_EQ(restored.video_editing_settings.at("source_trim").at("video_head_ms"), 2000);

    // Turned off again: the next start keeps it off; a logout leaves no token.
    input.ai_editing_enabled = false;
    // The same input still carries the token, but an update does not write the session store, so
    // clearing the session next is enough for the restore to find none.
    ASSERT_TRUE(update_agent_api_context(shared, input));
    ASSERT_TRUE(settings::clear_auth_session_guarded(data_root, std::nullopt, settings::unix_now_seconds()));
    const auto off = restore_agent_api_runtime_context(data_root, "");
    EXPECT_FALSE(off.ai_editing_enabled);
    EXPECT_EQ(off.auth_token, "");
}

TEST(RuntimeContext, AStartLeavesWhatIsWrongWithTheStoresForThePageToTell) {
    testing::TempDataRoot root;
    const auto data_root = root.data_root();
    const auto store = data_root / settings::kClientSettingsFileName;
    // Not a valid database, so the settings cannot be read and the restore has to go on with its
    // initial values.
    testing::write_text_file(store, std::string(4096, 'x'));
    const auto restored = restore_agent_api_runtime_context(data_root, "");
    EXPECT_FALSE(restored.ai_editing_enabled);
    // Still in place: the page's first read sets it aside and says so.
    EXPECT_EQ(testing::read_text_file(store), std::string(4096, 'x'));
    // Unlike the restore, this read acts on the damage: it moves the file aside and reports that
    // as an error.
    auto loaded = settings::load_client_settings(data_root);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("读取设置备份失败：设置文件已损坏，已另存为 ")) << loaded.error();

    // A session past its expiry gives no token, and is left for the page's read to clear.
    const std::string token = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";  // {"exp":4102444800}
    const auto now = settings::unix_now_seconds();
    ASSERT_TRUE(settings::save_auth_session(data_root, token, false, now));
    EXPECT_EQ(settings::peek_auth_session(data_root, now)->token, token);
    // Asked for exactly the moment of expiry: the session already counts as over then, and the
    // peek succeeds with an empty token instead of failing.
    EXPECT_EQ(settings::peek_auth_session(data_root, 4102444800)->token, "");
    // Reads with the present time again and still finds the token, which shows that the expired
    // peek did not clear the store.
    EXPECT_EQ(settings::read_auth_session(data_root, now)->token, token);
}

TEST(RuntimeContext, PoisonedLockRefusesBothCommands) {
    SharedRuntimeContext shared;
    // The throw happens inside the body, so the helper turns it into an error result and marks the
    // context as poisoned for good.
    auto thrown = with_runtime_context(shared, [](AgentApiRuntimeContext&) -> int { throw std::runtime_error("x"); });
    ASSERT_FALSE(thrown);
    // No temporary data root is needed: the refused lock returns before the preset index or the
    // settings store is touched.
    EXPECT_EQ(update_agent_api_context(shared, {}).error(), kContextLockFailed);
    EXPECT_EQ(get_agent_api_context(shared, {}).error(), kContextLockFailed);
}

}  // namespace
}  // namespace tarvo::agent_context
