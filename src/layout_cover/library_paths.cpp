#include "layout_cover/library_paths.h"

#include "app/library_dirs.h"
#include "app/paths.h"

namespace tarvo::layout_cover {

std::filesystem::path layout_templates_dir() { return tarvo::layout_templates_dir(); }

std::filesystem::path layout_download_dir() { return tarvo::layout_download_dir(); }

std::filesystem::path layout_template_index_path() { return layout_templates_dir() / "layout-template-index.json"; }

std::filesystem::path layout_template_agent_index_path() {
    return layout_templates_dir() / "layout-template-index.agent.json";
}

std::filesystem::path cover_template_index_path() {
    return app_data_dir() / "cover-templates" / "cover-template-index.json";
}

}  // namespace tarvo::layout_cover
