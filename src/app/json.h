#pragma once
// The JSON layer of the client: Boost.JSON for parsing and the document tree,
// and our own writer for every byte we emit (Boost's serializer prints 1.0 as
// 1E0 and has no sorted or pretty form).

#include <boost/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo::json {

namespace bj = boost::json;
using Value = bj::value;
using Object = bj::object;
using Array = bj::array;

// Nesting deeper than this is refused instead of recursing without bound.
inline constexpr std::size_t kDefaultMaxDepth = 128;

// Parses exactly one JSON value. Only space, tab, line feed and carriage return
// may follow it; anything else is "trailing characters". Invalid UTF-8,
// comments and trailing commas are refused. Duplicate keys: the last one wins.
// The error text names the problem and where it is, for example
// "expected value at line 1 column 1" or "trailing characters at line 1 column 3".
Result<Value> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

enum class KeyOrder {
    sorted,     // ascending byte order of the keys: generic documents
    insertion,  // the order the object holds: records with a given field order
};

struct WriteOptions {
    bool pretty = false;  // two-space indent, "key": value, empty containers as {} and []
    KeyOrder key_order = KeyOrder::sorted;
};

// Writes a value. Numbers: integers as they are; doubles in the shortest form
// that reads back to the same value, with ".0" on whole numbers (1.0, 1e20,
// 1.5e-7); NaN and infinities are written as null. Strings escape '"', '\',
// \b \f \n \r \t and other control characters as \u00XX; everything else,
// non-ASCII included, is written as UTF-8.
std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});

inline std::string write_compact(const Value& value) { return write(value); }
inline std::string write_pretty(const Value& value) {
    return write(value, WriteOptions{.pretty = true});
}
// Insertion-ordered forms, for records whose fields have a fixed order.
inline std::string write_compact_ordered(const Value& value) {
    return write(value, WriteOptions{.key_order = KeyOrder::insertion});
}
inline std::string write_pretty_ordered(const Value& value) {
    return write(value, WriteOptions{.pretty = true, .key_order = KeyOrder::insertion});
}

// Appends one JSON string literal (quotes included) with the escaping above.
void write_string(std::string& out, std::string_view text);

// The shortest round-trip text of a double as the writer prints it.
std::string format_double(double value);

}  // namespace tarvo::json
