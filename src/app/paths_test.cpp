#include "app/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("TMPDIR", "/");
    EXPECT_EQ(app_data_dir(), "/com.korrindo.rivano");
    env.set("LOCALAPPDATA", "");  // present and empty: used as it is
    EXPECT_EQ(app_data_dir(), "com.korrindo.rivano");
    EXPECT_EQ(updates_dir(), "com.korrindo.rivano/updates");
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
