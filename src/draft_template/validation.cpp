/*
 * Checks a manifest against its template folder and hashes the source draft for the analysis. Each
 * check appends its findings to one shared result, and the manifest is valid when no error was
 * added. The two public entry points meet in one remembered digest behind a mutex: reading a draft
 * stores it, and the next check of the same path takes it out instead of hashing the file again.
 * Path texts pass a lexical test before they are joined to the template folder.
 */
#include "draft_template/validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

#include "app/digest.h"
#include "app/fs.h"
#include "app/json_members.h"
#include "app/thread_pool.h"
#include "draft/resources_package.h"

namespace tarvo::draft_template {

using json::member;

namespace fs = std::filesystem;

namespace {

// The number must be stored as an integer: 1 passes whether signed or unsigned, while 1.0 is held
// as a double and "1" as a string, so both are refused.
bool is_schema_version_one(const json::Value* value) {
    if (value == nullptr) return false;
    if (value->is_uint64()) return value->get_uint64() == 1;
    if (value->is_int64()) return value->get_int64() == 1;
    return false;
}

// The colon alone decides, with no slash needed after it, so "c:rel" counts as well as "C:\x".
bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// ------------------------------------------------ the analysis's digest

// A write changes the size or the times of a file; a file whose times are
// this much older than a read cannot have been written during it unseen.
constexpr std::time_t kClockStepSeconds = 2;

// Device and inode tell a file swapped in under the same name from the one that was read. The
// change time is compared beside the modification time because a program can set the latter back,
// which itself moves the former.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// stat follows symbolic links, so the stamp describes the target and not the link. Any failure
// gives nullopt, which both callers treat as "unchanged cannot be shown".
std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct RememberedDigest {
    fs::path path;
    FileStamp stamp;
    std::string sha256;
};

// The latest analysis's digest; another analysis replaces it, a check takes it.
std::mutex remembered_mutex;
// Read and written only while remembered_mutex is held.
std::optional<RememberedDigest> remembered;

// An entry for another path stays where it is. One for this path leaves the store before its stamp
// is compared, so a changed file loses its entry too, and the caller falls back to hashing.
std::optional<std::string> take_remembered_digest(const fs::path& path) {
    std::optional<RememberedDigest> entry;
    {
        const std::lock_guard lock(remembered_mutex);
        if (!remembered || remembered->path != path) return std::nullopt;
        entry = std::move(remembered);
        // Moving from an optional leaves it engaged with a moved-from value; without the reset the
        // next caller would find an entry here.
        remembered.reset();
    }
    // The file system is asked after the lock is released, so a slow disk does not hold up other
    // threads.
    const auto now = stamp_of(path);
    if (!now || !(*now == entry->stamp)) return std::nullopt;
    return std::move(entry->sha256);
}

// A manifest with no source object, or with either field missing or not a string, gets no finding:
// there is nothing to compare.
void check_source_draft(const fs::path& template_dir, const json::Value& manifest, ManifestValidation& out) {
    const auto* source = member(manifest, "source");
    if (source == nullptr || !source->is_object()) return;
    const auto draft_content = json::string_member(*source, "draft_content");
    const auto recorded = json::string_member(*source, "source_sha256");
    if (!draft_content || !recorded) return;
    // The draft is read from the template folder only, like the resource root.
    if (!stays_inside_folder(*draft_content)) {
        out.errors.push_back("源草稿路径必须位于模板内：" + std::string(*draft_content));
        return;
    }
    // The remembered entry is found by comparing paths as spelled. A differently written path to
    // the same file is no match and merely costs a full read.
    const fs::path path = template_dir / std::string(*draft_content);
    std::optional<std::string> digest = take_remembered_digest(path);
    if (!digest) {
        // Hashed a piece at a time: the draft is as large as the documents
        // held meanwhile.
        Sha256 state;
        if (auto read = read_file_in_pieces(path, 64 << 10, [&](std::string_view piece) { state.update(piece); });
            !read) {
            out.errors.push_back("读取源草稿失败：" + read.error());
            return;
        }
        digest = state.hex_digest();
    }
    if (*digest != *recorded) out.errors.push_back("源草稿已变化，请重新分析后再保存。");
}

// A refused base_dir adds an error and falls back to the template folder, so the resources are
// still checked. Files that stand under the intended root may then be reported as missing as well.
fs::path resource_root(const fs::path& template_dir, const json::Value* package, ManifestValidation& out) {
    if (package == nullptr) return template_dir;
    const auto base_dir = json::non_empty_member(*package, "base_dir");
    if (!base_dir) return template_dir;
    if (!stays_inside_folder(*base_dir)) {
        out.errors.push_back("资源根目录必须位于模板内：" + std::string(*base_dir));
        return template_dir;
    }
    return template_dir / std::string(*base_dir);
}

// The empty path is refused here although stays_inside_folder takes it. The prefix is
// case-sensitive and needs its separator, so "resources/a" and plain "Resources" fail. Backslashes
// are turned only in the copy used for this comparison; the caller looks the path up as written.
bool package_path_accepted(std::string_view path) {
    if (path.empty() || !stays_inside_folder(path)) return false;
    std::string slashed(path);
    for (auto& c : slashed) {
        if (c == '\\') c = '/';
    }
    return slashed.starts_with("Resources/");
}

void check_resources(const fs::path& root, const json::Value* package, PackageFiles package_files,
                     ManifestValidation& out) {
    const auto* resources = package == nullptr ? nullptr : member(*package, "resources");
    if (resources == nullptr || !resources->is_array()) {
        out.warnings.push_back("manifest 没有 resource_package.resources。");
        return;
    }
    std::set<std::string, std::less<>> ids;
    std::size_t n = 0;
    for (const auto& entry : resources->get_array()) {
        // Counted before any continue below, so the position in a message is the entry's
        // zero-based index in the manifest, skipped entries included.
        const std::string position = std::to_string(n++);
        if (const auto id = json::non_empty_member(entry, "id")) {
            // A repeated or missing id does not end the entry: its path and hash are still
            // checked.
            if (!ids.emplace(*id).second) out.errors.push_back("资源 id 重复：" + std::string(*id));
        } else {
            out.errors.push_back("resources[" + position + "] 缺少 id。");
        }

        const auto package_path = json::string_member(entry, "package_path");
        if (!package_path) {
            out.errors.push_back("resources[" + position + "] 缺少 package_path。");
            continue;
        }
        const std::string path_text(*package_path);
        if (!package_path_accepted(path_text)) {
            out.errors.push_back("资源路径必须位于 Resources 内：" + path_text);
            continue;
        }
        const fs::path full = root / path_text;
        if (!exists_at(full)) {
            if (package_files == PackageFiles::on_disk) out.errors.push_back("模板资源文件不存在：" + path_text);
            // With nothing on disk there is nothing to hash, whichever mode decided about the
            // error.
            continue;
        }
        const auto recorded = json::string_member(entry, "sha256");
        // A resource without a recorded hash is accepted on existence alone.
        if (!recorded) continue;
        auto digest = draft::hash_resource_path(full);
        if (!digest) {
            out.errors.push_back(digest.error());
        } else if (*digest != *recorded) {
            out.errors.push_back("模板资源哈希不一致：" + path_text);
        }
    }
}

// The references are views of the manifest: a set of copies of them was a
// tenth of the draft's size beside the documents.
void check_references(const json::Value& manifest, ManifestValidation& out) {
    // The views point into the manifest's own strings, so the manifest must not be changed while
    // this set is in use.
    std::unordered_set<std::string_view> asset_refs;
    if (const auto* assets = member(manifest, "assets"); assets != nullptr && assets->is_object()) {
        std::vector<std::string_view> keys;
        for (const auto& kv : assets->get_object()) keys.emplace_back(kv.key().data(), kv.key().size());
        // Sorting makes the findings independent of the order in which the object holds its keys.
        // With the same ref under "audio" and "music", the one under "music" is reported as the
        // repeat.
        std::sort(keys.begin(), keys.end());
        for (const auto key : keys) {
            const auto* list = assets->get_object().if_contains(key)->if_array();
            if (list == nullptr) continue;
            for (const auto& asset : *list) {
                if (const auto ref = json::non_empty_member(asset, "asset_ref")) {
                    if (!asset_refs.emplace(*ref).second) out.errors.push_back("asset_ref 重复：" + std::string(*ref));
                } else {
                    out.warnings.push_back("存在缺少 asset_ref 的旧版资产，建议重新分析。");
                }
            }
        }
    }

    const auto* events = member(manifest, "events");
    // No finding here: validate_template_manifest has already reported a missing or mistyped
    // events list.
    if (events == nullptr || !events->is_array()) return;
    std::unordered_set<std::string_view> event_refs;
    for (const auto& event : events->get_array()) {
        // Chosen by presence, not content: an event with an empty event_ref and event_id "e9" is
        // judged by the empty one. A value that is not a string becomes empty below and is
        // reported likewise.
        const char* key = member(event, "event_ref") != nullptr ? "event_ref" : "event_id";
        const std::string_view reference = json::string_member(event, key).value_or("");
        // An empty reference is never inserted, so each empty one is reported for being empty.
        if (reference.empty() || !event_refs.insert(reference).second) {
            out.errors.push_back("事件引用为空或重复：" + std::string(reference));
        }
        // An event without an asset_ref is accepted. The set must be complete by now, which is why
        // the assets are walked first.
        if (const auto ref = json::non_empty_member(event, "asset_ref"); ref && !asset_refs.contains(*ref)) {
            out.errors.push_back("事件引用了不存在的资产：" + std::string(*ref));
        }
    }
}

}  // namespace

// Works on the text alone. The empty path means the folder itself and is accepted. Components are
// compared whole, so "a..b/c" passes, while "a\..\b" splits into "a", ".." and stops there.
bool stays_inside_folder(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() == '/' || path.front() == '\\' || has_drive_prefix(path)) return false;
    std::size_t start = 0;
    // start may equal the size: after "a/" it is 2, substr gives an empty last component and the
    // loop ends. It never goes beyond the size, where substr would throw.
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

Result<SourceDraft> read_source_draft(const fs::path& path, const std::function<void(std::string_view)>& each_piece) {
    // Taken before the first stamp and the read, since the age test below must measure from a
    // moment no later than the start of reading.
    timespec started{};
    ::clock_gettime(CLOCK_REALTIME, &started);
    const auto before = stamp_of(path);
    SourceDraft draft;
    Sha256 digest;
    // Each piece is hashed on a thread beside the caller while the caller
    // reads it (the two take about as long as each other); a thread costs
    // more than hashing a small draft. The pieces are small, so that the text held
    // beside what the caller makes of it stays a small part of the draft: a
    // sixteenth of it, no less than 64 KiB (each piece is one wait for the
    // thread) and no more than 256 KiB.
    constexpr std::size_t kSmallestPiece = 64 << 10;
    constexpr std::size_t kLargestPiece = 256 << 10;
    constexpr std::size_t kDigestBesideFrom = 512 << 10;
    const auto draft_size = static_cast<std::uintmax_t>(before ? std::max<off_t>(before->size, 0) : 0);
    // A 2 MiB draft gives pieces of 128 KiB; one of 512 KiB would give 32 KiB and is raised to 64.
    // With no stamp the size counts as 0 and the smallest piece is used; the read then reports its
    // own error.
    const auto piece_size = static_cast<std::size_t>(
        std::clamp<std::uintmax_t>(draft_size / 16, kSmallestPiece, kLargestPiece));
    std::optional<ThreadPool> hasher;
    // Without a callback there is no work to run beside the hashing, so no thread is started.
    if (each_piece && before && static_cast<std::uintmax_t>(before->size) >= kDigestBesideFrom) {
        hasher.emplace(1, "draft-digest");
    }
    // A failed read returns from here and leaves an earlier remembered digest in place.
    TRY(read_file_in_pieces(path, piece_size, [&](std::string_view piece) {
        if (hasher) {
            hasher->post([&digest, piece] { digest.update(piece); });
            each_piece(piece);
            // The task holds a view of the piece, not a copy, so it must finish before the reader
            // gets control back. Waiting each time also means that no task still touches the
            // digest when hex_digest is called.
            hasher->wait_idle();
        } else {
            digest.update(piece);
            if (each_piece) each_piece(piece);
        }
    }));
    draft.sha256 = digest.hex_digest();
    const auto after = stamp_of(path);
    // For a read started at second 100, a file last changed at 97 is settled (99 < 100), while one
    // changed at 98 is not.
    const bool settled = before && after && *before == *after &&
                         before->modified.tv_sec + kClockStepSeconds < started.tv_sec &&
                         before->changed.tv_sec + kClockStepSeconds < started.tv_sec;
    const std::lock_guard lock(remembered_mutex);
    if (settled) {
        remembered = RememberedDigest{path, *after, draft.sha256};
    } else {
        // A draft that may still be changing also clears the entry of an earlier analysis, so the
        // next check hashes from disk.
        remembered.reset();
    }
    return draft;
}

ManifestValidation validate_template_manifest(const fs::path& template_dir, const json::Value& manifest,
                                              PackageFiles package_files) {
    ManifestValidation out;
    if (!manifest.is_object()) {
        // Set by hand because this return comes before the line that derives valid from the
        // errors.
        out.valid = false;
        out.errors.push_back("manifest 必须是 JSON 对象。");
        return out;
    }
    if (!is_schema_version_one(member(manifest, "schema_version"))) out.errors.push_back("schema_version 必须为 1。");
    if (!json::non_empty_member(manifest, "template_slug")) out.errors.push_back("template_slug 不能为空。");
    // This takes the remembered digest out, so a second validation without a new analysis hashes
    // the draft itself.
    check_source_draft(template_dir, manifest, out);

    const auto* package = member(manifest, "resource_package");
    const fs::path root = resource_root(template_dir, package, out);
    check_resources(root, package, package_files, out);

    if (const auto* tracks = member(manifest, "tracks"); tracks == nullptr || !tracks->is_array()) {
        out.errors.push_back("manifest 缺少 tracks 数组。");
    }
    if (const auto* events = member(manifest, "events"); events == nullptr || !events->is_array()) {
        out.errors.push_back("manifest 缺少 events 数组。");
    }
    // Runs even when events is missing, so that findings about the assets are still collected.
    check_references(manifest, out);
    out.valid = out.errors.empty();
    return out;
}

}  // namespace tarvo::draft_template
