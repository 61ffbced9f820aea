#pragma once
// The agent's way to the maker's embedding service under the user's login,
// and the build route that brings a library's stored vectors up to date.

#include <string_view>

#include "agent_api/local_api_response.h"
#include "agent_context/runtime_context.h"

namespace tarvo::agent_api {

// POST /sucai/embeddings: the service's status and JSON, or an error answer.
LocalApiResponse proxy_sucai_embeddings(agent_context::SharedRuntimeContext& context, std::string_view body);

// POST /sucai/embeddings/build.
LocalApiResponse build_sucai_embeddings_api(agent_context::SharedRuntimeContext& context, std::string_view body);

}  // namespace tarvo::agent_api
