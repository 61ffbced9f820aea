/*
 * Reads and raises the process's soft limit on open descriptors and counts those in use. Raising
 * ends by reading the limit again, so callers get the value in force even if the system refused
 * the change.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>

namespace tarvo::platform {

namespace {

// "unlimited" cannot be set for descriptors; the kernel's own ceiling can.
rlim_t kernel_ceiling() {
    // If the file is missing or unreadable, 1024 * 1024 = 1048576 is used instead.
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0) return static_cast<rlim_t>(value);
    return 1024 * 1024;
}

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptor_limit();
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) wanted = kernel_ceiling();
    // A limit already at or above the target is left as it is, so this function never lowers it.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return descriptor_limit();
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return descriptor_limit();
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(kernel_ceiling());
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries, which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The walk's own descriptor was one of them.
    return count > 0 ? count - 1 : 0;
}

}  // namespace tarvo::platform
