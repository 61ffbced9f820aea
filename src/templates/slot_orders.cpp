/*
 * Puts the lists of the template analyses into a fixed order, then numbers slots and finds where
 * the last one ends. Sorts whose keys are costly compute them once, sort key and position pairs,
 * and move the elements into a new vector; the others sort in place. Descending fields are
 * compared as their complement to UINT64_MAX, so that one ascending tuple comparison serves the
 * whole key.
 */
#include "templates/slot_orders.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "app/text.h"
#include "draft/readers.h"

namespace tarvo::templates {

using draft::json_u64;
using draft::member;
using draft::VideoTemplateTextSegment;

void sort_by_start_order(std::vector<json::Value>& records) {
    // Keys read once: a record's keys are looked up by name, and a draft can
    // hold tens of thousands of segments.
    std::vector<std::pair<draft::SegmentRef, std::size_t>> keys;
    keys.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) keys.emplace_back(draft::read_segment_ref(records[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json::Value> sorted;
    sorted.reserve(records.size());
    // Each position occurs once among the keys, so no record is moved from twice.
    for (const auto& [key, position] : keys) sorted.push_back(std::move(records[position]));
    records = std::move(sorted);
}

// Only the pointers change places. The records stay where they are and must outlive the list.
void sort_by_group_member_order(std::vector<const json::Value*>& slots) {
    const auto key = [](const json::Value* slot) {
        return std::tuple(json_u64(member(slot, "track_index")), json_u64(member(slot, "segment_index")),
                          json_u64(member(slot, "index")));
    };
    std::stable_sort(slots.begin(), slots.end(), [&](const auto* a, const auto* b) { return key(a) < key(b); });
}

void sort_by_resource_order(std::vector<std::string>& refs) {
    // std::string compares as unsigned bytes, and a prefix sorts first.
    std::stable_sort(refs.begin(), refs.end());
}

// Turns a height into an integer so that tiny differences tie: 0.1000001 and 0.1000004 both give
// 100000, and the next sort key decides.
std::int64_t vertical_key(const std::optional<double>& y) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (!y) return kMax;
    const double scaled = std::round(*y * 1'000'000.0);  // std::round rounds halves away from zero
    // NaN has to be caught here, as it fails both range checks below and converting it to an
    // integer is undefined.
    if (std::isnan(scaled)) return 0;
    // As a double this constant is 2^63, one above the int64 maximum, so >= stops the first value
    // that would not fit the cast.
    if (scaled >= 9223372036854775807.0) return kMax;
    if (scaled <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(scaled);
}

// A longer line has the smaller complement: 900 ms gives UINT64_MAX - 900, which sorts ahead of
// UINT64_MAX - 100.
void sort_by_title_line_order(std::vector<VideoTemplateTextSegment>& lines) {
    const auto key = [](const VideoTemplateTextSegment& line) {
        // Duration descending: compared as its complement.
        return std::tuple(line.start_ms, vertical_key(line.y), UINT64_MAX - line.duration_ms, line.track_index,
                          line.segment_index);
    };
    std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

void sort_by_line_length_order(std::vector<VideoTemplateTextSegment>& lines) {
    std::vector<std::pair<std::size_t, std::size_t>> lengths;
    lengths.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) lengths.emplace_back(visible_text_length(lines[i].text), i);
    std::stable_sort(lengths.begin(), lengths.end(), [&](const auto& a, const auto& b) {
        // The comparison reads `lines` through the stored positions, so nothing may be moved out
        // of `lines` until the sort is done.
        const auto& x = lines[a.second];
        const auto& y = lines[b.second];
        return std::tuple(a.first, x.start_ms, x.segment_index) < std::tuple(b.first, y.start_ms, y.segment_index);
    });
    std::vector<VideoTemplateTextSegment> sorted;
    sorted.reserve(lines.size());
    for (const auto& [length, position] : lengths) sorted.push_back(std::move(lines[position]));
    lines = std::move(sorted);
}

std::uint64_t SubtitleTrackGroup::earliest_start_ms() const {
    // Without this an empty group would report UINT64_MAX, the starting value of the search.
    if (records.empty()) return 0;
    std::uint64_t earliest = UINT64_MAX;
    for (const VideoTemplateTextSegment& record : records) earliest = std::min(earliest, record.start_ms);
    return earliest;
}

void sort_by_subtitle_track_order(std::vector<SubtitleTrackGroup>& groups) {
    struct Key {
        // false sorts before true, which puts foreign tracks last whatever their record count.
        bool foreign;
        std::uint64_t fewer;  // the record count's complement: more records first
        std::uint64_t earliest;
        std::uint64_t track_index;
        // Left out of the comparison; it only leads back to the group once the keys are sorted.
        std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const SubtitleTrackGroup& group = groups[i];
        keys.push_back(Key{draft::is_mostly_foreign_text(group.records), UINT64_MAX - group.records.size(),
                           group.earliest_start_ms(), group.track_index, i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tuple(a.foreign, a.fewer, a.earliest, a.track_index) <
               std::tuple(b.foreign, b.fewer, b.earliest, b.track_index);
    });
    std::vector<SubtitleTrackGroup> sorted;
    sorted.reserve(groups.size());
    for (const Key& key : keys) sorted.push_back(std::move(groups[key.position]));
    groups = std::move(sorted);
}

// The path is compared through a view, so building the tuples copies no strings.
void sort_by_compound_title_order(std::vector<CompoundTitleCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tuple(UINT64_MAX - a.duration_ms, a.start_ms, std::string_view(a.draft_path)) <
               std::tuple(UINT64_MAX - b.duration_ms, b.start_ms, std::string_view(b.draft_path));
    });
}

namespace {

// The number comes from the position in the whole list, so an element that is no object uses one
// up: object, text, object are numbered 1 and 3. Existing values are overwritten.
void number(std::vector<json::Value>& slots, bool enabled) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        json::Object* slot = slots[i].if_object();
        if (slot == nullptr) continue;
        (*slot)["index"] = static_cast<std::uint64_t>(i + 1);
        (*slot)["enabled"] = enabled;
    }
}

}  // namespace

void number_slots(std::vector<json::Value>& slots) { number(slots, true); }
void number_excluded_slots(std::vector<json::Value>& slots) { number(slots, false); }

std::uint64_t max_slot_end_ms(std::initializer_list<const std::vector<json::Value>*> lists) {
    std::uint64_t latest = 0;
    for (const auto* list : lists) {
        for (const json::Value& slot : *list) {
            // The sum saturates, since a wrapped one would turn a huge end into a small number and
            // lose the maximum. The list pointers must not be null.
            latest = std::max(latest, draft::saturating_add(json_u64(member(slot, "start_ms")),
                                                            json_u64(member(slot, "duration_ms"))));
        }
    }
    return latest;
}

}  // namespace tarvo::templates
