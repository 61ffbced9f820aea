/*
 * Builds text records by hand, passes them through the title, line and group builders, and reads
 * the resulting JSON back. Group checks compare the labels and sample texts in array order, so
 * they cover sorting and labelling together. Pairing with second-language lines is tested through
 * the kept-group builder, using candidates that differ from the main line in one or two respects.
 * The last tests cover numbering across kept and extra groups and the switch that enables a
 * finished group.
 */
#include "templates/video_template_variants.h"

#include <gtest/gtest.h>

#include "support/json_helpers.h"

namespace tarvo::templates {
namespace {

using json::Value;

// The segment index comes before the track index in the arguments, but after it in the id: segment
// 4 on track 3 becomes "m-3-4". y and the styles stay unset unless a test assigns them.
VideoTemplateTextSegment line(std::string text, std::uint64_t start, std::uint64_t duration,
                              std::uint64_t segment_index = 0, std::uint64_t track_index = 0,
                              std::string draft_path = "root") {
    VideoTemplateTextSegment r;
    r.material_id = "m-" + std::to_string(track_index) + "-" + std::to_string(segment_index);
    r.draft_path = std::move(draft_path);
    r.material_type = "subtitle";
    r.text = std::move(text);
    r.track_index = track_index;
    r.segment_index = segment_index;
    r.start_ms = start;
    r.duration_ms = duration;
    return r;
}

// Keeps the order of the variants array, so a comparison also checks the sorting.
std::vector<std::string> labels(const Value& group) {
    std::vector<std::string> out;
    for (const Value& v : group.at("variants").as_array()) out.emplace_back(v.at("variant").as_string());
    return out;
}

std::vector<std::string> texts(const Value& group) {
    std::vector<std::string> out;
    for (const Value& v : group.at("variants").as_array()) out.emplace_back(v.at("sample_text").as_string());
    return out;
}

// Sizes 4 and 5 show that the word labels stop at three lines and the numbered ones count from 1.
TEST(SubtitleLineVariants, LabelsByGroupSize) {
    const struct {
        std::size_t size;
        std::vector<std::string> expected;
    } cases[] = {
        {1, {"default"}},
        {2, {"short", "long"}},
        {3, {"short", "medium", "long"}},
        {4, {"variant_1", "variant_2", "variant_3", "variant_4"}},
        {5, {"variant_1", "variant_2", "variant_3", "variant_4", "variant_5"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (std::size_t i = 0; i < c.size; ++i) got.push_back(variant_label(i, c.size));
        EXPECT_EQ(got, c.expected) << c.size;
    }
}

TEST(SubtitleLineVariants, GroupLinesRunFromShortestToLongest) {
    // Ten visible characters first on the timeline, four after it.
    TextTrackGroup group{2, {line("一二三四五六七八九十", 0, 1000, 0), line("甲乙丙丁", 2000, 1000, 1)}};
    const auto groups = build_subtitle_style_groups(std::span(&group, 1), {});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(labels(groups[0]), (std::vector<std::string>{"short", "long"}));
    EXPECT_EQ(texts(groups[0]), (std::vector<std::string>{"甲乙丙丁", "一二三四五六七八九十"}));
    // The index follows the sorted place, not the timeline: the four-character line has segment
    // index 1 and still gets index 1 by being shortest.
    EXPECT_EQ(groups[0].at("variants").at(0).at("index"), 1);
    EXPECT_EQ(groups[0].at("track_index"), 2);

    // Equal lengths: earlier start first, then the lower segment index.
    TextTrackGroup ties{0, {line("bb", 500, 10, 3), line("aa", 500, 10, 1), line("cc", 100, 10, 7)}};
    // "cc" starts at 100 and leads despite its segment index 7; the other two start at 500, where
    // 1 goes before 3.
    const auto tied = build_subtitle_style_groups(std::span(&ties, 1), {});
    EXPECT_EQ(texts(tied[0]), (std::vector<std::string>{"cc", "aa", "bb"}));
}

TEST(SubtitleLineVariants, EntryFieldsOfOneLine) {
    auto record = line("Hello世界", 1200, 800, 4, 3, "root.drafts[1]");
    const Value plain = build_subtitle_line_variants(0, 1, record);
    // The two Chinese characters count one each and "Hello" makes up the other 2, so letters are
    // not counted singly. The suggested range runs from one below the count up to it.
    EXPECT_EQ(plain.at("sample_chars"), 4);
    EXPECT_EQ(plain.at("suggest_chars"), "3-4字");
    // y is present as null, while the unset styles below have no key at all.
    EXPECT_TRUE(plain.at("y").is_null());
    EXPECT_FALSE(plain.as_object().contains("base_style"));
    EXPECT_FALSE(plain.as_object().contains("highlight_style"));
    EXPECT_FALSE(plain.as_object().contains("enabled"));
    EXPECT_EQ(plain.at("original_text"), "Hello世界");
    EXPECT_EQ(plain.at("draft_path"), "root.drafts[1]");

    record.y = -0.25;
    record.base_style = testing::parse_json(R"({"size": 8})");
    // The same record, now with a y and one style, is placed second of two, giving index 2 and
    // "long". The highlight style is still unset and stays out.
    const Value styled = build_subtitle_line_variants(1, 2, record);
    EXPECT_EQ(styled.at("y"), -0.25);
    EXPECT_EQ(styled.at("base_style"), testing::parse_json(R"({"size": 8})"));
    EXPECT_FALSE(styled.as_object().contains("highlight_style"));
    EXPECT_EQ(styled.at("index"), 2);
    EXPECT_EQ(styled.at("variant"), "long");

    // The record still carries its base style here, so this shows that title entries leave styles
    // out even when there are some.
    const Value title = build_title_slot_entry(0, record);
    EXPECT_EQ(title.at("index"), 1);
    EXPECT_FALSE(title.as_object().contains("variant"));
    EXPECT_FALSE(title.as_object().contains("base_style"));
}

// The main line starts at 1000 and lasts 1000. A start 150 ms away still pairs and 151 ms does
// not; a candidate with the same times in another draft is refused. "far" and "near" are both 40
// ms off, so the duration decides: 100 ms of difference beats 2000.
TEST(SubtitleLineVariants, SecondaryLinesPairWithinOneHundredFiftyMs) {
    const struct {
        const char* what;
        std::vector<VideoTemplateTextSegment> candidates;
        std::optional<std::string> paired;
    } cases[] = {
        {"150 ms after pairs", {line("late", 1150, 1000, 0, 5)}, "late"},
        {"151 ms after does not", {line("later", 1151, 1000, 0, 5)}, std::nullopt},
        {"another draft never", {line("nested", 1000, 1000, 0, 5, "root.drafts[0]")}, std::nullopt},
        {"closer duration wins",
         {line("far", 1040, 3000, 0, 5), line("near", 960, 1100, 1, 5)},
         "near"},
        {"lower track on a tie", {line("six", 1000, 1000, 0, 6), line("five", 1000, 1000, 0, 5)}, "five"},
    };
    for (const auto& c : cases) {
        TextTrackGroup main{1, {line("主字幕", 1000, 1000)}};
        std::vector<TextTrackGroup> secondary;
        // Puts each candidate in a track group of its own, so the tie case really compares two
        // tracks. "six" is listed first and still loses to track 5.
        for (const auto& candidate : c.candidates) {
            secondary.push_back({candidate.track_index, {candidate}});
        }
        const auto groups = build_subtitle_style_groups(std::span(&main, 1), secondary);
        const Value& variant = groups.at(0).at("variants").at(0);
        // Gives a null pointer when the key is absent, which is the expected result for a line
        // without a partner.
        const Value* paired = variant.as_object().if_contains("secondary_variant");
        if (!c.paired) {
            EXPECT_EQ(paired, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(paired, nullptr) << c.what;
        EXPECT_EQ(paired->at("sample_text").as_string(), *c.paired) << c.what;
        // A paired line is built as a group of one, hence "default" and index 1 whatever the main
        // line's place.
        EXPECT_EQ(paired->at("variant"), "default") << c.what;
        EXPECT_EQ(paired->at("index"), 1) << c.what;
    }
}

TEST(SubtitleStyleGroups, NumbersAndNamesOfKeptAndExtraGroups) {
    const TextTrackGroup one{0, {line("一", 0, 10)}};
    const std::vector<TextTrackGroup> extra{{3, {line("二", 0, 10), line("三三", 20, 10, 1)}}, {4, {line("四", 0, 10)}}};
    const auto kept = build_subtitle_style_groups(std::span(&one, 1), {});
    EXPECT_EQ(kept[0].at("style_level"), "01");
    EXPECT_EQ(kept[0].at("name"), "普通字幕");

    // One kept group makes the extra ones start at 2.
    const auto after_kept = build_extra_track_style_groups(extra, kept.size());
    ASSERT_EQ(after_kept.size(), 2u);
    EXPECT_EQ(after_kept[0].at("style_level"), "02");
    EXPECT_EQ(after_kept[0].at("name"), "字幕样式2");
    EXPECT_EQ(after_kept[1].at("style_level"), "03");
    EXPECT_EQ(after_kept[1].at("name"), "字幕样式3");
    for (const Value& group : after_kept) {
        EXPECT_EQ(group.at("enabled"), false);
        EXPECT_EQ(group.at("exclude_reason"), "extra_subtitle_track");
        for (const Value& v : group.at("variants").as_array()) {
            EXPECT_EQ(v.at("enabled"), false);
            EXPECT_EQ(v.at("exclude_reason"), "extra_subtitle_track");
        }
    }
    // Extra lines are labelled by length too: one character is "short", two are "long".
    EXPECT_EQ(labels(after_kept[0]), (std::vector<std::string>{"short", "long"}));

    // With no kept groups the first extra is number 1, yet it takes the numbered name and not
    // "普通字幕", which belongs to kept groups.
    const auto alone = build_extra_track_style_groups(extra, 0);
    EXPECT_EQ(alone[0].at("style_level"), "01");
    EXPECT_EQ(alone[0].at("name"), "字幕样式1");

    // Eleven copies reach past the three fixed names and past one digit: entry 5 is group 6, level
    // "06", and entry 9 is group 10, level "10".
    const std::vector<TextTrackGroup> many(11, one);
    const auto named = build_subtitle_style_groups(many, {});
    EXPECT_EQ(named[1].at("name"), "重点字幕");
    EXPECT_EQ(named[2].at("name"), "强重点字幕");
    EXPECT_EQ(named[5].at("name"), "字幕样式6");
    EXPECT_EQ(named[5].at("style_level"), "06");
    EXPECT_EQ(named[9].at("style_level"), "10");
    EXPECT_EQ(style_level(123), "123");
}

TEST(SubtitleStyleGroups, MarkingEnabledLeavesPairedLinesAndOddValues) {
    Value group = testing::parse_json(
        R"({"variants": [{"enabled": false, "secondary_variant": {"x": 1}}, 7, {"index": 2}]})");
    // An existing false is overwritten and a missing enabled is added. The number 7 is passed
    // over, and the paired line gets no flag of its own.
    mark_style_group_enabled(group);
    EXPECT_EQ(group, testing::parse_json(R"({"enabled": true, "variants": [
        {"enabled": true, "secondary_variant": {"x": 1}}, 7, {"enabled": true, "index": 2}]})"));
    Value no_variants = testing::parse_json(R"({"variants": "none"})");
    // A variants value that is not an array stays as it is, but the group itself is still enabled.
    mark_style_group_enabled(no_variants);
    EXPECT_EQ(no_variants, testing::parse_json(R"({"enabled": true, "variants": "none"})"));
    Value not_object = testing::parse_json("[1]");
    mark_style_group_enabled(not_object);
    EXPECT_EQ(not_object, testing::parse_json("[1]"));
}

}  // namespace
}  // namespace tarvo::templates
