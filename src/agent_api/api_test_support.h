#pragma once
// What the local API tests share: a job database in a sandboxed data root, a
// listener on a free port, and raw exchanges on the wire. Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_api/job_store.h"
#include "agent_api/local_api.h"
#include "platform/http/http_server.h"
#include "support/temp_data_root.h"

namespace tarvo::agent_api::apitest {

// The body of an answer as a client reads it, streamed from disk or not.
struct StringWriter : http::BodyWriter {
    std::string out;
    bool write(std::string_view data) override {
        out.append(data);
        return true;
    }
    bool closed() override { return false; }
};

inline std::string wire_body(const http::Response& wire) {
    if (!wire.stream) return wire.body;
    StringWriter writer;
    wire.stream(writer);
    EXPECT_EQ(writer.out.size(), wire.stream_length.value_or(0)) << "the body is as long as announced";
    return std::move(writer.out);
}

inline std::filesystem::path prepared_jobs_db(const std::filesystem::path& data_root) {
    std::filesystem::create_directories(data_root);
    const auto path = data_root / kJobsDbFileName;
    auto db = open_ai_editing_jobs_db(path);
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(create_ai_editing_jobs_schema(*db));
    return path;
}

inline std::shared_ptr<JobQueue> make_queue(const std::filesystem::path& db_path, JobRunner runner) {
    auto queue = std::make_shared<JobQueue>();
    queue->db_path = db_path;
    queue->state = std::make_shared<AiEditingJobQueueState>();
    queue->runner = std::move(runner);
    return queue;
}

inline LocalApiShared make_shared_state(std::shared_ptr<JobQueue> queue) {
    LocalApiShared shared;
    shared.runtime_context = std::make_shared<agent_context::SharedRuntimeContext>();
    shared.jobs = std::move(queue);
    shared.port = 0;
    return shared;
}

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // False once the server stopped taking bytes.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // Everything the server sends until it closes, or until `wait` passes.
    std::string read_all(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[16384];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One raw request on a fresh connection and the raw answer.
inline std::string raw_exchange(std::uint16_t port, std::string_view raw) {
    RawConnection c(port);
    EXPECT_TRUE(c.connected());
    c.send(raw);
    return c.read_all();
}

// The body of a raw answer (after the blank line).
inline std::string body_of(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

inline int status_of(const std::string& raw) {
    return raw.size() >= 12 && raw.starts_with("HTTP/1.1 ") ? std::stoi(raw.substr(9, 3)) : 0;
}

}  // namespace tarvo::agent_api::apitest
