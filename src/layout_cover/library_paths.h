#pragma once
// Where the layout and cover template libraries lie.

#include <filesystem>

namespace tarvo::layout_cover {

// The layout template folder: "layout" in the data root.
std::filesystem::path layout_templates_dir();

// The data root joined with "cover-templates" and "cover-template-index.json".
std::filesystem::path cover_template_index_path();

}  // namespace tarvo::layout_cover
