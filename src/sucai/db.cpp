#include "sucai/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/store_notices.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// One transaction, so that a new file costs one commit rather than one per
// statement; every statement is conditional, so on an existing file nothing
// is written. The agent's skill reads and writes these tables: names, types, defaults and
// constraints are an interface, not ours to change.
constexpr std::string_view kCreationBatch = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  parent_id TEXT,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'category',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (library_id) REFERENCES libraries(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS materials (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  collection_id TEXT,
  path TEXT NOT NULL,
  relative_path TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  original_path TEXT NOT NULL DEFAULT '',
  original_file_name TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT 'unknown',
  duration_sec REAL,
  width INTEGER,
  height INTEGER,
  orientation TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  quality_score REAL,
  analysis_status TEXT NOT NULL DEFAULT 'pending',
  embedding_status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (library_id) REFERENCES libraries(id) ON DELETE CASCADE,
  FOREIGN KEY (collection_id) REFERENCES collections(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS source_materials (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  original_path TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT 'unknown',
  fingerprint TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (library_id, fingerprint),
  FOREIGN KEY (library_id) REFERENCES libraries(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS material_segments (
  id TEXT PRIMARY KEY,
  material_id TEXT NOT NULL,
  start_sec REAL NOT NULL DEFAULT 0,
  end_sec REAL NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  quality_score REAL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (material_id) REFERENCES materials(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS material_embeddings (
  id TEXT PRIMARY KEY,
  material_id TEXT NOT NULL,
  segment_id TEXT,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  source_text TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  embedding_json TEXT NOT NULL,
  dimension INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (material_id) REFERENCES materials(id) ON DELETE CASCADE,
  FOREIGN KEY (segment_id) REFERENCES material_segments(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS material_usage_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  library_id TEXT NOT NULL,
  material_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  slot_id TEXT NOT NULL,
  batch_key TEXT NOT NULL DEFAULT '',
  script_fingerprint TEXT NOT NULL DEFAULT '',
  draft_path TEXT NOT NULL DEFAULT '',
  used_at INTEGER NOT NULL,
  UNIQUE (task_id, slot_id),
  FOREIGN KEY (library_id) REFERENCES libraries(id) ON DELETE CASCADE,
  FOREIGN KEY (material_id) REFERENCES materials(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sucai_collections_library ON collections(library_id);
CREATE INDEX IF NOT EXISTS idx_sucai_materials_library_collection ON materials(library_id, collection_id);
CREATE INDEX IF NOT EXISTS idx_sucai_materials_embedding_status ON materials(embedding_status);
CREATE INDEX IF NOT EXISTS idx_sucai_embeddings_material ON material_embeddings(material_id, source_hash);
CREATE INDEX IF NOT EXISTS idx_sucai_source_materials_library_status ON source_materials(library_id, status);
CREATE INDEX IF NOT EXISTS idx_sucai_source_materials_fingerprint ON source_materials(library_id, fingerprint);
CREATE INDEX IF NOT EXISTS idx_sucai_usage_library_used_at ON material_usage_events(library_id, used_at DESC);
CREATE INDEX IF NOT EXISTS idx_sucai_usage_material_used_at ON material_usage_events(material_id, used_at DESC);
CREATE INDEX IF NOT EXISTS idx_sucai_usage_script ON material_usage_events(script_fingerprint, used_at DESC);
-- Deleting one material looks up whatever else names its file (by stored
-- path, relative path or file name) and the rows that hang on it: indexes
-- keep that independent of the library's size.
CREATE INDEX IF NOT EXISTS idx_sucai_materials_path ON materials(path);
CREATE INDEX IF NOT EXISTS idx_sucai_materials_relative_path ON materials(relative_path);
CREATE INDEX IF NOT EXISTS idx_sucai_materials_file_name ON materials(file_name);
-- The last path element of the stored and the relative path
-- (SUCAI_LAST_PATH_ELEMENT): every spelling of one file's path ends in it.
CREATE INDEX IF NOT EXISTS idx_sucai_materials_path_name ON materials(substr(path, length(rtrim(path, replace(path, '/', ''))) + 1));
CREATE INDEX IF NOT EXISTS idx_sucai_materials_relative_path_name ON materials(substr(relative_path, length(rtrim(relative_path, replace(relative_path, '/', ''))) + 1));
CREATE INDEX IF NOT EXISTS idx_sucai_segments_material ON material_segments(material_id);
CREATE INDEX IF NOT EXISTS idx_sucai_embeddings_segment ON material_embeddings(segment_id);
-- What the semantic search reads of every vector row but the vector itself,
-- so that it walks this index rather than the rows with their long texts.
CREATE INDEX IF NOT EXISTS idx_sucai_embeddings_search ON material_embeddings(provider, model, segment_id, material_id, source_text, id);
-- The library's first page walks the materials newest first.
CREATE INDEX IF NOT EXISTS idx_sucai_materials_updated ON materials(updated_at DESC, id);
-- The status counts each library's materials by their two states in this
-- index, without reading the rows.
CREATE INDEX IF NOT EXISTS idx_sucai_materials_library_states ON materials(library_id, analysis_status, embedding_status);
-- An earlier release kept float copies of the vectors in this file, with
-- triggers that made every writer of a vector (the agent too) write them.
-- The search keeps its copies in memory now: the shared file holds only the
-- rows the agent reads and writes.
DROP TRIGGER IF EXISTS sucai_embedding_stamp_dropped;
DROP TRIGGER IF EXISTS sucai_embedding_inserted;
DROP TRIGGER IF EXISTS sucai_embedding_updated;
DROP TRIGGER IF EXISTS sucai_embedding_deleted;
DROP TABLE IF EXISTS material_embedding_vectors;
DROP TABLE IF EXISTS material_embedding_stamps;
COMMIT;
)sql";

Status bind_texts(sqlite::Statement& stmt, const std::vector<std::string>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), params[i]));
    return {};
}

// The number after "prefix_": digits with an optional leading "+", no
// overflow; anything else takes no part.
std::optional<std::uint64_t> parse_id_number(std::string_view rest) {
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

bool is_link_at(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Told until the page has shown it (also on stderr).
void keep_notice(std::string notice) { tell_store_notice(sucai_db_file_path(), std::move(notice)); }

// Sets the damaged database aside (with its journal) under the name every
// store uses, and gives the text that tells the user where it went. The open
// that met the damage fails with it, so the user learns of it; the next open
// starts an empty database.

Result<std::string> set_aside_damaged_db(const fs::path& path) {
    auto moved = sqlite::set_aside_broken_database(path);
    if (!moved) return fail("打开素材库数据库失败：数据库文件已损坏，且无法移到一旁：" + moved.error());
    const std::string notice = "数据库文件已损坏，已另存为 " + display_path(*moved) + "，再次打开时将新建素材库数据库。";
    keep_notice("素材库数据库文件已损坏，已另存为 " + display_path(*moved) +
                "，并新建了空的素材库数据库。各素材库的文件目录仍保留在磁盘上，可按原目录重新登记素材库。");
    return notice;
}

std::atomic<int> g_busy_timeout_ms{5000};
std::mutex g_busy_hook_mutex;
std::function<void()> g_busy_hook;

constexpr int kBusyAttempts = 3;

bool is_busy(sqlite::Database& db) {
    const int code = db.error_code() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// The agent's skill may hold the write lock for longer than the busy wait (a
// long batch of its own): the step is tried again, each time with the whole
// wait, and a lock that outlasts every attempt is reported as a busy library,
// not as a broken one.
Status retry_while_busy(sqlite::Database& db, const std::function<Status()>& attempt_step,
                        std::string_view failure_prefix, const std::function<void()>& after_busy = nullptr) {
    std::string cause;
    for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
        if (attempt > 0) {
            std::function<void()> hook;
            {
                std::lock_guard lock(g_busy_hook_mutex);
                hook = g_busy_hook;
            }
            if (hook) hook();
        }
        auto r = attempt_step();
        if (r) return {};
        if (!is_busy(db)) return fail(std::string(failure_prefix) + r.error());
        cause = r.error();
        if (after_busy) after_busy();
    }
    return fail("素材库正被其他程序使用（可能是 Agent 正在写入），已重试 " + std::to_string(kBusyAttempts) +
                " 次，请稍后再试：" + cause);
}

Status run_creation_batch(sqlite::Database& db) {
    // A batch stopped by the lock stopped inside its own transaction.
    return retry_while_busy(
        db, [&] { return db.exec(kCreationBatch); }, "初始化素材库数据库失败：", [&] { (void)db.exec("ROLLBACK"); });
}

}  // namespace

std::vector<std::string> pending_sucai_db_notices() { return peek_store_notices(sucai_db_file_path()); }

void forget_sucai_db_notices(const std::vector<std::string>& shown) {
    forget_store_notices(sucai_db_file_path(), shown);
}

void note_sucai_db_damage(std::string_view error) {
    // SQLite's own texts for a damaged file, which the operation's message carries.
    for (const int code : {SQLITE_CORRUPT, SQLITE_NOTADB}) {
        if (error.find(sqlite3_errstr(code)) == std::string_view::npos) continue;
        keep_notice("素材库数据库已损坏（" + std::string(sqlite3_errstr(code)) + "），部分记录无法读取或写入：" +
                    display_path(sucai_db_file_path()) +
                    "。数据库文件未改动，各素材库的文件目录仍保留在磁盘上；请先备份该文件，再修复或移走它。");
        return;
    }
}

int sucai_busy_timeout_ms() { return g_busy_timeout_ms; }

namespace detail {
void set_sucai_busy_wait(int milliseconds, std::function<void()> before_retry) {
    g_busy_timeout_ms = milliseconds;
    std::lock_guard lock(g_busy_hook_mutex);
    g_busy_hook = std::move(before_retry);
}
void clear_sucai_busy_wait() { set_sucai_busy_wait(5000, nullptr); }
}  // namespace detail

Result<sqlite::Database> open_sucai_db() {
    const fs::path folder = sucai_root_dir();
    // A link in the folder's or the file's place would put the database, and
    // every write of it, outside the data root.
    if (is_link_at(folder)) return fail("创建素材库目录失败：" + display_path(folder) + " 是符号链接，已拒绝");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("创建素材库目录失败：" + os_error_text(ec));
    const fs::path path = sucai_db_file_path();
    // A folder, FIFO or device in the file's place can never be opened as a
    // database; it is moved aside like a damaged file, not left to fail
    // every command.
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        return fail("打开素材库数据库失败：" + TRY(set_aside_damaged_db(path)));
    }
    auto db = sqlite::Database::open_private(path, 0644);
    if (!db) return fail("打开素材库数据库失败：" + db.error());
    // The agent's skill may hold the write lock for a moment.
    if (auto r = db->busy_timeout(g_busy_timeout_ms); !r) return fail("打开素材库数据库失败：" + r.error());
    if (auto r = db->exec("PRAGMA foreign_keys = ON"); !r) return fail("打开素材库数据库失败：" + r.error());
    if (auto r = run_creation_batch(*db); !r) {
        if (!sqlite::is_damage_code(db->error_code())) return fail(r.error());
        // The creation batch is the first statement to read the file: one
        // that is no database, or whose schema is torn, stops here. Running
        // on would fail every command; creating the tables in its place
        // would lose what the file still holds.
        *db = sqlite::Database();
        return fail("打开素材库数据库失败：" + TRY(set_aside_damaged_db(path)));
    }
    TRY(ensure_sucai_column(*db, "original_path"));
    TRY(ensure_sucai_column(*db, "original_file_name"));
    // The first page's count is the table's minus the few rows it never
    // lists, which this index holds; it names the columns just added.
    TRY(retry_while_busy(
        *db,
        [&] {
            return db->exec("CREATE INDEX IF NOT EXISTS idx_sucai_materials_unlisted ON materials(id) WHERE "
                            SUCAI_UNLISTED_MATERIAL);
        },
        "初始化素材库数据库失败："));
    return std::move(*db);
}

Result<sqlite::Database> open_sucai_db_for_reading() {
    if (is_link_at(sucai_root_dir())) return fail("素材库目录是符号链接，已拒绝");
    auto db = TRY(sqlite::Database::open_existing_read_only(sucai_db_file_path()));
    TRY(db.busy_timeout(g_busy_timeout_ms));
    return db;
}

Result<sqlite::Transaction> begin_sucai_write(sqlite::Database& db, std::string_view failure_prefix) {
    std::optional<sqlite::Transaction> tx;
    TRY(retry_while_busy(
        db,
        [&]() -> Status {
            tx.emplace(TRY(sqlite::Transaction::begin(db, true)));
            return {};
        },
        failure_prefix));
    return std::move(*tx);
}

bool is_sucai_db_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const fs::path db = sucai_db_file_path();
    std::vector<fs::path> files{db};
    for (const auto suffix : sqlite::kCompanionSuffixes) files.push_back(sqlite::companion_path(db, suffix));
    for (const auto& file : files) {
        struct stat own {};
        if (::stat(file.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
    }
    return false;
}

Status ensure_sucai_column(sqlite::Database& db, std::string_view column) {
    auto read_columns = [&]() -> Result<std::vector<std::string>> {
        auto stmt = TRY(db.prepare("PRAGMA table_info(materials)"));
        std::vector<std::string> names;
        while (TRY(stmt.step()) == sqlite::Step::row) names.push_back(stmt.column_text(1));
        return names;
    };
    auto names = read_columns();
    if (!names) return fail("读取素材库表结构失败：" + names.error());
    for (const auto& name : *names) {
        if (name == column) return {};
    }
    const std::string sql = "ALTER TABLE materials ADD COLUMN " + std::string(column) + " TEXT NOT NULL DEFAULT ''";
    if (auto r = db.exec(sql); !r) return fail("升级素材库表结构失败：" + r.error());
    return {};
}

Result<std::uint64_t> next_sucai_record_number(sqlite::Database& db, std::string_view table, std::string_view prefix) {
    const std::string head = std::string(prefix) + "_";
    auto read = [&]() -> Result<std::uint64_t> {
        auto stmt = TRY(db.prepare("SELECT id FROM " + std::string(table) + " WHERE id LIKE ?1"));
        TRY(stmt.bind(1, head + "%"));
        std::uint64_t largest = 0;
        bool any = false;
        while (TRY(stmt.step()) == sqlite::Step::row) {
            const std::string id = stmt.column_text(0);
            // LIKE ignores case and lets "_" match any character.
            if (!id.starts_with(head)) continue;
            if (auto n = parse_id_number(std::string_view(id).substr(head.size()))) {
                if (!any || *n > largest) largest = *n;
                any = true;
            }
        }
        // The number after the largest one there can be would wrap to 0.
        if (any && largest == UINT64_MAX) return fail(std::string("编号已用尽：") + head + std::to_string(largest));
        return any ? largest + 1 : 1;
    };
    auto n = read();
    if (!n) return fail("读取素材编号失败：" + n.error());
    return *n;
}

std::string format_sucai_record_id(std::string_view prefix, std::uint64_t number, std::size_t width) {
    std::string digits = std::to_string(number);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return std::string(prefix) + "_" + digits;
}

Result<std::string> next_sucai_record_id(sqlite::Database& db, std::string_view table, std::string_view prefix,
                                         std::size_t width) {
    return format_sucai_record_id(prefix, TRY(next_sucai_record_number(db, table, prefix)), width);
}

Result<std::string> existing_or_next_sucai_record_id(sqlite::Database& db, std::string_view table,
                                                     std::string_view prefix, std::size_t width,
                                                     std::string_view lookup,
                                                     const std::vector<std::string>& params) {
    auto found = query_one_row(db, lookup, params);
    if (!found) return fail("读取已有素材编号失败：" + found.error());
    if (*found && !(*found)->empty()) return (**found)[0];
    return next_sucai_record_id(db, table, prefix, width);
}

Result<std::optional<std::vector<std::string>>> query_one_row(sqlite::Database& db, std::string_view sql,
                                                              const std::vector<std::string>& params) {
    auto stmt = TRY(db.prepare(sql));
    TRY(bind_texts(stmt, params));
    if (TRY(stmt.step()) != sqlite::Step::row) return std::optional<std::vector<std::string>>{};
    std::vector<std::string> row;
    for (int i = 0; i < stmt.column_count(); ++i) row.push_back(stmt.column_text(i));
    return std::optional<std::vector<std::string>>(std::move(row));
}

std::int64_t count_or_zero(sqlite::Database& db, std::string_view sql, const std::vector<std::string>& params) {
    auto stmt = db.prepare(sql);
    if (!stmt || !bind_texts(*stmt, params)) return 0;
    auto step = stmt->step();
    if (!step || *step != sqlite::Step::row) return 0;
    return stmt->column_int64(0);
}

}  // namespace tarvo::sucai
