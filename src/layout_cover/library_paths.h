#pragma once
// Where the layout and cover template libraries lie.

#include <filesystem>

#include "app/result.h"

namespace tarvo::layout_cover {

// The layout template folder: com.korrindo.rivano/layout in the local data
// folder (inside the data root wherever LOCALAPPDATA is set; the one the
// local data reset removes). Not created here.
std::filesystem::path layout_templates_dir();

// The layout package's download cache and staging folders:
// com.korrindo.rivano/downloads/layout-templates in the local data folder.
std::filesystem::path layout_download_dir();

// "layout-template-index.json" and "layout-template-index.agent.json" in the
// layout template folder.
std::filesystem::path layout_template_index_path();
std::filesystem::path layout_template_agent_index_path();

// The data root joined with "cover-templates" and "cover-template-index.json".
std::filesystem::path cover_template_index_path();

// Under the download lock (refused at once while it is held): removes the
// layout template folder, then the layout download folder, where they exist.
// True when either existed. Failure: "清理目录失败：<folder, to_backslash_path_string>，<cause>".
Result<bool> remove_layout_template_dirs();

}  // namespace tarvo::layout_cover
