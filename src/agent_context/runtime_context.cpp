/*
 * Builds, restores, updates and reports the context that the local API works from. A start begins
 * with restore_agent_api_runtime_context, which fills it from the stores on disk; later pushes
 * replace it through update_agent_api_context, which then stores the switch and the editing
 * settings for the next start. Both paths pass the editing settings and base URLs through the same
 * normalising functions, so readers meet one form only. Changes and copies of the shared context
 * go through with_runtime_context, while the port is a separate atomic that needs no lock.
 */
#include "agent_context/runtime_context.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <system_error>

#include "agent_context/api_presence.h"
#include "agent_context_file/context_file.h"
#include "app/paths.h"
#include "app/text.h"
#include "presets/ai_preset_index.h"
#include "settings/auth_session.h"
#include "settings/client_settings.h"

namespace tarvo::agent_context {

namespace {

constexpr std::string_view kTrimNote = "仅用于匹配到的 B-roll 视频素材，不影响主视频、口播 A-roll 和图片素材。";

// Addresses are built from this at each call, so a string made before the port is set keeps the
// old number.
std::atomic<std::uint16_t> g_agent_api_port{kAgentApiPort};

// The web service origin as the page reads it from the host: base URLs
// separated by commas or white space, without trailing slashes, each once.
std::vector<std::string> split_base_urls(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes text.size() so that text ending in a separator gets one last, empty
    // round. In "a, b" the comma and the space are two separators, giving "a", an empty item and
    // "b"; the empty one is dropped below.
    while (start <= text.size()) {
        const auto end = text.find_first_of(", \t\r\n", start);
        auto item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!item.empty() && item.back() == '/') item.remove_suffix(1);
        if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.emplace_back(item);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The part of the context only the page knew, as stored for the next start.
std::string stored_page_context(bool ai_editing_enabled, const json::Value& video_editing_settings) {
    // These member names are read back by restore_agent_api_runtime_context; change both together,
    // or the next start falls back to the defaults.
    json::Object stored;
    stored["ai_editing_enabled"] = ai_editing_enabled;
    stored["video_editing_settings"] = video_editing_settings;
    return json::write_compact(stored);
}

}  // namespace

std::uint16_t agent_api_port() { return g_agent_api_port.load(); }

void set_agent_api_port(std::uint16_t port) { g_agent_api_port.store(port); }

std::string agent_api_base_url() { return "http://127.0.0.1:" + std::to_string(agent_api_port()); }

AgentApiRuntimeContext new_agent_api_runtime_context() {
    AgentApiRuntimeContext context;
    context.video_editing_settings = normalize_video_editing_settings(nullptr);
    context.ai_preset_index = presets::build_ai_preset_light_index(presets::load_local_ai_preset_index());
    return context;
}

AgentApiRuntimeContext restore_agent_api_runtime_context(const std::filesystem::path& data_root,
                                                         std::string_view web_service_origin) {
    AgentApiRuntimeContext context = new_agent_api_runtime_context();
    // The split separates the addresses and removes duplicates; the filter then drops whatever is
    // not https.
    context.api_base_urls = filter_api_base_urls(split_base_urls(web_service_origin));
    // Looks that change nothing: a damaged store or an expired session is
    // still found, set right and told by the page's own first read.
    auto settings = settings::peek_client_settings(data_root);
    if (!settings) {
        std::cerr << "恢复 AI 剪辑设置失败：" << settings.error() << "\n";
    } else {
        if (auto dir = settings->find(std::string(settings::kDraftOutputDirKey)); dir != settings->end()) {
            context.draft_output_dir = trim_unicode_copy(dir->second);
        }
        if (auto page = settings->find(std::string(settings::kAgentApiContextKey)); page != settings->end()) {
            // The store only keeps objects under this key.
            const auto stored = json::parse(page->second).value_or(json::Value(json::Object{}));
            const auto* enabled = stored.as_object().if_contains("ai_editing_enabled");
            // A missing or non-boolean value reads as off, so only a stored true turns the switch
            // on.
            context.ai_editing_enabled = enabled != nullptr && enabled->is_bool() && enabled->as_bool();
            const auto* editing = stored.as_object().if_contains("video_editing_settings");
            // Normalised again on the way in, so stored settings with an unexpected value still
            // give an allowed trim; a missing member goes in as null and gives 500 ms.
            context.video_editing_settings = normalize_video_editing_settings(editing ? *editing : json::Value());
        }
    }
    // Looked up apart from the settings, so a failure of one store does not keep the other from
    // being restored.
    if (auto session = settings::peek_auth_session(data_root, settings::unix_now_seconds())) {
        context.auth_token = session->token;
    } else {
        std::cerr << "恢复登录状态失败：" << session.error() << "\n";
    }
    return context;
}

// Builds a new object instead of editing the given one, so unknown members are dropped and the
// import mode is fixed. Only the head trim is taken over: 2000 stays 2000, while 750 is not in the
// allowed list and gives 500.
json::Value normalize_video_editing_settings(const json::Value& settings) {
    std::int64_t head_ms = 500;
    const auto* object = settings.if_object();
    const auto* trim = object != nullptr ? object->if_contains("source_trim") : nullptr;
    if (trim != nullptr && trim->is_object()) {
        const auto& t = trim->as_object();
        const json::Value* given = t.if_contains("video_head_ms");
        // The second name is read only when the first is absent. A video_head_ms of null still
        // hides it, and the result is then 500.
        if (given == nullptr) given = t.if_contains("video_head_trim_ms");
        // The type must be an integer: 1000.0 and "1000" are both refused and leave the default.
        if (given != nullptr && given->is_int64()) {
            constexpr std::array<std::int64_t, 5> kAllowed{0, 500, 1000, 2000, 3000};
            const auto value = given->as_int64();
            for (auto allowed : kAllowed) {
                if (value == allowed) head_ms = value;
            }
        }
    }
    json::Object source_trim;
    source_trim["video_head_ms"] = head_ms;
    source_trim["apply_to"] = "matched_broll_video";
    source_trim["note"] = kTrimNote;
    json::Object out;
    out["fragment_import_mode"] = "compound";
    out["source_trim"] = std::move(source_trim);
    return out;
}

std::vector<std::string> filter_api_base_urls(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const auto& url : urls) {
        std::string_view text = trim_unicode(url);
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        if (text.size() >= 8 && text.starts_with("https://")) out.emplace_back(text);
    }
    return out;
}

Result<json::Value> update_agent_api_context(SharedRuntimeContext& shared, const AgentApiContextInput& input) {
    // Normalised once before the lock, so the context and the store receive the same value.
    const auto editing_settings = normalize_video_editing_settings(input.video_editing_settings);
    // The outer result is the lock's, the inner one the update's.
    auto updated = with_runtime_context(shared, [&](AgentApiRuntimeContext& context) -> Result<json::Value> {
        context.ai_editing_enabled = input.ai_editing_enabled;
        context.draft_output_dir = std::string(trim_unicode(input.draft_output_dir));
        context.video_editing_settings = editing_settings;
        context.auth_token = std::string(trim_unicode(input.auth_token));
        context.api_base_urls = filter_api_base_urls(input.api_base_urls);
        const json::Value chosen =
            input.ai_preset_index.is_object() ? input.ai_preset_index : presets::load_local_ai_preset_index();
        // The fields above are already replaced when this fails. The error leaves the body as an
        // ordinary result, not as an exception, so it does not poison the lock.
        TRY(presets::save_local_ai_preset_index(chosen));
        // Must follow the save: until that succeeds, the previous light index stays in use.
        context.ai_preset_index = presets::build_ai_preset_light_index(chosen);

        json::Object agent_api;
        agent_api["url"] = agent_api_base_url();
        agent_api["ai_editing_enabled"] = context.ai_editing_enabled;
        agent_api["draft_output_dir"] = context.draft_output_dir;
        agent_api["video_editing_settings"] = context.video_editing_settings;
        // The reply tells only whether there is a token, not its text.
        agent_api["authenticated"] = !context.auth_token.empty();
        agent_api["ai_preset_index_available"] = context.ai_preset_index.is_object();
        agent_api["ai_preset_index_file"] = presets::ai_preset_light_index_path().string();
        json::Object reply;
        reply["ok"] = true;
        reply["agent_api"] = std::move(agent_api);
        return json::Value(std::move(reply));
    });
    if (!updated) return fail(updated.error());  // nothing was applied
    // Stored once applied, also when the preset index could not be, and
    // outside the lock (the store may wait for another writer): a start after
    // this one restores the switch and the settings even when no page opens.
    // Updates come one at a time from the serial command thread, so the store
    // never lags behind an older push.
    auto stored = settings::save_client_setting(app_data_dir(), settings::kAgentApiContextKey,
                                      stored_page_context(input.ai_editing_enabled, editing_settings), false);
    // When both the preset save and the settings store fail, the preset error is the one answered.
    if (!*updated) return std::move(*updated);
    // An error here does not undo the update: the running context already holds the new values,
    // and only the next start would miss them.
    if (!stored) return fail(stored.error());
    return std::move(*updated);
}

Result<json::Value> get_agent_api_context(SharedRuntimeContext& shared, const AgentApiEnvironment& environment) {
    // Copies the whole context so that the folder check below, which may touch a slow disk, runs
    // without holding up other users of the lock.
    auto copy = TRY(with_runtime_context(shared, [](AgentApiRuntimeContext& context) { return context; }));
    const auto folder = std::string(trim_unicode(copy.draft_output_dir));
    std::error_code ec;
    // The error_code form makes a folder that cannot be examined count as missing instead of
    // throwing.
    const bool folder_exists = !folder.empty() && std::filesystem::is_directory(folder, ec);

    json::Object out;
    out["ok"] = true;
    out["service"] = "korrindo-agent-api";
    out["port"] = agent_api_port();
    // The port is the one the agent is told; whether this client serves on
    // it is said beside it.
    const auto unavailable = agent_api_unavailable_reason();
    out["agent_api_available"] = !unavailable.has_value();
    out["agent_api_unavailable_reason"] = unavailable ? json::Value(*unavailable) : json::Value(nullptr);
    out["ai_editing_enabled"] = copy.ai_editing_enabled;
    out["draft_output_dir"] = copy.draft_output_dir;
    out["draft_output_dir_exists"] = folder_exists;
    out["authenticated"] = !is_blank(copy.auth_token);
    out["api_base_urls"] = json::text_array(copy.api_base_urls);
    out["agent_kit_dir"] = display_path(environment.agent_kit_dir);
    out["hot_template_skill_dir"] = display_path(environment.hot_template_skill_dir);
    out["video_template_skill_dir"] = display_path(environment.video_template_skill_dir);
    // An absent skill is written as null, so the page finds the member in either case.
    if (environment.template_designer_skill_dir) {
        out["template_designer_skill_dir"] = display_path(*environment.template_designer_skill_dir);
    } else {
        out["template_designer_skill_dir"] = nullptr;
    }
    out["sucai_skill_dir"] =
        environment.sucai_skill_dir ? json::Value(display_path(*environment.sucai_skill_dir)) : json::Value(nullptr);
    out["sucai_db_path"] = display_path(environment.sucai_db_path);
    out["sucai_library_base_dir"] = display_path(environment.sucai_library_base_dir);
    out["ffmpeg"] = environment.ffmpeg;
    out["agent_context_file"] = display_path(agent_context_file_path());
    out["ai_preset_index_file"] = presets::ai_preset_light_index_path().string();
    out["ai_preset_index"] = copy.ai_preset_index;
    return out;
}

}  // namespace tarvo::agent_context
