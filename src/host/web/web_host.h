#pragma once
// The loopback web host (`tarvo --web`): an HTTP server on 127.0.0.1 that
// serves the embedded page, carries its calls to the native dispatcher, sends
// emitted events as Server-Sent Events and serves local files the asset scope
// allows. A per-launch secret, handed to the page in the URL fragment, guards
// everything that reaches native code or local files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "ipc/dispatcher.h"
#include "ipc/invoke.h"
#include "platform/http/http_server.h"
#include "shell/asset_scope.h"

namespace tarvo::web {

struct WebHostOptions {
    std::uint16_t port = 0;  // 0: any free port
    // The maker's web-service origin: in the page's connect-src and in the
    // meta tag the page reads it from.
    std::string web_service_origin;
    // The server's limits and deadlines (its port is the one above). Event
    // streams are its long-lived streams: at most max_streams subscribers.
    http::ServerOptions server;
};

// Must be owned by a std::shared_ptr (std::make_shared): each call hands the
// page's commands a shared handle to the host.
class WebHost : public host::App, public std::enable_shared_from_this<WebHost> {
public:
    WebHost(WebHostOptions options, std::shared_ptr<ipc::Dispatcher> dispatcher, shell::AssetScope& scope);
    ~WebHost() override;
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // Draws the secret and starts serving. Gives the port bound.
    Result<std::uint16_t> start();
    // http://127.0.0.1:<port>/#secret=<secret>
    std::string url() const;
    std::uint16_t port() const { return port_; }
    const std::string& secret() const { return secret_; }
    // Ends open event streams and waiting calls, then the server. Idempotent.
    void stop();
    // Event streams open now.
    std::size_t event_stream_count() const;

    void emit(std::string_view event, const json::Value& payload) override;
    Status allow_asset_dir(const std::filesystem::path& dir) override;
    std::filesystem::path resource_dir() const override;

    struct EventStream;
    struct PendingCall;

private:
    http::Response handle(const http::Request& request);
    http::Response serve_embedded(const http::Request& request);
    http::Response serve_ipc(const http::Request& request);
    http::Response serve_events(const http::Request& request);
    http::Response serve_asset(const http::Request& request);
    // /preview-audio/<file>: the demo music of template previews, shipped in
    // the resources' preview-audio folder.
    http::Response serve_preview_audio(const http::Request& request);
    bool trusted_origin(const http::Request& request) const;
    bool secret_matches(std::string_view candidate) const;

    const WebHostOptions options_;
    const std::shared_ptr<ipc::Dispatcher> dispatcher_;
    shell::AssetScope& scope_;
    const std::shared_ptr<host::Window> window_;
    const std::string csp_;
    const std::string index_html_;  // with the service meta tag
    std::string secret_;
    std::uint16_t port_ = 0;
    http::Server server_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::weak_ptr<EventStream>> streams_;
    std::set<std::shared_ptr<PendingCall>> pending_;
};

}  // namespace tarvo::web
