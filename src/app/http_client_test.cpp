/*
 * Runs http_send() against servers started inside the test process and compares what the client
 * returns with what the server saw. Most tests register routes on an HttpsTestServer, build a
 * request with trusted(), send it, then check either the response or the error's kind and text.
 * The servers' stalls, trickles, redirects and early refusals bring about the time-outs and aborts
 * that a plain answer would never reach. Several tests send one request object again after
 * changing a few fields, so whatever is not reassigned carries over into the next call.
 */
#include "app/http_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/early_answer_server.h"
#include "support/https_test_server.h"

namespace tarvo {
namespace {

using testing::HttpsTestServer;
using testing::TestResponse;

// Without ca_file the handshake with the test server fails, because its authority is not among the
// system's; the "/ok" case of FailuresAreDescribedByTheirKind relies on exactly that. `path` may
// carry a query.
HttpRequest trusted(const HttpsTestServer& server, std::string path) {
    HttpRequest request;
    request.url = server.url(path);
    request.ca_file = HttpsTestServer::ca_file();
    return request;
}

TEST(HttpClient, SendsTheDefaultHeadersAndReadsTheAnswer) {
    HttpsTestServer server;
    // The route is registered without a query while the request asks for "/a?q=1": the server
    // matches on the path alone, yet records the full target checked below.
    server.route("/a", TestResponse{.status = 201, .headers = {{"X-Thing", "1"}}, .body = "hello"});
    auto request = trusted(server, "/a?q=1");
    request.headers.push_back({"Authorization", "Bearer k"});
    const auto response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->reason, "Created");
    EXPECT_EQ(response->body, "hello");
    // Sent as "X-Thing" and looked up in lower case, so this also covers the case-insensitive
    // lookup.
    EXPECT_EQ(response->header("x-thing"), "1");
    EXPECT_TRUE(response->success());

    const auto seen = server.requests();
    // Fatal on purpose: seen[0] below would be out of bounds if no request had arrived.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a?q=1");
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    // No compressed transfer encoding is asked for, and nothing we did not set.
    EXPECT_FALSE(seen[0].header("accept-encoding"));
    EXPECT_FALSE(seen[0].header("user-agent"));
}

TEST(HttpClient, PostsABodyWithoutAnInventedContentType) {
    HttpsTestServer server;
    server.route("/echo", [](const testing::TestRequest& r) {
        // "none" stands for a missing Content-Type, so a type added by the client itself would
        // show up in the echoed text.
        return TestResponse{.body = r.method + ":" + r.body + ":" + r.header("content-type").value_or("none")};
    });
    auto request = trusted(server, "/echo");
    request.method = "POST";
    request.body = std::string(200'000, 'x');  // large enough for curl to think of 100-continue
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->body, "POST:" + *request.body + ":none");

    // Replaces the whole header list, and the same request object then goes out as a PUT; url and
    // ca_file stay from the first call.
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{}";
    request.method = "PUT";
    response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->body, "PUT:{}:application/json");
    EXPECT_FALSE(server.requests().back().header("expect"));
}

TEST(HttpClient, StreamsABodyFromItsSourceAndFailsWhenTheSourceDoes) {
    HttpsTestServer server;
    server.route("/echo", [](const testing::TestRequest& r) {
        // Echoes the length and both ends instead of 3 MB. The last substr needs a body of at
        // least three bytes: with fewer, size() - 3 wraps round and substr throws.
        return TestResponse{.body = r.method + ":" + std::to_string(r.body.size()) + ":" + r.body.substr(0, 3) + ":" +
                                    r.body.substr(r.body.size() - 3)};
    });
    // 3 MB in pieces of whatever size curl asks for.
    const std::uint64_t size = 3'000'000;
    // Lives outside the reader because it is the position in the stream between calls. The reader
    // only goes forward, so sending this source a second time would need it set back to 0.
    std::uint64_t given = 0;
    auto request = trusted(server, "/echo");
    request.method = "POST";
    request.body_source = HttpRequest::BodySource{size, [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        // The minimum is taken in 64 bits and never exceeds capacity, so the cast back loses
        // nothing. Once given equals size, n is 0, which is the agreed sign of the end.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - given));
        // The letter depends on the offset in the whole body, not in the piece, so the result is
        // the same however curl cuts it. A piece starting at offset 16,384 begins with 'e', as
        // 16,384 % 26 = 4.
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (given + i) % 26);
        // Must follow the loop, which uses the old value as the offset of the piece's first byte.
        given += n;
        return n;
    }};
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    // 2,999,999 % 26 = 15: the last letter is 'p'.
    EXPECT_EQ(response->body, "POST:3000000:abc:nop");

    // Only the reader is swapped; the announced size stays 3,000,000. An empty optional means the
    // source failed, unlike 0, which means it ended.
    request.body_source->read = [](char*, std::size_t) -> std::optional<std::size_t> { return std::nullopt; };
    response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::body);
}

TEST(HttpClient, AnAnswerSentBeforeTheBodyWasReadIsTheResultOfTheRequest) {
    // The server refuses the upload as soon as it sees the head and resets
    // the connection under the client's send.
    testing::EarlyAnswerServer server(
        "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
        "Connection: close\r\n\r\ntoo big");
    // 512 MiB (536,870,912 bytes), far more than socket buffers take in, so a client that stops
    // early is clearly told apart from one that sent everything.
    constexpr std::uint64_t kSize = 512ull << 20;
    // How the client's send and the server's reset overlap is a matter of timing, so a single pass
    // would show little. The attempt number goes into each message to tell which one failed.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint64_t given = 0;
        HttpRequest request;
        request.method = "POST";
        request.url = server.origin() + "/api/share-uploads";
        request.body_source = HttpRequest::BodySource{kSize, [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, kSize - given));
            std::memset(buffer, 'z', n);
            given += n;
            return n;
        }};
        const auto response = http_send(request);
        ASSERT_TRUE(response) << attempt << ": " << response.error().description();
        EXPECT_EQ(response->status, 413) << attempt;
        EXPECT_EQ(response->reason, "Payload Too Large") << attempt;
        EXPECT_EQ(response->body, "too big") << attempt;
        EXPECT_EQ(response->header("content-type"), "text/plain") << attempt;
        // The refusal stopped the upload long before its end.
        EXPECT_LT(given, kSize) << attempt;
    }
    // One request per attempt: a client that quietly sent the refused upload again would push the
    // count above 4.
    EXPECT_EQ(server.requests(), 4);
}

TEST(HttpClient, RedirectChainsAreFollowedUpToTheLimit) {
    HttpsTestServer server;
    // Builds /r0 → /r1 → /r2 → /r3, three hops in all.
    for (int i = 0; i < 3; ++i) server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
    server.route("/r3", TestResponse{.body = "end"});

    auto request = trusted(server, "/r0");
    // Exactly the number of hops, so this checks that the limit itself is still allowed.
    request.max_redirects = 3;
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->body, "end");
    EXPECT_EQ(response->url, server.url("/r3"));

    // Two hops lead to /r2, whose answer asks for a third. The error therefore names /r2, the
    // address that redirected once too often, not /r0 or /r3.
    request.max_redirects = 2;
    response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::redirect);
    EXPECT_EQ(response.error().description(),
              "服务器的跳转无法跟随（error following redirect for url (" + server.url("/r2") + ")）");

    // Without following, the redirect itself is the answer.
    request.max_redirects = 0;
    response = http_send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location"), "/r1");
}

TEST(HttpClient, FailuresAreDescribedByTheirKind) {
    HttpsTestServer server;
    server.route("/no-head", TestResponse{.stall_before_head = true});
    // Announces 1000 bytes but stops after 10: the head is complete, so only the body's time-out
    // can end it.
    server.route("/stall", TestResponse{.body = std::string(1000, 'b'), .stall_after = 10});
    server.route("/ok", TestResponse{.body = "fine"});

    struct Case {
        std::string url;
        bool trust;
        std::string description;  // what happened in Chinese, the transport's phrase after it
        std::optional<std::chrono::milliseconds> total;
        // Where the head is not the time-out looked at, ample: the handshake
        // (and the system's certificates read for it) on a loaded machine.
        std::chrono::milliseconds head = std::chrono::seconds(60);
    };
    constexpr std::chrono::milliseconds one_second{1000};
    // Entries that stop after the description leave `total` empty and `head` at its 60 seconds.
    const Case cases[] = {
        {"not a url", true, "请求地址或证书设置无效（builder error）"},
        {"ftp://127.0.0.1/x", true, "请求地址或证书设置无效（builder error）"},
        // Certificates are checked: the test CA is not one of the system's.
        {server.url("/ok"), false, "网络连接失败（error sending request for url (" + server.url("/ok") + ")）"},
        // The time-out that ran out is the one named.
        {server.url("/no-head"), true,
         "服务器在 1 秒内没有响应（error sending request for url (" + server.url("/no-head") + ")）", std::nullopt,
         one_second},
        {server.url("/no-head"), true,
         "服务器在 0.25 秒内没有响应（error sending request for url (" + server.url("/no-head") + ")）",
         std::chrono::milliseconds(250), one_second},
        // A body that stops arriving names no address.
        {server.url("/stall"), true, "服务器在 1 秒内没有传完内容（error decoding response body）"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = c.url;
        if (c.trust) request.ca_file = HttpsTestServer::ca_file();
        request.head_timeout = c.head;
        // Gives the "/stall" case the one second named in its sentence.
        request.body_timeout = std::chrono::milliseconds(1000);
        // When set, this overrides the two limits above: the 250 ms case also carries a head limit
        // of 1 s, and its text must say 0.25.
        request.total_timeout = c.total;
        const auto response = http_send(request);
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().description(), c.description) << c.url;
    }

    // Nothing listens on the port of a stopped server.
    const auto url = server.url("/ok");
    // The address has to be taken before this, while the server still has its port.
    server.stop();
    HttpRequest request;
    request.url = url;
    request.ca_file = HttpsTestServer::ca_file();
    const auto response = http_send(request);
    ASSERT_FALSE(response);
    // A refused connection fails at once, so it must read as a network failure and not as a server
    // that did not answer in time.
    EXPECT_FALSE(response.error().timed_out);
    EXPECT_EQ(response.error().detail(), "error sending request for url (" + url + ")");
    EXPECT_EQ(response.error().description(), "网络连接失败（error sending request for url (" + url + ")）");
}

TEST(HttpClient, StreamsRangesToASinkAndLetsTheCallerStop) {
    HttpsTestServer server;
    std::string content;
    for (int i = 0; i < 50'000; ++i) content += static_cast<char>('a' + i % 26);
    server.serve_with_ranges("/file", content);

    auto request = trusted(server, "/file");
    request.range_start = 1000;
    std::string sunk;
    std::uint64_t last_received = 0;
    std::optional<std::uint64_t> announced;
    request.body_sink = [&](std::string_view piece) {
        sunk.append(piece);
        return true;
    };
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> length) {
        // Counts the bytes of this answer, not the position in the file: 50,000 - 1,000 = 49,000
        // at the end, equal to the announced length.
        last_received = received;
        announced = length;
        return true;
    };
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(server.requests().back().header("range"), "bytes=1000-");
    EXPECT_EQ(response->header("content-range"), "bytes 1000-49999/50000");
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(sunk, content.substr(1000));
    EXPECT_EQ(last_received, 49'000u);
    EXPECT_EQ(announced, 49'000u);

    // A sink that refuses (a full disk) ends the transfer.
    request.range_start.reset();
    // Emptied so that the sink is the only callback left that can stop the transfer.
    request.on_progress = nullptr;
    request.body_sink = [](std::string_view) { return false; };
    response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::aborted);

    // A cancel flag also ends a transfer that stalls.
    server.route("/stall", TestResponse{.body = std::string(1000, 'b'), .stall_after = 10});
    std::atomic<bool> cancel{false};
    auto stalled = trusted(server, "/stall");
    // The request keeps just a pointer, so the flag must outlive the call.
    stalled.cancel = &cancel;
    // The sink itself keeps returning true, so the abort can come only from the flag. Were the
    // flag not polled during the stall, the body time-out would end the transfer with the kind
    // decode instead.
    stalled.body_sink = [&](std::string_view) {
        cancel = true;  // as another thread would while the body stalls
        return true;
    };
    response = http_send(stalled);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::aborted);
}

TEST(HttpClient, AHeadTheCallerRefusesEndsTheTransferBeforeTheBody) {
    HttpsTestServer server;
    // The body would stall for good; refusing the head must not wait for it.
    server.route("/gone", TestResponse{.status = 404, .body = std::string(1000, 'n'), .stall_after = 1});
    auto request = trusted(server, "/gone");
    request.accept_head = [](const HttpResponse& head) { return head.success(); };
    const auto response = http_send(request);
    // Refusing the head is not an error: the call succeeds and hands back the head with an empty
    // body.
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(http_status_text(response->status), "404 Not Found");
    EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, ATotalTimeOutBoundsHeadAndBodyTogether) {
    HttpsTestServer server;
    // A body that keeps coming for minutes, and one that never starts.
    server.route("/slow", TestResponse{.body = std::string(20'000, 's'),
                                       .trickle_interval = std::chrono::milliseconds(10)});
    server.route("/no-head", TestResponse{.stall_before_head = true});
    struct Case {
        std::string path;
        HttpErrorKind kind;
    };
    // The same deadline yields different kinds depending on where it strikes: decode once the body
    // has begun, request while the head is still awaited.
    const Case cases[] = {{"/slow", HttpErrorKind::decode}, {"/no-head", HttpErrorKind::request}};
    for (const auto& c : cases) {
        auto request = trusted(server, c.path);
        // The separate limits would let this run for a minute each.
        request.head_timeout = std::chrono::milliseconds(60'000);
        request.body_timeout = std::chrono::milliseconds(60'000);
        request.total_timeout = std::chrono::milliseconds(1'000);
        const auto started = std::chrono::steady_clock::now();
        const auto response = http_send(request);
        ASSERT_FALSE(response) << c.path;
        EXPECT_EQ(response.error().kind, c.kind) << c.path;
        EXPECT_TRUE(response.error().timed_out) << c.path;
        // Loose enough for a slow machine, yet well under the 60 s of the separate limits, so
        // passing means the 1 s total ended the request.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.path;
    }

    // A quick answer is untouched by the deadline.
    server.route("/ok", TestResponse{.body = "fine"});
    auto request = trusted(server, "/ok");
    request.total_timeout = std::chrono::milliseconds(5'000);
    const auto response = http_send(request);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->body, "fine");
}

TEST(HttpClient, StatusTextsUseTheStandardPhrases) {
    // 299 lies in the success range and still has no phrase: the text depends on the exact code,
    // not on its class.
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {416, "416 Range Not Satisfiable"},
        {418, "418 I'm a teapot"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

}  // namespace
}  // namespace tarvo
