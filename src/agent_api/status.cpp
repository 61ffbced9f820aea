#include "agent_api/local_api.h"

#include <system_error>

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

}  // namespace

LocalApiResponse local_api_status(const LocalApiShared& shared, std::string_view query) {
    const host::App* app = shared.app.get();
    // What the client finds on disk and on PATH is looked up before the
    // context lock is taken: agents poll the status, and under the lock each
    // poll would wait for every other one's probes. Every probe answers
    // without waiting on a tool.
    const std::string base = "http://127.0.0.1:" + std::to_string(shared.port);
    std::string agent_kit_dir = display_path(runtime::resolve_agent_kit_dir(app));
    json::Value ffmpeg = runtime::last_known_ffmpeg_runtime_status();
    std::string hot_template_skill_dir = display_path(runtime::hot_template_skill_dir(app));
    json::Value python_core = shared.python_core_status ? shared.python_core_status() : json::Value(nullptr);
    std::string sucai_db_path = display_path(sucai::sucai_db_file_path());
    std::string sucai_library_base_dir = display_path(sucai::resolve_sucai_library_base_dir());
    // Null when the kit ships no material skill: the agent is never sent to a
    // folder that is not there.
    const auto sucai_skill = runtime::existing_skill_dir(runtime::sucai_skill_dir(app));
    json::Value sucai_skill_dir = sucai_skill ? json::Value(display_path(*sucai_skill)) : json::Value(nullptr);
    const auto designer = runtime::installed_skill_dir("tarvo-template-designer-skill");
    json::Value template_designer_skill_dir = designer ? json::Value(display_path(*designer)) : json::Value(nullptr);
    std::string video_template_skill_dir = display_path(runtime::video_template_skill_dir(app));
    // The agent's check that this server is the client whose
    // agent-context.json it read: the nonce it sent, signed with the token
    // of that file (api_presence.h). Without a nonce the answer is as before.
    std::optional<std::string> install_proof;
    if (const auto nonce = query_value(query, "nonce"); nonce && !nonce->empty() && nonce->size() <= kMaxNonceBytes) {
        install_proof = agent_context::agent_api_install_proof(*nonce);
    }
    // The context's own members under its lock, so they are one consistent picture.
    auto built = agent_context::with_runtime_context(*shared.runtime_context, [&](agent_context::AgentApiRuntimeContext& context) {
        json::Object status;
        status["agent_context_file"] = display_path(agent_context::agent_context_file_path());
        status["agent_kit_dir"] = std::move(agent_kit_dir);
        status["ai_editing_enabled"] = context.ai_editing_enabled;
        status["ai_preset_index"] = context.ai_preset_index;
        json::Array urls;
        for (const auto& url : context.api_base_urls) urls.emplace_back(url);
        status["api_base_urls"] = std::move(urls);
        status["authenticated"] = !trim_unicode(context.auth_token).empty();
        status["draft_output_dir"] = context.draft_output_dir;
        status["draft_output_dir_exists"] = names_folder(context.draft_output_dir);
        status["editing_workbench_url"] = base + "/tarvo/{task_id}";
        status["ffmpeg"] = std::move(ffmpeg);
        status["hot_template_skill_dir"] = std::move(hot_template_skill_dir);
        status["local_api"] = local_api_urls(base);
        status["ok"] = true;
        status["port"] = shared.port;
        status["python_core"] = std::move(python_core);
        status["service"] = "pellori-agent-api";
        status["sucai_db_path"] = std::move(sucai_db_path);
        status["sucai_library_base_dir"] = std::move(sucai_library_base_dir);
        status["sucai_skill_dir"] = std::move(sucai_skill_dir);
        status["template_designer_skill_dir"] = std::move(template_designer_skill_dir);
        status["video_template_skill_dir"] = std::move(video_template_skill_dir);
        if (install_proof) status["install_proof"] = std::move(*install_proof);
        return json::Value(std::move(status));
    });
    if (!built) return error_answer(500, built.error());
    return JsonAnswer{std::move(*built), 200};
}

}  // namespace tarvo::agent_api
