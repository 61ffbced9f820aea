#pragma once
// The runtime context of the local agent API: what the front end last told
// the native side about the user's set-up. One instance per process, behind a
// mutex, shared by the shell, the local API and the job threads.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::settings {

struct AgentApiRuntimeContext {
    bool ai_editing_enabled = false;
    std::string draft_output_dir;
    json::Value video_editing_settings;  // normalised settings object once set
    std::string auth_token;
    std::vector<std::string> api_base_urls;
    json::Value ai_preset_index;
};

struct SharedRuntimeContext {
    std::mutex mutex;
    AgentApiRuntimeContext value;
};

AgentApiRuntimeContext new_agent_api_runtime_context();

}  // namespace tarvo::settings
