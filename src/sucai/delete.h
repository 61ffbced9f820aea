#pragma once
// Deleting materials: their rows, and a file only when it provably belongs to
// its material (inside its library folder, named by no other material).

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

// Many materials in one transaction: each is judged as a single deletion is,
// a refused one is left (with its reason) and the others are deleted.
struct SucaiBatchDeletion {
    struct Failure {
        std::string material_id;
        std::string error;
    };
    std::vector<std::string> deleted;
    std::vector<Failure> failed;
    std::vector<std::string> warnings;
};
Result<SucaiBatchDeletion> delete_sucai_materials_safely(sqlite::Database& db,
                                                         const std::vector<std::string>& material_ids,
                                                         const std::filesystem::path& thumbnail_dir);

// {deleted: [ids], failed: [{error, material_id}], status, warnings}.
Result<json::Value> delete_sucai_materials(const std::vector<std::string>& material_ids);

namespace detail {
// Lets a test make one step of the deletion fail: "usage", "embeddings",
// "segments", "thumbnails", "material", "sources", "file" or "commit".
void set_sucai_delete_fault(std::string step);
void clear_sucai_delete_fault();
}  // namespace detail

}  // namespace tarvo::sucai
