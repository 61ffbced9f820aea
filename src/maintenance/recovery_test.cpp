// A client killed in the middle of changing a store: the clean-up shows the
// user the state before the change, never a half one, and leaves nothing of
// the dead process behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/fs.h"
#include "layout_cover/cover_install.h"
#include "layout_cover/cover_library.h"
#include "layout_cover/cover_test_support.h"
#include "layout_cover/library_paths.h"
#include "maintenance/cache_cleanup.h"
#include "support/json_helpers.h"
#include "support/zip_writer.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using layout_cover::testing::CoverLibraryFixture;
using layout_cover::testing::template_zip_entries;
using layout_cover::testing::write_cover_template;

// Runs `operation` in a child that stops at `step` of the cover library and
// is killed there. False when the child never reached the step.
bool kill_at_cover_step(const std::string& step, const std::function<void()>& operation) {
    // The child sends one byte through this pipe when it reaches the step, so the parent kills it
    // at a known point and needs no timed wait.
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // Set after the fork, so the hook exists only in the child's memory and the parent's later
        // calls run without it.
        layout_cover::detail::set_cover_step_hook([&](std::string_view at) {
            if (at != step) return;
            (void)!::write(ready[1], "x", 1);
            while (true) ::pause();
        });
        // If the operation ends without meeting the step, the child leaves through _exit and runs
        // none of the parent's test code. Its end of the pipe closes without a byte.
        operation();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits for the byte or for the end of the pipe; at the end read gives 0 and the result is
    // false. The parent must have closed its own writing end first, or that end would never come.
    const bool reached = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // By now the child has been killed and also reaped, so its process id no longer belongs to a
    // living process when the clean-up runs.
    return reached;
}

// Staging folders are hidden entries. Lock files are left out because one that stays on disk is no
// leftover of a half-done change.
std::vector<std::string> hidden_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : list_dir_sorted(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && !name.ends_with(".lock")) out.push_back(name);
    }
    return out;
}

std::vector<std::string> ids_of(const json::Value& library) {
    std::vector<std::string> ids;
    for (const auto& record : library.at("templates").as_array()) ids.emplace_back(record.at("template_id").as_string());
    return ids;
}

// Matching by prefix also finds the .previous and .writing variants, so an unfinished publish
// shows up in the list.
std::vector<std::string> cover_files(const fs::path& library) {
    std::vector<std::string> out;
    for (const auto& entry : list_dir_sorted(library)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("cover-template-index")) out.push_back(name);
    }
    return out;
}

// Each test starts from a library with one template that is also the default. That is the state
// which has to come back after the kill.
class CoverRecovery : public ::testing::Test {
protected:
    CoverLibraryFixture f;
    void SetUp() override {
        write_cover_template(f.library() / "已有");
        auto made = layout_cover::set_default_cover_template(&f.app, "已有");
        ASSERT_TRUE(made) << made.error();
    }
    void expect_previous_state() {
        // The folder is examined before the library is loaded, so these two checks see what the
        // clean-up itself left behind.
        EXPECT_EQ(hidden_names(f.library()), std::vector<std::string>{});
        EXPECT_EQ(cover_files(f.library()), std::vector<std::string>{"cover-template-index.json"});
        auto library = layout_cover::get_cover_template_library(&f.app);
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(ids_of(*library), std::vector<std::string>{"已有"});
        EXPECT_EQ(library->at("default_template_id").as_string(), "已有");
    }
};

TEST_F(CoverRecovery, AnImportKilledBeforeItsTemplateIsInPlaceLeavesNoStagingBehind) {
    // The archive lies outside the library, so it is not counted among the leftovers. Its file
    // name without .zip becomes the template id expected at the end.
    const fs::path zip = tarvo::testing::make_temp_dir("zips") / "新封面.zip";
    tarvo::testing::write_zip(zip, template_zip_entries("inner/"));
    ASSERT_TRUE(kill_at_cover_step("install", [&] { (void)layout_cover::run_cover_template_import(&f.app, zip); }));
    // Killed with the unpacked ZIP and the finished copy still staged.
    const auto left = hidden_names(f.library());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".import-新封面")) << left[0];
    EXPECT_TRUE(left[1].starts_with(".zip-")) << left[1];

    // The default options are enough: leftovers of dead processes go without being asked for.
    ASSERT_TRUE(clear_cache(CacheCleanupOptions{}));
    expect_previous_state();
    // The dead process's lock went with it: the next import goes through.
    auto imported = layout_cover::run_cover_template_import(&f.app, zip);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(ids_of(*imported), (std::vector<std::string>{"已有", "新封面"}));
}

TEST_F(CoverRecovery, APublishKilledBetweenItsRenamesKeepsTheIndexTheUserHad) {
    // At this step three index files lie side by side. Recovery has to bring them down to one, and
    // that one must still list the template whose deletion was cut short.
    ASSERT_TRUE(kill_at_cover_step("publish", [&] { (void)layout_cover::delete_cover_template(&f.app, "已有"); }));
    EXPECT_EQ(cover_files(f.library()),
              (std::vector<std::string>{"cover-template-index.json", "cover-template-index.previous.json",
                                        "cover-template-index.writing.json"}));
    // Called directly here, while the import test goes through clear_cache, so both ways into the
    // recovery are covered.
    recover_leftovers_of_dead_processes();
    expect_previous_state();
}

}  // namespace
}  // namespace tarvo
