#pragma once
// The one process-wide token for downloads, installations and removals of
// downloadable resources. It is tried once and never waited for, so it can
// take part in no deadlock; a second request is refused at once.

#include "app/result.h"

namespace tarvo {

inline constexpr const char* kDownloadLockBusy = "另一个资源包正在下载或安装，请等待完成后重试。";

class DownloadLockGuard {
public:
    DownloadLockGuard(DownloadLockGuard&& other) noexcept;
    DownloadLockGuard& operator=(DownloadLockGuard&&) = delete;
    DownloadLockGuard(const DownloadLockGuard&) = delete;
    DownloadLockGuard& operator=(const DownloadLockGuard&) = delete;
    // Gives the lock back; marks it broken when an exception is unwinding
    // through the holder, since its work then ended half-way.
    ~DownloadLockGuard();

private:
    friend Result<DownloadLockGuard> acquire_download_lock();
    DownloadLockGuard();
    bool owns_;
    int uncaught_at_start_;
};

// Refuses with kDownloadLockBusy while another holder has it, and for good
// once a holder ended abnormally.
Result<DownloadLockGuard> acquire_download_lock();

}  // namespace tarvo
