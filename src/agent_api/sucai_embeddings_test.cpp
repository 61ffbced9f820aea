/*
 * Runs the two embedding routes against a local fake service and a temporary data root, and checks
 * the answers, the number of calls that reach the service and the rows left in the database. The
 * fixture starts the service, inserts one library with two materials and sets a session pointing
 * at the service. Tests then change the session, the service's reply or the materials between
 * calls. The tables inside a test share one database, so a case can depend on what earlier cases
 * stored.
 */
#include "agent_api/sucai_embeddings.h"

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "app/digest.h"
#include "sucai/db.h"
#include "sucai/vector_text.h"
#include "support/fake_web_service.h"
#include "support/temp_data_root.h"

namespace tarvo::agent_api {
namespace {

using testing::FakeWebService;
using testing::TempDataRoot;

// A failed ASSERT leaves only this helper, and the calling test goes on, so later checks may fail
// as a consequence.
void exec(const std::string& sql) {
    auto db = sucai::open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(sql)) << sql;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. Gives the first
// column of the row, or empty text when there is none.
std::string sql_text(const std::string& sql) {
    auto db = sucai::open_sucai_db();
    EXPECT_TRUE(db) << db.error();
    auto row = sucai::query_one_row(*db, sql, {});
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (**row)[0] : std::string();
}

class SucaiEmbeddingRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        // Neither material has a vector yet, so a first build has two to send. Their different
        // summaries and keywords give different texts and hashes.
        exec("INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib_001', 'L', '/l', 1, 1);"
             "INSERT INTO materials (id, library_id, path, summary, keywords_json, analysis_status, created_at, "
             "updated_at) VALUES ('m1', 'lib_001', '/l/1', '海边', '[\"日落\"]', 'completed', 1, 2),"
             "('m2', 'lib_001', '/l/2', '城市', '[]', 'completed', 1, 1);");
        session("token", {service_.origin()});
    }
    // Writes the context without its lock, which works here because the tests call the routes one
    // after another on the same thread.
    void session(const std::string& token, std::vector<std::string> urls) {
        context_.value.auth_token = token;
        context_.value.api_base_urls = std::move(urls);
    }
    static JsonAnswer answer(const LocalApiResponse& r) {
        const auto* a = std::get_if<JsonAnswer>(&r);
        EXPECT_NE(a, nullptr);
        // Status 0 matches no expected status, so an answer of another kind fails the caller's
        // check instead of dereferencing null.
        return a ? *a : JsonAnswer{json::Value(nullptr), 0};
    }
    // Counts over the whole life of the fixture, so tests compare the number before and after a
    // call.
    std::size_t service_calls() const {
        std::size_t n = 0;
        for (const auto& r : service_.requests()) n += r == "POST /api/sucai/embeddings" ? 1 : 0;
        return n;
    }

    // Declared first, so it is built before the service and the context and destroyed after them.
    TempDataRoot root_;
    FakeWebService service_;
    agent_context::SharedRuntimeContext context_;
};

TEST_F(SucaiEmbeddingRoutes, ProxyRefusalsAndBaseUrls) {
    struct Case {
        std::string label, token;
        std::vector<std::string> urls;
        std::string body;
        int status;
        std::string error;  // empty: the service's own reply
        std::size_t calls;
    };
    const std::string bare = service_.origin();
    // The cases follow the order of the proxy's checks: body, token, then base URLs. In the third,
    // all entries shrink to nothing and no request is made. In the last, the first base does not
    // answer and the second does; the fake service sees one call because it counts only what
    // reaches it.
    const std::vector<Case> cases{
        {"empty body", "t", {bare}, "", 400, "invalid_json", 0},
        {"blank token", "  ", {bare}, "{}", 401, "not_authenticated", 0},
        {"no usable base", "t", {" ", "/", "///"}, "{}", 502, "embedding_proxy_failed", 0},
        {"trailing slashes", "t", {bare + "///"}, R"({"items":[]})", 200, "", 1},
        {"unreachable first", "t", {"http://127.0.0.1:1", bare + "/"}, R"({"items":[]})", 200, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        session(c.token, c.urls);
        // Taken again for each case, since the count keeps growing through the table.
        const auto before = service_calls();
        const auto a = answer(proxy_sucai_embeddings(context_, c.body));
        EXPECT_EQ(a.status, c.status);
        if (c.error.empty()) {
            EXPECT_EQ(a.value.at("provider").as_string(), "fake");
        } else {
            EXPECT_EQ(a.value.at("error").as_string(), c.error);
            EXPECT_FALSE(a.value.at("ok").as_bool());
        }
        EXPECT_EQ(service_calls() - before, c.calls);
    }
    // The last case left an unreachable base in the session; from here only the service's reply
    // varies.
    session("t", {bare});
    service_.set_route("POST /api/sucai/embeddings", {402, {}, R"({"error":"no_credit"})", "application/json", ""});
    const auto paid = answer(proxy_sucai_embeddings(context_, "{}"));
    // A refusal by the service is still an answer, so its status and JSON come back as sent,
    // without an ok or message member.
    EXPECT_EQ(paid.status, 402);
    EXPECT_EQ(json::write_compact(paid.value), R"({"error":"no_credit"})");
    service_.set_route("POST /api/sucai/embeddings", {200, {}, "oops", "text/plain", ""});
    const auto text = answer(proxy_sucai_embeddings(context_, "{}"));
    // The status stays the service's 200; the error member tells the caller that the reply was not
    // JSON.
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.value.at("error").as_string(), "non_json_response");
    EXPECT_EQ(text.value.at("message").as_string(), "oops");
}

TEST_F(SucaiEmbeddingRoutes, BuildStoresTheServiceVectorsOnce) {
    // An empty body filters by no library, so both materials are sent and library_id comes back
    // null.
    const auto first = answer(build_sucai_embeddings_api(context_, ""));
    ASSERT_EQ(first.status, 200) << json::write_compact(first.value);
    EXPECT_EQ(first.value.at("requested").as_int64(), 2);
    EXPECT_EQ(first.value.at("saved").as_int64(), 2);
    EXPECT_EQ(first.value.at("provider").as_string(), "fake");
    EXPECT_EQ(first.value.at("credit_cost").as_int64(), 2);
    EXPECT_TRUE(first.value.at("library_id").is_null());
    // The stored hash is taken over the text made from the summary and the keywords, so editing
    // either one makes the vector out of date.
    EXPECT_EQ(sql_text("SELECT source_hash FROM material_embeddings WHERE material_id = 'm1'"),
              sha256_hex("海边。关键词：日落"));
    // 16 is the length of the vectors the fake service returns.
    EXPECT_EQ(sql_text("SELECT dimension FROM material_embeddings WHERE material_id = 'm2'"), "16");
    // The vectors are stored as the agent reads them: a JSON array of numbers.
    for (const char* id : {"m1", "m2"}) {
        const auto stored = sucai::parse_vector_text(
            sql_text(std::string("SELECT embedding_json FROM material_embeddings WHERE material_id = '") + id + "'"));
        ASSERT_TRUE(stored) << id;
        EXPECT_EQ(stored->size(), 16u) << id;
    }

    // Up to date: nothing sent, and no login needed.
    session("", {service_.origin()});
    const auto calls = service_calls();
    // The spaces around the id are trimmed before the listing; the answer below shows the trimmed
    // form.
    const auto again = answer(build_sucai_embeddings_api(context_, R"({"library_id":" lib_001 "})"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.value.at("message").as_string(), "没有需要更新索引的素材。");
    EXPECT_EQ(again.value.at("library_id").as_string(), "lib_001");
    EXPECT_EQ(service_calls(), calls);

    // An edited material needs a vector again; without a login the build says so.
    exec("UPDATE materials SET summary = '海边小镇' WHERE id = 'm1'");
    // The edit leaves m1 to be sent again, so the build gets as far as the proxy, which finds the
    // empty token.
    const auto refused = answer(build_sucai_embeddings_api(context_, "{}"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.value.at("error").as_string(), "not_authenticated");
}

TEST_F(SucaiEmbeddingRoutes, BuildTakesOnlyUsableVectorsOfListedIds) {
    struct Case {
        std::string label, body, reply;
        int status;
        std::int64_t requested, saved;
    };
    // The order matters. In the first case 50.0 is no integer, so the default limit applies and
    // both materials are sent; only m1's second vector is usable, which makes saved 1. That leaves
    // m2 alone for the second case, hence requested 1. m2 never gets a vector, so the last two
    // cases still have something to send; otherwise they would get the 200 for nothing to do.
    const std::vector<Case> cases{
        {"foreign, empty and odd vectors", R"({"limit": 50.0})",
         R"({"provider":"p","model":"m","embeddings":[{"id":"zz","embedding":[1]},{"id":"m1","embedding":[]},)"
         R"({"id":"m2","embedding":["x"]},{"id":"m1","embedding":[1,"x",2]}]})",
         200, 2, 1},
        {"limit bounds what is sent", R"({"limit": -5})", R"({"provider":"p","model":"m"})", 200, 1, 0},
        {"no provider", "{}", R"({"embeddings":[]})", 500, 0, 0},
        {"a service refusal passes through", "{}", R"({"error":"no_credit"})", 402, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The 500 comes from the save step, not the service: its route answers 200 without a
        // provider, and saving refuses the empty name.
        service_.set_route("POST /api/sucai/embeddings",
                           {c.status == 500 ? 200 : c.status, {}, c.reply, "application/json", ""});
        const auto a = answer(build_sucai_embeddings_api(context_, c.body));
        EXPECT_EQ(a.status, c.status) << json::write_compact(a.value);
        // Only a 200 has counts to compare; the zeros in the other rows are not checked.
        if (c.status == 200) {
            EXPECT_EQ(a.value.at("requested").as_int64(), c.requested);
            EXPECT_EQ(a.value.at("saved").as_int64(), c.saved);
            EXPECT_TRUE(a.value.at("wallet").is_null());
        } else if (c.status == 500) {
            EXPECT_EQ(a.value.at("error").as_string(), "save_failed");
            EXPECT_EQ(a.value.at("message").as_string(), "向量 provider 和 model 不能为空。");
        } else {
            EXPECT_EQ(json::write_compact(a.value), c.reply);
        }
    }
    // Still the vector of the first case, with "x" left out; the later cases stored nothing over
    // it.
    EXPECT_EQ(sql_text("SELECT embedding_json FROM material_embeddings WHERE material_id = 'm1'"), "[1.0,2.0]");
}

TEST_F(SucaiEmbeddingRoutes, ForeignPagesCannotSpendTheSession) {
    // A separate context with a token and a working base URL, so a request that got past the
    // origin check could reach the service and be counted.
    LocalApiShared shared;
    shared.runtime_context = std::make_shared<agent_context::SharedRuntimeContext>();
    shared.runtime_context->value.auth_token = "t";
    shared.runtime_context->value.api_base_urls = {service_.origin()};
    shared.port = 17651;
    for (const std::string path : {"/sucai/embeddings", "/sucai/embeddings/build"}) {
        http::Request request;
        request.method = "POST";
        request.target = request.path = path;
        // Host names the server's own port, so Origin is the header that marks the request as
        // foreign.
        request.headers = {{"Host", "127.0.0.1:17651"}, {"Origin", "https://evil.example"}};
        request.body = "{}";
        const auto response = handle_local_api_request(shared, request);
        EXPECT_EQ(response.status, 403) << path;
    }
    // The refusal has to come before either route runs; a 403 given after the call would still
    // have used the session.
    EXPECT_EQ(service_calls(), 0u);
}

}  // namespace
}  // namespace tarvo::agent_api
