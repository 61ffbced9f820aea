#include "app/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/zip_directory.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafePath = "zip 中包含不安全路径。";
constexpr const char* kPasswordRequired =
    "读取 zip 文件失败：unsupported Zip archive: Password required to decrypt file";
constexpr std::size_t kCopyChunk = 8 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { close(); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    // The result of close(2); a second call does nothing.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// libarchive reads through pread, so the caller's file offset does not
// matter and our i/o errors stay apart from its format errors.
struct Source {
    int fd;
    std::uint64_t size;
    std::uint64_t pos = 0;
    std::vector<char> buffer = std::vector<char>(kReadBlock);
    std::string io_error;
};

la_ssize_t source_read(struct archive* a, void* data, const void** out) {
    auto& s = *static_cast<Source*>(data);
    for (;;) {
        const ssize_t n = ::pread(s.fd, s.buffer.data(), s.buffer.size(), static_cast<off_t>(s.pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            s.io_error = last_os_error_text();
            archive_set_error(a, errno, "%s", s.io_error.c_str());
            return ARCHIVE_FATAL;
        }
        s.pos += static_cast<std::uint64_t>(n);
        *out = s.buffer.data();
        return n;
    }
}

la_int64_t source_seek(struct archive*, void* data, la_int64_t offset, int whence) {
    auto& s = *static_cast<Source*>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(s.pos);
    if (whence == SEEK_END) base = static_cast<la_int64_t>(s.size);
    if (offset < -base || offset > std::numeric_limits<la_int64_t>::max() - base) return ARCHIVE_FATAL;
    s.pos = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(s.pos);
}

la_int64_t source_skip(struct archive*, void* data, la_int64_t request) {
    auto& s = *static_cast<Source*>(data);
    if (request <= 0) return 0;
    const auto step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request),
                                              s.pos < s.size ? s.size - s.pos : 0);
    s.pos += step;
    return static_cast<la_int64_t>(step);
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

bool contains_ci(std::string_view text, std::string_view word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char x, char y) { return lower(x) == lower(y); }) != text.end();
}

// libarchive's errors in the reader's forms.
std::string reader_error(struct archive* a, const Source& source) {
    if (!source.io_error.empty()) return "i/o error: " + source.io_error;
    const char* text = archive_error_string(a);
    const std::string detail = text ? text : "unknown error";
    for (std::string_view word : {"unsupported", "not supported", "passphrase", "encrypt", "decrypt"}) {
        if (contains_ci(detail, word)) return "unsupported Zip archive: " + detail;
    }
    return "invalid Zip archive: " + detail;
}

// libarchive names an entry after its local header, turns '\' into '/',
// adds a '/' to folders and re-encodes non-ASCII names for the locale (or
// gives none when it cannot). So ASCII names must agree up to those changes;
// other names are matched by position alone.
bool names_agree(std::string_view raw, const char* seen) {
    raw = raw.substr(0, raw.find('\0'));
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return true;
    }
    if (seen == nullptr) return false;
    auto normal = [](std::string_view name) {
        std::string out(name);
        std::replace(out.begin(), out.end(), '\\', '/');
        while (!out.empty() && out.back() == '/') out.pop_back();
        return out;
    };
    return normal(raw) == normal(seen);
}

bool exists_no_follow(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// A child, or a failure to read one, both count as not empty.
Status require_empty_folder(const fs::path& target) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(target.c_str()), ::closedir);
    if (!dir) return fail("读取安装暂存目录失败：" + last_os_error_text());
    for (;;) {
        errno = 0;
        const dirent* child = ::readdir(dir.get());
        if (child == nullptr) {
            if (errno == 0) return {};
            break;
        }
        const std::string_view name = child->d_name;
        if (name != "." && name != "..") break;
    }
    return fail("安装暂存目录非空，已停止解压：" + target.string());
}

Status prepare_target(const fs::path& target, bool replace_existing) {
    std::error_code ec;
    if (exists_no_follow(target)) {
        if (replace_existing) {
            fs::remove_all(target, ec);
            if (ec) return fail("清理临时目录失败：" + os_error_text(ec));
        } else {
            TRY(require_empty_folder(target));
        }
    }
    fs::create_directories(target, ec);
    if (ec) return fail("创建解压目录失败：" + os_error_text(ec));
    return {};
}

Status create_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail("创建解压目录失败：" + os_error_text(ec));
    return {};
}

Status write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("解压文件失败：" + last_os_error_text());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Writes one file entry. Links and special files become plain files: a
// link's text is all libarchive keeps of its data.
Status write_entry_file(struct archive* a, struct archive_entry* entry, const Source& source,
                        const fs::path& path, bool executable) {
    TRY(create_folder(path.parent_path()));
    // Nothing in the target can be a link (it started empty and we write
    // none), and O_NOFOLLOW keeps it that way for the last component.
    FdGuard out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail("写入解压文件失败：" + last_os_error_text());

    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* text = archive_entry_symlink(entry);
        const std::string_view link = text ? text : "";
        TRY(write_all(out.get(), link.data(), link.size()));
    } else {
        char buffer[kCopyChunk];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) return fail("解压文件失败：" + reader_error(a, source));
            TRY(write_all(out.get(), buffer, static_cast<std::size_t>(n)));
        }
    }
    if (executable) {
        // Execute follows read (as the umask left it); never beyond the
        // permission bits, so no setuid, setgid or sticky bit.
        struct stat st{};
        if (::fstat(out.get(), &st) == 0) {
            const mode_t perms = st.st_mode & 0777;
            ::fchmod(out.get(), perms | ((perms & 0444) >> 2));
        }
    }
    if (out.close() != 0) return fail("解压文件失败：" + last_os_error_text());
    return {};
}

Status extract_entries(FdGuard& archive_fd, const fs::path& target, const ZipExtractOptions& options) {
    const auto entries = read_zip_directory(archive_fd.get());
    if (!entries) return fail("读取 zip 失败：" + entries.error());
    // libarchive does not take an archive without entries for a ZIP file.
    if (entries->empty()) return {};

    struct stat st{};
    if (::fstat(archive_fd.get(), &st) != 0) return fail("读取 zip 失败：i/o error: " + last_os_error_text());
    Source source{archive_fd.get(), static_cast<std::uint64_t>(st.st_size)};
    ArchivePtr reader(archive_read_new());
    if (!reader) return fail("读取 zip 失败：i/o error: " + os_error_text(ENOMEM));
    struct archive* a = reader.get();
    archive_read_support_format_zip_seekable(a);
    archive_read_support_filter_all(a);
    archive_read_set_read_callback(a, source_read);
    archive_read_set_seek_callback(a, source_seek);
    archive_read_set_skip_callback(a, source_skip);
    archive_read_set_callback_data(a, &source);
    if (archive_read_open1(a) != ARCHIVE_OK) return fail("读取 zip 失败：" + reader_error(a, source));

    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ZipDirectoryEntry& entry = (*entries)[i];
        // libarchive walks entries by local header offset; pairing by
        // position only holds while the directory lists them in that order.
        if (i > 0 && entry.local_header_offset <= (*entries)[i - 1].local_header_offset) {
            return fail("读取 zip 文件失败：invalid Zip archive: entries are not in file order");
        }
        if (entry.encrypted()) return fail(kPasswordRequired);
        struct archive_entry* header = nullptr;
        const int rc = archive_read_next_header(a, &header);
        if (rc == ARCHIVE_EOF) {
            return fail("读取 zip 文件失败：invalid Zip archive: fewer entries than the central directory lists");
        }
        if (rc < ARCHIVE_WARN) return fail("读取 zip 文件失败：" + reader_error(a, source));
        if (archive_entry_is_encrypted(header)) return fail(kPasswordRequired);
        if (!names_agree(entry.name, archive_entry_pathname(header))) {
            return fail("读取 zip 文件失败：invalid Zip archive: local header name differs from the central directory");
        }

        const auto relative = zip_enclosed_name(entry.name);
        if (!relative) return fail(relative.error());
        const fs::path path = target / *relative;
        const bool folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
        if (folder) {
            TRY(create_folder(path));
        } else {
            const auto mode = entry.unix_mode();
            const bool executable = options.keep_execute_bits && mode && (*mode & 0100) != 0 &&
                                    archive_entry_filetype(header) != AE_IFLNK;
            TRY(write_entry_file(a, header, source, path, executable));
        }
    }
    struct archive_entry* extra = nullptr;
    const int rc = archive_read_next_header(a, &extra);
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        return fail("读取 zip 文件失败：invalid Zip archive: more entries than the central directory lists");
    }
    return {};
}

}  // namespace

Result<fs::path> zip_enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return fail(kUnsafePath);
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return fail(kUnsafePath);
    const auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':') return fail(kUnsafePath);

    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        const std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return fail(kUnsafePath);
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string joined;
    for (const auto part : parts) {
        if (!joined.empty()) joined.push_back('/');
        joined.append(part);
    }
    return fs::path(joined);
}

Status extract_zip_archive(int fd, const fs::path& target, bool replace_existing) {
    return extract_zip_archive(fd, target, replace_existing, ZipExtractOptions{});
}

Status extract_zip_archive(int fd, const fs::path& target, bool replace_existing, const ZipExtractOptions& options) {
    FdGuard archive_fd(fd);
    TRY(prepare_target(target, replace_existing));
    return extract_entries(archive_fd, target, options);
}

Status extract_zip_file(const fs::path& archive_path, const fs::path& target) {
    return extract_zip_file(archive_path, target, ZipExtractOptions{});
}

Status extract_zip_file(const fs::path& archive_path, const fs::path& target, const ZipExtractOptions& options) {
    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("打开 zip 失败：" + last_os_error_text());
    return extract_zip_archive(fd, target, true, options);
}

}  // namespace tarvo
