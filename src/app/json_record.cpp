/*
 * Turns JSON values into C++ values or into a reason why they can't be. describe_value() and
 * invalid_type() word the reasons, the read_ functions convert a single value, and RecordReader
 * finds the fields of one record and hands them to those functions. The reader keeps a reference
 * to the record and a position that moves on with each field looked up. So begin() has to succeed
 * first, and for a record given as an array the fields must be read in their declared order.
 */
#include "app/json_record.h"

#include <limits>

namespace tarvo::json {

namespace {

// The quotes the reasons have always shown around a text.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    // Working byte by byte leaves multi-byte UTF-8 intact, as none of its bytes equals an escaped
    // character. Bytes outside these five cases are copied as they are; a"b comes out as "a\"b".
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
}

}  // namespace

std::string describe_value(const Value& value) {
    switch (value.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
        case bj::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
        // Worded as for int64, so a reason doesn't reveal which integer kind held the number.
        case bj::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
        case bj::kind::double_: return "floating point `" + format_double(value.get_double()) + "`";
        case bj::kind::string: {
            std::string out = "string ";
            append_quoted(out, std::string_view(value.get_string().data(), value.get_string().size()));
            return out;
        }
        case bj::kind::array: return "sequence";
        case bj::kind::object: return "map";
    }
    // Each kind returns above; this keeps a return on the path after the switch.
    return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

Result<std::string> read_text(const Value& v) {
    // The length is passed along, so a text with a NUL inside is copied whole.
    if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
    return fail(invalid_type(v, "a string"));
}

Result<bool> read_bool(const Value& v) {
    if (const auto* b = v.if_bool()) return *b;
    return fail(invalid_type(v, "a boolean"));
}

Result<std::uint64_t> read_u64(const Value& v) {
    if (const auto* u = v.if_uint64()) return *u;
    // Small whole numbers usually arrive as int64, so this branch does the ordinary work. 5 is
    // accepted, -3 is an invalid value, and a double is an invalid type even when it is whole,
    // such as 5.0.
    if (const auto* i = v.if_int64()) {
        if (*i < 0) return fail("invalid value: " + describe_value(v) + ", expected u64");
        return static_cast<std::uint64_t>(*i);
    }
    return fail(invalid_type(v, "u64"));
}

Result<std::int64_t> read_i64(const Value& v) {
    if (const auto* i = v.if_int64()) return *i;
    if (const auto* u = v.if_uint64()) {
        // The comparison is made unsigned, before the cast: 9223372036854775807 passes and
        // 9223372036854775808 is refused instead of turning negative.
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("invalid value: " + describe_value(v) + ", expected i64");
        }
        return static_cast<std::int64_t>(*u);
    }
    return fail(invalid_type(v, "i64"));
}

Result<double> read_f64(const Value& v) {
    if (const auto* d = v.if_double()) return *d;
    // Whole numbers are accepted as reals, but beyond 2^53 they may round: 9007199254740993
    // becomes 9007199254740992.
    if (const auto* i = v.if_int64()) return static_cast<double>(*i);
    if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
    return fail(invalid_type(v, "f64"));
}

Result<std::vector<std::string>> read_text_list(const Value& v) {
    const auto* array = v.if_array();
    if (array == nullptr) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(array->size());
    // The first element that isn't a string ends the read with its own reason, and the texts
    // gathered so far are dropped.
    for (const auto& element : *array) out.push_back(TRY(read_text(element)));
    return out;
}

Result<std::vector<double>> read_number_list(const Value& v) {
    const auto* array = v.if_array();
    if (array == nullptr) return fail(invalid_type(v, "a sequence"));
    std::vector<double> out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(TRY(read_f64(element)));
    return out;
}

RecordReader::RecordReader(const Value& value, std::string_view record_name, std::size_t field_count,
                           RecordForm form)
    : value_(value), record_name_(record_name), field_count_(field_count), form_(form) {}

Status RecordReader::begin() const {
    const std::string expected = "struct " + std::string(record_name_);
    if (const auto* array = value_.if_array(); array != nullptr && form_.by_position) {
        // Only a surplus is refused here. With three fields, four elements fail at once, while two
        // pass and leave the third field to take its default or be reported by required().
        if (array->size() > field_count_) {
            return fail("invalid length " + std::to_string(array->size()) + ", expected fewer elements in array");
        }
        return {};
    }
    // An array also gets this far when the form doesn't allow reading by position, and is then
    // refused like any other wrong kind.
    if (value_.is_object()) return {};
    if (form_.naming_fields) {
        const std::string called = form_.called.empty() ? std::string() : " for " + std::string(form_.called);
        return fail("invalid type" + called + ", expected " + expected);
    }
    return fail(invalid_type(value_, expected));
}

const Value* RecordReader::next(std::string_view key) {
    // The position moves on even when the field turns out to be missing, so each lookup stands for
    // one field. Skipping a field or reading one twice would shift all the later ones in an array.
    const std::size_t position = position_++;
    if (const auto* object = value_.if_object()) {
        const auto it = object->find(key);
        // nullptr means the field is missing; a field present as null gives a pointer to that
        // null, and callers treat the two differently.
        return it == object->end() ? nullptr : &it->value();
    }
    const auto& array = value_.get_array();
    return position < array.size() ? &array[position] : nullptr;
}

Result<const Value*> RecordReader::required(std::string_view key) {
    // Saved before next() moves it on, so that the reason gives the place of the missing field: a
    // third field absent from a two-element array reads "invalid length 2".
    const std::size_t position = position_;
    const Value* v = next(key);
    if (v != nullptr) return v;
    if (value_.is_array()) {
        return fail("invalid length " + std::to_string(position) + ", expected struct " + std::string(record_name_) +
                    " with " + std::to_string(field_count_) + " elements");
    }
    return fail("missing field `" + std::string(key) + "`");
}

std::string RecordReader::wrong_type(std::string_view key, const Value& found, std::string_view expected) const {
    // `found` plays no part in this form. named() relies on that and passes an empty value in its
    // place.
    if (form_.naming_fields) return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
    return invalid_type(found, expected);
}

Result<std::vector<std::string>> RecordReader::texts(std::string_view key, const Value& v) const {
    if (!form_.naming_fields) return read_text_list(v);
    const auto* array = v.if_array();
    if (array == nullptr) return fail(wrong_type(key, v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        // The reason says "in" the field for a bad element, where a value that is no list at all
        // gets "for" the field.
        if (!element.is_string()) return fail("invalid type in `" + std::string(key) + "`, expected a string");
        out.emplace_back(element.get_string());
    }
    return out;
}

Result<bool> RecordReader::boolean(std::string_view key, std::optional<bool> default_value) {
    const Value* v = nullptr;
    if (default_value) {
        v = next(key);
        // Only a missing field takes the default; a null goes on to read_bool() and fails there.
        if (v == nullptr) return *default_value;
    } else {
        v = TRY(required(key));
    }
    return named(key, read_bool(*v), "a boolean");
}

Result<std::string> RecordReader::text(std::string_view key, std::optional<std::string> default_value) {
    const Value* v = nullptr;
    if (default_value) {
        v = next(key);
        if (v == nullptr) return std::move(*default_value);
    } else {
        v = TRY(required(key));
    }
    return named(key, read_text(*v), "a string");
}

Result<std::optional<std::string>> RecordReader::optional_text(std::string_view key) {
    const Value* v = next(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    // The words "or null" show up only when the form names fields; otherwise the reason from
    // read_text() stands, expecting just a string.
    return std::optional<std::string>(TRY(named(key, read_text(*v), "a string or null")));
}

Result<std::vector<std::string>> RecordReader::text_list(std::string_view key, bool required_field) {
    if (required_field) return texts(key, *TRY(required(key)));
    const Value* v = next(key);
    // A missing optional list is an empty one, but a null is refused as not being a sequence.
    if (v == nullptr) return std::vector<std::string>{};
    return texts(key, *v);
}

Result<std::vector<double>> RecordReader::number_list(std::string_view key, bool required_field) {
    const Value* v = nullptr;
    if (required_field) {
        v = TRY(required(key));
    } else {
        v = next(key);
        if (v == nullptr) return std::vector<double>{};
    }
    // With fields named, a bad element and a value that is no list give the same reason, unlike in
    // texts().
    return named(key, read_number_list(*v), "a sequence of numbers");
}

Result<std::uint64_t> RecordReader::unsigned_integer(std::string_view key) {
    const Value* v = TRY(required(key));
    auto read = read_u64(*v);
    // named() would call this an invalid type. Here a negative number and a value of another kind
    // share the one "invalid value" reason, while a missing field has already returned its own
    // above.
    if (!read && form_.naming_fields) return fail("invalid value for `" + std::string(key) + "`, expected u64");
    return read;
}

Result<const Array*> RecordReader::array(std::string_view key) {
    const Value* v = TRY(required(key));
    // Points into the record's own value, so the array must not be used after that value is
    // changed or destroyed.
    if (const auto* out = v->if_array()) return out;
    return fail(wrong_type(key, *v, "a sequence"));
}

Result<Value> RecordReader::json_value(std::string_view key) {
    const Value* v = next(key);
    // A missing field and an explicit null can't be told apart in the result, and no kind of value
    // is refused.
    return v == nullptr ? Value() : *v;
}

}  // namespace tarvo::json
