#pragma once
// The two documents a local video template keeps for the draft-template
// editor, and how its folder is found from the slug.

#include <filesystem>
#include <optional>
#include <string>

#include "app/json.h"
#include "app/json_top_members.h"
#include "app/result.h"
#include "app/store_lock.h"

namespace tarvo::draft_template {

inline constexpr const char* kManifestFileName = "draft_template_manifest.json";
inline constexpr const char* kAnalysisFileName = "draft_template_analysis.json";

struct LocalVideoTemplate {
    std::string slug;  // trimmed
    std::filesystem::path dir;
};

// video-templates-local/<slug> of the data root; the slug is checked as one
// folder name and must name an existing folder.
Result<LocalVideoTemplate> resolve_local_video_template(std::string_view slug);

// The template's folder lock (a StoreLock on video-templates-local/<slug>,
// the lock every writer of a template folder takes, imports included), held
// by each editor command for its whole read-change-write so that neither a
// thread of this client nor another client loses the other's change. Fails as
// resolve_local_video_template does for a bad slug or a missing folder.
Result<StoreLock> lock_local_video_template(std::string_view slug);

// One JSON value of any kind; the caller checks its kind.
Result<json::Value> read_template_json_file(const std::filesystem::path& path);
// The same value, read a piece at a time into memory of its own: the whole
// text is never held beside its tree, and the tree's memory is given back
// to the system when the document goes (a template's assembly configuration
// or a manifest is a few MB). Fails as read_template_json_file() does.
Result<json::Document> read_template_json_document(const std::filesystem::path& path);

// Only the parts of the document `keep` names, read a piece at a time into
// `storage`: the rest is checked and stepped over, never held. Nothing when
// read_template_json_file() fails.
std::optional<json::Value> read_template_json_filtered(const std::filesystem::path& path, const json::Keep& keep,
                                                       json::bj::storage_ptr storage);

// Pretty, sorted keys, one line feed at the end. The new text goes to a
// temporary file of a unique name beside the target and is renamed over it,
// so a failed write leaves the previous document as it was; writers in other
// processes never share those names.
Status write_json_file_atomically(const std::filesystem::path& path, const json::Value& value);

Status save_template_manifest_file(const std::filesystem::path& template_dir, const json::Value& manifest);

// Writes the manifest and then the analysis. When the analysis cannot be
// written the previous manifest is put back too (unless another writer has
// replaced it since), so the folder never holds a manifest beside the
// analysis of another run.
Status save_template_manifest_and_analysis(const std::filesystem::path& template_dir, const json::Value& manifest,
                                           const json::Value& analysis);

}  // namespace tarvo::draft_template
