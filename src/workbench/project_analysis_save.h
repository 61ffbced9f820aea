#pragma once
// Saving a workbench project's analysis with the plan files derived from it
// (saving a template into the library is templates/video_template_save.h). The
// page, the agent and the draft generator all work on one project folder, so
// a save checks the revision the page loaded, writes every file to a
// temporary name first, marks the folder while it renames them into place,
// and puts the previous files back when a rename fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "workbench/reply.h"

namespace tarvo::workbench {

inline constexpr std::string_view kAnalysisFileName = "video_template_analysis.json";
inline constexpr std::string_view kVideoTemplatePlanFileName = "video_template_plan.json";
inline constexpr std::string_view kSubtitlePlanFileName = "subtitle_plan.json";
inline constexpr std::string_view kMaterialPlanFileName = "material_plan.json";
inline constexpr std::string_view kAnalysisSaveConflictCode = "ANALYSIS_SAVE_CONFLICT";
inline constexpr std::string_view kAnalysisSaveConflict =
    "项目已被其他操作更新，已停止保存以保护新数据。页面中的未保存修改仍保留，请交给 Agent 核对后刷新工作台；不要强制覆盖。";

// 64 lower-case hex digits naming the state of the project's four files at
// once (each present with its bytes, or absent). Takes no lock: callers hold
// the workbench save lock.
Result<std::string> project_analysis_revision(const std::filesystem::path& analysis_file);

// Writes the analysis (already cleaned) and its plan files under the save
// lock of their folder, which other processes honour too, so the revision
// check and the writes are one step; gives the revision after the save. A
// stale expected revision fails with kAnalysisSaveConflict and changes
// nothing.
Result<std::string> write_project_analysis(const std::filesystem::path& analysis_file, const json::Value& analysis,
                                               const std::optional<std::string>& expected_revision);

// POST /ai-editing/video-template/save-analysis.
WorkbenchReply save_project_analysis(std::string_view body);

namespace detail {
// Makes the rename onto this one target fail with the error number until
// cleared (tests run as root, where no permission stops a rename).
void set_plan_rename_fault(std::filesystem::path target, int error);
void clear_plan_rename_fault();
// Makes writing the temporary file of this one target fail with the error
// number until cleared.
void set_plan_temp_write_fault(std::filesystem::path target, int error);
void clear_plan_temp_write_fault();
// Runs when a save has passed its revision check and written the new files
// under temporary names, before the marker and the first rename, with the
// save lock held (tests hold or kill a save there).
void set_before_commit_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace tarvo::workbench
