#pragma once
// Reading one string member of a JSON object, the one way every module does.

#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"

namespace tarvo::json {

// The string member `key` of an object, as a view into the document; nothing
// when the value is no object, lacks the member or it is no string.
inline std::optional<std::string_view> string_member(const Object& object, std::string_view key) {
    const Value* found = object.if_contains(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_string());
}
inline std::optional<std::string_view> string_member(const Value& value, std::string_view key) {
    const Object* object = value.if_object();
    return object != nullptr ? string_member(*object, key) : std::nullopt;
}

// The same as text, empty in every case where there is none.
inline std::string string_member_or_empty(const Value& value, std::string_view key) {
    return std::string(string_member(value, key).value_or(std::string_view()));
}
inline std::string string_member_or_empty(const Object& object, std::string_view key) {
    return std::string(string_member(object, key).value_or(std::string_view()));
}

}  // namespace tarvo::json
