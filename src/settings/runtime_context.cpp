#include "settings/runtime_context.h"

namespace tarvo::settings {

AgentApiRuntimeContext new_agent_api_runtime_context() { return AgentApiRuntimeContext{}; }

}  // namespace tarvo::settings
