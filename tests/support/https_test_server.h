#pragma once
// A loopback HTTPS server for client tests. A test CA and a server
// certificate for 127.0.0.1 and localhost are made at run time (once per test
// process); tests trust ca_file(). Routes are scripted: fixed answers,
// redirects, bodies that stall half-way, answers that never send a head, and
// files served with Range support. Every request is recorded. One thread per
// connection; each answer closes its connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct TestRequest {
    std::string method;
    std::string target;   // as sent
    std::string path;     // the target up to '?'
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct TestResponse {
    int status = 200;
    std::string reason;  // empty: a generic phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length is the full body's; only this many bytes are sent, then
    // the connection is held open until the server stops.
    std::optional<std::size_t> stall_after;
    // Nothing at all is answered; the connection is held until the server stops.
    bool stall_before_head = false;
    // The body is sent one byte at a time with this pause before each byte
    // (a slow server that never stalls for long); the server's stop ends it.
    std::optional<std::chrono::milliseconds> trickle_interval;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// 206 with the asked-for bytes of `content` for "Range: bytes=N-" or
// "bytes=N-M", 416 past its end, 200 with all of it without a Range header.
TestResponse range_response(const TestRequest& request, const std::string& content);

class HttpsTestServer {
public:
    HttpsTestServer();
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Ends every connection (stalled ones included) and joins all threads.
    void stop();

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;
    // The PEM file of the test CA that signed the server's certificate.
    static const std::filesystem::path& ca_file();

    // Unknown paths answer 404. A route may be replaced at any time.
    void route(const std::string& path, TestHandler handler);
    void route(const std::string& path, TestResponse response);
    void redirect(const std::string& from, const std::string& to, int status = 302);
    void serve_with_ranges(const std::string& path, std::string content);

    std::vector<TestRequest> requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace tarvo::testing
