#pragma once
// Reading one string member of a JSON object, the one way every module does:
// as it stands, trimmed, or only when it holds text.

#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/text.h"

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

// The string member trimmed of Unicode white space at both ends; empty in
// every case where there is none.
inline std::string trimmed_member_or_empty(const Value& value, std::string_view key) {
    return trim_unicode_copy(string_member(value, key).value_or(std::string_view()));
}

// A string value with text after trimming, trimmed; nothing for no value, a
// value of another kind or a blank text.
inline std::optional<std::string> filled_text(const Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode(std::string_view(value->get_string()));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}
inline std::optional<std::string> filled_member(const Object& object, std::string_view key) {
    return filled_text(object.if_contains(key));
}
inline std::optional<std::string> filled_member(const Value& value, std::string_view key) {
    return filled_text(member(value, key));
}

// The string member as it stands when it is not empty (white space counts).
inline std::optional<std::string_view> non_empty_member(const Object& object, std::string_view key) {
    auto text = string_member(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}
inline std::optional<std::string_view> non_empty_member(const Value& value, std::string_view key) {
    const Object* object = value.if_object();
    return object != nullptr ? non_empty_member(*object, key) : std::nullopt;
}

}  // namespace tarvo::json
