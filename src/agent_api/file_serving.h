#pragma once
// Local files for the API's own pages: GET /ai-editing/file?path=..., media
// in pieces of at most 8 MiB with ranges, every body read from disk while it
// is sent; and the kit's static pages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_api/local_api_response.h"
#include "platform/http/http_server.h"

namespace tarvo::agent_api {

inline constexpr std::uint64_t kMaxRangeAnswerBytes = 8 * 1024 * 1024;

LocalApiResponse serve_local_media_file(std::string_view query, const http::Request& request);

// The content type of a media file by its extension.
std::string media_content_type(const std::filesystem::path& path);

// Bytes first..last (inclusive) of the open file as a 206 answer; nothing
// when the file cannot give them.
std::optional<LocalApiResponse> build_range_response(std::shared_ptr<UniqueFd> file, std::string content_type,
                                                     std::uint64_t size, std::uint64_t first, std::uint64_t last);

// The range a Range header asks for, already capped at 8 MiB; nothing when
// it is absent, malformed or unsatisfiable (all answered as no range).
std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_range(std::optional<std::string_view> header,
                                                                       std::uint64_t size);

// Static pages of the agent kit. Nothing: the path is not theirs.
std::filesystem::path workbench_public_dir(const std::filesystem::path& agent_kit);
std::filesystem::path cover_skill_assets_dir(const std::filesystem::path& agent_kit);
std::filesystem::path handwrite_skill_assets_dir(const std::filesystem::path& agent_kit);
std::optional<LocalApiResponse> serve_workbench_asset(const std::filesystem::path& dir, std::string_view path);
std::optional<LocalApiResponse> serve_cover_template_asset(const std::filesystem::path& dir, std::string_view path);
std::optional<LocalApiResponse> serve_handwrite_preview_asset(const std::filesystem::path& dir, std::string_view path);
std::string asset_content_type(const std::filesystem::path& path);

// GET /ai-editing/handwrite-preview/api/file: one scene image of a task
// folder, read from disk while it is sent; an image that cannot be read is a
// 500, never an empty 200.
LocalApiResponse serve_handwrite_preview_file(std::string_view query, const std::filesystem::path& index_path);

// The client's application icon, a 1024 by 1024 PNG.
std::string_view app_icon_png();

namespace detail {
// Makes opening this one path fail with EIO until cleared, as an unreadable
// disk would (tests run as root, which reads every file).
void set_file_open_fault(std::filesystem::path path);
void clear_file_open_fault();
}  // namespace detail

}  // namespace tarvo::agent_api
