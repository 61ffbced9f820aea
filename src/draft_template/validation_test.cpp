/*
 * Tests the manifest check and the path rule against real files in a temporary folder. A fixture
 * writes a sound template and builds a matching manifest; the table test then breaks one thing at
 * a time and compares the complete lists of errors and warnings. No test here calls
 * read_source_draft, so each source digest that is checked is hashed from disk.
 */
#include "draft_template/validation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/digest.h"
#include "draft/resources_package.h"
#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using testing::write_text_file;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A template folder whose manifest is sound: the analysed draft, one packaged
// file and one packaged folder, assets and events that refer to each other.
struct TemplateFolder {
    // Initialised before the constructor body runs, which writes its files below it. Each fixture
    // object makes its own folder, so a case that deletes or edits files does not disturb the
    // next.
    fs::path dir = testing::make_temp_dir();
    TemplateFolder() {
        write_text_file(dir / "preset_draft" / "draft_content.json", "{\"draft\":1}");
        write_text_file(dir / "demo" / "Resources" / "_ai_package" / "audio" / "a.mp3", "aaa");
        write_text_file(dir / "demo" / "Resources" / "_ai_package" / "fonts" / "f" / "x.ttf", "font");
    }
    // Gives a new document on each call, with the hashes filled in after parsing. A file changed
    // after this call no longer agrees with the manifest, which the cases about edited files rely
    // on.
    json::Value manifest() const {
        json::Value m = parse(R"({
          "schema_version": 1, "template_slug": "demo",
          "source": {"draft_content": "preset_draft/draft_content.json", "source_sha256": ""},
          "resource_package": {"base_dir": "demo", "resources": [
            {"id": "r1", "package_path": "Resources/_ai_package/audio/a.mp3", "sha256": ""},
            {"id": "r2", "package_path": "Resources/_ai_package/fonts/f", "sha256": ""}]},
          "tracks": [],
          "assets": {"audio": [{"asset_ref": "audio:1"}], "music": [{"asset_ref": "music:1"}]},
          "events": [{"event_ref": "e1", "asset_ref": "audio:1"}, {"event_id": "e2", "asset_ref": "music:1"}]
        })");
        // Hashed from the literal, not from the file, so this text must stay byte for byte what
        // the constructor writes.
        m.at("source").at("source_sha256") = sha256_hex("{\"draft\":1}");
        auto& resources = m.at("resource_package").at("resources").as_array();
        resources[0].at("sha256") = sha256_hex("aaa");
        // The folder's hash is taken from disk by the same function the check uses, so it cannot
        // show a mistake in that function; the tests see whether a change to the folder is
        // noticed.
        resources[1].at("sha256") = draft::hash_resource_path(dir / "demo/Resources/_ai_package/fonts/f").value();
        return m;
    }
};

// These helpers return references into the document, so assigning through them edits the manifest
// under test.
json::Object& obj(json::Value& v, std::string_view key) { return v.at(key).as_object(); }
json::Array& arr(json::Value& v, std::string_view key) { return v.at(key).as_array(); }
json::Object& resource(json::Value& m, std::size_t n) {
    return m.at("resource_package").at("resources").as_array()[n].as_object();
}

// The baseline for the table below: if the fixture itself had findings, they would turn up in the
// cases too. It covers a packaged file and a packaged folder, and events named by event_ref and by
// event_id.
TEST(ValidateTemplateManifest, ASoundManifestHasNoFindings) {
    TemplateFolder folder;
    const auto result = validate_template_manifest(folder.dir, folder.manifest());
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.errors, std::vector<std::string>{});
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
}

// An array ends the check at once, so the missing schema version, slug, tracks and events are not
// reported as well.
TEST(ValidateTemplateManifest, AValueThatIsNoObjectIsOneErrorAndNothingElse) {
    TemplateFolder folder;
    const auto result = validate_template_manifest(folder.dir, parse("[1]"));
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.errors, std::vector<std::string>{"manifest 必须是 JSON 对象。"});
    EXPECT_TRUE(result.warnings.empty());
}

// breaks may change the manifest, the files or both. The expected lists are complete, so a
// knock-on finding must be listed with the main one; warnings default to none because few cases
// expect any.
struct BrokenManifest {
    const char* name;
    std::function<void(json::Value& manifest, const fs::path& dir)> breaks;
    std::vector<std::string> errors;
    std::vector<std::string> warnings = {};
};

// The first case assigns a double, which the version test refuses although its value equals 1. The
// case of the repeated asset ref has two errors: renaming music:1 to audio:1 makes a duplicate and
// also leaves the second event pointing at nothing.
TEST(ValidateTemplateManifest, EveryBrokenRuleIsReported) {
    const std::vector<BrokenManifest> cases = {
        {"schema version written as 1.0",
         [](auto& m, auto&) { m.at("schema_version") = 1.0; },
         {"schema_version 必须为 1。"}},
        {"empty template slug", [](auto& m, auto&) { m.at("template_slug") = ""; }, {"template_slug 不能为空。"}},
        {"source draft deleted",
         [](auto&, auto& dir) { fs::remove(dir / "preset_draft" / "draft_content.json"); },
         {"读取源草稿失败：文件或文件夹不存在（No such file or directory (os error 2)）"}},
        {"source draft edited after the analysis",
         [](auto&, auto& dir) { write_text_file(dir / "preset_draft" / "draft_content.json", "{\"draft\":2}"); },
         {"源草稿已变化，请重新分析后再保存。"}},
        {"source draft outside the template",
         [](auto& m, auto&) { obj(m, "source")["draft_content"] = "preset_draft/../../other/draft_content.json"; },
         {"源草稿路径必须位于模板内：preset_draft/../../other/draft_content.json"}},
        // The root falls back to the template folder, where the packaged paths are not.
        {"resource root outside the template",
         [](auto& m, auto&) { obj(m, "resource_package")["base_dir"] = "/tmp"; },
         {"资源根目录必须位于模板内：/tmp", "模板资源文件不存在：Resources/_ai_package/audio/a.mp3",
          "模板资源文件不存在：Resources/_ai_package/fonts/f"}},
        {"no resources list",
         [](auto& m, auto&) { obj(m, "resource_package").erase("resources"); },
         {},
         {"manifest 没有 resource_package.resources。"}},
        {"resource id listed twice", [](auto& m, auto&) { resource(m, 1)["id"] = "r1"; }, {"资源 id 重复：r1"}},
        {"resource without id", [](auto& m, auto&) { resource(m, 1).erase("id"); }, {"resources[1] 缺少 id。"}},
        {"resource without package path",
         [](auto& m, auto&) { resource(m, 0)["package_path"] = 5; },
         {"resources[0] 缺少 package_path。"}},
        {"package path outside Resources",
         [](auto& m, auto&) { resource(m, 0)["package_path"] = "resources/_ai_package/audio/a.mp3"; },
         {"资源路径必须位于 Resources 内：resources/_ai_package/audio/a.mp3"}},
        {"package path missing on disk",
         [](auto& m, auto&) { resource(m, 0)["package_path"] = "Resources/_ai_package/audio/gone.mp3"; },
         {"模板资源文件不存在：Resources/_ai_package/audio/gone.mp3"}},
        {"packaged folder changed",
         [](auto&, auto& dir) { write_text_file(dir / "demo/Resources/_ai_package/fonts/f/y.ttf", "new"); },
         {"模板资源哈希不一致：Resources/_ai_package/fonts/f"}},
        {"tracks not a list", [](auto& m, auto&) { m.at("tracks") = json::Object{}; }, {"manifest 缺少 tracks 数组。"}},
        {"events missing", [](auto& m, auto&) { m.as_object().erase("events"); }, {"manifest 缺少 events 数组。"}},
        // Keys are visited in byte order: the music asset comes second.
        {"asset ref used twice",
         [](auto& m, auto&) { arr(m.at("assets"), "music")[0].at("asset_ref") = "audio:1"; },
         {"asset_ref 重复：audio:1", "事件引用了不存在的资产：music:1"}},
        {"older asset without a ref",
         [](auto& m, auto&) {
             // Appended beside the sound asset, so audio:1 still exists for the first event. The
             // result is one warning and no error, and the manifest stays valid.
             arr(m.at("assets"), "audio").push_back(json::Object{{"name", "old"}});
         },
         {},
         {"存在缺少 asset_ref 的旧版资产，建议重新分析。"}},
        // An empty event_ref counts even when the event has an event_id.
        {"empty event ref",
         [](auto& m, auto&) {
             // Both keys are set: if the check fell back to event_id on an empty event_ref, "e9"
             // would be accepted and no error would appear.
             arr(m, "events")[0].as_object()["event_ref"] = "";
             arr(m, "events")[0].as_object()["event_id"] = "e9";
         },
         {"事件引用为空或重复："}},
        {"event ref repeated",
         [](auto& m, auto&) { arr(m, "events")[1].as_object()["event_id"] = "e1"; },
         {"事件引用为空或重复：e1"}},
        {"event naming an unknown asset",
         [](auto& m, auto&) { arr(m, "events")[0].at("asset_ref") = "ghost"; },
         {"事件引用了不存在的资产：ghost"}},
    };
    for (const auto& c : cases) {
        TemplateFolder folder;
        // Built before the breakage, so the recorded hashes describe the untouched files. The
        // other way round, an edited packaged folder would be hashed in its new state and match.
        json::Value manifest = folder.manifest();
        c.breaks(manifest, folder.dir);
        const auto result = validate_template_manifest(folder.dir, manifest);
        EXPECT_EQ(result.errors, c.errors) << c.name;
        EXPECT_EQ(result.warnings, c.warnings) << c.name;
        // Validity follows from the errors alone, so the cases that expect just a warning must
        // come out valid.
        EXPECT_EQ(result.valid, c.errors.empty()) << c.name;
    }
}

// Pins down what is left unsaid as well as the order. The slug " " is not empty and passes, a
// manifest without a source gets no finding, and the assets entry "a" is skipped for not being a
// list. The empty resource yields two errors, for its id and its path, and the one event yields
// two more, for its missing reference and its unknown asset.
TEST(ValidateTemplateManifest, FindingsOfSeveralRulesComeInRuleOrder) {
    TemplateFolder folder;
    json::Value manifest = parse(R"({"schema_version": "1", "template_slug": " ",
      "resource_package": {"resources": [{}, {"id": "x", "package_path": "Resources/../a"}]},
      "assets": {"b": [{}], "a": "skipped"}, "events": [{"asset_ref": "nowhere"}]})");
    const auto result = validate_template_manifest(folder.dir, manifest);
    EXPECT_EQ(result.errors,
              (std::vector<std::string>{"schema_version 必须为 1。", "resources[0] 缺少 id。",
                                        "resources[0] 缺少 package_path。",
                                        "资源路径必须位于 Resources 内：Resources/../a", "manifest 缺少 tracks 数组。",
                                        "事件引用为空或重复：", "事件引用了不存在的资产：nowhere"}));
    EXPECT_EQ(result.warnings, std::vector<std::string>{"存在缺少 asset_ref 的旧版资产，建议重新分析。"});
}

TEST(ValidateTemplateManifest, BackslashPackagePathsAreAcceptedAndLookedUpAsWritten) {
    TemplateFolder folder;
    // On a POSIX system the backslash is an ordinary character, so this makes one file directly in
    // demo whose name contains backslashes, not a file inside Resources.
    write_text_file(folder.dir / "demo" / "Resources\\a\\b.mp3", "b");
    json::Value manifest = folder.manifest();
    resource(manifest, 0)["package_path"] = "Resources\\a\\b.mp3";
    // With the hash gone, existence is what decides. A lookup with the backslashes turned into
    // slashes would find no file and report it missing, so an empty error list shows the path was
    // used as written.
    resource(manifest, 0).erase("sha256");
    const auto result = validate_template_manifest(folder.dir, manifest);
    EXPECT_EQ(result.errors, std::vector<std::string>{});
}

// "a..b/c" has two dots within a name and is no parent step. "c:rel" is refused though it has no
// separator, and "a/.." though the parent step comes last, where no separator follows it.
TEST(StaysInsideFolder, RefusesRootsDrivesAndParentSteps) {
    for (const char* inside : {"demo", "a/b", "a\\b", "a..b/c", ""}) EXPECT_TRUE(stays_inside_folder(inside)) << inside;
    for (const char* outside : {"/abs", "\\\\server\\share", "C:\\x", "c:rel", "..", "a/../b", "a\\..\\b", "a/.."}) {
        EXPECT_FALSE(stays_inside_folder(outside)) << outside;
    }
}

}  // namespace
}  // namespace tarvo::draft_template
