#include "app/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/fs.h"
#include "app/paths.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

KeyedMutex& document_mutexes() {
    static KeyedMutex table;
    return table;
}

// One key per document however the caller spelled its path, so two threads
// that name it apart still queue on one mutex.
std::string document_key(const fs::path& document) {
    std::error_code ec;
    fs::path absolute = fs::absolute(document, ec);
    if (ec) absolute = document;
    return absolute.lexically_normal().string();
}

Result<UniqueFd> open_lock_file(const fs::path& document) {
    const fs::path parent = document.parent_path();
    if (!parent.empty()) {
        if (auto made = create_private_directories(parent); !made) return fail(made.error());
    }
    const fs::path path = store_lock_path(document);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(display_path(path) + "：" + last_os_error_text());
    return fd;
}

int flock_retrying(int fd, int operation) {
    while (true) {
        if (::flock(fd, operation) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Whether the locked file is still the one at the lock file's name: a holder
// that removed it (release_removing_file) let a waiter lock a file nobody
// else will ever open again.
bool still_named(int fd, const fs::path& path) {
    struct stat held{};
    struct stat named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

fs::path store_lock_path(const fs::path& document) {
    return document.parent_path() / ("." + document.filename().string() + ".lock");
}

Result<StoreLock> StoreLock::acquire(const fs::path& document) {
    KeyedMutex::Lock held = document_mutexes().lock(document_key(document));
    while (true) {
        UniqueFd file = TRY(open_lock_file(document));
        if (flock_retrying(file.get(), LOCK_EX) != 0) return fail(last_os_error_text());
        if (still_named(file.get(), store_lock_path(document))) return StoreLock(document, std::move(held), std::move(file));
    }
}

Result<std::optional<StoreLock>> StoreLock::try_acquire(const fs::path& document) {
    auto held = document_mutexes().try_lock(document_key(document));
    if (!held) return std::optional<StoreLock>();
    while (true) {
        UniqueFd file = TRY(open_lock_file(document));
        if (flock_retrying(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::optional<StoreLock>();
            return fail(last_os_error_text());
        }
        if (still_named(file.get(), store_lock_path(document))) {
            return std::optional<StoreLock>(StoreLock(document, std::move(*held), std::move(file)));
        }
    }
}

void StoreLock::release_removing_file(StoreLock lock) {
    // Removed while still held: whoever waits on it finds it gone once it
    // gets it, and locks the file made anew in its place instead.
    const fs::path path = store_lock_path(lock.document_);
    if (still_named(lock.file_.get(), path)) ::unlink(path.c_str());
}

FolderLock::~FolderLock() {
    if (!lock_) return;
    if (!exists_no_follow(folder_)) StoreLock::release_removing_file(std::move(*lock_));
}

}  // namespace tarvo
