/*
 * Compares the exact JSON text of the reply records, so a changed key order, a dropped null or a
 * missing empty list fails the test.
 */
#include "ipc/reply_records.h"

#include <gtest/gtest.h>

#include "ipc/replies.h"

namespace tarvo::ipc {
namespace {

TEST(ReplyRecords, WriteEveryFieldInDeclarationOrder) {
    // One absent and one present optional text, to show both null and a quoted path.
    PresetInstallResult builtin{true, kPresetInstalled, "/p/a", std::nullopt, "/b/store.json"};
    EXPECT_EQ(reply_record(builtin.to_json()),
              R"({"installed":true,"message":"安装完成，重启剪映后生效。","target_path":"/p/a","cache_path":null,)"
              R"("backup_path":"/b/store.json"})");

    // Fields left alone show their defaults: store_path is written as an empty text, not as null.
    PresetScanReply scan;
    scan.preset_dir = "/builtin";
    scan.warnings = {"剪映官方分类索引解析失败，暂时只展示本地文件夹。"};
    EXPECT_EQ(reply_record(scan.to_json()),
              R"({"preset_dir":"/builtin","store_path":"","exists":false,"categories":[],"presets":[],)"
              R"("warnings":["剪映官方分类索引解析失败，暂时只展示本地文件夹。"]})");

    EXPECT_EQ(reply_record(TemplateConfigSaveResult{"/c.json", "/kit", "/skill"}.to_json()),
              R"({"config_path":"/c.json","tool_dir":"/kit","skill_dir":"/skill"})");

    DraftTemplateEditorData data;
    // With sorted keys a would come before z, so this input tells the two orders apart.
    data.manifest = json::parse(R"({"z":1,"a":2})").value();
    data.template_dir = "/t";
    // valid still holds its default of true here.
    data.validation.errors = {"模板清单的 template_slug 与当前本地模板不一致。"};
    // Nested documents keep their own order; `valid` follows the errors.
    EXPECT_EQ(reply_record(data.to_json()),
              R"({"manifest":{"z":1,"a":2},"analysis":{},"template_dir":"/t","manifest_path":"","analysis_path":"",)"
              R"("validation":{"valid":false,"errors":["模板清单的 template_slug 与当前本地模板不一致。"],"warnings":[]}})");
}

}  // namespace
}  // namespace tarvo::ipc
