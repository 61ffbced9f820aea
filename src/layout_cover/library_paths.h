#pragma once
// Where the layout and cover template libraries lie.

#include <filesystem>

namespace tarvo::layout_cover {

// The layout template folder: com.korrindo.rivano/layout in the local data
// folder (the one the local data reset removes).
std::filesystem::path layout_templates_dir();

// The layout package's download cache and staging folders.
std::filesystem::path layout_download_dir();

// "layout-template-index.json" and "layout-template-index.agent.json" in the
// layout template folder.
std::filesystem::path layout_template_index_path();
std::filesystem::path layout_template_agent_index_path();

// The data root joined with "cover-templates" and "cover-template-index.json".
std::filesystem::path cover_template_index_path();

}  // namespace tarvo::layout_cover
