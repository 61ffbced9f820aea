/*
 * Runs the delete commands through the command harness against a real database and real files,
 * then checks rows, files, thumbnails and reply texts. The fixture seeds one library with two
 * materials, and each test bends a path, a link or a fault switch before deleting. Database dumps
 * taken before and after a refused or failed delete show that no row changed, while separate
 * checks on disk tell whether a file stayed. A fault switch stays set until cleared, so the tests
 * clear it straight after the call it was meant for.
 */
#include "sucai/delete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sucai/fixtures_test.h"
#include "sucai/move.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

namespace fs = std::filesystem;
using testing::TempDataRoot;

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// next line of a test runs. An existing file is overwritten.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// root_ is declared before harness_, so the temporary data root exists when the harness is built
// and outlives it on the way down. Swapping the two would build the harness without the temporary
// root.
class SucaiDelete : public ::testing::Test {
protected:
    // Gives m1 a row in each table that refers to a material, so a deletion that forgets one of
    // them shows up. m2 has only its material row and its file, which makes it the neighbour that
    // must survive.
    void SetUp() override {
        lib_ = root_.data_root() / "lib";
        thumbs_ = root_.data_root() / "sucai" / "thumbnails";
        write_file(lib_ / "a" / "clip.mp4", "video");
        write_file(lib_ / "b.jpg", "image");
        write_file(thumbs_ / "m1.jpg", "thumb");
        // Both materials leave path empty and rely on relative_path, so the file is found under
        // the library's root_path. The source row shares the fingerprint fp1 with m1, and m2's
        // fingerprint is empty. Paths are pasted into the SQL text, so a quote in the data root
        // would break the statement.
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
    // Schema and rows as SQL text, so comparing two dumps for equality covers the whole database,
    // including tables a test does not think of.
    std::string dump() { return test::sqlite3_tool(root_.data_root() / "sucai" / "tarvo-sucai.db", ".dump"); }

    TempDataRoot root_;
    fs::path lib_, thumbs_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

TEST_F(SucaiDelete, AFailureAtAnyStepLeavesRowsAndFileAsTheyWere) {
    const std::string before = dump();
    // "commit" is left out of this list because its outcome differs: by then the file is gone, so
    // it is checked on its own below. The steps here must leave the file in place, even "file"
    // itself.
    for (const std::string step : {"usage", "embeddings", "segments", "thumbnails", "material", "sources", "file"}) {
        SCOPED_TRACE(step);
        detail::set_sucai_delete_fault(step);
        auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
        detail::clear_sucai_delete_fault();
        EXPECT_FALSE(out.ok);
        EXPECT_NE(out.text.find("injected fault"), std::string::npos) << out.text;
        // Each round starts from the same untouched state, which is why one dump taken before the
        // loop serves for all the steps.
        EXPECT_EQ(dump(), before);
        EXPECT_TRUE(fs::exists(lib_ / "a" / "clip.mp4"));
        EXPECT_TRUE(fs::exists(thumbs_ / "m1.jpg"));
    }
    // A failed commit keeps the rows; the file is already gone, and a retry
    // completes the records.
    detail::set_sucai_delete_fault("commit");
    // Only the rows can be rolled back at this point. The reply therefore has to say that the file
    // was deleted while the database commit failed, and the test pins that wording.
    auto failed = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
    detail::clear_sucai_delete_fault();
    EXPECT_TRUE(failed.text.starts_with("素材文件已删除，但数据库提交失败：injected fault")) << failed.text;
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(fs::exists(lib_ / "a" / "clip.mp4"));

    // The retry finds rows whose file is already missing. It must succeed without a warning, and
    // the blanks around the id are trimmed before the lookup.
    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", " m1 "}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(out.value().at("warnings").as_array().empty());
    EXPECT_FALSE(fs::exists(lib_ / "a" / "clip.mp4"));
    EXPECT_FALSE(fs::exists(thumbs_ / "m1.jpg"));
    const auto db = root_.data_root() / "sucai" / "tarvo-sucai.db";
    // Counts cannot be negative, so the sum is 0 only when each of the five is 0; before the
    // deletion it was 1+1+1+1+1 = 5. The source row is not removed but marked deleted, hence the
    // second line of output.
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT (SELECT COUNT(*) FROM material_embeddings) + (SELECT COUNT(*) FROM "
                                     "material_segments) + (SELECT COUNT(*) FROM material_usage_events) + (SELECT "
                                     "COUNT(*) FROM material_thumbnails) + (SELECT COUNT(*) FROM materials WHERE "
                                     "id = 'm1'); SELECT status FROM source_materials;"),
              "0\ndeleted\n");
    // The status in the reply is taken after the deletion: of the two seeded materials only m2 is
    // left.
    EXPECT_EQ(out.value().at("status").at("materials").as_array().size(), 1u);
}

// Each case leads m1 to something that exists on disk, so the refusal comes from the ownership
// rules and not from a missing file. A refusal must change neither rows nor files.
TEST_F(SucaiDelete, RefusesFilesThatDoNotProvablyBelongToTheMaterial) {
    write_file(root_.data_root() / "outside.mp4", "x");
    fs::create_symlink(root_.data_root() / "outside.mp4", lib_ / "link.mp4");
    fs::create_directories(lib_ / "dir.mp4");
    struct Case {
        std::string label, relative, stored, error_start;
    };
    // The cases fill either relative or stored, never both, so each exercises one way of naming
    // the file. "../outside.mp4" steps from lib to the file beside it, and "a/../b.jpg" under lib
    // comes out as m2's own b.jpg. The expected starts differ by rule: a path that climbs out, a
    // target outside the library, a target that is no regular file, and a file still in use.
    const std::vector<Case> cases{
        {"dot dot", "../outside.mp4", "", "素材相对路径超出素材库目录"},
        {"the library folder", "", lib_.string(), "素材文件不在素材库目录内"},
        {"a link in place of the file", "link.mp4", "", "素材文件不在素材库目录内"},
        {"a folder", "dir.mp4", "", "素材路径不是普通文件"},
        {"shared with m2 through another spelling", "", (lib_ / "a" / ".." / "b.jpg").string(),
         "其他素材记录仍引用同一个本地文件"},
        {"the library folder through a trailing separator", "", lib_.string() + "/", "素材文件不在素材库目录内"},
        {"a link on the way out of the library", "out/outside.mp4", "", "素材文件不在素材库目录内"},
    };
    // Makes out/outside.mp4 lead to the real file beside the library. The text of that path holds
    // no dot dot, so only following the folder link reveals that it leaves.
    fs::create_directory_symlink(root_.data_root(), lib_ / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both columns are written in each round, so nothing of the previous case is left over.
        test::exec_sql("UPDATE materials SET relative_path = '" + c.relative + "', path = '" + c.stored +
                       "' WHERE id = 'm1'");
        // Taken after the update, since the update itself changes the dump. The comparison then
        // shows only what the refused deletion did.
        const std::string before = dump();
        auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.text.starts_with(c.error_start)) << out.text;
        EXPECT_EQ(dump(), before);
    }
    EXPECT_TRUE(fs::exists(root_.data_root() / "outside.mp4"));
    EXPECT_TRUE(fs::exists(lib_ / "b.jpg"));
    // An id of nothing but blanks is trimmed to empty and refused with its own message, distinct
    // from the one for an unknown id.
    auto blank = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "  "}});
    EXPECT_EQ(blank.text, "素材不能为空。");
}

// Two situations in one deletion: the material's file is already gone, which is no obstacle, and
// the cached thumbnail lies outside the thumbnail folder, which costs a warning but not the
// deletion.
TEST_F(SucaiDelete, AMissingFileStillDeletesAndAForeignThumbnailStaysWithAWarning) {
    fs::remove(lib_ / "a" / "clip.mp4");
    write_file(root_.data_root() / "elsewhere.jpg", "t");
    // No WHERE is needed, as the fixture put a single row into this table.
    test::exec_sql("UPDATE material_thumbnails SET path = '" + (root_.data_root() / "elsewhere.jpg").string() + "'");
    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m1"}});
    ASSERT_TRUE(out.ok) << out.text;
    const auto warnings = out.value().at("warnings").as_array();
    // Exactly one warning: the missing material file adds none, so the only entry is the one about
    // the thumbnail.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(std::string(warnings[0].as_string()).starts_with("素材已删除，但缩略图缓存未清理：缓存路径不在预期目录内"));
    EXPECT_TRUE(fs::exists(root_.data_root() / "elsewhere.jpg"));
}

// A file another material names by its absolute path is found whichever way
// round the two rows spell it.
TEST_F(SucaiDelete, AFileAnotherRowNamesByAbsolutePathStays) {
    // The mirror of the shared case above: there the row with the roundabout absolute path is
    // deleted, here that row is the bystander and m2, with its plain relative path, is the one
    // being deleted.
    test::exec_sql("UPDATE materials SET path = '" + (lib_ / "a" / ".." / "b.jpg").string() +
                   "', relative_path = '', file_name = 'b.jpg' WHERE id = 'm1'");
    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m2"}});
    EXPECT_TRUE(out.text.starts_with("其他素材记录仍引用同一个本地文件")) << out.text;
    EXPECT_TRUE(fs::exists(lib_ / "b.jpg"));
}

// Another material naming the same file by any other spelling of its path
// keeps it: the file itself is compared, not the text.
TEST_F(SucaiDelete, AFileAnotherRowNamesByAnySpellingStays) {
    // A second name for the whole library folder, placed beside it. A path through it shares no
    // library prefix with m2's path, yet reaches the same b.jpg.
    fs::create_directory_symlink(lib_, root_.data_root() / "lib-link");
    const std::string lib = lib_.string();
    struct Case {
        const char* label;
        std::string path;
        std::string relative;
    };
    const std::vector<Case> cases{
        {"/./", lib + "/./b.jpg", ""},
        {"//", lib + "//b.jpg", ""},
        {"a folder link", (root_.data_root() / "lib-link" / "b.jpg").string(), ""},
        {"./ relative", "", "./b.jpg"},
        {"// relative", "", "a/..//b.jpg"},
        // The resolution trims the relative path's white space.
        {"a blank after it", "", "b.jpg "},
        {"an ideographic space after it", "", "b.jpg\u3000"},
        {"a tab after it", "", "a/../b.jpg\t"},
        {"a blank before it", "", " b.jpg"},
        {"an ideographic space before it", "", "\u3000b.jpg"},
        // A link of another name in the library folder, or below it.
        {"a file link", "", "alias.jpg"},
        {"a file link in a subfolder", "", "deep/er/alias2.jpg"},
        {"a file link by its absolute path", lib + "/deep/er/alias2.jpg", ""},
    };
    // The links must exist before the loop, since the alias cases name them. The second holds a
    // relative target, which is read from the link's own folder: from lib/deep/er, two steps up
    // lead to lib/b.jpg.
    fs::create_symlink(lib_ / "b.jpg", lib_ / "alias.jpg");
    fs::create_directories(lib_ / "deep" / "er");
    fs::create_symlink("../../b.jpg", lib_ / "deep" / "er" / "alias2.jpg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The twin is replaced in each round, so one spelling at a time is what keeps the file.
        // Its file_name is other.jpg on purpose: a match on the stored name would miss it, and
        // only resolving the path finds it.
        test::exec_sql("DELETE FROM materials WHERE id = 'twin';"
                       "INSERT INTO materials (id, library_id, path, relative_path, file_name, created_at, updated_at) "
                       "VALUES ('twin', 'lib_001', '" + c.path + "', '" + c.relative + "', 'other.jpg', 1, 1);");
        auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m2"}});
        EXPECT_TRUE(out.text.starts_with("其他素材记录仍引用同一个本地文件")) << out.text;
        EXPECT_TRUE(fs::exists(lib_ / "b.jpg"));
    }
    // A link made after the folders were listed (and their listings kept) is
    // found all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The twin still names alias2.jpg from the last case, so this is refused as well. Its purpose
    // is to have the folders looked through before late.jpg exists.
    EXPECT_FALSE(harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m2"}}).ok);
    fs::create_symlink(lib_ / "b.jpg", lib_ / "a" / "late.jpg");
    test::exec_sql("UPDATE materials SET path = '', relative_path = 'a/late.jpg' WHERE id = 'twin'");
    auto late = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m2"}});
    EXPECT_TRUE(late.text.starts_with("其他素材记录仍引用同一个本地文件")) << late.text;
    EXPECT_TRUE(fs::exists(lib_ / "b.jpg"));
    // A row that names another file of the same name does not keep it.
    write_file(lib_ / "c" / "b.jpg", "other");
    // Now the twin resolves to lib/c/b.jpg, which shares the last name with m2's file but is a
    // different file. With no other row holding lib/b.jpg, the deletion goes through and must
    // remove only that one.
    test::exec_sql("UPDATE materials SET path = '', relative_path = 'c//b.jpg' WHERE id = 'twin'");
    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "m2"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(fs::exists(lib_ / "b.jpg"));
    EXPECT_TRUE(fs::exists(lib_ / "c" / "b.jpg"));
}

// The storage move leaves a material it could not copy pointing at its old
// place, outside the new library folder: the material can still be deleted,
// its rows go and the file, no longer the library's, stays.
TEST_F(SucaiDelete, AMaterialTheMoveDidNotCopyIsDeletedAndItsFileKept) {
    auto created = harness_.invoke("create_sucai_library", json::Object{{"name", "旅行"}});
    ASSERT_TRUE(created.ok) << created.text;
    const std::string library(created.value().at("library_id").as_string());
    const fs::path old_folder(std::string(created.value().at("root_path").as_string()));
    write_file(old_folder / "bad.mp4", "v");
    write_file(old_folder / "good.mp4", "v");
    // Both rows are alike apart from the name, so the copy fault set next is the only thing that
    // separates their fates.
    test::insert_material({"mv-bad", library, "", "bad.mp4", "bad.mp4"});
    test::insert_material({"mv-good", library, "", "good.mp4", "good.mp4"});
    detail::set_sucai_copy_fault("bad.mp4", "磁盘已满");
    const fs::path target = testing::make_temp_dir("moved-base") / "media";
    // One failed copy does not fail the move: the command answers ok, and bad.mp4 stays in the old
    // folder with its row pointing there.
    auto moved = harness_.invoke("update_sucai_storage_dir", json::Object{{"newBaseDir", target.string()}});
    detail::clear_sucai_copy_fault();
    ASSERT_TRUE(moved.ok) << moved.text;

    auto out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "mv-bad"}});
    ASSERT_TRUE(out.ok) << out.text;
    const auto warnings = out.value().at("warnings").as_array();
    ASSERT_EQ(warnings.size(), 1u);
    // Unlike the refusals above, a file outside the library here does not block the deletion. The
    // row goes, and the warning carries the full old path so that the user can still find the
    // file.
    EXPECT_EQ(warnings[0].as_string(),
              "素材文件不在素材库目录内，已只删除素材记录，文件保留在原处：" + (old_folder / "bad.mp4").string());
    EXPECT_TRUE(fs::exists(old_folder / "bad.mp4"));
    const auto db = root_.data_root() / "sucai" / "tarvo-sucai.db";
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT id FROM materials WHERE id LIKE 'mv-%';"), "mv-good\n");
    // The copied one is the library's own and goes with its file.
    out = harness_.invoke("delete_sucai_material", json::Object{{"materialId", "mv-good"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_FALSE(fs::exists(target / "旅行" / "good.mp4"));
}

// Mixes materials that can be deleted with one that is refused and one that does not exist, and
// checks that the bad ones neither stop the others nor lose their rows.
TEST_F(SucaiDelete, ABatchIsOneTransactionAndARefusedMaterialKeepsItsRows) {
    // m3 climbs out of the library to a file this test never creates, so its refusal rests on the
    // path and not on what is on disk. Its segment seg3 shows whether a refused material keeps its
    // dependent rows.
    write_file(lib_ / "c.mp4", "c");
    test::exec_sql(
        "INSERT INTO materials (id, library_id, path, relative_path, created_at, updated_at) VALUES "
        "('m3', 'lib_001', '', '../outside.mp4', 1, 1), ('m4', 'lib_001', '', 'c.mp4', 1, 1);"
        "INSERT INTO material_segments (id, material_id, created_at, updated_at) VALUES ('seg3', 'm3', 1, 1);");
    const auto db = root_.data_root() / "sucai" / "tarvo-sucai.db";

    // A failed commit keeps every row of the batch.
    const std::string before = dump();
    detail::set_sucai_delete_fault("commit");
    auto failed = harness_.invoke("delete_sucai_materials", json::Object{{"materialIds", json::Array{"m1", "m4"}}});
    detail::clear_sucai_delete_fault();
    EXPECT_TRUE(failed.text.starts_with("素材文件已删除，但数据库提交失败：injected fault")) << failed.text;
    EXPECT_EQ(dump(), before);

    // The rows of m1 and m4 survived the failed commit above, so they can be sent again, whatever
    // has become of their files.
    auto out = harness_.invoke("delete_sucai_materials",
                               json::Object{{"materialIds", json::Array{"m1", "m3", " m2 ", "m404", "m4"}}});
    ASSERT_TRUE(out.ok) << out.text;
    const auto reply = out.value();
    // The ids come back trimmed and in the order of the request, with the refused ones left out
    // and listed separately.
    EXPECT_EQ(json::write_compact(reply.at("deleted")), R"(["m1","m2","m4"])");
    const auto refused = reply.at("failed").as_array();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].at("material_id").as_string(), "m3");
    EXPECT_TRUE(std::string(refused[0].at("error").as_string()).starts_with("素材相对路径超出素材库目录"));
    EXPECT_EQ(refused[1].at("material_id").as_string(), "m404");
    EXPECT_EQ(refused[1].at("error").as_string(), "没有找到要删除的素材。");
    // The three queries print in turn: m3 is the only material left, seg3 the only segment since
    // seg1 went with m1, and no thumbnail row remains.
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT id FROM materials; SELECT id FROM material_segments; "
                                     "SELECT count(*) FROM material_thumbnails;"),
              "m3\nseg3\n0\n");
    EXPECT_FALSE(fs::exists(lib_ / "b.jpg"));
    EXPECT_FALSE(fs::exists(lib_ / "c.mp4"));
    EXPECT_FALSE(fs::exists(thumbs_ / "m1.jpg"));
    EXPECT_EQ(reply.at("status").at("materials").as_array().size(), 1u);
}

}  // namespace
}  // namespace tarvo::sucai
