/*
 * Calls the library's commands by name through a test harness and compares the replies as text.
 * The registry is filled before the harness is built on it, and the temporary data root comes
 * first so that the commands work on an empty library. Commands that would need a real preset or
 * file are only looked up, to check the kind of thread they are registered for.
 */
#include "bgm_packaging/commands/commands.h"

#include <gtest/gtest.h>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo::bgm_packaging {
namespace {

TEST(BgmPackagingCommands, AnswerTheWholeLibraryAndReadTheirArguments) {
    testing::TempDataRoot root;
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_bgm_packaging_commands(*registry);
    testing::CommandHarness harness(registry);
    harness.app().set_resource_dir(testing::make_temp_dir("res"));

    auto music = harness.invoke("list_user_bgm_library");
    ASSERT_TRUE(music.ok) << music.text;
    // The record keeps its member order.
    EXPECT_TRUE(music.text.starts_with(R"({"ok":true,"index_file":)")) << music.text;
    auto packaging = harness.invoke("list_packaging_resource_library");
    ASSERT_TRUE(packaging.ok) << packaging.text;
    EXPECT_TRUE(packaging.text.starts_with(R"({"ok":true,"index_file":)")) << packaging.text;
    for (const char* name : {"list_bgm_preset_candidates", "list_packaging_preset_candidates"}) {
        auto candidates = harness.invoke(name);
        ASSERT_TRUE(candidates.ok) << name;
        // The fresh data root records no preset folder, so the list is empty, but its member is
        // still there.
        EXPECT_EQ(candidates.text, R"({"presets":[]})");
    }

    // Leaves out "enabled" to show that the message names both the argument and the command.
    auto missing = harness.invoke("set_bgm_resource_package_enabled", json::Object{{"packageId", "x"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "invalid args `enabled` for command `set_bgm_resource_package_enabled`: "
                            "command set_bgm_resource_package_enabled missing required key enabled");
    auto unknown = harness.invoke("set_bgm_resource_package_enabled", json::Object{{"packageId", "x"}, {"enabled", true}});
    EXPECT_EQ(unknown.text, "BGM 音乐组不存在，请刷新后重试。");
    // An empty list of paths is a valid call and not an error.
    auto imported = harness.invoke("import_user_bgm_files", json::Object{{"paths", json::Array{}}});
    ASSERT_TRUE(imported.ok) << imported.text;
    for (const char* name : {"delete_user_bgm", "import_bgm_resource_preset", "delete_bgm_resource_package",
                             "set_packaging_resource_enabled", "set_packaging_resource_package_enabled",
                             "import_packaging_resource_preset", "delete_packaging_resource_package"}) {
        const auto* entry = registry->find(name);
        ASSERT_NE(entry, nullptr) << name;
        // They read folders the user picked: never on the serial thread.
        EXPECT_EQ(entry->kind, ipc::CommandRegistry::Entry::Kind::blocking) << name;
    }
}

}  // namespace
}  // namespace tarvo::bgm_packaging
