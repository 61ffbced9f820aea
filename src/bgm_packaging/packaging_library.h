#pragma once
// The packaging resource library: sound effects, stickers, decorative texts,
// video effects and transitions drawn out of combination presets, each preset
// copied into the library and listed in packaging-resource-index.json with
// the user's switches, for the agent.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::bgm_packaging {

inline constexpr const char* kBuiltinPackagingPackageId = "packaging:builtin:default-v1";
inline constexpr const char* kBuiltinPackagingFolder = "Tarvo默认包装V1";
inline constexpr const char* kBuiltinPackagingName = "Tarvo 默认包装资源";

struct PackagingResourceItem {
    std::string resource_ref;
    std::string kind;
    std::string name;
    std::string material_id;
    std::string resource_id;
    std::string effect_id;
    std::string text_material_id;
    std::uint64_t duration_ms = 0;
    std::uint64_t nested_depth = 0;
    std::string draft_path;
    double volume = 1.0;
    bool enabled = true;
};

struct PackagingResourcePackage {
    std::string package_id;
    std::string name;
    std::string source_type;
    std::string preset_path;
    std::string cover_path;
    bool enabled = true;
    std::uint64_t imported_at = 0;
    std::map<std::string, std::uint64_t> counts;  // byte order of the kinds
    std::vector<PackagingResourceItem> resources;
};

struct PackagingResourceIndex {
    std::uint64_t schema_version = 3;
    std::uint64_t updated_at = 0;
    std::vector<PackagingResourcePackage> packages;
};

std::filesystem::path packaging_resource_index_path();
Status ensure_packaging_library_dirs();

// Missing gives the empty index; one that cannot be read is set aside first.
Result<PackagingResourceIndex> load_packaging_resource_index();
// Stamps, sorts (built-in first, then newest first, stable), writes
// atomically and points the agent at the index.
Status save_packaging_resource_index(PackagingResourceIndex& index);

// Removes what saves of processes that died left beside the index.
void recover_packaging_library_leftovers();
json::Object packaging_library_reply(const PackagingResourceIndex& index);
json::Object packaging_resource_index_json(const PackagingResourceIndex& index);

std::string packaging_package_id(const std::filesystem::path& folder, std::string_view source_type);

// The resources of a draft and its nested drafts; `label` is "root" for the
// preset's own draft.
void collect_packaging_resources(const json::Value& draft, std::string_view package_id, std::uint64_t depth,
                                 const std::string& label, std::vector<PackagingResourceItem>& out);
Result<PackagingResourcePackage> extract_packaging_package(const std::filesystem::path& folder,
                                                           std::string_view source_type, std::string_view name);
// Keeps the replaced package's switch and time and each kept resource's
// switch; the package goes to the end.
void refresh_packaging_package(PackagingResourceIndex& index, PackagingResourcePackage package);

// The commands; each takes the library's lock and answers the whole library.
// Every reply also holds "warnings" and "unreadable_packages", as the music
// library's do; `take_notices` as there.
Result<json::Object> list_packaging_resource_library(const std::filesystem::path& resource_dir,
                                                     bool take_notices = true);
Result<json::Object> set_packaging_resource_enabled(std::string_view resource_ref, bool enabled);
Result<json::Object> set_packaging_resource_package_enabled(std::string_view package_id, bool enabled);
Result<json::Object> import_packaging_resource_preset(std::string_view preset_dir);
Result<json::Object> delete_packaging_resource_package(std::string_view package_id);

// Combination presets that can feed either library: {"presets": [...]}.
json::Object list_combination_preset_candidates();

}  // namespace tarvo::bgm_packaging
