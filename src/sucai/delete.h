#pragma once
// Deleting one material: its rows, and its file only when the file provably
// belongs to it (inside its library folder, named by no other material).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::sucai {

// The canonical form of the first existing ancestor with the missing names
// appended in their order.
Result<std::filesystem::path> canonicalize_existing_prefix(const std::filesystem::path& path);

// The warnings (at most one) or the reason nothing was deleted.
Result<std::vector<std::string>> delete_sucai_material_safely(sqlite::Database& db, std::string_view material_id,
                                                              const std::filesystem::path& thumbnail_dir);

// After the commit: removes the cached thumbnail when it lies in the folder
// and no other row names it. Nothing, or one warning.
std::optional<std::string> clean_sucai_thumbnail_cache(sqlite::Database& db, const std::filesystem::path& thumbnail_dir,
                                                       const std::string& stored_path);

// {status, warnings}.
Result<json::Value> delete_sucai_material(std::string_view material_id);

namespace detail {
// Lets a test make one step of the deletion fail: "usage", "embeddings",
// "segments", "thumbnails", "material", "sources", "file" or "commit".
void set_sucai_delete_fault(std::string step);
void clear_sucai_delete_fault();
}  // namespace detail

}  // namespace tarvo::sucai
