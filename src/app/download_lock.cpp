#include "app/download_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "app/fs.h"
#include "app/paths.h"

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

namespace fs = std::filesystem;

fs::path download_target_lock_path(const fs::path& folder, std::string_view id) {
    return folder / (std::string(id) + ".lock");
}

namespace {

// Whether the open lock file is still the one at its path: the clean-up of
// downloads deletes the lock file of a target it emptied while holding it,
// and a holder of the old file would meet nobody else.
bool still_at_path(const UniqueFd& file, const fs::path& path) {
    struct stat held {}, named {};
    return ::fstat(file.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

Result<UniqueFd> open_target_lock_file(const fs::path& folder, const fs::path& path) {
    // The folder may be removed by a clean-up between creating and opening.
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(os_error_text(ec));
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.valid()) return fd;
        if (errno != ENOENT || attempt >= 8) return fail(display_path(path) + "：" + last_os_error_text());
    }
}

Result<std::optional<UniqueFd>> take_target_lock(const fs::path& folder, std::string_view id,
                                                 const std::function<bool()>* keep_waiting) {
    const fs::path path = download_target_lock_path(folder, id);
    for (;;) {
        UniqueFd file = TRY(open_target_lock_file(folder, path));
        for (;;) {
            if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
                if (still_at_path(file, path)) return std::optional<UniqueFd>(std::move(file));
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return fail(last_os_error_text());
            if (keep_waiting == nullptr) return std::optional<UniqueFd>();
            if (!still_at_path(file, path)) break;
            if (!(*keep_waiting)()) return std::optional<UniqueFd>();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace

DownloadTargetLock::~DownloadTargetLock() {
    if (file_.valid() && still_at_path(file_, path_)) ::unlink(path_.c_str());
}

Result<std::optional<DownloadTargetLock>> DownloadTargetLock::acquire(const fs::path& folder, std::string_view id,
                                                                      const std::function<bool()>& keep_waiting) {
    auto file = TRY(take_target_lock(folder, id, &keep_waiting));
    if (!file) return std::optional<DownloadTargetLock>();
    return std::optional<DownloadTargetLock>(DownloadTargetLock(std::move(*file), download_target_lock_path(folder, id)));
}

Result<std::optional<DownloadTargetLock>> DownloadTargetLock::try_acquire(const fs::path& folder,
                                                                          std::string_view id) {
    auto file = TRY(take_target_lock(folder, id, nullptr));
    if (!file) return std::optional<DownloadTargetLock>();
    return std::optional<DownloadTargetLock>(DownloadTargetLock(std::move(*file), download_target_lock_path(folder, id)));
}

Status remove_downloads_dir(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return remove_dir_if_exists(folder);
    // A target's files share the name before the first dot ("<id>.part",
    // "<id>.resume.json", "<id>.zip", "<id>.lock").
    std::map<std::string, std::vector<fs::path>> targets;
    for (const auto& entry : list_dir_sorted(folder)) {
        const std::string name = entry.path().filename().string();
        targets[name.substr(0, name.find('.'))].push_back(entry.path());
    }
    bool left_held = false;
    for (auto& [id, paths] : targets) {
        auto held = take_target_lock(folder, id, nullptr);
        if (!held) return fail("清理缓存失败：" + held.error());
        if (!*held) {
            left_held = true;
            continue;
        }
        const fs::path lock_path = download_target_lock_path(folder, id);
        for (const auto& path : paths) {
            if (path == lock_path) continue;
            std::error_code ec;
            fs::remove_all(path, ec);
            if (ec) return fail("清理缓存失败：" + os_error_text(ec));
        }
        // Last, still held: a waiter then finds it gone and opens a new one.
        if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) return fail("清理缓存失败：" + last_os_error_text());
    }
    // A download that started meanwhile keeps the folder (not empty).
    if (!left_held && ::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
        return fail("清理缓存失败：" + last_os_error_text());
    }
    return {};
}

}  // namespace tarvo
