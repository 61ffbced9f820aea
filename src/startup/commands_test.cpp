#include "startup/commands.h"

#include <gtest/gtest.h>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::CommandHarness;
using testing::TempDataRoot;
using testing::read_text_file;
using testing::write_text_file;

// Every entry the clean-up knows, plus things it must never touch.
void fill_data_root(const std::filesystem::path& root) {
    for (const char* dir : {"updates", "presets/downloads", "presets/imports", "runtime/downloads", "template-tests",
                            "ai-editing-requests", "ai-editing-workbench", "backups", "presets/keep", "downloads",
                            "runtime/python39"}) {
        write_text_file(root / dir / "f.bin", "x");
    }
    write_text_file(root / "agent-context.json", "{}");
}

const char* kAllDefaults =
    "已清理：更新安装包、预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、"
    "Agent 上下文索引。";

TEST(ClearCache, OptionsPickTheEntriesAndLabelsFollowTheTableOrder) {
    struct Case {
        const char* args;
        std::string answer;
        bool workbench_gone, backups_gone, updates_gone;
    };
    const Case cases[] = {
        {R"({})", kAllDefaults, false, false, true},
        {R"({"options":null})", kAllDefaults, false, false, true},
        {R"({"options":{"backups":true}})",
         "已清理：更新安装包、预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、"
         "Agent 上下文索引、备份文件。",
         false, true, true},
        {R"({"options":{"workbench_records":true,"update_packages":false,"updatePackages":false}})",
         "已清理：预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、Agent "
         "上下文索引、最近工作台记录。",
         true, false, false},
        {R"({"options":[false]})",
         "已清理：预设下载临时文件、预设导入临时文件、AI 运行环境下载包、模板测试临时文件、Agent 临时请求记录、Agent "
         "上下文索引。",
         false, false, false},
        {R"({"options":[false,false,false,false,false,false,false,false]})", "没有发现需要清理的缓存或临时文件。", false,
         false, false},
    };
    for (const auto& c : cases) {
        TempDataRoot root;
        fill_data_root(root.data_root());
        CommandHarness harness(build_command_registry());
        const auto outcome = harness.invoke_json("clear_cache", c.args);
        ASSERT_TRUE(outcome.ok) << c.args << ": " << outcome.text;
        EXPECT_EQ(outcome.value().as_string(), c.answer) << c.args;
        const auto& r = root.data_root();
        EXPECT_EQ(!std::filesystem::exists(r / "ai-editing-workbench"), c.workbench_gone) << c.args;
        EXPECT_EQ(!std::filesystem::exists(r / "backups"), c.backups_gone) << c.args;
        EXPECT_EQ(!std::filesystem::exists(r / "updates"), c.updates_gone) << c.args;
        // Never touched: other presets content, the data root's own downloads, installed runtimes.
        EXPECT_TRUE(std::filesystem::exists(r / "presets" / "keep" / "f.bin"));
        EXPECT_TRUE(std::filesystem::exists(r / "downloads" / "f.bin"));
        EXPECT_TRUE(std::filesystem::exists(r / "runtime" / "python39" / "f.bin"));
    }
}

TEST(ClearCache, MissingEntriesAreNoErrorAndPresetsComesBack) {
    TempDataRoot root;
    CommandHarness harness(build_command_registry());
    // On a fresh system nothing exists yet: the data root and presets are created.
    const auto outcome = harness.invoke("clear_cache");
    EXPECT_EQ(outcome.value().as_string(), "没有发现需要清理的缓存或临时文件。");
    EXPECT_TRUE(std::filesystem::is_directory(root.data_root() / "presets"));

    // Only the import staging folder of the two preset folders exists.
    write_text_file(root.data_root() / "presets" / "imports" / "a", "x");
    // A folder named agent-context.json is not the context file.
    std::filesystem::create_directories(root.data_root() / "agent-context.json");
    EXPECT_EQ(harness.invoke("clear_cache").value().as_string(), "已清理：预设导入临时文件。");
    EXPECT_TRUE(std::filesystem::is_directory(root.data_root() / "agent-context.json"));
}

TEST(ClearCache, AFailedRemovalStopsAtOnceAndKeepsTheRest) {
    TempDataRoot root;
    fill_data_root(root.data_root());
    std::filesystem::remove_all(root.data_root() / "updates");
    write_text_file(root.data_root() / "updates", "a file, not a folder");
    CommandHarness harness(build_command_registry());
    const auto outcome = harness.invoke_json("clear_cache", R"({"options":{"backups":true}})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "清理缓存失败：Not a directory (os error 20)");
    EXPECT_EQ(read_text_file(root.data_root() / "updates"), "a file, not a folder");
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "presets" / "downloads"));
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "backups"));
}

TEST(ClearCache, ABadOptionRefusesTheWholeArgument) {
    TempDataRoot root;
    fill_data_root(root.data_root());
    CommandHarness harness(build_command_registry());
    const std::pair<const char*, const char*> cases[] = {
        {R"({"options":{"backups":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"options":{"update_packages":null}})", "invalid type: null, expected a boolean"},
        {R"({"options":5})", "invalid type: integer `5`, expected struct CacheCleanupOptions"},
        {R"({"options":[true,true,true,true,true,true,true,true,true]})",
         "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& [args, reason] : cases) {
        const auto outcome = harness.invoke_json("clear_cache", args);
        EXPECT_EQ(outcome.text, std::string("invalid args `options` for command `clear_cache`: ") + reason) << args;
    }
    EXPECT_TRUE(std::filesystem::exists(root.data_root() / "updates"));
}

TEST(GetCacheDir, CreatesTheDataRootAndAnswersItsPath) {
    TempDataRoot root;
    CommandHarness harness(build_command_registry());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(harness.invoke("get_cache_dir").value().as_string(), root.data_root().string());
        EXPECT_TRUE(std::filesystem::is_directory(root.data_root()));
    }
    write_text_file(root.base() / "blocked", "file");
    ::setenv("LOCALAPPDATA", (root.base() / "blocked").c_str(), 1);
    EXPECT_EQ(harness.invoke("get_cache_dir").text, "创建数据目录失败：Not a directory (os error 20)");
}

}  // namespace
}  // namespace tarvo
