/*
 * Turns the user's service entries into one JSON summary of speech, language-model and Pexels
 * set-up. Each entry is sorted by its type, or by words in its name when the type does not decide,
 * and a service counts as set up once a matching entry holds a usable key. One pass over the
 * entries gathers flags and the speech entries; the sections are then filled from those, with
 * fixed defaults where no entry gives a value. Parameter reads all go through
 * third_party_api_param, so blank and non-string values count as missing everywhere.
 */
#include "agent_context/ai_services_catalog.h"

#include <algorithm>
#include <map>

#include "app/json_members.h"
#include "app/text.h"
#include "settings/ai_service_probe.h"
#include "agent_context/runtime_context.h"

namespace tarvo::agent_context {

namespace {

const std::vector<std::string_view> kApiKeyAliases{"api_key", "key", "x-api-key"};
// Matched as raw bytes against lowered text, so ASCII words here must be written in lower case.
const std::vector<std::string_view> kSpeechWords{"tts", "asr", "识别", "转写", "配音", "语音", "voice"};
const std::vector<std::string_view> kVectorWords{"大模型", "向量", "embedding", "vector", "llm", "ark"};

// Lower case of ASCII, Latin-1, basic Greek and Cyrillic capitals: enough for
// the keys and names these lookups compare.
char32_t lower_char(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // The multiplication sign U+00D7 and the unassigned U+03A2 lie inside these ranges but have no
    // lower-case partner 32 places up.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
        return c + 32;
    }
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

std::string lower(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, lower_char(decode_utf8(text, pos)));
    return out;
}

std::string trimmed_lower(std::string_view text) { return lower(trim_unicode(text)); }

bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// A listed type decides at once, and a different type rules the entry out whatever its name says.
// Only an empty type or "custom" lets the name decide: for the speech words, type "custom" with
// name "My Voice" matches, while type "pexels" with the same name does not.
bool classify(const json::Value& entry, std::initializer_list<std::string_view> types,
              const std::vector<std::string_view>& words) {
    const auto type = trimmed_lower(json::string_member_or_empty(entry, "type"));
    if (std::ranges::find(types, type) != types.end()) return true;
    if (!type.empty() && type != "custom") return false;
    return contains_any(trimmed_lower(json::string_member_or_empty(entry, "name")), words);
}

bool has_api_key(const json::Value& entry) { return third_party_api_param(entry, kApiKeyAliases).has_value(); }

// The order of entries outranks the order of keys. If the first entry has only "resource_id" and
// the second has "tts_resource_id", the first entry's value is taken.
std::string first_param(const std::vector<const json::Value*>& entries, const std::vector<std::string_view>& keys,
                        std::string_view fallback) {
    for (const auto* entry : entries) {
        if (auto value = third_party_api_param(*entry, keys)) return *value;
    }
    return std::string(fallback);
}

}  // namespace

// Tries the keys in the order given, each first by exact name and then ignoring case, and answers
// the first non-blank string, trimmed. A JSON number such as 1.2 is not a string and counts as
// missing.
std::optional<std::string> third_party_api_param(const json::Value& entry,
                                                 const std::vector<std::string_view>& keys) {
    const auto* object = entry.if_object();
    const auto* parameters = object != nullptr ? object->if_contains("parameters") : nullptr;
    if (parameters == nullptr || !parameters->is_object()) return std::nullopt;
    const auto& params = parameters->as_object();
    auto usable = [](const json::Value& value) -> std::optional<std::string> {
        if (!value.is_string()) return std::nullopt;
        auto trimmed = trim_unicode(std::string_view(value.as_string()));
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };
    // Keys in byte order, so a case-insensitive match does not depend on how
    // the object happens to be ordered.
    std::map<std::string, const json::Value*> sorted;
    // The map holds pointers into the entry's own values, so it must not outlive the entry.
    for (const auto& member : params) sorted.emplace(std::string(member.key()), &member.value());
    for (auto key : keys) {
        // A blank exact match does not end the search: with {"api_key":" ","API_KEY":"k"} the
        // answer is "k".
        if (const auto* exact = params.if_contains(key)) {
            if (auto value = usable(*exact)) return value;
        }
        const auto wanted = lower(key);
        for (const auto& [name, value] : sorted) {
            if (lower(name) != wanted) continue;
            // Upper case sorts first in byte order, so "API_KEY" is tried before "Api_Key".
            if (auto found = usable(*value)) return found;
        }
    }
    return std::nullopt;
}

bool is_voice_service_entry(const json::Value& entry) {
    return classify(entry, {"asr", "tts", "doubao_speech"}, kSpeechWords);
}

bool is_vector_service_entry(const json::Value& entry) { return classify(entry, {"doubao_llm"}, kVectorWords); }

json::Value build_ai_services_catalog(const json::Array& entries) {
    std::vector<const json::Value*> speech;
    bool speech_configured = false;
    bool vector_user_key = false;
    bool pexels_configured = false;
    for (const auto& entry : entries) {
        // The tests are independent, so a "custom" entry named "voice llm" counts for both speech
        // and vectors.
        if (is_voice_service_entry(entry)) {
            // Kept even without a key: its parameters still fill the tts section while "enabled"
            // stays false.
            speech.push_back(&entry);
            speech_configured = speech_configured || has_api_key(entry);
        }
        if (is_vector_service_entry(entry) && has_api_key(entry)) vector_user_key = true;
        const bool pexels = lower(json::string_member_or_empty(entry, "type")) == "pexels" ||
                            lower(json::string_member_or_empty(entry, "name")).find("pexels") != std::string::npos;
        if (pexels && has_api_key(entry)) pexels_configured = true;
    }

    json::Object asr;
    // Speech recognition and synthesis share one flag, so a key on either kind of entry enables
    // both.
    asr["enabled"] = speech_configured;
    asr["resource_id"] = "volc.seedasr.auc";
    json::Object tts;
    tts["enabled"] = speech_configured;
    tts["resource_id"] = first_param(speech, {"tts_resource_id", "resource_id"}, "seed-tts-2.0");
    tts["default_voice_id"] = first_param(speech, {"voice_id", "speaker", "voice"}, "zh_female_vv_uranus_bigtts");
    tts["speech_rate"] = first_param(speech, {"speech_rate"}, "1.0");
    tts["volume"] = first_param(speech, {"volume"}, "1.0");
    json::Object doubao_speech;
    doubao_speech["configured"] = speech_configured;
    doubao_speech["api_key_source"] = speech_configured ? "third_party_apis" : "none";
    doubao_speech["asr"] = std::move(asr);
    doubao_speech["tts"] = std::move(tts);

    json::Object embedding;
    embedding["provider"] = "volcengine";
    embedding["model"] = "doubao-embedding-vision-251215";
    if (vector_user_key) {
        embedding["url"] = settings::default_ai_service_endpoints().ark_base + "/api/v3/embeddings/multimodal";
        embedding["credit_cost"] = nullptr;
    } else {
        // Built from the port as it is at this call, so the port must be published before the
        // catalog is built.
        embedding["url"] = agent_api_base_url() + "/sucai/embeddings";
        embedding["credit_cost"] = "按青禾 Tarvo 服务规则扣积分";
    }
    json::Object doubao_llm;
    doubao_llm["mode"] = vector_user_key ? "user_key" : "korrindo_service";
    doubao_llm["api_key_source"] = vector_user_key ? "third_party_apis" : "korrindo_service";
    doubao_llm["embedding"] = std::move(embedding);

    json::Object pexels;
    pexels["configured"] = pexels_configured;
    pexels["api_key_source"] = pexels_configured ? "third_party_apis" : "none";

    json::Object catalog;
    catalog["doubao_speech"] = std::move(doubao_speech);
    catalog["doubao_llm"] = std::move(doubao_llm);
    catalog["pexels"] = std::move(pexels);
    return catalog;
}

}  // namespace tarvo::agent_context
