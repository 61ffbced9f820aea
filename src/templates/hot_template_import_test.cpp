/*
 * Runs preset imports into the hot library under a temporary data root and checks the files on
 * disk, the returned record and the index as loaded again. The preset helper builds a small source
 * folder and import hands it over with fixed kit folders, so a test differs only in the draft,
 * manifest or name it passes. The tests go from a plain success through refused input and the
 * choice of name to repeated imports and failures part way. A fault or hook set by a test is
 * cleared again right after the imports it is meant for.
 */
#include "templates/hot_template_import.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "app/fs.h"
#include "app/paths.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/tree_snapshot.h"
#include "templates/index_store.h"
#include "templates/template_copy.h"
#include "templates/template_folders.h"
#include "templates/template_test_support.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::parse_json;
using testing::read_text_file;
using testing::snapshot_tree;
using testing::TempDataRoot;
using testing::write_text_file;

// The record is expected to carry both strings through unchanged, so the tests need no kit on
// disk.
const KitFolders kKit{"/kit", "/kit/skills/tarvo-hot-template-skill"};

// Three text materials, each used by one segment of the text track, must come out as three text
// slots and the tag 文字3段. The sticker path names the picture that preset() writes, which brings
// the resource copy into play.
constexpr const char* kDraft = R"({"materials":{"texts":[{"id":"a","content":"标题"},{"id":"b","content":"内容"},
  {"id":"c","content":"结尾"}],"stickers":[{"path":"Resources/pic.png"}]},
  "tracks":[{"type":"text","segments":[{"material_id":"a"},{"material_id":"b"},{"material_id":"c"}]}]})";

// A prepared preset folder as the import of packed templates hands it over.
fs::path preset(const std::string& name, const std::string& draft = kDraft, const std::string& manifest = {}) {
    // The folder's own name becomes the slug, so two presets of the same name compete for one
    // place in the library.
    const fs::path folder = make_temp_dir("work") / name;
    write_text_file(folder / "preset_draft" / "draft_content.json", draft);
    write_text_file(folder / "Resources" / "pic.png", "png bytes");
    // The manifest is named after the folder, as demo/demo.json. An empty argument writes no file
    // at all, which is another case than a manifest with an empty name.
    if (!manifest.empty()) write_text_file(folder / (name + ".json"), manifest);
    return folder;
}

// Leaves `files` and `finish` at their defaults, so the preset is copied rather than linked and no
// extra step runs in staging.
Result<LocalHotTemplateRecord> import(const fs::path& folder, std::optional<std::string> name = std::nullopt) {
    return import_preset_as_local_hot_template(kKit, folder.string(), name);
}

TEST(HotTemplateImport, WritesTheTemplateFolderFilesAndRecord) {
    TempDataRoot root;
    const fs::path folder = preset("demo");
    // Both pictures could serve as the cover, and the jpg is expected to win. The jpeg lies one
    // level down, so a search that entered subfolders would show up as a wrong cover_url.
    write_text_file(folder / "demo.png", "png");
    write_text_file(folder / "demo.jpg", "jpg");
    write_text_file(folder / "demo.mov", "mov");
    write_text_file(folder / "preset_draft" / "demo.jpeg", "not beside the preset");

    // The blanks and the tab around the path must be trimmed off, since the checks below compare
    // with the bare folder path.
    const auto record = import_preset_as_local_hot_template(kKit, "  " + folder.string() + "\t", std::nullopt);
    ASSERT_TRUE(record) << record.error();
    const fs::path template_dir = local_hot_template_dir() / "demo";
    EXPECT_EQ(record->slug, "demo");
    EXPECT_EQ(record->name, "demo");
    EXPECT_EQ(record->template_dir, display_path(template_dir));
    EXPECT_EQ(record->template_config_file, display_path(template_dir / "demo.template.json"));
    EXPECT_EQ(record->tool_dir, "/kit");
    EXPECT_EQ(record->skill_dir, kKit.skill_dir);
    // Cover and preview point into the source preset here, while a record rebuilt from the folders
    // points into the template's own copy.
    EXPECT_EQ(record->cover_url, display_path(folder / "demo.jpg"));
    EXPECT_EQ(record->preview_url, display_path(folder / "demo.mov"));
    EXPECT_EQ(record->tags, (std::vector<std::string>{"本地模板", "文字3段"}));
    EXPECT_EQ(record->orientation, "portrait");
    EXPECT_EQ(record->template_kind, "standard");
    // No earlier record exists whose creation time could be kept, so both times are the same.
    EXPECT_EQ(record->created_at, record->updated_at);
    EXPECT_EQ(record->template_config.at("assembly_config_file"), "demo.assembly.json");

    // The copy with its resource, and the two files.
    EXPECT_EQ(read_text_file(template_dir / "demo" / "Resources" / "pic.png"), "png bytes");
    const json::Value assembly = parse_json(read_text_file(template_dir / "demo.assembly.json"));
    EXPECT_EQ(assembly.at("template_type"), "hot_template");
    EXPECT_EQ(assembly.at("source_preset_dir").as_string(), display_path(folder));
    EXPECT_EQ(assembly.at("backup_preset_dir").as_string(), display_path(template_dir / "demo"));
    // The assembly's file name belongs in the brief, checked above through template_config, and
    // not in the assembly itself.
    for (const char* gone : {"local_template_path", "tool_dir", "skill_dir", "assembly_config_file"}) {
        EXPECT_FALSE(assembly.as_object().contains(gone)) << gone;
    }
    EXPECT_EQ(assembly.at("text_slots").as_array().size(), 3u);
    const std::string brief = read_text_file(template_dir / "demo.template.json");
    EXPECT_TRUE(brief.ends_with("}\n"));
    // Both sides are written compactly before they are compared, so the file's indentation does
    // not matter; only its final newline is checked as text.
    EXPECT_EQ(json::write_compact(parse_json(brief)), json::write_compact(record->template_config));

    const auto index = load_local_hot_template_index();
    ASSERT_EQ(index.templates.size(), 1u);
    EXPECT_EQ(index.templates[0].slug, "demo");
    // The returned record carries the configuration, but the stored one does not, because saving
    // the index sets template_config to null.
    EXPECT_TRUE(index.templates[0].template_config.is_null());
    // Nothing is left beside the template folder.
    EXPECT_EQ(snapshot_tree(local_hot_template_dir()).count("demo"), 1u);
    // Staging folders start with a dot, so a dotted path that is no store lock would be a leftover
    // of the build.
    for (const auto& [path, what] : snapshot_tree(local_hot_template_dir())) {
        EXPECT_TRUE(!path.starts_with(".") || testing_support::is_store_lock_name(path)) << path;
    }
}

TEST(HotTemplateImport, RefusesWhatIsNoPresetFolderAndLeavesNoTrace) {
    TempDataRoot root;
    const fs::path base = make_temp_dir("bad");
    write_text_file(base / "file", "x");
    write_text_file(base / "draft-file" / "preset_draft", "a file");
    fs::create_directories(base / "no-draft");
    fs::create_directories(base / "no-content" / "preset_draft");
    struct Case {
        std::string path;
        std::string error;
    };
    // The last path ends in "..", which resolves to a folder that has a preset_draft but no
    // draft_content.json. The expected error is the one about the name, so the name has to be
    // checked before the draft content.
    const Case cases[] = {
        {"", "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {"   ", "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "file").string(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "no-draft").string(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "draft-file").string(), "请选择有效的剪映预设目录，目录下需要包含 preset_draft。"},
        {(base / "no-content").string(), "预设缺少 preset_draft/draft_content.json，无法分析为爆款模板。"},
        {(base / "no-content" / "preset_draft" / "..").string(), "无法识别预设目录名称。"},
    };
    for (const Case& c : cases) {
        const auto result = import_preset_as_local_hot_template(kKit, c.path, std::nullopt);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    // Lock files are not filtered out of this snapshot, so a refusal has to come before anything
    // is created in the library, a lock included.
    EXPECT_TRUE(snapshot_tree(local_hot_template_dir()).empty());
}

TEST(HotTemplateImport, DisplayNameGivenThenManifestThenSlug) {
    TempDataRoot root;
    struct Case {
        std::optional<std::string> given;
        std::string manifest;
        std::string name;
    };
    // A given name that is not blank wins and keeps its spaces; a blank one counts as not given. A
    // string in the manifest is then taken as it is, even when empty, while a number or a missing
    // manifest falls back to the slug.
    const Case cases[] = {
        {" 我的模板 ", R"({"name":"清单名"})", " 我的模板 "},
        {"  ", R"({"name":"清单名"})", "清单名"},
        {std::nullopt, R"({"name":""})", ""},
        {std::nullopt, R"({"name":5})", "demo"},
        {std::nullopt, "", "demo"},
    };
    // Each case imports the slug demo again, so from the second one on the import also replaces
    // the template of the case before.
    for (const Case& c : cases) {
        const auto record = import(preset("demo", kDraft, c.manifest), c.given);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->name, c.name) << c.manifest;
        EXPECT_EQ(record->template_config.at("template_name").as_string(), c.name);
    }
}

TEST(HotTemplateImport, ASecondImportReplacesTheRecordAndKeepsItsCreationTime) {
    TempDataRoot root;
    ASSERT_TRUE(import(preset("other")));
    ASSERT_TRUE(import(preset("demo")));
    // An older creation time in the index, as an import long ago left it.
    ASSERT_TRUE(update_local_template_index(LocalLibrary::hot, [](LocalHotTemplateIndex& index) -> Result<bool> {
        // With 200 against 150, other sorts before demo here, so the order checked at the end can
        // only come from the new import's time.
        for (auto& r : index.templates) {
            r.created_at = 100;
            r.updated_at = r.slug == "other" ? 200 : 150;
        }
        // Answering true is what gets the edited times saved.
        return true;
    }));
    // This draft has one video segment and no text, so stale tags or a stale copy of the first
    // preset would be noticed: 文字3段 has to give way to 素材1段.
    const auto again = import(preset("demo", R"({"materials":{"videos":[{"id":"v"}]},
        "tracks":[{"type":"video","segments":[{"material_id":"v"}]}]})"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->created_at, 100u);
    EXPECT_GT(again->updated_at, 200u);
    EXPECT_EQ(again->tags, (std::vector<std::string>{"本地模板", "素材1段"}));
    const auto index = load_local_hot_template_index();
    // Two records and not three: the earlier one of the same slug is erased before the new one is
    // added.
    ASSERT_EQ(index.templates.size(), 2u);
    EXPECT_EQ(index.templates[0].slug, "demo");
    EXPECT_EQ(index.templates[1].slug, "other");
    // The copy is the new preset's.
    const json::Value assembly = parse_json(read_text_file(local_hot_template_dir() / "demo" / "demo.assembly.json"));
    EXPECT_TRUE(assembly.at("text_slots").as_array().empty());
}

TEST(HotTemplateImport, AFailurePartWayLeavesTheLibraryAsItWas) {
    TempDataRoot root;
    ASSERT_TRUE(import(preset("demo")));
    // Lock files are left out because an import may leave them behind even when it fails.
    const auto library_before = testing_support::snapshot_without_locks(local_hot_template_dir());
    const fs::path index_path = local_hot_template_index_path();

    // The copy of one file fails: nothing of the new template is kept.
    const fs::path broken = preset("demo", R"({"materials":{"videos":[{"id":"v"}]},
        "tracks":[{"type":"video","segments":[{"material_id":"v"}]}]})");
    // The fault is tied to the source path inside this one preset. Its draft differs from the
    // installed one, so a single file of it reaching the library would change the snapshot.
    detail::set_template_file_copy_fault(broken / "preset_draft" / "draft_content.json", "磁盘已满");
    const auto copy_failed = import(broken);
    detail::clear_template_file_copy_fault();
    ASSERT_FALSE(copy_failed);
    EXPECT_NE(copy_failed.error().find("磁盘已满"), std::string::npos) << copy_failed.error();
    EXPECT_EQ(testing_support::snapshot_without_locks(local_hot_template_dir()), library_before);

    // The index cannot be written: the new folder goes, the old one comes back.
    tarvo::detail::set_atomic_write_fault(index_path, AtomicWriteStep::commit, "索引写入失败");
    // The folder is placed inside the index change and the index is written after that, so a
    // failing commit step hits an import whose folder is already in place and has to be taken
    // back.
    const auto index_failed = import(broken);
    // No template called fresh exists yet, so undoing this import must leave no folder, where the
    // one above must bring the old folder back.
    const auto fresh_failed = import(preset("fresh"));
    tarvo::detail::clear_atomic_write_fault();
    ASSERT_FALSE(index_failed);
    ASSERT_FALSE(fresh_failed);
    EXPECT_NE(index_failed.error().find("索引写入失败"), std::string::npos) << index_failed.error();
    EXPECT_EQ(testing_support::snapshot_without_locks(local_hot_template_dir()), library_before);
}

// The first import into a library without an index: the index is made again
// from the folders, and the import's own folder must not be taken for an
// earlier template whose creation time the record would keep (its files'
// time, a second or years off).
TEST(HotTemplateImport, AFirstImportIsNotItsOwnEarlierTemplate) {
    TempDataRoot root;
    detail::set_template_write_hook([](std::string_view at, const fs::path&, const fs::path& staging) {
        // Only the staged step matters: the file's time has to be old before the folder is placed.
        if (at != "staged") return;
        // The value is in seconds and lies in 2001. An index rebuilt after the placing would take
        // it from the file as created_at, far from the record's updated_at, and the equality below
        // would fail.
        const utimbuf long_ago{1'000'000'000, 1'000'000'000};
        ::utime((staging / "demo.template.json").c_str(), &long_ago);
    });
    const auto record = import(preset("demo"));
    detail::clear_template_write_hook();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->created_at, record->updated_at);
    const auto index = load_local_hot_template_index();
    ASSERT_EQ(index.templates.size(), 1u);
    EXPECT_EQ(index.templates[0].created_at, record->updated_at);
}

}  // namespace
}  // namespace tarvo::templates
