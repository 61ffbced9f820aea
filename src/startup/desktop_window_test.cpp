// The client's own window (runs only where a display can be opened, under
// xvfb-run): the page in the web view with every command the client has,
// driven the way a user drives it.

#ifdef TARVO_HAVE_GTK_HOST

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/json.h"
#include "app/shipped_resources.h"
#include "host/gtk/gtk_host.h"
#include "runtime/download.h"
#include "startup/commands.h"
#include "startup/setup.h"
#include "startup/startup.h"
#include "support/fake_web_service.h"
#include "support/raw_server.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

// A download whose server takes the request and never answers, a reload of
// the page while it hangs: the reloaded page finds it in its dock with its
// cancel in view, the cancel ends it, and the next install downloads at once
// instead of meeting the lock the hung transfer held. The page tells the test
// how far it got through "report"; "page_loads" counts the documents that
// asked (the script runs again after the reload), "hung_requests" what the
// silent server took.
constexpr const char* kReloadDuringDownloadProbe = R"JS(
(() => {
  // The page's bridge installs its own reply hook, before or after this
  // script: answers to the probe's own calls are taken out before it sees them.
  const waiting = new Map();
  let pageHook = window.__tarvo_reply;
  const hook = (id, ok, value) => {
    const done = waiting.get(id);
    if (done) {
      waiting.delete(id);
      done(value);
    } else if (pageHook) {
      pageHook(id, ok, value);
    }
  };
  Object.defineProperty(window, '__tarvo_reply', { configurable: true, get: () => hook, set: (f) => { pageHook = f; } });
  let nextId = 900000;
  const call = (cmd, args = {}) => new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    window.webkit.messageHandlers.tarvo.postMessage({ id, cmd, args });
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms = 20000) => {
    for (const started = Date.now(); Date.now() - started < ms; await sleep(50)) {
      const value = test();
      if (value) return value;
    }
    return null;
  };
  const text = (el) => (el ? el.textContent.trim() : '');
  const buttons = (root) => [...(root || document).querySelectorAll('button')];
  const named = (root, test) => buttons(root).find((b) => test((b.getAttribute('aria-label') || text(b)).trim()));
  const dialog = () => [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes('配置 AI 剪辑环境'));
  // What a user sees: a box of its own inside the window, not covered by anything.
  const seen = (el) => {
    if (!el) return false;
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || Number(style.opacity) === 0) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === el || el.contains(hit));
  };
  // Seen once it has come in: a notice fading in, or a row the layout
  // still moves, is seen a frame later on a busy machine.
  const seenSoon = async (el) => !!el && !!(await until(() => seen(el), 5000));
  const requestsReach = async (count) => {
    let requests = 0;
    for (const started = Date.now(); Date.now() - started < 30000 && requests < count; await sleep(50)) {
      requests = await call('hung_requests');
    }
    return requests;
  };
  const dockLine = () => document.querySelector('.dock-progress');
  const openSetup = async () => {
    const entry = await until(() => named(document, (n) => n.startsWith('AI 剪辑环境')));
    if (!entry) return null;
    entry.click();
    return until(dialog);
  };
  const report = (results) => call('report', { results: JSON.stringify(results) });
  (async () => {
    const results = {};
    const loads = await call('page_loads');
    if (loads === 1) {
      const setup = await openSetup();
      const install = setup && await until(() => {
        const b = named(setup, (n) => n === '安装缺失组件');
        return b && !b.disabled ? b : null;
      });
      if (!install) return report({ stage: 'no install button', body: document.body.innerText });
      install.click();
      if ((await requestsReach(1)) < 1) return report({ stage: 'no request', body: document.body.innerText });
      location.reload();
      return;
    }
    results.stage = 'reloaded';
    const line = await until(() => (/^下载 AI 运行环境：/.test(text(dockLine())) ? dockLine() : null));
    results.line = text(line && line.querySelector('span'));
    results.lineSeen = await seenSoon(line && line.querySelector('span'));
    const cancel = line && named(line, (n) => n === '取消下载');
    results.cancelSeen = await seenSoon(cancel);
    if (!cancel) return report({ ...results, body: document.body.innerText });
    const pill = () => named(document, (n) => n.startsWith('AI 剪辑环境'));
    results.pillWhileFound = (await until(() => (pill() && / 配置中$/.test(text(pill())) ? text(pill()) : null))) || text(pill());
    cancel.click();
    // The notice goes after a few seconds: it is looked for and seen in one go.
    const cancelled = () => [...document.querySelectorAll('.dock-notice')].find((n) => text(n) === '已取消下载。');
    results.noticeSeen = !!(await until(() => cancelled() && seen(cancelled().querySelector('span'))));
    results.lineGone = !!(await until(() => !dockLine()));
    results.errors = [...document.querySelectorAll('.dock-error')].map(text);
    results.pillAfterCancel = (await until(() => (pill() && / 已取消$/.test(text(pill())) ? text(pill()) : null))) || text(pill());

    const again = await openSetup();
    const retry = again && await until(() => {
      const b = named(again, (n) => ['安装缺失组件', '重新配置', '重试失败'].includes(n));
      return b && !b.disabled ? b : null;
    });
    results.retry = text(retry);
    const cancelledRow = again && again.querySelector('[data-step="aiRuntime"] .pill');
    results.rowAfterCancel = text(cancelledRow);
    results.rowSeen = await seenSoon(cancelledRow);
    if (!retry) return report({ ...results, body: document.body.innerText });
    retry.click();
    const row = () => again.querySelector('[data-step="aiRuntime"]');
    results.installing = !!(await until(() => row() && row().textContent.includes('安装中')));
    results.requests = await requestsReach(2);
    results.refused = again.textContent.includes('另一个资源包正在下载或安装');
    const close = named(again, (n) => n === '关闭');
    if (close) close.click();
    const second = await until(() => dockLine() && named(dockLine(), (n) => n === '取消下载'));
    results.secondCancelSeen = await seenSoon(second);
    if (second) second.click();
    results.secondLineGone = !!(await until(() => !dockLine()));
    report(results);
  })();
})();
)JS";

TEST(DesktopWindow, AReloadDuringAHungDownloadFindsItInTheDockAndItsCancelFreesTheNextInstall) {
    // Skips before any server is started or any variable is changed, so there is nothing to undo
    // on a machine without a display.
    if (!gtk::display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    testing::TempDataRoot root;
    // The silent server: it records the request and leaves the client waiting without a byte.
    testing::RawServer hung([](const std::string&, int) { return testing::RawAnswer{"", true}; });
    testing::FakeWebService service;
    // The web service offers a runtime whose package lies on the silent server. The digest has the
    // length of a SHA-256 in hex, and no transfer here gets far enough to be held against it.
    service.set_json("GET /api/app/ai-runtime",
                     json::Object{{"enabled", true}, {"download_url", hung.url("/python-3.9.zip")},
                                  {"sha256", std::string(64, 'e')}, {"version", "2.0"}});
    // With this offer switched off, the AI runtime is the package that both installs are about.
    service.set_json("GET /api/app/ffmpeg-runtime", json::Object{{"enabled", false}});
    ASSERT_TRUE(service.start());
    // The download is the one under test: the machine's own python3 would
    // make the runtime needless, so the client does not see it.
    const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    std::string without_python;
    // For "/a:/b", at takes the values 0 and 3 and the loop ends at 6. min turns a missing colon
    // into the end of the text, and "<=" lets an empty entry after a trailing colon be visited,
    // which is then skipped.
    for (std::size_t at = 0; at <= saved_path.size();) {
        const auto end = std::min(saved_path.find(':', at), saved_path.size());
        const std::string dir = saved_path.substr(at, end - at);
        // A folder that holds python3 is dropped whole, with any other program in it. Empty
        // entries, which mean the current folder, are dropped too.
        if (!dir.empty() && !std::filesystem::exists(std::filesystem::path(dir) / "python3")) {
            without_python += (without_python.empty() ? "" : ":") + dir;
        }
        at = end + 1;
    }
    ::setenv("PATH", without_python.c_str(), 1);
    // Puts PATH back when the test is left early by an assertion as well. It is declared before
    // the state and the registry and so outlives both.
    struct RestorePath {
        std::string path;
        ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restore{saved_path};

    auto state = prepare_startup();
    ASSERT_TRUE(state) << state.error();
    // The client's full table over the context from start-up, so the page meets the real commands.
    // The three commands for the probe are added before the dispatcher is given the table.
    auto registry = build_command_registry(state->runtime_context);
    // Guards the report, which a command handler writes and the test reads at the end.
    std::mutex mutex;
    std::string report;
    registry->add_sync("report", [&](ipc::Call& call) -> Result<std::string> {
        {
            std::lock_guard lock(mutex);
            // The page sends its results as JSON inside a string, so they arrive as text here and
            // are parsed after the loop has ended.
            report = TRY(call.args().text("results"));
        }
        // g_idle_add may be called from any thread and runs the callback in the main loop, so
        // gtk_main_quit happens where GTK expects it. G_SOURCE_REMOVE makes it run once.
        g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
        return std::string("null");
    });
    std::atomic<int> loads{0};
    // Counts before it answers: the first document gets 1, starts the download and reloads; the
    // second gets 2 and goes on to the checks. The counter is atomic so that it holds whichever
    // thread runs the handler.
    registry->add_sync("page_loads", [&](ipc::Call&) -> Result<std::string> { return std::to_string(++loads); });
    // Lets the page wait for a fact instead of a guessed delay: 1 means that the first download
    // has reached the server, 2 that the install after the cancel has done so as well.
    registry->add_sync("hung_requests", [&](ipc::Call&) -> Result<std::string> {
        return std::to_string(hung.requests().size());
    });
    auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
    // The inputs keep a plain pointer to this object, so it has to live until run_gtk_host has
    // returned.
    shell::AssetScope scope(client_resource_dir());
    gtk::GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.web_service_origin = service.origin();
    inputs.user_script = kReloadDuringDownloadProbe;
    // Passes the host's own steps for the window icon and the tray on to the application's setup,
    // from one step struct into the other.
    inputs.setup = [](const std::shared_ptr<host::App>& app, const gtk::GtkSetupSteps& steps) {
        return setup_application(*app, HostSetupSteps{steps.set_window_icon, steps.create_tray});
    };
    // A run that never reports fails here instead of hanging the suite.
    const guint watchdog = g_timeout_add_seconds(
        150, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    // Stays in the GTK loop until the report command or the watchdog quits it.
    EXPECT_EQ(gtk::run_gtk_host(inputs), 0);
    // Taken away once the loop has ended, so that it cannot quit the loop of a later test in the
    // same process.
    g_source_remove(watchdog);
    // Whatever download is still open ends with the test.
    runtime::cancel_resource_download(std::nullopt);
    // The added handlers refer to locals of this test, so outstanding calls are dealt with before
    // the report is read and those locals go.
    dispatcher->drain();
    // Gives up the instance lock that prepare_startup took; a negative descriptor means that there
    // was none.
    if (state->instance_lock_fd >= 0) ::close(state->instance_lock_fd);

    std::lock_guard lock(mutex);
    // Empty when something other than the report command ended the loop, such as the watchdog.
    ASSERT_FALSE(report.empty()) << "the page never reported";
    const auto parsed = json::parse(report);
    ASSERT_TRUE(parsed) << report;
    const auto& r = parsed->as_object();
    // The last field the page fills in. When the page gives up early it reports a stage or the
    // text it shows instead, so a missing field stops the test here and prints how far it got.
    ASSERT_TRUE(r.contains("secondLineGone")) << report;
    // The first load and the one reload; a third would mean that the page was loaded again
    // unasked.
    EXPECT_EQ(loads.load(), 2) << report;
    // Zero megabytes, as the server never sent a byte. The reloaded document had started no
    // download itself, so the line can only come from what the client told it.
    EXPECT_EQ(r.at("line").as_string(), "下载 AI 运行环境：已下载 0.0 MB") << report;
    // The home names the found work running, and the user's cancel as such.
    EXPECT_EQ(r.at("pillWhileFound").as_string(), "AI 剪辑环境 配置中") << report;
    EXPECT_EQ(r.at("pillAfterCancel").as_string(), "AI 剪辑环境 已取消") << report;
    EXPECT_EQ(r.at("rowAfterCancel").as_string(), "已取消") << report;
    // The probe accepts any of three labels for this button, so that it can go on in each case;
    // the one expected after a cancel is pinned down here.
    EXPECT_EQ(r.at("retry").as_string(), "重新配置") << report;
    for (const char* key : {"lineSeen", "cancelSeen", "noticeSeen", "lineGone", "rowSeen", "installing",
                            "secondCancelSeen", "secondLineGone"}) {
        EXPECT_TRUE(r.at(key).as_bool()) << key << ": " << report;
    }
    // A cancel by the user is shown as a notice, and must not turn up as an error beside it.
    EXPECT_TRUE(r.at("errors").as_array().empty()) << report;
    // True if the dialog says that another package is being downloaded or installed, which would
    // mean that the cancelled transfer still held the lock.
    EXPECT_FALSE(r.at("refused").as_bool()) << report;
    // One request from before the reload and one from the install after the cancel. A third would
    // show that the reload had started the hung download again.
    EXPECT_EQ(r.at("requests").as_int64(), 2) << report;
}

}  // namespace
}  // namespace tarvo

#endif
