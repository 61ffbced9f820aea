#pragma once
// The Resources package of a draft template: every local file or folder that
// a draft's materials name is classified, and when it is a file of the user's
// computer it is copied once into Resources/_ai_package/<kind>/<name> of the
// package folder with its SHA-256 digest, size and every reference to it.
// What the editor finds by itself (built-in ids, its own resources, fonts,
// placeholders, remote addresses) is only reported.
//
// Links inside a resource folder are followed. One rule, shared by hashing,
// sizing and copying, skips with a warning what cannot be followed safely: a
// link that leads back into the folders being walked, a dangling link, and a
// special file (FIFO, socket, device).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/digest.h"
#include "app/json.h"
#include "app/result.h"
#include "app/text_map.h"
#include "draft/json_text_cache.h"

namespace tarvo::json {
class Packed;
}

namespace tarvo::draft {

// ------------------------------------------------------ hashing and copying

// Warnings of skipped entries; without a sink they go to standard error, one
// line each.
using ResourceWarnings = std::vector<std::string>;

// The digest of a file's content, or of a folder: the relative path and the
// content of every regular file below it, in byte order of the paths.
Result<std::string> hash_resource_path(const std::filesystem::path& path, ResourceWarnings* warnings = nullptr);

// Bytes of a file, or of all regular files below a folder (saturating).
Result<std::uint64_t> resource_size(const std::filesystem::path& path, ResourceWarnings* warnings = nullptr);

// Copies a folder tree into the destination (created with its parents);
// files of the same names are replaced, other files stay.
Status copy_resource_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                         ResourceWarnings* warnings = nullptr);

struct ResourceFile {
    std::string relative_path;  // "/" between components, U+FFFD for bytes that are no text
    std::filesystem::path full_path;
};
// Appends every regular file below `folder`, paths relative to `root`.
Status collect_resource_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                              std::vector<ResourceFile>& files, ResourceWarnings* warnings = nullptr);

// Feeds the file's bytes into the digest in pieces of 64 KiB.
Status hash_file_into(const std::filesystem::path& path, Sha256& state);

// "复制模板资源失败（{path}）：{error}"
std::string copy_resource_error(const std::filesystem::path& path, std::string_view error);
// "创建资源目录失败：{error}"
std::string create_resources_dir_error(std::string_view error);

// ------------------------------------------------------------- collection

// The first entry made for a file in one analysis, by the file's key path.
struct PackagedResource {
    std::string package_path;
    std::string sha256;
    std::uint64_t size = 0;
    bool is_directory = false;
    std::size_t position = 0;  // in the resources list
};
using PackagedResourceIndex = std::unordered_map<std::string, PackagedResource>;

// One diagnostic of the walk. Its texts are the walk's, valid only while the
// sink that takes it runs.
struct ResourceDiagnostic {
    // What follows the five members every diagnostic has.
    enum class Kind {
        plain,
        built_in,  // "evidence": `detail`
        missing,   // "missing": true, "level": "warning"
        warning,   // "level": "warning", "message": `detail`
        packaged,  // "package_path": `detail`
    };
    std::string_view material_id;
    std::string_view material_bucket;
    std::string_view source_field;
    std::string_view original_path;
    std::string_view status;
    Kind kind = Kind::plain;
    std::string_view detail;
};

// Takes the walk's diagnostics in their order.
class ResourceDiagnosticSink {
public:
    virtual void add(const ResourceDiagnostic& diagnostic) = 0;

protected:
    ~ResourceDiagnosticSink() = default;
};

// The diagnostic as the lists hold it, an object in `memory`.
json::Object diagnostic_object(const ResourceDiagnostic& diagnostic, json::bj::storage_ptr memory = {});
// The same object, written into a packed value.
void pack_diagnostic(json::Packed& out, const ResourceDiagnostic& diagnostic);

// The folders one walk over many materials found missing, by their stored
// text (all of a stored path before its last "/"; placeholder paths are
// left out): a file named in one of them is missing without being looked
// for, nor its path resolved. What the walk creates makes it forget them all.
class MissingFolders {
public:
    // Whether the folder of the stored path is known to be missing.
    bool holds(std::string_view stored) const;
    // After the stored path was not found beside `draft_dir`: looks at its folder once.
    void learn(std::string_view stored, const std::filesystem::path& draft_dir);
    void forget() { folders_.clear(); }

private:
    // By folder: whether it is missing.
    TextMap<bool> folders_;
};

// Walks one material (members in ascending key order, JSON inside strings
// too) and handles every path-like member: a diagnostic for each, and for a
// local file an entry in `resources` (TemplateResourceEntry) and a copy under
// the package folder. Appends to the two lists and the index, which belong to
// one analysis. A relative path names a file beside the draft: it is taken
// against `draft_dir`, the folder of the draft file, never against the
// working directory; so is a draft-folder placeholder path
// (resolve_material_path). JSON inside strings is read through `json_texts` when
// given (it must belong to the tree the material lies in). An error of
// reading, hashing, sizing, creating folders or copying ends the call. With
// an empty `package_dir` (a look) the entries are made and nothing copied.
Status collect_template_resources(const json::Value& material, std::string_view bucket,
                                  std::string_view material_id, const std::filesystem::path& package_dir,
                                  const std::filesystem::path& draft_dir, PackagedResourceIndex& index,
                                  json::Array& resources, json::Array& diagnostics,
                                  JsonTextCache* json_texts = nullptr);
// The same with the diagnostics given to `diagnostics` as they are made; with
// `missing`, folders found missing are remembered from one call to the next.
// `ask_for_home_files` as for resource_packing_refusal.
Status collect_template_resources(const json::Value& material, std::string_view bucket,
                                  std::string_view material_id, const std::filesystem::path& package_dir,
                                  const std::filesystem::path& draft_dir, PackagedResourceIndex& index,
                                  json::Array& resources, ResourceDiagnosticSink& diagnostics,
                                  JsonTextCache* json_texts, MissingFolders* missing = nullptr,
                                  bool ask_for_home_files = false);

// "path", "_uri", or a key ending in "_path" or "_uri", ASCII case ignored.
bool is_path_like_key(std::string_view key);

// The first of "resource_id", "effect_id", "music_id" holding a usable id.
std::optional<std::string_view> resource_id_key(const json::Value& object);

// `source_platform` is a positive integer (or its decimal text).
bool has_source_platform(const json::Value& material);

// Whether a material's `type` agrees with its bucket (case-sensitive).
bool material_type_fits_bucket(std::string_view bucket, std::string_view type);

}  // namespace tarvo::draft
