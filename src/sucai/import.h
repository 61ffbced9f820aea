#pragma once
// Material import: the user's files and folders become pending source entries
// of a library (rows of source_materials), found by a fingerprint of their
// path. Nothing is copied or opened; the agent's skill organises them later.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// "video" or "image" by the extension (ASCII case ignored); nothing else is
// media. A name like ".mp4" has no extension.
std::optional<std::string> classify_media_type(const std::filesystem::path& path);

// The display path with ASCII capitals lowercased.
std::string media_path_sort_key(const std::filesystem::path& path);

// "path:" + SHA-256 of the resolved path's display form with backslashes as
// "/": a location, not a content. ASCII capitals are lowercased only where
// the file system ignores case (Windows); here "Clip.MP4" and "clip.mp4" are
// two files and get two fingerprints.
std::string sucai_path_fingerprint(const std::filesystem::path& path);

// What a walk passed over, and why (the text shown to the user).
struct PassedOverEntry {
    std::filesystem::path path;
    std::string reason;
};

// Appends every media file below the root (depth first, links and special
// files ignored, each folder visited once) to `found`. An entry that vanishes
// or cannot be read while the walk runs (another program writes into the
// folder), a sub-folder that cannot be listed, and a media file whose name is
// not UTF-8 (it could not be recorded as a path that names it) go to
// `passed_over` and the walk goes on. Only a root that cannot be listed fails.
Status walk_sucai_media_files(const std::filesystem::path& root, std::vector<std::filesystem::path>& found,
                              std::vector<PassedOverEntry>& passed_over);

// SucaiImportResult.
Result<json::Value> run_sucai_import(std::string_view library_id, const std::vector<std::string>& source_paths);

// Deletes the library's pending, failed and processing entries:
// {cleared_count, status}.
Result<json::Value> clear_sucai_pending_sources(std::string_view library_id);

}  // namespace tarvo::sucai
