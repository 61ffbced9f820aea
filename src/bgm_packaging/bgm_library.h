#pragma once
// The music library: the user's own audio files and music packages read out of
// combination presets, listed in one index, bgm-library.json, that the agent
// finds through agent-context.json.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::bgm_packaging {

inline constexpr const char* kBuiltinBgmPackageId = "bgm:builtin:default-v1";
inline constexpr const char* kBuiltinBgmFolder = "Tarvo默认音乐V1";
inline constexpr const char* kBuiltinBgmName = "Tarvo 默认音乐";

struct BgmLibraryItem {
    std::string bgm_id;
    std::string name;
    std::string file_name;
    std::string file_path;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool enabled = true;
    std::uint64_t imported_at = 0;
};

struct JianyingBgmResource {
    std::string bgm_ref;
    std::string name;
    std::string material_id;
    std::string resource_id;
    std::string music_id;
    std::uint64_t duration_ms = 0;
    std::uint64_t nested_depth = 0;
};

struct JianyingBgmPackage {
    std::string package_id;
    std::string name;
    std::string source_type = "user";
    bool enabled = true;
    std::string preset_path;
    std::uint64_t imported_at = 0;
    std::vector<JianyingBgmResource> resources;
};

struct BgmLibraryIndex {
    std::uint64_t schema_version = 3;
    std::uint64_t updated_at = 0;
    std::vector<BgmLibraryItem> items;
    std::vector<JianyingBgmPackage> resource_packages;
};

std::filesystem::path bgm_library_index_path();

// "files" and "packages" below the library folder.
Status ensure_bgm_library_dirs();

// The stored index. Missing gives the empty index; a file that exists but is
// not a readable index is set aside first, so the next save cannot erase what
// it held. A member missing from a record takes its default.
Result<BgmLibraryIndex> load_bgm_library_index();

// Stamps the version and time, puts the newest items first (stable), writes
// the index atomically and points the agent at it.
Status save_bgm_library_index(BgmLibraryIndex& index);

// Replaces every package of that id with `package`, at the end, keeping the
// user's switch of the one it replaces.
void upsert_bgm_package(BgmLibraryIndex& index, JianyingBgmPackage package);

// A path in "files" derived from `name` at which nothing stands yet.
std::filesystem::path unique_bgm_file_path(std::string_view name);

json::Object bgm_library_reply(const BgmLibraryIndex& index);
json::Object bgm_library_index_json(const BgmLibraryIndex& index);

// Appends the music of a draft and of its nested drafts, depth first.
// Nesting is bounded by the JSON reader's depth limit.
void collect_draft_music(const json::Value& draft, std::string_view package_id, std::uint64_t depth,
                         std::vector<JianyingBgmResource>& out);

// The music package of a combination preset folder. Audio materials of the
// types "music", "extract_music" and "bgm" are music; a preset without any
// names what its audio materials are instead.
Result<JianyingBgmPackage> build_bgm_package(const std::filesystem::path& preset_dir, std::string_view source_type,
                                             std::string_view name);

// Removes what saves of processes that died left beside the index.
void recover_bgm_library_leftovers();

// The commands. Every one answers the whole saved library; they take the
// library's lock, so the page, start-up and the agent never interleave.
// Every reply also holds "warnings" (texts: a set-aside index, a package that
// could not be read) and "unreadable_packages" (what the listing passed over,
// for the user to remove). The start-up listing leaves the notices of a
// set-aside index for the page's first reply (`take_notices` false).
Result<json::Object> list_user_bgm_library(const std::filesystem::path& resource_dir, bool take_notices = true);
Result<json::Object> import_user_bgm_files(const std::vector<std::string>& paths);
Result<json::Object> delete_user_bgm(std::string_view bgm_id);
Result<json::Object> import_bgm_resource_preset(std::string_view preset_dir);
Result<json::Object> delete_bgm_resource_package(std::string_view package_id);
Result<json::Object> set_bgm_resource_package_enabled(std::string_view package_id, bool enabled);

}  // namespace tarvo::bgm_packaging
