#pragma once
// Argument readers of the native commands. Every kind reads the member named
// by its key from the call's JSON object and either gives the value or the
// complete rejection text:
//   invalid args `<key>` for command `<name>`: <reason>
// The reasons use the wording the page has always shown ("invalid type:
// null, expected a string", "missing field `x`", ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "ipc/invoke.h"

namespace tarvo::ipc {

// How a reason names a value it met: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe_json_value(const json::Value& value);
std::string invalid_type(const json::Value& found, std::string_view expected);

class RecordReader;

// A record reader R has `static constexpr std::string_view kRecordName`,
// `static constexpr std::size_t kFieldCount` and `static Result<V> read(RecordReader&)`;
// V (often a plain struct of the body's module) is what it yields.
template <class R>
using record_value_t = typename decltype(R::read(std::declval<RecordReader&>()))::value_type;

// Reads the fields of one record, given as an object (by key) or as an array
// (by position, in field order). Unknown keys are ignored.
class RecordReader {
public:
    RecordReader(const json::Value& value, std::string_view record_name, std::size_t field_count);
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
    Result<json::Value> json_value(std::string_view key);  // missing → null
    // A list of nested records read by R.
    template <class R>
    Result<std::vector<record_value_t<R>>> record_list(std::string_view key, bool required = false);

private:
    const json::Value* next(std::string_view key);
    Result<const json::Value*> required(std::string_view key);

    const json::Value& value_;
    std::string_view record_name_;
    std::size_t field_count_;
    std::size_t position_ = 0;
};

template <class R>
Result<record_value_t<R>> read_record(const json::Value& value) {
    RecordReader reader(value, R::kRecordName, R::kFieldCount);
    TRY(reader.begin());
    return R::read(reader);
}

template <class R>
Result<std::vector<record_value_t<R>>> RecordReader::record_list(std::string_view key, bool required_field) {
    const json::Value* v = nullptr;
    if (required_field) {
        v = TRY(required(key));
    } else {
        v = next(key);
        if (v == nullptr) return std::vector<record_value_t<R>>{};
    }
    const auto* array = v->if_array();
    if (array == nullptr) return fail(invalid_type(*v, "a sequence"));
    std::vector<record_value_t<R>> out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(TRY(read_record<R>(element)));
    return out;
}

class Args {
public:
    explicit Args(const Invoke& invoke) : invoke_(invoke) {}

    Result<std::string> text(std::string_view key);
    Result<std::optional<std::string>> optional_text(std::string_view key);
    Result<bool> boolean(std::string_view key);
    Result<std::optional<bool>> optional_boolean(std::string_view key);
    Result<std::uint64_t> unsigned_integer(std::string_view key);
    Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key);
    Result<std::optional<std::int64_t>> optional_signed_integer(std::string_view key);
    Result<std::optional<double>> optional_number(std::string_view key);
    Result<std::vector<std::string>> text_list(std::string_view key);
    Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key);
    // Texts that name files or folders: a NUL anywhere is refused, as the
    // system would take the path cut at the NUL for the one named.
    Result<std::string> path(std::string_view key);
    Result<std::vector<std::string>> path_list(std::string_view key);
    Result<std::optional<std::vector<double>>> optional_number_list(std::string_view key);
    // Any JSON value; null is passed on as null, a missing key is refused.
    Result<json::Value> json_value(std::string_view key);
    // Whether the call names the key at all (a null value counts): commands
    // where an absent key means "leave as it is" and null means "clear".
    bool present(std::string_view key) const;

    template <class R>
    Result<record_value_t<R>> record(std::string_view key) {
        auto member = TRY(required_member(key));
        return wrap(key, read_record<R>(*member));
    }
    template <class R>
    Result<std::optional<record_value_t<R>>> optional_record(std::string_view key) {
        auto member = TRY(optional_member(key));
        if (member == nullptr) return std::optional<record_value_t<R>>{};
        auto value = TRY(wrap(key, read_record<R>(*member)));
        return std::optional<record_value_t<R>>(std::move(value));
    }
    template <class R>
    Result<std::vector<record_value_t<R>>> record_list(std::string_view key) {
        auto member = TRY(required_member(key));
        const auto* array = member->if_array();
        if (array == nullptr) return reject(key, invalid_type(*member, "a sequence"));
        std::vector<record_value_t<R>> out;
        for (const auto& element : *array) out.push_back(TRY(wrap(key, read_record<R>(element))));
        return out;
    }

private:
    // The member for a required kind: missing (or a raw payload) is refused;
    // null is returned as it is for the kind to refuse or keep.
    Result<const json::Value*> required_member(std::string_view key);
    // nullptr for missing or null.
    Result<const json::Value*> optional_member(std::string_view key);
    std::unexpected<std::string> reject(std::string_view key, std::string_view reason) const;
    template <class T>
    Result<T> wrap(std::string_view key, Result<T> result) const {
        if (!result) return reject(key, result.error());
        return result;
    }

    const Invoke& invoke_;
};

}  // namespace tarvo::ipc
