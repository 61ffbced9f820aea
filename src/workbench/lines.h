#pragma once
// Review lines and their words as the workbench reads them: their times,
// line ids, word indices and the displayed text of a run of
// words. Pure functions over JSON values; none fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/json.h"

namespace tarvo::workbench {

// `key` of an object, or `fallback_key` only when `key` is missing.
const json::Value* member_or(const json::Value& object, std::string_view key, std::string_view fallback_key);

// The earliest start and the latest end of a line's words (`start` and `end`
// in seconds, else `start_ms` and `end_ms`). A word that ends before
// it starts never counts; one of no length only when `empty_words_count`.
std::optional<std::pair<double, double>> words_time_span(const json::Value* words, bool empty_words_count);

// A JSON integer that fits int64 (doubles such as 12.0 are not indices).
std::optional<std::int64_t> integer_index(const json::Value& value);

// The trimmed `line_id` (else `id` when `line_id` is missing), or
// "line_<index or position + 1>" with at least three digits.
std::string review_line_id(const json::Value& line, std::size_t position);

std::vector<std::int64_t> line_word_indices(const json::Value& line);

// The words' texts (overrides first) joined as `spelled`, the line's
// recognised text, spells them: apart where it has white space between them.
std::string words_text(const json::Array& words, const json::Object& overrides, std::string_view spelled = {});

std::map<std::string, json::Value> line_word_text_overrides(const json::Array& words, const json::Object& overrides);

// The latest `end` (or `end_ms`) anywhere in a speech document, in seconds.
double latest_speech_end(const json::Value& document);

}  // namespace tarvo::workbench
