#include "workbench/save_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "app/fs.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

// Set for the rest of the process once a holder was left by an exception.
std::atomic<bool> g_broken{false};

}  // namespace

WorkbenchSaveGuard::WorkbenchSaveGuard(std::vector<StoreLock> locks)
    : locks_(std::move(locks)), owns_(true), exceptions_at_start_(std::uncaught_exceptions()) {}

WorkbenchSaveGuard::WorkbenchSaveGuard(WorkbenchSaveGuard&& other) noexcept
    : locks_(std::move(other.locks_)), owns_(other.owns_), exceptions_at_start_(other.exceptions_at_start_) {
    other.owns_ = false;
}

WorkbenchSaveGuard::~WorkbenchSaveGuard() {
    // Marked before the locks go (after this body): no other holder gets in
    // between and sees the lock usable.
    if (owns_ && std::uncaught_exceptions() > exceptions_at_start_) g_broken = true;
}

// Locks `folders` in the order given (every caller names a task folder before
// its output folder, so two holders never wait for each other in a circle).
Result<WorkbenchSaveGuard> lock_folders(const std::vector<fs::path>& folders) {
    if (g_broken) return fail(std::string(kSaveLockBroken));
    std::vector<StoreLock> locks;
    locks.reserve(folders.size());
    for (const auto& folder : folders) {
        // Nothing to guard in a folder that is not there, and a read must
        // not create it.
        if (!is_dir_at(folder)) continue;
        auto lock = StoreLock::acquire(folder / std::string(kSaveLockDocumentName));
        if (!lock) {
            // A folder that takes no new file (a read-only medium) can be
            // saved into by no process: its readers need no lock.
            if (::access(folder.c_str(), W_OK) != 0) continue;
            return fail("工作台保存锁定失败：" + lock.error());
        }
        locks.push_back(std::move(*lock));
    }
    // A holder may have broken the lock while this one waited.
    if (g_broken) return fail(std::string(kSaveLockBroken));
    return WorkbenchSaveGuard(std::move(locks));
}

Result<WorkbenchSaveGuard> lock_workbench_save(const fs::path& analysis_file) {
    // A path without a folder (an empty one above all) names no project
    // folder to lock: the reads that follow fail on their own.
    const fs::path folder = analysis_file.parent_path();
    if (folder.empty()) return lock_folders({});
    return lock_folders({folder});
}

Result<WorkbenchSaveGuard> lock_workbench_task_save(const fs::path& task_dir) {
    return lock_folders({task_dir, task_dir / "output"});
}

Status check_workbench_save_complete(const fs::path& analysis_file) {
    const fs::path marker = analysis_file.parent_path() / std::string(kPendingMarkerName);
    struct stat st {};
    // lstat: a dangling link left at the marker's name still says a save began.
    if (::lstat(marker.c_str(), &st) == 0) return fail(std::string(kSavePending));
    return {};
}

}  // namespace tarvo::workbench
