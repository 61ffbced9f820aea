#pragma once
// Where the material library keeps its library folders, and opening them to
// the page's asset protocol.

#include <filesystem>

#include "app/result.h"
#include "ipc/invoke.h"

namespace tarvo::sucai {

// The data root's sucai folder.
std::filesystem::path sucai_root_dir();

// The material database: the sucai folder joined with "tarvo-sucai.db".
std::filesystem::path sucai_db_file_path();

// `library_base_dir` of sucai/storage.json when it names a folder, else
// sucai/libraries. Never fails and creates nothing.
std::filesystem::path resolve_sucai_library_base_dir();

// Grants the folder (its canonical form where it can be had) with everything
// below it to the page's asset scope. The folder need not exist.
// Failure: "允许素材库预览目录失败：{path}，{cause}".
Status allow_sucai_asset_dir(ipc::App& app, const std::filesystem::path& dir);

}  // namespace tarvo::sucai
