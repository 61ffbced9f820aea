#pragma once
// The spans of source media a save keeps, the cut plan the draft generator
// reads, and the final timeline of clips laid end to end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json.h"
#include "workbench/save_types.h"

namespace tarvo::workbench {

struct KeepRange {
    double start = 0;
    double end = 0;
};

double workbench_media_duration(const json::Value& plan, const json::Value& segments,
                                const std::vector<NormalizedLine>& lines);
// The same with the speech's latest end (latest_speech_end of the segments).
double workbench_media_duration(const json::Value& plan, double speech_end, const std::vector<NormalizedLine>& lines);
std::string workbench_source_path(const json::Value& plan, const std::filesystem::path& task_dir);
std::vector<KeepRange> derive_keep_ranges(const std::vector<TimeRange>& delete_ranges, double media_duration);

// Without the two revisions; they are added once the line timeline exists.
json::Object build_cut_plan(const json::Value& body, const std::vector<TimeRange>& delete_ranges,
                            const std::vector<KeepRange>& keep_ranges, const std::string& source_path,
                            std::uint64_t saved_at);

// From a cut plan this system wrote: its times are seconds as they stand.
json::Object build_final_timeline(const json::Object& cut_plan);

}  // namespace tarvo::workbench
