/*
 * Deletes stored materials one at a time or in batches: database rows, the local file and the
 * cached thumbnail. Both entry forms open one write transaction and run the same per-material
 * routine, which does its path and sharing checks first, then the row changes, and removes the
 * file last. An unlink cannot be rolled back, so a row failure must come before it. Thumbnail
 * files are handled only after the commit, and trouble there becomes a warning. The two outer
 * functions open the database, call these forms and turn the outcome into JSON. A process-wide
 * fault name lets a chosen step fail on purpose.
 */
#include "sucai/delete.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/link_index.h"
#include "sucai/status.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

std::mutex g_fault_mutex;
// Empty means that no step is made to fail. Read and written only under g_fault_mutex.
std::optional<std::string> g_fault;

// Succeeds unless the stored name equals `step` exactly. Callers ask before the real work and skip
// that work on failure, so an injected fault takes the same error path as a real one.
Status fault_at(std::string_view step) {
    std::lock_guard lock(g_fault_mutex);
    if (g_fault && *g_fault == step) return fail("injected fault");
    return {};
}

// `sql` must take the id as ?1 and need no other value. A delete that matches no row still counts
// as success, so a material without usage or segment rows passes.
Status run_with_id(sqlite::Database& db, const std::string& sql, const std::string& id) {
    auto stmt = TRY(db.prepare(sql));
    TRY(stmt.bind(1, id));
    return stmt.run();
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

namespace detail {
// The fault stays set until it is cleared or replaced, so the matching step fails each time it is
// reached. Names that take effect are the ones passed to fault_at, such as "usage", "file" or
// "commit"; another string changes nothing.
void set_sucai_delete_fault(std::string step) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(step);
}
void clear_sucai_delete_fault() {
    std::lock_guard lock(g_fault_mutex);
    g_fault.reset();
}
}  // namespace detail

// Resolves links in the part of the path that exists and appends the missing rest as written, so a
// file that is already gone can still be placed. With /lib present but /lib/a missing,
// /lib/a/b.mp4 sets aside "b.mp4", then "a", and yields the real place of /lib followed by
// a/b.mp4.
Result<fs::path> canonicalize_existing_prefix(const fs::path& path) {
    std::vector<fs::path> aside;
    fs::path current = path;
    while (true) {
        std::error_code ec;
        auto canonical = fs::canonical(current, ec);
        if (!ec) {
            // Names were collected from the end of the path upwards, so they are put back in
            // reverse.
            for (auto it = aside.rbegin(); it != aside.rend(); ++it) canonical /= *it;
            return canonical;
        }
        // Only a missing entry justifies going up a level. Another error, such as denied access,
        // leaves the real place unknown and ends the attempt.
        if (ec != std::errc::no_such_file_or_directory) return fail(error_text(ec));
        const auto name = current.filename();
        // A missing part named ".." or "." cannot be appended as text: it would move the result or
        // leave it unresolved. An empty name comes from a trailing slash or a bare root.
        if (name.empty() || name == ".." || name == ".") return fail(error_text(ec));
        aside.push_back(name);
        if (!current.has_parent_path() || current.parent_path() == current) return fail("没有可验证的父目录");
        current = current.parent_path();
    }
}

// Returns nothing when there is nothing to report, otherwise a warning text; it never fails the
// deletion. The material's own thumbnail row must be gone before the call, or the reference query
// below would count it and keep the file.
std::optional<std::string> clean_sucai_thumbnail_cache(sqlite::Database& db, const fs::path& thumbnail_dir,
                                                       const std::string& stored_path) {
    const std::string prefix = "素材已删除，但缩略图缓存未清理：";
    std::error_code ec;
    // Looks at the entry itself without following a link, so the later regular-file test rejects a
    // link even when its target is a regular file.
    const auto status = fs::symlink_status(stored_path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return prefix + stored_path + "，" + error_text(ec);
    }
    if (!fs::exists(status)) return std::nullopt;
    std::error_code ec_file, ec_dir;
    const auto file = fs::canonical(stored_path, ec_file);
    const auto dir = fs::canonical(thumbnail_dir, ec_dir);
    // Both paths are compared in canonical form, so a linked folder inside the cache path cannot
    // lead the removal outside the thumbnail folder.
    if (ec_file || ec_dir || !path_strictly_within(file, dir) || !fs::is_regular_file(status)) {
        return prefix + "缓存路径不在预期目录内或不是普通文件：" + stored_path;
    }
    auto shared = query_one_row(db, "SELECT EXISTS(SELECT 1 FROM material_thumbnails WHERE path = ?1)", {stored_path});
    // When the references cannot be read the file is kept: a leftover cache file costs less than
    // one another material still needs.
    if (!shared) return prefix + "无法确认缓存引用：" + shared.error();
    if (*shared && (**shared)[0] == "1") return prefix + "其他素材仍引用此缓存，已保留。";
    // remove returns false with no error when the file has vanished meanwhile, which is not worth
    // a warning.
    if (!fs::remove(stored_path, ec) && ec) return prefix + stored_path + "，" + error_text(ec);
    return std::nullopt;
}

namespace {

// The library folder and the file as written, "." and ".." worked out but no
// link followed: where the row says the file is.
bool lexically_within(const fs::path& inner, const fs::path& outer) {
    std::vector<fs::path> in, out;
    // A path written with a trailing slash ends in an empty element; dropping it makes "/lib/" and
    // "/lib" compare equal.
    for (const auto& part : inner.lexically_normal()) {
        if (!part.empty()) in.push_back(part);
    }
    for (const auto& part : outer.lexically_normal()) {
        if (!part.empty()) out.push_back(part);
    }
    // Whole elements are compared, not characters: /lib2/a is not within /lib. Equal paths count
    // as within.
    return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The relative paths that may start with white space, which the resolution
// trims: each range of first bytes [low, high) of the white space characters.
constexpr std::pair<std::string_view, std::string_view> kLeadingSpace[] = {
    {"\x09", "\x0E"},
    {" ", "!"},
    {"\xC2\x85", "\xC2\x86"},
    {"\xC2\xA0", "\xC2\xA1"},
    {"\xE1\x9A\x80", "\xE1\x9A\x81"},
    {"\xE2\x80\x80", "\xE2\x80\x8B"},
    {"\xE2\x80\xA8", "\xE2\x80\xAA"},
    {"\xE2\x80\xAF", "\xE2\x80\xB0"},
    {"\xE2\x81\x9F", "\xE2\x81\xA0"},
    {"\xE3\x80\x80", "\xE3\x80\x81"},
};

// The rows that may name a file called `name`: those whose stored path ends
// in it, whose file name is it, whose relative path's last element starts
// with it (the resolution trims white space after it) and whose relative
// path starts with white space (trimmed before it), all through indexes.
Result<sqlite::Statement> rows_naming(sqlite::Database& db, const std::string& id, const std::string& name) {
    // Parameters are ?1 for the id to leave out, ?2 for the name, ?3 for the upper end of the name
    // range, then two for each white space range: the first uses ?4 and ?5, the tenth ?22 and ?23.
    // The bind loop below must follow the same numbering.
    std::string sql =
        "SELECT m.path, m.relative_path, l.root_path FROM materials m JOIN libraries l ON l.id = m.library_id "
        "WHERE m.id <> ?1 AND (" SUCAI_LAST_PATH_ELEMENT("m.path") " = ?2 OR m.file_name = ?2 OR (" SUCAI_LAST_PATH_ELEMENT(
            "m.relative_path") " >= ?2 AND " SUCAI_LAST_PATH_ELEMENT("m.relative_path") " < ?3)";
    for (std::size_t i = 0; i < std::size(kLeadingSpace); ++i) {
        const std::string low = "?" + std::to_string(4 + 2 * i), high = "?" + std::to_string(5 + 2 * i);
        sql += " OR (m.relative_path >= " + low + " AND m.relative_path < " + high + ")";
    }
    auto stmt = TRY(db.prepare(sql + ")"));
    TRY(stmt.bind(1, id));
    TRY(stmt.bind(2, name));
    // The range from `name` up to this bound holds every text that begins with it: "a.mp4 " but
    // also "a.mp4x". Extra candidates do no harm, since the caller compares file identity.
    TRY(stmt.bind(3, name + "\xF5"));  // above every byte of UTF-8 text
    for (std::size_t i = 0; i < std::size(kLeadingSpace); ++i) {
        TRY(stmt.bind(static_cast<int>(4 + 2 * i), std::string(kLeadingSpace[i].first)));
        TRY(stmt.bind(static_cast<int>(5 + 2 * i), std::string(kLeadingSpace[i].second)));
    }
    return stmt;
}

// Whether a material other than `id` names the file, by any spelling of its
// path: the file's identity (device and inode, links followed) decides, not
// the text. Every spelling of one path ("/./", "//", a linked folder, a
// relative path, white space the resolution trims) ends in the same name, and
// a link of another name to the file is one of the links the library folders
// hold: the candidates are the rows that may name one of these names, found
// through the indexes; they are then resolved and compared with the file.
Result<bool> another_material_names(sqlite::Database& db, const std::string& id, const fs::path& verified_file) {
    // The file must exist here, as its device and inode are what the candidates are compared with;
    // the caller asks only after finding a regular file.
    struct stat own {};
    if (::stat(verified_file.c_str(), &own) != 0) return fail(os_error_text(errno));
    std::set<std::string> names{verified_file.filename().string()};
    std::vector<fs::path> roots;
    {
        auto libraries = TRY(db.prepare("SELECT DISTINCT root_path FROM libraries"));
        while (TRY(libraries.step()) == sqlite::Step::row) roots.emplace_back(libraries.column_text(0));
    }
    // A row may name the file through a link called something else, so the names of links found
    // under all library folders are searched too. The set drops repeated names.
    for (const auto& link : links_to_file(roots, own)) names.insert(link.filename().string());
    for (const auto& name : names) {
        auto others = TRY(rows_naming(db, id, name));
        while (TRY(others.step()) == sqlite::Step::row) {
            const auto other =
                resolve_material_path(others.column_text(2), others.column_text(1), others.column_text(0));
            struct stat st {};
            // A candidate that cannot be read with stat is passed over, as a missing path does not
            // name the existing file. Hard links share the inode and therefore match.
            if (::stat(other.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino) return true;
        }
    }
    return false;
}

// What one deletion leaves for its caller: the cache path, read before its row goes and cleaned
// after the commit, and whether the file is gone, which decides the message if the commit fails.
struct MaterialDeletion {
    std::optional<std::string> thumbnail_path;
    std::vector<std::string> warnings;
    bool removed_file = false;
};

// Deletes one material's rows, and its file when it provably belongs to it,
// inside the caller's transaction (which the caller commits).
Result<MaterialDeletion> delete_material_in_transaction(sqlite::Database& db, const std::string& id,
                                                        bool thumbnails) {
    MaterialDeletion done_so_far;
    auto row = query_one_row(db,
                             "SELECT m.library_id, m.path, m.relative_path, m.fingerprint, l.root_path FROM materials m "
                             "JOIN libraries l ON l.id = m.library_id WHERE m.id = ?1",
                             {id});
    if (!row) return fail("读取素材失败：" + row.error());
    if (!*row) return fail("没有找到要删除的素材。");
    // These names refer to the strings inside `row`, which must stay alive and unchanged for the
    // rest of the function.
    const auto& [library_id, stored_path, relative_path, fingerprint, root_path] =
        std::tie((**row)[0], (**row)[1], (**row)[2], (**row)[3], (**row)[4]);

    const fs::path root(root_path);
    // A relative folder would be resolved against the process's current directory, and the
    // containment checks below would then judge the wrong place.
    if (!root.is_absolute()) return fail("素材库目录不是有效的绝对路径，已停止删除。");
    const std::string relative(trim_unicode(relative_path));
    if (!relative.empty()) {
        const fs::path rel(relative);
        if (rel.has_root_path()) return fail("素材相对路径超出素材库目录，已停止删除。");
        // Any ".." element is refused, even one that stays inside the folder, such as a/../b.mp4.
        for (const auto& part : rel) {
            if (part == "..") return fail("素材相对路径超出素材库目录，已停止删除。");
        }
    }
    const std::string file_text = resolve_material_path(root_path, relative_path, stored_path);
    const fs::path file(file_text);
    if (!file.is_absolute()) return fail("素材路径不是有效的绝对路径，已停止删除。");
    auto verified_root = canonicalize_existing_prefix(root);
    if (!verified_root) return fail("无法验证素材库目录：" + verified_root.error());
    auto verified_file = canonicalize_existing_prefix(file);
    if (!verified_file) return fail("无法验证素材文件路径：" + verified_file.error());
    // A file the row places outside the library folder is not the library's
    // (the storage move leaves a file it could not copy where it was): the
    // rows go, the file stays. A file written inside the folder whose real
    // place is elsewhere (a link leads out), or the folder itself, is refused.
    bool keep_file = false;
    if (!path_strictly_within(*verified_file, *verified_root)) {
        // With the folder /data/lib, the file /other/a.mp4 passes this test and only loses its
        // rows. Refused are /data/lib/x/a.mp4 when x links elsewhere, /data/lib itself, and /data,
        // which contains the folder.
        if (lexically_within(file, root) || lexically_within(root, file)) {
            return fail("素材文件不在素材库目录内，已停止删除：" + display_path(file));
        }
        keep_file = true;
        done_so_far.warnings.push_back("素材文件不在素材库目录内，已只删除素材记录，文件保留在原处：" +
                                       display_path(file));
    }
    // A link in place of the file leads the canonical form elsewhere; the
    // file's own entry is what is judged.
    bool has_file = false;
    if (!keep_file) {
        std::error_code ec;
        const auto own = fs::symlink_status(file, ec);
        // A missing file is no error: the rows are still deleted. This is what lets a retry finish
        // after the file was removed but the commit failed.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return fail("读取素材文件失败：" + display_path(file) + "，" + error_text(ec));
        }
        if (!ec && fs::exists(own)) {
            if (!fs::is_regular_file(own)) return fail("素材路径不是普通文件，已停止删除：" + display_path(file));
            has_file = true;
        }
    }
    if (has_file) {
        // Runs before the first delete and sees the rows as they stand in the transaction. Two
        // materials that name one file are therefore both refused, even in the same batch, because
        // the refused first one keeps its row.
        auto shared = another_material_names(db, id, *verified_file);
        if (!shared) return fail("读取素材文件引用失败：" + shared.error());
        if (*shared) return fail("其他素材记录仍引用同一个本地文件，已停止删除，避免损坏其他素材。");
    }
    if (thumbnails) {
        auto t = query_one_row(db, "SELECT path FROM material_thumbnails WHERE material_id = ?1", {id});
        if (!t) return fail("读取缩略图索引失败：" + t.error());
        if (*t) done_so_far.thumbnail_path = (**t)[0];
    }
    struct Removal {
        const char* step;
        const char* table;
        const char* label;
    };
    // Rows that point to the material go before the material itself. Table names cannot be bound
    // as parameters, so they are joined into the SQL from these fixed literals; only the id is
    // bound.
    for (const Removal& r : {Removal{"usage", "material_usage_events", "素材使用记录"},
                             Removal{"embeddings", "material_embeddings", "素材向量"},
                             Removal{"segments", "material_segments", "素材片段"}}) {
        auto done = fault_at(r.step);
        if (done) done = run_with_id(db, std::string("DELETE FROM ") + r.table + " WHERE material_id = ?1", id);
        if (!done) return fail(std::string("删除") + r.label + "失败：" + done.error());
    }
    // Preparing a delete on a table that does not exist would fail, hence the flag from
    // has_thumbnail_table.
    if (thumbnails) {
        auto done = fault_at("thumbnails");
        if (done) done = run_with_id(db, "DELETE FROM material_thumbnails WHERE material_id = ?1", id);
        if (!done) return fail("删除缩略图索引失败：" + done.error());
    }
    {
        auto done = fault_at("material");
        if (done) done = run_with_id(db, "DELETE FROM materials WHERE id = ?1", id);
        if (!done) return fail("删除素材记录失败：" + done.error());
    }
    // A blank fingerprint identifies nothing and would mark every source in the library whose
    // fingerprint is equally blank.
    if (!is_blank(fingerprint)) {
        // Inside a lambda the early returns of TRY end only this step, so each failure gets the
        // same message prefix below.
        auto mark = [&]() -> Status {
            TRY(fault_at("sources"));
            auto stmt = TRY(db.prepare(
                "UPDATE source_materials SET status = 'deleted', updated_at = ?3 WHERE library_id = ?1 AND "
                "fingerprint = ?2"));
            TRY(stmt.bind(1, library_id));
            TRY(stmt.bind(2, fingerprint));
            TRY(stmt.bind(3, unix_micros_now()));
            return stmt.run();
        };
        if (auto done = mark(); !done) return fail("标记原始素材来源失败：" + done.error());
    }
    if (has_file) {
        std::error_code rc;
        auto injected = fault_at("file");
        if (!injected) {
            return fail("删除素材文件失败，数据库记录已保留：" + display_path(*verified_file) + "，" + injected.error());
        }
        LinkFolderRemoval folder(verified_file->parent_path());
        // A file that disappeared since the check counts as removed. A real failure returns before
        // folder.done(), and the error makes the caller undo the row changes above.
        if (!fs::remove(*verified_file, rc) && rc && rc != std::errc::no_such_file_or_directory) {
            return fail("删除素材文件失败，数据库记录已保留：" + display_path(*verified_file) + "，" + error_text(rc));
        }
        folder.done();
        done_so_far.removed_file = true;
    }
    return done_so_far;
}

Result<bool> has_thumbnail_table(sqlite::Database& db) {
    auto has_table = query_one_row(
        db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'material_thumbnails')", {});
    if (!has_table) return fail("读取缩略图索引状态失败：" + has_table.error());
    return *has_table && (**has_table)[0] == "1";
}

// Once a file is gone a failed commit leaves rows without it, so the message then asks for a retry
// instead of reporting a plain failure.
Status commit_deletion(sqlite::Transaction& tx, bool removed_file) {
    auto committed = fault_at("commit");
    if (committed) committed = tx.commit();
    if (!committed) {
        if (removed_file) {
            return fail("素材文件已删除，但数据库提交失败：" + committed.error() + "。请重试删除以清理残留记录。");
        }
        return fail("素材删除记录提交失败：" + committed.error());
    }
    return {};
}

}  // namespace

// Deletes one material in its own transaction and returns the warnings. Errors before the commit
// return without committing; the cache file is touched only once the rows are really gone, so a
// failed commit leaves it with its row.
Result<std::vector<std::string>> delete_sucai_material_safely(sqlite::Database& db, std::string_view material_id,
                                                              const fs::path& thumbnail_dir) {
    const std::string id(trim_unicode(material_id));
    if (id.empty()) return fail("素材不能为空。");
    auto tx = begin_sucai_write(db, "打开素材删除事务失败：");
    if (!tx) return fail(tx.error());
    const bool thumbnails = TRY(has_thumbnail_table(db));
    auto deletion = TRY(delete_material_in_transaction(db, id, thumbnails));
    TRY(commit_deletion(*tx, deletion.removed_file));
    if (deletion.thumbnail_path) {
        if (auto w = clean_sucai_thumbnail_cache(db, thumbnail_dir, *deletion.thumbnail_path)) {
            deletion.warnings.push_back(*w);
        }
    }
    return std::move(deletion.warnings);
}

// A refused material goes to `failed` with its reason while the others continue; a savepoint or
// commit error fails the whole call. An id given twice is deleted once and then listed in
// `failed`, since its row is no longer found.
Result<SucaiBatchDeletion> delete_sucai_materials_safely(sqlite::Database& db,
                                                         const std::vector<std::string>& material_ids,
                                                         const fs::path& thumbnail_dir) {
    SucaiBatchDeletion out;
    auto tx = begin_sucai_write(db, "打开素材删除事务失败：");
    if (!tx) return fail(tx.error());
    const bool thumbnails = TRY(has_thumbnail_table(db));
    bool removed_file = false;
    std::vector<std::string> cached;
    for (const auto& raw : material_ids) {
        const std::string id(trim_unicode(raw));
        if (id.empty()) {
            // The text is reported as it was given, because nothing is left after trimming; other
            // failures carry the trimmed id.
            out.failed.push_back({raw, "素材不能为空。"});
            continue;
        }
        // Each material inside a savepoint of the one transaction: a refused
        // one is rolled back alone and the others go on.
        if (auto r = db.exec("SAVEPOINT sucai_delete_one"); !r) return fail("打开素材删除事务失败：" + r.error());
        auto deletion = delete_material_in_transaction(db, id, thumbnails);
        if (!deletion) {
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow
            // before the next material opens one of the same name.
            if (auto r = db.exec("ROLLBACK TO sucai_delete_one; RELEASE sucai_delete_one"); !r) {
                return fail("撤销素材删除失败：" + r.error());
            }
            out.failed.push_back({id, deletion.error()});
            continue;
        }
        if (auto r = db.exec("RELEASE sucai_delete_one"); !r) return fail("保存素材删除失败：" + r.error());
        removed_file = removed_file || deletion->removed_file;
        out.deleted.push_back(id);
        for (auto& w : deletion->warnings) out.warnings.push_back(std::move(w));
        if (deletion->thumbnail_path) cached.push_back(std::move(*deletion->thumbnail_path));
    }
    TRY(commit_deletion(*tx, removed_file));
    // Waits until all rows are committed, so materials of this batch that shared a cache file no
    // longer count as users of it. The first pass removes the file and the second finds nothing to
    // do.
    for (const auto& path : cached) {
        if (auto w = clean_sucai_thumbnail_cache(db, thumbnail_dir, path)) out.warnings.push_back(*w);
    }
    return out;
}

// Uses the "thumbnails" folder under the root directory as the cache. The inner block ends the
// database handle's life before the status is read, so the status reflects the finished deletion.
// Warnings are part of a successful answer.
Result<json::Value> delete_sucai_material(std::string_view material_id) {
    std::vector<std::string> warnings;
    {
        auto db = TRY(open_sucai_db());
        warnings = TRY(delete_sucai_material_safely(db, material_id, sucai_root_dir() / "thumbnails"));
    }
    json::Object out;
    out["status"] = TRY(get_sucai_db_status());
    json::Array list;
    for (auto& w : warnings) list.emplace_back(w);
    out["warnings"] = std::move(list);
    return json::Value(std::move(out));
}

// Refusals of single materials are returned under "failed", each with its id and error, inside a
// successful result; callers must look there and not only at whether the call succeeded.
Result<json::Value> delete_sucai_materials(const std::vector<std::string>& material_ids) {
    SucaiBatchDeletion batch;
    {
        auto db = TRY(open_sucai_db());
        batch = TRY(delete_sucai_materials_safely(db, material_ids, sucai_root_dir() / "thumbnails"));
    }
    json::Object out;
    json::Array deleted;
    for (auto& id : batch.deleted) deleted.emplace_back(id);
    out["deleted"] = std::move(deleted);
    json::Array failed;
    for (auto& f : batch.failed) {
        json::Object item;
        item["error"] = f.error;
        item["material_id"] = f.material_id;
        failed.emplace_back(std::move(item));
    }
    out["failed"] = std::move(failed);
    out["status"] = TRY(get_sucai_db_status());
    json::Array list;
    for (auto& w : batch.warnings) list.emplace_back(w);
    out["warnings"] = std::move(list);
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
