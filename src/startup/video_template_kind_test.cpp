// A local video template keeps the kind its import gave it: the listing reads
// the same rule the import recorded, opening its structure view writes
// nothing, saving an edit keeps the kind; only an analysis of its structure
// makes a standard template a replica.
// Everything goes through the client's own commands.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/fs.h"
#include "startup/commands.h"
#include "startup/generation_test_support.h"
#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/template_draft_fixtures.h"
#include "support/tree_snapshot.h"
#include "templates/library_paths.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::real_draft;
using testing::write_text_file;

class VideoTemplateKind : public ::testing::Test {
protected:
    // JianyingPro's layout: the preset in Combination, its resources beside it.
    fs::path make_preset(const std::string& name, const std::string& draft_text) {
        const fs::path preset = store_ / name;
        write_text_file(preset / "preset_draft" / "draft_content.json", draft_text);
        return preset;
    }

    json::Object import_video_template(const fs::path& preset) {
        const auto outcome = harness_.invoke(
            "import_local_templates", json::Object{{"paths", json::Array{preset.string()}}, {"templateKind", "video"}});
        EXPECT_TRUE(outcome.ok) << outcome.text;
        if (!outcome.ok) return {};
        const json::Value reply = outcome.value();
        const auto& entry = reply.as_array().at(0).as_object();
        EXPECT_TRUE(entry.at("ok").as_bool()) << json::write_compact(entry);
        return entry.contains("template") ? entry.at("template").as_object() : json::Object{};
    }

    // The kind the library lists for the slug.
    std::string listed_kind(const std::string& slug) {
        const auto outcome = harness_.invoke("list_local_video_templates");
        EXPECT_TRUE(outcome.ok) << outcome.text;
        const json::Value reply = outcome.value();
        for (const auto& record : reply.at("templates").as_array()) {
            if (record.at("slug") == json::Value(slug)) return std::string(record.at("template_kind").as_string());
        }
        ADD_FAILURE() << "no listed template " << slug;
        return {};
    }

    static std::string config_kind(const fs::path& dir, const std::string& slug, const char* suffix) {
        return std::string(parse_json(read_text_file(dir / (slug + suffix))).at("template_kind").as_string());
    }

    testing::TempDataRoot root_;
    fs::path store_ = testing::make_temp_dir("store") / "Combination";
    fs::path media_ = testing::make_temp_dir("media");
    testing::CommandHarness harness_{build_command_registry(std::make_shared<agent_context::SharedRuntimeContext>())};
};

// The preset brings a draft-template manifest of its own, with an empty
// catalogue: its copy keeps it, yet the template is standard, and stays so
// when it is listed, when its structure is opened and left and when an edit is saved.
TEST_F(VideoTemplateKind, AStandardTemplateStaysStandardUntilItsStructureIsAnalysed) {
    const fs::path preset = make_preset("访谈", read_text_file(real_draft("helloint-subtitles-v0")));
    write_text_file(preset / "draft_template_manifest.json",
                    R"({"schema_version": 1, "template_slug": "访谈", "semantic_catalog": {}})");
    const json::Object record = import_video_template(preset);
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(record.at("template_kind"), json::Value("standard"));
    const std::string slug(record.at("slug").as_string());
    const fs::path dir(std::string(record.at("template_dir").as_string()));
    ASSERT_TRUE(fs::is_regular_file(dir / slug / "draft_template_manifest.json")) << "the copy keeps the preset's file";
    EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json"));

    const fs::path index = root_.data_root() / "video-templates-local" / "index.json";
    const std::string index_after_import = read_text_file(index);
    EXPECT_EQ(listed_kind(slug), "standard");
    EXPECT_EQ(read_text_file(index), index_after_import) << "a listing that agrees with the import rewrites nothing";

    // Opening the structure view shows the draft's structure and writes nothing.
    const auto library_before = testing::snapshot_tree(root_.data_root());
    const auto opened = harness_.invoke("load_draft_template_editor", json::Object{{"slug", slug}});
    ASSERT_TRUE(opened.ok) << opened.text;
    json::Value manifest = opened.value().at("manifest");
    EXPECT_EQ(manifest.at("template_slug"), json::Value(slug));
    EXPECT_TRUE(manifest.at("tracks").is_array());
    // What it names is the package the import left, so the structure checks clean.
    EXPECT_EQ(opened.value().at("validation").at("errors"), json::Array{}) << json::write_compact(opened.value().at("validation"));
    EXPECT_EQ(testing::snapshot_tree(root_.data_root()), library_before);
    EXPECT_EQ(listed_kind(slug), "standard");
    EXPECT_EQ(config_kind(dir, slug, ".template.json"), "standard");

    // Saving an edit of the structure stores both documents, and the template
    // keeps the kind its analysis gave: both configuration files and the
    // listing still say standard.
    manifest.as_object()["overrides"] = json::Object{{"note", "保存"}};
    const auto saved = harness_.invoke("save_draft_template_manifest",
                                       json::Object{{"slug", slug}, {"manifestJson", json::write_compact(manifest)}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(parse_json(read_text_file(dir / "draft_template_manifest.json")).at("overrides").at("note"), "保存");
    EXPECT_TRUE(fs::is_regular_file(dir / "draft_template_analysis.json"));
    EXPECT_EQ(config_kind(dir, slug, ".template.json"), "standard");
    EXPECT_EQ(config_kind(dir, slug, ".assembly.json"), "standard");
    EXPECT_EQ(listed_kind(slug), "standard");
    EXPECT_FALSE(templates::replica_manifest(dir, dir / (slug + ".template.json"))) << "generated as a standard one";

    // An analysis the user asks for is what makes it a replica.
    const auto analysed = harness_.invoke("analyze_draft_template", json::Object{{"slug", slug}});
    ASSERT_TRUE(analysed.ok) << analysed.text;
    EXPECT_EQ(config_kind(dir, slug, ".template.json"), "replica");
    EXPECT_EQ(listed_kind(slug), "replica");

    // Reopened, the saved structure comes back as it was saved.
    const auto reopened = harness_.invoke("load_draft_template_editor", json::Object{{"slug", slug}});
    ASSERT_TRUE(reopened.ok) << reopened.text;
    EXPECT_EQ(reopened.value().at("manifest").at("overrides").at("note"), "保存");
}

// A template the import's analysis finds to be a replica lists as one, and
// opening it rewrites neither its documents nor its configuration.
TEST_F(VideoTemplateKind, AReplicaListsAsOneAndOpeningItWritesNothing) {
    const testing::ShowcaseTemplate showcase = testing::make_showcase_template(media_ / "showcase");
    const fs::path preset = make_preset("复刻", json::write_compact(showcase.root));
    const json::Object record = import_video_template(preset);
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(record.at("template_kind"), json::Value("replica"));
    const std::string slug(record.at("slug").as_string());
    EXPECT_EQ(listed_kind(slug), "replica");

    const auto library_before = testing::snapshot_tree(root_.data_root());
    const auto opened = harness_.invoke("load_draft_template_editor", json::Object{{"slug", slug}});
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(testing::snapshot_tree(root_.data_root()), library_before);
    EXPECT_EQ(listed_kind(slug), "replica");
}

}  // namespace
}  // namespace tarvo
