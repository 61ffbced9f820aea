#include "app/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace tarvo {
namespace {

// Sets or clears environment variables for one test and restores them after.
class EnvScope {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDataDir, FollowsTheVariablesInOrder) {
    EnvScope env;
    env.set("LOCALAPPDATA", "/l");
    env.set("XDG_DATA_HOME", "/x");
    env.set("HOME", "/h");
    EXPECT_EQ(app_data_dir(), "/l/com.korrindo.rivano");
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(app_data_dir(), "/x/com.korrindo.rivano");
    env.set("XDG_DATA_HOME", "/bad\xff");  // not valid Unicode: passed over
    EXPECT_EQ(app_data_dir(), "/h/.local/share/com.korrindo.rivano");
    // Empty or relative: absent, so the data root never follows the current folder.
    for (const char* value : {"", "relative/dir"}) {
        env.set("XDG_DATA_HOME", std::nullopt);
        env.set("LOCALAPPDATA", value);
        EXPECT_EQ(app_data_dir(), "/h/.local/share/com.korrindo.rivano") << value;
        env.set("XDG_DATA_HOME", "/x");
        EXPECT_EQ(app_data_dir(), "/x/com.korrindo.rivano") << value;
    }
    // Nothing left: no data root at all, never the shared temporary folder.
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", "");
    env.set("TMPDIR", "/");
    EXPECT_EQ(app_data_dir(), "");
    EXPECT_EQ(data_root_refusal(app_data_dir()), std::optional<std::string>(kNoDataRootText));
}

// Whatever moves the data root changes its sources too, so a caller that
// keeps something for one data root never serves it for another.
TEST(AppDataDir, ItsSourcesChangeWheneverItDoes) {
    EnvScope env;
    std::vector<std::pair<std::filesystem::path, std::string>> seen;
    const auto step = [&](const char* name, std::optional<std::string> value) {
        env.set(name, std::move(value));
        seen.emplace_back(app_data_dir(), app_data_dir_sources());
    };
    step("LOCALAPPDATA", "/l");
    step("XDG_DATA_HOME", "/x");
    step("HOME", "/h");
    step("LOCALAPPDATA", std::nullopt);
    step("XDG_DATA_HOME", "/y");
    step("XDG_DATA_HOME", std::nullopt);
    step("HOME", "/g");
    step("HOME", "");
    for (std::size_t i = 0; i < seen.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (seen[i].first != seen[j].first) {
                EXPECT_NE(seen[i].second, seen[j].second) << i << " " << j;
            }
        }
    }
    EXPECT_EQ(seen.back().first, "");
}

// A data root of the user's own is taken; one another account owns, or that
// others may change (itself, or the folder holding it), is refused by name.
TEST(AppDataDir, RefusesAFolderOthersOwnOrMayChange) {
    char pattern[] = "/tmp/tarvo-data-root-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path base(pattern);
    const std::filesystem::path root = base / "com.korrindo.rivano";
    EXPECT_EQ(data_root_refusal(root), std::nullopt) << "not made yet";
    std::filesystem::create_directory(root);
    ::chmod(root.c_str(), 0700);
    EXPECT_EQ(data_root_refusal(root), std::nullopt);
    ::chmod(root.c_str(), 0777);
    EXPECT_EQ(data_root_refusal(root),
              "应用数据目录可被其他账户改动，已拒绝使用：" + root.string() + "（可执行 chmod go-w）。");
    ::chmod(root.c_str(), 0700);
    ::chmod(base.c_str(), 0777);
    EXPECT_EQ(data_root_refusal(root),
              "应用数据目录可被其他账户改动，已拒绝使用：" + base.string() + "（可执行 chmod go-w）。");
    ::chmod(base.c_str(), 0700);
    // Another account's folder (only root can make one to test with).
    if (::geteuid() == 0 && ::chown(root.c_str(), 65534, 65534) == 0) {
        EXPECT_EQ(data_root_refusal(root),
                  "应用数据目录属于其他账户，已拒绝使用：" + root.string() + "。" + kNoDataRootText);
    }
    std::filesystem::remove_all(base);
}

TEST(DisplayPath, StripsOnlyExactVerbatimPrefixes) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\\\?\\C:\\a\\b", "C:\\a\\b"},
        {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
        {"\\\\?\\", ""},
        {"\\\\?\\unc\\srv\\x", "unc\\srv\\x"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
        {"/home/u/a b", "/home/u/a b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(display_path(in), out) << in;
}

TEST(BackslashPath, KeepsTheNativeSeparators) {
    // On Linux a '\\' is part of a name and '/' the separator: both stay.
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/tarvo/layout", "/tmp/tarvo/layout"},
        {"/tmp/a\\b/c", "/tmp/a\\b/c"},
        {"relative/dir", "relative/dir"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_backslash_path_string(in), out) << in;
}

TEST(ResolveMaterialPath, JoinsTrimmedRelativeOrKeepsStoredPath) {
    EXPECT_EQ(resolve_material_path("/lib/root", "  a/b.mp4 ", "/old/b.mp4"), "/lib/root/a/b.mp4");
    EXPECT_EQ(resolve_material_path("/lib", " \u3000 ", " \\\\?\\C:\\x.mp4 "), " \\\\?\\C:\\x.mp4 ");
}

}  // namespace
}  // namespace tarvo
