#pragma once
// Where the local template libraries keep their index files.

#include <filesystem>

namespace tarvo::templates {

// The data root joined with "hot-templates-local" and "index.json".
std::filesystem::path local_hot_template_index_path();

// The data root joined with "video-templates-local" and "index.json".
std::filesystem::path local_video_template_index_path();

}  // namespace tarvo::templates
