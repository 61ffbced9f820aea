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

#include "app/fs.h"
#include "app/unique_fd.h"
#include "app/zip_directory.h"
#include "app/zip_reader.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafePath = "zip 中包含不安全路径。";
constexpr const char* kSizeMismatch = "ZIP 解压大小与目录信息不一致。";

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

Status write_extracted(int fd, const char* data, std::size_t size) {
    if (auto written = write_all(fd, std::string_view(data, size)); !written) {
        return fail("解压文件失败：" + written.error());
    }
    return {};
}

Status copy_entry_data(ZipEntryReader& reader, int out, std::optional<std::uint64_t> declared) {
    auto copied = copy_zip_entry_data(reader, out, declared);
    if (copied) return {};
    const ZipCopyFault fault = copied.error().fault;
    if (fault == ZipCopyFault::larger || fault == ZipCopyFault::shorter) return fail(kSizeMismatch);
    return fail("解压文件失败：" + copied.error().text);
}

// What a package from outside declares is checked before anything is written.
Status check_package_directory(const std::vector<ZipDirectoryEntry>& entries, std::uint64_t archive_size,
                               const ZipPackageLimits& limits) {
    if (entries.size() > limits.max_entries) return fail(limits.too_many_entries);
    std::uint64_t total = 0;
    for (const ZipDirectoryEntry& entry : entries) {
        if (entry.is_link_or_special()) return fail(kZipLinkOrSpecial);
        total = entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressed_size;
        if (total > limits.max_bytes) return fail(limits.too_large);
    }
    return check_zip_proportions(entries, archive_size);
}

// A link may point anywhere inside the target, worked out from the folder it
// really lies in. Leading ".." climb from that (real) folder and must stay
// inside; a ".." after a normal component is refused, because a later entry
// could make that component a link and the climb would then start elsewhere.
// With every link checked so, no chain of links leads out of the target.
Status check_contained_link(const fs::path& root, const fs::path& link_path, std::string_view text,
                            std::string_view name) {
    const auto refuse = [&] {
        return fail("zip 中包含指向解压目录之外的链接：" + std::string(name) + " -> " + std::string(text));
    };
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) {
        return refuse();
    }
    std::error_code ec;
    fs::path at = fs::canonical(link_path.parent_path(), ec);
    if (ec) return fail("创建解压目录失败：" + os_error_text(ec));
    if (!path_within(at, root)) return refuse();
    bool descended = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            descended = true;
            continue;
        }
        if (descended || at == root) return refuse();
        at = at.parent_path();
    }
    return {};
}

Status write_link_entry(struct archive_entry* entry, const fs::path& root, const fs::path& path,
                        std::string_view name) {
    TRY(create_folder(path.parent_path()));
    const char* text = archive_entry_symlink(entry);
    const std::string link = text ? text : "";
    TRY(check_contained_link(root, path, link, name));
    if (::symlink(link.c_str(), path.c_str()) != 0) return fail("写入解压文件失败：" + last_os_error_text());
    return {};
}

// Writes one file entry. Links and special files become plain files: a
// link's text is all libarchive keeps of its data.
Status write_entry_file(ZipEntryReader& reader, struct archive_entry* entry, const fs::path& path,
                        bool executable, std::optional<std::uint64_t> declared) {
    TRY(create_folder(path.parent_path()));
    // Nothing in the target is a link unless a runtime package's link was
    // checked to stay inside, and O_NOFOLLOW keeps a file entry from writing
    // through one as its last component.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail("写入解压文件失败：" + last_os_error_text());

    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* text = archive_entry_symlink(entry);
        const std::string_view link = text ? text : "";
        TRY(write_extracted(out.get(), link.data(), link.size()));
    } else {
        TRY(copy_entry_data(reader, out.get(), declared));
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

Status extract_entries(const UniqueFd& archive_fd, const fs::path& target, const ZipExtractOptions& options) {
    const auto entries = read_zip_directory(archive_fd.get());
    if (!entries) return fail("读取 zip 失败：" + entries.error());
    // libarchive does not take an archive without entries for a ZIP file.
    if (entries->empty()) return {};

    struct stat st{};
    if (::fstat(archive_fd.get(), &st) != 0) return fail("读取 zip 失败：i/o error: " + last_os_error_text());
    if (options.limits) TRY(check_package_directory(*entries, static_cast<std::uint64_t>(st.st_size), *options.limits));
    ZipEntryReader reader(archive_fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (auto opened = reader.open(); !opened) return fail("读取 zip 失败：" + opened.error());
    fs::path root;
    if (options.contained_links) {
        std::error_code ec;
        root = fs::canonical(target, ec);
        if (ec) return fail("创建解压目录失败：" + os_error_text(ec));
    }

    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ZipDirectoryEntry& entry = (*entries)[i];
        auto header = reader.next(*entries, i);
        if (!header) return fail("读取 zip 文件失败：" + header.error());

        const auto relative = zip_enclosed_name(entry.name);
        if (!relative) return fail(relative.error());
        const fs::path path = target / *relative;
        if (options.limits) {
            // The decoder may know a link by more than the Unix mode.
            const auto type = archive_entry_filetype(*header);
            if (type != 0 && type != AE_IFREG && type != AE_IFDIR) return fail(kZipLinkOrSpecial);
        }
        const bool folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
        if (folder) {
            TRY(create_folder(path));
        } else if (options.contained_links && archive_entry_filetype(*header) == AE_IFLNK) {
            TRY(write_link_entry(*header, root, path, entry.name_text()));
        } else {
            const auto mode = entry.unix_mode();
            const bool executable = options.keep_execute_bits && mode && (*mode & 0100) != 0 &&
                                    archive_entry_filetype(*header) != AE_IFLNK;
            const auto declared = options.limits ? std::optional(entry.uncompressed_size) : std::nullopt;
            TRY(write_entry_file(reader, *header, path, executable, declared));
        }
    }
    struct archive_entry* extra = nullptr;
    const int rc = archive_read_next_header(reader.handle(), &extra);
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
    const UniqueFd archive_fd(fd);
    TRY(prepare_target(target, replace_existing));
    return extract_entries(archive_fd, target, options);
}

Status extract_zip_file(const fs::path& archive_path, const fs::path& target) {
    return extract_zip_file(archive_path, target, ZipExtractOptions{});
}

Status extract_zip_file(const fs::path& archive_path, const fs::path& target, const ZipExtractOptions& options) {
    auto opened = open_regular_file(archive_path);
    if (!opened) return fail("打开 zip 失败：" + opened.error().text);
    return extract_zip_archive(opened->fd.release(), target, true, options);
}

}  // namespace tarvo
