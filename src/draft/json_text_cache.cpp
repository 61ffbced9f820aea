#include "draft/json_text_cache.h"

#include <algorithm>
#include <string_view>

#include "app/text.h"

namespace tarvo::draft {

namespace {

bool only_json_space(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Parses the trimmed text into `document`; gives whether what was trimmed is
// JSON white space only. One parse serves both margins: white space can
// neither begin nor end a JSON document, so the untrimmed text parses exactly
// when the part trimmed away is JSON white space, and then to the same value.
bool parse_trimmed(const json::bj::string& raw, std::optional<json::Value>& document,
                   json::Arena* arena = nullptr) {
    const std::string_view whole(raw.data(), raw.size());
    const std::string_view trimmed = trim_unicode(whole);
    const std::size_t before = static_cast<std::size_t>(trimmed.data() - whole.data());
    auto parsed = arena != nullptr ? json::parse_with(trimmed, json::bj::storage_ptr(arena)) : json::parse(trimmed);
    if (parsed) document.emplace(std::move(*parsed));
    return only_json_space(whole.substr(0, before)) && only_json_space(whole.substr(before + trimmed.size()));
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
