#pragma once
// The agent's brief of a video template (<slug>.template.json): a reduced,
// stable view of the analysis or of the configuration the page saved.

#include <string_view>

#include "app/json.h"

namespace tarvo::templates {

// "full_video" for full, full_length or full_video (trimmed, any case);
// "native" for everything else, a missing value included.
std::string_view normalize_title_template_duration_mode(const json::Value* value);

// The brief for a source object (a non-object counts as an empty object);
// `assembly_config_file` is the bare name of the assembly file. Never fails.
json::Object build_video_template_config(const json::Value& source, std::string_view assembly_config_file);

}  // namespace tarvo::templates
