#pragma once
// The `ai_services` section of agent-context.json: which outside AI services
// the user set up with their own keys, never the keys themselves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tarvo::agent_context {

// Entries are AgentThirdPartyApiEntry objects (`parameters` an object).
std::optional<std::string> third_party_api_param(const json::Value& entry,
                                                 const std::vector<std::string_view>& keys);
bool is_voice_service_entry(const json::Value& entry);
bool is_vector_service_entry(const json::Value& entry);
json::Value build_ai_services_catalog(const json::Array& entries);

}  // namespace tarvo::agent_context
