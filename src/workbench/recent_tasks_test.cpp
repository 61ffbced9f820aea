/*
 * Runs the listing as a registered command through the harness, so the handling of its arguments
 * is tested along with the result. Tests write their index at workbench_task_index_path() under a
 * temporary data root and compare ids, or the raw reply where field order matters.
 */
#include "workbench/recent_tasks.h"

#include <gtest/gtest.h>

#include "support/fake_invoke.h"
#include "support/temp_data_root.h"
#include "commands/workbench/commands.h"
#include "workbench/registry.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using testing::write_text_file;

// The leading :: is needed because a bare testing finds tarvo::testing here. root is declared
// before harness, so it is set up first and torn down last.
class RecentTasks : public ::testing::Test {
protected:
    testing::TempDataRoot root;
    testing::CommandHarness harness{[] {
        auto r = std::make_shared<ipc::CommandRegistry>();
        register_workbench_commands(*r);
        return r;
    }()};

    std::vector<std::string> ids(std::string_view args) {
        const auto out = harness.invoke_json("list_recent_workbench_tasks", args);
        EXPECT_TRUE(out.ok) << out.text;
        std::vector<std::string> result;
        if (!out.ok) return result;
        const json::Value value = out.value();
        for (const auto& r : value.as_array()) result.emplace_back(r.as_object().at("task_id").as_string());
        return result;
    }
};

TEST_F(RecentTasks, NoIndexIsAnEmptyList) { EXPECT_TRUE(ids("{}").empty()); }

TEST_F(RecentTasks, NewestFirstAndTheLimitClamped) {
    json::Object tasks;
    // Times rise with the ids, from 1000 for t100 to 1029 for t129, so the newest five are t129
    // down to t125.
    for (int i = 0; i < 30; ++i) {
        json::Object e;
        e["task_dir"] = "/t/task" + std::to_string(i);
        e["updated_at"] = 1000 + i;
        tasks["t" + std::to_string(100 + i)] = e;
    }
    json::Object doc;
    doc["tasks"] = tasks;
    ASSERT_TRUE(write_json_file(workbench_task_index_path(), doc));
    EXPECT_EQ(ids("{}"), (std::vector<std::string>{"t129", "t128", "t127", "t126", "t125"}));
    EXPECT_EQ(ids(R"({"limit": 0})"), (std::vector<std::string>{"t129"}));
    EXPECT_EQ(ids(R"({"limit": 50})").size(), 20u);
    // A negative limit is refused, whereas 0 and 50 are clamped.
    EXPECT_FALSE(harness.invoke_json("list_recent_workbench_tasks", R"({"limit": -1})").ok);
}

TEST_F(RecentTasks, RecordsInTheirFieldOrderWithTitlesAndZeroTimes) {
    // b and a share the time 7 and must come back in id order. c has a negative and a fractional
    // time, and a root path that yields no name. d would be the newest, but its task_dir is a
    // number.
    write_text_file(workbench_task_index_path(), R"({"tasks": {
        "b": {"task_dir": "\\\\?\\/data/My Clip", "updated_at": 7, "created_at": 3},
        "a": {"task_dir": "/data/other", "updated_at": 7},
        "c": {"task_dir": "/", "updated_at": -4, "created_at": 1.5},
        "d": {"task_dir": 5, "updated_at": 9}}})");
    const auto out = harness.invoke("list_recent_workbench_tasks", json::Object{});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text,
              R"([{"task_id":"a","task_dir":"/data/other","title":"other","created_at":0,"updated_at":7},)"
              R"({"task_id":"b","task_dir":"\\\\?\\/data/My Clip","title":"My Clip","created_at":3,"updated_at":7},)"
              R"({"task_id":"c","task_dir":"/","title":"c","created_at":0,"updated_at":0}])");
}

TEST_F(RecentTasks, UnreadableIndexesAreErrorsOrEmpty) {
    const fs::path index = workbench_task_index_path();
    write_text_file(index, "{\"tasks\": ");
    auto out = harness.invoke("list_recent_workbench_tasks", json::Object{});
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.text.starts_with("解析剪辑工作台记录失败：")) << out.text;
    write_text_file(index, "\xff\xfe{}");
    out = harness.invoke("list_recent_workbench_tasks", json::Object{});
    EXPECT_TRUE(out.text.starts_with("读取剪辑工作台记录失败：")) << out.text;
    write_text_file(index, R"({"tasks": [{"task_dir": "/x"}]})");
    EXPECT_TRUE(ids("{}").empty());
    // The file must go before a folder can take its path. A folder exists but cannot be read as a
    // file, so it is an error, not the empty list of a missing index.
    fs::remove(index);
    fs::create_directories(index);
    out = harness.invoke("list_recent_workbench_tasks", json::Object{});
    EXPECT_TRUE(out.text.starts_with("读取剪辑工作台记录失败：")) << out.text;
}

}  // namespace
}  // namespace tarvo::workbench
