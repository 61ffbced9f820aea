#pragma once
// The page's commands of the settings store, the login session, the AI
// service key test, the agent API runtime context and agent-context.json.

#include "ipc/dispatcher.h"
#include "settings/ai_service_probe.h"

namespace tarvo::settings {

void register_settings_commands(ipc::CommandRegistry& registry);

// The same commands with the outside AI services at other addresses (tests).
void register_settings_commands(ipc::CommandRegistry& registry, AiServiceEndpoints endpoints);

}  // namespace tarvo::settings
