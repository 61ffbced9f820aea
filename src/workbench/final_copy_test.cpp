/*
 * Checks the path from review lines to final copy, line timeline and revisions, with small
 * documents parsed from JSON text. The helpers chain the real functions: lines_of normalizes the
 * raw lines, kept and copy_of build on it, and their results go into the timeline tests. For long
 * input and for the hashes, the expected value is built a second, plainer way, one line at a time
 * or as a whole document, and must be equal. A change that alters order, number type or a missing
 * member's null therefore shows up here.
 */
#include "workbench/final_copy.h"

#include <gtest/gtest.h>

#include "workbench/save_request.h"

namespace tarvo::workbench {
namespace {

// Dereferences the parse result unchecked, so the text given must be valid JSON.
json::Value j(std::string_view text) { return *json::parse(text); }

// The array position goes in with each line; ids such as "line_003" and the line numbers in the
// expectations come from it.
std::vector<NormalizedLine> lines_of(const json::Value& v) {
    std::vector<NormalizedLine> out;
    for (std::size_t p = 0; p < v.as_array().size(); ++p) out.push_back(normalize_review_line(v.as_array()[p], p));
    return out;
}

// Deletions and overrides default to none, so a test names just what it is about.
json::Array kept(const char* lines, std::unordered_set<std::string> deleted_lines = {},
                 std::set<std::int64_t> deleted_words = {}, const char* overrides = "{}") {
    json::Array out;
    for (auto& k : build_kept_lines(lines_of(j(lines)), deleted_lines, deleted_words, j(overrides).as_object())) {
        out.push_back(std::move(k));
    }
    return out;
}

// The second line goes by its made-up id, the fourth because its single word 20 is deleted. In the
// third, word 11 goes and word 12 is overridden, which gives "aC" from the words and not the
// line's own "old".
TEST(KeptLines, DeletedWordsAndLinesLeaveTheCopy) {
    const auto out = kept(R"([
        {"text": "一", "start": 0, "end": 1},
        {"text": "二", "start": 1, "end": 2},
        {"text": "old", "start": 2, "end": 4, "words": [{"idx": 10, "text": "a", "start": 2, "end": 2.5}, {"idx": 11, "text": "b", "start": 2.5, "end": 3},
                                                       {"idx": 12, "text": "c", "start": 3, "end": 4}]},
        {"text": "gone", "start": 4, "end": 5, "words": [{"idx": 20, "text": "x", "start": 4, "end": 5}]}])",
                          {"line_002"}, {11, 20}, R"({"12": "C", "99": "z"})");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].at("line_no"), json::Value(1));
    EXPECT_EQ(json::Value(out[1]), j(R"({"line_id": "line_003", "line_no": 3, "source_end": 4.0, "source_start": 2.0, "text": "aC",
        "text_authority": "words", "text_from_words": "aC", "word_indices": [10, 12], "word_text_overrides": {"12": "C"},
        "words": [{"idx": 10, "text": "a", "start": 2, "end": 2.5}, {"idx": 12, "text": "c", "start": 3, "end": 4}]})"));
}

// Of five lines two stay: the literal one without words, and the literal one whose words take
// over. The blank text, the span from 3 to 3 and the line that has times only in milliseconds drop
// out.
TEST(KeptLines, LiteralLinesAndDroppedOnes) {
    const auto out = kept(R"([
        {"text": " 原文 ", "text_authority": "LITERAL", "start": 1, "end": 2},
        {"text": "原文", "text_authority": "literal", "start": 1, "end": 2, "words": [{"idx": 1, "text": "词", "start": 1, "end": 2}]},
        {"text": "  ", "start": 1, "end": 2},
        {"text": "点", "start": 3, "end": 3},
        {"text": "毫秒", "start_ms": 1000, "end_ms": 2000}])");
    ASSERT_EQ(out.size(), 2u);
    // The outer blanks survive: trimming decides whether a line is kept but does not change its
    // text.
    EXPECT_EQ(out[0].at("text"), json::Value(" 原文 "));
    EXPECT_EQ(out[0].at("text_authority"), json::Value("literal"));
    EXPECT_EQ(out[1].at("text"), json::Value("词"));
    EXPECT_EQ(out[1].at("text_authority"), json::Value("words"));
}

// A final copy with nothing deleted or overridden, for tests that care only about the timeline.
json::Object copy_of(const char* lines) {
    return build_final_copy(build_kept_lines(lines_of(j(lines)), {}, {}, {}));
}

TEST(LineTimeline, FollowsTheLinesAcrossTheClips) {
    // The clips below leave out source seconds 2 to 8. The first line spans that cut, the second
    // (3 to 7) lies inside it and the third comes after it.
    const auto copy = copy_of(R"([{"text": "跨", "start": 1.5, "end": 9}, {"text": "删", "start": 3, "end": 7}, {"text": "尾", "start": 9, "end": 10}])");
    EXPECT_EQ(copy.at("text"), json::Value("跨\n删\n尾"));
    EXPECT_EQ(copy.at("line_count"), json::Value(3));
    const auto timeline = j(R"({"clips": [
        {"source_start": 0.0, "source_end": 2.0, "target_start": 0.0, "speed": 1.0},
        {"source_start": 8.0, "source_end": 10.0, "target_start": 2.0, "speed": 1.0}]})").as_object();
    const auto entries = build_line_timeline(copy, timeline);
    ASSERT_EQ(entries.size(), 2u);
    // The line from 1.5 to 9 is split: 1.5-2 stays in place in the first clip, and 8-9 lands at
    // 2-3 through the second. The two meet at 2, so the entry lasts 1.5 seconds in all.
    EXPECT_EQ(entries[0].at("talking_segments"), j(R"([
        {"duration": 0.5, "source_duration": 0.5, "source_end": 2.0, "source_start": 1.5, "speed": 1.0, "target_end": 2.0, "target_start": 1.5},
        {"duration": 1.0, "source_duration": 1.0, "source_end": 9.0, "source_start": 8.0, "speed": 1.0, "target_end": 3.0, "target_start": 2.0}])"));
    EXPECT_EQ(entries[0].at("duration"), json::Value(1.5));
    EXPECT_EQ(entries[0].at("start"), json::Value(1.5));
    EXPECT_EQ(entries[0].at("end"), json::Value(3.0));
    // The line inside the cut gives no entry, but counts.
    EXPECT_EQ(entries[1].at("index"), json::Value(3));
    EXPECT_EQ(entries[1].at("line_no"), json::Value(3));
    // The third line starts one second into the second clip, which is placed at 2, hence 3.
    EXPECT_EQ(entries[1].at("target_start"), json::Value(3.0));

    // At speed 2 four source seconds take two on the timeline, so the line ends at 2.
    const auto fast = build_line_timeline(copy_of(R"([{"text": "快", "start": 0, "end": 4}])"),
        j(R"({"clips": [{"source_start": 0, "source_end": 10, "target_start": 0, "speed": 2}]})").as_object());
    EXPECT_EQ(fast[0].at("target_end"), json::Value(2.0));
}

TEST(LineTimeline, LongMediaKeepsItsSeconds) {
    // A clip from 1150 s to 1300 s after a cut of the first 1150 s: the line
    // at 1200 s lands at 50 s, not at a re-read 1.2 s.
    const auto entries = build_line_timeline(copy_of(R"([{"text": "晚", "start_ms": 0, "start": 1200, "end": 1205}])"),
        j(R"({"clips": [{"source_start": 1150.0, "source_end": 1300.0, "target_start": 0.0, "speed": 1.0}]})").as_object());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("source_start"), json::Value(1200.0));
    // 0 + (1200 - 1150) / 1 = 50. The `start_ms` of 0 beside the plain `start` must not win.
    EXPECT_EQ(entries[0].at("target_start"), json::Value(50.0));
    EXPECT_EQ(entries[0].at("target_end"), json::Value(55.0));
}

// A long talk is made in runs side by side: every line comes out as it does
// alone, in the talk's order, and the entries' text is the writer's.
TEST(LongTalk, EveryLineIsMadeAsAloneInOrder) {
    json::Array raw;
    // 2503 lines are enough for side_by_side_runs to choose four runs and do not divide evenly by
    // four, so the run bounds are tested with unequal runs of 625 and 626 lines.
    for (int n = 0; n < 2503; ++n) {
        json::Array words;
        for (int w = 0; w < 3; ++w) {
            // Word indices run on across lines and a word lasts a quarter second, so line n covers
            // 0.75 n to 0.75 n + 0.75 and the talk ends at 1877.25 seconds.
            const int idx = n * 3 + w;
            words.push_back(json::Object{{"idx", idx}, {"text", "字" + std::to_string(idx)},
                                         {"start", idx * 0.25}, {"end", idx * 0.25 + 0.25}});
        }
        raw.push_back(json::Object{{"line_id", "l" + std::to_string(n)}, {"words", std::move(words)}});
    }
    const auto lines = lines_of(json::Value(raw));
    const std::unordered_set<std::string> deleted_lines{"l3", "l1000", "l2502"};
    std::set<std::int64_t> deleted_words;
    // Every seventh word takes at most one of a line's three, so this loop alone empties no line;
    // words 30 to 32 after it do.
    for (std::int64_t idx = 0; idx < 2503 * 3; idx += 7) deleted_words.insert(idx);
    for (std::int64_t idx : {30, 31, 32}) deleted_words.insert(idx);  // all of line 10
    const auto overrides = j(R"({"5": "五", "4000": "四千"})").as_object();

    const auto whole = build_kept_lines(lines, deleted_lines, deleted_words, overrides);
    std::vector<json::Object> alone;
    for (const auto& line : lines) {
        // Each line keeps the position it was normalized with, so its number is right even when it
        // is built alone.
        for (auto& k : build_kept_lines({line}, deleted_lines, deleted_words, overrides)) alone.push_back(std::move(k));
    }
    ASSERT_EQ(whole.size(), 2503u - 4);
    ASSERT_EQ(whole, alone);

    const auto copy = build_final_copy(whole);
    // The source from 500 to 700 is in no clip, so the lines wholly inside it give no entry.
    const auto timeline = j(R"({"clips": [{"source_start": 0, "source_end": 500, "target_start": 0, "speed": 1},
                                         {"source_start": 700, "source_end": 1900, "target_start": 500, "speed": 1.5}]})");
    const auto entries = build_line_timeline(copy, timeline.as_object());
    json::Array expected;
    const auto& kept = copy.at("lines").as_array();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        json::Object one{{"lines", json::Array{kept[i]}}};
        for (auto& entry : build_line_timeline(one, timeline.as_object())) {
            // A line built alone gets index 1; it is set to the place in the whole copy before
            // comparing. `line_no` needs no such change, since the line carries it.
            entry.as_object()["index"] = static_cast<std::int64_t>(i + 1);
            expected.push_back(std::move(entry));
        }
    }
    EXPECT_LT(entries.size(), kept.size());  // the lines in the cut give none
    ASSERT_EQ(entries, expected);
    EXPECT_EQ(line_timeline_entries_text(entries), json::write_compact(json::Value(entries)));
    EXPECT_EQ(line_timeline_entries_text({}), "[]");
    // Made with their texts, each run writing its own: the writer's texts,
    // also when whole runs lie in a cut (only the last run talks) or all do.
    const auto late = j(R"({"clips": [{"source_start": 1700, "source_end": 1900, "target_start": 0, "speed": 1}]})");
    // No clips at all: no run makes an entry, and both texts must be a bare "[]".
    const auto none = j(R"({"clips": []})");
    for (const json::Value* clips : {&timeline, &late, &none}) {
        const auto made = build_line_timeline_with_text(copy, clips->as_object());
        EXPECT_EQ(made.text, json::write_compact(json::Value(made.entries))) << json::write_compact(*clips);
        // Depth 1 is the place of `lines` in its file, which the hand-joined pretty text has to
        // match to the blank.
        EXPECT_EQ(made.pretty, json::write(json::Value(made.entries), json::WriteOptions{.pretty = true, .depth = 1}))
            << json::write_compact(*clips);
    }
    const auto talked = build_line_timeline_with_text(copy, late.as_object()).entries;
    ASSERT_FALSE(talked.empty());
    // The last of four runs starts at 3/4 of the kept lines. A first index beyond that shows that
    // the three runs before it were empty and that no stray comma came from them.
    EXPECT_GT(talked.front().at("index").as_int64(), static_cast<std::int64_t>(kept.size() * 3 / 4));
}

TEST(Revision, IsTheSipHashOfTheCompactSortedText) {
    // A fixed value for the text "[]": it changes if the hash, its key, the closing byte or the
    // hex form does, even where both ways of computing a revision would still agree.
    EXPECT_EQ(workbench_revision("structure", json::Array{}), "structure-7904dd65836c8ff4");
    EXPECT_EQ(line_structure_revision({}), "structure-7904dd65836c8ff4");
    // Key order does not matter; content does.
    EXPECT_EQ(workbench_revision("t", j(R"({"a": 1, "b": [0.5]})")), workbench_revision("t", j(R"({"b": [0.5], "a": 1})")));
    // The integer 1 and the double 1.0 are different content, so turning one into the other on the
    // way changes the revision.
    EXPECT_NE(workbench_revision("t", j(R"({"a": 1})")), workbench_revision("t", j(R"({"a": 1.0})")));
}

// The two revisions of a save are those of the documents they stand for,
// written without building them: members missing, entries that are no
// objects, keys out of order inside them, and a cut plan without its totals.
TEST(Revision, TheSaveRevisionsAreThoseOfTheirDocuments) {
    // The first entry has its keys out of order and an extra `z`. The others lack members, are a
    // bare number, or hold quotes and a line break that must be escaped the same way in both
    // texts.
    const auto entries = j(R"([{"text": "甲", "line_id": "l1", "word_indices": [1, 2], "z": {"b": 1, "a": 2.0}},
                              {"line_id": "l2"}, 5, {"word_indices": [], "text": "\"乙\"\n"}])").as_array();
    // The first plan has a member that must not count; the second lacks two that must be hashed as
    // null.
    for (const char* plan : {R"({"delete_ranges": [{"start": 1.0, "end": 2.5}], "keep_ranges": [], "total_keep_duration": 3.25,
                                "other": true})",
                             R"({"keep_ranges": [{"end": 1, "start": 0}]})"}) {
        const auto cut_plan = j(plan).as_object();
        json::Object timeline;
        for (const char* key : {"delete_ranges", "keep_ranges", "total_keep_duration"}) {
            const auto* v = cut_plan.if_contains(key);
            timeline[key] = v != nullptr ? *v : json::Value(nullptr);
        }
        // Added last although the key sorts before `total_keep_duration`: the compact writer
        // sorts, while the code under test has to put the pieces in that order itself.
        timeline["lines"] = entries;
        EXPECT_EQ(timeline_revision(cut_plan, entries), workbench_revision("timeline", timeline)) << plan;
    }
    json::Array parts;
    for (const auto& entry : entries) {
        json::Object o;
        // Picks the three hashed members, so `z` stays out, and the entry 5 becomes an object of
        // three nulls.
        for (const char* key : {"line_id", "text", "word_indices"}) {
            const auto* v = json::member(entry, key);
            o[key] = v != nullptr ? *v : json::Value(nullptr);
        }
        parts.push_back(std::move(o));
    }
    EXPECT_EQ(line_structure_revision(entries), workbench_revision("structure", parts));
    EXPECT_EQ(line_structure_revision({}), "structure-7904dd65836c8ff4");
}

}  // namespace
}  // namespace tarvo::workbench
