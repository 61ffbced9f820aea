// The float copies the semantic search keeps of each vector: in this
// process only, never in the shared database file, and always those of the
// rows the file holds now, whichever writer changed them.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/sqlite.h"
#include "platform/process.h"
#include "sucai/embeddings.h"
#include "sucai/fixtures_test.h"
#include "sucai/search.h"
#include "sucai/storage.h"
#include "sucai/vector_text.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

using testing::TempDataRoot;

// The file's change counter, which every commit raises.
std::string change_counter() {
    const std::string file = sucai_db_file_path().string();
    return test::sqlite3_tool(":memory:", "SELECT hex(substr(readfile('" + file + "'), 25, 4));");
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

// Vectors of m1 and m2 as the agent's skill stores them.
constexpr const char* kTwoVectors =
    "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
    "embedding_json, dimension, created_at, updated_at) VALUES "
    "('emb_0001', 'm1', 'p', 'm', '海边', 'h1', '[1, 0, 0]', 3, 1, 1),"
    "('emb_0002', 'm2', 'p', 'm', '城市', 'h2', '[0.6,0.8,0]', 3, 1, 1);";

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
    save("m1", "h1", {1, 0, 0});
    save("m2", "h2", {0.3, y, 0});
    save("m3", "h3", {0, 0, 0});
    expect_page(search({1, 0, 0}), {{"m1", 0.75}, {"m2", 0.225}});

    // Rewriting a row (same material and text) moves its material.
    save("m1", "h1", {0, 2, 0});
    expect_page(search({1, 0, 0}), {{"m2", 0.225}});

    // Another process rewrites a vector in place and adds one.
    test::sqlite3_tool(sucai_db_file_path(),
                       "UPDATE material_embeddings SET embedding_json = '[2,0,0]' WHERE material_id = 'm2';"
                       "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
                       "embedding_json, dimension, created_at, updated_at) "
                       "SELECT 'emb_9', 'm3', 'p', 'm', source_text, 'h9', '[0.6,0.8,0]', 3, 1, 1 "
                       "FROM material_embeddings WHERE material_id = 'm3';");
    expect_page(search({1, 0, 0}), {{"m2", 0.75}, {"m3", 0.45}});

    // Replaced whole (a new row under the old id), then deleted, by the
    // analysis reset and by another process.
    test::sqlite3_tool(sucai_db_file_path(),
                       "INSERT OR REPLACE INTO material_embeddings (id, material_id, provider, model, source_text, "
                       "source_hash, embedding_json, dimension, created_at, updated_at) SELECT id, material_id, "
                       "provider, model, source_text, source_hash, '[0,0,1]', 3, 1, 1 FROM material_embeddings "
                       "WHERE material_id = 'm2';");
    expect_page(search({1, 0, 0}), {{"m3", 0.45}});
    ASSERT_TRUE(harness.invoke("reset_sucai_material_analysis", json::Object{{"materialId", "m1"}}).ok);
    test::sqlite3_tool(sucai_db_file_path(), "DELETE FROM material_embeddings WHERE id = 'emb_9';");
    expect_page(search({0, 0, 1}), {{"m2", 0.75}});
}

// The search only reads: no commit of its own raises the file's change
// counter, with a cold start, a warm one, or after another writer's change.
TEST(SucaiFloatCopies, ASearchWritesNothingToTheSharedFile) {
    TempDataRoot root;
    test::exec_sql(kMaterials);
    test::exec_sql(kTwoVectors);
    auto harness = test::sucai_harness();
    for (const std::string step : {"cold", "warm", "after another writer"}) {
        if (step == "cold") clear_sucai_vector_cache();
        if (step == "after another writer") {
            test::sqlite3_tool(sucai_db_file_path(),
                               "UPDATE material_embeddings SET embedding_json = '[0.6, 0.8, 0.0]' WHERE id = 'emb_0002';");
        }
        const std::string before = change_counter();
        auto out = harness.invoke("search_sucai_materials", semantic({1, 0, 0}));
        ASSERT_TRUE(out.ok) << out.text;
        expect_page(out.value(), {{"m1", 0.75}, {"m2", 0.45}});
        EXPECT_EQ(change_counter(), before) << step;
    }
}

// Whatever another writer replaces, the copies kept are those of the rows
// there are: 11 replacements of a row keep as many copies as the first.
TEST(SucaiFloatCopies, ReplacedRowsLeaveNoCopiesBehind) {
    TempDataRoot root;
    test::exec_sql(kMaterials);
    test::exec_sql(kTwoVectors);
    clear_sucai_vector_cache();
    auto harness = test::sucai_harness();
    std::optional<std::size_t> kept;
    for (int i = 1; i <= 11; ++i) {
        test::sqlite3_tool(sucai_db_file_path(),
                           "INSERT OR REPLACE INTO material_embeddings (id, material_id, provider, model, source_text, "
                           "source_hash, embedding_json, dimension, created_at, updated_at) VALUES ('emb_0001', "
                           "'m1', 'p', 'm', '海边', 'h1', '[1, 0." + std::to_string(i) + ", 0]', 3, 1, 1);");
        auto out = harness.invoke("search_sucai_materials", semantic({1, 0, 0}));
        ASSERT_TRUE(out.ok) << out.text;
        const double y = std::stod("0." + std::to_string(i));
        expect_page(out.value(), {{"m1", 0.75 / std::sqrt(1.0 + y * y)}, {"m2", 0.45}});
        if (!kept) kept = detail::sucai_cached_vector_rows();
        EXPECT_GT(*kept, 0u);
        EXPECT_EQ(detail::sucai_cached_vector_rows(), *kept) << i;
    }
}

// A file an earlier release wrote keeps float copies in tables of its own
// with triggers on the agent's table: the open takes them out of the file,
// the agent's writes then touch its own rows only, and the search answers
// from the vectors.
TEST(SucaiFloatCopies, AnOlderFileLosesItsCopyTables) {
    TempDataRoot root;
    ASSERT_TRUE(open_sucai_db());
    test::sqlite3_tool(
        sucai_db_file_path(),
        std::string("CREATE TABLE material_embedding_stamps (stamp INTEGER PRIMARY KEY AUTOINCREMENT, "
                    "embedding_id TEXT NOT NULL UNIQUE);"
                    "CREATE TABLE material_embedding_vectors (stamp INTEGER PRIMARY KEY, vector BLOB NOT NULL);"
                    "CREATE TRIGGER sucai_embedding_inserted AFTER INSERT ON material_embeddings BEGIN "
                    "INSERT OR REPLACE INTO material_embedding_stamps (embedding_id) VALUES (NEW.id); END;"
                    "CREATE TRIGGER sucai_embedding_stamp_dropped AFTER DELETE ON material_embedding_stamps BEGIN "
                    "DELETE FROM material_embedding_vectors WHERE stamp = OLD.stamp; END;") +
            kMaterials);
    ASSERT_TRUE(open_sucai_db());
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(),
                                 "SELECT name FROM sqlite_master WHERE name IN ('material_embedding_stamps', "
                                 "'material_embedding_vectors') OR type = 'trigger';"),
              "");
    test::sqlite3_tool(sucai_db_file_path(),
                       "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
                       "embedding_json, dimension, created_at, updated_at) VALUES "
                       "('emb_0001', 'm1', 'p', 'm', '海边', 'h1', '[1, 0, 0]', 3, 1, 1),"
                       "('emb_0003', 'm3', 'p', 'm', '小猫', 'h3', '[1,2]', 3, 1, 1);");
    auto harness = test::sucai_harness();
    auto out = harness.invoke("search_sucai_materials", semantic({1, 0, 0}));
    ASSERT_TRUE(out.ok) << out.text;
    expect_page(out.value(), {{"m1", 0.75}});
}

// A search on one thread never lets go of a lock that another connection of
// this process holds: while an import-like writer holds the write lock,
// another process still cannot write, searches or not.
TEST(SucaiFloatCopies, ASearchKeepsTheLocksOfTheOtherConnections) {
    TempDataRoot root;
    test::exec_sql(kMaterials);
    test::exec_sql(
        "INSERT INTO material_embeddings (id, material_id, provider, model, source_text, source_hash, "
        "embedding_json, dimension, created_at, updated_at) VALUES "
        "('emb_0001', 'm1', 'p', 'm', '海边', 'h1', '[1, 0, 0]', 3, 1, 1);");
    auto writer = open_sucai_db();
    ASSERT_TRUE(writer) << writer.error();
    auto tx = begin_sucai_write(*writer, "");
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(writer->exec("UPDATE libraries SET name = '改' WHERE id = 'lib_001'"));
    for (const bool cold : {true, false}) {
        if (cold) clear_sucai_vector_cache();
        std::thread search([&] {
            auto db = open_sucai_db();
            ASSERT_TRUE(db) << db.error();
            SearchRequest request;
            request.query = "海边";
            request.query_embedding = std::vector<double>{1, 0, 0};
            request.embedding_provider = "p";
            request.embedding_model = "m";
            auto out = search_sucai_library(*db, request);
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(out->at("mode").as_string(), "semantic");
        });
        search.join();
        platform::ProcessRequest other;
        other.program = "/usr/bin/sqlite3";
        other.args = {"-batch", sucai_db_file_path().string(), "UPDATE libraries SET name = '别' WHERE id = 'lib_001';"};
        other.timeout = std::chrono::seconds(30);
        auto result = platform::run_process(other);
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->success()) << "another process wrote beside our write lock";
        EXPECT_NE(result->stderr_text.find("database is locked"), std::string::npos) << result->stderr_text;
    }
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(test::sqlite3_tool(sucai_db_file_path(), "SELECT name FROM libraries;"), "改\n");
}

}  // namespace
}  // namespace tarvo::sucai
