#include "sucai/delete.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sucai/fixtures_test.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class SucaiDelete : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = root_.data_root() / "lib";
        thumbs_ = root_.data_root() / "sucai" / "thumbnails";
        write_file(lib_ / "a" / "clip.mp4", "video");
        write_file(lib_ / "b.jpg", "image");
        write_file(thumbs_ / "m1.jpg", "thumb");
        test::exec_sql(
            "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '" +
            lib_.string() +
            "', 1, 1);"
            "INSERT INTO materials (id, library_id, path, relative_path, fingerprint, created_at, updated_at) VALUES "
            "('m1', 'lib_001', '', 'a/clip.mp4', 'fp1', 1, 1), ('m2', 'lib_001', '', 'b.jpg', '', 1, 1);"
            "INSERT INTO source_materials (id, library_id, original_path, fingerprint, created_at, updated_at) "
            "VALUES ('src_0001', 'lib_001', '/x', 'fp1', 1, 1);"
            "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
            "embedding_json, created_at, updated_at) VALUES ('emb_0001', 'm1', 'p', 'm', 't', 'h', '[1]', 1, 1);"
            "INSERT INTO material_segments (id, material_id, created_at, updated_at) VALUES ('seg1', 'm1', 1, 1);"
            "INSERT INTO material_usage_events (library_id, material_id, task_id, slot_id, used_at) VALUES "
            "('lib_001', 'm1', 't', 's', 1);"
            "CREATE TABLE material_thumbnails (material_id TEXT PRIMARY KEY, path TEXT NOT NULL);"
            "INSERT INTO material_thumbnails VALUES ('m1', '" +
            (thumbs_ / "m1.jpg").string() + "');");
    }
    std::string dump() { return test::sqlite3_tool(root_.data_root() / "sucai" / "tarvo-sucai.db", ".dump"); }

    TempDataRoot root_;
    fs::path lib_, thumbs_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

TEST_F(SucaiDelete, AFailureAtAnyStepLeavesRowsAndFileAsTheyWere) {
    const std::string before = dump();
    for (const std::string step : {"usage", "embeddings", "segments", "thumbnails", "material", "sources", "file"}) {
        SCOPED_TRACE(step);
        detail::set_sucai_delete_fault(step);
        auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
        detail::clear_sucai_delete_fault();
        EXPECT_FALSE(out.ok);
        EXPECT_NE(out.text.find("injected fault"), std::string::npos) << out.text;
        EXPECT_EQ(dump(), before);
        EXPECT_TRUE(fs::exists(lib_ / "a" / "clip.mp4"));
        EXPECT_TRUE(fs::exists(thumbs_ / "m1.jpg"));
    }
    // A failed commit keeps the rows; the file is already gone, and a retry
    // completes the records.
    detail::set_sucai_delete_fault("commit");
    auto failed = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
    detail::clear_sucai_delete_fault();
    EXPECT_TRUE(failed.text.starts_with("素材文件已删除，但数据库提交失败：injected fault")) << failed.text;
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(fs::exists(lib_ / "a" / "clip.mp4"));

    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", " m1 "}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(out.value().at("warnings").as_array().empty());
    EXPECT_FALSE(fs::exists(lib_ / "a" / "clip.mp4"));
    EXPECT_FALSE(fs::exists(thumbs_ / "m1.jpg"));
    const auto db = root_.data_root() / "sucai" / "tarvo-sucai.db";
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT (SELECT COUNT(*) FROM material_embeddings) + (SELECT COUNT(*) FROM "
                                     "material_segments) + (SELECT COUNT(*) FROM material_usage_events) + (SELECT "
                                     "COUNT(*) FROM material_thumbnails) + (SELECT COUNT(*) FROM materials WHERE "
                                     "id = 'm1'); SELECT status FROM source_materials;"),
              "0\ndeleted\n");
    EXPECT_EQ(out.value().at("status").at("materials").as_array().size(), 1u);
}

TEST_F(SucaiDelete, RefusesFilesThatDoNotProvablyBelongToTheMaterial) {
    write_file(root_.data_root() / "outside.mp4", "x");
    fs::create_symlink(root_.data_root() / "outside.mp4", lib_ / "link.mp4");
    fs::create_directories(lib_ / "dir.mp4");
    struct Case {
        std::string label, relative, stored, error_start;
    };
    const std::vector<Case> cases{
        {"dot dot", "../outside.mp4", "", "素材相对路径超出素材库目录"},
        {"outside by stored path", "", (root_.data_root() / "outside.mp4").string(), "素材文件不在素材库目录内"},
        {"the library folder", "", lib_.string(), "素材文件不在素材库目录内"},
        {"a link in place of the file", "link.mp4", "", "素材文件不在素材库目录内"},
        {"a folder", "dir.mp4", "", "素材路径不是普通文件"},
        {"shared with m2 through another spelling", "", (lib_ / "a" / ".." / "b.jpg").string(),
         "其他素材记录仍引用同一个本地文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::exec_sql("UPDATE materials SET relative_path = '" + c.relative + "', path = '" + c.stored +
                       "' WHERE id = 'm1'");
        const std::string before = dump();
        auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.text.starts_with(c.error_start)) << out.text;
        EXPECT_EQ(dump(), before);
    }
    EXPECT_TRUE(fs::exists(root_.data_root() / "outside.mp4"));
    EXPECT_TRUE(fs::exists(lib_ / "b.jpg"));
    auto blank = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "  "}});
    EXPECT_EQ(blank.text, "素材不能为空。");
}

TEST_F(SucaiDelete, AMissingFileStillDeletesAndAForeignThumbnailStaysWithAWarning) {
    fs::remove(lib_ / "a" / "clip.mp4");
    write_file(root_.data_root() / "elsewhere.jpg", "t");
    test::exec_sql("UPDATE material_thumbnails SET path = '" + (root_.data_root() / "elsewhere.jpg").string() + "'");
    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
    ASSERT_TRUE(out.ok) << out.text;
    const auto warnings = out.value().at("warnings").as_array();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(std::string(warnings[0].as_string()).starts_with("素材已删除，但缩略图缓存未清理：缓存路径不在预期目录内"));
    EXPECT_TRUE(fs::exists(root_.data_root() / "elsewhere.jpg"));
}

}  // namespace
}  // namespace tarvo::sucai
