/*
 * Runs reset_local_data against a temporary data root and checks both the answer text and what is
 * left on disk. Most tests lay out folders with marker files, choose options, and then look at
 * which markers survived. Together they pin the order of work: local libraries go without the
 * download lock, other folders wait for it, and the first failure ends the reset with earlier
 * removals kept. The last test is separate and checks how the layout library's folders follow the
 * environment variables.
 */
#include "maintenance/local_reset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/download_lock.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "layout_cover/library_paths.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;
using testing::write_text_file;

// Folders of the nine options (relative to the data root), and what no option names.
const char* const kChosenFolders[] = {
    "hot-templates",  "hot-templates-local", "video-templates", "video-templates-local",     "ai-presets",
    "presets",        "runtime/python39",    "runtime/ffmpeg",  "layout",                    "downloads/layout-templates",
};
// Several of these are siblings of chosen folders, such as runtime/downloads beside
// runtime/python39, so a reset that removed a whole parent folder would fail the tests.
const char* const kKeptFolders[] = {"runtime/downloads", "downloads/presets", "updates", "sucai"};

// Each folder gets one marker file, f.bin. If the marker is still there after a reset, the folder
// was not touched, which the mere existence of the folder would not prove.
void fill(const fs::path& root) {
    for (const char* dir : kChosenFolders) write_text_file(root / dir / "f.bin", "x");
    for (const char* dir : kKeptFolders) write_text_file(root / dir / "f.bin", "x");
}

// The values are positional and follow the order in which the struct declares its options. An
// option added to the struct needs another value here, or "everything chosen" no longer covers it.
LocalDataResetOptions all_options() {
    return {true, true, true, true, true, true, true, true, true};
}

TEST(ResetLocalData, RemovesTheChosenFoldersAndNamesThemInTableOrder) {
    TempDataRoot root;
    fill(root.data_root());
    const auto answer = reset_local_data(all_options());
    ASSERT_TRUE(answer) << answer.error();
    // Nine labels stand for ten folders: layout and downloads/layout-templates belong to one
    // option and share the last label.
    EXPECT_EQ(*answer,
              "已重置：已下载爆款模板、本地爆款模板、已下载 AI 剪辑模板、本地 AI 剪辑模板、AI 重点字幕预设、普通预设下载数据、"
              "Python 运行环境、FFmpeg 运行环境、画面版式模板。");
    for (const char* dir : kChosenFolders) {
        // Only the preset cache comes back, and empty.
        if (std::string_view(dir) == "presets") {
            EXPECT_TRUE(fs::is_directory(root.data_root() / dir));
            EXPECT_TRUE(fs::is_empty(root.data_root() / dir));
        } else {
            EXPECT_FALSE(fs::exists(root.data_root() / dir)) << dir;
        }
    }
    for (const char* dir : kKeptFolders) EXPECT_TRUE(fs::exists(root.data_root() / dir / "f.bin")) << dir;
}

TEST(ResetLocalData, WhatIsMissingAddsNoLabel) {
    struct Case {
        // Shown when a check fails, and also compared at the end of the loop to pick out one row.
        // Reword it in both places, or that row loses its extra check.
        const char* name;
        LocalDataResetOptions options;
        std::vector<std::string> present;  // folders created before the reset
        std::string answer;
    };
    // A label needs both a chosen option and a folder that was there. In the last row FFmpeg is
    // chosen but absent, so it is not named, and the video templates come before Python although
    // Python is created first: the order is the table's.
    const Case cases[] = {
        {"nothing chosen on a fresh system", {}, {}, "没有发现需要重置的本地数据。"},
        {"everything chosen, nothing there", all_options(), {}, "没有发现需要重置的本地数据。"},
        {"an unchosen folder stays", {.hot_templates = true}, {"hot-templates-local"}, "没有发现需要重置的本地数据。"},
        {"only the layout download folder", {.layout_templates = true}, {"downloads/layout-templates"},
         "已重置：画面版式模板。"},
        {"runtime and one library", {.video_templates = true, .python_runtime = true, .ffmpeg_runtime = true},
         {"runtime/python39", "video-templates"}, "已重置：已下载 AI 剪辑模板、Python 运行环境。"},
    };
    for (const auto& c : cases) {
        // A new root for each row, so folders made or rebuilt by one case cannot earn a label in
        // the next.
        TempDataRoot root;
        for (const auto& dir : c.present) write_text_file(root.data_root() / dir / "f", "x");
        const auto answer = reset_local_data(c.options);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.answer) << c.name;
        // The data root is rebuilt whatever was chosen; presets only when chosen.
        EXPECT_TRUE(fs::is_directory(root.data_root())) << c.name;
        // With everything chosen and nothing there, presets exists afterwards although the answer
        // names nothing: rebuilding the folder does not count as resetting it.
        EXPECT_EQ(fs::is_directory(root.data_root() / "presets"), c.options.presets) << c.name;
        if (std::string_view(c.name) == "an unchosen folder stays") {
            EXPECT_TRUE(fs::exists(root.data_root() / "hot-templates-local" / "f"));
        }
    }
}

TEST(ResetLocalData, AFailedRemovalEndsAtOnce) {
    TempDataRoot root;
    fill(root.data_root());
    // A file where option 3's folder should be cannot be removed as a folder.
    fs::remove_all(root.data_root() / "video-templates");
    write_text_file(root.data_root() / "video-templates", "file");
    // The blocked folder sits in the middle of the choice: hot-templates is handled before it,
    // ai-presets and presets after it. The three checks at the end therefore show exactly where
    // the reset stopped.
    const auto answer =
        reset_local_data({.hot_templates = true, .video_templates = true, .subtitle_presets = true, .presets = true});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "清理缓存失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
    // What was removed before the failure is not put back.
    EXPECT_FALSE(fs::exists(root.data_root() / "hot-templates"));
    EXPECT_TRUE(fs::exists(root.data_root() / "ai-presets" / "f.bin"));
    EXPECT_TRUE(fs::exists(root.data_root() / "presets" / "f.bin"));
}

TEST(ResetLocalData, AFailedLayoutRemovalNamesTheFolderAsTheSystemSpellsIt) {
    TempDataRoot root;
    fill(root.data_root());
    fs::remove_all(root.data_root() / "layout");
    write_text_file(root.data_root() / "layout", "file");
    // The local library has no part in the failure. It is chosen to show that its removal comes
    // before the layout folders and stands when they fail.
    const auto answer = reset_local_data({.local_hot_templates = true, .layout_templates = true});
    ASSERT_FALSE(answer);
    // Unlike the failure of the other folders, this message carries the full path, so the expected
    // text has to be built from the temporary root.
    const std::string folder = (root.data_root() / "layout").string();
    EXPECT_EQ(answer.error(), "清理目录失败：" + folder + "，路径中有一项不是文件夹（Not a directory (os error 20)）");
    EXPECT_FALSE(fs::exists(root.data_root() / "hot-templates-local"));
    // The option's second folder is not reached once the first one has failed.
    EXPECT_TRUE(fs::exists(root.data_root() / "downloads" / "layout-templates" / "f.bin"));
}

TEST(ResetLocalData, FoldersOfLockedInstallationsWaitForTheDownloadLock) {
    TempDataRoot root;
    fill(root.data_root());
    // Held by the test's own process. The reset must still be refused, so the lock has to work
    // between two holders in one process too.
    auto installing = acquire_download_lock();
    ASSERT_TRUE(installing);

    // Local libraries go first; the layout folders stay and the reset fails.
    auto answer =
        reset_local_data({.local_hot_templates = true, .local_video_templates = true, .layout_templates = true});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kDownloadLockBusy);
    EXPECT_FALSE(fs::exists(root.data_root() / "hot-templates-local"));
    EXPECT_FALSE(fs::exists(root.data_root() / "video-templates-local"));
    EXPECT_TRUE(fs::exists(root.data_root() / "layout" / "f.bin"));
    EXPECT_TRUE(fs::exists(root.data_root() / "downloads" / "layout-templates" / "f.bin"));

    // Downloaded libraries and runtimes are refused too, before anything goes.
    const LocalDataResetOptions locked[] = {{.hot_templates = true},    {.video_templates = true},
                                            {.subtitle_presets = true}, {.presets = true},
                                            {.python_runtime = true},   {.ffmpeg_runtime = true}};
    for (const auto& options : locked) {
        answer = reset_local_data(options);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), kDownloadLockBusy);
    }
    for (const char* dir : kChosenFolders) {
        // The two local libraries were already removed by the first reset above, so they have no
        // marker left to look for.
        if (std::string_view(dir).ends_with("-local")) continue;
        EXPECT_TRUE(fs::exists(root.data_root() / dir / "f.bin")) << dir;
    }

    // The reset gives the lock back on every path.
    { auto released = std::move(*installing); }
    // This reset succeeds only if the test's lock was released at the end of the block above, and
    // the line after it only if the reset has released its own.
    ASSERT_TRUE(reset_local_data({.presets = true, .layout_templates = true}));
    EXPECT_TRUE(acquire_download_lock());
}

TEST(ResetLocalData, ADataRootThatCannotBeCreatedIsReported) {
    TempDataRoot root;
    // A plain file takes the place of the parent folder, so creating the data root beneath it
    // fails whatever rights the test runs with.
    write_text_file(root.base() / "blocked", "file");
    ::setenv("LOCALAPPDATA", (root.base() / "blocked").c_str(), 1);
    // No option is chosen, so the error can only come from rebuilding the data root, a step that
    // runs on every reset.
    const auto answer = reset_local_data({});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "重建应用数据目录失败：路径中有一项不是文件夹（Not a directory (os error 20)）");
}

// Restores one environment variable when the test ends.
class ScopedEnv {
public:
    // The value is copied at once, because the pointer from getenv may no longer hold after a
    // later setenv.
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    // A variable that was not set before is removed again instead of being left with some value.
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object. The string literals used
    // here do.
    const char* name_;
    std::optional<std::string> saved_;
};

// The layout library finds its folders by the one resolver of the data root.
TEST(LibraryDirs, TheLayoutLibraryLiesInTheDataRoot) {
    // All three are saved before the first change, so the tests that follow find the environment
    // as it was.
    ScopedEnv local("LOCALAPPDATA"), xdg("XDG_DATA_HOME"), home("HOME");
    ::setenv("LOCALAPPDATA", "/l", 1);
    ::setenv("XDG_DATA_HOME", "/x", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(layout_cover::layout_templates_dir(), "/l/com.korrindo.rivano/layout");
    EXPECT_EQ(layout_cover::layout_download_dir(), "/l/com.korrindo.rivano/downloads/layout-templates");
    // Each of these values, the relative path for example, is passed over in favour of
    // XDG_DATA_HOME, which is why the expected path starts with /x and not /l.
    for (const char* value : {"/bad\xff", "", "rel"}) {
        ::setenv("LOCALAPPDATA", value, 1);
        EXPECT_EQ(layout_cover::layout_templates_dir(), app_data_dir() / "layout") << value;
        // Spelled out in full as well, since comparing with app_data_dir() alone would pass if
        // both were wrong in the same way.
        EXPECT_EQ(layout_cover::layout_templates_dir(), "/x/com.korrindo.rivano/layout") << value;
    }
}

}  // namespace
}  // namespace tarvo
