#pragma once
// The runtime context of the local agent API: what the front end last told
// the native side about the user's set-up. One instance per process, behind a
// mutex, shared by the shell, the local API and the job threads.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::agent_context {

// The port the local agent API listens on unless start-up moves it.
inline constexpr int kAgentApiPort = 17651;

// The port the local agent API really listens on: kAgentApiPort until
// start-up publishes the one it serves (TARVO_AGENT_API_PORT may move it).
// Every address the client hands out (agent-context.json, the context reply,
// the workbench records the page opens) is built from this one value.
std::uint16_t agent_api_port();
void set_agent_api_port(std::uint16_t port);
// "http://127.0.0.1:<agent_api_port()>"
std::string agent_api_base_url();

struct AgentApiRuntimeContext {
    bool ai_editing_enabled = false;
    std::string draft_output_dir;
    json::Value video_editing_settings;  // always a normalised settings object
    std::string auth_token;
    std::vector<std::string> api_base_urls;
    json::Value ai_preset_index;
};

struct SharedRuntimeContext {
    std::mutex mutex;
    // Set when a holder failed half-way; the context is not trusted after that.
    bool poisoned = false;
    AgentApiRuntimeContext value;
};

inline constexpr std::string_view kContextLockFailed = "AI 剪辑本地 API 状态锁定失败。";

// Runs `body` on the context under its lock. A poisoned lock, or a body that
// throws (which poisons it), gives kContextLockFailed.
template <class F>
auto with_runtime_context(SharedRuntimeContext& shared, F&& body) -> Result<std::invoke_result_t<F, AgentApiRuntimeContext&>> {
    std::lock_guard lock(shared.mutex);
    if (shared.poisoned) return fail(std::string(kContextLockFailed));
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F, AgentApiRuntimeContext&>>) {
            body(shared.value);
            return {};
        } else {
            return body(shared.value);
        }
    } catch (...) {
        shared.poisoned = true;
        return fail(std::string(kContextLockFailed));
    }
}

// The initial context: switch off, nothing set, and the light index of the
// stored AI preset index.
AgentApiRuntimeContext new_agent_api_runtime_context();

// The context a start begins with, before any page has pushed one, so queued
// jobs and an agent find the client as the user left it: the switch and the
// editing settings the page last pushed (kept in client-settings.sqlite3),
// the drafts folder of the settings store, the login session from the
// protected session store (only while it is unexpired), the API base URLs of
// the web service origin the hosts give the page, and the stored AI preset
// index. What cannot be read stays at its initial value, said on stderr.
AgentApiRuntimeContext restore_agent_api_runtime_context(const std::filesystem::path& data_root,
                                                         std::string_view web_service_origin);

// Always {"fragment_import_mode":"compound","source_trim":{...}} with a head
// trim of 0, 500, 1000, 2000 or 3000 ms (500 when not given or not allowed).
json::Value normalize_video_editing_settings(const json::Value& settings);

// Each entry trimmed, trailing slashes removed, kept only when it begins
// "https://" and is at least 8 bytes long.
std::vector<std::string> filter_api_base_urls(const std::vector<std::string>& urls);

struct AgentApiContextInput {
    bool ai_editing_enabled = false;
    std::string draft_output_dir;
    json::Value video_editing_settings;
    std::string auth_token;
    std::vector<std::string> api_base_urls;
    json::Value ai_preset_index;
};

// Replaces all six fields and answers the update reply. What only the page
// knew (the switch, the editing settings) is stored for the next start; the
// drafts folder and the session have their own stores, which the page writes. The AI preset index
// (the page's, or the stored one when the page sends none) is saved with its
// light index every time; a failed save keeps the previous light index and
// answers the save's error text.
Result<json::Value> update_agent_api_context(SharedRuntimeContext& shared, const AgentApiContextInput& input);

// What the snapshot adds from outside the context: folders, the installed
// designer skill and the FFmpeg status, all found without the context lock.
struct AgentApiEnvironment {
    std::filesystem::path agent_kit_dir;
    std::filesystem::path hot_template_skill_dir;
    std::filesystem::path video_template_skill_dir;
    std::optional<std::filesystem::path> template_designer_skill_dir;
    // Nothing when the kit ships no material skill.
    std::optional<std::filesystem::path> sucai_skill_dir;
    std::filesystem::path sucai_db_path;
    std::filesystem::path sucai_library_base_dir;
    json::Value ffmpeg;
};

// The snapshot for the page: the fields are copied under the lock, then
// combined with `environment` (the token itself is never returned).
Result<json::Value> get_agent_api_context(SharedRuntimeContext& shared, const AgentApiEnvironment& environment);

}  // namespace tarvo::agent_context
