#pragma once
// A loopback HTTP server that answers each request as soon as its head is in,
// without reading the body, and then closes the connection: what a service
// that refuses a large upload does. The unread body makes the close a reset,
// so a client still sending finds its send failing while the answer waits.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tarvo::testing {

class EarlyAnswerServer {
public:
    // `answer` is sent byte for byte ("HTTP/1.1 413 ...\r\n...").
    explicit EarlyAnswerServer(std::string answer);
    ~EarlyAnswerServer();
    EarlyAnswerServer(const EarlyAnswerServer&) = delete;
    EarlyAnswerServer& operator=(const EarlyAnswerServer&) = delete;

    std::string origin() const;  // http://127.0.0.1:<port>
    int requests() const { return requests_.load(); }

private:
    void serve();
    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace tarvo::testing
