/*
 * Checks each sort order, the slot numbering and the latest slot end with small hand-made lists.
 * Inputs come from JSON text or from the `line` and `track` helpers, and results are joined into
 * one string, so a single comparison covers the whole order. The inputs are arranged so that the
 * later keys, and in places the input order, have to decide.
 */
#include "templates/slot_orders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using draft::VideoTemplateTextSegment;
using testing::parse_json;

// Copies the elements out, because the parsed document ends with this function.
std::vector<json::Value> records(std::string_view array_text) {
    const json::Value parsed = parse_json(array_text);
    std::vector<json::Value> out;
    for (const json::Value& item : parsed.as_array()) out.push_back(item);
    return out;
}

// The "id" of every record, in order.
std::string ids(const std::vector<json::Value>& list) {
    std::string out;
    for (const json::Value& item : list) out += std::string(item.at("id").as_string()) + ";";
    return out;
}

TEST(StartOrder, StartThenTrackThenSegmentStableWithBadKeysAsZero) {
    struct Case {
        const char* records;
        const char* order;
    };
    // In the first case b and c both start at 0, so track 1 puts c ahead of b, and a at 3000 comes
    // last.
    const Case cases[] = {
        {R"([{"id":"a","start_ms":3000,"track_index":1},{"id":"b","start_ms":0,"track_index":2},
             {"id":"c","start_ms":0,"track_index":1}])",
         "c;b;a;"},
        // No start, a negative track and a fractional track all read as 0.
        {R"([{"id":"a","start_ms":5},{"id":"b","track_index":-1},{"id":"c","start_ms":0,"track_index":2.5},
             {"id":"d","start_ms":"0","segment_index":0}])",
         "b;c;d;a;"},
        // Equal keys from different drafts keep their order.
        {R"([{"id":"x","start_ms":1,"track_index":0,"segment_index":2,"draft_path":"root.drafts[0]"},
             {"id":"y","start_ms":1,"track_index":0,"segment_index":1},
             {"id":"z","start_ms":1,"track_index":0,"segment_index":2,"draft_path":"root"}])",
         "y;x;z;"},
    };
    for (const Case& c : cases) {
        auto list = records(c.records);
        sort_by_start_order(list);
        EXPECT_EQ(ids(list), c.order) << c.records;
    }
}

TEST(GroupMemberOrder, TrackSegmentThenIndex) {
    // Missing keys read as 0: d has index 0 and precedes c with 1, and b without a segment_index
    // ties with both up to its index 2. a comes last on track 3.
    const auto list = records(R"([{"id":"a","track_index":3,"index":1},{"id":"b","track_index":1,"index":2},
        {"id":"c","track_index":1,"segment_index":0,"index":1},{"id":"d","track_index":1,"segment_index":0}])");
    std::vector<const json::Value*> members;
    // The pointers refer into `list`, which must stay alive and unchanged while they are used.
    for (const json::Value& item : list) members.push_back(&item);
    sort_by_group_member_order(members);
    std::string out;
    for (const json::Value* m : members) out += std::string(m->at("id").as_string()) + ";";
    EXPECT_EQ(out, "d;c;b;a;");
}

TEST(ResourceOrder, BytesWithPrefixFirst) {
    // Upper case sorts before lower case in byte order, so "B.png" comes ahead of "a.png".
    std::vector<std::string> refs{"Resources/b.png", "Resources/a.png.bak", "Resources/a.png", "Resources/B.png"};
    sort_by_resource_order(refs);
    EXPECT_EQ(refs, (std::vector<std::string>{"Resources/B.png", "Resources/a.png", "Resources/a.png.bak",
                                              "Resources/b.png"}));
}

VideoTemplateTextSegment line(std::string text, std::uint64_t start, std::optional<double> y = std::nullopt,
                              std::uint64_t duration = 0, std::uint64_t track = 0, std::uint64_t segment = 0) {
    VideoTemplateTextSegment r;
    r.text = std::move(text);
    r.start_ms = start;
    r.y = y;
    r.duration_ms = duration;
    r.track_index = track;
    r.segment_index = segment;
    return r;
}

std::string texts(const std::vector<VideoTemplateTextSegment>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.text + ";";
    return out;
}

TEST(VerticalKey, RoundsToMillionthsAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::optional<double> y;
        std::int64_t key;
    };
    // The halves show rounding away from zero: -0.0000005 scales to -0.5 and gives -1. The last
    // two values differ but share the key 100000.
    const Case cases[] = {{0.2, 200000},       {-0.0000005, -1},  {0.0000005, 1}, {std::nullopt, kMax},
                          {1e300, kMax},        {-1e300, kMin},    {std::nan(""), 0},
                          {0.1000001, 100000}, {0.1000004, 100000}};
    // -999 is merely what a failure message prints for a missing y.
    for (const Case& c : cases) EXPECT_EQ(vertical_key(c.y), c.key) << (c.y ? *c.y : -999);
}

TEST(TitleLineOrder, StartThenHeightThenLongerFirst) {
    // Both ties have key 100000, so 80 ms beats 50 ms despite the higher track. Then come 200000
    // with the longer line first, 500000, and the line without y. "later" has the smallest y but
    // starts at 10, and start is compared first.
    std::vector<VideoTemplateTextSegment> lines{
        line("none", 0, std::nullopt, 100),  line("half", 0, 0.5, 100),
        line("fifth-short", 0, 0.2, 100),    line("fifth-long", 0, 0.2, 900),
        line("later", 10, -0.9, 100),   line("tie-a", 0, 0.1000001, 50, 1),
        line("tie-b", 0, 0.1000004, 80, 2),
    };
    sort_by_title_line_order(lines);
    EXPECT_EQ(texts(lines), "tie-b;tie-a;fifth-long;fifth-short;half;none;later;");
}

TEST(LineLengthOrder, VisibleLengthThenStartThenSegment) {
    // Among the two-character lines start 10 precedes 50, and segment 3 precedes 9. "Hello world"
    // is expected before the six-character line, so Latin letters and Chinese characters cannot
    // each count as one.
    std::vector<VideoTemplateTextSegment> lines{line("欢迎来到这里", 0), line("Hello world", 0), line("你好", 50),
                                                line("好的", 10, std::nullopt, 0, 0, 9),
                                                line("再见", 10, std::nullopt, 0, 0, 3)};
    sort_by_line_length_order(lines);
    EXPECT_EQ(texts(lines), "再见;好的;你好;Hello world;欢迎来到这里;");
}

SubtitleTrackGroup track(std::uint64_t index, std::initializer_list<std::pair<const char*, std::uint64_t>> items) {
    SubtitleTrackGroup group;
    group.track_index = index;
    for (const auto& [text, start] : items) group.records.push_back(line(text, start));
    return group;
}

TEST(SubtitleTrackOrder, ChineseBeforeForeignThenLongerEarlierLower) {
    // Track 0 has the most records but is foreign, so it goes last. Track 3 leads with three
    // records; 2 and 4 both start at 100 and fall back to the track index, and 1 starts at 500.
    std::vector<SubtitleTrackGroup> groups{
        track(0, {{"Hello there", 0}, {"Good morning", 10}, {"See you", 20}, {"Thanks a lot", 30}}),
        track(1, {{"你好", 500}, {"再见", 600}}),
        track(2, {{"早上好", 100}, {"晚安", 200}}),
        track(3, {{"一", 0}, {"二", 1}, {"三", 2}}),
        track(4, {{"甲", 100}, {"乙", 200}}),
    };
    sort_by_subtitle_track_order(groups);
    std::string order;
    for (const auto& g : groups) order += std::to_string(g.track_index) + ";";
    EXPECT_EQ(order, "3;2;4;1;0;");
    EXPECT_EQ(SubtitleTrackGroup{}.earliest_start_ms(), 0u);
}

TEST(CompoundTitleOrder, LongerThenEarlierThenPath) {
    // Three candidates share 5000 ms and start 0, so the path decides, with "root.drafts[1]" ahead
    // of its own extension. The one starting at 10 follows, and the 3000 ms one is last.
    std::vector<CompoundTitleCandidate> candidates{{"root.drafts[2]", 0, 5000},
                                                   {"root.drafts[1]", 0, 5000},
                                                   {"root.drafts[0]", 0, 3000},
                                                   {"root.drafts[3]", 10, 5000},
                                                   {"root.drafts[1].drafts[0]", 0, 5000}};
    sort_by_compound_title_order(candidates);
    std::string order;
    for (const auto& c : candidates) order += c.draft_path + ";";
    EXPECT_EQ(order, "root.drafts[1];root.drafts[1].drafts[0];root.drafts[2];root.drafts[3];root.drafts[0];");
}

TEST(SlotNumbering, NumbersObjectsByPositionAndReplacesOldKeys) {
    // The text in the middle stays as it is but uses up number 2, so the last object gets 3.
    auto list = records(R"([{"index":9,"enabled":false},"text",{"start_ms":1}])");
    number_slots(list);
    EXPECT_EQ(json::write_compact(json::Value(json::Array(list.begin(), list.end()))),
              R"([{"enabled":true,"index":1},"text",{"enabled":true,"index":3,"start_ms":1}])");
    // Runs on the list already numbered, so "enabled" has to flip from true to false while the
    // numbers stay.
    number_excluded_slots(list);
    EXPECT_EQ(list[0].at("enabled"), false);
    EXPECT_EQ(list[2].at("index"), 3);
}

TEST(MaxSlotEnd, LargestEndOverEveryList) {
    // The start of -5 reads as 0, so that slot ends at 10 and the longest text at 3000. In the
    // second list 500 + 4000 beats 4400 with no duration, giving 4500.
    const auto texts = records(R"([{"start_ms":1000,"duration_ms":2000},{"start_ms":-5,"duration_ms":10}])");
    const auto media = records(R"([{"start_ms":500,"duration_ms":4000},{"start_ms":4400}])");
    EXPECT_EQ(max_slot_end_ms({&texts, &media}), 4500u);
    const std::vector<json::Value> none;
    EXPECT_EQ(max_slot_end_ms({&none, &none}), 0u);
}

}  // namespace
}  // namespace tarvo::templates
