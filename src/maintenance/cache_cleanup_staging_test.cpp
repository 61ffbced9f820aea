/*
 * Checks that clear_cache removes an extension staging folder nobody holds, but keeps one that is
 * still held and an installed skill beside it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/paths.h"
#include "maintenance/cache_cleanup.h"
#include "runtime/skill_extension_staging.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;
using testing::write_text_file;

TEST(ClearCacheStaging, RemovesLeftoverExtensionStagingButNotALiveOne) {
    TempDataRoot root;
    const fs::path skills = root.data_root() / "extensions/skills";
    // Left by an install that was killed: nobody holds it any more.
    const fs::path leftover = skills / "_installing_extension-4194304-1-1";
    write_text_file(leftover / "payload/SKILL.md", "x");
    write_text_file(skills / "tarvo-map-motion-skill/SKILL.md", "installed");
    // `live` keeps its hold until the test ends; it has to outlast clear_cache for the folder to
    // count as in use.
    auto live = runtime::create_extension_staging(skills, "extension");
    ASSERT_TRUE(live) << live.error();

    const auto answer = clear_cache(CacheCleanupOptions{});
    ASSERT_TRUE(answer) << answer.error();
    // The leftover is removed without a label, so the answer still says nothing was found.
    EXPECT_EQ(*answer, "没有发现需要清理的缓存或临时文件。");
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::is_directory((*live)->path()));
    EXPECT_TRUE(fs::exists(skills / "tarvo-map-motion-skill/SKILL.md"));
}

}  // namespace
}  // namespace tarvo
