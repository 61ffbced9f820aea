/*
 * Drives a real WebHost over loopback connections and checks what comes back on the wire. The
 * fixture starts a host on a free port for each test, with a dispatcher over a small registry of
 * test commands, and its helpers open a fresh connection per request. One command blocks on a
 * future that TearDown releases, so a test can hold a call in flight. Tests that need other server
 * limits or another scope swap the host through restart_host, which also renews the port and Host
 * header. Files, links and pipes are real ones in temporary folders.
 */
#include "host/web/web_host.h"
#include "shell/service_meta.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

#include "app/sqlite.h"
#include "ipc/replies.h"
#include "platform/http/http_test_client.h"
#include "shell/csp.h"
#include "shell/frontend_assets.h"
#include "support/other_account.h"
#include "support/temp_data_root.h"

namespace tarvo::web {
namespace {

namespace fs = std::filesystem;
using http::testing::ClientResponse;
using http::testing::make_request;
using http::testing::TestConnection;

constexpr const char* kOrigin = "https://svc.example.com";

// Polls a condition; gives up after a generous while so a fault fails instead of hanging.
template <class Pred>
bool eventually(Pred pred) {
    // Up to 1000 rounds of 10 ms, so about ten seconds plus the time the condition takes. The
    // condition runs once more after it has held, so it has to stay true when repeated.
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

// Writes the string the way json_error does, so expected error bodies can be given as plain
// messages. It also quotes folder paths for request bodies.
std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// The commands cover plain success, failure, use of the window and the host, both reply forms and
// a call that stays open. The future and the flag are shared, so the handler keeps valid copies
// however long it runs.
std::shared_ptr<ipc::CommandRegistry> test_registry(std::shared_future<void> release,
                                                    std::shared_ptr<std::atomic<bool>> waiting) {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    // A missing or unreadable "message" leaves through TRY as the command's own error, which the
    // call test uses for the bytes payload case.
    registry->add_sync("echo", [](ipc::Call& c) -> Result<std::string> {
        json::Object out;
        out["message"] = TRY(c.args().text("message"));
        return ipc::reply_json(out);
    });
    registry->add_sync("window_label", [](ipc::Call& c) -> Result<std::string> {
        return ipc::reply_text(c.window()->label());
    });
    registry->add_sync("fails", [](ipc::Call&) -> Result<std::string> { return fail("出错了：磁盘已满"); });
    // Emits before it replies, so the event is already queued for subscribers when the caller gets
    // its answer.
    registry->add_sync("notify", [](ipc::Call& c) -> Result<std::string> {
        c.app().emit("progress", json::Object{{"step", 2}});
        return ipc::reply_null();
    });
    // Fails when "dir" is absent or the host refuses the folder, so tests take a 200 as proof of
    // the grant.
    registry->add_sync("grant", [](ipc::Call& c) -> Result<std::string> {
        TRY(c.app().allow_asset_dir(TRY(c.args().text("dir"))));
        return ipc::reply_null();
    });
    // One record answered whole and written as it is sent: `entries` members
    // of texts with escapes and non-ASCII, numbers and nested lists.
    const auto record = [](ipc::Call& c) -> Result<json::Value> {
        const std::uint64_t entries = TRY(c.args().unsigned_integer("entries"));
        // Refused before anything is written, which gives the piecewise command an error path as
        // well.
        if (entries == 0) return fail("没有可写的记录");
        json::Object out;
        // Counts down so that keys are inserted as "entry 3", "entry 2", "entry 1". Insertion
        // order then differs from sorted order, and two writers that order keys differently would
        // not agree.
        for (std::uint64_t i = entries; i > 0; --i) {
            // Entry 2, for example, holds a text with quotes, a line break and a tab, then 2/3 as
            // a double, the integer 2 and an object with null and true. Its inner keys are also
            // out of alphabetical order.
            out["entry " + std::to_string(i)] =
                json::Array{"片段\"" + std::to_string(i) + "\"\n\t", static_cast<double>(i) / 3, i,
                            json::Object{{"z", nullptr}, {"a", i % 2 == 0}}};
        }
        return json::Value(std::move(out));
    };
    // This command and the next each keep a copy of the record lambda, since the local one is gone
    // once the registry is returned.
    registry->add_blocking("record", [record](ipc::Call& c) -> Result<std::string> {
        return ipc::reply_record(TRY(record(c)));
    });
    registry->add_blocking("record_in_pieces", [record](ipc::Call& c) -> Result<ipc::ReplyPieces> {
        return ipc::reply_record_in_pieces(TRY(record(c)));
    });
    // Answers from the blocking pool once the test lets it.
    registry->add_async("wait", "等待失败：", [release, waiting](ipc::Call&) -> Result<std::string> {
        *waiting = true;
        // Holds a thread until TearDown sets the promise. The flag is raised first, so a test that
        // sees it knows the call has reached the handler and is not still on its way.
        release.wait();
        return ipc::reply_text("released");
    });
    return registry;
}

// The promise can be given its value only once and TearDown does that, so a test must not set
// release_ itself.
class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources_ = tarvo::testing::make_temp_dir("res");
        scope_ = std::make_unique<shell::AssetScope>(resources_);
        // A promise hands out its future only once. The dispatcher is therefore built here a
        // single time, and restart_host gives the same one to the new host.
        dispatcher_ = std::make_shared<ipc::Dispatcher>(test_registry(release_.get_future().share(), waiting_));
        host_ = std::make_shared<WebHost>(WebHostOptions{.port = 0, .web_service_origin = kOrigin}, dispatcher_,
                                          *scope_);
        auto port = host_->start();
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
        host_header_ = "Host: 127.0.0.1:" + std::to_string(port_);
    }
    // Replaces the host with one of other server limits.
    void restart_host(http::ServerOptions server) {
        // The old host is stopped before its last reference goes. The new one has another port and
        // secret: the port and Host header are renewed below, while the secret is read from host_
        // at each use.
        host_->stop();
        host_ = std::make_shared<WebHost>(
            WebHostOptions{.port = 0, .web_service_origin = kOrigin, .server = server}, dispatcher_, *scope_);
        auto port = host_->start();
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
        host_header_ = "Host: 127.0.0.1:" + std::to_string(port_);
    }
    // The promise is set before the drain, because a "wait" command still blocked on it could not
    // finish. The host stops in between, so no new call reaches the dispatcher while it drains.
    void TearDown() override {
        release_.set_value();
        host_->stop();
        dispatcher_->drain();
    }

    // Uses one connection for one request and closes it on return. Tests check the optional before
    // they read it, so a connection without an answer fails there.
    std::optional<ClientResponse> send(const std::string& raw) {
        TestConnection c(port_);
        c.send(raw);
        return c.read_response();
    }
    // Puts the right Host header first, so callers list only what they add. Tests of foreign hosts
    // go through send() instead, to choose their own.
    std::optional<ClientResponse> get(const std::string& target, std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), host_header_);
        return send(make_request("GET", target, headers));
    }
    // The name goes into the path as written, so a caller can pass an encoded one. The secret is
    // taken from the current host, which keeps this working after restart_host.
    std::optional<ClientResponse> ipc(const std::string& name, const std::string& body,
                                      std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), {host_header_, "X-Tarvo-Secret: " + host_->secret()});
        return send(make_request("POST", "/ipc/" + name, headers, body));
    }
    std::string secret_query() const { return "?secret=" + host_->secret(); }

    std::promise<void> release_;
    std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
    fs::path resources_;
    std::unique_ptr<shell::AssetScope> scope_;
    std::shared_ptr<ipc::Dispatcher> dispatcher_;
    std::shared_ptr<WebHost> host_;
    std::uint16_t port_ = 0;
    std::string host_header_;
};

TEST_F(WebHostTest, UrlCarriesTheLaunchSecretAndHealthNeedsNone) {
    std::smatch m;
    const std::string url = host_->url();
    // 64 digits are the 32 random bytes of the secret at two digits each.
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]{64}))"))) << url;
    EXPECT_EQ(m[1], std::to_string(port_));
    EXPECT_EQ(m[2], host_->secret());

    // This host lives on the stack and has no shared owner, so start() must fail.
    WebHost other({}, dispatcher_, *scope_);
    auto not_shared = other.start();
    ASSERT_FALSE(not_shared);
    // Shares the dispatcher and scope with the fixture's host, but must draw a secret of its own.
    auto second = std::make_shared<WebHost>(WebHostOptions{}, dispatcher_, *scope_);
    ASSERT_TRUE(second->start());
    EXPECT_NE(second->secret(), host_->secret());
    second->stop();

    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(host_->resource_dir(), resources_);
}

// Each row is one set of headers and the status it must give. The two accepted names may be mixed
// between Host and Origin, while a missing port, another scheme or the literal "null" is refused.
// The row with an extra 1 turns port 40000 into 140000, which a comparison by suffix or part would
// let through.
TEST_F(WebHostTest, RefusesForeignHostsAndOrigins) {
    const std::string port = std::to_string(port_);
    const struct {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{"Host: 127.0.0.1:" + port}, 200},
        {{"Host: localhost:" + port}, 200},
        {{"Host: 127.0.0.1:" + port, "Origin: http://localhost:" + port}, 200},
        {{"Host: localhost:" + port, "Origin: http://127.0.0.1:" + port}, 200},
        {{"Host: 127.0.0.1"}, 403},
        {{"Host: 127.0.0.1:1" + port}, 403},
        {{"Host: evil.example:" + port}, 403},
        {{"Host: 127.0.0.1:" + port, "Origin: http://evil.example"}, 403},
        {{"Host: 127.0.0.1:" + port, "Origin: https://127.0.0.1:" + port}, 403},
        {{"Host: 127.0.0.1:" + port, "Origin: null"}, 403},
    };
    for (const auto& c : cases) {
        // Two routes that need no secret, so a 403 can come only from the Host and Origin check
        // that runs before routing.
        for (const char* target : {"/health", "/"}) {
            auto r = send(make_request("GET", target, c.headers));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << c.headers.back() << " " << target;
            if (c.status == 403) {
                EXPECT_EQ(r->body, "Forbidden");
            }
        }
    }
}

// Sends requests from a second local account, which takes the right to switch accounts; where that
// is not possible the test is skipped. The grant request even carries the right secret.
TEST_F(WebHostTest, AnotherLocalAccountGetsNothingEvenWithTheSecret) {
    const auto nobody = tarvo::testing::other_account();
    if (!nobody) GTEST_SKIP() << "needs root and the nobody account";
    const fs::path dir = tarvo::testing::make_temp_dir("granted");
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const std::string grant = base + "/ipc/grant";
    const std::vector<std::string> grant_args = {"-H", "X-Tarvo-Secret: " + host_->secret(), "-H",
                                                 "Content-Type: application/json", "-d",
                                                 "{\"dir\":" + json_string(dir.string()) + "}"};
    for (const auto& [url, extra] : {std::pair{base + "/health", std::vector<std::string>{}},
                                     std::pair{base + "/", std::vector<std::string>{}}, std::pair{grant, grant_args}}) {
        const auto outcome = tarvo::testing::curl_as(nobody, url, extra);
        // Zero means no HTTP status was received at all, which is stricter than a 403: the other
        // account does not learn what is listening.
        EXPECT_EQ(outcome.status, 0) << url;
        EXPECT_EQ(outcome.body, "") << url;
    }
    // Nothing was granted: a file of that folder is still refused.
    tarvo::testing::write_text_file(dir / "a.txt", "a");
    // Asked from the test's own account with the right secret, so the 403 shows that the folder is
    // still outside the scope.
    auto still_refused = get("/asset" + (dir / "a.txt").string() + secret_query());
    ASSERT_TRUE(still_refused);
    EXPECT_EQ(still_refused->status, 403);

    // The counterpart: the same address and arguments work from the test's own account. The
    // silence above is then due to the account and not to a malformed request.
    const auto own = tarvo::testing::curl_as(std::nullopt, base + "/health");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "ok");
    EXPECT_EQ(tarvo::testing::curl_as(std::nullopt, grant, grant_args).status, 200);
    auto served = get("/asset" + (dir / "a.txt").string() + secret_query());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

TEST_F(WebHostTest, ServesTheEmbeddedPageWithPolicyAndServiceMeta) {
    const auto* index = shell::find_frontend_asset("/index.html");
    ASSERT_NE(index, nullptr);
    // Built with the same helper the host uses, so on its own it could not show a helper that
    // inserts nothing. The literal meta tag looked for below covers that.
    const std::string expected_page = shell::inject_service_meta(index->data, kOrigin);
    for (const char* target : {"/", "/index.html"}) {
        auto r = get(target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, expected_page);
        EXPECT_NE(r->body.find("<meta name=\"tarvo-web-service\" content=\"https://svc.example.com\">"),
                  std::string::npos);
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r->header("Content-Security-Policy"), shell::content_security_policy(kOrigin));
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(r->header("Cache-Control"), "no-cache");
    }
    // Every other embedded file as it is, under its key.
    const auto table = shell::frontend_assets();
    // Walks the whole table. Strictly rising keys rule out duplicates and are what a search by
    // halves would need, and the lookup must return the table's own entry, not an equal copy.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& entry = table[i];
        ASSERT_TRUE(entry.key.starts_with("/"));
        if (i > 0) {
            EXPECT_LT(table[i - 1].key, entry.key);
        }
        EXPECT_EQ(shell::find_frontend_asset(entry.key), &entry);
        // Its served form differs from the table by the meta tag and was compared above.
        if (entry.key == "/index.html") continue;
        auto r = get(std::string(entry.key));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << entry.key;
        EXPECT_EQ(r->body, entry.data) << entry.key;
        EXPECT_EQ(r->header("Content-Type"), std::string(entry.content_type)) << entry.key;
    }
    EXPECT_EQ(shell::find_frontend_asset("/no-such-file.js"), nullptr);
    auto missing = get("/no-such-file.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // The path exists, so the wrong method gives 405 and not 404.
    auto posted = send(make_request("POST", "/", {host_header_}, "x"));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
}

// Covers where the tag lands and how the origin is escaped. An ordinary head gets it right after
// the opening tag, before the title.
TEST(InjectServiceMeta, GoesRightAfterTheHeadTag) {
    EXPECT_EQ(shell::inject_service_meta("<html><head><title>t</title></head></html>", "https://a.b"),
              "<html><head><meta name=\"tarvo-web-service\" content=\"https://a.b\"><title>t</title></head></html>");
    // Tag names match in any case, and the page's own spelling is kept.
    EXPECT_EQ(shell::inject_service_meta("<HTML><HEAD>x", "o"), "<HTML><HEAD><meta name=\"tarvo-web-service\" content=\"o\">x");
    // A head with attributes is passed up to its closing bracket, not cut after the tag name.
    EXPECT_EQ(shell::inject_service_meta("<head data-x=\"1\">x", "o"),
              "<head data-x=\"1\"><meta name=\"tarvo-web-service\" content=\"o\">x");
    // With no head the meta tag goes in front of everything. The quote and brackets of the origin
    // are escaped, so the value cannot end the attribute and start a tag of its own.
    EXPECT_EQ(shell::inject_service_meta("<p>bare</p>", "\"><script>"),
              "<meta name=\"tarvo-web-service\" content=\"&quot;&gt;&lt;script&gt;\"><p>bare</p>");
}

// Checks names, bodies, errors and the secret of a call, all through real requests.
TEST_F(WebHostTest, CarriesCallsToTheDispatcher) {
    auto ok = ipc("echo", R"({"message":"你好"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->header("Content-Type"), "application/json");
    EXPECT_EQ(ok->body, R"({"message":"你好"})");

    // Errors and successes share the JSON content type; only the status tells them apart. "%65cho"
    // has to decode to "echo". The expected parse errors are taken from json::parse itself, so the
    // test does not depend on their wording. In the last row the body is valid JSON but is
    // declared as bytes, so it must reach the command unparsed.
    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> headers;
        int status;
        std::string reply;
    } cases[] = {
        {"window_label", "", {}, 200, R"("main")"},  // an empty body is {}
        {"%65cho", R"({"message":"x"})", {}, 200, R"({"message":"x"})"},
        {"nope", "{}", {}, 400, json_string("Command nope not found")},
        {"no%20such", "{}", {}, 400, json_string("Command no such not found")},
        {"fails", "{}", {}, 400, json_string("出错了：磁盘已满")},
        {"echo", "{\"message\":", {}, 400, json_string("invalid JSON body: " + json::parse("{\"message\":").error())},
        {"echo", "[1] x", {}, 400, json_string("invalid JSON body: " + json::parse("[1] x").error())},
        {"echo",
         "{\"message\":\"x\"}",
         {"Content-Type: application/octet-stream"},
         400,
         json_string("invalid args `message` for command `echo`: command echo expected a value for key message but "
                     "the IPC call used a bytes payload")},
    };
    for (const auto& c : cases) {
        auto r = ipc(c.name, c.body, c.headers);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << " " << c.body;
        EXPECT_EQ(r->body, c.reply) << c.name << " " << c.body;
        EXPECT_EQ(r->header("Content-Type"), "application/json") << c.name;
    }

    // The secret: missing, wrong, or of another length.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{host_header_}, {host_header_, "X-Tarvo-Secret: " + std::string(64, '0')},
          {host_header_, "X-Tarvo-Secret: " + host_->secret() + "0"}}) {
        auto r = send(make_request("POST", "/ipc/echo", headers, R"({"message":"x"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "Forbidden");
    }
    // Carries the right secret, so the 405 comes from the method alone.
    auto got = get("/ipc/echo", {"X-Tarvo-Secret: " + host_->secret()});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405);
}

// The two record commands build the same value, one sending it as finished text and one piece by
// piece. Status, header order, header values and body must all agree, so a client cannot tell
// which form it received.
TEST_F(WebHostTest, AReplyWrittenAsItIsSentIsTheWholeReplyOnTheWire) {
    // One piece, a few, and some hundreds of them.
    for (const int entries : {1, 2000, 200000}) {
        const std::string body = R"({"entries":)" + std::to_string(entries) + "}";
        auto whole = ipc("record", body);
        auto pieces = ipc("record_in_pieces", body);
        ASSERT_TRUE(whole && pieces) << entries;
        EXPECT_EQ(pieces->status, 200) << entries;
        EXPECT_EQ(pieces->status, whole->status) << entries;
        ASSERT_EQ(pieces->headers.size(), whole->headers.size()) << entries;
        for (std::size_t i = 0; i < whole->headers.size(); ++i) {
            EXPECT_EQ(pieces->headers[i].name, whole->headers[i].name) << entries;
            EXPECT_EQ(pieces->headers[i].value, whole->headers[i].value) << entries;
        }
        // The size is compared first for a readable message. The bodies are then compared as a
        // plain bool, since EXPECT_EQ would print many megabytes on a mismatch.
        EXPECT_EQ(pieces->body.size(), whole->body.size()) << entries;
        EXPECT_TRUE(pieces->body == whole->body) << entries;
    }
    // The command fails before its first piece, so this must be an ordinary 400 with a JSON
    // message, not a 200 that breaks off.
    auto refused = ipc("record_in_pieces", R"({"entries":0})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, json_string("没有可写的记录"));
    // Cut off while it is sent: the next call is answered in full.
    {
        TestConnection gone(port_);
        // The connection closes at the end of this block with nothing read. The reply is many
        // megabytes, so the server is likely to lose its client while still writing.
        gone.send(make_request("POST", "/ipc/record_in_pieces", {host_header_, "X-Tarvo-Secret: " + host_->secret()},
                               R"({"entries":200000})"));
    }
    auto after = ipc("record_in_pieces", R"({"entries":2})");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, ipc("record", R"({"entries":2})")->body);
}

TEST_F(WebHostTest, EventStreamsCarryEmittedEventsAndDropClosedClients) {
    // Has the length of a real secret, so it is refused for its content and not for its size.
    auto refused = get("/events?secret=" + std::string(64, 'a'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    auto client = std::make_unique<TestConnection>(port_);
    client->send(make_request("GET", "/events" + secret_query(), {host_header_}));
    // Reads the head alone, because the body of an event stream has no end to wait for.
    auto head = client->read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    // Can be checked right away: the stream is registered before its head goes out.
    EXPECT_EQ(host_->event_stream_count(), 1u);

    // The line break inside the value travels as the two characters \n, so the event keeps a
    // single data line and the blank line after it still marks its end.
    host_->emit("progress", json::parse(R"({"z":1,"a":"x\ny"})").value());
    // Keys keep the emitter's order.
    EXPECT_EQ(client->next_chunk(), "event: progress\ndata: {\"z\":1,\"a\":\"x\\ny\"}\n\n");

    // A command's emit reaches the same stream: its app is this host.
    auto r = ipc("notify", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(client->next_chunk(), "event: progress\ndata: {\"step\":2}\n\n");

    // Closes the client's side. The host finds out when a write fails or at its next look at the
    // connection, so the loop emits to provoke writes and waits for the count to fall to zero.
    client.reset();
    EXPECT_TRUE(eventually([&] {
        host_->emit("tick", nullptr);
        return host_->event_stream_count() == 0;
    }));
}

TEST_F(WebHostTest, ServesFilesTheScopeAllowsWithRanges) {
    const fs::path dir = tarvo::testing::make_temp_dir("media");
    const fs::path outside = tarvo::testing::make_temp_dir("outside");
    std::string content;
    // Bytes repeat every 251, which is prime, so a slice shifted by a block size such as 4096
    // would not match. The values include zero bytes and line breaks, which the transfer must
    // leave as they are.
    for (int i = 0; i < 100'000; ++i) content.push_back(static_cast<char>(i % 251));
    tarvo::testing::write_text_file(dir / "a b/clip.mp4", content);
    tarvo::testing::write_text_file(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", dir / "link.txt");

    const std::string clip = (dir / "a b/clip.mp4").string();
    // Encodes every slash of the path, so the name after "/asset/" begins with %2F and has to be
    // decoded before the scope is asked.
    const std::string encoded = "/asset/" + std::regex_replace(std::regex_replace(clip, std::regex("/"), "%2F"),
                                                               std::regex(" "), "%20");
    // The secret is right and the file exists, so the 403 shows that nothing is served before the
    // folder is granted.
    auto before = get(encoded + secret_query());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 403);

    // Granted the way the page's commands do it.
    auto granted = ipc("grant", "{\"dir\":" + json_string(dir.string()) + "}");
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->status, 200) << granted->body;

    auto whole = get(encoded + secret_query());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(whole->body, content);

    // The path written with plain slashes is the same file.
    auto part = get("/asset" + std::regex_replace(clip, std::regex(" "), "%20") + secret_query(),
                    {"Range: bytes=1000-1999"});
    // Range ends are inclusive, so 1000-1999 is exactly 1000 bytes out of 100000.
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->header("Content-Range"), "bytes 1000-1999/100000");
    EXPECT_EQ(part->body, content.substr(1000, 1000));

    // The last byte is number 99999, so a range that starts at 100000 has nothing to give.
    auto unsatisfiable = get(encoded + secret_query(), {"Range: bytes=100000-"});
    ASSERT_TRUE(unsatisfiable);
    EXPECT_EQ(unsatisfiable->status, 416);

    // A link or a path that leads out of the granted folder is 403, while an absent file inside it
    // is 404. "a%zz" is not a valid escape and ends as 404 before the scope is asked. The last two
    // rows name a file that is allowed, with the secret missing or wrong.
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {"/asset" + (dir / "link.txt").string() + secret_query(), 403},
        {"/asset" + (dir / "../outside/secret.txt").string() + secret_query(), 403},
        {"/asset" + (outside / "secret.txt").string() + secret_query(), 403},
        {"/asset" + (dir / "none.mp4").string() + secret_query(), 404},
        {"/asset" + (dir / "a%zz").string() + secret_query(), 404},
        {encoded, 403},
        {encoded + "?secret=" + std::string(64, 'f'), 403},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
    }
}

// The material database lies in a folder the page reads, but neither it nor
// a journal of it is ever served: not by its own path, not through a granted
// folder holding a link or a second name of it.
TEST_F(WebHostTest, NeverServesTheMaterialDatabaseOrItsJournals) {
    tarvo::testing::TempDataRoot root;
    // The host refers to the old scope, so it is stopped before that scope is replaced. The new
    // scope is built while the temporary data root is in place. restart_host stops the host again,
    // which does no harm.
    host_->stop();
    scope_ = std::make_unique<shell::AssetScope>(resources_);
    restart_host({});
    const fs::path sucai = root.data_root() / "sucai";
    const fs::path database = sucai / "tarvo-sucai.db";
    fs::create_directories(sucai);
    tarvo::testing::write_text_file(sucai / "s.jpg", "picture");
    const fs::path granted = tarvo::testing::make_temp_dir("granted");
    auto db = sqlite::Database::open(database);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    fs::create_symlink(database, granted / "link.db");
    // A hard link has no target to resolve: it is the same file under another name, so comparing
    // paths alone would not recognise it.
    fs::create_hard_link(database, granted / "second-name.db");
    ASSERT_EQ(ipc("grant", "{\"dir\":" + json_string(granted.string()) + "}")->status, 200);
    auto status_of = [&](const fs::path& file) { return get("/asset" + file.string() + secret_query())->status; };
    // A picture beside the database is served, so the refusals below are not due to the folder
    // being closed.
    EXPECT_EQ(status_of(sucai / "s.jpg"), 200);
    auto refused = [&](const char* when) {
        // Lists the folder afresh on each call, so whatever files SQLite has there at that moment
        // are tested too.
        for (const auto& file : fs::directory_iterator(sucai)) {
            if (file.path().filename() != "s.jpg") EXPECT_EQ(status_of(file.path()), 403) << when << " " << file.path();
        }
        EXPECT_EQ(status_of(granted / "link.db"), 403) << when;
        EXPECT_EQ(status_of(granted / "second-name.db"), 403) << when;
    };
    // A write transaction open: the rollback journal is there.
    ASSERT_TRUE(db->exec("BEGIN; INSERT INTO t VALUES (2)"));
    // In the default journal mode SQLite deletes this file at commit, so the check has to happen
    // while the transaction is open.
    ASSERT_TRUE(fs::exists(sucai / "tarvo-sucai.db-journal"));
    refused("with a rollback journal");
    // SQLite cannot switch to WAL inside a transaction, so the commit comes first. The insert then
    // gives the log something to hold, and db stays open because closing the last connection would
    // normally remove both extra files.
    ASSERT_TRUE(db->exec("COMMIT; PRAGMA journal_mode = WAL; INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(fs::exists(sucai / "tarvo-sucai.db-wal"));
    ASSERT_TRUE(fs::exists(sucai / "tarvo-sucai.db-shm"));
    refused("in WAL mode");
}

// These requests carry no secret, so it is the file name checks that must hold.
TEST_F(WebHostTest, PreviewAudioIsServedFromTheResourcesOnly) {
    const std::string music(50000, 'm');
    tarvo::testing::write_text_file(resources_ / "preview-audio" / "demo.mp3", music);
    tarvo::testing::write_text_file(resources_ / "secret.txt", "not music");
    fs::create_symlink(resources_ / "secret.txt", resources_ / "preview-audio" / "link.mp3");
    // Nobody ever writes to this pipe. A plain blocking open would hang the request, so getting a
    // 404 at all is part of the test.
    ASSERT_EQ(::mkfifo((resources_ / "preview-audio" / "pipe.mp3").c_str(), 0600), 0);

    auto whole = get("/preview-audio/demo.mp3");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "audio/mpeg");
    EXPECT_TRUE(whole->body == music) << whole->body.size();
    // Audio elements seek with ranges.
    auto part = get("/preview-audio/demo.mp3", {"Range: bytes=100-199"});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == music.substr(100, 100)) << part->body.size();

    // In turn: an encoded slash, encoded dots before a real slash, a link to a file outside the
    // folder, a pipe, an absent file, an empty name and a name that starts with a dot.
    for (const std::string target : {"/preview-audio/..%2Fsecret.txt", "/preview-audio/%2E%2E/secret.txt",
                                     "/preview-audio/link.mp3", "/preview-audio/pipe.mp3", "/preview-audio/none.mp3", "/preview-audio/",
                                     "/preview-audio/.hidden"}) {
        auto r = get(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
        // Looks at the body as well, so a failure shows whether the text of the outside file got
        // through.
        EXPECT_NE(r->body, "not music") << target;
    }
    auto posted = send(make_request("POST", "/preview-audio/demo.mp3", {host_header_}, ""));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
}

// Slots were once held by anyone who connected: 64 silent or trickling
// clients locked every call out with 503.
TEST_F(WebHostTest, SlowAndIdleClientsDoNotLockOutCalls) {
    // Makes 128 open connections: half send nothing, and the other half send one byte per round.
    std::vector<std::unique_ptr<TestConnection>> idle, slow;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<TestConnection>(port_));
        slow.push_back(std::make_unique<TestConnection>(port_));
    }
    const std::string head = "POST /ipc/echo HTTP/1.1\r\n" + host_header_ + "\r\n";
    // A byte a second from each slow client, for a few seconds (all within
    // the real deadlines), and calls from a fresh client all along.
    for (std::size_t second = 0; second < 3; ++second) {
        if (second > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        // Over the three rounds each slow client sends just "P", "O" and "S", so none of them
        // completes a request line.
        for (auto& c : slow) ASSERT_TRUE(c->send(head.substr(second, 1)));
        // Uses a fresh connection in every round, so a server with its slots taken by the held
        // clients would fail here.
        auto call = ipc("echo", R"({"message":"still here"})");
        ASSERT_TRUE(call) << "second " << second;
        EXPECT_EQ(call->status, 200);
        EXPECT_EQ(call->body, R"({"message":"still here"})");
        auto health = get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
    // They were all still connected, not turned away.
    for (auto* held : {&idle, &slow}) {
        // A closed connection or a 503 would make the socket readable. Finding nothing to read
        // means each client is still connected and has been sent nothing.
        for (auto& c : *held) EXPECT_FALSE(c->readable(std::chrono::milliseconds(0)));
    }
}

TEST_F(WebHostTest, EventSubscribersHaveTheirOwnCapAndTakeNoRequestWorkers) {
    // Fewer workers than subscribers; the subscriber cap is the real default.
    http::ServerOptions server;
    // Four workers against sixteen streams: if a stream held a worker, the fifth subscriber could
    // not be answered.
    server.max_workers = 4;
    restart_host(server);
    // The counts below are written for this default, so a changed default stops the test here
    // instead of failing less clearly later.
    ASSERT_EQ(server.max_streams, 16u);
    auto subscribe = [&](TestConnection& c) {
        c.send(make_request("GET", "/events" + secret_query(), {host_header_}));
        return c.read_head();
    };
    std::vector<std::unique_ptr<TestConnection>> subscribers;
    for (int i = 0; i < 16; ++i) {
        subscribers.push_back(std::make_unique<TestConnection>(port_));
        auto head = subscribe(*subscribers.back());
        ASSERT_TRUE(head) << i;
        ASSERT_EQ(head->status, 200) << i;
    }
    // All sixteen are registered at once, so the call that follows is made at the full cap.
    EXPECT_EQ(host_->event_stream_count(), 16u);
    auto call = ipc("echo", R"({"message":"x"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200);

    // The seventeenth subscriber is told 503 and disconnected, and ordinary calls must go on
    // working after that.
    TestConnection over(port_);
    auto refused = subscribe(over);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(over.closed_by_server());
    call = ipc("echo", R"({"message":"y"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200);

    // Every subscriber still hears events; one that leaves frees its place.
    host_->emit("tick", nullptr);
    // A null payload still makes a complete event, with "null" as its data.
    for (auto& c : subscribers) EXPECT_EQ(c->next_chunk(), "event: tick\ndata: null\n\n");
    subscribers.pop_back();
    bool reopened = false;
    // The host notices a departed client only after a moment, so its place is asked for again up
    // to 100 times, 50 ms apart. The stream that gets in is kept open.
    for (int i = 0; i < 100 && !reopened; ++i) {
        auto again = std::make_unique<TestConnection>(port_);
        auto head = subscribe(*again);
        reopened = head && head->status == 200;
        if (reopened) {
            subscribers.push_back(std::move(again));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(reopened);
}

TEST_F(WebHostTest, StopEndsStreamsAndWaitingCalls) {
    TestConnection events(port_);
    events.send(make_request("GET", "/events" + secret_query(), {host_header_}));
    ASSERT_TRUE(events.read_head());

    // A client that leaves mid-request costs nothing.
    {
        TestConnection quitter(port_);
        // Announces 50 bytes of body, sends one and disconnects, so the request is never complete.
        quitter.send("POST /ipc/echo HTTP/1.1\r\n" + host_header_ + "\r\nContent-Length: 50\r\n\r\n{");
    }

    TestConnection waiting(port_);
    waiting.send(make_request("POST", "/ipc/wait", {host_header_, "X-Tarvo-Secret: " + host_->secret()}, "{}"));
    // Waits until the command is running; otherwise stop() could come before the call exists, and
    // the test would not cover a waiting one.
    ASSERT_TRUE(eventually([&] { return waiting_->load(); }));
    EXPECT_EQ(host_->event_stream_count(), 1u);

    auto health = get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // The command is still blocked, because its promise is not set until TearDown. The 503 read
    // below can therefore come only from stop() cancelling the wait, and stop() itself must return
    // without the command finishing.
    host_->stop();
    EXPECT_TRUE(events.closed_by_server());
    auto answer = waiting.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    // The page shows this to the user as the call's error.
    EXPECT_EQ(answer->body, json_string("客户端正在关闭，本次操作未完成，请重新打开客户端后重试。"));
    EXPECT_TRUE(waiting.closed_by_server());
    // stop() empties the stream list itself, so the count is zero without another emit() to prune
    // it.
    EXPECT_EQ(host_->event_stream_count(), 0u);
}

}  // namespace
}  // namespace tarvo::web
