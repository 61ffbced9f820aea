/*
 * Tests the server over real loopback connections, and the decoding, query, range and content type
 * functions by direct calls. Server tests use a fixture that starts a server on a port the system
 * picks; each then sends raw requests and checks the parsed answers, the closing of connections
 * and the server's connection count. Handlers run on the server's threads, so what they share with
 * a test is atomic or guarded by a mutex. Where a test depends on the server's state, it first
 * waits for a connection count or for handlers to have arrived, because accepting and closing
 * happen on other threads.
 */
#include "platform/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http/http_test_client.h"
#include "platform/process.h"
#include "support/other_account.h"
#include "support/temp_data_root.h"

namespace tarvo::http {
namespace {

using testing::round_trip;
using testing::make_request;
using testing::TestConnection;
using testing::ClientResponse;
using namespace std::string_literals;

// The server answers 400 to an HTTP/1.1 request without exactly one Host header, so ordinary
// requests carry this one.
const std::vector<std::string> kHost = {"Host: 127.0.0.1"};

// Echoes what it was given, and a few fixed routes.
Response echo(const Request& r) {
    // Thrown on the server's side of the call, to show that an exception in a handler still gives
    // the client an answer.
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/chunked") {
        Response out;
        out.stream = [](BodyWriter& w) {
            w.write("one,");
            // A chunk of length zero ends a chunked body, so an empty write must not go out as
            // one. The client still has to receive "two" after it.
            w.write("");
            w.write("two");
        };
        return out;
    }
    if (r.path == "/sized") {
        Response out;
        out.stream_length = 6;
        // The two pieces add up to the announced 6 bytes. The && skips the second write once the
        // first has failed.
        out.stream = [](BodyWriter& w) { w.write("abc") && w.write("def"); };
        return out;
    }
    if (r.path == "/short") {
        Response out;
        // Announces ten bytes and writes three, so the body cannot be completed as framed.
        out.stream_length = 10;
        out.stream = [](BodyWriter& w) { w.write("abc"); };
        return out;
    }
    // Puts the parsed parts into the body so that a test can compare them in one string. An empty
    // query and body leave "GET /2 ?  | ", with two spaces after the question mark.
    std::string text = r.method + " " + r.path + " ? " + r.query + " | " + r.body;
    if (auto h = r.header("x-probe")) text += " | " + std::string(*h);
    return Response::text(200, text);
}

// Holds requests to /block until released; /stream is a long-lived stream.
// Owned by the fixture and opened when the fixture goes, before the server
// stops: a test that fails while requests are held still ends, instead of
// hanging on workers that wait for a release that never comes.
class Gate {
public:
    // Runs on several worker threads at once. The counter and the flag are touched under the
    // mutex; /stream and the echo routes need neither.
    Response handle(const Request& r) {
        if (r.path == "/block") {
            std::unique_lock lock(mutex_);
            // Counted and announced before waiting, so wait_blocked can tell that this request has
            // reached its handler. The wait then gives up the mutex, which lets further requests
            // in.
            ++blocked_;
            changed_.notify_all();
            // The flag is never reset, so a /block request that comes after the release passes
            // straight through.
            changed_.wait(lock, [&] { return released_; });
            return Response::text(200, "released");
        }
        if (r.path == "/stream") {
            Response out;
            out.long_lived = true;
            // Captures nothing, because it runs after handle has returned. It ends when the client
            // leaves or the server stops, both reported by closed().
            out.stream = [](BodyWriter& w) {
                w.write("hello");
                while (!w.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
            return out;
        }
        return echo(r);
    }
    // Counts arrivals since the gate was made, not requests held now, as the counter never goes
    // down. False after ten seconds, so a missing request fails the test instead of hanging it.
    bool wait_blocked(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int blocked_ = 0;
    bool released_ = false;
};

class ServerTest : public ::testing::Test {
protected:
    // Opens the gate before the members go: the server (declared after it)
    // stops first and joins workers that can now finish.
    ~ServerTest() override { gate_.release(); }
    // A second call replaces the server: the assignment destroys the old one, which stops it,
    // before the new one starts. The ASSERT lines leave this helper and not the calling test,
    // which then goes on with the port it had before.
    void start(ServerOptions options = {}, Handler handler = echo) {
        server_ = std::make_unique<Server>(options, std::move(handler));
        auto port = server_->start();
        ASSERT_TRUE(port) << port.error();
        ASSERT_NE(*port, 0);
        port_ = *port;
    }
    // Gives up after a generous while, so a fault fails the test instead of hanging it.
    bool connections_reach(std::size_t n) {
        // Polls, because connections are accepted and closed on the server's own threads. 2000
        // rounds of 5 ms make about ten seconds.
        for (int i = 0; i < 2000 && server_->connection_count() != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return server_->connection_count() == n;
    }
    // Declared before the server and therefore destroyed after it, so a handler that is still
    // finishing can use it.
    Gate gate_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(ServerTest, PassesRequestsThroughAndKeepsConnectionsAlive) {
    start();
    TestConnection c(port_);
    // Covers three things in one request: the path stays percent-encoded, the query keeps a name
    // without a value, and the blanks around a header value are dropped.
    ASSERT_TRUE(c.send(make_request("POST", "/a%20b?x=1&y", {"Host: h", "X-Probe:  padded  "}, "payload")));
    auto first = c.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "POST /a%20b ? x=1&y | payload | padded");
    EXPECT_EQ(first->header("Content-Type"), "text/plain; charset=utf-8");
    // Staying open is the default in HTTP/1.1, so the answer says nothing about it.
    EXPECT_FALSE(first->header("Connection"));

    // Same connection; two pipelined requests come back in order.
    ASSERT_TRUE(c.send(make_request("GET", "/2", kHost) + make_request("GET", "/3", kHost)));
    auto second = c.read_response();
    auto third = c.read_response();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->body, "GET /2 ?  | ");
    EXPECT_EQ(third->body, "GET /3 ?  | ");

    ASSERT_TRUE(c.send(make_request("GET", "/last", {"Host: h", "Connection: close"})));
    auto last = c.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Connection"), "close");
    // The client asked for the close, so the server has to end the connection once this answer is
    // out.
    EXPECT_TRUE(c.closed_by_server());
}

// The defaults are the reverse of HTTP/1.1: a 1.0 connection closes after its answer unless the
// client asks to keep it. Host is not demanded of these requests either.
TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
    start();
    TestConnection plain(port_);
    plain.send("GET /old HTTP/1.0\r\n\r\n");
    auto r = plain.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /old ?  | ");
    EXPECT_TRUE(plain.closed_by_server());

    TestConnection kept(port_);
    kept.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    r = kept.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    // Succeeds only if the first answer left the connection open. This request does not ask for
    // that again.
    kept.send("GET /b HTTP/1.0\r\n\r\n");
    r = kept.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /b ?  | ");
}

TEST_F(ServerTest, RefusesMalformedRequestsAndCloses) {
    ServerOptions options;
    // Small enough to test both sides of the limit: a length of 17 is refused with 413, and a body
    // of 16 passes at the end.
    options.max_body_bytes = 16;
    start(options);
    std::string many_headers = "GET / HTTP/1.1\r\nHost: h\r\n";
    // With Host this makes 101 headers, one more than the default of 100.
    for (int i = 0; i < 100; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    // 70 KiB in one header, past the default head limit of 64 KiB.
    const std::string huge_header = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    // The raw text is a std::string so that one case can hold a NUL byte. That literal needs its s
    // suffix, as without it the text would end at the NUL.
    const struct {
        std::string raw;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 400},                                  // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},             // two
        {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", 400},
        {"GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTQ/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, 400},
        {"GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
        {many_headers, 431},
        {huge_header, 431},
    };
    // Each case needs a connection of its own, because the server closes after every refusal.
    for (const auto& c : cases) {
        TestConnection conn(port_);
        conn.send(c.raw);
        auto r = conn.read_response();
        ASSERT_TRUE(r) << c.raw.substr(0, 60);
        EXPECT_EQ(r->status, c.status) << c.raw.substr(0, 60);
        EXPECT_EQ(r->header("Connection"), "close") << c.raw.substr(0, 60);
        EXPECT_TRUE(conn.closed_by_server()) << c.raw.substr(0, 60);
    }
    // Equal repeated lengths and a body right at the limit are fine.
    auto ok = round_trip(port_, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\nContent-Length: 16\r\n\r\n" +
                                  std::string(16, 'b'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
    start();
    TestConnection c(port_);
    c.send("PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // Reads a head alone, since an interim answer has no body. The four bytes are held back until
    // it has come, so a server that waited for the body first would fail here.
    auto interim = c.read_head();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    c.send("data");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "PUT /up ?  | data");
}

// Pins the listed defaults, so changing one in ServerOptions fails here. Options that are not
// listed, such as the reserve of descriptors or the number of event loops, are not checked by this
// test.
TEST(ServerOptions, DefaultLimitsAreTheStatedOnes) {
    using std::chrono::milliseconds;
    const ServerOptions o;
    EXPECT_EQ(o.max_connections, 512u);
    EXPECT_EQ(o.max_workers, 64u);
    EXPECT_EQ(o.max_streams, 16u);
    EXPECT_EQ(o.idle_timeout, milliseconds(5'000));
    EXPECT_EQ(o.head_timeout, milliseconds(10'000));
    EXPECT_EQ(o.body_timeout, milliseconds(10'000));
    EXPECT_EQ(o.write_timeout, milliseconds(10'000));
    EXPECT_EQ(o.min_transfer_rate, 256u * 1024);
    EXPECT_EQ(o.max_body_bytes, 64u * 1024 * 1024);
}

TEST_F(ServerTest, TimesOutSilentAndStalledClients) {
    ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(100);
    options.head_timeout = std::chrono::milliseconds(100);
    options.body_timeout = std::chrono::milliseconds(100);
    start(options);
    TestConnection idle(port_);
    // Not one byte was sent, so the idle limit applies and the connection is closed.
    EXPECT_TRUE(idle.closed_by_server());

    TestConnection stalled(port_);
    // The first bytes of a head start the head limit. As a request has begun, its client is told
    // 408 before the close.
    stalled.send("GET / HTTP/1.1\r\nHost:");
    auto r = stalled.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->header("Connection"), "close");

    TestConnection short_body(port_);
    // The head is complete and two of five body bytes have come, so the body limit applies. Five
    // bytes at the default rate add next to nothing to its 100 ms.
    short_body.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab");
    r = short_body.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);

    // Kept alive after an answer, then silent: closed, freeing its place.
    TestConnection kept(port_);
    kept.send(make_request("GET", "/one", kHost));
    r = kept.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header("Connection"));
    EXPECT_TRUE(kept.closed_by_server());
    // The client objects are all still in scope, so the count can reach zero only because the
    // server closed its side of each.
    EXPECT_TRUE(connections_reach(0));
}

// Each new byte once restarted the wait: a head may take its time per byte,
// never in all.
TEST_F(ServerTest, CutsOffAHeadThatTricklesPastItsDeadline) {
    ServerOptions options;
    options.head_timeout = std::chrono::milliseconds(500);
    start(options);
    TestConnection slow(port_);
    // No blank line ends this head, so it can never become a complete request. Its 433 bytes at 25
    // ms each would take more than ten seconds, far past the 500 ms limit.
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(400, 'a');
    std::size_t sent = 0;
    // The wait for an answer doubles as the pause between bytes: the loop ends as soon as the
    // server has sent something.
    while (sent < head.size() && !slow.readable(std::chrono::milliseconds(25))) {
        ASSERT_TRUE(slow.send(head.substr(sent++, 1)));
    }
    // Had every byte gone out, the loop would have ended without any answer from the server.
    ASSERT_LT(sent, head.size()) << "the head was never cut off";
    auto r = slow.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(slow.closed_by_server());
}

TEST_F(ServerTest, GivesABodyTimeInProportionToItsLength) {
    ServerOptions options;
    options.body_timeout = std::chrono::milliseconds(200);
    options.min_transfer_rate = 500;  // 2000 bytes: 4.2 s in all
    start(options);
    TestConnection c(port_);
    const std::string body(2000, 'b');
    ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n"));
    // Well past the floor, well within the allowance for its length.
    for (std::size_t i = 0; i < body.size(); i += 200) {
        // Ten pieces with 80 ms before each take at least 800 ms: more than the fixed 200 ms, and
        // far less than the 4.2 seconds allowed for 2000 bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        ASSERT_TRUE(c.send(std::string_view(body).substr(i, 200)));
    }
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST /up ?  | " + body);
}

// The first requests share one connection, so each answer has to be framed exactly: a stray or
// missing byte would spoil the one after it.
TEST_F(ServerTest, StreamsBodiesChunkedOrSized) {
    start();
    TestConnection c(port_);
    c.send(make_request("GET", "/chunked", kHost));
    auto chunked = c.read_response();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(chunked->body, "one,two");

    c.send(make_request("GET", "/sized", kHost));
    auto sized = c.read_response();
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->header("Content-Length"), "6");
    EXPECT_EQ(sized->body, "abcdef");

    // The answer to HEAD gives the length that GET would have, but no body follows it.
    c.send(make_request("HEAD", "/sized", kHost));
    auto head = c.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), "6");
    // The connection is still in step: nothing of the body was sent.
    c.send(make_request("GET", "/after-head", kHost));
    auto after = c.read_response();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "GET /after-head ?  | ");

    // A streamed body that falls short of its length cannot be framed: the connection ends.
    c.send(make_request("GET", "/short", kHost));
    // Reads the head alone, because the ten bytes it announces never come in full.
    auto cut = c.read_head();
    ASSERT_TRUE(cut);
    EXPECT_TRUE(c.closed_by_server());

    // HTTP/1.0 has no chunks: the body runs to the close.
    auto old = round_trip(port_, "GET /chunked HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->header("Transfer-Encoding"));
    // Without chunk framing the client gets the bare pieces, joined, and takes the close as the
    // end.
    EXPECT_EQ(old->body, "one,two");
}

TEST_F(ServerTest, HandlerExceptionsBecome500) {
    start();
    auto r = round_trip(port_, make_request("GET", "/throw", kHost));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
}

TEST_F(ServerTest, WaitingClientsHoldNoWorkersAndBusyWorkersGive503) {
    ServerOptions options;
    // Few enough to fill with two held requests, and far below the number of waiting clients.
    options.max_workers = 2;
    start(options, [&](const Request& r) { return gate_.handle(r); });
    // Far more silent or half-sent clients than workers.
    std::vector<std::unique_ptr<TestConnection>> waiting;
    // Four connections stay silent and four send the start of a head, so both kinds of waiting are
    // covered.
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<TestConnection>(port_));
        if (i % 2) waiting.back()->send("GET / HTTP/1.1\r\nHo");
    }
    // Makes sure that the server holds all eight before the next request shows that a worker is
    // still free.
    ASSERT_TRUE(connections_reach(8));
    auto r = round_trip(port_, make_request("GET", "/fine", kHost));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // Both workers at work: a third complete request is refused at once.
    TestConnection a(port_), b(port_);
    a.send(make_request("GET", "/block", kHost));
    b.send(make_request("GET", "/block", kHost));
    // Without this wait the third request could arrive before the other two had taken their
    // workers, and would then be answered normally.
    ASSERT_TRUE(gate_.wait_blocked(2));
    auto busy = round_trip(port_, make_request("GET", "/", kHost));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "Service Unavailable");
    EXPECT_EQ(busy->header("Retry-After"), "1");
    gate_.release();
    for (auto* c : {&a, &b}) {
        auto answer = c->read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "released");
    }

    // Clients that vanish mid-request.
    waiting[0]->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
    waiting.clear();
    a.close();
    b.close();
    // Covers every kind of client that left: silent, in the middle of a head or a body, and kept
    // alive after an answer.
    ASSERT_TRUE(connections_reach(0));
    r = round_trip(port_, make_request("GET", "/fine", kHost));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, AFullTableMakesRoomByClosingTheLongestWaiting) {
    ServerOptions options;
    options.max_connections = 3;
    start(options);
    // A head without its closing blank line, which keeps the connection reading. Sending the
    // missing line end later completes the request.
    const auto partial = "GET / HTTP/1.1\r\nHost: h\r\n";
    auto oldest_reading = std::make_unique<TestConnection>(port_);
    oldest_reading->send(partial);
    // Waiting for the count after each connection fixes the order in which the server sees them.
    // The test depends on that order, since age decides who is closed.
    ASSERT_TRUE(connections_reach(1));
    TestConnection idle(port_);
    ASSERT_TRUE(connections_reach(2));
    TestConnection reading(port_);
    reading.send(partial);
    ASSERT_TRUE(connections_reach(3));

    // An idle connection goes first, however young.
    auto r = round_trip(port_, make_request("GET", "/new", {"Host: h", "Connection: close"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(idle.closed_by_server());
    // Neither an answer nor a close has arrived on the two that are reading. Either one would make
    // the socket readable.
    EXPECT_FALSE(oldest_reading->readable(std::chrono::milliseconds(0)));
    EXPECT_FALSE(reading.readable(std::chrono::milliseconds(0)));

    // Then the one longest at its request.
    ASSERT_TRUE(connections_reach(2));
    // Fills the third place again, this time with a reading client, so that no idle connection is
    // left to give way.
    TestConnection third(port_);
    third.send(partial);
    ASSERT_TRUE(connections_reach(3));
    r = round_trip(port_, make_request("GET", "/newer", {"Host: h", "Connection: close"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(oldest_reading->closed_by_server());
    // The survivors still finish their requests.
    for (auto* c : {&reading, &third}) {
        // The blank line that was missing: the head becomes complete, and its 200 shows that
        // making room left this connection untouched.
        c->send("\r\n");
        auto answer = c->read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
}

// Several event loops accept from the one socket: the caps hold for all of
// them together, and a burst of clients is answered in full.
TEST_F(ServerTest, SeveralEventLoopsKeepOneTableAndAnswerABurst) {
    ServerOptions options;
    // Set explicitly, so the test has several loops even on a machine with one processor.
    options.event_loops = 4;
    options.max_connections = 6;
    start(options, [&](const Request& r) { return gate_.handle(r); });
    std::vector<std::unique_ptr<TestConnection>> at_work;
    // Six held requests fill the table. The default of 64 workers is far above that, so a 503
    // below comes from the connection limit and not from the workers.
    for (int i = 0; i < 6; ++i) {
        at_work.push_back(std::make_unique<TestConnection>(port_));
        at_work.back()->send(make_request("GET", "/block", kHost));
    }
    ASSERT_TRUE(gate_.wait_blocked(6));
    // Every one of the six is at work, whichever loop holds it: newcomers
    // arriving at once on any loop find no room.
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            // Refused on accept, before a byte of a request is read.
            TestConnection late(port_);
            // Sends nothing before reading, as the refusal has to come without a request.
            auto r = late.read_response();
            if (r && r->status == 503) refused++;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused, 16);
    // None of the six was closed to make room for the sixteen newcomers.
    EXPECT_EQ(server_->connection_count(), 6u);
    gate_.release();
    for (auto& c : at_work) {
        auto answer = c->read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "released");
    }
    at_work.clear();
    ASSERT_TRUE(connections_reach(0));

    // 64 clients at once, one request each: every one gets its own answer.
    options.max_connections = ServerOptions().max_connections;
    // Replaces the first server, with four loops as before but the default table size and the echo
    // handler. The gate is no longer involved.
    start(options);
    clients.clear();
    std::atomic<int> right{0};
    for (int i = 0; i < 64; ++i) {
        // Takes its own copy of i, because the loop changes the variable while the threads run.
        clients.emplace_back([&, i] {
            // A path for each client shows up an answer that was sent to the wrong connection, not
            // just a missing one.
            const std::string path = "/c" + std::to_string(i);
            auto r = round_trip(port_, make_request("GET", path, {"Host: h", "Connection: close"}));
            if (r && r->status == 200 && r->body == "GET " + path + " ?  | ") right++;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(right, 64);
    EXPECT_TRUE(connections_reach(0));
}

// Needs root to run a client under another account, so elsewhere the test is skipped rather than
// failed.
TEST_F(ServerTest, ServesOnlyProcessesOfItsOwnAccount) {
    const auto nobody = tarvo::testing::other_account();
    if (!nobody) GTEST_SKIP() << "needs root and the nobody account";
    std::atomic<int> handled{0};
    start({}, [&handled](const Request& r) {
        handled++;
        return echo(r);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/probe";
    // The second address is the same listener in IPv4-mapped IPv6 form, so the refusal has to hold
    // for a client socket of that family as well.
    for (const std::string& target : {url, "http://[::ffff:127.0.0.1]:" + std::to_string(port_) + "/probe"}) {
        const auto refused = tarvo::testing::curl_as(nobody, target, {"-d", "payload"});
        // Status 0, an empty body and a failing exit code together mean that the client got no
        // HTTP answer at all, not even an error page.
        EXPECT_EQ(refused.status, 0) << target;
        EXPECT_EQ(refused.body, "") << target;
        EXPECT_NE(refused.exit_code, 0) << target;
    }
    // The connection was dropped before a request reached the handler.
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(connections_reach(0));

    // The same request under the test's own account is served, so the failures above come from the
    // account and not from the request.
    const auto served = tarvo::testing::curl_as(std::nullopt, url, {"-d", "payload"});
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "POST /probe ?  | payload");
    EXPECT_EQ(handled, 1);
}

// Holds idle connections to a port from a child process of its own, so the
// server, not the test, spends its descriptors on them.
class IdleConnectionHolder {
public:
    // Returns at once, while the child is still starting. A thread stays in run_process for as
    // long as the child lives, and wait_ready tells when the connections exist.
    IdleConnectionHolder(std::uint16_t port, int count) {
        platform::ProcessRequest request;
        request.program = "python3";
        // The child raises its own soft descriptor limit first, because it inherits the one the
        // test has lowered. Then it opens the connections, prints one line as the signal and
        // sleeps, holding them until it is cancelled.
        request.args = {"-c", R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = hard if hard != resource.RLIM_INFINITY else 65536
resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
print("ready", flush=True)
time.sleep(600)
)",
                        std::to_string(port), std::to_string(count)};
        // Points into this object, so the object has to outlive the run. The destructor sees to
        // that by joining the thread.
        request.cancel = &cancel_;
        request.on_stdout_line = [this](std::string_view line) {
            if (line != "ready") return;
            std::lock_guard lock(mutex_);
            ready_ = true;
            ready_changed_.notify_all();
        };
        // Captures a copy of the request, since the local one is gone when the constructor
        // returns.
        runner_ = std::thread([this, request] {
            auto result = platform::run_process(request);
            std::lock_guard lock(mutex_);
            ended_ = true;
            // An error is kept for wait_ready to report. A child that was cancelled on purpose has
            // not failed, so its error output is left out.
            if (!result) error_ = result.error();
            else if (!cancel_) error_ = result->stderr_text;
            ready_changed_.notify_all();
        });
    }
    ~IdleConnectionHolder() {
        // The flag has to be set before the join, which would otherwise wait for the child's ten
        // minutes of sleep.
        cancel_ = true;
        runner_.join();
    }
    // Empty once every connection is made; else why the child failed.
    std::optional<std::string> wait_ready() {
        std::unique_lock lock(mutex_);
        // Wakes for either outcome, so a child that fails early, for example because it cannot
        // connect, is reported without waiting out the minute.
        ready_changed_.wait_for(lock, std::chrono::seconds(60), [this] { return ready_ || ended_; });
        // Readiness counts first: the connections were made, even if the child has ended since.
        if (ready_) return std::nullopt;
        return ended_ ? "the holder ended: " + error_ : "the holder never got ready";
    }

private:
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
    bool ended_ = false;
    std::string error_;
    std::thread runner_;
};

TEST_F(ServerTest, IdleConnectionsNeverTakeTheDescriptorsTheRestOfTheProcessNeeds) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be put
    // back without privileges.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Restores the limit however the test ends, including an early return from an ASSERT. It is
    // declared before the holder and so runs after the holder has ended its child.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};

    ServerOptions options;
    // Far above the 600 clients, so that descriptors run short before the table is full.
    options.max_connections = 4096;
    options.descriptor_reserve = 64;
    // Longer than the test should take, so idle connections are closed to make room and not
    // because their time is up.
    options.idle_timeout = std::chrono::seconds(60);
    start(options);
    // Far more than the limit allows; the server keeps taking them in.
    IdleConnectionHolder holder(port_, 600);
    const auto failure = holder.wait_ready();
    ASSERT_FALSE(failure) << *failure;

    // The process still has descriptors to open a file with and to connect,
    // and the server still answers a newcomer.
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0) << "the process ran out of descriptors";
    if (file >= 0) ::close(file);
    std::optional<ClientResponse> answer;
    // Connecting throws when it fails. Catching that here turns a shortage of descriptors into an
    // ordinary test failure with its reason.
    try {
        answer = round_trip(port_, make_request("GET", "/after", {"Host: h", "Connection: close"}));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "GET /after ?  | ");
    // 256 less the reserve of 64 leaves 192, and one more is allowed on top: 193 at most.
    EXPECT_LE(server_->connection_count(), 256u - 64u + 1u);
}

TEST_F(ServerTest, LongLivedStreamsRunApartFromWorkersUnderTheirOwnCap) {
    ServerOptions options;
    // With a single worker, a stream that counted as one would leave none for the ordinary request
    // below.
    options.max_workers = 1;
    options.max_streams = 2;
    start(options, [&](const Request& r) { return gate_.handle(r); });
    // Reads the head alone, because the body of such a stream does not end while its client stays.
    auto open_stream = [&](TestConnection& c) {
        c.send(make_request("GET", "/stream", kHost));
        return c.read_head();
    };
    TestConnection s1(port_), s2(port_);
    for (auto* s : {&s1, &s2}) {
        auto head = open_stream(*s);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        // The first piece shows that the callback is running, so the stream really holds its place
        // before the next step.
        EXPECT_EQ(s->next_chunk(), "hello");
    }
    // The one worker is still free for requests.
    auto r = round_trip(port_, make_request("GET", "/fine", kHost));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // A third stream is past the cap of two, and is refused although the worker is free.
    TestConnection over(port_);
    auto refused = open_stream(over);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(over.closed_by_server());

    // A stream whose client left frees its place.
    s1.close();
    bool reopened = false;
    // The place comes free only once the callback has noticed that its client left, so opening is
    // retried: up to 100 times with 50 ms between, about five seconds.
    for (int i = 0; i < 100 && !reopened; ++i) {
        TestConnection again(port_);
        auto head = open_stream(again);
        reopened = head && head->status == 200;
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(reopened);
}

TEST_F(ServerTest, DropsAStreamWhoseClientStopsReading) {
    std::atomic<bool> write_failed{false};
    ServerOptions options;
    options.write_timeout = std::chrono::milliseconds(300);
    start(options, [&](const Request& r) {
        if (r.path != "/flood") return echo(r);
        Response out;
        out.long_lived = true;
        out.stream = [&](BodyWriter& w) {
            // 4096 pieces of 64 KiB make 256 MiB, so a write has to block long before the loop is
            // through.
            const std::string piece(64 * 1024, 'x');
            // Bounded: far more than the socket buffers hold.
            for (int i = 0; i < 4096; ++i) {
                if (!w.write(piece)) {
                    write_failed = true;
                    return;
                }
            }
        };
        return out;
    });
    TestConnection deaf(port_);
    deaf.send(make_request("GET", "/flood", kHost));
    // Reads the head and nothing after it, so the buffers between the two sides fill up and the
    // server's write runs into its 300 ms limit.
    ASSERT_TRUE(deaf.read_head());
    // The server goes on answering meanwhile.
    auto r = round_trip(port_, make_request("GET", "/fine", kHost));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Waits up to about ten seconds for the failed write, which is reported from the server's
    // thread.
    for (int i = 0; i < 1000 && !write_failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(write_failed);
    ASSERT_TRUE(connections_reach(0));
}

// This stream is not marked long-lived, so it occupies an ordinary worker. Stopping has to end it
// just as it ends a connection that merely waits.
TEST_F(ServerTest, StopClosesIdleAndStreamingConnections) {
    std::atomic<bool> stream_ended{false};
    start({}, [&](const Request& r) {
        if (r.path != "/stream") return echo(r);
        Response out;
        out.stream = [&](BodyWriter& w) {
            w.write("hello");
            while (!w.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stream_ended = true;
        };
        return out;
    });
    TestConnection idle(port_);
    TestConnection streaming(port_);
    streaming.send(make_request("GET", "/stream", kHost));
    ASSERT_TRUE(streaming.read_head());
    EXPECT_EQ(streaming.next_chunk(), "hello");
    // Both must be in the server's table before the stop, or the idle one might not have been
    // accepted yet.
    ASSERT_TRUE(connections_reach(2));
    server_->stop();
    // Stopping waits for the worker, so the flag is already set when it returns and needs no
    // polling.
    EXPECT_TRUE(stream_ended);
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(streaming.closed_by_server());
    // The listening socket is closed, so a new connection is refused and the constructor throws.
    EXPECT_THROW(TestConnection refused(port_), std::runtime_error);
    server_->stop();  // again: nothing to do
}

TEST_F(ServerTest, StreamSeesAClientThatLeft) {
    std::atomic<bool> saw_close{false};
    start({}, [&](const Request&) {
        Response out;
        out.stream = [&](BodyWriter& w) {
            w.write("x");
            while (!w.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            saw_close = true;
        };
        return out;
    });
    {
        // The inner scope ends the client after it has read the head, while the callback is still
        // polling.
        TestConnection c(port_);
        c.send(make_request("GET", "/", kHost));
        ASSERT_TRUE(c.read_head());
    }
    // Reaching zero has to mean that the callback returned, and so set its flag: the test relies
    // on the connection being counted until then.
    ASSERT_TRUE(connections_reach(0));
    EXPECT_TRUE(saw_close);
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    // Hex digits count in either case. The last three escapes are the bytes of one UTF-8 character
    // and come out unchanged.
    EXPECT_EQ(percent_decode("/a%20b%2Fc%e4%B8%ad"), "/a b/c\xe4\xb8\xad");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    // The first four are cut short or not hexadecimal. "%00" is well formed but refused, because
    // it would put a NUL into the text.
    for (const char* bad : {"%", "%2", "%zz", "a%0", "%00"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(QueryParam, FindsTheFirstDecodablePair) {
    // An escaped plus stays a plus, while a bare one in the next line becomes a space. The later
    // pair of the same name is not reached.
    EXPECT_EQ(query_param("a=1&secret=x%2By&secret=2", "secret"), "x+y");
    EXPECT_EQ(query_param("s=a+b", "s"), "a b");
    EXPECT_EQ(query_param("flag&x=1", "flag"), "");
    EXPECT_EQ(query_param("k=%zz&k=ok", "k"), "ok");
    // Names have to match in full: neither a longer name that starts with the one sought nor one
    // that ends with it counts.
    EXPECT_FALSE(query_param("secretx=1&xsecret=2", "secret"));
    EXPECT_FALSE(query_param("", "secret"));
}

TEST(SelectRange, SingleRangesAgainstTheSize) {
    using K = RangeSelection;
    // Each row gives a header, a file size and the expected choice. The 23-digit start does not
    // fit in 64 bits and must still count as past the end, not wrap round to a small offset.
    const struct {
        std::optional<std::string_view> header;
        std::uint64_t size;
        K::Kind kind;
        std::uint64_t offset, length;
    } cases[] = {
        {std::nullopt, 10, K::whole, 0, 10},
        {"bytes=0-4", 10, K::partial, 0, 5},
        {"bytes=2-", 10, K::partial, 2, 8},
        {"bytes=-3", 10, K::partial, 7, 3},
        {"bytes=-30", 10, K::partial, 0, 10},
        {"bytes=5-100", 10, K::partial, 5, 5},
        {"bytes=9-9", 10, K::partial, 9, 1},
        {"bytes=10-", 10, K::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, K::unsatisfiable, 0, 0},
        {"bytes=-0", 10, K::unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::unsatisfiable, 0, 0},
        {"bytes=5-2", 10, K::whole, 0, 10},      // invalid: ignored
        {"bytes=0-1,3-4", 10, K::whole, 0, 10},  // several: served whole
        {"items=0-1", 10, K::whole, 0, 10},
        {"bytes=a-b", 10, K::whole, 0, 10},
        {"bytes=", 10, K::whole, 0, 10},
    };
    for (const auto& c : cases) {
        const auto got = select_range(c.header, c.size);
        const std::string label(c.header.value_or("(none)"));
        EXPECT_EQ(got.kind, c.kind) << label;
        // Offset and length mean nothing when no range can be served, so they are not compared
        // then.
        if (c.kind != K::unsatisfiable) {
            EXPECT_EQ(got.offset, c.offset) << label;
            EXPECT_EQ(got.length, c.length) << label;
        }
    }
}

TEST_F(ServerTest, ServesFilesWithRanges) {
    const auto dir = tarvo::testing::make_temp_dir("files");
    std::string content;
    // The repeating alphabet shows up misplaced pieces: 65,536 is not a multiple of 26, so a piece
    // skipped or sent twice changes the letters that follow.
    for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    tarvo::testing::write_text_file(dir / "clip.mp4", content);
    start({}, [&](const Request& r) {
        // The leading slash has to go, as joining an absolute path to the directory would replace
        // the directory.
        return file_response(r, dir / std::filesystem::path(r.path).relative_path(), content_type_for(r.path));
    });

    auto whole = round_trip(port_, make_request("GET", "/clip.mp4", kHost));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole->header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole->body, content);

    // Both ends are inclusive, so this asks for 140001 - 70000 + 1 = 70002 bytes. That is more
    // than one 64 KiB piece, so the offset has to carry over from one read to the next.
    auto part = round_trip(port_, make_request("GET", "/clip.mp4", {"Host: h", "Range: bytes=70000-140001"}));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->header("Content-Range"), "bytes 70000-140001/200000");
    EXPECT_EQ(part->body, content.substr(70000, 70002));

    auto tail = round_trip(port_, make_request("GET", "/clip.mp4", {"Host: h", "Range: bytes=-5"}));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, content.substr(content.size() - 5));

    // Offsets run from 0 to 199999, so this start is the first one past the end.
    auto beyond = round_trip(port_, make_request("GET", "/clip.mp4", {"Host: h", "Range: bytes=200000-"}));
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 416);
    EXPECT_EQ(beyond->header("Content-Range"), "bytes */200000");

    auto missing = round_trip(port_, make_request("GET", "/nope.mp4", kHost));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    std::filesystem::create_directories(dir / "folder.mp4");
    // A directory can be opened for reading despite its file-like name, and is refused afterwards
    // for not being a regular file.
    auto folder = round_trip(port_, make_request("GET", "/folder.mp4", kHost));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->status, 403);
}

TEST(ContentTypeFor, ByLowerCasedExtension) {
    EXPECT_EQ(content_type_for("/a/B.PNG"), "image/png");
    EXPECT_EQ(content_type_for("x.jpeg"), "image/jpeg");
    EXPECT_EQ(content_type_for("x.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
    // A name without an extension and one with an unlisted extension both get the general type for
    // bytes.
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
    EXPECT_EQ(content_type_for("x.exe"), "application/octet-stream");
}

}  // namespace
}  // namespace tarvo::http
