// The local API's wire, byte for byte: raw requests against raw answers.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_api/api_test_support.h"
#include "app/sqlite.h"
#include "support/other_account.h"
#include "agent_context/api_presence.h"

namespace tarvo::agent_api {
namespace {

using namespace apitest;
using tarvo::testing::TempDataRoot;

// The limit on a request head and the common limit on a body are both this size; the tests below
// place sizes exactly at it and one byte past it.
constexpr std::size_t kMiB = 1024 * 1024;

// gtest builds a new fixture object for each test, so each runs against its own server and data
// root. server_ is declared after root_, and members are destroyed in reverse order, so the server
// goes before the folder it works in.
class LocalApiWire : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so tests may use server_ and port_
    // without checking them. The port is read from the started server because the expected answers
    // contain it.
    void SetUp() override {
        auto queue = make_queue(prepared_jobs_db(root_.data_root()), nullptr);
        auto server = LocalApiServer::start(make_shared_state(queue));
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        port_ = server_->port();
    }

    std::string p() const { return std::to_string(port_); }

    // A JSON answer as the API writes it.
    std::string json_answer(std::string_view status_line, std::string_view body,
                            std::string_view type = "application/json; charset=utf-8") const {
        return "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Type: " + std::string(type) +
               "\r\nAccess-Control-Allow-Origin: http://127.0.0.1:" +
               p() +
               "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, "
               "Range\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    }
    std::string bad_request(std::string_view error) const {
        // The text goes in unescaped, so it must hold nothing JSON would escape, such as a quote.
        // The keys stand in alphabetical order, as in the server's answer.
        return json_answer("400 Bad Request", R"({"error":")" + std::string(error) + R"(","ok":false})");
    }
    std::string health() const {
        return json_answer("200 OK", R"({"ok":true,"port":)" + p() + R"(,"service":"pellori-agent-api"})");
    }
    // The body [1,2] is valid JSON but an array, so in the length cases this answer shows that
    // exactly the right bytes were read and parsed.
    std::string not_object() const { return bad_request("请求必须是 JSON object。"); }

    TempDataRoot root_;
    std::unique_ptr<LocalApiServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(LocalApiWire, RawRequestsGetExactAnswers) {
    const std::string jobs = "POST /ai-editing/jobs HTTP/1.1\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string answer;
    };
    // Content-Length has to fit 64 unsigned bits: 18446744073709551616 does not and is invalid,
    // while 18446744073709551615 fits and is refused as too large. Of two valid lines the last
    // wins, so 1 then 5 reads all five bytes of [1,2], yet an invalid line after a valid one still
    // refuses the request. Host must match in port as well as in name, but may be absent.
    const std::vector<Case> cases = {
        {"health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p() + "\r\n\r\n", health()},
        {"localhost host, any case", "GET /health HTTP/1.1\r\nhOsT: LocalHost:" + p() + "\r\n\r\n", health()},
        {"no version, header without colon skipped", "GET /health\r\nnot a header\r\n\r\n", health()},
        {"pipelined second request is never answered", "GET /health HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\n\r\n",
         health()},
        {"length with plus sign", jobs + "Content-Length: +5\r\n\r\n[1,2]", not_object()},
        {"length with trailing blanks", jobs + "Content-Length: 5  \r\n\r\n[1,2]", not_object()},
        {"length name in any case, bytes after the body ignored", jobs + "CONTENT-length:5\r\n\r\n[1,2]{\"x\":1}",
         not_object()},
        {"two length lines: the last counts", jobs + "Content-Length: 1\r\nContent-Length: 5\r\n\r\n[1,2]",
         not_object()},
        {"negative length", jobs + "Content-Length: -1\r\n\r\n", bad_request("Content-Length 无效。")},
        {"exponent length", jobs + "Content-Length: 1e3\r\n\r\n", bad_request("Content-Length 无效。")},
        {"empty length", jobs + "Content-Length:\r\n\r\n", bad_request("Content-Length 无效。")},
        {"plus sign alone", jobs + "Content-Length: +\r\n\r\n", bad_request("Content-Length 无效。")},
        {"length of 2^64", jobs + "Content-Length: 18446744073709551616\r\n\r\n", bad_request("Content-Length 无效。")},
        {"length of 2^64 - 1", jobs + "Content-Length: 18446744073709551615\r\n\r\n", bad_request("请求体过大。")},
        {"an invalid length after a valid one", jobs + "Content-Length: 5\r\nContent-Length: x\r\n\r\n[1,2]",
         bad_request("Content-Length 无效。")},
        {"empty head", "\r\n\r\n", bad_request("请求行为空。")},
        {"method only", "GET\r\n\r\n", json_answer("404 Not Found", R"({"error":"not_found","ok":false})")},
        {"methods are case-sensitive", "get /health HTTP/1.1\r\n\r\n",
         json_answer("404 Not Found", R"({"error":"not_found","ok":false})")},
        {"preflight anywhere", "OPTIONS /nowhere HTTP/1.1\r\nOrigin: http://127.0.0.1:" + p() + "\r\n\r\n",
         json_answer("204 No Content", "")},
        {"foreign host", "GET /health HTTP/1.1\r\nHost: attacker.example:" + p() + "\r\n\r\n",
         json_answer("403 Forbidden", R"({"error":"本地 API 拒绝请求：Host 不是 127.0.0.1:)" + p() +
                                          " 或 localhost:" + p() + R"(。","ok":false})")},
        {"host on another port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
         json_answer("403 Forbidden", R"({"error":"本地 API 拒绝请求：Host 不是 127.0.0.1:)" + p() +
                                          " 或 localhost:" + p() + R"(。","ok":false})")},
        {"foreign origin", "GET /status HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
         json_answer("403 Forbidden",
                     R"({"error":"本地 API 拒绝请求：来源 https://evil.example 不是本地 API 自己的页面。","ok":false})")},
        {"foreign preflight", "OPTIONS /ai-editing/jobs HTTP/1.1\r\nOrigin: null\r\n\r\n",
         json_answer("403 Forbidden", R"({"error":"本地 API 拒绝请求：来源 null 不是本地 API 自己的页面。","ok":false})")},
        {"redirect", "GET /tarvo/cover-templates HTTP/1.1\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + p() +
             "/tarvo/cover-templates/\r\nAccess-Control-Allow-Origin: http://127.0.0.1:" + p() +
             "\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the name in the message tells
    // which one failed.
    for (const auto& c : cases) EXPECT_EQ(raw_exchange(port_, c.request), c.answer) << c.name;
}

// The verdict rests on the Sec-Fetch-Site value, the mode, the destination, the method and the
// path together. Without the header, or with none or same-origin, the requests here pass. With
// cross-site or same-site they pass only as a GET navigation to a document, and for cross-site the
// path must also be a page.
TEST_F(LocalApiWire, RequestsABrowserMarksAsFromAnotherSiteAreRefused) {
    const std::string health_get = "GET /health HTTP/1.1\r\n";
    // start is the request line with its own line end. The loop ends each header line, and the
    // last line end makes the blank line that closes the head. An empty list gives a request
    // without Sec-Fetch lines, as a program that is no browser sends it.
    auto with = [](std::string start, std::vector<std::string> lines) {
        for (const auto& line : lines) start += line + "\r\n";
        return start + "\r\n";
    };
    auto refused = [this](std::string_view site) {
        // The value is echoed as it was sent: Cross-Site is matched without regard to case but
        // comes back with its capitals.
        return json_answer("403 Forbidden", R"({"error":"本地 API 拒绝请求：浏览器标明它来自其他网站（Sec-Fetch-Site: )" +
                                                std::string(site) + R"(）。","ok":false})");
    };
    // A person who followed a link reads the refusal as a page.
    auto refused_page = [this](std::string_view site) {
        // Sec-Fetch-Mode: navigate selects this HTML form over the JSON one, in a frame as well as
        // in a tab. The status stays 403, and only the type, length and body differ.
        return json_answer("403 Forbidden",
                           "<!doctype html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\"><title>本地 API "
                           "拒绝了这个请求</title></head>\n<body>\n<h1>本地 API 拒绝了这个请求</h1>\n<p>本地 API "
                           "拒绝请求：浏览器标明它来自其他网站（Sec-Fetch-Site: " +
                               std::string(site) +
                               "）。</p>\n<p>请在浏览器地址栏中直接打开 Agent 给出的地址。</p>\n</body>\n</html>\n",
                           "text/html; charset=utf-8");
    };
    const std::string page_get = "GET /tarvo/cover-templates HTTP/1.1\r\n";
    // The path has no trailing slash, so a request that passes the check shows as a redirect to
    // the path with one. This answer has no Content-Type, Allow-Methods or Allow-Headers line, so
    // json_answer cannot build it.
    const std::string page_redirect =
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + p() + "/tarvo/cover-templates/\r\nAccess-Control-Allow-Origin: "
        "http://127.0.0.1:" + p() + "\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string navigate = "Sec-Fetch-Mode: navigate";
    const std::string document = "Sec-Fetch-Dest: document";
    struct Case {
        std::string name;
        std::string request;
        std::string answer;
    };
    // Neighbouring cases differ in little: a cross-site navigation to a document gets the redirect
    // with GET but a refusal with POST, and /health is refused to a cross-site tab yet served to a
    // same-site one. A value outside the known set, such as elsewhere, is refused and not treated
    // as absent.
    const std::vector<Case> cases = {
        {"an image of another site", with(health_get, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Dest: image"}),
         refused("cross-site")},
        {"any case", with(health_get, {"sec-fetch-site: Cross-Site"}), refused("Cross-Site")},
        {"a script of another port of this host", with(health_get, {"Sec-Fetch-Site: same-site", "Sec-Fetch-Dest: script"}),
         refused("same-site")},
        {"a value browsers do not send", with(health_get, {"Sec-Fetch-Site: elsewhere"}), refused("elsewhere")},
        {"another site opening a page in a tab", with(page_get, {"Sec-Fetch-Site: cross-site", navigate, document}),
         page_redirect},
        {"another site opening an answer that is no page in a tab",
         with(health_get, {"Sec-Fetch-Site: cross-site", navigate, document}), refused_page("cross-site")},
        {"another site framing a page", with(page_get, {"Sec-Fetch-Site: cross-site", navigate, "Sec-Fetch-Dest: iframe"}),
         refused_page("cross-site")},
        {"another site fetching a page", with(page_get, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"}),
         refused("cross-site")},
        {"a form another site posts to a page",
         with("POST /tarvo/cover-templates HTTP/1.1\r\n", {"Sec-Fetch-Site: cross-site", navigate, document}),
         refused_page("cross-site")},
        {"a frame on another port of this host", with(health_get, {"Sec-Fetch-Site: same-site", navigate, "Sec-Fetch-Dest: iframe"}),
         refused_page("same-site")},
        {"a form posted from another port of this host",
         with("POST /ai-editing/jobs HTTP/1.1\r\n", {"Sec-Fetch-Site: same-site", navigate, document}), refused_page("same-site")},
        {"the client's own page opening ours in a tab", with(health_get, {"Sec-Fetch-Site: same-site", navigate, document}),
         health()},
        {"the API's own page", with(health_get, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Dest: image"}), health()},
        {"typed by the user", with(health_get, {"Sec-Fetch-Site: none", navigate, document}), health()},
        {"a local agent", with(health_get, {}), health()},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_exchange(port_, c.request), c.answer) << c.name;
}

// The file request and the job submission are sent by both accounts, so a missing answer can be
// put down to the account and not to a wrong URL or body.
TEST_F(LocalApiWire, AnotherLocalAccountIsClosedOnUnreadAndUnanswered) {
    const auto nobody = tarvo::testing::other_account();
    if (!nobody) GTEST_SKIP() << "needs root and the nobody account";
    // A file only the user may read, as the settings and session key are.
    const auto secret = root_.data_root() / "secret.txt";
    tarvo::testing::write_text_file(secret, "the user's own");
    // By default permissions replaces the whole mode, here with 0600. The other account cannot
    // open the file itself, so its text could reach that account only through the server.
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Read as the store does (it waits while the queue writes), so a busy database is not a miss.
    auto job_rows = [this]() -> std::int64_t {
        auto db = open_ai_editing_jobs_db(root_.data_root() / kJobsDbFileName);
        // -1 equals neither count expected below, so a failed read cannot pass for an empty table.
        if (!db) {
            ADD_FAILURE() << db.error();
            return -1;
        }
        auto statement = db->prepare("SELECT COUNT(*) FROM ai_editing_jobs");
        // COUNT(*) yields one row even for an empty table, so a step without a row is an error
        // here.
        if (!statement || !statement->step()) {
            ADD_FAILURE() << (statement ? "no row" : statement.error());
            return -1;
        }
        return statement->column_int64(0);
    };
    const std::string base = "http://127.0.0.1:" + p();
    const std::string file_url = base + "/ai-editing/file?path=" + secret.string();
    // The -d option makes curl send a POST, so the same helper can submit a job.
    const std::vector<std::string> submit = {"-H", "Content-Type: application/json", "-d", R"({"prompt":"剪一段"})"};

    for (const auto& [url, extra] : {std::pair{file_url, std::vector<std::string>{}}, std::pair{base + "/ai-editing/jobs", submit},
                                     std::pair{base + "/health", std::vector<std::string>{}}}) {
        const auto outcome = tarvo::testing::curl_as(nobody, url, extra);
        // Status 0 with an empty body stands for no HTTP answer at all, not even a 403.
        EXPECT_EQ(outcome.status, 0) << url;
        EXPECT_EQ(outcome.body, "") << url;
    }
    // The submission must leave no trace either: a closed connection alone would not show that the
    // job was not queued.
    EXPECT_EQ(job_rows(), 0);

    // Our own account is served as before.
    const auto file = tarvo::testing::curl_as(std::nullopt, file_url);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "the user's own");
    // The identical submission now gets 202 and adds one row, which proves that the count of 0
    // above was not due to a malformed request.
    EXPECT_EQ(tarvo::testing::curl_as(std::nullopt, base + "/ai-editing/jobs", submit).status, 202);
    EXPECT_EQ(job_rows(), 1);
}

TEST_F(LocalApiWire, APageOpenedUnderLocalhostIsAllowedItsOwnOrigin) {
    const auto raw = raw_exchange(port_, "GET /health HTTP/1.1\r\nOrigin: http://localhost:" + p() + "\r\n\r\n");
    EXPECT_EQ(status_of(raw), 200);
    EXPECT_NE(raw.find("\r\nAccess-Control-Allow-Origin: http://localhost:" + p() + "\r\n"), std::string::npos) << raw;
    // A wildcard would let pages of any site read the answer.
    EXPECT_EQ(raw.find("Access-Control-Allow-Origin: *"), std::string::npos);
}

TEST_F(LocalApiWire, HeadAndBodyLimitsAreExact) {
    // A head that ends exactly at the limit is read; one byte more is not.
    auto head_of_size = [](std::size_t size) {
        // size counts the whole head with its closing blank line: start is 29 bytes and the ending
        // 4, so a head of 1048576 bytes gets 1048543 pad bytes. size must be at least 33, or the
        // unsigned subtraction wraps.
        const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    EXPECT_EQ(raw_exchange(port_, head_of_size(kMiB)), health());
    EXPECT_EQ(raw_exchange(port_, head_of_size(kMiB + 1)), bad_request("请求头不完整。"));

    // Two brackets and 1048574 blanks make exactly 1 MiB of valid JSON, so the answer comes from
    // the parsed array and not from the size check.
    const std::string full_body = "[" + std::string(kMiB - 2, ' ') + "]";
    EXPECT_EQ(raw_exchange(port_, "POST /ai-editing/jobs HTTP/1.1\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" +
                                  full_body),
              not_object());

    // The review save of a long talk is read past the common limit, up to its own.
    const std::string save = "POST /ai-editing/workbench/api/state HTTP/1.1\r\nContent-Length: ";
    // At 3145730 bytes this is past the common limit but within the one for saves.
    const std::string long_review = "[" + std::string(3 * kMiB, ' ') + "]";
    const auto read_whole = raw_exchange(port_, save + std::to_string(long_review.size()) + "\r\n\r\n" + long_review);
    // missing_task is the route's own complaint, so the body got past the size check.
    EXPECT_NE(read_whole.find("\r\n\r\n{\"error\":\"missing_task"), std::string::npos) << read_whole.substr(0, 400);
    // No body follows, so this refusal rests on the declared length alone.
    EXPECT_EQ(raw_exchange(port_, save + std::to_string(kWorkbenchSaveReadLimit + 1) + "\r\n\r\n"),
              bad_request("请求体过大。"));
    // The same body is refused on the jobs route: the larger limit belongs to the save route and
    // does not raise the common one.
    EXPECT_EQ(raw_exchange(port_, "POST /ai-editing/jobs HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(long_review.size()) + "\r\n\r\n" + long_review),
              bad_request("请求体过大。"));
}

TEST_F(LocalApiWire, AnOversizedBodyIsRefusedWithoutWaitingForIt) {
    // The write side stays open, so the server sees no end of input that would mark the body as
    // incomplete. It has to decide from the declared 1048577 bytes, one past the limit.
    RawConnection c(port_);
    ASSERT_TRUE(c.send("POST /ai-editing/jobs HTTP/1.1\r\nContent-Length: " + std::to_string(kMiB + 1) + "\r\n\r\n"));
    // The body never comes; the answer must not wait for it.
    EXPECT_EQ(c.read_all(std::chrono::seconds(5)), bad_request("请求体过大。"));
}

TEST_F(LocalApiWire, APeerThatNeverEndsItsHeadIsCutOffAtTheLimit) {
    RawConnection c(port_);
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n"));
    std::thread sender([&c] {
        const std::string line = "X-More: " + std::string(1000, 'b') + "\r\n";
        for (int i = 0; i < 4000 && c.send(line); ++i) {
        }
    });
    const std::string answer = c.read_all();
    // Closing the write side first makes further sends fail, so join need not wait for all the
    // lines.
    c.shut_write();
    sender.join();
    EXPECT_EQ(answer, bad_request("请求头不完整。"));
}

TEST_F(LocalApiWire, APeerThatStopsEarlyIsToldWhatWasMissing) {
    struct Case {
        std::string sent;
        std::string error;
    };
    // The second case sends nothing and still gets an answer, not just a closed connection. The
    // last declares 10 bytes and sends 3.
    const std::vector<Case> cases = {
        {"GET /health HTTP/1.1\r\n", "请求头不完整。"},
        {"", "请求头不完整。"},
        {"POST /ai-editing/jobs HTTP/1.1\r\nContent-Length: 10\r\n\r\n[1,", "请求体不完整。"},
    };
    for (const auto& c : cases) {
        RawConnection conn(port_);
        conn.send(c.sent);
        // Only the sending direction ends, so the server sees the end of the input while its
        // answer can still come back.
        conn.shut_write();
        EXPECT_EQ(conn.read_all(), bad_request(c.error)) << c.sent;
    }
}

// Many agents at once, on every event loop and worker: each exchange gets
// exactly its own answer while others leave early, stop halfway or are
// refused. The sanitizer tier runs it (make test-asan).
class LocalApiStress : public LocalApiWire {};

TEST_F(LocalApiStress, ManyAgentsAtOnceEachGetTheirExactAnswer) {
    struct Case {
        std::string request;
        std::string answer;
        bool stops_early = false;  // shuts its side after the request
    };
    const std::string jobs = "POST /ai-editing/jobs HTTP/1.1\r\n";
    const std::string status = "GET /status HTTP/1.1\r\n\r\n";
    // The status is built afresh by a worker for each request, and what it
    // says of the tools may change meanwhile (a probe in the background):
    // its answer is judged by its head and its length.
    const std::string status_head = json_answer("200 OK", "");
    // Keeps the fixed head lines up to, but not including, Content-Length, which depends on the
    // body.
    const std::string status_head_start = status_head.substr(0, status_head.find("Content-Length: "));
    // find must return exactly the offset where the fixed part ends, so a Content-Length equal to
    // the body's size has to follow directly. A 200-byte body, for example, needs Content-Length:
    // 200 there, then Connection: close, the blank line and the opening brace. The body is checked
    // at both ends and for its service name; the rest may vary.
    auto is_status = [&](const std::string& answer) {
        const std::string body = body_of(answer);
        return answer.starts_with(status_head_start) &&
               answer.find("Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n{") ==
                   status_head_start.size() &&
               body.starts_with(R"({"agent_context_file":")") &&
               body.find(R"("service":"pellori-agent-api")") != std::string::npos && body.ends_with("}");
    };
    // Tried once alone, so that a status answer is_status does not accept ends the test before the
    // threads start.
    ASSERT_TRUE(is_status(raw_exchange(port_, status)));
    // The status case has an empty answer because is_status judges it. The last two cases need
    // stops_early, since only the end of the input tells the server that the rest will not come.
    const std::vector<Case> cases = {
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p() + "\r\n\r\n", health()},
        {status, ""},
        {"OPTIONS /nowhere HTTP/1.1\r\nOrigin: http://127.0.0.1:" + p() + "\r\n\r\n", json_answer("204 No Content", "")},
        {jobs + "Content-Length: 5\r\n\r\n[1,2]", not_object()},
        {jobs + "Content-Length: -1\r\n\r\n", bad_request("Content-Length 无效。")},
        {"GET /health HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n",
         json_answer("403 Forbidden",
                     R"({"error":"本地 API 拒绝请求：浏览器标明它来自其他网站（Sec-Fetch-Site: cross-site）。","ok":false})")},
        {"GET /health HTTP/1.1\r\n", bad_request("请求头不完整。"), true},
        {jobs + "Content-Length: 10\r\n\r\n[1,", bad_request("请求体不完整。"), true},
    };
    std::atomic<int> right{0};
    std::atomic<int> wrong{0};
    // Guards first_wrong alone; the counters are atomic and need no lock.
    std::mutex first_wrong_mutex;
    std::string first_wrong;
    std::vector<std::thread> agents;
    for (int agent = 0; agent < 24; ++agent) {
        // agent is copied because the loop changes it while threads run. The rest is captured by
        // reference and outlives the threads, which are joined below.
        agents.emplace_back([&, agent] {
            for (int turn = 0; turn < 40; ++turn) {
                RawConnection conn(port_);
                if (!conn.connected()) {
                    wrong++;
                    continue;
                }
                // This takes out 105 of the 960 turns, which add to neither counter.
                if ((agent + turn) % 9 == 0) continue;  // connects and leaves at once
                // With eight cases, the step of 5 sets neighbouring agents apart: on turn 1 agent
                // 0 takes case 1 and agent 1 takes case 6. Each agent then moves on by one case
                // per turn.
                const auto& c = cases[static_cast<std::size_t>(agent * 5 + turn) % cases.size()];
                conn.send(c.request);
                if (c.stops_early) conn.shut_write();
                const std::string answer = conn.read_all();
                if (c.request == status ? is_status(answer) : answer == c.answer) {
                    right++;
                    continue;
                }
                wrong++;
                std::lock_guard lock(first_wrong_mutex);
                if (first_wrong.empty()) first_wrong = c.request + " -> " + answer;
            }
        });
    }
    // After the joins no thread touches first_wrong, so it is read below without the mutex.
    for (auto& a : agents) a.join();
    EXPECT_EQ(wrong, 0) << first_wrong;
    // When nothing goes wrong, 960 turns less the 105 that leave give 855 right answers; the floor
    // of 480 keeps the test from passing on too few exchanges.
    EXPECT_GT(right, 24 * 40 / 2);
}

TEST(LocalApiAnswer, AnAnswerThatCannotBeSerialisedIs500WithTheFixedBody) {
    json::Object value;
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the object cannot be written as
    // JSON, and the 200 it came with must not survive.
    value["path"] = std::string("\xff\xfe", 2);
    const auto wire = to_wire(JsonAnswer{value, 200}, "http://127.0.0.1:1");
    EXPECT_EQ(wire.status, 500);
    // ok stands before error here, unlike in the other error bodies, so the text is compared as it
    // stands.
    EXPECT_EQ(wire.body, R"({"ok":false,"error":"serialize_failed"})");
    // A 204 carries no body whatever its value.
    EXPECT_EQ(to_wire(JsonAnswer{value, 204}, "x").body, "");
}

TEST(LocalApiListener, APortInUseIsReportedAndTheClientRunsOn) {
    TempDataRoot root;
    auto queue = make_queue(prepared_jobs_db(root.data_root()), nullptr);
    auto first = LocalApiServer::start(make_shared_state(queue));
    ASSERT_TRUE(first);
    auto shared = make_shared_state(queue);
    // Both states share the queue, but this one asks for the port the first server already holds,
    // so its start has to fail.
    shared.port = (*first)->port();
    ::testing::internal::CaptureStderr();
    // Called on the test's own thread: with the port taken it must return, not block or end the
    // process.
    run_local_api_listener(shared);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "AI 剪辑本地 API 启动失败：端口 " + std::to_string(shared.port) + " 不可用\n");
    // The agent is told as well: the context names the port and why nothing
    // of this client serves there.
    const auto reason = agent_context::agent_api_unavailable_reason();
    // The reason is kept apart from shared, so it can be read once the listener has returned.
    // ASSERT is needed because the next lines dereference it.
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("AI 剪辑本地 API 启动失败：端口 " + std::to_string(shared.port) + " 不可用（"))
        << *reason;
    EXPECT_NE(reason->find("其他用户"), std::string::npos) << *reason;
    (*first)->stop();
    // The first server has to stop before this retry, since shared still carries the same port
    // number.
    run_local_api_listener(shared);
    EXPECT_FALSE(agent_context::agent_api_unavailable_reason()) << "a listener that serves clears the reason";
}

}  // namespace
}  // namespace tarvo::agent_api
