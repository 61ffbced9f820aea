#include "agent_api/local_api.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "agent_context/api_presence.h"

namespace tarvo::agent_api {

namespace {
// Descriptors the agent API leaves to the page's server beyond the reserve
// both keep for the rest of the process.
constexpr std::size_t kPageDescriptorShare = 256;
}  // namespace

Result<std::unique_ptr<LocalApiServer>> LocalApiServer::start(LocalApiShared shared, LocalApiServerOptions options) {
    std::unique_ptr<LocalApiServer> server(new LocalApiServer());
    server->shared_ = std::make_shared<LocalApiShared>(std::move(shared));
    http::ServerOptions o;
    o.port = server->shared_->port;
    o.max_connections = options.max_connections;
    o.max_workers = options.max_workers;
    o.max_header_bytes = kLocalApiReadLimit;
    o.max_body_bytes = kWorkbenchSaveReadLimit;
    // The page's own server shares the process's descriptors and has no
    // idle agent connections to close for its calls: the agent's newcomers
    // make room among their own (or are refused) well before the page's
    // server reaches its reserve.
    o.descriptor_reserve = http::ServerOptions{}.descriptor_reserve + kPageDescriptorShare;
    // Agents send whole requests at once; these only bound a peer that stalls.
    o.idle_timeout = std::chrono::seconds(30);
    o.head_timeout = std::chrono::seconds(30);
    o.body_timeout = std::chrono::seconds(30);
    o.write_timeout = std::chrono::seconds(30);
    // The port is read when each answer is made, after a port of 0 is bound.
    auto* raw = server.get();
    http::FixedWire wire;
    wire.reason = local_api_reason;
    wire.refusal = [raw](http::ReadFailure why, std::string_view detail) {
        return to_wire(read_failure_answer(why, detail), local_api_origin(raw->shared_->port));
    };
    wire.accept_failed = [](std::string_view error) {
        std::cerr << "AI 剪辑本地 API 接收请求失败：" << error << "\n";
    };
    wire.body_limit = [](const http::Request& head) {
        return head.method == "POST" && head.path == "/ai-editing/workbench/api/state" ? kWorkbenchSaveReadLimit
                                                                                      : kLocalApiReadLimit;
    };
    wire.answers_at_once = answers_at_once;
    o.fixed_wire = std::move(wire);
    std::shared_ptr<const LocalApiShared> shared_state = server->shared_;
    server->server_ = std::make_unique<http::Server>(std::move(o), [shared_state](const http::Request& request) {
        return handle_local_api_request(*shared_state, request);
    });
    const auto port = TRY(server->server_->start());
    server->shared_->port = port;
    return server;
}

LocalApiServer::~LocalApiServer() { stop(); }

std::uint16_t LocalApiServer::port() const { return shared_->port; }

void LocalApiServer::stop() {
    if (server_) server_->stop();
}

namespace {

// Serves from now on with the listener just started.
void serve(std::unique_ptr<LocalApiServer> server);

}  // namespace

void run_local_api_listener(LocalApiShared shared, std::function<void()> served_later) {
    // Writes use MSG_NOSIGNAL already; a peer gone mid-answer must never end
    // the client through another path. Children get default dispositions
    // back from the process runner.
    std::signal(SIGPIPE, SIG_IGN);
    const auto port = shared.port;
    // The addresses the client hands out name the port it serves on, also
    // when TARVO_AGENT_API_PORT moved it (and the configured one when it
    // cannot serve: that is where an agent is told to look).
    agent_context::set_agent_api_port(port);
    auto server = LocalApiServer::start(shared);
    if (server) {
        serve(std::move(*server));
        return;
    }
    // Whoever holds the port answers the agent in this client's place:
    // the page, the context reply and agent-context.json say so.
    const std::string failed = "AI 剪辑本地 API 启动失败：端口 " + std::to_string(port) + " 不可用";
    agent_context::set_agent_api_unavailable_reason(failed + "（" + server.error() +
                                                    "），可能已被本机其他程序或其他用户的客户端占用。请关闭占用该端口的程序后重启青禾。");
    std::cerr << failed << "\n";
    // The holder may let the port go (another account's client that ends):
    // the port is taken back then, for the rest of the process.
    try {
        std::thread([shared = std::move(shared), served_later = std::move(served_later)] {
            while (true) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                auto retried = LocalApiServer::start(shared);
                if (!retried) continue;
                std::cerr << "AI 剪辑本地 API 已在端口 " << shared.port << " 启动。\n";
                serve(std::move(*retried));
                if (served_later) served_later();
                return;
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the client runs on without the API.
    }
}

namespace {

void serve(std::unique_ptr<LocalApiServer> server) {
    agent_context::set_agent_api_unavailable_reason(std::nullopt);
    agent_context::set_agent_api_port(server->port());
    // The listener serves for the rest of the process: it is never stopped,
    // so its threads never meet a destroyed server at exit.
    static LocalApiServer* process_listener = nullptr;
    process_listener = server.release();
    auto* listener = process_listener;
    // Jobs a previous run left queued start now rather than on the next
    // submission; off this thread, as the database may be busy for a while.
    auto jobs = listener->shared().jobs;
    try {
        std::thread([jobs] { pump_ai_editing_jobs(jobs); }).detach();
    } catch (const std::system_error&) {
        // They start with the next submission instead.
    }
}

}  // namespace

}  // namespace tarvo::agent_api
