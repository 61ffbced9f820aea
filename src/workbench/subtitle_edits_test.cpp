/*
 * Runs split and merge operations on small hand-written lists and checks the resulting lines, ids
 * and error texts. three_lines supplies the input, and op wraps the members under test with a
 * material purpose that passes the check, so a test spells out the purpose only where it matters.
 * run parses the operation array and hands it to apply_subtitle_structure_edits.
 */
#include "workbench/subtitle_edits.h"

#include <gtest/gtest.h>

namespace tarvo::workbench {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value j(std::string_view text) { return *json::parse(text); }

// Three lines of words 1..6; the second has the id line_002 by position.
json::Array three_lines() {
    return j(R"([
      {"line_id": "a", "words": [{"idx": 1, "text": "你", "start": 0.0, "end": 0.5}, {"idx": 2, "text": "好", "start": 0.5, "end": 1.0}]},
      {"words": [{"idx": 3, "text": "我", "start_ms": 1000, "end_ms": 1500}, {"idx": 4, "text": "们", "start": 1.5, "end": 2.0}]},
      {"line_id": "c", "keep": 7, "words": [{"idx": 5, "text": "走", "start": 2.0, "end": 2.5}, {"idx": 6, "text": "吧", "start": 2.5, "end": 3.0}]}
    ])").as_array();
}

// `fields` is pasted in as raw members, `intent` and `planned` as raw JSON values, so strings
// bring their own quotes. That lets a case pass a purpose that must be refused.
std::string op(std::string_view fields, std::string_view intent = R"("single_material_duration")",
               std::string_view planned = R"(["m1"])") {
    return std::string("{") + std::string(fields) + R"(, "material_edit_intent": )" + std::string(intent) +
           R"(, "planned_material_segments": )" + std::string(planned) + "}";
}

Result<json::Array> run(const std::string& ops, json::Array lines = three_lines(), json::Object overrides = {}) {
    return apply_subtitle_structure_edits(std::move(lines), j(ops).as_array(), overrides);
}

// Cuts the third line between words 5 and 6, so three lines become four. The override for word 6
// shows in the right half's text, while the left half keeps only word 5 and ends at 2.5.
TEST(SubtitleEdits, ASplitMakesTwoLinesRebuiltFromTheirWords) {
    json::Object overrides;
    overrides["6"] = "啦";
    const auto out = run("[" + op(R"("type": "split_before_word", "word_idx": 6)") + "]", three_lines(), overrides);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ(json::Value((*out)[2]), j(R"({"line_id": "c", "keep": 7, "index": 3, "text": "走", "text_authority": "words",
        "start": 2.0, "end": 2.5, "word_indices": [5], "words": [{"idx": 5, "text": "走", "start": 2.0, "end": 2.5}]})"));
    EXPECT_EQ((*out)[3].at("line_id"), json::Value("c_split_6"));
    EXPECT_EQ((*out)[3].at("text"), json::Value("啦"));
    EXPECT_EQ((*out)[3].at("keep"), json::Value(7));
    EXPECT_EQ((*out)[3].at("index"), json::Value(4));
    // Every line is rebuilt, untouched ones too; start_ms is milliseconds.
    EXPECT_EQ((*out)[1].at("line_id"), json::Value("line_002"));
    EXPECT_EQ((*out)[1].at("start"), json::Value(1.0));
    EXPECT_EQ((*out)[0].at("text_authority"), json::Value("words"));
}

// Word 3 opens the second line, so words 3 and 4 go behind 1 and 2, and the end of 2.0 comes from
// word 4. Two planned entries are the fewest the multi-material purpose accepts.
TEST(SubtitleEdits, AMergeJoinsALineToThePreviousOne) {
    const auto out = run("[" + op(R"("type": "merge_with_previous", "right_word_idx": 3)",
                                  R"("multi_material_layout")", R"(["m1", "m2"])") + "]");
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].at("text"), json::Value("你好我们"));
    EXPECT_EQ((*out)[0].at("end"), json::Value(2.0));
    EXPECT_EQ((*out)[0].at("word_indices"), j("[1, 2, 3, 4]"));
    EXPECT_EQ((*out)[1].at("line_id"), json::Value("c"));
    EXPECT_EQ((*out)[1].at("index"), json::Value(2));
    // By line id (exact) when the operation has no word index.
    const auto by_id = run("[" + op(R"("type": "merge_with_previous", "line_id": "c")") + "]");
    ASSERT_TRUE(by_id) << by_id.error();
    EXPECT_EQ((*by_id)[1].at("text"), json::Value("我们走吧"));
}

// The second line has no id, so its right half would be `line_002_split_4`; the last line already
// has that id, hence the `_2`. The repeated `a` becomes `a_2`, and the nameless line of word 9
// moves from fourth to fifth place and is named `line_005`.
TEST(SubtitleEdits, IdsStayUniqueAfterAnEdit) {
    json::Array lines = three_lines();
    lines[2].as_object()["line_id"] = "a";
    lines.push_back(j(R"({"words": [{"idx": 9, "text": "x", "start": 4, "end": 5}]})"));
    lines.push_back(j(R"({"line_id": "line_002_split_4", "words": [{"idx": 10, "text": "y", "start": 5, "end": 6}]})"));
    const auto out = run("[" + op(R"("type": "split_before_word_idx", "word_idx": 4)") + "]", lines);
    ASSERT_TRUE(out) << out.error();
    std::vector<std::string> ids;
    for (const auto& line : *out) ids.emplace_back(line.at("line_id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "line_002", "line_002_split_4_2", "a_2", "line_005", "line_002_split_4"}));
}

// Two cases repeat an operation in one run. The second split before word 4 fails because that word
// now opens its line, and the second merge at word 3 fails because that word now sits in the first
// line.
TEST(SubtitleEdits, EachRefusalHasItsText) {
    const std::string split3 = R"("type": "split_before_word_idx", "word_idx": 3)";
    struct Case {
        std::string ops;
        std::string error;
    } cases[] = {
        {"[" + op(split3, R"("other")") + "]", "字幕结构调整必须说明素材匹配用途"},
        {"[" + op(split3, R"("single_material_duration")", R"(["m", " "])") + "]", "字幕结构调整必须提供 1 到 4 个计划素材对象"},
        {"[" + op(split3, R"("single_material_duration")", R"(["a","b","c","d","e"])") + "]", "字幕结构调整必须提供 1 到 4 个计划素材对象"},
        {"[" + op(split3, R"("single_material_duration")", R"(["a","b"])") + "]", "单素材时长调整只能规划一个素材对象"},
        {"[" + op(split3, R"("multi_material_layout")") + "]", "多素材版式调整至少需要两个素材对象"},
        {"[" + op(R"("type": "join")") + "]", "不支持的字幕结构操作：join"},
        {"[" + op(R"("kind": 1)") + "]", "不支持的字幕结构操作："},
        {"[" + op(R"("type": "split_before_word_idx", "word_idx": 12.0)") + "]", "拆分操作缺少 word_idx"},
        {"[" + op(R"("type": "split_before_word_idx", "word_idx": 99)") + "]", "找不到包含字级索引 99 的字幕行"},
        {"[" + op(split3) + "]", "拆分点必须位于字幕行内部"},
        {"[" + op(R"("type": "split_before_word_idx", "word_idx": 4)") + "," + op(R"("type": "split_before_word_idx", "word_idx": 4)") + "]",
         "拆分点必须位于字幕行内部"},
        {"[" + op(R"("type": "merge_with_previous", "right_word_idx": 1)") + "]", "第一行不能与上一行合并"},
        {"[" + op(R"("type": "merge_with_previous", "word_idx": 4, "right_word_idx": 4)") + "]",
         "字级索引 4 不是后一行的第一个字，合并操作可能已经执行过"},
        {"[" + op(R"("type": "merge_with_previous", "right_word_idx": 3)") + "," + op(R"("type": "merge_with_previous", "right_word_idx": 3)") + "]",
         "第一行不能与上一行合并"},
        {"[" + op(R"("type": "merge_with_previous", "line_id": " c")") + "]", "找不到要合并的字幕行"},
    };
    for (const auto& c : cases) {
        const auto out = run(c.ops);
        // The operation text is printed on failure because a case has no other label.
        ASSERT_FALSE(out) << c.ops;
        EXPECT_EQ(out.error(), c.error) << c.ops;
    }
    // One line without words fails every operation, touched or not.
    json::Array lines = three_lines();
    // The split before word 2 is valid and lies in the first line; the run fails only when
    // renumber reaches this line without `words`.
    lines.push_back(j(R"({"line_id": "bare", "text": "无字"})"));
    const auto out = run("[" + op(R"("type": "split_before_word_idx", "word_idx": 2)") + "]", lines);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "字幕行缺少 words，不能执行语义拆分或合并");
}

// The expected lines have no `index` or `text_authority`, since renumber runs only after an
// operation.
TEST(SubtitleEdits, NoOperationsLeaveTheLinesAlone) {
    const auto out = run("[]");
    ASSERT_TRUE(out);
    EXPECT_EQ(json::Value(*out), json::Value(three_lines()));
}

}  // namespace
}  // namespace tarvo::workbench
