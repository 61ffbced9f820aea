/*
 * Runs the preset import against a temporary data root and checks what it leaves behind: the
 * returned record, the two JSON files in the template folder and the library index. The fixture
 * writes a preset folder from a draft value, imports it, and reads the placed files back by slug,
 * so what is compared is the finished template rather than its staging folder. The last suite
 * needs no folders: it passes small manifests straight to the rule that tells a replica from a
 * standard template.
 */
#include "templates/video_template_import.h"

#include <gtest/gtest.h>

#include "support/draft_fixtures.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/template_draft_fixtures.h"
#include "templates/index_store.h"
#include "templates/library_paths.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

class VideoTemplateImport : public ::testing::Test {
protected:
    // The folder needs no more than preset_draft to be accepted. Its name matters: it gives the
    // slug, and it is the stem under which the manifest, cover and preview are looked up, such as
    // pack-a.json for pack-a.
    fs::path preset_with(const Value& draft, const std::string& name = "pack-a") {
        const fs::path folder = testing::make_temp_dir("import") / name;
        write_text_file(folder / "preset_draft" / "draft_content.json", json::write_compact(draft));
        return folder;
    }

    // Holds nothing but text, so no title preset counts audio, stickers or effects and the import
    // settles on a standard template.
    static Value two_titles() {
        testing::DraftBuilder draft;
        for (const char* text : {"标题一", "副标题"}) {
            const std::size_t track = draft.add_track("text");
            draft.add_segment(track, draft.add_text(text), 0, 3000000);
        }
        return draft.build();
    }

    // The name goes on untrimmed; without one, the import takes the manifest's name, or else the
    // slug.
    Result<LocalHotTemplateRecord> import(const fs::path& folder, std::optional<std::string> name = std::nullopt) {
        return import_preset_as_local_video_template(kit, folder.string(), name);
    }

    Value file(const std::string& slug, const std::string& suffix) {
        return parse_json(read_text_file(local_video_template_dir() / slug / (slug + suffix)));
    }

    testing::TempDataRoot root;
    // The import copies both paths into the record without opening them, so they need not exist.
    KitFolders kit{"/kit", "/kit/skills/tarvo-video-template-skill"};
};

TEST_F(VideoTemplateImport, RefusedFolders) {
    const fs::path base = testing::make_temp_dir("import");
    write_text_file(base / "a-file", "x");
    fs::create_directories(base / "no-draft");
    // The name preset_draft exists here but as a file, which the directory check must tell apart.
    write_text_file(base / "draft-is-file" / "preset_draft", "x");
    // Has a real preset_draft, so it passes the folder check and is refused only when its name is
    // validated.
    fs::create_directories(base / "   " / "preset_draft");
    const struct {
        std::string path, error;
    } cases[] = {
        {"", "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "a-file").string(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "no-draft").string(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "draft-is-file").string(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        // Blanks at the end of the text are trimmed, so the blank name is reached through a slash.
        {(base / "   ").string() + "/", "视频模板名称无效。"},
    };
    for (const auto& c : cases) {
        const auto result = import_preset_as_local_video_template(kit, c.path, std::nullopt);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    // The name is settled before the template folder is locked or staged, so a refusal creates
    // nothing in the library.
    EXPECT_FALSE(fs::exists(local_video_template_dir()));
}

TEST_F(VideoTemplateImport, StandardTemplateWithItsRecordAndFiles) {
    const fs::path folder = preset_with(two_titles());
    write_text_file(folder / "pack-a.json", R"({"name": "清单名称", "width": 1920, "height": 1080, "rough_cut_duration": 9000})");
    write_text_file(folder / "pack-a.png", "png");
    // With both images present the jpg becomes the cover, because the extensions are tried in the
    // order jpeg, jpg, png.
    write_text_file(folder / "pack-a.jpg", "jpg");
    const auto record = import("  " + folder.string() + "  ");
    ASSERT_TRUE(record) << record.error();
    const fs::path dir = local_video_template_dir() / "pack-a";
    EXPECT_EQ(record->slug, "pack-a");
    EXPECT_EQ(record->name, "清单名称");
    EXPECT_EQ(record->template_dir, dir.string());
    EXPECT_EQ(record->template_config_file, (dir / "pack-a.template.json").string());
    EXPECT_EQ(record->cover_url, (folder / "pack-a.jpg").string());
    EXPECT_EQ(record->preview_url, std::nullopt);
    EXPECT_EQ(record->tags, (std::vector<std::string>{"本地视频模板", "文字2段"}));
    EXPECT_EQ(record->orientation, "landscape");
    EXPECT_EQ(record->duration_ms, 9000u);
    EXPECT_EQ(record->tool_dir, "/kit");
    // Both times come from one reading of the clock, and no earlier record exists whose creation
    // time could be kept.
    EXPECT_EQ(record->created_at, record->updated_at);

    const Value assembly = file("pack-a", ".assembly.json");
    const Value brief = file("pack-a", ".template.json");
    EXPECT_EQ(assembly.at("schema_version"), 2);
    EXPECT_EQ(assembly.at("template_kind_source"), "automatic_analysis");
    EXPECT_EQ(assembly.at("template_kind").as_string(), record->template_kind);
    EXPECT_EQ(assembly.at("source_preset_dir").as_string(), folder.string());
    // The copy is made in the staging folder, yet the path must name the place it ends up in.
    EXPECT_EQ(assembly.at("backup_preset_dir").as_string(), (dir / "pack-a").string());
    EXPECT_EQ(brief.at("template_kind").as_string(), record->template_kind);
    // The record's configuration is built again from the assembly after the kind was set, so it
    // must equal the file.
    EXPECT_EQ(brief, record->template_config);
    // Two plain titles make no replica: the generic analysis files are gone.
    EXPECT_EQ(record->template_kind, "standard");
    EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "draft_template_analysis.json"));
    EXPECT_FALSE(assembly.as_object().contains("draft_template_manifest_file"));

    const auto index = load_local_video_template_index();
    ASSERT_EQ(index.templates.size(), 1u);
    EXPECT_EQ(index.templates[0].slug, "pack-a");
}

TEST_F(VideoTemplateImport, NamesFallBackToTheManifestThenTheSlug) {
    const fs::path folder = preset_with(Value(Object{}));
    EXPECT_EQ(import(folder, "  ")->name, "pack-a");
    // An empty name is still a string, so it is taken as it stands and does not fall back to the
    // slug.
    write_text_file(folder / "pack-a.json", R"({"name": ""})");
    EXPECT_EQ(import(folder, "\t")->name, "");
    EXPECT_EQ(import(folder, " 给定 ")->name, " 给定 ");
    const auto record = import(folder);
    EXPECT_EQ(record->tags, std::vector<std::string>{"本地视频模板"});
    EXPECT_EQ(record->template_kind, "standard");
}

// The slash keeps the trailing blank from being trimmed off the path. The slug loses its blanks,
// while the preview is still found under the untrimmed folder name.
TEST_F(VideoTemplateImport, BlanksAroundTheFolderNameLeaveTheSlugOnly) {
    const fs::path folder = preset_with(Value(Object{}), " pack b ");
    write_text_file(folder / " pack b .mov", "mov");
    const auto record = import(folder.string() + "/");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->slug, "pack b");
    EXPECT_EQ(record->preview_url, (folder / " pack b .mov").string());
    EXPECT_TRUE(fs::is_regular_file(local_video_template_dir() / "pack b" / "pack b.template.json"));
}

TEST_F(VideoTemplateImport, ReimportKeepsCreationTimeAndOneRecord) {
    const fs::path folder = preset_with(two_titles());
    LocalHotTemplateIndex seeded;
    for (const char* slug : {"pack-a", "pack-a", "newer"}) {
        LocalHotTemplateRecord r;
        r.slug = slug;
        r.name = slug;
        r.created_at = 5;
        // Lies far beyond the current time in seconds, so this record stays ahead of the one just
        // imported.
        r.updated_at = std::string(slug) == "newer" ? 99999999999 : 10;
        seeded.templates.push_back(r);
    }
    ASSERT_TRUE(save_local_video_template_index(seeded));
    const auto record = import(folder);
    ASSERT_TRUE(record) << record.error();
    // The import sets the current time; storing replaces it with the creation time of the record
    // already there, and the two seeded duplicates become one.
    EXPECT_EQ(record->created_at, 5u);
    const auto index = load_local_video_template_index();
    ASSERT_EQ(index.templates.size(), 2u);
    EXPECT_EQ(index.templates[0].slug, "newer");
    EXPECT_EQ(index.templates[1].slug, "pack-a");
}

TEST_F(VideoTemplateImport, ReplicaKeepsTheDraftTemplateFiles) {
    const fs::path media = testing::make_temp_dir("media");
    const auto showcase = testing::make_showcase_template(media);
    const auto record = import(preset_with(showcase.root, "showcase"));
    ASSERT_TRUE(record) << record.error();
    const fs::path dir = local_video_template_dir() / "showcase";
    const auto manifest = parse_json(read_text_file(dir / "draft_template_manifest.json"));
    // The manifest left on disk must itself satisfy the rule, since the kind is read back from the
    // folder.
    ASSERT_TRUE(detect_replica_template(manifest));
    EXPECT_EQ(record->template_kind, "replica");
    EXPECT_TRUE(fs::exists(dir / "draft_template_analysis.json"));
    EXPECT_EQ(file("showcase", ".assembly.json").at("draft_template_manifest_file"), "draft_template_manifest.json");
    EXPECT_EQ(file("showcase", ".template.json").at("template_kind"), "replica");
    EXPECT_EQ(file("showcase", ".template.json").at("draft_template_manifest_file"), "draft_template_manifest.json");
}

// One highlight preset is enough, even an empty one; otherwise some title preset needs a count
// above zero. Counts of -1 and 1.5 add nothing, and a first preset without counts does not stop
// the search: the second one's audio_count of 2 decides.
TEST(ReplicaDetection, SemanticCatalogDecides) {
    const struct {
        const char* manifest;
        bool replica;
    } cases[] = {
        {R"({})", false},
        {R"({"semantic_catalog": {}})", false},
        {R"({"semantic_catalog": []})", false},
        {R"({"semantic_catalog": {"highlight_presets": [{}]}})", true},
        {R"({"semantic_catalog": {"highlight_presets": []}})", false},
        {R"({"semantic_catalog": {"title_presets": [{"sticker_count": 1}]}})", true},
        {R"({"semantic_catalog": {"title_presets": [{"audio_count": 0, "sticker_count": 0, "effect_count": 0}]}})",
         false},
        {R"({"semantic_catalog": {"title_presets": [{"effect_count": -1}, {"audio_count": 1.5}]}})", false},
        {R"({"semantic_catalog": {"title_presets": [{}, {"audio_count": 2}]}})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_replica_template(parse_json(c.manifest)), c.replica) << c.manifest;
    // This is what the import passes when the draft analysis failed, so such a template stays
    // standard.
    EXPECT_FALSE(detect_replica_template(std::nullopt));
}

}  // namespace
}  // namespace tarvo::templates
