// A small HTTP load generator: GET <path> with 1, 8 and 64 concurrent
// clients against two servers in turns, one request per connection on both
// (the agent API closes every connection, and the peer is set up to answer
// "Connection: close" too), each request timed from connect to the server's
// close. Prints requests per second and the p50 and p99 latency, the median
// of BENCH_RUNS runs per side, and the ratios (throughput ours / peer;
// latency peer / ours, so that above 1 is better on both).
//
//   agent_api_load <ours port> <peer port> [path] [requests per client] [peer name]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One request; its latency in microseconds, or -1 when it failed.
double one_request(std::uint16_t port, const std::string& request) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok || !answer.starts_with("HTTP/1.1 200 ")) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
};

Figures run_load(std::uint16_t port, const std::string& path, int clients, int per_client) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            for (int i = 0; i < per_client; ++i) {
                const double us = one_request(port, request);
                if (us < 0) {
                    std::fprintf(stderr, "a request to port %u failed\n", port);
                    std::exit(1);
                }
                mine.push_back(us);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * q))]; };
    return {static_cast<double>(all.size()) / seconds, at(0.50), at(0.99)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <ours port> <peer port> [path] [requests per client] [peer name]\n", argv[0]);
        return 2;
    }
    const auto ours = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto peer = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::string path = argc > 3 ? argv[3] : "/health";
    const int total = argc > 4 ? std::atoi(argv[4]) : 3200;
    const std::string peer_name = argc > 5 ? argv[5] : "peer";
    const char* runs_text = std::getenv("BENCH_RUNS");
    const int runs = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
    std::printf("GET %s, one request per connection, median of %d alternated runs per side\n", path.c_str(), runs);
    std::printf("%8s %11s %11s %7s %16s %16s %7s %7s\n", "clients", "ours req/s", (peer_name + " req/s").c_str(),
                "ratio", "ours p50/p99", (peer_name + " p50/p99").c_str(), "p50 x", "p99 x");
    for (const int clients : {1, 8, 64}) {
        const int per_client = std::max(20, total / clients);
        std::vector<double> ours_rps, peer_rps, ours_p50, peer_p50, ours_p99, peer_p99;
        run_load(ours, path, clients, 10);  // warm both
        run_load(peer, path, clients, 10);
        for (int r = 0; r < runs; ++r) {
            const auto a = run_load(ours, path, clients, per_client);
            const auto b = run_load(peer, path, clients, per_client);
            ours_rps.push_back(a.rps);
            peer_rps.push_back(b.rps);
            ours_p50.push_back(a.p50_us);
            peer_p50.push_back(b.p50_us);
            ours_p99.push_back(a.p99_us);
            peer_p99.push_back(b.p99_us);
        }
        const double orps = median(ours_rps), prps = median(peer_rps);
        const double op50 = median(ours_p50), pp50 = median(peer_p50);
        const double op99 = median(ours_p99), pp99 = median(peer_p99);
        std::printf("%8d %11.0f %11.0f %6.2fx %7.2f/%6.2fms %7.2f/%6.2fms %6.2fx %6.2fx\n", clients, orps, prps,
                    orps / prps, op50 / 1000, op99 / 1000, pp50 / 1000, pp99 / 1000, pp50 / op50, pp99 / op99);
    }
    return 0;
}
