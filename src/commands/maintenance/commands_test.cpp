/*
 * Calls the maintenance commands through a fake invoke harness and checks the exact texts they
 * answer. Each test gives its harness a registry holding just these commands and sets up a
 * TempDataRoot, so resets and refusals act on throwaway folders. ScopedPath swaps PATH for a
 * temporary folder, so an outside program a command starts is either missing or a small script
 * written by the test. Where a command must refuse, the disk is checked afterwards as well as the
 * answer.
 */
#include "commands/maintenance/commands.h"
#include "maintenance/jianying_restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using testing::TempDataRoot;
using testing::make_temp_dir;
using testing::write_text_file;

std::shared_ptr<ipc::CommandRegistry> maintenance_registry() {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_maintenance_commands(*registry);
    return registry;
}

// PATH names only an empty folder (or one with the given fake) while it lives.
class ScopedPath {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid after it.
    ScopedPath() : dir_(make_temp_dir("path")) {
        if (const char* v = std::getenv("PATH")) saved_ = v;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }
    // The script needs mode 0755: a PATH search does not run a file without an execute bit.
    void add(const std::string& name, const std::string& body) {
        write_text_file(dir_ / name, "#!/bin/sh\n" + body + "\n");
        ::chmod((dir_ / name).c_str(), 0755);
    }

private:
    fs::path dir_;
    std::string saved_;
};

TEST(ResetLocalDataCommand, ReadsTheOptionsRecord) {
    struct Case {
        const char* args;
        std::string answer;
    };
    // A record is read by field name, an array by position: [false,true] turns on just the second
    // option, the local templates. The third case names the local templates first, yet the answer
    // starts with the downloaded ones, so its order does not follow the argument.
    const Case cases[] = {
        {R"({"options":{}})", "没有发现需要重置的本地数据。"},
        // Keys in the page's camel case are foreign keys: they choose nothing.
        {R"({"options":{"hotTemplates":true,"localHotTemplates":true}})", "没有发现需要重置的本地数据。"},
        {R"({"options":{"local_hot_templates":true,"hot_templates":true,"other":5}})",
         "已重置：已下载爆款模板、本地爆款模板。"},
        {R"({"options":[false,true]})", "已重置：本地爆款模板。"},
    };
    for (const auto& c : cases) {
        // A new root with both folders filled for every case: "nothing to reset" can then only
        // mean that no option chose them, and one case's reset cannot change the next answer.
        TempDataRoot root;
        write_text_file(root.data_root() / "hot-templates" / "a", "x");
        write_text_file(root.data_root() / "hot-templates-local" / "a", "x");
        CommandHarness harness(maintenance_registry());
        const auto outcome = harness.invoke_json("reset_local_data", c.args);
        ASSERT_TRUE(outcome.ok) << c.args << ": " << outcome.text;
        EXPECT_EQ(outcome.value().as_string(), c.answer) << c.args;
    }
}

TEST(ResetLocalDataCommand, ABadOptionRefusesTheWholeArgument) {
    TempDataRoot root;
    write_text_file(root.data_root() / "hot-templates" / "a", "x");
    CommandHarness harness(maintenance_registry());
    // The first record puts a valid true ahead of the bad value. Code that acted on options as it
    // met them would already have removed the templates, which the check after the loop would
    // notice.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"options":{"hot_templates":true,"presets":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"options":{"hot_templates":1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"options":"all"})", "invalid type: string \"all\", expected struct LocalDataResetOptions"},
        {R"({"options":[true,true,true,true,true,true,true,true,true,true]})",
         "invalid length 10, expected fewer elements in array"},
        {R"({})", "command reset_local_data missing required key options"},
    };
    for (const auto& [args, reason] : cases) {
        const auto outcome = harness.invoke_json("reset_local_data", args);
        EXPECT_FALSE(outcome.ok) << args;
        EXPECT_EQ(outcome.text, std::string("invalid args `options` for command `reset_local_data`: ") + reason) << args;
    }
    EXPECT_TRUE(fs::exists(root.data_root() / "hot-templates" / "a"));
}

TEST(MaintenanceCommands, RestartAndFolderOpeningAnswerAsThePageExpects) {
    TempDataRoot root;
    CommandHarness harness(maintenance_registry());
    ScopedPath path;
    auto outcome = harness.invoke("restart_jianying");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, kNoPowershellText);
    // Exit code 2 together with NOT_RUNNING is not a failure to the command: it answers ok with a
    // hint for the user.
    path.add("powershell.exe", "printf NOT_RUNNING; exit 2");
    outcome = harness.invoke("restart_jianying");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.value().as_string(), "未检测到正在运行的剪映，请手动打开剪映。");

    path.add("xdg-open", "exit 0");
    json::Object args;
    args["path"] = make_temp_dir("open").string();
    outcome = harness.invoke("open_local_folder", args);
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "null");
    // The fake xdg-open succeeds for any path, so this refusal comes from the command's own check
    // of the folder.
    args["path"] = (root.base() / "missing").string();
    EXPECT_EQ(harness.invoke("open_local_folder", args).text, "未找到要打开的预设目录。");
}

TEST(MaintenanceCommands, UpdatesComeOnlyFromTheBuildsDownloadHost) {
    TempDataRoot root;
    CommandHarness harness(maintenance_registry());
    EXPECT_TRUE(update_url_prefix().starts_with("https://"));
    EXPECT_TRUE(update_url_prefix().ends_with("/app/"));
    const std::string official = std::string(update_url_prefix()) + "setup.exe";
    struct Case {
        json::Object args;
        std::string error;
    };
    // An absent digest and a null one get the same refusal, while a number is a type error. The
    // foreign address comes with a digest, so that its refusal is about the address.
    const Case cases[] = {
        // The address passes; without a digest nothing is fetched.
        {{{"url", official}, {"fileName", "setup.exe"}}, "更新包缺少校验值，无法安全安装。"},
        {{{"url", official}, {"fileName", "setup.exe"}, {"sha256", nullptr}}, "更新包缺少校验值，无法安全安装。"},
        {{{"url", "https://elsewhere.example/app/setup.exe"}, {"fileName", "setup.exe"}, {"sha256", "00"}},
         "更新包地址不在允许的官方下载目录中。"},
        {{{"url", official}}, "invalid args `fileName` for command `download_and_open_update`: command "
                              "download_and_open_update missing required key fileName"},
        {{{"url", official}, {"fileName", "setup.exe"}, {"sha256", 5}},
         "invalid args `sha256` for command `download_and_open_update`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto outcome = harness.invoke("download_and_open_update", c.args);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, c.error);
    }
    // No refusal got as far as creating the updates folder.
    EXPECT_FALSE(fs::exists(root.data_root() / "updates"));
}

}  // namespace
}  // namespace tarvo
