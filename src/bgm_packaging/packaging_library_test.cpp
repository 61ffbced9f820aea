/*
 * Checks the packaging library from the bottom up: resources drawn out of a draft, a package built
 * from a preset folder, the index on disk, the commands, and the list of preset candidates. Small
 * presets made on disk or in strings go through the real functions, and the tests read back
 * replies, the index file and the package folders. Tests that touch the library or the candidate
 * list declare a TempDataRoot first, because the index and the context file are found through path
 * functions, not passed in. Steps inside one test build on each other, so their order matters.
 */
#include "bgm_packaging/packaging_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "bgm_packaging/library_paths.h"
#include "agent_context_file/context_file.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::bgm_packaging {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

// Writes a single file, preset_draft/<draft_name>, and returns dir so that a call can stand where
// a path is expected. Covers and manifests are left to the tests that need them.
fs::path make_preset(const fs::path& dir, const std::string& draft, const std::string& draft_name = "draft_content.json") {
    write_text_file(dir / "preset_draft" / draft_name, draft);
    return dir;
}

// Yields two resources, in this order: sticker s1, then flower_text t1. Later tests rely on those
// positions. text_info_resources is an object here, not a list, and both shapes are accepted.
constexpr const char* kStickerDraft = R"({"materials":{"stickers":[{"id":"s1","name":"星"}],
    "text_templates":[{"id":"t1","text_info_resources":{"text_material_id":"T"}}]}})";

TEST(PackagingExtraction, CollectsTheFiveBucketsWithNamesVolumesAndNestedLabels) {
    // Entries without an id give no resource, and neither do videos. Odd shapes, such as segments
    // that are not a list or a drafts entry without a draft, must be passed over without losing
    // the rest.
    const auto draft = parse_json(R"({
        "materials":{
            "audios":[{"name":"no id"},{"id":"a2","duration":12345678},{"id":"a3","name":" 叮 ","duration":999}],
            "stickers":[{"id":"x"},{"id":"s2","name":"   "}],
            "videos":[{"id":"v1"}],
            "text_templates":[{"id":"t1","text_info_resources":[{"text_material_id":"T1"}]},
                              {"id":"t2","text_info_resources":{"text_material_id":"T2"}},
                              {"id":"t3","text_info_resources":[]}],
            "video_effects":[{"id":"e1","effect_id":"E","resource_id":"R","duration":1.5}],
            "transitions":[{"id":"tr1","duration":-1}],
            "drafts":[{"draft":{"materials":{"stickers":[{"id":"n1"}]},
                                "tracks":[{"segments":[{"material_id":"n1","volume":0.3}]}]}},
                      {"nothing":1}]
        },
        "tracks":[
            {"segments":[{"material_id":"a2","volume":2},{"extra_material_refs":["a3"],"volume":0}]},
            {"segments":"not a list"},
            {"segments":[{"material_id":"n1","volume":0.9}]}
        ]})");
    // The root call also walks the nested draft, so one vector receives both: nine root resources,
    // then n1.
    std::vector<PackagingResourceItem> out;
    collect_packaging_resources(draft, "pk", 0, "root", out);
    struct Expected {
        const char* ref;
        const char* name;
        std::uint64_t duration_ms;
        double volume;
        const char* text_material_id;
        const char* draft_path;
    };
    // Durations are divided by 1000 and cut down: 12345678 gives 12345, while 999, 1.5 and -1 give
    // 0. A missing or blank name becomes the kind plus the entry's place in its list, counting
    // skipped entries, so a2 is "sound 2" although it is the first sound kept. Kinds come in a
    // fixed order, not the draft's: video_effects precede text_templates here. A volume is matched
    // through material_id or extra_material_refs, and an explicit 0 is kept, not replaced by the
    // default 1.0.
    const Expected expected[] = {
        {"pk:sound:a2", "sound 2", 12345, 2.0, "", "root"},
        {"pk:sound:a3", "叮", 0, 0.0, "", "root"},
        {"pk:sticker:x", "sticker 1", 0, 1.0, "", "root"},
        {"pk:sticker:s2", "sticker 2", 0, 1.0, "", "root"},
        {"pk:video_effect:e1", "video_effect 1", 0, 1.0, "", "root"},
        {"pk:flower_text:t1", "flower_text 1", 0, 1.0, "T1", "root"},
        {"pk:flower_text:t2", "flower_text 2", 0, 1.0, "T2", "root"},
        {"pk:flower_text:t3", "flower_text 3", 0, 1.0, "", "root"},
        {"pk:transition:tr1", "transition 1", 0, 1.0, "", "root"},
        // Only the nested draft's own tracks count for its volume.
        {"pk:sticker:n1", "sticker 1", 0, 0.3, "", "root.drafts[0]"},
    };
    // Must stop the test on a mismatch, since the loop indexes expected by out's size.
    ASSERT_EQ(out.size(), std::size(expected));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].resource_ref, expected[i].ref) << i;
        EXPECT_EQ(out[i].name, expected[i].name) << i;
        EXPECT_EQ(out[i].duration_ms, expected[i].duration_ms) << i;
        EXPECT_DOUBLE_EQ(out[i].volume, expected[i].volume) << i;
        EXPECT_EQ(out[i].text_material_id, expected[i].text_material_id) << i;
        EXPECT_EQ(out[i].draft_path, expected[i].draft_path) << i;
    }
    // Index 4 is video effect e1, after two sounds and two stickers; the table has no columns for
    // these two ids.
    EXPECT_EQ(out[4].effect_id, "E");
    EXPECT_EQ(out[4].resource_id, "R");
    EXPECT_EQ(out.back().nested_depth, 1u);
}

// template.tmp serves as the draft when draft_content.json is not a regular file. The cover is
// found by its extension whatever the case, and notes.txt is passed over.
TEST(PackagingExtraction, FindsTheDraftTheCoverAndRefusesPresetsWithoutResources) {
    const fs::path dir = testing::make_temp_dir("preset");
    make_preset(dir, kStickerDraft, "template.tmp");
    fs::create_directories(dir / "preset_draft" / "draft_content.json");  // a folder does not count
    write_text_file(dir / "notes.txt", "x");
    write_text_file(dir / "COVER.PNG", "png");
    auto package = extract_packaging_package(dir, "user", "礼盒");
    ASSERT_TRUE(package) << package.error();
    // The id is a digest of the folder's display path, so the same folder gives the same id again.
    // "packaging:user:" takes 15 characters, which leaves 24 hex digits of the 39.
    EXPECT_EQ(package->package_id, ("packaging:user:" + sha256_hex(display_path(dir))).substr(0, 39));
    EXPECT_EQ(package->package_id.size(), 39u);
    EXPECT_EQ(package->cover_path, display_path(dir / "COVER.PNG"));
    // Kinds that do not occur are absent from counts, not listed with 0.
    EXPECT_EQ(package->counts, (std::map<std::string, std::uint64_t>{{"flower_text", 1}, {"sticker", 1}}));
    // A built-in package has one fixed id, whatever folder it is read from.
    EXPECT_EQ(extract_packaging_package(dir, "builtin", "x")->package_id, kBuiltinPackagingPackageId);

    // Three separate refusals: a readable draft with nothing usable in it, a folder without a
    // draft, and a draft that is not JSON. For the last, just the prefix is compared, so the
    // detail after it may vary.
    const fs::path videos = make_preset(testing::make_temp_dir("videos"), R"({"materials":{"videos":[{"id":"v"}]}})");
    EXPECT_EQ(extract_packaging_package(videos, "user", "v").error(), "预设中没有识别到音效、贴纸、花字、特效或转场。");
    EXPECT_EQ(extract_packaging_package(testing::make_temp_dir("none"), "user", "v").error(),
              "所选目录不是有效的剪映组合预设。");
    const fs::path broken = make_preset(testing::make_temp_dir("broken"), "{");
    EXPECT_TRUE(extract_packaging_package(broken, "user", "v").error().starts_with("解析包装资源草稿失败："));
}

// Loading keeps the file's order, so packages[0] is u1 until the save sorts.
TEST(PackagingIndex, SavesInItsOrderKeepsDefaultsAndSetsAsideAnUnreadableFile) {
    testing::TempDataRoot root;
    write_text_file(packaging_resource_index_path(), R"({"packages":[
        {"package_id":"u1","name":"a","source_type":"user","preset_path":"/a","imported_at":100,
         "counts":{"transition":1,"flower_text":2},
         "resources":[{"resource_ref":"u1:sound:1","kind":"sound","name":"n","material_id":"1","nested_depth":0}]},
        {"package_id":"b","name":"b","source_type":"builtin","preset_path":"/b","imported_at":1},
        {"package_id":"u2","name":"c","source_type":"user","preset_path":"/c","imported_at":200}]})");
    auto index = load_packaging_resource_index();
    ASSERT_TRUE(index);
    // Read the defaults before saving: the save sorts the same index in place, and packages[0] is
    // then another package. The record omits volume, enabled and both strings, and still loads.
    const auto& r = index->packages[0].resources[0];
    EXPECT_EQ(r.draft_path, "");
    EXPECT_EQ(r.text_material_id, "");
    EXPECT_DOUBLE_EQ(r.volume, 1.0);
    EXPECT_TRUE(r.enabled);
    ASSERT_TRUE(save_packaging_resource_index(*index));
    // The raw text is kept beside the parsed value because key order, number format and the final
    // newline are lost in parsing.
    const std::string text = read_text_file(packaging_resource_index_path());
    const auto saved = parse_json(text);
    std::string order;
    for (const auto& p : saved.at("packages").as_array()) order += std::string(p.at("package_id").as_string()) + " ";
    // b comes first as the built-in one despite its imported_at of 1; then u2 with 200 goes before
    // u1 with 100.
    EXPECT_EQ(order, "b u2 u1 ");
    // The input listed transition first; the map of counts puts the kinds in byte order.
    EXPECT_LT(text.find("\"flower_text\""), text.find("\"transition\""));
    EXPECT_NE(text.find("\"volume\": 1.0,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n"));
    // The save also has to record the index path in the agent's context file, which is how the
    // agent finds it.
    const auto context = parse_json(read_text_file(agent_context::agent_context_file_path()));
    EXPECT_EQ(context.at("paths").at("packaging_resource_index_file").as_string(),
              display_path(packaging_resource_index_path()));

    // A resource without nested_depth is still one member short of a record: the file is kept aside.
    write_text_file(packaging_resource_index_path(), R"({"packages":[{"package_id":"x","resources":[{"nested_depth":"0"}]}]})");
    // An unreadable index is not an error to the caller: loading succeeds with no packages, and
    // the file has moved to a copy beside its old place.
    auto damaged = load_packaging_resource_index();
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->packages.empty());
    EXPECT_FALSE(fs::exists(packaging_resource_index_path()));
    EXPECT_EQ(testing::set_aside_copies(packaging_resource_index_path()).size(), 1u);
}

TEST(PackagingIndex, AKeyGivenTwiceAnywhereSetsTheFileAside) {
    // Both strings stop before their closing brace, so that a case can append further members,
    // including a repeated one, and close the record itself.
    const std::string resource = R"({"resource_ref":"u:sound:1","kind":"sound","name":"n","material_id":"1",)"
                                 R"("nested_depth":0)";
    const std::string package = R"({"package_id":"u","name":"a","source_type":"user","preset_path":"/a",)"
                                R"("imported_at":1)";
    struct Case {
        const char* name;
        std::string file;
        bool readable;
    };
    // A key counts as repeated within one object only. The first case has the same keys, and even
    // the same package_id, in two sibling records and must load with both.
    const Case cases[] = {
        {"one key in sibling records", R"({"packages":[)" + package + "}," + package + "}]}", true},
        {"index key twice", R"({"packages":[],"schema_version":3,"packages":[]})", false},
        {"package key twice", R"({"packages":[)" + package + R"(,"name":"b"}]})", false},
        {"counts kind twice", R"({"packages":[)" + package + R"(,"counts":{"sound":1,"sound":2}}]})", false},
        {"resource key twice",
         R"({"packages":[)" + package + R"(,"resources":[)" + resource + R"(,"enabled":true,"enabled":false}]}]})",
         false},
    };
    for (const auto& c : cases) {
        // A fresh root for each case keeps copies set aside by an earlier case out of the count
        // below.
        testing::TempDataRoot root;
        write_text_file(packaging_resource_index_path(), c.file);
        auto index = load_packaging_resource_index();
        ASSERT_TRUE(index) << c.name << ": " << index.error();
        EXPECT_EQ(index->packages.size(), c.readable ? 2u : 0u) << c.name;
        EXPECT_EQ(fs::exists(packaging_resource_index_path()), c.readable) << c.name;
        if (!c.readable) {
            // Kept aside whole, for the user to recover.
            std::vector<std::string> aside;
            for (const auto& e : list_dir_sorted(packaging_library_dir())) {
                if (e.path().filename().string().starts_with("packaging-resource-index.json.broken-")) {
                    aside.push_back(read_text_file(e.path()));
                }
            }
            // Comparing the whole list proves two things at once: there is exactly one copy, and
            // its bytes are those of the original.
            EXPECT_EQ(aside, std::vector<std::string>{c.file}) << c.name;
        }
    }
}

TEST(PackagingLibrary, ListingInstallsTheBuiltInPackageAndKeepsTheUsersSwitches) {
    testing::TempDataRoot root;
    const fs::path resources = testing::make_temp_dir("res");
    // The built-in preset is looked up under resources/packaging-presets inside the directory
    // passed in; listing copies it into the library's packages folder.
    make_preset(resources / "resources" / "packaging-presets" / kBuiltinPackagingFolder, kStickerDraft);

    auto first = list_packaging_resource_library(resources);
    ASSERT_TRUE(first) << first.error();
    const fs::path copy = packaging_library_dir() / "packages" / kBuiltinPackagingFolder;
    EXPECT_TRUE(fs::is_regular_file(copy / "preset_draft" / "draft_content.json"));
    const auto& packages = first->at("packages").as_array();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].at("package_id"), kBuiltinPackagingPackageId);
    EXPECT_EQ(packages[0].at("name"), kBuiltinPackagingName);
    // Taken by value, to compare after the second listing: refreshing the built-in package must
    // not renew its import time.
    const auto imported_at = packages[0].at("imported_at");
    // A resource_ref is package id, kind and material id joined by colons, the key that the switch
    // command takes.
    const std::string sticker = std::string(kBuiltinPackagingPackageId) + ":sticker:s1";

    // One switch on the package, one on a resource, and one for an unknown ref, which still
    // answers with success.
    ASSERT_TRUE(set_packaging_resource_package_enabled(kBuiltinPackagingPackageId, false));
    ASSERT_TRUE(set_packaging_resource_enabled(sticker, false));
    ASSERT_TRUE(set_packaging_resource_enabled("no:such:ref", false));

    // A user package recorded before draft_path existed is extracted again, keeping its switches.
    const fs::path user = make_preset(testing::make_temp_dir("u") / "mine", kStickerDraft);
    auto imported = import_packaging_resource_preset(user.string());
    ASSERT_TRUE(imported) << imported.error();
    auto index = load_packaging_resource_index().value();
    // The save puts the built-in package first, so the user package is the last one. mine refers
    // into the vector and may dangle once packages grows.
    auto& mine = index.packages.back();
    ASSERT_EQ(mine.source_type, "user");
    for (auto& r : mine.resources) r.draft_path.clear();
    mine.resources[0].enabled = false;
    // Copied out before the push_back below, which can move the packages and leave mine invalid.
    const std::string mine_id = mine.package_id;
    // A package whose folder is gone leaves the index.
    index.packages.push_back({.package_id = "packaging:user:gone", .name = "gone", .source_type = "user",
                              .preset_path = "/nowhere/at/all", .imported_at = 5});
    ASSERT_TRUE(save_packaging_resource_index(index));

    // This one listing has to refresh the built-in package, extract the user package again because
    // its draft_path is empty, and drop the record whose folder does not exist.
    auto second = list_packaging_resource_library(resources);
    ASSERT_TRUE(second) << second.error();
    const auto& after = second->at("packages").as_array();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].at("enabled"), false);
    EXPECT_EQ(after[0].at("imported_at"), imported_at);
    // Resource 0 is the sticker switched off earlier and 1 the flower text left on, so switches
    // are kept per resource, apart from the package's own.
    EXPECT_EQ(after[0].at("resources").at(0).at("enabled"), false);
    EXPECT_EQ(after[0].at("resources").at(1).at("enabled"), true);
    EXPECT_EQ(after[1].at("package_id").as_string(), mine_id);
    EXPECT_EQ(after[1].at("resources").at(0).at("draft_path"), "root");
    EXPECT_EQ(after[1].at("resources").at(0).at("enabled"), false);
}

TEST(PackagingLibrary, ImportReplacesTheCopyAndDeleteRemovesOnlyUserPackages) {
    testing::TempDataRoot root;
    const fs::path source = make_preset(testing::make_temp_dir("src") / "礼盒", kStickerDraft);
    // Blanks and tabs around the path are trimmed before use.
    auto first = import_packaging_resource_preset(" \t" + source.string() + " ");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("packages").as_array().at(0).at("name"), "礼盒");
    // The preset's own name, which the editor keeps in <folder>.json, wins over the folder's.
    write_text_file(source / "礼盒.json", R"({"id":"7301","name":" 新年礼盒 "})");
    auto again = import_packaging_resource_preset(source.string());
    ASSERT_TRUE(again) << again.error();
    const auto& packages = again->at("packages").as_array();
    // Importing the same source again replaces its package instead of adding one. Nothing built-in
    // appears, since importing does not install that package.
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].at("name"), "新年礼盒");
    // The copy's folder is named after the package id with colons turned into underscores, so it
    // stays the same when the preset's display name changes.
    std::string folder = packaging_package_id(source, "user");
    std::replace(folder.begin(), folder.end(), ':', '_');
    const fs::path packages_dir = packaging_library_dir() / "packages";
    // A single entry also shows that replacing leaves neither a work folder nor an older copy
    // behind.
    ASSERT_EQ(list_dir_sorted(packages_dir).size(), 1u);
    EXPECT_TRUE(fs::is_directory(packages_dir / folder));
    EXPECT_EQ(packages[0].at("preset_path").as_string(), display_path(packages_dir / folder));

    // Refused imports change neither the folders nor the index.
    const std::string before = read_text_file(packaging_resource_index_path());
    const fs::path plain = testing::make_temp_dir("plain");
    EXPECT_EQ(import_packaging_resource_preset(plain.string()).error(), "请选择包含 preset_draft 的剪映组合预设。");
    // A preset that contains a symbolic link is refused while copying, so a link's target does not
    // end up in the library.
    const fs::path linked = make_preset(testing::make_temp_dir("linked") / "l", kStickerDraft);
    fs::create_symlink("/etc/hostname", linked / "stolen.png");
    auto refused = import_packaging_resource_preset(linked.string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("复制包装资源失败：")) << refused.error();
    EXPECT_EQ(read_text_file(packaging_resource_index_path()), before);
    // A preset without packaging resources leaves no copy behind; refused
    // again under the name of a package it had, the older copy stays.
    const std::string kNone = "预设中没有识别到音效、贴纸、花字、特效或转场。";
    const fs::path bare = make_preset(testing::make_temp_dir("bare") / "空", "{}");
    EXPECT_EQ(import_packaging_resource_preset(bare.string()).error(), kNone);
    const fs::path kept = packages_dir / folder / "preset_draft" / "draft_content.json";
    const std::string copy_before = read_text_file(kept);
    // Same source, hence the same package id and target folder, but now without resources. The
    // existing copy must not be given up before the new one has proved usable.
    write_text_file(source / "preset_draft" / "draft_content.json", "{}");
    EXPECT_EQ(import_packaging_resource_preset(source.string()).error(), kNone);
    EXPECT_EQ(list_dir_sorted(packages_dir).size(), 1u);
    EXPECT_EQ(read_text_file(kept), copy_before);
    EXPECT_EQ(read_text_file(packaging_resource_index_path()), before);

    const std::string id(packages[0].at("package_id").as_string());
    // No listing ran in this root, so there is no record of the built-in package; the command
    // still succeeds.
    ASSERT_TRUE(delete_packaging_resource_package(kBuiltinPackagingPackageId));
    auto deleted = delete_packaging_resource_package(id);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->at("packages").as_array().empty());
    EXPECT_FALSE(fs::exists(packages_dir / folder));
    // Deleting removes the library's copy, while the folder the user imported from stays.
    EXPECT_TRUE(fs::exists(source / "preset_draft" / "draft_content.json"));

    // A record pointing outside the library loses only its record.
    auto index = load_packaging_resource_index().value();
    // Written straight into the index, because an import would point preset_path at a copy inside
    // the library. Deletion must check where the path lies before removing a folder.
    index.packages.push_back({.package_id = "packaging:user:x", .name = "x", .source_type = "user",
                              .preset_path = display_path(source), .imported_at = 1});
    ASSERT_TRUE(save_packaging_resource_index(index));
    ASSERT_TRUE(delete_packaging_resource_package("packaging:user:x"));
    EXPECT_TRUE(fs::is_directory(source));
}

TEST(PresetCandidates, ListsBothRootsOnceSortedByName) {
    testing::TempDataRoot root;
    const fs::path configured = testing::make_temp_dir("configured");
    const fs::path local_default =
        root.base() / "JianyingPro" / "User Data" / "Presets" / "Combination" / "Presets";
    // A candidate needs just a draft file, not usable resources, so "{}" is enough. Having both b
    // and B calls for a file system that tells case apart.
    for (const char* name : {"b", "a", "B", "预设"}) make_preset(configured / name, "{}", "template.tmp");
    make_preset(local_default / "a", "{}");
    // Neither this nor outer/inner may be listed: here the draft name belongs to a directory, and
    // there the preset lies one level too deep.
    fs::create_directories(configured / "folder-only" / "preset_draft" / "draft_content.json");
    write_text_file(configured / "file.txt", "x");
    make_preset(configured / "outer" / "inner", "{}");

    // The context file names no preset_dir yet, so the default root alone is searched.
    EXPECT_EQ(list_combination_preset_candidates(),
              parse_json(R"({"presets":[{"folder_name":"a","folder_path":")" + display_path(local_default / "a") +
                         R"(","name":"a"}]})"));

    write_text_file(agent_context::agent_context_file_path(),
                    R"({"paths":{"preset_dir":")" + configured.string() + R"("}})");
    std::string names;
    const auto reply = list_combination_preset_candidates();
    for (const auto& p : reply.at("presets").as_array()) names += std::string(p.at("name").as_string()) + "|";
    // Sorting goes by bytes: "B" is 0x42 and precedes "a" at 0x61, and the Chinese name comes
    // last.
    EXPECT_EQ(names, "B|a|a|b|预设|");
    // Of the two presets named "a", the one from the configured folder comes first.
    EXPECT_EQ(reply.at("presets").at(1).at("folder_path").as_string(), display_path(configured / "a"));

    // A preset's own manifest names it; the folder name stays beside it.
    write_text_file(configured / "b" / "b.json", R"({"id":"x","name":"  海边旅行字幕  "})");
    // An empty name in the manifest counts as none, so the folder name is used; the name for b
    // above is trimmed.
    write_text_file(configured / "a" / "a.json", R"({"name":""})");
    const auto named = list_combination_preset_candidates();
    std::string pairs;
    for (const auto& p : named.at("presets").as_array()) {
        pairs += std::string(p.at("name").as_string()) + "=" + std::string(p.at("folder_name").as_string()) + "|";
    }
    EXPECT_EQ(pairs, "B=B|a=a|a=a|海边旅行字幕=b|预设=预设|");

    // The configured folder is the default one: each preset once.
    write_text_file(agent_context::agent_context_file_path(),
                    R"({"paths":{"preset_dir":")" + local_default.string() + R"("}})");
    EXPECT_EQ(list_combination_preset_candidates().at("presets").as_array().size(), 1u);
}

}  // namespace
}  // namespace tarvo::bgm_packaging
