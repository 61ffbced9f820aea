/*
 * Compares both reply records, written in member order, with their exact text, so a renamed, moved
 * or dropped field fails the test.
 */
#include "presets/reply_records.h"

#include <gtest/gtest.h>

#include "app/json.h"
#include "presets/install.h"

namespace tarvo::presets {
namespace {

TEST(PresetReplyRecords, WriteEveryFieldInDeclarationOrder) {
    PresetInstallResult builtin{true, kInstalledMessage, "/p/a", std::nullopt, "/b/store.json"};
    EXPECT_EQ(json::write_compact_ordered(builtin.to_json()),
              R"({"installed":true,"message":"安装完成，重启剪映后生效。","target_path":"/p/a","cache_path":null,)"
              R"("backup_path":"/b/store.json"})");

    // Most fields keep their defaults, which shows that empty texts and lists are written out and
    // not left away.
    PresetScanReply scan;
    scan.preset_dir = "/builtin";
    scan.warnings = {"剪映官方分类索引解析失败，暂时只展示本地文件夹。"};
    EXPECT_EQ(json::write_compact_ordered(scan.to_json()),
              R"({"preset_dir":"/builtin","store_path":"","exists":false,"categories":[],"presets":[],)"
              R"("warnings":["剪映官方分类索引解析失败，暂时只展示本地文件夹。"]})");
}

}  // namespace
}  // namespace tarvo::presets
