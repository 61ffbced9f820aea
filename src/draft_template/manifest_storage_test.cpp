#include "draft_template/manifest_storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_data_root.h"

namespace tarvo::draft_template {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDataRoot;
using testing::write_text_file;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ResolveLocalVideoTemplate, TrimsTheSlugAndRefusesBadOrMissingFolders) {
    TempDataRoot root;
    const fs::path library = root.data_root() / "video-templates-local";
    fs::create_directories(library / "demo");
    write_text_file(library / "plain", "x");

    auto found = resolve_local_video_template("  demo\t");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->slug, "demo");
    EXPECT_EQ(found->dir, library / "demo");

    struct Case {
        const char* slug;
        const char* error;
    };
    for (const auto& c :
         {Case{"   ", "视频模板名称无效。"}, Case{"a..b", "视频模板名称无效。"}, Case{"a/b", "视频模板名称无效。"},
          Case{"a\\b", "视频模板名称无效。"}, Case{" gone ", "未找到本地 AI 剪辑模板：gone"},
          Case{"plain", "未找到本地 AI 剪辑模板：plain"}}) {
        auto result = resolve_local_video_template(c.slug);
        ASSERT_FALSE(result) << c.slug;
        EXPECT_EQ(result.error(), c.error) << c.slug;
    }
}

TEST(ReadTemplateJsonFile, ReadAndParseFailuresNameTheFile) {
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "list.json", "[1, 2]");
    write_text_file(dir / "latin1.json", "{\"a\": \"\xe9\"}");
    write_text_file(dir / "broken.json", "{\"a\": ");

    EXPECT_EQ(read_template_json_file(dir / "list.json").value(), parse("[1,2]"));
    const std::string missing = (dir / "missing.json").string();
    EXPECT_EQ(read_template_json_file(missing).error(),
              "读取模板文件失败（" + missing + "）：No such file or directory (os error 2)");
    // Bytes that are not UTF-8 fail at reading, before the parser sees them.
    const std::string latin1 = (dir / "latin1.json").string();
    EXPECT_EQ(read_template_json_file(latin1).error(),
              "读取模板文件失败（" + latin1 + "）：stream did not contain valid UTF-8");
    const auto broken = read_template_json_file(dir / "broken.json");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("解析模板文件失败（" + (dir / "broken.json").string() + "）："))
        << broken.error();
}

TEST(WriteJsonFileAtomically, WritesSortedPrettyTextAndLeavesNoTransientFiles) {
    const fs::path dir = testing::make_temp_dir() / "new" / "folder";
    const fs::path target = dir / "draft_template_manifest.json";
    ASSERT_TRUE(write_json_file_atomically(target, parse(R"({"b":1,"a":{"d":[],"c":1.0}})")));
    EXPECT_EQ(read_text_file(target), "{\n  \"a\": {\n    \"c\": 1.0,\n    \"d\": []\n  },\n  \"b\": 1\n}\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});
}

TEST(WriteJsonFileAtomically, ReplacesLeftoversOfAnInterruptedWrite) {
    const fs::path dir = testing::make_temp_dir();
    const fs::path target = dir / "draft_template_manifest.json";
    write_text_file(dir / "draft_template_manifest.json.tmp", "half a document that is much longer");
    write_text_file(dir / "draft_template_manifest.json.bak", "stale backup");

    // No document yet: the stale backup goes once the new one is in place.
    ASSERT_TRUE(write_json_file_atomically(target, parse(R"({"v":1})")));
    EXPECT_EQ(read_text_file(target), "{\n  \"v\": 1\n}\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});

    write_text_file(dir / "draft_template_manifest.json.bak", "stale backup");
    ASSERT_TRUE(write_json_file_atomically(target, parse(R"({"v":2})")));
    EXPECT_EQ(read_text_file(target), "{\n  \"v\": 2\n}\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"draft_template_manifest.json"});
}

TEST(WriteJsonFileAtomically, WithoutAParentFolderNothingIsWritten) {
    EXPECT_EQ(write_json_file_atomically("manifest.json", json::Object{}).error(), "输出路径缺少父目录。");
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "file", "x");
    const auto result = write_json_file_atomically(dir / "file" / "sub" / "manifest.json", json::Object{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "创建模板目录失败：Not a directory (os error 20)");
}

class SaveManifestAndAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        write_text_file(dir / "draft_template_manifest.json", old_manifest);
        write_text_file(dir / "draft_template_analysis.json", old_analysis);
    }
    void expect_previous_documents() {
        EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), old_manifest);
        EXPECT_EQ(read_text_file(dir / "draft_template_analysis.json"), old_analysis);
        EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json.bak"));
        EXPECT_FALSE(fs::exists(dir / "draft_template_analysis.json.bak"));
    }

    const fs::path dir = testing::make_temp_dir();
    // Written by hand, not by our writer: a restore must give these bytes back.
    const std::string old_manifest = "{ \"schema_version\": 1, \"note\": \"old\" }";
    const std::string old_analysis = "{\"old\":true}\r\n";
    const json::Value new_manifest = parse(R"({"schema_version":1,"note":"new"})");
    const json::Value new_analysis = parse(R"({"new":true})");
};

TEST_F(SaveManifestAndAnalysis, WritesBothAndKeepsNoBackups) {
    ASSERT_TRUE(save_template_manifest_and_analysis(dir, new_manifest, new_analysis));
    EXPECT_EQ(read_template_json_file(dir / "draft_template_manifest.json").value(), new_manifest);
    EXPECT_EQ(read_template_json_file(dir / "draft_template_analysis.json").value(), new_analysis);
    EXPECT_EQ(folder_entries(dir),
              (std::vector<std::string>{"draft_template_analysis.json", "draft_template_manifest.json"}));
}

TEST_F(SaveManifestAndAnalysis, AFolderInPlaceOfTheManifestTemporaryChangesNothing) {
    fs::create_directory(dir / "draft_template_manifest.json.tmp");
    const auto result = save_template_manifest_and_analysis(dir, new_manifest, new_analysis);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "写入临时文件失败：Is a directory (os error 21)");
    expect_previous_documents();
}

TEST_F(SaveManifestAndAnalysis, AFailedAnalysisWritePutsThePreviousManifestBack) {
    fs::create_directory(dir / "draft_template_analysis.json.tmp");
    const auto result = save_template_manifest_and_analysis(dir, new_manifest, new_analysis);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "写入临时文件失败：Is a directory (os error 21)");
    expect_previous_documents();
}

TEST(SaveManifestAndAnalysisFirstTime, AFailedAnalysisWriteLeavesNoManifest) {
    const fs::path dir = testing::make_temp_dir();
    fs::create_directory(dir / "draft_template_analysis.json.tmp");
    ASSERT_FALSE(save_template_manifest_and_analysis(dir, json::Object{}, json::Object{}));
    EXPECT_FALSE(fs::exists(dir / "draft_template_manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "draft_template_analysis.json"));
}

TEST(SaveTemplateManifestFile, AFolderInPlaceOfTheTemporaryKeepsTheOldManifest) {
    const fs::path dir = testing::make_temp_dir();
    write_text_file(dir / "draft_template_manifest.json", "old bytes\n");
    write_text_file(dir / "draft_template_analysis.json", "analysis bytes");
    fs::create_directory(dir / "draft_template_manifest.json.tmp");
    EXPECT_FALSE(save_template_manifest_file(dir, json::Object{}));
    EXPECT_EQ(read_text_file(dir / "draft_template_manifest.json"), "old bytes\n");
    EXPECT_EQ(read_text_file(dir / "draft_template_analysis.json"), "analysis bytes");
}

}  // namespace
}  // namespace tarvo::draft_template
