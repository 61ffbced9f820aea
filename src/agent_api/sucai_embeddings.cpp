/*
 * Forwards embedding requests to the configured service with the user's token, and builds on that
 * to refresh stored vectors. The build lists the materials that need a vector, sends their texts
 * through the proxy function, matches the returned vectors to the listed ids and saves them with
 * the hashes from the listing. The runtime context is the shared state; its token and base URLs
 * are copied out under its lock, and the network calls run on the copies. Failures become JSON
 * answers with an error code, while the service's own JSON replies keep their status.
 */
#include "agent_api/sucai_embeddings.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "app/clock.h"
#include "app/http_client.h"
#include "app/json_members.h"
#include "app/text.h"
#include "sucai/embeddings.h"

namespace tarvo::agent_api {

namespace {

LocalApiResponse failure(std::uint16_t status, std::string_view error, std::string message) {
    json::Object body;
    body["error"] = error;
    body["message"] = std::move(message);
    body["ok"] = false;
    return JsonAnswer{json::Value(std::move(body)), status};
}

// Carries no message member, unlike the answers of failure().
LocalApiResponse lock_failure() {
    json::Object body;
    body["error"] = agent_context::kContextLockFailed;
    body["ok"] = false;
    return JsonAnswer{json::Value(std::move(body)), 500};
}

// An integer as written in the body; a decimal point, an exponent or a value
// beyond the signed 64-bit range gives the default.
std::int64_t limit_of(const json::Value& value) {
    const auto* object = value.if_object();
    const auto* member = object ? object->if_contains("limit") : nullptr;
    // A body that is not an object also ends here. A negative integer is not caught: -5 goes on to
    // the listing as it is.
    if (member == nullptr) return 100;
    if (member->is_int64()) return member->as_int64();
    return 100;
}

std::string request_id() {
    const auto seconds = unix_time_now().seconds;
    const auto micros = unix_time_now().micros;
    return "sucai-agent-" + std::to_string(seconds) + "-" + std::to_string(micros);
}

}  // namespace

LocalApiResponse proxy_sucai_embeddings(agent_context::SharedRuntimeContext& context, std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return failure(400, "invalid_json", "解析素材向量请求失败：" + parsed.error());
    // Only copies are made under the lock. The requests below may take up to 60 seconds for each
    // base URL, and holding the lock that long would block the other users of the context.
    auto session = agent_context::with_runtime_context(context, [](agent_context::AgentApiRuntimeContext& c) {
        return std::make_pair(c.auth_token, c.api_base_urls);
    });
    if (!session) return lock_failure();
    const std::string token(trim_unicode(session->first));
    if (token.empty()) {
        return failure(401, "not_authenticated", "请先在青禾 Tarvo 客户端登录后再使用素材向量检索。");
    }
    // Written once from the parsed value, so each base URL tried gets the same bytes, without the
    // caller's spacing.
    const std::string bytes = json::write_compact(*parsed);
    std::string last_failure;
    for (const auto& configured : session->second) {
        std::string base(trim_unicode(configured));
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) continue;
        HttpRequest request;
        request.method = "POST";
        request.url = base + "/api/sucai/embeddings";
        request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        request.body = bytes;
        request.total_timeout = std::chrono::seconds(60);
        auto answer = http_send(request);
        // Only a request that got no HTTP answer moves on to the next base. An answer with an
        // error status, even a 500, ends the loop and goes back to the caller.
        if (!answer) {
            last_failure = answer.error().description();
            continue;
        }
        const auto status = static_cast<std::uint16_t>(answer->status);
        auto reply = json::parse(answer->body);
        // The service's status is kept and its raw text becomes the message, so this error can
        // carry a 200.
        if (!reply) return failure(status, "non_json_response", answer->body);
        return JsonAnswer{std::move(*reply), status};
    }
    // Reached when no base answered. The message is that of the last one tried, or empty when no
    // entry was usable.
    return failure(502, "embedding_proxy_failed", last_failure);
}

LocalApiResponse build_sucai_embeddings_api(agent_context::SharedRuntimeContext& context, std::string_view body) {
    // An empty body means no filters and the default limit; the proxy route, in contrast, refuses
    // an empty body as invalid JSON.
    json::Value request = json::Object{};
    if (!body.empty()) {
        auto parsed = json::parse(body);
        if (!parsed) return failure(400, "invalid_json", "解析素材索引请求失败：" + parsed.error());
        request = std::move(*parsed);
    }
    const std::string library_id = json::trimmed_member_or_empty(request, "library_id");
    const std::string collection_id = json::trimmed_member_or_empty(request, "collection_id");
    auto listed = sucai::list_sucai_embedding_items(library_id, collection_id, limit_of(request));
    if (!listed) return failure(400, "list_failed", listed.error());
    const auto& items = listed->at("items").as_array();
    // An empty id, whether missing or blank in the request, is reported as null.
    const json::Value library = library_id.empty() ? json::Value(nullptr) : json::Value(library_id);
    // Answered before the proxy is called, so a build with nothing to do needs no login and sends
    // nothing.
    if (items.empty()) {
        json::Object out;
        out["library_id"] = library;
        out["message"] = "没有需要更新索引的素材。";
        out["ok"] = true;
        out["saved"] = 0;
        return JsonAnswer{json::Value(std::move(out)), 200};
    }
    std::unordered_map<std::string, std::string> hashes;
    json::Array sent;
    for (const auto& item : items) {
        const std::string id(item.at("id").as_string());
        // The hash belongs to the text sent here. Saving it with the vector, rather than reading
        // it again later, keeps the two matched if the material is edited while the service works.
        hashes.emplace(id, std::string(item.at("source_hash").as_string()));
        sent.emplace_back(json::Object{{"id", id}, {"text", item.at("text")}});
    }
    // Counted before the array is moved into the request below.
    const auto requested = static_cast<std::int64_t>(sent.size());
    json::Object index_request;
    index_request["request_id"] = request_id();
    index_request["purpose"] = "material_index";
    index_request["items"] = std::move(sent);
    auto answer = proxy_sucai_embeddings(context, json::write_compact(json::Value(std::move(index_request))));
    const auto* reply = std::get_if<JsonAnswer>(&answer);
    // Refusals such as 401, 402 or 502 reach the caller unchanged, and nothing is saved.
    if (reply == nullptr || reply->status < 200 || reply->status > 299) return answer;
    // A missing or non-string provider becomes empty text, as does the model; the save step then
    // decides whether to accept it.
    const std::string provider = [&] {
        const auto* o = reply->value.if_object();
        const auto* v = o ? o->if_contains("provider") : nullptr;
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    }();
    const std::string model = [&] {
        const auto* o = reply->value.if_object();
        const auto* v = o ? o->if_contains("model") : nullptr;
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    }();
    std::vector<sucai::EmbeddingSaveItem> save;
    const auto* object = reply->value.if_object();
    const auto* embeddings = object ? object->if_contains("embeddings") : nullptr;
    if (embeddings != nullptr && embeddings->is_array()) {
        for (const auto& element : embeddings->as_array()) {
            const auto* e = element.if_object();
            if (e == nullptr) continue;
            const auto* id = e->if_contains("id");
            const auto* vector = e->if_contains("embedding");
            if (id == nullptr || !id->is_string() || vector == nullptr || !vector->is_array()) continue;
            const auto hash = hashes.find(std::string(id->as_string()));
            // An id that was not listed has no hash to store, so its vector is dropped.
            if (hash == hashes.end()) continue;
            sucai::EmbeddingSaveItem item{hash->first, hash->second, {}};
            for (const auto& number : vector->as_array()) {
                // Elements that are not numbers are left out: [1,"x",2] is stored as [1,2], and
                // ["x"] ends up empty and is not saved.
                if (number.is_number()) item.embedding.push_back(number.to_number<double>());
            }
            if (!item.embedding.empty()) save.push_back(std::move(item));
        }
    }
    auto saved = sucai::save_sucai_embeddings(provider, model, save);
    if (!saved) return failure(500, "save_failed", saved.error());
    // Reads through object, which points into answer, so answer must stay alive and unmoved until
    // the result is built.
    auto copied = [&](std::string_view key) {
        const auto* v = object ? object->if_contains(key) : nullptr;
        return v ? *v : json::Value(nullptr);
    };
    json::Object out;
    out["credit_cost"] = copied("credit_cost");
    out["library_id"] = library;
    out["model"] = model;
    out["ok"] = true;
    out["provider"] = provider;
    // The number of texts sent; saved can be lower when vectors were missing or dropped.
    out["requested"] = requested;
    out["saved"] = saved->at("saved");
    out["wallet"] = copied("wallet");
    return JsonAnswer{json::Value(std::move(out)), 200};
}

}  // namespace tarvo::agent_api
