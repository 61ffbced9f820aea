#pragma once
// What the agent context commands ask of the runtimes subsystem: the agent
// kit and skill folders, the FFmpeg and Python runtimes and the locked write
// of agent-context.json. Kept in one place so the commands stay thin.

#include <filesystem>

#include "app/json.h"
#include "app/result.h"
#include "ipc/invoke.h"
#include "agent_context/agent_context.h"
#include "agent_context/runtime_context.h"

namespace tarvo::settings {

agent_context::AgentContextSources collect_agent_context_sources(ipc::App* app);
agent_context::AgentApiEnvironment collect_agent_api_environment();

// Replaces agent-context.json with the document (0600, two-space indent, no
// final line break), merging the installed skill extensions into it.
Status write_agent_context_document(const std::filesystem::path& target, json::Object document);

}  // namespace tarvo::settings
