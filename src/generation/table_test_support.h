#pragma once
// Table tests of the timing kernel: each table is one JSON array of cases,
// each case an object with a "name" and its inputs and expected outputs.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/json.h"
#include "app/text.h"
#include "generation/timing.h"
#include "support/json_helpers.h"

namespace tarvo::generation::testing {

using tarvo::testing::parse_json;

inline json::Array parse_table(std::string_view text) {
    auto value = tarvo::testing::parse_json(text);
    if (!value.is_array()) {
        ADD_FAILURE() << "a table must be a JSON array";
        return {};
    }
    return value.get_array();
}

inline std::string case_name(const json::Value& row) {
    const auto* name = row.as_object().if_contains("name");
    return name != nullptr && name->is_string() ? std::string(name->get_string()) : "(unnamed case)";
}

inline const json::Value& field(const json::Value& row, std::string_view key) {
    static const json::Value null_value;
    const auto* found = row.as_object().if_contains(key);
    return found != nullptr ? *found : null_value;
}

inline std::string text_of(const json::Value& value) {
    return value.is_string() ? std::string(value.get_string()) : std::string();
}

inline std::string utf8(std::u32string_view chars) {
    std::string out;
    for (const char32_t c : chars) append_utf8(out, c);
    return out;
}

inline json::Value word_json(const AsrWord& word) {
    json::Object out;
    out["line_id"] = word.line_id;
    out["idx"] = word.idx;
    out["char_offset"] = static_cast<std::int64_t>(word.char_offset);
    out["chars"] = utf8(word.chars);
    out["timeline_start_ms"] = word.timeline_start_ms;
    out["timeline_end_ms"] = word.timeline_end_ms;
    out["source_start_ms"] = word.source_start_ms;
    out["source_end_ms"] = word.source_end_ms;
    return out;
}

// Line ranges written as {"line": [start, end], ...}.
inline LineRanges ranges_of(const json::Value& value) {
    LineRanges ranges;
    if (!value.is_object()) return ranges;
    for (const auto& [key, range] : value.get_object()) {
        const auto& pair = range.as_array();
        ranges[std::string(key)] = MsRange{pair.at(0).to_number<std::int64_t>(), pair.at(1).to_number<std::int64_t>()};
    }
    return ranges;
}

// Values compared as the writer prints them, so a mismatch reads clearly.
#define EXPECT_JSON_EQ(actual, expected) \
    EXPECT_EQ(::tarvo::json::write_compact(actual), ::tarvo::json::write_compact(expected))

}  // namespace tarvo::generation::testing
