/*
 * Checks the text format first, on its own, and then the list and save commands against a
 * temporary database. The quick check is held against the built text over many keyword inputs and
 * near misses, so a change to either routine alone is noticed. The store tests rely on fixed
 * update times for their order, and on the fact that without keywords a material's text is its
 * summary, which lets them work out the expected hashes themselves.
 */
#include "sucai/embeddings.h"

#include <gtest/gtest.h>

#include "app/digest.h"
#include "sucai/fixtures_test.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

using testing::TempDataRoot;

// Kept keywords are not trimmed, a single non-string element voids the list, trailing JSON
// whitespace is allowed, and an empty summary still gets the lead before its keywords.
TEST(SucaiEmbeddingText, SummaryAndKeptKeywords) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"  晨跑  ", R"(["跑步", " ", "户外 "])", "晨跑。关键词：跑步、户外 "},
        {"晨跑", "not json", "晨跑"},
        {"晨跑", "[1, 2]", "晨跑"},
        {"晨跑", R"(["a", 3])", "晨跑"},
        {"晨跑", R"(["a"] x)", "晨跑"},
        {"晨跑", "[\"a\"] \n", "晨跑。关键词：a"},
        {"", R"(["a"])", "。关键词：a"},
        {"\u3000晨跑\t", "[]", "晨跑"},
    };
    for (const auto& [summary, keywords, text] : cases) {
        EXPECT_EQ(material_source_text(summary, keywords), text) << summary << " " << keywords;
    }
}

// The search tells a vector's source text without building it: it must say
// what comparing with material_source_text says, for every keywords text
// (plain, escaped, broken, not UTF-8) and for near misses of the text.
TEST(SucaiEmbeddingText, TheQuickCheckAgreesWithTheBuiltText) {
    // The list feeds both routes: plain arrays are matched in place, while escapes, tabs, trailing
    // commas and invalid bytes fall back to the parser. The entry holding the separator and the
    // lead as keywords makes sure that matching is not done by splitting the text.
    const std::vector<std::string> keyword_texts{
        "[]", " [ ] ", R"(["跑步", " ", "户外 "])", R"(["a","b"])", "[\"a\"] \n", R"( ["a" , "b"] )",
        R"(["a\u4e2d"])", R"(["a\"b"])", R"(["a\\b"])", "[\"a\tb\"]", R"(["a",])", R"(["a"] x)", R"([["a"]])",
        R"(["a", 3])", "[1, 2]", "not json", "", "[\"\xff\"]", "[\"\xed\xa0\x80\"]", "\xef\xbb\xbf[\"a\"]",
        R"(["、", "。关键词："])", R"(["", "a"])", "[\"\xe4\xb8\xad\xe6\x96\x87\"]", R"("a")", R"(["a")",
    };
    for (const std::string summary : {"  晨跑  ", "", "\u3000晨跑\t", "a"}) {
        for (const auto& keywords : keyword_texts) {
            const std::string built = material_source_text(summary, keywords);
            // The near misses add text at either end or stop right after the lead. Some fixed
            // texts are the right answer for certain inputs, so matches are tested as well as
            // refusals.
            std::vector<std::string> texts{built, built + "x", built + "、", "x" + built, "晨跑", "",
                                           "晨跑。关键词：", "a。关键词：a、b", "晨跑。关键词：跑步、户外 "};
            // Dropping one byte leaves a true prefix, possibly cut inside a character; an empty
            // text has no byte to drop.
            if (!built.empty()) texts.push_back(built.substr(0, built.size() - 1));
            for (const auto& text : texts) {
                // Compares two booleans, so a false yes and a false no both fail.
                EXPECT_EQ(is_material_source_text(text, summary, keywords), built == text)
                    << "[" << summary << "] " << keywords << " -> [" << text << "]";
            }
        }
    }
}

class SucaiEmbeddingStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string sql =
            "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '/l', 1, 1);";
        // Gives m1 to m8 the update times 1 to 8, so m8 is the newest. With empty keywords the
        // text of m3 is just 素材3.
        for (int i = 1; i <= 8; ++i) {
            sql += "INSERT INTO materials (id, library_id, path, summary, keywords_json, analysis_status, "
                   "created_at, updated_at) VALUES ('m" +
                   std::to_string(i) + "', 'lib_001', '/l/" + std::to_string(i) + "', '素材" + std::to_string(i) +
                   "', '[]', 'completed', 1, " + std::to_string(i) + ");";
        }
        test::exec_sql(sql);
    }
    // EXPECT_TRUE does not end the test, so a failed command is reported here and an empty value
    // returned.
    json::Value invoke(const std::string& name, json::Object args) {
        auto out = harness_.invoke(name, args);
        EXPECT_TRUE(out.ok) << out.text;
        return out.ok ? out.value() : json::Value();
    }
    std::vector<std::string> listed(json::Object args) {
        std::vector<std::string> ids;
        const auto reply = invoke("list_sucai_embedding_items", std::move(args));
        for (const auto& item : reply.at("items").as_array()) ids.emplace_back(item.at("id").as_string());
        return ids;
    }
    // The hash is that of the summary SetUp wrote for this id: "m1" without its first letter gives
    // 素材1. It fits only ids made of one letter and the number.
    json::Object item(const std::string& id, json::Array v) {
        return {{"id", id}, {"source_hash", sha256_hex("素材" + id.substr(1))}, {"embedding", std::move(v)}};
    }

    TempDataRoot root_;
    testing::CommandHarness harness_ = test::sucai_harness();
};

TEST_F(SucaiEmbeddingStore, ListsWhatNeedsAVectorNewestFirstWithinItsBounds) {
    const auto reply = invoke("list_sucai_embedding_items", {});
    const auto& first = reply.at("items").as_array().at(0);
    EXPECT_EQ(first.at("id").as_string(), "m8");
    EXPECT_EQ(first.at("text").as_string(), "素材8");
    EXPECT_EQ(first.at("source_hash").as_string(), sha256_hex("素材8"));
    // 0 is raised to 1, so the newest material comes back and not an empty list.
    EXPECT_EQ(listed({{"limit", 0}}), std::vector<std::string>{"m8"});
    EXPECT_EQ(listed({{"limit", -5}}).size(), 1u);
    EXPECT_EQ(listed({{"limit", 1000}}).size(), 8u);
    EXPECT_TRUE(listed({{"libraryId", "lib_002"}}).empty());

    // Up to date: m8, m7 (matching hash). m6 has a vector of an older text.
    // Only 3 × 1 rows are examined, so limit 1 still finds m6.
    invoke("save_sucai_embeddings",
           {{"provider", "p"},
            {"model", "m"},
            {"items", json::Array{item("m8", {1}), item("m7", {1}),
                                  json::Object{{"id", "m6"}, {"source_hash", "old"}, {"embedding", json::Array{1}}}}}});
    // Saving set the update time of m6, m7 and m8 to one and the same moment, which would leave
    // their order open. This puts back 6, 7 and 8.
    test::exec_sql("UPDATE materials SET updated_at = CAST(substr(id, 2) AS INTEGER)");
    // The three rows examined are m8, m7 and m6; the first two are current, which leaves m6.
    EXPECT_EQ(listed({{"limit", 1}}), std::vector<std::string>{"m6"});
    // The skill marks m8 pending again: listed although its hash fits.
    test::exec_sql("UPDATE materials SET embedding_status = 'pending' WHERE id = 'm8'");
    // Limit 2 examines six rows: m8 is taken for its status, m7 skipped, m6 taken for its hash,
    // and then the list is full.
    EXPECT_EQ(listed({{"limit", 2}}), (std::vector<std::string>{"m8", "m6"}));
}

TEST_F(SucaiEmbeddingStore, SaveRewritesRowsOfOneHashAndAddsRowsOfAnother) {
    // Only the first item counts. " m1" is looked up with its space and finds nothing, m9 does not
    // exist, and m2 comes with an empty vector.
    auto saved = invoke("save_sucai_embeddings",
                        {{"provider", " A "},
                         {"model", "m"},
                         {"items", json::Array{item("m1", {1, 2}), item(" m1", {1}), item("m9", {1}),
                                               json::Object{{"id", "m2"}, {"source_hash", "x"},
                                                            {"embedding", json::Array{}}}}}});
    EXPECT_EQ(saved.at("saved").as_int64(), 1);
    const auto db = root_.data_root() / "sucai" / "tarvo-sucai.db";
    const std::string created = test::sqlite3_tool(db, "SELECT created_at FROM material_embeddings");
    auto again = invoke("save_sucai_embeddings",
                        {{"provider", "B"}, {"model", "m2"}, {"items", json::Array{item("m1", {0.5, 1.5, 3})}}});
    EXPECT_EQ(again.at("saved").as_int64(), 1);
    // The same material and hash lead back to emb_0001, now with the new provider, model, vector
    // and dimension. The integer 3 is written as 3.0, since vectors are held as doubles.
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT id, provider, model, embedding_json, dimension, source_text FROM "
                                     "material_embeddings"),
              "emb_0001|B|m2|[0.5,1.5,3.0]|3|素材1\n");
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT created_at FROM material_embeddings"), created);
    // Another hash for m1 adds a second row, and the repeat within the same call finds that row
    // and overwrites it, so [2.0] is what remains.
    invoke("save_sucai_embeddings",
           {{"provider", "B"},
            {"model", "m2"},
            {"items", json::Array{json::Object{{"id", "m1"}, {"source_hash", "n"}, {"embedding", json::Array{1}}},
                                  json::Object{{"id", "m1"}, {"source_hash", "n"}, {"embedding", json::Array{2}}}}}});
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT id, source_hash, embedding_json FROM material_embeddings ORDER BY id"),
              "emb_0001|" + sha256_hex("素材1") + "|[0.5,1.5,3.0]\nemb_0002|n|[2.0]\n");
    // m2 stays pending because its only item had an empty vector and was passed over before the
    // status update.
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT embedding_status FROM materials WHERE id IN ('m1', 'm2') ORDER BY id"),
              "completed\npending\n");
}

TEST_F(SucaiEmbeddingStore, SaveRefusesBlankNamesAndMalformedItems) {
    const json::Array items{json::Object{{"id", "m1"}, {"source_hash", "h"}, {"embedding", json::Array{1}}}};
    auto blank = harness_.invoke("save_sucai_embeddings", json::Object{{"provider", "  "}, {"model", "m"}, {"items", items}});
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.text, "向量 provider 和 model 不能为空。");
    // The first item is valid and the second has a text among its numbers; the call must fail as a
    // whole.
    auto bad = harness_.invoke(
        "save_sucai_embeddings",
        json::Object{{"provider", "p"},
                     {"model", "m"},
                     {"items", json::Array{items[0], json::Object{{"id", "m2"}, {"source_hash", "h"},
                                                                  {"embedding", json::Array{1, "x"}}}}}});
    EXPECT_FALSE(bad.ok);
    const auto db = root_.data_root() / "sucai" / "tarvo-sucai.db";
    // Neither refused call may leave a row, not even for the valid m1 item that both contained.
    EXPECT_EQ(test::sqlite3_tool(db, "SELECT COUNT(*) FROM material_embeddings"), "0\n");
}

}  // namespace
}  // namespace tarvo::sucai
