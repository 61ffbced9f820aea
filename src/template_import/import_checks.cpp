/*
 * Brings presets from the user's disk into a work folder, by tree copy, hard link, rename or ZIP
 * extraction, and finds and reads them there. The tree operations meet in walk_preset_tree, which
 * refuses a bad entry, counts it, then writes it or descends. The size counted for a file is also
 * the size its copy or link must have, so a source that changes in between is noticed. Callers
 * pass one ImportTotals through successive calls, so the limits apply to their sum.
 * complete_preset_timeline has to run before read_preset_json_checked, which looks for
 * draft_content.json alone.
 */
#include "template_import/import_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "app/fs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/unique_fd.h"
#include "app/zip_directory.h"
#include "app/zip_reader.h"

namespace tarvo::template_import {

namespace fs = std::filesystem;

namespace {

// Atomic, so threads importing at once draw different numbers; it starts at 0 again in each
// process.
std::atomic<std::uint64_t> g_import_sequence{0};

constexpr std::size_t kCopyBlock = 8192;

// A folder that already exists is no error, so callers may ask for the same parent before each
// file.
Status create_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

}  // namespace

// Both loops share `copied`, and the null offsets make copy_file_range advance the descriptors'
// own positions. The read loop can therefore continue exactly where the kernel copy stopped.
Status copy_fd_exact(int in, int out, std::uint64_t expected) {
    std::uint64_t copied = 0;
    // The kernel copies without a round trip through our buffer where it can;
    // the block loop below takes over where it cannot (and finds growth).
    while (copied < expected) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                            static_cast<std::size_t>(expected - copied), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero or an error ends only the fast path. If the trouble is real, the read or write
        // below meets it again and reports it.
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    char block[kCopyBlock];
    // The `<=` allows one more read once everything expected has arrived. With expected = 10000
    // and no kernel copy, the loop asks for 8192, then 1809, then 1 byte. End of file at that last
    // read leaves copied at 10000; a byte there makes it 10001 and the check below fails.
    while (copied <= expected) {
        const std::uint64_t want = std::min<std::uint64_t>(sizeof block, expected + 1 - copied);
        const ssize_t n = ::read(in, block, static_cast<std::size_t>(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) break;
        TRY(write_all(out, std::string_view(block, static_cast<std::size_t>(n))));
        copied += static_cast<std::uint64_t>(n);
    }
    // Catches a source that shrank as well as one that grew. The bytes already written stay in
    // `out`.
    if (copied != expected) return fail(kSourceChanged);
    return {};
}

namespace {

// Copies at most expected + 1 bytes, so a file that grew is noticed without
// reading all of it.
Status copy_file_exact(const fs::path& source, const fs::path& target, std::uint64_t expected) {
    // O_NOFOLLOW and the fstat close the gap between the check and the open:
    // whatever stands at the path now must still be a regular file.
    auto opened = open_regular_file(source);
    if (!opened) {
        if (opened.error().kind == OpenRefusalKind::not_regular) return fail("不支持特殊文件：" + path_text(source));
        return fail(std::move(opened.error().text));
    }
    const UniqueFd in = std::move(opened->fd);
    // O_TRUNC replaces a file already at the target, while O_NOFOLLOW refuses a link standing
    // there instead of writing through it.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return fail(last_os_error_text());
    TRY(copy_fd_exact(in.get(), out.get(), expected));
    // Closed by hand because some file systems report a failed write only at close, and the
    // destructor has no way to return that error.
    if (out.close() != 0) return fail(last_os_error_text());
    return {};
}

// Folds by fixed distances between the capital and small letter blocks. The two exceptions inside
// the ranges are not letters: U+00D7 is the multiplication sign and U+03A2 is unassigned. Capitals
// outside the ranges, such as accented Greek U+0386, stay as they are.
void append_lower(std::string& out, char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        c += 32;
    } else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
               (c >= 0x410 && c <= 0x42F)) {
        c += 32;
    } else if (c >= 0x400 && c <= 0x40F) {
        // This Cyrillic row lies 80 below its small letters: U+0401 becomes U+0451.
        c += 80;
    }
    append_utf8(out, c);
}

}  // namespace

std::uint64_t next_import_sequence() { return g_import_sequence.fetch_add(1); }

std::string last_component_text(const fs::path& path) {
    // A trailing slash leaves an empty filename, so "a/b/" is first cut to "a/b" and gives "b". A
    // bare root has no relative part and gives "".
    fs::path p = path;
    while (!p.empty() && p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    if (!p.has_relative_path()) return "";
    return path_text(p.filename());
}

std::string lower_key(std::string_view text) {
    // Most texts of a draft are ASCII: folded byte by byte.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    }
    const std::string valid = to_valid_utf8(text);
    std::string out;
    // Folding keeps the encoded length, since the two-byte letters handled by append_lower map to
    // two-byte letters, so one reservation is enough.
    out.reserve(valid.size());
    std::size_t pos = 0;
    while (pos < valid.size()) append_lower(out, decode_utf8(valid, pos));
    return out;
}

Result<std::vector<std::string>> list_names_sorted(const fs::path& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return fail(last_os_error_text());
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        const dirent* child = ::readdir(dir.get());
        if (child == nullptr) {
            if (errno != 0) return fail(last_os_error_text());
            break;
        }
        const std::string_view name = child->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // readdir promises no order. Sorting makes walks repeatable and decides which of several
    // matching side files is found first.
    std::sort(names.begin(), names.end());
    return names;
}

Result<EntryInfo> reject_link(const fs::path& path) {
    struct stat st{};
    // lstat leaves only the last component unfollowed; a link higher up is still passed through.
    // Use reject_links_on_path where that matters.
    if (::lstat(path.c_str(), &st) != 0) {
        return fail("读取 " + path_text(path) + " 失败：" + last_os_error_text());
    }
    if (S_ISLNK(st.st_mode)) return fail("不支持符号链接或目录联接：" + path_text(path));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail("不支持特殊文件：" + path_text(path));
    return EntryInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

Status reject_links_on_path(const fs::path& path) {
    // Goes from the path upwards: "/a/b" is checked as "/a/b", "/a" and "/", whose parent is
    // itself. A relative "a/b" ends after "a", so the working directory's own ancestors are not
    // examined. An empty path passes.
    fs::path current = path;
    for (;;) {
        if (!current.empty()) {
            // Only the path itself must be a file or folder; an ancestor is always
            // a folder when the path resolves, and a link above it is refused.
            TRY(reject_link(current));
        }
        fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) break;
        current = std::move(parent);
    }
    return {};
}

Result<std::string> check_safe_relative_path(std::string_view text) {
    std::string slashed(text);
    // Backslashes count as separators before the split, so "a\..\b" is refused like "a/../b".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const auto refuse = [&] { return fail("预设包含不安全路径：" + std::string(text)); };
    // A colon could name a drive or a stream on Windows, and a NUL would cut the path short in a
    // system call.
    if (slashed.empty() || slashed.front() == '/' || slashed.find(':') != std::string::npos ||
        slashed.find('\0') != std::string::npos) {
        return refuse();
    }
    std::size_t start = 0;
    // An empty part is skipped, so "a//b" and "a/b/" pass and come back with their slashes
    // unchanged.
    while (start <= slashed.size()) {
        const std::size_t end = std::min(slashed.find('/', start), slashed.size());
        const std::string_view part = std::string_view(slashed).substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // Windows drops a trailing dot or space, which would make "a." and "a" the same name
        // there. The rule also refuses a lone ".".
        if (part == ".." || part.back() == ' ' || part.back() == '.') return refuse();
    }
    return slashed;
}

Status check_import_totals(ImportTotals& totals, std::uint64_t size) {
    totals.entries += 1;
    // Compared by subtraction because the sum itself could wrap around. Both limits are inclusive,
    // and the totals stay changed after a refusal, so they should not be reused then.
    if (totals.bytes > UINT64_MAX - size) return fail(kImportSizeOverflow);
    totals.bytes += size;
    if (totals.entries > kMaxWalkEntries || totals.bytes > kMaxWalkBytes) {
        return fail(kImportTooLarge);
    }
    return {};
}

namespace {

enum class TreeWalk { copy, link, check };

// One walk for the copy, the linked copy and the bare check, so the three
// refuse exactly the same trees.
Status walk_preset_tree(const fs::path& source, const fs::path& target, ImportTotals& totals, int depth,
                        TreeWalk walk) {
    // The root is depth 0, so entries at depth 32 still pass and those at 33 are refused.
    if (depth > kMaxCopyDepth) return fail("预设目录层级超过 32 层。");
    // Comes before anything else so the walk never descends through a link, which could lead out
    // of the tree or round in a circle.
    const EntryInfo info = TRY(reject_link(source));
    // A folder counts as one entry of zero bytes; the size lstat gives for it says nothing about
    // its contents.
    TRY(check_import_totals(totals, info.is_dir ? 0 : info.size));
    if (info.is_dir) {
        if (walk != TreeWalk::check) TRY(create_dirs(target));
        // The whole listing is read and the directory closed before descending, so deep trees do
        // not pile up open directories.
        const auto names = TRY(list_names_sorted(source));
        for (const auto& name : names) {
            // The check sees valid UTF-8, but the raw name is joined to the paths, so the copy
            // keeps the original bytes. One refused name, such as "1:2.mp4", ends the whole walk.
            TRY(check_safe_relative_path(to_valid_utf8(name)));
            TRY(walk_preset_tree(source / name, target / name, totals, depth + 1, walk));
        }
        return {};
    }
    // Together with the test before create_dirs above, this keeps a check from writing, which is
    // why check_preset_tree can pass an empty target.
    if (walk == TreeWalk::check) return {};
    // Needed when the walk starts at a single file, as for side files; inside a folder the parent
    // already exists.
    TRY(create_dirs(target.parent_path()));
    // A false from link_file_exact falls through to the copy, while an error leaves through TRY.
    // Small files and JSON do not attempt a link.
    if (walk == TreeWalk::link && shares_file(source, info.size) && TRY(link_file_exact(source, target, info.size))) {
        return {};
    }
    return copy_file_exact(source, target, info.size);
}

}  // namespace

TreeFiles files_from(const std::optional<fs::path>& source, const fs::path& extracted_root) {
    if (!source || extracted_root.empty()) return TreeFiles::copy;
    return path_within(*source, extracted_root) ? TreeFiles::link : TreeFiles::copy;
}

bool shares_file(const fs::path& file, std::uint64_t size) {
    const std::string ext = file.extension().native();
    // A 3 MiB "clip.mp4" is linked, a 3 MiB "draft_content.JSON" is copied, and so is a picture of
    // 1048575 bytes, one below the threshold.
    return size >= kLinkFromBytes && !(ext.size() == 5 && ascii_iequals(ext, ".json"));
}

Result<bool> link_file_exact(const fs::path& source, const fs::path& target, std::uint64_t expected) {
    if (::link(source.c_str(), target.c_str()) != 0) {
        // An occupied name must not turn into false: the caller would then copy, and the copy
        // opens its target with O_TRUNC.
        if (errno == EEXIST) return fail(last_os_error_text());
        return false;
    }
    // link() takes whatever stands at the name, a symbolic link included:
    // the new name must hold the regular file of the size that was counted.
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected) {
        ::unlink(target.c_str());
        return fail(kSourceChanged);
    }
    return true;
}

Status copy_preset_tree_checked(const fs::path& source, const fs::path& target, ImportTotals& totals, int depth,
                                TreeFiles files) {
    return walk_preset_tree(source, target, totals, depth, files == TreeFiles::link ? TreeWalk::link : TreeWalk::copy);
}

Status check_preset_tree(const fs::path& source, ImportTotals& totals, int depth) {
    return walk_preset_tree(source, fs::path(), totals, depth, TreeWalk::check);
}

Status move_preset_tree_checked(const fs::path& source, const fs::path& target, ImportTotals& totals) {
    // Counted on a copy of the totals and handed back only after a rename. The copy at the end
    // counts the tree itself, so a tree of 40 entries would otherwise count as 80.
    ImportTotals checked = totals;
    TRY(check_preset_tree(source, checked, 0));
    TRY(create_dirs(target.parent_path()));
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        totals = checked;
        return {};
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace flag: the target was checked free.
        struct stat st{};
        if (::lstat(target.c_str(), &st) == 0) return fail(os_error_text(EEXIST));
        if (::rename(source.c_str(), target.c_str()) == 0) {
            totals = checked;
            return {};
        }
    }
    // errno here belongs to whichever rename ran last. Only a move between file systems goes on to
    // the copy; other failures are returned.
    if (errno != EXDEV) return fail(last_os_error_text());
    return copy_preset_tree_checked(source, target, totals, 0);
}

Status complete_preset_timeline(const fs::path& copy_root) {
    const fs::path draft_dir = copy_root / "preset_draft";
    const fs::path content = draft_dir / "draft_content.json";
    struct stat st{};
    // Anything of that name counts as present, even a link or a folder; read_preset_json_checked
    // refuses those later.
    if (::lstat(content.c_str(), &st) == 0) return {};
    const fs::path info = draft_dir / "draft_info.json";
    // Having neither document is not an error here; the later read reports the missing
    // draft_content.json.
    if (::lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPresetJsonBytes) return fail(kPresetJsonTooLarge);
    return copy_file_exact(info, content, static_cast<std::uint64_t>(st.st_size));
}

Result<json::Value> read_preset_json_checked(const fs::path& preset_dir) {
    const fs::path file = preset_dir / "preset_draft" / "draft_content.json";
    const EntryInfo info = TRY(reject_link(file));
    // reject_link lets folders through, so a folder under this name is turned away here with the
    // system's text for it.
    if (info.is_dir) return fail("读取 " + path_text(file) + " 失败：" + os_error_text(EISDIR));
    // Tested before read_file so an oversized document is not loaded into memory first.
    if (info.size > kMaxPresetJsonBytes) return fail(kPresetJsonTooLarge);
    const std::string text = TRY(read_file(file));
    auto value = json::parse(text);
    if (!value) return fail("解析主草稿 JSON 失败：" + value.error());
    if (!value->is_object()) return fail("主草稿 JSON 必须为对象。");
    return std::move(*value);
}

Status extract_preset_zip(const fs::path& zip_path, const fs::path& target) {
    TRY(reject_links_on_path(zip_path));
    auto opened = open_regular_file(zip_path);
    if (!opened) {
        if (opened.error().kind == OpenRefusalKind::not_regular) return fail("不支持特殊文件：" + path_text(zip_path));
        return fail(std::move(opened.error().text));
    }
    const UniqueFd fd = std::move(opened->fd);
    const struct stat st = opened->st;
    const auto entries = read_zip_directory(fd.get());
    if (!entries) return fail("读取 ZIP 失败：" + entries.error());
    if (entries->size() > kMaxZipEntries) return fail(kTooManyZipEntries);
    // A FIFO or a device entry would become an ordinary file, and a small
    // archive may declare gigabytes: both are refused before anything is written.
    for (const ZipDirectoryEntry& entry : *entries) {
        // A symbolic link passes this loop and is refused in the extraction loop with its own
        // message, by which time earlier entries may have been written.
        if (!entry.is_symlink() && entry.is_link_or_special()) return fail(kZipLinkOrSpecial);
    }
    TRY(check_zip_proportions(*entries, static_cast<std::uint64_t>(st.st_size)));
    TRY(create_dirs(target));
    // An empty archive succeeds and leaves an empty target folder.
    if (entries->empty()) return {};

    ZipEntryReader reader(fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (auto opened = reader.open(); !opened) return fail("读取 ZIP 失败：" + opened.error());
    std::unordered_set<std::string> seen;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const ZipDirectoryEntry& entry = (*entries)[i];
        auto header = reader.next(*entries, i);
        if (!header) return fail(header.error());
        const auto type = archive_entry_filetype(*header);
        // The type is tested in the directory entry and again in the header met while reading,
        // since the two can disagree. A header that states no type (0) is accepted.
        if (entry.is_symlink() || type == AE_IFLNK) return fail("ZIP 中包含符号链接。");
        if (type != 0 && type != AE_IFREG && type != AE_IFDIR) return fail(kZipLinkOrSpecial);
        std::string name = entry.name_text();
        // Must be decided before the trailing slashes are removed, as they are what marks a
        // folder. A name made only of slashes becomes empty and is refused as unsafe.
        const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        while (!name.empty() && name.back() == '/') name.pop_back();
        const std::string relative = TRY(check_safe_relative_path(name));
        std::size_t components = 0;
        for (std::size_t start = 0; start <= relative.size();) {
            const std::size_t end = std::min(relative.find('/', start), relative.size());
            // Empty parts are not counted: "a//b/" has two components.
            if (end > start) ++components;
            start = end + 1;
        }
        if (components > kMaxZipComponents) return fail(kZipTooDeep);
        // The folded key makes "A.png" and "a.png" collide, which would overwrite each other on a
        // file system that ignores case. Only listed entries are recorded, so "a/b.png" followed
        // by "a/" is accepted although the folder already exists.
        if (!seen.insert(lower_key(relative)).second) return fail("ZIP 包含重复路径。");
        // Adds up the declared size; copy_zip_entry_data is then given the same figure to hold the
        // real data to.
        if (total > UINT64_MAX - entry.uncompressed_size) return fail(kImportSizeOverflow);
        total += entry.uncompressed_size;
        ++count;
        if (count > kMaxWalkEntries || total > kMaxWalkBytes) {
            return fail(kImportTooLarge);
        }
        const fs::path path = target / fs::path(relative);
        if (folder) {
            TRY(create_dirs(path));
            continue;
        }
        // An archive may list a file without its folder, or ahead of it.
        TRY(create_dirs(path.parent_path()));
        UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) return fail(last_os_error_text());
        if (auto copied = copy_zip_entry_data(reader, out.get(), entry.uncompressed_size); !copied) {
            const ZipCopyFailure& failure = copied.error();
            // A short entry stops the decoder before its CRC can match.
            const bool decoder = failure.fault == ZipCopyFault::read || failure.fault == ZipCopyFault::wrong_size;
            // A decoder fault counts as a size mismatch only if the byte count is off. For an
            // entry declared as 5000 bytes, a read fault after 3000 gives the size message; one
            // after all 5000, such as a bad checksum, gives the decoder's own text.
            if (failure.fault == ZipCopyFault::larger || failure.fault == ZipCopyFault::shorter ||
                (decoder && failure.copied != entry.uncompressed_size)) {
                return fail("ZIP 解压大小与目录信息不一致。");
            }
            return fail(failure.text);
        }
        if (out.close() != 0) return fail(last_os_error_text());
    }
    return {};
}

Status find_presets_in_inputs(const fs::path& folder, std::vector<fs::path>& presets, ImportTotals& totals,
                              int depth) {
    if (depth > kMaxSearchDepth) return fail("预设搜索层级超过限制，请选择更具体的目录。");
    const EntryInfo info = TRY(reject_link(folder));
    // Size 0, because searching reads no contents; only the entry limit can stop it. Plain files
    // met on the way count too.
    TRY(check_import_totals(totals, 0));
    if (!info.is_dir) return {};
    std::error_code ec;
    const fs::path draft_dir = folder / "preset_draft";
    if (is_dir_at(draft_dir)) {
        // A preset_draft that is itself a link is refused here, before its contents are examined.
        TRY(reject_link(draft_dir));
        // The app on macOS names the timeline draft_info.json; the copy gets it
        // under the preset's usual name (complete_preset_timeline).
        for (const char* name : {"draft_content.json", "draft_info.json"}) {
            const fs::path content = draft_dir / name;
            struct stat st{};
            // A link to a regular file is accepted as a sign of a preset, so the later copy
            // refuses it as a link instead of this search calling the document missing.
            if (::lstat(content.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
                fs::is_regular_file(content, ec)) {
                presets.push_back(folder);
                // Tested after the push: the 128th preset passes and the 129th fails the whole
                // search.
                if (presets.size() > kMaxPresetsPerImport) return fail(kTooManyPresets);
                return {};
            }
        }
        // A preset_draft folder without either document ends the search with an error; it is not
        // skipped.
        return fail("预设缺少 draft_content.json：" + path_text(folder));
    }
    const auto names = TRY(list_names_sorted(folder));
    for (const auto& name : names) TRY(find_presets_in_inputs(folder / name, presets, totals, depth + 1));
    return {};
}

Status copy_preset_side_files(const fs::path& preset_dir, const fs::path& copy_dir, ImportTotals& totals,
                              TreeFiles files) {
    const fs::path parent = preset_dir.parent_path();
    if (parent.empty() || parent == preset_dir) return fail("预设父目录无效。");
    const std::string raw_name = preset_dir.filename().native();
    if (raw_name.empty() || !is_valid_utf8(raw_name)) return fail("预设名称无效。");
    const auto names = TRY(list_names_sorted(parent));
    for (const std::string_view ext : {"jpg", "jpeg", "png", "webp", "mp4", "mov"}) {
        const std::string wanted = raw_name + "." + std::string(ext);
        // Takes the first match in byte order, where capitals come first: with "Demo.JPG" and
        // "Demo.jpg" both present, "Demo.JPG" is taken and stored as "Demo.jpg". At most one file
        // is used per extension.
        const auto hit = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            const std::string text = to_valid_utf8(name);
            if (text.size() != wanted.size()) return false;
            for (std::size_t k = 0; k < text.size(); ++k) {
                const auto a = static_cast<unsigned char>(text[k]);
                const auto b = static_cast<unsigned char>(wanted[k]);
                if (a == b) continue;
                // Bytes outside ASCII must be identical, since tolower on single bytes of a UTF-8
                // sequence has no meaning. "É" and "é" therefore do not match.
                if (a >= 0x80 || b >= 0x80 || std::tolower(a) != std::tolower(b)) return false;
            }
            return true;
        });
        if (hit == names.end()) continue;
        const fs::path copy_parent = copy_dir.parent_path();
        if (copy_parent.empty() || copy_parent == copy_dir) return fail("工作目录无效。");
        TRY(copy_preset_tree_checked(parent / *hit, copy_parent / wanted, totals, 0, files));
        struct stat st{};
        const fs::path inside = copy_dir / wanted;
        // A file the preset already holds under this name is kept. When the second copy is made,
        // the side file counts twice in the totals.
        if (::lstat(inside.c_str(), &st) != 0) TRY(copy_preset_tree_checked(parent / *hit, inside, totals, 0, files));
    }
    return {};
}

fs::path combination_preset_dir(const std::optional<std::string>& custom_dir) {
    if (custom_dir && !is_blank(*custom_dir)) return fs::path(trim_unicode_copy(*custom_dir));
    return app_data_dir().parent_path() / "JianyingPro" / "User Data" / "Presets" / "Combination";
}

std::optional<fs::path> find_preset_resource_root(const fs::path& preset_dir,
                                                  const std::optional<std::string>& custom_dir) {
    std::error_code ec;
    fs::path current = preset_dir;
    for (;;) {
        const fs::path resources = current / "Resources";
        const bool has_resources = is_dir_at(resources);
        // Matters when the preset folder itself is named Combination; for ancestors the next line
        // returns the same folder anyway.
        if (has_resources && ascii_iequals(current.filename().native(), "Combination")) return resources;
        // The preset's own Resources is passed over, as the shared one is wanted. For
        // "Combination/Demo" with a Resources folder at both levels, the one in Combination is
        // returned. The nearest ancestor wins.
        if (has_resources && current != preset_dir) return resources;
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = std::move(parent);
    }
    // Reached when no ancestor qualifies, for example for a preset unpacked elsewhere; the folder
    // beside the combination folder is then tried.
    const fs::path combination = combination_preset_dir(custom_dir);
    const fs::path parent = combination.parent_path();
    if (!parent.empty() && is_dir_at(parent / "Resources")) return parent / "Resources";
    return std::nullopt;
}

}  // namespace tarvo::template_import
