#pragma once
// The index of an organised library folder: material-cache.json in the
// folder itself, listing its videos and pictures with the holding folder's
// name as tag and, for videos, the duration ffprobe reports.

#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

inline constexpr std::string_view kSucaiMaterialCacheName = "material-cache.json";

// A duration text of ffprobe in seconds, rounded to 3 decimals; nothing when
// it is not a finite decimal number ("N/A").
std::optional<double> parse_probe_duration(std::string_view text);

// The duration of ffprobe's JSON answer: the first stream's, else the
// format's; 0.0 when the chosen text does not parse or neither is a text.
double probe_duration_seconds(const json::Value& probe);

// {scan: {ok, root_path, total, inserted_or_changed, skipped_invalid, cache_path}}.
Result<json::Value> index_sucai_classified_directory(std::string_view root_path);

}  // namespace tarvo::sucai
