/*
 * Null-tolerant reading of a parsed JSON tree. The lookups return pointers borrowed from the tree,
 * or nullptr on a miss, and the converters accept that nullptr, so calls can be chained without
 * checks in between. Integer readings go through `unsigned_integer`, which decides what counts as
 * a usable number; the time conversion and the text material view build on it.
 */
#include "draft/draft_model.h"

#include <cmath>
#include <limits>

#include "draft/readers.h"

namespace tarvo::draft {

const Value* member(const Value* value, std::string_view key) {
    if (value == nullptr) return nullptr;
    const Object* object = value->if_object();
    if (object == nullptr) return nullptr;
    return object->if_contains(json::bj::string_view(key.data(), key.size()));
}

namespace {

// One reference token of a JSON pointer with its escapes undone.
std::string unescape_token(std::string_view token) {
    // Undone in a single pass, so the output is not read again: "~01" becomes "~1", not "/". A '~'
    // before anything else is kept as it is.
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out.push_back(token[i + 1] == '0' ? '~' : '/');
            ++i;
        } else {
            out.push_back(token[i]);
        }
    }
    return out;
}

std::optional<std::size_t> parse_index(std::string_view token) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot wrap in a 64-bit size_t.
    if (token.empty() || token.size() > 19) return std::nullopt;
    std::size_t n = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

// Walks one token per turn, with `pos` resting on the '/' that opens the next one. An empty
// pointer gives `value` itself, and text that does not begin with '/' gives nullptr. For
// "/canvas_config/width", `pos` goes from 0 to 14 and then to the end.
const Value* at_pointer(const Value* value, std::string_view pointer) {
    const Value* current = value;
    std::size_t pos = 0;
    while (current != nullptr && pos < pointer.size()) {
        if (pointer[pos] != '/') return nullptr;
        const std::size_t next = pointer.find('/', pos + 1);
        const std::string_view raw = pointer.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                          : next - pos - 1);
        pos = next == std::string_view::npos ? pointer.size() : next;
        const std::string token = unescape_token(raw);
        if (const Object* object = current->if_object()) {
            current = object->if_contains(token);
        } else if (const Array* array = current->if_array()) {
            const auto index = parse_index(token);
            // An index past the end or a token that is no number is a miss, which ends the loop.
            current = index && *index < array->size() ? &(*array)[*index] : nullptr;
        } else {
            current = nullptr;
        }
    }
    return current;
}

const Object* as_object(const Value* value) { return value ? value->if_object() : nullptr; }

const Array* as_array(const Value* value) { return value ? value->if_array() : nullptr; }


std::optional<std::uint64_t> unsigned_integer(const Value* value) {
    if (value == nullptr) return std::nullopt;
    // Boost.JSON parses an integer into the signed form when it fits and uses the unsigned form
    // above that range, so both have to be tried.
    if (const std::uint64_t* u = value->if_uint64()) return *u;
    if (const std::int64_t* i = value->if_int64()) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

bool is_integer_equal(const Value* value, std::uint64_t n) {
    const auto u = unsigned_integer(value);
    return u && *u == n;
}

std::optional<double> number_as_double(const Value* value) {
    if (value == nullptr) return std::nullopt;
    // Integers beyond 2^53 may lose their last digits here; use `unsigned_integer` where the exact
    // value matters.
    if (const double* d = value->if_double()) return *d;
    if (const std::int64_t* i = value->if_int64()) return static_cast<double>(*i);
    if (const std::uint64_t* u = value->if_uint64()) return static_cast<double>(*u);
    return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A to Z stay untouched, so UTF-8 sequences survive and the length does not
        // change.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::uint64_t json_u64(const Value* value) { return unsigned_integer(value).value_or(0); }

std::uint64_t json_us_to_ms(const Value* value) {
    // In doubles, as every reader of the system converts: values past 2^53 may
    // lose their last digits, which no draft comes near.
    const double ms = std::round(static_cast<double>(json_u64(value)) / 1000.0);
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

bool DraftTextMaterial::is_second_language() const {
    // A `language` that is not a string reads as empty and does not count; a `sub_type` of 5.0 or
    // "5" does not count either.
    return !string_or_empty(member(value_, "language")).empty() || is_integer_equal(member(value_, "sub_type"), 5);
}

std::string DraftTextMaterial::text() const {
    // Checked first because the reader takes a reference, and a view may hold nullptr.
    if (value_ == nullptr) return {};
    return text_material_text(*value_);
}

}  // namespace tarvo::draft
