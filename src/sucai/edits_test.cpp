/*
 * Runs the edit and reset commands through a command harness against a temporary database and then
 * reads the stored rows back with SQL. Each test starts from the same two materials, of which one
 * is changed and the other shows what must stay untouched. Refusals are checked by their exact
 * message and by comparing dumps of the whole database.
 */
#include "sucai/edits.h"

#include <gtest/gtest.h>

#include "sucai/fixtures_test.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

using testing::TempDataRoot;

// The command's reply holds just the status, so the tests judge its effect by the stored rows.
class SucaiEdits : public ::testing::Test {
protected:
    void SetUp() override {
        // m1 shares the fingerprint fp1 with src_0001, while m2 and src_0002 both have an empty
        // one in the same library. Each material has one vector and one segment, so a delete that
        // reaches too far shows up in the rows of m2.
        test::exec_sql(
            "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '/l', 1, 1);"
            "INSERT INTO materials (id, library_id, path, file_name, fingerprint, summary, keywords_json, "
            "quality_score, analysis_status, embedding_status, created_at, updated_at) VALUES "
            "('m1', 'lib_001', '/l/a.mp4', 'a.mp4', 'fp1', '旧', '[\"x\"]', 0.5, 'failed', 'completed', 1, 1),"
            "('m2', 'lib_001', '/l/b.mp4', 'b.mp4', '', '旧', '[]', 0.5, 'completed', 'completed', 1, 1);"
            "INSERT INTO source_materials (id, library_id, original_path, fingerprint, status, error_message, "
            "created_at, updated_at) VALUES ('src_0001', 'lib_001', '/x', 'fp1', 'failed', '坏了', 1, 1),"
            "('src_0002', 'lib_001', '/y', '', 'failed', '坏了', 1, 1);"
            "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
            "embedding_json, created_at, updated_at) VALUES ('emb_0001', 'm1', 'p', 'm', 't', 'h', '[1]', 1, 1),"
            "('emb_0002', 'm2', 'p', 'm', 't', 'h', '[1]', 1, 1);"
            "INSERT INTO material_segments (id, material_id, created_at, updated_at) VALUES ('seg1', 'm1', 1, 1),"
            "('seg2', 'm2', 1, 1);");
    }
    // Gives the output as text, with columns parted by "|" and a newline after each row, which is
    // the form the expectations below are written in.
    std::string sql(const std::string& query) { return test::sqlite3_tool(root_.data_root() / "sucai" / "tarvo-sucai.db", query); }
    // Hands back the outcome without checking it, so that refusals can be tested with it as well.
    testing::InvokeOutcome edit(json::Object args) { return harness_.invoke("update_sucai_material", args); }

    // Declared before harness_, so it is constructed first and destroyed last, and the data root
    // is there for the harness's whole life.
    TempDataRoot root_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

TEST_F(SucaiEdits, AnEditStoresTheNormalisedAnalysisAndDropsTheVectors) {
    // The padded id must still find m1. The keywords hold a repeat that shows only after trimming,
    // an empty text, and "a" beside "A", which both stay. The score is a JSON integer and is
    // expected back as the real 1.0.
    auto out = edit({{"materialId", " m1 "},
                     {"summary", "  海边日落  "},
                     {"keywords", json::Array{"a", " a ", "", "b", "A", "日落"}},
                     {"qualityScore", 1}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(out.value().at("status").as_object().contains("libraries"));
    EXPECT_EQ(sql("SELECT summary, keywords_json, quality_score, analysis_status, embedding_status FROM materials "
                  "WHERE id = 'm1'"),
              "海边日落|[\"a\",\"b\",\"A\",\"日落\"]|1.0|completed|pending\n");
    EXPECT_EQ(sql("SELECT id FROM material_embeddings ORDER BY id"), "emb_0002\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM material_segments WHERE material_id = 'm1'"), "1\n") << "an edit keeps segments";
    // The row was inserted with updated_at 1, so any other value shows that the edit set the time.
    EXPECT_NE(sql("SELECT updated_at FROM materials WHERE id = 'm1'"), "1\n");

    // No score, 0 as a score, and the first 20 of 25 keywords.
    json::Array many;
    // Yields k0 to k24; the last one kept is k19, at index 19.
    for (int i = 0; i < 25; ++i) many.emplace_back("k" + std::to_string(i));
    ASSERT_TRUE(edit({{"materialId", "m1"}, {"summary", "s"}, {"keywords", many}, {"qualityScore", nullptr}}).ok);
    EXPECT_EQ(sql("SELECT quality_score IS NULL, json_array_length(keywords_json), json_extract(keywords_json, '$[19]') "
                  "FROM materials WHERE id = 'm1'"),
              "1|20|k19\n");
    // A score of 0 must be stored as 0.0 and not be taken for a missing one, and an empty keyword
    // list is a valid edit.
    ASSERT_TRUE(edit({{"materialId", "m1"}, {"summary", "s"}, {"keywords", json::Array{}}, {"qualityScore", 0}}).ok);
    EXPECT_EQ(sql("SELECT keywords_json, quality_score FROM materials WHERE id = 'm1'"), "[]|0.0\n");
}

TEST_F(SucaiEdits, RefusalsWriteNothing) {
    // The dump covers the whole database, so a stray write to any table would show in the
    // comparison at the end.
    const std::string before = sql(".dump");
    // Each case breaks one rule and keeps the others, so the message tells which check refused it.
    // The blank summary includes the ideographic space U+3000, which a trim of ASCII spaces alone
    // would leave. The unknown id gets past the input checks and is refused with the transaction
    // already open.
    const std::vector<std::pair<json::Object, std::string>> cases{
        {{{"materialId", "m1"}, {"summary", "s"}, {"keywords", json::Array{}}, {"qualityScore", -0.01}},
         "质量分必须在 0 到 1 之间。"},
        {{{"materialId", "m1"}, {"summary", "s"}, {"keywords", json::Array{}}, {"qualityScore", 1.01}},
         "质量分必须在 0 到 1 之间。"},
        {{{"materialId", "m1"}, {"summary", " \u3000 "}, {"keywords", json::Array{}}}, "素材描述不能为空。"},
        {{{"materialId", "  "}, {"summary", "s"}, {"keywords", json::Array{}}}, "素材不能为空。"},
        {{{"materialId", "nope"}, {"summary", "s"}, {"keywords", json::Array{}}}, "没有找到要修改的素材。"},
    };
    for (const auto& [args, error] : cases) {
        auto out = edit(args);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text, error);
    }
    auto reset = harness_.invoke("reset_sucai_material_analysis", json::Object{{"materialId", "nope"}});
    EXPECT_EQ(reset.text, "没有找到要重新分析的素材。");
    EXPECT_EQ(sql(".dump"), before);
}

TEST_F(SucaiEdits, AResetSendsTheMaterialAndItsSourceBackForAnalysis) {
    auto out = harness_.invoke("reset_sucai_material_analysis", json::Object{{"materialId", " m1 "}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_TRUE(out.value().as_object().contains("status"));
    EXPECT_EQ(sql("SELECT summary, keywords_json, quality_score IS NULL, analysis_status, embedding_status FROM "
                  "materials WHERE id = 'm1'"),
              "待分析：a.mp4|[]|1|pending|pending\n");
    // UNION ALL keeps repeats, so the two m2 lines are its vector and its segment, and no row of
    // m1 is left in either table.
    EXPECT_EQ(sql("SELECT material_id FROM material_embeddings UNION ALL SELECT material_id FROM material_segments"),
              "m2\nm2\n");
    // src_0001 is reached through fp1 and loses its error text; src_0002 is in the same library
    // but has another fingerprint.
    EXPECT_EQ(sql("SELECT id, status, error_message FROM source_materials ORDER BY id"),
              "src_0001|pending|\nsrc_0002|failed|坏了\n");

    // A material without a fingerprint leaves the sources alone.
    ASSERT_TRUE(harness_.invoke("reset_sucai_material_analysis", json::Object{{"materialId", "m2"}}).ok);
    // m2 and src_0002 both have an empty fingerprint, so an update without the blank check would
    // have set this source to pending.
    EXPECT_EQ(sql("SELECT status FROM source_materials WHERE id = 'src_0002'"), "failed\n");
    EXPECT_EQ(sql("SELECT summary FROM materials WHERE id = 'm2'"), "待分析：b.mp4\n");
}

}  // namespace
}  // namespace tarvo::sucai
