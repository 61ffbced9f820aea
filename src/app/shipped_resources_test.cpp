/*
 * Checks the search order against a temporary folder and the real build tree, then the choice of
 * the client's resource folder through the environment. The first test adds entries step by step,
 * each outranking the one found before, so the order of its steps matters.
 */
#include "app/shipped_resources.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/fs.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(ShippedResources, TheGivenFolderFirstResourcesBeforePlainNamesInOrder) {
    const fs::path given = testing::make_temp_dir("res");
    // Searches anew on each call, so every expectation sees what the steps before it put on disk.
    const auto find = [&] { return find_shipped_resource(given, {"first-kit", "tarvo-agent-kit"}); };
    // Nothing of the given folder: the program's folder, where the build tree
    // links the checkout's kit.
    ASSERT_TRUE(find());
    EXPECT_EQ(*find(), program_dir().value() / "resources" / "tarvo-agent-kit");
    // equivalent() follows links, so this holds even though the two paths are spelled differently.
    EXPECT_TRUE(fs::equivalent(*find(), testing::source_dir() / "tarvo-agent-kit"));

    fs::create_directory_symlink(given / "nowhere", given / "tarvo-agent-kit");
    EXPECT_EQ(find(), given / "tarvo-agent-kit") << "a dangling link counts as itself";
    fs::create_directories(given / "resources" / "tarvo-agent-kit");
    EXPECT_EQ(find(), given / "resources" / "tarvo-agent-kit");
    // Even directly in the folder, the first name beats the second name below resources/: both
    // spots of one name are tried before the next name.
    testing::write_text_file(given / "first-kit", "the earlier name wins in the same place");
    EXPECT_EQ(find(), given / "first-kit");

    // What counts as found is the caller's: here only a folder holding a marker.
    const auto marked = [](const fs::path& p) { return is_regular_file_at(p / "marker"); };
    // The kit exists by now, but neither it nor the program's own passes the predicate.
    EXPECT_EQ(find_shipped_resource(given, {"tarvo-agent-kit"}, marked), std::nullopt);
    testing::write_text_file(given / "resources" / "tarvo-agent-kit" / "marker", "");
    EXPECT_EQ(find_shipped_resource(given, {"tarvo-agent-kit"}, marked), given / "resources" / "tarvo-agent-kit");
    EXPECT_EQ(find_shipped_resource(given, {"no-such-resource"}), std::nullopt);
    EXPECT_EQ(expected_shipped_resource("no-such-resource"), program_dir().value() / "resources" / "no-such-resource");
}

TEST(ShippedResources, TheClientResourceFolderIsTheEnvironmentsElseBesideTheProgram) {
    const char* before = std::getenv("TARVO_RESOURCE_DIR");
    // Copied, because the pointer from getenv may not survive the changes to the environment
    // below.
    const std::string kept = before != nullptr ? before : "";
    ::unsetenv("TARVO_RESOURCE_DIR");
    EXPECT_EQ(client_resource_dir(), program_dir().value() / "resources");
    EXPECT_TRUE(is_dir_at(client_resource_dir() / "icons"));
    ::setenv("TARVO_RESOURCE_DIR", "/elsewhere/res", 1);
    EXPECT_EQ(client_resource_dir(), fs::path("/elsewhere/res"));
    ::setenv("TARVO_RESOURCE_DIR", "", 1);
    // A variable set to an empty value counts as unset.
    EXPECT_EQ(client_resource_dir(), program_dir().value() / "resources");
    if (before != nullptr) {
        ::setenv("TARVO_RESOURCE_DIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TARVO_RESOURCE_DIR");
    }
}

}  // namespace
}  // namespace tarvo
