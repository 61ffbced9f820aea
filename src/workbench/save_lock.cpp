#include "workbench/save_lock.h"

#include <sys/stat.h>

#include <exception>
#include <mutex>

namespace tarvo::workbench {

namespace {

struct SaveLock {
    std::mutex mutex;
    bool broken = false;  // read and written only while the mutex is held
};

SaveLock& save_lock() {
    static SaveLock lock;
    return lock;
}

}  // namespace

WorkbenchSaveGuard::WorkbenchSaveGuard() : owns_(true), exceptions_at_start_(std::uncaught_exceptions()) {}

WorkbenchSaveGuard::WorkbenchSaveGuard(WorkbenchSaveGuard&& other) noexcept
    : owns_(other.owns_), exceptions_at_start_(other.exceptions_at_start_) {
    other.owns_ = false;
}

WorkbenchSaveGuard::~WorkbenchSaveGuard() {
    if (!owns_) return;
    auto& lock = save_lock();
    if (std::uncaught_exceptions() > exceptions_at_start_) lock.broken = true;
    lock.mutex.unlock();
}

Result<WorkbenchSaveGuard> lock_workbench_save() {
    auto& lock = save_lock();
    lock.mutex.lock();
    if (lock.broken) {
        lock.mutex.unlock();
        return fail(std::string(kSaveLockBroken));
    }
    return WorkbenchSaveGuard();
}

Status check_workbench_save_complete(const std::filesystem::path& analysis_file) {
    const std::filesystem::path marker = analysis_file.parent_path() / std::string(kPendingMarkerName);
    struct stat st {};
    // lstat: a dangling link left at the marker's name still says a save began.
    if (::lstat(marker.c_str(), &st) == 0) return fail(std::string(kSavePending));
    return {};
}

}  // namespace tarvo::workbench
