/*
 * Runs the cache scans against real folders below a temporary data root. One test lays out a whole
 * video cache, with plain templates, replicas and entries that must be left out, and compares the
 * full answer. The other two check that a missing cache folder and an unresolvable one both count
 * as empty, not as errors.
 */
#include "templates/template_cache.h"

#include <gtest/gtest.h>

#include "support/temp_data_root.h"
#include "templates/library_paths.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;
using testing::write_text_file;

// The empty folder is enough for a preset to be found, so no draft file is written into it.
void preset_at(const fs::path& folder) { fs::create_directories(folder / "preset_draft"); }

TEST(TemplateCacheScan, NoCacheFolderIsAnEmptyAnswer) {
    TempDataRoot root;
    auto hot = scan_hot_template_cache();
    ASSERT_TRUE(hot) << hot.error();
    EXPECT_TRUE(hot->empty());
    // The scan only reads: looking for the cache must not create it.
    EXPECT_FALSE(fs::exists(hot_template_cache_dir()));
}

TEST(TemplateCacheScan, EntriesOfTheCache) {
    TempDataRoot root;
    const fs::path cache = video_template_cache_dir();
    // A plain template with its brief.
    preset_at(cache / "plain" / "plain");
    write_text_file(cache / "plain" / "plain.template.json", "{}");
    // The preset one level down in its copy folder, and no brief.
    preset_at(cache / "nested" / "nested" / "b-child");
    // This name sorts before b-child, so a search that just took the first child folder would give
    // the wrong path.
    fs::create_directories(cache / "nested" / "nested" / "a-no-preset");
    // Replicas: the manifest in the copy, in the preset's folder, in the template folder.
    preset_at(cache / "r-copy" / "r-copy");
    write_text_file(cache / "r-copy" / "r-copy" / "draft_template_manifest.json", "{}");
    preset_at(cache / "r-child" / "r-child" / "inner");
    write_text_file(cache / "r-child" / "r-child" / "inner" / "draft_template_manifest.json", "{}");
    preset_at(cache / "r-folder" / "r-folder");
    write_text_file(cache / "r-folder" / "draft_template_manifest.json", "{}");
    // A manifest that is a folder makes no replica.
    preset_at(cache / "not-replica" / "not-replica");
    fs::create_directories(cache / "not-replica" / "draft_template_manifest.json");
    // Left out: saved without a preset draft, a copy without preset_draft, a file.
    write_text_file(cache / "no-copy" / "no-copy.template.json", "{}");
    fs::create_directories(cache / "empty-copy" / "empty-copy");
    // A plain file beside the template folders must not become an entry.
    write_text_file(cache / "stray.txt", "x");

    auto scan = scan_video_template_cache();
    ASSERT_TRUE(scan) << scan.error();
    const std::string c = cache.string();
    const std::map<std::string, std::string> expected{
        {"nested", R"({"template_path":")" + c + R"(/nested/nested/b-child","config_path":null,"template_kind":null})"},
        {"not-replica",
         R"({"template_path":")" + c + R"(/not-replica/not-replica","config_path":null,"template_kind":null})"},
        {"plain", R"({"template_path":")" + c + R"(/plain/plain","config_path":")" + c +
                      R"(/plain/plain.template.json","template_kind":null})"},
        {"r-child",
         R"({"template_path":")" + c + R"(/r-child/r-child/inner","config_path":null,"template_kind":"replica"})"},
        {"r-copy", R"({"template_path":")" + c + R"(/r-copy/r-copy","config_path":null,"template_kind":"replica"})"},
        {"r-folder",
         R"({"template_path":")" + c + R"(/r-folder/r-folder","config_path":null,"template_kind":"replica"})"},
    };
    // Comparing whole maps also catches an entry too many, and the serialized text pins the member
    // order: template_path, config_path, template_kind.
    std::map<std::string, std::string> got;
    for (const auto& [name, entry] : *scan) got[std::string(name)] = json::write_compact_ordered(entry);
    EXPECT_EQ(got, expected);
}

TEST(TemplateCacheScan, ACacheFolderThatIsABrokenLinkIsAnEmptyCache) {
    TempDataRoot root;
    // Only the parent is made, since the link can't be created where a cache folder already
    // stands.
    fs::create_directories(hot_template_cache_dir().parent_path());
    // The link points to itself, so resolving it fails with an error instead of a plain "not
    // found".
    fs::create_directory_symlink(hot_template_cache_dir(), hot_template_cache_dir());
    auto scan = scan_hot_template_cache();
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_TRUE(scan->empty());
}

}  // namespace
}  // namespace tarvo::templates
