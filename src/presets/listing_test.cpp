/*
 * Checks how preset folders are scanned into lists of presets and categories, and how the folder,
 * manifest and index lookups below those scans behave. Tests build a small tree in a temporary
 * folder, run one scan or lookup on it, and compare the result with fixed values. Calls that pass
 * no folder resolve it through LOCALAPPDATA, so the fixture has to stand where that variable
 * points. Presets are read back by position, so the checks on single entries also depend on the
 * order that the name lists assert first.
 */
#include "presets/listing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/shipped_resources.h"
#include "presets/preset_paths.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::PresetShape;

// Keeps the scan's order, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names_of(const PresetScan& scan) {
    std::vector<std::string> out;
    for (const auto& p : scan.presets) out.push_back(p.name);
    return out;
}

// Runs one input per accepted kind of folder, since the resolver decides by the last two path
// names and, for other names, by which candidate exists.
TEST(CombinationPresetDir, EveryFolderOfJianyingProLeadsToThePresetFolder) {
    testing::TempDataRoot root;
    const auto jy = testing::make_jianying_fixture(root.base());
    const fs::path combination = jy.store.parent_path();
    const fs::path other = testing::make_temp_dir("other");
    // The upper-case name shows that matching ignores ASCII case while the result keeps the
    // spelling given. No Presets folder is made inside it, because a recognised name is accepted
    // without looking at the disk.
    fs::create_directories(other / "COMBINATION");
    struct Case {
        std::optional<std::string> custom;
        fs::path expected;
        bool from_user;
    };
    // Blank text counts as no choice and gives the default with from_user false. User Data has no
    // Combination folder directly inside, so the second candidate, Presets/Combination/Presets, is
    // found. The plain other folder has neither candidate, so the first one, Combination/Presets,
    // is returned although it does not exist.
    const std::vector<Case> cases = {
        {std::nullopt, jy.store, false},
        {std::string("   "), jy.store, false},
        {jy.store.string(), jy.store, true},
        {"  " + jy.store.string() + "/  ", jy.store, true},
        {combination.string(), combination / "Presets", true},
        {(other / "COMBINATION").string(), other / "COMBINATION" / "Presets", true},
        {jy.resources.string(), combination / "Presets", true},
        {(jy.user_data / "Presets").string(), jy.store, true},
        {jy.user_data.string(), jy.store, true},
        {other.string(), other / "Combination" / "Presets", true},
        {(other / "presets").string(), other / "presets" / "Combination" / "Presets", true},
    };
    for (const auto& c : cases) {
        const auto dir = jianying_combination_preset_dir(c.custom);
        // Appending an empty component gives both sides a trailing separator, so "Presets/" and
        // "Presets" compare equal.
        EXPECT_EQ((dir.path / "").lexically_normal(), (c.expected / "").lexically_normal()) << c.custom.value_or("<none>");
        EXPECT_EQ(dir.from_user, c.from_user) << c.custom.value_or("<none>");
    }
}

TEST(CombinationPresetDir, NoFolderWithoutLocalAppData) {
    testing::TempDataRoot root;
    // The value is copied before unsetenv, because the pointer from getenv need not stay valid
    // after that. The variable must be set here, since a std::string cannot be built from null.
    const std::string saved = std::getenv("LOCALAPPDATA");
    ::unsetenv("LOCALAPPDATA");
    // Both calls have to run while the variable is gone. It is put back before the checks, so
    // later tests find it again whatever the outcome here.
    const auto dir = jianying_combination_preset_dir(std::nullopt);
    const auto scan = scan_local_presets(std::nullopt);
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
    EXPECT_TRUE(dir.path.empty());
    // An unknown default folder is reported as empty text, with neither a warning nor an error.
    EXPECT_EQ(scan.preset_dir, "");
    EXPECT_EQ(scan.store_path, "");
    EXPECT_FALSE(scan.exists);
    EXPECT_TRUE(scan.presets.empty() && scan.categories.empty() && scan.warnings.empty());
}

// Mixes the fixture's own preset with folders that each lack something, to show what a listing
// falls back to for a missing id, name, manifest or cover.
TEST(LocalPresets, ListsTheFolderWithIndexCategoriesSortedByName) {
    testing::TempDataRoot root;
    const auto jy = testing::make_jianying_fixture(root.base());
    testing::write_preset(jy.store, PresetShape{.folder = "b-folder", .id = "unknown-id", .name = "Beta", .cover = true});
    testing::write_preset(jy.store, PresetShape{.folder = "a-folder", .id = std::nullopt, .name = "Zed"});
    // A folder without a manifest is still listed, under its folder name and with no id.
    testing::write_preset(jy.store, PresetShape{.folder = "no-manifest", .write_manifest = false});
    testing::write_preset(jy.store, PresetShape{.folder = "empty-name", .id = "e", .name = ""});
    testing::write_text_file(jy.store / "b-folder" / "b-folder.jpg", "jpg");  // wins over .png
    testing::write_text_file(jy.store / "loose-file.json", "{}");                 // not a folder

    const auto scan = scan_local_presets(jy.store.string());
    EXPECT_TRUE(scan.exists);
    EXPECT_EQ(scan.preset_dir, jy.store.string());
    EXPECT_EQ(scan.store_path, jy.index().string());
    EXPECT_TRUE(scan.warnings.empty());
    // The order is by bytes: the empty name first, capitals before small letters, so "Zed" comes
    // before "no-manifest", and the multi-byte Chinese name last. An empty name in a manifest
    // stays empty and is not replaced by the folder name.
    EXPECT_EQ(names_of(scan), (std::vector<std::string>{"", "Beta", "Zed", "no-manifest", "剪映自带"}));
    ASSERT_EQ(scan.categories.size(), 1u);
    EXPECT_EQ(scan.categories[0].to_json(),
              parse_json(std::string(R"({"id":")") + testing::kFixtureCategoryId + R"(","name":"我的组合","parent_id":null})"));

    const auto& own = scan.presets[4];
    EXPECT_EQ(own.id, testing::kFixturePresetId);
    EXPECT_EQ(own.category_id, testing::kFixtureCategoryId);
    EXPECT_EQ(own.category_name, "我的组合");
    EXPECT_EQ(own.analysis.at("slot_count"), 1);
    const auto& beta = scan.presets[1];
    EXPECT_EQ(beta.category_id, std::nullopt);  // its id is not in the index
    // The cover lookup tries jpeg, then jpg, then png, so the jpg written above is the one
    // reported.
    EXPECT_EQ(beta.cover_path, (jy.store / "b-folder" / "b-folder.jpg").string());
    const auto& bare = scan.presets[3];
    EXPECT_EQ(bare.id, std::nullopt);
    EXPECT_EQ(bare.manifest_path, std::nullopt);
    EXPECT_EQ(bare.cover_path, std::nullopt);
    // Stops the test here if the value is absent, since the next line dereferences it.
    ASSERT_TRUE(bare.updated_at.has_value());
    EXPECT_GT(*bare.updated_at, 1'600'000'000u);

    // The record's members, in their order, with nulls written out.
    const auto text = json::write_compact_ordered(bare.to_json());
    // The comparison ends before "folder_path", because the temporary folder's path follows there
    // and differs between runs.
    EXPECT_EQ(text.substr(0, text.find("\"folder_path\"")), R"({"id":null,"name":"no-manifest","folder_name":"no-manifest",)");
    EXPECT_NE(text.find(R"("manifest_path":null,"updated_at":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("tags":[],"orientation":null,"analysis":{)"), std::string::npos) << text;
    // 18 is the length of the expected ending: 12 characters for the quoted key, 1 for the colon,
    // 4 for null and 1 for the brace. It also proves that sort_order is the last member.
    EXPECT_EQ(text.substr(text.size() - 18), R"("sort_order":null})");
}

// A bad index costs only the categories. Text that does not parse and JSON of the wrong shape give
// different warnings, while a missing index gives none.
TEST(LocalPresets, IndexProblemsGiveOneWarningAndStillListTheFolders) {
    struct Case {
        const char* index;
        const char* warning;  // nullptr: none
    };
    // In the fifth case the store is well formed, but its group types are 0.0 and "0". Only an
    // integer 0 marks a category group, so both groups are passed over without a warning.
    const std::vector<Case> cases = {
        {"not json", "剪映官方分类索引解析失败，暂时只展示本地文件夹。"},
        {"[1,2]", "剪映官方分类索引结构异常，暂时只展示本地文件夹。"},
        {R"({"preset_virtual_store":{}})", "剪映官方分类索引结构异常，暂时只展示本地文件夹。"},
        {R"({"other":[]})", "剪映官方分类索引结构异常，暂时只展示本地文件夹。"},
        {R"({"preset_virtual_store":[{"type":0.0,"value":[{"id":"c","type":0}]},{"type":"0","value":[{"id":"d","type":0}]}]})", nullptr},
        {nullptr, nullptr},  // no index at all
    };
    for (const auto& c : cases) {
        // A new root for each case keeps one case's index from reaching the next.
        testing::TempDataRoot root;
        const auto jy = testing::make_jianying_fixture(root.base());
        if (c.index) testing::write_text_file(jy.index(), c.index);
        else fs::remove(jy.index());
        const auto scan = scan_local_presets(std::nullopt);
        const std::string label = c.index ? c.index : "<missing>";
        EXPECT_EQ(scan.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{}) << label;
        EXPECT_TRUE(scan.categories.empty()) << label;
        ASSERT_EQ(scan.presets.size(), 1u) << label;
        EXPECT_EQ(scan.presets[0].category_id, std::nullopt) << label;
        // The index path is reported even when the file was removed, as long as the preset folder
        // itself exists.
        EXPECT_EQ(scan.store_path, jy.index().string()) << label;
    }
}

// Covers which index items become categories and how links are resolved. An item needs type 0 and
// an id, so p1, p2 and the entry without an id drop out, and "sub", which has no name, shows its
// id instead.
TEST(LocalPresets, CategoryTreeFromTheIndex) {
    testing::TempDataRoot root;
    const auto jy = testing::make_jianying_fixture(root.base());
    testing::write_text_file(jy.index(), R"({"preset_virtual_store":[
        {"type":0,"value":[{"id":"top","name":"顶层","type":0},{"id":"sub","type":0},{"id":"p1","name":"x","type":1},
                           {"id":"p2","name":"y","type":-3},{"name":"no id","type":0}]},
        {"type":1,"value":[{"child_id":"sub","parent_id":"top"},{"child_id":"top","parent_id":""},
                           {"child_id":"jy-own-preset-0001","parent_id":"ghost"},{"child_id":"jy-own-preset-0001","parent_id":"sub"}]},
        {"type":1e0,"value":[{"child_id":"sub","parent_id":"nowhere"}]}]})");
    const auto scan = scan_local_presets(std::nullopt);
    json::Array categories;
    for (const auto& c : scan.categories) categories.push_back(c.to_json());
    // "sub" precedes "top" although the index lists them the other way round. An empty parent_id
    // becomes null, and the link to "nowhere" in the 1e0 group leaves "sub" under "top".
    EXPECT_EQ(json::Value(categories),
              parse_json(R"([{"id":"sub","name":"sub","parent_id":"top"},{"id":"top","name":"顶层","parent_id":null}])"));
    ASSERT_EQ(scan.presets.size(), 1u);
    EXPECT_EQ(scan.presets[0].category_id, "sub");  // the later link wins
    EXPECT_EQ(scan.presets[0].category_name, "sub");
}

// No fixture is created under this root, so neither the custom folder nor the default one exists.
// Only the path the user chose is still named in the result.
TEST(LocalPresets, MissingCustomFolderKeepsTheResolvedPath) {
    testing::TempDataRoot root;
    const fs::path nowhere = root.base() / "nowhere";
    const auto scan = scan_local_presets(nowhere.string());
    // With no known folder name and no candidate on disk, the resolver falls back to its first
    // candidate below the given path.
    EXPECT_EQ(scan.preset_dir, (nowhere / "Combination" / "Presets").string());
    EXPECT_FALSE(scan.exists);
    EXPECT_EQ(scan.store_path, "");
    // The default folder that does not exist is not named.
    EXPECT_EQ(scan_local_presets(std::nullopt).preset_dir, "");
}

// The folder gains files step by step, and each new one changes which manifest is chosen.
TEST(PresetManifest, SearchOrderAndFailures) {
    const fs::path dir = testing::make_temp_dir("manifest");
    // rfind with position 0 tests for a prefix. The rest of the message is the system's error
    // text, which is not fixed.
    EXPECT_EQ(find_preset_manifest_path(dir / "missing", "x").error().rfind("读取预设目录失败：", 0), 0u);
    EXPECT_EQ(find_preset_manifest_path(dir, "x").error(), "预设目录缺少 manifest JSON。");
    EXPECT_EQ(read_preset_manifest(dir, "x"), json::Value(json::Object{}));
    fs::create_directories(dir / "folder.json");  // a folder is no manifest
    testing::write_text_file(dir / "b.JSON", R"({"id":"upper"})");
    testing::write_text_file(dir / "c.json", R"({"id":"lower"})");
    // No x.json exists yet, so the first regular file with the extension in byte order is taken,
    // and the extension matches in any case.
    EXPECT_EQ(find_preset_manifest_path(dir, "x").value(), dir / "b.JSON");
    testing::write_text_file(dir / "x.json", "[1]");
    // The named file now wins over b.JSON. Its array comes back as it is, since the reader does
    // not require an object.
    EXPECT_EQ(read_preset_manifest(dir, "x"), parse_json("[1]"));
    // A broken named file gives an empty object. The lookup has already settled on it, so b.JSON
    // is not tried instead.
    testing::write_text_file(dir / "x.json", "{broken");
    EXPECT_EQ(read_preset_manifest(dir, "x"), json::Value(json::Object{}));
}

// The index adds order, names, categories and tags to the folders on disk, matched by slug. The
// folders are created in scrambled order so that the result cannot come from creation order.
TEST(BuiltinPresets, IndexDataSortOrderAndCategories) {
    const fs::path dir = testing::make_temp_dir("builtin");
    for (const char* slug : {"p-none-b", "p-none-a", "p-ten", "p-minus", "p-zero", "p-five-b", "p-five-a", "p-blank"}) {
        testing::write_preset(dir, PresetShape{.folder = slug, .id = std::string("id-") + slug, .name = slug});
    }
    // "ghost" has no folder and so yields no preset. The blank name of p-minus leaves the
    // manifest's name in place, and the unknown member "extra" does not spoil the index.
    testing::write_text_file(dir / "builtin-index.json", R"({"presets":[
        {"slug":"p-ten","sort_order":10,"category":"X","tags":["t1"],"orientation":"landscape"},
        {"slug":"p-minus","sort_order":-1,"category":"Y","name":"  "},
        {"slug":"p-zero","sort_order":0,"category":"   ","orientation":""},
        {"slug":"p-five-b","sort_order":5,"name":"五 B"},
        {"slug":"p-five-a","sort_order":5,"name":"五 A"},
        {"slug":"ghost","category":"X"},
        {"slug":"p-blank","sort_order":99,"category":"Y"},
        {"slug":"p-blank","category":"Z","extra":true}]})");
    const auto scan = scan_builtin_presets(dir);
    EXPECT_TRUE(scan.exists);
    EXPECT_EQ(scan.store_path, "");
    EXPECT_TRUE(scan.warnings.empty());
    // Numbers sort upwards, so -1 and 0 come first. The two entries with 5 are ordered by name,
    // and presets without a number follow last, also by name.
    EXPECT_EQ(names_of(scan),
              (std::vector<std::string>{"p-minus", "p-zero", "五 A", "五 B", "p-ten", "p-blank", "p-none-a", "p-none-b"}));
    std::vector<std::string> categories;
    for (const auto& c : scan.categories) categories.push_back(c.id + "/" + c.name);
    // A built-in category has no id of its own, so its name serves as both id and name. Each
    // appears once although several elements may use it.
    EXPECT_EQ(categories, (std::vector<std::string>{"X/X", "Y/Y", "Z/Z"}));
    const auto& ten = scan.presets[4];
    EXPECT_EQ(ten.category_id, "X");
    EXPECT_EQ(ten.tags, std::vector<std::string>{"t1"});
    EXPECT_EQ(ten.orientation, "landscape");
    EXPECT_EQ(ten.sort_order, 10);
    EXPECT_EQ(scan.presets[1].orientation, "");            // blank is kept
    EXPECT_EQ(scan.presets[1].category_id, std::nullopt);  // blank category is none
    // The later element replaces the earlier one whole. Its missing sort_order does not inherit
    // 99, which would have put p-blank before the unnumbered presets by number.
    EXPECT_EQ(scan.presets[5].sort_order, std::nullopt);   // the later p-blank element wins
    EXPECT_EQ(scan.presets[5].category_id, "Z");
    EXPECT_EQ(scan.presets[6].sort_order, std::nullopt);
}

// One unusable element discards the whole index, here a fractional sort order, a missing slug, a
// repeated key or tags that are not a list. The folder is then listed from its manifest alone,
// without a warning.
TEST(BuiltinPresets, UnusableIndexListsFoldersWithoutIndexData) {
    for (const char* index : {R"({"presets":[{"slug":"p","sort_order":1.5}]})", R"({"presets":[{"name":"no slug"}]})",
                              R"({"presets":[{"slug":"p","name":"A","name":"B"}]})",
                              R"({"presets":[{"slug":"p","sort_order":3}],"presets":[{"slug":"p","sort_order":4}]})",
                              R"({"presets":[{"slug":"p","tags":"t"}]})", R"({"presets":{}})", "not json", "[]"}) {
        const fs::path dir = testing::make_temp_dir("builtin");
        testing::write_preset(dir, PresetShape{.folder = "p", .id = "id-p", .name = "P"});
        testing::write_text_file(dir / "builtin-index.json", index);
        const auto scan = scan_builtin_presets(dir);
        ASSERT_EQ(scan.presets.size(), 1u) << index;
        EXPECT_EQ(scan.presets[0].name, "P") << index;
        // A partly used index would show here, for example as 3 or 4 from the text with the
        // repeated "presets" key.
        EXPECT_EQ(scan.presets[0].sort_order, std::nullopt) << index;
        EXPECT_TRUE(scan.categories.empty() && scan.warnings.empty()) << index;
    }
    const fs::path missing = testing::make_temp_dir("builtin") / "absent";
    // A missing folder, unlike a bad index, does give a warning, and its path is still reported.
    const auto scan = scan_builtin_presets(missing);
    EXPECT_EQ(scan.warnings, std::vector<std::string>{"未找到内置预设目录。"});
    EXPECT_EQ(scan.preset_dir, missing.string());
    EXPECT_FALSE(scan.exists);
}

// The given resource folder first, then beside the program (the build tree's
// generated collection, or where it is expected when it is not built yet).
TEST(BuiltinPresets, FolderSearchOrder) {
    const fs::path r = testing::make_temp_dir("res");
    // The resource folder is still empty, so the lookup falls through to the program's folder. The
    // steps below add places from lower to higher priority, and each must win over those before
    // it.
    EXPECT_EQ(builtin_presets_dir(r), program_dir().value() / "resources" / "builtin-presets");
    testing::write_text_file(r / "builtin-presets", "a file counts too");
    EXPECT_EQ(builtin_presets_dir(r), r / "builtin-presets");
    // The plain file from the step above is still there, which shows that the nested folder is
    // preferred.
    fs::create_directories(r / "resources" / "builtin-presets");
    EXPECT_EQ(builtin_presets_dir(r), r / "resources" / "builtin-presets");
}

// The index is handed on without a check of its shape, so a top-level array comes back unchanged.
// A missing or broken file gives an empty object.
TEST(FavoritePresetIndex, PassesAnyJsonThrough) {
    testing::TempDataRoot root;
    EXPECT_EQ(load_local_favorite_preset_index(), json::Value(json::Object{}));
    const fs::path index = root.data_root() / "presets" / "index.json";
    testing::write_text_file(index, R"([{"preset_id":"local:a"}])");
    EXPECT_EQ(load_local_favorite_preset_index(), parse_json(R"([{"preset_id":"local:a"}])"));
    testing::write_text_file(index, "{oops");
    EXPECT_EQ(load_local_favorite_preset_index(), json::Value(json::Object{}));
}

}  // namespace
}  // namespace tarvo::presets
