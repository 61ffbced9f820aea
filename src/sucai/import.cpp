/*
 * Turns paths given by the user into pending rows of source_materials, and deletes such rows again
 * on request. An import cleans the path texts, checks the library, loads the fingerprints and
 * paths already known for it, and then goes through the sources one by one inside a single write
 * transaction. Each source is resolved, walked if it is a folder, sorted, and its files are either
 * upserted or put on a skipped list that the whole call shares. The reply is built after the
 * commit, so the status in it reflects the new rows. The two public entry points wrap workers in
 * unnamed namespaces and pass the text of a failure to the damage note before returning it.
 */
#include "sucai/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "app/clock.h"
#include "app/digest.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/status.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// Entries must be lowercase and without the dot, because classify_media_type compares them with a
// lowercased suffix; "MP4" here would match nothing.
constexpr std::string_view kVideoExtensions[] = {"mp4", "mov", "m4v", "avi", "mkv", "flv",
                                                 "wmv", "mpg", "3gp", "webm", "mpeg"};
// Run inside the transaction, whereas the set of known fingerprints is read before it. A row found
// here was therefore added by another writer in between, and its id is reused instead of a new one
// being given out.
constexpr std::string_view kSourceLookup =
    "SELECT id FROM source_materials WHERE library_id = ?1 AND fingerprint = ?2 LIMIT 1";
constexpr std::string_view kImageExtensions[] = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};

// Changes only the bytes A to Z and does not depend on the locale, so multi-byte UTF-8 characters
// pass through intact: "É.MP4" becomes "É.mp4".
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A path such as "/" has an empty filename(), and the whole path is shown in its place.
std::string file_name_text(const fs::path& path) {
    const std::string name = path_text(path.filename());
    return name.empty() ? display_path(path) : name;
}

// The name is kept beside the path so that sorting does not rebuild it for each comparison.
struct FolderEntry {
    fs::path path;
    std::string name;
};

// The folder's entries by name (listing order), or the system's error.
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder, std::string& entry_error) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An error here means that nothing was listed, and the call fails. An error later in the
    // listing keeps the entries read so far and goes out through entry_error instead.
    if (ec) return fail(os_error_text(ec));
    std::vector<FolderEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back({it->path(), it->path().filename().native()});
    }
    // An iterator that meets an error while advancing becomes the end iterator, so the loop can
    // stop on its condition before it tests ec. Without this second test a listing cut short would
    // pass for a complete one.
    if (ec) entry_error = os_error_text(ec);
    // The system lists entries in no fixed order. Sorting by raw bytes makes the walk repeatable
    // and puts "Clip.MP4" ahead of "clip.mp4".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

std::optional<std::string> classify_media_type(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // The last dot decides: "clip.mp4.txt" is judged as "txt", and "..jpg" has its last dot at
    // index 1 and is an image. A trailing dot, as in "x.", leaves an empty extension that matches
    // no entry of either table.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string extension = ascii_lower(name.substr(dot + 1));
    for (auto e : kVideoExtensions) {
        if (extension == e) return std::string("video");
    }
    for (auto e : kImageExtensions) {
        if (extension == e) return std::string("image");
    }
    return std::nullopt;
}

// Gives an order, not an identity: two files whose names differ only in ASCII case share one key,
// so it must not be used to detect duplicates.
std::string media_path_sort_key(const fs::path& path) { return ascii_lower(display_path(path)); }

// Relies on source_media_files having made the source canonical, so that a file reached directly
// and through a linked folder gets one fingerprint.
std::string sucai_path_fingerprint(const fs::path& path) {
    std::string normalised = display_path(path);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
#ifdef _WIN32
    normalised = ascii_lower(std::move(normalised));
#endif
    return "path:" + sha256_hex(normalised);
}

Status walk_sucai_media_files(const fs::path& root, std::vector<fs::path>& found,
                              std::vector<PassedOverEntry>& passed_over) {
    // The explicit stack takes the folder pushed last first: with sub-folders "a" and "b", "b" is
    // walked before "a". The order of `found` is therefore not the final one; source_media_files
    // sorts it.
    std::vector<fs::path> stack{root};
    std::unordered_set<std::string> visited;
    while (!stack.empty()) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        // When the folder cannot be resolved its own path goes into the visited set instead, so it
        // still reaches list_folder, which supplies the error text.
        const fs::path canonical = fs::canonical(folder, ec);
        // Exact names: on this file system "a" and "A" are two folders.
        if (!visited.insert(display_path(ec ? folder : canonical)).second) continue;
        std::string entry_error;
        auto entries = list_folder(folder, entry_error);
        if (!entries) {
            // The first folder taken from the stack is the root itself, and a failure there ends
            // the walk. A sub-folder that fails costs only its own contents.
            if (folder == root) return fail("读取素材目录失败：" + display_path(folder) + "，" + entries.error());
            passed_over.push_back({folder, "读取素材目录失败，已跳过：" + entries.error()});
            continue;
        }
        for (const auto& entry : *entries) {
            struct stat st{};
            // lstat describes a link itself, not its target. A link thus matches neither branch
            // below and drops out without an entry in passed_over.
            if (::lstat(entry.path.c_str(), &st) != 0) {
                // Gone since the listing, or unreadable: the rest still counts.
                passed_over.push_back({entry.path, "读取素材目录项失败，已跳过：" + last_os_error_text()});
                continue;
            }
            // Links are never followed, and only regular files are media:
            // a FIFO or device named clip.mp4 would hang or feed the agent junk.
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(entry.path);
            } else if (S_ISREG(st.st_mode) && classify_media_type(entry.path)) {
                // The whole path is tested, not just the name, so a well-named clip below a folder
                // with a broken name is passed over too. The test comes after the classification,
                // so a file that is not media is not reported for its name.
                if (!is_valid_utf8(entry.path.native())) {
                    passed_over.push_back({entry.path, "文件名不是 UTF-8 编码，无法记录，已跳过"});
                    continue;
                }
                found.push_back(entry.path);
            }
        }
        // The entries listed before the error have been handled by now; this adds one line for the
        // rest of the folder.
        if (!entry_error.empty()) {
            passed_over.push_back({folder, "读取素材目录项失败，其余项已跳过：" + entry_error});
        }
    }
    return {};
}

namespace {

// The source paths as given, quotes and blanks taken off; empty ones dropped.
std::vector<std::string> cleaned_sources(const std::vector<std::string>& source_paths) {
    std::vector<std::string> sources;
    for (const auto& raw : source_paths) {
        std::string cleaned = strip_quoted_path_text(raw);
        if (!cleaned.empty()) sources.push_back(std::move(cleaned));
    }
    return sources;
}

// What an import passed over, each with its reason, in the order met.
struct SkippedSources {
    // One list serves the whole call: walk problems, sources without media and duplicates are
    // appended to it, and import_sources moves it into the reply.
    json::Array items;

    void add(std::string_view reason, std::string source) {
        json::Object item;
        item["reason"] = reason;
        item["source"] = std::move(source);
        items.emplace_back(std::move(item));
    }
};

// The media files one source names (the file itself, or those below the
// folder), in the order they are recorded. What is passed over (a missing
// path, a name that is not UTF-8, a source without media) goes to `skipped`;
// an error is a source that stands but cannot be read.
Result<std::vector<fs::path>> source_media_files(const std::string& source, SkippedSources& skipped) {
    std::error_code ec;
    const fs::path given(source);
    // status() follows links, so a dangling link counts as a missing path, while a link to a
    // folder goes on to be resolved and walked.
    const auto status = fs::status(given, ec);
    if (ec || !fs::exists(status)) {
        skipped.add("路径不存在", source);
        return std::vector<fs::path>{};
    }
    // From here on the target's real path is used, so the recorded paths and fingerprints do not
    // depend on the link the user gave.
    const fs::path resolved = fs::canonical(given, ec);
    if (ec) return fail("读取素材来源失败：" + source + "，" + os_error_text(ec));
    std::vector<fs::path> candidates;
    std::vector<PassedOverEntry> passed_over;
    // A source that is neither a regular file nor a folder, such as a FIFO, takes neither branch
    // and ends up with the "no media" reason below.
    if (fs::is_regular_file(status)) {
        if (!is_valid_utf8(resolved.native())) {
            passed_over.push_back({resolved, "文件名不是 UTF-8 编码，无法记录，已跳过"});
        } else if (classify_media_type(resolved)) {
            candidates.push_back(resolved);
        }
    } else if (fs::is_directory(status)) {
        TRY(walk_sucai_media_files(resolved, candidates, passed_over));
    }
    for (const auto& entry : passed_over) skipped.add(entry.reason, display_path(entry.path));
    // Added only when nothing else explains the empty result: a folder whose one clip has an
    // unusable name gets that reason, not two.
    if (candidates.empty() && passed_over.empty()) skipped.add("没有找到图片或视频素材", display_path(resolved));
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(candidates.size());
    // std::move is only a cast here. The path is moved inside emplace_back, after the key has been
    // computed from it, so the order of the two arguments does not matter.
    for (auto& c : candidates) keyed.emplace_back(media_path_sort_key(c), std::move(c));
    // Equal keys keep the order of the walk, so of "Clip.MP4" and "clip.mp4" in one folder the
    // capitalised one comes first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> files;
    files.reserve(keyed.size());
    for (auto& [key, file] : keyed) files.push_back(std::move(file));
    return files;
}

// The import's answer to the page: what was recorded, what was passed over
// and the library's state after it.
Result<json::Value> import_answer(json::Array imported, json::Array skipped, const std::string& library_id,
                                  const std::string& library_name) {
    // The assignments follow the byte order of keys that the test expects in the reply, so a new
    // key belongs at its sorted place.
    json::Object result;
    // Counted before the array is moved from; the same holds for skipped_count below.
    const auto imported_count = static_cast<std::uint64_t>(imported.size());
    result["copied"] = imported;
    result["copied_count"] = imported_count;
    result["imported"] = std::move(imported);
    result["imported_count"] = imported_count;
    result["library_id"] = library_id;
    result["library_name"] = library_name;
    result["library_root"] = "";
    const auto skipped_count = static_cast<std::uint64_t>(skipped.size());
    result["skipped"] = std::move(skipped);
    result["skipped_count"] = skipped_count;
    result["status"] = TRY(get_sucai_db_status());
    return json::Value(std::move(result));
}

// The rows become permanent only at the commit near the end, so an error return from any source
// before it records nothing.
Result<json::Value> import_sources(std::string_view library_id_arg, const std::vector<std::string>& source_paths) {
    const std::string library_id = trim_unicode_copy(library_id_arg);
    if (library_id.empty()) return fail("素材库不能为空。");
    const std::vector<std::string> sources = cleaned_sources(source_paths);
    if (sources.empty()) return fail("请先拖入或填写素材来源路径。");

    auto db = TRY(open_sucai_db());
    auto library = query_one_row(db, "SELECT name, root_path FROM libraries WHERE id = ?1 LIMIT 1", {library_id});
    // There are two layers to test: the Result tells whether the query ran, the optional inside it
    // whether a row was found.
    if (!library) return fail("读取素材库失败：" + library.error());
    if (!*library) return fail("素材库不存在。");
    const std::string library_name = (**library)[0];

    // The library's texts one statement gives, each once.
    auto read_texts = [&](const char* sql) -> Result<std::unordered_set<std::string>> {
        std::unordered_set<std::string> out;
        auto stmt = TRY(db.prepare(sql));
        // Both halves of the UNION use ?1, so one bind serves the whole statement.
        TRY(stmt.bind(1, library_id));
        while (TRY(stmt.step()) == sqlite::Step::row) out.insert(stmt.column_text(0));
        return out;
    };
    // No status is asked for, so completed and deleted entries block their path as well as pending
    // ones, and so do organised materials.
    auto known = read_texts(
        "SELECT fingerprint FROM materials WHERE library_id = ?1 AND fingerprint <> '' UNION "
        "SELECT fingerprint FROM source_materials WHERE library_id = ?1 AND fingerprint <> ''");
    if (!known) return fail("读取已有素材指纹失败：" + known.error());
    // Rows of earlier versions carry a fingerprint of the lowercased path;
    // their exact paths keep them from being imported a second time.
    auto known_paths = read_texts(
        "SELECT path FROM materials WHERE library_id = ?1 AND path <> '' UNION "
        "SELECT original_path FROM source_materials WHERE library_id = ?1");
    if (!known_paths) return fail("读取已有素材指纹失败：" + known_paths.error());

    // A large folder's rows land at random places of the fingerprint index:
    // with the default cache the transaction spills pages to the file and
    // reads them back. The cache grows only as far as the import needs.
    if (auto r = db.exec("PRAGMA cache_size = -65536"); !r) return fail("打开素材导入事务失败：" + r.error());
    const std::int64_t now = unix_micros_now();
    auto tx = begin_sucai_write(db, "打开素材导入事务失败：");
    if (!tx) return fail(tx.error());

    // ?7 fills both times of a new row. On a conflict created_at is left out of the SET list and
    // keeps its first value, and a completed row stays completed while any other status returns to
    // pending.
    auto prepared = db.prepare(
        "INSERT INTO source_materials (id, library_id, original_path, file_name, type, fingerprint, status, "
        "error_message, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', '', ?7, ?7) "
        "ON CONFLICT DO UPDATE SET original_path = excluded.original_path, "
        "file_name = excluded.file_name, type = excluded.type, "
        "status = CASE WHEN source_materials.status = 'completed' THEN 'completed' ELSE 'pending' END, "
        "error_message = '', updated_at = excluded.updated_at");
    if (!prepared) return fail("写入待整理素材失败：" + prepared.error());
    // Held in an optional so that it can be destroyed by hand while this scope is still open.
    std::optional<sqlite::Statement> upsert(std::move(*prepared));
    // Prepared once: a large folder would otherwise parse it for every file.
    auto prepared_lookup = db.prepare(kSourceLookup);
    if (!prepared_lookup) return fail("读取已有素材编号失败：" + prepared_lookup.error());
    std::optional<sqlite::Statement> lookup(std::move(*prepared_lookup));
    auto existing_source_id = [&](const std::string& fingerprint) -> Result<std::optional<std::string>> {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
        // previous lookup may have stopped on a row.
        TRY(lookup->reset());
        TRY(lookup->bind(1, library_id));
        TRY(lookup->bind(2, fingerprint));
        if (TRY(lookup->step()) != sqlite::Step::row) return std::optional<std::string>{};
        return std::optional<std::string>(lookup->column_text(0));
    };

    // Empty until a row with a new number has been written.
    std::optional<std::uint64_t> next_number;
    json::Array imported;
    SkippedSources skipped;
    for (const auto& source : sources) {
        const std::vector<fs::path> files = TRY(source_media_files(source, skipped));
        for (const auto& file : files) {
            const std::string shown = display_path(file);
            std::string fingerprint = sucai_path_fingerprint(file);
            if (known->contains(fingerprint) || known_paths->contains(shown)) {
                skipped.add("素材库中已存在相同路径", shown);
                continue;
            }
            // The dereference is sound because source_media_files returns only paths that this
            // same function classified as media.
            const std::string type = *classify_media_type(file);
            auto existing = existing_source_id(fingerprint);
            if (!existing) return fail("读取已有素材编号失败：" + existing.error());
            // Set only when a new number is taken, so reusing an existing id does not move the
            // counter.
            std::optional<std::uint64_t> fresh;
            std::string id;
            if (*existing) {
                id = std::move(**existing);
            } else {
                // The table is asked once, then the count goes on in memory: if the largest id is
                // src_0041, the first file gets src_0042 and the next two 43 and 44 without
                // another query.
                fresh = next_number ? *next_number : TRY(next_sucai_record_number(db, "source_materials", "src"));
                id = format_sucai_record_id("src", *fresh, 4);
            }
            auto write = [&]() -> Status {
                TRY(upsert->reset());
                TRY(upsert->bind(1, id));
                TRY(upsert->bind(2, library_id));
                TRY(upsert->bind(3, shown));
                TRY(upsert->bind(4, file_name_text(file)));
                TRY(upsert->bind(5, type));
                TRY(upsert->bind(6, fingerprint));
                TRY(upsert->bind(7, now));
                return upsert->run();
            };
            if (auto r = write(); !r) return fail("写入待整理素材失败：" + r.error());
            // From the first write on this transaction holds the write lock:
            // nobody else adds rows, so the next number is ours to count on.
            if (fresh) next_number = *fresh + 1;
            // Makes a file named twice in one call, directly and through its folder, a duplicate
            // the second time.
            known->insert(std::move(fingerprint));
            json::Object item;
            item["source"] = shown;
            item["status"] = "pending";
            imported.emplace_back(std::move(item));
        }
    }
    // Runs even when every file was skipped, so an import without new rows still moves the
    // library's updated_at.
    auto touch = [&]() -> Status {
        auto stmt = TRY(db.prepare("UPDATE libraries SET updated_at = ?1 WHERE id = ?2"));
        TRY(stmt.bind(1, now));
        TRY(stmt.bind(2, library_id));
        return stmt.run();
    };
    if (auto r = touch(); !r) return fail("更新素材库状态失败：" + r.error());
    upsert.reset();  // both finalised before the commit
    lookup.reset();
    if (auto r = tx->commit(); !r) return fail("保存素材导入失败：" + r.error());

    return import_answer(std::move(imported), std::move(skipped.items), library_id, library_name);
}

}  // namespace

// A damaged page of the file may first show here: the page is told of it
// with the status, whoever called.
Result<json::Value> run_sucai_import(std::string_view library_id, const std::vector<std::string>& source_paths) {
    auto out = import_sources(library_id, source_paths);
    // Every failure is passed on, refused arguments included; nothing is sorted out here.
    if (!out) note_sucai_db_damage(out.error());
    return out;
}

namespace {

Result<json::Value> clear_pending_sources(std::string_view library_id_arg) {
    const std::string library_id = trim_unicode_copy(library_id_arg);
    if (library_id.empty()) return fail("素材库不能为空。");
    auto db = TRY(open_sucai_db());
    auto exists = query_one_row(db, "SELECT 1 FROM libraries WHERE id = ?1 LIMIT 1", {library_id});
    if (!exists) return fail("读取素材库失败：" + exists.error());
    // Without this check the DELETE for an unknown id would remove zero rows and look like a
    // success.
    if (!*exists) return fail("素材库不存在。");
    const std::int64_t now = unix_micros_now();
    auto remove = [&]() -> Result<std::int64_t> {
        // The completed and deleted rows that stay keep blocking their paths, while the paths of
        // removed rows can be imported again.
        auto stmt = TRY(db.prepare(
            "DELETE FROM source_materials WHERE library_id = ?1 AND status IN ('pending', 'failed', 'processing')"));
        TRY(stmt.bind(1, library_id));
        TRY(stmt.run());
        // Has to be read before the UPDATE of the library, which would replace the count.
        return db.changes();
    };
    auto cleared = remove();
    if (!cleared) return fail("清除待整理素材失败：" + cleared.error());
    // Unlike an import, a call that removes nothing leaves the library's updated_at alone.
    if (*cleared > 0) {
        auto touch = [&]() -> Status {
            auto stmt = TRY(db.prepare("UPDATE libraries SET updated_at = ?1 WHERE id = ?2"));
            TRY(stmt.bind(1, now));
            TRY(stmt.bind(2, library_id));
            return stmt.run();
        };
        if (auto r = touch(); !r) return fail("更新素材库状态失败：" + r.error());
    }
    json::Object out;
    out["cleared_count"] = static_cast<std::uint64_t>(*cleared);
    out["status"] = TRY(get_sucai_db_status());
    return json::Value(std::move(out));
}

}  // namespace

Result<json::Value> clear_sucai_pending_sources(std::string_view library_id) {
    auto out = clear_pending_sources(library_id);
    if (!out) note_sucai_db_damage(out.error());
    return out;
}

}  // namespace tarvo::sucai
