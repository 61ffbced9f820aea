/*
 * Tests the skill-extension commands end to end through a fake page call. Each test gets its own
 * temporary data root and a harness over a registry holding the runtime commands, then invokes
 * commands by name and checks the reply text, its JSON and the folder on disk. The first test is
 * one sequence of install, list and uninstall, where each step relies on the one before.
 */
#include "commands/runtime/commands.h"

#include <gtest/gtest.h>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using testing::make_temp_dir;
using testing::TempDataRoot;
using testing::write_zip;

std::shared_ptr<ipc::CommandRegistry> registry() {
    auto r = std::make_shared<ipc::CommandRegistry>();
    register_runtime_commands(*r);
    return r;
}

class SkillExtensionCommandsTest : public ::testing::Test {
protected:
    TempDataRoot root_;
    CommandHarness harness_{registry()};
};

TEST_F(SkillExtensionCommandsTest, InstallListAndUninstallFromThePage) {
    const fs::path zip = make_temp_dir("cmd") / "map.zip";
    // The front matter is the whole package: the reply must give back the version 0.1.0 written
    // here, and the uninstall below passes the same name as the id.
    write_zip(zip, {{.name = "SKILL.md", .data = "---\nname: tarvo-map-motion-skill\nversion: 0.1.0\n---\n"}});

    auto outcome = harness_.invoke("install_skill_extension", json::Object{{"zipPath", zip.string()}, {"expectedId", nullptr}});
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value().at("extensions").at(0).at("version"), "0.1.0");
    EXPECT_TRUE(outcome.text.starts_with(R"({"extensions":[{"bundled":false,"description":)")) << outcome.text;

    outcome = harness_.invoke("list_skill_extensions");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value().at("extensions").at(0).at("installed"), true);
    EXPECT_TRUE(outcome.value().at("warnings").as_array().empty());

    outcome = harness_.invoke("uninstall_skill_extension", json::Object{{"id", "tarvo-map-motion-skill"}});
    ASSERT_TRUE(outcome.ok) << outcome.text;
    // The entry stays in the list with installed false, while its folder under the data root is
    // gone.
    EXPECT_EQ(outcome.value().at("extensions").at(0).at("installed"), false);
    EXPECT_FALSE(fs::exists(root_.data_root() / "extensions/skills/tarvo-map-motion-skill"));
}

TEST_F(SkillExtensionCommandsTest, FailuresAndMissingArgumentsAnswerTheirTexts) {
    auto outcome = harness_.invoke("install_skill_extension",
                                   json::Object{{"zipPath", "/nowhere/x.zip"}, {"expectedId", "tarvo-map-motion-skill"}});
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "扩展技能操作失败：文件或文件夹不存在（No such file or directory (os error 2)）");

    // With no arguments at all, the error must name zipPath, so the caller can tell what is
    // missing.
    outcome = harness_.invoke("install_skill_extension", json::Object{});
    ASSERT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.text.find("zipPath") != std::string::npos) << outcome.text;

    outcome = harness_.invoke("uninstall_skill_extension", json::Object{{"id", "unknown"}});
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "扩展不在可信目录中，拒绝卸载。");
}

}  // namespace
}  // namespace tarvo::runtime
