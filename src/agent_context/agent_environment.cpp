#include "agent_context/agent_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent_context/api_presence.h"
#include "agent_context_file/context_file.h"
#include "app/fs.h"
#include "app/unique_fd.h"
#include "bgm_packaging/library_paths.h"
#include "layout_cover/cover_library.h"
#include "platform/process.h"
#include "layout_cover/layout_library.h"
#include "layout_cover/library_paths.h"
#include "presets/ai_preset_index.h"
#include "runtime/agent_kit.h"
#include "runtime/ffmpeg_runtime.h"
#include "runtime/python_runtime.h"
#include "runtime/runtime_dirs.h"
#include "runtime/skill_extension_lock.h"
#include "runtime/skill_extensions.h"
#include "sucai/storage.h"
#include "templates/library_paths.h"

namespace tarvo::agent_context {

AgentContextSources collect_agent_context_sources(host::App* app) {
    AgentContextSources sources;
    sources.agent_kit_dir = runtime::resolve_agent_kit_dir(app);
    sources.hot_template_skill_dir = runtime::hot_template_skill_dir(app);
    sources.video_template_skill_dir = runtime::video_template_skill_dir(app);
    sources.kit_skill_dirs = runtime::agent_kit_skill_dirs(app);
    sources.ffmpeg = runtime::find_ffmpeg_tools("ffmpeg");
    sources.ffprobe = runtime::find_ffmpeg_tools("ffprobe");
    // The interpreter the core really runs with (the launcher's choice): the
    // installed runtime's, else the python3 found on PATH.
    if (auto installed = runtime::find_runtime_python()) {
        sources.python = std::move(*installed);
        sources.python_runtime_dir = runtime::runtime_python_dir();
    } else {
        sources.python = platform::find_executable("python3");
    }
    sources.ai_preset_light_index = presets::ai_preset_light_index_path();
    sources.cover_template_index = layout_cover::cover_template_index_path();
    sources.layout_template_index = layout_cover::layout_template_index_path();
    sources.layout_template_agent_index = layout_cover::layout_template_agent_index_path();
    // The agent reads the index files this scan writes.
    if (auto scanned = layout_cover::scan_layout_templates(false); !scanned) sources.layout_scan_error = scanned.error();
    // Seeds the built-in covers on first use and republishes the cover index.
    if (auto covers = layout_cover::get_cover_template_library(app)) {
        sources.cover_library = std::move(*covers);
    } else {
        sources.cover_library_error = covers.error();
    }
    sources.hot_templates_dir = templates::hot_template_cache_dir();
    sources.local_hot_templates_dir = templates::local_hot_template_dir();
    sources.video_templates_dir = templates::video_template_cache_dir();
    sources.local_video_templates_dir = templates::local_video_template_dir();
    sources.local_hot_template_index = templates::local_hot_template_index_path();
    sources.local_video_template_index = templates::local_video_template_index_path();
    sources.bgm_library_dir = bgm_packaging::bgm_library_dir();
    sources.packaging_library_dir = bgm_packaging::packaging_library_dir();
    sources.sucai_db = sucai::sucai_db_file_path();
    sources.sucai_library_base_dir = sucai::resolve_sucai_library_base_dir();
    return sources;
}

AgentApiEnvironment collect_agent_api_environment() {
    AgentApiEnvironment environment;
    environment.agent_kit_dir = runtime::resolve_agent_kit_dir(nullptr);
    environment.hot_template_skill_dir = runtime::hot_template_skill_dir(nullptr);
    environment.video_template_skill_dir = runtime::video_template_skill_dir(nullptr);
    environment.sucai_skill_dir = runtime::existing_skill_dir(runtime::sucai_skill_dir(nullptr));
    // Takes the skill-extension lock; the context lock is not held here.
    environment.template_designer_skill_dir = runtime::installed_skill_dir("tarvo-template-designer-skill");
    environment.sucai_db_path = sucai::sucai_db_file_path();
    environment.sucai_library_base_dir = sucai::resolve_sucai_library_base_dir();
    // The last known verdicts: a tool that hangs cannot hold the poll.
    environment.ffmpeg = runtime::last_known_ffmpeg_runtime_status();
    return environment;
}

namespace {

// The page's part as start-up restored it: the drafts folder and the editing
// settings (the page's save writes the same values into the file).
AgentContextFileInput restored_page_input(SharedRuntimeContext& shared) {
    AgentContextFileInput input;
    auto copied = with_runtime_context(shared, [&](AgentApiRuntimeContext& context) {
        input.draft_output_dir = context.draft_output_dir;
        input.video_editing_settings = context.video_editing_settings;
    });
    (void)copied;  // a poisoned context leaves the defaults
    return input;
}

std::string stored_install_token(const json::Object& document) {
    const auto* local = document.if_contains("local_api");
    const auto* token = local != nullptr && local->is_object() ? local->as_object().if_contains("install_token") : nullptr;
    return token != nullptr && token->is_string() ? std::string(token->as_string()) : std::string();
}

}  // namespace

namespace {

using SharedSources = std::shared_ptr<const AgentContextSources>;

// The derived sections made afresh, the page's part kept from the file as it
// stands (else the restored one).
Status rebuild_own_agent_context(const std::filesystem::path& path, const SharedSources& sources,
                                 const AgentContextFileInput& fallback, bool adopt_stored_token) {
    return runtime::rebuild_agent_context_file(path, [&](const json::Object& current) {
        if (adopt_stored_token) adopt_agent_api_install_token(stored_install_token(current));
        return build_agent_context_document(page_input_of(current, *sources, fallback), *sources);
    });
}

// Whether the file as it stands speaks of another client's API: its
// "local_api" names another port, availability or token than this one's.
// Anything else is left to the next writer: a missing file (the clean-up's
// doing), a damaged one, one without the section (a hand-made file).
bool names_another_client(const std::filesystem::path& path, const AgentContextSources& sources) {
    if (!is_regular_file_at(path)) return false;
    auto text = read_file(path);
    if (!text) return false;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return false;
    const auto* local = parsed->as_object().if_contains("local_api");
    return local != nullptr && *local != json::Value(agent_api_local_section(sources));
}

// Watches the data root for writes of agent-context.json while the client
// runs. Another program that rewrote it (an older client started again on
// this data root, telling the agent its port is held by a stranger) would
// leave the agent stopped until a restart: the file is made this client's
// again. Its own writes leave the section as it is and change nothing.
class OwnContextWatch {
public:
    OwnContextWatch(std::filesystem::path path, SharedSources sources, AgentContextFileInput fallback)
        : path_(std::move(path)), sources_(std::move(sources)), fallback_(std::move(fallback)) {
        inotify_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        int fds[2];
        if (!inotify_.valid() || ::pipe2(fds, O_CLOEXEC) != 0) return;
        stop_read_ = UniqueFd(fds[0]);
        stop_write_ = UniqueFd(fds[1]);
        if (::inotify_add_watch(inotify_.get(), path_.parent_path().c_str(),
                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~OwnContextWatch() {
        const char byte = 1;
        if (stop_write_.valid()) (void)!::write(stop_write_.get(), &byte, 1);
        if (thread_.joinable()) thread_.join();
    }
    OwnContextWatch(const OwnContextWatch&) = delete;
    OwnContextWatch& operator=(const OwnContextWatch&) = delete;

private:
    // Waits for an event or the stop; false at the stop.
    bool wait(int timeout_ms) {
        pollfd watch[2] = {{inotify_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        while (::poll(watch, 2, timeout_ms) < 0) {
            if (errno != EINTR) return false;
        }
        return watch[1].revents == 0;
    }
    // Whether the events read name the file.
    bool drain() {
        alignas(inotify_event) char buffer[4096];
        bool named = false;
        ssize_t got = 0;
        while ((got = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && path_.filename() == event->name) named = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return named;
    }
    void run() {
        while (wait(-1)) {
            if (!drain()) continue;
            // A writer's burst settles first.
            if (!wait(250)) return;
            drain();
            if (!names_another_client(path_, *sources_)) continue;
            if (auto restored = rebuild_own_agent_context(path_, sources_, fallback_, false); !restored) {
                std::cerr << "恢复 Agent 上下文文件失败：" << restored.error() << "\n";
            } else {
                std::cerr << "Agent 上下文文件被其他程序改写，已恢复为本客户端的内容。\n";
            }
        }
    }

    std::filesystem::path path_;
    SharedSources sources_;
    AgentContextFileInput fallback_;
    UniqueFd inotify_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::thread thread_;
};

std::mutex g_watch_mutex;
std::unique_ptr<OwnContextWatch> g_watch;

}  // namespace

Status refresh_agent_context_at_start(host::App* app, const std::shared_ptr<SharedRuntimeContext>& context) {
    const auto path = agent_context_file_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("创建 Agent 索引目录失败：" + os_error_text(ec));
    // Collected once: the folders and tools do not move while the client runs.
    auto sources = std::make_shared<const AgentContextSources>(collect_agent_context_sources(app));
    const auto fallback = restored_page_input(*context);
    auto rebuilt = rebuild_own_agent_context(path, sources, fallback, true);
    // Also when this write failed: the next writer then makes the file. The
    // base runs under the file's lock, so it takes no other lock: the page's
    // part is the one restored now.
    set_agent_context_base([sources, fallback] {
        adopt_agent_api_install_token({});
        return build_agent_context_document(page_input_of(json::Object{}, *sources, fallback), *sources);
    });
    {
        std::lock_guard lock(g_watch_mutex);
        g_watch.reset();
        g_watch = std::make_unique<OwnContextWatch>(path, sources, fallback);
    }
    return rebuilt;
}

void stop_agent_context_watch() {
    std::lock_guard lock(g_watch_mutex);
    g_watch.reset();
}

Status write_agent_context_document(const std::filesystem::path& target, json::Object document) {
    // Merges the extensions and replaces the file under the skill-extension
    // lock, which every writer of the file shares.
    return runtime::refresh_skill_extension_catalog(target, json::Value(std::move(document)));
}

}  // namespace tarvo::agent_context
