/*
 * Runs assemble_video_template_plan against throwaway task folders and checks the plan it changes
 * in place, or the error it returns. A Task writes the analysis file first, side-cars go in after
 * it, and age() moves one behind it, because file times decide whether a side-car still counts.
 * Whole plans are compared with golden JSON documents; tables of small cases cover refusals,
 * timeline length and the template event plan. Every run starts from a fresh Task and a freshly
 * made plan object, so no case sees what an earlier one wrote.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "app/fs.h"
#include "generation/video_template.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"
#include "workbench/save_lock.h"

namespace tarvo::generation {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;

fs::path golden_dir() {
    return testing::source_dir() / "src" / "generation" / "testdata" / "plan_assembly";
}

// Replaces left to right and resumes after the inserted text, so a replacement that itself
// contains `from` is not expanded again. `from` must not be empty: an empty pattern matches at
// every position and the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// A task folder with its analysis file written first, so that the side-cars
// written after it count as current.
struct Task {
    testing::TempDataRoot root;
    // Members are initialised in the order they are declared, so `dir` has to stay above
    // `analysis`, which is built from it.
    fs::path dir = testing::make_temp_dir("task");
    fs::path analysis = dir / "output" / "video_template_analysis.json";

    Task() { testing::write_text_file(analysis, "{}"); }

    // A JSON string is written as its bare text, without quotes, which lets a golden case hold a
    // file that is not valid JSON. Any other value is written as compact JSON.
    void write(const std::string& relative, const json::Value& content) {
        testing::write_text_file(dir / relative,
                                 content.is_string() ? std::string(content.get_string()) : json::write_compact(content));
    }
    void write_files(const json::Value& files) {
        for (const auto& [name, content] : files.as_object()) write(std::string(name), content);
    }
    // Older than the analysis file by a minute.
    void age(const std::string& relative) {
        // The time is set relative to the analysis file and not to the clock, so the result does
        // not depend on how fast the test runs or how fine the file system's timestamps are. The
        // file must already exist.
        fs::last_write_time(dir / relative, fs::last_write_time(analysis) - std::chrono::minutes(1));
    }
};

// Each JSON document holds `files`, `plan`, `request` and `expected`. A new case needs only a new
// document in the folder, no code.
TEST(PlanAssembly, GoldenPlans) {
    std::size_t cases = 0;
    for (const auto& entry : list_dir_sorted(golden_dir())) {
        if (entry.path().extension() != ".json") continue;
        ++cases;
        SCOPED_TRACE(entry.path().filename().string());
        Task task;
        auto text = read_file(entry.path());
        ASSERT_TRUE(text) << text.error();
        // The placeholder is replaced in the raw text before parsing, so paths in the files, the
        // plan, the request and the expected result all point into this run's temporary folder.
        const json::Value golden = parse_json(replace_all(*text, "$TASK", task.dir.string()));
        task.write_files(golden.at("files"));
        // A copy, since the assembly writes its result into the object it is given while `golden`
        // stays as read.
        json::Object plan = golden.at("plan").as_object();
        auto assembled = assemble_video_template_plan(plan, golden.at("request"), task.analysis);
        ASSERT_TRUE(assembled) << assembled.error();
        // Comparing printed text instead of values lets a failure show which lines of the plan
        // differ.
        EXPECT_EQ(json::write_pretty(json::Value(plan)), json::write_pretty(golden.at("expected")));
    }
    // Without this a moved or emptied folder would let the loop run zero times and the test pass.
    EXPECT_GE(cases, 3u);
}

// Pins the exact message for each refusal, since the text tells the user what to repair.
TEST(PlanAssembly, RefusalsNameWhatStopsTheGeneration) {
    // Three one-second lines. In the first unmatched case L1 is matched by its id and L2 by its
    // text, written with spaces between the characters, so only L3 is reported. In the next only
    // L2 is matched, so L1 and L3 are named in that order.
    const char* timeline = R"({"line_structure_revision":"r1","lines":[
        {"line_id":"L1","text":"第一句","start":0,"end":1},{"line_id":"L2","text":"第二句","start":1,"end":2},
        {"line_id":"L3","text":"第三句","start":2,"end":3}]})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // nullptr leaves all files newer than the analysis.
        const char* stale;  // a side-car older than the analysis
        const char* plan;
        std::string request;
        std::string expected;
    };
    const std::string outside = testing::make_temp_dir("other-task").string();
    // Each case gets past the earlier checks and stops at its own. The invalid cut plan, for
    // instance, matches all three lines, otherwise the missing material would be reported instead
    // of the speed. In the climbing path, `missing/..` cancels out and the second `..` leaves the
    // task folder, so `elsewhere` is its sibling even though `missing` does not exist.
    const std::vector<Case> cases = {
        {"pending save marker", {{"output/.workbench-save-pending", "pending"}}, nullptr, "{}", "{}",
         std::string(workbench::kSavePending)},
        {"side-car path of another task", {}, nullptr, "{}",
         R"({"cut_plan_file":"edit/cut_plan.json","line_timeline_file":")" + outside + R"(/edit/line_timeline.json"})",
         "生成请求中的 line_timeline_file 不属于当前任务目录，请重新打开当前任务后生成草稿"},
        {"a missing folder climbing out of the task", {}, nullptr, "{}",
         R"({"material_plan_file":"missing/../../elsewhere/material_plan.json"})",
         "生成请求中的 material_plan_file 不属于当前任务目录，请重新打开当前任务后生成草稿"},
        {"unreadable subtitle side-car", {{"output/subtitle_plan.json", "{not json"}}, nullptr, "{}", "{}",
         "字幕侧车无法读取，请重新保存字幕后再生成"},
        {"subtitle side-car without subtitles", {{"output/subtitle_plan.json", R"({"subtitles":{}})"}}, nullptr, "{}",
         "{}", "字幕侧车格式无效，请重新保存字幕后再生成"},
        {"stale short subtitles, analysis without bound ones",
         {{"output/subtitle_plan.json", R"({"subtitles":[{"text":"第一","source_line_ids":null}]})"}},
         "output/subtitle_plan.json", "{}", "{}",
         "短字幕侧车与分析文件版本不一致，主计划没有可用的父句绑定字幕；请重新保存或分析，禁止退回整句字幕"},
        {"line structure changed", {{"edit/line_timeline.json", timeline}}, nullptr,
         R"({"line_structure_revision":"r0"})", "{}",
         "口播字幕的拆分、合并或正文已经变化，当前字幕与素材分析已过期，请重新运行分析后再生成草稿"},
        {"pure audio without items", {{"edit/line_timeline.json", timeline}}, nullptr, "{}", "{}",
         "纯音频/TTS 任务必须先完成全量素材匹配"},
        {"pure audio with one line unmatched", {{"edit/line_timeline.json", timeline}}, nullptr,
         R"({"material_plan":{"scope":"full","items":[{"line_id":"L1"},{"subtitle_text":"第 二 句"}]}})", "{}",
         "纯音频/TTS 任务必须全量匹配素材，当前缺少 1 条有效长句：L3。请在 material_plan.items 中为这些句子补充素材"
         "（写上句子的 line_id）；素材铺满整条时间线时在 material_plan 中写 \"scope\": \"full\"。"},
        {"pure audio without scope, two lines unmatched, named in spoken order", {{"edit/line_timeline.json", timeline}},
         nullptr, R"({"material_plan":{"items":[{"line_id":"L2"}]}})", "{}",
         "纯音频/TTS 任务必须全量匹配素材，当前缺少 2 条有效长句：L1、L3。请在 material_plan.items 中为这些句子补充素材"
         "（写上句子的 line_id）；素材铺满整条时间线时在 material_plan 中写 \"scope\": \"full\"。"},
        {"invalid cut plan", {{"edit/line_timeline.json", timeline}, {"edit/cut_plan.json", R"({"playback_speed":0})"}},
         nullptr, R"({"material_plan":{"scope":"full","items":[{"line_id":"L1"},{"line_id":"L2"},{"line_id":"L3"}]}})",
         "{}", "剪辑播放速度必须大于零"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task;
        for (const auto& [name, content] : c.files) testing::write_text_file(task.dir / name, content);
        // Ageing comes after the writes, because writing a file again would make it current.
        if (c.stale != nullptr) task.age(c.stale);
        json::Object plan = parse_json(c.plan).as_object();
        auto assembled = assemble_video_template_plan(plan, parse_json(c.request), task.analysis);
        // Fatal, because error() may only be read when the assembly failed.
        ASSERT_FALSE(assembled);
        EXPECT_EQ(assembled.error(), c.expected);
    }
}

// Matching every line by id is enough for a pure audio task; the scope does not have to say
// "full".
TEST(PlanAssembly, APureAudioTaskWithEveryLineMatchedPassesWhateverItsScope) {
    const char* timeline = R"({"lines":[{"line_id":"L1","text":"第一句","start":0,"end":1},
        {"line_id":"L2","text":"第二句","start":1,"end":3}]})";
    // The first entry carries its own trailing comma because it is spliced into the JSON below;
    // the empty one turns into `null,` there.
    for (const char* scope : {R"("lines",)", ""}) {
        SCOPED_TRACE(scope);
        Task task;
        testing::write_text_file(task.dir / "edit" / "line_timeline.json", timeline);
        json::Object plan = parse_json(std::string(R"({"material_plan":{"scope":)") + (*scope ? scope : "null,") +
                                       R"("items":[{"line_id":"L1"},{"line_id":"L2"}]}})")
                                .as_object();
        auto assembled = assemble_video_template_plan(plan, json::Object(), task.analysis);
        ASSERT_TRUE(assembled) << assembled.error();
        const auto& items = plan.at("material_plan").at("items").as_array();
        // Fatal, since items[1] is read next. L2 runs from second 1 to second 3, hence 1000 and
        // 3000 ms.
        ASSERT_EQ(items.size(), 2u);
        // Not stretched: each item keeps its line's own span.
        EXPECT_EQ(items[1].at("target_start_ms").as_int64(), 1000);
        EXPECT_EQ(items[1].at("target_end_ms").as_int64(), 3000);
    }
}

// Covers where `timeline_duration_ms` comes from when the task has no line timeline file.
TEST(PlanAssembly, WithoutALineTimelineTheDraftEndsWithTheTalk) {
    struct Case {
        const char* name;
        std::string plan;
        std::int64_t expected;  // 0: no length set
    };
    // The 20.5 s source gives 20500 although its subtitle ends at 4000. The subtitle with empty
    // text does not count, so the end is 9000 and not 30000. The kept ranges add up to 4 s + 2 s =
    // 6000 ms and win over the 60 s source. A length already in the plan, 7000, is left alone.
    const std::vector<Case> cases = {
        {"the source's length", R"({"source_video":{"file_path":"v.mp4","duration":20.5},
            "subtitles":[{"text":"一","start_ms":0,"end_ms":4000}]})", 20500},
        {"the last subtitle's end", R"({"subtitles":[{"text":"一","start_ms":0,"end_ms":4000},
            {"text":"二","start_ms":4000,"end_ms":9000},{"text":"","start_ms":9000,"end_ms":30000}]})", 9000},
        {"a cut plan's kept length", R"({"source_video":{"file_path":"v.mp4","duration":60},
            "cut_plan":{"keep_ranges":[{"source_start":0,"source_end":4},{"source_start":10,"source_end":12}]}})", 6000},
        {"a length the plan gives", R"({"timeline_duration_ms":7000,"source_video":{"file_path":"v.mp4","duration":60}})",
         7000},
        {"nothing spoken", R"({"title":{"text":"标题"}})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task;
        json::Object plan = parse_json(c.plan).as_object();
        auto assembled = assemble_video_template_plan(plan, json::Object(), task.analysis);
        ASSERT_TRUE(assembled) << assembled.error();
        // With nothing spoken the key must be absent; a stored zero would fail here.
        if (c.expected == 0) {
            EXPECT_FALSE(plan.contains("timeline_duration_ms"));
        } else {
            EXPECT_EQ(plan.at("timeline_duration_ms").as_int64(), c.expected);
        }
    }
}

// The side-car is older than the analysis and its subtitle names no line, while the plan's own
// subtitle is bound to L1, so the plan's must be used.
TEST(PlanAssembly, AStaleSubtitleSideCarFallsBackToThePlansBoundSubtitles) {
    Task task;
    task.write("edit/line_timeline.json", parse_json(R"({"lines":[{"line_id":"L1","text":"你好","start":0,"end":2}]})"));
    task.write("output/subtitle_plan.json", parse_json(R"({"subtitles":[{"text":"旧的整句"}]})"));
    task.age("output/subtitle_plan.json");
    json::Object plan = parse_json(R"({"source_video":{"file_path":")" + (task.dir / "v.mp4").string() + R"("},
        "subtitles":[{"text":"你好","source_line_id":"L1","start_ms":0,"end_ms":2000}]})").as_object();
    // has_source_video_file accepts only a path that exists on disk, so the source needs a real
    // file; its content does not matter.
    testing::write_text_file(task.dir / "v.mp4", "v");
    ::testing::internal::CaptureStderr();
    // No fatal assertion may stand between starting and ending the capture, or stderr would stay
    // captured after the test returns. The result is therefore checked only afterwards.
    auto assembled = assemble_video_template_plan(plan, json::Object(), task.analysis);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(assembled) << assembled.error();
    // An exact match, so any further output on stderr fails as well.
    EXPECT_EQ(err, "字幕侧车早于分析文件，将检查主计划中的父句绑定字幕：" +
                       (task.dir / "output" / "subtitle_plan.json").string() + "\n");
    EXPECT_EQ(plan.at("workbench_subtitle_source"), "subtitle_plan");
    ASSERT_EQ(plan.at("subtitles").as_array().size(), 1u);
    EXPECT_EQ(plan.at("subtitles").as_array()[0].at("text"), "你好");
    // The plan's own bound subtitles keep their source keys: the side-car's text did not come in.
    EXPECT_EQ(plan.at("subtitles").as_array()[0].at("source_line_id"), "L1");
}

// The kind is matched whatever its case, and a plan counts as having its own events once it holds
// an `events` array, even an empty one. A `template_event_plan` without that array is replaced by
// the side-car's.
TEST(PlanAssembly, TemplateEventPlanJoinsOnlyAReplicaWithoutItsOwn) {
    struct Case {
        const char* plan;
        bool joins;
    };
    const Case cases[] = {
        {R"({"template_kind":"Replica"})", true},
        {R"({"template_kind":"replica","template_event_plan":{"groups":"no array"}})", true},
        {R"({"template_kind":"replica","template_event_plan":{"events":[]}})", false},
        {R"({"template_kind":"other"})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        Task task;
        task.write("output/template_event_plan.json", parse_json(R"({"events":[{"at":1}]})"));
        json::Object plan = parse_json(c.plan).as_object();
        ASSERT_TRUE(assemble_video_template_plan(plan, json::Object(), task.analysis));
        const auto* events = plan.if_contains("template_event_plan");
        // The side-car has one event, so a non-empty array means it was joined; the plan's own
        // empty array stays distinguishable from it.
        const bool joined = events != nullptr && events->is_object() && events->as_object().contains("events") &&
                            !events->at("events").as_array().empty();
        EXPECT_EQ(joined, c.joins);
        // Without a line timeline nothing past the side-car merge runs.
        EXPECT_FALSE(plan.contains("workbench_applied"));
        // Set in every case, whether or not the side-car was joined.
        EXPECT_EQ(plan.at("task_dir").as_string(), task.dir.string());
    }
}

}  // namespace
}  // namespace tarvo::generation
