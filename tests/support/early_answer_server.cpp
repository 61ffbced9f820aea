/*
 * The constructor opens the loopback listener and starts one thread, which takes connections one
 * at a time: read up to the blank line after the head, count the request, send the fixed answer,
 * close. The destructor raises the stop flag, joins that thread and only then closes the listener
 * it polls.
 */
#include "support/early_answer_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarvo::testing {

EarlyAnswerServer::EarlyAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
        throw std::runtime_error("bind");
    }
    // The bind asked for port 0, so the system picked a free one; getsockname tells which.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

EarlyAnswerServer::~EarlyAnswerServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string EarlyAnswerServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EarlyAnswerServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit brings the loop back to stopping_, so the destructor's join ends without
        // a client.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Only the head is read; the body stays unread in the socket.
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Counted before sending: a client holding its answer finds it counted.
        ++requests_;
        ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}

}  // namespace tarvo::testing
