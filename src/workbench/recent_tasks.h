#pragma once
// The most recently updated workbench tasks, for the home screen.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::workbench {

// Newest first; `limit` clamped to 1..20, 5 when not given. Only reads.
Result<json::Array> list_recent_workbench_tasks(const std::filesystem::path& index_path,
                                                std::optional<std::uint64_t> limit);

}  // namespace tarvo::workbench
