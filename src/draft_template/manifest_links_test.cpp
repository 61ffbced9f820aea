/*
 * Runs the functions that carry the AI usage notes, the replica marks and the title slots between
 * a manifest and its two configuration files. A typical case writes the files for the slug "demo"
 * into a temporary folder, calls one function and compares the manifest or the file with a
 * literal. Parsed values are compared where the content counts, raw text where an untouched or
 * exactly laid out file counts. Write failures come from a fault set for one path and one step,
 * which has to be cleared before an assertion can leave the test.
 */
#include "draft_template/manifest_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/fs.h"

#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;
using tarvo::AtomicWriteStep;

// Takes the value without checking the result, so it is for text that must parse; broken JSON
// belongs in a file handed to the function under test.
json::Value parse(std::string_view text) { return json::parse(text).value(); }
json::Value read_json(const fs::path& path) { return parse(read_text_file(path)); }

TEST(ApplyTemplateAiUsage, CopiesTheConfigurationsNotesAndMarksHighlightSource) {
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "demo.template.json", R"({"ai_usage": {"instructions": "餐饮"}})");
    json::Value manifest = parse(R"({"ai_usage": {"old": true}, "semantic_catalog": {"highlight_presets": [{}]}})");
    apply_template_ai_usage(dir, "demo", manifest);
    // The configuration's object replaces the manifest's as a whole: "old" is gone, not merged.
    // One preset is enough for highlight_source, even an empty object.
    EXPECT_EQ(manifest.at("ai_usage"), parse(R"({"instructions": "餐饮", "highlight_source": "template_only"})"));

    // A string is copied as it is, and without highlight presets nothing is added.
    write_text_file(dir / "demo.template.json", R"({"ai_usage": "plain"})");
    json::Value second = parse(R"({"semantic_catalog": {"highlight_presets": []}})");
    apply_template_ai_usage(dir, "demo", second);
    EXPECT_EQ(second.at("ai_usage"), "plain");

    // A broken configuration leaves the manifest alone.
    write_text_file(dir / "demo.template.json", "{");
    // The file holds a lone opening brace, so it cannot be parsed. The whole manifest is compared,
    // so no other member may have been added either.
    json::Value third = parse(R"({"ai_usage": 1})");
    apply_template_ai_usage(dir, "demo", third);
    EXPECT_EQ(third, parse(R"({"ai_usage": 1})"));
}

TEST(SaveTemplateAiUsage, WritesTheNotesIntoTheConfigurationKeepingItsOtherMembers) {
    const fs::path dir = testing::make_temp_dir();
    // Success is part of the check: a template without a configuration has nowhere to keep the
    // notes, and the caller is not to take that for a failure.
    ASSERT_TRUE(save_template_ai_usage(dir, "demo", parse(R"({"ai_usage": {}})")));  // no configuration: nothing
    EXPECT_FALSE(fs::exists(dir / "demo.template.json"));

    // "z" stands first here and last in the expected text, because the rewrite sorts the keys,
    // indents by two spaces and ends with one line feed.
    write_text_file(dir / "demo.template.json", R"({"z": 1, "ai_usage": null})");
    ASSERT_TRUE(save_template_ai_usage(dir, "demo", parse(R"({"ai_usage": {"priority": "user"}})")));
    EXPECT_EQ(read_text_file(dir / "demo.template.json"),
              "{\n  \"ai_usage\": {\n    \"priority\": \"user\"\n  },\n  \"z\": 1\n}\n");

    // A list is valid JSON but has no members to set, so it is refused with the file's path and
    // not replaced by an object.
    write_text_file(dir / "demo.template.json", "[]");
    EXPECT_EQ(save_template_ai_usage(dir, "demo", parse(R"({"ai_usage": 1})")).error(),
              "模板参数不是 JSON 对象：" + (dir / "demo.template.json").string());
}

TEST(LinkTemplateConfigsToManifest, MarksBothFilesAndStopsAtTheFirstBrokenOne) {
    const fs::path dir = testing::make_temp_dir();
    // The two files start differently on purpose: here an older version and another kind must be
    // overwritten while "keep" survives, and the assembly file lacks all the marks, so they must
    // be added.
    write_text_file(dir / "demo.template.json", R"({"schema_version": 1, "template_kind": "standard", "keep": [1]})");
    write_text_file(dir / "demo.assembly.json", R"({"title_slots": []})");
    ASSERT_TRUE(link_template_configs_to_manifest(dir, "demo"));
    EXPECT_EQ(read_json(dir / "demo.template.json"),
              parse(R"({"schema_version": 2, "template_kind": "replica", "keep": [1],
                        "draft_template_manifest_file": "draft_template_manifest.json"})"));
    // Only the assembly file gets template_kind_source, the member that goes with the kind
    // recorded_template_kind() looks for.
    EXPECT_EQ(read_json(dir / "demo.assembly.json"),
              parse(R"({"schema_version": 2, "template_kind": "replica", "title_slots": [],
                        "template_kind_source": "draft_template_analysis",
                        "draft_template_manifest_file": "draft_template_manifest.json"})"));

    write_text_file(dir / "demo.template.json", "[1]");
    // An empty object could be marked, so finding it unchanged below shows that the refusal of the
    // template file also keeps the assembly file from being written.
    write_text_file(dir / "demo.assembly.json", "{}");
    EXPECT_EQ(link_template_configs_to_manifest(dir, "demo").error(),
              "模板参数不是 JSON 对象：" + (dir / "demo.template.json").string());
    EXPECT_EQ(read_text_file(dir / "demo.assembly.json"), "{}");

    // Without a template configuration only the assembly file is marked.
    fs::remove(dir / "demo.template.json");
    ASSERT_TRUE(link_template_configs_to_manifest(dir, "demo"));
    EXPECT_EQ(read_json(dir / "demo.assembly.json").at("template_kind"), "replica");
    EXPECT_FALSE(fs::exists(dir / "demo.template.json"));
}

// A configuration rewrite that fails part-way leaves the previous file whole:
// its other members (the AI usage notes among them) are not lost.
TEST(ConfigurationWrites, AFailedWriteKeepsThePreviousFileByteForByte) {
    const fs::path dir = testing::make_temp_dir();
    // The padding alone is 64 KiB, so a shortened or half overwritten file would differ. The text
    // is on one line without a final line feed, so a finished rewrite would differ as well.
    const std::string big = R"({"ai_usage": {"instructions": "探店"}, "notes": ")" + std::string(65536, 'n') + "\"}";
    const std::string assembly = R"({"title_slots": []})";
    // `file` is the one whose write is to fail, not the only one `run` may write: linking handles
    // both configurations.
    struct Case {
        const char* file;
        AtomicWriteStep step;
        std::function<Status()> run;
        std::string error;
    };
    const std::string template_path = (dir / "demo.template.json").string();
    const std::string assembly_path = (dir / "demo.assembly.json").string();
    const std::vector<Case> cases = {
        {"demo.template.json", AtomicWriteStep::write,
         [&] { return save_template_ai_usage(dir, "demo", parse(R"({"ai_usage": {"instructions": "新"}})")); },
         "保存模板 AI 使用说明失败（" + template_path + "）：磁盘已满"},
        {"demo.template.json", AtomicWriteStep::commit, [&] { return link_template_configs_to_manifest(dir, "demo"); },
         "保存模板类型失败（" + template_path + "）：磁盘已满"},
        {"demo.assembly.json", AtomicWriteStep::write, [&] { return link_template_configs_to_manifest(dir, "demo"); },
         "保存模板类型失败（" + assembly_path + "）：磁盘已满"},
    };
    for (const auto& c : cases) {
        // Both files are written anew for each case, since linking may change one of them before
        // the write of the other fails.
        write_text_file(dir / "demo.template.json", big);
        write_text_file(dir / "demo.assembly.json", assembly);
        tarvo::detail::set_atomic_write_fault(dir / c.file, c.step, "磁盘已满");
        const Status result = c.run();
        // Cleared before the assertions: a failing ASSERT returns from the test at once and would
        // leave the fault set for whatever runs next.
        tarvo::detail::clear_atomic_write_fault();
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        if (std::string(c.file) == "demo.template.json") {
            EXPECT_EQ(read_text_file(dir / "demo.template.json"), big) << c.error;
        } else {
            // The template file is not compared in this case, because linking may already have
            // marked it when the assembly write fails.
            EXPECT_EQ(read_text_file(dir / "demo.assembly.json"), assembly) << c.error;
        }
        // Listing the folder finds a temporary file under whatever name the write chose. The
        // iterator gives no fixed order, hence the sort.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"demo.assembly.json", "demo.template.json"})) << c.error;
    }
}

TEST(ConfigurationWrites, ARewriteKeepsTheFilesPermissions) {
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "demo.template.json", R"({"ai_usage": 1})");
    // Mode 0600 is narrower than the 0644 a new file gets under the common umask 022, so a
    // replacement created with default permissions would show.
    fs::permissions(dir / "demo.template.json", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(save_template_ai_usage(dir, "demo", parse(R"({"ai_usage": 2})")));
    // The new value is checked first, so that the permissions below are those of a file that
    // really was rewritten.
    EXPECT_EQ(read_json(dir / "demo.template.json").at("ai_usage"), 2);
    EXPECT_EQ(fs::status(dir / "demo.template.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Each slot holds an edge case: t1 is disabled and its text padded, t2 has no `enabled` and a
// number for text, t3 has a string for `enabled` and a blank text, and the last slot names t1
// again, this time not disabled.
constexpr const char* kSlots = R"({"title_slots": [
  {"material_id": "t1", "enabled": false, "sample_text": "  片头标题 "},
  {"material_id": "t2", "sample_text": 7, "original_text": "ignored"},
  {"material_id": "t3", "enabled": "yes", "original_text": "   "},
  {"material_id": "t1", "sample_text": "later slot"}]})";

TEST(ApplyAssemblyTitleSlots, CatalogueIdsWinAndAnySlotNamesTheTitle) {
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "demo.assembly.json", kSlots);
    json::Value manifest = parse(R"({
      "semantic_catalog": {"title_presets": [{"members": [{"material_id": "t1"}, {"material_id": ""}]}]},
      "assets": {"text_templates": [{"material_id": "t1", "display_name": "old"}, {"material_id": "t2"}]}})");
    apply_assembly_title_slots(dir, "demo", manifest);
    // The empty catalogue id is dropped. t2 and t3 stay out although their slots are not disabled,
    // because the catalogue already gave an id.
    EXPECT_EQ(manifest.at("video_title_material_ids"), parse(R"(["t1"])"));
    const auto& assets = manifest.at("assets").at("text_templates").as_array();
    // The first slot of the id decides, though it is disabled.
    EXPECT_EQ(assets[0], parse(R"({"material_id": "t1", "display_name": "片头标题", "text_role": "title",
        "classification_source": "assembly_title_slot", "classification_confidence": "high",
        "classification_reason": "客户端标题槽位已确认该文字属于视频标题。"})"));
    EXPECT_EQ(assets[1], parse(R"({"material_id": "t2"})"));
}

TEST(ApplyAssemblyTitleSlots, WithoutCatalogueIdsEnabledSlotsDecide) {
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "demo.assembly.json", kSlots);
    json::Value manifest = parse(R"({"assets": {"text_templates": [
      {"material_id": "t1"}, {"material_id": "t2", "display_name": "keep"}, {"material_id": "t3", "display_name": "keep"}]}})");
    apply_assembly_title_slots(dir, "demo", manifest);
    // The order is that of the slots, not of the assets: the first slot is skipped as disabled, t2
    // and t3 follow, and t1 comes last through the fourth slot.
    EXPECT_EQ(manifest.at("video_title_material_ids"), parse(R"(["t2", "t3", "t1"])"));
    const auto& assets = manifest.at("assets").at("text_templates").as_array();
    // A number as sample text and a blank original text give no display name.
    EXPECT_EQ(assets[1].at("display_name"), "keep");
    EXPECT_EQ(assets[1].at("text_role"), "title");
    EXPECT_EQ(assets[2].at("display_name"), "keep");
    // t1 counts as a title through its last slot, yet takes its name from the first one, trimmed,
    // and not "later slot".
    EXPECT_EQ(assets[0].at("display_name"), "片头标题");
}

// The import hands both configurations over in memory before it writes
// them: the manifest must come out as it does from the files.
TEST(ConfigurationsInMemory, MarkTheManifestAsTheirFilesDo) {
    const std::string catalogue_manifest = R"({
      "semantic_catalog": {"title_presets": [{"members": [{"material_id": "t1"}]}], "highlight_presets": [{}]},
      "assets": {"text_templates": [{"material_id": "t1", "display_name": "old"}, {"material_id": "t2"}]}})";
    const std::string slots_manifest = R"({"ai_usage": {"old": true}, "assets": {"text_templates": [
      {"material_id": "t1"}, {"material_id": "t2", "display_name": "keep"}, {"material_id": "t3"}]}})";
    // No expected result is listed, since the outcome from the files is the reference. The later
    // cases are misshapen: slots that are no list, roots that are no objects, and notes that are
    // null.
    const struct {
        const char* assembly;
        const char* config;
        std::string manifest;
    } cases[] = {
        {kSlots, R"({"ai_usage": {"instructions": "餐饮"}})", catalogue_manifest},
        {kSlots, R"({"ai_usage": "plain"})", slots_manifest},
        {R"({"title_slots": {"not": "a list"}})", R"({"other": 1})", slots_manifest},
        {R"([1, 2])", R"("no object")", catalogue_manifest},
        {R"({})", R"({"ai_usage": null})", slots_manifest},
    };
    for (const auto& c : cases) {
        const fs::path dir = testing::make_temp_dir();
        write_text_file(dir / "demo.assembly.json", c.assembly);
        write_text_file(dir / "demo.template.json", c.config);
        // The functions change the manifest in place, so each side needs a parse of its own and
        // the same order of calls.
        json::Value from_files = parse(c.manifest);
        apply_template_ai_usage(dir, "demo", from_files);
        apply_assembly_title_slots(dir, "demo", from_files);
        json::Value in_memory = parse(c.manifest);
        apply_template_ai_usage(parse(c.config), in_memory);
        apply_assembly_title_slots(parse(c.assembly), in_memory);
        EXPECT_EQ(json::write_compact(in_memory), json::write_compact(from_files)) << c.assembly << " " << c.config;
    }
}

// Only the boolean false disables a slot: t2 without the member and t3 with the string "yes" both
// count. The disabled first slot of t1 does not bar the later one.
TEST(CollectEnabledTitleSlotMaterialIds, SkipsOnlySlotsDisabledByABoolean) {
    EXPECT_EQ(collect_enabled_title_slot_material_ids(parse(kSlots).at("title_slots").as_array()),
              (std::vector<std::string>{"t2", "t3", "t1"}));
}

}  // namespace
}  // namespace tarvo::draft_template
