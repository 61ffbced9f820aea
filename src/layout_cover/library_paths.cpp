#include "layout_cover/library_paths.h"

#include "app/paths.h"

namespace tarvo::layout_cover {

std::filesystem::path layout_templates_dir() { return app_data_dir() / "layout"; }

std::filesystem::path cover_template_index_path() {
    return app_data_dir() / "cover-templates" / "cover-template-index.json";
}

}  // namespace tarvo::layout_cover
