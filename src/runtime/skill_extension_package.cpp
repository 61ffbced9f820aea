/*
 * Turns a ZIP package into a checked folder and records what an extension folder holds.
 * validate_extension_zip goes through the archive twice: the first pass judges names, types and
 * sizes without writing, and the second unpacks what was accepted. The SKILL.md and extension.json
 * readers then supply the name and version to compare with the trusted entry, and
 * collect_extension_files lists the files with their digests. Those digests pass through a
 * process-wide cache with its own mutex, because the same folders are hashed again and again.
 */
#include "runtime/skill_extension_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "app/fs.h"
#include "app/unique_fd.h"
#include "app/digest.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/zip_directory.h"
#include "app/zip_reader.h"
#include "runtime/skill_extension_catalog.h"

namespace tarvo::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;


using Fd = UniqueFd;

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Lower case as a case-insensitive file system folds names: ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and the full-width letters.
char32_t fold_case(char32_t c) {
    // These blocks keep lower case 32 places after upper case: U+0410 becomes U+0430. The two
    // excluded values, the multiplication sign U+00D7 and the unassigned U+03A2, sit among the
    // capitals without being letters.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A)) {
        return c + 32;
    }
    // These Cyrillic letters lie 80 places before their lower case: U+0401 becomes U+0451.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    // The lower case of this letter lies back in Latin-1, outside the neighbouring pairs handled
    // below.
    if (c == 0x178) return 0xFF;
    // Here upper and lower case are neighbours, but which one is even changes between the ranges:
    // U+0100 pairs with U+0101, while U+0139 pairs with U+013A.
    if ((c >= 0x100 && c <= 0x137 && c % 2 == 0) || (c >= 0x139 && c <= 0x148 && c % 2 == 1) ||
        (c >= 0x14A && c <= 0x177 && c % 2 == 0) || (c >= 0x179 && c <= 0x17E && c % 2 == 1)) {
        return c + 1;
    }
    return c;
}

std::string fold_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // decode_utf8 moves `pos` past the character it reads, which is why the loop header has no
    // increment.
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, fold_case(decode_utf8(text, pos)));
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Windows reserves these names whatever the extension, so the part before the first dot decides.
// "nul.tar.gz" and "com1.txt" are reserved; "COM0", "COM10" and "console" are not.
bool is_reserved_device_stem(std::string_view segment) {
    const std::string stem = ascii_upper(segment.substr(0, segment.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
        return stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

// Judges one path component; the caller has already split at the slashes and refused backslash and
// colon.
bool is_safe_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops trailing dots and spaces, so "a." and "a" would end up as the same file there.
    if (segment.back() == ' ' || segment.back() == '.') return false;
    for (std::size_t pos = 0; pos < segment.size();) {
        const char32_t c = decode_utf8(segment, pos);
        // Covers the control characters below the space, DEL, and the second control block up to
        // U+009F.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    }
    return !is_reserved_device_stem(segment);
}

// ---- ZIP reading through libarchive -------------------------------------

// Walks the archive's entries in step with its central directory.
class PackageReader {
public:
    PackageReader(int fd, std::uint64_t size) : reader_(fd, size) {}

    Status open() {
        if (auto opened = reader_.open(); !opened) return fail(extension_failure(opened.error()));
        return {};
    }

    // Moves to the entry that the directory lists at `index` (entries are
    // visited in order, one call each).
    Status next(const std::vector<ZipDirectoryEntry>& entries, std::size_t index) {
        if (auto header = reader_.next(entries, index); !header) return fail(extension_failure(header.error()));
        return {};
    }

    // Copies the current entry into `out`, never past `declared`.
    Status copy_data(int out, std::uint64_t declared) {
        auto copied = copy_zip_entry_data(reader_, out, declared);
        if (copied) return {};
        // A wrong size points at a package that misstates its contents, so it gets a message of
        // its own instead of the general failure prefix.
        if (copied.error().size_mismatch()) return fail("ZIP 实际解压大小与声明不匹配。");
        return fail(extension_failure(copied.error().text));
    }

private:
    ZipEntryReader reader_;
};

// What the first entry to use a folded prefix looked like; later entries must agree in spelling
// and in being a folder or a file.
struct PrefixSeen {
    std::string spelling;
    bool folder = false;
};

// Looks at each entry before anything is written, and returns one record per entry in directory
// order. The reader moves along with the loop, so it meets the entries in the same order.
Result<std::vector<PackageEntryRecord>> first_pass(const std::vector<ZipDirectoryEntry>& entries,
                                                   PackageReader* reader) {
    std::vector<PackageEntryRecord> records;
    records.reserve(entries.size());
    std::unordered_map<std::string, std::size_t> full_paths;
    std::unordered_map<std::string, PrefixSeen> prefixes;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipDirectoryEntry& entry = entries[i];
        // Encrypted entries are refused before the reader tries to move to them.
        if (entry.encrypted()) return fail(extension_failure(kZipPasswordRequired));
        TRY(reader->next(entries, i));

        const std::string name = entry.name_text();
        const std::string path = TRY(check_package_entry_name(name));
        const auto mode = entry.unix_mode();
        // Keeps the file-type bits of the Unix mode. The result is 0 when the archive gives no
        // mode, and then the trailing slash alone marks a folder.
        const std::uint32_t type = mode ? (*mode & 0170000) : 0;
        const bool directory = name.back() == '/' || type == 0040000;

        const std::string lower = fold_name(path);
        // "Docs/a.txt" and "docs/A.txt" fold to the same text and would overwrite each other on a
        // case-insensitive file system.
        if (!full_paths.emplace(lower, i).second) return fail("ZIP 包含大小写重复路径。");
        // Visits each leading part of the path. For "a/b/c.txt" the slashes at 1 and 3 give "a"
        // and "a/b"; then no slash is left, substr takes the whole path and the loop ends.
        for (std::size_t end = 0; end != std::string::npos;) {
            end = path.find('/', end == 0 ? 0 : end + 1);
            const std::string prefix = path.substr(0, end);
            // A part that ends at a slash must be a folder. The whole path is one only when the
            // entry itself is a directory.
            const bool folder = end != std::string::npos || directory;
            const auto [it, inserted] = prefixes.emplace(fold_name(prefix), PrefixSeen{prefix, folder});
            // "Docs/a" followed by "docs/b" fails on spelling, and a file "a" followed by "a/b"
            // fails because "a" would be both file and folder.
            if (!inserted && (it->second.spelling != prefix || it->second.folder != folder)) {
                return fail("ZIP 包含大小写目录冲突或文件目录冲突。");
            }
        }
        if (type != 0 && type != 0040000 && type != 0100000) return fail("ZIP 包含符号链接或特殊文件。");

        // Tested before the addition, since a sum that wrapped round would look small and pass the
        // size limit below.
        if (total > std::numeric_limits<std::uint64_t>::max() - entry.uncompressed_size) {
            return fail("ZIP 大小溢出。");
        }
        total += entry.uncompressed_size;
        // The divisor is at least 1, so a compressed size of 0 does not divide by zero. The ratio
        // counts just for entries above kRatioCheckedAbove, because tiny files can compress very
        // well for ordinary reasons.
        const std::uint64_t ratio = entry.uncompressed_size / std::max<std::uint64_t>(entry.compressed_size, 1);
        if (total > kMaxUnpackedBytes ||
            (entry.uncompressed_size > kRatioCheckedAbove && ratio > kMaxCompressionRatio)) {
            return fail("ZIP 解压大小超限或疑似压缩炸弹。");
        }
        // The index ties the record to its directory entry, so the second pass can return to the
        // same one.
        records.push_back(PackageEntryRecord{path, directory, i, entry.uncompressed_size});
    }
    return records;
}

// A folder that already exists is no error, so entries that share a parent can each ask for it.
Status create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    return {};
}

// Unpacks the accepted records below `payload`, with the package's single root folder, if it has
// one, taken off each path. On failure the files written so far stay behind for the owner of the
// folder to remove.
Status second_pass(const std::vector<ZipDirectoryEntry>& entries, const std::vector<PackageEntryRecord>& records,
                   const std::string& prefix, const fs::path& payload, PackageReader* reader) {
    for (const PackageEntryRecord& record : records) {
        TRY(reader->next(entries, record.index));
        std::string_view path = record.path;
        if (!prefix.empty()) {
            if (!path.starts_with(prefix)) {
                // The entry of the root folder itself: its path "demo" has lost its slash and so
                // does not start with the prefix "demo/". There is nothing to create for it.
                if (record.directory && record.path + "/" == prefix) continue;
                return fail("ZIP 根目录结构无效。");
            }
            path.remove_prefix(prefix.size());
        }
        // The install writes this marker itself after unpacking. Since the prefix is already gone,
        // the test applies to the root of the extension and not to subfolders.
        if (path == kInstallMarkerName) return fail("ZIP 不允许自带安装标记。");
        const fs::path target = payload / fs::path(std::string(path));
        if (record.directory) {
            TRY(create_folders(target));
            continue;
        }
        if (!target.has_parent_path()) return fail("ZIP 路径无效。");
        // An archive need not list its folders, so the parents are made from the file's own path.
        TRY(create_folders(target.parent_path()));
        const auto mode = entries[record.index].unix_mode();
        // Just the execute bits are taken over: mode 0744 gives 0755, while 0600 or no mode at all
        // gives 0644. The process umask still applies.
        const mode_t file_mode = mode && (*mode & 0111) != 0 ? 0755 : 0644;
        // O_EXCL refuses a name that the file system already considers taken, which also catches
        // case clashes that fold_case does not know.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
        if (out.get() < 0) return fail(extension_failure(last_os_error_text()));
        TRY(reader->copy_data(out.get(), record.declared_size));
        // Closed by hand, because a write error reported at close would otherwise go unnoticed.
        if (out.close() != 0) return fail(extension_failure(last_os_error_text()));
    }
    return {};
}

// ---- digests of installed files -------------------------------------------

// A file whose inode, size and times are unchanged still holds the bytes that
// were hashed; verification runs on every listing and context poll. Keyed by
// inode rather than path, so a published folder (moved by rename) keeps its
// digests.
struct DigestKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    // Setting a file's modification time back still updates its change time, so a rewrite of equal
    // size with a restored mtime is noticed.
    std::int64_t ctime_ns;
    bool operator==(const DigestKey&) const = default;
};

// The mutex guards the map and the hit counter. Each inode has a single entry, which holds the
// latest state that was hashed.
struct DigestCache {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::pair<DigestKey, std::string>> entries;
    std::uint64_t hits = 0;
};

DigestCache& digest_cache() {
    static DigestCache cache;
    return cache;
}

constexpr std::size_t kDigestCacheLimit = 65'536;

DigestKey digest_key(const struct stat& st) {
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2,000,000,005.
    return DigestKey{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Hashes an open regular file; `limit` bounds the bytes read.
Result<FileDigest> hash_open_file(int fd, std::uint64_t limit) {
    Sha256 sha;
    std::vector<char> buffer(kReadBlock);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(extension_failure(last_os_error_text()));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked before the block is hashed. A file of exactly `limit` bytes passes; one byte
        // more fails, even if the file grew after it was opened.
        if (total > limit) return fail("扩展内容超过大小限制。");
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return FileDigest{total, sha.hex_digest()};
}

// A file of an extension: regular files only, a link is never followed.
Result<int> open_extension_file(const fs::path& file, struct stat* st) {
    auto opened = open_regular_file(file);
    if (!opened) {
        switch (opened.error().kind) {
            case OpenRefusalKind::link: return fail("扩展路径不能包含符号链接或联接：" + display_path(file));
            case OpenRefusalKind::not_regular: return fail("扩展包含特殊文件。");
            default: return fail(extension_failure(opened.error().text));
        }
    }
    *st = opened->st;
    // The caller now owns the descriptor and must put it into an Fd at once, or it leaks.
    return opened->fd.release();
}

// Returns the stored digest when the file's state matches the one hashed before, and otherwise
// reads the file. The mutex is not held while reading, so a large file does not block other
// threads; two of them may then hash the same file, with the same result.
Result<FileDigest> cached_file_digest(const fs::path& file, const struct stat& seen, std::uint64_t limit) {
    auto& cache = digest_cache();
    const std::pair<dev_t, ino_t> key_path{seen.st_dev, seen.st_ino};
    {
        std::lock_guard lock(cache.mutex);
        const auto it = cache.entries.find(key_path);
        if (it != cache.entries.end() && it->second.first == digest_key(seen)) {
            const auto size = static_cast<std::uint64_t>(seen.st_size);
            // A hit reads nothing but must still respect the limit, otherwise cached files would
            // escape the total size budget.
            if (size > limit) return fail("扩展内容超过大小限制。");
            ++cache.hits;
            return FileDigest{size, it->second.second};
        }
    }
    struct stat st{};
    Fd fd(TRY(open_extension_file(file, &st)));
    // The entry was swapped between the walk and the open.
    if (st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) return fail("扩展文件缺失或校验失败。");
    auto digest = TRY(hash_open_file(fd.get(), limit));
    // Stored under the state seen before reading: a write during the hash
    // changes the times, so the next pass hashes again.
    if (digest.size == static_cast<std::uint64_t>(st.st_size)) {
        std::lock_guard lock(cache.mutex);
        // A full cache is emptied at once rather than entry by entry. The cost is hashing again,
        // not a wrong answer.
        if (cache.entries.size() >= kDigestCacheLimit) cache.entries.clear();
        cache.entries[key_path] = {digest_key(st), digest.sha256};
    }
    return digest;
}

// Names files that stay out of the record, so running an extension's Python code or opening its
// folder on a desktop does not make it look changed. The marker is skipped at the root alone, but
// a "__pycache__" component counts at each depth: "lib/__PyCache__/x.bin" is skipped at its second
// part.
bool is_skipped_file(std::string_view relative) {
    if (relative == kInstallMarkerName) return true;
    std::size_t start = 0;
    std::string_view last;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        last = relative.substr(start, end - start);
        if (ascii_lower(last) == "__pycache__") return true;
        start = end + 1;
    }
    const std::string name = ascii_lower(last);
    return name.ends_with(".pyc") || name.ends_with(".pyo") || name == "thumbs.db" || name == ".ds_store";
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
    std::vector<fs::path> children;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(extension_failure(os_error_text(ec)));
    // increment(ec) reports an error instead of throwing. It then also ends the loop, which is why
    // `ec` is tested again afterwards.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        children.push_back(it->path());
    }
    if (ec) return fail(extension_failure(os_error_text(ec)));
    // Directory order is unspecified; sorting gives the same walk, and so the same first error,
    // each time.
    std::sort(children.begin(), children.end());
    return children;
}

std::string_view trim_start_unicode(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_whitespace(decode_utf8(text, next))) break;
        // Moves on only after a whole whitespace character was read, so the result never begins in
        // the middle of one.
        pos = next;
    }
    return text.substr(pos);
}

bool starts_with_whitespace(std::string_view line) {
    if (line.empty()) return false;
    std::size_t pos = 0;
    return is_unicode_whitespace(decode_utf8(line, pos));
}

bool is_numeric(std::string_view text) {
    // The test for empty text matters, because all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view id = text.substr(start, end - start);
        // Catches a leading, doubled or trailing dot: "a." leaves an empty last identifier.
        if (id.empty()) return false;
        for (const char c : id) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) {
                return false;
            }
        }
        // With the flag set, "01" is refused while "0" and "01a" pass.
        if (numeric_without_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

}  // namespace

Result<std::string> check_package_entry_name(std::string_view name) {
    // The length 3 is given explicitly because the set ends in a NUL character, at which a plain
    // literal would stop.
    if (name.empty() || name == "/" || name.front() == '/' || name.find_first_of(std::string_view("\\:\0", 3)) !=
                                                                   std::string_view::npos) {
        return fail("ZIP 包含绝对路径或非法路径。");
    }
    // One slash marks a folder entry and is dropped. For "a//" a slash remains, and the empty last
    // component is refused below.
    if (name.back() == '/') name.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (!is_safe_segment(name.substr(start, end - start))) return fail("ZIP 包含穿越路径或不安全文件名。");
        if (end == name.size()) break;
        start = end + 1;
    }
    return std::string(name);
}

std::set<std::string> find_package_roots(const std::vector<PackageEntryRecord>& records) {
    std::set<std::string> roots;
    // Takes the text before the first slash, or the whole path when there is none, so the root
    // folder's own entry gives the same root as its files.
    for (const auto& record : records) roots.insert(record.path.substr(0, record.path.find('/')));
    return roots;
}

Status validate_extension_zip(const fs::path& package, const fs::path& payload) {
    TRY(ensure_no_link_components(package));
    auto opened = open_regular_file(package);
    if (!opened) return fail(extension_failure(opened.error().text));
    const Fd fd = std::move(opened->fd);
    const struct stat st = opened->st;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) return fail("ZIP 压缩包超过 128MB。");

    auto entries = read_zip_directory(fd.get());
    if (!entries) return fail(extension_failure(entries.error()));
    if (entries->size() > kMaxPackageEntries) return fail("ZIP 文件数量超过 10000。");

    std::vector<PackageEntryRecord> records;
    // An archive without entries skips the reader. It ends up with no root and is refused below
    // for its layout.
    if (!entries->empty()) {
        PackageReader reader(fd.get(), static_cast<std::uint64_t>(st.st_size));
        TRY(reader.open());
        records = TRY(first_pass(*entries, &reader));
    }

    // A SKILL.md file at the top makes the package flat, and then other top-level names may stand
    // beside it. Otherwise everything must share one folder: "demo/SKILL.md" and "demo/a.txt" give
    // the prefix "demo/".
    const bool flat = std::any_of(records.begin(), records.end(),
                                  [](const auto& r) { return !r.directory && r.path == "SKILL.md"; });
    std::string prefix;
    if (!flat) {
        const auto roots = find_package_roots(records);
        if (roots.size() != 1) return fail("ZIP 必须是平铺技能或单一根目录。");
        prefix = *roots.begin() + "/";
    }
    // Matters for the single-folder layout, since a flat package has just been recognised by this
    // very file. A folder named SKILL.md does not count.
    const bool has_skill_md = std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return !r.directory && r.path == prefix + "SKILL.md";
    });
    if (!has_skill_md) return fail("ZIP 缺少根 SKILL.md。");

    // The first reader has been moved through to its end, so unpacking starts with a new one on
    // the same descriptor.
    PackageReader reader(fd.get(), static_cast<std::uint64_t>(st.st_size));
    TRY(reader.open());
    return second_pass(*entries, records, prefix, payload, &reader);
}

Result<SkillMdFields> parse_skill_md(const fs::path& path) {
    TRY(ensure_no_link_components(path));
    struct stat st{};
    Fd fd(TRY(open_extension_file(path, &st)));
    std::string text;
    std::vector<char> buffer(kReadBlock);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(extension_failure(last_os_error_text()));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // Tested after each block, so the text held in memory exceeds the limit by one block at
        // most.
        if (text.size() > kMaxSkillMdBytes) return fail("SKILL.md 过大。");
    }
    return parse_skill_md_text(text);
}

Result<SkillMdFields> parse_skill_md_text(std::string_view text) {
    if (!is_valid_utf8(text)) return fail(extension_failure("stream did not contain valid UTF-8"));
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<std::string_view> lines;
    // Splits at newlines and drops one carriage return per line. Because `start` may equal the
    // size, empty text still gives one empty line, and so does a final newline.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty() || trim_unicode(lines[0]) != "---") return fail("SKILL.md 缺少 frontmatter。");

    std::optional<std::string> name;
    std::optional<std::string> version;
    bool closed = false;
    bool in_metadata = false;
    // Takes one "key: value" line and stores name or version; other keys and lines without a colon
    // are passed over. The first colon splits, so a value may contain more of them.
    auto read_field = [&](std::string_view line) -> Status {
        line = trim_start_unicode(line);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return {};
        const std::string_view key = line.substr(0, colon);
        std::optional<std::string>* slot = key == "name" ? &name : key == "version" ? &version : nullptr;
        if (slot == nullptr) return {};
        std::string_view value = trim_unicode(line.substr(colon + 1));
        // A matching pair of quotes is removed, so "1.2.0" in quotes gives 1.2.0. The length test
        // keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // A second value is refused rather than chosen between. This includes a version at the top
        // level together with one under metadata.
        if (slot->has_value()) return fail("SKILL.md 存在重复字段。");
        *slot = std::string(value);
        return {};
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // Lines after the closing marker are the document body and are not read for fields.
        if (trim_unicode(line) == "---") {
            closed = true;
            break;
        }
        if (starts_with_whitespace(line)) {
            // Indented lines belong to the key above them. Just a version below "metadata:" is
            // taken, so an indented name, or a version under another key, is ignored.
            if (in_metadata && trim_start_unicode(line).starts_with("version:")) TRY(read_field(line));
            continue;
        }
        if (line.empty()) continue;
        // Each unindented line decides this anew, so the next top-level key ends the metadata
        // block. Empty lines and lines of spaces leave it unchanged.
        in_metadata = trim_unicode(line) == "metadata:";
        TRY(read_field(line));
    }
    if (!name) return fail("SKILL.md 缺少 name。");
    if (!version) return fail("SKILL.md 缺少 version。");
    // Missing fields are reported first, so a header that was never closed reaches this point only
    // when both were found.
    if (!closed || !is_valid_extension_identifier(*name) || !is_valid_skill_version(*version)) {
        return fail("SKILL.md 名称或版本无效。");
    }
    return SkillMdFields{std::move(*name), std::move(*version)};
}

// Accepts semantic versions: three numbers, then an optional pre-release after "-" and optional
// build data after "+".
bool is_valid_skill_version(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    std::string_view core = text;
    std::optional<std::string_view> pre;
    std::optional<std::string_view> build;
    // The plus is split off first because build data may contain dashes. "1.2.3-rc.1+a-b" gives
    // build "a-b", then pre-release "rc.1" and core "1.2.3".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
    }
    int parts = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(core.find('.', start), core.size());
        const std::string_view number = core.substr(start, end - start);
        // "01.2.3" fails for its leading zero, and "1..3" fails because an empty part is not
        // numeric.
        if (!is_numeric(number) || (number.size() > 1 && number[0] == '0')) return false;
        ++parts;
        if (end == core.size()) break;
        start = end + 1;
    }
    if (parts != 3) return false;
    // "1.0.0-" has a pre-release that is present but empty, so it is refused. Leading zeros are
    // banned here but allowed in build data, as in "1.0.0+001".
    if (pre && !valid_identifiers(*pre, true)) return false;
    if (build && !valid_identifiers(*build, false)) return false;
    return true;
}

Status check_extension_json(const fs::path& folder, const json::Object& entry, std::string_view version) {
    const fs::path path = folder / "extension.json";
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        // The manifest is optional: a package without one passes, while other lstat errors do not.
        if (errno == ENOENT) return {};
        return fail(extension_failure(last_os_error_text()));
    }
    const json::Value value = TRY(read_extension_json(path));
    const auto* manifest = value.if_object();
    const json::Value* schema = manifest ? manifest->if_contains("schema_version") : nullptr;
    const json::Value* manifest_version = manifest ? manifest->if_contains("version") : nullptr;
    // The parsed number may be held as signed, unsigned or floating point, so 1 and 1.0 are both
    // accepted.
    const bool schema_ok = schema != nullptr && ((schema->is_int64() && schema->get_int64() == 1) ||
                                                 (schema->is_uint64() && schema->get_uint64() == 1) ||
                                                 (schema->is_double() && schema->get_double() == 1.0));
    if (!schema_ok || manifest_version == nullptr || !manifest_version->is_string() ||
        manifest_version->get_string() != version) {
        return fail("extension.json 版本不匹配。");
    }
    for (const std::string_view key : {"id", "skill_name", "distribution"}) {
        const json::Value* mine = manifest->if_contains(key);
        const json::Value* theirs = entry.if_contains(key);
        // A key missing on both sides counts as equal; one missing on a single side is a mismatch.
        const bool equal = (mine == nullptr && theirs == nullptr) || (mine && theirs && *mine == *theirs);
        if (!equal) return fail("extension.json 的 " + std::string(key) + " 与可信目录不匹配。");
    }
    return {};
}

Result<json::Object> collect_extension_files(const fs::path& folder) {
    TRY(ensure_no_link_components(folder));
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        // A plain file or a link sets no error code, so "not a directory" is filled in for the
        // message.
        return fail(extension_failure(os_error_text(ec ? ec : std::make_error_code(std::errc::not_a_directory))));
    }
    json::Object files;
    // Pending folders are kept in a list instead of calling the function again, so deep nesting
    // cannot exhaust the call stack.
    std::vector<std::pair<fs::path, std::string>> stack{{folder, std::string()}};
    std::size_t count = 0;
    std::uint64_t budget = kMaxUnpackedBytes;
    while (!stack.empty()) {
        auto [dir, relative_dir] = std::move(stack.back());
        stack.pop_back();
        const auto children = TRY(list_folder(dir));
        for (const fs::path& child : children) {
            // Every folder on the stack was checked to be a real folder below
            // the start, so a child that is no link lies inside it too.
            struct stat st{};
            if (::lstat(child.c_str(), &st) != 0) return fail(extension_failure(last_os_error_text()));
            // Tested before the skip rule, so a link is refused even under a name such as "x.pyc".
            if (S_ISLNK(st.st_mode)) return fail("扩展路径不能包含符号链接或联接：" + display_path(child));
            // Folders and skipped files count too, which bounds the walk itself and not just the
            // size of the record.
            if (++count > kMaxFolderEntries) return fail("扩展文件数量超限。");
            std::string relative = relative_dir.empty() ? child.filename().native()
                                                         : relative_dir + "/" + child.filename().native();
            if (S_ISDIR(st.st_mode)) {
                stack.emplace_back(child, std::move(relative));
                continue;
            }
            if (!is_valid_utf8(relative)) return fail("扩展文件名编码无效。");
            std::replace(relative.begin(), relative.end(), '\\', '/');
            if (is_skipped_file(relative)) continue;
            TRY(check_package_entry_name(relative));
            if (!S_ISREG(st.st_mode)) return fail("扩展包含特殊文件。");
            const FileDigest digest = TRY(cached_file_digest(child, st, budget));
            // The remaining budget is the limit for the next file, so the files together stay
            // within kMaxUnpackedBytes. A digest larger than its limit was refused, so the
            // subtraction cannot wrap below zero.
            budget -= digest.size;
            files[relative] = json::Object{{"sha256", digest.sha256},
                                           {"size", static_cast<std::int64_t>(digest.size)}};
        }
    }
    return files;
}

Result<FileDigest> hash_file_limited(const fs::path& file, std::uint64_t limit) {
    // Reads the file afresh on each call and leaves the digest cache alone.
    TRY(ensure_no_link_components(file));
    struct stat st{};
    Fd fd(TRY(open_extension_file(file, &st)));
    return hash_open_file(fd.get(), limit);
}

Status copy_extension_tree(const fs::path& source, const fs::path& target) {
    std::vector<std::pair<fs::path, fs::path>> stack{{source, target}};
    while (!stack.empty()) {
        auto [from, to] = std::move(stack.back());
        stack.pop_back();
        // The target must not exist yet. A folder is listed after its copy was made, so the
        // parents of later copies are already there.
        if (::mkdir(to.c_str(), 0755) != 0) return fail(extension_failure(last_os_error_text()));
        const auto children = TRY(list_folder(from));
        for (const fs::path& child : children) {
            TRY(ensure_path_inside(child, from));
            if (!child.has_filename()) return fail("扩展文件名无效。");
            struct stat st{};
            if (::lstat(child.c_str(), &st) != 0) return fail(extension_failure(last_os_error_text()));
            const fs::path destination = to / child.filename();
            if (S_ISDIR(st.st_mode)) {
                // Skipped files and the install marker are copied as well, so a rollback brings
                // back the folder with its marker and not just the recorded files.
                stack.emplace_back(child, destination);
            } else if (S_ISREG(st.st_mode)) {
                std::error_code ec;
                // With copy_options::none an existing destination is an error and is not replaced.
                fs::copy_file(child, destination, fs::copy_options::none, ec);
                if (ec) return fail(extension_failure(os_error_text(ec)));
            } else {
                // lstat does not follow links, so a link ends up here and is refused as well.
                return fail("扩展包含特殊文件。");
            }
        }
    }
    return {};
}

namespace detail {

std::uint64_t digest_cache_hits() {
    auto& cache = digest_cache();
    std::lock_guard lock(cache.mutex);
    return cache.hits;
}

void clear_digest_cache() {
    auto& cache = digest_cache();
    std::lock_guard lock(cache.mutex);
    // The hit counter keeps its value, so a caller should compare it before and after instead of
    // expecting zero.
    cache.entries.clear();
}

}  // namespace detail

}  // namespace tarvo::runtime
