#pragma once
// The material database tarvo-sucai.db, shared with the agent's material
// skill: one connection per operation, the schema kept current on every open,
// and the row ids the client hands out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "app/sqlite.h"

// The last element of a path column (all of it when it has no "/"), as SQL:
// the deletion looks up every row that may name a file by it, through the
// indexes the creation batch makes on exactly these expressions.
#define SUCAI_LAST_PATH_ELEMENT(column) \
    "substr(" column ", length(rtrim(" column ", replace(" column ", '/', ''))) + 1)"

// A materials row the library never lists whatever its library: not
// analysed, or a column of a type the search cannot read (the same types
// the search's row check accepts). Never NULL, so that the partial index on
// it and a count through that index agree.
#define SUCAI_UNLISTED_MATERIAL                                                                                         \
    "NOT (analysis_status IS 'completed' AND typeof(id) = 'text' AND typeof(library_id) = 'text' AND "                  \
    "typeof(collection_id) IN ('text', 'null') AND typeof(path) = 'text' AND typeof(relative_path) = 'text' AND "       \
    "typeof(file_name) = 'text' AND typeof(type) = 'text' AND typeof(duration_sec) IN ('integer', 'real', 'null') AND " \
    "typeof(width) IN ('integer', 'null') AND typeof(height) IN ('integer', 'null') AND typeof(orientation) = 'text' "  \
    "AND typeof(summary) = 'text' AND typeof(keywords_json) = 'text' AND "                                              \
    "typeof(quality_score) IN ('integer', 'real', 'null') AND typeof(embedding_status) = 'text' AND "                   \
    "typeof(original_path) IN ('text', 'null') AND typeof(original_file_name) IN ('text', 'null'))"

namespace tarvo::sucai {

// Creates the sucai folder and the file when missing, sets the busy timeout
// (5 s) and foreign keys, runs the creation batch and the column migration.
// "创建素材库目录失败：…", "打开素材库数据库失败：…", "初始化素材库数据库失败：…",
// or a migration message. A lock another writer holds past the busy timeout
// is waited for three times, then "素材库正被其他程序使用…：…".
Result<sqlite::Database> open_sucai_db();

// The database file as it stands, for reading only: nothing is created,
// migrated or written. For a listing whose open_sucai_db failed on a data
// root that cannot be written. The error is SQLite's own text.
Result<sqlite::Database> open_sucai_db_for_reading();

// BEGIN IMMEDIATE: a writing operation takes the write lock when it starts,
// so a lock another writer (the agent) holds is waited for with the busy
// timeout; a deferred transaction that read first could only be refused at
// once when it came to write. A lock that outlasts the waits answers
// "素材库正被其他程序使用…：…", any other failure `failure_prefix` + cause.
Result<sqlite::Transaction> begin_sucai_write(sqlite::Database& db, std::string_view failure_prefix);

// Whether the path names the database file or one of its journals, by any
// spelling (the same file on disk).
bool is_sucai_db_file(const std::filesystem::path& path);

// Adds one missing TEXT column (default '') to `materials`.
Status ensure_sucai_column(sqlite::Database& db, std::string_view column);

// prefix + "_" + (largest number in use + 1), zero-padded to `width` digits.
Result<std::string> next_sucai_record_id(sqlite::Database& db, std::string_view table, std::string_view prefix,
                                         std::size_t width);

// The number part of the next id (1 for an empty table), and its text form.
Result<std::uint64_t> next_sucai_record_number(sqlite::Database& db, std::string_view table, std::string_view prefix);
std::string format_sucai_record_id(std::string_view prefix, std::uint64_t number, std::size_t width);

// The id the lookup finds (its first row, column 0), else the next free id.
Result<std::string> existing_or_next_sucai_record_id(sqlite::Database& db, std::string_view table,
                                                     std::string_view prefix, std::size_t width,
                                                     std::string_view lookup,
                                                     const std::vector<std::string>& params);

// The first row of a statement with text parameters, every column as text;
// nothing when it yields no row. The error is SQLite's own text.
Result<std::optional<std::vector<std::string>>> query_one_row(sqlite::Database& db, std::string_view sql,
                                                              const std::vector<std::string>& params);

// A one-row COUNT(*) with text parameters; a failing query counts 0.
std::int64_t count_or_zero(sqlite::Database& db, std::string_view sql, const std::vector<std::string>& params);

// Notices about the database file that the page has not shown yet (a
// damaged file set aside, damage an operation met), whichever caller met
// it first: the agent's call may be the one. The status answers them in its
// `warnings` until the page's own status request has carried them.
std::vector<std::string> pending_sucai_db_notices();
void forget_sucai_db_notices(const std::vector<std::string>& shown);
// Keeps a notice when a failed operation's text says the file is damaged.
void note_sucai_db_damage(std::string_view error);

// The busy timeout a connection gets when it is opened, for one that is kept
// open between operations.
int sucai_busy_timeout_ms();

namespace detail {
// Lets a test shorten the busy wait and act before each retry of the open.
void set_sucai_busy_wait(int milliseconds, std::function<void()> before_retry);
void clear_sucai_busy_wait();
}  // namespace detail

}  // namespace tarvo::sucai
