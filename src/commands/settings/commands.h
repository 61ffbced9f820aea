#pragma once
// The page's commands of the settings store, the login session, the AI
// service key test, the agent API runtime context and agent-context.json.

#include <memory>

#include "agent_context/runtime_context.h"
#include "ipc/dispatcher.h"
#include "settings/ai_service_probe.h"

namespace tarvo::settings {

// `context` is the agent API's runtime context, the one the local API serves.
void register_settings_commands(ipc::CommandRegistry& registry,
                                std::shared_ptr<agent_context::SharedRuntimeContext> context);

// The same commands with the outside AI services at other addresses (tests).
void register_settings_commands(ipc::CommandRegistry& registry,
                                std::shared_ptr<agent_context::SharedRuntimeContext> context,
                                AiServiceEndpoints endpoints);

}  // namespace tarvo::settings
