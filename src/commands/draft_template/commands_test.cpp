/*
 * Runs the draft-template editor's commands against template folders in a temporary data root and
 * compares replies and files. One group starts from a small stored template whose documents are
 * written by the fixture. The other starts from real drafts, so that analysis, saving and
 * reloading follow each other as in the editor. The line they all hold is that loading and
 * validating write nothing, and that a refused save leaves the folder as it was. The last tests
 * add calls made at the same time and a template without a draft.
 */
#include "commands/draft_template/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "app/digest.h"
#include "app/fs.h"
#include "support/fake_invoke.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;
using tarvo::AtomicWriteStep;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Written to disk as the draft and hashed into the stored manifest. Both must use this same text,
// or source_sha256 would no longer belong to the draft beside it.
constexpr const char* kDraft = "{\"tracks\":[]}";

// A local video template analysed earlier: both documents, its configuration
// files and the draft they were made from.
class EditorCommands : public ::testing::Test {
protected:
    // The harness needs a registry with the commands already in it, so make_registry is static and
    // runs in the initialiser list. The files are written in the body, when dir is known.
    EditorCommands() : harness(make_registry()) {
        write_text_file(dir / "preset_draft" / "draft_content.json", kDraft);
        write_text_file(dir / "demo.template.json", R"({"ai_usage": {"instructions": "通用"}, "name": "演示"})");
        write_text_file(dir / "demo.assembly.json",
                        R"({"title_slots": [{"material_id": "t1", "sample_text": "大标题"}]})");
        write_text_file(dir / "draft_template_manifest.json", json::write_pretty(stored_manifest()) + "\n");
        write_text_file(dir / "draft_template_analysis.json", "{\"tracks\": [], \"duration_us\": 5}\n");
    }

    static std::shared_ptr<ipc::CommandRegistry> make_registry() {
        auto registry = std::make_shared<ipc::CommandRegistry>();
        register_draft_template_commands(*registry);
        return registry;
    }

    // A manifest that passes validation without a warning. Each test changes its own copy, so an
    // error in a reply comes from that test's change alone.
    static json::Value stored_manifest() {
        json::Value m = parse(R"({"schema_version": 1, "template_slug": "demo",
          "source": {"draft_content": "preset_draft/draft_content.json"},
          "resource_package": {"base_dir": "demo", "resources": []},
          "tracks": [], "events": [], "overrides": {},
          "assets": {"text_templates": [{"asset_ref": "text:t1", "material_id": "t1"}]}})");
        // The hash is computed rather than written out, so it follows the draft text if that is
        // edited.
        m.at("source").as_object()["source_sha256"] = sha256_hex(kDraft);
        return m;
    }

    // A snapshot of names and contents for comparing before and after. The map sorts by name, so
    // the order of the directory listing doesn't matter. Only files directly in the template
    // folder are read: a change below preset_draft or in the package folder goes unseen and needs
    // a check of its own.
    std::map<std::string, std::string> files_on_disk() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) files[entry.path().filename().string()] = read_text_file(entry.path());
        }
        return files;
    }

    // The manifest travels as a string with JSON inside it, not as a nested object. The slug is
    // passed on unchanged, so a test can send one with blanks around it.
    testing::InvokeOutcome call(const std::string& name, std::string_view slug, const json::Value& manifest) {
        return harness.invoke(name, json::Object{{"slug", slug}, {"manifestJson", json::write_compact(manifest)}});
    }

    // Members are built in this order: dir is made from root, and the harness comes last. They are
    // destroyed in reverse, so the data root outlives the harness.
    testing::TempDataRoot root;
    fs::path dir = root.data_root() / "video-templates-local" / "demo";
    testing::CommandHarness harness;
};

TEST_F(EditorCommands, LoadReadsTheStoredDocumentsAndWritesNothing) {
    const auto before = files_on_disk();
    // The blanks around the slug are dropped by the command, and the reply below names the plain
    // demo folder.
    const auto outcome = harness.invoke("load_draft_template_editor", json::Object{{"slug", " demo "}});
    ASSERT_TRUE(outcome.ok) << outcome.text;

    const json::Value reply = outcome.value();
    std::vector<std::string> keys;
    for (const auto& kv : reply.as_object()) keys.emplace_back(kv.key());
    // Compared as a list, so the order of the members counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "analysis", "template_dir", "manifest_path", "analysis_path",
                                              "validation", "stored"}));
    EXPECT_EQ(reply.at("stored"), true);
    EXPECT_EQ(reply.at("template_dir"), json::Value(dir.string()));
    EXPECT_EQ(reply.at("manifest_path"), json::Value((dir / "draft_template_manifest.json").string()));
    EXPECT_EQ(reply.at("analysis_path"), json::Value((dir / "draft_template_analysis.json").string()));
    EXPECT_EQ(reply.at("analysis"), parse(R"({"tracks": [], "duration_us": 5})"));
    EXPECT_EQ(reply.at("validation"), parse(R"({"valid": true, "errors": [], "warnings": []})"));
    // The reply shows the configuration's notes and the title slot; the file does not.
    EXPECT_EQ(reply.at("manifest").at("ai_usage"), parse(R"({"instructions": "通用"})"));
    // The stored asset has no display_name. The assembly file has a title slot with the same
    // material_id, t1, and its sample text is what appears as the name.
    EXPECT_EQ(reply.at("manifest").at("assets").at("text_templates").at(0).at("display_name"), "大标题");
    // Opening is a look: documents and configuration files stay byte for byte.
    EXPECT_EQ(files_on_disk(), before);
}

TEST_F(EditorCommands, ValidateReportsWithoutWriting) {
    // Without an analysis file the reply holds an empty object for it, and the comparison at the
    // end shows that validating didn't create the file.
    fs::remove(dir / "draft_template_analysis.json");
    const auto before = files_on_disk();
    json::Value other = stored_manifest();
    // One fault of each weight: a foreign template_slug is an error and makes the manifest
    // invalid, while a missing resource_package is only a warning.
    other.at("template_slug") = "other";
    other.as_object().erase("resource_package");

    const auto outcome = call("validate_draft_template_manifest", "demo", other);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value reply = outcome.value();
    // The manifest comes back just as it was sent. The notes from the configuration, which a load
    // adds, are not added here.
    EXPECT_EQ(reply.at("manifest"), other);
    EXPECT_EQ(reply.at("analysis"), json::Object{});
    EXPECT_EQ(reply.at("validation"), parse(R"({"valid": false,
        "errors": ["模板清单的 template_slug 与当前本地模板不一致。"],
        "warnings": ["manifest 没有 resource_package.resources。"]})"));

    // An array is valid JSON, so the command succeeds and reports the wrong shape among the
    // validation errors. Text that doesn't parse, as in the next call, makes the command itself
    // fail.
    const auto not_object = call("validate_draft_template_manifest", "demo", parse("[]"));
    EXPECT_EQ(not_object.value().at("validation").at("errors"),
              parse(R"(["manifest 必须是 JSON 对象。", "模板清单的 template_slug 与当前本地模板不一致。"])"));

    const auto bad_text =
        harness.invoke("validate_draft_template_manifest", json::Object{{"slug", "demo"}, {"manifestJson", "{"}});
    ASSERT_FALSE(bad_text.ok);
    EXPECT_TRUE(bad_text.text.starts_with("解析完整草稿模板清单失败：")) << bad_text.text;
    EXPECT_EQ(files_on_disk(), before);
}

TEST_F(EditorCommands, SaveWritesTheManifestAndTheNotesAndKeepsWarnings) {
    const std::string analysis_before = read_text_file(dir / "draft_template_analysis.json");
    json::Value edited = stored_manifest();
    edited.as_object()["ai_usage"] = parse(R"({"instructions": "美食探店", "priority": "user"})");
    // Taking out the resources list gives a warning and no error, and a warning doesn't hold up a
    // save.
    edited.at("resource_package").as_object().erase("resources");

    // The slug comes with a tab and a blank around it and still finds the demo folder.
    const auto outcome = call("save_draft_template_manifest", "\tdemo ", edited);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    const json::Value reply = outcome.value();
    EXPECT_EQ(reply.at("validation"),
              parse(R"({"valid": true, "errors": [], "warnings": ["manifest 没有 resource_package.resources。"]})"));
    EXPECT_EQ(reply.at("manifest"), edited);
    // The file is the indented form of exactly what was sent, with a line break at the end.
    EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), json::write_pretty(edited) + "\n");
    EXPECT_EQ(read_text_file(dir / "draft_template_analysis.json"), analysis_before);
    // The notes replace the old ai_usage as a whole and bring along the new priority key. The name
    // is kept, and three keys that tie the template to its manifest are added. The texts are
    // parsed before they are compared, so layout doesn't matter here.
    EXPECT_EQ(parse(read_text_file(dir / "demo.template.json")),
              parse(R"({"ai_usage": {"instructions": "美食探店", "priority": "user"}, "name": "演示",
                        "schema_version": 2, "template_kind": "replica",
                        "draft_template_manifest_file": "draft_template_manifest.json"})"));
    EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json.bak"));
}

TEST_F(EditorCommands, ARefusedOrFailedSaveChangesNothingOnDisk) {
    json::Value blank_slug = stored_manifest();
    // Blanks are dropped from the slug argument but not from the manifest's own template_slug, so
    // this one counts as a different template.
    blank_slug.at("template_slug") = " demo ";
    json::Value broken = stored_manifest();
    // Three faults in one manifest: a wrong version, no tracks, and an event whose asset doesn't
    // exist. The refusal must list all three, joined in that order.
    broken.at("schema_version") = 2;
    broken.as_object().erase("tracks");
    broken.at("events") = parse(R"([{"event_id": "e", "asset_ref": "ghost"}])");

    // Only the row for the failed write sets temp_blocked; the others leave it at false.
    struct Case {
        const char* name;
        std::string slug;
        json::Value manifest;
        std::string error;
        bool temp_blocked = false;
    };
    // The slug is compared before the validation runs. An array is therefore refused with the slug
    // message alone, while the validate command lists two errors for the same text.
    const std::vector<Case> cases = {
        {"unknown template", "nope", stored_manifest(), "未找到本地 AI 剪辑模板：nope"},
        {"template_slug with blanks", "demo", blank_slug, "模板清单的 template_slug 与当前本地模板不一致。"},
        {"not an object", "demo", parse("[]"), "模板清单的 template_slug 与当前本地模板不一致。"},
        {"validation errors", "demo", broken,
         "模板清单校验失败：schema_version 必须为 1。；manifest 缺少 tracks 数组。；事件引用了不存在的资产：ghost"},
        {"write fails", "demo", stored_manifest(), "写入临时文件失败：磁盘已满", true},
    };
    for (const auto& c : cases) {
        if (c.temp_blocked) {
            // Makes the write step for the manifest fail with the given text, which the reply then
            // carries behind the general message.
            tarvo::detail::set_atomic_write_fault(dir / "draft_template_manifest.json", AtomicWriteStep::write,
                                                  "磁盘已满");
        }
        // Taken anew for each row, so a file changed by one row can't hide in the comparison of
        // the next.
        const auto before = files_on_disk();
        const auto outcome = call("save_draft_template_manifest", c.slug, c.manifest);
        // Cleared before the first ASSERT, which returns from the test at once when it fails. Left
        // until after it, the fault could stay set for later tests.
        tarvo::detail::clear_atomic_write_fault();
        ASSERT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.text, c.error) << c.name;
        EXPECT_EQ(files_on_disk(), before) << c.name;
    }
}

}  // namespace
}  // namespace tarvo::draft_template

namespace tarvo::draft_template {
namespace {

fs::path real_draft(const char* name) {
    return testing::real_drafts_dir() / name / "draft_content.json";
}

// What the user changed survives a re-analysis, including the one a lost
// analysis file forces on the next load.
TEST(EditorAnalysis, ReanalysingKeepsTheUsersEditsAndOverrides) {
    testing::TempDataRoot root;
    const fs::path dir = root.data_root() / "video-templates-local" / "subs";
    // A real draft with subtitles is used because the test edits the first subtitle style, which
    // the analysis has to find.
    write_text_file(dir / "preset_draft" / "draft_content.json", read_text_file(real_draft("helloint-subtitles-v0")));
    write_text_file(dir / "subs.template.json", R"({"ai_usage": {"instructions": "访谈"}})");
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_draft_template_commands(*registry);
    testing::CommandHarness harness(registry);

    const auto analysed = harness.invoke("analyze_draft_template", json::Object{{"slug", "subs"}});
    ASSERT_TRUE(analysed.ok) << analysed.text;
    json::Value manifest = analysed.value().at("manifest");
    EXPECT_EQ(manifest.at("ai_usage"), parse(R"({"instructions": "访谈"})"));
    // The analysis stores what it answers: the file and the reply hold the same manifest, with the
    // notes from the configuration already in it.
    EXPECT_EQ(parse(read_text_file(dir / "draft_template_manifest.json")), manifest);
    EXPECT_EQ(parse(read_text_file(dir / "subs.template.json")).at("template_kind"), "replica");

    auto& style = manifest.at("assets").at("subtitle_styles").as_array().at(0).as_object();
    // Copied before the edit overwrites it. The last check uses it to tell a freshly made name
    // from the user's.
    const json::Value fresh_name = style.at("display_name");
    style["display_name"] = "我的字幕";
    // Two fields of the style and the overrides are changed, so the later checks cover both an
    // edited asset and a top-level part of the manifest.
    style["usage_note"] = "只用于正文";
    manifest.as_object()["overrides"] = parse(R"({"subtitle": "keep"})");
    const auto saved = harness.invoke("save_draft_template_manifest",
                                      json::Object{{"slug", "subs"}, {"manifestJson", json::write_compact(manifest)}});
    ASSERT_TRUE(saved.ok) << saved.text;

    // A lost analysis file: the load shows a fresh analysis with the edits
    // carried over, and leaves the folder as it found it.
    fs::remove(dir / "draft_template_analysis.json");
    // Kept as text, so the check after the load would also notice a file rewritten with the same
    // content in another layout.
    const std::string manifest_on_disk = read_text_file(dir / "draft_template_manifest.json");
    const auto loaded = harness.invoke("load_draft_template_editor", json::Object{{"slug", "subs"}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    EXPECT_FALSE(fs::exists(dir / "draft_template_analysis.json"));
    EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), manifest_on_disk);
    const json::Value reloaded = loaded.value().at("manifest");
    const auto& kept = reloaded.at("assets").at("subtitle_styles").at(0);
    EXPECT_EQ(kept.at("display_name"), "我的字幕");
    EXPECT_EQ(kept.at("usage_note"), "只用于正文");
    EXPECT_EQ(reloaded.at("overrides"), parse(R"({"subtitle": "keep"})"));
    // An empty object would mean that the load only reported the analysis as missing; it must have
    // been made again.
    EXPECT_NE(loaded.value().at("analysis"), json::Object{});

    // The next save stores the analysis beside the saved manifest.
    const auto resaved = harness.invoke("save_draft_template_manifest",
                                        json::Object{{"slug", "subs"}, {"manifestJson", json::write_compact(reloaded)}});
    ASSERT_TRUE(resaved.ok) << resaved.text;
    // What the save stores equals the analysis the load had shown, so the user saves against the
    // same state they were looking at.
    EXPECT_EQ(parse(read_text_file(dir / "draft_template_analysis.json")), loaded.value().at("analysis"));
    EXPECT_EQ(parse(read_text_file(dir / "draft_template_manifest.json")), reloaded);

    // An earlier manifest that no longer parses is simply replaced.
    write_text_file(dir / "draft_template_manifest.json", "{");
    const auto replaced = harness.invoke("analyze_draft_template", json::Object{{"slug", "subs"}});
    ASSERT_TRUE(replaced.ok) << replaced.text;
    // With no readable manifest to take edits from, the name is the one the first analysis gave,
    // and the overrides are empty.
    EXPECT_EQ(replaced.value().at("manifest").at("assets").at("subtitle_styles").at(0).at("display_name"), fresh_name);
    EXPECT_EQ(replaced.value().at("manifest").at("overrides"), json::Object{});
}

// A template freshly added from a CapCut-style draft, its photos copied into
// the draft's own folder: it opens with no error and no file written, and
// the manifest it opened with is saved at once, its package copied then.
TEST(EditorAnalysis, AFreshTemplateOpensCleanAndSavesAtOnce) {
    testing::TempDataRoot root;
    const fs::path dir = root.data_root() / "video-templates-local" / "photos";
    json::Value draft = parse(read_text_file(real_draft("jy590-photo-group-anim")));
    auto& videos = draft.at("materials").as_object()["videos"].as_array();
    for (std::size_t i = 0; i < videos.size(); ++i) {
        // Thirty-one characters and the index make a name of 32 characters before the extension,
        // as long as there are at most ten photos.
        const std::string name = "0123456789abcdef0123456789abcde" + std::to_string(i) + ".jpeg";
        // The path starts with a placeholder instead of a folder. The photo itself is written
        // below preset_draft, so it is found only if the placeholder is read as the draft's own
        // folder.
        videos[i].as_object()["path"] =
            "##_draftpath_placeholder_0E685133-18CE-45ED-8CB8-2904A212EC80_##/Resources/local/" + name;
        write_text_file(dir / "preset_draft" / "Resources" / "local" / name, "jpeg " + std::to_string(i));
    }
    // Written after the loop, so the draft on disk already has the changed paths.
    write_text_file(dir / "preset_draft" / "draft_content.json", json::write_compact(draft));
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_draft_template_commands(*registry);
    testing::CommandHarness harness(registry);

    const auto loaded = harness.invoke("load_draft_template_editor", json::Object{{"slug", "photos"}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    const json::Value reply = loaded.value();
    const json::Value& validation = reply.at("validation");
    EXPECT_EQ(validation.at("errors"), json::Array{});
    EXPECT_EQ(validation.at("valid"), true);
    // Nothing is stored yet, so the missing package folder is not counted as an error. The same
    // gap is an error after the save, as the end of this test shows.
    EXPECT_EQ(reply.at("stored"), false);
    EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "photos" / "Resources" / "_ai_package"));
    const json::Value& manifest = reply.at("manifest");
    // A reference into the reply, which stays alive to the end of the test; the loop and the
    // removal after the save still read it.
    const auto& resources = manifest.at("resource_package").at("resources").as_array();
    EXPECT_EQ(resources.size(), videos.size());
    for (const auto& d : reply.at("analysis").at("resource_diagnostics").as_array()) {
        // Each photo was written above, so a resource reported as missing would mean that its path
        // was not resolved.
        EXPECT_NE(d.at("status"), "missing") << json::write_compact(d);
    }

    // The validate command must agree with the load: the manifest has no errors although its
    // package files have not been copied yet.
    const auto checked = harness.invoke("validate_draft_template_manifest",
                                        json::Object{{"slug", "photos"}, {"manifestJson", json::write_compact(manifest)}});
    ASSERT_TRUE(checked.ok) << checked.text;
    EXPECT_EQ(checked.value().at("validation").at("errors"), json::Array{});

    const auto saved = harness.invoke("save_draft_template_manifest",
                                      json::Object{{"slug", "photos"}, {"manifestJson", json::write_compact(manifest)}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value().at("validation").at("errors"), json::Array{});
    EXPECT_EQ(saved.value().at("stored"), true);
    for (const auto& resource : resources) {
        // Each package_path is relative to the folder named after the slug inside the template
        // folder.
        EXPECT_TRUE(fs::is_regular_file(dir / "photos" / std::string(resource.at("package_path").as_string())));
    }
    // Once stored, a package file that is gone is an error again.
    fs::remove(dir / "photos" / std::string(resources.at(0).at("package_path").as_string()));
    const auto reloaded = harness.invoke("load_draft_template_editor", json::Object{{"slug", "photos"}});
    ASSERT_TRUE(reloaded.ok) << reloaded.text;
    // One file was removed and one error is expected. The load itself still succeeds and shows the
    // problem in its validation.
    EXPECT_EQ(reloaded.value().at("validation").at("errors").as_array().size(), 1u);
}

// A configuration the documents cannot be linked to: the analysis and the
// save are refused before any document or package is stored.
TEST(EditorAnalysis, AnUnlinkableConfigurationIsRefusedBeforeAnythingIsStored) {
    testing::TempDataRoot root;
    const fs::path dir = root.data_root() / "video-templates-local" / "subs";
    write_text_file(dir / "preset_draft" / "draft_content.json", read_text_file(real_draft("helloint-subtitles-v0")));
    // Valid JSON of the wrong kind: an array where the template's parameters must be an object.
    write_text_file(dir / "subs.assembly.json", "[1]");
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_draft_template_commands(*registry);
    testing::CommandHarness harness(registry);
    const std::string refusal = "模板参数不是 JSON 对象：" + (dir / "subs.assembly.json").string();

    const auto analysed = harness.invoke("analyze_draft_template", json::Object{{"slug", "subs"}});
    ASSERT_FALSE(analysed.ok);
    EXPECT_EQ(analysed.text, refusal);
    // Loading still works, since it doesn't have to write to the configuration. It also supplies a
    // complete manifest, so the refusal of the save that follows comes from the configuration file
    // and not from the manifest.
    const auto loaded = harness.invoke("load_draft_template_editor", json::Object{{"slug", "subs"}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    const auto saved = harness.invoke("save_draft_template_manifest",
                                      json::Object{{"slug", "subs"},
                                                   {"manifestJson", json::write_compact(loaded.value().at("manifest"))}});
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(saved.text, refusal);
    EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "draft_template_analysis.json"));
    // The package is checked along with the two documents: files copied before the refusal would
    // be left behind with no manifest that names them.
    EXPECT_FALSE(fs::exists(dir / "subs" / "Resources"));
    EXPECT_EQ(read_text_file(dir / "subs.assembly.json"), "[1]");
}

// The commands run on the blocking pool, several at once: saves and loads of
// one template take turns, so none sees or leaves a half-written document.
TEST_F(EditorCommands, CallsOnOneTemplateAtOnceTakeTurns) {
    std::vector<std::thread> callers;
    // Sized before the first thread starts and not resized afterwards. Each caller writes only its
    // own element, so the results need no lock.
    std::vector<testing::InvokeOutcome> outcomes(12);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // The index is captured by value, because the loop goes on changing it while the threads
        // run.
        callers.emplace_back([&, i] {
            json::Value manifest = stored_manifest();
            manifest.as_object()["overrides"] = json::Object{{"writer", static_cast<std::int64_t>(i)}};
            // Calls 2, 5, 8 and 11 load and the other eight save, so reads fall between writes.
            outcomes[i] = i % 3 == 2 ? harness.invoke("load_draft_template_editor", json::Object{{"slug", "demo"}})
                                     : call("save_draft_template_manifest", "demo", manifest);
        });
    }
    // The outcomes and the files are read only after every caller has finished.
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_TRUE(outcomes[i].ok) << i << ": " << outcomes[i].text;
    const json::Value stored = parse(read_text_file(dir / "draft_template_manifest.json"));
    // Any of the eight saves may be the last, so the test asks only for a whole manifest with some
    // writer's number in it.
    EXPECT_TRUE(stored.at("overrides").at("writer").is_int64());
    for (const auto& [name, text] : files_on_disk()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(EditorAnalysis, AFailedAnalysisWritesNoDocument) {
    testing::TempDataRoot root;
    const fs::path dir = root.data_root() / "video-templates-local" / "empty";
    // The folder exists but has no draft, so the template is found and the analysis has nothing to
    // read.
    fs::create_directories(dir);
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_draft_template_commands(*registry);
    testing::CommandHarness harness(registry);
    const auto outcome = harness.invoke("load_draft_template_editor", json::Object{{"slug", "empty"}});
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "本地 AI 剪辑模板缺少 preset_draft/draft_content.json：" + dir.string());
    // Nothing at all may appear in the folder, and that includes any file from the lock the
    // command takes on the template.
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace tarvo::draft_template
