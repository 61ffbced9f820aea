#pragma once
// Usage records: which library material filled which slot of which
// generated draft, written after each draft, and the statistics the page
// reads from them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

// Records the plan's library slots of one draft and notes the outcome in
// `result` (an object gets material_usage_recorded or
// material_usage_warning). Never fails: a generation does not stop for it.
void record_sucai_material_usage(json::Value& result, const json::Value& request, std::string_view task_id,
                                 const std::filesystem::path& draft_output_dir);

// {library_id, total_usage_count, used_material_count, items}.
Result<json::Value> get_sucai_usage_stats(const std::optional<std::string>& library_id);

// {ok, library_id, deleted_count}.
Result<json::Value> clear_sucai_usage_history(const std::optional<std::string>& library_id);

}  // namespace tarvo::sucai
