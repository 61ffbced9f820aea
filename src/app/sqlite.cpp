/*
 * Wraps SQLite connections, statements and transactions in objects whose destructors close,
 * finalize or roll back, and turns failures into user-facing texts. The open functions differ in
 * their flags and in whether links are refused, but all end in open_with. From there a Database
 * prepares Statements, which are bound, stepped and read, and reset before they are bound again. A
 * Transaction keeps a pointer to its Database, which must therefore stay in place until the
 * transaction has ended.
 */
#include "app/sqlite.h"

#include "app/fs.h"
#include "app/path_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/text.h"

namespace tarvo::sqlite {

Database& Database::operator=(Database&& other) noexcept {
    // Without this test a self-move would close the connection and then keep the dead handle.
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    // The v2 close lets statements outlive this object: SQLite frees the connection once the last
    // of them is finalized.
    if (db_) sqlite3_close_v2(db_);
}

std::string sqlite_error_text(int extended_code, std::string_view english) {
    const char* sentence = nullptr;
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY.
    switch (extended_code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: sentence = "数据库正被其他程序占用，请稍后重试"; break;
        case SQLITE_FULL: sentence = "磁盘空间不足，请清理磁盘后重试"; break;
        case SQLITE_NOTADB: sentence = "文件不是有效的数据库"; break;
        case SQLITE_CORRUPT: sentence = "数据库文件已损坏"; break;
        case SQLITE_READONLY: sentence = "数据库文件只读，无法写入"; break;
        case SQLITE_CANTOPEN: sentence = "无法打开数据库文件"; break;
        case SQLITE_IOERR: sentence = "读写数据库文件失败"; break;
        case SQLITE_NOMEM: sentence = "内存不足"; break;
        case SQLITE_PERM: sentence = "没有访问数据库文件的权限"; break;
        default: break;
    }
    // Other codes are faults of a statement, not of the machine: the engine's
    // own text is the useful part.
    if (sentence == nullptr) return std::string(english);
    return std::string(sentence) + "（" + std::string(english) + "）";
}

Result<Database> Database::open_with(const std::filesystem::path& path, int flags) {
    const std::string& name = path.native();
    // SQLite takes a C string in UTF-8: a NUL or invalid bytes cannot be passed on.
    if (name.find('\0') != std::string::npos || !is_valid_utf8(name)) {
        return fail("path contains invalid characters for SQLite: " + to_valid_utf8(name));
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the error, so the message is
        // taken before that handle is closed. Without a handle only rc is left to describe the
        // failure.
        std::string message = sqlite_error_text(db ? sqlite3_extended_errcode(db) : rc,
                                                db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        if (db) sqlite3_close_v2(db);
        return fail(message);
    }
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Result<Database> Database::open(const std::filesystem::path& path) {
    // With SQLITE_OPEN_URI a name that starts with "file:" is read as a URI. NOMUTEX leaves out
    // the connection's own lock, so two threads must not use it at the same time.
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Database> Database::open_read_only(const std::filesystem::path& path) {
    return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// Appends to the file name itself, where operator/ would start a new path component: "a.db" with
// "-wal" gives "a.db-wal".
std::filesystem::path companion_path(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.native() + std::string(suffix));
}

Status refuse_linked_files(const std::filesystem::path& path) {
    auto check = [](const std::filesystem::path& file) -> Status {
        struct stat st{};
        // lstat looks at the link itself, dangling or not. A file that is not there yet passes.
        if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(path_text(file) + " 是符号链接，已拒绝打开");
        }
        return {};
    };
    TRY(check(path));
    for (const auto suffix : kCompanionSuffixes) TRY(check(companion_path(path, suffix)));
    return {};
}

bool is_damage_code(int extended_code) {
    const int primary = extended_code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

Result<std::filesystem::path> set_aside_broken_database(const std::filesystem::path& path) {
    // The database moves first, because its companions take their new names from where it went.
    // Left behind, they could be taken for those of a new database at the old path. A companion
    // that cannot be renamed does not fail the call.
    const auto moved = TRY(set_aside_broken(path));
    for (const auto suffix : kCompanionSuffixes) {
        const auto companion = companion_path(path, suffix);
        struct stat st{};
        if (::lstat(companion.c_str(), &st) == 0) (void)::rename(companion.c_str(), companion_path(moved, suffix).c_str());
    }
    return moved;
}

Result<Database> Database::open_private(const std::filesystem::path& path, mode_t mode) {
    TRY(refuse_linked_files(path));
    // The file is made here with the wanted mode, and SQLite is then opened without its CREATE
    // flag, so it never makes the file with a mode of its own. A failed creation is an error only
    // when nothing stands at the path.
    if (auto created = create_file_exclusive(path, mode); !created) {
        if (!exists_no_follow(path)) return fail(created.error());
        // It exists (or appeared meanwhile): it must still be no link.
        TRY(refuse_linked_files(path));
    }
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

Result<Database> Database::open_existing_read_only(const std::filesystem::path& path) {
    TRY(refuse_linked_files(path));
    return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Status Database::busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error_message());
    return {};
}

Status Database::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        // The text is copied into error before SQLite's buffer is freed; freeing a null message
        // does nothing.
        std::string error = message ? sqlite_error_text(rc, message) : error_message();
        sqlite3_free(message);
        return fail(error);
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the view needs no closing NUL. Only the first statement of the text
    // is compiled.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return fail(error_message());
    }
    return Statement(stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::string Database::error_message() const { return sqlite_error_text(error_code(), sqlite3_errmsg(db_)); }
int Database::error_code() const { return sqlite3_extended_errcode(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

std::string Statement::error() const {
    // The connection is asked of the statement, so no Database pointer is kept that a move could
    // leave stale.
    sqlite3* db = sqlite3_db_handle(stmt_);
    return sqlite_error_text(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Returns from the enclosing method and calls its error(), so it works only inside Statement's
// members.
#define TARVO_SQLITE_CHECK(call) \
    if ((call) != SQLITE_OK) return fail(error())

Status Statement::bind(int index, std::int64_t value) {
    TARVO_SQLITE_CHECK(sqlite3_bind_int64(stmt_, index, value));
    return {};
}
Status Statement::bind(int index, double value) {
    TARVO_SQLITE_CHECK(sqlite3_bind_double(stmt_, index, value));
    return {};
}
Status Statement::bind(int index, std::string_view text) {
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text
    // may go away right after the call.
    TARVO_SQLITE_CHECK(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return {};
}
Status Statement::bind_blob(int index, std::string_view bytes) {
    TARVO_SQLITE_CHECK(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return {};
}
Status Statement::bind_null(int index) {
    TARVO_SQLITE_CHECK(sqlite3_bind_null(stmt_, index));
    return {};
}
Status Statement::reset() {
    // Bound values survive a reset. After a failed step SQLite returns that step's error here
    // again.
    TARVO_SQLITE_CHECK(sqlite3_reset(stmt_));
    return {};
}
#undef TARVO_SQLITE_CHECK

Result<Step> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::row;
    if (rc == SQLITE_DONE) return Step::done;
    return fail(error());
}

// Rows are stepped over and dropped until the statement is done.
Status Statement::run() {
    for (;;) {
        auto step_result = step();
        if (!step_result) return fail(step_result.error());
        if (*step_result == Step::done) return {};
    }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    // Fetch the text before its length: this call may convert the value, and the byte count is
    // that of the converted form. SQL NULL comes back as an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The view points into SQLite's memory and ends with the next step, reset or finalize, or a
// conversion of the same column. NULL and an empty blob look alike.
std::string_view Statement::column_bytes_view(int column) const {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    if (bytes == nullptr) return {};
    return {static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
    // column_int64 alone would give 0 for NULL.
    if (is_null(column)) return std::nullopt;
    return column_int64(column);
}

Result<Transaction> Transaction::begin(Database& db, bool immediate) {
    // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
    // write.
    TRY(db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
    // When COMMIT fails, db_ stays set and the destructor still rolls back. After success it is
    // null, so commit must not be called again.
    TRY(db_->exec("COMMIT"));
    db_ = nullptr;
    return {};
}

}  // namespace tarvo::sqlite
