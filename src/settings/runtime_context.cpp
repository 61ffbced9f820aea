/*
 * Holds what the agent API knows of the page's settings and reports it as JSON. An update cleans
 * the page's input, stores it in the shared context and saves the preset index to disk, all inside
 * with_runtime_context; a query copies the context there and builds its answer afterwards. Editing
 * settings go through normalize_video_editing_settings before they are stored or added to a
 * request, so both get the same fixed shape. The login token stays out of both replies, which say
 * only whether there is one.
 */
#include "settings/runtime_context.h"

#include <array>
#include <system_error>

#include "app/paths.h"
#include "app/text.h"
#include "presets/ai_preset_index.h"

namespace tarvo::settings {

namespace {

// Tells readers of the JSON in words what apply_to says as a code: the trim concerns matched
// B-roll video only, not the main video, spoken A-roll or images.
constexpr std::string_view kTrimNote = "仅用于匹配到的 B-roll 视频素材，不影响主视频、口播 A-roll 和图片素材。";

// A loopback address, so the URL handed out works only on this machine.
std::string base_url() { return "http://127.0.0.1:" + std::to_string(kAgentApiPort); }

json::Array string_array(const std::vector<std::string>& texts) {
    json::Array out;
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

}  // namespace

// The state before the page has pushed anything. Normalizing null yields the default settings with
// a 500 ms head trim, and the light index comes from the locally stored presets, so it does not
// have to wait for the first update.
AgentApiRuntimeContext new_agent_api_runtime_context() {
    AgentApiRuntimeContext context;
    context.video_editing_settings = normalize_video_editing_settings(nullptr);
    context.ai_preset_index = presets::build_ai_preset_light_index(presets::load_local_ai_preset_index());
    return context;
}

// Builds a new object instead of editing the given one: only the head trim is taken over, and
// everything else is a constant. Bad input does not fail but falls back to 500. A video_head_ms of
// 1000 stays 1000, while 750, the string "1000" or a missing source_trim all give 500.
json::Value normalize_video_editing_settings(const json::Value& settings) {
    std::int64_t head_ms = 500;
    const auto* object = settings.if_object();
    const auto* trim = object != nullptr ? object->if_contains("source_trim") : nullptr;
    if (trim != nullptr && trim->is_object()) {
        const auto& t = trim->as_object();
        const json::Value* given = t.if_contains("video_head_ms");
        // The second name counts only when the first is absent. A video_head_ms of 750 therefore
        // gives 500 even if video_head_trim_ms holds 2000.
        if (given == nullptr) given = t.if_contains("video_head_trim_ms");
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

// Changes the request in place and leaves anything but an object untouched. Editing settings
// already in the request are kept, and the given ones only fill the gap.
void apply_video_editing_settings(json::Value& request, const json::Value& settings) {
    auto* object = request.if_object();
    if (object == nullptr) return;
    auto normalized = normalize_video_editing_settings(settings);
    const auto source_trim = normalized.as_object().at("source_trim");
    if (!object->contains("video_editing_settings")) (*object)["video_editing_settings"] = normalized;
    // The import mode is forced even on settings the request brought itself; if those are not an
    // object, they stay as they are.
    if (auto* own = (*object)["video_editing_settings"].if_object()) own->insert_or_assign("fragment_import_mode", "compound");
    // An existing plan gets the normalized trim in place of any it had; a missing plan is not
    // created.
    if (auto* plan = object->if_contains("material_plan"); plan != nullptr && plan->is_object()) {
        plan->as_object().insert_or_assign("source_trim", source_trim);
    }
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
    // The outer result is the lock's, the inner one the update's.
    return TRY(with_runtime_context(shared, [&](AgentApiRuntimeContext& context) -> Result<json::Value> {
        context.ai_editing_enabled = input.ai_editing_enabled;
        context.draft_output_dir = std::string(trim_unicode(input.draft_output_dir));
        context.video_editing_settings = normalize_video_editing_settings(input.video_editing_settings);
        context.auth_token = std::string(trim_unicode(input.auth_token));
        context.api_base_urls = filter_api_base_urls(input.api_base_urls);
        // When the page sends no object, the stored index is loaded and saved back, so an update
        // without presets does not replace them with nothing.
        const json::Value chosen =
            input.ai_preset_index.is_object() ? input.ai_preset_index : presets::load_local_ai_preset_index();
        // Saving comes before the index in memory is replaced: a failed save returns from the
        // lambda with the old light index still in the context.
        TRY(presets::save_local_ai_preset_index(chosen));
        context.ai_preset_index = presets::build_ai_preset_light_index(chosen);

        json::Object agent_api;
        agent_api["url"] = base_url();
        agent_api["ai_editing_enabled"] = context.ai_editing_enabled;
        agent_api["draft_output_dir"] = context.draft_output_dir;
        agent_api["video_editing_settings"] = context.video_editing_settings;
        agent_api["authenticated"] = !context.auth_token.empty();
        agent_api["ai_preset_index_available"] = context.ai_preset_index.is_object();
        agent_api["ai_preset_index_file"] = presets::ai_preset_light_index_path().string();
        json::Object reply;
        reply["ok"] = true;
        reply["agent_api"] = std::move(agent_api);
        return json::Value(std::move(reply));
    }));
}

Result<json::Value> get_agent_api_context(SharedRuntimeContext& shared, const AgentApiEnvironment& environment) {
    // The lambda returns the context by value, so the folder check and the building of the reply
    // work on a private copy, outside the call that guards the shared one.
    auto copy = TRY(with_runtime_context(shared, [](AgentApiRuntimeContext& context) { return context; }));
    const auto folder = std::string(trim_unicode(copy.draft_output_dir));
    std::error_code ec;
    // The error_code overload makes a folder that cannot be examined count as not existing instead
    // of throwing.
    const bool folder_exists = !folder.empty() && std::filesystem::is_directory(folder, ec);

    json::Object out;
    out["ok"] = true;
    out["service"] = "korrindo-agent-api";
    out["port"] = kAgentApiPort;
    out["ai_editing_enabled"] = copy.ai_editing_enabled;
    out["draft_output_dir"] = copy.draft_output_dir;
    out["draft_output_dir_exists"] = folder_exists;
    out["authenticated"] = !is_blank(copy.auth_token);
    out["api_base_urls"] = string_array(copy.api_base_urls);
    out["agent_kit_dir"] = display_path(environment.agent_kit_dir);
    out["hot_template_skill_dir"] = display_path(environment.hot_template_skill_dir);
    out["video_template_skill_dir"] = display_path(environment.video_template_skill_dir);
    // This folder is optional. Its key is written either way, with null when there is none, so
    // readers can rely on finding it.
    if (environment.template_designer_skill_dir) {
        out["template_designer_skill_dir"] = display_path(*environment.template_designer_skill_dir);
    } else {
        out["template_designer_skill_dir"] = nullptr;
    }
    out["sucai_skill_dir"] = display_path(environment.sucai_skill_dir);
    out["sucai_db_path"] = display_path(environment.sucai_db_path);
    out["sucai_library_base_dir"] = display_path(environment.sucai_library_base_dir);
    out["ffmpeg"] = environment.ffmpeg;
    out["agent_context_file"] = display_path(app_data_dir() / "agent-context.json");
    out["ai_preset_index_file"] = presets::ai_preset_light_index_path().string();
    out["ai_preset_index"] = copy.ai_preset_index;
    return out;
}

}  // namespace tarvo::settings
