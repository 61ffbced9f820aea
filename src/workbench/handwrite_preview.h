#pragma once
// The handwrite preview's share of the local API: the scenes of a task folder
// (an image with its annotation document each), one scene image, and the
// save of one scene's annotation. Only the folder's top level is used.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/json.h"
#include "workbench/reply.h"

namespace tarvo::workbench {

// The trimmed name when it is one plain file name (no folder part, drive
// prefix, "." or "..") ending, in any case, with one of the suffixes.
std::optional<std::string> validate_preview_file_name(std::string_view name,
                                                      std::initializer_list<std::string_view> suffixes);
bool is_scene_image_name(std::string_view name);

// {annotation_name, config, image_name, name}; nothing when the annotation is
// missing or not JSON.
std::optional<json::Object> build_handwrite_scene(const std::filesystem::path& task_dir, std::string_view image_name);

// GET /ai-editing/handwrite-preview/api/scenes?task_id=...
WorkbenchReply list_handwrite_preview_scenes(std::string_view query, const std::filesystem::path& index_path);

// POST /ai-editing/handwrite-preview/api/save
WorkbenchReply save_handwrite_annotation(std::string_view body, const std::filesystem::path& index_path);

// The image a file request names, or the refusal to send instead: its
// status and its JSON body text.
struct PreviewFileRefusal {
    std::uint16_t status = 400;
    std::string body;
};
std::variant<std::filesystem::path, PreviewFileRefusal> locate_handwrite_preview_file(
    std::string_view query, const std::filesystem::path& index_path);

}  // namespace tarvo::workbench
