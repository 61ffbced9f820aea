#pragma once
// A plain loopback HTTP server that answers with raw bytes, so a test can
// send what a well-behaved server never would: no length, too many bytes, a
// cut body, or no answer at all while the connection stays open. Every
// request's head is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct RawAnswer {
    std::string bytes;
    bool hold_open = false;  // keep the connection after sending (a stall)
};

class RawServer {
public:
    using Handler = std::function<RawAnswer(const std::string& request, int index)>;
    explicit RawServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (int c : held_) ::close(c);
    }
    std::string url(const std::string& path = "/pkg.zip") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Closes the connections kept open so far: a stall that ends when the
    // test has seen what it waits for, not after a time.
    void close_held() {
        std::lock_guard lock(mutex_);
        for (int c : held_) ::close(c);
        held_.clear();
    }

private:
    void loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            int index = 0;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                index = static_cast<int>(requests_.size()) - 1;
            }
            const RawAnswer answer = handler_(request, index);
            std::size_t sent = 0;
            while (sent < answer.bytes.size()) {
                const ssize_t n = ::send(c, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (answer.hold_open) {
                std::lock_guard lock(mutex_);
                held_.push_back(c);
            } else {
                ::close(c);
            }
            if (stopping_) return;
        }
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};
}  // namespace tarvo::testing
