#pragma once
// Libraries: a row of `libraries` plus a folder on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// A display name as a folder name: characters no folder name may hold become
// "_", then spaces, full stops and underscores are trimmed from both ends.
// May be empty.
std::string sanitize_file_name(std::string_view name);

// Creates the base, then the first of «name», «name-2» … «name-999» under it
// that does not exist yet (not created). "创建素材库根目录失败：…",
// "无法生成可用的素材库目录。".
Result<std::filesystem::path> pick_sucai_library_dir(const std::filesystem::path& base, std::string_view name);

// A library's folder is its own: no other library's folder is the same (in
// any spelling, through any link), lies inside it or holds it.

// {library_id, root_path, status}. Refused when the new folder would lie in
// another library's folder.
Result<json::Value> create_sucai_library(std::string_view name);
// {status, warnings}. Removes the library's folder only when the client made
// it (made_folders.h), it lies inside the base, and no other library or
// material still names it. A folder inside the base that the user had loses
// only the files of this library's materials that no other material names.
// Each folder kept is named in a warning.
Result<json::Value> delete_sucai_library(std::string_view library_id);
// The status; registers (or updates) the library of a root path: the library
// whose folder it names in any spelling is updated; a folder inside or around
// another library's is refused.
Result<json::Value> upsert_sucai_library(std::string_view name, std::string_view root_path,
                                         const std::optional<std::string>& description);

}  // namespace tarvo::sucai
