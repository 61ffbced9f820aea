#pragma once
// The agent's brief of a hot template (<slug>.template.json): a reduced,
// stable view of the assembly object written beside it.

#include <string_view>

#include "app/json.h"

namespace tarvo::templates {

inline constexpr std::string_view kHotTemplateSkillName = "tarvo-hot-template-skill";

// The brief for an assembly object (a non-object counts as an empty object);
// `assembly_config_file` is the bare name of the assembly file. Never fails.
json::Object build_hot_template_config(const json::Value& source, std::string_view assembly_config_file);

// The five keys the agent sees of one slot; all null for a non-object.
json::Object build_text_slot_entry(const json::Value& slot);
json::Object build_media_slot_entry(const json::Value& slot);

}  // namespace tarvo::templates
