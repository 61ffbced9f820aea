/*
 * Checks the scope against real files in temporary folders. The first test lays out files under
 * the fixed patterns and others just outside them, then asks for each; the second grants a folder
 * through a link and tries links, dots, a like-named neighbour, missing files and a single granted
 * file. Files are created before they are asked for, because check can allow only what exists.
 */
#include "shell/asset_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_data_root.h"

namespace tarvo::shell {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::TempDataRoot;
using tarvo::testing::write_text_file;
using Verdict = AssetScope::Verdict;

// Runs the test in a folder of its own (the scope reads the working folder once).
class WorkingDir {
public:
    // The working folder belongs to the whole process, so the old one is remembered before the
    // change.
    explicit WorkingDir(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    // Puts it back even when an ASSERT leaves the test early.
    ~WorkingDir() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

fs::path touch(const fs::path& path) {
    write_text_file(path, "x");
    return path;
}

TEST(AssetScope, FixedFoldersAllowFilesBelowThemOnly) {
    TempDataRoot root;
    const fs::path local = root.base();
    const fs::path home = std::getenv("HOME");
    const fs::path any = make_temp_dir("any");
    const fs::path resources = make_temp_dir("res");
    const fs::path source = make_temp_dir("src");
    const fs::path work = make_temp_dir("work");
    // Must stand before the scope is built: its constructor settles the relative
    // resources/builtin-presets here, which is how w.json comes into scope.
    WorkingDir cwd(work);
    const fs::path editor = "JianyingPro/User Data/Presets/Combination";

    const fs::path allowed[] = {
        touch(local / editor / "Presets/one.json"),
        touch(local / editor / "Presets/a/b/deep.json"),
        touch(home / "AppData/Local" / editor / "Presets/p.json"),
        touch(home / "Movies" / editor / "Presets/p.json"),
        touch(home / "Movies" / editor / "Resources/r.bin"),
        touch(any / "x/Combination/Presets/p.json"),
        touch(any / "Combination/Resources/y/z.png"),
        touch(resources / "builtin-presets/pack/p.json"),
        touch(work / "resources/builtin-presets/w.json"),
        touch(source / "resources/builtin-presets/s.json"),
        touch(any / "k/tarvo-agent-kit/layout-templates/t.json"),
        touch(any / "tarvo-agent-kit/cover-templates/c/c.png"),
        touch(root.data_root() / "cover-templates/c.png"),
        touch(root.data_root() / "hot-templates-local/a/b.mp4"),
        touch(root.data_root() / "sucai/s.jpg"),
        touch(home / "Library/Application Support/com.korrindo.rivano/l.json"),
    };
    // These files exist too, so each denial comes from the scope rules and not from a missing
    // file.
    const fs::path denied[] = {
        touch(local / editor / "Other/one.json"),
        touch(any / "y/Combination/Presets"),  // the folder's name itself, as a file
        touch(any / "Combination/Templates/t.json"),
        touch(any / "tarvo-agent-kit/other/t.json"),
        touch(resources / "top.json"),
        touch(root.data_root() / "settings.json"),
        touch(root.data_root() / "downloads/d.zip"),
        touch(any / "plain.txt"),
    };

    AssetScope scope(resources, source);
    for (const auto& p : allowed) {
        const auto d = scope.check(p);
        EXPECT_EQ(d.verdict, Verdict::allowed) << p;
        // The file handed back is the canonical path, whatever links the requested path went
        // through.
        EXPECT_EQ(d.file, fs::canonical(p)) << p;
    }
    for (const auto& p : denied) EXPECT_EQ(scope.check(p).verdict, Verdict::denied) << p;
    // A folder in scope is not a file, and a relative path is never resolved.
    fs::create_directories(root.data_root() / "layout/folder");
    EXPECT_EQ(scope.check(root.data_root() / "layout/folder").verdict, Verdict::denied);
    // The file exists below the working folder; being relative is enough to refuse it.
    EXPECT_EQ(scope.check("resources/builtin-presets/w.json").verdict, Verdict::denied);
    EXPECT_EQ(scope.resource_dir(), resources);
}

// media is the granted folder. Two links lead out of it (escape.txt, up), one stays inside
// (alias.mp4), and media-link leads to it from outside.
TEST(AssetScope, GrantedFoldersCannotBeLeftThroughLinksOrDots) {
    TempDataRoot root;
    const fs::path dir = make_temp_dir("grant");
    const fs::path granted = dir / "media";
    const fs::path inside = touch(granted / "a/b/clip.mp4");
    const fs::path secret = touch(dir / "secret.txt");
    const fs::path sibling = touch(dir / "media2/clip.mp4");
    fs::create_symlink(secret, granted / "escape.txt");
    fs::create_directory_symlink(dir, granted / "up");
    fs::create_symlink(inside, granted / "alias.mp4");
    fs::create_directory_symlink(granted, dir / "media-link");

    AssetScope scope({});
    // Denied before the grant, so the same file allowed below shows the grant at work.
    EXPECT_EQ(scope.check(inside).verdict, Verdict::denied);
    ASSERT_TRUE(scope.allow_dir(dir / "media-link"));  // stored as the folder it names

    EXPECT_EQ(scope.check(inside).verdict, Verdict::allowed);
    EXPECT_EQ(scope.check(dir / "media-link/a/b/clip.mp4").file, fs::canonical(inside));
    const auto alias = scope.check(granted / "alias.mp4");
    EXPECT_EQ(alias.verdict, Verdict::allowed);
    EXPECT_EQ(alias.file, fs::canonical(inside));
    // The first three resolve to secret.txt beside the granted folder. media2 only begins with the
    // same letters as media, and names are compared whole.
    for (const auto& p : {granted / "escape.txt", granted / "up/secret.txt", granted / "../secret.txt", sibling}) {
        EXPECT_EQ(scope.check(p).verdict, Verdict::denied) << p;
    }

    // Missing only where a file could be served; outside, just denied.
    EXPECT_EQ(scope.check(granted / "a/none.mp4").verdict, Verdict::missing);
    // Here two levels are absent; settle resolves as far as the granted folder and appends the
    // rest.
    EXPECT_EQ(scope.check(granted / "new/none.mp4").verdict, Verdict::missing);
    EXPECT_EQ(scope.check(dir / "none.txt").verdict, Verdict::denied);
    // up leads to the parent of media, so the missing file would lie outside and is denied like
    // none.txt above.
    EXPECT_EQ(scope.check(granted / "up/none.txt").verdict, Verdict::denied);

    // A folder that does not exist yet is granted as given.
    ASSERT_TRUE(scope.allow_dir(dir / "later"));
    const fs::path later = touch(dir / "later/x.png");
    EXPECT_EQ(scope.check(later).verdict, Verdict::allowed);
    EXPECT_FALSE(scope.allow_dir(""));

    // A single file granted (a search hit outside every granted folder) is
    // served itself, and nothing beside it.
    const fs::path hit = touch(dir / "elsewhere/hit.mp4");
    const fs::path beside = touch(dir / "elsewhere/beside.mp4");
    ASSERT_TRUE(scope.allow_dir(hit));
    EXPECT_EQ(scope.check(hit).verdict, Verdict::allowed);
    // The grant ends in the name hit.mp4, so beside.mp4 differs there and the prefix does not fit.
    EXPECT_EQ(scope.check(beside).verdict, Verdict::denied);
    // A granted folder is still no file to serve.
    EXPECT_EQ(scope.check(granted).verdict, Verdict::denied);
}

}  // namespace
}  // namespace tarvo::shell
