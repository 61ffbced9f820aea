/*
 * Copies a preset into place and merges its resource files into the Resources folder shared by
 * installed presets. The tree check refuses links and special files, the preset copy leaves out
 * Resources, and the resource step copies those files separately and returns a map of the names it
 * had to change. The reference step then applies that map to the preset's text files. Created
 * files and folders go into a journal, so a caller can take back a half-finished install. The tree
 * steps share one walk, whose callback decides whether to enter a folder.
 */
#include "presets/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo::presets {

namespace fs = std::filesystem;

namespace {

// Gives rename map paths one form, valid UTF-8 with forward slashes, so that they can be compared
// with references in text.
std::string slash_text(const fs::path& relative) {
    std::string text = to_valid_utf8(relative.generic_string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string backslash_text(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

bool is_resources_name(const fs::path& name) {
    const std::string text = name.native();
    return is_valid_utf8(text) && ascii_iequals(text, "resources");
}

// Folders are walked with a stack of their sorted listings, depth first in
// listing order, so a deep tree never deepens the call stack.
template <class Visit>
Status walk_sorted(const fs::path& root, Visit&& visit, std::string_view list_error) {
    // One open folder of the walk: its sorted entries and the index of the next one to visit.
    struct Level {
        std::vector<fs::directory_entry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    // The probe exists to report why a folder cannot be opened. The listing is taken in full at
    // this point, so files added to the folder later are not visited.
    auto open = [&](const fs::path& folder) -> Status {
        std::error_code ec;
        fs::directory_iterator probe(folder, ec);
        if (ec) return fail(std::string(list_error) + os_error_text(ec));
        stack.push_back(Level{list_dir_sorted(folder)});
        return {};
    };
    TRY(open(root));
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.next == level.entries.size()) {
            stack.pop_back();
            continue;
        }
        // The entry is copied and the index advanced before a subfolder is opened. Opening pushes
        // onto the stack, which may move its levels and leave the reference invalid.
        const fs::directory_entry entry = level.entries[level.next++];
        // true: descend into this folder.
        const bool descend = TRY(visit(entry));
        if (descend) TRY(open(entry.path()));
    }
    return {};
}

// The ancestors of `folder` that do not exist yet, outermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    // If only "/a" exists, "/a/b/c" collects "/a/b/c" and "/a/b", which the reversal below turns
    // into creation order.
    for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (exists_no_follow(p)) break;
        missing.push_back(p);
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

// The missing folders must be listed before they are created, because afterwards they cannot be
// told from those that were there already.
Status create_tracked(const fs::path& folder, ResourceJournal& journal) {
    const auto missing = missing_folders(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Runs before the error is returned, so folders made by a partly failed creation are journaled
    // too.
    for (const auto& p : missing) {
        if (is_dir_at(p)) journal.folders.push_back(p);
    }
    if (ec) return fail(os_error_text(ec));
    return {};
}

}  // namespace

// Files go first so that their folders can become empty, and folders go in reverse so that inner
// ones precede outer ones. Errors are ignored, and a folder that meanwhile holds someone else's
// file stays.
void ResourceJournal::undo() const {
    std::error_code ec;
    for (const auto& file : files) fs::remove(file, ec);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, ec);  // only when empty
}

Status check_preset_tree(const fs::path& folder) {
    auto refuse = [](const fs::path& p) { return fail("预设中包含链接或特殊文件，已拒绝安装：" + display_path(p)); };
    struct stat st {};
    // lstat does not follow links, so a preset folder that is itself a link is refused as well.
    if (::lstat(folder.c_str(), &st) != 0) return fail("读取预设目录失败：" + last_os_error_text());
    if (!S_ISDIR(st.st_mode)) return refuse(folder);
    return walk_sorted(
        folder,
        [&](const fs::directory_entry& entry) -> Result<bool> {
            std::error_code ec;
            // The status of the entry itself is read, so a link to a folder counts as a link and
            // is not entered.
            const auto type = entry.symlink_status(ec).type();
            if (ec) return fail("读取预设文件失败：" + os_error_text(ec));
            if (type == fs::file_type::directory) return true;
            if (type == fs::file_type::regular) return false;
            return refuse(entry.path());
        },
        "读取预设目录失败：");
}

Status copy_preset_dir(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(os_error_text(ec));
    return walk_sorted(
        source,
        [&](const fs::directory_entry& entry) -> Result<bool> {
            std::error_code e;
            const auto type = entry.symlink_status(e).type();
            if (e) return fail(os_error_text(e));
            const fs::path to = destination / fs::relative(entry.path(), source);
            if (type == fs::file_type::directory) {
                // Applies at every depth and in any ASCII case, but only to folders. A plain file
                // with that name is copied like the others.
                if (is_resources_name(entry.path().filename())) return false;
                fs::create_directory(to, e);
                if (e) return fail(os_error_text(e));
                return true;
            }
            // Only plain files are copied: a link could pull in files from
            // anywhere, and reading a FIFO would wait for a writer forever.
            if (type != fs::file_type::regular) {
                return fail("预设中包含链接或特殊文件，已拒绝安装：" + display_path(entry.path()));
            }
            fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, e);
            if (e) return fail(os_error_text(e));
            return false;
        },
        "");
}

// Compares sizes first and hashes only when they agree. The source's digest is kept in the
// caller's variable, so testing many candidates hashes the source once.
Result<bool> same_resource_file(const fs::path& source, const fs::path& existing,
                                std::optional<std::string>& source_digest) {
    std::error_code ec;
    const auto source_size = fs::file_size(source, ec);
    if (ec) return fail("读取资源文件信息失败：" + display_path(source) + "，" + os_error_text(ec));
    const auto existing_size = fs::file_size(existing, ec);
    if (ec) return fail("读取已有资源信息失败：" + display_path(existing) + "，" + os_error_text(ec));
    if (source_size != existing_size) return false;
    if (!source_digest) source_digest = TRY(sha256_file_hex(source));
    const auto existing_digest = TRY(sha256_file_hex(existing));
    return *source_digest == existing_digest;
}

// Chooses a name without creating anything. If a.png holds other content and a-1.png equals the
// source, the answer is a-1.png with copy false. If a-1.png is free, it is a-1.png with copy true.
Result<ResourceTarget> resolve_resource_target(const fs::path& source, const fs::path& planned) {
    if (!exists_no_follow(planned)) return ResourceTarget{planned, true};
    std::optional<std::string> digest;
    if (TRY(same_resource_file(source, planned, digest))) return ResourceTarget{planned, false};
    const std::string stem_text = planned.stem().native();
    const std::string ext_text = planned.extension().native();
    // The number goes between stem and extension. A stem that is not valid UTF-8 becomes
    // "resource", and such an extension is dropped, so that the new name can be written into JSON
    // text.
    const std::string stem = !stem_text.empty() && is_valid_utf8(stem_text) ? stem_text : "resource";
    const std::string ext = is_valid_utf8(ext_text) ? ext_text : "";
    for (int n = 1; n <= 999; ++n) {
        const fs::path candidate = planned.parent_path() / (stem + "-" + std::to_string(n) + ext);
        if (!exists_no_follow(candidate)) return ResourceTarget{candidate, true};
        if (TRY(same_resource_file(source, candidate, digest))) return ResourceTarget{candidate, false};
    }
    // Every numbered name serves other presets: none of them may be replaced.
    return fail("复制资源文件失败：" + display_path(planned) + " 的 999 个编号名称都已被其他文件占用。");
}

namespace {

// Puts a copy of `source` at `target` only if nothing stands there: the bytes
// go to a file of a unique name first (create_file_exclusive), are flushed,
// and are then linked in under the target name, which fails when another
// process or JianyingPro took the name meanwhile. So a file appears under its
// name only whole, and no file of anyone else is ever written over. Gives
// false when the name was taken.
Result<bool> place_resource_copy(const fs::path& source, const fs::path& target) {
    auto in = open_regular_file(source);
    if (!in) return fail("复制资源文件失败：" + in.error().text);
    // The temporary file is a sibling of the target because a hard link cannot cross file systems.
    const fs::path temp = unique_sibling_path(target, "tmp");
    auto out = create_file_exclusive(temp, 0644);
    if (!out) return fail("复制资源文件失败：" + out.error());
    const auto drop_temp = [&] { ::unlink(temp.c_str()); };
    Status copied = copy_fd_contents(in->fd.get(), out->get(), static_cast<std::uint64_t>(in->st.st_size));
    // The data is flushed before the link is made, so the final name does not appear ahead of its
    // content. Closing is checked too, since a write error may surface only there.
    if (copied && ::fsync(out->get()) != 0) copied = fail(last_os_error_text());
    if (copied && out->close() != 0) copied = fail(last_os_error_text());
    if (!copied) {
        drop_temp();
        return fail("复制资源文件失败：" + copied.error());
    }
    const int linked = ::link(temp.c_str(), target.c_str());
    // Saved at once, because the unlink in the next step may change errno.
    const int cause = errno;
    drop_temp();
    if (linked == 0) return true;
    if (cause == EEXIST) return false;
    return fail("复制资源文件失败：" + os_error_text(cause));
}

}  // namespace

// The destination is the sibling of the store, so ".../Combination/Presets" leads to
// ".../Combination/Resources". On failure the journal holds what was created so far, and undoing
// it is left to the caller.
Result<ResourceRenameMap> install_preset_resources(const fs::path& preset_dir, const fs::path& store,
                                                   ResourceJournal& journal) {
    const fs::path source_root = preset_dir / "Resources";
    std::error_code ec;
    // A preset without resources is a success with an empty map, and the shared folder is not
    // created for it.
    if (!is_dir_at(source_root)) return ResourceRenameMap{};
    const fs::path parent = store.parent_path();
    if (parent.empty()) return fail("剪映组合预设目录无效。");
    const fs::path destination_root = parent / "Resources";
    if (auto made = create_tracked(destination_root, journal); !made) {
        return fail("创建剪映资源目录失败：" + made.error());
    }
    ResourceRenameMap map;
    TRY(walk_sorted(
        source_root,
        [&](const fs::directory_entry& entry) -> Result<bool> {
            std::error_code e;
            const auto type = entry.symlink_status(e).type();
            if (e) return fail("读取资源文件失败：" + os_error_text(e));
            if (type == fs::file_type::directory) return true;
            // Links and special files are skipped here, not refused. Refusing them is the job of
            // the tree check.
            if (type != fs::file_type::regular) return false;
            const fs::path relative = entry.path().lexically_relative(source_root);
            if (relative.empty()) return fail("生成资源路径失败：" + display_path(entry.path()));
            const fs::path planned = destination_root / relative;
            if (auto made = create_tracked(planned.parent_path(), journal); !made) {
                return fail("创建资源目录失败：" + made.error());
            }
            ResourceTarget target = TRY(resolve_resource_target(entry.path(), planned));
            // A name that another writer took between the choice and the copy
            // is judged again like any other existing file.
            for (int attempt = 0; target.copy; ++attempt) {
                // False means the name was taken after it was chosen, so a new one is resolved.
                // The new target may be an equal file that needs no copy, which ends the loop.
                // After 1001 lost attempts the install fails.
                if (TRY(place_resource_copy(entry.path(), target.path))) {
                    // Only files placed by this call are journaled. A reused file may serve other
                    // presets and must survive an undo.
                    journal.files.push_back(target.path);
                    break;
                }
                if (attempt == 1000) return fail("复制资源文件失败：" + display_path(planned) + " 的名称一直被占用。");
                target = TRY(resolve_resource_target(entry.path(), planned));
            }
            // Only changed names enter the map, for example "stickers/a.png" to
            // "stickers/a-1.png", both relative to Resources.
            if (target.path != planned) {
                const fs::path used = target.path.lexically_relative(destination_root);
                if (used.empty()) return fail("生成重命名资源路径失败：" + display_path(target.path));
                map[slash_text(relative)] = slash_text(used);
            }
            return false;
        },
        "读取资源目录失败："));
    return map;
}

// Scans once from left to right for "Resources" followed by a separator, and replaces the path
// behind it when the map knows it. The map is prepared in three spellings, with "/", with one
// backslash and with two, so a replacement keeps the style of the reference it stands in for.
std::string replace_resource_refs(std::string_view text, const ResourceRenameMap& map) {
    if (map.empty()) return std::string(text);
    std::vector<std::pair<std::string, std::string>> backslashed;
    for (const auto& [from, to] : map) backslashed.emplace_back(backslash_text(from), backslash_text(to));
    std::sort(backslashed.begin(), backslashed.end());
    // A Windows path inside a JSON string has every backslash escaped:
    // "Resources\\stickers\\a.png" in the file's text.
    const auto escaped_text = [](std::string_view text) {
        std::string out;
        for (const char c : text) out += c == '/' ? std::string("\\\\") : std::string(1, c);
        return out;
    };
    std::vector<std::pair<std::string, std::string>> escaped;
    for (const auto& [from, to] : map) escaped.emplace_back(escaped_text(from), escaped_text(to));
    std::sort(escaped.begin(), escaped.end());

    constexpr std::string_view kPrefix = "Resources";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = text.find(kPrefix, pos);
        // Also ends the scan when the word closes the text, as no separator or path can follow.
        if (at == std::string_view::npos || at + kPrefix.size() >= text.size()) break;
        const char separator = text[at + kPrefix.size()];
        // Two backslashes are one separator inside a JSON string, so both are skipped before the
        // path is compared.
        const bool escaped_separator = text.substr(at + kPrefix.size()).starts_with("\\\\");
        const std::size_t after = at + kPrefix.size() + (escaped_separator ? 2 : 1);
        // In a word such as "ResourcesOld" the prefix is copied as it is and the scan goes on
        // behind it.
        if (separator != '/' && separator != '\\') {
            out.append(text.substr(pos, at + kPrefix.size() - pos));
            pos = at + kPrefix.size();
            continue;
        }
        const std::string_view rest = text.substr(after);
        const std::string* best_to = nullptr;
        std::size_t best_length = 0;
        auto consider = [&](const std::string& from, const std::string& to) {
            // The longest match wins. With keys "a.png" and "a.png.bak", taking the shorter one
            // would turn a reference to the second file into "a-1.png.bak".
            if (from.size() > best_length && rest.starts_with(from)) {
                best_length = from.size();
                best_to = &to;
            }
        };
        if (separator == '/') {
            for (const auto& [from, to] : map) consider(from, to);
        } else if (escaped_separator) {
            for (const auto& [from, to] : escaped) consider(from, to);
        } else {
            for (const auto& [from, to] : backslashed) consider(from, to);
        }
        out.append(text.substr(pos, after - pos));
        if (best_to != nullptr) {
            out.append(*best_to);
            // Continues behind the replaced path, so new names are not scanned again and one
            // reference is not renamed twice.
            pos = after + best_length;
        } else {
            // Only the prefix and separator are consumed, so a second "Resources" right behind
            // them is still examined.
            pos = after;
        }
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

// Meant to run on the installed copy, as it changes files in place. Only .json and .tmp files are
// considered.
Status rewrite_preset_resource_refs(const fs::path& folder, const ResourceRenameMap& map) {
    return walk_sorted(
        folder,
        [&](const fs::directory_entry& entry) -> Result<bool> {
            std::error_code e;
            const auto type = entry.symlink_status(e).type();
            if (e) return fail("读取预设文件失败：" + os_error_text(e));
            if (type == fs::file_type::directory) return true;
            if (type != fs::file_type::regular) return false;
            const std::string ext = entry.path().extension().native();
            if (!is_valid_utf8(ext) || !(ascii_iequals(ext, ".json") || ascii_iequals(ext, ".tmp"))) return false;
            auto text = read_file(entry.path());
            // An unreadable file or one that is not valid UTF-8 is left as it is and does not fail
            // the install.
            if (!text || !is_valid_utf8(*text)) return false;
            const std::string replaced = replace_resource_refs(*text, map);
            // Files without a changed reference are not written again.
            if (replaced == *text) return false;
            if (auto written = write_file_atomic(entry.path(), replaced); !written) {
                return fail("更新预设资源引用失败：" + written.error());
            }
            return false;
        },
        "读取预设目录失败：");
}

}  // namespace tarvo::presets
