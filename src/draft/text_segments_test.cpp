/*
 * Checks the text segment readers and builders with small JSON literals and with drafts assembled
 * by DraftBuilder, each test aimed at a single function. Where a function has many input shapes, a
 * table of cases is looped over and the name or JSON of the case is printed on failure. Styles and
 * slots are compared as compact JSON text, so number forms and explicit nulls count as well as
 * values. The tests share the small helpers that build materials and lines but no state, so they
 * can run in any order.
 */
#include "support/json_helpers.h"
#include "draft/text_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/draft_fixtures.h"

namespace tarvo::draft {
namespace {

using testing::DraftBuilder;

Value parse(std::string_view text) { return testing::parse_json(text); }

// A place that is present ends the search even when its value is useless: with "abc" at
// /clip/transform/y the answer is nothing, although a plain `y` of 0.5 follows.
TEST(ReadVerticalOffset, FirstPresentPlaceDecides) {
    struct Case {
        const char* json;
        std::optional<double> y;
    };
    // Strings may carry surrounding blanks, a leading plus or an exponent, so "  -0.25 " gives
    // -0.25 and "1e-1" gives 0.1, while "inf" and "1.5x" give nothing. An explicit null counts as
    // present and hides `fixed_y`. An empty `transform` holds no y at all, so there the search
    // goes on and finds 7.
    const Case cases[] = {
        {R"({"clip":{"transform":{"y":"abc"}},"y":0.5})", std::nullopt},
        {R"({"offset_y":"  -0.25 "})", -0.25},
        {R"({"clip":{"transform":{"y":3}}})", 3.0},
        {R"({"transform":{"y":-1}, "y":2})", -1.0},
        {R"({"transform":{"position":{"y":0.1}}})", 0.1},
        {R"({"position":{"y":"+2.5"}})", 2.5},
        {R"({"y":null,"fixed_y":1})", std::nullopt},
        {R"({"fixed_y":"1e-1"})", 0.1},
        {R"({"fixed_y":"inf"})", std::nullopt},
        {R"({"fixed_y":"1.5x"})", std::nullopt},
        {R"({"clip":{"transform":{}},"fixed_y":7})", 7.0},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        const Value v = parse(c.json);
        // The optionals are compared exactly, without a tolerance, so nullopt matches only nullopt
        // and a number read from a string must be the same double as the literal.
        EXPECT_EQ(read_vertical_offset(&v), c.y) << c.json;
    }
}

// A text material whose `content` holds the given styles over a text.
Value rich_text(std::string_view text, std::string_view styles, std::string_view base_styles = "") {
    // `content` is itself JSON stored as a string, so the pieces are joined as text. Nothing is
    // escaped: a text with a quote or a backslash would make the content invalid.
    Object material;
    material["content"] = "{\"text\":\"" + std::string(text) + "\",\"styles\":" + std::string(styles) + "}";
    // Without base styles the member is left out altogether, so the cases that don't pass any also
    // cover a missing `base_content`.
    if (!base_styles.empty()) {
        material["base_content"] = "{\"text\":\"" + std::string(text) + "\",\"styles\":" + std::string(base_styles) + "}";
    }
    return material;
}

// An absent style becomes "-", which no written JSON object can equal. The expected strings list
// their keys alphabetically even where the input has `size` before `id`.
std::string picked(const std::optional<Value>& style) { return style ? json::write_compact(*style) : "-"; }

// The main style is the one covering the most characters of the text, and the highlight is picked
// from the remaining usable ones. Both come back without `range`, so the expected strings never
// hold it.
TEST(PickMainTextStyle, MainCoversMostHighlightStandsOut) {
    struct Case {
        const char* name;
        Value material;
        const char* text;
        const char* main;
        const char* highlight;
    };
    // Ranges are clipped to the text before they are measured: over ten characters [0,99] covers
    // 10 and beats [2,9] with 7, and [-4,10] counts from 0. Empty, reversed, one-element and
    // non-array ranges leave a style out. A `size` given as a string counts as zero and also hides
    // `font_size`, so the style with "12" and 30 loses to the one with a plain `font_size` of 7.
    const Case cases[] = {
        {"single style", rich_text("0123456789", R"([{"range":[0,10],"size":8}])"), "0123456789", R"({"size":8})", "-"},
        {"long range covers all",
         rich_text("0123456789", R"([{"range":[2,9],"id":1},{"range":[0,99],"id":2}])"), "0123456789", R"({"id":2})",
         R"({"id":1})"},
        {"unusable ranges",
         rich_text("0123456789", R"([{"range":[3,3]},{"range":[5,2]},{"range":[1]},{"range":"x"}])"), "0123456789", "-",
         "-"},
        {"negative start reads as zero", rich_text("0123456789", R"([{"range":[-4,10],"id":1}])"), "0123456789",
         R"({"id":1})", "-"},
        {"bigger font is the highlight",
         rich_text("0123456789", R"([{"range":[0,5],"size":8,"id":1},{"range":[5,10],"size":12,"id":2}])"), "0123456789",
         R"({"id":1,"size":8})", R"({"id":2,"size":12})"},
        {"string size is zero",
         rich_text("0123456789",
                   R"([{"range":[0,10],"size":8,"id":1},{"range":[0,3],"size":"12","font_size":30,"id":2},{"range":[0,3],"font_size":7,"id":3}])"),
         "0123456789", R"({"id":1,"size":8})", R"({"font_size":7,"id":3})"},
        {"equal scores, the shorter span",
         rich_text("0123456789", R"([{"range":[0,10],"id":1},{"range":[0,5],"id":2},{"range":[6,9],"id":3}])"),
         "0123456789", R"({"id":1})", R"({"id":3})"},
        {"colour counts",
         rich_text("0123456789",
                   R"([{"range":[0,10],"id":1,"fill":{"content":{"solid":{"color":[1,1,1]}}}},)"
                   R"({"range":[0,4],"id":2,"fill":{"content":{"solid":{"color":[1,0,0]}}}},)"
                   R"({"range":[4,8],"id":3,"fill":{"content":{"solid":{"color":[1,1,0.9]}}}}])"),
         "0123456789", R"({"fill":{"content":{"solid":{"color":[1,1,1]}}},"id":1})",
         R"({"fill":{"content":{"solid":{"color":[1,0,0]}}},"id":2})"},
        {"complete tie, the later one",
         rich_text("0123456789", R"([{"range":[0,10],"id":1},{"range":[2,4],"id":2},{"range":[2,4],"id":3}])"),
         "0123456789", R"({"id":1})", R"({"id":3})"},
        {"content without usable styles falls to base_content",
         rich_text("0123456789", R"([{"range":[3,3]}])", R"([{"range":[0,10],"id":"base"}])"), "0123456789",
         R"({"id":"base"})", "-"},
        {"empty text", rich_text("0123456789", R"([{"range":[0,10]}])"), "", "-", "-"},
        {"characters, not bytes", rich_text("你好世界", R"([{"range":[0,4],"id":1},{"range":[0,12],"id":2}])"),
         "你好世界", R"({"id":1})", R"({"id":2})"},
    };
    // In the colour case both candidates span four characters and a full tie would go to the later
    // one, so the win of the red style over the near-white one can only come from its colour. In
    // the last case [0,4] and [0,12] both cover the four characters of the text and the first
    // stays main; counted in bytes, the second would cover 12 and take its place.
    for (const Case& c : cases) {
        const auto [main, highlight] = pick_main_text_style(c.material, c.text);
        EXPECT_EQ(picked(main), c.main) << c.name;
        EXPECT_EQ(picked(highlight), c.highlight) << c.name;
    }
    // Content that doesn't parse and a `base_content` that isn't a string must end in no style,
    // not in an exception.
    const Value broken = parse(R"({"content":"{not json","base_content":5})");
    EXPECT_FALSE(pick_main_text_style(broken, "abc").first);
}

// The draft mixes two usable segments with ones that must be skipped, each for a different reason,
// so a count of two checks all the filters at once.
TEST(CollectTextSegments, UsableTextSegmentsWithTheirRecords) {
    DraftBuilder draft;
    // The material has an offset of 0.3 of its own, which must lose to the -0.8 that the segment
    // below carries in its clip.
    const std::string hello = draft.add_text("你好", Object{{"type", "Subtitle"}, {"transform", Object{{"y", 0.3}}}});
    // This content is plain text and not JSON, and the material has no `type`. It is still usable:
    // the type reads as "text" and there is no style.
    const std::string plain = draft.add_material("texts", Object{{"id", "plain"}, {"content", "plain text"}});
    const std::string blank = draft.add_text("  ");
    const std::size_t video = draft.add_track("video");
    // The material is a usable text, so only the kind of the track keeps this segment out.
    draft.add_segment(video, hello, 0, 1000000);
    // Attribute 4 on the track excludes all its segments; further down the same value in
    // `track_attribute` excludes a single segment.
    const std::size_t excluded = draft.add_track("text", Object{{"attribute", 4}});
    draft.add_segment(excluded, hello, 0, 1000000);
    // The upper-case type shows that track types are matched without regard to case. Two tracks
    // come before it, hence the expected track_index of 2.
    const std::size_t text = draft.add_track("TEXT");
    // The blanks around the id must be trimmed for the material to be found. Times are in
    // microseconds and come back as milliseconds: 1499 gives 1, and 2500 gives 3, where plain
    // truncation would give 2.
    draft.add_segment(text, " " + hello + " ", 1499, 2500, Object{{"clip", Object{{"transform", Object{{"y", -0.8}}}}}});
    draft.add_segment(text, blank, 0, 1000);
    draft.add_segment(text, plain, 0, 1000, Object{{"track_attribute", 4}});
    draft.add_segment(text, plain, 3000000, 1000000);
    // An id that no material has must be passed over silently.
    draft.add_segment(text, "missing", 0, 1000);

    std::vector<VideoTemplateTextSegment> out;
    collect_text_segments(draft.value(), "root.drafts[2]", out);
    ASSERT_EQ(out.size(), 2u);
    const VideoTemplateTextSegment& first = out[0];
    EXPECT_EQ(first.material_id, hello);
    EXPECT_EQ(first.draft_path, "root.drafts[2]");
    EXPECT_EQ(first.material_type, "subtitle");
    EXPECT_EQ(first.text, "你好");
    EXPECT_EQ(first.y, -0.8);
    EXPECT_EQ(picked(first.base_style), R"({"fill":{"content":{"solid":{"color":[1.0,1.0,1.0]}}},"size":8.0})");
    EXPECT_FALSE(first.highlight_style);
    EXPECT_EQ(first.track_index, 2u);
    EXPECT_EQ(first.segment_index, 0u);
    EXPECT_EQ(first.start_ms, 1u);
    EXPECT_EQ(first.duration_ms, 3u);
    const VideoTemplateTextSegment& second = out[1];
    EXPECT_EQ(second.material_type, "text");
    EXPECT_FALSE(second.y);
    EXPECT_FALSE(second.base_style);
    // Skipped segments keep their places in the count: the blank one is 1 and the excluded one 2,
    // so this segment is 3 and not 1.
    EXPECT_EQ(second.segment_index, 3u);
    EXPECT_EQ(second.start_ms, 3000u);

    // The material's offset stands in when the segment has none.
    DraftBuilder fallback;
    fallback.add_segment(fallback.add_track("text"), fallback.add_text("x", Object{{"offset_y", 0.4}}), 0, 1000);
    // collect_text_segments appends, so the records of the first draft have to go before the
    // vector is used again.
    out.clear();
    collect_text_segments(fallback.value(), "root", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].y, 0.4);
}

// Sets just the text, the times and the draft path. Ids, styles and track positions stay at their
// defaults, so tests built on it can't depend on those.
VideoTemplateTextSegment line(std::string text, std::uint64_t start = 0, std::uint64_t duration = 1000,
                              std::string path = "root") {
    VideoTemplateTextSegment record;
    record.text = std::move(text);
    record.start_ms = start;
    record.duration_ms = duration;
    record.draft_path = std::move(path);
    return record;
}

// Two thresholds are at work. Within a line, three Latin letters beside two Chinese characters are
// not enough but four beside two are, and a lone kana is too little. Over the track, two foreign
// lines of four are enough and one of four is not. No lines at all is false.
TEST(IsMostlyForeignText, HalfTheLinesForeign) {
    using Lines = std::vector<VideoTemplateTextSegment>;
    struct Case {
        const char* name;
        Lines lines;
        bool foreign;
    };
    const Case cases[] = {
        {"latin", {line("abcdefghij")}, true},
        {"two cjk two latin", {line("你好ab")}, false},
        {"three latin two cjk", {line("abc你好")}, false},
        {"three latin one cjk", {line("abc你")}, true},
        {"four latin two cjk", {line("abcd你好")}, true},
        {"kana", {line("ひらがな漢")}, true},
        {"one kana", {line("ひ")}, false},
        {"hangul", {line("안녕하세요")}, true},
        {"two of four", {line("hello"), line("world"), line("你好"), line("世界")}, true},
        {"one of four", {line("hello"), line("你好"), line("你好"), line("世界")}, false},
        {"empty text", {line("")}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_mostly_foreign_text(c.lines), c.foreign) << c.name;
}

TEST(MatchesTrackSegments, ToleranceComesFromTheGroupSegment) {
    using Groups = std::vector<std::vector<VideoTemplateTextSegment>>;
    // The tolerance is the larger of 500 ms and 0.35 of the group segment's duration: 2000 ms
    // allows 700, while 1000 ms would give 350 and is raised to 500.
    const Groups group2000{{line("a", 10000, 2000)}};
    const Groups group1000{{line("a", 10000, 1000)}};
    // The list segment lasts 1300 ms, 700 less than the group's 2000, which is just allowed. Taken
    // from its own duration the tolerance would be 500 ms and the match would fail.
    const std::vector<VideoTemplateTextSegment> at1300{line("b", 10150, 1300)};
    const std::vector<VideoTemplateTextSegment> at1500{line("b", 10150, 1501)};
    EXPECT_TRUE(matches_track_segments(group2000, at1300));   // 700 ms allowed
    EXPECT_FALSE(matches_track_segments(group2000, std::vector{line("b", 10150, 1299)}));
    // The start may differ by 150 ms either way; here the list segment begins 150 ms before the
    // group's.
    EXPECT_TRUE(matches_track_segments(group1000, std::vector{line("b", 9850, 1500)}));  // 500 ms allowed
    EXPECT_FALSE(matches_track_segments(group1000, at1500));
    EXPECT_FALSE(matches_track_segments(group1000, std::vector{line("b", 10151, 1000)}));
    // Identical times don't match across drafts, since starts are relative to the draft that holds
    // the segment.
    EXPECT_FALSE(matches_track_segments(group1000, std::vector{line("b", 10000, 1000, "root.drafts[0]")}));
    EXPECT_FALSE(matches_track_segments(Groups{}, at1300));
    EXPECT_FALSE(matches_track_segments(group1000, {}));
}

TEST(IsUnclaimedId, InNeitherSet) {
    EXPECT_TRUE(is_unclaimed_id(3, {1, 2}, {}));
    EXPECT_FALSE(is_unclaimed_id(2, {1, 2}, {}));
    EXPECT_FALSE(is_unclaimed_id(5, {}, {5}));
}

TEST(BuildTitleSlots, PositionsDurationsAndRepeats) {
    // With the same start and end, `y` decides the position: 0.18 is top, 0.1799 middle and -0.18
    // bottom. The second slot is top again over 0 to 1000 and is dropped as a repeat. A negative
    // start becomes 0 before the end is added, so -20 with 500 ends at 500. Durations of 0, -5 and
    // the non-integer 1500.0 drop their slots. Only a literal false disables a slot; `enabled` of
    // 0 keeps it.
    const Value slots = parse(R"([
        {"start_ms":0,"duration_ms":1000,"y":0.18,"index":1,"sample_text":"top"},
        {"start_ms":0,"duration_ms":1000,"y":0.5,"index":2,"sample_text":"repeat"},
        {"start_ms":0,"duration_ms":1000,"y":0.1799,"index":3,"original_text":"middle"},
        {"start_ms":0,"duration_ms":1000,"y":-0.18,"index":4,"sample_text":null,"original_text":"x"},
        {"start_ms":-20,"duration_ms":500,"index":5},
        {"start_ms":100,"duration_ms":500,"y":"0.3"},
        {"start_ms":100,"duration_ms":500,"y":"-0.3"},
        {"start_ms":200,"duration_ms":500,"y":true},
        {"start_ms":0,"duration_ms":1500.0},
        {"start_ms":0,"duration_ms":0},
        {"start_ms":0,"duration_ms":-5},
        {"start_ms":0,"duration_ms":700,"enabled":false},
        {"start_ms":0,"duration_ms":700,"enabled":0}])");
    const std::vector<Value> built = build_title_slots(elements(&slots));
    std::vector<std::string> summary;
    // Whole slots are compared, which also fixes the fallbacks: a missing `index` becomes 0, a
    // missing `sample_text` takes `original_text`, but an explicit null stays null. The original
    // `y` is kept as it came, even as a string or a boolean.
    for (const Value& slot : built) summary.push_back(json::write_compact(slot));
    EXPECT_EQ(summary, (std::vector<std::string>{
                           R"({"end_ms":1000,"position":"top","sample_text":"top","slot_index":1,"source":"title_slot","start_ms":0,"y":0.18})",
                           R"({"end_ms":1000,"position":"middle","sample_text":"middle","slot_index":3,"source":"title_slot","start_ms":0,"y":0.1799})",
                           R"({"end_ms":1000,"position":"bottom","sample_text":null,"slot_index":4,"source":"title_slot","start_ms":0,"y":-0.18})",
                           R"({"end_ms":500,"position":"top","sample_text":null,"slot_index":5,"source":"title_slot","start_ms":0,"y":null})",
                           R"({"end_ms":600,"position":"top","sample_text":null,"slot_index":0,"source":"title_slot","start_ms":100,"y":"0.3"})",
                           R"({"end_ms":600,"position":"bottom","sample_text":null,"slot_index":0,"source":"title_slot","start_ms":100,"y":"-0.3"})",
                           R"({"end_ms":700,"position":"top","sample_text":null,"slot_index":0,"source":"title_slot","start_ms":200,"y":true})",
                           R"({"end_ms":700,"position":"top","sample_text":null,"slot_index":0,"source":"title_slot","start_ms":0,"y":null})",
                       }));
}

TEST(CollectSegmentRefs, OpeningCompoundGroups) {
    // Both hosts of n0 fit the opening window, and the one at 0 must win although the one at 300
    // ms is listed first. Neither host of n1 fits: one starts at 600 ms, the other lasts only 400
    // ms.
    const Value main = parse(R"({
        "materials":{"drafts":[{"id":"n0"},{"id":"n1"},{"id":7}]},
        "tracks":[{"segments":[
            {"extra_material_refs":["n0"],"target_timerange":{"start":300000,"duration":2000000}},
            {"extra_material_refs":["n0"],"target_timerange":{"start":0,"duration":2000000}},
            {"extra_material_refs":["n1"],"target_timerange":{"start":600000,"duration":2000000}},
            {"extra_material_refs":["n1"],"target_timerange":{"start":0,"duration":400000}}]}]})");
    // The ends matter here: 1000, 1050, 1050, 1001 and 1101 ms in order.
    const Value items = parse(R"([
        {"start_ms":0,"duration_ms":1000},{"start_ms":100,"duration_ms":950},{"start_ms":250,"duration_ms":800},
        {"start_ms":201,"duration_ms":800},{"start_ms":0,"duration_ms":1101}])");
    // A path must be exactly one `drafts[...]` step whose digits may carry a plus sign; an empty,
    // negative, trailing-letter or nested index is refused. Only the earliest item has to start
    // within 200 ms, so the item at 250 ms passes beside the one at 0.
    const DraftPathItems entries{
        {"root.drafts[0]", {0, 1, 2}},     // ends 1000, 1050, 1050; starts from 0
        {"root.drafts[+0]", {0}},          // "+0" reads 0
        {"root.drafts[1]", {0}},           // its hosts start late or are short
        {"root.drafts[0]", {0, 4}},        // ends 101 ms apart
        {"root.drafts[0]", {3}},           // starts after 200 ms
        {"root.drafts[0]", {0, 1, 2, 1}},  // four items
        {"root.drafts[2]", {0}},           // id is not a string
        {"root.drafts[]", {0}},
        {"root.drafts[+]", {0}},
        {"root.drafts[-0]", {0}},
        {"root.drafts[0x]", {0}},
        {"root.drafts[0].drafts[0]", {0}},
    };
    const auto groups = collect_segment_refs(entries, elements(&items), main);
    // The same nested draft may form more than one group: entries are judged one by one and not
    // merged, and the path is returned as written, "+0" included.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].draft_path, "root.drafts[0]");
    EXPECT_EQ(groups[0].item_positions, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(groups[0].host_start_ms, 0u);
    EXPECT_EQ(groups[0].host_duration_ms, 2000u);
    EXPECT_EQ(groups[1].draft_path, "root.drafts[+0]");
}

// Only the listed keys survive, so `extra` disappears. A missing `sample_text` is filled from
// `original_text`, while an explicit null is kept.
TEST(CompactLineVariant, EnabledVariantsWithTheirKeys) {
    const Value variants = parse(R"([
        {"index":1,"variant":"a","suggest_chars":"4-5字","sample_chars":5,"sample_text":"x","duration_ms":900,"extra":1},
        {"index":2,"enabled":false},
        {"index":3,"enabled":0,"original_text":"orig"},
        {"index":4,"sample_text":null,"original_text":"orig"}])");
    const auto compact = compact_line_variant(elements(&variants));
    ASSERT_EQ(compact.size(), 3u);
    EXPECT_EQ(json::write_compact(compact[0]),
              R"({"duration_ms":900,"index":1,"sample_chars":5,"sample_text":"x","suggest_chars":"4-5字","variant":"a"})");
    EXPECT_EQ(compact[1].at("sample_text").as_string(), "orig");
    EXPECT_TRUE(compact[2].at("sample_text").is_null());
}

// Ids are returned as they stand, blanks included, and `members` that is an object rather than an
// array adds nothing.
TEST(TitleMemberMaterialIds, NonEmptyStringsInOrder) {
    const Value presets = parse(R"([{"members":[{"material_id":"a"},{"material_id":""},{"material_id":3}]},
        {"members":{}},{"members":[{"material_id":" b "}]}])");
    EXPECT_EQ(title_member_material_ids(elements(&presets)), (std::vector<std::string>{"a", " b "}));
}

}  // namespace
}  // namespace tarvo::draft
