#include "startup/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>

#include "agent_api/job_store.h"
#include "agent_api/local_api.h"
#include "agent_context/agent_environment.h"
#include "generation/draft_receipt.h"
#include "generation/python_core.h"
#include "generation/video_template.h"
#include "ipc/dispatcher.h"
#include "maintenance/cache_cleanup.h"
#include "host/web/web_host.h"
#ifdef TARVO_HAVE_GTK_HOST
#include "host/gtk/gtk_host.h"
#endif
#include "shell/asset_scope.h"
#include "startup/commands.h"
#include "startup/instance.h"
#include "startup/setup.h"
#include "sucai/search.h"
#include "app/clock.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/shipped_resources.h"
#include "app/sqlite.h"
#include "app/store_notices.h"
#include "platform/descriptors.h"
#include "platform/process.h"

namespace tarvo {

namespace {

constexpr const char* kStartupFailurePrefix = "AI 剪辑任务队列初始化失败：";

// Where each job's runs keep their draft receipt while its end may be lost,
// beside the jobs database.
std::filesystem::path receipts_dir(const std::filesystem::path& jobs_db) {
    return jobs_db.parent_path() / "ai-editing-receipts";
}

std::filesystem::path receipt_of(const std::filesystem::path& jobs_db, const std::string& job_id) {
    return receipts_dir(jobs_db) / (job_id + ".json");
}

// What a previous run left of the jobs it ran. A job whose engine had
// published its draft goes back to the queue: its next run answers from the
// receipt and records the success as any run does. For every other receipt
// the drafts folder is put right (a whole draft the index never listed is
// taken back, half-made folders and temporary files go) and the receipt
// goes. The jobs still running after that are interrupted, with no draft.
Status recover_running_jobs(sqlite::Database& db, const std::filesystem::path& jobs_db) {
    auto running = agent_api::running_ai_editing_jobs(db);
    if (!running) return fail("恢复 AI 剪辑任务状态失败：" + running.error());
    std::set<std::string> requeued;
    for (const auto& job : *running) {
        if (!generation::published_draft_answer(receipt_of(jobs_db, job.id))) continue;
        if (TRY(agent_api::requeue_running_ai_editing_job(db, job.id)) == 1) requeued.insert(job.id);
    }
    for (const auto& entry : list_dir_sorted(receipts_dir(jobs_db))) {
        const std::string name = entry.path().filename().string();
        // Anything else there is the temporary file of a receipt write the
        // kill cut short.
        if (name.ends_with(".json")) {
            if (requeued.contains(name.substr(0, name.size() - 5))) continue;
            generation::settle_lost_draft(entry.path());
        }
        ::unlink(entry.path().c_str());
    }
    return agent_api::interrupt_running_jobs(db, unix_micros_now());
}

// Each attempt waits out the database's busy time (5 s).
constexpr int kJobsDbLockAttempts = 6;

// Whether the file is no database at all, or a damaged one (not a lock, a
// full disk or a missing right).
bool jobs_db_damaged(const std::filesystem::path& path) {
    auto db = sqlite::Database::open_existing_read_only(path);
    if (!db) return false;
    if (db->exec("PRAGMA schema_version;")) return false;
    return sqlite::is_damage_code(db->error_code());
}

Status prepare_jobs_db(const std::filesystem::path& path, bool recover_running) {
    const auto prepare = [&]() -> Status {
        auto db = TRY(agent_api::open_ai_editing_jobs_db(path));
        TRY(agent_api::create_ai_editing_jobs_schema(db));
        if (recover_running) TRY(recover_running_jobs(db, path));
        return {};
    };
    auto prepared = prepare();
    // A second client starting at the same moment holds the database's
    // write lock for a while (its schema, its recovery): waited for, as
    // every other store waits, rather than the start failing.
    for (int attempt = 0; attempt < kJobsDbLockAttempts && !prepared &&
                          prepared.error().find("database is locked") != std::string::npos;
         ++attempt) {
        prepared = prepare();
    }
    // A damaged job database is set aside like every other store and the
    // client starts with an empty one: the user is told where it went.
    if (!prepared && jobs_db_damaged(path)) {
        if (auto moved = sqlite::set_aside_broken_database(path)) {
            tell_store_notice(path, "AI 剪辑任务库文件已损坏，已另存为 " + display_path(*moved) +
                                        "，并新建了空的任务库；其中的任务记录可从该文件找回。");
            prepared = prepare();
        }
    }
    // The user has to find the damaged file to move it away: the text names it.
    const std::string shown = display_path(path);
    if (!prepared && prepared.error().find(shown) == std::string::npos) {
        std::string text = prepared.error() + "（文件：" + shown + "）";
        // The client does not start on an empty list in its place: the user
        // decides, and is told how.
        if (text.find("文件不是有效的数据库") != std::string::npos || text.find("数据库文件已损坏") != std::string::npos) {
            text += "。请退出青禾，把这个文件移到别处后再启动（AI 剪辑任务记录会重新开始）。";
        }
        return fail(std::move(text));
    }
    return prepared;
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// A build setting; the environment may point it elsewhere (a test service).
std::string web_service_origin() { return env_or("TARVO_WEB_SERVICE_ORIGIN", TARVO_WEB_SERVICE_ORIGIN); }

}  // namespace

Result<StartupState> prepare_startup(std::optional<int> held_lock) {
    StartupState state;
    state.runtime_context = std::make_shared<agent_context::SharedRuntimeContext>();

    const auto data_root = app_data_dir();
    // Another account's folder would read the user's stores and hand the
    // client documents of its own.
    if (auto refusal = data_root_refusal(data_root)) return fail(*refusal);
    if (auto created = create_private_directories(data_root); !created) {
        return fail(std::string(kStartupFailurePrefix) + "创建应用数据目录失败 " + display_path(data_root) + "：" +
                    created.error());
    }
    // Before the listener pumps what a previous run left queued: those jobs
    // run on the context the user last set, whether a page opens or not.
    state.runtime_context->value = agent_context::restore_agent_api_runtime_context(data_root, web_service_origin());
    state.jobs_db_path = std::make_shared<const std::filesystem::path>(data_root / agent_api::kJobsDbFileName);
    state.job_queue = std::make_shared<agent_api::AiEditingJobQueueState>();

    const int lock_fd = held_lock ? *held_lock : try_instance_lock(data_root);
    // Only a lock that another process holds skips the recovery; a lock file
    // that cannot be opened at all does not stop a lone client from recovering.
    const bool another_instance = lock_fd == -1;
    state.instance_lock_fd = lock_fd >= 0 ? lock_fd : -1;
    if (another_instance) {
        std::cerr << "另一个客户端正在使用同一数据目录，本次启动不恢复其运行中的任务。\n";
    }
    if (auto r = prepare_jobs_db(*state.jobs_db_path, !another_instance); !r) {
        if (state.instance_lock_fd >= 0) ::close(state.instance_lock_fd);
        return fail(kStartupFailurePrefix + r.error());
    }
    state.recovered_running_jobs = !another_instance;
    // What an engine killed with the previous run left in the drafts folder
    // the user set goes too, whichever job (or page) ran it.
    if (const auto& drafts = state.runtime_context->value.draft_output_dir; !another_instance && !drafts.empty()) {
        if (auto swept = generation::sweep_draft_leftovers(drafts); !swept) std::cerr << swept.error() << "\n";
    }
    // What a killed client left half done (an import over a template, a
    // swapped folder, temporary files) is put back or removed before anything
    // lists the libraries; a live client's work is left alone.
    recover_leftovers_of_dead_processes();
    return state;
}

void write_startup_error_log(const std::string& message) {
    const auto data_root = app_data_dir();
    // A data root refused for its owner gets no log written into it.
    const bool refused = data_root_refusal(data_root).has_value();
    auto created = refused ? Status{} : create_private_directories(data_root);
    std::string write_error;
    if (refused) {
    } else if (!created) {
        write_error = created.error();
    } else {
        const auto path = data_root / "startup-error.log";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            write_error = last_os_error_text();
        } else {
            if (auto written = write_all(fd, message + "\n"); !written) write_error = written.error();
            ::close(fd);
        }
    }
    if (!write_error.empty()) std::cerr << "写入启动错误日志失败：" << write_error << "\n";
    std::cerr << message << "\n";
    std::cerr.flush();
}

namespace {

constexpr const char* kUsage = "usage: tarvo [--web [--port N]]\n";

struct CommandLine {
    bool web = false;
    std::uint16_t port = 0;
};

Result<CommandLine> parse_command_line(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--web") {
            line.web = true;
        } else if (arg == "--port" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
                return fail("invalid port: " + std::string(value));
            }
            line.port = static_cast<std::uint16_t>(port);
        } else {
            return fail("unknown argument: " + std::string(arg));
        }
    }
    return line;
}

}  // namespace

agent_api::LocalApiShared local_api_shared(const StartupState& state, std::shared_ptr<host::App> app) {
    agent_api::LocalApiShared shared;
    shared.app = app;
    shared.runtime_context = state.runtime_context;
    auto queue = std::make_shared<agent_api::JobQueue>();
    queue->db_path = *state.jobs_db_path;
    queue->state = state.job_queue;
    // Each job finds the core afresh: a runtime installed meanwhile is used.
    queue->runner = [app, context = state.runtime_context, db = *state.jobs_db_path](
                        const json::Value& request, const std::atomic<bool>& cancel,
                        const std::string& job_id) -> Result<json::Value> {
        auto env = generation::generation_env(app.get());
        // A cancel or the stop ends the job's core and what it started.
        env.core.cancel = &cancel;
        // The engine says on disk what it made, so a draft it finished is
        // never lost with the run (a stop, a crash): without the folder the
        // job simply runs without one.
        if (create_private_directories(receipts_dir(db))) env.core.receipt = receipt_of(db, job_id);
        auto reply = generation::route_agent_template_request(env, *context, request,
                                                              generation::video_template_generator(env));
        if (!reply) {
            // A run that failed after its draft was published (one answered
            // from the receipt whose inputs changed since): the job has its
            // draft all the same.
            if (auto answer = generation::published_draft_answer(env.core.receipt)) {
                auto& draft = answer->as_object();
                json::Value name = draft["draft_name"];
                json::Value dir = draft["draft_dir"];
                draft["actual_draft_name"] = std::move(name);
                draft["actual_draft_dir"] = std::move(dir);
                return json::Value(json::Object{{"draft", std::move(*answer)}, {"ok", true}});
            }
        }
        if (!reply && cancel.load()) {
            // The killed core's half-made draft goes, so a retry takes the
            // same name and the folder holds only whole drafts.
            generation::settle_lost_draft(env.core.receipt);
            auto drafts = agent_context::with_runtime_context(
                *context, [](agent_context::AgentApiRuntimeContext& c) { return c.draft_output_dir; });
            if (drafts && !drafts->empty()) {
                if (auto swept = generation::sweep_draft_leftovers(*drafts); !swept) {
                    std::cerr << swept.error() << "\n";
                }
            }
        }
        if (!reply) return fail(reply.error());
        return json::Value(std::move(*reply));
    };
    // Once the end is stored nothing needs the receipt.
    queue->ended = [db = *state.jobs_db_path](const std::string& job_id) { ::unlink(receipt_of(db, job_id).c_str()); };
    shared.jobs = std::move(queue);
    shared.python_core_status = [app] { return json::Value(generation::python_core_status(app.get())); };
    return shared;
}

namespace {

// The local agent API for the rest of the process, on the shared state.
void start_local_api(const StartupState& state, std::shared_ptr<host::App> app) {
    agent_api::LocalApiShared shared = local_api_shared(state, app);
    // Tests run clients side by side, each on a port of its own.
    if (const char* port = std::getenv("TARVO_AGENT_API_PORT"); port != nullptr && *port != '\0') {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port, port + std::strlen(port), value);
        if (ec == std::errc() && *end == '\0' && value <= 65535) shared.port = static_cast<std::uint16_t>(value);
    }
    // After the listener: the file names the port it serves on (or says why
    // it does not), whether a page ever opens or not; again once a port
    // refused at the start is taken back.
    const auto refresh = [app, context = state.runtime_context] {
        if (auto written = agent_context::refresh_agent_context_at_start(app.get(), context); !written) {
            std::cerr << "写入 Agent 上下文文件失败：" << written.error() << "\n";
        }
    };
    agent_api::run_local_api_listener(std::move(shared), refresh);
    refresh();
}

// Calls still running when the host has stopped get this long to answer.
constexpr std::chrono::seconds kStopGrace{2};
// Running jobs get this long at a stop to finish the draft they write and
// record it, so a job that was about done is not left interrupted.
constexpr std::chrono::seconds kJobStopGrace{5};

// No job is claimed after the stop signal; the running ones get their grace.
bool stop_jobs(const StartupState& state) {
    agent_context::stop_agent_context_watch();
    if (agent_api::stop_ai_editing_jobs(*state.job_queue, kJobStopGrace)) return true;
    std::cerr << "仍有 AI 剪辑任务未结束，客户端直接退出，下次启动时处理。\n";
    return false;
}

// The end of a run once the host has stopped. A body stuck on the outside
// world (a child or a file that never answers) must not keep the process
// alive: it is not joined, the process ends at once, and so it does when a
// job thread is still running, which the exit handlers would otherwise free
// the stores under. Nothing is lost by that: every store is written by a
// rename or in an SQLite transaction, and the next start marks jobs still
// recorded as running interrupted.
int finish_run(ipc::Dispatcher& dispatcher, int code, bool jobs_ended) {
    if (dispatcher.drain_for(kStopGrace) && jobs_ended) {
        // No command runs any more: the files the searches left to the
        // background are finished, not cut off by the exit.
        sucai::finish_sucai_file_writes();
        return code;
    }
    if (jobs_ended) std::cerr << "仍有命令未结束，客户端直接退出。\n";
    // What those commands started ends with the client.
    platform::end_running_child_groups();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(code);
}

// The write end of the pipe the termination handler reports on.
int g_termination_pipe = -1;

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_termination_pipe, &byte, 1);
    errno = saved;
}

// Our threads block SIGINT and SIGTERM, but threads a linked library starts
// while it loads (the web engine's, before main) keep an open mask, and the
// kernel may hand the signal to one of them. A handler makes the signal
// count wherever it lands instead of taking the default, killing path; it
// only writes a byte that the waiting thread reads. Installed before the
// host starts, so a signal during start-up ends the run once it is up.
class TerminationWatch {
public:
    TerminationWatch() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_end_ = fds[0];
        g_termination_pipe = fds[1];
        struct sigaction action {};
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int s : {SIGINT, SIGTERM}) ::sigaction(s, &action, nullptr);
    }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // Until SIGINT or SIGTERM: this thread takes them too while it waits.
    void wait() const {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (read_end_ < 0) {
            int signal_number = 0;
            sigwait(&set, &signal_number);
            return;
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        pollfd watch{read_end_, POLLIN, 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

private:
    int read_end_ = -1;
};

// A store notice told while the page is open reaches its dock at once; those
// told before it opened wait for the page to ask.
void tell_page_of_store_notices(const std::shared_ptr<host::App>& app) {
    set_store_notice_sink([weak = std::weak_ptr<host::App>(app)] {
        if (auto page = weak.lock()) page->emit(kStoreNoticesEvent, json::Value(nullptr));
    });
}

// A later start on this data root is answered with `show`'s text; without
// the channel a later start waits, then says the client does not answer.
std::unique_ptr<InstanceListener> listen_for_second_starts(InstanceListener::Show show) {
    auto listener = InstanceListener::start(app_data_dir(), std::move(show));
    if (listener) return std::move(*listener);
    std::cerr << "无法打开实例通道，再次启动时将无法切换到本客户端：" << listener.error() << "\n";
    return nullptr;
}

// The loopback web host: the page and its bridge for a browser, on machines
// without a display and for the browser tests.
int run_web_host(const StartupState& state, std::uint16_t port) {
    const TerminationWatch termination;
    auto dispatcher = std::make_shared<ipc::Dispatcher>(build_command_registry(state.runtime_context));
    shell::AssetScope scope(client_resource_dir());
    web::WebHostOptions options;
    options.port = port;
    options.web_service_origin = web_service_origin();
    auto host = std::make_shared<web::WebHost>(options, dispatcher, scope);
    auto started = host->start();
    if (!started) {
        std::cerr << "启动网页宿主失败：" << started.error() << "\n";
        return 101;
    }
    if (auto setup = setup_application(*host, {}, [&] { start_local_api(state, host); }); !setup) {
        std::cerr << "应用初始化失败：" << setup.error() << "\n";
        host->stop();
        return 101;
    }
    std::cout << "Tarvo web host: " << host->url() << std::endl;
    const auto instance = listen_for_second_starts([host] { return host->url(); });
    tell_page_of_store_notices(host);
    termination.wait();
    const bool jobs_ended = stop_jobs(state);
    set_store_notice_sink(nullptr);
    host->stop();
    return finish_run(*dispatcher, 0, jobs_ended);
}

#ifdef TARVO_HAVE_GTK_HOST
// The desktop window: the page in a web view, the tray, the setup hook.
int run_desktop_window(const StartupState& state) {
    auto dispatcher = std::make_shared<ipc::Dispatcher>(build_command_registry(state.runtime_context));
    shell::AssetScope scope(client_resource_dir());
    gtk::GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.web_service_origin = web_service_origin();
    std::unique_ptr<InstanceListener> instance;
    inputs.setup = [&state, &instance](const std::shared_ptr<host::App>& app, const gtk::GtkSetupSteps& steps) {
        tell_page_of_store_notices(app);
        auto done = setup_application(*app, HostSetupSteps{steps.set_window_icon, steps.create_tray},
                                      [&] { start_local_api(state, app); });
        if (done) {
            instance = listen_for_second_starts([reveal = steps.reveal_window] {
                reveal();
                return std::string(kShownWindowAnswer);
            });
        }
        return done;
    };
    const int code = gtk::run_gtk_host(inputs);
    instance.reset();
    const bool jobs_ended = stop_jobs(state);
    set_store_notice_sink(nullptr);
    return finish_run(*dispatcher, code, jobs_ended);
}
#endif

}  // namespace

int run_application(int argc, char** argv) {
    // Block the termination signals before any thread exists so every thread
    // inherits the mask and only the waiting thread receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The usual soft limit (1,024) is soon reached by a page's own calls, its
    // stores and an agent's connections together; the hard limit is ours to take.
    platform::raise_descriptor_limit();

    auto line = parse_command_line(argc, argv);
    if (!line) {
        std::cerr << line.error() << "\n" << kUsage;
        return 2;
    }
    std::optional<int> held_lock;
    // A data root the start refuses (prepare_startup says why) is not
    // touched, not even for the lock that finds a running client.
    if (const auto data_root = app_data_dir(); !data_root_refusal(data_root) && create_private_directories(data_root)) {
        int lock_fd = try_instance_lock(data_root);
        // The tests of what two clients on one data root do to each other's
        // stores start the second on purpose.
        const bool second_allowed = env_or("TARVO_ALLOW_SECOND_CLIENT", "") == "1";
        if (lock_fd == -1 && !second_allowed) {
            if (auto code = hand_over_to_running_client(data_root, lock_fd)) return *code;
        }
        held_lock = lock_fd;
    }
    auto state = prepare_startup(held_lock);
    if (!state) {
        write_startup_error_log(state.error());
        return 1;
    }
#ifdef TARVO_HAVE_GTK_HOST
    if (!line->web && gtk::display_available()) return run_desktop_window(*state);
    if (!line->web) std::cerr << "没有可用的显示器，改为在本机浏览器中使用（等同于 tarvo --web）。\n";
#endif
    return run_web_host(*state, line->port);
}

}  // namespace tarvo
