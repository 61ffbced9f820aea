/*
 * Checks how the local template index is loaded, saved and changed, with the hot and video
 * libraries in separate folders below a temporary data root. A save replaces the stored list with
 * the one given, while an update hands the loaded list to a callback and writes it back when that
 * returns true. The tests build entries with record(), then reload the index or read the raw file
 * to see what reached the disk. TempDataRoot comes first in each test, because the library paths
 * are built from the data root.
 */
#include "templates/index_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/fs.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

LocalHotTemplateRecord record(std::string slug, std::uint64_t updated_at) {
    LocalHotTemplateRecord r;
    r.slug = slug;
    r.name = "名称 " + slug;
    r.template_dir = "/lib/" + slug;
    r.template_config_file = "/lib/" + slug + "/" + slug + ".template.json";
    r.tags = {"t"};
    r.template_kind = "standard";
    r.created_at = 1;
    r.updated_at = updated_at;
    return r;
}

// Joins the slugs in stored order, so one string comparison covers both order and count: B then A
// gives "B;A;", and an empty index gives an empty string.
std::string slugs(const LocalHotTemplateIndex& index) {
    std::string out;
    for (const auto& r : index.templates) out += r.slug + ";";
    return out;
}

std::vector<fs::path> broken_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : list_dir_sorted(folder)) {
        if (entry.path().filename().string().starts_with("index.json.broken-")) out.push_back(entry.path());
    }
    return out;
}

TEST(LocalTemplateIndexStore, LoadWithoutAnIndexCreatesNothing) {
    TempDataRoot root;
    for (const LocalLibrary library : {LocalLibrary::hot, LocalLibrary::video}) {
        EXPECT_TRUE(load_local_template_index(library).templates.empty());
        // Checked after the load, so a load that creates the library folder is caught here.
        EXPECT_FALSE(fs::exists(local_library_dir(library)));
    }
}

TEST(LocalTemplateIndexStore, SaveKeepsTheGivenOrderAndNeverStoresTheConfig) {
    TempDataRoot root;
    // Sorting by slug or by newest first would both give "A;B;", so reading back "B;A;" shows that
    // neither was applied.
    LocalHotTemplateIndex index{{record("B", 1), record("A", 9)}};
    index.templates[0].template_config = testing::parse_json(R"({"brief":true})");
    ASSERT_TRUE(save_local_hot_template_index(index));
    EXPECT_EQ(index.templates[0].template_config.as_object().at("brief"), true);  // the caller's copy keeps it

    const std::string text = read_text_file(local_hot_template_index_path());
    // The closing quote is part of the search: without it the key template_config_file, which is
    // stored, would match too.
    EXPECT_EQ(text.find("template_config\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(slugs(load_local_hot_template_index()), "B;A;");
    EXPECT_FALSE(fs::exists(local_video_template_index_path()));
}

TEST(LocalTemplateIndexStore, EmptyIndexIntoAMissingFolderWritesTheThreeLineFile) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_video_template_index({}));
    EXPECT_EQ(read_text_file(local_video_template_index_path()), "{\n  \"templates\": []\n}\n");
}

// The damaged index is the user's only list of their templates: the next
// write sets it aside whole instead of replacing it with what it holds now.
TEST(LocalTemplateIndexStore, DamagedIndexIsSetAsideBeforeTheNextSave) {
    TempDataRoot root;
    const std::string damaged = R"({"templates":[{"slug":"kept","name":"x"}]} trailing)";
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"trailing text", damaged},
        {"record without tags",
         R"({"templates":[{"slug":"a","name":"A","template_dir":"/t","template_config_file":"/f","duration_ms":1,)"
         R"("created_at":1,"updated_at":1}]})"},
        {"not UTF-8", "{\"templates\":[\"\xff\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copy set aside in the previous round as well, so the count of exactly one
        // below holds for each case.
        fs::remove_all(local_hot_template_dir());
        write_text_file(local_hot_template_index_path(), c.content);
        EXPECT_TRUE(load_local_hot_template_index().templates.empty());
        EXPECT_TRUE(broken_copies(local_hot_template_dir()).empty()) << "a load moves nothing";

        // The callback starts from the empty list that a damaged file loads as, so the saved index
        // holds "new" alone and the old content survives in the copy set aside.
        ASSERT_TRUE(update_local_template_index(LocalLibrary::hot, [](LocalHotTemplateIndex& index) -> Result<bool> {
            index.templates.push_back(record("new", 5));
            return true;
        }));
        const auto aside = broken_copies(local_hot_template_dir());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text_file(aside[0]), c.content);
        EXPECT_EQ(slugs(load_local_hot_template_index()), "new;");
    }
}

TEST(LocalTemplateIndexStore, AReadableIndexIsNeverSetAside) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_hot_template_index({{record("a", 1)}}));
    ASSERT_TRUE(save_local_hot_template_index({{record("b", 1)}}));
    EXPECT_TRUE(broken_copies(local_hot_template_dir()).empty());
    EXPECT_EQ(slugs(load_local_hot_template_index()), "b;");
}

TEST(LocalTemplateIndexStore, ConcurrentUpdatesAllLand) {
    TempDataRoot root;
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string slug = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Load, change and save must run as one step. If two threads loaded the same list,
                // the later save would drop the earlier thread's entry and the total would fall
                // below 4 * 25 = 100.
                auto done = update_local_template_index(LocalLibrary::video, [&](LocalHotTemplateIndex& index) -> Result<bool> {
                    index.templates.push_back(record(slug, 1));
                    return true;
                });
                EXPECT_TRUE(done) << done.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto index = load_local_video_template_index();
    // The size shows that no entry was lost or added; the set below shows that no slug was stored
    // twice in place of another, since thread and loop number make each slug unique, as in "t2-7".
    EXPECT_EQ(index.templates.size(), std::size_t{kThreads * kEach});
    std::set<std::string> unique;
    for (const auto& r : index.templates) unique.insert(r.slug);
    EXPECT_EQ(unique.size(), std::size_t{kThreads * kEach});
}

TEST(LocalTemplateIndexStore, FailedWritesLeaveTheOldIndex) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_hot_template_index({{record("old", 1)}}));
    const std::string before = read_text_file(local_hot_template_index_path());
    for (const AtomicWriteStep step : {AtomicWriteStep::write, AtomicWriteStep::commit}) {
        detail::set_atomic_write_fault(local_hot_template_index_path(), step, "磁盘已满");
        auto saved = update_local_template_index(LocalLibrary::hot, [](LocalHotTemplateIndex& index) -> Result<bool> {
            index.templates.clear();
            index.templates.push_back(record("new", 2));
            return true;
        });
        // Cleared before the assertions, because a failing ASSERT returns from the test and would
        // leave the fault set.
        detail::clear_atomic_write_fault();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "写入本地模板索引失败：磁盘已满");
        EXPECT_EQ(read_text_file(local_hot_template_index_path()), before);
    }
    // Nothing but the index (and its lock file, which stays by design) is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(local_hot_template_dir())) names.push_back(entry.path().filename().string());
    // The listing is sorted, so the dot name comes first; a temporary file left by either failed
    // write would show up as an extra name.
    EXPECT_EQ(names, (std::vector<std::string>{".index.json.lock", "index.json"}));
}

TEST(LocalTemplateIndexStore, ChangeThatFailsOrDeclinesSavesNothing) {
    TempDataRoot root;
    ASSERT_TRUE(save_local_hot_template_index({{record("a", 1)}}));
    // The list is emptied before the callback fails, so the entry found at the end proves that the
    // changed list was dropped. The callback's error comes back as it is, without the prefix a
    // failed write gets.
    auto refused = update_local_template_index(LocalLibrary::hot, [](LocalHotTemplateIndex& index) -> Result<bool> {
        index.templates.clear();
        return fail(std::string("不行"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "不行");
    // Returning false declines the save but is no error, so the update still counts as successful.
    ASSERT_TRUE(update_local_template_index(LocalLibrary::hot, [](LocalHotTemplateIndex& index) -> Result<bool> {
        index.templates.clear();
        return false;
    }));
    EXPECT_EQ(slugs(load_local_hot_template_index()), "a;");
}

TEST(LocalTemplateIndexStore, SaveFailureMessagesNameTheLibrary) {
    TempDataRoot root;
    // A file where the library folder belongs.
    write_text_file(local_hot_template_dir(), "x");
    write_text_file(local_video_template_dir(), "x");
    auto hot = save_local_hot_template_index({});
    auto video = save_local_video_template_index({});
    ASSERT_FALSE(hot);
    ASSERT_FALSE(video);
    // The prefix shows that the save stopped at creating the folder, before writing any index; the
    // text after it is left open.
    EXPECT_TRUE(hot.error().starts_with("创建本地模板目录失败：")) << hot.error();
    EXPECT_TRUE(video.error().starts_with("创建本地视频模板目录失败：")) << video.error();
}

}  // namespace
}  // namespace tarvo::templates
