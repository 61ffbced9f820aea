/*
 * Pins down how the draft readers and view classes treat odd input, with small JSON literals
 * parsed on the spot. Most tests are tables of a literal and its expected reading, and print the
 * literal when a row fails. The grouping tests build records from bare start times and compare
 * groups as lists of starts. Many rows differ just in the type of a value (0, 0.0, "0", null),
 * because that is where the readers part ways.
 */
#include "support/json_helpers.h"
#include "draft/readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::draft {
namespace {

Value parse(std::string_view text) { return testing::parse_json(text); }

// Halves round up: 1500 gives 2 and 2500 gives 3, not the even neighbour. A floating 1500.0 is no
// integer to these readers and gives 0, as do strings and negative numbers.
TEST(DraftValueReading, UnsignedAndMillisecondReadings) {
    struct Case {
        const char* json;
        std::uint64_t u64;
        std::uint64_t ms;
    };
    // The largest value goes through a double, as the conversion is defined.
    const Case cases[] = {
        {"1499", 1499, 1},   {"1500", 1500, 2},          {"2500", 2500, 3},          {"-1500", 0, 0},
        {"1500.0", 0, 0},    {"\"1500\"", 0, 0},         {"null", 0, 0},             {"3.7", 0, 0},
        {"499", 499, 0},     {"500", 500, 1},            {"18446744073709551615", 18446744073709551615ULL, 18446744073709552ULL},
    };
    for (const Case& c : cases) {
        const Value v = parse(c.json);
        EXPECT_EQ(json_u64(&v), c.u64) << c.json;
        EXPECT_EQ(json_us_to_ms(&v), c.ms) << c.json;
    }
    // A missing member arrives as a null pointer and reads as 0.
    EXPECT_EQ(json_u64(nullptr), 0u);
    EXPECT_EQ(json_us_to_ms(nullptr), 0u);
}

TEST(DraftValueReading, PointerWalksObjectsAndArrays) {
    const Value v = parse(R"({"clip":{"transform":{"y":0.25}},"list":[{"a/b":1},{"m~n":2}]})");
    ASSERT_NE(at_pointer(&v, "/clip/transform/y"), nullptr);
    EXPECT_EQ(at_pointer(&v, "/clip/transform/y")->as_double(), 0.25);
    // In a JSON Pointer "~1" stands for "/" and "~0" for "~", so keys holding these characters can
    // be reached.
    EXPECT_EQ(at_pointer(&v, "/list/0/a~1b")->as_int64(), 1);
    EXPECT_EQ(at_pointer(&v, "/list/1/m~0n")->as_int64(), 2);
    // An index past the end, a name used on an array and a step into a number all give null. The
    // empty pointer gives the very value it was handed.
    EXPECT_EQ(at_pointer(&v, "/list/2"), nullptr);
    EXPECT_EQ(at_pointer(&v, "/list/x"), nullptr);
    EXPECT_EQ(at_pointer(&v, "/clip/transform/y/z"), nullptr);
    EXPECT_EQ(at_pointer(&v, ""), &v);
}

TEST(CollectJsonIds, KeepsTheLastOfEachNonBlankId) {
    // Two ids survive: "a", where the later element wins, and " a ", which is not trimmed and so
    // is a key of its own. The blank id, the missing one, the number 7 and the bare string are
    // passed over.
    const Value bucket = parse(R"([{"id":" "},{"id":"a","n":1},{"id":"a","n":2},{"name":"x"},{"id":" a "},{"id":7},"s"])");
    const JsonIdMap ids = collect_json_ids(&bucket);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.at("a")->at("n").as_int64(), 2);
    EXPECT_TRUE(ids.contains(" a "));
    // A bucket must be an array; an object with an `id` of its own is not taken for an element.
    const Value object = parse(R"({"id":"a"})");
    EXPECT_TRUE(collect_json_ids(&object).empty());
}

TEST(SegmentRefs, SortKeyAndLocator) {
    // Neither -1 nor 2.0 is an unsigned integer, so both read as 0.
    const SegmentRef ref = read_segment_ref(parse(R"({"start_ms":5,"track_index":-1,"segment_index":2.0})"));
    EXPECT_EQ(ref, (SegmentRef{5, 0, 0}));
    // The members compare in the order they are declared: the track decides before segments 9 and
    // 0 are looked at.
    EXPECT_LT((SegmentRef{5, 0, 9}), (SegmentRef{5, 1, 0}));

    struct Case {
        const char* json;
        const char* key;
    };
    // A part that cannot be read stays empty between its separators, where read_segment_ref()
    // would give 0. A path that is no string becomes "root", and the material id keeps its spaces.
    const Case cases[] = {
        {"{}", "root|||"},
        {R"({"track_index":-1,"segment_index":2,"material_id":"m"})", "root||2|m"},
        {R"({"draft_path":"root.drafts[1]","track_index":3,"segment_index":0,"material_id":" m "})",
         "root.drafts[1]|3|0| m "},
        {R"({"draft_path":7,"track_index":1.0,"material_id":5})", "root|||"},
    };
    for (const Case& c : cases) EXPECT_EQ(segment_locator_key(parse(c.json)), c.key) << c.json;
}

TEST(SegmentIsActive, FlagsAndVolume) {
    struct Case {
        const char* json;
        bool active;
    };
    // Flags count as booleans or as the integers 0 and 1, so 0.0, 1.0, "true" and 2 leave the
    // object active. Volume is looser, as 0.0 switches off like 0, but the string "0" is still no
    // number.
    const Case cases[] = {
        {R"({"visible":0})", false},      {R"({"visible":0.0})", true},   {R"({"mute":1})", false},
        {R"({"muted":"true"})", true},    {R"({"volume":0})", false},     {R"({"volume":0.0})", false},
        {R"({"volume":"0"})", true},      {"{}", true},                   {R"({"enabled":false})", false},
        {R"({"is_disabled":true})", false}, {R"({"disable":1.0})", true}, {R"({"volume":-0.5})", false},
        {R"({"volume":0.01,"visible":true})", true}, {R"({"is_muted":2})", true}, {R"({"enable":true})", true},
    };
    for (const Case& c : cases) {
        const Value v = parse(c.json);
        EXPECT_EQ(segment_is_active(&v), c.active) << c.json;
    }
    EXPECT_TRUE(segment_is_active(nullptr));
}

// Reduces each group to the starts of its members, so that an expectation reads as plain lists.
std::vector<std::vector<std::uint64_t>> group_starts(const std::vector<Value>& records) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const StartGroup& group : group_records_by_start_ms(records)) {
        std::vector<std::uint64_t> starts;
        // The loop variable hides the function of the same name, hence the `draft::`.
        for (const Value* member : group.members) starts.push_back(json_u64(draft::member(*member, "start_ms")));
        out.push_back(starts);
    }
    return out;
}

// Keeps the order given, which matters because the first record to arrive opens a group.
std::vector<Value> records_at(std::initializer_list<std::int64_t> starts) {
    std::vector<Value> records;
    for (const std::int64_t s : starts) records.push_back(Object{{"start_ms", s}});
    return records;
}

TEST(GroupByStartMs, GroupsWithinFiveMillisecondsOfTheOpener) {
    using Groups = std::vector<std::vector<std::uint64_t>>;
    // 7 is 4 ms after 3 but 7 ms after the opener 0, so it opens a group of its own.
    EXPECT_EQ(group_starts(records_at({0, 3, 7})), (Groups{{0, 3}, {7}}));
    EXPECT_EQ(group_starts(records_at({0, 5, 10})), (Groups{{0, 5}, {10}}));
    // 5 ms still joins, 6 ms is the first distance that does not.
    EXPECT_EQ(group_starts(records_at({0, 6})), (Groups{{0}, {6}}));
    EXPECT_EQ(group_starts(records_at({0, 5, 9})), (Groups{{0, 5}, {9}}));
    // 3 arrives second and lies below the opener 7; a group takes nothing earlier than its key, so
    // there are two, given in key order.
    EXPECT_EQ(group_starts(records_at({7, 3})), (Groups{{3}, {7}}));
    // 10 opens, 0 opens, 4 joins 0 and 12 joins 10; members keep their order of arrival.
    EXPECT_EQ(group_starts(records_at({10, 0, 4, 12})), (Groups{{0, 4}, {10, 12}}));

    // A missing start and a string both read as 0 and share a group, which the record at 2 then
    // joins.
    std::vector<Value> unstarted{Object{}, Object{{"start_ms", "9"}}, Object{{"start_ms", 2}}};
    EXPECT_EQ(group_starts(unstarted), (Groups{{0, 0, 2}}));
}

TEST(GroupByStartMs, HandsEachGroupToTheBuilderInKeyOrder) {
    // 40 comes first in the input, yet the builder is called for key 0 first. 2 joins 0 and 41
    // joins 40, so both groups have two members and both give a record.
    const std::vector<Value> records = records_at({40, 0, 2, 41});
    std::vector<std::uint64_t> keys;
    const std::vector<Value> built =
        group_by_start_ms(records, [&](std::uint64_t key, std::span<const Value* const> members) -> std::optional<Value> {
            keys.push_back(key);
            if (members.size() < 2) return std::nullopt;
            return Value(Object{{"start_ms", key}, {"size", members.size()}});
        });
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 40}));
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[1].at("start_ms").as_uint64(), 40u);
}

TEST(SuggestCharsRange, ScalesTheVisibleLength) {
    struct Case {
        const char* text;
        const char* range;
    };
    // Ten Latin letters get the range of length 5, with floor(4.5) = 4 as the lower end, while ten
    // Chinese characters count as 10. For a single character the lower end is raised from 0 to 1.
    const Case cases[] = {
        {"", "8-12字"},          {"  \u3000 ", "8-12字"},      {"abcdefghij", "4-5字"},
        {"一二三四五六七八九十", "9-10字"}, {"一", "1-1字"},          {"a", "1-1字"},
        {"一二三四五六七八九十一二三四五六七八九十", "18-20字"},
    };
    for (const Case& c : cases) EXPECT_EQ(suggest_chars_range(c.text), c.range) << c.text;
}

TEST(TextMaterialText, ContentThenFallbacks) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Spaces around a text survive in the JSON and plain forms but are trimmed for markup and for
    // the name fields. A `text` of 5, a broken object and an array all fall back to the string as
    // written. In the two-line row the literal's "\\n" reaches the reader as a backslash and an
    // "n", which the markup reader turns into a line break.
    const Case cases[] = {
        {R"({"content":"{\"text\":\"Hi\"}"})", "Hi"},
        {R"({"content":"{\"text\":\" Hi \",\"styles\":[]}"})", " Hi "},
        {R"({"content":"plain"})", "plain"},
        {R"({"content":"{\"text\":5}"})", R"({"text":5})"},
        {R"({"content":"{broken"})", "{broken"},
        {R"({"content":"[1]"})", "[1]"},
        // Early drafts: tag markup around the shown text.
        {R"({"content":"<font id=\"\" path=\"C:/JianyingPro/Resources/Font/a.ttf\"><color=(1,1,1,1)>[13:00]</color></font>"})",
         "13:00"},
        // Each run's enclosing pair goes; brackets of the text itself stay.
        {R"({"content":"<color=(1,0,0,1)>[你好]</color><color=(0,0,1,1)>[第[1]句]</color>"})", "你好第[1]句"},
        {R"({"content":"<size=8.0>[a] [b]</size>"})", "[a] [b]"},
        {R"({"content":" <size=12>两行\\n文字</size> "})", "两行\n文字"},
        {R"({"content":"a < b"})", "a < b"},
        {R"({"content":"I <3 you, 1<2>0"})", "I <3 you, 1<2>0"},
        {R"({"content":"{broken <i>x</i>"})", "{broken x"},
        {R"({"content":"\u3000{\"text\":\"宽\"}"})", "宽"},
        // Without `content`, a text other tools keep in `text`, read the same way.
        {R"({"text":"<b>粗</b>","name":"N"})", "粗"},
        {R"({"content":null,"text":"不读"})", ""},
        {R"({"translate_original_text":" A ","name":"B"})", "A"},
        {R"({"translate_original_text":null,"name":"B"})", ""},
        {R"({"name":" B "})", "B"},
        {R"({"content":7,"name":"N"})", "N"},
        {"{}", ""},
    };
    // The parsed value lives until the end of the statement; the text returned is a string of its
    // own.
    for (const Case& c : cases) EXPECT_EQ(text_material_text(parse(c.json)), c.text) << c.json;
}

TEST(StyleRuns, FillColorAndRangeStripping) {
    // The colour comes back by value, so the parsed tree may go when the lambda returns.
    const auto color = [&](const char* json) { return text_fill_color(parse(json)); };
    // Two components are too few, three or more give the first three, and "x" counts as 0.
    EXPECT_FALSE(color(R"({"fill":{"content":{"solid":{"color":[1,0.5]}}}})"));
    EXPECT_EQ(color(R"({"fill":{"content":{"solid":{"color":["x",1,2]}}}})"), (std::array<double, 3>{0.0, 1.0, 2.0}));
    EXPECT_EQ(color(R"({"fill":{"content":{"solid":{"color":[0.2,0.4,0.6,1]}}}})"),
              (std::array<double, 3>{0.2, 0.4, 0.6}));
    EXPECT_FALSE(color(R"({"fill":{}})"));

    const Value run = parse(R"({"range":[0,3],"size":8})");
    const Value stripped = strip_style_range(run);
    EXPECT_EQ(json::write_compact(stripped), R"({"size":8})");
    // The run that was passed in must keep its `range`; stripping applies to the copy.
    EXPECT_TRUE(run.as_object().contains("range"));
    // A value that is no object passes through unchanged.
    EXPECT_EQ(json::write_compact(strip_style_range(parse("[1]"))), "[1]");
}

TEST(DraftModel, ViewsReadWithTheConventions) {
    const Value draft = parse(R"({
        "canvas_config":{"width":1080,"height":1920.0},"duration":-3,
        "tracks":[{"id":"t","type":"Text","attribute":4,"segments":[
            {"material_id":" m ","track_attribute":4.0,"target_timerange":{"start":1500,"duration":2499}}]}],
        "materials":{"texts":[{"id":"m","language":"en","content":"{\"text\":\"hello\"}"}],
                     "drafts":[{"id":"n","draft":{"duration":5}}]}})");
    const DraftDocument document(draft);
    // The width is an integer and is read; the height 1920.0 and the duration -3 are not unsigned
    // integers and give 0.
    EXPECT_EQ(document.canvas_width(), 1080u);
    EXPECT_EQ(document.canvas_height(), 0u);
    EXPECT_EQ(document.duration_us(), 0u);
    ASSERT_EQ(document.tracks().size(), 1u);
    const DraftTrack track(&document.tracks()[0]);
    // The integer 4 excludes the track, while the 4.0 on the segment below does not count.
    EXPECT_TRUE(track.excluded_by_attribute());
    const DraftSegment segment(&track.segments()[0]);
    EXPECT_FALSE(segment.excluded_by_attribute());
    // Ids are not trimmed: " m " is not the "m" of the text material.
    EXPECT_EQ(segment.material_id(), " m ");
    // 1500 µs rounds up to 2 ms and 2499 µs down to 2 ms. The segment has no source range, which
    // reads as a duration of 0.
    EXPECT_EQ(segment.target_timerange().start_ms(), 2u);
    EXPECT_EQ(segment.target_timerange().duration_ms(), 2u);
    EXPECT_EQ(segment.source_timerange().duration_us(), 0u);
    const DraftTextMaterial text(&document.materials().bucket("texts")[0]);
    EXPECT_TRUE(text.is_second_language());
    EXPECT_EQ(text.text(), "hello");
    const NestedDraft nested(&document.nested_drafts()[0]);
    // A nested draft is read through the same DraftDocument view as the outer one.
    EXPECT_EQ(DraftDocument(nested.draft()).duration_us(), 5u);
}

}  // namespace
}  // namespace tarvo::draft
