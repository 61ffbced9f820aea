#pragma once
// The real client as a child process for the start-up tests: `tarvo --web`
// on the sandbox's data root, the page's commands through its web host's
// bridge, and the agent's calls to its local API.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fs.h"
#include "app/http_client.h"
#include "app/json.h"
#include "platform/process.h"
#include "startup/generation_test_support.h"
#include "support/json_helpers.h"

extern char** environ;

namespace tarvo::testing {

inline std::uint16_t free_port() {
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
// `api_port`, with `bin` first on its PATH (when given); its standard output
// goes to `out`, its standard error to `err` (when given).
inline Client start_client(const std::filesystem::path& out, std::uint16_t api_port,
                           const std::optional<std::filesystem::path>& bin = std::nullopt,
                           const std::optional<std::filesystem::path>& err = std::nullopt) {
    std::vector<std::string> env{"TARVO_AGENT_API_PORT=" + std::to_string(api_port),
                                 "TARVO_WEB_SERVICE_ORIGIN=https://api.example.test",
                                 "PATH=" + (bin ? bin->string() + ":" : std::string()) + std::getenv("PATH")};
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
    if (err) ::posix_spawn_file_actions_addopen(&actions, 2, err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// A command as the page sends it through the web host's bridge, answered or
// not (the client may be killed under it).
inline std::expected<HttpResponse, HttpError> page_call(const Client& client, const std::string& command,
                                                        const std::string& args) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(client.web_port) + "/ipc/" + command;
    request.headers = {{"X-Tarvo-Secret", client.secret}, {"Content-Type", "application/json"}};
    request.body = args;
    // An installation answers when it is done.
    request.head_timeout = std::chrono::minutes(3);
    return http_send(request);
}

inline json::Value page_command(const Client& client, const std::string& command, const std::string& args) {
    auto answer = page_call(client, command, args);
    EXPECT_TRUE(answer) << command;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << command << ": " << answer->body;
    return json::parse(answer->body).value_or(json::Value());
}

inline json::Value agent_call(std::uint16_t port, const std::string& method, const std::string& path,
                              std::optional<std::string> body = std::nullopt) {
    auto answer = api_call(port, method, path, std::move(body));
    EXPECT_TRUE(answer) << path;
    if (!answer) return nullptr;
    return json::parse(answer->body).value_or(json::Value());
}

// SIGTERM, then the exit status once it has ended.
inline int stop_client(Client& client, int signal_number = SIGTERM) {
    int status = 0;
    EXPECT_EQ(::kill(client.pid, signal_number), 0);
    EXPECT_EQ(::waitpid(client.pid, &status, 0), client.pid);
    client.pid = -1;
    return status;
}

// Gone, or a zombie waiting for whoever inherited it: it runs no more.
inline bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const auto stat = read_process_stat(pid);
    return !stat || stat->state == 'Z';
}

// A login that holds until 2100 ({"exp":4102444800}).
inline constexpr const char* kLongLogin = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";

// What the page does when it opens: the drafts folder into the settings, the
// login into the session store, then the runtime context with the switch on
// (`settings`: the editing settings it pushes, as JSON).
inline void push_page_context(const Client& client, const std::filesystem::path& drafts,
                              const std::string& settings = "null") {
    page_command(client, "save_client_setting",
                 R"({"key":"korrindo.draftOutputDir","value":")" + drafts.string() + R"("})");
    page_command(client, "save_auth_session", std::string(R"({"token":")") + kLongLogin + R"("})");
    page_command(client, "update_agent_api_context",
                 R"({"input":{"ai_editing_enabled":true,"draft_output_dir":")" + drafts.string() +
                     R"(","video_editing_settings":)" + settings + R"(,"auth_token":")" + kLongLogin +
                     R"(","api_base_urls":["https://api.example.test"],"ai_preset_index":null}})");
}

// The analysis file of one video-template job on the real subtitle draft
// (the template installed in the local library), with a clip of `seconds`.
inline std::filesystem::path write_video_template_analysis(const std::string& draft_name, int seconds) {
    namespace fs = std::filesystem;
    const auto [template_dir, config] = install_local_video_template("helloint", real_draft("helloint-subtitles-v0"));
    const fs::path task = make_temp_dir("task");
    const fs::path clip = task / "input" / "clip.mp4";
    EXPECT_TRUE(make_test_clip(clip, seconds));
    const fs::path analysis = task / "output" / "video_template_analysis.json";
    write_text_file(analysis, R"({"draft_name":")" + draft_name + R"(","template_slug":"helloint","template_dir":")" +
                                  template_dir.string() + R"(","template_config_file":")" + config.string() +
                                  R"(","source_video":{"file_path":")" + clip.string() + R"("},
        "subtitles":[{"text":"第一句","lines":["第一句"],"style_level":"01"}],"generation_plan":{}})");
    return analysis;
}

// A folder to put first on the client's PATH: the real FFmpeg tools, with
// one seam. While `hold` exists, a probe the core starts writes "<its pid>
// <the core's pid>" to `held` and waits for good, so a test can act in the
// middle of a generation, after the draft's name was claimed.
inline std::filesystem::path make_holding_ffmpeg_bin(const std::filesystem::path& hold,
                                                     const std::filesystem::path& held) {
    namespace fs = std::filesystem;
    const auto real_ffmpeg = platform::find_executable("ffmpeg");
    const auto real_ffprobe = platform::find_executable("ffprobe");
    const fs::path bin = make_temp_dir("bin");
    if (!real_ffmpeg || !real_ffprobe) return bin;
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
    return bin;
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

}  // namespace tarvo::testing
