#pragma once
// The local agent API on 127.0.0.1: what its threads share, the router, and
// the listener on the project's HTTP server with the API's own wire.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/host.h"
#include "agent_api/job_queue.h"
#include "agent_api/local_api_response.h"
#include "generation/generators.h"
#include "platform/http/http_server.h"
#include "agent_context/runtime_context.h"

namespace tarvo::agent_api {

inline constexpr std::uint16_t kLocalApiPort = agent_context::kAgentApiPort;
inline constexpr std::size_t kLocalApiReadLimit = 1024 * 1024;
// The workbench's review save carries every word of a talk (about 80 bytes a
// word): 32 MiB holds several hours of speech.
inline constexpr std::size_t kWorkbenchSaveReadLimit = 32 * 1024 * 1024;

struct LocalApiShared {
    std::shared_ptr<host::App> app;  // may be absent (tests)
    std::shared_ptr<agent_context::SharedRuntimeContext> runtime_context;
    SharedJobQueue jobs;
    std::uint16_t port = kLocalApiPort;
    // The Python core's status object for /status (the client gives the
    // launcher's); without one /status reports null.
    std::function<json::Value()> python_core_status;
    // Where the direct generation routes find the Python core; empty: found
    // afresh from the application for each request.
    std::function<generation::GenerationEnv()> generation_env;
};

// One parsed request, as the router sees it.
struct RouteInput {
    const LocalApiShared& shared;
    const http::Request& request;
    std::string_view path;   // the target up to its first '?'
    std::string_view query;  // after it, not decoded
};

// Walks the route table; always answers (the last row is not found).
LocalApiResponse route_local_api_request(const LocalApiShared& shared, const http::Request& request);

// Whether the route that takes the request answers from memory alone (the
// preflight, the health answer, the two page redirects): its answer is made
// at once on the listener's thread instead of a worker's.
bool answers_at_once(const http::Request& request);

// The whole handling of one read request: the Host and Origin checks, the
// router, and the wire form.
http::Response handle_local_api_request(const LocalApiShared& shared, const http::Request& request);

// The status answer of GET /status; a `nonce` in the query adds the
// install proof of it (agent_context/api_presence.h).
LocalApiResponse local_api_status(const LocalApiShared& shared, std::string_view query = {});

// The API's own origins, the first being the one its pages are served from.
std::string local_api_origin(std::uint16_t port);

struct LocalApiServerOptions {
    std::size_t max_connections = 1024;
    // Requests being handled at once; a generation holds one for its length.
    std::size_t max_workers = 256;
};

// The listener. Binds 127.0.0.1:<shared.port> (0: any free port).
class LocalApiServer {
public:
    static Result<std::unique_ptr<LocalApiServer>> start(LocalApiShared shared, LocalApiServerOptions options = {});
    ~LocalApiServer();
    std::uint16_t port() const;
    void stop();
    const LocalApiShared& shared() const { return *shared_; }

private:
    LocalApiServer() = default;
    std::shared_ptr<LocalApiShared> shared_;
    std::unique_ptr<http::Server> server_;
};

// What start-up runs: the listener for the rest of the process, then a pump
// for queued jobs a previous run left behind. A port that cannot be bound is
// reported on standard error and the client runs on without the API, trying
// again every second in the background (whoever held the port may let it
// go); `served_later` runs once it then serves.
void run_local_api_listener(LocalApiShared shared, std::function<void()> served_later = {});

}  // namespace tarvo::agent_api
