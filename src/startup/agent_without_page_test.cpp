// The agent's road with no page ever open: the real client started on a
// fresh data root, restarted on another port, started while its port is
// held, and stopped in the middle of a queue. The agent sees only what
// agent-context.json names and what the local API answers.

#include <openssl/hmac.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agent_api/job_store.h"
#include "agent_context/runtime_context.h"
#include "app/query_string.h"
#include "generation/generators.h"
#include "generation/video_template.h"
#include "platform/process.h"
#include "startup/client_process_test_support.h"
#include "support/json_helpers.h"
#include "support/source_dir.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::agent_call;
using testing::Client;
using testing::ClientGuard;
using testing::page_command;
using testing::parse_json;
using testing::read_text_file;
using testing::start_client;
using testing::stop_client;
using testing::within;
using testing::write_text_file;

fs::path context_file(const testing::TempDataRoot& root) { return root.data_root() / "agent-context.json"; }

// The file once the client has written it for `port` (the start writes it
// after its listener is up).
json::Value context_for_port(const testing::TempDataRoot& root, std::uint16_t port) {
    json::Value document;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        std::error_code ec;
        if (!fs::is_regular_file(context_file(root), ec)) return false;
        document = json::parse(read_text_file(context_file(root))).value_or(json::Value());
        const auto* local = document.is_object() ? document.as_object().if_contains("local_api") : nullptr;
        return local != nullptr && local->is_object() && local->as_object().if_contains("base_url") != nullptr &&
               local->at("base_url") == json::Value(base);
    })) << "no agent-context.json naming " << base;
    return document;
}

std::string hmac_hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), out.data(), &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[out[i] >> 4]);
        hex.push_back(kDigits[out[i] & 0x0F]);
    }
    return hex;
}

// What the kit does to know the server on the port is the client whose file
// it read: a fresh nonce, and the proof compared with its own HMAC.
bool server_proves_token(std::uint16_t port, const std::string& token, const std::string& nonce) {
    const auto status = agent_call(port, "GET", "/status?nonce=" + nonce);
    const auto* proof = status.is_object() ? status.as_object().if_contains("install_proof") : nullptr;
    return proof != nullptr && proof->is_string() && std::string(proof->as_string()) == hmac_hex(token, nonce);
}

std::set<std::string> shipped_skills() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(testing::source_dir() / "tarvo-agent-kit" / "skills")) {
        if (fs::is_regular_file(entry.path() / "SKILL.md")) names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(AgentWithoutPage, AFreshStartWritesAWholeContextFileAndARestartOnAnotherPortRewritesIt) {
    testing::TempDataRoot root;
    const std::uint16_t first_port = testing::free_port();
    Client first = start_client(root.base() / "first.out", first_port);
    ClientGuard first_guard{first};
    ASSERT_GT(first.pid, 0);

    const auto document = context_for_port(root, first_port);
    ASSERT_TRUE(document.is_object());
    struct stat st{};
    ASSERT_EQ(::stat(context_file(root).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(document.at("local_api").at("available"), true);
    EXPECT_EQ(document.at("local_api").at("jobs_url"),
              json::Value("http://127.0.0.1:" + std::to_string(first_port) + "/ai-editing/jobs"));
    // The kit's skills (the extensions' entries carry "installed") are the
    // kit's own folders, each of which is there.
    std::set<std::string> named;
    for (const auto& [name, skill] : document.at("skills").as_object()) {
        if (skill.as_object().contains("installed")) continue;
        named.insert(std::string(name));
        EXPECT_TRUE(fs::is_regular_file(fs::path(std::string(skill.at("install_dir").as_string())) / "SKILL.md"))
            << name;
    }
    EXPECT_EQ(named, shipped_skills());
    EXPECT_TRUE(named.contains("tarvo-handwrite-motion-skill"));
    // The interpreter the client runs the core with.
    const auto python = platform::find_executable("python3");
    ASSERT_TRUE(python);
    EXPECT_EQ(document.at("tools").at("python_path"), json::Value(python->string()));
    const auto status = agent_call(first_port, "GET", "/status");
    // The material skill the organise prompt names is there, at its version.
    ASSERT_TRUE(named.contains("tarvo-sucai-skill"));
    const auto& sucai_skill = document.at("skills").at("tarvo-sucai-skill");
    EXPECT_EQ(status.at("sucai_skill_dir"), sucai_skill.at("install_dir"));
    EXPECT_EQ(sucai_skill.at("version"), json::Value("0.2.0"));
    // The gallery address names the cover library's index, the same in both.
    EXPECT_EQ(status.at("local_api").at("cover_template_preview_url"),
              document.at("local_api").at("cover_template_preview_url"));
    EXPECT_TRUE(std::string_view(document.at("local_api").at("cover_template_preview_url").as_string())
                    .ends_with("/tarvo/cover-templates/?index=" +
                               query_percent_encode(document.at("paths").at("cover_template_index_file").as_string())));

    // The token proves the server; a wrong token or a missing nonce does not.
    const std::string token(document.at("local_api").at("install_token").as_string());
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(server_proves_token(first_port, token, "n-1"));
    EXPECT_FALSE(server_proves_token(first_port, std::string(64, '0'), "n-1"));
    EXPECT_FALSE(status.as_object().contains("install_proof"));

    // The page opens once and saves what only it knows.
    const auto drafts = testing::make_temp_dir("drafts");
    page_command(first, "save_agent_context_file",
                 R"({"input":{"preset_dir":"/预设","draft_output_dir":")" + drafts.string() +
                     R"(","third_party_apis":[{"name":"豆包语音","type":"doubao_speech","parameters":[{"key":"api_key","value":"sk"}]}],
                     "sucai_context":{"current_library_id":"lib-1"},"video_editing_settings":{"source_trim":{"video_head_ms":1000}}}})");
    const auto saved = parse_json(read_text_file(context_file(root)));
    EXPECT_EQ(stop_client(first), 0);

    // The next start, on another port, and no page opens.
    const std::uint16_t second_port = testing::free_port();
    Client second = start_client(root.base() / "second.out", second_port);
    ClientGuard second_guard{second};
    const auto moved = context_for_port(root, second_port);
    ASSERT_TRUE(moved.is_object());
    for (const auto& [key, url] : moved.at("local_api").as_object()) {
        if (!url.is_string() || key == "install_token") continue;
        EXPECT_TRUE(std::string_view(url.as_string()).starts_with("http://127.0.0.1:" + std::to_string(second_port)))
            << key;
    }
    // What the page pushed is kept, and so is the token.
    for (const char* section : {"third_party_apis", "speech", "sucai", "video_editing_settings"}) {
        EXPECT_EQ(moved.at(section), saved.at(section)) << section;
    }
    EXPECT_EQ(moved.at("paths"), saved.at("paths"));
    EXPECT_EQ(moved.at("local_api").at("install_token"), json::Value(token));
    EXPECT_TRUE(server_proves_token(second_port, token, "n-2"));
    EXPECT_EQ(stop_client(second), 0);
}

TEST(AgentWithoutPage, APortHeldByAnotherProgramIsToldInTheFileAndToThePage) {
    testing::TempDataRoot root;
    // Another program on the fixed port first, as another account's client
    // would be.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    Client client = start_client(root.base() / "client.out", port, std::nullopt, root.base() / "client.err");
    ClientGuard guard{client};
    const auto document = context_for_port(root, port);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.at("local_api").at("available"), false);
    const std::string reason(document.at("local_api").at("unavailable_reason").as_string());
    EXPECT_TRUE(reason.starts_with("AI 剪辑本地 API 启动失败：端口 " + std::to_string(port) + " 不可用（无法监听 127.0.0.1:" +
                                   std::to_string(port) + "：端口已被占用"))
        << reason;
    EXPECT_TRUE(reason.ends_with("请关闭占用该端口的程序后重启青禾。")) << reason;

    const auto context = page_command(client, "get_agent_api_context", "{}");
    EXPECT_EQ(context.at("port"), port);
    EXPECT_EQ(context.at("agent_api_available"), false);
    EXPECT_EQ(context.at("agent_api_unavailable_reason"), json::Value(reason));
    EXPECT_EQ(stop_client(client), 0);
    ::close(holder);
}

// The file's bytes and its change time, to tell whether anybody wrote it.
std::pair<std::string, std::int64_t> file_state(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {read_text_file(path), static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

TEST(AgentWithoutPage, ASecondStartShowsTheRunningClientAndNeverTouchesItsContext) {
    testing::TempDataRoot root;
    const std::uint16_t port = testing::free_port();
    Client first = start_client(root.base() / "first.out", port);
    ClientGuard guard{first};
    ASSERT_GT(first.pid, 0);
    const auto document = context_for_port(root, port);
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document.at("local_api").at("available"), true);
    const std::string token(document.at("local_api").at("install_token").as_string());
    const auto before = file_state(context_file(root));

    // The user starts the client again, on the same data root and port, as
    // the first was started.
    platform::ProcessRequest again;
    again.program = TARVO_BINARY_PATH;
    again.args = {"--web"};
    again.extra_env = {{"TARVO_AGENT_API_PORT", std::to_string(port)},
                       {"TARVO_WEB_SERVICE_ORIGIN", "https://api.example.test"}};
    again.timeout = std::chrono::seconds(60);
    auto second = platform::run_process(again);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->exited && second->exit_code == 0) << second->stdout_text << second->stderr_text;
    const std::string address =
        "Tarvo web host: http://127.0.0.1:" + std::to_string(first.web_port) + "/#secret=" + first.secret;
    EXPECT_NE(second->stdout_text.find("青禾已在运行，本次启动不再打开第二个客户端。"), std::string::npos)
        << second->stdout_text;
    EXPECT_NE(second->stdout_text.find(address), std::string::npos) << second->stdout_text;
    // It opened nothing of its own and left the running client's file alone.
    EXPECT_EQ(second->stderr_text.find("端口"), std::string::npos) << second->stderr_text;
    EXPECT_EQ(file_state(context_file(root)), before);
    EXPECT_TRUE(server_proves_token(port, token, "n-again"));

    // Another program (a client of an older build) rewrites the file to say
    // the port is held by a stranger: the running client writes its own again.
    auto foreign = parse_json(read_text_file(context_file(root)));
    foreign.as_object()["local_api"].as_object()["available"] = false;
    foreign.as_object()["local_api"].as_object()["unavailable_reason"] = "AI 剪辑本地 API 启动失败：端口被占用";
    write_text_file(root.data_root() / "agent-context.json.foreign", json::write_compact(foreign));
    fs::rename(root.data_root() / "agent-context.json.foreign", context_file(root));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        const auto now = json::parse(read_text_file(context_file(root))).value_or(json::Value());
        return now.is_object() && now.at("local_api") == document.at("local_api");
    })) << read_text_file(context_file(root));
    EXPECT_EQ(parse_json(read_text_file(context_file(root))).at("paths"), document.at("paths"));
    EXPECT_EQ(stop_client(first), 0);
}

bool has_generation_tools() {
    return platform::find_executable("python3") && platform::find_executable("ffmpeg") &&
           platform::find_executable("ffprobe");
}

TEST(AgentWithoutPage, ACancelOfAJobWithAHungCoreEndsItAtOnceAndLeavesNoHalfDraft) {
    if (!has_generation_tools()) GTEST_SKIP() << "python3, ffmpeg and ffprobe are needed";
    testing::TempDataRoot root;
    const fs::path analysis = testing::write_video_template_analysis("取消", 2);
    const fs::path drafts = testing::make_temp_dir("drafts");
    const fs::path hold = root.base() / "hold";
    const fs::path held = root.base() / "held";
    const fs::path bin = testing::make_holding_ffmpeg_bin(hold, held);
    const std::uint16_t port = testing::free_port();
    Client client = start_client(root.base() / "client.out", port, bin);
    ClientGuard guard{client};
    testing::push_page_context(client, drafts);

    write_text_file(hold, "");
    const auto job = agent_call(port, "POST", "/ai-editing/jobs", R"({"analysis_file":")" + analysis.string() + R"("})");
    ASSERT_TRUE(job.is_object() && job.as_object().contains("job_id")) << json::write_compact(job);
    const std::string id(job.at("job_id").as_string());
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return fs::exists(held); }));
    pid_t probe = 0;
    pid_t core = 0;
    std::ifstream(held) >> probe >> core;
    ASSERT_GT(core, 0);

    const auto cancelled = agent_call(port, "POST", "/ai-editing/jobs/" + id + "/cancel");
    EXPECT_EQ(cancelled.at("status"), "cancelled") << json::write_compact(cancelled);
    EXPECT_TRUE(testing::process_ended(core)) << "the core outlived its cancel";
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return testing::process_ended(probe); }));
    // Nothing of the half-made draft is left, not even its claim on the name.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(drafts)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "left: " << left.front();

    // The next job takes the name the cancelled one had claimed.
    fs::remove(hold);
    const auto next = agent_call(port, "POST", "/ai-editing/generate", R"({"analysis_file":")" + analysis.string() + R"("})");
    ASSERT_TRUE(next.is_object() && next.as_object().contains("draft")) << json::write_compact(next);
    EXPECT_EQ(fs::path(std::string(next.at("draft").at("actual_draft_dir").as_string())).filename(), "取消");
    EXPECT_EQ(stop_client(client), 0);
}

fs::path receipts_of(const testing::TempDataRoot& root) { return root.data_root() / "ai-editing-receipts"; }

std::string job_status(const fs::path& db, const std::string& id) {
    const auto record = agent_api::get_ai_editing_job(db, id).value_or(std::nullopt);
    return record ? std::string(record->at("status").as_string()) : std::string();
}

// The drafts folder's entries, the index and its lock left out.
std::set<std::string> drafts_in(const fs::path& drafts) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(drafts)) {
        const std::string name = entry.path().filename().string();
        if (name != "root_meta_info.json" && name != ".root_meta_info.json.lock") names.insert(name);
    }
    return names;
}

// The folders the drafts folder's root index lists.
std::set<std::string> registered_in(const fs::path& drafts) {
    std::set<std::string> names;
    if (!fs::exists(drafts / "root_meta_info.json")) return names;  // nothing registered yet
    const auto index = json::parse(read_text_file(drafts / "root_meta_info.json")).value_or(json::Value());
    if (!index.is_object()) return names;
    for (const auto& entry : index.at("all_draft_store").as_array()) {
        names.insert(fs::path(std::string(entry.at("draft_fold_path").as_string())).filename().string());
    }
    return names;
}

// A client killed while its jobs ran. At the next start the job whose engine
// had made its draft before the kill says so (succeeded, recorded as a
// normal success records it, no second draft made), and the job killed in
// the middle of its draft is interrupted with nothing of it left.
TEST(AgentWithoutPage, AfterAKillEachRunningJobHasItsWholeDraftOrNone) {
    if (!has_generation_tools()) GTEST_SKIP() << "python3, ffmpeg and ffprobe are needed";
    testing::TempDataRoot root;
    const fs::path analysis = testing::write_video_template_analysis("断电", 2);
    const fs::path drafts = testing::make_temp_dir("drafts");
    const fs::path db = root.data_root() / agent_api::kJobsDbFileName;
    const std::string request = R"({"analysis_file":")" + analysis.string() + R"("})";
    const std::uint16_t port = testing::free_port();
    {
        Client client = start_client(root.base() / "setup.out", port);
        ClientGuard guard{client};
        testing::push_page_context(client, drafts);
        EXPECT_EQ(stop_client(client), 0);
    }

    // The first job's run up to the moment its engine has answered, as the
    // client runs it; the client dies before it records the end.
    const std::string done = "job-1-000000000001";
    {
        auto jobs = agent_api::open_ai_editing_jobs_db(db);
        ASSERT_TRUE(jobs) << jobs.error();
        ASSERT_TRUE(agent_api::insert_ai_editing_job(*jobs, done, analysis.string(), request, 1));
        ASSERT_EQ(agent_api::claim_ai_editing_job(*jobs, done, 2).value_or(0), 1);
    }
    auto env = generation::generation_env(nullptr);
    env.core.receipt = receipts_of(root) / (done + ".json");
    fs::create_directories(receipts_of(root));
    agent_context::SharedRuntimeContext context;
    context.value.ai_editing_enabled = true;
    context.value.draft_output_dir = drafts.string();
    const auto reply = generation::route_agent_template_request(env, context, parse_json(request),
                                                                generation::video_template_generator(env));
    ASSERT_TRUE(reply) << reply.error();
    const std::string made(reply->at("draft").at("actual_draft_dir").as_string());
    ASSERT_EQ(drafts_in(drafts), std::set<std::string>{"断电"});

    // Another job's engine is killed after it put its draft in place and
    // before the index listed it: its run, then the index as it stood.
    const std::string unlisted = "job-1-000000000002";
    {
        auto jobs = agent_api::open_ai_editing_jobs_db(db);
        ASSERT_TRUE(jobs) << jobs.error();
        ASSERT_TRUE(agent_api::insert_ai_editing_job(*jobs, unlisted, "other", request, 3));
        ASSERT_EQ(agent_api::claim_ai_editing_job(*jobs, unlisted, 4).value_or(0), 1);
    }
    const std::string index_before = read_text_file(drafts / "root_meta_info.json");
    env.core.receipt = receipts_of(root) / (unlisted + ".json");
    ASSERT_TRUE(generation::route_agent_template_request(env, context, parse_json(request),
                                                         generation::video_template_generator(env)));
    write_text_file(drafts / "root_meta_info.json", index_before);
    ASSERT_EQ(drafts_in(drafts), (std::set<std::string>{"断电", "断电_2"}));

    // The next start runs it to its end from what its engine left.
    const fs::path hold = root.base() / "hold";
    const fs::path held = root.base() / "held";
    const fs::path bin = testing::make_holding_ffmpeg_bin(hold, held);
    std::string killed;
    {
        Client client = start_client(root.base() / "first.out", port, bin);
        ClientGuard guard{client};
        ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return job_status(db, done) == "succeeded"; }));
        const auto record = agent_api::get_ai_editing_job(db, done).value().value();
        // Recorded as the client records a success: its reply around what
        // the engine answered for that draft. (The request id hashes the plan,
        // which names the client's own resources: it is the client's.)
        const auto& result = record.at("result");
        for (const char* key : {"ok", "draft", "dropped_subtitles", "warnings", "template_slug"}) {
            EXPECT_EQ(result.at(key), reply->at(key)) << key;
        }
        EXPECT_TRUE(std::string_view(result.at("request_id").as_string()).starts_with("video-template-"));
        // The draft the index never listed is taken back with its job.
        EXPECT_EQ(job_status(db, unlisted), "interrupted");
        EXPECT_EQ(drafts_in(drafts), std::set<std::string>{"断电"}) << "a second draft was made";

        // The second job is killed with its client in the middle of its
        // draft: its core waits on a probe.
        write_text_file(hold, "");
        const auto job = agent_call(port, "POST", "/ai-editing/jobs", request);
        ASSERT_TRUE(job.is_object() && job.as_object().contains("job_id")) << json::write_compact(job);
        killed = std::string(job.at("job_id").as_string());
        ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return fs::exists(held); }));
        pid_t probe = 0;
        pid_t core = 0;
        std::ifstream(held) >> probe >> core;
        (void)stop_client(client, SIGKILL);
        // The group's guard ends the core, and its probe with it. The probe
        // is let go only after: a core whose probe ended first would run on
        // (finish its draft, or fail and take back its name) before a guard
        // slow to wake on a loaded machine has ended it.
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return testing::process_ended(core); }));
        // The probe's sleep is no child of the client: it would outlive the test.
        if (probe > 0) ::kill(probe, SIGKILL);
    }
    ASSERT_EQ(job_status(db, killed), "running");
    EXPECT_GT(drafts_in(drafts).size(), 1u) << "the killed core had claimed no name";

    // And a root index write the kill cut short.
    write_text_file(drafts / ".tmp-k1ll3d_x.part", "{");
    fs::remove(hold);
    Client client = start_client(root.base() / "second.out", port);
    ClientGuard guard{client};
    EXPECT_EQ(job_status(db, killed), "interrupted");
    EXPECT_EQ(job_status(db, done), "succeeded");
    EXPECT_EQ(drafts_in(drafts), std::set<std::string>{"断电"});
    EXPECT_EQ(registered_in(drafts), std::set<std::string>{"断电"});
    EXPECT_EQ(fs::path(made).filename(), "断电");
    EXPECT_TRUE(fs::is_empty(receipts_of(root)));
    EXPECT_EQ(stop_client(client), 0);
}

// A stop in the middle of a queue of 50 jobs, by SIGTERM, by kill -9, and by
// SIGTERM again, on the real client: no job is claimed after the signal,
// none fails of the stop, the process exits cleanly (the sanitizer build
// reports nothing), and once the stop is recorded (by the stop itself, or by
// the next start after a kill) every job is queued, succeeded with its
// whole draft, or interrupted with no draft.
TEST(ClientStopStress, StopsInTheMiddleOfAQueueLeaveEveryJobQueuedSucceededWithItsDraftOrInterrupted) {
    if (!has_generation_tools()) GTEST_SKIP() << "python3, ffmpeg and ffprobe are needed";
    testing::TempDataRoot root;
    const fs::path analysis = testing::write_video_template_analysis("停止", 2);
    const fs::path drafts = testing::make_temp_dir("drafts");
    const std::uint16_t api_port = testing::free_port();
    const fs::path db = root.data_root() / agent_api::kJobsDbFileName;

    std::vector<std::string> ids;
    const auto check_jobs = [&] {
        std::size_t queued = 0;
        std::set<std::string> succeeded_drafts;
        for (const auto& id : ids) {
            const auto record = agent_api::get_ai_editing_job(db, id).value().value();
            const std::string state(record.at("status").as_string());
            EXPECT_TRUE(state == "queued" || state == "succeeded" || state == "interrupted")
                << id << ": " << json::write_compact(record);
            if (state == "queued") ++queued;
            if (state != "succeeded") continue;
            const fs::path dir(std::string(record.at("result").at("draft").at("actual_draft_dir").as_string()));
            EXPECT_TRUE(fs::is_regular_file(dir / "draft_content.json")) << dir;
            EXPECT_TRUE(succeeded_drafts.insert(dir.filename().string()).second) << "two jobs name " << dir;
        }
        EXPECT_GT(queued, 0u) << "the stop came after the queue had run";
        // The drafts folder holds the succeeded jobs' drafts, each listed in
        // the index, and nothing else: an interrupted job left no draft and
        // no half-made folder or file.
        EXPECT_EQ(drafts_in(drafts), succeeded_drafts);
        EXPECT_EQ(registered_in(drafts), succeeded_drafts);
    };

    const std::array<int, 3> signals{SIGTERM, SIGKILL, SIGTERM};
    for (std::size_t round = 0; round < signals.size(); ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        const fs::path err = root.base() / ("round" + std::to_string(round) + ".err");
        Client client = start_client(root.base() / "client.out", api_port, std::nullopt, err);
        ClientGuard guard{client};
        ASSERT_GT(client.pid, 0);
        if (round == 0) {
            testing::push_page_context(client, drafts);
            for (int i = 0; i < 50; ++i) {
                const auto job = agent_call(api_port, "POST", "/ai-editing/jobs",
                                            R"({"analysis_file":")" + analysis.string() + R"(","request_id":"r)" +
                                                std::to_string(i) + R"("})");
                ASSERT_TRUE(job.is_object() && job.as_object().contains("job_id")) << json::write_compact(job);
                ids.emplace_back(job.at("job_id").as_string());
            }
        }
        // The signal lands while jobs run and others wait.
        ASSERT_TRUE(within(std::chrono::seconds(120), [&] {
            return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return job_status(db, id) == "running"; });
        }));
        const int status = stop_client(client, signals[round]);
        if (signals[round] == SIGKILL) continue;  // the next start records this stop
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto said = read_text_file(err);
        for (const char* report : {"AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
            EXPECT_EQ(said.find(report), std::string::npos) << said;
        }
        check_jobs();
    }
}

}  // namespace
}  // namespace tarvo
