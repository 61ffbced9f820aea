/*
 * Gives the material library's tests direct SQL access, through the project's own connection or
 * the separate sqlite3 program, and a way to invoke its commands. A test sets up rows, invokes a
 * command through the harness, then picks what it needs out of the JSON reply. A failure is
 * recorded on the running test rather than thrown, so a helper that fails still returns to a
 * caller that goes on running.
 */
#include "sucai/fixtures_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "commands/sucai/commands.h"

namespace tarvo::sucai::test {

std::string sqlite3_tool(const std::filesystem::path& db, const std::string& sql) {
    platform::ProcessRequest request;
    request.program = "/usr/bin/sqlite3";
    request.args = {"-batch", db.string(), sql};
    request.timeout = std::chrono::seconds(30);
    auto result = platform::run_process(request);
    // The first test covers a run that gave no result, the second a run that ended badly, so the
    // message comes from the error or from stderr. The empty string returned then looks like a
    // query without rows; only the recorded failure tells them apart.
    if (!result || !result->success()) {
        ADD_FAILURE() << "sqlite3 failed: " << (result ? result->stderr_text : result.error());
        return {};
    }
    return result->stdout_text;
}

void exec_sql(const std::string& sql) {
    auto db = open_sucai_db();
    // ASSERT_TRUE leaves only this function, which is why it returns void.
    ASSERT_TRUE(db) << db.error();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

void insert_material(const MaterialRow& row) {
    auto db = open_sucai_db();
    ASSERT_TRUE(db) << db.error();
    // created_at is fixed at 1 while updated_at comes from the row, so a test can tell rows apart
    // by their update time.
    auto stmt = db->prepare(
        "INSERT INTO materials (id, library_id, path, relative_path, file_name, analysis_status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7)");
    ASSERT_TRUE(stmt) << stmt.error();
    ASSERT_TRUE(stmt->bind(1, row.id));
    ASSERT_TRUE(stmt->bind(2, row.library_id));
    ASSERT_TRUE(stmt->bind(3, row.path));
    ASSERT_TRUE(stmt->bind(4, row.relative_path));
    ASSERT_TRUE(stmt->bind(5, row.file_name));
    ASSERT_TRUE(stmt->bind(6, row.analysis_status));
    ASSERT_TRUE(stmt->bind(7, row.updated_at));
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error();
}

testing::CommandHarness sucai_harness() {
    auto registry = std::make_shared<ipc::CommandRegistry>();
    register_sucai_commands(*registry);
    return testing::CommandHarness(registry);
}

json::Object library_of(const json::Value& status, const std::string& id) {
    for (const auto& library : status.at("libraries").as_array()) {
        if (library.at("id").as_string() == id) return library.as_object();
    }
    ADD_FAILURE() << "no library " << id << " in the status";
    return {};
}

json::Value wait_for_thumbnail_job(testing::CommandHarness& harness) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        auto out = harness.invoke("get_sucai_thumbnail_job");
        EXPECT_TRUE(out.ok) << out.text;
        const auto job = out.value();
        const std::string status(job.at("status").as_string());
        if (status != "running" && status != "stopping") return job;
        // The deadline is checked after the status, so a job found ended on a late poll still
        // counts as ended.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the thumbnail job did not end";
            return job;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tarvo::sucai::test
