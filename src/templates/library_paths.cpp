#include "templates/library_paths.h"

#include "app/paths.h"

namespace tarvo::templates {

std::filesystem::path local_hot_template_index_path() { return app_data_dir() / "hot-templates-local" / "index.json"; }

std::filesystem::path local_video_template_index_path() {
    return app_data_dir() / "video-templates-local" / "index.json";
}

}  // namespace tarvo::templates
