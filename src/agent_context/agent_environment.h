#pragma once
// What the agent's context asks of the other subsystems: the agent kit and
// skill folders, the FFmpeg and Python runtimes, the libraries' index paths,
// and the write of agent-context.json with the installed extensions. The
// settings commands and start-up both take them from here.

#include <filesystem>
#include <memory>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"
#include "agent_context/agent_context.h"
#include "agent_context/runtime_context.h"

namespace tarvo::agent_context {

AgentContextSources collect_agent_context_sources(host::App* app);
AgentApiEnvironment collect_agent_api_environment();

// Start-up's agent-context.json, once the API's port is known, so an agent
// with no page ever opened finds a whole file naming the port that serves:
// the derived sections made afresh, what the page last pushed kept from the
// file as it stands (else taken from the restored context), the install
// token kept (or made on the first start). From then on a writer that finds
// the file damaged makes it again from the same derivation.
Status refresh_agent_context_at_start(host::App* app, const std::shared_ptr<SharedRuntimeContext>& context);

// Ends the watch start-up's refresh began over agent-context.json (the
// client's stop, before the stores it uses go).
void stop_agent_context_watch();

// Replaces agent-context.json with the document through the file's writer
// (agent_context_file/context_file.h), merging the installed skill extensions in.
Status write_agent_context_document(const std::filesystem::path& target, json::Object document);

}  // namespace tarvo::agent_context
