#pragma once
// The model the workbench page loads for one task, and the plan readers the
// other workbench routes share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/json.h"
#include "workbench/reply.h"

namespace tarvo::workbench {

// GET /ai-editing/workbench/api/task.
WorkbenchReply get_workbench_task(std::string_view query, const std::filesystem::path& index_path);

// The generation plan of a task folder: the first plan or analysis document
// that reads, its `generation_plan` when it has one (with the document's own
// `source_video`/`source_audio` where the plan names none).
std::optional<json::Value> find_video_template_plan(const std::filesystem::path& task_dir);

// The trimmed `file_path` (else `path`) of the plan's member `key`.
std::optional<std::string> plan_media_path(const json::Value& plan, std::string_view key);

std::optional<std::string> normalize_orientation(const json::Value* value);
std::optional<std::string> canvas_orientation(const json::Value& document);

void collect_selected_word_indices(const json::Value& value, std::set<std::int64_t>& into);

}  // namespace tarvo::workbench
