#pragma once
// Argument readers of the native commands. Every kind reads the member named
// by its key from the call's JSON object and either gives the value or the
// complete rejection text:
//   invalid args `<key>` for command `<name>`: <reason>
// The reasons are the JSON layer's ("invalid type: null, expected a
// string", "missing field `x`", ...), the wording the page has always shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/json_record.h"
#include "app/result.h"
#include "ipc/invoke.h"

namespace tarvo::ipc {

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
    Result<json::record_value_t<R>> record(std::string_view key) {
        auto member = TRY(required_member(key));
        return wrap(key, json::read_record<R>(*member));
    }
    template <class R>
    Result<std::optional<json::record_value_t<R>>> optional_record(std::string_view key) {
        auto member = TRY(optional_member(key));
        if (member == nullptr) return std::optional<json::record_value_t<R>>{};
        auto value = TRY(wrap(key, json::read_record<R>(*member)));
        return std::optional<json::record_value_t<R>>(std::move(value));
    }
    template <class R>
    Result<std::vector<json::record_value_t<R>>> record_list(std::string_view key) {
        auto member = TRY(required_member(key));
        const auto* array = member->if_array();
        if (array == nullptr) return reject(key, json::invalid_type(*member, "a sequence"));
        std::vector<json::record_value_t<R>> out;
        for (const auto& element : *array) out.push_back(TRY(wrap(key, json::read_record<R>(element))));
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
