// A review saved through the local API becomes the plan the video-template
// generator assembles: its cut plan, its line timeline and their revisions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "agent_api/api_test_support.h"
#include "app/fs.h"
#include "generation/video_template.h"
#include "support/fake_invoke.h"

namespace tarvo::agent_api {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::write_text_file;

// A test saves a review over the wire, then calls the generator's assembler directly; the files in
// the task folder are what connects the two. analysis is built from task and has to be declared
// after it. The server comes last, so it is destroyed before the data root.
class WorkbenchSave : public ::testing::Test {
protected:
    tarvo::testing::TempDataRoot root;
    fs::path task = make_temp_dir("tasks") / "talk";
    fs::path analysis = task / "output/video_template_analysis.json";
    std::unique_ptr<LocalApiServer> server;

    void SetUp() override {
        // The assembler is given this path, which is its only pointer to the task folder when the
        // plan is empty.
        write_text_file(analysis, "{}");
        auto shared = apitest::make_shared_state(apitest::make_queue(apitest::prepared_jobs_db(root.data_root()), {}));
        shared.app = std::make_shared<tarvo::testing::FakeApp>();
        auto started = LocalApiServer::start(shared);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // The agent opens the task first: the workbench saves into no other folder.
        const auto opened = post("/ai-editing/workbench/open", R"({"task_dir": ")" + task.string() + R"("})");
        ASSERT_EQ(apitest::status_of(opened), 200) << opened;
    }
    std::string post(std::string_view path, const std::string& body) {
        const std::string port = std::to_string(server->port());
        return apitest::raw_exchange(server->port(), "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                         "\r\nContent-Length: " + std::to_string(body.size()) +
                                                         "\r\n\r\n" + body);
    }
    json::Value save(const std::string& review) {
        // review is a run of JSON members without outer braces, put in after task_dir. The status
        // is checked with EXPECT because ASSERT works only in functions that return void; an
        // answer that cannot be parsed is returned as null.
        const auto answer = post("/ai-editing/workbench/api/state", R"({"task_dir": ")" + task.string() + R"(", )" + review + "}");
        EXPECT_EQ(apitest::status_of(answer), 200) << answer;
        return json::parse(apitest::body_of(answer)).value_or(nullptr);
    }
};

TEST_F(WorkbenchSave, TheGeneratorAssemblesTheSavedCutPlanAndTimeline) {
    // A 25-minute talk; the user deletes a word at 1199 s and a second at 10 s.
    write_text_file(task / "input/talk.mp4", "video");
    const std::string media = (task / "input/talk.mp4").string();
    write_text_file(task / "output/video_template_plan.json",
                    R"({"source_video": {"duration": 1500, "file_path": ")" + media + R"("}})");
    // Word 2 is deleted by its idx and takes 1199 to 1200 s with it, and the marked range takes 10
    // to 11 s. The two lie apart, so they stay two ranges, and 1500 s less 2 s leaves 1498 s.
    const auto answer = save(R"("review_lines": [
        {"line_id": "L1", "start": 1, "end": 3, "words": [{"idx": 1, "text": "开场", "start": 1, "end": 3}]},
        {"line_id": "L2", "start": 1199, "end": 1203, "words": [{"idx": 2, "text": "呃", "start": 1199, "end": 1200},
                                                              {"idx": 3, "text": "重点", "start": 1200, "end": 1203}]}],
        "manual_time_ranges": [{"start": 10, "end": 11}], "deleted_word_indices": [2])");
    EXPECT_EQ(answer.at("ok"), json::Value(true));
    // Both are cut: the marked second and the deleted word with it.
    EXPECT_EQ(answer.at("delete_range_count"), json::Value(2));
    EXPECT_EQ(answer.at("total_keep_duration"), json::Value(1498.0));

    // The plan is read from disk after the save, and the assembler then fills this object in
    // place; the checks below look at the object and not at the file.
    json::Object plan = read_json_file(task / "output/video_template_plan.json")->as_object();
    const auto assembled = generation::assemble_video_template_plan(plan, json::Object{}, analysis);
    ASSERT_TRUE(assembled) << assembled.error();
    const auto saved_cut = read_json_file(task / "edit/cut_plan.json");
    ASSERT_TRUE(saved_cut);
    // The generator must take over the saved cut plan whole, not work out one of its own.
    EXPECT_EQ(plan.at("cut_plan"), *saved_cut);
    // The gaps between these ranges are the two cuts, and 10 + 1188 + 300 gives the 1498 s the
    // save reported.
    EXPECT_EQ(plan.at("cut_plan").at("keep_ranges"), json::parse(R"([
        {"duration": 10.0, "source_end": 10.0, "source_start": 0.0},
        {"duration": 1188.0, "source_end": 1199.0, "source_start": 11.0},
        {"duration": 300.0, "source_end": 1500.0, "source_start": 1200.0}])").value());
    EXPECT_EQ(plan.at("timeline_revision"), answer.at("timeline_revision"));
    EXPECT_EQ(plan.at("line_structure_revision"), answer.at("line_structure_revision"));
    EXPECT_EQ(plan.at("line_timeline"), answer.at("line_timeline"));
    // The kept word of the late line lands at 1198 s of the draft, past
    // 16 min 40 s, and the generator times its subtitle there.
    const auto& subtitles = plan.at("subtitles").as_array();
    ASSERT_EQ(subtitles.size(), 2u) << json::write_pretty(plan.at("subtitles"));
    EXPECT_EQ(subtitles[1].at("text"), json::Value("重点"));
    // The kept word starts at 1200 s in the source; the two seconds cut before it make that 1198
    // s, and its end at 1203 s becomes 1201 s. The first line lies before both cuts and still ends
    // at 3 s.
    EXPECT_EQ(subtitles[1].at("speech_start_ms"), json::Value(1198000));
    EXPECT_EQ(subtitles[1].at("speech_end_ms"), json::Value(1201000));
    EXPECT_EQ(subtitles[0].at("speech_end_ms"), json::Value(3000));
    EXPECT_EQ(plan.at("timeline_duration_ms"), json::Value(1498000));
}

// A 33-minute talk of 1,800 lines, line i from i × 1.1 s for one second,
// its one word the same; the request gives the times in `unit`.
std::string long_talk_review(std::string_view unit) {
    std::string lines;
    char buffer[512];
    for (int i = 0; i < 1800; ++i) {
        const long start_ms = i * 1100L;
        const long end_ms = start_ms + 1000;
        std::string times;
        if (unit == "seconds") {
            std::snprintf(buffer, sizeof buffer, R"("start": %.3f, "end": %.3f)", start_ms / 1000.0, end_ms / 1000.0);
        } else if (unit == "milliseconds") {
            std::snprintf(buffer, sizeof buffer, R"("start": %ld, "end": %ld)", start_ms, end_ms);
        } else {
            // Here the key names state the unit. The two forms above share the keys start and end
            // and differ only in their numbers.
            std::snprintf(buffer, sizeof buffer, R"("start_ms": %ld, "end_ms": %ld)", start_ms, end_ms);
        }
        // Copied out of buffer because the next snprintf writes there while it reads times; if
        // source and target overlapped, the result would be undefined.
        times = buffer;
        std::snprintf(buffer, sizeof buffer, R"({"line_id": "L%04d", %s, "words": [{"idx": %d, "text": "第%d句", %s}]})", i,
                      times.c_str(), i, i, times.c_str());
        // JSON allows no trailing comma, so the comma goes before each line but the first.
        if (i > 0) lines += ",";
        lines += buffer;
    }
    return R"("review_lines": [)" + lines + "]";
}

TEST_F(WorkbenchSave, ALongTalkKeepsEveryLineAtItsTimeWhateverTheUnit) {
    write_text_file(task / "input/talk.mp4", "video");
    const std::string media = (task / "input/talk.mp4").string();
    // With the length left out, the plan offers no duration to compare the times with, so the unit
    // has to be found without it. The ms keys need no such choice and are tried once.
    const struct {
        const char* unit;
        bool length_known;
    } cases[] = {{"seconds", true}, {"seconds", false}, {"milliseconds", true}, {"milliseconds", false}, {"ms keys", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + (c.length_known ? ", length known" : ", length unknown"));
        // All rounds share one task folder, so the plan is written anew; otherwise the length from
        // a former round could decide this one.
        write_text_file(task / "output/video_template_plan.json",
                        R"({"source_video": {)" + std::string(c.length_known ? R"("duration": 1980, )" : "") +
                            R"("file_path": ")" + media + R"("}})");
        const auto answer = save(long_talk_review(c.unit));
        ASSERT_EQ(answer.at("final_line_count"), json::Value(1800)) << c.unit;

        // What the save wrote says its unit and reads back to the same seconds.
        const auto timeline = read_json_file(task / "edit/line_timeline.json");
        ASSERT_TRUE(timeline);
        EXPECT_EQ(timeline->at("time_unit"), json::Value("seconds"));
        const auto& saved = timeline->at("lines").as_array();
        ASSERT_EQ(saved.size(), 1800u);
        // The last line starts at 1799 × 1.1 = 1978.9 s. Rounding to whole milliseconds keeps the
        // small error of a double out of the comparison.
        EXPECT_EQ(std::llround(saved[1799].at("start").to_number<double>() * 1000), 1799 * 1100L);

        json::Object plan = read_json_file(task / "output/video_template_plan.json")->as_object();
        const auto assembled = generation::assemble_video_template_plan(plan, json::Object{}, analysis);
        ASSERT_TRUE(assembled) << assembled.error();
        const auto& subtitles = plan.at("subtitles").as_array();
        ASSERT_EQ(subtitles.size(), 1800u);
        // Nothing is deleted, so draft time equals source time: subtitle i must start at i × 1100
        // ms and last 1000 ms.
        int misplaced = 0;
        for (std::size_t i = 0; i < subtitles.size(); ++i) {
            const auto& s = subtitles[i];
            const bool at_time = s.at("text") == json::Value("第" + std::to_string(i) + "句") &&
                                 s.at("speech_start_ms") == json::Value(static_cast<std::int64_t>(i) * 1100) &&
                                 s.at("speech_end_ms") == json::Value(static_cast<std::int64_t>(i) * 1100 + 1000);
            // && stops early for a line in its place, so misplaced counts only the wrong ones. It
            // counts them all, but only the first three are printed, which keeps a shift of the
            // whole talk from filling the log.
            if (!at_time && misplaced++ < 3) ADD_FAILURE() << "line " << i << ": " << json::write_compact(s);
        }
        EXPECT_EQ(misplaced, 0);
    }
}

TEST_F(WorkbenchSave, AShortReviewInMillisecondsKeepsItsHalfSecondWord) {
    write_text_file(task / "input/clip.mp4", "video");
    write_text_file(task / "output/video_template_plan.json",
                    R"({"source_video": {"duration": 3, "file_path": ")" + (task / "input/clip.mp4").string() + R"("}})");
    // The request names no unit, and 3000 could also be seconds in a long recording; the 3-second
    // source is what rules that out.
    save(R"("review_lines": [
        {"line_id": "L1", "start": 0, "end": 500, "words": [{"idx": 1, "text": "好", "start": 0, "end": 500}]},
        {"line_id": "L2", "start": 500, "end": 2900, "words": [{"idx": 2, "text": "开始吧", "start": 500, "end": 2900}]}],
        "manual_time_ranges": [{"start": 2900, "end": 3000}])");
    json::Object plan = read_json_file(task / "output/video_template_plan.json")->as_object();
    const auto assembled = generation::assemble_video_template_plan(plan, json::Object{}, analysis);
    ASSERT_TRUE(assembled) << assembled.error();
    const auto& subtitles = plan.at("subtitles").as_array();
    ASSERT_EQ(subtitles.size(), 2u) << json::write_pretty(plan.at("subtitles"));
    // Read as seconds, 500 would lie far past the end of the source. Read as milliseconds, the
    // first word lasts half a second, and the second ends at 2900, where the cut begins.
    EXPECT_EQ(subtitles[0].at("speech_start_ms"), json::Value(0));
    EXPECT_EQ(subtitles[0].at("speech_end_ms"), json::Value(500));
    EXPECT_EQ(subtitles[1].at("speech_end_ms"), json::Value(2900));
    // The hand-marked range is the last tenth of a second, not 100 s.
    EXPECT_EQ(plan.at("cut_plan").at("keep_ranges"),
              json::parse(R"([{"duration": 2.9, "source_end": 2.9, "source_start": 0.0}])").value());
}

TEST_F(WorkbenchSave, AHalfSavedTaskIsNotGenerated) {
    fs::create_directories(task / "edit/final_timeline.json");  // a folder where the file goes
    // post is called directly because save expects a 200.
    const auto answer = post("/ai-editing/workbench/api/state",
                             R"({"task_dir": ")" + task.string() + R"(", "review_lines": [{"text": "好", "start": 0, "end": 1}]})");
    EXPECT_EQ(apitest::status_of(answer), 500) << answer;
    EXPECT_EQ(json::parse(apitest::body_of(answer)).value().at("error"), json::Value("write_final_timeline_failed"));
    // An empty plan says nothing of the failed save, so the refusal must come from what the save
    // left in the task folder, reached through analysis.
    json::Object plan;
    const auto assembled = generation::assemble_video_template_plan(plan, json::Object{}, analysis);
    // ASSERT, because error() may be read only from a failed result.
    ASSERT_FALSE(assembled);
    EXPECT_EQ(assembled.error(), "工作台上次保存未完成，请重新保存后再生成草稿");
}

// Words are joined as the recognised text spells them: apart in an English
// line (also around a deleted word), together in a Chinese one.
TEST_F(WorkbenchSave, SavedLinesKeepTheSpacesTheirRecognisedTextHas) {
    // Word 3 is deleted and word 4 replaced, so the English line must close the gap with a single
    // space. Line C keeps the space its text has between the words. In line Z the text has a comma
    // there, which is neither kept nor turned into a space.
    save(R"("review_lines": [
        {"line_id": "E", "text": "Today we talk about editing", "start": 0, "end": 2, "words": [
            {"idx": 0, "text": "Today", "start": 0.0, "end": 0.4}, {"idx": 1, "text": "we", "start": 0.4, "end": 0.6},
            {"idx": 2, "text": "talk", "start": 0.6, "end": 1.0}, {"idx": 3, "text": "about", "start": 1.0, "end": 1.4},
            {"idx": 4, "text": "editing", "start": 1.4, "end": 2.0}]},
        {"line_id": "C", "text": "今天 聊剪辑", "start": 2, "end": 3, "words": [
            {"idx": 5, "text": "今天", "start": 2.0, "end": 2.5}, {"idx": 6, "text": "聊剪辑", "start": 2.5, "end": 3.0}]},
        {"line_id": "Z", "text": "大家好，再见", "start": 3, "end": 4, "words": [
            {"idx": 7, "text": "大家好", "start": 3.0, "end": 3.5}, {"idx": 8, "text": "再见", "start": 3.5, "end": 4.0}]}],
        "deleted_word_indices": [3], "word_text_overrides": {"4": "cutting"})");
    const auto timeline = read_json_file(task / "edit/line_timeline.json");
    const auto copy = read_json_file(task / "edit/final_copy.json");
    ASSERT_TRUE(timeline && copy);
    const char* expected[] = {"Today we talk cutting", "今天 聊剪辑", "大家好再见"};
    // The timeline and the copy are separate files with the same lines in the same order, so both
    // are held to one list of expected texts.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(timeline->at("lines").at(i).at("text").as_string(), expected[i]);
        EXPECT_EQ(copy->at("lines").at(i).at("text").as_string(), expected[i]);
    }
}

}  // namespace
}  // namespace tarvo::agent_api
