#include "sucai/search_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>

#include "app/paths.h"
#include "sucai/columns.h"
#include "sucai/db.h"
#include "sucai/parallel_work.h"
#include "sucai/search.h"
#include "sucai/search_text.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

std::string_view Candidates::keep(std::string_view text) {
    // Blocks of 256 KiB; a longer text has one of its own.
    constexpr std::size_t kBlock = std::size_t{256} << 10;
    if (text.empty()) return {};
    if (text.size() > left_) {
        const std::size_t size = std::max(kBlock, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
    }
    char* at = free_;
    std::memcpy(at, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    return {at, text.size()};
}

void Candidates::add(std::string_view id, std::string_view haystack, std::int64_t updated_at) {
    const std::string_view kept_id = keep(id);
    rows_.push_back({kept_id, keep(haystack), updated_at});
}

void Candidates::append(Candidates&& later) {
    if (rows_.empty()) {
        *this = std::move(later);
        return;
    }
    rows_.insert(rows_.end(), later.rows_.begin(), later.rows_.end());
    // The views point into the blocks' memory, which stays where it is.
    for (auto& block : later.blocks_) blocks_.push_back(std::move(block));
    later = Candidates();
}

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
    unsigned char header[44];
    sqlite3_int64 size = 0;
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
        file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
        return std::nullopt;
    }
    if (header[18] != 1 || header[19] != 1) return std::nullopt;
    const auto path = sucai_db_file_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto u32_at = [&](std::size_t at) {
        return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
               (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
    };
    auto nanos = [](const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
    // The change counter alone does not tell every new state: a copy of the
    // file changed elsewhere and copied back in place may carry the same
    // counter and size (a writer in WAL mode leaves the counter as it was).
    // Its times and schema cookie are the file's own, and a copy-back changes them.
    return path.string() + "\x1f" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(size) + ":" + std::to_string(u32_at(24)) + ":" + std::to_string(u32_at(40)) + ":" +
           nanos(st.st_mtim) + ":" + nanos(st.st_ctim);
}

namespace {

// A text column as the record's JSON string, made straight from SQLite's bytes.
Result<json::Value> text_value_at(const sqlite::Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != SQLITE_TEXT) return fail("列 " + std::string(name) + " 不是文本");
    const std::string_view bytes = stmt.column_bytes_view(column);
    return json::Value(json::bj::string_view(bytes.data(), bytes.size()));
}

}  // namespace

Result<json::Object> read_sucai_search_row(const sqlite::Statement& stmt) {
    // Sized for its members at once: growing the table again and again cost
    // as much as reading the row.
    json::Object m(json::Object::size_type{24});
    m.emplace("id", TRY(text_value_at(stmt, 0, "id")));
    m.emplace("library_id", TRY(text_value_at(stmt, 1, "library_id")));
    m.emplace("collection_id", stmt.is_null(2) ? json::Value(nullptr) : TRY(text_value_at(stmt, 2, "collection_id")));
    const json::Value stored_path = TRY(text_value_at(stmt, 3, "path"));
    const json::Value relative = TRY(text_value_at(stmt, 4, "relative_path"));
    const json::Value root = TRY(text_value_at(stmt, 19, "root_path"));
    auto text = [](const json::Value& v) { return std::string_view(v.get_string().data(), v.get_string().size()); };
    m.emplace("path", resolve_material_path(text(root), text(relative), text(stored_path)));
    m.emplace("relative_path", relative);
    m.emplace("file_name", TRY(text_value_at(stmt, 5, "file_name")));
    m.emplace("type", TRY(text_value_at(stmt, 6, "type")));
    m.emplace("duration_sec", TRY(real_or_null(stmt, 7, "duration_sec")));
    m.emplace("width", TRY(integer_or_null(stmt, 8, "width")));
    m.emplace("height", TRY(integer_or_null(stmt, 9, "height")));
    m.emplace("orientation", TRY(text_value_at(stmt, 10, "orientation")));
    m.emplace("summary", TRY(text_value_at(stmt, 11, "summary")));
    m.emplace("keywords_json", TRY(text_value_at(stmt, 12, "keywords_json")));
    m.emplace("quality_score", TRY(real_or_null(stmt, 13, "quality_score")));
    m.emplace("analysis_status", TRY(text_value_at(stmt, 14, "analysis_status")));
    m.emplace("embedding_status", TRY(text_value_at(stmt, 15, "embedding_status")));
    m.emplace("updated_at", any_column(stmt, 16));
    m.emplace("original_path", stmt.is_null(17) ? json::Value(json::bj::string()) : TRY(text_value_at(stmt, 17, "original_path")));
    m.emplace("original_file_name",
              stmt.is_null(18) ? json::Value(json::bj::string()) : TRY(text_value_at(stmt, 18, "original_file_name")));
    m.emplace("collection_name", nullptr);
    m.emplace("library_name", TRY(text_value_at(stmt, 20, "name")));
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

constexpr std::string_view kCandidateFilters = "AND (?1 = '' OR m.library_id = ?1) AND (?2 = '' OR m.type = ?2)";

// The same rows with only what a candidate keeps. The row check is done by
// SQLite through the partial index of the rows the library never lists
// (empty in an analysed library), so no other column of the record is read,
// and the libraries are read once beside it (library_libraries) instead of
// joined to every row.
constexpr std::string_view kCandidateListSelect =
    "SELECT m.id, m.file_name, m.summary, m.keywords_json, m.library_id, m.updated_at FROM materials m "
    "WHERE m.analysis_status = 'completed' "
    "AND m.rowid NOT IN (SELECT rowid FROM materials WHERE " SUCAI_UNLISTED_MATERIAL ") ";

// The libraries whose materials the search can list, each with its name
// lower-cased as it goes into the haystack.
struct ListedLibrary {
    std::string id;
    std::string lower_name;
};
Result<std::vector<ListedLibrary>> listed_libraries(sqlite::Database& db) {
    auto stmt = db.prepare(
        "SELECT id, name FROM libraries WHERE typeof(id) = 'text' AND typeof(root_path) = 'text' AND "
        "typeof(name) = 'text'");
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    std::vector<ListedLibrary> out;
    while (true) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        out.push_back({std::string(stmt->column_bytes_view(0)), lower_search_text(stmt->column_bytes_view(1))});
    }
    return out;
}

// The candidate rows' statement with its filters bound; `more` narrows it
// further (its own parameters from ?3 on).
Result<sqlite::Statement> candidate_statement(sqlite::Database& db, const std::string& library_id,
                                              const std::string& media_type, std::string_view more = {},
                                              std::string_view select = kCandidateSelect) {
    auto stmt = db.prepare(std::string(select) + std::string(kCandidateFilters) + std::string(more));
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    for (auto bound : {stmt->bind(1, library_id), stmt->bind(2, media_type)}) {
        if (!bound) return fail("搜索素材失败：" + bound.error());
    }
    return stmt;
}

// The candidates a statement of kCandidateListSelect gives, of the libraries
// given (the rows of any other are no candidates, as in a join).
Result<Candidates> candidates_of(sqlite::Statement& stmt, const std::vector<ListedLibrary>& libraries) {
    Candidates out;
    std::string haystack;  // one buffer for every row's
    const ListedLibrary* library = nullptr;  // the last row's: a library's rows mostly come together
    while (true) {
        auto step = stmt.step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        const std::string_view library_id = stmt.column_bytes_view(4);
        if (library == nullptr || library->id != library_id) {
            auto it = std::find_if(libraries.begin(), libraries.end(),
                                   [&](const ListedLibrary& l) { return l.id == library_id; });
            if (it == libraries.end()) continue;
            library = &*it;
        }
        // The parts lower-cased one by one, straight into the haystack: the
        // spaces between them are no letters, so no case rule looks across.
        haystack.clear();
        for (int column : {1, 2, 3}) {  // file_name, summary, keywords_json
            append_lower_search_text(haystack, stmt.column_bytes_view(column));
            haystack += ' ';
        }
        haystack += library->lower_name;
        out.add(stmt.column_bytes_view(0), haystack, stmt.column_type(5) == SQLITE_INTEGER ? stmt.column_int64(5) : 0);
    }
    return out;
}

// Each part of a read beside the search spans at least this many rowids; a
// smaller list is read at once.
std::atomic<std::int64_t> part_rows{16384};

}  // namespace

Status open_connection_at(ConnectionAt& c, const std::string& tag) {
    c.db = TRY(sqlite::Database::open_existing_read_only(sucai_db_file_path()));
    TRY(c.db.busy_timeout(0));
    c.tx.emplace(TRY(sqlite::Transaction::begin(c.db, false)));
    TRY(c.db.exec("SELECT COUNT(*) FROM sqlite_master"));
    if (snapshot_tag(c.db) != tag) return fail("素材库已变化");
    return {};
}

void set_candidate_part_rows(std::int64_t rows) { part_rows = rows > 0 ? rows : 16384; }

Result<Candidates> read_candidates(sqlite::Database& db, const std::string& library_id,
                                   const std::string& media_type) {
    const auto libraries = TRY(listed_libraries(db));
    auto stmt = TRY(candidate_statement(db, library_id, media_type, {}, kCandidateListSelect));
    return candidates_of(stmt, libraries);
}

namespace {

// The first `end` rows in the order of an empty query (updated_at
// descending, then id), offered one after another.
class FirstRowsHeap {
public:
    explicit FirstRowsHeap(std::size_t end) : end_(end) {}
    void offer(std::int64_t updated_at, std::string_view id) {
        ++out_.total;
        if (kept_.size() == end_) {
            const Row& last = kept_.front();
            if (!(updated_at != last.updated_at ? updated_at > last.updated_at : id < last.id)) return;
            std::pop_heap(kept_.begin(), kept_.end(), before);
            kept_.pop_back();
        }
        kept_.push_back({updated_at, std::string(id)});
        std::push_heap(kept_.begin(), kept_.end(), before);
    }
    FirstRows finish() {
        std::sort_heap(kept_.begin(), kept_.end(), before);
        for (auto& row : kept_) out_.ids.push_back(std::move(row.id));
        return std::move(out_);
    }

private:
    struct Row {
        std::int64_t updated_at;
        std::string id;
    };
    // The heap's top is the last of the rows kept so far.
    static bool before(const Row& a, const Row& b) {
        return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id < b.id;
    }
    std::size_t end_;
    std::vector<Row> kept_;
    FirstRows out_;
};

}  // namespace

Result<FirstRows> read_first_rows(sqlite::Database& db, const std::string& library_id, const std::string& media_type,
                                  std::size_t end) {
    auto stmt = TRY(candidate_statement(db, library_id, media_type));
    FirstRowsHeap heap(end);
    while (true) {
        auto step = stmt.step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) break;
        if (!search_row_is_readable(stmt)) continue;
        heap.offer(stmt.column_type(16) == SQLITE_INTEGER ? stmt.column_int64(16) : 0, stmt.column_bytes_view(0));
    }
    return heap.finish();
}

namespace {

Result<std::int64_t> count_of(sqlite::Statement stmt) {
    if (TRY(stmt.step()) != sqlite::Step::row) return std::int64_t{0};
    return stmt.column_int64(0);
}

// How many rows the library would list but for their library: one missing,
// or one whose root or name the search cannot read. The library ids are
// found by seeking from one to the next in the library index, a few seeks
// for the few libraries there are.
Result<std::int64_t> rows_of_unreadable_libraries(sqlite::Database& db) {
    auto first = TRY(db.prepare("SELECT library_id FROM materials WHERE library_id >= '' ORDER BY library_id LIMIT 1"));
    auto next = TRY(db.prepare("SELECT library_id FROM materials WHERE library_id > ?1 ORDER BY library_id LIMIT 1"));
    auto readable = TRY(db.prepare(
        "SELECT count(*) FROM libraries WHERE id = ?1 AND typeof(root_path) = 'text' AND typeof(name) = 'text'"));
    auto listed = TRY(db.prepare("SELECT count(*) FROM materials WHERE library_id = ?1 AND NOT " SUCAI_UNLISTED_MATERIAL));
    std::int64_t rows = 0;
    sqlite::Statement* seek = &first;
    while (TRY(seek->step()) == sqlite::Step::row && seek->column_type(0) == SQLITE_TEXT) {
        const std::string id = seek->column_text(0);
        TRY(readable.reset());
        TRY(readable.bind(1, id));
        if (TRY(readable.step()) == sqlite::Step::row && readable.column_int64(0) == 0) {
            TRY(listed.reset());
            TRY(listed.bind(1, id));
            if (TRY(listed.step()) == sqlite::Step::row) rows += listed.column_int64(0);
        }
        TRY(next.reset());
        TRY(next.bind(1, id));
        seek = &next;
    }
    return rows;
}

}  // namespace

Result<std::optional<FirstRows>> read_first_rows_by_index(sqlite::Database& db, std::size_t end) {
    // Newest first through the index, as far as the page's end. Rows whose
    // time is no positive integer order as 0 among the candidates, after
    // every row read here; when the walk ends short of the page and there
    // are such rows, they belong on it, and the caller reads every
    // candidate instead.
    auto stmt = db.prepare(std::string(kCandidateSelect) +
                           "AND m.updated_at > 0 AND m.updated_at <= 9223372036854775807 "
                           "ORDER BY m.updated_at DESC, m.id");
    if (!stmt) return fail("搜索素材失败：" + stmt.error());
    FirstRows out;
    bool walked_all = false;
    while (out.ids.size() < end) {
        auto step = stmt->step();
        if (!step) return fail("读取搜索结果失败：" + step.error());
        if (*step != sqlite::Step::row) {
            walked_all = true;
            break;
        }
        if (!search_row_is_readable(*stmt) || stmt->column_type(16) != SQLITE_INTEGER) continue;
        out.ids.emplace_back(stmt->column_bytes_view(0));
    }
    // Every row, less those never listed, less those of unreadable libraries.
    auto counted = [&]() -> Result<std::int64_t> {
        const auto all = TRY(count_of(TRY(db.prepare("SELECT count(*) FROM materials"))));
        const auto unlisted =
            TRY(count_of(TRY(db.prepare("SELECT count(*) FROM materials WHERE " SUCAI_UNLISTED_MATERIAL))));
        return all - unlisted - TRY(rows_of_unreadable_libraries(db));
    }();
    if (!counted) return fail("读取搜索结果失败：" + counted.error());
    out.total = static_cast<std::size_t>(*counted);
    if (walked_all && out.total != out.ids.size()) return std::optional<FirstRows>();
    return std::optional<FirstRows>(std::move(out));
}

FirstRows first_rows_of(const Candidates& list, std::size_t end) {
    FirstRowsHeap heap(end);
    for (const auto& c : list) heap.offer(c.updated_at, c.id);
    return heap.finish();
}

// While the search's own connection holds its read lock no writer can
// commit, so the tag only differs when a writer got in first. Nothing when it
// cannot read at once; the search then reads them itself.
//
// A large list is read in consecutive rowid ranges, each on a connection of
// its own that sees the same state, on the search's threads: the ranges put
// end to end are the rows in the order of one read (a scan of the materials
// in rowid order), so the list is the one a single read gives.
Result<Candidates> read_candidates_beside(const std::string& tag, const std::string& library_id,
                                          const std::string& media_type) {
    ConnectionAt first;
    TRY(open_connection_at(first, tag));
    // Two subqueries: min() and max() side by side in one select scan the whole table.
    auto span = TRY(first.db.prepare("SELECT (SELECT min(rowid) FROM materials), (SELECT max(rowid) FROM materials)"));
    if (TRY(span.step()) != sqlite::Step::row || span.is_null(0)) return read_candidates(first.db, library_id, media_type);
    const std::int64_t low = span.column_int64(0), high = span.column_int64(1);
    const auto width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const auto min_rows = static_cast<std::uint64_t>(part_rows.load());
    const std::size_t parts = std::min<std::uint64_t>(decode_threads(), width / min_rows + 1);
    if (parts < 2) return read_candidates(first.db, library_id, media_type);
    // Range i starts at bound(i); the last one ends at `high`.
    auto bound = [&](std::size_t i) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + width / parts * i);
    };
    // Only lists cross the threads, never a failed read's Result.
    std::vector<std::optional<Candidates>> read(parts);
    ParallelWork reading(parts, [&](std::size_t i) {
        ConnectionAt own;
        ConnectionAt* c = &first;
        if (i > 0) {
            if (!open_connection_at(own, tag)) return;
            c = &own;
        }
        auto libraries = listed_libraries(c->db);
        auto stmt = candidate_statement(c->db, library_id, media_type, " AND m.rowid >= ?3 AND m.rowid <= ?4",
                                        kCandidateListSelect);
        if (!libraries || !stmt || !stmt->bind(3, bound(i)) ||
            !stmt->bind(4, i + 1 == parts ? high : bound(i + 1) - 1)) {
            return;
        }
        if (auto rows = candidates_of(*stmt, *libraries)) read[i].emplace(std::move(*rows));
    });
    reading.finish();
    std::size_t total = 0;
    for (const auto& r : read) {
        if (!r) return fail("素材库已变化");
        total += r->size();
    }
    Candidates out;
    out.reserve(total);
    for (auto& r : read) out.append(std::move(*r));
    return out;
}

namespace {

// The records of the pages of one file state.
class PageRecords {
public:
    std::optional<json::Object> find(const std::string& tag, std::string_view id) {
        std::lock_guard lock(mutex_);
        if (tag != tag_) return std::nullopt;
        auto it = records_.find(id);
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& tag, std::string_view id, const json::Object& record) {
        std::lock_guard lock(mutex_);
        if (tag != tag_ || records_.size() >= kMostRecords) {
            records_.clear();
            tag_ = tag;
        }
        records_.try_emplace(std::string(id), record);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
        tag_.clear();
    }

private:
    static constexpr std::size_t kMostRecords = 4096;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::mutex mutex_;
    std::string tag_;
    std::unordered_map<std::string, json::Object, Hash, std::equal_to<>> records_;
};

PageRecords& page_records() {
    static PageRecords records;
    return records;
}

}  // namespace

void clear_page_records() { page_records().clear(); }

Result<json::Object> PageReader::read(std::string_view id) {
    if (!tag_) return read_row(id);
    if (auto kept = page_records().find(*tag_, id)) return std::move(*kept);
    auto record = read_row(id);
    if (record) page_records().put(*tag_, id, *record);
    return record;
}

Result<json::Object> PageReader::read_row(std::string_view id) {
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
