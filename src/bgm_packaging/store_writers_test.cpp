// Two clients on one data root change the music and the packaging library at
// the same time: every change that answered success must be in the index.

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

#include "app/fs.h"
#include "bgm_packaging/bgm_library.h"
#include "bgm_packaging/library_paths.h"
#include "bgm_packaging/packaging_library.h"
#include "support/json_helpers.h"
#include "support/processes.h"
#include "support/temp_data_root.h"

namespace tarvo::bgm_packaging {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

// Each test runs two child processes with 25 changes each, so 50 changes in all must show up in
// the index. The counts below are computed from these two constants.
constexpr int kProcesses = 2;
constexpr int kEach = 25;

// The sources are written before the children start, and each name carries its process number, as
// in p0-3.mp3 and p1-3.mp3. No two imports share a name, so a missing entry can't be mistaken for
// a merged duplicate.
TEST(LibraryWriters, NoImportOfOneClientIsLostToAnother) {
    testing::TempDataRoot root;
    const fs::path sources = testing::make_temp_dir("bgm-sources");
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
            write_text_file(sources / (name + ".mp3"), "audio " + name);
        }
    }
    // Each child stops at its first refused import and returns 1, with the reason on stderr. The
    // parent reads the index only after it has found no failed child, because a refused import
    // would explain a missing entry without any lost update.
    const auto outcomes = testing::run_in_processes(kProcesses, [&](int p) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i) + ".mp3";
            auto reply = import_user_bgm_files({(sources / name).string()});
            if (!reply) {
                std::cerr << name << ": " << reply.error() << "\n";
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");

    const auto index = parse_json(read_text_file(bgm_library_index_path()));
    std::set<std::string> listed;
    for (const auto& item : index.at("items").as_array()) {
        listed.insert(std::string(item.at("name").as_string()));
        EXPECT_TRUE(is_regular_file_at(std::string(item.at("file_path").as_string())));
    }
    // A set drops repeated names, so a lost entry shows as fewer than 50 even if another one was
    // listed twice.
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kProcesses * kEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i) + ".mp3";
            EXPECT_TRUE(listed.contains(name)) << name;
        }
    }
    // Every stored copy is listed once; no copy without an entry.
    EXPECT_EQ(list_dir_sorted(bgm_library_dir() / "files").size(), listed.size());
}

TEST(LibraryWriters, NoSwitchOfOneClientIsUndoneByAnother) {
    testing::TempDataRoot root;
    // One user package with one sticker per switch the two clients turn off.
    std::string stickers;
    // The comma goes before each sticker but the first, so the array has no trailing comma and the
    // draft stays valid JSON.
    for (int n = 0; n < kProcesses * kEach; ++n) {
        if (n > 0) stickers += ",";
        stickers += R"({"id":"s)" + std::to_string(n) + R"(","name":"贴纸"})";
    }
    const fs::path preset = testing::make_temp_dir("packaging-preset") / "预设";
    write_text_file(preset / "preset_draft" / "draft_content.json",
                    R"({"materials":{"stickers":[)" + stickers + "]}}");
    auto imported = import_packaging_resource_preset(preset.string());
    ASSERT_TRUE(imported) << imported.error();
    const std::string package_id(imported->at("packages").as_array().at(0).at("package_id").as_string());

    const auto outcomes = testing::run_in_processes(kProcesses, [&](int p) {
        for (int i = 0; i < kEach; ++i) {
            // The two children switch different stickers: process 0 takes s0 to s24 and process 1
            // takes s25 to s49. If one wrote back an index it had read before the other's change,
            // that sticker would be enabled again.
            const std::string ref = package_id + ":sticker:s" + std::to_string(p * kEach + i);
            auto reply = set_packaging_resource_enabled(ref, false);
            if (!reply) {
                std::cerr << ref << ": " << reply.error() << "\n";
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(testing::failed_children(outcomes), "");

    const auto index = parse_json(read_text_file(packaging_resource_index_path()));
    const auto& resources = index.at("packages").as_array().at(0).at("resources").as_array();
    // The size is checked first, since the loop below would pass without a single check on an
    // empty array.
    ASSERT_EQ(resources.size(), static_cast<std::size_t>(kProcesses * kEach));
    for (const auto& resource : resources) {
        EXPECT_FALSE(resource.at("enabled").as_bool()) << resource.at("resource_ref").as_string();
    }
}

}  // namespace
}  // namespace tarvo::bgm_packaging
