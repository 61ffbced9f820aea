#pragma once
// Reading the material database's columns into JSON values: the type SQLite
// holds decides, and a column of the wrong type is an error text naming it.

#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::sucai {

// Integers, reals and texts as they are; anything else as null (created_at and
// updated_at pass through as whatever SQLite holds).
json::Value any_column(const sqlite::Statement& stmt, int column);
Result<std::string> text_column(const sqlite::Statement& stmt, int column, std::string_view name);
Result<json::Value> real_or_null(const sqlite::Statement& stmt, int column, std::string_view name);
Result<json::Value> integer_or_null(const sqlite::Statement& stmt, int column, std::string_view name);
std::string text_or_empty(const sqlite::Statement& stmt, int column);

}  // namespace tarvo::sucai
