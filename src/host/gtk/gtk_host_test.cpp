// The real window: runs only where a display can be opened (xvfb-run).

#include "host/gtk/gtk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names an int type Status; ours is the result type.
#undef Status

#include <pthread.h>

#include <csignal>
#include <mutex>

#include "host/gtk/host_rules.h"
#include "support/source_dir.h"
#include "support/fake_web_service.h"
#include "support/online_preset_fixtures.h"
#include "support/temp_data_root.h"

namespace tarvo::gtk {
namespace {

namespace fs = std::filesystem;

void write_png(const fs::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 4);
    gdk_pixbuf_fill(pixbuf, 0x00c1cdff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

std::string js_string(const std::string& text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// The page script posts calls the way the bridge does and reports every reply,
// event and image load through one last command.
constexpr const char* kProbe = R"JS(
(() => {
  const post = (id, cmd, args) => window.webkit.messageHandlers.tarvo.postMessage({ id, cmd, args });
  const results = {};
  let count = 0;
  let reported = false;
  const report = () => {
    if (!reported) post(1000, 'report', { results: JSON.stringify(results) });
    reported = true;
  };
  const record = (key, value) => {
    results[key] = value;
    if (++count === 10) report();
  };
  // Whatever arrived, so a missing answer shows in the failure.
  setTimeout(report, 20000);
  window.__tarvo_reply = (id, ok, value) => record('r' + id, { ok, value });
  window.__tarvo_event = (name, payload) => record('e:' + name, payload);
  post(1, 'echo', { text: 'a"b\u2028</script>\u00e9\\' });
  post(2, 'plugin:window|set_title', { title: 'x' });
  post(3, 'no_such_command', {});
  post(4, 'plugin:window|inner_size', {});
  post(5, 'plugin:opener|open_url', { url: 'file:///etc/passwd' });
  post(6, 'emit_test', {});
  const image = (key, path) => {
    const img = new Image();
    img.onload = () => record(key, 'loaded');
    img.onerror = () => record(key, 'failed');
    img.src = 'tarvo-asset://localhost/' + encodeURIComponent(path);
  };
  image('allowed', ALLOWED);
  image('denied', DENIED);
  const ranged = (key, url, range) =>
    fetch(url, { headers: { Range: range } })
      .then((r) => r.text().then((t) => record(key, r.status + ':' + (r.headers.get('Content-Range') || '') + ':' + t)))
      .catch((e) => record(key, 'error ' + e));
  ranged('page-range', 'tarvo://localhost/index.html', 'bytes=0-4');
})();
)JS";

// Runs the host with a watchdog: a test that never ends its loop fails
// after `seconds` instead of hanging the suite.
int run_with_watchdog(const GtkHostInputs& inputs, guint seconds, bool* timed_out_out = nullptr) {
    bool timed_out = false;
    const guint timeout = g_timeout_add_seconds(
        seconds,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    const int code = run_gtk_host(inputs);
    if (!timed_out) g_source_remove(timeout);
    if (timed_out_out != nullptr) *timed_out_out = timed_out;
    return code;
}

// The page's last word in a window test: the text argument `key` of a
// "report" command is kept and the event loop ends.
void add_report_command(ipc::CommandRegistry& registry, const char* key, std::mutex& mutex, std::string& out) {
    registry.add_sync("report", [key, &mutex, &out](ipc::Call& call) -> Result<std::string> {
        {
            std::lock_guard lock(mutex);
            out = TRY(call.args().text(key));
        }
        g_idle_add([](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
        return std::string("null");
    });
}

struct Probe {
    std::mutex mutex;
    std::string report;
    bool setup_ran = false;
};

TEST(GtkHostWindow, PageCallsRepliesEventsAndAssets) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    const fs::path granted = testing::make_temp_dir("granted");
    const fs::path outside = testing::make_temp_dir("outside");
    write_png(granted / "ok.png");
    write_png(outside / "no.png");

    auto probe = std::make_shared<Probe>();
    auto registry = std::make_shared<ipc::CommandRegistry>();
    registry->add_sync("echo", [](ipc::Call& call) -> Result<std::string> {
        const auto text = TRY(call.args().text("text"));
        return js_string(text);
    });
    registry->add_sync("emit_test", [](ipc::Call& call) -> Result<std::string> {
        json::Object payload;
        payload["n"] = 1;
        call.app().emit("ping", payload);
        return std::string("null");
    });
    add_report_command(*registry, "results", probe->mutex, probe->report);
    auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
    shell::AssetScope scope(testing::source_dir() / "resources");

    GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.web_service_origin = "https://svc.example.com";
    inputs.start_uri = "tarvo://localhost/probe";
    std::string script = kProbe;
    script.replace(script.find("ALLOWED"), 7, js_string((granted / "ok.png").string()));
    script.replace(script.find("DENIED"), 6, js_string((outside / "no.png").string()));
    inputs.user_script = script;
    inputs.setup = [probe, granted](const std::shared_ptr<host::App>& app, const GtkSetupSteps& steps) -> Status {
        TRY(steps.set_window_icon());
        TRY(steps.create_tray());
        probe->setup_ran = true;
        return app->allow_asset_dir(granted);
    };
    // A hung page fails the test instead of the run.
    EXPECT_EQ(run_with_watchdog(inputs, 60), 0);
    dispatcher->drain();

    EXPECT_TRUE(probe->setup_ran);
    std::string report;
    {
        std::lock_guard lock(probe->mutex);
        report = probe->report;
    }
    ASSERT_FALSE(report.empty()) << "the page never reported";
    auto parsed = json::parse(report);
    ASSERT_TRUE(parsed) << report;
    const auto& r = parsed->as_object();
    const auto got = [&](std::string_view key) {
        const auto it = r.find(key);
        return it == r.end() ? std::string("<missing>") : json::write_compact(it->value());
    };
    const auto expected = [](std::string_view json_text) { return json::write_compact(*json::parse(json_text)); };

    EXPECT_EQ(got("r1"), expected(R"({"ok":true,"value":"a\"b </script>é\\"})"));
    EXPECT_EQ(got("r2"), expected(R"({"ok":false,"value":")" + tarvo::gtk::refusal_text("plugin:window|set_title") + "\"}"));
    EXPECT_EQ(got("r3"), expected(R"({"ok":false,"value":"Command no_such_command not found"})"));
    EXPECT_EQ(got("r4"), expected(R"({"ok":true,"value":{"width":660,"height":655}})"));
    EXPECT_EQ(got("r5"), expected(R"({"ok":false,"value":")" + url_not_allowed_text("file:///etc/passwd") + "\"}"));
    EXPECT_EQ(got("r6"), expected(R"({"ok":true,"value":null})"));
    EXPECT_EQ(got("e:ping"), expected(R"({"n":1})"));
    EXPECT_EQ(got("allowed"), expected(R"("loaded")"));
    EXPECT_EQ(got("denied"), expected(R"("failed")"));

    const auto page_range = got("page-range");
    EXPECT_TRUE(page_range.starts_with("\"206:bytes 0-4/") && page_range.ends_with(":<!doc\"")) << page_range;
}


// The embedded page itself: served with its policy and the service meta tag,
// its bundle runs (the bridge installs its reply hook, React renders).
constexpr const char* kPageProbe = R"JS(
(() => {
  const report = (results) =>
    window.webkit.messageHandlers.tarvo.postMessage({ id: 99999, cmd: 'report', args: { results: JSON.stringify(results) } });
  let violation = '';
  document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
  const blocked = new Image();
  blocked.src = 'http://blocked.invalid/x.png';
  let asset = '';
  const local = new Image();
  local.onload = () => { asset = 'loaded'; };
  local.onerror = () => { asset = 'failed'; };
  local.src = 'tarvo-asset://localhost/' + encodeURIComponent(ALLOWED);
  const started = Date.now();
  const poll = () => {
    const root = document.getElementById('root');
    const ready = typeof window.__tarvo_reply === 'function' && root && root.childElementCount > 0 && violation && asset;
    if (ready || Date.now() - started > 20000) {
      const meta = document.querySelector('meta[name="tarvo-web-service"]');
      report({ bridge: typeof window.__tarvo_reply, rendered: !!root && root.childElementCount > 0, violation, asset,
               service: meta ? meta.getAttribute('content') : null });
    } else {
      setTimeout(poll, 50);
    }
  };
  poll();
})();
)JS";

// Runs the embedded page with `script` injected and gives the one report the
// script posts back (empty when it never reported).
std::string run_page_probe(const std::string& script, const std::function<void(GtkHostInputs&, shell::AssetScope&)>& prepare = {}) {
    auto probe = std::make_shared<Probe>();
    auto registry = std::make_shared<ipc::CommandRegistry>();
    add_report_command(*registry, "results", probe->mutex, probe->report);
    auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
    shell::AssetScope scope(testing::source_dir() / "resources");

    GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.web_service_origin = "https://svc.example.com";
    inputs.user_script = script;
    if (prepare) prepare(inputs, scope);
    EXPECT_EQ(run_with_watchdog(inputs, 60), 0);
    dispatcher->drain();
    std::lock_guard lock(probe->mutex);
    return probe->report;
}

TEST(GtkHostWindow, PreviewAudioComesFromTheResourcesOnly) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    const fs::path resources = testing::make_temp_dir("resources");
    fs::copy(testing::source_dir() / "resources" / "icons", resources / "icons", fs::copy_options::recursive);
    testing::write_text_file(resources / "preview-audio" / "demo.mp3", "demo music");
    testing::write_text_file(resources / "secret.txt", "secret");
    fs::create_symlink(resources / "secret.txt", resources / "preview-audio" / "link.mp3");

    auto probe = std::make_shared<Probe>();
    auto registry = std::make_shared<ipc::CommandRegistry>();
    add_report_command(*registry, "results", probe->mutex, probe->report);
    auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
    shell::AssetScope scope(resources);
    GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.web_service_origin = "https://svc.example.com";
    inputs.user_script = R"JS(
(async () => {
  const results = {};
  for (const name of ['demo.mp3', 'link.mp3', '..%2Fsecret.txt', 'none.mp3']) {
    try {
      const r = await fetch('/preview-audio/' + name);
      results[name] = r.status + ':' + (r.ok ? await r.text() : '');
    } catch (e) {
      results[name] = 'failed';
    }
  }
  window.webkit.messageHandlers.tarvo.postMessage({ id: 99998, cmd: 'report', args: { results: JSON.stringify(results) } });
})();
)JS";
    EXPECT_EQ(run_with_watchdog(inputs, 60), 0);
    dispatcher->drain();
    std::lock_guard lock(probe->mutex);
    ASSERT_FALSE(probe->report.empty()) << "the page never reported";
    EXPECT_EQ(json::write_compact(*json::parse(probe->report)),
              R"({"..%2Fsecret.txt":"404:","demo.mp3":"200:demo music","link.mp3":"404:","none.mp3":"404:"})");
}

TEST(GtkHostWindow, EmbeddedPageRunsUnderItsPolicy) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    const fs::path granted = testing::make_temp_dir("granted");
    write_png(granted / "ok.png");
    std::string script = kPageProbe;
    script.replace(script.find("ALLOWED"), 7, js_string((granted / "ok.png").string()));
    const std::string report = run_page_probe(script, [&](GtkHostInputs&, shell::AssetScope& scope) {
        ASSERT_TRUE(scope.allow_dir(granted));
    });
    ASSERT_FALSE(report.empty()) << "the page never reported";
    auto parsed = json::parse(report);
    ASSERT_TRUE(parsed) << report;
    const auto& r = parsed->as_object();
    EXPECT_EQ(r.at("bridge").as_string(), "function") << report;
    EXPECT_TRUE(r.at("rendered").as_bool()) << report;
    EXPECT_EQ(r.at("violation").as_string(), "img-src") << report;
    EXPECT_EQ(r.at("asset").as_string(), "loaded") << report;
    EXPECT_EQ(r.at("service").as_string(), "https://svc.example.com") << report;
}

// What the user sees: the style sheet applies (the rail has its colour and
// layout, the text its font stack), not only that the page ran.
constexpr const char* kStyleProbe = R"JS(
(() => {
  const report = (results) =>
    window.webkit.messageHandlers.tarvo.postMessage({ id: 99999, cmd: 'report', args: { results: JSON.stringify(results) } });
  const started = Date.now();
  const poll = () => {
    const rail = document.querySelector('nav.rail');
    const sheets = document.styleSheets.length;
    if ((rail && sheets > 0 && getComputedStyle(rail).display === 'flex') || Date.now() - started > 20000) {
      const style = rail ? getComputedStyle(rail) : null;
      report({ rail: !!rail, sheets, display: style ? style.display : '', background: style ? style.backgroundColor : '',
               font: getComputedStyle(document.body).fontFamily });
    } else {
      setTimeout(poll, 50);
    }
  };
  poll();
})();
)JS";

TEST(GtkHostWindow, EmbeddedPageIsStyled) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    const std::string report = run_page_probe(kStyleProbe);
    ASSERT_FALSE(report.empty()) << "the page never reported";
    auto parsed = json::parse(report);
    ASSERT_TRUE(parsed) << report;
    const auto& r = parsed->as_object();
    ASSERT_TRUE(r.at("rail").as_bool()) << report;
    EXPECT_EQ(std::string(r.at("display").as_string()), "flex") << report;
    // The light theme's rail colour #f7f7f7.
    EXPECT_EQ(std::string(r.at("background").as_string()), "rgb(247, 247, 247)") << report;
    EXPECT_NE(std::string_view(r.at("font").as_string()).find("Noto Sans CJK SC"), std::string_view::npos) << report;
}

// Every screen is its own chunk, fetched through the page scheme when it is
// first opened: each rail item and each sub-page opens (its screen replaces
// the loading state, a sub-page shows its back button), and the screens'
// style sheets arrive with them.
constexpr const char* kScreensProbe = R"JS(
(() => {
  const report = (results) =>
    window.webkit.messageHandlers.tarvo.postMessage({ id: 99999, cmd: 'report', args: { results: JSON.stringify(results) } });
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message || e.type)));
  window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test) => {
    for (const started = Date.now(); Date.now() - started < 15000; await sleep(50)) if (test()) return true;
    return false;
  };
  const content = () => document.querySelector('main.content');
  // The frame index.html draws before the scripts run has a rail and a home
  // but no rail items: wait for the live shell.
  const liveShell = () => document.querySelector('nav.rail button.rail-item');
  const settled = () => content() && content().childElementCount > 0 && !content().querySelector('.screen-loading');
  (async () => {
    const results = { pages: {}, subPages: {}, errors };
    if (!(await until(() => liveShell() && settled()))) return report(results);
    results.sheetsAtStart = document.styleSheets.length;
    const labels = [...document.querySelectorAll('nav.rail button.rail-item')]
      .map((b) => b.getAttribute('aria-label')).filter((l) => l !== '重启剪映');
    for (const label of labels) {
      const button = () => document.querySelector(`nav.rail button[aria-label="${label}"]`);
      button().click();
      results.pages[label] = await until(() => button().getAttribute('aria-current') === 'page' && settled());
    }
    for (const id of ['draft-template/x', 'cover-templates/all', 'layout-resources/all', 'ai-presets/all']) {
      location.hash = '#' + id;
      results.subPages[id] = await until(() => settled() &&
        [...content().querySelectorAll('button')].some((b) => b.textContent.trim().startsWith('返回')));
      document.querySelector('nav.rail button[aria-label="首页"]').click();
      await until(() => !location.hash && settled());
    }
    results.sheetsAtEnd = document.styleSheets.length;
    report(results);
  })();
})();
)JS";

TEST(GtkHostWindow, EveryScreenLoadsThroughThePageScheme) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    const std::string report = run_page_probe(kScreensProbe);
    ASSERT_FALSE(report.empty()) << "the page never reported";
    auto parsed = json::parse(report);
    ASSERT_TRUE(parsed) << report;
    const auto& r = parsed->as_object();
    ASSERT_TRUE(r.contains("sheetsAtEnd")) << "the page never settled: " << report;
    const auto& pages = r.at("pages").as_object();
    EXPECT_EQ(pages.size(), 10u) << report;
    for (const auto& [label, opened] : pages) EXPECT_TRUE(opened.as_bool()) << label << ": " << report;
    const auto& sub_pages = r.at("subPages").as_object();
    EXPECT_EQ(sub_pages.size(), 4u) << report;
    for (const auto& [id, opened] : sub_pages) EXPECT_TRUE(opened.as_bool()) << id << ": " << report;
    EXPECT_GT(r.at("sheetsAtEnd").as_int64(), r.at("sheetsAtStart").as_int64()) << report;
    EXPECT_TRUE(r.at("errors").as_array().empty()) << report;
}

// An online screen in the window: the page, on its own origin, reads the
// maker's service (a fake on loopback that allows that origin as the real one
// must) and shows the names it lists, and in the narrow window the title bar
// keeps its window controls (× and 退出 among them) in reach beside the search
// on both preset screens: each inside the window and taking a press at its
// middle and both ends, the title whole, the search field still there to type
// in. The window is measured as it
// stands when the bar is looked at, after the width change has settled.
constexpr const char* kOnlineScreenProbe = R"JS(
(() => {
  const report = (results) =>
    window.webkit.messageHandlers.tarvo.postMessage({ id: 99999, cmd: 'report', args: { results: JSON.stringify(results) } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test) => {
    for (const started = Date.now(); Date.now() - started < 15000; await sleep(50)) if (test()) return true;
    return false;
  };
  const content = () => document.querySelector('main.content');
  // The frame index.html draws before the scripts run has a rail and a home
  // but no rail items: wait for the live shell.
  const liveShell = () => document.querySelector('nav.rail button.rail-item');
  const settled = () => content() && content().childElementCount > 0 && !content().querySelector('.screen-loading');
  const open = async (label) => {
    const button = () => document.querySelector(`nav.rail button[aria-label="${label}"]`);
    if (!button()) return false;
    button().click();
    return until(() => button().getAttribute('aria-current') === 'page' && settled());
  };
  // Why a user could not press the control, or '' when they can.
  const reach = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 4 || r.height < 4) return 'no size';
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return `out of the window ${r.left}-${r.right}`;
    for (const x of [r.left + 2, r.left + r.width / 2, r.right - 2]) {
      const hit = document.elementFromPoint(x, r.top + r.height / 2);
      if (!hit || (hit !== el && !el.contains(hit))) return `covered at ${x}`;
    }
    return '';
  };
  const bar = () => {
    const search = document.querySelector('.title-bar input[type="search"]');
    const title = document.querySelector('.title-bar-title');
    return {
      width: window.innerWidth,
      search: search ? reach(search) : 'none',
      searchWidth: search ? Math.round(search.getBoundingClientRect().width) : 0,
      titleWhole: !!title && title.scrollWidth <= title.clientWidth,
      controls: [...document.querySelectorAll('.title-bar .window-actions button')].map((b) => ({
        name: b.getAttribute('aria-label') || b.textContent.trim(), fault: reach(b) })),
    };
  };
  (async () => {
    const results = { origin: location.origin };
    if (!(await until(() => liveShell() && settled()))) return report(results);
    const narrow = document.querySelector('.title-bar button[aria-label="恢复窄窗口"]');
    if (narrow) narrow.click();
    results.narrowed = await until(() => window.innerWidth <= 440
      && document.querySelector('.title-bar button[aria-label="放大窗口"]'));
    // A resize that lands late would widen the window again: give it the time.
    await sleep(1000);
    results.online = await open('在线预设');
    await until(() => document.querySelectorAll('.preset-grid h3').length > 0);
    // The names as a user sees them: each scrolled to, inside the window and
    // not covered by anything else.
    const seen = (el) => {
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
      if (getComputedStyle(el).visibility !== 'visible') return false;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === el || el.contains(hit));
    };
    results.names = [];
    for (const heading of document.querySelectorAll('.preset-grid h3')) {
      heading.scrollIntoView({ block: 'center' });
      await sleep(50);
      if (seen(heading)) results.names.push(heading.textContent);
    }
    results.onlineBar = bar();
    results.local = await open('本地预设');
    results.localBar = bar();
    report(results);
  })();
})();
)JS";

TEST(GtkHostWindow, AnOnlineScreenReadsTheServiceAndKeepsTheWindowControlsInView) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    testing::FakeWebService service;
    service.serve_online_presets(testing::default_online_preset_offers(3));
    ASSERT_TRUE(service.start());

    const std::string report = run_page_probe(kOnlineScreenProbe, [&](GtkHostInputs& inputs, shell::AssetScope&) {
        inputs.web_service_origin = service.origin();
    });
    ASSERT_FALSE(report.empty()) << "the page never reported";
    auto parsed = json::parse(report);
    ASSERT_TRUE(parsed) << report;
    const auto& r = parsed->as_object();
    EXPECT_EQ(r.at("origin").as_string(), kPageOrigin) << report;
    ASSERT_TRUE(r.contains("localBar")) << report;
    EXPECT_TRUE(r.at("narrowed").as_bool()) << report;
    EXPECT_TRUE(r.at("online").as_bool() && r.at("local").as_bool()) << report;
    std::vector<std::string> names;
    for (const auto& name : r.at("names").as_array()) names.emplace_back(name.as_string());
    // The service's own order (newest first) is not the point here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"在线预设 01", "在线预设 02", "在线预设 03"})) << report;
    const auto requests = service.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& line) {
        return line.starts_with("GET /api/presets?");
    })) << report;
    for (const char* screen : {"onlineBar", "localBar"}) {
        const auto& bar = r.at(screen).as_object();
        EXPECT_LE(bar.at("width").as_int64(), 440) << screen << ": " << report;
        EXPECT_EQ(bar.at("search").as_string(), "") << screen << ": " << report;
        EXPECT_GE(bar.at("searchWidth").as_int64(), 40) << screen << ": " << report;
        EXPECT_TRUE(bar.at("titleWhole").as_bool()) << screen << ": " << report;
        std::vector<std::string> controls;
        for (const auto& control : bar.at("controls").as_array()) {
            const auto& c = control.as_object();
            controls.emplace_back(c.at("name").as_string());
            EXPECT_EQ(c.at("fault").as_string(), "") << screen << " " << controls.back() << ": " << report;
        }
        // No tray shows the icon here: 退出 is the way out beside ×.
        EXPECT_EQ(controls, (std::vector<std::string>{"放大窗口", "置顶", "最小化", "隐藏窗口", "退出"}))
            << screen << ": " << report;
    }
}

struct WindowState {
    bool found = false;
    bool visible = false;
    bool decorated = true;
    bool has_icon = false;
    int width = 0;
    int height = 0;
};

WindowState main_window_state() {
    WindowState state;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (g_strcmp0(gtk_window_get_title(window), "青禾") != 0) continue;
        state.found = true;
        state.visible = gtk_widget_get_visible(GTK_WIDGET(window));
        state.decorated = gtk_window_get_decorated(window);
        state.has_icon = gtk_window_get_icon(window) != nullptr;
        gtk_window_get_size(window, &state.width, &state.height);
    }
    g_list_free(windows);
    return state;
}

// Counts the requests to minimise a window that reach the root window: a
// client asks the window manager with WM_CHANGE_STATE and IconicState, sent to
// the root but naming the window. Under a bare X server no window manager acts
// on them, so the request is what shows.
GdkFilterReturn count_iconify_requests(GdkXEvent* xevent, GdkEvent*, gpointer count) {
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.format == 32 && event->xclient.data.l[0] == IconicState &&
        g_strcmp0(gdk_x11_get_xatom_name(event->xclient.message_type), "WM_CHANGE_STATE") == 0) {
        ++*static_cast<int*>(count);
    }
    return GDK_FILTER_CONTINUE;
}

TEST(GtkHostWindow, CloseHidesTheWindowIntoATrayAndMinimisesItWithoutOne) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs an X display";

    struct Seen {
        WindowState at_setup;
        WindowState before;
        WindowState after;
        bool checked = false;
        bool expect_iconify = false;
        int iconify_requests = 0;
        gint64 deadline = 0;
    };
    const struct {
        const char* name;
        bool tray_embedded;
        const char* command;
    } cases[] = {
        {"a tray shows the icon, the page closes", true, "plugin:window|close"},
        {"a tray shows the icon, the page hides", true, "plugin:window|hide"},
        {"no tray, the page closes", false, "plugin:window|close"},
        {"no tray, the page hides", false, "plugin:window|hide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        seen->expect_iconify = !c.tray_embedded;
        auto registry = std::make_shared<ipc::CommandRegistry>();
        // Looks at the window on the loop, after the close call has been answered
        // and, where one is due, once the minimise request has come by.
        registry->add_sync("check_window", [seen](ipc::Call&) -> Result<std::string> {
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* s = static_cast<Seen*>(data);
                    s->deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
                    gdk_display_sync(gdk_display_get_default());
                    g_timeout_add(
                        20,
                        [](gpointer data) -> gboolean {
                            auto* s = static_cast<Seen*>(data);
                            if (s->expect_iconify && s->iconify_requests == 0 && g_get_monotonic_time() < s->deadline) {
                                return G_SOURCE_CONTINUE;
                            }
                            s->after = main_window_state();
                            s->checked = true;
                            gtk_main_quit();
                            return G_SOURCE_REMOVE;
                        },
                        s);
                    return G_SOURCE_REMOVE;
                },
                seen.get());
            return std::string("null");
        });
        auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
        shell::AssetScope scope(testing::source_dir() / "resources");

        GdkWindow* root = gdk_get_default_root_window();
        const GdkEventMask root_events = gdk_window_get_events(root);
        gdk_window_set_events(root, static_cast<GdkEventMask>(root_events | GDK_SUBSTRUCTURE_MASK));
        // The message names the window, not the root: only a filter of all events sees it.
        gdk_window_add_filter(nullptr, count_iconify_requests, &seen->iconify_requests);

        GtkHostInputs inputs;
        inputs.dispatcher = dispatcher;
        inputs.scope = &scope;
        inputs.start_uri = "tarvo://localhost/probe";
        inputs.tray_embedded = c.tray_embedded;
        inputs.user_script = std::string(R"JS(
          const post = (id, cmd, args) => window.webkit.messageHandlers.tarvo.postMessage({ id, cmd, args });
          window.__tarvo_reply = (id) => { if (id === 1) post(2, 'check_window', {}); };
          post(1, COMMAND, {});
        )JS");
        inputs.user_script.replace(inputs.user_script.find("COMMAND"), 7, js_string(c.command));
        inputs.setup = [seen](const std::shared_ptr<host::App>&, const GtkSetupSteps& steps) -> Status {
            seen->at_setup = main_window_state();
            TRY(steps.set_window_icon());
            seen->before = main_window_state();
            return steps.create_tray();
        };
        EXPECT_EQ(run_with_watchdog(inputs, 60), 0);
        dispatcher->drain();
        gdk_window_remove_filter(nullptr, count_iconify_requests, &seen->iconify_requests);
        gdk_window_set_events(root, root_events);

        // At setup: visible, frameless, 660 x 655; the icon comes with its step.
        EXPECT_TRUE(seen->at_setup.found);
        EXPECT_FALSE(seen->at_setup.has_icon);
        EXPECT_TRUE(seen->before.found);
        EXPECT_TRUE(seen->before.visible);
        EXPECT_FALSE(seen->before.decorated);
        EXPECT_TRUE(seen->before.has_icon);
        EXPECT_EQ(seen->before.width, 660);
        EXPECT_EQ(seen->before.height, 655);
        // After the page closed it: still there; hidden into the tray, or
        // left visible and minimised where nothing could bring it back.
        ASSERT_TRUE(seen->checked);
        EXPECT_TRUE(seen->after.found);
        EXPECT_EQ(seen->after.visible, !c.tray_embedded);
        EXPECT_EQ(seen->iconify_requests > 0, !c.tray_embedded) << seen->iconify_requests;
    }
}


TEST(GtkHostWindow, ConfirmIsAnsweredThroughASystemDialog) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    struct Seen {
        std::mutex mutex;
        std::string dialog_text;
        std::string answer;
    };
    auto seen = std::make_shared<Seen>();
    auto registry = std::make_shared<ipc::CommandRegistry>();
    add_report_command(*registry, "answer", seen->mutex, seen->answer);
    auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
    shell::AssetScope scope(testing::source_dir() / "resources");

    GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.start_uri = "tarvo://localhost/probe";
    inputs.user_script = R"JS(
      setTimeout(() => {
        const first = confirm('删除这个预设？');
        const second = confirm('再确认一次');
        window.webkit.messageHandlers.tarvo.postMessage({ id: 1, cmd: 'report', args: { answer: first + ',' + second } });
      }, 0);
    )JS";
    // Plays the user: accepts the first question and cancels the second.
    const guint clicker = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next) {
                if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
                gchar* text = nullptr;
                g_object_get(w->data, "text", &text, nullptr);
                const bool first = s->dialog_text.empty();
                s->dialog_text += std::string(text != nullptr ? text : "") + "|";
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(w->data), first ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
                break;
            }
            g_list_free(windows);
            return G_SOURCE_CONTINUE;
        },
        seen.get());
    EXPECT_EQ(run_with_watchdog(inputs, 60), 0);
    g_source_remove(clicker);
    dispatcher->drain();

    EXPECT_EQ(seen->dialog_text, "删除这个预设？|再确认一次|");
    EXPECT_EQ(seen->answer, "true,false");
}


TEST(GtkHostWindow, BlockedTerminationSignalEndsTheLoopCleanly) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    auto dispatcher = std::make_shared<ipc::Dispatcher>(std::make_shared<ipc::CommandRegistry>());
    shell::AssetScope scope(testing::source_dir() / "resources");
    GtkHostInputs inputs;
    inputs.dispatcher = dispatcher;
    inputs.scope = &scope;
    inputs.start_uri = "tarvo://localhost/probe";
    // The client blocks SIGTERM before the loop; one arriving then must end it.
    inputs.setup = [](const std::shared_ptr<host::App>&, const GtkSetupSteps&) -> Status {
        ::raise(SIGTERM);
        return {};
    };
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
    bool timed_out = false;
    EXPECT_EQ(run_with_watchdog(inputs, 60, &timed_out), 0);
    EXPECT_FALSE(timed_out);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    dispatcher->drain();
}


// Where no tray shows the icon, closing only minimises and the tray's quit is
// out of reach: the page asks whether a tray shows it, and its own quit ends
// the run with exit code 0, as the tray's quit does.
TEST(GtkHostWindow, ThePageLearnsWhetherATrayShowsTheIconAndCanQuit) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    for (const bool embedded : {true, false}) {
        SCOPED_TRACE(embedded ? "a tray shows the icon" : "no tray");
        auto probe = std::make_shared<Probe>();
        auto registry = std::make_shared<ipc::CommandRegistry>();
        // Keeps the page's answer; the loop goes on until the page quits.
        registry->add_sync("note", [probe](ipc::Call& call) -> Result<std::string> {
            std::lock_guard lock(probe->mutex);
            probe->report = TRY(call.args().text("shown"));
            return std::string("null");
        });
        auto dispatcher = std::make_shared<ipc::Dispatcher>(registry);
        shell::AssetScope scope(testing::source_dir() / "resources");
        GtkHostInputs inputs;
        inputs.dispatcher = dispatcher;
        inputs.scope = &scope;
        inputs.start_uri = "tarvo://localhost/probe";
        inputs.tray_embedded = embedded;
        inputs.user_script = R"JS(
          const post = (id, cmd, args) => window.webkit.messageHandlers.tarvo.postMessage({ id, cmd, args });
          window.__tarvo_reply = (id, ok, value) => {
            if (id === 1) post(2, 'note', { shown: ok ? String(value) : 'error ' + value });
            if (id === 2) post(3, 'plugin:app|quit', {});
          };
          post(1, 'plugin:window|tray_shown', {});
        )JS";
        bool timed_out = false;
        EXPECT_EQ(run_with_watchdog(inputs, 60, &timed_out), 0);
        EXPECT_FALSE(timed_out) << "the page's quit did not end the loop";
        dispatcher->drain();
        std::lock_guard lock(probe->mutex);
        EXPECT_EQ(probe->report, embedded ? "true" : "false");
    }
}

TEST(GtkHostWindow, AFailedSetupEndsTheRunWith101) {
    if (!display_available()) GTEST_SKIP() << "no display (run under xvfb-run)";

    const fs::path no_icons = testing::make_temp_dir("resources");
    const struct {
        const char* name;
        fs::path resources;
        std::function<Status(const std::shared_ptr<host::App>&, const GtkSetupSteps&)> setup;
    } cases[] = {
        {"the hook fails", testing::source_dir() / "resources",
         [](const std::shared_ptr<host::App>&, const GtkSetupSteps&) -> Status { return fail("boom"); }},
        {"the icon is missing", no_icons,
         [](const std::shared_ptr<host::App>&, const GtkSetupSteps& steps) -> Status {
             return steps.set_window_icon();
         }},
        {"the icon is missing, default steps", no_icons, nullptr},
    };
    for (const auto& c : cases) {
        auto dispatcher = std::make_shared<ipc::Dispatcher>(std::make_shared<ipc::CommandRegistry>());
        shell::AssetScope scope(c.resources);
        GtkHostInputs inputs;
        inputs.dispatcher = dispatcher;
        inputs.scope = &scope;
        inputs.start_uri = "tarvo://localhost/probe";
        inputs.setup = c.setup;
        EXPECT_EQ(run_with_watchdog(inputs, 60), 101) << c.name;
        dispatcher->drain();
    }
}

}  // namespace
}  // namespace tarvo::gtk
