/*
 * Calls the local agent API's router directly with hand-built requests and checks the status and
 * body of each answer. The fixture joins a job queue on a temporary data root to a shared state. A
 * test shapes the outcome by replacing the job runner, the generation environment or the runtime
 * context before it sends a request. Queue tests hold a mutex or a hung fake core to keep a job
 * running, and must free it before they wait for the end. Most expected bodies are exact text, so
 * key order and wording count as part of the contract.
 */
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "app/text.h"
#include "layout_cover/library_paths.h"
#include "support/child_limit_override.h"
#include "support/generation/fake_python_core.h"
#include "support/layout_package_fixture.h"

namespace tarvo::agent_api {
namespace {

using apitest::make_queue;
using apitest::make_shared_state;
using apitest::prepared_jobs_db;
using tarvo::testing::TempDataRoot;
using tarvo::testing::make_temp_dir;

// Sets method, target and body and leaves the other request members at their defaults. The target
// is passed on raw, so a query string stays in it for the router to split off.
http::Request make(std::string method, std::string target, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    return r;
}

// The part of a wire answer that the tests compare; it owns a copy of the body, so it outlives the
// wire object.
struct Routed {
    int status = 0;
    std::string body;
};

// Takes the shared state as a parameter, so a test can route through an altered copy of the
// fixture's state. The origin handed to to_wire is the same for each request, and whatever to_wire
// yields beyond status and body is dropped.
Routed route(const LocalApiShared& shared, http::Request request) {
    const auto wire = to_wire(route_local_api_request(shared, request), "http://127.0.0.1:1");
    return {wire.status, wire.body};
}

class RouterTest : public ::testing::Test {
protected:
    // The queue gets a lambda that looks up runner_ on each run, not a copy of it, so a test can
    // assign a new runner after SetUp and the next job uses it. The port must stay 17651, because
    // the health and status tests expect it inside their answers.
    void SetUp() override {
        queue_ = make_queue(prepared_jobs_db(root_.data_root()), [this](const json::Value& r, const std::atomic<bool>&, const std::string&) { return runner_(r); });
        shared_ = make_shared_state(queue_);
        shared_.port = 17651;
    }
    Routed go(std::string method, std::string target, std::string body = {}) {
        return route(shared_, make(std::move(method), std::move(target), std::move(body)));
    }

    // Members are destroyed in reverse order: the fixture's holds on the queue go first, then
    // runner_, then the data root. Keep runner_ and root_ above queue_, since the queue's callback
    // reads runner_ through this fixture.
    TempDataRoot root_;
    // A request with a "fail" key fails with that key's text; one without it succeeds with a fixed
    // draft. A test thus picks the outcome through the request body alone.
    std::function<Result<json::Value>(const json::Value&)> runner_ = [](const json::Value& r) -> Result<json::Value> {
        if (r.as_object().contains("fail")) return fail(std::string(r.at("fail").as_string()));
        return json::parse(R"({"draft_dir":"/out/1","ok":true})");
    };
    // Kept beside shared_ so that tests can change wait_deadline or wait for a job without going
    // through a route.
    std::shared_ptr<JobQueue> queue_;
    LocalApiShared shared_;
};

TEST_F(RouterTest, RowsMatchByExactMethodAndPath) {
    // A wrong route and an unknown job are both 404, so the body is what tells them apart in the
    // table.
    const std::string not_found = R"({"error":"not_found","ok":false})";
    const std::string job_not_found = R"({"error":"job_not_found","ok":false})";
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        std::string answer;
    };
    // Matching is strict on case and trailing slash: "get" and "/health/" both miss.
    // "/ai-editing/jobs/" does reach the job row, with an empty id, and so answers job_not_found.
    // OPTIONS gives 204 even for job x, which does not exist. Parse errors carry a position: in
    // "{} x" the stray x is the fourth character, hence column 4, and an empty body stops at
    // column 0.
    const std::vector<Case> cases = {
        {"GET", "/health", "", 200, R"({"ok":true,"port":17651,"service":"pellori-agent-api"})"},
        {"GET", "/health/", "", 404, not_found},
        {"HEAD", "/health", "", 404, not_found},
        {"PUT", "/ai-editing/jobs", "{}", 404, not_found},
        {"get", "/health", "", 404, not_found},
        {"OPTIONS", "/ai-editing/jobs/x/cancel", "", 204, ""},
        {"GET", "/ai-editing/jobs/", "", 404, job_not_found},
        {"GET", "/ai-editing/jobs/nope", "", 404, job_not_found},
        {"GET", "/ai-editing/jobs/nope/cancel", "", 404, not_found},
        {"POST", "/ai-editing/jobs/nope", "", 404, not_found},
        {"POST", "/ai-editing/jobs/nope/cancel", "", 404, job_not_found},
        {"POST", "/ai-editing/jobs", "[1]", 400, R"({"error":"请求必须是 JSON object。","ok":false})"},
        {"POST", "/ai-editing/jobs", "", 400,
         R"({"error":"解析 Agent JSON 失败：EOF while parsing a value at line 1 column 0","ok":false})"},
        {"POST", "/ai-editing/generate", "{} x", 400,
         R"({"error":"解析 Agent JSON 失败：trailing characters at line 1 column 4","ok":false})"},
        {"POST", "/ai-editing/generate", "\"text\"", 400, R"({"error":"请求必须是 JSON object。","ok":false})"},
        {"POST", "/hot-template/generate", "{}", 400,
         R"({"error":"缺少 template_dir。","message":"缺少 template_dir。","ok":false})"},
        {"GET", "/hot-template/generate", "", 404, not_found},
        {"GET", "/template-designer/generate", "", 404, not_found},
        // Rows whose subsystems are not built yet fall to the last row.
        {"POST", "/tarvo/some-task", "", 404, not_found},
        {"GET", "/ai-editing/file?path=/no/such/file", "", 404, R"({"error":"file_not_found","ok":false})"},
        {"POST", "/ai-editing/file?path=/no/such/file", "", 404, not_found},
        {"GET", "/ai-editing/workbench/api/task", "", 400, R"({"error":"missing_task_id","ok":false})"},
        {"POST", "/ai-editing/workbench/api/media-analysis?task_id=nope", "", 404,
         R"({"error":"task_id_not_found","ok":false,"task_id":"nope"})"},
        {"POST", "/ai-editing/workbench/open", "", 400, R"({"error":"missing_task_dir","ok":false})"},
        {"GET", "/ai-editing/workbench/open", "", 404, not_found},
        {"GET", "/ai-editing/workbench/other.js", "", 404, not_found},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the method and
    // target in the message name the row that failed.
    for (const auto& c : cases) {
        const auto r = go(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
}

TEST_F(RouterTest, TheWorkbenchListsTheLayoutTemplatesOfTheLibrary) {
    // A layout the user put into the library folder by hand.
    tarvo::testing::write_layout_template(layout_cover::layout_templates_dir(), "two-up", 1, 1);
    // The template was written straight into the folder, so the listing has to find it on disk.
    const auto listed = go("GET", "/ai-editing/workbench/api/layout-templates");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto body = json::parse(listed.body).value();
    EXPECT_EQ(body.at("ok"), true);
    // This must be an ASSERT, because the next check reads element 0.
    ASSERT_EQ(body.at("templates").as_array().size(), 1u) << listed.body;
    // The folder name is normalised into the id: "two-up" is listed as "two_up".
    EXPECT_EQ(body.at("templates").at(0).at("layout_id"), "two_up");
    EXPECT_EQ(body.at("index_file"), json::Value(layout_cover::layout_template_index_path().string()));
    EXPECT_EQ(go("POST", "/ai-editing/workbench/api/layout-templates").status, 404);
}

TEST_F(RouterTest, DirectGenerationRoutesAnswerTheGeneratorsReplyOrItsFailure) {
    tarvo::testing::FakePythonCore core;
    core.answer(R"({"ok":true,"draft_dir":"/d/1","draft_name":"1"})");
    // The lambda holds core by reference, so core has to live until the last generation request of
    // the test.
    shared_.generation_env = [&] { return generation::GenerationEnv{.core = core.location(), .base_draft_dir = "/kit"}; };
    const auto drafts = make_temp_dir("drafts");
    shared_.runtime_context->value.ai_editing_enabled = true;
    shared_.runtime_context->value.draft_output_dir = drafts.string();

    // The request_id comes back at the top level, next to the draft and not inside it.
    const auto hot = go("POST", "/hot-template/generate",
                        R"({"template_dir":"/t","template_config_file":"/t/c.json","generation_plan":{},"request_id":"h1"})");
    EXPECT_EQ(hot.status, 200);
    // The draft carries its usage outcome: a plan without library materials records none.
    EXPECT_EQ(hot.body,
              R"({"draft":{"draft_dir":"/d/1","draft_name":"1","material_usage_recorded":0,"ok":true},"ok":true,"request_id":"h1"})");
    // Both paths lead to the same generator, so one request must give the same reply fields on
    // each.
    for (const char* path : {"/ai-editing/template-designer/generate", "/template-designer/generate"}) {
        SCOPED_TRACE(path);
        const auto designed = go("POST", path, R"({"layout_design":{"layers":[]},"request_id":"d1"})");
        EXPECT_EQ(designed.status, 200);
        const auto reply = json::parse(designed.body);
        ASSERT_TRUE(reply) << designed.body;
        EXPECT_EQ(reply->at("request_id").as_string(), "d1");
        EXPECT_EQ(reply->at("draft").at("draft_dir").as_string(), "/d/1");
        // The fake records what it was called with, which shows that the request reached the
        // Python core and was not answered earlier.
        EXPECT_EQ(core.last_call().at("module").as_string(), "tarvo_core.runner");
    }
    // The switch is read for each request, so turning it off takes effect on the very next one.
    // The refusal is a 400 that carries its text under both "error" and "message".
    shared_.runtime_context->value.ai_editing_enabled = false;
    const auto refused = go("POST", "/template-designer/generate", R"({"layout_design":{}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"请先在青禾 Tarvo 设置页开启 AI 剪辑。","message":"请先在青禾 Tarvo 设置页开启 AI 剪辑。","ok":false})");
}

// A hung core fails its request at the (lowered) limit with why, on the direct
// route and as a queued job, and the next request and job are served.
TEST_F(RouterTest, AHungCoreFailsItsRequestAndItsJobAtTheLimitAndTheQueueGoesOn) {
    tarvo::testing::FakePythonCore core;
    // The lowered limit holds for the hung requests only: the next ones may
    // take longer than it to start on a loaded machine.
    std::optional<tarvo::testing::ScopedChildLimit> limit;
    // 600 ms is below one second, and the expected message reports it as 1 second.
    limit.emplace(platform::ChildWork::draft_engine, std::chrono::milliseconds(600));
    const std::string expected = "草稿引擎运行超时：超过 1 秒未结束，已终止。";
    shared_.generation_env = [&] { return generation::GenerationEnv{.core = core.location(), .base_draft_dir = "/kit"}; };
    shared_.runtime_context->value.ai_editing_enabled = true;
    shared_.runtime_context->value.draft_output_dir = make_temp_dir("drafts").string();
    // The queued job calls run_draft_engine itself, so it runs under the same lowered limit as the
    // direct route.
    runner_ = [&core](const json::Value&) {
        return generation::run_draft_engine(core.location(), {.plan_path = "/p", .draft_output_dir = "/d"});
    };
    const std::string designer = R"({"layout_design":{"layers":[]},"request_id":"d1"})";

    core.hang();
    const auto direct = go("POST", "/template-designer/generate", designer);
    EXPECT_EQ(direct.status, 400);
    // The direct route is checked for containing the message, while the job below must have
    // exactly this text as its error.
    EXPECT_NE(direct.body.find(expected), std::string::npos) << direct.body;
    // The wait has to outlast the 600 ms limit. With a shorter one the route could answer 202 for
    // a job still running, and the failure would not be seen.
    queue_->wait_deadline = std::chrono::seconds(30);
    const auto hung_job = go("POST", "/ai-editing/generate", R"({"task_id":"a"})");
    EXPECT_EQ(hung_job.status, 400);
    EXPECT_EQ(json::parse(hung_job.body).value().at("error"), json::Value(expected)) << hung_job.body;

    // Ends the override before the core is made to answer again, so the two requests that follow
    // run under the normal limit.
    limit.reset();
    core.answer(R"({"ok":true,"draft_dir":"/d/1","draft_name":"1"})");
    EXPECT_EQ(go("POST", "/template-designer/generate", designer).status, 200);
    // A 200 here shows that the hung job no longer occupies the queue; a job stuck behind it could
    // not have finished.
    const auto next_job = go("POST", "/ai-editing/generate", R"({"task_id":"a"})");
    EXPECT_EQ(next_job.status, 200) << next_job.body;
    EXPECT_EQ(json::parse(next_job.body).value().at("draft_dir"), json::Value("/d/1"));
}

TEST_F(RouterTest, JobsAreSubmittedReadAndCancelledOverTheirRoutes) {
    std::mutex gate;
    // Locked before the first submission, so the runner blocks on it and the first job stays
    // "running" for as long as the test needs.
    gate.lock();
    runner_ = [&gate](const json::Value&) -> Result<json::Value> {
        std::lock_guard hold(gate);
        return json::Value(json::Object{});
    };
    // Submitting answers 202 without waiting for the result, which is why the test can go on while
    // the runner is blocked.
    const auto first = go("POST", "/ai-editing/jobs", R"({"task_id":"p"})");
    ASSERT_EQ(first.status, 202);
    const auto first_record = json::parse(first.body).value();
    EXPECT_EQ(first_record.at("status"), "running");
    // The same task_id is accepted again as a job of its own. It waits behind the blocked one,
    // which gives the test a queued job to read and cancel.
    const auto second = go("POST", "/ai-editing/jobs", R"({"task_id":"p"})");
    ASSERT_EQ(second.status, 202);
    const std::string id(json::parse(second.body).value().at("job_id").as_string());

    // Repeated prefixes are removed before the id is read.
    const auto read = go("GET", "/ai-editing/jobs//ai-editing/jobs/" + id + "?ignored=1");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(json::parse(read.body).value().at("status"), "queued");

    const auto cancelled = go("POST", "/ai-editing/jobs/" + id + "/cancel");
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(json::parse(cancelled.body).value().at("status"), "cancelled");
    // Cancelling is not repeatable: the job is already cancelled, so the second call gets 409
    // instead of another 200.
    const auto again = go("POST", "/ai-editing/jobs/" + id + "/cancel");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"任务已开始执行，当前版本不能安全中止正在写入的草稿。","ok":false})");
    gate.unlock();
    const std::string first_id(first_record.at("job_id").as_string());
    // Besides checking the result, this wait keeps gate alive until the blocked runner has let go
    // of it.
    EXPECT_EQ(wait_for_ai_editing_job(*queue_, first_id).value(), json::Value(json::Object{}));
}

TEST_F(RouterTest, GenerateAnswersTheResultTheFailureOrThatTheJobStillRuns) {
    const auto ok = go("POST", "/ai-editing/generate", R"({"task_id":"a"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"draft_dir":"/out/1","ok":true})");

    const auto failed = go("POST", "/ai-editing/generate", R"({"task_id":"b","fail":"草稿生成失败：模板缺失"})");
    EXPECT_EQ(failed.status, 400);
    // The const auto makes a copy, so the object stays valid after the parsed temporary is gone.
    const auto body = json::parse(failed.body).value().as_object();
    EXPECT_EQ(body.at("error"), "草稿生成失败：模板缺失");
    EXPECT_EQ(body.at("message"), "草稿生成失败：模板缺失");
    EXPECT_EQ(body.at("ok"), false);
    EXPECT_TRUE(std::string(body.at("job_id").as_string()).starts_with("job-"));

    std::mutex gate;
    gate.lock();
    runner_ = [&gate](const json::Value&) -> Result<json::Value> {
        std::lock_guard hold(gate);
        return json::Value(nullptr);
    };
    // The runner is blocked, so the 50 ms run out and the route answers 202 with the running job
    // in place of a result.
    queue_->wait_deadline = std::chrono::milliseconds(50);
    const auto slow = go("POST", "/ai-editing/generate", R"({"task_id":"c"})");
    EXPECT_EQ(slow.status, 202);
    const auto slow_body = json::parse(slow.body).value().as_object();
    EXPECT_EQ(slow_body.at("status"), "running");
    EXPECT_EQ(slow_body.at("ok"), true);
    // The three members are status, ok and job_id; there is no result or error yet.
    EXPECT_EQ(slow_body.size(), 3u);
    gate.unlock();
    // The short deadline was for the answer above; the job itself may take a loaded machine longer.
    queue_->wait_deadline = std::chrono::seconds(30);
    // The runner returns JSON null, which is still a success, so only the outcome is checked and
    // not a value.
    EXPECT_TRUE(wait_for_ai_editing_job(*queue_, std::string(slow_body.at("job_id").as_string())));
}

// The disk probes a status answer shares with the next requests belong to
// one server and data root: another data root, port or Python core is
// answered from its own at once.
TEST_F(RouterTest, StatusProbesAreOnlySharedWithinOneServerAndDataRoot) {
    // Takes the state as an argument, unlike go, so that copies with another port or core can be
    // asked as well.
    const auto field = [&](const LocalApiShared& shared, const char* key) {
        const auto r = route(shared, make("GET", "/status"));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).value().at(key);
    };
    const auto first = field(shared_, "sucai_db_path");
    EXPECT_NE(first.as_string().find(root_.base().string()), std::string::npos) << first;
    {
        // While this second root lives, the unchanged shared_ answers with its path; once the
        // scope ends, the first root's path must be back.
        const TempDataRoot other;
        const auto moved = field(shared_, "sucai_db_path");
        EXPECT_NE(moved.as_string().find(other.base().string()), std::string::npos) << moved;
    }
    EXPECT_EQ(field(shared_, "sucai_db_path"), first);
    EXPECT_TRUE(field(shared_, "python_core").is_null());
    // Same port and data root as shared_, only the core callback differs, so an answer reused on
    // those two alone would still show null.
    LocalApiShared with_core = shared_;
    with_core.python_core_status = [] { return json::Value(json::Object{{"ready", true}}); };
    EXPECT_EQ(field(with_core, "python_core"), json::Value(json::Object{{"ready", true}}));
    // Copied from shared_ and not from with_core, so null is right here, and the object seen just
    // before must not carry over.
    LocalApiShared other_port = shared_;
    other_port.port = 17652;
    EXPECT_TRUE(field(other_port, "python_core").is_null());
}

// An answer made again from the same context and probes is the same text;
// a change of any context member, or of the drafts folder on disk, shows in
// the very next answer.
TEST_F(RouterTest, StatusFollowsEveryChangeOfTheContextAtOnce) {
    // Only the parent is created, so the drafts folder is absent at first.
    const auto drafts = make_temp_dir("status-drafts") / "drafts";
    // A reference, so each assignment below changes the context that the router reads.
    auto& context = shared_.runtime_context->value;
    context.draft_output_dir = drafts.string();
    const auto first = go("GET", "/status");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(go("GET", "/status").body, first.body);
    // Sends a new request on each call, so each check sees the state as it is at that moment.
    const auto member = [&](const char* key) { return json::parse(go("GET", "/status").body).value().at(key); };
    EXPECT_EQ(member("draft_output_dir_exists"), json::Value(false));
    // Only the disk changes here; the context keeps the same path, yet the next answer must
    // differ.
    std::filesystem::create_directories(drafts);
    EXPECT_EQ(member("draft_output_dir_exists"), json::Value(true));
    context.ai_editing_enabled = !context.ai_editing_enabled;
    EXPECT_EQ(member("ai_editing_enabled"), json::Value(context.ai_editing_enabled));
    context.api_base_urls = {"https://a.example.test"};
    EXPECT_EQ(member("api_base_urls"), json::Value(json::Array{"https://a.example.test"}));
    context.ai_preset_index = json::Object{{"presets", json::Array{"p1"}}};
    EXPECT_EQ(member("ai_preset_index"), context.ai_preset_index);
    context.auth_token = "token";
    EXPECT_EQ(member("authenticated"), json::Value(true));
}

TEST_F(RouterTest, StatusDescribesTheContextAndTheFolders) {
    const auto file = make_temp_dir("status") / "a-file";
    tarvo::testing::write_text_file(file, "x");
    struct Case {
        std::string drafts;
        std::string token;
        bool exists;
        bool authenticated;
    };
    // Blank text counts as unset. A path to a plain file does not count as an existing drafts
    // folder. Outer blanks are ignored, including the ideographic space U+3000 around the token,
    // so the third row is true for both.
    const std::vector<Case> cases = {
        {"  \t", "   ", false, false},
        {file.string(), "token", false, true},
        {"  " + file.parent_path().string() + " ", "\u3000t\u3000", true, true},
    };
    for (const auto& c : cases) {
        shared_.runtime_context->value.draft_output_dir = c.drafts;
        shared_.runtime_context->value.auth_token = c.token;
        const auto r = go("GET", "/status?verbose=1");
        ASSERT_EQ(r.status, 200);
        const auto status = json::parse(r.body).value().as_object();
        // The path is answered as it was given, blanks included; trimming applies only to the
        // existence check.
        EXPECT_EQ(status.at("draft_output_dir"), json::Value(c.drafts));
        EXPECT_EQ(status.at("draft_output_dir_exists"), c.exists) << c.drafts;
        EXPECT_EQ(status.at("authenticated"), c.authenticated) << c.token;
        // The token's own text must not appear in the answer, which reports only whether there is
        // one. The quotes in the first needle limit the match to a whole JSON string.
        EXPECT_EQ(r.body.find(c.token == "token" ? "\"token\"" : "\u3000t\u3000"), std::string::npos);
        // No designer skill is installed: null, while the other skills are paths.
        EXPECT_TRUE(status.at("template_designer_skill_dir").is_null());
        EXPECT_TRUE(status.at("hot_template_skill_dir").is_string());
        EXPECT_EQ(status.at("local_api").at("job_url_format"), "http://127.0.0.1:17651/ai-editing/jobs/{job_id}");
        // The material skill finds the embedding routes here as in agent-context.json.
        EXPECT_EQ(status.at("local_api").at("sucai_embeddings_url"), "http://127.0.0.1:17651/sucai/embeddings");
        EXPECT_EQ(status.at("local_api").at("sucai_build_embeddings_url"),
                  "http://127.0.0.1:17651/sucai/embeddings/build");
    }
    const auto r = go("GET", "/status");
    EXPECT_TRUE(r.body.starts_with(R"({"agent_context_file":)")) << r.body;
    // These checks pin the key order: agent_context_file opens the object, hot_template_skill_dir
    // comes before local_api, and that before ok.
    EXPECT_LT(r.body.find(R"("hot_template_skill_dir":)"), r.body.find(R"("local_api":)"));
    EXPECT_LT(r.body.find(R"("local_api":)"), r.body.find(R"("ok":true)"));
    EXPECT_NE(r.body.find(R"(,"video_template_skill_dir":)"), std::string::npos);
    EXPECT_TRUE(r.body.ends_with("\"}")) << r.body;

    // The context value is still intact; the flag alone turns the answer into a 500.
    shared_.runtime_context->poisoned = true;
    const auto locked = go("GET", "/status");
    EXPECT_EQ(locked.status, 500);
    EXPECT_EQ(locked.body, R"({"error":"AI 剪辑本地 API 状态锁定失败。","ok":false})");
}

}  // namespace
}  // namespace tarvo::agent_api
