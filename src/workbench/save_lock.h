#pragma once
// The workbench save lock and the pending-save marker. Saves of a task's
// analysis and plan files, the preview's reads of them and the assembly of a
// video-template plan take the lock of the folder they read or write, so none
// of them sees a half-written set of files. The lock holds across processes:
// two clients on one data root (or on two that share the agent's task
// folders) save one task one at a time, and a save's revision check and its
// writes are one step for both. The marker covers what the lock cannot: a
// save that ended between its first and its last rename.

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "app/store_lock.h"

namespace tarvo::workbench {

inline constexpr std::string_view kSaveLockBroken = "工作台保存锁异常，请重启客户端后重试";
inline constexpr std::string_view kSavePending = "工作台上次保存未完成，请重新保存后再生成草稿";
inline constexpr std::string_view kPendingMarkerName = ".workbench-save-pending";
// The lock document of a folder; its lock file is ".workbench-save.lock".
inline constexpr std::string_view kSaveLockDocumentName = "workbench-save";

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
    friend Result<WorkbenchSaveGuard> lock_folders(const std::vector<std::filesystem::path>& folders);
    explicit WorkbenchSaveGuard(std::vector<StoreLock> locks);
    std::vector<StoreLock> locks_;
    bool owns_ = false;
    int exceptions_at_start_ = 0;
};

// The lock of the folder that holds a video-template analysis file (its
// plan files and marker lie beside it). Waits for every other holder, in
// this process or another; a broken lock fails at once with kSaveLockBroken.
// Not reentrant.
Result<WorkbenchSaveGuard> lock_workbench_save(const std::filesystem::path& analysis_file);

// The lock of a whole workbench task for its review save: the task folder
// and its `output` folder, the two places its analysis can lie, so that the
// plan generator and the analysis save of either place wait for the review.
Result<WorkbenchSaveGuard> lock_workbench_task_save(const std::filesystem::path& task_dir);

// Fails with kSavePending while anything stands at the marker's path in the
// folder of the analysis file; a failed look-up counts as nothing there.
Status check_workbench_save_complete(const std::filesystem::path& analysis_file);

}  // namespace tarvo::workbench
