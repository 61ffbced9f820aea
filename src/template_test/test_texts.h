#pragma once
// The content a template test fills in: SRT cues with their test decorations,
// test titles, sample texts sized to a text slot, and test material handed to
// media slots in turn.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::template_test {

inline constexpr std::string_view kDefaultTestTitle = "视频模板测试标题";

// The cues of an SRT file (never empty), each a generic object:
// duration_ms, end_ms, index, line_id, lines, start_ms, text.
Result<json::Array> read_srt_cues(const std::filesystem::path& path);
// The cues of SRT text already read.
Result<json::Array> parse_srt_cues(std::string_view text);

std::optional<std::uint64_t> parse_srt_time_ms(std::string_view text);
std::uint64_t srt_fraction_ms(std::string_view text);

// Adds "secondary_text" and "highlight_terms" as the analysis asks for.
void decorate_test_subtitles(const json::Value& analysis, json::Array& cues);

std::optional<std::string> title_slot_sample_text(const json::Value& slot);
// Never empty.
std::vector<std::string> test_title_texts(const json::Value& analysis, const json::Value* first_cue,
                                          std::size_t cue_count);

// {"slot_index", "text"}, or nothing for a slot without a usable index.
std::optional<json::Object> sample_text_for_text_slot(const json::Value& slot);
// {"file_path", "slot_index"}: material number (position mod count).
std::optional<json::Object> media_replacement_for_slot(const std::vector<std::filesystem::path>& materials,
                                                       std::size_t position, const json::Value& slot);

std::string fit_visible_text(std::string_view text, std::size_t units);
std::vector<std::uint64_t> positive_integers_in(std::string_view text);

}  // namespace tarvo::template_test
