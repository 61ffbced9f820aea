#include "sucai/search_rows.h"

#include <sys/stat.h>

#include "app/paths.h"
#include "sucai/columns.h"
#include "sucai/search.h"
#include "sucai/search_text.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

Result<std::string> text_at(const sqlite::Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != SQLITE_TEXT) return fail("列 " + std::string(name) + " 不是文本");
    return stmt.column_text(column);
}

// The header is read through the connection's own file handle:
// closing a descriptor of our own on the file would drop every POSIX lock
// this process holds on it (the read lock of this search, the write lock of
// an import on another thread), and another writer could then change the
// file under a reader's feet, or two writers write it at once.
std::optional<std::string> snapshot_tag(sqlite::Database& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return std::nullopt;
    }
    unsigned char header[32];
    sqlite3_int64 size = 0;
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
        file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
        return std::nullopt;
    }
    if (header[18] != 1 || header[19] != 1) return std::nullopt;
    const auto path = sucai_db_file_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::uint32_t counter = (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
                                  (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]};
    return path.string() + "\x1f" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(size) + ":" + std::to_string(counter);
}


Result<json::Object> read_sucai_search_row(const sqlite::Statement& stmt) {
    json::Object m;
    m["id"] = TRY(text_at(stmt, 0, "id"));
    m["library_id"] = TRY(text_at(stmt, 1, "library_id"));
    if (stmt.is_null(2)) {
        m["collection_id"] = nullptr;
    } else {
        m["collection_id"] = TRY(text_at(stmt, 2, "collection_id"));
    }
    const std::string stored_path = TRY(text_at(stmt, 3, "path"));
    const std::string relative = TRY(text_at(stmt, 4, "relative_path"));
    const std::string root = TRY(text_at(stmt, 19, "root_path"));
    m["path"] = resolve_material_path(root, relative, stored_path);
    m["relative_path"] = relative;
    m["file_name"] = TRY(text_at(stmt, 5, "file_name"));
    m["type"] = TRY(text_at(stmt, 6, "type"));
    m["duration_sec"] = TRY(real_or_null(stmt, 7, "duration_sec"));
    m["width"] = TRY(integer_or_null(stmt, 8, "width"));
    m["height"] = TRY(integer_or_null(stmt, 9, "height"));
    m["orientation"] = TRY(text_at(stmt, 10, "orientation"));
    m["summary"] = TRY(text_at(stmt, 11, "summary"));
    m["keywords_json"] = TRY(text_at(stmt, 12, "keywords_json"));
    m["quality_score"] = TRY(real_or_null(stmt, 13, "quality_score"));
    m["analysis_status"] = TRY(text_at(stmt, 14, "analysis_status"));
    m["embedding_status"] = TRY(text_at(stmt, 15, "embedding_status"));
    m["updated_at"] = any_column(stmt, 16);
    m["original_path"] = stmt.is_null(17) ? std::string() : TRY(text_at(stmt, 17, "original_path"));
    m["original_file_name"] = stmt.is_null(18) ? std::string() : TRY(text_at(stmt, 18, "original_file_name"));
    m["collection_name"] = nullptr;
    m["library_name"] = TRY(text_at(stmt, 20, "name"));
    return m;
}

namespace {

// Whether read_sucai_search_row can make a record of the row: the same
// column types it accepts, without building the record.
bool search_row_is_readable(const sqlite::Statement& stmt) {
    enum Kind : std::uint8_t { text, text_or_null, number_or_null, integer_or_null, any };
    static constexpr Kind kinds[21] = {
        text, text, text_or_null, text, text, text, text,                         // id … type
        number_or_null, integer_or_null, integer_or_null, text, text, text,       // duration_sec … keywords_json
        number_or_null, text, text, any, text_or_null, text_or_null, text, text,  // quality_score … name
    };
    for (int column = 0; column < 21; ++column) {
        const int type = stmt.column_type(column);
        bool ok = true;
        switch (kinds[column]) {
            case text: ok = type == SQLITE_TEXT; break;
            case text_or_null: ok = type == SQLITE_TEXT || type == SQLITE_NULL; break;
            case number_or_null: ok = type == SQLITE_INTEGER || type == SQLITE_FLOAT || type == SQLITE_NULL; break;
            case integer_or_null: ok = type == SQLITE_INTEGER || type == SQLITE_NULL; break;
            case any: break;
        }
        if (!ok) return false;
    }
    return true;
}

constexpr std::string_view kCandidateSelect =
    "SELECT m.id, m.library_id, m.collection_id, m.path, m.relative_path, m.file_name, m.type, "
    "m.duration_sec, m.width, m.height, m.orientation, m.summary, m.keywords_json, m.quality_score, "
    "m.analysis_status, m.embedding_status, m.updated_at, m.original_path, m.original_file_name, "
    "l.root_path, l.name FROM materials m JOIN libraries l ON l.id = m.library_id "
    "WHERE m.analysis_status = 'completed' ";

}  // namespace

Result<Candidates> read_candidates(sqlite::Database& db, const std::string& library_id,
                                   const std::string& media_type) {
    auto stmt = db.prepare(std::string(kCandidateSelect) +
                           "AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.type = ?2)");
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, library_id), stmt->bind(2, media_type)}) {
        if (!bound) return fail("搜索素材失败：" + bound.error());
    }
    Candidates out;
    while (true) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        // A row of the wrong shape is no hit; the library status names it, so
        // one such row does not stop every search. The record itself is read
        // for the page only.
        if (!search_row_is_readable(*stmt)) continue;
        std::string haystack;
        for (int column : {5, 11, 12, 20}) {  // file_name, summary, keywords_json, library name
            if (!haystack.empty() || column != 5) haystack += ' ';
            haystack += stmt->column_bytes_view(column);
        }
        Candidate c;
        c.haystack = lower_search_text(haystack);
        c.id = std::string(stmt->column_bytes_view(0));
        c.updated_at = stmt->column_type(16) == SQLITE_INTEGER ? stmt->column_int64(16) : 0;
        out.push_back(std::move(c));
    }
    out.shrink_to_fit();
    return out;
}

Result<FirstRows> read_first_rows(sqlite::Database& db, const std::string& library_id, const std::string& media_type,
                                  std::size_t end) {
    auto stmt = db.prepare(std::string(kCandidateSelect) +
                           "AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.type = ?2)");
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, library_id), stmt->bind(2, media_type)}) {
        if (!bound) return fail("搜索素材失败：" + bound.error());
    }
    struct Row {
        std::int64_t updated_at;
        std::string id;
    };
    // The heap's top is the last of the rows kept so far.
    auto before = [](const Row& a, const Row& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
    };
    std::vector<Row> kept;
    FirstRows out;
    while (true) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        if (!search_row_is_readable(*stmt)) continue;
        ++out.total;
        const std::int64_t updated_at = stmt->column_type(16) == SQLITE_INTEGER ? stmt->column_int64(16) : 0;
        const std::string_view id = stmt->column_bytes_view(0);
        if (kept.size() == end) {
            const Row& last = kept.front();
            if (!(updated_at != last.updated_at ? updated_at > last.updated_at : id < last.id)) continue;
            std::pop_heap(kept.begin(), kept.end(), before);
            kept.pop_back();
        }
        kept.push_back({updated_at, std::string(id)});
        std::push_heap(kept.begin(), kept.end(), before);
    }
    std::sort_heap(kept.begin(), kept.end(), before);
    for (auto& row : kept) out.ids.push_back(std::move(row.id));
    return out;
}

// While the search's own connection holds its read lock no writer can
// commit, so the tag only differs when a writer got in first. Nothing when it
// cannot read at once; the search then reads them itself.
Result<Candidates> read_candidates_beside(const std::string& tag, const std::string& library_id,
                                          const std::string& media_type) {
    auto db = TRY(sqlite::Database::open_existing_read_only(sucai_db_file_path()));
    TRY(db.busy_timeout(0));
    auto tx = TRY(sqlite::Transaction::begin(db, false));
    TRY(db.exec("SELECT COUNT(*) FROM sqlite_master"));
    if (snapshot_tag(db) != tag) return fail("素材库已变化");
    return read_candidates(db, library_id, media_type);
}

Result<json::Object> PageReader::read(const std::string& id) {
    if (!stmt_) {
        auto stmt = db_.prepare(std::string(kCandidateSelect) + "AND m.id = ?1");
        if (!stmt) return fail("搜索素材失败：" + stmt.error());
        stmt_.emplace(std::move(*stmt));
    }
    if (auto r = stmt_->reset(); !r) return fail("读取搜索结果失败：" + r.error());
    if (auto r = stmt_->bind(1, id); !r) return fail("搜索素材失败：" + r.error());
    auto step = stmt_->step();
    if (!step) return fail("读取搜索结果失败：" + step.error());
    if (*step != sqlite::Step::row) return fail("读取搜索结果失败：素材已变化");
    auto record = read_sucai_search_row(*stmt_);
    if (!record) return fail("读取搜索结果失败：" + record.error());
    return record;
}

}  // namespace tarvo::sucai
