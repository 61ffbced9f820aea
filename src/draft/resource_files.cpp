// Hashing, sizing and copying of packaged resources, files or whole folders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "app/fs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "draft/draft_model.h"
#include "draft/resources_package.h"

namespace tarvo::draft {

namespace fs = std::filesystem;

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

void warn(ResourceWarnings* warnings, std::string text) {
    if (warnings != nullptr) {
        warnings->push_back(std::move(text));
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

enum class EntryKind { file, directory, skipped };

// The one rule of every walk below: links are followed; a link loop, a
// dangling link and anything that is neither a regular file nor a folder is
// skipped with a warning. Other failures are the caller's error.
Result<EntryKind> classify_entry(const fs::path& path, struct stat& st, ResourceWarnings* warnings) {
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return EntryKind::file;
        if (S_ISDIR(st.st_mode)) return EntryKind::directory;
        warn(warnings, "资源不是普通文件或文件夹，已跳过：" + display_path(path));
        return EntryKind::skipped;
    }
    const int error = errno;
    if (error == ELOOP) {
        warn(warnings, "资源中的链接形成循环，已跳过：" + display_path(path));
        return EntryKind::skipped;
    }
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        warn(warnings, "资源中的链接指向不存在的文件，已跳过：" + display_path(path));
        return EntryKind::skipped;
    }
    return fail(os_error_text(error));
}

// The names in a folder in byte order, so that every walk is the same on
// every run. Failure: the system's text.
Result<std::vector<std::string>> list_names(const fs::path& folder, bool& entry_failed) {
    entry_failed = false;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return fail(last_os_error_text());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                const std::string cause = last_os_error_text();
                ::closedir(dir);
                entry_failed = true;
                return fail(cause);
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

struct TreeVisitor {
    // A regular file met below the root, with its path relative to the root.
    std::function<Status(const fs::path& full, const fs::path& relative, const struct stat& st)> on_file;
    // A folder met below the root, before its entries.
    std::function<Status(const fs::path& full, const fs::path& relative)> on_directory;
};

// Walks the folder tree below `root` (which must be a folder) depth first
// with a stack of its own. A folder that is one of its own ancestors (reached
// through a link) is skipped with a warning, and so is `exclude`, the folder
// a copy is writing into.
Status walk_resource_tree(const fs::path& root, const TreeVisitor& visitor, ResourceWarnings* warnings,
                          std::optional<FileId> exclude = std::nullopt) {
    struct stat root_stat {};
    if (::stat(root.c_str(), &root_stat) != 0) return fail("读取资源目录失败：" + last_os_error_text());
    struct Pending {
        fs::path full;
        fs::path relative;
        std::vector<FileId> ancestors;  // this folder included
    };
    std::vector<Pending> stack;
    stack.push_back(Pending{root, fs::path(), {FileId{root_stat.st_dev, root_stat.st_ino}}});
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        bool entry_failed = false;
        auto names = list_names(current.full, entry_failed);
        if (!names) {
            return fail((entry_failed ? "读取资源目录项失败：" : "读取资源目录失败：") + names.error());
        }
        std::vector<Pending> folders;
        for (const std::string& name : *names) {
            const fs::path full = current.full / name;
            const fs::path relative = current.relative / name;
            struct stat st {};
            auto kind = classify_entry(full, st, warnings);
            if (!kind) return fail("读取资源目录项失败：" + kind.error());
            if (*kind == EntryKind::file) {
                TRY(visitor.on_file(full, relative, st));
            } else if (*kind == EntryKind::directory) {
                const FileId id{st.st_dev, st.st_ino};
                if (exclude && *exclude == id) continue;
                if (std::find(current.ancestors.begin(), current.ancestors.end(), id) != current.ancestors.end()) {
                    warn(warnings, "资源中的链接形成循环，已跳过：" + display_path(full));
                    continue;
                }
                if (visitor.on_directory) TRY(visitor.on_directory(full, relative));
                std::vector<FileId> ancestors = current.ancestors;
                ancestors.push_back(id);
                folders.push_back(Pending{full, relative, std::move(ancestors)});
            }
        }
        // Sub-folders in name order, each walked before the next.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
    }
    return {};
}

std::string slash_text(const fs::path& path) {
    std::string text = path_text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

std::string copy_resource_error(const fs::path& path, std::string_view error) {
    return "复制模板资源失败（" + display_path(path) + "）：" + std::string(error);
}

std::string create_resources_dir_error(std::string_view error) { return "创建资源目录失败：" + std::string(error); }

Status hash_file_into(const fs::path& path, Sha256& state) {
    // Opened without blocking and checked on the open descriptor, so a FIFO
    // put in a file's place can neither stall the read nor be taken for data.
    auto opened = open_regular_file(path, {.follow_last_link = true});
    if (!opened) {
        const bool special = opened.error().kind == OpenRefusalKind::not_regular;
        return fail("读取资源失败（" + display_path(path) + "）：" + (special ? std::string("不是普通文件") : opened.error().text));
    }
    const auto fed = state.update_from_fd(opened->fd.get());
    if (!fed) return fail("读取资源失败：" + fed.error());
    return {};
}

Status collect_resource_files(const fs::path& root, const fs::path& folder, std::vector<ResourceFile>& files,
                              ResourceWarnings* warnings) {
    TreeVisitor visitor;
    visitor.on_file = [&](const fs::path& full, const fs::path&, const struct stat&) -> Status {
        const fs::path relative = full.lexically_relative(root);
        const bool below = !relative.empty() && *relative.begin() != "..";
        files.push_back(ResourceFile{slash_text(below ? relative : full), full});
        return {};
    };
    return walk_resource_tree(folder, visitor, warnings);
}

Result<std::string> hash_resource_path(const fs::path& path, ResourceWarnings* warnings) {
    Sha256 state;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::vector<ResourceFile> files;
        TRY(collect_resource_files(path, path, files, warnings));
        std::sort(files.begin(), files.end(),
                  [](const ResourceFile& a, const ResourceFile& b) { return a.relative_path < b.relative_path; });
        for (const ResourceFile& file : files) {
            state.update(file.relative_path);
            TRY(hash_file_into(file.full_path, state));
        }
    } else {
        TRY(hash_file_into(path, state));
    }
    return state.hex_digest();
}

Result<std::uint64_t> resource_size(const fs::path& path, ResourceWarnings* warnings) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    TreeVisitor visitor;
    visitor.on_file = [&](const fs::path&, const fs::path&, const struct stat& file) -> Status {
        total = saturating_add(total, static_cast<std::uint64_t>(file.st_size));
        return {};
    };
    TRY(walk_resource_tree(path, visitor, warnings));
    return total;
}

Status copy_resource_dir(const fs::path& source, const fs::path& destination, ResourceWarnings* warnings) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(create_resources_dir_error(os_error_text(ec)));
    struct stat target {};
    std::optional<FileId> exclude;
    if (::stat(destination.c_str(), &target) == 0) exclude = FileId{target.st_dev, target.st_ino};
    TreeVisitor visitor;
    visitor.on_directory = [&](const fs::path&, const fs::path& relative) -> Status {
        std::error_code error;
        fs::create_directories(destination / relative, error);
        if (error) return fail(create_resources_dir_error(os_error_text(error)));
        return {};
    };
    visitor.on_file = [&](const fs::path& full, const fs::path& relative, const struct stat&) -> Status {
        std::error_code error;
        fs::copy_file(full, destination / relative, fs::copy_options::overwrite_existing, error);
        if (error) return fail(copy_resource_error(full, os_error_text(error)));
        return {};
    };
    return walk_resource_tree(source, visitor, warnings, exclude);
}

}  // namespace tarvo::draft
