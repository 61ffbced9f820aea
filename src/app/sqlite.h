#pragma once
// A thin RAII layer over SQLite: one connection per operation, prepared
// statements with positional binding, and a transaction guard. Error texts
// say in Chinese what the machine's state is (busy, full, damaged) with
// SQLite's own text in brackets; callers put their message in front.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/result.h"

namespace tarvo::sqlite {

class Statement;

// "数据库正被其他程序占用，请稍后重试（database is locked）" for the codes a
// user can act on; SQLite's text alone for a statement's own fault.
std::string sqlite_error_text(int extended_code, std::string_view english);

class Database {
public:
    Database() = default;
    Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Opens read-write, creating the file when missing; URI file names are
    // accepted; the connection belongs to one thread (no SQLite mutex).
    static Result<Database> open(const std::filesystem::path& path);
    static Result<Database> open_read_only(const std::filesystem::path& path);

    // For the client's own stores in the data root. Refuses a symbolic link
    // at the path or at its -journal, -wal and -shm (SQLite would follow it
    // out of the folder), creates a missing file itself with `mode`, O_EXCL
    // and O_NOFOLLOW (SQLite gives its journals the same mode), then opens it
    // read-write.
    static Result<Database> open_private(const std::filesystem::path& path, mode_t mode);
    // Read-only on an existing file, with the same refusal of links; nothing
    // is created and nothing is written.
    static Result<Database> open_existing_read_only(const std::filesystem::path& path);

    Status busy_timeout(int milliseconds);
    // Runs one or more statements separated by semicolons.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    std::int64_t changes() const;
    std::string error_message() const;
    // The extended result code of the last failed call.
    int error_code() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    static Result<Database> open_with(const std::filesystem::path& path, int flags);
    sqlite3* db_ = nullptr;
};

// The -journal, -wal and -shm files SQLite keeps beside a database.
std::filesystem::path companion_path(const std::filesystem::path& path, std::string_view suffix);
inline constexpr std::string_view kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// Fails when the database file or one of its companions is a symbolic link.
Status refuse_linked_files(const std::filesystem::path& path);

// The file's content is damaged: not a database, or a malformed image.
bool is_damage_code(int extended_code);

// Moves a damaged database out of the way with set_aside_broken() and its
// -journal, -wal and -shm after it under the new name: a journal left behind
// would be played back into the next database of the old name. Gives where
// the database went; the error text is the system's.
Result<std::filesystem::path> set_aside_broken_database(const std::filesystem::path& path);

enum class Step { row, done };

class Statement {
public:
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2 … in the SQL.
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, double value);
    Status bind(int index, std::string_view text);
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind_blob(int index, std::string_view bytes);
    Status bind_null(int index);
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind_null(index);
        return bind(index, *value);
    }

    Result<Step> step();
    // Steps to the end; the statement must return no rows worth reading.
    Status run();
    Status reset();

    bool is_null(int column) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int column) const;
    int column_count() const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    // The bytes of a column, valid until the next step or reset.
    std::string_view column_bytes_view(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;

private:
    friend class Database;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    std::string error() const;
    sqlite3_stmt* stmt_;
};

// Rolls back unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Database& db, bool immediate = true);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

}  // namespace tarvo::sqlite
