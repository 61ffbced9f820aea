// An agent on this machine turns a workbench task and an installed local
// video template into a draft: a job submitted over the local API runs the
// video-template generator and the real Python core, and the draft it wrote
// reads back with its subtitles at the planned times.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "agent_api/local_api.h"
#include "app/fs.h"
#include "app/http_client.h"
#include "app/paths.h"
#include "draft/draft_model.h"
#include "draft/material_index.h"
#include "draft/text_segments.h"
#include "platform/process.h"
#include "agent_context/runtime_context.h"
#include "startup/generation_test_support.h"
#include "startup/startup.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "templates/index_store.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::write_text_file;

using testing::install_local_video_template;
using testing::real_draft;

using testing::api_call;

// Submits one job and polls it until it has ended; the job's last answer.
json::Value run_job(std::uint16_t port, const std::string& body) {
    // The function returns a value, so gtest's ASSERT macros, which return nothing, cannot be used
    // here. A failed request is recorded by EXPECT and answered with an empty value, which callers
    // must not mistake for a finished job.
    auto submitted = api_call(port, "POST", "/ai-editing/jobs", body);
    EXPECT_TRUE(submitted) << submitted.error().description();
    if (!submitted) return {};
    // 202 says only that the job was accepted. Its outcome has to be fetched by polling with the
    // id in this body.
    EXPECT_EQ(submitted->status, 202) << submitted->body;
    const std::string job_id(parse_json(submitted->body).at("job_id").as_string());
    json::Value job;
    // With a pause of 100 ms after a poll that finds the job unfinished, 1,200 polls give it about
    // 120 s plus the time of the requests. When they run out nothing is reported here: the last
    // answer goes back still saying "queued" or "running", and the caller's check of the status
    // fails on it.
    for (int i = 0; i < 1200; ++i) {
        auto read = api_call(port, "GET", "/ai-editing/jobs/" + job_id);
        EXPECT_TRUE(read) << read.error().description();
        if (!read) return {};
        job = parse_json(read->body);
        const auto status = job.at("status").as_string();
        // Any status other than these two ends the polling, so a failed job returns at once with
        // its error for the caller to inspect.
        if (status != "queued" && status != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return job;
}

// Reads the subtitles back from the draft folder that the job's result names. A missing folder
// name or an unreadable file gives an empty list, so callers assert the size before they index
// into it. The job must have succeeded, because "result" and "draft" are taken with at() and have
// to be there.
std::vector<draft::VideoTemplateTextSegment> draft_subtitles(const json::Value& job) {
    std::vector<draft::VideoTemplateTextSegment> segments;
    const auto* dir = json::member(job.at("result").at("draft"), "actual_draft_dir");
    if (dir == nullptr || !dir->is_string()) return segments;
    auto text = read_file(fs::path(std::string(dir->as_string())) / "draft_content.json");
    if (!text) return segments;
    draft::collect_text_segments(parse_json(*text), "root", segments);
    // Sorting by start lets callers compare segment i with planned line i, whatever order the
    // draft stores them in. std::sort keeps no order between equal starts, so this suits only
    // subtitles that begin at different times.
    std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    return segments;
}

using testing::ApiClient;

// `subtitles` is a raw piece of JSON set between two members: it is either empty or one or more
// whole members ending in a comma, such as "subtitles":[...], with that comma included. Names and
// paths go in unescaped, so they must hold no quotes or backslashes.
std::string analysis_text(const std::string& draft_name, const fs::path& template_dir, const fs::path& config,
                          const fs::path& video, const std::string& subtitles) {
    return R"({"draft_name":")" + draft_name + R"(","template_slug":"helloint","template_dir":")" + template_dir.string() +
           R"(","template_config_file":")" + config.string() + R"(","source_video":{"file_path":")" + video.string() +
           R"("},)" + subtitles + R"("generation_plan":{}})";
}

TEST(GenerationOverTheLocalApi, AThirtyThreeMinuteTalkKeepsEveryLineAtItsTimeWhateverTheUnit) {
    // GTEST_SKIP returns from the test, so nothing below runs on a machine that lacks either
    // program. The check comes first, before a server is started or a template installed.
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    ApiClient client;
    // A fatal failure inside start() only leaves start() itself. The wrapper makes it end this
    // test too, so no request is sent to a server that did not come up.
    ASSERT_NO_FATAL_FAILURE(client.start());
    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path video = testing::make_temp_dir("media") / "talk.mp4";
    // 1,980 s is 1,800 lines at 1.1 s apiece, which is 33 minutes. The last line ends at 1,979.9
    // s, so the clip still covers it.
    ASSERT_TRUE(testing::make_test_clip(video, 1980, "32x32", 1));

    int run = 0;
    // Declaring `unit` as std::string makes the == comparisons below compare characters. With the
    // const char* elements of the list they would compare pointers.
    for (const std::string unit : {"seconds", "milliseconds", "ms keys"}) {
        SCOPED_TRACE(unit);
        // The three passes share one client, so the number goes into both the draft name and the
        // request id to keep their jobs and drafts apart.
        ++run;
        // The user's review of 1,800 lines, line i from i × 1.1 s for one second, saved through the workbench.
        std::string lines;
        // snprintf cuts off what does not fit and never writes past the end. The longest `times`
        // is 35 characters ("start_ms":1978900,"end_ms":1979900), so an entry, which holds it
        // twice, stays well below 512 bytes.
        char buffer[512];
        for (int i = 0; i < 1800; ++i) {
            const long start_ms = i * 1100L;
            const long end_ms = start_ms + 1000;
            char times[128];
            if (unit == "seconds") {
                std::snprintf(times, sizeof times, R"("start":%.3f,"end":%.3f)", start_ms / 1000.0, end_ms / 1000.0);
            } else if (unit == "milliseconds") {
                std::snprintf(times, sizeof times, R"("start":%ld,"end":%ld)", start_ms, end_ms);
            } else {
                std::snprintf(times, sizeof times, R"("start_ms":%ld,"end_ms":%ld)", start_ms, end_ms);
            }
            // A line holds a single word with the line's own times, so line and word timing cannot
            // disagree. The comma goes before an entry, not after it, which lets `lines` be put
            // straight between the brackets of an array.
            std::snprintf(buffer, sizeof buffer, R"(%s{"line_id":"L%04d",%s,"words":[{"idx":%d,"text":"第%d句",%s}]})",
                          i > 0 ? "," : "", i, times, i, i, times);
            lines += buffer;
        }
        const fs::path task = testing::make_temp_dir("talk");
        const fs::path analysis = task / "output" / "video_template_analysis.json";
        const std::string draft_name = "长口播" + std::to_string(run);
        // The analysis is written without subtitles, so the 1,800 lines expected in the draft can
        // come only from the review saved below.
        write_text_file(analysis, analysis_text(draft_name, template_dir, config, video, ""));
        // The agent opens the task, then the user's review is saved into it.
        auto opened = api_call(client.port, "POST", "/ai-editing/workbench/open", R"({"task_dir":")" + task.string() + R"("})");
        // The message takes the body when there was an answer and the error otherwise, because
        // only one of the two exists.
        ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : opened.error().description());
        auto saved = api_call(client.port, "POST", "/ai-editing/workbench/api/state",
                          R"({"task_dir":")" + task.string() + R"(","review_lines":[)" + lines + "]}");
        ASSERT_TRUE(saved) << saved.error().description();
        // This must be fatal: without the saved review the job would run on an analysis that has
        // no subtitles, and the later failures would hide the real cause.
        ASSERT_EQ(saved->status, 200) << saved->body;

        const json::Value job = run_job(client.port, R"({"analysis_file":")" + analysis.string() +
                                                            R"(","request_id":"long-talk-)" + std::to_string(run) + R"("})");
        ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
        EXPECT_EQ(job.at("result").at("warnings"), json::Value(json::Array{}));
        const auto segments = draft_subtitles(job);
        // The size is asserted before the loop because segments.back() below is undefined on an
        // empty vector.
        ASSERT_EQ(segments.size(), 1800u);
        int misplaced = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const bool at_time = segments[i].start_ms == i * 1100 &&
                                 segments[i].text.find("第" + std::to_string(i) + "句") != std::string::npos;
            // The increment runs only for a misplaced line. All of them are counted, but just the
            // first three are printed, since a wrong unit could otherwise produce 1,800 messages.
            if (!at_time && misplaced++ < 3) {
                ADD_FAILURE() << "line " << i << " at " << segments[i].start_ms << ": " << segments[i].text;
            }
        }
        EXPECT_EQ(misplaced, 0);
        // The last line starts at 1799 × 1100 = 1978900 ms and lasts 1000 ms. The loop checks
        // starts only, so this is where a wrong duration would show.
        EXPECT_EQ(segments.back().start_ms + segments.back().duration_ms, 1979900u);
    }
}

// No workbench save and no line timeline take part here, so the times have to come from the
// recognised words. The third subtitle has no counterpart among them and must be left out without
// failing the job.
TEST(GenerationOverTheLocalApi, WithoutALineTimelineSubtitlesTakeTheWordsTimesAndAnUnplacedOneIsNamed) {
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    ApiClient client;
    ASSERT_NO_FATAL_FAILURE(client.start());
    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path video = task / "input" / "clip.mp4";
    ASSERT_TRUE(testing::make_test_clip(video, 4));
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // The agent planned three subtitles without times; only two were spoken.
    write_text_file(analysis, analysis_text("无时间轴", template_dir, config, video, R"("subtitles":[
        {"line_id":"S1","text":"第一句","lines":["第一句"],"style_level":"01"},
        {"line_id":"S2","text":"第二句话","lines":["第二句话"],"style_level":"01"},
        {"line_id":"S3","text":"没说的话","lines":["没说的话"],"style_level":"01"}],)"));
    // "第一句" is recognised as two words, 0.2 to 0.6 s and 0.6 to 1.0 s, so the subtitle has to be
    // matched across a word boundary and start with the first of them. "第二句话" is one word from 1.5
    // s.
    write_text_file(task / "speech" / "segments.json", R"({"segments":[
        {"id":"seg1","text":"第一句","start":0.2,"end":1.0,"words":[{"idx":0,"text":"第一","start":0.2,"end":0.6},
                                                                 {"idx":1,"text":"句","start":0.6,"end":1.0}]},
        {"id":"seg2","text":"第二句话","start":1.5,"end":3.0,"words":[{"idx":2,"text":"第二句话","start":1.5,"end":3.0}]}]})");

    const json::Value job = run_job(client.port, R"({"analysis_file":")" + analysis.string() + R"(","request_id":"no-timeline"})");
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const auto segments = draft_subtitles(job);
    // Two of the three planned subtitles remain. They are sorted by start, so index 0 is the one
    // at 0.2 s and index 1 the one at 1.5 s.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start_ms, 200u);
    EXPECT_NE(segments[0].text.find("第一句"), std::string::npos) << segments[0].text;
    EXPECT_EQ(segments[1].start_ms, 1500u);
    EXPECT_NE(segments[1].text.find("第二句话"), std::string::npos) << segments[1].text;
    // The line left out is named, with its id and text, for the agent to tell the user.
    const json::Value& result = job.at("result");
    // The whole array is compared, so an additional dropped line or an unexpected field fails as
    // well as a missing one.
    EXPECT_EQ(result.at("dropped_subtitles"),
              parse_json(R"([{"line_id":"S3","reason":"没有时间","text":"没说的话"}])"));
    // The same loss appears a second time as a readable sentence. Comparing the full list also
    // shows that the two placed subtitles raised no warning.
    EXPECT_EQ(result.at("warnings"), parse_json(R"(["字幕 S3「没说的话」未放入草稿：没有时间"])"));
}

TEST(GenerationOverTheLocalApi, AJobTurnsAWorkbenchTaskIntoADraftWithItsPlannedSubtitles) {
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    // It is declared first and therefore destroyed last, after the startup state and the server
    // created below.
    testing::TempDataRoot root;
    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    // The descriptor is a plain int, so it is closed by hand. A negative value means there is none
    // to close.
    if (state->instance_lock_fd >= 0) ::close(state->instance_lock_fd);

    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path clip = task / "input" / "clip.mp4";
    ASSERT_TRUE(testing::make_test_clip(clip, 4));

    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // The second subtitle is planned as two display lines, "第二" and "句话", so the text in the draft
    // may be broken between them. The expectation further down therefore looks only for "句话".
    write_text_file(analysis, R"({"draft_name":"端到端","template_slug":"helloint","template_dir":")" +
                                  template_dir.string() + R"(","template_config_file":")" + config.string() +
                                  R"(","source_video":{"file_path":")" + clip.string() + R"("},
        "subtitles":[{"text":"第一句","lines":["第一句"],"style_level":"01"},
                     {"text":"第二句话","lines":["第二","句话"],"style_level":"03"}],
        "generation_plan":{}})");
    // A line timeline an agent wrote in milliseconds, its first line half a second long.
    write_text_file(task / "edit" / "line_timeline.json", R"({"lines":[
        {"line_id":"L1","text":"第一句","start":0,"end":500},
        {"line_id":"L2","text":"第二句话","start":500,"end":4000}]})");

    const fs::path drafts = testing::make_temp_dir("drafts");
    agent_api::LocalApiShared shared = local_api_shared(*state, nullptr);
    // Port 0 lets the system choose a free port when the server binds, so a fixed number cannot
    // clash with another process. The real port is read back from the server.
    shared.port = 0;
    // The settings are filled in before start() takes `shared` by move. After that call the local
    // variable must not be used any more.
    shared.runtime_context->value.ai_editing_enabled = true;
    shared.runtime_context->value.draft_output_dir = drafts.string();
    auto server = agent_api::LocalApiServer::start(std::move(shared));
    ASSERT_TRUE(server) << server.error();
    const auto port = (*server)->port();

    const json::Value job = run_job(port, R"({"analysis_file":")" + analysis.string() + R"(","request_id":"e2e-job"})");
    // run_job gives back an empty value when a request fails. Stopping here keeps at() from being
    // called on something that is not an object.
    ASSERT_TRUE(job.is_object());
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& result = job.at("result");
    EXPECT_TRUE(result.at("ok").as_bool());
    EXPECT_EQ(result.at("request_id").as_string(), "e2e-job");
    EXPECT_EQ(result.at("template_slug").as_string(), "helloint");
    // This variable does not hide the namespace of the same name: before "::" the language looks
    // only for namespaces and types, so draft::DraftDocument below still resolves.
    const json::Value& draft = result.at("draft");
    EXPECT_EQ(draft.at("actual_draft_name").as_string(), "端到端");
    const fs::path draft_dir(std::string(draft.at("actual_draft_dir").as_string()));
    EXPECT_EQ(draft_dir, drafts / "端到端");

    // The plan file the engine was given carries the workbench's timing.
    const fs::path plan_file(std::string(result.at("generation_plan_file").as_string()));
    // The plan file takes its name from the request id, so "e2e-job" becomes
    // e2e-job.generation_plan.json.
    EXPECT_EQ(plan_file, app_data_dir() / "ai-editing-requests" / "e2e-job.generation_plan.json");
    const json::Value plan = parse_json(testing::read_text_file(plan_file));
    EXPECT_TRUE(plan.at("workbench_applied").as_bool());
    // This is the end of the last line of the timeline. Read as seconds, the same 4000 would have
    // given a duration a thousand times longer.
    EXPECT_EQ(plan.at("timeline_duration_ms").as_int64(), 4000);
    EXPECT_EQ(plan.at("task_dir").as_string(), task.string());

    auto text = read_file(draft_dir / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value written = parse_json(*text);
    // The draft counts in microseconds while the plan counts in milliseconds: 4000 ms is 4,000,000
    // here.
    EXPECT_EQ(draft::DraftDocument(written).duration_us(), 4000000u);
    std::vector<draft::VideoTemplateTextSegment> segments;
    // Unlike draft_subtitles, this does not sort, so the comparison by index below also requires
    // the draft to store its subtitles in playing order.
    draft::collect_text_segments(written, "root", segments);
    ASSERT_EQ(segments.size(), 2u);
    struct Expected {
        std::uint64_t start_ms;
        std::uint64_t duration_ms;
        const char* contains;
    };
    // The values are start and duration, while the timeline gives start and end: 500 to 4000
    // becomes 500 with a duration of 3500.
    const Expected expected[] = {{0, 500, "第一句"}, {500, 3500, "句话"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].start_ms, expected[i].start_ms);
        EXPECT_EQ(segments[i].duration_ms, expected[i].duration_ms);
        EXPECT_NE(segments[i].text.find(expected[i].contains), std::string::npos) << segments[i].text;
        const auto& planned = plan.at("subtitles").at(i);
        // The plan and the finished draft are held against the same numbers. If they differ, the
        // failure shows whether the timing went wrong before the core ran or inside it.
        EXPECT_EQ(planned.at("start_ms").as_int64(), static_cast<std::int64_t>(expected[i].start_ms));
        EXPECT_EQ(planned.at("end_ms").as_int64(), static_cast<std::int64_t>(expected[i].start_ms + expected[i].duration_ms));
    }
    (*server)->stop();
}

// A line whose material the agent split in two: the client realigns each part
// to the word it begins with and the core shows them one after the other, each
// matched B-roll clip with the head the user's editing settings skip.
TEST(GenerationOverTheLocalApi, ALinesMaterialsFollowEachOtherAndSkipTheUsersHead) {
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    testing::TempDataRoot root;
    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    if (state->instance_lock_fd >= 0) ::close(state->instance_lock_fd);

    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path talk = task / "input" / "talk.mp4";
    const fs::path sea = task / "broll" / "sea.mp4";
    const fs::path hill = task / "broll" / "hill.mp4";
    ASSERT_TRUE(testing::make_test_clip(talk, 4));
    ASSERT_TRUE(testing::make_test_clip(sea, 3, "160x120"));
    ASSERT_TRUE(testing::make_test_clip(hill, 2, "200x150"));

    // The recognised words of the second line, in the source's seconds.
    write_text_file(task / "speech" / "segments.json", R"({"segments":[{"start":1.5,"end":4.0,"text":"我们去海边然后爬山",
        "words":[{"idx":0,"text":"我们","start":1.7,"end":2.0},{"idx":1,"text":"去海边","start":2.0,"end":2.5},
                 {"idx":2,"text":"然后","start":2.6,"end":2.9},{"idx":3,"text":"爬山","start":2.9,"end":3.5}]}]})");
    // The word indices refer to the idx values in segments.json. Line L2 starts at 1.5 s but its
    // first word only at 1.7 s, so a material aligned to the line would differ visibly from one
    // aligned to the word.
    write_text_file(task / "edit" / "line_timeline.json", R"({"lines":[
        {"line_id":"L1","text":"第一句","start":0,"end":1.5},
        {"line_id":"L2","text":"我们去海边然后爬山","start":1.5,"end":4.0,"word_indices":[0,1,2,3]}]})");
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // Neither material carries a time. The sea names word 0, which starts at 1.7 s, and the hill
    // names word 2, which starts at 2.6 s. The appearances expected below follow from these
    // indices.
    write_text_file(analysis, R"({"draft_name":"分段素材","template_slug":"helloint","template_dir":")" +
                                  template_dir.string() + R"(","template_config_file":")" + config.string() +
                                  R"(","source_video":{"file_path":")" + talk.string() + R"("},
        "subtitles":[{"text":"第一句","lines":["第一句"]},{"text":"我们去海边然后爬山","lines":["我们去海边然后爬山"]}],
        "material_plan":{"items":[
            {"file_path":")" + sea.string() + R"(","line_id":"L2","segment_count":2,"segment_index":1,"source_word_start_idx":0},
            {"file_path":")" + hill.string() + R"(","line_id":"L2","segment_count":2,"segment_index":2,"source_word_start_idx":2}]},
        "generation_plan":{}})");

    const fs::path drafts = testing::make_temp_dir("drafts");
    agent_api::LocalApiShared shared = local_api_shared(*state, nullptr);
    shared.port = 0;
    shared.runtime_context->value.ai_editing_enabled = true;
    shared.runtime_context->value.draft_output_dir = drafts.string();
    shared.runtime_context->value.video_editing_settings =
        agent_context::normalize_video_editing_settings(parse_json(R"({"source_trim":{"video_head_ms":1000}})"));
    auto server = agent_api::LocalApiServer::start(std::move(shared));
    ASSERT_TRUE(server) << server.error();

    const json::Value job =
        run_job((*server)->port(), R"({"analysis_file":")" + analysis.string() + R"(","request_id":"segments"})");
    ASSERT_TRUE(job.is_object());
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& result = job.at("result");

    // What the client handed the core: the realigned appearances and the user's head skip.
    const json::Value plan =
        parse_json(testing::read_text_file(fs::path(std::string(result.at("generation_plan_file").as_string()))));
    const auto& material_plan = plan.at("material_plan");
    // The analysis contains no source_trim, so this value can have reached the plan only from the
    // user's settings in the runtime context.
    EXPECT_EQ(material_plan.at("source_trim").at("video_head_ms").as_int64(), 1000);
    const auto& items = material_plan.at("items").as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("appearance_start_ms").as_int64(), 1700);
    EXPECT_EQ(items[1].at("appearance_start_ms").as_int64(), 2600);

    // What the core wrote, read with our own draft reader.
    const fs::path draft_dir(std::string(result.at("draft").at("actual_draft_dir").as_string()));
    auto text = read_file(draft_dir / "draft_content.json");
    ASSERT_TRUE(text) << text.error();
    const json::Value written = parse_json(*text);
    const draft::DraftDocument document(written);
    // A segment in a track refers to its material by id only. The index leads from that id to the
    // material's bucket and path.
    const auto index = draft::DraftMaterialIndex::build(document.materials().json());
    struct Shown {
        std::uint64_t start_ms, end_ms, source_start_ms;
        std::size_t track;
    };
    std::map<std::string, std::vector<Shown>> by_file;
    for (std::size_t t = 0; t < document.tracks().size(); ++t) {
        const draft::DraftTrack track(&document.tracks()[t]);
        for (const auto& element : track.segments()) {
            const draft::DraftSegment segment(&element);
            const auto* material = index.find(segment.material_id());
            // Subtitles and other materials that are not video also sit in the tracks. Only the
            // "videos" bucket is collected, because just the clips are compared.
            if (material == nullptr || material->bucket != "videos") continue;
            // The target range is where the clip plays on the timeline and the source range which
            // part of the file is shown. Both are needed, since skipping a head moves the second
            // and leaves the first alone.
            const auto target = segment.target_timerange();
            by_file[std::string(draft::string_or_empty(draft::member(material->material, "path")))].push_back(
                {target.start_ms(), target.start_ms() + target.duration_ms(), segment.source_timerange().start_ms(), t});
        }
    }
    // operator[] creates an empty list for a path that is absent, so a clip that did not reach the
    // draft fails this size check and is never indexed.
    ASSERT_EQ(by_file[sea.string()].size(), 1u);
    ASSERT_EQ(by_file[hill.string()].size(), 1u);
    const Shown first = by_file[sea.string()][0];
    const Shown second = by_file[hill.string()][0];
    // The sea from its first word until the hill's; the hill until the line ends with the timeline.
    EXPECT_EQ(first.start_ms, 1700u);
    EXPECT_EQ(first.end_ms, 2600u);
    EXPECT_EQ(second.start_ms, 2600u);
    EXPECT_EQ(second.end_ms, 4000u);
    // Sharing one track works because the two do not overlap: the first ends at 2600, exactly
    // where the second starts.
    EXPECT_EQ(first.track, second.track) << "the second material covers the first";
    // 3 s of sea for 0.9 s: the whole head goes. 2 s of hill for 1.4 s: only 0.6 s can.
    EXPECT_EQ(first.source_start_ms, 1000u);
    EXPECT_EQ(second.source_start_ms, 600u);
    // The talking head underneath keeps its head.
    ASSERT_EQ(by_file[talk.string()].size(), 1u);
    EXPECT_EQ(by_file[talk.string()][0].source_start_ms, 0u);
    (*server)->stop();
}

// The user's order: the agent's analysis as the video skill writes it (items
// by time only, subtitles without ids, texts with the recognised punctuation),
// the workbench save that deletes the middle line, then the job. What the
// kept lines had stays with them; what the deleted line took is named.
TEST(GenerationOverTheLocalApi, AfterAWorkbenchSaveTheJobKeepsWhatTheAgentPlannedForTheKeptLines) {
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    ApiClient client;
    ASSERT_NO_FATAL_FAILURE(client.start());
    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path talk = task / "input" / "talk.mp4";
    const fs::path sea = task / "broll" / "sea.mp4";
    const fs::path hill = task / "broll" / "hill.mp4";
    const fs::path sky = task / "broll" / "sky.mp4";
    ASSERT_TRUE(testing::make_test_clip(talk, 6));
    for (const auto& clip : {sea, hill, sky}) ASSERT_TRUE(testing::make_test_clip(clip, 3, "160x120"));

    // The text is kept in a variable because it is used twice, once as the recognition file and
    // once as the source of the page's review. That way the two cannot drift apart.
    const std::string segments = R"({"segments":[
        {"id":"L1","text":"大家好，今天聊剪辑","start":0.0,"end":1.8,"words":[{"idx":0,"text":"大家好","start":0.0,"end":0.6},
            {"idx":1,"text":"今天","start":0.8,"end":1.2},{"idx":2,"text":"聊剪辑","start":1.2,"end":1.8}]},
        {"id":"L2","text":"这句会被删掉","start":2.0,"end":3.2,"words":[{"idx":3,"text":"这句会","start":2.0,"end":2.6},
            {"idx":4,"text":"被删掉","start":2.6,"end":3.2}]},
        {"id":"L3","text":"最后，说重点","start":3.6,"end":5.0,"words":[{"idx":5,"text":"最后","start":3.6,"end":4.2},
            {"idx":6,"text":"说重点","start":4.2,"end":5.0}]}]})";
    write_text_file(task / "speech" / "segments.json", segments);
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // The items can be tied to lines only by time: 0 to 1800 matches L1, 2000 to 3200 matches L2,
    // and 3800 to 4800 lies inside L3, which runs from 3600 to 5000. Deleting L2 should therefore
    // cost the hill and the second subtitle's style.
    write_text_file(analysis, analysis_text("保存后的计划", template_dir, config, talk, R"("subtitles":[
        {"text":"大家好，今天聊剪辑","lines":["大家好，今天聊剪辑"],"style_level":"01"},
        {"text":"这句会被删掉","lines":["这句会被删掉"],"style_level":"02","highlight_terms":["删掉"]},
        {"text":"最后，说重点","lines":["最后，说重点"],"style_level":"02","highlight_terms":["重点"]}],
        "material_plan":{"items":[
            {"file_path":")" + sea.string() + R"(","target_start_ms":0,"target_end_ms":1800},
            {"file_path":")" + hill.string() + R"(","target_start_ms":2000,"target_end_ms":3200},
            {"file_path":")" + sky.string() + R"(","target_start_ms":3800,"target_end_ms":4800}]},)"));

    // The page's review: one line per recognised segment; the user deletes the middle one and saves.
    json::Array review;
    // The parsed value needs a name because the loop below holds references into it, which must
    // stay valid until the loop ends.
    const json::Value recognised = parse_json(segments);
    for (const auto& segment : recognised.at("segments").as_array()) {
        json::Object line = segment.as_object();
        line["line_id"] = segment.at("id");
        review.emplace_back(std::move(line));
    }
    json::Object save;
    save["task_dir"] = task.string();
    save["review_lines"] = std::move(review);
    // The deleted line is still present in review_lines. It is this list of ids that takes it out.
    save["deleted_line_ids"] = json::Array{json::Value("L2")};
    // The agent opens the task before the page saves into it.
    auto opened = api_call(client.port, "POST", "/ai-editing/workbench/open", R"({"task_dir":")" + task.string() + R"("})");
    ASSERT_TRUE(opened && opened->status == 200);
    auto saved = api_call(client.port, "POST", "/ai-editing/workbench/api/state", json::write_compact(json::Value(save)));
    ASSERT_TRUE(saved) << saved.error().description();
    ASSERT_EQ(saved->status, 200) << saved->body;
    const json::Value timeline = parse_json(testing::read_text_file(task / "edit" / "line_timeline.json"));
    // With L2 gone, L1 and L3 remain, so at(1) in the next statement is L3.
    ASSERT_EQ(timeline.at("lines").as_array().size(), 2u);
    const json::Value& last = timeline.at("lines").at(1);
    // Where the cut put the source's 3.8 s and 4.8 s: inside the last kept line, moved with it.
    const auto moved_ms = [&](double source) {
        return std::llround((last.at("start").as_double() + source - last.at("source_start").as_double()) * 1000);
    };

    // The agent's preview shows what the job will generate: the kept lines, with their styles.
    auto shown = api_call(client.port, "GET", "/ai-editing/video-template/analysis?analysis_file=" + analysis.string());
    ASSERT_TRUE(shown) << shown.error().description();
    ASSERT_EQ(shown->status, 200) << shown->body;
    const json::Value shown_answer = parse_json(shown->body);
    const auto& previewed = shown_answer.at("analysis").at("subtitles").as_array();
    ASSERT_EQ(previewed.size(), 2u);
    EXPECT_EQ(previewed[1].at("line_id").as_string(), "L3");
    // The analysis gave this subtitle no id. Finding both "L3" and style "02" here shows that it
    // was matched to its line by its text or position and kept its style.
    EXPECT_EQ(previewed[1].at("style_level").as_string(), "02");
    auto page = api_call(client.port, "GET", "/ai-editing/video-template/preview?analysis_file=" + analysis.string());
    ASSERT_TRUE(page) << page.error().description();
    // The page shows the text without the comma that the analysis has in "最后，说重点", so the search
    // uses the form without it.
    EXPECT_NE(page->body.find("最后说重点"), std::string::npos);
    EXPECT_EQ(page->body.find("这句会被删掉"), std::string::npos);

    const json::Value job = run_job(client.port, R"({"analysis_file":")" + analysis.string() + R"(","request_id":"kept-plan"})");
    ASSERT_EQ(job.at("status").as_string(), "succeeded") << json::write_compact(job);
    const json::Value& result = job.at("result");
    const json::Value plan =
        parse_json(testing::read_text_file(fs::path(std::string(result.at("generation_plan_file").as_string()))));
    const auto& items = plan.at("material_plan").at("items").as_array();
    ASSERT_EQ(items.size(), 2u) << json::write_compact(plan.at("material_plan"));
    EXPECT_EQ(items[0].at("file_path").as_string(), sea.string());
    // The items were written without a line_id, so this one was assigned from the time range. L1
    // lies before the cut, which is why its start stays at 0.
    EXPECT_EQ(items[0].at("line_id").as_string(), "L1");
    EXPECT_EQ(items[0].at("target_start_ms").as_int64(), 0);
    EXPECT_EQ(items[1].at("file_path").as_string(), sky.string());
    EXPECT_EQ(items[1].at("line_id").as_string(), "L3");
    EXPECT_EQ(items[1].at("target_start_ms").as_int64(), moved_ms(3.8));
    EXPECT_EQ(items[1].at("target_end_ms").as_int64(), moved_ms(4.8));
    const auto& subtitles = plan.at("subtitles").as_array();
    ASSERT_EQ(subtitles.size(), 2u);
    EXPECT_EQ(subtitles[1].at("style_level").as_string(), "02");
    EXPECT_EQ(subtitles[1].at("highlight_terms"), parse_json(R"(["重点"])"));
    // First what the deleted line took with it (the engine's own notes follow).
    const auto& warnings = result.at("warnings").as_array();
    // At least two, not exactly two, because further notes may follow. The size must be certain
    // before the first two are read.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].as_string(), "字幕「这句会被删掉」在工作台保存后已不在时间轴上，它的样式 02 和重点词「删掉」没有用上");
    EXPECT_EQ(warnings[1].as_string(), "素材 " + hill.string() + " 没有放入草稿：它对应的字幕行在工作台保存后已不在时间轴上");

    // The draft shows both kept materials.
    const fs::path draft_dir(std::string(result.at("draft").at("actual_draft_dir").as_string()));
    const std::string content = testing::read_text_file(draft_dir / "draft_content.json");
    EXPECT_NE(content.find(sea.filename().string()), std::string::npos);
    EXPECT_NE(content.find(sky.filename().string()), std::string::npos);
    // The search covers the whole file, so the hill must be absent from the list of materials too,
    // not just from the tracks.
    EXPECT_EQ(content.find(hill.filename().string()), std::string::npos);
}

// A talk named by a relative path would be looked for among the template's
// files: the submission is refused, saying what to write.
TEST(GenerationOverTheLocalApi, ARelativeSourcePathIsRefusedAtSubmission) {
    // There is no check for python3 or ffmpeg because the request is refused before anything is
    // generated.
    ApiClient client;
    ASSERT_NO_FATAL_FAILURE(client.start());
    const fs::path task = testing::make_temp_dir("task");
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // Neither the template folder, its configuration nor the talk is created. The refusal has to
    // concern the form of the path, and the expected message shows that it comes ahead of any
    // complaint about missing files.
    write_text_file(analysis, analysis_text("相对路径", task / "template", task / "t.json", "input/talk.mp4", ""));
    for (const char* route : {"/ai-editing/jobs", "/ai-editing/generate"}) {
        auto answer = api_call(client.port, "POST", route, R"({"analysis_file":")" + analysis.string() + R"("})");
        ASSERT_TRUE(answer) << answer.error().description();
        // The refusal is the direct answer to the request. No job is created, so run_job, which
        // expects 202, cannot be used here.
        EXPECT_EQ(answer->status, 400) << answer->body;
        EXPECT_EQ(parse_json(answer->body).at("message").as_string(),
                  "分析文件中 source_video.file_path 是相对路径（input/talk.mp4），客户端无法确定它指向哪个文件："
                  "请写源素材的绝对路径，例如 /home/用户/任务/input/talk.mp4。");
    }
}

// An audio (TTS) task needs a picture for every line: a line without one is
// refused, naming it, whether or not the user saved the workbench first.
TEST(GenerationOverTheLocalApi, AnAudioTaskWithALineWithoutAPictureIsRefusedOnBothRoads) {
    if (!platform::find_executable("python3") || !platform::find_executable("ffmpeg")) {
        GTEST_SKIP() << "python3 and ffmpeg are needed";
    }
    ApiClient client;
    ASSERT_NO_FATAL_FAILURE(client.start());
    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path voice = task / "input" / "voice.mp3";
    const fs::path sea = task / "broll" / "sea.mp4";
    // ffmpeg does not create missing folders for its output, so the input folder has to exist
    // before it runs.
    fs::create_directories(voice.parent_path());
    platform::ProcessRequest make_voice;
    make_voice.program = "ffmpeg";
    // The lavfi input generates a sine tone of 4 s, so no recorded sound file is needed. It
    // reaches past the second line, which ends at 3.5 s.
    make_voice.args = {"-v", "error", "-f", "lavfi", "-i", "sine=d=4", voice.string()};
    auto made = platform::run_process(make_voice);
    // Two different failures are covered: the program could not be run, or it ran and ended with
    // an error.
    ASSERT_TRUE(made && made->success());
    ASSERT_TRUE(testing::make_test_clip(sea, 2, "160x120"));
    const std::string segments = R"({"segments":[
        {"id":"L1","text":"第一句","start":0.0,"end":1.5,"words":[{"idx":0,"text":"第一句","start":0.0,"end":1.5}]},
        {"id":"L2","text":"第二句","start":2.0,"end":3.5,"words":[{"idx":1,"text":"第二句","start":2.0,"end":3.5}]}]})";
    write_text_file(task / "speech" / "segments.json", segments);
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    // The text is written out here because analysis_text always names a source_video, and this
    // task must have only a source_audio. The material plan covers L1 and leaves L2 without a
    // picture.
    write_text_file(analysis, R"({"draft_name":"配音","template_slug":"helloint","template_dir":")" + template_dir.string() +
                                  R"(","template_config_file":")" + config.string() + R"(","source_audio":{"file_path":")" +
                                  voice.string() + R"("},"subtitles":[{"line_id":"L1","text":"第一句","lines":["第一句"]},
        {"line_id":"L2","text":"第二句","lines":["第二句"]}],
        "material_plan":{"items":[{"file_path":")" + sea.string() + R"(","line_id":"L1"}]},"generation_plan":{}})");
    // Both jobs are compared with this one string. It states how many lines lack a picture, here
    // 1, and gives the id L2.
    const std::string refusal =
        "纯音频/TTS 任务必须全量匹配素材，当前缺少 1 条有效长句：L2。请在 material_plan.items 中为这些句子补充素材"
        "（写上句子的 line_id）；素材铺满整条时间线时在 material_plan 中写 \"scope\": \"full\"。";

    // Unlike a relative path, the gap is not refused at submission: the job is accepted with 202
    // and ends as "failed", with the reason in its "error".
    const json::Value unsaved = run_job(client.port, R"({"analysis_file":")" + analysis.string() + R"(","request_id":"tts-1"})");
    EXPECT_EQ(unsaved.at("status").as_string(), "failed") << json::write_compact(unsaved);
    EXPECT_EQ(unsaved.at("error").as_string(), refusal);

    json::Array review;
    const json::Value recognised = parse_json(segments);
    for (const auto& segment : recognised.at("segments").as_array()) {
        json::Object line = segment.as_object();
        line["line_id"] = segment.at("id");
        review.emplace_back(std::move(line));
    }
    // No line is deleted in this save, so L2 stays on the timeline, still without a picture, and
    // the second job must fail for the same reason.
    json::Object save;
    save["task_dir"] = task.string();
    save["review_lines"] = std::move(review);
    // The agent opens the task before the page saves into it.
    auto opened = api_call(client.port, "POST", "/ai-editing/workbench/open", R"({"task_dir":")" + task.string() + R"("})");
    ASSERT_TRUE(opened && opened->status == 200);
    auto saved = api_call(client.port, "POST", "/ai-editing/workbench/api/state", json::write_compact(json::Value(save)));
    ASSERT_TRUE(saved && saved->status == 200);
    // A request id of its own keeps this job apart from the one that has already failed on the
    // same analysis file.
    const json::Value after = run_job(client.port, R"({"analysis_file":")" + analysis.string() + R"(","request_id":"tts-2"})");
    EXPECT_EQ(after.at("status").as_string(), "failed") << json::write_compact(after);
    EXPECT_EQ(after.at("error").as_string(), refusal);
}

}  // namespace
}  // namespace tarvo
