#pragma once
// A raw-socket HTTP client for the server tests: it sends exactly the bytes a
// test gives it (malformed ones included) and reads answers byte by byte, so
// tests see the wire as it is. Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_server.h"

namespace tarvo::http::testing {

struct ClientResponse {
    int status = 0;
    std::vector<Header> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& h : headers) {
            if (iequals(h.name, name)) return h.value;
        }
        return std::nullopt;
    }
};

class TestConnection {
public:
    explicit TestConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
    }
    ~TestConnection() { close(); }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer; nothing when the connection closes or stays silent first.
    // `head_request`: the answer to HEAD carries no body whatever it announces.
    std::optional<ClientResponse> read_response(bool head_request = false) {
        auto head = read_head();
        if (!head) return std::nullopt;
        ClientResponse r = std::move(*head);
        if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
        if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
            while (true) {
                auto chunk = next_chunk();
                if (!chunk) return std::nullopt;
                if (chunk->empty()) return r;
                r.body += *chunk;
            }
        }
        if (auto length = r.header("Content-Length")) {
            const std::size_t n = std::stoull(*length);
            if (!fill_to(n)) return std::nullopt;
            r.body = buffer_.substr(0, n);
            buffer_.erase(0, n);
            return r;
        }
        while (fill()) {
        }
        r.body = std::move(buffer_);
        buffer_.clear();
        return r;
    }

    // The status line and headers only (a streamed body is read on with next_chunk).
    std::optional<ClientResponse> read_head() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        const std::string head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        ClientResponse r;
        std::size_t pos = head.find("\r\n");
        const std::string status_line = head.substr(0, pos);
        if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
        r.status = std::stoi(status_line.substr(9, 3));
        pos += 2;
        while (pos < head.size()) {
            const auto eol = head.find("\r\n", pos);
            const std::string line = head.substr(pos, eol - pos);
            pos = eol + 2;
            const auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.push_back({line.substr(0, colon), value});
        }
        return r;
    }

    // The data of the next chunk of a chunked body; empty for the last one.
    std::optional<std::string> next_chunk() {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        const std::size_t size = std::stoull(buffer_.substr(0, eol), nullptr, 16);
        buffer_.erase(0, eol + 2);
        if (!fill_to(size + 2)) return std::nullopt;
        std::string data = buffer_.substr(0, size);
        buffer_.erase(0, size + 2);
        return data;
    }

    // True when the server closes the connection within the wait.
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
            char c[4096];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return true;
            buffer_.append(c, static_cast<std::size_t>(n));
        }
    }

    // True once the server has sent something or closed, within the wait.
    bool readable(std::chrono::milliseconds wait) {
        if (!buffer_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

    std::chrono::milliseconds timeout{10'000};

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c[16 * 1024];
        const ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return false;
        buffer_.append(c, static_cast<std::size_t>(n));
        return true;
    }
    bool fill_to(std::size_t n) {
        while (buffer_.size() < n) {
            if (!fill()) return false;
        }
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// A request with the given head lines (each without CRLF) and body; a
// Content-Length is added for a non-empty body.
inline std::string make_request(std::string_view method, std::string_view target,
                                const std::vector<std::string>& headers, std::string_view body = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// One request on a fresh connection.
inline std::optional<ClientResponse> round_trip(std::uint16_t port, std::string_view raw, bool head_request = false) {
    TestConnection c(port);
    if (!c.send(raw)) return std::nullopt;
    return c.read_response(head_request);
}

}  // namespace tarvo::http::testing
