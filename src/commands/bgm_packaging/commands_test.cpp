/*
 * Drives the library commands through the command harness, as a page would, and checks the reply
 * text, the records in it and the files left on disk. Each test opens a temporary data root and
 * then registers the commands on a registry of its own. The tests cover arguments and refusals,
 * the import of real drafts, and what a listing says about copies or index files that can't be
 * read. Several tests damage a file between two calls, so the order of their calls is part of what
 * they check.
 */
#include "commands/bgm_packaging/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/fs.h"
#include "app/paths.h"
#include "bgm_packaging/bgm_library.h"
#include "bgm_packaging/default_resources.h"
#include "bgm_packaging/library_paths.h"
#include "bgm_packaging/packaging_library.h"
#include "support/fake_invoke.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo::bgm_packaging {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

// The shared fixtures beside the checkout: drafts the editor saved itself.
fs::path fixtures_dir() {
    return testing::shared_fixtures_dir();
}

// Puts the draft at the place inside a preset folder where the import looks for it, and gives the
// folder back so that the call can stand inside an expression.
fs::path make_preset(const fs::path& dir, const std::string& draft) {
    write_text_file(dir / "preset_draft" / "draft_content.json", draft);
    return dir;
}

constexpr const char* kMusicDraft =
    R"({"materials":{"audios":[{"type":"music","id":"a1","name":"Rain","music_id":"m1","duration":1000}]}})";
constexpr const char* kStickerDraft = R"({"materials":{"stickers":[{"id":"s1","name":"星"}]}})";

// A registry, a harness and an empty resource folder for one test. The commands are registered
// before the harness is built on the registry. Tests declare their TempDataRoot before this
// object, so the data root is still there when the harness is destroyed.
struct Library {
    std::shared_ptr<ipc::CommandRegistry> registry = std::make_shared<ipc::CommandRegistry>();
    std::unique_ptr<testing::CommandHarness> harness;
    fs::path resources = testing::make_temp_dir("res");

    Library() {
        register_bgm_packaging_commands(*registry);
        harness = std::make_unique<testing::CommandHarness>(registry);
        harness->app().set_resource_dir(resources);
    }
    // For calls that must succeed. A failure is recorded with EXPECT, because ASSERT can't be used
    // in a function that returns a value, and the caller gets an empty object. Tests that expect a
    // refusal use the harness directly.
    json::Value call(const std::string& name, const json::Object& args = {}) {
        auto outcome = harness->invoke(name, args);
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.text;
        return outcome.ok ? outcome.value() : json::Value(json::Object{});
    }
};

// Copies the strings out, so the list stays valid when the reply it came from was a temporary.
std::vector<std::string> texts(const json::Value& reply, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : reply.at(key).as_array()) out.emplace_back(v.as_string());
    return out;
}

std::vector<std::string> package_ids(const json::Value& reply, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : reply.at(key).as_array()) out.emplace_back(v.at("package_id").as_string());
    return out;
}

TEST(BgmPackagingCommands, AnswerTheWholeLibraryAndReadTheirArguments) {
    testing::TempDataRoot root;
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_bgm_packaging_commands(*registry);
    testing::CommandHarness harness(registry);
    harness.app().set_resource_dir(testing::make_temp_dir("res"));

    auto music = harness.invoke("list_user_bgm_library");
    ASSERT_TRUE(music.ok) << music.text;
    // The record keeps its member order.
    EXPECT_TRUE(music.text.starts_with(R"({"ok":true,"index_file":)")) << music.text;
    auto packaging = harness.invoke("list_packaging_resource_library");
    ASSERT_TRUE(packaging.ok) << packaging.text;
    EXPECT_TRUE(packaging.text.starts_with(R"({"ok":true,"index_file":)")) << packaging.text;
    for (const char* name : {"list_bgm_preset_candidates", "list_packaging_preset_candidates"}) {
        auto candidates = harness.invoke(name);
        ASSERT_TRUE(candidates.ok) << name;
        // The whole text is compared: with no presets found the reply is still a record, and its
        // list is empty rather than absent.
        EXPECT_EQ(candidates.text, R"({"presets":[]})");
    }

    // Only packageId is given, so the handler stops at the second argument. The package x doesn't
    // exist either, but the error is about the missing key, which shows that the library was not
    // asked.
    auto missing = harness.invoke("set_bgm_resource_package_enabled", json::Object{{"packageId", "x"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "invalid args `enabled` for command `set_bgm_resource_package_enabled`: "
                            "command set_bgm_resource_package_enabled missing required key enabled");
    // With both arguments present the same id reaches the library, which now refuses it as
    // unknown.
    auto unknown = harness.invoke("set_bgm_resource_package_enabled", json::Object{{"packageId", "x"}, {"enabled", true}});
    EXPECT_EQ(unknown.text, "BGM 音乐组不存在，请刷新后重试。");
    // Deleting what is not there is refused, as every other deletion is.
    const std::pair<const char*, json::Object> deletions[] = {
        {"delete_user_bgm", {{"bgmId", "../../nope"}}},
        {"delete_bgm_resource_package", {{"packageId", "../../nope"}}},
        {"delete_packaging_resource_package", {{"packageId", "../../nope"}}},
    };
    // Matched to the deletions above by position, so a new case needs an entry at the same index
    // in both arrays. The ids have the form of relative paths and get the ordinary answer for an
    // entry that doesn't exist.
    const char* refusals[] = {"要删除的 BGM 不存在，请刷新后重试。", "BGM 音乐组不存在，请刷新后重试。",
                              "包装资源不存在，请刷新后重试。"};
    for (std::size_t i = 0; i < std::size(deletions); ++i) {
        const auto refused = harness.invoke(deletions[i].first, deletions[i].second);
        EXPECT_FALSE(refused.ok) << deletions[i].first;
        EXPECT_EQ(refused.text, refusals[i]) << deletions[i].first;
    }
    // An empty list of paths is a success with nothing imported, not an error.
    auto imported = harness.invoke("import_user_bgm_files", json::Object{{"paths", json::Array{}}});
    ASSERT_TRUE(imported.ok) << imported.text;
    for (const char* name : {"delete_user_bgm", "import_bgm_resource_preset", "delete_bgm_resource_package",
                             "set_packaging_resource_enabled", "set_packaging_resource_package_enabled",
                             "import_packaging_resource_preset", "delete_packaging_resource_package"}) {
        const auto* entry = registry->find(name);
        ASSERT_NE(entry, nullptr) << name;
        // They read folders the user picked: never on the serial thread.
        EXPECT_EQ(entry->kind, ipc::CommandRegistry::Entry::Kind::blocking) << name;
    }
}

TEST(BgmPackagingCommands, MusicOfAppSavedDraftsIsAcceptedAndARefusalSaysWhatIsThere) {
    testing::TempDataRoot root;
    Library library;
    // A row with a music_id expects an import with exactly that id and name; a row without one
    // expects the refusal text in error.
    struct Case {
        const char* draft;
        const char* music_id;  // nullptr: refused with `error`
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        // A local mp3: "extract_music" with the editor's own id for the file.
        {"jy560-win-photos-localmusic", "8c33b208-324f-4c47-84d5-50c5030b8738", "似是故人来.mp3", nullptr},
        {"jy550-win-photo-librarymusic", "7087077268468303909", "似是故人来（Cover 梅艳芳）（剪辑版3）", nullptr},
        {"jy590-win-blank", nullptr, nullptr, "预设中没有音频素材，没有可加入的音乐。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.draft);
        // The saved draft is copied into a new preset folder, so the import works on a copy and
        // the fixture stays as it is.
        const fs::path preset = testing::make_temp_dir("preset") / c.draft;
        fs::create_directories(preset / "preset_draft");
        fs::copy_file(fixtures_dir() / "draft-folder" / c.draft / "draft_content.json",
                      preset / "preset_draft" / "draft_content.json");
        // Goes past Library::call, which would record the refusal expected for the last row as a
        // test failure.
        auto outcome = library.harness->invoke("import_bgm_resource_preset", json::Object{{"presetDir", preset.string()}});
        if (c.music_id == nullptr) {
            ASSERT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.text, c.error);
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.text;
        const auto reply = outcome.value();
        // One library serves all rows, so packages pile up from row to row. The one just imported
        // is expected at the end of the list.
        const auto& package = reply.at("resource_packages").as_array().back();
        ASSERT_EQ(package.at("resources").as_array().size(), 1u);
        const auto& music = package.at("resources").as_array()[0];
        EXPECT_EQ(music.at("music_id").as_string(), c.music_id);
        EXPECT_EQ(music.at("name").as_string(), c.name);
        // The reference is built from the package id, the word music and the music id, so for the
        // second row it ends in ":music:7087077268468303909".
        EXPECT_EQ(music.at("bgm_ref").as_string(), std::string(package.at("package_id").as_string()) + ":music:" + c.music_id);
    }
}

// A damaged built-in copy is named, not fatal; deleting it brings the shipped one back.
TEST(BgmPackagingCommands, ADamagedBuiltInCopyIsSkippedNamedAndRemovable) {
    testing::TempDataRoot root;
    Library library;
    // The shipped presets must be in the resource folder before the first listings, which put the
    // copies into the library that are damaged further down.
    make_preset(library.resources / "bgm-presets" / kBuiltinBgmFolder, kMusicDraft);
    make_preset(library.resources / "packaging-presets" / kBuiltinPackagingFolder, kStickerDraft);
    library.call("list_user_bgm_library");
    library.call("list_packaging_resource_library");
    // A package of the user's own stands beside the built-in one, so the checks below can tell a
    // listing that skips one package from a listing that gives up.
    const fs::path user = make_preset(testing::make_temp_dir("u") / "mine", kMusicDraft);
    library.call("import_bgm_resource_preset", {{"presetDir", user.string()}});
    library.call("set_bgm_resource_package_enabled", {{"packageId", kBuiltinBgmPackageId}, {"enabled", false}});

    // What differs between the two libraries: the listing command, the key its packages are listed
    // under, the built-in id and the folder of the copy.
    struct Side {
        const char* list;
        const char* packages;
        const char* id;
        fs::path copy;
    };
    const Side sides[] = {
        {"list_user_bgm_library", "resource_packages", kBuiltinBgmPackageId,
         bgm_library_dir() / "packages" / kBuiltinBgmFolder},
        {"list_packaging_resource_library", "packages", kBuiltinPackagingPackageId,
         packaging_library_dir() / "packages" / kBuiltinPackagingFolder},
    };
    for (const auto& side : sides) {
        SCOPED_TRACE(side.list);
        const fs::path draft = side.copy / "preset_draft" / "draft_content.json";
        // A lone brace is not complete JSON, so the copy's draft exists but can't be parsed.
        write_text_file(draft, "{");
        const auto damaged = library.call(side.list);
        const auto warnings = texts(damaged, "warnings");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(display_path(side.copy)), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("无法读取，已跳过"), std::string::npos) << warnings[0];
        // The comparison is with a list of exactly one id, so naming a healthy package as
        // unreadable would fail too.
        EXPECT_EQ(package_ids(damaged, "unreadable_packages"), std::vector<std::string>{side.id});
        // The record stays as it was, beside the rest of the library.
        const auto listed = package_ids(damaged, side.packages);
        EXPECT_NE(std::find(listed.begin(), listed.end(), side.id), listed.end());

        // The key is compared as a std::string, by its characters; two const char pointers would
        // be compared by address. On the music side the key is resource_packages, which selects
        // the other command.
        library.call(side.packages == std::string("packages") ? "delete_packaging_resource_package"
                                                              : "delete_bgm_resource_package",
                     {{"packageId", side.id}});
        // The folder must be gone before the next listing. Otherwise the readable draft found
        // afterwards would not prove that the copy was made anew.
        EXPECT_FALSE(fs::exists(side.copy));
        const auto repaired = library.call(side.list);
        EXPECT_TRUE(texts(repaired, "warnings").empty());
        EXPECT_TRUE(repaired.at("unreadable_packages").as_array().empty());
        // The same path that held the lone brace now parses as an object again.
        EXPECT_TRUE(testing::parse_json(read_text_file(draft)).is_object());
    }
    // A readable built-in package is still not the user's to delete.
    const auto kept = library.call("delete_bgm_resource_package", {{"packageId", kBuiltinBgmPackageId}});
    // The call answers success, yet the package stays: two remain, the built-in one and the
    // user's. The reply shows the library as it is, so a caller can't take success as proof of
    // deletion.
    EXPECT_EQ(package_ids(kept, "resource_packages").size(), 2u);
    EXPECT_TRUE(fs::exists(sides[0].copy));
}

TEST(BgmPackagingCommands, AStalePackageThatCannotBeReadIsListedNamedAndDeletable) {
    testing::TempDataRoot root;
    Library library;
    const fs::path source = make_preset(testing::make_temp_dir("src") / "礼盒", kStickerDraft);
    const fs::path other = make_preset(testing::make_temp_dir("src") / "星星", kStickerDraft);
    library.call("import_packaging_resource_preset", {{"presetDir", source.string()}});
    const auto imported = library.call("import_packaging_resource_preset", {{"presetDir", other.string()}});
    const auto& all = imported.at("packages").as_array();
    // The package is looked up by its name, so the test doesn't depend on the order of the list.
    const auto found = std::find_if(all.begin(), all.end(), [](const json::Value& p) { return p.at("name") == "礼盒"; });
    ASSERT_NE(found, all.end());
    // A reference into the imported reply. The id and the path are copied out of it below and used
    // after the index has been changed.
    const json::Value& stale = *found;
    const std::string id(stale.at("package_id").as_string());
    const fs::path copy(std::string(stale.at("preset_path").as_string()));

    // An index written before draft_path existed asks for a refresh, and the
    // copy's draft is gone meanwhile.
    std::string index = read_text_file(packaging_resource_index_path());
    // The inner search finds this package's first sticker reference and the outer one the next
    // draft_path after it, so the other package's entry is left alone. The text must match the
    // index as it is written, spaces included. If either search finds nothing, the result is npos
    // and the test stops at the next line.
    const auto at = index.find("\"draft_path\": \"root\",", index.find(id + ":sticker"));
    ASSERT_NE(at, std::string::npos);
    // The trailing comma goes with the key, so the index is still valid JSON and only the field is
    // missing.
    index.erase(at, std::string("\"draft_path\": \"root\",").size());
    write_text_file(packaging_resource_index_path(), index);
    fs::remove(copy / "preset_draft" / "draft_content.json");

    const auto listed = library.call("list_packaging_resource_library");
    EXPECT_EQ(package_ids(listed, "packages").size(), 3u);  // the built-in one, both user packages
    EXPECT_EQ(package_ids(listed, "unreadable_packages"), std::vector<std::string>{id});
    const auto warnings = texts(listed, "warnings");
    ASSERT_EQ(warnings.size(), 1u);
    // The full text is pinned: the package's name, the path of its copy, the reason in brackets
    // and the way out, which is to delete and import again.
    EXPECT_EQ(warnings[0], "包装资源“礼盒”无法读取，已跳过：" + display_path(copy) +
                               "（所选目录不是有效的剪映组合预设）。可删除这个资源包后重新导入。");

    const auto deleted = library.call("delete_packaging_resource_package", {{"packageId", id}});
    // The built-in package and the other user package remain, so the deletion took only the
    // unreadable one.
    EXPECT_EQ(package_ids(deleted, "packages").size(), 2u);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(texts(library.call("list_packaging_resource_library"), "warnings").empty());
}

// The start-up listing sets a damaged index aside; the page's first listing says where it went.
TEST(BgmPackagingCommands, ASetAsideIndexIsNamedInThePagesNextReply) {
    testing::TempDataRoot root;
    Library library;
    // Two kinds of damage: the music index is valid JSON with a number as bgm_id, while the
    // packaging index isn't JSON at all. Both must end up set aside.
    write_text_file(bgm_library_index_path(), R"({"items":[{"bgm_id":1}]})");
    write_text_file(packaging_resource_index_path(), "{");
    // Runs after the damaged files are written and before any command, so the files are moved with
    // no page there to be told. The message has to be kept until the first listing.
    init_default_resources_at_startup(library.resources);

    struct Side {
        const char* list;
        fs::path index;
        const char* label;
    };
    for (const auto& side : {Side{"list_user_bgm_library", bgm_library_index_path(), "BGM 索引"},
                             Side{"list_packaging_resource_library", packaging_resource_index_path(), "包装资源索引"}}) {
        SCOPED_TRACE(side.list);
        fs::path aside;
        // The end of the new file name is not known to the test, so it searches the index's folder
        // for the index name followed by ".broken-".
        for (const auto& e : list_dir_sorted(side.index.parent_path())) {
            if (e.path().filename().string().starts_with(side.index.filename().string() + ".broken-")) aside = e.path();
        }
        ASSERT_FALSE(aside.empty());
        const auto first = texts(library.call(side.list), "warnings");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0], std::string(side.label) + "无法读取，已另存为 " + display_path(aside) +
                                "，原有内容未被覆盖；其中的条目暂不显示，可从该文件找回。");
        // The message is given once. The second listing of the same library has no warning left.
        EXPECT_TRUE(texts(library.call(side.list), "warnings").empty());
    }
}

}  // namespace
}  // namespace tarvo::bgm_packaging
