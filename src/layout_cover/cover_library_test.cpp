/*
 * Tests the library commands end to end: they are invoked by name through a registry with JSON
 * arguments, and judged by the returned library and the files on disk. The fixture class owns a
 * temporary library and a harness whose resource folder holds the built-in templates. The first
 * tests cover the index itself: scanning, default and hidden ids, seeding, damage and a failed
 * write. The later ones import templates, among them older saved drafts and a whole draft folder.
 * The lock test sets a flag for the whole process and must clear it again. One test outside the
 * class checks the templates that ship with the program.
 */
#include "layout_cover/cover_library.h"

#include <gtest/gtest.h>

#include "layout_cover/cover_analysis.h"
#include "commands/layout_cover/commands.h"
#include "runtime/agent_kit.h"
#include "layout_cover/cover_test_support.h"
#include "draft/preset_features.h"
#include "support/json_helpers.h"
#include "support/media_samples.h"
#include "support/source_dir.h"
#include "support/tree_snapshot.h"
#include "app/store_notices.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;
using layout_cover::testing::CoverLibraryFixture;
using layout_cover::testing::template_zip_entries;
using layout_cover::testing::write_cover_template;
using tarvo::testing::CommandHarness;
using tarvo::testing::InvokeOutcome;
using tarvo::testing::make_temp_dir;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Holds only the cover commands, registered by the same function the program offers for it, so
// argument checking is part of what is tested.
std::shared_ptr<ipc::CommandRegistry> cover_registry() {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_layout_cover_commands(*registry);
    return registry;
}

// Leaves the order as published, so the expected vectors also fix the sorting.
std::vector<std::string> ids_of(const json::Value& library) {
    std::vector<std::string> ids;
    for (const auto& record : library.at("templates").as_array()) ids.emplace_back(record.at("template_id").as_string());
    return ids;
}

// Gives each test a library of its own. Tests may write folders into f.library() before the first
// command runs, because the library is only scanned when a command asks for it.
class CoverLibraryCommands : public ::testing::Test {
protected:
    CoverLibraryFixture f;
    CommandHarness harness{cover_registry()};
    // Points the app at the fixture's resources, so that seeding reads f.builtin() and not the
    // templates that ship with the program.
    void SetUp() override { harness.app().set_resource_dir(f.resources); }

    // Uses EXPECT because the fatal ASSERT macros only work in functions returning void. After a
    // failure it gives a null value, so the caller's next member lookup fails too.
    json::Value ok(const std::string& name, const json::Value& args = json::Object{}) {
        auto outcome = harness.invoke(name, args);
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.text;
        return outcome.ok ? outcome.value() : json::Value();
    }
    // Gives back the error text, which the tests compare with the message the user sees.
    std::string refused(const std::string& name, const json::Value& args = json::Object{}) {
        auto outcome = harness.invoke(name, args);
        EXPECT_FALSE(outcome.ok) << name << " answered " << outcome.text;
        return outcome.text;
    }
    // The command argument is spelled templateId, unlike the template_id of the records.
    static json::Object id(const std::string& value) {
        json::Object args;
        args["templateId"] = value;
        return args;
    }
};

// Compares the whole document, so a member added to the index or left out of it fails here first.
TEST_F(CoverLibraryCommands, EmptyLibraryIsWrittenAsTheIndex) {
    const auto library = ok("get_cover_template_library");
    const auto index = f.library() / "cover-template-index.json";
    EXPECT_EQ(library, parse_json(R"({"default_template_id":"","hidden_template_ids":[],"index_file":")" +
                                  index.string() + R"(","library_dir":")" + f.library().string() +
                                  R"(","schema_version":1,"templates":[],"warnings":[]})"));
    const auto text = read_text_file(index);
    EXPECT_EQ(parse_json(text), library);
    // The file ends with the closing brace, without a newline.
    EXPECT_EQ(text.back(), '}');
    // Neither of the two helper names of a publish may outlive it.
    EXPECT_FALSE(fs::exists(f.library() / "cover-template-index.writing.json"));
    EXPECT_FALSE(fs::exists(f.library() / "cover-template-index.previous.json"));
}

// Four usable templates, one plain file and one empty folder. The dotted folder holds a valid
// template and is still passed over in silence, as is the file; only the empty folder earns a
// warning.
TEST_F(CoverLibraryCommands, ScanListsUsableFoldersInByteOrderAndWarnsAboutTheRest) {
    for (const char* name : {"b", "B", "封面", ".hidden-folder"}) write_cover_template(f.library() / name);
    write_text_file(f.library() / "plain-file", "x");
    fs::create_directories(f.library() / "empty");
    const auto library = ok("get_cover_template_library");
    // Byte order puts "B" (0x42) before "b" (0x62), and Chinese names after both, as their UTF-8
    // bytes start above 0x7F.
    EXPECT_EQ(ids_of(library), (std::vector<std::string>{"B", "b", "封面"}));
    ASSERT_EQ(library.at("warnings").as_array().size(), 1u);
    const std::string warning(library.at("warnings").at(0).as_string());
    EXPECT_TRUE(warning.starts_with("empty：读取封面模板失败：" +
                                    (f.library() / "empty/preset_draft/draft_content.json").string() + "，"))
        << warning;
    const auto& record = library.at("templates").at(0);
    EXPECT_EQ(record.at("name"), "B");
    EXPECT_EQ(record.at("groups").at(0).at("text_slots").at(0).at("max_chars"), 4.0);
}

// Follows two templates through being made default, hidden and listed again. The steps build on
// each other, so their order matters.
TEST_F(CoverLibraryCommands, DefaultAndHiddenTemplates) {
    for (const char* name : {"a", "b"}) write_cover_template(f.library() / name);
    EXPECT_EQ(ok("set_default_cover_template", id("a")).at("default_template_id"), "a");
    EXPECT_EQ(refused("set_default_cover_template", id("zz")), "要设为默认的封面模板不存在。");
    // The empty id takes the default away and is not looked up as a template.
    EXPECT_EQ(ok("set_default_cover_template", id("")).at("default_template_id"), "");
    EXPECT_EQ(ok("set_default_cover_template", id("b")).at("default_template_id"), "b");

    // Hiding the default clears it at once.
    const auto hidden = ok("delete_cover_template", id("b"));
    EXPECT_EQ(hidden.at("default_template_id"), "");
    EXPECT_EQ(hidden.at("hidden_template_ids"), parse_json(R"(["b"])"));
    EXPECT_EQ(ids_of(hidden), std::vector<std::string>{"a"});
    // Deleting only hides: the folder is still on disk, which is why the template can return at
    // the end of this test.
    EXPECT_TRUE(fs::is_directory(f.library() / "b"));
    EXPECT_EQ(refused("delete_cover_template", id("b")), "封面模板不存在。");
    EXPECT_EQ(refused("set_default_cover_template", id("b")), "要设为默认的封面模板不存在。");
    // The arguments are required texts.
    EXPECT_FALSE(harness.invoke("delete_cover_template").ok);

    // A hidden id whose folder went stays hidden; losing the index un-hides.
    ok("delete_cover_template", id("a"));
    fs::remove_all(f.library() / "a");
    // The hidden ids stay in the order of deletion, "b" before "a", and are not sorted like the
    // templates.
    EXPECT_EQ(ok("get_cover_template_library").at("hidden_template_ids"), parse_json(R"(["b","a"])"));
    fs::remove(f.library() / "cover-template-index.json");
    const auto rebuilt = ok("get_cover_template_library");
    // Only "b" returns. Its folder was never removed, whereas that of "a" is gone.
    EXPECT_EQ(ids_of(rebuilt), std::vector<std::string>{"b"});
    EXPECT_EQ(rebuilt.at("hidden_template_ids"), json::Array{});
}

// The presence of the index decides whether built-in templates are copied. The test goes through
// both sides: none at the start, one in place, and one deleted by hand.
TEST_F(CoverLibraryCommands, BuiltInTemplatesAreSeededWhileNoIndexExists) {
    write_cover_template(f.builtin() / "经典 标题");
    write_cover_template(f.builtin() / "minimal");
    // Without a draft file this folder is no template, and the seeding passes it over without an
    // error.
    fs::create_directories(f.builtin() / "no-draft");
    // The space in "经典 标题" becomes an underscore, since seeded templates get their ids by the same
    // rule as imported ones.
    EXPECT_EQ(ids_of(ok("get_cover_template_library")), (std::vector<std::string>{"minimal", "经典_标题"}));
    // This file is written by the installation, so its presence shows that seeding goes through
    // the normal installation and is no bare copy.
    EXPECT_EQ(read_text_file(f.library() / "经典_标题/cover-import.json"), "{\n  \"warnings\": []\n}");

    // While the index exists nothing is copied again.
    ok("delete_cover_template", id("minimal"));
    fs::remove_all(f.library() / "经典_标题");
    // One template is hidden and the folder of the other is gone. A new seeding would have brought
    // the second one back.
    EXPECT_TRUE(ids_of(ok("get_cover_template_library")).empty());
    // Without it, only the missing ones come back, and nothing stays hidden.
    write_text_file(f.library() / "minimal/marker", "kept");
    fs::remove(f.library() / "cover-template-index.json");
    EXPECT_EQ(ids_of(ok("get_cover_template_library")), (std::vector<std::string>{"minimal", "经典_标题"}));
    EXPECT_EQ(read_text_file(f.library() / "minimal/marker"), "kept");
}

// Every kind of damage goes through the same library in turn, so each round also starts from what
// the round before left behind.
TEST_F(CoverLibraryCommands, ADamagedIndexIsSetAsideAndTheLibraryMadeAgainFromItsFolders) {
    write_cover_template(f.builtin() / "内置");
    // Broken in different ways: a null where a text belongs, a text and a number list where a list
    // of texts belongs, an array in place of the object, JSON that stops too early, and a byte
    // that is not UTF-8.
    const char* damaged[] = {R"({"default_template_id":null})", R"({"hidden_template_ids":"a"})",
                             R"({"hidden_template_ids":[1]})", R"([])", "{\"default_template_id\":", "\xFF{}"};
    for (const char* index : damaged) {
        SCOPED_TRACE(index);
        write_cover_template(f.library() / "a");
        // In the first round this also seeds the built-in template, as there is no index yet.
        // Hiding it gives the damaged file something to lose.
        ok("delete_cover_template", id("内置"));
        write_text_file(f.library() / "cover-template-index.json", index);
        const auto library = ok("get_cover_template_library");
        // Every folder is listed again, the built-in one too; the default
        // and the hidden list went with the damaged file.
        EXPECT_EQ(ids_of(library), (std::vector<std::string>{"a", "内置"}));
        EXPECT_EQ(library.at("hidden_template_ids"), json::Array{});
        // The damaged file is kept beside it, under a name of its own.
        std::vector<fs::path> aside;
        // Files set aside in earlier rounds are still here, so the search collects all of them and
        // then looks for one with exactly this round's bytes.
        for (const auto& entry : fs::directory_iterator(f.library())) {
            if (entry.path().filename().string().starts_with("cover-template-index.json.broken-")) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_FALSE(aside.empty());
        bool kept = false;
        for (const auto& p : aside) kept = kept || read_text_file(p) == index;
        EXPECT_TRUE(kept);
        // And the user is told where.
        const auto notices = take_store_notices(f.library() / "cover-template-index.json");
        // One notice in every round, not a growing number: taking the notices also removes them.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].starts_with("封面模板索引已损坏，已另存为 ")) << notices[0];
        EXPECT_NE(notices[0].find("封面模板库已按文件夹重新建立"), std::string::npos) << notices[0];
    }
    // Marks and unknown members do not matter.
    write_text_file(f.library() / "cover-template-index.json",
                    "\xEF\xBB\xBF{\"default_template_id\":\"a\",\"templates\":7}");
    EXPECT_EQ(ok("get_cover_template_library").at("default_template_id"), "a");
}

// A folder under the name of the working file makes the write fail before the swap begins.
TEST_F(CoverLibraryCommands, FailedPublishLeavesTheOldIndex) {
    write_cover_template(f.library() / "a");
    ok("set_default_cover_template", id("a"));
    const auto index = read_text_file(f.library() / "cover-template-index.json");
    fs::create_directories(f.library() / "cover-template-index.writing.json");
    EXPECT_TRUE(refused("set_default_cover_template", id("")).starts_with("保存封面模板记录失败："));
    // Byte for byte the old file, so the default set before is still in force.
    EXPECT_EQ(read_text_file(f.library() / "cover-template-index.json"), index);
}

// Imports a ZIP, then a folder, then a path that does not exist. Both good imports must only add
// to the list.
TEST_F(CoverLibraryCommands, ImportAddsATemplateWithoutMakingItDefault) {
    const auto zip = make_temp_dir("zips") / "新封面.zip";
    tarvo::testing::write_zip(zip, template_zip_entries("inner/"));
    json::Object args;
    args["path"] = zip.string();
    const auto library = ok("import_cover_template", args);
    // The id is the ZIP's name; the folder "inner" inside it leaves no trace.
    EXPECT_EQ(ids_of(library), std::vector<std::string>{"新封面"});
    EXPECT_EQ(library.at("default_template_id"), "");
    EXPECT_EQ(library.at("templates").at(0).at("preview_path"),
              json::Value((f.library() / "新封面/cover.png").string()));

    const auto folder = make_temp_dir("src") / "folder tpl";
    write_cover_template(folder);
    args["path"] = folder.string();
    // A folder gives its own name, with the space replaced. The earlier import is still listed
    // beside it.
    EXPECT_EQ(ids_of(ok("import_cover_template", args)), (std::vector<std::string>{"folder_tpl", "新封面"}));
    args["path"] = (folder / "missing").string();
    EXPECT_TRUE(refused("import_cover_template", args).starts_with("读取封面模板目录失败："));
}

// The id differs from the original name whenever a character is replaced or a suffix is added, so
// the preview image has to be renamed along with the template for the two to match again.
TEST_F(CoverLibraryCommands, ARenamedImportKeepsItsOwnPreview) {
    // The template's preview is named after it; another image of the folder
    // ("a-background.png") comes first in the listing and must not stand in.
    const auto zips = make_temp_dir("zips");
    const auto folder_zip = zips / "春日 海报.zip";
    tarvo::testing::write_zip(folder_zip, {{.name = "春日 海报/preset_draft/draft_content.json",
                                            .data = testing::one_slot_draft()},
                                           {.name = "春日 海报/a-background.png", .data = "background"},
                                           {.name = "春日 海报/春日 海报.png", .data = "preview"}});
    // A preview named after the ZIP, with the template at the top.
    const auto top_zip = zips / "v1.2 封面.zip";
    tarvo::testing::write_zip(top_zip, {{.name = "preset_draft/draft_content.json", .data = testing::one_slot_draft()},
                                        {.name = "a-background.jpg", .data = "background"},
                                        {.name = "v1.2 封面.jpg", .data = "top preview"}});
    struct Case {
        fs::path zip;
        std::string id;
        // The image's file name inside the installed folder: the new id with the extension of the
        // original.
        std::string preview_file;
        // Tells the real preview from the other image, which has different bytes.
        std::string preview_bytes;
    };
    // The order counts. The same ZIP comes twice, and the second time every name carries "_2": the
    // space in "春日 海报" becomes an underscore, then the suffix follows, and the preview becomes
    // "春日_海报_2.png".
    const Case cases[] = {{folder_zip, "春日_海报", "春日_海报.png", "preview"},
                          {folder_zip, "春日_海报_2", "春日_海报_2.png", "preview"},
                          {top_zip, "v1_2_封面", "v1_2_封面.jpg", "top preview"}};
    for (const auto& c : cases) {
        json::Object args;
        args["path"] = c.zip.string();
        ok("import_cover_template", args);
        // The listing the screen shows, read afresh.
        const auto library = ok("get_cover_template_library");
        // Points into the library value of this round, so it must not be used after the loop body
        // ends.
        const json::Value* record = nullptr;
        for (const auto& r : library.at("templates").as_array()) {
            if (r.at("template_id") == json::Value(c.id)) record = &r;
        }
        ASSERT_NE(record, nullptr) << c.id << ": " << json::write_compact(library);
        const fs::path expected = f.library() / c.id / c.preview_file;
        EXPECT_EQ(record->at("preview_path"), json::Value(expected.string())) << c.id;
        EXPECT_EQ(read_text_file(expected), c.preview_bytes) << c.id;
    }
}

// A preset folder holding an app-saved draft of the shared fixtures. Its clip
// lies where the draft says on the author's machine ("the desktop", outside
// the preset); `early_markup` keeps every text in the tag markup early
// JianyingPro wrote styled text in.
fs::path preset_of_saved_draft(const std::string& name, const fs::path& draft_file, bool early_markup) {
    json::Value draft = parse_json(read_text_file(tarvo::testing::real_drafts_dir() / draft_file));
    auto& materials = draft.as_object().at("materials").as_object();
    const fs::path desktop = make_temp_dir("desktop");
    for (auto& video : materials.at("videos").as_array()) {
        auto& object = video.as_object();
        // Only the file name of the stored path is used. A small sample is written under it in a
        // temporary folder and the draft is pointed there, so that the clip really exists on this
        // machine and lies outside the preset.
        const fs::path clip = desktop / fs::path(std::string(object.at("path").as_string())).filename();
        write_text_file(clip, tarvo::testing::kMp4);
        object["path"] = clip.string();
    }
    if (early_markup) {
        for (auto& text : materials.at("texts").as_array()) {
            // The old text becomes the inside of the tags, so a reader that strips them must get
            // exactly the original back.
            auto& content = text.as_object().at("content");
            content = R"(<font id="" path="C:/Users/u/AppData/Local/JianyingPro/Apps/2.8.0/Resources/Font/SystemFont/zh-hans.ttf">)"
                      R"(<color=(1.000000, 1.000000, 1.000000, 1.000000)><size=5.000000>)" +
                      std::string(content.as_string()) + "</size></color></font>";
        }
    }
    const fs::path folder = make_temp_dir("presets") / name;
    write_text_file(folder / "preset_draft" / "draft_content.json", json::write_compact(draft));
    return folder;
}

// The texts every slot of a record shows, in group order.
std::vector<std::string> slot_texts(const json::Value& record) {
    std::vector<std::string> texts;
    for (const auto& group : record.at("groups").as_array()) {
        for (const auto& slot : group.at("text_slots").as_array()) texts.emplace_back(slot.at("sample_text").as_string());
    }
    return texts;
}

// Older drafts keep their texts plain or in tag markup: imported as covers
// they have the slots their presets show in the preset list, read by the one
// reader of draft texts. A draft without any text is still refused.
TEST_F(CoverLibraryCommands, PresetsOfOlderSavedDraftsImportWithTheTextsTheirPresetsShow) {
    const fs::path subtitles = fs::path("helloint-subtitles-v0") / "draft_content.json";
    // What the preset list reads of the same draft.
    std::vector<std::string> listed;
    {
        // The call also fills these, but only the texts are compared below.
        std::vector<std::uint64_t> ends;
        std::vector<std::string> fonts;
        draft::PresetDraftFeatures features;
        draft::collect_preset_draft_features(parse_json(read_text_file(tarvo::testing::real_drafts_dir() / subtitles)),
                                             listed, ends, fonts, features);
    }
    // Fixes the number and the first text, so that the comparison later cannot succeed with two
    // empty lists.
    ASSERT_EQ(listed.size(), 8u);
    EXPECT_EQ(listed.front(), "everybody was saying the tv business was over");

    struct Case {
        const char* name;
        bool early_markup;
    };
    for (const Case& c : {Case{"plain-texts", false}, Case{"early-markup", true}}) {
        SCOPED_TRACE(c.name);
        json::Object args;
        args["path"] = preset_of_saved_draft(c.name, subtitles, c.early_markup).string();
        const auto library = ok("import_cover_template", args);
        const json::Value* record = nullptr;
        for (const auto& r : library.at("templates").as_array()) {
            if (r.at("template_id") == json::Value(std::string(c.name))) record = &r;
        }
        ASSERT_NE(record, nullptr) << json::write_compact(library);
        // One group per text, at its own time: the preset list's texts in its order.
        EXPECT_EQ(record->at("groups").as_array().size(), 8u);
        EXPECT_EQ(slot_texts(*record), listed);
        // The clip from outside came along with it.
        const auto installed = parse_json(read_text_file(f.library() / c.name / "preset_draft" / "draft_content.json"));
        const std::string clip(installed.at("materials").at("videos").at(0).at("path").as_string());
        // The draft named a file in a temporary folder. After the import the path leads into the
        // template's own Resources folder, so the cover keeps working when the original clip goes
        // away.
        EXPECT_TRUE(clip.starts_with((f.library() / c.name / "Resources").string())) << clip;
        EXPECT_EQ(read_text_file(clip), tarvo::testing::kMp4);
    }

    // Saved drafts with no text at all.
    for (const char* saved : {"jy590-photo-group-anim/draft_content.json", "jy590-blank/v1_draft_content.json"}) {
        SCOPED_TRACE(saved);
        const fs::path folder = make_temp_dir("presets") / "no-text";
        // fs::copy_file does not create folders, so the target folder has to exist first.
        fs::create_directories(folder / "preset_draft");
        fs::copy_file(tarvo::testing::real_drafts_dir() / saved, folder / "preset_draft" / "draft_content.json");
        // By now the library has its index and two templates. A refusal must leave all of that
        // alone, down to the bytes.
        const auto before = tarvo::testing::snapshot_tree(f.library());
        json::Object args;
        args["path"] = folder.string();
        EXPECT_EQ(refused("import_cover_template", args), "封面模板没有可编辑文字槽，请检查模板草稿。");
        EXPECT_EQ(tarvo::testing::snapshot_tree(f.library()), before);
    }
}

// A draft folder as the app writes it (the blank JianyingPro 5.9 one, with
// its empty draft_biz_config.json and .backup/), its timeline and
// template-2.tmp holding one text, imported whole as a cover: no warning.
// The second draft file is a side file under the one rule: left empty
// without a word, and when broken passed over with a warning in Chinese.
TEST_F(CoverLibraryCommands, AWholeDraftFolderAsTheAppWritesItImportsWithoutAWarning) {
    // The broken text is 14 characters long: one brace, eleven for the quoted word, a colon and a
    // space. The parser runs out of input there, which is the column 14 of the expected message.
    // An empty file, in contrast, brings no warning.
    const struct {
        const char* name;
        std::optional<std::string> second;  // template-2.tmp; nothing: the timeline again
        std::vector<std::string> warnings;
    } cases[] = {
        {"as-written", std::nullopt, {}},
        {"empty-second", "", {}},
        {"broken-second", "{\"materials\": ",
         {"可选附属 JSON 无法读取或解析，已跳过：template-2.tmp（JSON 内容不完整，位于第 1 行第 14 列"
          "（EOF while parsing a value at line 1 column 14））"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = make_temp_dir("whole") / c.name;
        // fs::copy creates only the last folder of its target, so the parent is made here.
        fs::create_directories(folder);
        fs::copy(tarvo::testing::shared_fixtures_dir() / "draft-folder" / "jy590-win-blank", folder / "preset_draft",
                 fs::copy_options::recursive);
        // Makes sure that the shared fixture still has the empty side file this test is about;
        // with other content the test would pass without proving anything.
        ASSERT_EQ(fs::file_size(folder / "preset_draft" / "draft_biz_config.json"), 0u);
        // Replaces the blank timeline of the copied folder, which would be refused for having no
        // text.
        write_text_file(folder / "preset_draft" / "draft_content.json", testing::one_slot_draft());
        write_text_file(folder / "preset_draft" / "template-2.tmp", c.second.value_or(testing::one_slot_draft()));
        json::Object args;
        args["path"] = folder.string();
        const auto library = ok("import_cover_template", args);
        const json::Value* record = nullptr;
        for (const auto& r : library.at("templates").as_array()) {
            if (r.at("template_id") == json::Value(std::string(c.name))) record = &r;
        }
        ASSERT_NE(record, nullptr) << json::write_compact(library);
        std::vector<std::string> warnings;
        for (const auto& w : record->at("warnings").as_array()) warnings.emplace_back(w.as_string());
        EXPECT_EQ(warnings, c.warnings);
        // In the first case both draft files hold the same text, yet the cover shows one slot.
        EXPECT_EQ(slot_texts(*record), std::vector<std::string>{"标题文字"});
        // The side files came along as they were.
        const fs::path installed = f.library() / c.name / "preset_draft";
        // An empty JSON file is copied as it is, neither dropped nor filled in.
        EXPECT_EQ(read_text_file(installed / "draft_biz_config.json"), "");
        // Only the cases with a second file of their own are compared. Even the broken one keeps
        // its bytes, as skipping it means not reading it, not removing it.
        if (c.second) EXPECT_EQ(read_text_file(installed / "template-2.tmp"), *c.second);
    }
}

TEST_F(CoverLibraryCommands, BrokenLockRefusesAtOnce) {
    // Stands in for an exception thrown while the library lock was held, without having to throw
    // one.
    detail::break_cover_library_lock_for_test(true);
    const std::string get = refused("get_cover_template_library");
    json::Object args;
    // Need not exist: the import opens the library first and is refused there, before the file is
    // looked at.
    args["path"] = "/x.zip";
    const std::string import = refused("import_cover_template", args);
    // Cleared before the results are checked. The flag belongs to the whole process, so leaving it
    // set would make later tests in this program fail.
    detail::break_cover_library_lock_for_test(false);
    EXPECT_EQ(get, "封面模板库正忙。");
    EXPECT_EQ(import, "封面模板库正忙。");
}

// Runs the analysis on the templates in the development tree where they lie, without installing
// them, so a damaged one is noticed here and not on a user's first start.
TEST(ShippedCoverTemplates, EveryBuiltInTemplateIsUsable) {
    const auto builtin = runtime::development_agent_kit_dir() / "cover-templates";
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(builtin)) {
        auto record = analyze_cover_template(entry.path(), entry.path().filename().string());
        ASSERT_TRUE(record) << entry.path() << ": " << record.error();
        // A cover without a text slot could be analysed but not filled in, so the first group must
        // have at least one.
        EXPECT_FALSE(record->groups.at(0).text_slots.empty()) << entry.path();
        EXPECT_TRUE(record->preview_path.has_value()) << entry.path();
        ++count;
    }
    // Without a lower bound, an empty folder would pass, as the loop would check nothing.
    EXPECT_GE(count, 2u);
}

}  // namespace
}  // namespace tarvo::layout_cover
