#pragma once
// A fake of the maker's web service on loopback, for C++ tests and for the
// end-to-end tests of the page. Routes answer from a scenario that tests set:
// "METHOD /path" → status, headers and a JSON or text body. Every answer
// carries CORS headers for the page's origins as the real service must: the
// desktop window's "tarvo://localhost" and loopback pages, nothing else.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <optional>

#include "app/json.h"
#include "platform/http/http_server.h"
#include "support/online_preset_fixtures.h"

namespace tarvo::testing {

struct FakeRoute {
    int status = 200;
    std::vector<http::Header> headers;
    std::string body;
    std::string content_type = "application/json";
    // When set, the body is this file from disk, served with range support.
    std::string file_path;
};

class FakeWebService {
public:
    // Whether an answer to a request of this Origin carries the CORS headers
    // that let the page read it.
    static bool page_origin(std::string_view origin);

    FakeWebService();
    ~FakeWebService();

    // Routes by "METHOD /path" (the path without its query).
    void set_route(const std::string& method_and_path, FakeRoute route);
    void set_json(const std::string& method_and_path, const json::Value& body, int status = 200);
    // Loads routes from a scenario document:
    // {"routes": {"GET /api/update": {"status": 200, "json": {...}, "headers": {"Retry-After": "3"}}}}
    // A route with "file": "<path>" serves that file (ranges honoured) instead of a body.
    // "{{origin}}" in a body becomes origin(), so a scenario can point at the service itself.
    Status load_scenario(const json::Value& scenario);

    // GET /packages/layout-templates.zip serves the bytes, and GET
    // /api/app/layout-runtime describes them (enabled, download_url, sha256,
    // version).
    void serve_layout_package(const std::string& zip_bytes, const std::string& version, bool with_sha256 = true);

    // GET /api/hot-templates answers page by page from these items, the way
    // the service pages its list: `page` (from 1) and `page_size` from the
    // query, `category` matched against an item's "category_id"; the reply is
    // {templates, pagination: {page, page_size, total}, category_options}.
    // Scenario key: "hot_templates": {"items": [...], "category_options": [...]}.
    void serve_hot_templates(json::Array items, json::Array category_options);
    // The online preset catalogue: GET /api/presets (paging, sort, keyword,
    // tags, topic, ai_editing_ready), GET /api/presets/filter-options,
    // POST /api/templates/download (the grant: download_url and sha256) and
    // GET /down/presets/<slug>.zip (ETag, ranges). Routes set explicitly win.
    // Scenario form: "online_presets": {"count": N}.
    void serve_online_presets(std::vector<OnlinePresetOffer> offers);
    // The next `times` requests of that package get its head and the first
    // `after_bytes` of its body, and then nothing until they give up.
    void stall_package(const std::string& slug, std::size_t after_bytes, int times);
    // Requests for /down/presets/<slug>.zip so far.
    int package_requests(const std::string& slug) const;

    Result<std::uint16_t> start(std::uint16_t port = 0);
    void stop();
    std::string origin() const;  // http://127.0.0.1:<port>

    // POST /api/sucai/embeddings answers deterministic vectors of 16
    // numbers (provider "fake", model "fake-embedding-16") unless a route
    // replaces it.

    // The requests seen so far ("GET /api/update?platform=linux&arch=x86_64").
    std::vector<std::string> requests() const;

    // POST /api/share-uploads (multipart: note, original_name, is_original,
    // file) is stored and answered {"ok": true, "upload": <record>}; GET
    // /api/share-uploads/me lists the records of the bearer token as
    // {"uploads": [...]}, newest first. Without "Authorization: Bearer …" both
    // answer 401. Routes set explicitly win.
    struct ShareUpload {
        std::string authorization;  // the header as sent
        std::string note;
        std::string original_name;
        std::string is_original;
        std::string file_name;
        std::string content_type;
        std::string file_bytes;
    };
    std::vector<ShareUpload> share_uploads() const;

private:
    http::Response handle(const http::Request& request);
    std::optional<http::Response> handle_online_presets(const http::Request& request);
    static http::Response fake_embeddings(const http::Request& request);
    std::optional<http::Response> handle_share_uploads(const http::Request& request);

    mutable std::mutex mutex_;
    std::map<std::string, FakeRoute> routes_;
    std::vector<std::string> requests_;
    std::optional<std::pair<json::Array, json::Array>> hot_templates_;
    std::vector<OnlinePresetOffer> offers_;
    struct Stall {
        std::size_t after_bytes = 0;
        int times = 0;
    };
    std::map<std::string, Stall> stalls_;
    std::map<std::string, int> package_requests_;
    std::vector<ShareUpload> share_uploads_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
};

}  // namespace tarvo::testing
