#pragma once
// Cached JPEG thumbnails of analysed videos and pictures, made by FFmpeg in
// one background job, valid only while the source file is unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::sucai {

// "v1:<size>:<mtime in ns>" of a regular file.
Result<std::string> sucai_thumbnail_fingerprint(const std::filesystem::path& path);

Status ensure_sucai_thumbnail_table(sqlite::Database& db);

// The stored path while it belongs to the source file's current state and
// names a non-empty file. The table must exist.
std::optional<std::string> lookup_sucai_thumbnail(sqlite::Database& db, std::string_view material_id,
                                                  const std::filesystem::path& source);

// The FFmpeg arguments for one thumbnail.
std::vector<std::string> sucai_thumbnail_ffmpeg_args(std::string_view type, std::optional<double> duration_sec,
                                                     const std::string& source, const std::string& output);

// {thumbnails: {id: path}, missing_count}.
Result<json::Value> get_sucai_thumbnails(const std::vector<std::string>& material_ids);

// The job: start (one at a time), stop, and its snapshot.
Result<json::Value> start_sucai_thumbnails(const std::optional<std::string>& library_id);
Result<json::Value> stop_sucai_thumbnails();
Result<json::Value> get_sucai_thumbnail_job();

}  // namespace tarvo::sucai
