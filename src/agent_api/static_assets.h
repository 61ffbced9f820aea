#pragma once
// The static pages the local API serves from the agent kit: request paths are
// mapped to files below fixed folders of the kit, never outside them.

#include <filesystem>
#include <optional>
#include <string_view>

#include "agent_api/local_api_response.h"

namespace tarvo::agent_api {

// The content type of a kit file, from its extension in ASCII lower case.
std::string_view asset_content_type(const std::filesystem::path& file);

// skills/tarvo-cover-skill/assets of the kit.
std::filesystem::path cover_skill_assets_dir(const std::filesystem::path& agent_kit);

// The cover gallery and the template pictures; nothing for a path it does not serve.
std::optional<LocalApiResponse> serve_cover_template_asset(const std::filesystem::path& assets,
                                                           std::string_view path);

}  // namespace tarvo::agent_api
