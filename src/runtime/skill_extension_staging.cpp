/*
 * Gives each extension operation a locked folder of its own and sweeps up the folders that dead
 * operations left behind. Creation takes the sweep file's lock shared, makes the folder, locks it
 * and hands both to a GuardedStaging, whose destruction deletes the folder and then frees its
 * lock. The clean-up takes the sweep file's lock exclusively and deletes a folder only if it can
 * lock it and finds no kept marker inside. An owner whose folder must survive calls keep() before
 * letting the object go.
 */
#include "runtime/skill_extension_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/fs.h"
#include "app/paths.h"
#include "app/unique_fd.h"
#include "runtime/install_protocol.h"
#include "runtime/skill_extension_catalog.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

// Staging folders of installs ("extension") and removals ("extension-remove").
constexpr std::string_view kStagingPrefix = "_installing_extension-";
constexpr std::string_view kSweepLockName = ".extension-staging.lock";
// Written into a folder that must outlive its owner.
constexpr std::string_view kKeptMarkerName = ".kept";

// A signal can interrupt a waiting flock, so EINTR starts it again. Any other error returns -1
// with errno intact for the caller's message, including the immediate refusal that LOCK_NB gives
// on a held lock.
int flock_retrying(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The lock lasts as long as the returned descriptor stays open, so callers keep the result in a
// named variable until their work is done.
Result<UniqueFd> lock_sweep_file(const fs::path& skills, int operation) {
    const fs::path path = skills / std::string(kSweepLockName);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fail(extension_failure(last_os_error_text()));
    if (flock_retrying(fd.get(), operation) != 0) return fail(extension_failure(last_os_error_text()));
    return fd;
}

// The result is invalid, with errno set, when the path is missing, is a link or is not a
// directory.
UniqueFd open_dir_no_follow(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

class GuardedStaging final : public ExtensionStaging {
public:
    // Members initialise in declaration order, so guard_ is already filled when path_ is copied
    // from it. Moving path_ above guard_ would read an empty optional.
    GuardedStaging(StagingDirGuard guard, UniqueFd lock)
        : lock_(std::move(lock)), guard_(std::move(guard)), path_(guard_->path()) {}
    const fs::path& path() const override { return path_; }
    void keep() override {
        const fs::path marker = path_ / std::string(kKeptMarkerName);
        // The marker is written while lock_ is still held, so once it is in place the clean-up
        // cannot find this folder both unlocked and unmarked.
        if (auto written = write_file_atomic(marker, "kept\n"); !written) {
            std::fprintf(stderr, "标记扩展备份目录失败：%s：%s\n", display_path(path_).c_str(), written.error().c_str());
        }
        // The guard cannot let go of its folder, and this one must outlive
        // the operation (it may hold the only copy of an installation): the
        // guard is parked where its destructor never runs.
        if (guard_) {
            static std::mutex mutex;
            // Allocated and never deleted, because a plain static vector would run the guards'
            // destructors at process exit.
            static auto* parked = new std::vector<StagingDirGuard>();
            std::lock_guard lock(mutex);
            parked->push_back(std::move(*guard_));
        }
        // A moved-from optional still counts as filled. Emptying it makes a second keep() skip the
        // parking.
        guard_.reset();
    }

private:
    // Declared first so that it is released only after the folder is gone.
    UniqueFd lock_;
    std::optional<StagingDirGuard> guard_;
    // A copy of its own, so path() still works after keep() has emptied guard_; the uninstall
    // names the backup folder that way.
    fs::path path_;
};

}  // namespace

Result<std::unique_ptr<ExtensionStaging>> create_extension_staging(const fs::path& parent, std::string_view name) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    // Shared with other creators, exclusive with the clean-up.
    const UniqueFd sweep = TRY(lock_sweep_file(parent, LOCK_SH));
    auto guard = TRY(create_install_staging_dir(parent, name));
    UniqueFd own = open_dir_no_follow(guard.path());
    if (!own.valid() || flock_retrying(own.get(), LOCK_EX | LOCK_NB) != 0) {
        return fail(extension_failure(last_os_error_text()));
    }
    // The sweep lock is released on return. From then on the folder's own lock, now owned by the
    // object, is what holds off the clean-up.
    return std::unique_ptr<ExtensionStaging>(new GuardedStaging(std::move(guard), std::move(own)));
}

Result<std::vector<std::string>> publish_extension_dir(const fs::path& staging, const fs::path& target) {
    return publish_runtime_dir(staging, target);
}

void remove_stale_extension_staging(const fs::path& data_root) {
    const auto skills = extension_paths(data_root, false);
    if (!skills || !exists_no_follow(*skills)) return;
    auto sweep = lock_sweep_file(*skills, LOCK_EX);
    if (!sweep) {
        std::fprintf(stderr, "清理扩展暂存目录失败：%s\n", sweep.error().c_str());
        return;
    }
    for (const auto& entry : list_dir_sorted(*skills)) {
        const fs::path path = entry.path();
        if (!path.filename().string().starts_with(kStagingPrefix)) continue;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (exists_no_follow(path / std::string(kKeptMarkerName))) continue;
        // flock belongs to the open file, not to the process, so this fresh open conflicts even
        // with an owner in the same process. It stays open through remove_all, which keeps the
        // folder locked while it is deleted.
        const UniqueFd held = open_dir_no_follow(path);
        if (!held.valid()) continue;
        // Held by a live operation, in this process or another.
        if (flock_retrying(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            std::fprintf(stderr, "清理扩展暂存目录失败：%s：%s\n", display_path(path).c_str(),
                         os_error_text(ec).c_str());
        }
    }
}

}  // namespace tarvo::runtime
