/*
 * Locks the regular files and folders of a tree on construction and unlocks them on destruction,
 * by mode bits for an ordinary user and by the immutable attribute for root. The constructor
 * records each change as it succeeds, so the destructor goes back over just those entries even
 * when locking stopped halfway.
 */
#include "support/unwritable_tree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::testing {

namespace fs = std::filesystem;

namespace {

// Sets or clears the immutable attribute; the error text when it cannot.
std::string set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return path.string() + ": " + std::strerror(errno);
    int flags = 0;
    std::string failure;
    // The present flags are read first so that only the immutable bit changes and the others
    // survive.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        failure = path.string() + ": " + std::strerror(errno);
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) failure = path.string() + ": " + std::strerror(errno);
    }
    ::close(fd);
    return failure;
}

bool as_root() { return ::geteuid() == 0; }

}  // namespace

UnwritableTree::UnwritableTree(fs::path top) {
    // The list is gathered before the first entry is locked; links and special files below top are
    // left out.
    std::vector<fs::path> entries{top};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_type type = it->symlink_status(ec).type();
        if (type == fs::file_type::regular || type == fs::file_type::directory) entries.push_back(it->path());
    }
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (as_root()) {
            failure_ = set_immutable(*entry, true);
        } else {
            const bool folder = fs::is_directory(*entry, ec);
            // 0555 keeps folders readable and searchable, so the entries below them can still be
            // reached by path.
            fs::permissions(*entry, folder ? fs::perms(0555) : fs::perms(0444), ec);
            if (ec) failure_ = entry->string() + ": " + ec.message();
        }
        if (!failure_.empty()) return;
        changed_.push_back(*entry);
    }
}

UnwritableTree::~UnwritableTree() {
    for (auto entry = changed_.rbegin(); entry != changed_.rend(); ++entry) {
        if (as_root()) {
            set_immutable(*entry, false);
        } else {
            std::error_code ec;
            const bool folder = fs::is_directory(*entry, ec);
            // Sets fixed modes, not the earlier ones: a file that was 0600 comes back as 0644.
            fs::permissions(*entry, folder ? fs::perms(0755) : fs::perms(0644), ec);
        }
    }
}

}  // namespace tarvo::testing
