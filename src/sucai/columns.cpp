/*
 * Readers that turn one column of the current SQLite row into a JSON value or a string. They look
 * at the storage class before fetching the value, because SQLite may convert a column on access
 * and its type is then no longer reliable.
 */
#include "sucai/columns.h"

#include <sqlite3.h>

namespace tarvo::sucai {

json::Value any_column(const sqlite::Statement& stmt, int column) {
    switch (stmt.column_type(column)) {
        case SQLITE_INTEGER: return stmt.column_int64(column);
        case SQLITE_FLOAT: return stmt.column_double(column);
        case SQLITE_TEXT: return json::Value(stmt.column_text(column));
        default: return nullptr;
    }
}

// Null is refused as well, and a number is not converted: an integer 5 here is an error naming the
// column.
Result<std::string> text_column(const sqlite::Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != SQLITE_TEXT) {
        return fail("列 " + std::string(name) + " 不是文本");
    }
    return stmt.column_text(column);
}

Result<json::Value> real_or_null(const sqlite::Statement& stmt, int column, std::string_view name) {
    switch (stmt.column_type(column)) {
        case SQLITE_NULL: return nullptr;
        // An integer is a valid number here, so a stored 5 comes back as 5.0.
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return stmt.column_double(column);
        default: return fail("列 " + std::string(name) + " 不是数字");
    }
}

Result<json::Value> integer_or_null(const sqlite::Statement& stmt, int column, std::string_view name) {
    switch (stmt.column_type(column)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return stmt.column_int64(column);
        // A real is refused rather than cut: 3.0 fails just as 3.5 does.
        default: return fail("列 " + std::string(name) + " 不是整数");
    }
}

std::string text_or_empty(const sqlite::Statement& stmt, int column) {
    return stmt.is_null(column) ? std::string() : stmt.column_text(column);
}

}  // namespace tarvo::sucai
