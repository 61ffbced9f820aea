// A review saved through the local API becomes the plan the video-template
// generator assembles: its cut plan, its line timeline and their revisions.
#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "app/fs.h"
#include "generation/video_template.h"
#include "support/fake_invoke.h"

namespace tarvo::agent_api {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::write_text_file;

class WorkbenchSave : public ::testing::Test {
protected:
    tarvo::testing::TempDataRoot root;
    fs::path task = make_temp_dir("tasks") / "talk";
    fs::path analysis = task / "output/video_template_analysis.json";
    std::unique_ptr<LocalApiServer> server;

    void SetUp() override {
        write_text_file(analysis, "{}");
        auto shared = apitest::make_shared_state(apitest::make_queue(apitest::prepared_jobs_db(root.data_root()), {}));
        shared.app = std::make_shared<tarvo::testing::FakeApp>();
        auto started = LocalApiServer::start(shared);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    std::string post(std::string_view path, const std::string& body) {
        const std::string port = std::to_string(server->port());
        return apitest::raw_exchange(server->port(), "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                         "\r\nContent-Length: " + std::to_string(body.size()) +
                                                         "\r\n\r\n" + body);
    }
    json::Value save(const std::string& review) {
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
    const auto answer = save(R"("review_lines": [
        {"line_id": "L1", "start": 1, "end": 3, "words": [{"idx": 1, "text": "开场", "start": 1, "end": 3}]},
        {"line_id": "L2", "start": 1199, "end": 1203, "words": [{"idx": 2, "text": "呃", "start": 1199000, "end": 1200000},
                                                              {"idx": 3, "text": "重点", "start": 1200000, "end": 1203000}]}],
        "manual_time_ranges": [{"start": 10000, "end": 11000}], "deleted_word_indices": [2])");
    EXPECT_EQ(answer.at("ok"), json::Value(true));
    EXPECT_EQ(answer.at("delete_range_count"), json::Value(1));
    EXPECT_EQ(answer.at("total_keep_duration"), json::Value(1499.0));

    json::Object plan = read_json_file(task / "output/video_template_plan.json")->as_object();
    const auto assembled = generation::assemble_video_template_plan(plan, json::Object{}, analysis);
    ASSERT_TRUE(assembled) << assembled.error();
    const auto saved_cut = read_json_file(task / "edit/cut_plan.json");
    ASSERT_TRUE(saved_cut);
    EXPECT_EQ(plan.at("cut_plan"), *saved_cut);
    EXPECT_EQ(plan.at("cut_plan").at("keep_ranges"), json::parse(R"([
        {"duration": 10.0, "source_end": 10.0, "source_start": 0.0},
        {"duration": 1489.0, "source_end": 1500.0, "source_start": 11.0}])").value());
    EXPECT_EQ(plan.at("timeline_revision"), answer.at("timeline_revision"));
    EXPECT_EQ(plan.at("line_structure_revision"), answer.at("line_structure_revision"));
    EXPECT_EQ(plan.at("line_timeline"), answer.at("line_timeline"));
    // The kept word of the late line lands at 1199 s of the draft, past
    // 16 min 40 s, and the generator times its subtitle there.
    const auto& subtitles = plan.at("subtitles").as_array();
    ASSERT_EQ(subtitles.size(), 2u) << json::write_pretty(plan.at("subtitles"));
    EXPECT_EQ(subtitles[1].at("text"), json::Value("重点"));
    EXPECT_EQ(subtitles[1].at("speech_start_ms"), json::Value(1199000));
    EXPECT_EQ(subtitles[1].at("speech_end_ms"), json::Value(1202000));
    EXPECT_EQ(subtitles[0].at("speech_end_ms"), json::Value(3000));
    EXPECT_EQ(plan.at("timeline_duration_ms"), json::Value(1499000));
}

TEST_F(WorkbenchSave, AHalfSavedTaskIsNotGenerated) {
    fs::create_directories(task / "edit/final_timeline.json");  // a folder where the file goes
    const auto answer = post("/ai-editing/workbench/api/state",
                             R"({"task_dir": ")" + task.string() + R"(", "review_lines": [{"text": "好", "start": 0, "end": 1}]})");
    EXPECT_EQ(apitest::status_of(answer), 500) << answer;
    EXPECT_EQ(json::parse(apitest::body_of(answer)).value().at("error"), json::Value("write_final_timeline_failed"));
    json::Object plan;
    const auto assembled = generation::assemble_video_template_plan(plan, json::Object{}, analysis);
    ASSERT_FALSE(assembled);
    EXPECT_EQ(assembled.error(), "工作台上次保存未完成，请重新保存后再生成草稿");
}

}  // namespace
}  // namespace tarvo::agent_api
