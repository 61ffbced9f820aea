// Many clients at once against several event loops sharing one small table:
// requests answered on the loop itself and by workers, bodies, streamed
// answers, kept-alive connections, clients that leave halfway or say
// nothing, on both wires; then a stop in the middle of it all. Whatever else
// happens to a client, an answer it gets is its own. The sanitizer tier runs
// these (make test-asan).
#include "platform/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_test_client.h"

namespace tarvo::http {
namespace {

using testing::make_request;
using testing::TestConnection;

// The answer names the request it answers: its path and its body.
Response echo(const Request& r) {
    const std::string text = r.path + "|" + r.body;
    if (r.path.starts_with("/slow")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r.path.starts_with("/stream")) {
        Response out;
        out.stream_length = text.size();
        out.stream = [text](BodyWriter& w) {
            const std::size_t half = text.size() / 2;
            w.write(text.substr(0, half)) && w.write(text.substr(half));
        };
        return out;
    }
    return Response::text(200, text);
}

FixedWire stress_wire() {
    FixedWire wire;
    wire.reason = [](int status) { return reason_phrase(status); };
    wire.refusal = [](ReadFailure why, std::string_view) {
        return Response::text(why == ReadFailure::overloaded ? 503 : 400, "refused");
    };
    wire.answers_at_once = [](const Request& r) { return r.path.starts_with("/now"); };
    return wire;
}

ServerOptions stress_options(bool fixed) {
    ServerOptions o;
    o.event_loops = 4;
    // Fewer places than clients, so that newcomers keep displacing the ones
    // that wait, on every loop.
    o.max_connections = 12;
    o.max_workers = 6;
    o.idle_timeout = std::chrono::milliseconds(500);
    if (fixed) o.fixed_wire = stress_wire();
    return o;
}

struct Tally {
    std::atomic<int> right{0};
    std::atomic<int> busy{0};     // the overloaded answer
    std::atomic<int> dropped{0};  // closed unanswered: displaced, or the server stopped
    std::atomic<int> wrong{0};
};

void judge(const std::optional<testing::ClientResponse>& answer, const std::string& expected, Tally& t) {
    if (!answer) {
        t.dropped++;
    } else if (answer->status == 503) {
        t.busy++;
    } else if (answer->status == 200 && answer->body == expected) {
        t.right++;
    } else {
        t.wrong++;
        ADD_FAILURE() << "expected " << expected << ", got " << answer->status << " " << answer->body;
    }
}

// One client's turn; what it does follows from its number and the turn's.
void client_turn(std::uint16_t port, bool fixed, int client, int turn, Tally& t) {
    static const char* const kinds[] = {"/now", "/work", "/slow", "/stream"};
    const std::string path = std::string(kinds[(client + turn) % 4]) + "/" + std::to_string(client) + "-" +
                             std::to_string(turn);
    const std::string body = turn % 2 ? std::string(static_cast<std::size_t>(client * 373 % 5000), 'b') : "";
    const std::vector<std::string> last = {"Host: h", "Connection: close"};
    const std::string request = make_request(body.empty() ? "GET" : "POST", path, last, body);
    TestConnection c(port);
    c.timeout = std::chrono::seconds(5);
    switch ((client * 7 + turn) % 6) {
    case 0:
        return;  // says nothing and leaves
    case 1:
        c.send(std::string_view(request).substr(0, request.size() / 2));
        return;  // leaves halfway through its request
    case 2:
        if (!fixed) {
            // Kept alive: a first request, then the last one on the same connection.
            const std::string first = make_request("GET", path + "a", {"Host: h"});
            if (!c.send(first)) return void(t.dropped++);
            const auto answer = c.read_response();
            judge(answer, path + "a|", t);
            if (!answer || answer->status != 200) return;
        }
        [[fallthrough]];
    default:
        if (!c.send(request)) return void(t.dropped++);
        judge(c.read_response(), path + "|" + body, t);
    }
}

// Clients taking turns until each has had `turns`, or until the server is
// gone (a refused connect ends a client).
void run_clients(std::uint16_t port, bool fixed, int clients, int turns, Tally& t) {
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([=, &t] {
            for (int turn = 0; turn < turns; ++turn) {
                try {
                    client_turn(port, fixed, client, turn, t);
                } catch (const std::exception&) {
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

bool connections_reach_zero(const Server& server) {
    for (int i = 0; i < 2000 && server.connection_count() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server.connection_count() == 0;
}

TEST(HttpServerStress, ClientsOnEveryLoopGetTheirOwnAnswersWhateverTheOthersDo) {
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed wire" : "HTTP/1.1");
        Server server(stress_options(fixed), echo);
        const auto port = server.start();
        ASSERT_TRUE(port) << port.error();
        Tally t;
        run_clients(*port, fixed, 32, 30, t);
        EXPECT_EQ(t.wrong, 0);
        EXPECT_GT(t.right, 0);
        ASSERT_TRUE(connections_reach_zero(server)) << server.connection_count();
        // The table is whole again: a newcomer is served.
        Tally after;
        client_turn(*port, fixed, 0, 3, after);
        EXPECT_EQ(after.right, 1);
    }
}

TEST(HttpServerStress, StopsInTheMiddleOfABurst) {
    for (const bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed wire" : "HTTP/1.1");
        Server server(stress_options(fixed), echo);
        const auto port = server.start();
        ASSERT_TRUE(port) << port.error();
        Tally t;
        std::thread clients([&] { run_clients(*port, fixed, 32, 1000, t); });
        // Under way on every loop before the stop.
        for (int i = 0; i < 2000 && t.right < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.stop();
        clients.join();
        EXPECT_EQ(t.wrong, 0);
        EXPECT_GT(t.right, 0);
        EXPECT_EQ(server.connection_count(), 0u);
    }
}

}  // namespace
}  // namespace tarvo::http
