#pragma once
// The kept lines of a saved review (the final copy), where each falls on the
// edited timeline (the line timeline the generator times subtitles by), and
// the two revisions that change whenever the line structure or the timing
// does.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/json.h"
#include "workbench/save_types.h"

namespace tarvo::workbench {

std::vector<json::Object> build_kept_lines(const std::vector<NormalizedLine>& lines,
                                           const std::unordered_set<std::string>& deleted_line_ids,
                                           const std::set<std::int64_t>& deleted_words,
                                           const json::Object& overrides);
json::Object build_final_copy(std::vector<json::Object> kept_lines);

// From the final copy and the final timeline this save built; their times
// are seconds as they stand.
json::Array build_line_timeline(const json::Object& final_copy, const json::Object& final_timeline);
// The same entries with their texts, made together: `text` as
// line_timeline_entries_text writes them, `pretty` as the line timeline's
// file holds them (pretty, one level down).
struct LineTimelineEntries {
    json::Array entries;
    std::string text, pretty;
};
LineTimelineEntries build_line_timeline_with_text(const json::Object& final_copy, const json::Object& final_timeline);

// prefix + "-" + 16 hex digits of SipHash-1-3 (key 0, 0) over the compact
// sorted JSON text followed by the byte 0xFF.
std::string workbench_revision(std::string_view prefix, const json::Value& value);

std::string line_structure_revision(const json::Array& line_timeline_entries);
std::string timeline_revision(const json::Object& cut_plan, const json::Array& line_timeline_entries);
// In how many runs side by side the lines of a talk are made and written: a
// long talk's in a few.
inline std::size_t side_by_side_runs(std::size_t lines) { return lines < 1000 ? 1 : 4; }

// The entries written compact, as the line timeline's `lines` are written,
// and the revision above from that text: a save writes the entries once for
// its revision and its answer.
std::string line_timeline_entries_text(const json::Array& line_timeline_entries);
std::string timeline_revision_of_text(const json::Object& cut_plan, std::string_view entries_text);

}  // namespace tarvo::workbench
