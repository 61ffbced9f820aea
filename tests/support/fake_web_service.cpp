/*
 * Answers HTTP requests on loopback with set or computed replies, for running client code against
 * a predictable web service. The set, serve and load methods only fill state; handle reads it for
 * each request, so a test may change answers while the server runs. A route set for the method and
 * path wins; after it come the hot-template list, the online presets, the embeddings, the share
 * uploads and finally a 404. One mutex guards the shared state, and handle lets go of it before
 * calling the handlers that lock it themselves.
 */
#include "support/fake_web_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "support/layout_package_fixture.h"

namespace tarvo::testing {

namespace {

// Replaced by handle in the bodies of set routes and of the hot-template list; served files and
// route headers go out unchanged.
constexpr std::string_view kOriginMark = "{{origin}}";

// Drops empty parts: "a,,b," gives "a" and "b", and an empty text gives nothing. After a trailing
// comma start equals the size, where substr is still valid and yields an empty part.
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!part.empty()) parts.emplace_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Missing, empty, non-numeric or overflowing values give the fallback. stoul stops at the first
// character that is no digit, so "12x" counts as 12, unlike in positive_query_number.
std::size_t query_number(std::string_view query, std::string_view name, std::size_t fallback) {
    const auto value = http::query_param(query, name);
    if (!value || value->empty()) return fallback;
    try {
        return static_cast<std::size_t>(std::stoul(*value));
    } catch (...) {
        return fallback;
    }
}

// Topics the filter options offer, each standing for its tags.
const std::vector<std::pair<std::string, std::vector<std::string>>>& topic_tags() {
    // Read both when a topic filter is widened into tags and when the filter options are listed,
    // so the two agree.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> topics = {
        {"topic-ai", {"AI适配标准黑"}}, {"topic-title", {"标题"}}};
    return topics;
}

// Digest and size are taken from the package bytes on each call, so the listing stays true to the
// package even when granted_sha256 makes the download grant say something else.
json::Value offer_json(const OnlinePresetOffer& offer) {
    json::Object item;
    item["id"] = "id-" + offer.slug;
    item["slug"] = offer.slug;
    item["name"] = offer.name;
    json::Array tags;
    for (const auto& t : offer.tags) tags.emplace_back(t);
    item["tags"] = std::move(tags);
    json::Array categories;
    for (const auto& c : offer.category_ids) categories.emplace_back(c);
    item["category_ids"] = std::move(categories);
    item["cover_url"] = nullptr;
    item["preview_url"] = nullptr;
    item["sha256"] = sha256_hex(offer.package);
    item["size_bytes"] = offer.package.size();
    item["download_count"] = offer.download_count;
    item["ai_editing_ready"] = offer.ai_editing_ready;
    item["status"] = offer.status;
    item["published_at"] = offer.published_at;
    item["orientation"] = "portrait";
    return item;
}

// A port as a browser writes it in an origin: digits, no leading zero, at
// most 65535 (the scheme's default port is left out of an origin).
bool origin_port(std::string_view digits) {
    // The length limit keeps stoul within five digits, so it cannot overflow. "65536" passes this
    // line and the digit check and fails only the last comparison.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(std::string(digits)) <= 65535;
}

}  // namespace

// The origins the real service must let read its answers, and no others: the
// desktop window's page ("tarvo://localhost", the page scheme of the GTK
// host) and the page the client serves to a browser on loopback, which is
// http on 127.0.0.1 or localhost at the port it was started on (any port:
// the client picks a free one unless told).
bool FakeWebService::page_origin(std::string_view origin) {
    if (origin == "tarvo://localhost") return true;
    for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
        if (origin.starts_with(host)) return origin_port(origin.substr(host.size()));
    }
    return false;
}

FakeWebService::FakeWebService() = default;

// The server's handler captures this, so the server is stopped before the members it uses go away.
FakeWebService::~FakeWebService() { stop(); }

// The key is the method, one space and the path without a query, as in "GET /api/presets"; handle
// looks it up in that form. A second call with the same key replaces the first route.
void FakeWebService::set_route(const std::string& method_and_path, FakeRoute route) {
    std::lock_guard lock(mutex_);
    routes_[method_and_path] = std::move(route);
}

void FakeWebService::set_json(const std::string& method_and_path, const json::Value& body, int status) {
    set_route(method_and_path, FakeRoute{status, {}, json::write_compact(body), "application/json"});
}

// Routes are set one by one while reading, so an error in a later one leaves the earlier ones in
// place. "routes" is required, though it may be empty; the other sections are optional and skipped
// when they are not objects. The layout package comes after the routes and replaces any set for
// its two paths.
Status FakeWebService::load_scenario(const json::Value& scenario) {
    const auto* object = scenario.if_object();
    const auto* routes = object ? object->if_contains("routes") : nullptr;
    if (routes == nullptr || !routes->is_object()) return fail("scenario needs a \"routes\" object");
    for (const auto& [key, route_doc] : routes->get_object()) {
        if (!route_doc.is_object()) return fail("route " + std::string(key) + " must be an object");
        const auto& o = route_doc.get_object();
        FakeRoute route;
        if (const auto* s = o.if_contains("status")) route.status = static_cast<int>(s->to_number<double>());
        // "json" wins when "text" is given as well.
        if (const auto* j = o.if_contains("json")) {
            route.body = json::write_compact(*j);
        } else if (const auto* t = o.if_contains("text")) {
            route.body = std::string(t->as_string());
            route.content_type = "text/plain; charset=utf-8";
        }
        // A file path makes handle serve the file and pass over the body and "status", whatever
        // was set above.
        if (const auto* f = o.if_contains("file")) {
            route.file_path = std::string(f->as_string());
            route.content_type = http::content_type_for(route.file_path);
        }
        // Read after "text" and "file", so that an explicit type overrides the one derived from
        // either.
        if (const auto* c = o.if_contains("content_type")) route.content_type = std::string(c->as_string());
        if (const auto* h = o.if_contains("headers"); h && h->is_object()) {
            for (const auto& [name, value] : h->get_object()) {
                route.headers.push_back({std::string(name), std::string(value.as_string())});
            }
        }
        set_route(std::string(key), std::move(route));
    }
    // "layout_package": {"version": "1.0.0", "padding_bytes": N} offers a
    // layout package built now, with its descriptor; "without_sha256": true
    // leaves the digest out of the descriptor.
    if (const auto* layout = object->if_contains("layout_package"); layout && layout->is_object()) {
        const auto& o = layout->get_object();
        const auto* version = o.if_contains("version");
        const auto* padding = o.if_contains("padding_bytes");
        const auto* bare = o.if_contains("without_sha256");
        serve_layout_package(
            build_layout_package_zip(default_layout_package_templates(), "",
                                     padding ? static_cast<std::size_t>(padding->to_number<double>()) : 0),
            version && version->is_string() ? std::string(version->as_string()) : "1.0.0",
            !(bare && bare->is_bool() && bare->as_bool()));
    }
    if (const auto* hot = object->if_contains("hot_templates"); hot && hot->is_object()) {
        const auto& o = hot->get_object();
        const auto* items = o.if_contains("items");
        const auto* categories = o.if_contains("category_options");
        serve_hot_templates(items && items->is_array() ? items->get_array() : json::Array(),
                            categories && categories->is_array() ? categories->get_array() : json::Array());
    }
    if (const auto* online = object->if_contains("online_presets"); online && online->is_object()) {
        const auto* count = online->get_object().if_contains("count");
        serve_online_presets(default_online_preset_offers(
            count && count->is_number() ? static_cast<std::size_t>(count->to_number<double>()) : 3));
    }
    return {};
}

void FakeWebService::serve_hot_templates(json::Array items, json::Array category_options) {
    std::lock_guard lock(mutex_);
    // Even two empty lists fill the optional, so from here on the path answers with an empty page
    // and no longer with a 404.
    hot_templates_.emplace(std::move(items), std::move(category_options));
}

namespace {

// Stricter than query_number: digits only, from 1 to 1,000,000, else the fallback. The limit is
// checked after each digit, so value cannot overflow on a long run of digits, and page times
// page_size stays within 10^12, well inside 64 bits.
std::uint64_t positive_query_number(std::string_view query, std::string_view name, std::uint64_t fallback) {
    const auto text = http::query_param(query, name);
    if (!text || text->empty()) return fallback;
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 1'000'000) return fallback;
    }
    return value > 0 ? value : fallback;
}

std::string hot_template_page(const http::Request& request, const json::Array& items, const json::Array& categories) {
    const std::uint64_t page = positive_query_number(request.query, "page", 1);
    const std::uint64_t page_size = positive_query_number(request.query, "page_size", 20);
    const std::string category = http::query_param(request.query, "category").value_or("");
    std::vector<const json::Value*> matching;
    for (const json::Value& item : items) {
        // Without a category every item passes, even one that is no object; with one, items
        // lacking a string category_id are left out.
        const auto* id = item.is_object() ? item.get_object().if_contains("category_id") : nullptr;
        if (category.empty() || (id != nullptr && id->is_string() && id->get_string() == category)) {
            matching.push_back(&item);
        }
    }
    json::Array templates;
    // Page 2 of size 20 covers indexes 20 to 39. A page past the end gives an empty list, while
    // total still counts all matches.
    for (std::uint64_t i = (page - 1) * page_size; i < matching.size() && i < page * page_size; ++i) {
        templates.push_back(*matching[i]);
    }
    json::Object pagination;
    pagination["page"] = page;
    pagination["page_size"] = page_size;
    pagination["total"] = static_cast<std::uint64_t>(matching.size());
    json::Object reply;
    reply["templates"] = std::move(templates);
    reply["pagination"] = std::move(pagination);
    reply["category_options"] = categories;
    return json::write_compact(reply);
}

}  // namespace

// The two routes belong together: the descriptor names the zip's path and carries the digest of
// the same bytes. The zip is set first, so a client that reads the new descriptor already finds
// the new package.
void FakeWebService::serve_layout_package(const std::string& zip_bytes, const std::string& version, bool with_sha256) {
    set_route("GET /packages/layout-templates.zip", {.body = zip_bytes, .content_type = "application/zip"});
    json::Object descriptor;
    descriptor["enabled"] = true;
    descriptor["download_url"] = "{{origin}}/packages/layout-templates.zip";
    if (with_sha256) descriptor["sha256"] = sha256_hex(zip_bytes);
    descriptor["version"] = version;
    set_json("GET /api/app/layout-runtime", json::Value(std::move(descriptor)));
}

// Replaces the whole list; stalls and request counts are kept by slug and survive the change.
void FakeWebService::serve_online_presets(std::vector<OnlinePresetOffer> offers) {
    std::lock_guard lock(mutex_);
    offers_ = std::move(offers);
}

// The next `times` downloads of the package stop after after_bytes. The bytes are counted from
// where the answer starts, so for a resumed download from the resume point. A new call for the
// slug replaces the old setting.
void FakeWebService::stall_package(const std::string& slug, std::size_t after_bytes, int times) {
    std::lock_guard lock(mutex_);
    stalls_[slug] = Stall{after_bytes, times};
}

// Counts each GET that found its package, including those answered with 416 or stalled; a request
// for an unknown package is not counted.
int FakeWebService::package_requests(const std::string& slug) const {
    std::lock_guard lock(mutex_);
    const auto it = package_requests_.find(slug);
    return it == package_requests_.end() ? 0 : it->second;
}

// An empty result means the request is not for this handler and handle goes on looking. The lock
// is held throughout because chosen and offer point into offers_.
std::optional<http::Response> FakeWebService::handle_online_presets(const http::Request& request) {
    std::lock_guard lock(mutex_);
    if (offers_.empty()) return std::nullopt;
    if (request.method == "GET" && request.path == "/api/presets") {
        std::vector<const OnlinePresetOffer*> chosen;
        const bool ready_only = http::query_param(request.query, "ai_editing_ready").value_or("") == "1";
        const std::string keyword = http::query_param(request.query, "keyword").value_or("");
        // Tags and topics add up to one set, and an offer needs only one tag from it. An unknown
        // topic adds nothing, so alone it leaves the set empty and filters nothing out.
        std::set<std::string> wanted_tags;
        for (const auto& tag : split_commas(http::query_param(request.query, "tags").value_or(""))) wanted_tags.insert(tag);
        for (const auto& topic : split_commas(http::query_param(request.query, "topic").value_or(""))) {
            for (const auto& [id, tags] : topic_tags()) {
                if (id == topic) wanted_tags.insert(tags.begin(), tags.end());
            }
        }
        for (const auto& offer : offers_) {
            if (ready_only && !offer.ai_editing_ready) continue;
            if (!keyword.empty() && offer.name.find(keyword) == std::string::npos &&
                offer.slug.find(keyword) == std::string::npos) {
                continue;
            }
            if (!wanted_tags.empty() &&
                std::none_of(offer.tags.begin(), offer.tags.end(), [&](const auto& t) { return wanted_tags.contains(t); })) {
                continue;
            }
            chosen.push_back(&offer);
        }
        const std::string sort = http::query_param(request.query, "sort").value_or("latest");
        // Any sort other than "hot" or "name" orders by published_at, greatest first. The stable
        // sort keeps ties in the order the offers were given, so that pages do not shift between
        // requests.
        std::stable_sort(chosen.begin(), chosen.end(), [&](const auto* a, const auto* b) {
            if (sort == "hot") return a->download_count > b->download_count;
            if (sort == "name") return a->name < b->name;
            return a->published_at > b->published_at;
        });
        // The lower bound of 1 matters: page 0 would make page - 1 wrap around. With five offers,
        // page 2 of size 2 gives indexes 2 and 3 and a total of 5.
        const std::size_t page = std::max<std::size_t>(1, query_number(request.query, "page", 1));
        const std::size_t page_size = std::max<std::size_t>(1, query_number(request.query, "page_size", 50));
        json::Array presets;
        for (std::size_t i = (page - 1) * page_size; i < chosen.size() && i < page * page_size; ++i) {
            presets.push_back(offer_json(*chosen[i]));
        }
        json::Object pagination;
        pagination["page"] = page;
        pagination["page_size"] = page_size;
        pagination["total"] = chosen.size();
        json::Object reply;
        reply["presets"] = std::move(presets);
        reply["pagination"] = std::move(pagination);
        return http::Response::text(200, json::write_compact(json::Value(std::move(reply))), "application/json");
    }
    if (request.method == "GET" && request.path == "/api/presets/filter-options") {
        // A set, so a tag shared by several offers is listed once and the order does not depend on
        // that of the offers.
        std::set<std::string> tags;
        for (const auto& offer : offers_) tags.insert(offer.tags.begin(), offer.tags.end());
        json::Array tag_list;
        for (const auto& tag : tags) tag_list.emplace_back(tag);
        json::Array topics;
        for (const auto& [id, topic_tag_list] : topic_tags()) {
            json::Array t;
            for (const auto& tag : topic_tag_list) t.emplace_back(tag);
            // The name is a choice between two: any topic other than "topic-ai" gets the second,
            // so a topic added to topic_tags needs a name here too.
            topics.push_back(json::Object{{"id", id},
                                          {"name", id == "topic-ai" ? "AI 适配" : "标题专题"},
                                          {"group_name", "专题"},
                                          {"tags", std::move(t)}});
        }
        json::Array categories;
        categories.push_back(json::Object{{"id", "latest"}, {"name", "最新"}});
        categories.push_back(json::Object{{"id", "default"}, {"name", "默认分类"}});
        json::Object reply;
        reply["tags"] = std::move(tag_list);
        reply["topics"] = std::move(topics);
        reply["category_options"] = std::move(categories);
        return http::Response::text(200, json::write_compact(json::Value(std::move(reply))), "application/json");
    }
    if (request.method == "POST" && request.path == "/api/templates/download") {
        auto body = json::parse(request.body);
        // A body that does not parse is treated like one with an empty slug, which leads to the
        // 404 below unless an offer has an empty slug itself.
        const std::string slug = body ? json::trimmed_member_or_empty(*body, "slug") : "";
        for (const auto& offer : offers_) {
            if (offer.slug != slug) continue;
            json::Object grant;
            grant["download_url"] = origin() + "/down/presets/" + offer.slug + ".zip";
            // A non-empty granted_sha256 goes out in place of the real digest, which lets a test
            // hand out one that does not match the package.
            grant["sha256"] = offer.granted_sha256.empty() ? sha256_hex(offer.package) : offer.granted_sha256;
            return http::Response::text(200, json::write_compact(json::Value(std::move(grant))), "application/json");
        }
        return http::Response::text(404, R"({"error":"not_found","message":"没有找到该预设。"})", "application/json");
    }
    constexpr std::string_view kPackages = "/down/presets/";
    if (request.method == "GET" && request.path.starts_with(kPackages) && request.path.ends_with(".zip")) {
        // The 4 is the length of ".zip". Prefix and suffix cannot overlap, as one ends in a slash
        // and the other starts with a dot, so the count is not negative: "/down/presets/a.zip"
        // gives 19 - 14 - 4 = 1, the slug "a".
        const std::string slug = request.path.substr(kPackages.size(), request.path.size() - kPackages.size() - 4);
        const auto offer = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o.slug == slug; });
        if (offer == offers_.end()) return http::Response::text(404, "no such package");
        ++package_requests_[slug];
        const std::string content = offer->package;
        // Derived from the content, so replacing the package under the same slug changes the tag
        // and a resume with the old one is noticed.
        const std::string etag = "\"" + sha256_hex(content).substr(0, 16) + "\"";
        std::size_t from = 0;
        const auto range = request.header("Range");
        const auto if_range = request.header("If-Range");
        // With an If-Range that names another tag the range is ignored and the whole package is
        // sent, so a client cannot join pieces of two different packages.
        if (range && range->starts_with("bytes=") && (!if_range || *if_range == etag)) {
            try {
                // stoul stops at the dash, so "bytes=100-" and "bytes=100-199" both give 100 and
                // the answer runs to the end of the package.
                from = std::stoul(std::string(range->substr(6)));
            } catch (...) {
                from = 0;
            }
            if (from >= content.size()) {
                http::Response refused = http::Response::text(416, "");
                refused.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
                return refused;
            }
        }
        http::Response response;
        // A range starting at 0 is the whole package and is answered with a plain 200 without
        // Content-Range.
        response.status = from > 0 ? 206 : 200;
        response.set_header("Content-Type", "application/zip");
        response.set_header("ETag", etag);
        response.set_header("Accept-Ranges", "bytes");
        if (from > 0) {
            // The last position is inclusive, hence the - 1: from 400 in 1000 bytes gives "bytes
            // 400-999/1000".
            response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                     std::to_string(content.size() - 1) + "/" +
                                                     std::to_string(content.size()));
        }
        const std::string body = content.substr(from);
        auto stall = stalls_.find(slug);
        if (stall != stalls_.end() && stall->second.times > 0) {
            // Used up per answer, so once the count reaches 0 a retry or resume gets the rest
            // normally.
            --stall->second.times;
            const std::size_t sent = std::min(stall->second.after_bytes, body.size());
            // The full length is announced though only part is written: with 1000 bytes left and
            // after_bytes 300, the client gets 300 and waits for 700 more. The stream then idles
            // until the writer is closed, since returning would end the stall.
            response.stream_length = body.size();
            // The lambda owns its bytes because it runs after this method has returned and
            // released the lock, when offers_ may have changed.
            response.stream = [part = body.substr(0, sent)](http::BodyWriter& writer) {
                if (!writer.write(part)) return;
                while (!writer.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
        } else {
            response.body = body;
        }
        return response;
    }
    return std::nullopt;
}

namespace {

// Texts that share characters get close vectors: every byte of the text
// counts into one of 16 buckets, so answers are the same on every run.
json::Array fake_vector(std::string_view text) {
    std::vector<double> buckets(16, 0.0);
    // For example 'a' (97) gives 97 * 7 + 3 = 682, and 682 % 16 is bucket 10. Only counts matter,
    // not order, so "ab" and "ba" get the same vector; an empty text gets sixteen zeros.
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
    // 7 is the length of "Bearer ", so the scheme without a token is refused; any non-empty token
    // is accepted.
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
            // Unusable items are skipped without an error, so the reply may hold fewer vectors
            // than the request has items. The id goes back as it came, whatever its JSON type.
            if (id == nullptr || text == nullptr || !text->is_string()) continue;
            embeddings.emplace_back(json::Object{{"id", *id}, {"embedding", fake_vector(text->as_string())}});
        }
    }
    json::Object reply;
    // Must stand before the next line, which moves the array away.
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
        // Recorded with the query and before any lookup, so preflights and requests that end in a
        // 404 are listed too; the route lookup below uses the path alone.
        requests_.push_back(request.method + " " + request.target);
        const auto it = routes_.find(request.method + " " + request.path);
        if (it != routes_.end()) {
            // Copied, so that the answer can be built after the lock is released even if a test
            // replaces the route meanwhile.
            route = it->second;
            found = true;
        } else if (request.method == "GET" && request.path == "/api/hot-templates" && hot_templates_) {
            // Built under the lock, because the page is collected through pointers into
            // hot_templates_.
            route.body = hot_template_page(request, hot_templates_->first, hot_templates_->second);
            found = true;
        }
    }
    http::Response response;
    std::optional<http::Response> online;
    if (request.method != "OPTIONS" && !found) online = handle_online_presets(request);
    // A preflight gets 204 for any path, even one with no route; what the browser looks for is the
    // set of headers added at the end.
    if (request.method == "OPTIONS") {
        response.status = 204;
    } else if (online) {
        response = std::move(*online);
    } else if (!found && request.method == "POST" && request.path == "/api/sucai/embeddings") {
        response = fake_embeddings(request);
    } else if (auto share = !found ? handle_share_uploads(request) : std::nullopt) {
        response = std::move(*share);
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
            // The search resumes where the origin was put in; that text does not contain the mark,
            // so the loop ends.
            response.body.replace(at, kOriginMark.size(), origin());
        }
        if (!route.content_type.empty()) response.set_header("Content-Type", route.content_type);
        for (const auto& h : route.headers) response.set_header(h.name, h.value);
    }
    // Every answer depends on the Origin, the refusals too: no cache may hand
    // one origin's answer to another.
    response.set_header("Vary", "Origin");
    // The origin is echoed only when page_origin accepts it. Others still get the full answer, but
    // without these headers a browser keeps it from the page's script.
    if (const auto origin = request.header("Origin"); origin && page_origin(*origin)) {
        response.set_header("Access-Control-Allow-Origin", std::string(*origin));
        response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        // Browsers hide this header from cross-origin scripts unless it is named here.
        response.set_header("Access-Control-Expose-Headers", "Retry-After");
    }
    return response;
}

namespace {

// The value of a header parameter such as name="x" in a part's head.
std::string part_parameter(std::string_view head, std::string_view key) {
    // The first match counts, and filename=" also contains name=", so a part's head must put name
    // before filename. Without a closing quote the rest of the head is taken.
    const std::string needle = std::string(key) + "=\"";
    const auto at = head.find(needle);
    if (at == std::string_view::npos) return {};
    const auto start = at + needle.size();
    const auto end = head.find('"', start);
    return std::string(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string part_content_type(std::string_view head) {
    // Matched by exact case and with one space; the 14 below is the length of this text.
    const auto at = head.find("Content-Type: ");
    if (at == std::string_view::npos) return {};
    const auto start = at + 14;
    const auto end = head.find("\r\n", start);
    return std::string(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::optional<http::Response> FakeWebService::handle_share_uploads(const http::Request& request) {
    const bool upload = request.method == "POST" && request.path == "/api/share-uploads";
    const bool mine = request.method == "GET" && request.path == "/api/share-uploads/me";
    if (!upload && !mine) return std::nullopt;
    const std::string authorization(request.header("Authorization").value_or(""));
    if (!authorization.starts_with("Bearer ") || authorization.size() <= 7) {
        return http::Response::text(401, R"({"error":"unauthorized","message":"请先登录"})", "application/json");
    }
    std::lock_guard lock(mutex_);
    if (mine) {
        json::Array uploads;
        // Counts down from the last upload, so the newest comes first: with three stored, i is 2,
        // 1, 0. The id i + 1 equals the one the upload was answered with.
        for (std::size_t i = share_uploads_.size(); i-- > 0;) {
            const auto& u = share_uploads_[i];
            // The whole Authorization value stands for the user: a list holds only what was sent
            // with the same token.
            if (u.authorization != authorization) continue;
            json::Object record;
            record["id"] = static_cast<std::uint64_t>(i + 1);
            record["original_name"] = u.original_name;
            record["created_at"] = "2026-05-01T08:00:00Z";
            record["is_original"] = u.is_original == "1";
            record["final_preset_slug"] = nullptr;
            record["status"] = "uploaded";
            uploads.emplace_back(std::move(record));
        }
        json::Object body;
        body["uploads"] = std::move(uploads);
        return http::Response::text(200, json::write_compact(body), "application/json");
    }
    const std::string content_type(request.header("Content-Type").value_or(""));
    const auto boundary_at = content_type.find("boundary=");
    if (boundary_at == std::string::npos) {
        return http::Response::text(400, R"({"error":"bad_form"})", "application/json");
    }
    // 9 is the length of "boundary=". All that follows is taken, so the boundary has to be the
    // last parameter and unquoted.
    const std::string delimiter = "--" + content_type.substr(boundary_at + 9);
    ShareUpload stored;
    stored.authorization = authorization;
    std::string_view body = request.body;
    for (auto at = body.find(delimiter); at != std::string_view::npos;) {
        // After the closing delimiter the two skipped characters are its "--"; no further head
        // follows there, so one of the breaks below ends the loop.
        const auto head_start = at + delimiter.size() + 2;  // past the line break
        if (head_start > body.size()) break;
        const auto head_end = body.find("\r\n\r\n", head_start);
        if (head_end == std::string_view::npos) break;
        // The line break before a delimiter belongs to the delimiter, so searching for both
        // together keeps it out of the value and file bytes stay exact. Starting at head_end + 4
        // also finds the end of an empty value.
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string_view::npos) break;
        const std::string_view head = body.substr(head_start, head_end - head_start);
        const std::string value(body.substr(head_end + 4, next - head_end - 4));
        const std::string name = part_parameter(head, "name");
        if (name == "note") stored.note = value;
        if (name == "original_name") stored.original_name = value;
        if (name == "is_original") stored.is_original = value;
        if (name == "file") {
            stored.file_name = part_parameter(head, "filename");
            stored.content_type = part_content_type(head);
            stored.file_bytes = value;
        }
        // Steps over that line break, so at stands on the next delimiter as the top of the loop
        // expects.
        at = next + 2;
    }
    // A missing file part and an empty file are treated alike, and nothing is stored for either.
    if (stored.file_bytes.empty()) {
        return http::Response::text(400, R"({"error":"missing_file"})", "application/json");
    }
    // Stored before the id is taken from the size, so the first upload gets id 1.
    share_uploads_.push_back(stored);
    json::Object record;
    record["id"] = static_cast<std::uint64_t>(share_uploads_.size());
    record["original_name"] = stored.original_name;
    record["status"] = "uploaded";
    json::Object answer;
    answer["ok"] = true;
    answer["upload"] = std::move(record);
    return http::Response::text(200, json::write_compact(answer), "application/json");
}

std::vector<FakeWebService::ShareUpload> FakeWebService::share_uploads() const {
    std::lock_guard lock(mutex_);
    return share_uploads_;
}

// port_ takes what the server reports, not the argument, so origin() and the URLs built from it
// are right only after this has succeeded.
Result<std::uint16_t> FakeWebService::start(std::uint16_t port) {
    http::ServerOptions options;
    options.port = port;
    server_ = std::make_unique<http::Server>(options, [this](const http::Request& r) { return handle(r); });
    port_ = TRY(server_->start());
    return port_;
}

// Does nothing before start. server_ is kept, so the destructor calls its stop again after an
// explicit one.
void FakeWebService::stop() {
    if (server_) server_->stop();
}

std::string FakeWebService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Gives a copy in order of arrival, each entry as the method, a space and the target, such as "GET
// /api/presets?page=2".
std::vector<std::string> FakeWebService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tarvo::testing
