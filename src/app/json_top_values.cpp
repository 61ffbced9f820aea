/*
 * Picks the named members out of a JSON object without building a tree for the rest.
 * read_top_values first has read_top_members check the full text; only then does Steps walk it,
 * since its cursor moves without looking for errors. Each key is compared with the wanted names,
 * and the exact slice of a wanted value goes to parse().
 */
#include <algorithm>
#include <cstring>

#include "app/json_top_members.h"

namespace tarvo::json {
namespace {

// Steps over the parts of a text already known to be one JSON value, so
// none of them needs checking again.
class Steps {
public:
    // Keeps a view, not a copy, so the text must outlive the cursor.
    explicit Steps(std::string_view text) : text_(text) {}
    std::size_t at() const { return at_; }
    char next() {
        while (is_json_space(text_[at_])) ++at_;
        return text_[at_];
    }
    void take(char) { ++at_; }
    // Past a string whose opening quote is at the cursor.
    void string() {
        // A quote after an odd run of backslashes is escaped: in "a\"b" the middle quote has one
        // before it, so the search goes on.
        for (++at_;; ++at_) {
            const char* end = static_cast<const char*>(std::memchr(text_.data() + at_, '"', text_.size() - at_));
            at_ = static_cast<std::size_t>(end - text_.data());
            std::size_t slashes = 0;
            while (text_[at_ - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) break;
        }
        ++at_;
    }
    // Past the value at the cursor.
    void value() {
        // A scalar leaves depth at 0 and ends after one round; [1,[2]] goes 1, 2, 1, 0 and ends at
        // the outer bracket.
        std::size_t depth = 0;
        do {
            const char c = next();
            if (c == '"') {
                string();
            } else if (c == '{' || c == '[') {
                ++depth;
                ++at_;
            } else if (c == '}' || c == ']') {
                --depth;
                ++at_;
            } else if (c == ',' || c == ':') {
                ++at_;
            } else {
                while (at_ < text_.size() && !std::strchr(",:]} \t\r\n", text_[at_])) ++at_;
            }
        } while (depth > 0);
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<Object> read_top_values(std::string_view text, std::span<const std::string_view> names,
                                      std::size_t max_depth) {
    // The whole text is checked as parse() checks it, without a tree.
    if (!read_top_members(text, {}, max_depth)) return std::nullopt;
    Object found;
    Steps steps(text);
    // Valid text that is no object gives an empty result, while nullopt means the text was
    // refused.
    if (steps.next() != '{') return found;
    steps.take('{');
    while (steps.next() == '"') {
        const std::size_t key_start = steps.at();
        steps.string();
        std::string_view key = text.substr(key_start + 1, steps.at() - key_start - 2);
        std::string unescaped;
        if (key.find('\\') != std::string_view::npos) {
            auto parsed = parse(text.substr(key_start, steps.at() - key_start));
            if (!parsed || !parsed->is_string()) return std::nullopt;
            // key becomes a view of unescaped, which therefore has to live until the insert below.
            unescaped = parsed->as_string();
            key = unescaped;
        }
        steps.next();
        steps.take(':');
        steps.next();
        const std::size_t value_start = steps.at();
        steps.value();
        if (std::find(names.begin(), names.end(), key) != names.end()) {
            auto value = parse(text.substr(value_start, steps.at() - value_start), max_depth);
            if (!value) return std::nullopt;
            // A repeated key keeps its last value.
            found.insert_or_assign(key, std::move(*value));
        }
        if (steps.next() != ',') break;
        steps.take(',');
    }
    return found;
}

}  // namespace tarvo::json
