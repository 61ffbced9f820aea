#include "draft/json_text_cache.h"

#include <string_view>

#include "app/text.h"

namespace tarvo::draft {

namespace {

// Parses the trimmed text into `document`; gives whether what was trimmed is
// JSON white space only. One parse serves both margins: white space can
// neither begin nor end a JSON document, so the untrimmed text parses exactly
// when the part trimmed away is JSON white space, and then to the same value.
bool parse_trimmed(const json::bj::string& raw, std::optional<json::Value>& document,
                   json::Arena* arena = nullptr) {
    const std::string_view whole(raw.data(), raw.size());
    const std::string_view trimmed = trim_unicode(whole);
    auto parsed = arena != nullptr ? json::parse_with(trimmed, json::bj::storage_ptr(arena)) : json::parse(trimmed);
    if (parsed) document.emplace(std::move(*parsed));
    return json::only_json_space_around(whole, trimmed);
}

const json::Value* pick(const std::optional<json::Value>& document, bool json_margin,
                        JsonTextCache::Margin margin) {
    if (!document) return nullptr;
    if (margin == JsonTextCache::Margin::json_space && !json_margin) return nullptr;
    return &*document;
}

}  // namespace

const json::Value* JsonTextCache::document(const json::Value& text, Margin margin) {
    const json::bj::string* raw = text.if_string();
    if (raw == nullptr) return nullptr;
    auto [it, inserted] = entries_.try_emplace(&text);
    Entry& entry = it->second;
    if (inserted) entry.json_margin = parse_trimmed(*raw, entry.trimmed, &arena_);
    return pick(entry.trimmed, entry.json_margin, margin);
}

const json::Value* json_in_text(const json::Value& text, JsonTextCache::Margin margin, JsonTextCache* cache,
                                std::optional<json::Value>& scratch) {
    if (cache != nullptr) return cache->document(text, margin);
    const json::bj::string* raw = text.if_string();
    if (raw == nullptr) return nullptr;
    const bool json_margin = parse_trimmed(*raw, scratch);
    return pick(scratch, json_margin, margin);
}

}  // namespace tarvo::draft
