// A small HTTP load generator: GET <path> with 1, 8 and 64 concurrent
// clients against two servers in turns, one request per connection on both
// (the agent API closes every connection, and the peer is set up to answer
// "Connection: close" too), each request timed from connect to the server's
// close, the same way on both sides. Prints requests per second and the p50
// and p99 latency, each side's median of BENCH_RUNS runs, and the medians of
// the pairs' ratios (throughput ours / peer; latency peer / ours, so that
// above 1 is better on both); with a target, whether the throughput ratio at
// 64 clients reaches it. With BENCH_OURS_PIDS and BENCH_PEER_PIDS (the
// servers' processes), also each server's processor time per request, which
// a machine shared with other work disturbs far less than the wall clock.
//
//   agent_api_load <ours port> <peer port> [path] [requests per run] [peer name] [target at 64]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    double cpu_us = 0;  // the server's processor time per request; 0 when not known
};

// The processes that serve a side, from a list of pids in the environment
// (spaces or commas between them); none when it is not set.
std::vector<int> pids_from(const char* variable) {
    std::vector<int> pids;
    const char* text = std::getenv(variable);
    if (text == nullptr) return pids;
    std::string list(text);
    std::replace(list.begin(), list.end(), ',', ' ');
    std::istringstream in(list);
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Processor time of every thread of these processes so far, in nanoseconds,
// as the scheduler counts it (the same count for both sides).
double cpu_ns(const std::vector<int>& pids) {
    double total = 0;
    for (const int pid : pids) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "schedstat");
            double ns = 0;
            if (in >> ns) total += ns;
        }
    }
    return total;
}

struct Side {
    std::uint16_t port;
    std::vector<int> pids;
};

Figures run_load(const Side& side, const std::string& path, int clients, int per_client) {
    const std::uint16_t port = side.port;
    const double cpu_before = cpu_ns(side.pids);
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
    const double cpu_us = (cpu_ns(side.pids) - cpu_before) / 1000 / static_cast<double>(all.size());
    return {static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), cpu_us};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One figure of every pair, ours beside the peer's: the median of the
// pairs' ratios and their range. A pair shares the load of its moment on a
// shared machine, so a busy spell moves one ratio, not one side.
struct PairRatios {
    std::vector<double> each;
    double median_ratio() const { return median(each); }
    double low() const { return *std::min_element(each.begin(), each.end()); }
    double high() const { return *std::max_element(each.begin(), each.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <ours port> <peer port> [path] [requests per run] [peer name] [target at 64]\n",
                     argv[0]);
        return 2;
    }
    const Side ours{static_cast<std::uint16_t>(std::atoi(argv[1])), pids_from("BENCH_OURS_PIDS")};
    const Side peer{static_cast<std::uint16_t>(std::atoi(argv[2])), pids_from("BENCH_PEER_PIDS")};
    const bool cpu_known = !ours.pids.empty() && !peer.pids.empty();
    const std::string path = argc > 3 ? argv[3] : "/health";
    const int total = argc > 4 ? std::atoi(argv[4]) : 3200;
    const std::string peer_name = argc > 5 ? argv[5] : "peer";
    // The least throughput ratio (ours / peer) at 64 clients that passes.
    const double target = argc > 6 ? std::atof(argv[6]) : 0;
    const char* runs_text = std::getenv("BENCH_RUNS");
    const int runs = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
    std::printf("GET %s, one request per connection, %d alternated pairs of runs (the side that goes first "
                "alternates); medians of each side and of the pairs' ratios\n",
                path.c_str(), runs);
    if (cpu_known) {
        std::printf("processor time of the servers' own processes per request (cpu us; cpu x: %s's / ours)\n",
                    peer_name.c_str());
    }
    std::printf("%8s %11s %11s %7s %13s %16s %16s %7s %7s", "clients", "ours req/s", (peer_name + " req/s").c_str(),
                "ratio", "(pairs)", "ours p50/p99", (peer_name + " p50/p99").c_str(), "p50 x", "p99 x");
    if (cpu_known) std::printf(" %16s %7s", "cpu us ours/peer", "cpu x");
    std::printf("\n");
    for (const int clients : {1, 8, 64}) {
        const int per_client = std::max(20, total / clients);
        std::vector<double> ours_rps, peer_rps, ours_p50, peer_p50, ours_p99, peer_p99, ours_cpu, peer_cpu;
        PairRatios rps_ratio, p50_ratio, p99_ratio, cpu_ratio;
        run_load(ours, path, clients, 10);  // warm both
        run_load(peer, path, clients, 10);
        for (int r = 0; r < runs; ++r) {
            Figures a, b;
            if (r % 2 == 0) {
                a = run_load(ours, path, clients, per_client);
                b = run_load(peer, path, clients, per_client);
            } else {
                b = run_load(peer, path, clients, per_client);
                a = run_load(ours, path, clients, per_client);
            }
            ours_rps.push_back(a.rps);
            peer_rps.push_back(b.rps);
            ours_p50.push_back(a.p50_us);
            peer_p50.push_back(b.p50_us);
            ours_p99.push_back(a.p99_us);
            peer_p99.push_back(b.p99_us);
            // Throughput ours / peer, latency peer / ours: above 1 is better on both.
            rps_ratio.each.push_back(a.rps / b.rps);
            p50_ratio.each.push_back(b.p50_us / a.p50_us);
            p99_ratio.each.push_back(b.p99_us / a.p99_us);
            ours_cpu.push_back(a.cpu_us);
            peer_cpu.push_back(b.cpu_us);
            if (a.cpu_us > 0) cpu_ratio.each.push_back(b.cpu_us / a.cpu_us);
        }
        char range[32];
        std::snprintf(range, sizeof range, "%.2f-%.2f", rps_ratio.low(), rps_ratio.high());
        std::printf("%8d %11.0f %11.0f %6.2fx %13s %7.2f/%6.2fms %7.2f/%6.2fms %6.2fx %6.2fx", clients,
                    median(ours_rps), median(peer_rps), rps_ratio.median_ratio(), range, median(ours_p50) / 1000,
                    median(ours_p99) / 1000, median(peer_p50) / 1000, median(peer_p99) / 1000,
                    p50_ratio.median_ratio(), p99_ratio.median_ratio());
        if (cpu_known && !cpu_ratio.each.empty()) {
            std::printf(" %7.1f/%7.1fus %6.2fx", median(ours_cpu), median(peer_cpu), cpu_ratio.median_ratio());
        }
        if (clients == 64 && target > 0) {
            std::printf("   target >= %.2f %s", target, rps_ratio.median_ratio() >= target ? "ok" : "UNDER");
        }
        std::printf("\n");
        if (clients == 64) {
            std::printf("%8s pairs' throughput ratios:", "");
            for (const double r : rps_ratio.each) std::printf(" %.2f", r);
            std::printf("\n");
        }
    }
    return 0;
}
