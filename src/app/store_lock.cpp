#include "app/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>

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

}  // namespace

fs::path store_lock_path(const fs::path& document) {
    return document.parent_path() / ("." + document.filename().string() + ".lock");
}

Result<StoreLock> StoreLock::acquire(const fs::path& document) {
    KeyedMutex::Lock held = document_mutexes().lock(document_key(document));
    UniqueFd file = TRY(open_lock_file(document));
    if (flock_retrying(file.get(), LOCK_EX) != 0) return fail(last_os_error_text());
    return StoreLock(document, std::move(held), std::move(file));
}

Result<std::optional<StoreLock>> StoreLock::try_acquire(const fs::path& document) {
    auto held = document_mutexes().try_lock(document_key(document));
    if (!held) return std::optional<StoreLock>();
    UniqueFd file = TRY(open_lock_file(document));
    if (flock_retrying(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<StoreLock>();
        return fail(last_os_error_text());
    }
    return std::optional<StoreLock>(StoreLock(document, std::move(*held), std::move(file)));
}

}  // namespace tarvo
