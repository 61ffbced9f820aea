// Two clients on one data root change the cover and the layout library at
// the same time: every change that answered success must be in the index.

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

#include "app/fs.h"
#include "layout_cover/cover_library.h"
#include "layout_cover/cover_test_support.h"
#include "layout_cover/layout_library.h"
#include "layout_cover/library_paths.h"
#include "support/json_helpers.h"
#include "support/layout_package_fixture.h"
#include "support/processes.h"

namespace tarvo::layout_cover {
namespace {

namespace fs = std::filesystem;
using layout_cover::testing::CoverLibraryFixture;
using layout_cover::testing::write_cover_template;
using tarvo::testing::parse_json;
using tarvo::testing::read_text_file;

constexpr int kProcesses = 2;
constexpr int kEach = 10;
// More saves than templates: a scan of one client rewrites every layout.json,
// and each extra round gives a stale rewrite another chance to show.
constexpr int kLayoutSaves = 6;
constexpr int kLayoutRounds = 4;

std::string hidden_name(int p, int i) { return "hidden-" + std::to_string(p) + "-" + std::to_string(i); }

TEST(CoverLibraryWriters, NoImportOrHideOfOneClientIsLostToAnother) {
    CoverLibraryFixture f;
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) write_cover_template(f.library() / hidden_name(p, i));
    }
    ASSERT_TRUE(get_cover_template_library(&f.app));
    // Both clients import folders of one name: each import must get an id of
    // its own, none may take another's place.
    std::vector<fs::path> sources;
    for (int p = 0; p < kProcesses; ++p) {
        sources.push_back(tarvo::testing::make_temp_dir("cover-src") / "模板");
        write_cover_template(sources.back());
    }
    const auto outcomes = tarvo::testing::run_in_processes(kProcesses, [&](int p) {
        for (int i = 0; i < kEach; ++i) {
            if (auto hidden = delete_cover_template(&f.app, hidden_name(p, i)); !hidden) {
                std::cerr << "hide " << hidden_name(p, i) << ": " << hidden.error() << "\n";
                return 1;
            }
            if (auto imported = run_cover_template_import(&f.app, sources[p]); !imported) {
                std::cerr << "import: " << imported.error() << "\n";
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(tarvo::testing::failed_children(outcomes), "");

    const auto index = parse_json(read_text_file(cover_template_index_path()));
    std::set<std::string> hidden;
    for (const auto& id : index.at("hidden_template_ids").as_array()) hidden.emplace(id.as_string());
    std::set<std::string> listed;
    for (const auto& record : index.at("templates").as_array()) listed.emplace(record.at("template_id").as_string());
    std::set<std::string> expected_hidden;
    std::set<std::string> expected_listed{"模板"};
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) expected_hidden.insert(hidden_name(p, i));
    }
    for (int n = 2; n <= kProcesses * kEach; ++n) expected_listed.insert("模板_" + std::to_string(n));
    EXPECT_EQ(hidden, expected_hidden);
    EXPECT_EQ(listed, expected_listed);
}

// The name the index file on disk lists for a layout template.
std::string stored_name(const std::string& layout_id) {
    auto text = read_file(layout_template_index_path());
    if (!text) return "(no index)";
    auto index = json::parse(*text);
    if (!index) return "(torn index)";
    for (const auto& record : index->at("templates").as_array()) {
        if (record.at("layout_id").as_string() == layout_id) return std::string(record.at("name").as_string());
    }
    return "(not listed)";
}

TEST(LayoutLibraryWriters, EveryMetadataSaveOfBothClientsReachesTheIndex) {
    tarvo::testing::TempDataRoot root;
    auto id = [](int p, int i) { return "layout-" + std::to_string(p) + "-" + std::to_string(i); };
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kLayoutSaves; ++i) tarvo::testing::write_layout_template(layout_templates_dir(), id(p, i), 1, 1);
    }
    const auto outcomes = tarvo::testing::run_in_processes(kProcesses, [&](int p) {
        for (int n = 0; n < kLayoutRounds * kLayoutSaves; ++n) {
            const int i = n % kLayoutSaves;
            LayoutMetadataInput input;
            input.layout_id = id(p, i);
            input.name = "saved " + id(p, i) + " round " + std::to_string(n / kLayoutSaves);
            input.slot_count = 1;
            if (auto saved = save_layout_template_metadata(input); !saved) {
                std::cerr << id(p, i) << ": " << saved.error() << "\n";
                return 1;
            }
            // Every index written after this save comes from a scan that
            // began after it: the saved name is on disk from now on.
            if (const std::string shown = stored_name(id(p, i)); shown != input.name) {
                std::cerr << id(p, i) << " is listed as \"" << shown << "\" after its save\n";
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(tarvo::testing::failed_children(outcomes), "");

    // The last index written came from a scan after every save: each
    // template carries the name its client saved last.
    const auto index = parse_json(read_text_file(layout_template_index_path()));
    std::set<std::string> names;
    for (const auto& record : index.at("templates").as_array()) names.emplace(record.at("name").as_string());
    std::set<std::string> expected;
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kLayoutSaves; ++i) {
            expected.insert("saved " + id(p, i) + " round " + std::to_string(kLayoutRounds - 1));
        }
    }
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace tarvo::layout_cover
