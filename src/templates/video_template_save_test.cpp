/*
 * Exercises the save end to end on real temporary folders, reading back the JSON files it placed
 * in the cache. The fixture builds a preset with one text segment, and each test varies the page's
 * configuration, the manifests around the preset or an injected write failure. Failure tests
 * compare snapshots of the whole cache from before and after, so a stray or half-written file
 * shows up as well. The last test calls the manifest search directly.
 */
#include "templates/video_template_save.h"

#include <gtest/gtest.h>

#include <set>

#include "app/fs.h"
#include "support/draft_fixtures.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"
#include "templates/library_paths.h"
#include "templates/template_folders.h"
#include "templates/template_test_support.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

class VideoTemplateSave : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so the preset path is ready when
    // the draft is written into it.
    VideoTemplateSave() {
        testing::DraftBuilder draft;
        const std::size_t track = draft.add_track("text");
        draft.add_segment(track, draft.add_text("片头标题"), 0, 3000000);
        write_text_file(preset / "preset_draft" / "draft_content.json", draft.text());
    }

    // Without a dir the fixture's preset is saved. The template name is the same each time, so the
    // fallback to the slug does not come into play here.
    Result<TemplateConfigSaveResult> save(const std::string& config, std::string slug = "demo",
                                          std::optional<fs::path> dir = std::nullopt) {
        VideoTemplateSaveRequest request{std::move(slug), std::string("演示模板"),
                                         (dir ? *dir : preset).string(), config};
        return save_video_template_config(request, kit);
    }

    // Reads the placed file anew on each call, so a value taken before a second save does not
    // change with it.
    Value assembly(const std::string& slug = "demo") {
        return parse_json(read_text_file(video_template_cache_dir() / slug / (slug + ".assembly.json")));
    }
    Value brief(const std::string& slug = "demo") {
        return parse_json(read_text_file(video_template_cache_dir() / slug / (slug + ".template.json")));
    }
    fs::path folder(const std::string& slug = "demo") { return video_template_cache_dir() / slug; }

    // The save writes into a staging folder beside the template: the fault
    // is set on the file of that name there, once the staging folder exists.
    static void fail_staged_write(const std::string& name, AtomicWriteStep step, const std::string& message) {
        // The lambda captures by value because the hook runs during a later save, when the
        // arguments of this function are gone.
        detail::set_template_write_hook([=](std::string_view at, const fs::path&, const fs::path& staging) {
            if (at == "begun") tarvo::detail::set_atomic_write_fault(staging / name, step, message);
        });
    }
    // The hook and the write fault outlive the call that set them, so a test clears both right
    // after the failing save and before the next one.
    static void clear_faults() {
        detail::clear_template_write_hook();
        tarvo::detail::clear_atomic_write_fault();
    }

    static void write_manifest(const fs::path& dir, const std::string& slug) {
        write_text_file(dir / "draft_template_manifest.json", R"({"template_slug": ")" + slug + R"("})");
    }

    testing::TempDataRoot root;
    // The preset sits two levels down, so its parent is a folder of its own where a test can place
    // manifests beside the preset.
    fs::path preset = testing::make_temp_dir("store") / "Combination" / "p1";
    KitFolders kit{"/kit", "/kit/skills/tarvo-video-template-skill"};
};

TEST_F(VideoTemplateSave, AnalysisReplacesUnreviewedConfiguration) {
    // The page sends no slots and no analysis_reviewed. The analysis finds the one text of the
    // fixture's draft, so one slot is written and "custom" disappears with the replaced object.
    auto saved = save(R"({"custom": 1, "title_slots": []})");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->config_path, (folder() / "demo.template.json").string());
    EXPECT_EQ(saved->skill_dir, "/kit/skills/tarvo-video-template-skill");
    Value written = assembly();
    EXPECT_FALSE(written.as_object().contains("custom"));
    EXPECT_EQ(written.at("title_slots").as_array().size(), 1u);
    EXPECT_EQ(written.at("schema_version"), 2);
    EXPECT_EQ(written.at("template_kind"), "standard");
    EXPECT_EQ(written.at("template_name"), "演示模板");
    EXPECT_EQ(written.at("source_preset_dir").as_string(), preset.string());
    // The first "demo" is the template folder named by the slug, the second the preset copy inside
    // it.
    EXPECT_EQ(written.at("backup_preset_dir").as_string(), (folder() / "demo").string());
    EXPECT_EQ(brief().at("title_slots").at(0).at("sample_text"), "片头标题");
    EXPECT_EQ(brief().at("assembly_config_file"), "demo.assembly.json");
    EXPECT_TRUE(fs::is_regular_file(folder() / "demo" / "preset_draft" / "draft_content.json"));

    // A non-object configuration is replaced just the same.
    ASSERT_TRUE(save("[1]"));
    EXPECT_EQ(assembly().at("title_slots").as_array().size(), 1u);
}

TEST_F(VideoTemplateSave, ReviewedOrUnanalysableConfigurationIsKept) {
    // Covers several rules at once: " Full " is normalised to full_video, the empty occupancy list
    // counts as missing, and tool_dir and assembly_config_file are dropped from the assembly.
    const std::string page = R"({"analysis_reviewed": true, "custom": 1, "title_template_duration_mode": " Full ",
        "title_slots": [{"index": 1, "start_ms": 0, "duration_ms": 900, "y": -0.5}], "title_occupancies": [],
        "tool_dir": "x", "assembly_config_file": "y"})";
    ASSERT_TRUE(save(page));
    Value written = assembly();
    EXPECT_EQ(written.at("custom"), 1);
    EXPECT_EQ(written.at("title_template_duration_mode"), "full_video");
    // Built from the single slot: start 0 plus duration 900 gives end 900, and y -0.5 gives
    // "bottom". The slot has no sample text, so null is written.
    EXPECT_EQ(written.at("title_occupancies"), parse_json(R"([{"end_ms": 900, "position": "bottom",
        "sample_text": null, "slot_index": 1, "source": "title_slot", "start_ms": 0, "y": -0.5}])"));
    EXPECT_FALSE(written.as_object().contains("tool_dir"));
    EXPECT_FALSE(written.as_object().contains("assembly_config_file"));

    // analysis_reviewed that is not the boolean true does not count; a given
    // non-empty occupancy list stays even when it disagrees.
    ASSERT_TRUE(save(R"({"analysis_reviewed": "true", "title_occupancies": [{"x": 1}]})"));
    // This configuration sends no title_slots, so the one slot can only have come from the
    // analysis.
    EXPECT_EQ(assembly().at("title_slots").as_array().size(), 1u);

    const fs::path bare = testing::make_temp_dir("bare") / "p2";
    // The folder has no preset_draft, so the analysis is skipped although the configuration is not
    // marked as reviewed, and the page's values are kept.
    fs::create_directories(bare);
    ASSERT_TRUE(save(R"({"title_occupancies": [{"x": 1}]})", "bare", bare));
    EXPECT_EQ(assembly("bare").at("title_occupancies"), parse_json(R"([{"x": 1}])"));
    EXPECT_EQ(assembly("bare").at("title_template_duration_mode"), "native");
    // Nothing was copied from the bare folder, so there is no backup path to record.
    EXPECT_FALSE(assembly("bare").as_object().contains("backup_preset_dir"));

    // The same "[1]" is accepted in the test above, where an analysis takes its place. Here
    // nothing replaces it and the object check refuses it.
    const auto refused = save("[1]", "bare", bare);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "视频模板参数必须是 JSON 对象。");
}

TEST_F(VideoTemplateSave, RefusedArguments) {
    // Each row breaks one argument and leaves the others valid, so the expected message belongs to
    // that check alone.
    const struct {
        std::string slug, dir, config, error;
    } cases[] = {
        {"../x", preset.string(), "{}", "视频模板名称无效。"},
        {"demo", "  ", "{}", "视频模板目录不能为空。"},
    };
    for (const auto& c : cases) {
        const auto result = save(c.config, c.slug, fs::path(c.dir));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // Parsing comes before the analysis, so malformed text is refused even though this preset
    // could be analysed.
    const auto bad = save("{oops", "demo");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("解析视频模板参数失败：")) << bad.error();
    // These refusals come before the folder lock is taken, so not even the cache folder has been
    // created.
    EXPECT_FALSE(fs::exists(video_template_cache_dir()));
}

TEST_F(VideoTemplateSave, DraftTemplateFilesComeFromTheFolderNamingTheSlug) {
    // The preset is the first candidate but names "other", so the search goes on to its parent.
    // Both files are then taken from the parent, the folder that matched.
    write_text_file(preset / "draft_template_manifest.json", R"({"template_slug": "other"})");
    write_manifest(preset.parent_path(), "demo");
    write_text_file(preset.parent_path() / "draft_template_analysis.json", R"({"from": "parent"})");
    ASSERT_TRUE(save("{}"));
    EXPECT_EQ(read_text_file(folder() / "draft_template_manifest.json"), R"({"template_slug": "demo"})");
    EXPECT_EQ(read_text_file(folder() / "draft_template_analysis.json"), R"({"from": "parent"})");
    EXPECT_EQ(assembly().at("template_kind"), "replica");
    EXPECT_EQ(assembly().at("draft_template_manifest_file"), "draft_template_manifest.json");
    EXPECT_EQ(brief().at("template_kind"), "replica");

    // The preset's own manifest lies in the copy: still a replica, though no
    // folder names the slug any more and the old files are gone.
    fs::remove(preset.parent_path() / "draft_template_manifest.json");
    ASSERT_TRUE(save("{}"));
    // Looks at the top of the template folder. The preset's own manifest lies one level deeper, in
    // the "demo" copy, and that one makes the template a replica.
    EXPECT_FALSE(fs::exists(folder() / "draft_template_manifest.json"));
    EXPECT_EQ(assembly().at("template_kind"), "replica");

    // Without it: standard.
    fs::remove(preset / "draft_template_manifest.json");
    // Neither candidate has a manifest now, and the copy is made afresh from the preset, so the
    // kind falls back to standard and the manifest key is erased.
    ASSERT_TRUE(save("{}"));
    EXPECT_FALSE(fs::exists(folder() / "draft_template_manifest.json"));
    EXPECT_FALSE(fs::exists(folder() / "draft_template_analysis.json"));
    EXPECT_EQ(assembly().at("template_kind"), "standard");
    EXPECT_FALSE(assembly().as_object().contains("draft_template_manifest_file"));

    // A manifest folder with the manifest alone: an old analysis file is gone.
    write_text_file(folder() / "draft_template_analysis.json", "{}");
    // With the parent's analysis file gone, the only one left is the file just planted in the
    // template folder. It reaches staging with the copy of the current folder and has to be
    // removed there.
    fs::remove(preset.parent_path() / "draft_template_analysis.json");
    write_manifest(preset.parent_path(), "demo");
    ASSERT_TRUE(save("{}"));
    EXPECT_TRUE(fs::exists(folder() / "draft_template_manifest.json"));
    EXPECT_FALSE(fs::exists(folder() / "draft_template_analysis.json"));
    EXPECT_EQ(assembly().at("template_kind"), "replica");
}

TEST_F(VideoTemplateSave, ResavingFromTheCachedCopyKeepsItsDraftTemplateFiles) {
    write_manifest(preset.parent_path(), "demo");
    write_text_file(preset.parent_path() / "draft_template_analysis.json", R"({"analysed": true})");
    ASSERT_TRUE(save("{}"));
    ASSERT_EQ(assembly().at("template_kind"), "replica");

    // The page saves again from the copy inside the cache: its parent is the
    // template folder, the one that holds the files being replaced.
    ASSERT_TRUE(save("{}", "demo", folder() / "demo"));
    EXPECT_EQ(read_text_file(folder() / "draft_template_manifest.json"), R"({"template_slug": "demo"})");
    EXPECT_EQ(read_text_file(folder() / "draft_template_analysis.json"), R"({"analysed": true})");
    EXPECT_EQ(assembly().at("template_kind"), "replica");
    EXPECT_EQ(assembly().at("backup_preset_dir").as_string(), (folder() / "demo").string());
    EXPECT_TRUE(fs::is_regular_file(folder() / "demo" / "preset_draft" / "draft_content.json"));
    // Nothing kept for a rollback stays behind.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename().string());
    // Comparing the full set of names also catches leftovers that a check for single files would
    // miss.
    EXPECT_EQ(names, (std::set<std::string>{"demo", "demo.assembly.json", "demo.template.json",
                                            "draft_template_analysis.json", "draft_template_manifest.json"}));
}

TEST_F(VideoTemplateSave, FailedSaveLeavesTheFolderAsItWas) {
    write_manifest(preset.parent_path(), "demo");
    ASSERT_TRUE(save("{}"));
    // The source changes, so a completed save would change the copy too.
    write_text_file(preset / "extra.txt", "new file");
    fs::remove(preset.parent_path() / "draft_template_manifest.json");
    // Lock files are left out because taking the lock may itself create one, which is no change to
    // the template.
    const auto before = testing_support::snapshot_without_locks(video_template_cache_dir());

    // This is the last file written before placing, so the copy, the cleanup and the assembly are
    // already staged when the failure hits.
    fail_staged_write("demo.template.json", AtomicWriteStep::commit, "磁盘已满");
    const auto failed = save("{}");
    clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入视频模板参数失败：磁盘已满");
    EXPECT_EQ(testing_support::snapshot_without_locks(video_template_cache_dir()), before);

    // A folder where an old analysis file should be: removing it fails.
    fs::create_directories(folder() / "draft_template_analysis.json");
    const auto with_folder = testing_support::snapshot_without_locks(video_template_cache_dir());
    const auto blocked = save("{}");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("清理旧视频模板分析文件失败（" +
                                            (folder() / "draft_template_analysis.json").string() + "）："))
        << blocked.error();
    EXPECT_EQ(testing_support::snapshot_without_locks(video_template_cache_dir()), with_folder);
    // The directory has to go, or the cleanup step would stop the next save before it reaches the
    // carried files.
    fs::remove(folder() / "draft_template_analysis.json");

    // Carrying a draft-template file fails: the message names its source.
    write_manifest(preset.parent_path(), "demo");
    // The directory has been removed since the last snapshot, so a new one is needed for
    // comparison.
    const auto carried_before = testing_support::snapshot_without_locks(video_template_cache_dir());
    // Carried files are written after the old ones were unlinked in staging, so this shows that
    // the placed folder still has its state from before.
    fail_staged_write("draft_template_manifest.json", AtomicWriteStep::write, "只读");
    const auto not_carried = save("{}");
    clear_faults();
    ASSERT_FALSE(not_carried);
    EXPECT_EQ(not_carried.error(), "复制视频模板分析文件失败（" +
                                       (preset.parent_path() / "draft_template_manifest.json").string() + "）：只读");
    EXPECT_EQ(testing_support::snapshot_without_locks(video_template_cache_dir()), carried_before);
}

// There is no earlier folder to fall back on here, so a failed save must leave none at all.
TEST_F(VideoTemplateSave, FailedFirstSaveLeavesNoFolder) {
    fail_staged_write("fresh.assembly.json", AtomicWriteStep::write, "写入中断");
    const auto failed = save("{}", "fresh");
    clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入视频模板组装参数失败：写入中断");
    EXPECT_FALSE(fs::exists(folder("fresh")));
}

TEST(ManifestFolderForSlug, FirstMatchingCandidate) {
    // The three candidates cover a manifest that does not parse, one that differs only in case and
    // one that matches. The search has to pass the first two to reach c.
    const fs::path a = testing::make_temp_dir("m"), b = testing::make_temp_dir("m"), c = testing::make_temp_dir("m");
    write_text_file(a / "draft_template_manifest.json", "{broken");
    write_text_file(b / "draft_template_manifest.json", R"({"template_slug": "Demo"})");
    write_text_file(c / "draft_template_manifest.json", R"({"template_slug": "demo"})");
    const std::vector<fs::path> candidates{a, b, c};
    EXPECT_EQ(find_manifest_folder_for_slug(candidates, "demo"), c);
    EXPECT_EQ(find_manifest_folder_for_slug(candidates, "none"), std::nullopt);
    EXPECT_TRUE(has_draft_template_manifest(c));
    EXPECT_FALSE(has_draft_template_manifest(testing::make_temp_dir("m")));
}

}  // namespace
}  // namespace tarvo::templates
