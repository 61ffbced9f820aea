/*
 * Exercises the job store through real SQLite files under temporary directories, plus the pure
 * functions that turn a request into a project key, stored text and job id. Store tests take a
 * path from prepared_jobs_db before opening a connection, because opening alone never creates the
 * table. Rows then move through insert, claim, cancel and success calls with small hand-picked
 * times, and are read back as record JSON, a recent list or a snapshot. Where a test closes its
 * writing connection before reading matters, since SQLite's write-ahead log may hold commits the
 * main file lacks.
 */
#include "agent_api/job_store.h"

#include <regex>

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"

namespace tarvo::agent_api {
namespace {

using apitest::prepared_jobs_db;
using tarvo::testing::TempDataRoot;

// The text must be a valid JSON object, as both unwraps are unchecked; returning by value lets the
// object outlive the parsed temporary.
json::Object object_of(std::string_view text) { return json::parse(text).value().as_object(); }

TEST(JobProjectKey, TheFirstPresentKeyDecidesEachLevel) {
    struct Case {
        const char* request;
        const char* key;
    };
    const Case cases[] = {
        {R"({"task_id":"  t1  ","task_dir":"/d"})", "t1"},
        // A present but blank task_id hides task_dir and draft_output_dir.
        {R"({"task_id":"","task_dir":"/d","draft_output_dir":"/o","draft_name":"n"})", "n"},
        {R"({"task_id":5,"task_dir":"/d"})", "unscoped"},
        {R"({"draft_output_dir":"\u3000/o\u3000"})", "/o"},
        {R"({"generation_plan":{"draft_output_dir":"/plan-out"},"analysis_file":"/a"})", "/plan-out"},
        {R"({"generation_plan":"not an object","analysis_file":"/a"})", "/a"},
        {R"({"generation_plan_json":"{\"draft_output_dir\":\"/from-text\"}"})", "/from-text"},
        {R"({"generation_plan_json":"{\"draft_output_dir\":","request_id":"r9"})", "r9"},
        {R"({"generation_plan":{"task_dir":" "},"generation_plan_json":"{\"task_dir\":\"/t\"}"})", "/t"},
        {R"({"mode":"hot_template"})", "unscoped"},
    };
    for (const auto& c : cases) EXPECT_EQ(ai_editing_job_project_key(object_of(c.request)), c.key) << c.request;
}

TEST(JobRequestJson, KeyOrderDoesNotChangeTheStoredTextOrTheId) {
    const auto a = ai_editing_request_json(object_of(R"({"task_id":"t1","draft_name":"片头"})")).value();
    const auto b = ai_editing_request_json(object_of(R"({"draft_name":"片头", "task_id":"t1"})")).value();
    EXPECT_EQ(a, R"({"draft_name":"片头","task_id":"t1"})");
    EXPECT_EQ(a, b);
    // The suffix hashes the serialised bytes, so any change to key order, spacing or escaping in
    // the stored text breaks this expectation.
    EXPECT_EQ(make_ai_editing_job_id(a, 1700000000123456), "job-1700000000123456-af9fa920d5f9");
}

TEST(JobRecord, ReadsBackInItsFixedFormAndAnUnknownIdIsNothing) {
    TempDataRoot root;
    const auto path = prepared_jobs_db(root.data_root());
    {
        auto db = open_ai_editing_jobs_db(path).value();
        ASSERT_TRUE(insert_ai_editing_job(db, "job-1", "p", "{}", 42));
        ASSERT_TRUE(insert_ai_editing_job(db, "job-2", "p", "{}", 43));
        ASSERT_TRUE(claim_ai_editing_job(db, "job-2", 50));
        // A result that is not JSON reads as null rather than failing the read.
        ASSERT_TRUE(record_ai_editing_job_success(db, "job-2", "{not json", 60));
    }
    const auto queued = get_ai_editing_job(path, "job-1").value().value();
    // Comparing text rather than fields also pins the member order, and shows that unset times are
    // written as null instead of being left out.
    EXPECT_EQ(json::write_compact_ordered(queued),
              R"({"created_at":42,"error":null,"finished_at":null,"job_id":"job-1","ok":true,"project_key":"p",)"
              R"("result":null,"started_at":null,"status":"queued"})");
    const auto done = get_ai_editing_job(path, "job-2").value().value();
    EXPECT_EQ(json::write_compact_ordered(done),
              R"({"created_at":43,"error":null,"finished_at":60,"job_id":"job-2","ok":true,"project_key":"p",)"
              R"("result":null,"started_at":50,"status":"succeeded"})");
    // A missing row is a successful read holding an empty optional, so callers must check both
    // layers.
    EXPECT_FALSE(get_ai_editing_job(path, "job-3").value().has_value());
}

TEST(RecentJobs, NewestFirstWithTheDraftWrittenElseTheOneAskedFor) {
    TempDataRoot root;
    // Must run before prepared_jobs_db, while the store file does not exist yet.
    EXPECT_TRUE(list_recent_ai_editing_jobs(root.data_root() / kJobsDbFileName, 5).value().empty());
    const auto path = prepared_jobs_db(root.data_root());
    {
        auto db = open_ai_editing_jobs_db(path).value();
        ASSERT_TRUE(insert_ai_editing_job(db, "old", "p", R"({"draft_name":"旧"})", 1));
        ASSERT_TRUE(insert_ai_editing_job(db, "done", "p", R"({"draft_name":"口播"})", 2));
        ASSERT_TRUE(claim_ai_editing_job(db, "done", 3));
        ASSERT_TRUE(record_ai_editing_job_success(
            db, "done", R"({"draft":{"actual_draft_name":"口播_2","actual_draft_dir":"/d/口播_2"}})", 4));
        ASSERT_TRUE(insert_ai_editing_job(db, "asked", "p", R"({"generation_plan":{"draft_name":"计划名"}})", 5));
    }
    // Three rows created at 1, 2 and 5 with a limit of 2 leave 5 then 2, so "old" drops out.
    const auto jobs = list_recent_ai_editing_jobs(path, 2).value();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(json::write_compact_ordered(jobs[0]),
              R"({"created_at":5,"draft_dir":"","draft_name":"计划名","error":null,"finished_at":null,)"
              R"("job_id":"asked","status":"queued"})");
    EXPECT_EQ(json::write_compact_ordered(jobs[1]),
              R"({"created_at":2,"draft_dir":"/d/口播_2","draft_name":"口播_2","error":null,"finished_at":4,)"
              R"("job_id":"done","status":"succeeded"})");
}

TEST(JobRecord, OnlyAQueuedRowIsClaimedOrCancelled) {
    TempDataRoot root;
    const auto path = prepared_jobs_db(root.data_root());
    auto db = open_ai_editing_jobs_db(path).value();
    ASSERT_TRUE(insert_ai_editing_job(db, "a", "p", "{}", 1));
    ASSERT_TRUE(insert_ai_editing_job(db, "b", "p", "{}", 2));
    EXPECT_EQ(claim_ai_editing_job(db, "a", 5).value(), 1);
    // Losing a claim is a success with a count of 0, not an error, so the count decides who runs
    // the job.
    EXPECT_EQ(claim_ai_editing_job(db, "a", 6).value(), 0);
    EXPECT_EQ(cancel_queued_ai_editing_job(db, "a", 7).value(), 0);
    EXPECT_EQ(cancel_queued_ai_editing_job(db, "b", 8).value(), 1);
    EXPECT_EQ(claim_ai_editing_job(db, "b", 9).value(), 0);
    const auto b = get_ai_editing_job(path, "b").value().value().as_object();
    EXPECT_EQ(b.at("status"), "cancelled");
    EXPECT_EQ(b.at("error"), kCancelledMessage);
    EXPECT_EQ(b.at("finished_at"), 8);
    EXPECT_TRUE(scan_queued_ai_editing_jobs(db).value().empty());
}

}  // namespace
}  // namespace tarvo::agent_api

namespace tarvo::agent_api {
namespace {

// The snapshot read is what answers job reads on a full or read-only disk:
// it must find the file whatever its folder is called, and must not answer
// stale rows while the write-ahead log holds commits the file lacks.
TEST(JobStoreSnapshot, ReadsTheFileAsItStandsButNotPastUncheckpointedCommits) {
    // In an SQLite URI filename, ? starts the query, # the fragment and %20 decodes to a space, so
    // an unescaped path would name a different file.
    const auto dir = tarvo::testing::make_temp_dir("snap") / "任务 a?b#c%20d";
    const auto path = prepared_jobs_db(dir);
    {
        // Closing this last connection at the end of the block checkpoints the log into the main
        // file, which lets the snapshot below see job-1.
        auto db = open_ai_editing_jobs_db(path).value();
        ASSERT_TRUE(insert_ai_editing_job(db, "job-1", "P", "{}", 7));
    }
    {
        auto snapshot = open_ai_editing_jobs_snapshot(path);
        ASSERT_TRUE(snapshot) << snapshot.error();
        auto jobs = scan_queued_ai_editing_jobs(*snapshot).value();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].id, "job-1");
        EXPECT_EQ(jobs[0].created_at, 7);
        // Read-only: nothing is written through it.
        EXPECT_FALSE(claim_ai_editing_job(*snapshot, "job-1", 8));
    }
    // An open connection keeps its commit in the log only.
    auto writer = open_ai_editing_jobs_db(path).value();
    ASSERT_TRUE(insert_ai_editing_job(writer, "job-2", "P", "{}", 9));
    // The writer must still be open here: closing it first would fold job-2 into the file and the
    // snapshot would open.
    EXPECT_FALSE(open_ai_editing_jobs_snapshot(path));
}

}  // namespace
}  // namespace tarvo::agent_api
