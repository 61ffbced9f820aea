/*
 * Builds the one JSON reply that describes the material database: its libraries with counters, its
 * most recently changed materials, and warnings. The entry point opens the database, falls back to
 * a read-only open when that fails on a file that was already there, then runs one query for the
 * libraries and one for the materials. A row passes through a record builder that fails on a badly
 * typed column, and the reader turns that failure into a warning and goes on. One warnings array
 * is handed through both readers, so its order follows the order of the steps.
 */
#include "sucai/status.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "sucai/columns.h"
#include "sucai/db.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// How a warning names a row that cannot be read: its id when that is text,
// else its row number.
std::string row_name(const sqlite::Statement& stmt, int id_column, int rowid_column) {
    if (auto id = text_column(stmt, id_column, "id")) return *id;
    return "rowid " + std::to_string(stmt.column_int64(rowid_column));
}

// Expects the column order of the query in read_libraries. A text column of the wrong type ends
// the record at its TRY, before the counters are queried. The counters come from five further
// queries on the same connection while the outer statement is still part way through its rows, so
// the cost grows with the number of libraries.
Result<json::Object> library_record(sqlite::Database& db, const sqlite::Statement& stmt) {
    const std::string id = TRY(text_column(stmt, 0, "id"));
    json::Object library;
    library["id"] = id;
    library["name"] = TRY(text_column(stmt, 1, "name"));
    library["root_path"] = TRY(text_column(stmt, 2, "root_path"));
    library["description"] = TRY(text_column(stmt, 3, "description"));
    // Both timestamps are taken without TRY, so a value of an unexpected type here does not cost
    // the library its place in the list.
    library["created_at"] = any_column(stmt, 4);
    library["updated_at"] = any_column(stmt, 5);
    // Each of the five counts has a single placeholder, and this one key fills it.
    const std::vector<std::string> key{id};
    const auto materials = count_or_zero(db, "SELECT COUNT(*) FROM materials WHERE library_id = ?", key);
    const auto analyzed = count_or_zero(
        db, "SELECT COUNT(*) FROM materials WHERE library_id = ? AND analysis_status = 'completed'", key);
    const auto embedded = count_or_zero(
        db, "SELECT COUNT(*) FROM materials WHERE library_id = ? AND embedding_status = 'completed'", key);
    const auto sources = count_or_zero(db, "SELECT COUNT(*) FROM source_materials WHERE library_id = ?", key);
    // Failed and half-processed sources count as pending too, so this number falls only when a
    // source reaches some other status or goes away.
    const auto pending_sources = count_or_zero(
        db,
        "SELECT COUNT(*) FROM source_materials WHERE library_id = ? AND status IN ('pending', 'failed', "
        "'processing')",
        key);
    library["collection_count"] = 0;
    library["material_count"] = materials;
    library["analyzed_count"] = analyzed;
    library["embedded_count"] = embedded;
    // Whatever is not 'completed' is pending, failed analyses included: 10 materials with 7
    // analyzed give 3. The two counts come from separate queries and need not agree, so a
    // difference of -1 is shown as 0.
    library["pending_count"] = std::max<std::int64_t>(materials - analyzed, 0);
    library["source_count"] = sources;
    library["pending_source_count"] = pending_sources;
    return library;
}

// A row of the wrong shape (a value another writer stored with another type,
// such as a width of 1080.0) is left out with a warning that names it; the
// other rows are listed. Only a failure of the statement itself fails.
Result<json::Array> read_libraries(sqlite::Database& db, json::Array& warnings) {
    // The record builder reads by position, so a column added or moved here must be matched there.
    // The rowid stands last, at index 6, for row_name to fall back on.
    auto stmt = TRY(db.prepare(
        "SELECT id, name, root_path, description, created_at, updated_at, rowid FROM libraries "
        "ORDER BY updated_at DESC, created_at DESC"));
    json::Array out;
    while (TRY(stmt.step()) == sqlite::Step::row) {
        auto library = library_record(db, stmt);
        if (library) {
            out.emplace_back(std::move(*library));
        } else {
            warnings.emplace_back("素材库记录 " + row_name(stmt, 0, 6) + " 无法读取，已跳过：" + library.error());
        }
    }
    return out;
}

// Reads by position from the query in read_materials: 0 to 18 are the material's own columns, 19
// is the library's root. A failing TRY drops the whole record, never a single field, so the page
// does not get a half-filled material.
Result<json::Object> material_record(const sqlite::Statement& stmt) {
    json::Object m;
    m["id"] = TRY(text_column(stmt, 0, "id"));
    m["library_id"] = TRY(text_column(stmt, 1, "library_id"));
    // NULL is a normal value here and becomes JSON null; only a non-NULL value that is not text
    // rejects the row.
    if (stmt.is_null(2)) {
        m["collection_id"] = nullptr;
    } else {
        m["collection_id"] = TRY(text_column(stmt, 2, "collection_id"));
    }
    const std::string stored_path = TRY(text_column(stmt, 3, "path"));
    const std::string relative = TRY(text_column(stmt, 4, "relative_path"));
    // The root comes from a LEFT JOIN and is NULL when the material's library row is gone. Reading
    // it leniently keeps such a material in the list, where a TRY on text_column could reject it.
    const std::string root = text_or_empty(stmt, 19);
    m["path"] = resolve_material_path(root, relative, stored_path);
    m["relative_path"] = relative;
    m["file_name"] = TRY(text_column(stmt, 5, "file_name"));
    m["type"] = TRY(text_column(stmt, 6, "type"));
    m["duration_sec"] = TRY(real_or_null(stmt, 7, "duration_sec"));
    m["width"] = TRY(integer_or_null(stmt, 8, "width"));
    m["height"] = TRY(integer_or_null(stmt, 9, "height"));
    m["orientation"] = TRY(text_column(stmt, 10, "orientation"));
    m["summary"] = TRY(text_column(stmt, 11, "summary"));
    m["keywords_json"] = TRY(text_column(stmt, 12, "keywords_json"));
    m["quality_score"] = TRY(real_or_null(stmt, 13, "quality_score"));
    m["analysis_status"] = TRY(text_column(stmt, 14, "analysis_status"));
    m["embedding_status"] = TRY(text_column(stmt, 15, "embedding_status"));
    m["updated_at"] = any_column(stmt, 16);
    // Unlike collection_id, a NULL original path or name becomes an empty string, so the page
    // finds a string in both fields.
    m["original_path"] = stmt.is_null(17) ? std::string() : TRY(text_column(stmt, 17, "original_path"));
    m["original_file_name"] = stmt.is_null(18) ? std::string() : TRY(text_column(stmt, 18, "original_file_name"));
    m["collection_name"] = nullptr;
    return m;
}

Result<json::Array> read_materials(sqlite::Database& db, std::size_t limit, json::Array& warnings) {
    // A caller that wants only the libraries pays for no query at all.
    if (limit == 0) return json::Array();
    // The LIMIT counts rows before they are checked, so unreadable rows use up places: with a
    // limit of 50 and 2 bad rows the list holds 48 materials and two warnings are added. Index 20
    // is the rowid for row_name.
    auto stmt = TRY(db.prepare(
        "SELECT materials.id, materials.library_id, materials.collection_id, materials.path, "
        "materials.relative_path, materials.file_name, materials.type, materials.duration_sec, materials.width, "
        "materials.height, materials.orientation, materials.summary, materials.keywords_json, "
        "materials.quality_score, materials.analysis_status, materials.embedding_status, materials.updated_at, "
        "materials.original_path, materials.original_file_name, libraries.root_path, materials.rowid "
        "FROM materials LEFT JOIN libraries ON libraries.id = materials.library_id "
        "ORDER BY materials.updated_at DESC LIMIT ?1"));
    // A limit of 5000 is bound as 2000, and 50 stays 50. Taking the minimum before the cast also
    // matters for huge values: the largest size_t would turn into -1, which SQLite reads as no
    // limit.
    TRY(stmt.bind(1, static_cast<std::int64_t>(std::min(limit, kSucaiStatusMaterialLimit))));
    json::Array out;
    while (TRY(stmt.step()) == sqlite::Step::row) {
        auto material = material_record(stmt);
        if (material) {
            out.emplace_back(std::move(*material));
        } else {
            warnings.emplace_back("素材记录 " + row_name(stmt, 0, 20) + " 无法读取，已跳过：" + material.error());
        }
    }
    return out;
}

// Used both for the full reply and for the one without a database, so the page meets the same keys
// either way.
json::Object status_object(json::Array libraries, json::Array materials, json::Array warnings) {
    json::Object status;
    status["db_path"] = display_path(sucai_db_file_path());
    status["libraries"] = std::move(libraries);
    status["collections"] = json::Array();
    status["materials"] = std::move(materials);
    status["warnings"] = std::move(warnings);
    return status;
}

}  // namespace

Result<json::Value> get_sucai_db_status(std::size_t material_limit) {
    // Must be taken before the open. Afterwards the file's presence would no longer tell whether
    // there was a database at the start, and that decides below between an error and an empty
    // list.
    const bool existed = exists_no_follow(sucai_db_file_path());
    auto db = open_sucai_db();
    std::string not_updated;
    if (!db) {
        // A full or read-only data root: the status reads what the file
        // holds (nothing, when there is none yet) and says it could not be
        // brought up to date. A file that was there and cannot be read (or
        // was just set aside) leaves the open's own error.
        not_updated = "素材库数据库未能更新，列表按磁盘上已有的内容显示：" + db.error();
        if (existed) {
            auto read_only = open_sucai_db_for_reading();
            // `db` still holds the first open's failure at this point, and that is the one
            // reported, not the error of the read-only attempt.
            if (!read_only) return fail(std::move(db).error());
            db = std::move(read_only);
        }
    }
    json::Array warnings;
    // Collected after both open attempts, so that a notice they give rise to can still go out with
    // this reply.
    for (auto& notice : pending_sucai_db_notices()) warnings.emplace_back(std::move(notice));
    if (!not_updated.empty()) warnings.emplace_back(std::move(not_updated));
    // Reached only when the open failed and no file was there before: the reply succeeds with
    // empty lists, and the warning above carries the cause.
    if (!db) return json::Value(status_object({}, {}, std::move(warnings)));
    auto libraries = read_libraries(*db, warnings);
    if (!libraries) {
        // The raw error is passed on before it is wrapped in the message for the page. Rows that
        // were merely skipped do not come here, only a failed statement does.
        note_sucai_db_damage(libraries.error());
        return fail("读取素材库失败：" + libraries.error());
    }
    auto materials = read_materials(*db, material_limit, warnings);
    if (!materials) {
        note_sucai_db_damage(materials.error());
        return fail("读取素材列表失败：" + materials.error());
    }
    return json::Value(status_object(std::move(*libraries), std::move(*materials), std::move(warnings)));
}

}  // namespace tarvo::sucai
