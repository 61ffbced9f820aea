/*
 * Two walks over JSON: one changes strings in a parsed tree, the other scans raw text with a few
 * flags and a counter. The rewrite recurses through arrays and object members and leaves member
 * keys alone. The depth scan does not check that the text is valid.
 */
#include "app/json_walk.h"

namespace tarvo::json {

void rewrite_path_prefix(Value& value, std::string_view old_prefix, std::string_view new_prefix) {
    if (value.is_string()) {
        const std::string_view text = value.get_string();
        // The character after the prefix must be a separator: "/a/b" matches "/a/b/c" but not
        // "/a/bc".
        if (text.size() >= old_prefix.size() && text.substr(0, old_prefix.size()) == old_prefix &&
            (text.size() == old_prefix.size() || text[old_prefix.size()] == '/' || text[old_prefix.size()] == '\\')) {
            value = std::string(new_prefix) + std::string(text.substr(old_prefix.size()));
        }
    } else if (value.is_array()) {
        for (auto& element : value.get_array()) rewrite_path_prefix(element, old_prefix, new_prefix);
    } else if (value.is_object()) {
        for (auto& member : value.get_object()) rewrite_path_prefix(member.value(), old_prefix, new_prefix);
    }
}

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // With max_depth 2, "[[[" returns at the third bracket.
            if (++depth > max_depth) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            // A stray closer at depth 0 is ignored, otherwise the unsigned count would wrap.
            --depth;
        }
    }
    return false;
}

}  // namespace tarvo::json
