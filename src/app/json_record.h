#pragma once
// Reading a record (a JSON object of known fields) into a value, with the
// reasons every reader gives: "missing field `x`", "invalid type: null,
// expected a string", or, where a store has always named the field instead of
// the value, "invalid type for `x`, expected a string".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::json {

// How a reason names a value it met: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe_value(const Value& value);
// "invalid type: <the value>, expected <expected>".
std::string invalid_type(const Value& found, std::string_view expected);

// One value of a kind, or the reason it is not ("invalid type: integer `5`,
// expected a string"; a negative or too large whole number is an "invalid
// value").
Result<std::string> read_text(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<double> read_f64(const Value& v);
Result<std::vector<std::string>> read_text_list(const Value& v);
Result<std::vector<double>> read_number_list(const Value& v);

class RecordReader;

// A record reader R has `static constexpr std::string_view kRecordName`,
// `static constexpr std::size_t kFieldCount` and `static Result<V> read(RecordReader&)`;
// V (often a plain struct of the body's module) is what it yields.
template <class R>
using record_value_t = typename decltype(R::read(std::declval<RecordReader&>()))::value_type;

// What a record may be and how its reasons read.
struct RecordForm {
    // Also an array, read by position in field order.
    bool by_position = true;
    // Reasons name the field ("invalid type for `x`, expected a string") in
    // place of the value met.
    bool naming_fields = false;
    // With naming_fields, what a record of the wrong kind is called ("invalid
    // type for a record, expected struct X"); empty: "invalid type, expected
    // struct X".
    std::string_view called;
};

// Reads the fields of one record, given as an object (by key) or, as the form
// allows, as an array. Unknown keys are ignored.
class RecordReader {
public:
    RecordReader(const Value& value, std::string_view record_name, std::size_t field_count, RecordForm form = {});
    // Checks the record's own shape; call before reading fields.
    Status begin() const;

    // A field with a default is optional: missing takes the default. A field
    // without one is required: missing is "missing field `<key>`". A present
    // value of the wrong kind is an invalid type, null included.
    Result<bool> boolean(std::string_view key, std::optional<bool> default_value = std::nullopt);
    Result<std::string> text(std::string_view key, std::optional<std::string> default_value = std::nullopt);
    // Null or missing give nothing.
    Result<std::optional<std::string>> optional_text(std::string_view key);
    Result<std::vector<std::string>> text_list(std::string_view key, bool required = false);
    Result<std::vector<double>> number_list(std::string_view key, bool required = false);
    // A required whole number that is not negative.
    Result<std::uint64_t> unsigned_integer(std::string_view key);
    // A required list whose elements the caller reads.
    Result<const Array*> array(std::string_view key);
    Result<Value> json_value(std::string_view key);  // missing → null
    // A list of nested records read by R.
    template <class R>
    Result<std::vector<record_value_t<R>>> record_list(std::string_view key, bool required = false);

private:
    const Value* next(std::string_view key);
    Result<const Value*> required(std::string_view key);
    // The reason for a value of the wrong kind.
    std::string wrong_type(std::string_view key, const Value& found, std::string_view expected) const;
    // A value read by `read`, its reason naming the field where the form asks.
    template <class T>
    Result<T> named(std::string_view key, Result<T> read, std::string_view expected) const {
        if (!read && form_.naming_fields) return fail(wrong_type(key, Value(), expected));
        return read;
    }
    Result<std::vector<std::string>> texts(std::string_view key, const Value& v) const;

    const Value& value_;
    std::string_view record_name_;
    std::size_t field_count_;
    RecordForm form_;
    std::size_t position_ = 0;
};

template <class R>
Result<record_value_t<R>> read_record(const Value& value) {
    RecordReader reader(value, R::kRecordName, R::kFieldCount);
    TRY(reader.begin());
    return R::read(reader);
}

template <class R>
Result<std::vector<record_value_t<R>>> RecordReader::record_list(std::string_view key, bool required_field) {
    const Value* v = nullptr;
    if (required_field) {
        v = TRY(required(key));
    } else {
        v = next(key);
        if (v == nullptr) return std::vector<record_value_t<R>>{};
    }
    const auto* array = v->if_array();
    if (array == nullptr) return fail(wrong_type(key, *v, "a sequence"));
    std::vector<record_value_t<R>> out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(TRY(read_record<R>(element)));
    return out;
}

}  // namespace tarvo::json
