/*
 * These tests drive the analysis of a template and the helpers that carry a person's edits from an
 * earlier manifest into a fresh one. The package tests share a fixture with a temporary template;
 * they make a chosen write fail and then compare the folder and both documents with their state
 * before the call. The carry-over tests work on small JSON texts and hold three routes to the same
 * result: the whole earlier manifest, the edits copied out of it, and the edits read from its
 * file. The last test follows the storage of the documents through the editor's record into the
 * reply.
 */
#include "draft_template/editor_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/fs.h"
#include "app/paths.h"
#include "support/media_samples.h"
#include "support/temp_data_root.h"
#include "support/template_draft_fixtures.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;

// The result is unwrapped without a check, so this is only for texts that a test expects to be
// valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Every entry below the folder, hidden ones too: files with their bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
    // The map is ordered by name, so two trees compare equal whatever order the file system lists
    // them in. Folders are entered with a marker in place of bytes, which makes an empty folder
    // left behind count as a difference.
    std::map<std::string, std::string> out;
    // A missing folder gives the same empty map as an empty one; the recursive iterator would
    // throw on a path that does not exist.
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        out[name] = entry.is_regular_file() ? read_text_file(entry.path()) : "<folder>";
    }
    return out;
}

// The path is relative to the draft folder inside the template folder and starts with "Resources",
// which is why the tests join it to dir / "tpl". Each at() needs its member, so a manifest without
// a packaged resource fails here rather than giving an empty path.
std::string first_package_path(const json::Value& manifest) {
    return std::string(manifest.at("resource_package").at("resources").at(0).at("package_path").as_string());
}

// The new package replaces the old one only together with the documents that
// name it: a store that fails keeps the old documents and the files they name.
class EditorPackage : public ::testing::Test {
protected:
    // The members below are initialised before SetUp runs, so the draft can already refer to the
    // showcase's media folder.
    void SetUp() override { testing::write_template_draft(dir, "tpl", show.root); }
    // Same path, other bytes: the next analysis has to package a different file. The stream is a
    // temporary that closes at the end of the statement, so the new content is written out before
    // the caller goes on.
    void change_local_file() { std::ofstream(show.local_file, std::ios::binary | std::ios::trunc) << testing::kMp4 << "other frames"; }

    // The order of these members matters: dir and show are computed from root, and resources from
    // dir. Being first, root is also destroyed last.
    testing::TempDataRoot root;
    fs::path dir = root.data_root() / "video-templates-local" / "tpl";
    fs::path resources = dir / "tpl" / "Resources";
    testing::ShowcaseTemplate show = testing::make_showcase_template(root.base() / "media");
};

TEST_F(EditorPackage, AFailedStoreKeepsThePreviousPackageAndDocuments) {
    const auto first = analyze_draft_template("tpl");
    ASSERT_TRUE(first) << first.error();
    const std::string old_path = first_package_path(first->manifest);
    const auto package_before = tree(resources);
    // tree() names entries relative to Resources while the manifest's path includes that folder,
    // so it is stripped before the lookup: "Resources/_ai_package/x" is looked up as
    // "_ai_package/x". Without this check the comparisons below could pass on a tree that never
    // held the package.
    ASSERT_EQ(package_before.count(fs::path(old_path).lexically_relative("Resources").string()), 1u);
    const std::string manifest_before = read_text_file(dir / kManifestFileName);
    const std::string analysis_before = read_text_file(dir / kAnalysisFileName);
    // From here on each analysis has a new package to bring in, so a failed one has something to
    // undo.
    change_local_file();

    struct Case {
        const char* document;
        AtomicWriteStep step;
        const char* error;
    };
    // The failures fall at different points of the store: writing the manifest, writing the
    // analysis, and committing the analysis. In the last two it is the other document that fails,
    // and the manifest must still have its earlier bytes.
    for (const auto& c : {Case{kManifestFileName, AtomicWriteStep::write, "写入临时文件失败：磁盘已满"},
                          Case{kAnalysisFileName, AtomicWriteStep::write, "写入临时文件失败：磁盘已满"},
                          Case{kAnalysisFileName, AtomicWriteStep::commit, "提交模板文件失败：磁盘已满"}}) {
        tarvo::detail::set_atomic_write_fault(dir / c.document, c.step, "磁盘已满");
        const auto failed = analyze_draft_template("tpl");
        // The fault is cleared before any assertion, because a failing ASSERT returns from the
        // test at once and would leave the fault set for the tests after it.
        tarvo::detail::clear_atomic_write_fault();
        ASSERT_FALSE(failed) << c.document;
        EXPECT_EQ(failed.error(), c.error);
        // The whole tree is compared, not just the old file, so a half-filled new package or a
        // temporary entry under Resources would show up as well.
        EXPECT_EQ(tree(resources), package_before) << c.document;
        EXPECT_EQ(read_text_file(dir / kManifestFileName), manifest_before) << c.document;
        EXPECT_EQ(read_text_file(dir / kAnalysisFileName), analysis_before) << c.document;
    }

    // Nothing but the fault has changed since the failed calls, so this also shows that they left
    // a state from which a store can succeed.
    const auto second = analyze_draft_template("tpl");
    ASSERT_TRUE(second) << second.error();
    const std::string new_path = first_package_path(second->manifest);
    // The local file kept its name and only its bytes changed, so the package path has to differ
    // with the content. Old and new files therefore never share a name, and the old one must be
    // gone once the new documents are stored.
    EXPECT_NE(new_path, old_path);
    EXPECT_EQ(read_text_file(dir / "tpl" / new_path), testing::kMp4 + "other frames");
    EXPECT_FALSE(fs::exists(dir / "tpl" / old_path));
    EXPECT_EQ(parse(read_text_file(dir / kManifestFileName)), second->manifest);
    EXPECT_EQ(parse(read_text_file(dir / kAnalysisFileName)), second->analysis);
    // Nothing of the swap is left beside the package.
    std::vector<std::string> beside;
    // This listing is not recursive but includes hidden names, so a folder set aside during the
    // swap would appear next to the package.
    for (const auto& entry : fs::directory_iterator(resources)) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"_ai_package"});
}

// The configuration is marked only after the documents are stored: when that
// write fails the analysis answers what it stored, and the documents stay.
TEST_F(EditorPackage, AConfigurationThatCannotBeMarkedAfterTheStoreIsToldWithWhatWasStored) {
    // The configuration starts with a kind other than the one the analysis would mark, so there is
    // a write to fail and an old value to find again at the end.
    testing::write_text_file(dir / "tpl.template.json", R"({"template_kind": "standard"})");
    tarvo::detail::set_atomic_write_fault(dir / "tpl.template.json", AtomicWriteStep::commit, "磁盘已满");
    const auto analysed = analyze_draft_template("tpl");
    tarvo::detail::clear_atomic_write_fault();
    // The call succeeds even though the marking failed: the documents are already stored, so the
    // failure travels as a warning in the data and not as an error.
    ASSERT_TRUE(analysed) << analysed.error();
    EXPECT_EQ(parse(read_text_file(dir / kManifestFileName)), analysed->manifest);
    EXPECT_EQ(parse(read_text_file(dir / kAnalysisFileName)), analysed->analysis);
    const auto& warnings = analysed->validation.warnings;
    // back() on an empty list is undefined, hence the ASSERT. The marking is the last step, and
    // its warning is expected after those of the validation.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "模板结构和分析已保存（" + display_path(dir / kManifestFileName) + "、" +
                                   display_path(dir / kAnalysisFileName) + "），但模板配置没有更新为复刻模板：保存模板类型失败（" +
                                   display_path(dir / "tpl.template.json") +
                                   "）：磁盘已满。请检查模板文件夹能否写入后重新分析。");
    EXPECT_EQ(parse(read_text_file(dir / "tpl.template.json")).at("template_kind"), "standard");
}

// No analysis has run before this one, so there is no earlier state to return to and the failed
// store has to end with nothing at all.
TEST_F(EditorPackage, AFailedFirstStoreLeavesNoPackage) {
    tarvo::detail::set_atomic_write_fault(dir / kAnalysisFileName, AtomicWriteStep::write, "磁盘已满");
    const auto failed = analyze_draft_template("tpl");
    tarvo::detail::clear_atomic_write_fault();
    ASSERT_FALSE(failed);
    // An empty map stands for a Resources folder that is absent or has no entries; an empty
    // package folder left inside it would already fail the comparison.
    EXPECT_EQ(tree(resources), (std::map<std::string, std::string>{}));
    EXPECT_FALSE(fs::exists(dir / kManifestFileName));
    EXPECT_FALSE(fs::exists(dir / kAnalysisFileName));
}

TEST(CarryOverManifestEdits, KeepsUserTextsEverywhereAndClassificationsOnlyFromPeopleOrTheAgent) {
    // Each entry covers one rule: t1 was classified by a person, t2 only by a rule, "gone" has no
    // counterpart in the fresh manifest, "music" is not a list, and s1 meets a fresh sticker
    // without a reference.
    const json::Value earlier = parse(R"({
      "overrides": null,
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "用户标题", "usage_note": "留着", "text_role": "title",
           "classification_source": "user", "custom_duration_ms": 900},
          {"asset_ref": "t2", "display_name": "改过", "text_role": "title", "classification_source": "rule"},
          {"asset_ref": "gone", "display_name": "dropped"}],
        "music": "not a list",
        "stickers": [{"asset_ref": "s1", "enabled": false}]}})");
    json::Value fresh = parse(R"({
      "overrides": {"fresh": true},
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "片头", "text_role": "subtitle", "classification_source": "rule"},
          {"asset_ref": "t2", "display_name": "fresh", "text_role": "subtitle"},
          {"asset_ref": "t3", "display_name": "new"}],
        "music": [{"asset_ref": "m1", "display_name": "bgm"}],
        "stickers": [{"display_name": "no ref"}]}})");
    // t1 takes its texts, role, source and duration from the earlier asset. t2 takes only
    // display_name: its source is "rule", so the fresh role "subtitle" stays and no source is
    // added. The earlier overrides are null and still replace {"fresh": true}, since it is the
    // member's presence that counts, not its value.
    carry_over_manifest_edits(earlier, fresh);
    EXPECT_EQ(fresh, parse(R"({
      "overrides": null,
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "用户标题", "usage_note": "留着", "text_role": "title",
           "classification_source": "user", "custom_duration_ms": 900},
          {"asset_ref": "t2", "display_name": "改过", "text_role": "subtitle"},
          {"asset_ref": "t3", "display_name": "new"}],
        "music": [{"asset_ref": "m1", "display_name": "bgm"}],
        "stickers": [{"display_name": "no ref"}]}})"));
}

// A re-analysis keeps only the edits of the earlier manifest while it runs:
// carrying over from them must give what the whole manifest gives.
TEST(CarryOverManifestEdits, TheEditsAloneCarryOverAsTheWholeManifestDoes) {
    const json::Value earlier = parse(R"({
      "template_slug": "big", "segments": [{"id": "s", "text": "long"}], "overrides": {"cut": 1},
      "assets": {
        "texts": [
          {"asset_ref": "t1", "display_name": "用户标题", "text_role": "title", "classification_source": "agent",
           "source_segment_ids": ["a", "b"], "style": {"font": "x"}},
          {"asset_ref": 7, "display_name": "no string ref"},
          {"asset_ref": "", "usage_note": "empty ref"},
          "not an object",
          {"asset_ref": "t2", "enabled": false, "text_role": "title", "classification_source": "rule"}],
        "music": "not a list"}})");
    // The fresh assets stand in another order than the earlier ones, with one lacking a reference
    // between them, so a match by position instead of by asset_ref would give a different result.
    const json::Value fresh = parse(R"({
      "overrides": null,
      "assets": {
        "texts": [
          {"asset_ref": "t2", "display_name": "fresh", "text_role": "subtitle"},
          {"display_name": "no ref"},
          {"asset_ref": "t1", "display_name": "片头", "text_role": "subtitle"}],
        "music": [{"asset_ref": "m1"}]}})");
    json::Value from_whole = fresh;
    carry_over_manifest_edits(earlier, from_whole);
    json::Value from_edits = fresh;
    const json::Value edits = user_edits_of(earlier);
    carry_over_manifest_edits(edits, from_edits);
    EXPECT_EQ(from_edits, from_whole);
    // If carrying over did nothing, both results would equal the fresh manifest and the comparison
    // above would pass emptily.
    EXPECT_NE(from_whole, fresh);
    // Nothing else of the earlier manifest is kept.
    EXPECT_EQ(edits, parse(R"({
      "assets": {"texts": [
        {"asset_ref": "t1", "display_name": "用户标题", "text_role": "title", "classification_source": "agent"},
        {"asset_ref": "", "usage_note": "empty ref"},
        {"asset_ref": "t2", "enabled": false, "text_role": "title", "classification_source": "rule"}]},
      "overrides": {"cut": 1}})"));
}

// Most assets of a large template were never edited: the edits keep only
// those that pass something on, and a later asset of a reference never does.
TEST(CarryOverManifestEdits, TheEditsKeepOnlyTheAssetsThatPassSomethingOn) {
    // The first "a" has nothing to pass on, yet it still hides the second, so both are left out.
    // "b" stays because a null value is a value to carry. "c" and "f" stay for their sources,
    // "agent" and "user". "d" is dropped since its source is "code", and "e" has only members that
    // are never carried.
    const json::Value earlier = parse(R"({"assets": {"audio": [
      {"asset_ref": "a", "kind": "audio"},
      {"asset_ref": "a", "display_name": "shadowed by the first"},
      {"asset_ref": "b", "enabled": null},
      {"asset_ref": "c", "classification_source": "agent"},
      {"asset_ref": "d", "text_role": "title", "classification_source": "code", "duration_policy": "original"},
      {"asset_ref": "e", "kind": "beat", "identity": {"bucket": "beats"}, "resource_refs": []},
      {"asset_ref": "f", "recommended_max_chars": 4, "classification_source": "user", "text_role": "emphasis"}]}})");
    const json::Value fresh = parse(R"({"assets": {"audio": [
      {"asset_ref": "a", "display_name": "fresh a"}, {"asset_ref": "b", "enabled": true},
      {"asset_ref": "c", "classification_source": "code", "text_role": "subtitle"},
      {"asset_ref": "d", "text_role": "subtitle", "classification_source": "code"}, {"asset_ref": "e"},
      {"asset_ref": "f", "text_role": "title"}]}})");
    const json::Value edits = user_edits_of(earlier);
    EXPECT_EQ(edits, parse(R"({"assets": {"audio": [
      {"asset_ref": "b", "enabled": null}, {"asset_ref": "c", "classification_source": "agent"},
      {"asset_ref": "f", "recommended_max_chars": 4, "classification_source": "user", "text_role": "emphasis"}]}})"));
    // Dropping both "a" entries must not change the outcome: with the whole manifest the first one
    // blocks the second, with the edits there is none to match, and "fresh a" survives either way.
    json::Value from_whole = fresh;
    carry_over_manifest_edits(earlier, from_whole);
    json::Value from_edits = fresh;
    carry_over_manifest_edits(edits, from_edits);
    EXPECT_EQ(from_edits, from_whole);
    EXPECT_NE(from_whole, fresh);
}

// The re-analysis reads the earlier manifest's edits without building the
// rest of it: the same edits as from the whole tree, and nothing where the
// whole file does not read.
TEST(CarryOverManifestEdits, TheEditsReadFromTheFileAreThoseOfTheWholeManifest) {
    const fs::path dir = testing::make_temp_dir();
    const fs::path path = dir / kManifestFileName;
    // The reader of the whole tree is the measure here: the cases do not say whether a text is
    // valid, only that both readers must agree on it. The file is overwritten on each call.
    const auto same_as_whole = [&](const std::string& text) -> ::testing::AssertionResult {
        testing::write_text_file(path, text);
        const auto whole = read_template_json_file(path);
        const auto edits = read_user_edits(path);
        // Accepting a text that the whole reader refuses is as much a failure as refusing one it
        // accepts; only when both read are the edits compared.
        if (edits.has_value() != whole.has_value()) {
            return ::testing::AssertionFailure() << (edits ? "read" : "refused") << ": " << text.substr(0, 160);
        }
        if (whole && edits->edits != user_edits_of(*whole)) {
            return ::testing::AssertionFailure() << json::write_compact(edits->edits) << " for " << text.substr(0, 160);
        }
        return ::testing::AssertionSuccess();
    };
    // In the first case the second "assets" replaces the first, and within it the later "texts"
    // replaces the earlier, so t1 and t2 both vanish. A reader that acts on a member as soon as it
    // meets it has to take that back when the key comes again.
    const std::vector<std::string> cases = {
        // Repeated keys: the last copy counts, at every level.
        R"({"assets": {"texts": [{"asset_ref": "t1", "display_name": "old"}]}, "segments": [1, 2],
            "assets": {"texts": [{"asset_ref": "t2", "display_name": "a", "display_name": "b", "style": {"x": 1}}],
                       "music": [{"asset_ref": "m1", "enabled": true}], "texts": [{"asset_ref": "t3"}]},
            "overrides": {"a": 1}, "overrides": [{"b": [2, {"c": null}]}]})",
        R"({"assets": {"texts": [{"asset_ref": "t1", "asset_ref": 5, "usage_note": "no longer a ref"},
                                 {"asset_ref": 5, "asset_ref": "t2", "usage_note": "now one"}]}})",
        // Escaped names, and the members' values of every kind.
        "{\"\\u0061ssets\": {\"te\\u0078ts\": [{\"asset\\u005fref\": \"t\\u00e9\", \"text_capacity\": 12,"
        " \"classification_source\": \"agent\", \"classification_reason\": {\"why\": [1.5, -0.0, 1e300]},"
        " \"custom_duration_ms\": 18446744073709551615}]}, \"over\\u0072ides\": \"x\"}",
        // What user_edits_of steps over: no object, no list, no reference.
        R"({"assets": [{"asset_ref": "t1"}], "overrides": null})",
        R"({"assets": {"texts": {"asset_ref": "t1"}, "music": "x", "stickers": [[{"asset_ref": "s1"}], "s", 3,
            {"display_name": "no ref"}, {"asset_ref": null, "enabled": false}, {"asset_ref": "", "enabled": false}]}})",
        R"([{"assets": {"texts": [{"asset_ref": "t1"}]}}])", R"("assets")", "{}", " {\"template_slug\": \"a\"} \n",
        // Faults anywhere, in what is only stepped over too.
        R"({"segments": [1,], "assets": {"texts": [{"asset_ref": "t1"}]}})",
        R"({"segments": [{"start": 1e999}], "assets": {}})", "{\"segments\": \"\xc3\x28\", \"assets\": {}}",
        "{\"segments\": [\"\xed\xa0\x80\"], \"assets\": {}}", "{\"segments\": [\"\xc0\xaf\"], \"assets\": {}}",
        "{\"segments\": [\"\xf4\x90\x80\x80\"], \"assets\": {}}",
        R"({"assets": {}} trailing)", R"({"assets": {"texts": [)", "",
        "{\"segments\": " + std::string(300, '[') + std::string(300, ']') + ", \"assets\": {}}",
    };
    for (const std::string& text : cases) EXPECT_TRUE(same_as_whole(text));
    // A manifest larger than one piece of the read, as an analysis writes it,
    // with the user's edits in it.
    json::Object assets;
    for (const char* group : {"texts", "music", "stickers"}) {
        json::Array list;
        // References repeat after 2500 entries, so number 2500 has the reference of number 0 but
        // another name, and its source is "rule" where the first has "user". Letting the later
        // copy win would change the edits.
        for (int i = 0; i < 3000; ++i) {
            list.emplace_back(json::Object{{"asset_ref", std::string(group) + std::to_string(i % 2500)},
                                           {"display_name", "名字 " + std::to_string(i)},
                                           {"source_segment_ids", json::Array{"a", "b", "c"}},
                                           {"classification_source", i % 3 == 0 ? "user" : "rule"},
                                           {"text_role", "title"}, {"enabled", i % 2 == 0}});
        }
        assets[group] = std::move(list);
    }
    const json::Value manifest(json::Object{{"template_slug", "big"}, {"assets", std::move(assets)},
                                            {"overrides", json::Object{{"cut", 1}}}});
    // The indented and the compact text hold the same manifest at different byte offsets, so the
    // borders between pieces of the read fall in different places.
    EXPECT_TRUE(same_as_whole(json::write_pretty(manifest) + "\n"));
    EXPECT_TRUE(same_as_whole(json::write_compact(manifest)));
    // They stay in memory of their own for the whole analysis, never in the heap it fills.
    const auto edits = read_user_edits(path);
    ASSERT_TRUE(edits);
    // The file still holds the compact text of the last check. Storage is compared by address, at
    // the root and at a string deep inside, so that inner values made in another memory would be
    // noticed too.
    EXPECT_EQ(edits->edits.storage().get(), edits->memory.get());
    EXPECT_EQ(edits->edits.at("assets").at("music").at(7).at("display_name").storage().get(), edits->memory.get());
}

// Each fresh asset takes the edits of the first earlier asset with its
// reference, in groups of thousands as in one of a few.
TEST(CarryOverManifestEdits, TheFirstEarlierAssetOfAReferenceGivesItsEdits) {
    // The small count shows the rule itself, the large one that it holds for big groups as well.
    for (const int count : {3, 5000}) {
        json::Array earlier_texts, fresh_texts, expected_texts;
        // The earlier list runs backwards with each reference twice: for a count of 3 it is t2,
        // t2, t1, t1, t0, t0, while the fresh list is t0, t1, t2. Only a lookup by reference that
        // keeps the first hit gives every asset its "first" note.
        for (int i = count - 1; i >= 0; --i) {
            const std::string ref = "t" + std::to_string(i);
            earlier_texts.emplace_back(json::Object{{"asset_ref", ref}, {"usage_note", "first " + ref}});
            earlier_texts.emplace_back(json::Object{{"asset_ref", ref}, {"usage_note", "second " + ref}});
        }
        for (int i = 0; i < count; ++i) {
            const std::string ref = "t" + std::to_string(i);
            fresh_texts.emplace_back(json::Object{{"asset_ref", ref}});
            expected_texts.emplace_back(json::Object{{"asset_ref", ref}, {"usage_note", "first " + ref}});
        }
        // An asset without an earlier counterpart must come through unchanged.
        fresh_texts.emplace_back(json::Object{{"asset_ref", "new"}});
        expected_texts.emplace_back(json::Object{{"asset_ref", "new"}});
        const json::Value earlier(json::Object{{"assets", json::Object{{"texts", earlier_texts}}}});
        json::Value fresh(json::Object{{"assets", json::Object{{"texts", fresh_texts}}}});
        carry_over_manifest_edits(earlier, fresh);
        EXPECT_EQ(fresh, json::Value(json::Object{{"assets", json::Object{{"texts", expected_texts}}}})) << count;
    }
}

TEST(CarryOverManifestEdits, WithoutEarlierOverridesTheFreshOnesStay) {
    json::Value fresh = parse(R"({"overrides": {}, "assets": {}})");
    // An absent "overrides" differs from a null one: nothing is carried and the fresh object
    // stays. The earlier "assets" is a list instead of an object and is passed over.
    carry_over_manifest_edits(parse(R"({"assets": []})"), fresh);
    EXPECT_EQ(fresh, parse(R"({"overrides": {}, "assets": {}})"));
    // An earlier document that is not an object at all is passed over in the same way.
    carry_over_manifest_edits(parse("[]"), fresh);
    EXPECT_EQ(fresh, parse(R"({"overrides": {}, "assets": {}})"));
}

// A fresh analysis's documents live in memory of their own: the editor's
// record and its reply take them as they are, never as copies in the heap.
TEST(EditorData, HoldsTheDocumentsInTheirOwnMemory) {
    const fs::path dir = testing::make_temp_dir();
    // Declared before the documents that live in its memory, so it is destroyed after them.
    json::ArenaLanes lanes;
    const json::bj::storage_ptr lane = lanes.lane();
    json::Value manifest(parse(R"({"schema_version": 1, "template_slug": "demo", "tracks": [], "events": []})"), lane);
    json::Value analysis(parse(R"({"draft": {"long enough": "to be a string of its own memory"}})"), lane);
    // The address is taken before the first move. It can only match at the end if each step hands
    // the object's memory over; a copy would place the members elsewhere, even within the same
    // lane.
    const json::Value* const draft_before = &analysis.at("draft");
    DraftTemplateEditorData data = build_draft_template_editor_data(dir, std::move(manifest), std::move(analysis));
    EXPECT_TRUE(data.manifest.storage().get() == lane.get());
    EXPECT_TRUE(data.analysis.storage().get() == lane.get());
    // to_json() is called on an rvalue so that the record can give its documents away; data is not
    // read again after this line.
    const json::Value reply = std::move(data).to_json();
    EXPECT_TRUE(reply.at("analysis").storage().get() == lane.get());
    // Moved, not copied: the analysis's members are where they were.
    EXPECT_EQ(&reply.at("analysis").at("draft"), draft_before);
    EXPECT_EQ(reply.at("manifest").at("template_slug"), "demo");
}

}  // namespace
}  // namespace tarvo::draft_template
