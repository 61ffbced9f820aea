/*
 * Pins down the edges of the segment searches with small hand-built drafts: the limits of the
 * opening window, the order that settles ties, exact id matching, and what odd or missing JSON
 * yields. Two builders make the input, one for tracks with timed refs and one for text segments,
 * and the remaining cases parse literal JSON. The pairing cases also run find_secondary_segment on
 * the same data, so the two searches are held to the same answers.
 */
#include "support/json_helpers.h"
#include "draft/segment_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::draft {
namespace {

Value parse(std::string_view text) { return testing::parse_json(text); }

// A track list of one track whose segments name `ref` and sit at (start, duration) µs.
Value tracks_with(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, const std::string& ref = "N") {
    Array segments;
    for (const auto& [start, duration] : ranges) {
        segments.push_back(Object{{"extra_material_refs", Array{"other", ref}},
                                  {"target_timerange", Object{{"start", start}, {"duration", duration}}}});
    }
    return Array{Object{{"segments", std::move(segments)}}};
}

TEST(OpeningRefSegment, OpeningWindowBounds) {
    struct Case {
        std::uint64_t start_us, duration_us;
        bool in;
    };
    // Times are in microseconds, but the limits act on rounded milliseconds. A start of 500499
    // counts as 500 and is in, while 500500 counts as 501 and is out. A duration of 499500 counts
    // as 500 and is long enough, while 499000 is not.
    const Case cases[] = {
        {500000, 500000, true},  {501000, 500000, false}, {0, 499000, false},
        {500499, 500000, true},  {500500, 500000, false}, {0, 499500, true},
    };
    for (const Case& c : cases) {
        const Value tracks = tracks_with({{c.start_us, c.duration_us}});
        const Value* lists[] = {&tracks};
        EXPECT_EQ(first_opening_ref_segment(lists, "N").has_value(), c.in) << c.start_us << " " << c.duration_us;
    }
}

TEST(OpeningRefSegment, EarliestMatchWinsFirstOnTies) {
    const Value first = tracks_with({{200000, 1000000}});
    const Value second = tracks_with({{100000, 1000000}, {100000, 2000000}});
    const Value* lists[] = {&first, &second};
    // The first search stops at the 200 ms segment of the first list, although the second list
    // holds an earlier one.
    EXPECT_EQ(first_opening_ref_segment(lists, "N"), (OpeningWindow{200, 1000}));
    // Both segments of the second list start at 100 ms; the one of 1000 ms comes first and is kept
    // over the one of 2000 ms.
    EXPECT_EQ(opening_ref_segment(lists, "N"), (OpeningWindow{100, 1000}));
    // The seed key of 150 turns away the segment at 200 and gives way to the first one at 100.
    const OpeningRefBest best = earliest_opening_ref_segment(lists, "N", OpeningRefBest{150, {150, 9}});
    EXPECT_EQ(best.window, (OpeningWindow{100, 1000}));

    const Value trailing_blank = tracks_with({{0, 1000000}}, "N ");
    const Value* blank_lists[] = {&trailing_blank};
    EXPECT_FALSE(opening_ref_segment(blank_lists, "N"));
    const Value not_array = parse(R"([{"segments":{}}])");
    // Segments that are not an array and a null list pointer both count as empty, so the walk
    // passes over them without a match.
    const Value* odd_lists[] = {&not_array, nullptr};
    EXPECT_FALSE(opening_ref_segment(odd_lists, "N"));
}

TEST(SlotEndTimes, SumsWithZeroForUnreadableMembers) {
    const Value items = parse(R"([{"start_ms":1000},{"start_ms":1000,"duration_ms":-5},{"start_ms":10,"duration_ms":20},
        {"start_ms":18446744073709551615,"duration_ms":9}])");
    // The results follow the order of positions: item 2 gives 10 + 20 = 30, items 0 and 1 have a
    // missing and a negative duration that read as 0, item 3 stays at the 64-bit maximum, and
    // position 9 is past the end.
    const std::size_t positions[] = {2, 0, 1, 3, 9};
    EXPECT_EQ(slot_end_times(positions, elements(&items)),
              (std::vector<std::uint64_t>{30, 1000, 1000, 18446744073709551615ULL, 0}));
}

VideoTemplateTextSegment line(std::uint64_t start, std::uint64_t duration, std::uint64_t track, std::uint64_t segment,
                              std::string path = "root", std::string text = "") {
    VideoTemplateTextSegment record;
    record.draft_path = std::move(path);
    record.start_ms = start;
    record.duration_ms = duration;
    record.track_index = track;
    record.segment_index = segment;
    // Without a given text the record is labelled "track/segment", which lets a test name the
    // winner as "2/0".
    record.text = text.empty() ? std::to_string(track) + "/" + std::to_string(segment) : std::move(text);
    return record;
}

TEST(ClosestPairedTextSegment, SmallestKeyInTheSameDraft) {
    const VideoTemplateTextSegment target = line(10000, 2000, 0, 0);
    struct Case {
        const char* name;
        std::vector<std::vector<VideoTemplateTextSegment>> groups;
        std::optional<std::string> chosen;
    };
    // Each case after the distance check leaves the earlier parts of the key equal, so the next
    // part decides. Starts of 10150 and 9850 are both 150 ms from 10000, which also shows that the
    // limit is inclusive.
    const Case cases[] = {
        {"other draft never pairs", {{line(10000, 2000, 1, 0, "root.drafts[0]")}}, std::nullopt},
        {"151 ms is too far", {{line(10151, 2000, 1, 0)}}, std::nullopt},
        {"nearer start", {{line(10100, 2000, 1, 0)}, {line(10040, 2000, 2, 0)}}, "2/0"},
        {"equal distance, nearer duration", {{line(10150, 1000, 1, 0), line(9850, 1900, 1, 1)}}, "1/1"},
        {"then lower track", {{line(10150, 2000, 3, 0)}, {line(9850, 2000, 2, 5)}}, "2/5"},
        {"then lower segment", {{line(9850, 2000, 2, 5), line(10150, 2000, 2, 4)}}, "2/4"},
        {"complete tie keeps the first",
         {{line(10150, 2000, 2, 4, "root", "first")}, {line(9850, 2000, 2, 4, "root", "second")}},
         "first"},
    };
    for (const Case& c : cases) {
        const auto chosen = closest_paired_text_segment(target, c.groups, std::nullopt);
        EXPECT_EQ(chosen.has_value(), c.chosen.has_value()) << c.name;
        if (chosen && c.chosen) {
            EXPECT_EQ(chosen->text, *c.chosen) << c.name;
        }
        const auto secondary = find_secondary_segment(target, c.groups);
        EXPECT_EQ(secondary ? secondary->text : "", c.chosen.value_or("")) << c.name;
    }
    // A seeded best is only replaced by a smaller key.
    const std::vector<std::vector<VideoTemplateTextSegment>> groups{{line(10100, 2000, 1, 0)}};
    // The seed is 50 ms from the target and the candidate 100 ms, so the seed's higher track and
    // segment numbers never come into play.
    EXPECT_EQ(closest_paired_text_segment(target, groups, line(10050, 2000, 9, 9))->text, "9/9");
    // Start gap, duration gap and track are equal here, so segment 0 beats the seed's segment 1.
    EXPECT_EQ(closest_paired_text_segment(target, groups, line(10100, 2000, 1, 1))->text, "1/0");
}

TEST(FirstStandardSubtitleRange, FirstTimedSegmentOfASubtitleTrack) {
    const Value materials = parse(R"({"texts":[{"id":"t1"},{"id":"t2"},{"id":"t3"}]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&materials);
    const Value two = parse(R"([{"type":"text","segments":[
        {"material_id":"t1","target_timerange":{"start":5,"duration":5}},{"material_id":"t2"}]}])");
    const Value three = parse(R"([{"type":"text","segments":[
        {"material_id":"t1","target_timerange":{"start":100,"duration":0}},
        {"material_id":"t2","target_timerange":{"start":200,"duration":50}},
        {"material_id":"t3","target_timerange":{"start":300,"duration":50}}]}])");
    const Value* only_two[] = {&two};
    // The first segment has a usable time range, yet nothing is found: the track itself is not
    // accepted as a subtitle track.
    EXPECT_FALSE(first_standard_subtitle_range(only_two, index));
    const Value* both[] = {&two, &three};
    // The search moves past the rejected track, then past the segment of zero duration. The result
    // holds start and end, 200 + 50 = 250, not start and duration.
    EXPECT_EQ(first_standard_subtitle_range(both, index), (TimeSpan{200, 250}));
}

TEST(FirstMemberMaterialId, FirstNonEmptyString) {
    const Value groups = parse(R"([{"members":{}},{"no":"members"},
        {"members":[{"material_id":""},{"material_id":5},{}]},
        {"members":[{"material_id":" "},{"material_id":"x"}]}])");
    // An object in place of members, a missing key, an empty string and a number are passed over;
    // a single space is a non-empty string and wins over "x".
    EXPECT_EQ(first_member_material_id(elements(&groups)), " ");
    const Value none = parse(R"([{"members":[{"material_id":""}]}])");
    EXPECT_FALSE(first_member_material_id(elements(&none)));
}

}  // namespace
}  // namespace tarvo::draft
