#pragma once
// What the steps of a workbench save hand each other. Times here are
// seconds the save has settled; no later step reads them through the
// outside time rule again.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/json.h"
#include "workbench/edit_times.h"

namespace tarvo::workbench {

// A review line of the request after normalisation, at its 0-based position.
struct NormalizedLine {
    json::Value line;
    std::size_t position = 0;
    // Set when the save wrote the line's `start` and `end` itself (a repair
    // from its words, or a rebuild by a structure edit).
    std::optional<std::pair<double, double>> settled;

    // The line's own start or end: settled, else from the line (`start`,
    // and `start_ms` only when `with_ms` and `start` is missing).
    double start(bool with_ms) const {
        if (settled) return settled->first;
        return with_ms ? time_seconds(line, "start", "start_ms") : seconds_member(line, "start");
    }
    double end(bool with_ms) const {
        if (settled) return settled->second;
        return with_ms ? time_seconds(line, "end", "end_ms") : seconds_member(line, "end");
    }
};

// A manual, protected or delete range in seconds.
struct TimeRange {
    double start = 0;
    double end = 0;
    std::string reason;
};

// {duration, end, reason, start}.
inline json::Object range_json(const TimeRange& r) {
    json::Object o;
    o["duration"] = r.end - r.start;
    o["end"] = r.end;
    o["reason"] = r.reason;
    o["start"] = r.start;
    return o;
}

inline json::Array ranges_json(const std::vector<TimeRange>& ranges) {
    json::Array out;
    for (const auto& r : ranges) out.push_back(range_json(r));
    return out;
}

}  // namespace tarvo::workbench
