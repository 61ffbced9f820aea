/*
 * Tests install_preset_into_jianying on a temporary JianyingPro store, along with the resource
 * helpers it relies on. The fixture's tests write a preset under source_, install it and then read
 * back the store, the shared resource folder and the category index. Failure tests compare
 * jianying_tree before and after, which checks both that refusals come early and that the
 * installer's undo removes everything it made. One test runs installers in several processes at
 * once, where the index lock has to keep names and records apart. The last tests call
 * replace_resource_refs, rewrite_preset_resource_refs and same_resource_file directly.
 */
#include "presets/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "app/fs.h"
#include "app/store_lock.h"
#include "presets/listing.h"
#include "presets/resources.h"
#include "presets/virtual_store.h"
#include "support/json_helpers.h"
#include "support/preset_fixtures.h"
#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo::presets {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::PresetShape;

// InstallCategory holds string views, so this refers to the two constants' text and does not own
// it.
const InstallCategory kBuiltin{kBuiltinCategoryId, kBuiltinCategoryName};

class PresetInstall : public ::testing::Test {
protected:
    void SetUp() override {
        jy_ = testing::make_jianying_fixture(root_.base());
        source_ = testing::make_temp_dir("source");
    }
    // JianyingPro's whole Combination folder: presets, index and shared
    // resources. The index's lock file is left out: the first installation
    // makes it, and it stays under its fixed name by design.
    std::map<std::string, std::string> jianying_tree() const {
        auto tree = testing::snapshot_tree(jy_.store.parent_path());
        // Keys are relative to the store's parent, hence the "Presets/" prefix. Erasing a key that
        // is absent does nothing, so this also works before the first installation.
        tree.erase("Presets/" + store_lock_path(jy_.index()).filename().string());
        return tree;
    }
    // Leaves the clash rule at its default, same_preset: a folder of that name in the store counts
    // as this preset installed before, whatever id it holds.
    Result<InstallOutcome> install(const fs::path& preset, std::optional<std::string_view> name = std::nullopt) {
        return install_preset_into_jianying(preset, jy_.store.string(), name, kBuiltin);
    }

    testing::TempDataRoot root_;
    testing::JianyingFixture jy_;
    fs::path source_;
};

TEST_F(PresetInstall, CopiesResourcesWithoutReplacingOthersAndRewritesTheirReferences) {
    // Same path and same bytes as the preset's own file, so it must be reused and no same-1.png
    // may appear.
    testing::write_text_file(jy_.resources / "stickers" / "same.png", "identical bytes");
    // The preset brings its own a.png with the content "preset a". a.png and a-1.png hold other
    // bytes, but a-2.png already has that content, so the search stops there: the reference
    // becomes a-2.png and nothing is copied.
    testing::write_text_file(jy_.resources / "a.png", "jianying a");
    testing::write_text_file(jy_.resources / "a-1.png", "jianying a-1");
    testing::write_text_file(jy_.resources / "a-2.png", "preset a");
    // The preset's noext finds this name taken and becomes noext-1. Its own noext-1 then finds
    // that name taken by the file just copied and becomes noext-1-1. The rename map therefore
    // holds a chain, noext to noext-1 and noext-1 to noext-1-1.
    testing::write_text_file(jy_.resources / "noext", "jianying noext");
    // As long as the preset's "abcd" but with other bytes, so a comparison by size alone would
    // wrongly reuse it.
    testing::write_text_file(jy_.resources / "size", "1234");
    const fs::path preset = testing::write_preset(
        source_, PresetShape{.folder = "带资源", .id = "res-1", .name = "带资源的预设",
                            .resources = {{"shared.png", "preset's own shared.png"},
                                          {"stickers/same.png", "identical bytes"},
                                          {"fonts/free.ttf", "free font"},
                                          {"a.png", "preset a"},
                                          {"noext", "preset noext"},
                                          {"noext-1", "preset noext-1"},
                                          {"size", "abcd"}}});
    // Other files that name resources: a meta file in the draft folder (with a
    // missing resource and the Windows form), a .Tmp file and a .txt file.
    const std::string refs =
        R"({"a":"Resources/noext","b":"D:/p/Resources/noext-1","c":"Resources/missing.png","d":"Resources/a.png.bak"})";
    testing::write_text_file(preset / "preset_draft" / "draft_meta_info.json", refs);
    testing::write_text_file(preset / "preset_draft" / "cache.Tmp", "Resources/shared.png C:\\x\\Resources\\noext-1");
    testing::write_text_file(preset / "notes.txt", "Resources/shared.png");
    // A folder named like Resources in another case, below preset_draft, must not be copied
    // either, while the file resources.json beside it must be.
    fs::create_directories(preset / "preset_draft" / "RESOURCES" / "deep");
    testing::write_text_file(preset / "preset_draft" / "RESOURCES" / "deep" / "x.png", "never copied");
    testing::write_text_file(preset / "preset_draft" / "resources.json", "[]");  // a file, so copied

    const auto outcome = install(preset);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->installed);
    EXPECT_STREQ(outcome->message(), "安装完成，重启剪映后生效。");
    EXPECT_EQ(outcome->target, jy_.store / "带资源");
    // The fixture's index already existed, so registering the preset has to back it up first.
    ASSERT_TRUE(outcome->backup.has_value());

    // What JianyingPro's shared folder holds now.
    struct Expect {
        const char* path;
        const char* content;
    };
    for (const Expect& e : {Expect{"shared.png", "jianying shared resource"}, Expect{"shared-1.png", "preset's own shared.png"},
                            Expect{"stickers/same.png", "identical bytes"}, Expect{"fonts/free.ttf", "free font"},
                            Expect{"a.png", "jianying a"}, Expect{"a-1.png", "jianying a-1"}, Expect{"a-2.png", "preset a"},
                            Expect{"noext", "jianying noext"}, Expect{"noext-1", "preset noext"},
                            Expect{"noext-1-1", "preset noext-1"}, Expect{"size", "1234"}, Expect{"size-1", "abcd"}}) {
        EXPECT_EQ(testing::read_text_file(jy_.resources / e.path), e.content) << e.path;
    }
    // These two names would exist if the identical files had been copied instead of reused.
    EXPECT_FALSE(fs::exists(jy_.resources / "stickers" / "same-1.png"));
    EXPECT_FALSE(fs::exists(jy_.resources / "a-3.png"));

    const fs::path target = outcome->target;
    // The resources now live in JianyingPro's shared folder, so the installed preset has no
    // Resources folder of its own.
    EXPECT_FALSE(fs::exists(target / "Resources"));
    EXPECT_FALSE(fs::exists(target / "preset_draft" / "RESOURCES"));
    EXPECT_TRUE(fs::exists(target / "preset_draft" / "resources.json"));
    // Each reference replaced once: noext-1 is not turned into noext-1-1 by way of noext.
    EXPECT_EQ(testing::read_text_file(target / "preset_draft" / "draft_meta_info.json"),
              R"({"a":"Resources/noext-1","b":"D:/p/Resources/noext-1-1","c":"Resources/missing.png","d":"Resources/a-2.png.bak"})");
    // The .Tmp file is rewritten in both slash styles, whereas the .txt file is copied with its
    // references as they were.
    EXPECT_EQ(testing::read_text_file(target / "preset_draft" / "cache.Tmp"), "Resources/shared-1.png C:\\x\\Resources\\noext-1-1");
    EXPECT_EQ(testing::read_text_file(target / "notes.txt"), "Resources/shared.png");
    const auto draft = testing::read_text_file(target / "preset_draft" / "draft_content.json");
    EXPECT_NE(draft.find("/Resources/shared-1.png\""), std::string::npos);
    EXPECT_NE(draft.find("/Resources/stickers/same.png\""), std::string::npos);
    EXPECT_NE(draft.find("/Resources/fonts/free.ttf\""), std::string::npos);

    // Registered under our category, and listed with it.
    const auto scan = scan_local_presets(jy_.store.string());
    const auto it = std::find_if(scan.presets.begin(), scan.presets.end(), [](const auto& p) { return p.folder_name == "带资源"; });
    // Stops the test before the iterator is dereferenced if the preset was not listed.
    ASSERT_NE(it, scan.presets.end());
    EXPECT_EQ(it->category_name, "青禾剪辑");
    EXPECT_EQ(it->name, "带资源的预设");
}

TEST_F(PresetInstall, SecondInstallOnlyChecksTheIndex) {
    const fs::path preset = testing::write_preset(
        source_, PresetShape{.folder = "twice", .id = "twice-1", .resources = {{"shared.png", "other content"}}});
    ASSERT_TRUE(install(preset).has_value());
    const auto resources_after_first = testing::snapshot_tree(jy_.resources);
    // Added to the source after the first installation. The folder in the store already exists, so
    // the installer skips both the copy and the resources, and this file must not reach the shared
    // folder.
    testing::write_text_file(preset / "Resources" / "late.png", "added later");
    // Removes the manifest named after the folder, the one file that an installation over an
    // existing folder may put back.
    fs::remove(jy_.store / "twice" / "twice.json");
    const auto again = install(preset);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->installed);
    EXPECT_STREQ(again->message(), "预设目录已存在，已检查并更新官方索引。");
    EXPECT_EQ(testing::snapshot_tree(jy_.resources), resources_after_first);
    EXPECT_TRUE(fs::exists(jy_.store / "twice" / "twice.json"));  // the manifest copy is written again
    // One backup per installation: the second call also goes through the registration, although
    // the folder was already there.
    EXPECT_EQ(testing::snapshot_tree(virtual_store_backup_dir()).size(), 2u);
}

TEST_F(PresetInstall, ManifestUnderAnotherNameAndATrimmedFolderName) {
    // No manifest named after the folder is written, so the installer has to find author.JSON,
    // whose ending is in upper case.
    const fs::path preset = testing::write_preset(source_, PresetShape{.folder = "src", .write_manifest = false});
    testing::write_text_file(preset / "author.JSON", R"({"id":"  spaced id ","user_id":"7","name":3})");
    // The name is trimmed before use, while the id in the manifest keeps its blanks: it is only
    // checked for being blank and then registered as written.
    const auto outcome = install(preset, "  新名字  ");
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->target, jy_.store / "新名字");
    // The manifest is copied under the folder's name, and the original stays beside the copy.
    EXPECT_EQ(testing::read_text_file(outcome->target / "新名字.json"), testing::read_text_file(preset / "author.JSON"));
    EXPECT_TRUE(fs::exists(outcome->target / "author.JSON"));
    const auto index = parse_json(testing::read_text_file(jy_.index()));
    // The new record is expected at the end of the item list.
    const auto& items = index.at("preset_virtual_store").at(0).at("value").as_array();
    EXPECT_EQ(items.back().at("id"), "  spaced id ");
    EXPECT_EQ(items.back().at("name"), "新名字");  // a name that is no text gives the folder name
    EXPECT_EQ(items.back().at("user_id"), "7");
}

TEST_F(PresetInstall, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* label;
        // Called inside the loop, so a case's preset is written just before it is tried.
        std::function<fs::path()> make;
        std::optional<std::string> name;
        std::string custom;
        std::string error;
    };
    const std::string store = jy_.store.string();
    const std::vector<Case> cases = {
        {"no preset_draft", [&] { return testing::write_preset(source_, PresetShape{.folder = "a", .id = "x", .write_draft = false}); },
         std::nullopt, store, "预设目录结构不完整，缺少 preset_draft。"},
        {"preset_draft is a file",
         [&] {
             auto p = testing::write_preset(source_, PresetShape{.folder = "b", .id = "x", .write_draft = false});
             // An empty file instead of a folder: the name alone must not pass for a draft.
             testing::write_text_file(p / "preset_draft", "");
             return p;
         },
         std::nullopt, store, "预设目录结构不完整，缺少 preset_draft。"},
        {"dotted name", [&] { return testing::write_preset(source_, PresetShape{.folder = "c", .id = "x"}); }, "a..b", store,
         "预设名称无效。"},
        {"blank id", [&] { return testing::write_preset(source_, PresetShape{.folder = "d", .id = "   "}); }, std::nullopt, store,
         "预设 manifest 缺少 id。"},
        {"number id",
         [&] { return testing::write_preset(source_, PresetShape{.folder = "e", .manifest_extra = {{"id", 5}}}); },
         std::nullopt, store, "预设 manifest 缺少 id。"},
        {"broken manifest",
         [&] {
             auto p = testing::write_preset(source_, PresetShape{.folder = "f", .id = "x"});
             // Overwrites the manifest write_preset made with text that is not complete JSON.
             testing::write_text_file(p / "f.json", "{");
             return p;
         },
         std::nullopt, store, "解析预设 manifest 失败："},
        {"no manifest", [&] { return testing::write_preset(source_, PresetShape{.folder = "g", .write_manifest = false}); },
         std::nullopt, store, "预设目录缺少 manifest JSON。"},
        {"no store", [&] { return testing::write_preset(source_, PresetShape{.folder = "h", .id = "x"}); }, std::nullopt,
         (root_.base() / "nowhere").string(), "未检测到剪映组合预设目录，请先在设置中填写剪映预设目录。"},
        {"fifo inside",
         [&] {
             auto p = testing::write_preset(source_, PresetShape{.folder = "i", .id = "x", .resources = {{"r.png", "r"}}});
             // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not
             // compile in a lambda that returns a path.
             EXPECT_EQ(::mkfifo((p / "Resources" / "pipe.png").c_str(), 0600), 0);
             return p;
         },
         std::nullopt, store, "预设中包含链接或特殊文件，已拒绝安装："},
        {"store inside the preset",
         [&] {
             auto p = testing::write_preset(source_, PresetShape{.folder = "k", .id = "x"});
             // Puts the store inside the preset, where copying would take in its own output. This
             // refusal comes after the index lock is taken, but that lock belongs to the store
             // under source_/k, so the fixture's tree stays untouched.
             fs::create_directories(p / "Combination" / "Presets");
             return p;
         },
         std::nullopt, (source_ / "k" / "Combination" / "Presets").string(),
         "复制预设目录失败：剪映预设目录位于要安装的预设目录之内。"},
        {"link inside",
         [&] {
             auto p = testing::write_preset(source_, PresetShape{.folder = "j", .id = "x"});
             // check_preset_tree must refuse the link itself, before the manifest is read or
             // anything is copied.
             fs::create_symlink("/etc/passwd", p / "preset_draft" / "passwd.json");
             return p;
         },
         std::nullopt, store, "预设中包含链接或特殊文件，已拒绝安装："},
    };
    const auto before = jianying_tree();
    for (const auto& c : cases) {
        const fs::path preset = c.make();
        const auto outcome = install_preset_into_jianying(preset, c.custom, c.name, kBuiltin);
        ASSERT_FALSE(outcome.has_value()) << c.label;
        // Compares the start only, since some messages go on with a path or the parser's own text.
        EXPECT_EQ(outcome.error().rfind(c.error, 0), 0u) << c.label << ": " << outcome.error();
        EXPECT_EQ(jianying_tree(), before) << c.label;
    }
    // No case got as far as the registration, which would have made a backup.
    EXPECT_FALSE(fs::exists(virtual_store_backup_dir()));
}

// Each failing step leaves JianyingPro's folder as it was, and the next
// attempt installs from scratch instead of answering "already there".
TEST_F(PresetInstall, FailedStepsUndoWhatTheyCreatedSoARetryStartsClean) {
    struct Case {
        const char* label;
        // inject puts the fault in place and clear removes it, so the same preset can be installed
        // right afterwards.
        std::function<void()> inject;
        std::function<void()> clear;
        std::string error;
    };
    const fs::path index = jy_.index();
    // Kept so that the case that damages the index can restore it exactly.
    const std::string index_text = testing::read_text_file(index);
    const std::vector<Case> cases = {
        {"index write fails", [&] { detail::set_atomic_write_fault(index, AtomicWriteStep::commit, "disk full"); },
         [] { detail::clear_atomic_write_fault(); }, "写入官方 JSON 失败：disk full"},
        {"index does not parse", [&] { testing::write_text_file(index, "{\"preset_virtual_store\":"); },
         [&] { testing::write_text_file(index, index_text); }, "解析官方 JSON 失败："},
        {"backup folder blocked",
         [&] {
             fs::remove_all(root_.data_root() / "backups");
             // A plain file where the backup folder belongs, so creating that folder fails.
             testing::write_text_file(root_.data_root() / "backups", "a file");
         },
         [&] { fs::remove(root_.data_root() / "backups"); }, "创建备份目录失败："},
        {"resource folder blocked", [&] { testing::write_text_file(jy_.resources / "blocked", "a file"); },
         [&] { fs::remove(jy_.resources / "blocked"); }, "创建资源目录失败："},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new folder name and id for each case; otherwise the preset left by the previous retry
        // would be taken as already installed.
        const std::string folder = "retry-" + std::to_string(n++);
        // Each resource tests another part of the undo: one needs a new sub-folder, one gets a
        // numbered name because shared.png is taken, and one goes into the folder that the last
        // case blocks.
        const fs::path preset = testing::write_preset(
            source_, PresetShape{.folder = folder, .id = folder,
                                .resources = {{"new/one.png", "1"}, {"shared.png", "clash"}, {"blocked/s.png", "s"}}});
        c.inject();
        // Taken after inject, so the damaged index or the blocking file belongs to the state that
        // must be kept.
        const auto before = jianying_tree();
        const auto failed = install(preset);
        ASSERT_FALSE(failed.has_value()) << c.label;
        EXPECT_EQ(failed.error().rfind(c.error, 0), 0u) << c.label << ": " << failed.error();
        EXPECT_EQ(jianying_tree(), before) << c.label;
        c.clear();
        const auto retried = install(preset);
        ASSERT_TRUE(retried.has_value()) << c.label << ": " << retried.error();
        // Would be false if the failed attempt had left its folder behind, because the retry would
        // then only check the index.
        EXPECT_TRUE(retried->installed) << c.label;
        EXPECT_EQ(testing::read_text_file(jy_.resources / "new" / "one.png"), "1") << c.label;
        EXPECT_EQ(testing::read_text_file(jy_.resources / "shared-1.png"), "clash") << c.label;
        // Clears the resource folder for the next case. A leftover shared-1.png would be reused
        // instead of copied, and a leftover folder named blocked would be in the way of the file
        // the last case writes there.
        for (const char* made : {"new", "blocked", "shared-1.png"}) fs::remove_all(jy_.resources / made);
    }
}

TEST_F(PresetInstall, AllNumberedNamesTakenFailsWithoutReplacingAny) {
    testing::write_text_file(jy_.resources / "full.png", "taken");
    // With full.png itself this takes every name the installer may try. None holds "mine", so none
    // can be reused as a-2.png is in the first test.
    for (int n = 1; n <= 999; ++n) testing::write_text_file(jy_.resources / ("full-" + std::to_string(n) + ".png"), "other");
    const fs::path preset = testing::write_preset(
        source_, PresetShape{.folder = "full", .id = "full", .resources = {{"a-first.png", "new"}, {"full.png", "mine"}}});
    const auto before = jianying_tree();
    const auto outcome = install(preset);
    ASSERT_FALSE(outcome.has_value());
    // The error names the resource path that was wanted, not the last numbered name tried.
    EXPECT_EQ(outcome.error(), "复制资源文件失败：" + (jy_.resources / "full.png").string() +
                                   " 的 999 个编号名称都已被其他文件占用。");
    EXPECT_EQ(jianying_tree(), before);  // a-first.png, copied before, is gone again
}

// What several installers at once must each keep: its preset folder, its
// record in the category index and a resource of its own content, even when
// every preset brings a different file under the same resource name. Runs
// with both clients on one data root, and with one data root each sharing
// the editor's folder.
TEST_F(PresetInstall, InstallsOfSeveralClientsAtOnceAllLand) {
    // Two clients with 25 presets each make 50 per round and 100 over both rounds. They all bring
    // a clash.png of their own, which stays well below the 999 numbered names.
    constexpr int kClients = 2;
    constexpr int kEach = 25;
    for (const bool own_data_roots : {false, true}) {
        SCOPED_TRACE(own_data_roots ? "a data root each" : "one data root");
        const fs::path picks = testing::make_temp_dir("picks");
        for (int c = 0; c < kClients; ++c) {
            for (int i = 0; i < kEach; ++i) {
                // Round, client and number, such as "1-0-24". The round keeps the second pass from
                // meeting folders the first one installed.
                const std::string tag = std::to_string(own_data_roots) + "-" + std::to_string(c) + "-" + std::to_string(i);
                testing::write_preset(picks, PresetShape{.folder = "p" + tag, .id = "id" + tag,
                                                        .resources = {{"clash.png", "content " + tag},
                                                                      {"common.png", "the same for all"}}});
            }
        }
        std::vector<fs::path> bases;
        for (int c = 0; c < kClients; ++c) bases.push_back(testing::make_temp_dir("client-base"));
        const auto outcomes = testing::run_in_processes(kClients, [&](int c) {
            // Moves this client's data root below its own base. The store still comes from the
            // fixture, so the clients share nothing but JianyingPro's folder and the lock beside
            // its index.
            if (own_data_roots) ::setenv("LOCALAPPDATA", bases[c].c_str(), 1);
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string tag = std::to_string(own_data_roots) + "-" + std::to_string(c) + "-" + std::to_string(i);
                const auto done = install(picks / ("p" + tag));
                // No two presets share a tag, so finding the folder already there counts as a
                // failure too.
                if (!done || !done->installed) {
                    std::fprintf(stderr, "%s: %s\n", tag.c_str(), done ? "not new" : done.error().c_str());
                    ++failures;
                }
            }
            return failures;
        });
        ASSERT_EQ(testing::failed_children(outcomes), "");

        std::string ids;
        const json::Value index = parse_json(testing::read_text_file(jy_.index()));
        for (const auto& item : index.at("preset_virtual_store").at(0).at("value").as_array()) {
            // The blank after each id ends it: searching for "id0-0-1 " does not match "id0-0-10
            // ".
            ids += std::string(item.at("id").as_string()) + " ";
        }
        std::set<std::string> resources_used;
        for (int c = 0; c < kClients; ++c) {
            for (int i = 0; i < kEach; ++i) {
                const std::string tag = std::to_string(own_data_roots) + "-" + std::to_string(c) + "-" + std::to_string(i);
                EXPECT_NE(ids.find("id" + tag + " "), std::string::npos) << tag;
                // The installed draft names a shared resource holding this preset's own bytes.
                const std::string draft =
                    testing::read_text_file(jy_.store / ("p" + tag) / "preset_draft" / "draft_content.json");
                const auto at = draft.find("/Resources/clash");
                ASSERT_NE(at, std::string::npos) << tag;
                // "/Resources/" has 11 characters, so the name starts at at + 11 and runs to the
                // closing quote. From "/Resources/clash-3.png" this takes "clash-3.png".
                const std::string name = draft.substr(at + 11, draft.find('"', at) - at - 11);
                // If two installers had taken the same name, one of the drafts would point at the
                // other's bytes here.
                EXPECT_EQ(testing::read_text_file(jy_.resources / name), "content " + tag) << tag << " " << name;
                resources_used.insert(name);
            }
        }
        // 50 presets with different contents need 50 different names in each round.
        EXPECT_EQ(resources_used.size(), static_cast<std::size_t>(kClients * kEach));
        // One copy of the identical resource, and no half-made file or folder of any installer.
        for (const auto& entry : list_dir_sorted(jy_.resources)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind("common", 0) != 0 || name == "common.png") << name;
            // A leading dot marks an unfinished copy under its hidden name, and none may remain.
            EXPECT_NE(name.front(), '.') << name;
        }
        for (const auto& entry : list_dir_sorted(jy_.store)) {
            const std::string name = entry.path().filename().string();
            // The lock file is the one hidden name allowed, as it stays after the installations.
            EXPECT_TRUE(name.front() != '.' || name == store_lock_path(jy_.index()).filename().string()) << name;
        }
        // Every client's backups of the index stay bounded.
        for (const fs::path& backups : {virtual_store_backup_dir(), bases[0] / root_.data_root().filename() / "backups" / "virtual-store"}) {
            // The second folder is used only in the round with separate data roots. Its path is
            // put together by hand, because virtual_store_backup_dir() here follows this process's
            // data root and not the client's.
            if (own_data_roots || backups == virtual_store_backup_dir()) {
                EXPECT_LE(testing::snapshot_tree(backups).size(), kKeptVirtualStoreBackups) << backups;
            }
        }
    }
}

TEST(ResourceRefs, OnePassLongestMatch) {
    // "a" is the beginning of "a-1", and the new name of "a" is itself a key. Matching the shorter
    // key first would turn a-1 into a-1-1 by accident, and a second pass would rename a twice.
    const ResourceRenameMap map = {{"a", "a-1"}, {"a-1", "a-1-1"}, {"dir/b.png", "dir/b-1.png"}};
    struct Case {
        const char* in;
        const char* out;
    };
    // In "Resources/a-1 Resources/a" the longer key wins at the first place, giving a-1-1, and the
    // second gives a-1, which is not looked at again. The separators inside a name must be of the
    // same kind as the one after Resources, so the mixed form stays as it is. "Resources" is
    // matched with its exact case, and it may follow other letters directly.
    for (const Case& c : {Case{"Resources/a", "Resources/a-1"}, Case{"Resources/a-1", "Resources/a-1-1"},
                          Case{"x Resources/a-1 Resources/a", "x Resources/a-1-1 Resources/a-1"},
                          Case{R"(Resources\dir\b.png)", R"(Resources\dir\b-1.png)"},
                          // The same path as a JSON string writes it, each backslash escaped.
                          Case{R"({"p":"C:\\x\\Resources\\dir\\b.png"})", R"({"p":"C:\\x\\Resources\\dir\\b-1.png"})"},
                          Case{R"("Resources\\a")", R"("Resources\\a-1")"},
                          Case{"Resources/dir\\b.png", "Resources/dir\\b.png"}, Case{"Resources", "Resources"},
                          Case{"ResourcesResources/a", "ResourcesResources/a-1"}, Case{"resources/a", "resources/a"}}) {
        EXPECT_EQ(replace_resource_refs(c.in, map), c.out) << c.in;
    }
}

TEST(ResourceRefs, UnchangedAndUndecodableFilesAreNotWritten) {
    const fs::path dir = testing::make_temp_dir("refs");
    testing::write_text_file(dir / "plain.json", "{\"x\":\"Resources/other.png\"}");
    // The byte \xff never occurs in UTF-8. The file does name the resource "a", so it stays
    // unchanged only because it cannot be decoded, and that must not make the call fail.
    testing::write_text_file(dir / "latin.json", "Resources/a \xff");
    const auto before = fs::last_write_time(dir / "plain.json");
    // Sets the time back an hour, so a rewrite with the same bytes would show even on a file
    // system with coarse timestamps.
    fs::last_write_time(dir / "plain.json", before - std::chrono::hours(1));
    ASSERT_TRUE(rewrite_preset_resource_refs(dir, ResourceRenameMap{{"a", "a-1"}}));
    EXPECT_EQ(fs::last_write_time(dir / "plain.json"), before - std::chrono::hours(1));
    EXPECT_EQ(testing::read_text_file(dir / "latin.json"), "Resources/a \xff");
}

TEST(ResourceFiles, SameSizeDifferentContentIsDifferent) {
    const fs::path dir = testing::make_temp_dir("same");
    testing::write_text_file(dir / "a", "abcd");
    testing::write_text_file(dir / "b", "abce");
    testing::write_text_file(dir / "c", "abcd");
    // Filled by the first comparison and passed on to the later ones, all of which have the same
    // first file.
    std::optional<std::string> digest;
    // Both files have 4 bytes, so the sizes cannot tell them apart and the contents must be
    // compared.
    EXPECT_FALSE(same_resource_file(dir / "a", dir / "b", digest).value());
    ASSERT_TRUE(digest.has_value());
    EXPECT_TRUE(same_resource_file(dir / "a", dir / "c", digest).value());
    // A file that cannot be examined is an error, not a plain "different", so a caller cannot
    // mistake an unreadable file for other content.
    const auto missing = same_resource_file(dir / "a", dir / "zz", digest);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("读取已有资源信息失败：" + (dir / "zz").string() + "，", 0), 0u);
}

}  // namespace
}  // namespace tarvo::presets
