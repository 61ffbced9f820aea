#include "agent_context/agent_environment.h"

#include "agent_context/api_presence.h"
#include "agent_context_file/context_file.h"
#include "app/fs.h"
#include "bgm_packaging/library_paths.h"
#include "layout_cover/cover_library.h"
#include "platform/process.h"
#include "layout_cover/layout_library.h"
#include "layout_cover/library_paths.h"
#include "presets/ai_preset_index.h"
#include "runtime/agent_kit.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/python_runtime.h"
#include "runtime/runtime_dirs.h"
#include "runtime/skill_extension_lock.h"
#include "runtime/skill_extensions.h"
#include "sucai/storage.h"
#include "templates/library_paths.h"

namespace tarvo::agent_context {

AgentContextSources collect_agent_context_sources(host::App* app) {
    AgentContextSources sources;
    sources.agent_kit_dir = runtime::resolve_agent_kit_dir(app);
    sources.hot_template_skill_dir = runtime::hot_template_skill_dir(app);
    sources.video_template_skill_dir = runtime::video_template_skill_dir(app);
    sources.kit_skill_dirs = runtime::agent_kit_skill_dirs(app);
    sources.ffmpeg = runtime::find_ffmpeg_tools("ffmpeg");
    sources.ffprobe = runtime::find_ffmpeg_tools("ffprobe");
    // The interpreter the core really runs with (the launcher's choice): the
    // installed runtime's, else the python3 found on PATH.
    if (auto installed = runtime::find_runtime_python()) {
        sources.python = std::move(*installed);
        sources.python_runtime_dir = runtime::runtime_python_dir();
    } else {
        sources.python = platform::find_executable("python3");
    }
    sources.ai_preset_light_index = presets::ai_preset_light_index_path();
    sources.cover_template_index = layout_cover::cover_template_index_path();
    sources.layout_template_index = layout_cover::layout_template_index_path();
    sources.layout_template_agent_index = layout_cover::layout_template_agent_index_path();
    // The agent reads the index files this scan writes.
    if (auto scanned = layout_cover::scan_layout_templates(false); !scanned) sources.layout_scan_error = scanned.error();
    // Seeds the built-in covers on first use and republishes the cover index.
    if (auto covers = layout_cover::get_cover_template_library(app)) {
        sources.cover_library = std::move(*covers);
    } else {
        sources.cover_library_error = covers.error();
    }
    sources.hot_templates_dir = templates::hot_template_cache_dir();
    sources.local_hot_templates_dir = templates::local_hot_template_dir();
    sources.video_templates_dir = templates::video_template_cache_dir();
    sources.local_video_templates_dir = templates::local_video_template_dir();
    sources.local_hot_template_index = templates::local_hot_template_index_path();
    sources.local_video_template_index = templates::local_video_template_index_path();
    sources.bgm_library_dir = bgm_packaging::bgm_library_dir();
    sources.packaging_library_dir = bgm_packaging::packaging_library_dir();
    sources.sucai_db = sucai::sucai_db_file_path();
    sources.sucai_library_base_dir = sucai::resolve_sucai_library_base_dir();
    return sources;
}

AgentApiEnvironment collect_agent_api_environment() {
    AgentApiEnvironment environment;
    environment.agent_kit_dir = runtime::resolve_agent_kit_dir(nullptr);
    environment.hot_template_skill_dir = runtime::hot_template_skill_dir(nullptr);
    environment.video_template_skill_dir = runtime::video_template_skill_dir(nullptr);
    environment.sucai_skill_dir = runtime::existing_skill_dir(runtime::sucai_skill_dir(nullptr));
    // Takes the skill-extension lock; the context lock is not held here.
    environment.template_designer_skill_dir = runtime::installed_skill_dir("tarvo-template-designer-skill");
    environment.sucai_db_path = sucai::sucai_db_file_path();
    environment.sucai_library_base_dir = sucai::resolve_sucai_library_base_dir();
    // The last known verdicts: a tool that hangs cannot hold the poll.
    environment.ffmpeg = runtime::last_known_ffmpeg_runtime_status();
    return environment;
}

namespace {

// The page's part as start-up restored it: the drafts folder and the editing
// settings (the page's save writes the same values into the file).
AgentContextFileInput restored_page_input(SharedRuntimeContext& shared) {
    AgentContextFileInput input;
    auto copied = with_runtime_context(shared, [&](AgentApiRuntimeContext& context) {
        input.draft_output_dir = context.draft_output_dir;
        input.video_editing_settings = context.video_editing_settings;
    });
    (void)copied;  // a poisoned context leaves the defaults
    return input;
}

std::string stored_install_token(const json::Object& document) {
    const auto* local = document.if_contains("local_api");
    const auto* token = local != nullptr && local->is_object() ? local->as_object().if_contains("install_token") : nullptr;
    return token != nullptr && token->is_string() ? std::string(token->as_string()) : std::string();
}

}  // namespace

Status refresh_agent_context_at_start(host::App* app, const std::shared_ptr<SharedRuntimeContext>& context) {
    const auto path = agent_context_file_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建 Agent 索引目录失败：" + os_error_text(ec));
    // Collected once: the folders and tools do not move while the client runs.
    auto sources = std::make_shared<const AgentContextSources>(collect_agent_context_sources(app));
    const auto fallback = restored_page_input(*context);
    auto rebuilt = runtime::rebuild_agent_context_file(path, [&](const json::Object& current) {
        adopt_agent_api_install_token(stored_install_token(current));
        return build_agent_context_document(page_input_of(current, *sources, fallback), *sources);
    });
    // Also when this write failed: the next writer then makes the file. The
    // base runs under the file's lock, so it takes no other lock: the page's
    // part is the one restored now.
    set_agent_context_base([sources, fallback] {
        adopt_agent_api_install_token({});
        return build_agent_context_document(page_input_of(json::Object{}, *sources, fallback), *sources);
    });
    return rebuilt;
}

Status write_agent_context_document(const std::filesystem::path& target, json::Object document) {
    // Merges the extensions and replaces the file under the skill-extension
    // lock, which every writer of the file shares.
    return runtime::refresh_skill_extension_catalog(target, json::Value(std::move(document)));
}

}  // namespace tarvo::agent_context
