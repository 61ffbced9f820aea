/*
 * Runs the template commands through a command harness, against a temporary data root, and checks
 * both the reply text and the files left on disk. The fixture builds a small preset with one video
 * resource, and its save() helper sends the hot save command with defaults that a test can
 * override. Most checks compare exact text, so a change in key order, spacing or wording shows up
 * as a failure. The refusal and failure tests also compare the cache folder, to prove that nothing
 * was created or altered.
 */
#include "commands/templates/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/paths.h"
#include "runtime/agent_kit.h"
#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"
#include "templates/hot_template_save.h"
#include "templates/library_paths.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

// Holds one audio of type music and one of type sound, so a test can tell whether only music
// counts as background music. The video's path points to another machine's folder; only its tail,
// Resources/pic/v.mp4, exists beside the preset.
constexpr const char* kDraft = R"({"materials":{"audios":[
  {"id":"m1","type":"music","name":"歌","path":"Resources/audio/song.mp3","music_id":"77","duration":5000000},
  {"id":"s1","type":"sound","name":"效果"}],
  "videos":[{"id":"v1","path":"C:/Combination/Resources/pic/v.mp4"}]}})";

class TemplateCommands : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so the temporary data root is in place
    // before the harness and its app exist, whatever this list suggests.
    TemplateCommands() : harness(make_registry()) {
        write_text_file(preset / "preset_draft" / "draft_content.json", kDraft);
        // Resources sits next to the preset folder p1, not inside it, so a whole copy has to bring
        // in a file from outside the preset.
        write_text_file(preset.parent_path() / "Resources" / "pic" / "v.mp4", "video bytes");
    }

    static std::shared_ptr<ipc::CommandRegistry> make_registry() {
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_template_commands(*registry);
        return registry;
    }

    // With no name given, templateName is sent as null rather than left out; with no dir, the
    // fixture's preset is used.
    testing::InvokeOutcome save(const json::Value& config, std::string_view slug = "demo",
                                std::optional<std::string> dir = std::nullopt, json::Value name = nullptr) {
        json::Object args;
        args["slug"] = slug;
        args["templateName"] = name;
        args["templateDir"] = dir ? *dir : preset.string();
        // The command expects the config as text, so the object is written out here and parsed
        // again by the save.
        args["templateConfigJson"] = json::write_compact(config);
        return harness.invoke("save_hot_template_config", args);
    }

    std::string kit_dir() { return display_path(runtime::resolve_agent_kit_dir(&harness.app())); }
    std::string hot_skill_dir() { return display_path(runtime::hot_template_skill_dir(&harness.app())); }

    testing::TempDataRoot root;
    fs::path preset = testing::make_temp_dir("store") / "Combination" / "p1";
    testing::CommandHarness harness;
};

TEST_F(TemplateCommands, SaveHotTemplateWritesTheCopyTheAssemblyAndTheBrief) {
    // The config mixes fields the save must drop, one it must keep, a stale text_group_hints it
    // must replace, and a text slot that is switched off.
    const auto config = parse_json(R"({
        "tool_dir":"/x","skill_dir":"/y","local_template_path":"/z","assembly_config_file":"other.json",
        "keep_me":{"b":1,"a":[2]},
        "text_slots":[{"index":1,"start_ms":0,"track_index":0},{"index":2,"start_ms":3,"track_index":1},
                      {"index":3,"start_ms":900,"enabled":false}],
        "media_slots":[{"index":1,"material_type":"video","material_id":"v1"}],
        "text_group_hints":"stale"})");
    // The spaces test two different rules: the slug is trimmed and becomes the folder "demo",
    // while the template name is stored with its spaces.
    const auto outcome = save(config, " demo ", std::nullopt, json::Value("  我的模板 "));
    ASSERT_TRUE(outcome.ok) << outcome.text;

    const fs::path folder = hot_template_cache_dir() / "demo";
    // The whole reply is compared, which fixes the key order as well. Paths go through
    // write_compact so that backslashes are escaped just as in the reply.
    EXPECT_EQ(outcome.text, R"({"config_path":)" + json::write_compact(json::Value(display_path(folder / "demo.template.json"))) +
                                R"(,"tool_dir":)" + json::write_compact(json::Value(kit_dir())) + R"(,"skill_dir":)" +
                                json::write_compact(json::Value(hot_skill_dir())) + "}");

    EXPECT_EQ(read_text_file(folder / "demo" / "Resources" / "pic" / "v.mp4"), "video bytes");
    // The draft is copied byte for byte; its C:/ path is not rewritten in the copy.
    EXPECT_EQ(read_text_file(folder / "demo" / "preset_draft" / "draft_content.json"), kDraft);

    const std::string assembly_text = read_text_file(folder / "demo.assembly.json");
    EXPECT_EQ(assembly_text.back(), '\n');
    const json::Value assembly = parse_json(assembly_text);
    // Parsing the file and writing it again must give the same text, which proves the layout
    // without spelling out the whole file.
    EXPECT_EQ(assembly_text, json::write_pretty(assembly) + "\n") << "pretty, keys sorted";
    const json::Object& a = assembly.as_object();
    EXPECT_EQ(a.at("template_type"), "hot_template");
    EXPECT_EQ(a.at("template_slug"), "demo");
    EXPECT_EQ(a.at("template_name"), "  我的模板 ");
    EXPECT_EQ(a.at("source_preset_dir"), json::Value(display_path(preset)));
    EXPECT_EQ(a.at("backup_preset_dir"), json::Value(display_path(folder / "demo")));
    for (const char* removed : {"tool_dir", "skill_dir", "local_template_path", "assembly_config_file"}) {
        EXPECT_FALSE(a.contains(removed)) << removed;
    }
    EXPECT_EQ(json::write_compact(a.at("keep_me")), R"({"a":[2],"b":1})");
    EXPECT_EQ(a.at("template_bgm").at("has_bgm"), true);
    // The draft has two audio materials, but s1 is of type sound, so only m1 is counted.
    EXPECT_EQ(a.at("template_bgm").at("count"), 1);
    EXPECT_EQ(a.at("template_bgm").at("materials").at(0).at("material_id"), "m1");
    // Slots 1 and 2 start at 0 and 3 ms and fall into one group, the first as title and the second
    // as content list. Slot 3, at 900 ms, is disabled and forms no group.
    EXPECT_EQ(json::write_compact(a.at("text_group_summary")), R"(["第1组：slot 1 标题，slot 2 内容清单"])");
    // The received hints were the string "stale"; finding a list with a group id here shows they
    // were computed again.
    EXPECT_EQ(a.at("text_group_hints").at(0).at("group_id"), "time_group_0");
    EXPECT_EQ(a.at("text_grouping_policy").at("meaning"), kTextGroupingMeaning);

    const json::Value brief = parse_json(read_text_file(folder / "demo.template.json"));
    EXPECT_EQ(brief.at("assembly_config_file"), "demo.assembly.json");
    EXPECT_EQ(brief.at("template_name"), "  我的模板 ");
    EXPECT_EQ(brief.at("has_template_bgm"), true);
    // Three slots went in, and the disabled one is left out of the brief.
    EXPECT_EQ(brief.at("text_slots").as_array().size(), 2u);
    EXPECT_EQ(brief.at("text_group_hints"), a.at("text_group_hints"));
}

// The cases share one data root, and each checks that the cache folder does not exist, so a folder
// created by one case would also fail those after it.
TEST_F(TemplateCommands, SaveRefusalsCreateNothing) {
    const struct {
        const char* name;
        json::Object args;
        const char* error;
    } cases[] = {
        {"blank slug", {{"slug", "  "}, {"templateDir", "/p"}, {"templateConfigJson", "{}"}}, "模板名称无效。"},
        {"slug with ..", {{"slug", "a..b"}, {"templateDir", "/p"}, {"templateConfigJson", "{}"}}, "模板名称无效。"},
        {"slug with /", {{"slug", "a/b"}, {"templateDir", "/p"}, {"templateConfigJson", "{}"}}, "模板名称无效。"},
        {"slug with \\", {{"slug", "a\\b"}, {"templateDir", "/p"}, {"templateConfigJson", "{}"}}, "模板名称无效。"},
        {"blank folder", {{"slug", "s"}, {"templateDir", " \t"}, {"templateConfigJson", "{}"}}, "模板目录不能为空。"},
        {"array", {{"slug", "s"}, {"templateDir", "/p"}, {"templateConfigJson", "[1]"}}, "模板参数必须是 JSON 对象。"},
        {"no JSON", {{"slug", "s"}, {"templateDir", "/p"}, {"templateConfigJson", "{"}}, nullptr},
    };
    for (const auto& c : cases) {
        const auto outcome = harness.invoke("save_hot_template_config", c.args);
        ASSERT_FALSE(outcome.ok) << c.name;
        // A null error marks the case whose message ends in the parser's own words; only the fixed
        // beginning is compared.
        if (c.error != nullptr) {
            EXPECT_EQ(outcome.text, c.error) << c.name;
        } else {
            EXPECT_TRUE(outcome.text.starts_with("解析模板参数失败：")) << outcome.text;
        }
        EXPECT_FALSE(fs::exists(hot_template_cache_dir())) << c.name;
    }
}

TEST_F(TemplateCommands, SaveEdgeCases) {
    // Without preset_draft: nothing copied, no backup_preset_dir, both files written.
    const fs::path bare = testing::make_temp_dir("bare");
    // No name is sent, so the check below expects the slug "bare" as the template name.
    auto outcome = save(parse_json(R"({"template_bgm":null,"text_slots":[]})"), "bare", bare.string());
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value assembly = parse_json(read_text_file(hot_template_cache_dir() / "bare" / "bare.assembly.json"));
    EXPECT_FALSE(assembly.as_object().contains("backup_preset_dir"));
    EXPECT_TRUE(assembly.at("template_bgm").is_null()) << "a received template_bgm stays, even null";
    EXPECT_FALSE(assembly.as_object().contains("text_grouping_policy"));
    EXPECT_EQ(assembly.at("template_name"), "bare");
    EXPECT_TRUE(fs::is_regular_file(hot_template_cache_dir() / "bare" / "bare.template.json"));
    // The preset copy would be at this path, one level inside the template's folder and with the
    // same name.
    EXPECT_FALSE(fs::exists(hot_template_cache_dir() / "bare" / "bare"));

    // Saving again from the cached copy itself copies nothing and names the copy.
    ASSERT_TRUE(save(parse_json("{}")).ok);
    const fs::path copy = hot_template_cache_dir() / "demo" / "demo";
    // The marker exists only in the cached copy. If the save cleared its target before copying, or
    // copied from the first preset again, the marker would be lost.
    write_text_file(copy / "edited-in-place", "stays");
    outcome = save(parse_json("{}"), "demo", copy.string());
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value again = parse_json(read_text_file(hot_template_cache_dir() / "demo" / "demo.assembly.json"));
    EXPECT_EQ(again.at("backup_preset_dir"), json::Value(display_path(copy)));
    EXPECT_EQ(read_text_file(copy / "edited-in-place"), "stays");

    // "." would name the cache folder itself: the name is refused, every cached template kept.
    const auto cache_before = testing::snapshot_tree(hot_template_cache_dir());
    outcome = save(parse_json("{}"), ".");
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "模板名称无效。");
    EXPECT_EQ(testing::snapshot_tree(hot_template_cache_dir()), cache_before);
}

TEST_F(TemplateCommands, FailedCopyKeepsTheOldTemplate) {
    ASSERT_TRUE(save(parse_json("{}")).ok);
    const auto before = testing::snapshot_tree(hot_template_cache_dir());
    // Breaks the source after a good save, so the second save fails while it reads the draft for
    // resource references.
    write_text_file(preset / "preset_draft" / "draft_content.json", "{broken");
    // The config differs from the first one, so an assembly file written before the failure would
    // show up in the snapshot.
    const auto outcome = save(parse_json(R"({"new":true})"));
    ASSERT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.text.starts_with("解析模板资源引用失败：")) << outcome.text;
    EXPECT_EQ(testing::snapshot_tree(hot_template_cache_dir()), before);
}

// Eight saves of the same slug start together. Which config ends up on disk is left open; what
// must hold is that each call succeeds and that one complete template remains.
TEST_F(TemplateCommands, ConcurrentSavesOfOneSlugAllSucceedWithOneWholeCopy) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<testing::InvokeOutcome> outcomes(8);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // i is captured by value because the loop variable changes and ends while the threads run.
        threads.emplace_back([&, i] { outcomes[i] = save(parse_json(R"({"n":)" + std::to_string(i) + "}")); });
    }
    // All threads must have ended before the outcomes and the folder are read.
    for (auto& thread : threads) thread.join();
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.ok) << outcome.text;
    const fs::path folder = hot_template_cache_dir() / "demo";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Names are sorted because directory order is not defined. The exact list also catches
    // temporary files or folders left behind by a save.
    EXPECT_EQ(names, (std::vector<std::string>{"demo", "demo.assembly.json", "demo.template.json"}));
    EXPECT_EQ(read_text_file(folder / "demo" / "Resources" / "pic" / "v.mp4"), "video bytes");
}

TEST_F(TemplateCommands, ScanListAndDeleteReplies) {
    ASSERT_TRUE(save(parse_json("{}")).ok);
    auto scan = harness.invoke("scan_hot_template_cache");
    ASSERT_TRUE(scan.ok) << scan.text;
    const fs::path folder = hot_template_cache_dir() / "demo";
    // The scan replies with paths as string() gives them, whereas the save's reply uses
    // display_path.
    EXPECT_EQ(scan.text, R"({"demo":{"config_path":)" + json::write_compact(json::Value((folder / "demo.template.json").string())) +
                             R"(,"template_kind":null,"template_path":)" +
                             json::write_compact(json::Value((folder / "demo").string())) + "}}");
    auto video_scan = harness.invoke("scan_video_template_cache");
    ASSERT_TRUE(video_scan.ok);
    // The hot template saved above must not appear here: the two caches are separate.
    EXPECT_EQ(video_scan.text, "{}");

    for (const char* list : {"list_local_hot_templates", "list_local_video_templates"}) {
        auto listed = harness.invoke(list);
        ASSERT_TRUE(listed.ok) << list;
        // A save fills the cache, not the library, so both lists stay empty even after the save
        // above.
        EXPECT_EQ(listed.text, R"({"templates":[]})");
    }
    // A slug the library does not hold is named, not answered as deleted.
    auto deleted = harness.invoke("delete_local_video_template", json::Object{{"slug", "nothing"}});
    ASSERT_FALSE(deleted.ok) << deleted.text;
    EXPECT_EQ(deleted.text, "未找到要删除的本地视频模板：nothing");
    // After the listing and the failed deletion, the index on disk is an empty list in pretty form
    // with a final line break.
    EXPECT_EQ(read_text_file(local_video_template_index_path()), "{\n  \"templates\": []\n}\n");
    // ".." would name the folder above the library's entries, so it is refused as a name and not
    // looked up as a slug.
    auto refused = harness.invoke("delete_local_hot_template", json::Object{{"slug", ".."}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "模板名称无效。");
    EXPECT_FALSE(harness.invoke("delete_local_hot_template").ok) << "slug is required";
}

}  // namespace
}  // namespace tarvo::templates

namespace tarvo::templates {
namespace {

// Covers the video save, which the fixture's save() helper does not reach, so the arguments are
// built by hand. The reply must name the video skill folder while the tool folder is the same as
// for hot templates.
TEST_F(TemplateCommands, SaveVideoTemplateAnswersTheBriefAndTheVideoSkill) {
    json::Object args;
    args["slug"] = "clip";
    args["templateName"] = nullptr;
    args["templateDir"] = preset.string();
    args["templateConfigJson"] = R"({"analysis_reviewed": true, "title_slots": []})";
    const auto outcome = harness.invoke("save_video_template_config", args);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const fs::path folder = video_template_cache_dir() / "clip";
    const json::Value reply = outcome.value();
    EXPECT_EQ(reply.at("config_path").as_string(), display_path(folder / "clip.template.json"));
    EXPECT_EQ(reply.at("tool_dir").as_string(), kit_dir());
    EXPECT_EQ(reply.at("skill_dir").as_string(), display_path(runtime::video_template_skill_dir(&harness.app())));
    // templateName was null, so the slug is stored as the name.
    EXPECT_EQ(parse_json(read_text_file(folder / "clip.assembly.json")).at("template_name"), "clip");
    EXPECT_EQ(read_text_file(folder / "clip" / "Resources" / "pic" / "v.mp4"), "video bytes");

    // Only the slug changes, so the refusal can come from nothing else; its wording differs from
    // that of the hot save.
    args["slug"] = "a/b";
    const auto refused = harness.invoke("save_video_template_config", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "视频模板名称无效。");
}

}  // namespace
}  // namespace tarvo::templates
