// The real client killed outright in the middle of a queue, then started
// again with no page open: the jobs it left queued run on the context the
// page had pushed, and the generation it was running died with it and left
// no draft behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent_api/job_store.h"
#include "app/http_client.h"
#include "platform/process.h"
#include "startup/generation_test_support.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"

extern char** environ;

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::parse_json;
using testing::read_text_file;
using testing::write_text_file;

constexpr const char* kWebService = "https://api.example.test";
// {"exp":4102444800} (2100-01-01)
constexpr const char* kToken = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Client {
    pid_t pid = -1;
    std::uint16_t web_port = 0;
    std::string secret;
};

// A client the test did not end itself (a failed assertion returned early)
// is killed, so it never outlives the test.
struct ClientGuard {
    Client& client;
    ~ClientGuard() {
        if (client.pid <= 0) return;
        ::kill(client.pid, SIGKILL);
        ::waitpid(client.pid, nullptr, 0);
    }
};

// `tarvo --web` on the sandbox's data root, serving the agent API on
// `api_port`, with `bin` first on its PATH.
Client start_client(const fs::path& out, std::uint16_t api_port, const fs::path& bin) {
    std::vector<std::string> env{"TARVO_AGENT_API_PORT=" + std::to_string(api_port),
                                 std::string("TARVO_WEB_SERVICE_ORIGIN=") + kWebService,
                                 "PATH=" + bin.string() + ":" + std::getenv("PATH")};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (!entry.starts_with("PATH=") && !entry.starts_with("TARVO_AGENT_API_PORT=") &&
            !entry.starts_with("TARVO_WEB_SERVICE_ORIGIN=")) {
            env.emplace_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TARVO_BINARY_PATH;
    std::string web = "--web";
    char* argv[] = {program.data(), web.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Client client;
    EXPECT_EQ(::posix_spawn(&client.pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);

    // "Tarvo web host: http://127.0.0.1:<port>/#secret=<hex>"
    const std::string prefix = "Tarvo web host: http://127.0.0.1:";
    for (int i = 0; i < 1200 && client.secret.empty(); ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && line.starts_with(prefix) && in.good()) {
            const auto rest = line.substr(prefix.size());
            client.web_port = static_cast<std::uint16_t>(std::stoi(rest));
            client.secret = rest.substr(rest.find("#secret=") + 8);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_FALSE(client.secret.empty()) << "the client never started";
    return client;
}

// A command as the page sends it through the web host's bridge.
json::Value page_command(const Client& client, const std::string& command, const std::string& args) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(client.web_port) + "/ipc/" + command;
    request.headers = {{"X-Tarvo-Secret", client.secret}, {"Content-Type", "application/json"}};
    request.body = args;
    auto answer = http_send(request);
    EXPECT_TRUE(answer) << command;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << command << ": " << answer->body;
    return json::parse(answer->body).value_or(json::Value());
}

json::Value agent_call(std::uint16_t port, const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt) {
    auto answer = testing::api_call(port, method, path, std::move(body));
    EXPECT_TRUE(answer) << path;
    if (!answer) return nullptr;
    return json::parse(answer->body).value_or(json::Value());
}

// Gone, or a zombie waiting for whoever inherited it: it runs no more.
bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

std::set<std::string> visible_entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(".")) names.insert(name);
    }
    return names;
}

TEST(ClientRestart, AQueueLeftByAKilledClientRunsOnTheStoredContextAndTheKilledRunLeavesNoDraft) {
    const auto real_ffmpeg = platform::find_executable("ffmpeg");
    const auto real_ffprobe = platform::find_executable("ffprobe");
    if (!platform::find_executable("python3") || !real_ffmpeg || !real_ffprobe) {
        GTEST_SKIP() << "python3, ffmpeg and ffprobe are needed";
    }
    testing::TempDataRoot root;
    const auto [template_dir, config] =
        testing::install_local_video_template("helloint", testing::real_draft("helloint-subtitles-v0"));
    const fs::path task = testing::make_temp_dir("task");
    const fs::path clip = task / "input" / "clip.mp4";
    ASSERT_TRUE(testing::make_test_clip(clip, 4));
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    write_text_file(analysis, R"({"draft_name":"重启","template_slug":"helloint","template_dir":")" +
                                  template_dir.string() + R"(","template_config_file":")" + config.string() +
                                  R"(","source_video":{"file_path":")" + clip.string() + R"("},
        "subtitles":[{"text":"第一句","lines":["第一句"],"style_level":"01"}],"generation_plan":{}})");
    const fs::path drafts = testing::make_temp_dir("drafts");

    // The client's own FFmpeg tools, with one seam: while the hold file
    // exists, the core's probe waits, so the kill below lands in the middle
    // of a generation, after the draft's name was claimed.
    const fs::path bin = testing::make_temp_dir("bin");
    const fs::path hold = root.base() / "hold";
    const fs::path held = root.base() / "held";
    write_text_file(bin / "ffmpeg", "#!/bin/sh\nexec '" + real_ffmpeg->string() + "' \"$@\"\n");
    write_text_file(bin / "ffprobe", "#!/bin/sh\n"
                                     "case \"$(cat /proc/$PPID/comm)\" in python*)\n"
                                     "  if [ -e '" + hold.string() + "' ]; then\n"
                                     "    echo $$ $PPID > '" + held.string() + ".tmp'; mv '" + held.string() +
                                         ".tmp' '" + held.string() + "'; exec sleep 600\n"
                                     "  fi;;\n"
                                     "esac\n"
                                     "exec '" + real_ffprobe->string() + "' \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);

    const std::uint16_t api_port = free_port();
    Client first = start_client(root.base() / "first.out", api_port, bin);
    ClientGuard first_guard{first};
    ASSERT_GT(first.pid, 0);
    // What the page does when it opens: the drafts folder into the settings,
    // the login into the session store, then the runtime context.
    page_command(first, "save_client_setting",
                 R"({"key":"korrindo.draftOutputDir","value":")" + drafts.string() + R"("})");
    page_command(first, "save_auth_session", std::string(R"({"token":")") + kToken + R"("})");
    page_command(first, "update_agent_api_context",
                 R"({"input":{"ai_editing_enabled":true,"draft_output_dir":")" + drafts.string() +
                     R"(","video_editing_settings":{"source_trim":{"video_head_ms":1000}},"auth_token":")" + kToken +
                     R"(","api_base_urls":[")" + kWebService + R"("],"ai_preset_index":null}})");

    write_text_file(hold, "");
    std::vector<std::string> ids;
    for (const char* request_id : {"r1", "r2", "r3"}) {
        const auto job = agent_call(api_port, "POST", "/ai-editing/jobs",
                                    R"({"analysis_file":")" + analysis.string() + R"(","request_id":")" + request_id +
                                        R"("})");
        ASSERT_TRUE(job.is_object() && job.as_object().contains("job_id")) << json::write_compact(job);
        EXPECT_EQ(job.at("status"), ids.empty() ? "running" : "queued") << request_id;
        ids.emplace_back(job.at("job_id").as_string());
    }
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return fs::exists(held); }))
        << json::write_compact(agent_call(api_port, "GET", "/ai-editing/jobs/" + ids[0]));
    pid_t probe = 0;
    pid_t core = 0;
    std::ifstream(held) >> probe >> core;
    ASSERT_GT(probe, 0);
    EXPECT_NE(read_text_file("/proc/" + std::to_string(core) + "/cmdline").find("tarvo_draft_engine"),
              std::string::npos);
    fs::remove(hold);

    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);
    first.pid = -1;
    // The generation ends with its client: the core and the probe it started.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return process_ended(core); })) << "core " << core;
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return process_ended(probe); })) << "probe " << probe;

    // The next start, and no page opens.
    Client second = start_client(root.base() / "second.out", api_port, bin);
    ClientGuard second_guard{second};
    ASSERT_GT(second.pid, 0);
    std::vector<json::Value> jobs;
    for (const auto& id : ids) {
        json::Value job;
        EXPECT_TRUE(within(std::chrono::seconds(180), [&] {
            job = agent_call(api_port, "GET", "/ai-editing/jobs/" + id);
            const auto* state = job.is_object() ? job.as_object().if_contains("status") : nullptr;
            return state != nullptr && *state != "queued" && *state != "running";
        })) << id;
        jobs.push_back(job);
    }
    EXPECT_EQ(jobs[0].at("status"), "interrupted");
    EXPECT_EQ(jobs[0].at("error"), agent_api::kInterruptedMessage);
    std::set<std::string> written;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        ASSERT_EQ(jobs[i].at("status"), "succeeded") << json::write_compact(jobs[i]);
        const fs::path dir(std::string(jobs[i].at("result").at("draft").at("actual_draft_dir").as_string()));
        EXPECT_EQ(dir.parent_path(), drafts);
        EXPECT_TRUE(fs::is_regular_file(dir / "draft_content.json")) << dir;
        written.insert(dir.filename().string());
    }
    // The killed run's claim is gone: the first job after it took the name.
    EXPECT_EQ(written, (std::set<std::string>{"重启", "重启_2"}));
    std::set<std::string> expected = written;
    expected.insert("root_meta_info.json");
    EXPECT_EQ(visible_entries(drafts), expected);
    for (const auto& entry : fs::directory_iterator(drafts)) {
        EXPECT_EQ(entry.path().filename().string().find("tarvo-staging"), std::string::npos) << entry.path();
    }
    const auto index = parse_json(read_text_file(drafts / "root_meta_info.json"));
    EXPECT_EQ(index.at("all_draft_store").as_array().size(), 2u);

    // The context the agent finds is the one the page had pushed.
    const auto state = agent_call(api_port, "GET", "/status");
    EXPECT_EQ(state.at("ai_editing_enabled"), true);
    EXPECT_EQ(state.at("authenticated"), true);
    EXPECT_EQ(state.at("draft_output_dir"), json::Value(drafts.string()));
    EXPECT_EQ(state.at("api_base_urls"), parse_json(std::string(R"([")") + kWebService + R"("])"));
    EXPECT_EQ(state.at("port"), api_port);
    // And the page, when it opens, is told the port the API really serves on.
    EXPECT_EQ(page_command(second, "get_agent_api_context", "{}").at("port"), api_port);
    const auto saved = page_command(second, "save_agent_context_file",
                                    R"({"input":{"draft_output_dir":")" + drafts.string() + R"("}})");
    const auto context_file = parse_json(read_text_file(std::string(saved.at("agent_context_file").as_string())));
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
    EXPECT_EQ(context_file.at("local_api").at("base_url"), json::Value(base));
    EXPECT_EQ(context_file.at("local_api").at("editing_workbench_url_format"), json::Value(base + "/tarvo/{task_id}"));

    ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
    second.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tarvo
