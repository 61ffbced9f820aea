#include "agent_api/local_api.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent_api/job_store.h"
#include "agent_context/agent_context.h"
#include "agent_context/api_presence.h"
#include "agent_context_file/context_file.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/query_string.h"
#include "app/text.h"
#include "layout_cover/library_paths.h"
#include "runtime/agent_kit.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/skill_extensions.h"
#include "sucai/storage.h"

namespace tarvo::agent_api {

namespace {

// A nonce is the agent's own random text; a longer one is not signed.
constexpr std::size_t kMaxNonceBytes = 256;

json::Object local_api_urls(const std::string& base) {
    json::Object urls;
    urls["cover_template_preview_url"] =
        agent_context::cover_template_preview_url(base, layout_cover::cover_template_index_path());
    urls["editing_workbench_open_url"] = base + "/ai-editing/workbench/open";
    urls["editing_workbench_url"] = base + "/tarvo/{task_id}";
    urls["editing_workbench_url_format"] = base + "/tarvo/{task_id}";
    urls["handwrite_preview_url_format"] = base + "/tarvo/handwrite-preview/?task_id={task_id}";
    urls["job_url_format"] = base + "/ai-editing/jobs/{job_id}";
    urls["jobs_url"] = base + "/ai-editing/jobs";
    urls["sucai_build_embeddings_url"] = base + "/sucai/embeddings/build";
    urls["sucai_embeddings_url"] = base + "/sucai/embeddings";
    urls["template_designer_generate_url"] = base + "/ai-editing/template-designer/generate";
    return urls;
}

bool names_folder(const std::string& text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return false;
    return is_dir_at(std::filesystem::path(std::string(trimmed)));
}

// What /status finds on disk and on PATH. Agents poll the status several
// times a second; the probes (about twenty file look-ups) are shared by the
// requests of one short moment, so a change on disk shows within it.
struct StatusProbes {
    std::string agent_kit_dir;
    json::Value ffmpeg;
    std::string hot_template_skill_dir;
    json::Value python_core;
    std::string sucai_db_path;
    std::string sucai_library_base_dir;
    json::Value sucai_skill_dir;
    json::Value template_designer_skill_dir;
    std::string video_template_skill_dir;
};

constexpr auto kProbesLifetime = std::chrono::milliseconds(500);

StatusProbes probe_status(const LocalApiShared& shared) {
    const host::App* app = shared.app.get();
    StatusProbes probes;
    probes.agent_kit_dir = display_path(runtime::resolve_agent_kit_dir(app));
    probes.ffmpeg = runtime::last_known_ffmpeg_runtime_status();
    probes.hot_template_skill_dir = display_path(runtime::hot_template_skill_dir(app));
    probes.python_core = shared.python_core_status ? shared.python_core_status() : json::Value(nullptr);
    probes.sucai_db_path = display_path(sucai::sucai_db_file_path());
    probes.sucai_library_base_dir = display_path(sucai::resolve_sucai_library_base_dir());
    // Null when the kit ships no material skill: the agent is never sent to a
    // folder that is not there.
    const auto sucai_skill = runtime::existing_skill_dir(runtime::sucai_skill_dir(app));
    probes.sucai_skill_dir = sucai_skill ? json::Value(display_path(*sucai_skill)) : json::Value(nullptr);
    const auto designer = runtime::installed_skill_dir("tarvo-template-designer-skill");
    probes.template_designer_skill_dir = designer ? json::Value(display_path(*designer)) : json::Value(nullptr);
    probes.video_template_skill_dir = display_path(runtime::video_template_skill_dir(app));
    return probes;
}

// The text of the last answer without a nonce and what it was made of: a
// request that finds the same context members is answered with it, without
// building and writing the object again.
struct MadeAnswer {
    bool ai_editing_enabled = false;
    std::string draft_output_dir;
    bool draft_output_dir_exists = false;
    bool authenticated = false;
    std::vector<std::string> api_base_urls;
    json::Value ai_preset_index;
    std::string body;

    bool answers(const agent_context::AgentApiRuntimeContext& context, bool exists, bool signed_in) const {
        return ai_editing_enabled == context.ai_editing_enabled && draft_output_dir == context.draft_output_dir &&
               draft_output_dir_exists == exists && authenticated == signed_in &&
               api_base_urls == context.api_base_urls && ai_preset_index == context.ai_preset_index;
    }
};

// Which server and data root the probes were made for.
struct ProbesKey {
    const host::App* app = nullptr;
    std::uint16_t port = 0;
    bool python_core = false;
    std::string data_root;  // app_data_dir_sources()

    bool operator==(const ProbesKey&) const = default;
};

// What the requests of one moment share; never changed once published, so a
// request reads it without holding any lock.
struct SharedStatus {
    ProbesKey key;
    std::chrono::steady_clock::time_point made;
    StatusProbes probes;
    std::optional<MadeAnswer> answer;  // made from these probes
};

std::mutex g_shared_mutex;  // held only to copy or replace the pointer
std::shared_ptr<const SharedStatus> g_shared;

std::shared_ptr<const SharedStatus> shared_status() {
    const std::lock_guard lock(g_shared_mutex);
    return g_shared;
}

void publish(std::shared_ptr<const SharedStatus> next) {
    const std::lock_guard lock(g_shared_mutex);
    g_shared = std::move(next);
}

// The probes of the last moment, when they were made for the same server
// and data root; otherwise made afresh.
std::shared_ptr<const SharedStatus> recent_status(const LocalApiShared& shared) {
    ProbesKey key{shared.app.get(), shared.port, static_cast<bool>(shared.python_core_status), app_data_dir_sources()};
    const auto now = std::chrono::steady_clock::now();
    if (auto kept = shared_status(); kept && kept->key == key && now - kept->made < kProbesLifetime) return kept;
    auto fresh = std::make_shared<const SharedStatus>(SharedStatus{std::move(key), now, probe_status(shared), std::nullopt});
    publish(fresh);
    return fresh;
}

}  // namespace

LocalApiResponse local_api_status(const LocalApiShared& shared, std::string_view query) {
    // What the client finds on disk and on PATH is looked up before the
    // context lock is taken: agents poll the status, and under the lock each
    // poll would wait for every other one's probes. Every probe answers
    // without waiting on a tool.
    const std::string base = "http://127.0.0.1:" + std::to_string(shared.port);
    const auto recent = recent_status(shared);
    const StatusProbes& probes = recent->probes;
    // The agent's check that this server is the client whose
    // agent-context.json it read: the nonce it sent, signed with the token
    // of that file (api_presence.h). Without a nonce the answer is as before.
    std::optional<std::string> install_proof;
    if (const auto nonce = query_value(query, "nonce"); nonce && !nonce->empty() && nonce->size() <= kMaxNonceBytes) {
        install_proof = agent_context::agent_api_install_proof(*nonce);
    }
    // The context's own members under its lock, so they are one consistent picture.
    std::optional<std::string> same_as_before;
    std::optional<MadeAnswer> made;
    auto built = agent_context::with_runtime_context(*shared.runtime_context, [&](agent_context::AgentApiRuntimeContext& context) {
        const bool exists = names_folder(context.draft_output_dir);
        const bool signed_in = !trim_unicode(context.auth_token).empty();
        if (!install_proof) {
            if (recent->answer && recent->answer->answers(context, exists, signed_in)) {
                same_as_before = recent->answer->body;
                return json::Value(nullptr);
            }
            made = MadeAnswer{context.ai_editing_enabled, context.draft_output_dir, exists, signed_in,
                              context.api_base_urls,      context.ai_preset_index,  {}};
        }
        json::Object status;
        status["agent_context_file"] = display_path(agent_context::agent_context_file_path());
        status["agent_kit_dir"] = probes.agent_kit_dir;
        status["ai_editing_enabled"] = context.ai_editing_enabled;
        status["ai_preset_index"] = context.ai_preset_index;
        json::Array urls;
        for (const auto& url : context.api_base_urls) urls.emplace_back(url);
        status["api_base_urls"] = std::move(urls);
        status["authenticated"] = signed_in;
        status["draft_output_dir"] = context.draft_output_dir;
        status["draft_output_dir_exists"] = exists;
        status["editing_workbench_url"] = base + "/tarvo/{task_id}";
        status["ffmpeg"] = probes.ffmpeg;
        status["hot_template_skill_dir"] = probes.hot_template_skill_dir;
        status["local_api"] = local_api_urls(base);
        status["ok"] = true;
        status["port"] = shared.port;
        status["python_core"] = probes.python_core;
        status["service"] = "pellori-agent-api";
        status["sucai_db_path"] = probes.sucai_db_path;
        status["sucai_library_base_dir"] = probes.sucai_library_base_dir;
        status["sucai_skill_dir"] = probes.sucai_skill_dir;
        status["template_designer_skill_dir"] = probes.template_designer_skill_dir;
        status["video_template_skill_dir"] = probes.video_template_skill_dir;
        if (install_proof) status["install_proof"] = std::move(*install_proof);
        return json::Value(std::move(status));
    });
    if (!built) return error_answer(500, built.error());
    if (same_as_before) return TextAnswer{std::move(*same_as_before), std::string(kJsonType), 200};
    if (made) {
        if (auto text = serialize_json(*built)) {
            made->body = *text;
            // The same probes with this answer beside them, for the next
            // request of the moment.
            auto next = std::make_shared<SharedStatus>(*recent);
            next->answer = std::move(made);
            publish(std::move(next));
            return TextAnswer{std::move(*text), std::string(kJsonType), 200};
        }
    }
    return JsonAnswer{std::move(*built), 200};
}

}  // namespace tarvo::agent_api
