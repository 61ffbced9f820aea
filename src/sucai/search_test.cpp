/*
 * Runs the material search against small hand-made libraries and checks ids, scores, totals and
 * page bounds of its answers. The first tests check term cutting, normalising and scoring on their
 * own; the later ones fill a database under a temporary root and search it through the harness or
 * by direct calls. Expected answers are either written out by hand or worked out by a plain
 * reference ranking over the same rows. Caches and part sizes set through the test hooks outlive a
 * single search, so tests that depend on them clear or reset them around their calls. Writes made
 * with sqlite3_tool stand for another program changing the file between two searches.
 */
#include "sucai/search.h"
#include "sucai/search_rows.h"
#include "sucai/search_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "sucai/embeddings.h"
#include "sucai/fixtures_test.h"
#include "sucai/storage.h"
#include "support/temp_data_root.h"

namespace tarvo::sucai {
namespace {

using testing::TempDataRoot;

// A run of ideographs gives itself first and then its neighbouring pairs, each term once: 猫猫猫
// holds the pair 猫猫 twice but lists it once, and 海边 is its own only pair. A run that mixes letters
// or digits with ideographs, such as 4k海边, is not paired. Underscores, hyphens and full-width
// punctuation cut, while accented letters and full-width digits belong to a term.
TEST(SucaiSearchTerms, CutsAtNonAlphanumericsAndPairsIdeographs) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"海边日落 sunset", {"海边日落", "海边", "边日", "日落", "sunset"}},
        {"4k海边", {"4k海边"}},
        {"猫猫猫", {"猫猫猫", "猫猫"}},
        {"海边", {"海边"}},
        {"red_car-red，car！", {"red", "car"}},
        {"café１２ 🎉 ok", {"café１２", "ok"}},
        {"!!!", {}},
    };
    for (const auto& [query, terms] : cases) EXPECT_EQ(sucai_search_terms(query), terms) << query;
}

// Trimming takes off the ideographic space U+3000 and the tab as well as plain spaces.
// Lower-casing looks at context: a sigma that ends a word becomes ς, one that starts it σ. Ⱥ and İ
// both grow from two UTF-8 bytes to three, so the result cannot be written over the input in
// place.
TEST(SucaiSearchTerms, NormalisingTrimsAndLowerCases) {
    EXPECT_EQ(normalize_search_query("\u3000 Red CAR\t"), "red car");
    EXPECT_EQ(normalize_search_query("ΟΔΟΣ"), "οδος");  // the last sigma is final
    EXPECT_EQ(normalize_search_query("ÉTÉ"), "été");
    // Runs of ASCII, CJK and other scripts side by side, and mappings that change the length.
    EXPECT_EQ(normalize_search_query("MP4海边DAY ΣΥΝ Ⱥ İ 한글ABC XΣ"), "mp4海边day συν ⱥ i̇ 한글abc xς");
}

// The score is the share of terms found, plus 1 when the whole query occurs as it stands. For 海边日落
// against a text with 海边 and 日落 apart, two of the four terms are found, giving 0.5. A query
// without terms, like !!, can still earn the 1, but an empty query scores 0 although it occurs in
// any text.
TEST(SucaiSearchScores, KeywordScoreCountsTermsAndTheWholeQuery) {
    struct Case {
        std::string query, haystack;
        double score;
    };
    const std::vector<Case> cases{
        {"red car", "red car park", 2},
        {"car red", "red car park", 1},
        {"海边日落", "海边 看 日落", 0.5},
        {"!!", "wow !! wow", 1},
        {"blue", "red car", 0},
        {"", "anything", 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(sucai_keyword_score(sucai_search_terms(c.query), c.query, c.haystack), c.score) << c.query;
    }
}

// No value, rather than 0, comes back for vectors of different lengths, empty ones, a zero vector
// and those with a NaN or infinite element. A caller can thus tell "not comparable" from a true
// right angle, which is 0. Length does not count: (1,0) and (2,0) give 1.
TEST(SucaiSearchScores, CosineRefusesWhatHasNoDirection) {
    const double inf = INFINITY;
    struct Case {
        std::vector<double> a, b;
        std::optional<double> sim;
    };
    const std::vector<Case> cases{
        {{1, 0}, {2, 0}, 1.0},
        {{1, 0}, {0, 3}, 0.0},
        {{1, 1}, {-1, -1}, -1.0},
        {{1, 0}, {1, 0, 0}, std::nullopt},
        {{}, {}, std::nullopt},
        {{0, 0}, {1, 1}, std::nullopt},
        {{1, NAN}, {1, 1}, std::nullopt},
        {{1, 1}, {inf, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sim = cosine_similarity(c.a, c.b);
        ASSERT_EQ(sim.has_value(), c.sim.has_value());
        if (sim) {
            EXPECT_NEAR(*sim, *c.sim, 1e-12);
        }
    }
}

// Four analysed materials of one library and one still being analysed.
// Vectors (provider p, model m, 3 dimensions): m1 along the query, m2 at
// similarity 0.3, m3 along the query but made from an older summary, m4 zero.
class SucaiSearchLibrary : public ::testing::Test {
protected:
    // m5 has the newest time and the same summary as m1 but is still pending, so it would head the
    // empty listing and match 海边日落 if unanalysed materials were let in.
    void SetUp() override {
        test::exec_sql(
            "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', '旅行', '/lib', 1, "
            "1);"
            "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
            "analysis_status, created_at, updated_at) VALUES "
            "('m1', 'lib_001', '/lib/a.mp4', 'a.mp4', 'a.mp4', 'video', '海边日落', '[\"sunset\",\"海边\"]', "
            "'completed', 1, 40),"
            "('m2', 'lib_001', '/lib/b.jpg', 'b.jpg', 'b.jpg', 'image', 'red car park', '[]', 'completed', 1, 30),"
            "('m3', 'lib_001', '/lib/c.mp4', 'c.mp4', 'c.mp4', 'video', '城市', '[\"夜景\"]', 'completed', 1, 20),"
            "('m4', 'lib_001', '/lib/d.jpg', 'd.jpg', 'd.jpg', 'image', '小猫', '[]', 'completed', 1, 10),"
            "('m5', 'lib_001', '/lib/e.jpg', 'e.jpg', 'e.jpg', 'image', '海边日落', '[]', 'pending', 1, 50);");
        // Makes (0.3, y, 0) a unit vector, since 0.09 + y² = 1, so its cosine with the query (1,
        // 0, 0) is 0.3.
        const double y = std::sqrt(1 - 0.09);
        auto harness = test::sucai_harness();
        auto item = [](const std::string& id, json::Array v) {
            return json::Object{{"id", id}, {"source_hash", "h-" + id}, {"embedding", std::move(v)}};
        };
        auto out = harness.invoke(
            "save_sucai_embeddings",
            json::Object{{"provider", "p"},
                         {"model", "m"},
                         {"items", json::Array{item("m1", {1, 0, 0}), item("m2", {0.3, y, 0}),
                                               item("m3", {1, 0, 0}), item("m4", {0, 0, 0})}}});
        ASSERT_TRUE(out.ok) << out.text;
        // The zero vector of m4 is counted among the four saved; it is the search that passes over
        // it later.
        ASSERT_EQ(out.value().at("saved").as_int64(), 4);
        // The save stamps the materials; put back the order the table relies on
        // and edit m3's summary so its vector is stale.
        test::exec_sql(
            "UPDATE materials SET updated_at = CASE id WHEN 'm1' THEN 40 WHEN 'm2' THEN 30 WHEN 'm3' THEN 20 "
            "ELSE 10 END; UPDATE materials SET summary = '城市夜晚' WHERE id = 'm3';");
    }

    // A member is built before SetUp runs, so the root is in place when SetUp first writes to the
    // database. GoogleTest makes a new fixture object for each test, so each one starts from its
    // own library.
    TempDataRoot root_;
};

// One request and the reply it should get. The defaults describe an unpaged reply in keyword mode
// without a message, so a case spells out only what differs.
struct SearchCase {
    std::string label;
    json::Object args;
    std::vector<std::string> ids;
    std::vector<double> scores;  // empty: not checked
    std::string mode = "keyword";
    std::string message;
    std::int64_t total = -1;  // -1: the number of ids
    // The values the reply reports, after its bounds are applied, not those asked for; 24 is the
    // limit reported when the request names none.
    std::int64_t offset = 0, limit = 24;
    bool has_more = false;
};

// The fixture's times put the materials in the order m1, m2, m3, m4, which the paging cases at the
// end rely on.
TEST_F(SucaiSearchLibrary, RanksFiltersAndPages) {
    const json::Array q{1, 0, 0};
    // A request whose provider and model match the saved vectors; the cases that should fall back
    // change one part of it.
    auto semantic = [&](const std::string& query, json::Array v) {
        return json::Object{{"query", query}, {"queryEmbedding", std::move(v)}, {"embeddingProvider", "p"},
                            {"embeddingModel", "m"}};
    };
    // The notice sent when a non-empty query is answered by keywords alone. An empty query also
    // reports keyword mode, but with an empty message, even when it comes with an embedding.
    const std::string kw = "当前使用关键词搜索";
    // A keyword answer shows the raw keyword score. A semantic one shows 0.75 times the similarity
    // plus 0.25 times half the keyword score, that half capped at 1. For 海边, m1 has similarity 1
    // and keyword score 2, so 0.75 + 0.25 = 1.0, while m2 has 0.3 and no keyword, so 0.225. When
    // the vector cannot be compared the raw 2 appears again, which shows that the fallback changes
    // the scale as well as the mode.
    std::vector<SearchCase> cases{
        {"keyword only", {{"query", " 海边日落 "}}, {"m1"}, {2}, "keyword", kw},
        {"keyword, whole query", {{"query", "RED car"}}, {"m2"}, {2}, "keyword", kw},
        {"empty query lists all, newest first", {{"query", ""}}, {"m1", "m2", "m3", "m4"}, {0, 0, 0, 0}},
        {"type filter", {{"query", ""}, {"mediaType", "image"}}, {"m2", "m4"}},
        {"library filter", {{"query", ""}, {"libraryId", "lib_404"}}, {}},
        // m1 similarity 1, m2 0.3; m3 is stale, m4 a zero vector.
        {"semantic only", semantic("xyz", q), {"m1", "m2"}, {0.75, 0.225}, "semantic", ""},
        // m3 keeps its keyword part (2 → 0.25) though its vector is stale.
        {"mixed", semantic("城市", q), {"m1", "m3", "m2"}, {0.75, 0.25, 0.225}, "semantic", ""},
        {"mixed with keyword hit", semantic("海边", q), {"m1", "m2"}, {1.0, 0.225}, "semantic", ""},
        {"dimension mismatch falls back", semantic("海边", {1, 0}), {"m1"}, {2}, "keyword", kw},
        {"other model falls back",
         {{"query", "海边"}, {"queryEmbedding", q}, {"embeddingProvider", "p"}, {"embeddingModel", "other"}},
         {"m1"},
         {2},
         "keyword",
         kw},
        {"embedding without query", semantic("", q), {"m1", "m2", "m3", "m4"}, {}, "keyword", ""},
    };
    // Rows 1 and 2 of four: offset plus limit is 3, less than the total, so more follow.
    SearchCase paged{"page inside", {{"query", ""}, {"offset", 1}, {"limit", 2}}, {"m2", "m3"}};
    paged.total = 4, paged.offset = 1, paged.limit = 2, paged.has_more = true;
    cases.push_back(paged);
    // Here offset plus limit is exactly 4, the total. This is the edge where has_more has to turn
    // false, although the page is full.
    SearchCase last{"page ends at total", {{"query", ""}, {"offset", 2}, {"limit", 2}}, {"m3", "m4"}};
    last.total = 4, last.offset = 2, last.limit = 2;
    cases.push_back(last);
    // A limit of 0 is raised to 1 and not taken as "no rows" or "no limit"; the reply reports the
    // raised value.
    SearchCase zero{"limit 0 is 1", {{"query", ""}, {"limit", 0}}, {"m1"}};
    zero.total = 4, zero.limit = 1, zero.has_more = true;
    cases.push_back(zero);
    // A limit above 120 and an offset above 1,000,000 are lowered to those bounds without an
    // error. A page past the end is empty but still reports the full total of 4.
    SearchCase big{"limit and offset bounds", {{"query", ""}, {"limit", 500}, {"offset", 2'000'000}}, {}};
    big.total = 4, big.offset = 1'000'000, big.limit = 120;
    cases.push_back(big);

    auto harness = test::sucai_harness();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = harness.invoke("search_sucai_materials", c.args);
        ASSERT_TRUE(out.ok) << out.text;
        const auto reply = out.value();
        std::vector<std::string> ids;
        std::vector<double> scores;
        for (const auto& m : reply.at("materials").as_array()) {
            ids.emplace_back(m.at("id").as_string());
            scores.push_back(m.at("score").to_number<double>());
            EXPECT_EQ(m.at("library_name").as_string(), "旅行");
        }
        EXPECT_EQ(ids, c.ids);
        if (!c.scores.empty()) {
            // Stops here if the counts differ, since the loop below indexes both lists by the
            // length of one.
            ASSERT_EQ(scores.size(), c.scores.size());
            for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], c.scores[i], 1e-9) << ids[i];
        }
        EXPECT_EQ(reply.at("mode").as_string(), c.mode);
        EXPECT_EQ(reply.at("message").as_string(), c.message);
        EXPECT_EQ(reply.at("total").as_int64(), c.total < 0 ? std::ssize(c.ids) : c.total);
        EXPECT_EQ(reply.at("offset").to_number<std::int64_t>(), c.offset);
        EXPECT_EQ(reply.at("limit").to_number<std::int64_t>(), c.limit);
        EXPECT_EQ(reply.at("has_more").as_bool(), c.has_more);
    }
}

// The 500 counts characters, not bytes, and is applied after trimming: 500 ideographs with blanks
// around them pass, although they take 1,500 bytes, and one more character is refused. The media
// type has to match in case, so Image is refused, while null means no filter.
TEST_F(SucaiSearchLibrary, RefusesLongQueriesAndUnknownTypes) {
    auto harness = test::sucai_harness();
    std::string q500;
    for (int i = 0; i < 500; ++i) q500 += "海";
    struct Case {
        json::Object args;
        std::string error;  // empty: succeeds
    };
    const std::vector<Case> cases{
        {{{"query", "  " + q500 + "\u3000"}}, ""},
        {{{"query", q500 + "a"}}, "搜索内容最多 500 字。"},
        {{{"query", ""}, {"mediaType", "Image"}}, "素材类型只能选择图片或视频。"},
        {{{"query", ""}, {"mediaType", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        auto out = harness.invoke("search_sucai_materials", c.args);
        EXPECT_EQ(out.ok, c.error.empty()) << out.text;
        if (!c.error.empty()) {
            EXPECT_EQ(out.text, c.error);
        }
    }
}

// The change reaches the vectors in two ways, first through the save command and then through a
// write the harness knows nothing of. Both have to show in the next search, although the request
// itself stays the same.
TEST_F(SucaiSearchLibrary, ARewrittenVectorIsNotServedFromTheCache) {
    auto harness = test::sucai_harness();
    const json::Object args{{"query", "xyz"}, {"queryEmbedding", json::Array{1, 0, 0}}, {"embeddingProvider", "p"},
                            {"embeddingModel", "m"}};
    auto first = harness.invoke("search_sucai_materials", args);
    ASSERT_TRUE(first.ok) << first.text;
    // xyz matches no text, so both hits come from similarity alone; this search also fills
    // whatever is kept for the ones after it.
    ASSERT_EQ(first.value().at("total").as_int64(), 2);
    // The same material and text get a vector at right angles to the query.
    auto saved = harness.invoke(
        "save_sucai_embeddings",
        json::Object{{"provider", "p"},
                     {"model", "m"},
                     {"items", json::Array{json::Object{
                                   {"id", "m1"}, {"source_hash", "h-m1"}, {"embedding", json::Array{0, 0, 1}}}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto second = harness.invoke("search_sucai_materials", args);
    ASSERT_TRUE(second.ok) << second.text;
    const auto reply = second.value();
    const auto& hits = reply.at("materials").as_array();
    // m1 is now at similarity 0, not above the 0.25 floor, and has no keyword score to keep it in,
    // so m2 is left alone.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("id").as_string(), "m2");

    // Another writer (the agent, through its own connection) turns m1 back
    // along the query and m2 away from it, touching nothing else of the rows.
    test::sqlite3_tool(sucai_db_file_path(),
                       "UPDATE material_embeddings SET embedding_json = '[1,0,0]' WHERE material_id = 'm1';"
                       "UPDATE material_embeddings SET embedding_json = '[0,0,1]' WHERE material_id = 'm2';");
    auto third = harness.invoke("search_sucai_materials", args);
    ASSERT_TRUE(third.ok) << third.text;
    const auto after = third.value();
    const auto& now = after.at("materials").as_array();
    // The two have swapped places: m2 is at a right angle and drops out, and m1 is back at
    // similarity 1.
    ASSERT_EQ(now.size(), 1u) << third.text;
    EXPECT_EQ(now[0].at("id").as_string(), "m1");
}

// The records of a page are kept between the searches of one state; another
// writer's commit to columns no ranking reads (the material's width, its
// library's name and folder) shows in the very next page, semantic or not.
TEST_F(SucaiSearchLibrary, PageRecordsFollowAnotherWritersCommit) {
    auto harness = test::sucai_harness();
    const json::Object semantic{{"query", "xyz"}, {"queryEmbedding", json::Array{1, 0, 0}}, {"embeddingProvider", "p"},
                                {"embeddingModel", "m"}};
    const json::Object listing{{"query", ""}};
    // Gives width, path and library name of m1 as one string, or an empty string when the search
    // fails or m1 is not on the page. It checks with EXPECT because an ASSERT returns without a
    // value, which a function returning a string does not allow.
    auto record_of_m1 = [&](const json::Object& args) {
        auto out = harness.invoke("search_sucai_materials", args);
        EXPECT_TRUE(out.ok) << out.text;
        std::string seen;
        if (!out.ok) return seen;
        const auto reply = out.value();
        for (const auto& m : reply.at("materials").as_array()) {
            if (m.at("id").as_string() != "m1") continue;
            seen = json::bj::serialize(m.at("width")) + " " + std::string(m.at("path").as_string()) + " " +
                   std::string(m.at("library_name").as_string());
        }
        return seen;
    };
    // Both kinds of search run twice before the commit, so the second answer of each may come from
    // kept records and must equal the first.
    for (const auto* args : {&semantic, &listing}) {
        EXPECT_EQ(record_of_m1(*args), "null /lib/a.mp4 旅行");
        EXPECT_EQ(record_of_m1(*args), "null /lib/a.mp4 旅行");
    }
    // The material's stored path and its updated_at are left alone. The ranking therefore stays as
    // it was, and only a record built anew can show the difference.
    test::sqlite3_tool(sucai_db_file_path(),
                       "UPDATE materials SET width = 640 WHERE id = 'm1';"
                       "UPDATE libraries SET name = '山川', root_path = '/moved' WHERE id = 'lib_001';");
    // The path follows the library's new root_path, so a record joins the root with the relative
    // path rather than repeating the stored path. That is why a commit to the library row alone
    // has to replace the material's record.
    EXPECT_EQ(record_of_m1(semantic), "640 /moved/a.mp4 山川");
    EXPECT_EQ(record_of_m1(listing), "640 /moved/a.mp4 山川");
}

// The first page of an empty query, as the library opens: newest first, a
// row of the wrong shape left out of the page and the total, and another
// writer's change seen by the very next page although the order is kept
// between pages of one state.
TEST(SucaiSearchFirstPage, FollowsAnotherWriter) {
    TempDataRoot root;
    std::string sql =
        "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', '库', '/lib', 1, 1);";
    // Times run from 0 to 9 and repeat, so three materials share each one and the id decides among
    // them. Ids compare as text: m19 comes before m9, and m18 and m28 before m8.
    for (int i = 0; i < 30; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
               "analysis_status, created_at, updated_at) VALUES ('m" + n + "', 'lib_001', '/lib/" + n + ".mp4', '" +
               n + ".mp4', '" + n + ".mp4', 'video', 's', '[]', 'completed', 1, " + std::to_string(i % 10) + ");";
    }
    sql += "UPDATE materials SET width = 'wide' WHERE id = 'm29';";  // no record can be made of it
    test::exec_sql(sql);
    // Returns the total and the ids of a page as one string, such as "29: m19 m9". The query of
    // two blanks is trimmed to an empty one and so takes the listing path.
    auto page = [](std::uint64_t offset, std::uint64_t limit) {
        SearchRequest r;
        r.query = "  ";
        r.offset = offset;
        r.limit = limit;
        auto result = search_sucai_store(r);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        std::string out;
        if (!result) return out;
        out = std::to_string(result->at("total").as_int64()) + ":";
        for (const auto& m : result->at("materials").as_array()) out += " " + std::string(m.at("id").as_string());
        return out;
    };
    EXPECT_EQ(page(0, 4), "29: m19 m9 m18 m28");
    EXPECT_EQ(page(0, 4), "29: m19 m9 m18 m28");
    // The last three places belong to the materials of time 0, in the order m0, m10, m20. Offset
    // 27 of 29 starts at m10, so a limit of 5 finds only two.
    EXPECT_EQ(page(27, 5), "29: m10 m20");
    test::sqlite3_tool(sucai_db_file_path(),
                       "UPDATE materials SET updated_at = 100 WHERE id = 'm0';"
                       "DELETE FROM materials WHERE id = 'm19';"
                       "UPDATE materials SET analysis_status = 'pending' WHERE id = 'm9';");
    // m0 moves to the front with time 100. With m19 deleted, m9 pending and m29 unreadable,
    // nothing of time 9 is left, so the materials of time 8 follow. The total falls from 29 to 27.
    EXPECT_EQ(page(0, 4), "27: m0 m18 m28 m8");
}

// The first page read through the indexes is the one of reading every
// candidate: rows not analysed, of a shape no record can be made of, of a
// library gone or unreadable, times tied, and times that are no positive
// integer (which order as 0) all fall where the full read puts them.
TEST(SucaiSearchFirstPage, TheIndexedReadIsTheReadOfEveryCandidate) {
    TempDataRoot root;
    std::string sql =
        "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', '库', '/lib', 1, 1),"
        "('lib_002', '坏', '/bad', 1, 1);";
    // Thirteen different times over 60 rows leave four or five materials on each, so the order by
    // id is tested at page ends too. The moduli for library, status and time are unlike one
    // another, which mixes the kinds of bad row across the times.
    for (int i = 0; i < 60; ++i) {
        const std::string n = std::to_string(i);
        const std::string library = i % 7 == 3 ? "lib_002" : i % 11 == 5 ? "lib_gone" : "lib_001";
        sql += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
               "analysis_status, created_at, updated_at) VALUES ('m" + n + "', '" + library + "', '/lib/" + n +
               ".mp4', '" + n + ".mp4', '" + n + ".mp4', 'video', 's', '[]', '" +
               (i % 5 == 4 ? "pending" : "completed") + "', 1, " + std::to_string(i % 13 * 10) + ");";
    }
    // SQLite keeps a value that does not convert to the column's type as it is, so text, fractions
    // and blobs can stand where a record expects something else. The blob given as the name of
    // lib_002 affects all materials of that library at once.
    sql += "UPDATE materials SET updated_at = 'soon' WHERE id = 'm2';"
           "UPDATE materials SET updated_at = 7.5 WHERE id = 'm8';"
           "UPDATE materials SET updated_at = -4 WHERE id = 'm14';"
           "UPDATE materials SET width = 'wide' WHERE id = 'm33';"
           "UPDATE materials SET summary = x'00' WHERE id = 'm41';"
           "UPDATE libraries SET name = x'41' WHERE id = 'lib_002';";
    // Opened once beforehand so that the tables exist when the outside tool inserts into them;
    // this connection is closed again at the end of the statement.
    ASSERT_TRUE(open_sucai_db());
    test::sqlite3_tool(sucai_db_file_path(), sql);  // without foreign keys, as another writer may write
    auto db = open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    // An end of 100 is more than the 60 rows inserted, so this holds the whole order and the true
    // total.
    auto all = read_first_rows(*db, "", "", 100);
    ASSERT_TRUE(all) << all.error();
    ASSERT_GT(all->total, 20u);
    // Tries each page end in turn and two beyond the total, so a cut inside a group of equal times
    // and a request for more than there is are both covered.
    for (std::size_t end = 1; end <= all->total + 2; ++end) {
        auto full = read_first_rows(*db, "", "", end);
        auto indexed = read_first_rows_by_index(*db, end);
        ASSERT_TRUE(full && indexed) << end;
        // The indexed read may decline with no value when its rows do not fill the page. Up to 20
        // it has to answer, or the comparison below could be skipped for all ends and the test
        // would pass without testing anything.
        if (end <= 20) ASSERT_TRUE(indexed->has_value()) << end;
        if (!indexed->has_value()) continue;
        EXPECT_EQ((*indexed)->total, full->total) << end;
        EXPECT_EQ((*indexed)->ids, full->ids) << end;
    }
}

// A keyword search answers as one that makes the whole record of every
// analysed material and scores its lower-cased texts: rows of a shape no
// record can be made of, of a library gone or unreadable, tied scores and
// times, times that are no integer, and letters whose lower case is not
// their ASCII one.
TEST(SucaiKeywordSearch, AnswersAsReadingEveryWholeRecord) {
    TempDataRoot root;
    // The last library has a blob for its id. In SQLite a blob never equals a text, so materials
    // that name lib_004 find no library, just like those of lib_gone.
    std::string sql =
        "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'Beach 库', '/lib', 1, 1),"
        "('lib_002', 'ΣΟΦΙΑ', '/s', 1, 1), ('lib_003', 'clip', x'2f', 1, 1), (x'6c69625f303034', 'clip', '/b', 1, 1);";
    const char* names[] = {"CLIP.mp4", "ΟΔΟΣ clip.mov", "İstanbul.mp4", "ÉTÉ clip.jpg", "海边日落.mp4", "Clip5.MP4"};
    // Names repeat after six rows, times after four and keywords after three, so many materials
    // tie on score and then on time, and the id has to settle the order.
    for (int i = 0; i < 48; ++i) {
        const std::string n = std::to_string(i);
        const std::string library = i % 9 == 2   ? "lib_002"
                                    : i % 9 == 4 ? "lib_003"
                                    : i % 9 == 6 ? "lib_004"
                                    : i % 11 == 7 ? "lib_gone"
                                                  : "lib_001";
        sql += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, keywords_json, "
               "analysis_status, created_at, updated_at) VALUES ('m" + n + "', '" + library + "', '/lib/" + n +
               "', '" + n + "', '" + names[i % 6] + "', '" + (i % 2 ? "video" : "image") + "', '" +
               (i % 4 ? "City Walk" : "海边 CLIP 5") + "', '[\"Σοφία\", \"clip " + std::to_string(i % 3) + "\"]', '" +
               (i % 10 == 9 ? "pending" : "completed") + "', 1, " + std::to_string(i % 4 * 10) + ");";
    }
    // Which of these rows still give a record is not written down here. read_sucai_search_row
    // decides that for the expected list, and the search has to agree with it.
    sql += "UPDATE materials SET updated_at = 'soon' WHERE id = 'm3';"
           "UPDATE materials SET updated_at = 7.5 WHERE id = 'm5';"
           "UPDATE materials SET updated_at = -4 WHERE id = 'm12';"
           "UPDATE materials SET width = 'wide' WHERE id = 'm13';"
           "UPDATE materials SET summary = x'636c6970' WHERE id = 'm14';"
           "UPDATE materials SET keywords_json = 5 WHERE id = 'm16';"
           "UPDATE materials SET duration_sec = 'long' WHERE id = 'm17';"
           "UPDATE materials SET original_path = 3, collection_id = 7 WHERE id = 'm18';"
           "UPDATE materials SET file_name = x'00' WHERE id = 'm21';";
    ASSERT_TRUE(open_sucai_db());
    test::sqlite3_tool(sucai_db_file_path(), sql);  // without foreign keys, as another writer may write
    auto db = open_sucai_db();
    ASSERT_TRUE(db) << db.error();

    // Every record, scored on its own texts as the page shows them.
    struct Row {
        json::Object record;
        std::string haystack;
        std::int64_t updated_at;
    };
    std::vector<Row> rows;
    // The select list has to suit read_sucai_search_row, which is handed nothing but the
    // statement. The inner join drops materials whose library is gone. No order is asked for,
    // since the hits are sorted below.
    auto all = db->prepare(
        "SELECT m.id, m.library_id, m.collection_id, m.path, m.relative_path, m.file_name, m.type, m.duration_sec, "
        "m.width, m.height, m.orientation, m.summary, m.keywords_json, m.quality_score, m.analysis_status, "
        "m.embedding_status, m.updated_at, m.original_path, m.original_file_name, l.root_path, l.name "
        "FROM materials m JOIN libraries l ON l.id = m.library_id WHERE m.analysis_status = 'completed'");
    ASSERT_TRUE(all) << all.error();
    while (all->step().value() == sqlite::Step::row) {
        auto record = read_sucai_search_row(*all);
        // A row that gives no record is left out of the expected list and is not a failure of the
        // test.
        if (!record) continue;
        std::string haystack;
        // The four texts are lower-cased one by one and joined with single blanks in this order.
        // The order matters, because a whole query may match across the border of two of them.
        for (const char* key : {"file_name", "summary", "keywords_json", "library_name"}) {
            if (!haystack.empty()) haystack += ' ';
            haystack += lower_search_text(record->at(key).as_string());
        }
        const auto& t = record->at("updated_at");
        rows.push_back({*record, haystack, t.is_int64() ? t.as_int64() : 0});
    }
    // Bounds on the 48 inserted rows that keep the test meaningful: too few would leave little to
    // rank, and too many would mean that rows meant to be unreadable had given records.
    ASSERT_GT(rows.size(), 20u);
    ASSERT_LT(rows.size(), 40u);

    struct Page {
        std::string library, type;
        std::uint64_t offset, limit;
    };
    // The whole list, a page from its middle, one library alone, and library and type together
    // with an offset.
    const std::vector<Page> pages{{"", "", 0, 120}, {"", "", 3, 5}, {"lib_002", "", 0, 120}, {"lib_001", "video", 1, 7}};
    // Some queries can match in one place only. beach occurs just in the name of lib_001, and
    // σοφια just in that of lib_002, since the keyword Σοφία keeps its accent when lowered. zzz
    // finds nothing and checks the empty answer.
    for (const std::string query : {"clip", "CLIP 5", "οδος", "σοφια", "i̇stanbul", "été", "海边日落", "beach", "zzz"}) {
        const auto normalized = normalize_search_query(query);
        const auto terms = sucai_search_terms(normalized);
        for (const auto& page : pages) {
            SCOPED_TRACE(query + " " + page.library + " " + page.type + " " + std::to_string(page.offset));
            std::vector<std::pair<double, const Row*>> hits;
            for (const auto& row : rows) {
                if (!page.library.empty() && row.record.at("library_id").as_string() != page.library) continue;
                if (!page.type.empty() && row.record.at("type").as_string() != page.type) continue;
                const double score = sucai_keyword_score(terms, normalized, row.haystack);
                if (score > 0) hits.emplace_back(score, &row);
            }
            // Score, then newer time, then smaller id. Ids are unique, so no two hits are equal
            // and the expected page is fixed although std::sort is not stable.
            std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first > b.first;
                if (a.second->updated_at != b.second->updated_at) return a.second->updated_at > b.second->updated_at;
                return a.second->record.at("id").as_string() < b.second->record.at("id").as_string();
            });
            json::Array expected;
            for (std::size_t i = page.offset; i < hits.size() && i < page.offset + page.limit; ++i) {
                // Works on a copy, because the same rows are scored again for the other pages and
                // queries.
                json::Object record = hits[i].second->record;
                record["score"] = hits[i].first;
                expected.emplace_back(std::move(record));
            }
            // Cleared before each search, so that an answer does not depend on which queries ran
            // earlier in the loop.
            clear_sucai_vector_cache();
            detail::remove_sucai_vector_files();
            SearchRequest request;
            request.query = query;
            if (!page.library.empty()) request.library_id = page.library;
            if (!page.type.empty()) request.media_type = page.type;
            request.offset = page.offset;
            request.limit = page.limit;
            auto reply = search_sucai_library(*db, request);
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(json::write_compact(reply->at("materials")), json::write_compact(json::Value(expected)));
            // The total counts all hits of the filters, not those on the page.
            EXPECT_EQ(reply->at("total").as_int64(), std::ssize(hits));
        }
    }

    // The same list when it is read in parts beside the search.
    auto tx = sqlite::Transaction::begin(*db, false);
    // A deferred transaction holds no snapshot until its first read, so the SELECT is what fixes
    // the file state that the tag names. The transaction then stays open while both lists are
    // read, which keeps other writers from moving the file on between them.
    ASSERT_TRUE(tx && db->exec("SELECT COUNT(*) FROM sqlite_master"));
    const auto tag = snapshot_tag(*db);
    ASSERT_TRUE(tag);
    auto one = read_candidates(*db, "", "");
    // The part size is a setting of the whole process, so it goes back to 0 straight after the
    // read, before an assertion can end the test and leave it to the next one.
    set_candidate_part_rows(3);
    auto parts = read_candidates_beside(*tag, "", "");
    set_candidate_part_rows(0);
    ASSERT_TRUE(one && parts);
    ASSERT_EQ(parts->size(), one->size());
    for (std::size_t i = 0; i < one->size(); ++i) {
        EXPECT_EQ((*parts)[i].id, (*one)[i].id);
        EXPECT_EQ((*parts)[i].haystack, (*one)[i].haystack);
    }
}

}  // namespace
}  // namespace tarvo::sucai

namespace tarvo::sucai {
namespace {

// A library built to trip a search that trusts float copies of the vectors:
// similarities a hair above and below the 0.25 floor, near-ties that a float
// cannot tell apart, a material with two fresh vectors, elements a float
// cannot hold, and a block of rows that is not a multiple of eight.
class SucaiSearchExactness : public ::testing::Test {
protected:
    // Cosines are set with the first two elements only; the others stay free for the tiny values
    // added further down.
    static constexpr int kDim = 16;

    void SetUp() override {
        test::exec_sql(
            "INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', '库', '/lib', 1, 1)");
        // The fixed seed starts the generator from the same state in each run, so a failure can be
        // repeated.
        std::mt19937_64 gen(7);
        std::uniform_real_distribution<double> unit(-1, 1);
        auto along = [](double c) {  // cosine c with the query e1
            std::vector<double> v(kDim, 0.0);
            v[0] = c;
            v[1] = std::sqrt(1 - c * c);
            return v;
        };
        std::vector<std::vector<std::vector<double>>> vectors;
        // Floats near 0.25 lie about 3e-8 apart, so the first three cosines become the same float
        // although the floor divides them. The next three tie as floats as well: by double the
        // order is m4, m5, m3, but a tie broken by newer time would put m5 first.
        for (double c : {0.25 + 1e-12, 0.25 - 1e-12, 0.25, 0.9 + 1e-12, 0.9 + 2e-12, 0.9 + 1.5e-12, 0.7}) {
            vectors.push_back({along(c)});
        }
        // The first vector lies under the floor and the second far above it, so a search that took
        // whichever vector it met first could lose m7 altogether.
        vectors.push_back({along(0.2), along(0.95 + 1e-13)});  // two fresh vectors: the best counts
        auto odd = along(0.6);
        odd[2] = 1e-40;  // below the float range
        vectors.push_back({odd});
        odd = along(0.6 + 1e-12);
        odd[3] = 1e-300;
        vectors.push_back({odd});
        // Brings the library to 203 materials and 204 vectors, one more because m7 has two. 204 is
        // 25 times 8 plus 4, which leaves an incomplete block of eight at the end.
        for (int i = 0; i < 193; ++i) {
            std::vector<double> v(kDim);
            for (auto& x : v) x = unit(gen);
            if (i % 5 == 0) v[0] = std::abs(v[0]) * 4;  // lean towards the query
            vectors.push_back({v});
        }
        std::string sql = "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, "
                          "keywords_json, analysis_status, created_at, updated_at) VALUES ";
        json::Array items;
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            const std::string id = "m" + std::to_string(i);
            // One material in seven matches beach by keyword, whatever its similarity, so that
            // query mixes both kinds of hit.
            const std::string summary = i % 7 == 0 ? "beach walk" : "city";
            if (i > 0) sql += ",";
            sql += "('" + id + "', 'lib_001', '/lib/" + id + ".mp4', '" + id + ".mp4', '" + id + ".mp4', 'video', '" +
                   summary + "', '[]', 'completed', 1, 1)";
            // The source hashes h0 and h1 keep the two vectors of m7 apart in the save. Each
            // vector also goes into rows_ as the doubles it was made from, for the reference.
            for (std::size_t j = 0; j < vectors[i].size(); ++j) {
                json::Array v;
                for (double x : vectors[i][j]) v.emplace_back(x);
                items.emplace_back(json::Object{
                    {"id", id}, {"source_hash", "h" + std::to_string(j)}, {"embedding", std::move(v)}});
                rows_.push_back({id, vectors[i][j]});
            }
            // Later materials are newer, so a tie the float copies invent
            // would put the wrong one of a near-tie first.
            updated_.push_back(static_cast<std::int64_t>(i));
            // Has to follow the row inserted above: file name, summary, keywords and library name,
            // joined by blanks. If one of them changes there, the reference would score another
            // text than the search does.
            haystacks_.push_back(normalize_search_query(id + ".mp4 " + summary + " [] 库"));
        }
        test::exec_sql(sql);
        auto harness = test::sucai_harness();
        auto out = harness.invoke("save_sucai_embeddings",
                                  json::Object{{"provider", "p"}, {"model", "m"}, {"items", std::move(items)}});
        ASSERT_TRUE(out.ok) << out.text;
        // Saving stamps the materials, so the times are put back afterwards. substr drops the
        // leading m, so m12 gets 12, the value updated_ holds at index 12.
        test::exec_sql("UPDATE materials SET updated_at = CAST(substr(id, 2) AS INTEGER)");
    }

    struct Expected {
        std::vector<std::pair<std::string, double>> page;
        std::int64_t total = 0;
    };

    // The plain reading: every material's cosine over its double vectors.
    Expected reference(const std::string& query, const std::vector<double>& q, std::size_t offset,
                       std::size_t limit) const {
        const auto normalized = normalize_search_query(query);
        const auto terms = sucai_search_terms(normalized);
        // Keeps the highest cosine of each material. A vector that cannot be compared adds no
        // entry, so a material without any usable vector is missing from the map and does not
        // stand at 0.
        std::map<std::string, double> best;
        for (const auto& [id, v] : rows_) {
            if (auto sim = cosine_similarity(q, v)) {
                auto [it, added] = best.try_emplace(id, *sim);
                if (!added) it->second = std::max(it->second, *sim);
            }
        }
        struct Hit {
            std::string id;
            std::int64_t updated;
            double score;
        };
        std::vector<Hit> hits;
        for (std::size_t i = 0; i < haystacks_.size(); ++i) {
            const std::string id = "m" + std::to_string(i);
            const double kw = sucai_keyword_score(terms, normalized, haystacks_[i]);
            auto it = best.find(id);
            const bool has = it != best.end();
            // A keyword hit stays in however low its similarity is; without one the similarity has
            // to be above 0.25, and exactly 0.25 is not enough.
            if (!(kw > 0) && !(has && it->second > 0.25)) continue;
            // With beach, m0 has keyword score 2 and similarity just over 0.25: min(1, 1) · 0.25 +
            // 0.25 · 0.75 gives about 0.4375. A negative similarity lowers the score of a keyword
            // hit. The results are compared bit for bit, so even regrouping this arithmetic could
            // make the test fail.
            hits.push_back({id, updated_[i], std::min(kw * 0.5, 1.0) * 0.25 + (has ? it->second * 0.75 : 0)});
        }
        std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.updated != b.updated) return a.updated > b.updated;
            return a.id < b.id;
        });
        Expected out;
        out.total = std::ssize(hits);
        for (std::size_t i = offset; i < hits.size() && i < offset + limit; ++i) {
            out.page.emplace_back(hits[i].id, hits[i].score);
        }
        return out;
    }

    TempDataRoot root_;
    // One entry for each vector, so m7 appears twice, while the two lists below have one entry for
    // each material, at the index given by the number in its id.
    std::vector<std::pair<std::string, std::vector<double>>> rows_;
    std::vector<std::int64_t> updated_;
    std::vector<std::string> haystacks_;
};

TEST_F(SucaiSearchExactness, PagesMatchThePlainCosineToTheLastBit) {
    std::vector<double> e1(kDim, 0.0);
    e1[0] = 1;
    // Has a part in all 16 dimensions and a squared length of 1 + 15 · 0.01 = 1.15, so the search
    // cannot get by with a query that is already of unit length.
    std::vector<double> tilted(kDim, 0.1);
    tilted[0] = 1;
    struct Case {
        std::string query;
        std::vector<double> q;
        std::size_t offset, limit;
    };
    // The pages overlap or adjoin on purpose, so a search that picks only the best few has to cut
    // the same order at different places. Offset 500 lies beyond all 203 materials: the page is
    // empty and the total still has to be right.
    const std::vector<Case> cases{
        {"xyz", e1, 0, 5},   {"xyz", e1, 3, 7},     {"xyz", e1, 0, 120}, {"xyz", e1, 40, 24},
        {"beach", e1, 0, 9}, {"beach", e1, 9, 24}, {"xyz", tilted, 0, 24}, {"xyz", tilted, 500, 24},
    };
    clear_sucai_vector_cache();
    // A cold and a warm cache, then the list looked through for hits in
    // parts of a few candidates side by side, as a large library's is.
    for (int pass = 0; pass < 3; ++pass) {
        detail::set_sucai_hit_part_rows(pass == 2 ? 5 : 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query + " " + std::to_string(c.offset) + "+" + std::to_string(c.limit) + " pass " +
                         std::to_string(pass));
            SearchRequest request;
            request.query = c.query;
            request.query_embedding = c.q;
            request.embedding_provider = "p";
            request.embedding_model = "m";
            request.offset = c.offset;
            request.limit = c.limit;
            auto db = open_sucai_db();
            ASSERT_TRUE(db) << db.error();
            auto reply = search_sucai_library(*db, request);
            ASSERT_TRUE(reply) << reply.error();
            const auto expected = reference(c.query, c.q, c.offset, c.limit);
            std::vector<std::pair<std::string, double>> page;
            for (const auto& m : reply->at("materials").as_array()) {
                page.emplace_back(std::string(m.at("id").as_string()), m.at("score").as_double());
            }
            // Compares the doubles for equality, without a tolerance, since a score taken from
            // float copies would differ only in its last digits.
            EXPECT_EQ(page, expected.page);
            EXPECT_EQ(reply->at("total").as_int64(), expected.total);
            EXPECT_EQ(reply->at("mode").as_string(), "semantic");
        }
    }
    detail::set_sucai_hit_part_rows(0);
}

// The candidates read beside the search in parts of a few rows each, side
// by side, are the list one read gives, in its order.
TEST_F(SucaiSearchExactness, CandidatesReadInPartsAreTheListOfOneRead) {
    auto db = open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    auto tx = sqlite::Transaction::begin(*db, false);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db->exec("SELECT COUNT(*) FROM sqlite_master"));
    const auto tag = snapshot_tag(*db);
    ASSERT_TRUE(tag);
    // Joins id and text into strings of their own, so that a mismatch in either one shows up in
    // its place in the list.
    auto ids = [](const Candidates& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(std::string(c.id) + " " + std::string(c.haystack));
        return out;
    };
    for (const auto& [library, type] : {std::pair<std::string, std::string>{"", ""}, {"lib_001", "video"}}) {
        auto one = read_candidates(*db, library, type);
        ASSERT_TRUE(one) << one.error();
        // Makes sure there is enough to cut: with a part size of 1 or 2 the read falls into many
        // parts, whose joining is what the test is about.
        ASSERT_GT(one->size(), 100u);
        // Parts of one and two rows put a border almost everywhere, 37 does not divide the 203
        // materials evenly, and 0 is the usual size.
        for (std::int64_t rows : {1, 2, 37, 0}) {
            SCOPED_TRACE(std::to_string(rows) + " " + library + " " + type);
            set_candidate_part_rows(rows);
            auto parts = read_candidates_beside(*tag, library, type);
            set_candidate_part_rows(0);
            ASSERT_TRUE(parts) << parts.error();
            EXPECT_EQ(ids(*parts), ids(*one));
        }
    }
}

// A cold search of vectors without float copies (as another writer leaves
// them), its texts read in many small rowid ranges side by side, each on a
// connection of its own, reads every vector as one read does; so does a read
// of the candidates in parts of a few rows each.
TEST_F(SucaiSearchExactness, VectorsReadInRangesGiveTheSameAnswers) {
    std::vector<double> e1(kDim, 0.0);
    e1[0] = 1;
    std::optional<std::size_t> kept;  // the rows of the set, however it was read
    // From one row for each range up to more than the 204 vectors, where a single range covers
    // them all. The candidates get the remainder by 7, which is 1, 0, 1 and 5, so they are read in
    // the usual size once and in small parts otherwise.
    for (std::int64_t rows : {1, 7, 50, 100000}) {
        SCOPED_TRACE(rows);
        detail::set_sucai_vector_part_rows(rows);
        // The candidates too in parts of a few rows each, read side by side.
        set_candidate_part_rows(rows % 7);
        // Both what is held in memory and the files have to go, or the later rounds would take the
        // vectors from there and never read them in ranges.
        clear_sucai_vector_cache();
        detail::remove_sucai_vector_files();
        SearchRequest request;
        request.query = "beach";
        request.query_embedding = e1;
        request.embedding_provider = "p";
        request.embedding_model = "m";
        request.limit = 120;
        auto db = open_sucai_db();
        ASSERT_TRUE(db) << db.error();
        auto reply = search_sucai_library(*db, request);
        // Reset before the reply is checked, so a failed assertion does not leave the small parts
        // set for other tests.
        detail::set_sucai_vector_part_rows(0);
        set_candidate_part_rows(0);
        ASSERT_TRUE(reply) << reply.error();
        const auto expected = reference(request.query, e1, 0, 120);
        std::vector<std::pair<std::string, double>> page;
        for (const auto& m : reply->at("materials").as_array()) {
            page.emplace_back(std::string(m.at("id").as_string()), m.at("score").as_double());
        }
        EXPECT_EQ(page, expected.page);
        EXPECT_EQ(reply->at("total").as_int64(), expected.total);
        // The first round sets the number and the others must match it. A range read twice or left
        // out could go unseen in the page, for instance when the lost vector lies under the floor,
        // but it changes this count.
        if (!kept) kept = detail::sucai_cached_vector_rows();
        EXPECT_EQ(detail::sucai_cached_vector_rows(), *kept);
    }
}

}  // namespace
}  // namespace tarvo::sucai
