#pragma once
// POST /ai-editing/workbench/api/state: the user's review of a task saved as
// its six edit files (review state, cut plan, final timeline, final copy,
// line timeline, review log). The save holds the workbench save lock from
// reading the stored state to the last file, and a pending marker stands
// beside the task's plan files until every file is in place, so the draft
// generator never reads a half-saved set.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "workbench/reply.h"
#include "workbench/save_types.h"

namespace tarvo::workbench {

WorkbenchReply save_workbench_state(std::string_view body, const std::filesystem::path& index_path);

// The revision of a task's saved review (edit/review_state.json as its bytes
// stand; "review-none" before the first save). The task answer gives it to
// the page; a save that sends it as `expected_review_revision` is refused when
// another save came in between, so a page opened earlier never overwrites it.
std::string review_state_revision(const std::filesystem::path& task_dir);

// The refusal of a save made on an older revision.
inline constexpr std::string_view kReviewRevisionConflict =
    "这个任务在你打开页面后已经保存过（例如 Agent 为匹配素材拆分或合并了字幕行），当前页面的内容已过期。"
    "请刷新页面重新加载后再修改并保存。";

// One review line with its timing repaired from its words when it lies
// outside them. `settled` gives times the save computed for the line.
NormalizedLine normalize_review_line(json::Value line, std::size_t position,
                                     std::optional<std::pair<double, double>> settled = std::nullopt);

// A manual or protected range in seconds; nothing when it is empty.
std::optional<TimeRange> normalize_time_range(const json::Value& range);

namespace detail {
// Called between two edit files of a save (after file `written`, 1-based),
// so a test can hold a save part way.
void set_between_edit_files_hook(std::function<void(int written)> hook);
}  // namespace detail

}  // namespace tarvo::workbench
