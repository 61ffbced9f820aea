/*
 * Builds sample template folders in a temporary directory and checks which draft folder and which
 * manifest the lookups choose, adding manifests one at a time to show their precedence.
 */
#include "templates/library_paths.h"

#include <gtest/gtest.h>

#include "support/temp_data_root.h"

namespace tarvo::templates {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_text_file;

// The same layouts as the Python core's test of its twin rule (template.py).
TEST(TemplateDraftDir, OneRuleForEveryLayoutTheClientWrites) {
    const fs::path base = make_temp_dir("layouts");
    write_text_file(base / "own" / "preset_draft" / "draft_content.json", "{}");
    // The copy repeats the folder's name. The table passes this folder with a trailing separator,
    // so the name must be found despite it.
    write_text_file(base / "lib" / "片头" / "片头" / "preset_draft" / "draft_content.json", "{}");
    write_text_file(base / "bare" / "draft_info.json", "{}");
    // A preset_draft folder without a timeline file does not count, so nothing is found.
    fs::create_directories(base / "empty" / "preset_draft");
    const struct {
        fs::path folder;
        std::optional<fs::path> expected;
    } cases[] = {
        {base / "own", base / "own" / "preset_draft"},
        {base / "lib" / "片头" / "", base / "lib" / "片头" / "片头" / "preset_draft"},
        {base / "bare", base / "bare"},
        {base / "empty", std::nullopt},
        {fs::path(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_template_draft_dir(c.folder), c.expected) << c.folder;

    const fs::path folder = base / "lib" / "片头";
    EXPECT_EQ(find_template_manifest(folder), std::nullopt);
    EXPECT_FALSE(is_replica_template(folder, "片头"));
    write_text_file(folder / "片头" / "draft_template_manifest.json", "{}");
    EXPECT_EQ(find_template_manifest(folder), folder / "片头" / "draft_template_manifest.json");
    EXPECT_TRUE(is_replica_template(folder, "片头"));
    // Both places now hold a manifest, and the template folder's own must win over the copy's.
    write_text_file(folder / "draft_template_manifest.json", "{}");
    EXPECT_EQ(find_template_manifest(folder), folder / "draft_template_manifest.json");
}

}  // namespace
}  // namespace tarvo::templates
