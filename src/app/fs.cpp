#include "app/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "app/unique_fd.h"
#include "app/clock.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo {

namespace {

using Fd = UniqueFd;

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void sync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    return target.parent_path() / name;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    // Opened without blocking and checked on the open descriptor: a FIFO or a
    // device put where a document belongs would otherwise stall the open or
    // the read for good, or feed endless bytes.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return fail(last_os_error_text());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFileText) + display_path(path));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error_text());
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::string json_string_field(const json::Value& value, std::string_view key) {
    const auto* object = value.if_object();
    if (object == nullptr) return {};
    const auto it = object->find(key);
    if (it == object->end()) return {};
    const auto* text = it->value().if_string();
    if (text == nullptr) return {};
    return trim_unicode_copy(std::string_view(text->data(), text->size()));
}

Status remove_dir_if_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return {};
    if (!std::filesystem::is_directory(st)) return fail("清理缓存失败：" + os_error_text(ENOTDIR));
    std::filesystem::remove_all(path, ec);
    if (ec) return fail("清理缓存失败：" + os_error_text(ec));
    return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options) {
    const std::filesystem::path temp = temp_path_for(target);
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
        if (fd.get() < 0) return fail(last_os_error_text());
        auto written = write_all(fd.get(), content);
        if (written && ::fsync(fd.get()) != 0) written = fail(last_os_error_text());
        if (written && fd.close() != 0) written = fail(last_os_error_text());
        if (!written) {
            ::unlink(temp.c_str());
            return written;
        }
    }
    if (options.backup) {
        const auto& backup = *options.backup;
        // The old backup gives way to the current file; a hard link keeps the
        // target in place until the rename below replaces it in one step.
        if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
            const auto error = last_os_error_text();
            ::unlink(temp.c_str());
            return fail(error);
        }
        if (::link(target.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
            std::error_code ec;
            std::filesystem::copy_file(target, backup, ec);
            if (ec) {
                ::unlink(temp.c_str());
                return fail(os_error_text(ec));
            }
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const auto error = last_os_error_text();
        ::unlink(temp.c_str());
        return fail(error);
    }
    sync_dir(target.parent_path());
    return {};
}

Status restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) {
        if (::rename(backup.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return fail(last_os_error_text());
    }
    sync_dir(target.parent_path());
    return {};
}

bool is_regular_file_at(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::filesystem::directory_entry> list_dir_sorted(const std::filesystem::path& folder) {
    std::vector<std::filesystem::directory_entry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return out;
}

Status create_private_directories(const std::filesystem::path& path) {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(os_error_text(ENOTDIR));
    }
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path) TRY(create_private_directories(parent));
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int error = errno;
        // Another process may have made it meanwhile.
        if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(os_error_text(error == EEXIST ? ENOTDIR : error));
    }
    return {};
}

std::filesystem::path broken_file_path(const std::filesystem::path& path) {
    return path.parent_path() /
           (path.filename().string() + ".broken-" + std::to_string(unix_time_now().seconds));
}

}  // namespace tarvo
