#include "app/download_lock.h"

#include <atomic>
#include <exception>

namespace tarvo {

namespace {
// An atomic flag instead of a mutex: the guard may end on another thread than
// the one that took it (async work moves between workers).
std::atomic<bool> g_held{false};
std::atomic<bool> g_broken{false};
}  // namespace

DownloadLockGuard::DownloadLockGuard() : owns_(true), uncaught_at_start_(std::uncaught_exceptions()) {}

DownloadLockGuard::DownloadLockGuard(DownloadLockGuard&& other) noexcept
    : owns_(other.owns_), uncaught_at_start_(other.uncaught_at_start_) {
    other.owns_ = false;
}

DownloadLockGuard::~DownloadLockGuard() {
    if (!owns_) return;
    if (std::uncaught_exceptions() > uncaught_at_start_) g_broken.store(true);
    g_held.store(false, std::memory_order_release);
}

Result<DownloadLockGuard> acquire_download_lock() {
    bool expected = false;
    if (!g_held.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return fail(kDownloadLockBusy);
    }
    if (g_broken.load()) {
        g_held.store(false, std::memory_order_release);
        return fail(kDownloadLockBusy);
    }
    return DownloadLockGuard();
}

}  // namespace tarvo
