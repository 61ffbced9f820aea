#pragma once
// Where the material library keeps its library folders (the movable base
// folder of storage.json), the path tests of the library folders, and opening
// folders to the page's asset protocol.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/host.h"
#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// The data root's sucai folder.
std::filesystem::path sucai_root_dir();

// The material database: the sucai folder joined with "tarvo-sucai.db".
std::filesystem::path sucai_db_file_path();

// sucai/storage.json. Touches no file.
std::filesystem::path sucai_storage_config_path();

// sucai/libraries. Touches no file.
std::filesystem::path default_sucai_library_base_dir();

// `library_base_dir` of storage.json when it passes check_sucai_save_dir,
// else the default. Never fails and creates nothing.
std::filesystem::path resolve_sucai_library_base_dir();

// Trims white space, then strips double quotes at both ends (a path pasted
// with its quotes); white space inside the quotes stays.
std::string strip_quoted_path_text(std::string_view text);

// The folder a typed path names: "保存目录不能为空。" when nothing is left,
// "请填写完整的保存目录路径。" when it is not absolute. Looks at no disk.
Result<std::filesystem::path> check_sucai_save_dir(std::string_view text);

// Writes storage.json ({library_base_dir, updated_at}, pretty) in place of
// the old one.
Status save_sucai_storage_config(const std::filesystem::path& base_dir);

// Removes what saves of processes that died left beside storage.json.
void recover_sucai_storage_leftovers();

// The canonical form where the path exists, else the path with "." dropped
// and each ".." taking away the component before it.
std::filesystem::path resolved_sucai_path(const std::filesystem::path& path);

// Equal display forms of the resolved paths, ASCII case ignored. Whether a
// path lies inside a folder is path_within() (app/fs.h), compared exactly.
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// {library_base_dir, default_library_base_dir, library_count, material_count}.
Result<json::Value> get_sucai_storage_status();

// Grants the folder (its canonical form where it can be had) with everything
// below it to the page's asset scope. The folder need not exist.
// Failure: "允许素材库预览目录失败：{path}，{cause}".
Status allow_sucai_asset_dir(host::App& app, const std::filesystem::path& dir);

}  // namespace tarvo::sucai
