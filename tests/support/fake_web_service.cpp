#include "support/fake_web_service.h"

#include <filesystem>

#include "app/digest.h"
#include "support/layout_package_fixture.h"

namespace tarvo::testing {

namespace {

constexpr std::string_view kOriginMark = "{{origin}}";

bool loopback_origin(std::string_view origin) {
    return origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:");
}

}  // namespace

FakeWebService::FakeWebService() = default;

FakeWebService::~FakeWebService() { stop(); }

void FakeWebService::set_route(const std::string& method_and_path, FakeRoute route) {
    std::lock_guard lock(mutex_);
    routes_[method_and_path] = std::move(route);
}

void FakeWebService::set_json(const std::string& method_and_path, const json::Value& body, int status) {
    set_route(method_and_path, FakeRoute{status, {}, json::write_compact(body), "application/json"});
}

Status FakeWebService::load_scenario(const json::Value& scenario) {
    const auto* object = scenario.if_object();
    const auto* routes = object ? object->if_contains("routes") : nullptr;
    if (routes == nullptr || !routes->is_object()) return fail("scenario needs a \"routes\" object");
    for (const auto& [key, route_doc] : routes->get_object()) {
        if (!route_doc.is_object()) return fail("route " + std::string(key) + " must be an object");
        const auto& o = route_doc.get_object();
        FakeRoute route;
        if (const auto* s = o.if_contains("status")) route.status = static_cast<int>(s->to_number<double>());
        if (const auto* j = o.if_contains("json")) {
            route.body = json::write_compact(*j);
        } else if (const auto* t = o.if_contains("text")) {
            route.body = std::string(t->as_string());
            route.content_type = "text/plain; charset=utf-8";
        }
        if (const auto* f = o.if_contains("file")) {
            route.file_path = std::string(f->as_string());
            route.content_type = http::content_type_for(route.file_path);
        }
        if (const auto* c = o.if_contains("content_type")) route.content_type = std::string(c->as_string());
        if (const auto* h = o.if_contains("headers"); h && h->is_object()) {
            for (const auto& [name, value] : h->get_object()) {
                route.headers.push_back({std::string(name), std::string(value.as_string())});
            }
        }
        set_route(std::string(key), std::move(route));
    }
    // "layout_package": {"version": "1.0.0", "padding_bytes": N} offers a
    // layout package built now, with its descriptor.
    if (const auto* layout = object->if_contains("layout_package"); layout && layout->is_object()) {
        const auto& o = layout->get_object();
        const auto* version = o.if_contains("version");
        const auto* padding = o.if_contains("padding_bytes");
        serve_layout_package(
            build_layout_package_zip(default_layout_package_templates(), "",
                                     padding ? static_cast<std::size_t>(padding->to_number<double>()) : 0),
            version && version->is_string() ? std::string(version->as_string()) : "1.0.0");
    }
    return {};
}

void FakeWebService::serve_layout_package(const std::string& zip_bytes, const std::string& version) {
    set_route("GET /packages/layout-templates.zip", {.body = zip_bytes, .content_type = "application/zip"});
    json::Object descriptor;
    descriptor["enabled"] = true;
    descriptor["download_url"] = "{{origin}}/packages/layout-templates.zip";
    descriptor["sha256"] = sha256_hex(zip_bytes);
    descriptor["version"] = version;
    set_json("GET /api/app/layout-runtime", json::Value(std::move(descriptor)));
}

namespace {

// Texts that share characters get close vectors: every byte of the text
// counts into one of 16 buckets, so answers are the same on every run.
json::Array fake_vector(std::string_view text) {
    std::vector<double> buckets(16, 0.0);
    for (unsigned char c : text) buckets[(c * 7u + 3u) % 16u] += 1;
    json::Array out;
    for (double v : buckets) out.emplace_back(v);
    return out;
}

}  // namespace

// The embedding endpoint when no scenario overrides it: a bearer token is
// required, and each item {id, text} gets its deterministic vector.
http::Response FakeWebService::fake_embeddings(const http::Request& request) {
    const auto auth = request.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7) {
        return http::Response::text(401, R"({"error":"unauthorized","message":"login required"})", "application/json");
    }
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) {
        return http::Response::text(400, R"({"error":"bad_request","message":"expected an object"})",
                                    "application/json");
    }
    json::Array embeddings;
    const auto* items = body->as_object().if_contains("items");
    if (items != nullptr && items->is_array()) {
        for (const auto& item : items->as_array()) {
            const auto* o = item.if_object();
            if (o == nullptr) continue;
            const auto* id = o->if_contains("id");
            const auto* text = o->if_contains("text");
            if (id == nullptr || text == nullptr || !text->is_string()) continue;
            embeddings.emplace_back(json::Object{{"id", *id}, {"embedding", fake_vector(text->as_string())}});
        }
    }
    json::Object reply;
    reply["credit_cost"] = static_cast<std::int64_t>(embeddings.size());
    reply["embeddings"] = std::move(embeddings);
    reply["model"] = "fake-embedding-16";
    reply["provider"] = "fake";
    reply["wallet"] = json::Object{{"balance", 100}};
    return http::Response::text(200, json::write_compact(json::Value(std::move(reply))), "application/json");
}

http::Response FakeWebService::handle(const http::Request& request) {
    FakeRoute route;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.method + " " + request.target);
        const auto it = routes_.find(request.method + " " + request.path);
        if (it != routes_.end()) {
            route = it->second;
            found = true;
        }
    }
    http::Response response;
    if (request.method == "OPTIONS") {
        response.status = 204;
    } else if (!found && request.method == "POST" && request.path == "/api/sucai/embeddings") {
        response = fake_embeddings(request);
    } else if (!found) {
        response = http::Response::text(404, R"({"error":"not_found","message":"no such route"})", "application/json");
    } else if (!route.file_path.empty()) {
        response = http::file_response(request, std::filesystem::path(route.file_path), route.content_type);
        for (const auto& h : route.headers) response.set_header(h.name, h.value);
    } else {
        response.status = route.status;
        response.body = route.body;
        // Scenarios are written before the port is known; they name it as {{origin}}.
        for (auto at = response.body.find(kOriginMark); at != std::string::npos;
             at = response.body.find(kOriginMark, at)) {
            response.body.replace(at, kOriginMark.size(), origin());
        }
        if (!route.content_type.empty()) response.set_header("Content-Type", route.content_type);
        for (const auto& h : route.headers) response.set_header(h.name, h.value);
    }
    if (const auto origin = request.header("Origin"); origin && loopback_origin(*origin)) {
        response.set_header("Access-Control-Allow-Origin", std::string(*origin));
        response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        response.set_header("Access-Control-Expose-Headers", "Retry-After");
        response.set_header("Vary", "Origin");
    }
    return response;
}

Result<std::uint16_t> FakeWebService::start(std::uint16_t port) {
    http::ServerOptions options;
    options.port = port;
    server_ = std::make_unique<http::Server>(options, [this](const http::Request& r) { return handle(r); });
    port_ = TRY(server_->start());
    return port_;
}

void FakeWebService::stop() {
    if (server_) server_->stop();
}

std::string FakeWebService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeWebService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tarvo::testing
