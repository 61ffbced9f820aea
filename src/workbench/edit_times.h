#pragma once
// How the save reads times. Every document it takes (the page's or the
// agent's request, the speech files, its own stored files) is brought to
// seconds once when read (app/outside_time.h, normalize_outside_times), so a
// plain time member holds seconds as it stands and a member whose key ends in
// `_ms` holds milliseconds. What the save writes is seconds, and its files
// say so (`time_unit`).

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/json.h"
#include "app/outside_time.h"

namespace tarvo::workbench {

inline double ms_value_seconds(const json::Value* value) { return seconds_value(value).value_or(0) / 1000; }

// A plain member in seconds; anything that is not a number (or missing) is 0.
inline double seconds_member(const json::Value& object, std::string_view key) {
    return seconds_value(json::member(object, key)).value_or(0);
}

// `plain` in seconds; only when it is missing, `ms_key` in ms.
inline double time_seconds(const json::Value& object, std::string_view plain, std::string_view ms_key) {
    if (!object.is_object()) return 0;
    const auto& o = object.as_object();
    if (const auto* v = o.if_contains(plain)) return seconds_value(v).value_or(0);
    return ms_value_seconds(o.if_contains(ms_key));
}

// The longest of the plan's `source_video`/`source_audio` lengths
// (`duration` in seconds or `duration_ms`), when one is given.
std::optional<double> plan_media_seconds(const json::Value& plan);

// The source media's length as the task knows it without a probe: the
// plan's, else the length the workbench measured into `speech/peaks.json`.
std::optional<double> known_media_seconds(const json::Value& plan, const std::filesystem::path& task_dir);

// A file the workbench save writes (line timeline, review state) as read
// back: the save's files from before `time_unit` existed carry its other
// members (`schema_version`, `updated_at`, `timeline_revision`) and were
// written by the old rule, one value at a time.
OutsideTimeContext saved_file_times(const json::Value& document, std::optional<double> media_seconds);

}  // namespace tarvo::workbench
