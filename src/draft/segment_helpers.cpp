/*
 * Answers narrow questions about draft JSON held as read-only values: it walks track lists for
 * segments that name a material, picks the text segment nearest to a target, and adds up slot end
 * times. The opening searches share one walker that runs through lists, tracks and segments in
 * array order and lets a visitor stop it, so walk order settles ties. No state outlives a call; a
 * running best is passed in and handed back.
 */
#include "draft/segment_helpers.h"

#include <limits>
#include <tuple>

#include "draft/walkers.h"

namespace tarvo::draft {

namespace {

// Compares whole strings without trimming, so "N " does not match "N". The is_string test is
// needed because a non-string ref would otherwise read as an empty string and match an empty
// material_id.
bool names_material(const Value& segment, std::string_view material_id) {
    for (const Value& ref : DraftSegment(&segment).extra_material_refs()) {
        if (ref.is_string() && string_or_empty(&ref) == material_id) return true;
    }
    return false;
}

template <class Visit>
void walk_segments(TrackLists track_lists, Visit&& visit) {
    for (const Value* tracks : track_lists) {
        for (const Value& track : elements(tracks)) {
            for (const Value& segment : DraftTrack(&track).segments()) {
                // A false from the visitor ends the whole walk, including the remaining tracks and
                // lists, not just this track.
                if (!visit(segment)) return;
            }
        }
    }
}

}  // namespace

std::optional<OpeningWindow> first_opening_ref_segment(TrackLists track_lists, std::string_view material_id) {
    std::optional<OpeningWindow> found;
    walk_segments(track_lists, [&](const Value& segment) {
        if (!names_material(segment, material_id)) return true;
        found = opening_segment_timing(segment);
        // A match outside the opening window leaves found empty, so the walk goes on to later
        // matches.
        return !found;
    });
    return found;
}

OpeningRefBest earliest_opening_ref_segment(TrackLists track_lists, std::string_view material_id, OpeningRefBest best) {
    walk_segments(track_lists, [&](const Value& segment) {
        if (!names_material(segment, material_id)) return true;
        const auto window = opening_segment_timing(segment);
        if (window && window->start_ms < best.key) best = OpeningRefBest{window->start_ms, *window};
        return true;
    });
    return best;
}

std::optional<OpeningWindow> opening_ref_segment(TrackLists track_lists, std::string_view material_id) {
    const auto first = first_opening_ref_segment(track_lists, material_id);
    if (!first) return std::nullopt;
    // Segments before the first match did not match, so walking the whole list
    // again gives the same answer as continuing after it.
    return earliest_opening_ref_segment(track_lists, material_id, OpeningRefBest{first->start_ms, *first}).window;
}

std::vector<std::uint64_t> slot_end_times(std::span<const std::size_t> positions, std::span<const Value> items) {
    std::vector<std::uint64_t> ends;
    ends.reserve(positions.size());
    for (const std::size_t p : positions) {
        if (p >= items.size()) {
            // The zero keeps the result as long as positions, so ends[i] belongs to positions[i].
            ends.push_back(0);
            continue;
        }
        const std::uint64_t start = json_u64(member(items[p], "start_ms"));
        const std::uint64_t duration = json_u64(member(items[p], "duration_ms"));
        ends.push_back(saturating_add(start, duration));
    }
    return ends;
}

std::optional<VideoTemplateTextSegment> closest_paired_text_segment(
    const VideoTemplateTextSegment& target, TextSegmentGroups candidates,
    std::optional<VideoTemplateTextSegment> best) {
    const auto key_of = [&](const VideoTemplateTextSegment& c) {
        return std::make_tuple(abs_diff(c.start_ms, target.start_ms), abs_diff(c.duration_ms, target.duration_ms),
                               c.track_index, c.segment_index);
    };
    std::optional<decltype(key_of(target))> best_key;
    // The seed is measured against the same target, but it does not go through the draft and 150
    // ms tests below.
    if (best) best_key = key_of(*best);
    for (const auto& group : candidates) {
        for (const VideoTemplateTextSegment& candidate : group) {
            if (candidate.draft_path != target.draft_path || abs_diff(candidate.start_ms, target.start_ms) > 150) {
                continue;
            }
            const auto key = key_of(candidate);
            if (!best_key || key < *best_key) {
                best_key = key;
                best = candidate;
            }
        }
    }
    return best;
}

std::optional<TimeSpan> first_standard_subtitle_range(TrackLists track_lists, const DraftMaterialIndex& index) {
    for (const Value* tracks : track_lists) {
        for (const Value& track : elements(tracks)) {
            if (!find_material_segments(track, index)) continue;
            for (const Value& segment : DraftTrack(&track).segments()) {
                // A segment without a usable span does not end the search; the next one on the
                // track is tried.
                if (const auto span = segment_time_span(segment)) return span;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> first_member_material_id(std::span<const Value> groups) {
    for (const Value& group : groups) {
        for (const Value& m : elements(member(group, "members"))) {
            const std::string_view id = string_or_empty(member(m, "material_id"));
            // Blanks are not trimmed, so an id of one space is returned.
            if (!id.empty()) return std::string(id);
        }
    }
    return std::nullopt;
}

}  // namespace tarvo::draft
