// The real client killed outright in the middle of a queue, then started
// again with no page open: the jobs it left queued run on the context the
// page had pushed, and the generation it was running died with it and left
// no draft behind.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent_api/job_store.h"
#include "app/digest.h"
#include "agent_context_file/context_file.h"
#include "app/sqlite.h"
#include "bgm_packaging/bgm_library.h"
#include "platform/process.h"
#include "sucai/storage.h"
#include "startup/client_process_test_support.h"
#include "support/json_helpers.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"
#include "templates/library_paths.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::agent_call;
using testing::Client;
using testing::ClientGuard;
using testing::free_port;
using testing::page_call;
using testing::page_command;
using testing::parse_json;
using testing::process_ended;
using testing::start_client;
using testing::within;
using testing::read_text_file;
using testing::write_text_file;

// What start_client gives the client as its web service origin.
constexpr const char* kWebService = "https://api.example.test";

// Takes the names of the folder itself, not of what lies below it. Names starting with a dot are
// passed over, so a caller that must see those too has to walk the folder itself. A missing folder
// throws.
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
    const fs::path analysis = testing::write_video_template_analysis("重启", 4);
    const fs::path drafts = testing::make_temp_dir("drafts");

    // The client's own FFmpeg tools, with one seam: while the hold file
    // exists, the core's probe waits, so the kill below lands in the middle
    // of a generation, after the draft's name was claimed.
    const fs::path hold = root.base() / "hold";
    const fs::path held = root.base() / "held";
    const fs::path bin = testing::make_holding_ffmpeg_bin(hold, held);

    // Picked once and given to both clients, so the port and base URL checks near the end compare
    // against the same number that the first client served on.
    const std::uint16_t api_port = testing::free_port();
    Client first = start_client(root.base() / "first.out", api_port, bin);
    ClientGuard first_guard{first};
    ASSERT_GT(first.pid, 0);
    testing::push_page_context(first, drafts, R"({"source_trim":{"video_head_ms":1000}})");

    // The hold file has to be there before the first job is posted: a job may start at once, and
    // its probe would otherwise run through before the kill.
    write_text_file(hold, "");
    std::vector<std::string> ids;
    for (const char* request_id : {"r1", "r2", "r3"}) {
        // The body is joined from raw strings, so the analysis path must hold no character that
        // JSON would need escaped.
        const auto job = agent_call(api_port, "POST", "/ai-editing/jobs",
                                    R"({"analysis_file":")" + analysis.string() + R"(","request_id":")" + request_id +
                                        R"("})");
        ASSERT_TRUE(job.is_object() && job.as_object().contains("job_id")) << json::write_compact(job);
        // The id is appended after this check, so `ids` is still empty for r1, which must be
        // running. For r2 and r3 it is not, and they must wait as queued.
        EXPECT_EQ(job.at("status"), ids.empty() ? "running" : "queued") << request_id;
        ids.emplace_back(job.at("job_id").as_string());
    }
    ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return fs::exists(held); }))
        << json::write_compact(agent_call(api_port, "GET", "/ai-editing/jobs/" + ids[0]));
    // The held file carries two numbers, the probe's pid and then the core's. Both start at 0, so
    // a file that cannot be read fails the check below instead of leaving a stray pid to look at.
    pid_t probe = 0;
    pid_t core = 0;
    std::ifstream(held) >> probe >> core;
    ASSERT_GT(probe, 0);
    // Shows that the second pid is the draft engine itself, so that the later check on its end
    // speaks of the right process. The arguments in cmdline are parted by NUL bytes, which a
    // search through a std::string passes over.
    EXPECT_NE(read_text_file("/proc/" + std::to_string(core) + "/cmdline").find("tarvo_draft_engine"),
              std::string::npos);
    // It must be gone before the second start, or the probes of the queued jobs would be held as
    // well and those jobs would not finish.
    fs::remove(hold);

    // SIGKILL cannot be caught, so the client gets no chance to tidy up or to save its queue.
    // Whatever the second start knows of the jobs was stored before this line.
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    int status = 0;
    // Reaping the client makes sure that it has ended before the second one starts on the same
    // port. The pid is then set to -1, because the kernel may give a reaped number to another
    // process.
    ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);
    first.pid = -1;
    // The generation ends with its client: the core and the probe it started.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return process_ended(core); })) << "core " << core;
    // The probe is polled for, as the core is, because waitpid works only for the test's own
    // children and these were started further down.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return process_ended(probe); })) << "probe " << probe;

    // The next start, and no page opens.
    Client second = start_client(root.base() / "second.out", api_port, bin);
    ClientGuard second_guard{second};
    ASSERT_GT(second.pid, 0);
    std::vector<json::Value> jobs;
    for (const auto& id : ids) {
        json::Value job;
        // A job counts as ended once its status is there and is neither queued nor running. A
        // reply without a status is simply asked for again. `job` is captured by reference, so the
        // last reply is what gets stored, in the order of `ids`.
        EXPECT_TRUE(within(std::chrono::seconds(180), [&] {
            job = agent_call(api_port, "GET", "/ai-editing/jobs/" + id);
            const auto* state = job.is_object() ? job.as_object().if_contains("status") : nullptr;
            return state != nullptr && *state != "queued" && *state != "running";
        })) << id;
        jobs.push_back(job);
    }
    // The job that was running at the kill is not run again: it is closed with the interruption
    // message, and only the two that were still queued go on.
    EXPECT_EQ(jobs[0].at("status"), "interrupted");
    EXPECT_EQ(jobs[0].at("error"), agent_api::kInterruptedMessage);
    std::set<std::string> written;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        ASSERT_EQ(jobs[i].at("status"), "succeeded") << json::write_compact(jobs[i]);
        // The folder is taken from the job's own result rather than guessed from the name, so the
        // parent check shows that the draft went to the folder from the pushed context.
        const fs::path dir(std::string(jobs[i].at("result").at("draft").at("actual_draft_dir").as_string()));
        EXPECT_EQ(dir.parent_path(), drafts);
        EXPECT_TRUE(fs::is_regular_file(dir / "draft_content.json")) << dir;
        // Gathered in a set, because the order of the names is not what counts. Two jobs reporting
        // the same folder would leave one entry and fail the comparison below.
        written.insert(dir.filename().string());
    }
    // The killed run's claim is gone: the first job after it took the name.
    EXPECT_EQ(written, (std::set<std::string>{"重启", "重启_2"}));
    // The comparison is exact: two draft folders and the index. A folder left by the killed run
    // under another visible name would fail here.
    std::set<std::string> expected = written;
    expected.insert("root_meta_info.json");
    EXPECT_EQ(visible_entries(drafts), expected);
    // visible_entries leaves out names that start with a dot, so this second pass reads the raw
    // listing and would catch a hidden staging folder too.
    for (const auto& entry : fs::directory_iterator(drafts)) {
        EXPECT_EQ(entry.path().filename().string().find("tarvo-staging"), std::string::npos) << entry.path();
    }
    // The index must agree with the folders: two entries, with none for the run that was killed.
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
    // The file is read back from the path in the reply, so the checks cover what was written to
    // disk and not just what the command answered.
    const auto context_file = parse_json(read_text_file(std::string(saved.at("agent_context_file").as_string())));
    const std::string base = "http://127.0.0.1:" + std::to_string(api_port);
    EXPECT_EQ(context_file.at("local_api").at("base_url"), json::Value(base));
    EXPECT_EQ(context_file.at("local_api").at("editing_workbench_url_format"), json::Value(base + "/tarvo/{task_id}"));

    ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
    second.pid = -1;
    // A client ended by the default action of SIGTERM would not count as exited, so this asks for
    // an orderly shutdown with code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A package on loopback: every request gets the head and the first
// `held_after` bytes of the body, and the rest once released.
class HeldPackageServer {
public:
    // `held_after` must not exceed the size of the body, because serve cuts the body there and
    // substr throws for a start past the end.
    HeldPackageServer(std::string body, std::size_t held_after) : body_(std::move(body)), held_after_(held_after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in `address` is still zero, so the kernel picks a free one. getsockname below
        // reads it back for url().
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        // Started last, once the listener and the port are set, because the thread uses the
        // members right away.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Setting `stopping_` frees the connections that wait for a release, and
    // the shutdown wakes the blocked accept. The acceptor is joined before the connections, so the
    // list no longer grows while it is walked. The listener is closed last, when no thread can
    // still be using its number.
    ~HeldPackageServer() {
        {
            // Without the lock, a connection could find both flags unset, miss the notification
            // and then sleep for good.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ffmpeg-linux.zip"; }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Stays set for the rest of the server's life, so requests that come later are
            // answered whole at once. The probe step relies on this by releasing before the client
            // even starts.
            released_ = true;
        }
        wake_.notify_all();
    }
    int requests() const { return requests_.load(); }

private:
    // Each connection gets its own thread, so one held at the middle of the body does not keep
    // others from being accepted. The loop ends when accept fails, which the destructor's shutdown
    // brings about.
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // The flag check and the append share one lock, so a connection that arrives during
            // the stop is closed here and gets no thread.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL matters because
            // the tests kill clients in the middle of a download: writing to the broken connection
            // would otherwise raise SIGPIPE and end the test process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void serve(int fd) {
        std::string head;
        char buffer[4096];
        // Reads up to the blank line that ends the request head; method and path are not looked
        // at. A peer that closes early ends the loop as well and is still counted.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Counted before a byte of the reply goes out, so requests() says that a request came in,
        // not that part of the body has reached the client's disk.
        ++requests_;
        const std::string_view body = body_;
        // The length announced is that of the whole body although only the first part follows. The
        // client therefore knows that the download is incomplete and keeps waiting for the rest.
        bool ok = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n") &&
                  send_all(fd, body.substr(0, held_after_));
        if (ok) {
            // The lock lives only in this block, so the remaining bytes are sent without it and
            // several connections can send at the same time.
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return released_ || stopping_; });
            ok = !stopping_;
        }
        if (ok) send_all(fd, body.substr(held_after_));
        ::close(fd);
    }

    std::string body_;
    std::size_t held_after_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the connection threads count without taking `mutex_` while the test thread
    // polls.
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    bool stopping_ = false;
    std::thread acceptor_;
    // Appended to under `mutex_` by the acceptor. The destructor walks it without the lock, which
    // holds only because the acceptor has been joined by then.
    std::vector<std::thread> connections_;
};

// An FFmpeg package whose ffmpeg, while `hold` exists, writes its pid to
// `held` and sleeps, holding the installation in its probe.
std::string ffmpeg_package(const fs::path& hold, const fs::path& held) {
    // The pid is written to a temporary name and then moved, so whoever waits for `held` never
    // finds it empty. `exec` keeps the shell's pid, so the number written is that of the sleep.
    // Without the hold file the script prints a version and ends. The paths stand in single quotes
    // and must contain none.
    const std::string ffmpeg = "#!/bin/sh\nif [ -e '" + hold.string() + "' ]; then echo $$ > '" + held.string() +
                               ".tmp'; mv '" + held.string() + ".tmp' '" + held.string() +
                               "'; exec sleep 600; fi\necho 'ffmpeg version 6.0-test'\n";
    // The mode 0100755 marks a regular file that may be executed, which the two scripts need once
    // unpacked. The padding is stored uncompressed, since 2 MiB of one letter would deflate to
    // almost nothing; so the package is larger than 2 MiB and half of it is more than 1 MiB.
    return testing::build_zip({
        {.name = "ffmpeg-6.0/bin/ffmpeg", .data = ffmpeg, .unix_mode = 0100755},
        {.name = "ffmpeg-6.0/bin/ffprobe", .data = "#!/bin/sh\necho 'ffprobe version 6.0-test'\n", .unix_mode = 0100755},
        // Enough that the held part of the download is a real part.
        {.name = "ffmpeg-6.0/share/padding.bin", .data = std::string(2 * 1024 * 1024, 'p'), .method = testing::kZipStored},
    });
}

std::string install_args(const HeldPackageServer& server, const std::string& package) {
    // The digest is taken from the same bytes the server sends, so a complete download matches it
    // and one cut short does not.
    return R"({"downloadUrl":")" + server.url() + R"(","sha256":")" + sha256_hex(package) + R"("})";
}

// Every entry below the runtime folder that an installation makes only for
// itself: staging folders and runtimes moved aside.
std::vector<std::string> install_leftovers(const fs::path& data_root) {
    std::vector<std::string> found;
    const fs::path runtime = data_root / "runtime";
    // No runtime folder means that nothing was left. Without this return the recursive walk would
    // throw on the missing path.
    if (!fs::exists(runtime)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(runtime)) {
        const std::string name = entry.path().filename().string();
        // A partial download ends in `.part` and matches neither pattern, so it is not counted: a
        // client may keep it.
        if (name.starts_with("_installing_") || name.find(".previous-") != std::string::npos) {
            found.push_back(entry.path().lexically_relative(data_root).string());
        }
    }
    return found;
}

// The exit status is dropped, so this serves SIGKILL and SIGTERM alike. A failed ASSERT in here
// returns only from this function and not from the test that called it.
void kill_and_wait(Client& client, int signal) {
    ASSERT_EQ(::kill(client.pid, signal), 0);
    ASSERT_EQ(::waitpid(client.pid, nullptr, 0), client.pid);
    client.pid = -1;
}

// The threads of this process whose signal mask leaves `signal_number` open,
// the main thread left out (it waits for the signal with it open).
std::vector<pid_t> threads_open_to(pid_t pid, int signal_number) {
    std::vector<pid_t> open;
    // Each thread has a folder here named by its thread id, and the main thread's id equals the
    // pid. A thread that ends during the walk has no status left to read and is simply not listed.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigBlk:")) continue;
            // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15, so its bit is
            // 0x4000: a mask of 0000000000004000 blocks it and the thread is left out, while a
            // mask of zeros adds it. substr(7) drops the label, and stoull skips the tab after it.
            const auto blocked = std::stoull(line.substr(7), nullptr, 16);
            if (tid != pid && (blocked & (1ULL << (signal_number - 1))) == 0) open.push_back(tid);
        }
    }
    return open;
}

// The web engine's libraries start threads while they load, before the
// client can block the termination signals; the kernel may hand a SIGTERM to
// one of them. It must end the client as cleanly as one the main thread takes.
TEST(ClientStop, ASigtermLandingOnALibraryThreadEndsTheClientCleanly) {
    testing::TempDataRoot root;
    Client client = start_client(root.base() / "out.txt", free_port());
    ClientGuard guard{client};
    ASSERT_FALSE(client.secret.empty());
    const auto open = threads_open_to(client.pid, SIGTERM);
    if (open.empty()) GTEST_SKIP() << "every thread of the client blocks SIGTERM";
    // tgkill aims at one thread. A plain kill would let the kernel choose among the threads that
    // have the signal open, and the main thread might take it.
    ASSERT_EQ(::syscall(SYS_tgkill, client.pid, open.front(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(client.pid, &status, 0), client.pid);
    client.pid = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The exit code means something only for a process that exited; for one ended by a signal, the
    // check above has already reported the number.
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A search hands its vector file to the background; a client stopped right
// after it still leaves the file whole (no half-written sibling), so the
// next start reads it instead of every vector's text.
TEST(ClientStop, ANormalStopRightAfterASearchLeavesItsVectorFileWhole) {
    testing::TempDataRoot root;
    Client client = start_client(root.base() / "out.txt", free_port());
    ClientGuard guard{client};
    ASSERT_FALSE(client.secret.empty());
    // Asked first because the test writes its rows straight into the database below without
    // creating a table, so the client must have set it up by then.
    page_command(client, "get_sucai_db_status", "{}");
    // 3000 vectors of 768 numbers make 2,304,000 values, enough that writing the file takes time
    // and the stop can fall into it.
    constexpr int kMaterials = 3000;
    constexpr int kDimensions = 768;
    {
        // Opened inside a block of its own, so the test's handle is gone before the client is
        // asked to work on the same file.
        auto db = sqlite::Database::open(sucai::sucai_db_file_path());
        ASSERT_TRUE(db) << db.error();
        std::string sql =
            "BEGIN; INSERT INTO libraries (id, name, root_path, created_at, updated_at) VALUES ('lib', '库', '/lib', 1, "
            "1);";
        // The rows join one transaction and go to SQLite in a single call; otherwise each insert
        // would be committed by itself. The ids run from m0 to m2999 and contain no quote, so they
        // can be joined into the text.
        for (int i = 0; i < kMaterials; ++i) {
            const std::string id = "m" + std::to_string(i);
            sql += "INSERT INTO materials (id, library_id, path, relative_path, file_name, type, summary, "
                   "keywords_json, analysis_status, created_at, updated_at) VALUES ('" +
                   id + "', 'lib', '/lib/" + id + ".mp4', '" + id + ".mp4', '" + id +
                   ".mp4', 'video', '海边', '[]', 'completed', 1, 1);";
        }
        ASSERT_TRUE(db->exec(sql + "COMMIT;"));
    }
    json::Array items;
    for (int i = 0; i < kMaterials; ++i) {
        json::Array vector;
        // Gives repeatable values from 0 to 96/97 that differ between neighbouring materials. For
        // i = 1 and d = 2 it is (31 + 14) % 97 = 45, so 45/97 or about 0.46.
        for (int d = 0; d < kDimensions; ++d) vector.emplace_back(static_cast<double>((i * 31 + d * 7) % 97) / 97.0);
        items.emplace_back(json::Object{{"id", "m" + std::to_string(i)}, {"source_hash", "h"}, {"embedding", vector}});
    }
    const auto saved = page_command(
        client, "save_sucai_embeddings",
        json::write_compact(json::Object{{"provider", "p"}, {"model", "m"}, {"items", std::move(items)}}));
    ASSERT_EQ(saved.at("saved").as_int64(), kMaterials) << json::write_compact(saved);
    json::Array query;
    // The query needs the same number of dimensions as the saved vectors, and the search below
    // names the same provider and model, so that the two can be compared.
    for (int d = 0; d < kDimensions; ++d) query.emplace_back(1.0);
    const auto found = page_command(
        client, "search_sucai_materials",
        json::write_compact(json::Object{
            {"query", "海边"}, {"queryEmbedding", query}, {"embeddingProvider", "p"}, {"embeddingModel", "m"}}));
    // The mode shows that the search used the vectors. Without that, the look at the vector file
    // at the end would prove nothing.
    ASSERT_EQ(found.at("mode").as_string(), "semantic") << json::write_compact(found);
    // Nothing may wait between the search and this stop: the test is about the file still being
    // written in the background when the client is told to end.
    EXPECT_EQ(testing::stop_client(client), 0);

    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder gives an empty walk instead of an exception, and the
    // count below then reports that there is no vector file.
    for (const auto& entry : fs::directory_iterator(sucai::sucai_root_dir() / "vector-cache", ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Exactly one entry: a half-written sibling left beside the finished file would make it two.
    ASSERT_EQ(names.size(), 1u) << (names.empty() ? "no vector file" : names.front());
    EXPECT_TRUE(names.front().starts_with("vectors-") && names.front().ends_with(".f32")) << names.front();
}

TEST(ClientRestart, AnInstallationKilledAtEachStepLeavesNothingOfItsOwnAfterARestart) {
    enum class Step { download, probe };
    // Two signals by two steps give four runs, each with its own data root, server and clients, so
    // nothing carries over from one run to the next.
    for (const int signal : {SIGKILL, SIGTERM}) {
        for (const Step step : {Step::download, Step::probe}) {
            SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") +
                         (step == Step::download ? " while downloading" : " while probing"));
            testing::TempDataRoot root;
            const fs::path hold = root.base() / "hold";
            const fs::path held = root.base() / "held";
            const std::string package = ffmpeg_package(hold, held);
            HeldPackageServer server(package, package.size() / 2);
            const fs::path bin = testing::make_temp_dir("bin");
            // For the probe step the server is released up front, so the download runs through and
            // the hold file stops the installation afterwards. For the download step it is the
            // other way round: no hold file, and a server that stops at half.
            if (step == Step::probe) {
                write_text_file(hold, "");
                server.release();
            }
            Client first = start_client(root.base() / "first.out", free_port(), bin);
            ClientGuard first_guard{first};
            ASSERT_GT(first.pid, 0);
            // The call does not return while the installation is held, so it gets its own thread
            // and leaves the test free to kill the client. Its reply is ignored, as the client
            // dies before it can finish.
            std::thread install([&] { (void)page_call(first, "install_ffmpeg_runtime", install_args(server, package)); });
            pid_t sleeper = 0;
            if (step == Step::download) {
                // The partial file is named by the digest of the URL, not of the package.
                const fs::path part = root.data_root() / "runtime" / "downloads" / (sha256_hex(server.url()) + ".part");
                ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
                    std::error_code ec;
                    // On failure file_size returns the largest value there is, which is above 0 as
                    // well. `!ec` is what keeps a missing file from passing for a started
                    // download.
                    return fs::file_size(part, ec) > 0 && !ec;
                }));
            } else {
                ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return fs::exists(held); }));
                std::ifstream(held) >> sleeper;
                EXPECT_FALSE(install_leftovers(root.data_root()).empty()) << "the probe runs in a staging folder";
            }
            kill_and_wait(first, signal);
            // Joined after the kill, because the call ends when its connection breaks. Joining
            // first would wait for an installation that is being held.
            install.join();
            // The sleeping probe may outlive a killed client, so the test ends it by itself. The
            // check for a pid above 0 matters: kill with pid 0 would hit the test's own process
            // group.
            if (sleeper > 0) ::kill(sleeper, SIGKILL);

            // The next start mends what the killed one left.
            fs::remove(hold);
            Client second = start_client(root.base() / "second.out", free_port(), bin);
            ClientGuard second_guard{second};
            ASSERT_GT(second.pid, 0);
            // Checked without polling, so the clean-up must be finished by the time start_client
            // returns.
            EXPECT_EQ(install_leftovers(root.data_root()), std::vector<std::string>{});
            // An interrupted installation must not have put anything in the final place, where a
            // half-made runtime could be taken for a whole one.
            EXPECT_FALSE(fs::exists(root.data_root() / "runtime" / "ffmpeg"));
            // And the installation runs to its end from there.
            server.release();
            // The hold file is gone and the server released, so in both steps this installation
            // meets no stop. It uses the same URL and digest as the one that was killed.
            const auto status = page_command(second, "install_ffmpeg_runtime", install_args(server, package));
            ASSERT_TRUE(status.is_object()) << json::write_compact(status);
            EXPECT_EQ(status.at("installed"), true) << json::write_compact(status);
            EXPECT_EQ(install_leftovers(root.data_root()), std::vector<std::string>{});
            kill_and_wait(second, SIGTERM);
        }
    }
}

TEST(ClientRestart, TwoClientsInstallingOneRuntimeBothEndWithTheVerifiedFileAndACleanUpLeavesTheirDownload) {
    testing::TempDataRoot root;
    const std::string package = ffmpeg_package(root.base() / "no-hold", root.base() / "never");
    HeldPackageServer server(package, package.size() / 2);
    const fs::path bin = testing::make_temp_dir("bin");
    Client first = start_client(root.base() / "first.out", free_port(), bin);
    ClientGuard first_guard{first};
    // A later start on a data root in use hands over to the running client;
    // this one is let through to show what the stores' locks hold against.
    ::setenv("TARVO_ALLOW_SECOND_CLIENT", "1", 1);
    Client second = start_client(root.base() / "second.out", free_port(), bin);
    ::unsetenv("TARVO_ALLOW_SECOND_CLIENT");
    ClientGuard second_guard{second};
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);

    const std::string args = install_args(server, package);
    // Optional, so that a reply that never came can be told from one that is null. The two threads
    // write these, and the test reads them only after both joins.
    std::optional<json::Value> first_status;
    std::optional<json::Value> second_status;
    std::thread first_install([&] { first_status = page_command(first, "install_ffmpeg_runtime", args); });
    // The second installation starts only after the first one's request has arrived, so it is the
    // first client's download that is under way.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return server.requests() == 1; }));
    std::thread second_install([&] { second_status = page_command(second, "install_ffmpeg_runtime", args); });

    // The clean-up of the other client leaves the download that runs.
    const fs::path part = root.data_root() / "runtime" / "downloads" / (sha256_hex(server.url()) + ".part");
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > 0 && !ec;
    }));
    // The server is still holding back the second half, so the download cannot have ended when the
    // clean-up runs. Releasing before this line would leave the check on the partial file without
    // meaning.
    const auto cleared = page_command(second, "clear_cache", "{}");
    EXPECT_TRUE(cleared.is_string()) << json::write_compact(cleared);
    EXPECT_TRUE(fs::exists(part));

    server.release();
    first_install.join();
    second_install.join();
    for (const auto* status : {&first_status, &second_status}) {
        ASSERT_TRUE(*status && (*status)->is_object());
        EXPECT_EQ((*status)->at("installed"), true) << json::write_compact(**status);
    }
    const auto record = parse_json(read_text_file(root.data_root() / "runtime" / "ffmpeg" / "pellori-ffmpeg-runtime.json"));
    // The installed runtime is recorded with the digest of the package, so the file that both
    // clients end up with is the one that was asked for.
    EXPECT_EQ(record.at("sha256"), json::Value(sha256_hex(package))) << json::write_compact(record);
    EXPECT_EQ(install_leftovers(root.data_root()), std::vector<std::string>{});
}


// The one file set aside beside `store`, under the name every store uses.
fs::path kept_aside(const fs::path& store) {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(store.parent_path())) {
        // Only the beginning of the name is compared, as in bgm-library.json.broken- for the music
        // index; what follows it does not matter.
        if (entry.path().filename().string().starts_with(store.filename().string() + ".broken-")) {
            aside.push_back(entry.path());
        }
    }
    // No file and several files both fail here, so an empty path returned to the caller always
    // comes with a failure already reported.
    EXPECT_EQ(aside.size(), 1u) << store;
    return aside.empty() ? fs::path() : aside[0];
}

// Whether exactly one of `texts` names `file`, and nothing else is there.
::testing::AssertionResult tells_once(const json::Value& texts, const fs::path& file) {
    // The tests run from left to right and each one makes the next access valid: an array, of one
    // element, that is a string, that contains the path.
    if (!texts.is_array() || texts.as_array().size() != 1 || !texts.as_array()[0].is_string() ||
        std::string(texts.as_array()[0].as_string()).find(file.string()) == std::string::npos) {
        return ::testing::AssertionFailure() << json::write_compact(texts) << " does not name " << file;
    }
    return ::testing::AssertionSuccess();
}

TEST(ClientRestart, EveryStoreSetAsideIsToldToThePageOnceNamingTheFileKeptAside) {
    testing::TempDataRoot root;
    // Found at start: the music index and the agent's context file.
    const fs::path music = bgm_packaging::bgm_library_index_path();
    const fs::path context = agent_context::agent_context_file_path();
    // Found when the page lists the library, and when a deletion meets it.
    const fs::path hot = templates::local_hot_template_index_path();
    const fs::path video = templates::local_video_template_index_path();
    // The array is never closed, so the text does not parse as JSON. The same text is compared
    // later with the file set aside, which shows that the damaged content was kept unchanged.
    for (const auto& store : {music, context, hot, video}) write_text_file(store, "{\"items\": [");

    Client client = start_client(root.base() / "client.out", free_port(), testing::make_temp_dir("bin"));
    ClientGuard guard{client};
    ASSERT_GT(client.pid, 0);
    const fs::path music_aside = kept_aside(music);
    const fs::path context_aside = kept_aside(context);
    EXPECT_EQ(read_text_file(music_aside), "{\"items\": [");
    EXPECT_EQ(read_text_file(context_aside), "{\"items\": [");
    // The start made the agent's file anew.
    EXPECT_TRUE(parse_json(read_text_file(context)).is_object());

    const auto at_start = page_command(client, "take_store_notices", "{}");
    ASSERT_TRUE(at_start.is_array()) << json::write_compact(at_start);
    // Exactly two: the damaged hot and video template stores have not been read yet and must not
    // be reported at this point.
    ASSERT_EQ(at_start.as_array().size(), 2u) << json::write_compact(at_start);
    for (const auto& file : {music_aside, context_aside}) {
        const auto& texts = at_start.as_array();
        // Counted file by file, because the order of the notices is not part of what is promised.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const json::Value& text) {
                                    return std::string(text.as_string()).find(file.string()) != std::string::npos;
                                }),
                  1)
            << file << " in " << json::write_compact(at_start);
    }
    // Told once: neither the dock nor the library's own reply tells it again.
    EXPECT_EQ(page_command(client, "take_store_notices", "{}"), parse_json("[]"));
    const auto library = page_command(client, "list_user_bgm_library", "{}");
    ASSERT_TRUE(library.is_object()) << json::write_compact(library);
    EXPECT_EQ(json::write_compact(library.at("warnings")).find("bgm-library.json.broken-"), std::string::npos)
        << json::write_compact(library);

    // The listing that finds the damage tells it in its reply, and only there.
    const auto listed = page_command(client, "list_local_hot_templates", "{}");
    ASSERT_TRUE(listed.is_object()) << json::write_compact(listed);
    // kept_aside is called only after the listing, since it is the listing that moves this store
    // aside.
    EXPECT_TRUE(tells_once(listed.at("warnings"), kept_aside(hot)));
    EXPECT_EQ(page_command(client, "take_store_notices", "{}"), parse_json("[]"));

    // A deletion has no list to tell it in: the dock does.
    const auto deleted = page_call(client, "delete_local_video_template", R"({"slug":"nobody"})");
    ASSERT_TRUE(deleted);
    // The raw reply is searched because the command answers with a refusal. The damaged library
    // holds no template to find, so the slug is reported as not found rather than the damage.
    EXPECT_NE(deleted->body.find("未找到要删除的本地视频模板：nobody"), std::string::npos) << deleted->body;
    EXPECT_TRUE(tells_once(page_command(client, "take_store_notices", "{}"), kept_aside(video)));
    const auto video_listed = page_command(client, "list_local_video_templates", "{}");
    ASSERT_TRUE(video_listed.is_object()) << json::write_compact(video_listed);
    // The damaged file has been moved aside and its notice taken, so this listing has nothing to
    // warn of and leaves the key out altogether.
    EXPECT_FALSE(video_listed.as_object().contains("warnings")) << json::write_compact(video_listed);
}

}  // namespace
}  // namespace tarvo
