// The float copies the semantic search reads beside each vector's text: they
// follow every writer of the vectors, and a library written without them
// still searches and gains them.

#include <gtest/gtest.h>

#include <cmath>

#include "app/sqlite.h"
#include "sucai/embeddings.h"
#include "sucai/fixtures_test.h"
#include "sucai/search.h"
#include "sucai/storage.h"
#include "sucai/vector_text.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

using testing::TempDataRoot;

// Empty when every vector row has the float copy its text makes under the
// stamp the row has now and no other copy is left; else what is out of step.
// `missing` lists the rows allowed to have no copy yet.
std::string copies_out_of_step(const std::vector<std::string>& missing = {}) {
    auto db = open_sucai_db();
    if (!db) return db.error();
    auto stmt = db->prepare(
        "SELECT e.id, e.embedding_json, e.dimension, v.vector IS NOT NULL, v.vector FROM material_embeddings e "
        "LEFT JOIN material_embedding_stamps s ON s.embedding_id = e.id "
        "LEFT JOIN material_embedding_vectors v ON v.stamp = s.stamp ORDER BY e.id");
    if (!stmt) return stmt.error();
    std::int64_t copies = 0;
    std::string out;
    while (true) {
        auto step = stmt->step();
        if (!step) return step.error();
        if (*step != sqlite::Step::row) break;
        const std::string id = stmt->column_text(0);
        const bool allowed = std::find(missing.begin(), missing.end(), id) != missing.end();
        if (stmt->column_int64(3) == 0) {
            if (!allowed) out += id + " has no copy; ";
            continue;
        }
        if (allowed) out += id + " has a copy already; ";
        ++copies;
        const auto expected = vector_float_copy(parse_vector_text(stmt->column_text(1)), stmt->column_int64(2));
        if (std::string(stmt->column_bytes_view(4)) != expected) out += id + " has another vector's copy; ";
    }
    auto all = query_one_row(*db, "SELECT count(*) FROM material_embedding_vectors", {});
    if (!all || !*all) return "cannot count the copies";
    if ((**all)[0] != std::to_string(copies)) out += "stray copies: " + (**all)[0] + " for " + std::to_string(copies);
    return out;
}

json::Object semantic(const json::Array& q) {
    return {{"query", "xyz"}, {"queryEmbedding", q}, {"embeddingProvider", "p"}, {"embeddingModel", "m"}};
}

std::vector<std::pair<std::string, double>> page_of(const json::Value& reply) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : reply.at("materials").as_array()) {
        out.emplace_back(std::string(m.at("id").as_string()), m.at("score").to_number<double>());
    }
    return out;
}

void expect_page(const json::Value& reply, const std::vector<std::pair<std::string, double>>& expected) {
    const auto page = page_of(reply);
    ASSERT_EQ(page.size(), expected.size()) << json::write_compact(reply);
    for (std::size_t i = 0; i < page.size(); ++i) {
        EXPECT_EQ(page[i].first, expected[i].first);
        EXPECT_NEAR(page[i].second, expected[i].second, 1e-12) << page[i].first;
    }
}

constexpr const char* kMaterials =
    "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', '库', '/lib', 1, 1);"
    "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
    "analysis_status, embedding_status, created_at, updated_at) VALUES "
    "('m1', 'lib_001', '/lib/a.mp4', 'a.mp4', 'a.mp4', 'video', '海边', '[]', 'completed', 'completed', 1, 3),"
    "('m2', 'lib_001', '/lib/b.mp4', 'b.mp4', 'b.mp4', 'video', '城市', '[]', 'completed', 'completed', 1, 2),"
    "('m3', 'lib_001', '/lib/c.mp4', 'c.mp4', 'c.mp4', 'video', '小猫', '[]', 'completed', 'completed', 1, 1);";

TEST(SucaiFloatCopies, FollowEveryWriterOfTheVectors) {
    TempDataRoot root;
    test::exec_sql(kMaterials);
    auto harness = test::sucai_harness();
    auto save = [&](const std::string& id, const std::string& hash, json::Array v) {
        auto out = harness.invoke("save_sucai_embeddings",
                                  json::Object{{"provider", "p"},
                                               {"model", "m"},
                                               {"items", json::Array{json::Object{
                                                             {"id", id}, {"source_hash", hash}, {"embedding", v}}}}});
        ASSERT_TRUE(out.ok) << out.text;
    };
    auto search = [&](const json::Array& q) {
        auto out = harness.invoke("search_sucai_materials", semantic(q));
        EXPECT_TRUE(out.ok) << out.text;
        return out.ok ? out.value() : json::Value(nullptr);
    };
    const double y = std::sqrt(1 - 0.09);
    // The save writes each copy with its row; a zero vector's copy says it
    // cannot be searched.
    save("m1", "h1", {1, 0, 0});
    save("m2", "h2", {0.3, y, 0});
    save("m3", "h3", {0, 0, 0});
    EXPECT_EQ(copies_out_of_step(), "");
    expect_page(search({1, 0, 0}), {{"m1", 0.75}, {"m2", 0.225}});

    // Rewriting a row (same material and text) replaces its copy.
    save("m1", "h1", {0, 2, 0});
    EXPECT_EQ(copies_out_of_step(), "");
    expect_page(search({1, 0, 0}), {{"m2", 0.225}});

    // Another process rewrites a vector and adds one: their copies go or
    // never were, the next search answers from the texts and stores them.
    test::sqlite3_tool(sucai_db_file_path(),
                       "UPDATE material_embeddings SET embedding_json = '[2,0,0]' WHERE material_id = 'm2';"
                       "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
                       "embedding_json, dimension, created_at, updated_at) "
                       "SELECT 'emb_9', 'm3', 'p', 'm', source_text, 'h9', '[0.6,0.8,0]', 3, 1, 1 "
                       "FROM material_embeddings WHERE material_id = 'm3';");
    EXPECT_EQ(copies_out_of_step({"emb_0002", "emb_9"}), "");
    expect_page(search({1, 0, 0}), {{"m2", 0.75}, {"m3", 0.45}});
    EXPECT_EQ(copies_out_of_step(), "");

    // Deleting rows, by the analysis reset and by another process, takes
    // their copies along.
    ASSERT_TRUE(harness.invoke("reset_sucai_material_analysis", json::Object{{"materialId", "m1"}}).ok);
    test::sqlite3_tool(sucai_db_file_path(), "DELETE FROM material_embeddings WHERE id = 'emb_9';");
    EXPECT_EQ(copies_out_of_step(), "");
    expect_page(search({1, 0, 0}), {{"m2", 0.75}});
}

// A library that an older client or the agent's skill wrote: no stamps, no
// copies, no search index.
TEST(SucaiFloatCopies, AnOldLibraryStillSearchesAndGainsItsCopies) {
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    test::sqlite3_tool(
        sucai_db_file_path(),
        std::string("DROP TRIGGER sucai_embedding_stamp_dropped; DROP TABLE material_embedding_vectors;"
                    "DROP INDEX idx_sucai_embeddings_search; DROP TRIGGER sucai_embedding_inserted;"
                    "DROP TRIGGER sucai_embedding_updated; DROP TRIGGER sucai_embedding_deleted;"
                    "DROP TABLE material_embedding_stamps;") +
            kMaterials +
            "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
            "embedding_json, dimension, created_at, updated_at) VALUES "
            "('emb_0001', 'm1', 'p', 'm', '海边', 'h1', '[1, 0, 0]', 3, 1, 1),"
            "('emb_0002', 'm2', 'p', 'm', '城市', 'h2', '[0.6,0.8,0]', 3, 1, 1),"
            "('emb_0003', 'm3', 'p', 'm', '小猫', 'h3', '[0,1,0]', 3, 1, 1),"
            "('emb_0004', 'm3', 'p', 'm', '小猫', 'h4', '[1,2]', 3, 1, 1);");
    clear_sucai_vector_cache();
    auto harness = test::sucai_harness();
    const std::vector<std::pair<std::string, double>> expected{{"m1", 0.75}, {"m2", 0.45}};
    auto first = harness.invoke("search_sucai_materials", semantic({1, 0, 0}));
    ASSERT_TRUE(first.ok) << first.text;
    expect_page(first.value(), expected);
    // Every row now has a stamp and its copy (the short vector's says so).
    EXPECT_EQ(copies_out_of_step(), "");

    // A start reads the copies: one pointed elsewhere behind the search's
    // back (a change no writer of the vectors makes) moves that material.
    clear_sucai_vector_cache();
    auto again = harness.invoke("search_sucai_materials", semantic({1, 0, 0}));
    ASSERT_TRUE(again.ok) << again.text;
    expect_page(again.value(), expected);
    test::sqlite3_tool(sucai_db_file_path(),
                       "UPDATE material_embedding_vectors SET vector = (SELECT v.vector FROM "
                       "material_embedding_vectors v JOIN material_embedding_stamps s ON s.stamp = v.stamp "
                       "WHERE s.embedding_id = 'emb_0003') WHERE stamp = (SELECT stamp FROM "
                       "material_embedding_stamps WHERE embedding_id = 'emb_0002');");
    clear_sucai_vector_cache();
    auto moved = harness.invoke("search_sucai_materials", semantic({1, 0, 0}));
    ASSERT_TRUE(moved.ok) << moved.text;
    expect_page(moved.value(), {{"m1", 0.75}});
}

}  // namespace
}  // namespace tarvo::sucai
