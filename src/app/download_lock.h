#pragma once
// The one process-wide token for downloads, installations and removals of
// downloadable resources. It is tried once and never waited for, so it can
// take part in no deadlock; a second request is refused at once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "app/result.h"
#include "app/unique_fd.h"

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

// One download target ("<folder>/<id>.*": the part file, its resume and
// digest state, the finished file) held against every other holder, in this
// process or another client on the same data root, from the first byte
// until the caller has used the finished file. An advisory flock on
// "<folder>/<id>.lock", which dies with its holder; the clean-up of
// downloads leaves alone every target whose lock is held.
class DownloadTargetLock {
public:
    DownloadTargetLock(DownloadTargetLock&&) noexcept = default;
    DownloadTargetLock& operator=(DownloadTargetLock&&) noexcept = default;
    DownloadTargetLock(const DownloadTargetLock&) = delete;
    DownloadTargetLock& operator=(const DownloadTargetLock&) = delete;
    // Removes the lock file while still holding it (a waiter then finds it
    // gone and opens a new one), so a finished download leaves nothing; then
    // closing the file gives the flock back.
    ~DownloadTargetLock();

    // Waits while another holder has the target, asking `keep_waiting` about
    // every 100 ms; nothing when it said no. The folder is created when
    // missing. The error text is the system's.
    static Result<std::optional<DownloadTargetLock>> acquire(const std::filesystem::path& folder,
                                                             std::string_view id,
                                                             const std::function<bool()>& keep_waiting);

    // The same without waiting: nothing when another holder has it now.
    static Result<std::optional<DownloadTargetLock>> try_acquire(const std::filesystem::path& folder,
                                                                 std::string_view id);

private:
    DownloadTargetLock(UniqueFd file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
    UniqueFd file_;
    std::filesystem::path path_;
};

// "<folder>/<id>.lock".
std::filesystem::path download_target_lock_path(const std::filesystem::path& folder, std::string_view id);

// remove_dir_if_exists for a folder of downloads: the files of every target
// whose lock another holder has stay (a download running now, in this client
// or another), the rest goes, and the folder itself when nothing is left in
// it. Failure: "清理缓存失败：<system error>".
Status remove_downloads_dir(const std::filesystem::path& folder);

}  // namespace tarvo
