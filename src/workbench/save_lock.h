#pragma once
// The workbench save lock and the pending-save marker. Saves of a task's
// analysis and plan files, the preview's reads of them and the assembly of a
// video-template plan take the one process-wide lock, so none of them sees a
// half-written set of files. The marker covers what the lock cannot: a save
// that ended between its first and its last rename.

#include <filesystem>
#include <string_view>

#include "app/result.h"

namespace tarvo::workbench {

inline constexpr std::string_view kSaveLockBroken = "工作台保存锁异常，请重启客户端后重试";
inline constexpr std::string_view kSavePending = "工作台上次保存未完成，请重新保存后再生成草稿";
inline constexpr std::string_view kPendingMarkerName = ".workbench-save-pending";

// Holds the lock until it is destroyed. A holder left by an exception marks
// the lock broken for the rest of the process: what it guarded may be half
// written.
class WorkbenchSaveGuard {
public:
    WorkbenchSaveGuard(WorkbenchSaveGuard&& other) noexcept;
    WorkbenchSaveGuard& operator=(WorkbenchSaveGuard&&) = delete;
    WorkbenchSaveGuard(const WorkbenchSaveGuard&) = delete;
    WorkbenchSaveGuard& operator=(const WorkbenchSaveGuard&) = delete;
    ~WorkbenchSaveGuard();

private:
    friend Result<WorkbenchSaveGuard> lock_workbench_save();
    WorkbenchSaveGuard();
    bool owns_ = false;
    int exceptions_at_start_ = 0;
};

// Waits for the lock; a broken lock fails at once with kSaveLockBroken.
Result<WorkbenchSaveGuard> lock_workbench_save();

// Fails with kSavePending while anything stands at the marker's path in the
// folder of the analysis file; a failed look-up counts as nothing there.
Status check_workbench_save_complete(const std::filesystem::path& analysis_file);

}  // namespace tarvo::workbench
