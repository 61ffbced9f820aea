/*
 * Builds both library folders from the current data root on each call, without checking that they
 * exist or creating them.
 */
#include "bgm_packaging/library_paths.h"

#include "app/library_dirs.h"
#include "app/paths.h"

namespace tarvo::bgm_packaging {

std::filesystem::path bgm_library_dir() { return app_data_dir() / data_root::kAiResources / "bgm"; }

std::filesystem::path packaging_library_dir() { return app_data_dir() / data_root::kAiResources / "packaging"; }

}  // namespace tarvo::bgm_packaging
