#pragma once
// How the manifest and the template's own configuration files
// (<slug>.template.json, <slug>.assembly.json) stay in step.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::draft_template {

// The configuration's `ai_usage` into the manifest; a missing or broken
// configuration leaves the manifest as it is.
void apply_template_ai_usage(const std::filesystem::path& template_dir, std::string_view slug, json::Value& manifest);
// The same from a configuration in memory.
void apply_template_ai_usage(const json::Value& template_config, json::Value& manifest);

// The manifest's `ai_usage` back into <slug>.template.json, replaced in one step.
Status save_template_ai_usage(const std::filesystem::path& template_dir, std::string_view slug,
                              const json::Value& manifest);

// Marks both configuration files as replica templates naming the manifest.
Status link_template_configs_to_manifest(const std::filesystem::path& template_dir, std::string_view slug);
// The kind ("replica" or "standard") the assembly configuration of a
// template configuration (its `assembly_config_file`, beside it) records with
// the source that decided it (`template_kind_source`), or nothing when it
// records none (or cannot be read).
std::optional<std::string_view> recorded_template_kind(const std::filesystem::path& template_config_file);
// Whether the template's configurations are linked to its manifest now: the
// kind its configuration records, else a manifest in the template folder.
bool template_is_replica(const std::filesystem::path& template_dir, std::string_view slug);
// The refusal the marking would give for a configuration file that is there
// but no JSON object, told before anything is stored.
Status check_template_configs_linkable(const std::filesystem::path& template_dir, std::string_view slug);

// Marks the text-template assets that are video titles, by the catalogue's
// title presets or else by the enabled title slots of the assembly file.
void apply_assembly_title_slots(const std::filesystem::path& template_dir, std::string_view slug,
                                json::Value& manifest);
// The same from an assembly configuration in memory.
void apply_assembly_title_slots(const json::Value& assembly, json::Value& manifest);

std::vector<std::string> collect_enabled_title_slot_material_ids(const json::Array& title_slots);

}  // namespace tarvo::draft_template
