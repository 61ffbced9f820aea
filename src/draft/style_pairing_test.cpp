/*
 * Checks the subtitle pairing, preset building, sort orders and small value readers declared in
 * style_pairing.h. Inputs are written as JSON text and parsed, and many results are compared as
 * compact JSON or short strings, so a mismatch prints something readable. The cases concentrate on
 * boundaries: exact time ranges, values of the wrong JSON type, missing members, duplicates and
 * saturation. The tests share no state, but within a test a parsed value has to outlive whatever
 * borrows from it, such as the style index.
 */
#include "support/json_helpers.h"
#include "draft/style_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::draft {
namespace {

Value parse(std::string_view text) { return testing::parse_json(text); }

// `duration` and `style` are pasted in as raw JSON, so a caller can pass 1000.0, -5 or 3 to test
// wrong types; a string style must bring its own quotes, as in "\"a\"".
std::string item(std::int64_t start, const char* duration, const char* role, const char* style) {
    return R"({"target_timerange":{"start":)" + std::to_string(start) + R"(,"duration":)" + duration +
           R"(},"subtitle_role":")" + role + R"(","style_ref":)" + style + "}";
}

// Renders a pair as primary+secondary followed by x and the count, for example "a+bx2". The list
// order is kept, so the comparison also checks the order of the pairs.
std::vector<std::string> pair_texts(const std::vector<BilingualPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.primary + "+" + p.secondary + "x" + std::to_string(p.count));
    return out;
}

TEST(CountBilingualPairs, FirstPrimaryAndSecondaryOfEachExactTimeRange) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::vector<std::string> pairs;
    };
    // An empty expected list means no group had both a primary and a secondary with a usable
    // style. The time key is exact: starts 0 and 1 with equal durations form two groups, and so do
    // durations 1000 and 1001.
    const Case cases[] = {
        {"one pair", {item(0, "1000", "primary", "\"a\""), item(0, "1000", "secondary", "\"b\"")}, {"a+bx1"}},
        {"two primaries",
         {item(0, "1000", "primary", "\"a\""), item(0, "1000", "primary", "\"c\""), item(0, "1000", "secondary", "\"b\"")},
         {"a+bx1"}},
        {"same pair twice",
         {item(0, "1000", "primary", "\"a\""), item(0, "1000", "secondary", "\"b\""), item(5000, "1000", "primary", "\"a\""),
          item(5000, "1000", "secondary", "\"b\"")},
         {"a+bx2"}},
        {"one microsecond apart", {item(0, "1000", "primary", "\"a\""), item(1, "1000", "secondary", "\"b\"")}, {}},
        {"duration differs", {item(0, "1000", "primary", "\"a\""), item(0, "1001", "secondary", "\"b\"")}, {}},
        {"secondary without style", {item(0, "1000", "primary", "\"a\""), item(0, "1000", "secondary", "\"\"")}, {}},
        {"secondary style not text", {item(0, "1000", "primary", "\"a\""), item(0, "1000", "secondary", "3")}, {}},
        {"zero duration", {item(0, "0", "primary", "\"a\""), item(0, "0", "secondary", "\"b\"")}, {}},
        {"negative duration", {item(0, "-5", "primary", "\"a\""), item(0, "-5", "secondary", "\"b\"")}, {}},
        {"fractional duration", {item(0, "1000.0", "primary", "\"a\""), item(0, "1000.0", "secondary", "\"b\"")}, {}},
        {"no primary", {item(0, "1000", "secondary", "\"a\""), item(0, "1000", "secondary", "\"b\"")}, {}},
        {"missing start is zero",
         {R"({"target_timerange":{"duration":1000},"subtitle_role":"primary","style_ref":"a"})",
          item(0, "1000", "secondary", "\"b\"")},
         {"a+bx1"}},
    };
    for (const Case& c : cases) {
        std::string array = "[";
        // The array text holds just "[" before the first item, so a size above 1 means an item is
        // already there and a comma is needed.
        for (const std::string& i : c.items) array += (array.size() > 1 ? "," : "") + i;
        const Value items = parse(array + "]");
        EXPECT_EQ(pair_texts(count_bilingual_pairs(&items)), c.pairs) << c.name;
    }
}

TEST(PairBilingualSubtitles, BuildsThePresetAndCountsThePrimary) {
    // The first two presets share style_ref "a" to show that the later one wins. The last two have
    // a numeric and a missing style_ref and must stay out of the index, which leaves two keys.
    const Value styles = parse(R"([
        {"style_ref":"a","material_id":"m1","display_name":"old","sample_text":"你好",
         "language_variants":[{"subtitle_role":"secondary","language":"en"},{"subtitle_role":"primary","language":"zh"}],
         "has_animation":true,"keyword_highlight_colors":["#FFF"]},
        {"style_ref":"a","material_id":"m2"},
        {"style_ref":"b","material_id":"m3","language_variants":[{"subtitle_role":"secondary"}]},
        {"style_ref":5},
        {"material_id":"none"}])");
    // The index holds views and pointers into `styles`, so `styles` must stay alive and unchanged
    // while the index is used.
    const StyleIndex index = index_presets_by_style_ref(elements(&styles));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("a")->at("material_id").as_string(), "m2");

    // The tally starts at 1 so that both a lost old value and a wrong addition would show. The two
    // failing calls, one per missing side, must leave it at 1.
    PairedUsage usage{{"a", 1}};
    EXPECT_FALSE(pair_bilingual_subtitles({"a", "zzz", 3}, index, usage));
    EXPECT_FALSE(pair_bilingual_subtitles({"zzz", "b", 3}, index, usage));
    EXPECT_EQ(usage, (PairedUsage{{"a", 1}}));

    const auto preset = pair_bilingual_subtitles({"a", "b", 2}, index, usage);
    ASSERT_TRUE(preset);
    // The pair's count is added to the primary's tally: 1 + 2 = 3. The secondary "b" gets no
    // entry.
    EXPECT_EQ(usage, (PairedUsage{{"a", 3}}));
    // The primary member carries m2 and no animation because the index points to the second "a"
    // preset, not the richer first one. Members missing from a style come out as null, false or an
    // empty array.
    EXPECT_EQ(json::write_compact(*preset),
              R"({"atomic":true,"bilingual":true,"classification_confidence":"high",)"
              R"("classification_source":"paired_subtitle_occurrences","display_name":"中英双语字幕",)"
              R"("members":[{"display_name":null,"has_animation":false,"keyword_highlight_colors":[],"language":null,)"
              R"("material_id":"m2","recommended_max_chars":null,"recommended_min_chars":null,"sample_text":null,)"
              R"("style_ref":"a","subtitle_role":"primary","supports_keyword_highlight":false},)"
              R"({"display_name":null,"has_animation":false,"keyword_highlight_colors":[],"language":null,)"
              R"("material_id":"m3","recommended_max_chars":null,"recommended_min_chars":null,"sample_text":null,)"
              R"("style_ref":"b","subtitle_role":"secondary","supports_keyword_highlight":false}],)"
              R"("preset_ref":"normal:bilingual:a:b","sample_count":2,"text_count":2})");

    // The first "a" preset is passed directly because the index no longer reaches it. Its
    // secondary variant is listed first, so "zh" shows that the language is chosen by role and not
    // by position.
    const Value member = build_subtitle_style_preset(styles.at(0), "primary");
    EXPECT_EQ(member.at("language").as_string(), "zh");
    EXPECT_EQ(member.at("display_name").as_string(), "old");
    EXPECT_TRUE(member.at("has_animation").as_bool());
    EXPECT_EQ(build_subtitle_style_preset(styles.at(0), "secondary").at("language").as_string(), "en");
}

TEST(PresetOrders, StableByteOrder) {
    // The missing key sorts first as empty, "Normal:z" precedes the lowercase keys because N is a
    // smaller byte than n, and "normal:b" precedes the longer key that it begins. The two
    // "normal:b" entries carry n 1 and 2 to prove the sort is stable.
    std::vector<Value> presets{parse(R"({"preset_ref":"normal:c"})"), parse(R"({"preset_ref":"normal:bilingual:a:b"})"),
                               parse(R"({"preset_ref":"normal:b","n":1})"), parse(R"({"n":"missing"})"),
                               parse(R"({"preset_ref":"normal:b","n":2})"), parse(R"({"preset_ref":"Normal:z"})")};
    sort_presets_by_preset_ref(presets);
    std::vector<std::string> order;
    for (const Value& p : presets) order.push_back(json::write_compact(p));
    EXPECT_EQ(order, (std::vector<std::string>{R"({"n":"missing"})", R"({"preset_ref":"Normal:z"})",
                                               R"({"n":1,"preset_ref":"normal:b"})", R"({"n":2,"preset_ref":"normal:b"})",
                                               R"({"preset_ref":"normal:bilingual:a:b"})", R"({"preset_ref":"normal:c"})"}));

    // In UTF-8 "é" starts with byte 0xC3, above "z" at 0x7A, so byte order puts it last where a
    // language-aware order would not.
    Array styles = parse(R"([{"style_ref":"é"},{"style_ref":"z","n":1},{"style_ref":"a"},{"style_ref":"z","n":2}])").as_array();
    sort_presets_by_style_ref(styles);
    EXPECT_EQ(json::write_compact(styles), R"([{"style_ref":"a"},{"n":1,"style_ref":"z"},{"n":2,"style_ref":"z"},{"style_ref":"é"}])");
}

TEST(DraftValueReaders, TextIdsTracksSpansAndBuckets) {
    const Value materials = parse(R"({"texts":[{"id":"t"}],"material_animations":[{"id":"an"}],"videos":[{"id":"v"}]})");
    const DraftMaterialIndex index = DraftMaterialIndex::build(&materials);
    EXPECT_TRUE(is_text_material_id("t", index));
    EXPECT_FALSE(is_text_material_id("v", index));
    // Exercises the overload taking a Value, which accepts a string id and turns down a number.
    const Value number = parse("5");
    EXPECT_FALSE(is_text_material_id(&number, index));
    EXPECT_TRUE(is_text_track(parse(R"({"type":"text"})")));
    EXPECT_FALSE(is_text_track(parse(R"({"type":"Text"})")));

    const Value an = parse(R"("an")");
    const Value v = parse(R"("v")");
    ASSERT_NE(find_animation_material(&an, index), nullptr);
    EXPECT_EQ(find_animation_material(&v, index), nullptr);

    struct Case {
        const char* segment;
        std::optional<TimeSpan> span;
    };
    // A missing or negative start counts as 0. With the largest 64-bit start, adding 5 saturates,
    // so start and end are equal and the span is still present. A duration of 5.0 is not an
    // integer and gives no span.
    const Case cases[] = {
        {R"({"target_timerange":{"start":1000000,"duration":2500000}})", TimeSpan{1000000, 3500000}},
        {R"({"target_timerange":{"duration":5}})", TimeSpan{0, 5}},
        {R"({"target_timerange":{"start":-4,"duration":5}})", TimeSpan{0, 5}},
        {R"({"target_timerange":{"start":18446744073709551615,"duration":5}})",
         TimeSpan{18446744073709551615ULL, 18446744073709551615ULL}},
        {R"({"target_timerange":{"start":0,"duration":0}})", std::nullopt},
        {R"({"target_timerange":{"start":0,"duration":5.0}})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(segment_time_span(parse(c.segment)), c.span) << c.segment;

    EXPECT_EQ(json::write_compact(*material_bucket_entry("texts", parse("[1,2,3]"))), R"({"count":3,"name":"texts"})");
    EXPECT_FALSE(material_bucket_entry("videos", parse("[]")));
    EXPECT_FALSE(material_bucket_entry("canvas", parse("{}")));

    // A member that is present but null is copied as null, while an absent one gives no value; the
    // two must stay distinguishable.
    EXPECT_EQ(json::write_compact(*entry_package_path(parse(R"({"package_path":null})"))), "null");
    EXPECT_FALSE(entry_package_path(parse("{}")));
}

TEST(NumberTextTemplateSlots, CountsEveryElement) {
    std::vector<TextTemplateSlot> slots;
    // 1999 microseconds become 1 millisecond, so the division truncates, and the existing
    // slot_index 99 is replaced by the position 0.
    slots.push_back({1999, parse(R"({"slot_index":99})")});
    // A non-object passes through unchanged but still uses up index 1, which is why the object
    // after it gets 2.
    slots.push_back({std::nullopt, parse(R"("not an object")")});
    slots.push_back({std::nullopt, parse("{}")});
    const std::vector<Value> numbered = number_text_template_slots(std::move(slots));
    ASSERT_EQ(numbered.size(), 3u);
    EXPECT_EQ(json::write_compact(numbered[0]), R"({"slot_index":0,"start_offset_ms":1})");
    EXPECT_EQ(numbered[1].as_string(), "not an object");
    EXPECT_EQ(json::write_compact(numbered[2]), R"({"slot_index":2,"start_offset_ms":null})");
}

}  // namespace
}  // namespace tarvo::draft
