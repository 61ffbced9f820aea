#pragma once
// agent-context.json: the one file through which the agent learns the
// client's paths, skills, tools, AI services and local URLs. The document is
// built here from the page's input and the folders found around it, and
// written by agent_context_file/context_file.h, the file's one writer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"

namespace tarvo::agent_context {

struct AgentContextFileInput {
    std::string preset_dir;
    std::string draft_output_dir;
    std::string hot_template_skill_version;
    std::string video_template_skill_version;
    json::Value video_editing_settings;
    json::Value third_party_apis;
    json::Value sucai_context;
};

// What the document reports of the machine: folders and programs found.
struct AgentContextSources {
    std::filesystem::path agent_kit_dir;
    std::filesystem::path hot_template_skill_dir;
    std::filesystem::path video_template_skill_dir;
    // The skill folders the kit ships (runtime::agent_kit_skill_dirs): the
    // document names these and no others.
    std::vector<std::filesystem::path> kit_skill_dirs;
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> ffprobe;
    // The interpreter the client runs the core with.
    std::optional<std::filesystem::path> python;
    // The installed Python runtime's folder, when that runtime is the one used.
    std::optional<std::filesystem::path> python_runtime_dir;
    // The libraries' index files and folders, named whether they exist or not.
    std::filesystem::path ai_preset_light_index;
    std::filesystem::path cover_template_index;
    std::filesystem::path layout_template_index;
    std::filesystem::path layout_template_agent_index;
    std::filesystem::path hot_templates_dir;
    std::filesystem::path local_hot_templates_dir;
    std::filesystem::path video_templates_dir;
    std::filesystem::path local_video_templates_dir;
    // The layout scan's error text; nothing when the scan succeeded.
    std::optional<std::string> layout_scan_error;
    // The cover library as its reading gave it (null when not read), or
    // that reading's error text.
    json::Value cover_library;
    std::optional<std::string> cover_library_error;
    std::filesystem::path local_hot_template_index;
    std::filesystem::path local_video_template_index;
    std::filesystem::path bgm_library_dir;
    std::filesystem::path packaging_library_dir;
    std::filesystem::path sucai_db;
    std::filesystem::path sucai_library_base_dir;
};

// The agent's cover gallery on the local API at `base`: the page reads the
// cover library's index that the query names, so the address opens as given.
std::string cover_template_preview_url(std::string_view base, const std::filesystem::path& cover_template_index);

// The version the metadata block of <folder>/SKILL.md declares.
std::optional<std::string> read_skill_version(const std::filesystem::path& folder);

// The page's list of AI service entries as the agent sees them.
json::Array normalize_third_party_apis(const json::Value& value);

// The document's "local_api" section as this process serves it.
json::Object agent_api_local_section(const AgentContextSources& sources);

// The whole document.
json::Object build_agent_context_document(const AgentContextFileInput& input, const AgentContextSources& sources);

// What the page last pushed, read back from a document as it stands, so the
// file can be made again (a start on another port, a kit that changed)
// without a page: the folders, the skill versions, the AI services, the
// material library and the editing settings. What the document lacks comes
// from `fallback` (the context start-up restored).
AgentContextFileInput page_input_of(const json::Object& document, const AgentContextSources& sources,
                                    const AgentContextFileInput& fallback);

}  // namespace tarvo::agent_context
