/*
 * Runs the application's single GTK window around a WebKit web view and answers what the page in
 * it asks for. The page and local files arrive over two custom URI schemes with byte-range
 * support. The page's script messages go either to a window or shell operation handled here or to
 * the dispatcher, and each result travels back through an injected script call. GTK work belongs
 * to the main loop thread, so code on other threads hands closures to it through post_to_main.
 * run_gtk_host fixes the order: GTK init, build, setup as an early task on the loop, then shutdown
 * once the loop has ended.
 */
#include "host/gtk/gtk_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <utility>
#include <vector>

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/paths.h"
#include "host/gtk/host_rules.h"
#include "platform/opener.h"
#include "shell/csp.h"
#include "shell/frontend_assets.h"
#include "shell/service_meta.h"

namespace tarvo::gtk {

namespace {

constexpr int kWidth = 660;
constexpr int kHeight = 655;
constexpr int kMinWidth = 420;
// Equal to the default height, so the window can grow taller than it starts but never shorter; the
// width may shrink from 660 to 420.
constexpr int kMinHeight = 655;
constexpr int kIconSize = 512;
constexpr const char* kItemIdKey = "tarvo-item-id";
// 16 MiB. A closed range up to this length is read into memory; serve_open_file streams a longer
// one from the file descriptor instead.
constexpr std::uint64_t kMaxBufferedRange = 16 * 1024 * 1024;
// Counted over the life of the host and not reset by a good load: the first three ends of the
// page's process each cause a reload, the fourth is just logged.
constexpr int kMaxPageRestarts = 3;

// Both run as the body of an async function in the page; the arguments come as
// values, so nothing of the texts is ever parsed as script.
constexpr const char* kReplyScript =
    "const reply = window.__tarvo_reply;\n"
    "if (typeof reply !== 'function') return;\n"
    "const success = ok === 1;\n"
    "let result = value;\n"
    "if (success) {\n"
    "  try { result = JSON.parse(value); } catch (e) { reply(id, false, 'invalid reply: ' + e.message); return; }\n"
    "}\n"
    "reply(id, success, result);\n";
// The payload is always JSON text written by emit, so it is parsed without a guard, unlike a reply
// value. A page that has not installed its handler yet misses the event; nothing is queued for it.
constexpr const char* kEventScript =
    "const handler = window.__tarvo_event;\n"
    "if (typeof handler === 'function') handler(name, JSON.parse(payload));\n";

using FileDragStarter = std::function<Status(const host::FileDragRequest&, std::function<void(host::FileDragOutcome)>)>;

// The window handle given to command handlers with each invocation. It knows nothing of GTK and
// forwards a drag to the closure it was built with, so Host stays the one place that touches the
// widget.
class MainWindow final : public host::Window {
public:
    explicit MainWindow(FileDragStarter starter) : starter_(std::move(starter)) {}
    std::string label() const override { return "main"; }
    Status start_file_drag(const host::FileDragRequest& request,
                           std::function<void(host::FileDragOutcome)> done) override {
        return starter_(request, std::move(done));
    }

private:
    FileDragStarter starter_;
};

// One drag out of the web view: the file's URI for the drop target, and the
// outcome once GTK ends the drag.
struct FileDrag {
    std::string uri;
    std::function<void(host::FileDragOutcome)> done;
    GtkWidget* widget = nullptr;
    gulong data_handler = 0, failed_handler = 0, end_handler = 0;
    bool failed = false;
};

// Ends a drag exactly once: it collects the outcome, detaches the handlers, frees the struct and
// then reports. A null context means the drag never started, and the cursor position then keeps
// its default.
void finish_file_drag(FileDrag* drag, GdkDragContext* context) {
    host::FileDragOutcome outcome;
    // GTK emits drag-failed before drag-end, so the flag is already settled when the end handler
    // gets here.
    outcome.dropped = !drag->failed;
    if (context != nullptr) {
        if (GdkDevice* device = gdk_drag_context_get_device(context)) {
            gint x = 0, y = 0;
            gdk_device_get_position(device, nullptr, &x, &y);
            outcome.cursor_x = x;
            outcome.cursor_y = y;
        }
    }
    // The handlers hold the raw drag pointer and the widget outlives this drag, so they must be
    // gone before the delete; otherwise the next drag on the same widget would call them with
    // freed memory.
    g_signal_handler_disconnect(drag->widget, drag->data_handler);
    g_signal_handler_disconnect(drag->widget, drag->failed_handler);
    g_signal_handler_disconnect(drag->widget, drag->end_handler);
    // Moved out first so that the callback runs after the struct is gone and may itself begin
    // another drag.
    auto done = std::move(drag->done);
    delete drag;
    done(outcome);
}

// Must run on the main loop. Whatever happens, done is called once: at once if the path has no URI
// form or GTK refuses the drag, otherwise from drag-end.
void begin_file_drag(GtkWidget* widget, const host::FileDragRequest& request,
                     std::function<void(host::FileDragOutcome)> done) {
    gchar* uri = g_filename_to_uri(request.file.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        // No handler is connected yet, so there is nothing to undo, and the caller gets a default
        // outcome.
        done({});
        return;
    }
    // The struct copies the text into its own string, which is why the GLib buffer can be freed
    // right after.
    auto* drag = new FileDrag{uri, std::move(done), widget};
    g_free(uri);
    // Connected before the drag begins, so that no signal of this drag can be missed.
    drag->data_handler = g_signal_connect(
        widget, "drag-data-get",
        G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
            auto* d = static_cast<FileDrag*>(p);
            // GTK expects an array ended by a null pointer and copies the texts into the
            // selection, so a local array is enough.
            gchar* uris[] = {d->uri.data(), nullptr};
            gtk_selection_data_set_uris(data, uris);
        })),
        drag);
    drag->failed_handler = g_signal_connect(
        widget, "drag-failed", G_CALLBACK((+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer p) -> gboolean {
            static_cast<FileDrag*>(p)->failed = true;
            // FALSE lets GTK go on with its own reaction to a failed drag; this handler just
            // records the fact for drag-end.
            return FALSE;
        })),
        drag);
    drag->end_handler = g_signal_connect(
        widget, "drag-end",
        G_CALLBACK((+[](GtkWidget*, GdkDragContext* context, gpointer p) {
            finish_file_drag(static_cast<FileDrag*>(p), context);
        })),
        drag);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    // Button 1 is the one the user is taken to be holding. There is no GDK event at hand because
    // the request came through the page, so -1, -1 tells GTK to start from the current pointer
    // position.
    GdkDragContext* context = gtk_drag_begin_with_coordinates(widget, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
    gtk_target_list_unref(targets);
    // Without a context no drag-end will follow, so the cleanup and the callback have to be run
    // from here.
    if (context == nullptr) {
        drag->failed = true;
        finish_file_drag(drag, nullptr);
        return;
    }
    GdkPixbuf* icon = nullptr;
    // Scaled to fit into 96 by 96 with its proportions kept. A preview that cannot be read is not
    // an error: the icon stays null and the generic one below is used.
    if (request.preview) icon = gdk_pixbuf_new_from_file_at_size(request.preview->c_str(), 96, 96, nullptr);
    if (icon != nullptr) {
        gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
        g_object_unref(icon);
    } else {
        gtk_drag_set_icon_name(context, "text-x-generic", 0, 0);
    }
}

// Runs a closure on the GTK main loop; callable from any thread.
void post_to_main(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Returns a floating variant. The validated copy made by GLib is handed over to it, so the text
// behind the view need not live on after the call.
GVariant* string_variant(std::string_view text) {
    // GVariant strings must be UTF-8; a stray byte (a file name) becomes U+FFFD.
    return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Takes over the error and frees it, so the caller must not use it afterwards. A null error gives
// a fixed text.
std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Guesses from the file name alone and reads no content. A name GLib can make nothing of ends up
// as a plain byte stream; g_free accepts the null pointers of the failed steps.
std::string mime_type_for(const std::filesystem::path& file) {
    gchar* type = g_content_type_guess(file.filename().c_str(), nullptr, 0, nullptr);
    gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime != nullptr ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The one exit for successful and failed scheme requests alike. The caller keeps its own reference
// to the stream and drops it afterwards. A null policy leaves out the Content-Security-Policy
// header, as is done for local files and error texts.
void respond(WebKitURISchemeRequest* request, guint status, GInputStream* stream, gint64 length,
             const std::string& content_type, const std::string* policy, const Headers& extra = {}) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header map replaces what set_content_type gave: without the type in
    // it, nosniff makes WebKit refuse our style sheet.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes ownership of the header map, so there is no matching unref here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Consumes the caller's reference to the bytes: callers pass a fresh GBytes and must not unref it.
// The memory stream holds a reference of its own for as long as WebKit reads.
void respond_bytes(WebKitURISchemeRequest* request, guint status, GBytes* bytes, const std::string& content_type,
                   const std::string* policy, const Headers& extra = {}) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    respond(request, status, stream, static_cast<gint64>(g_bytes_get_size(bytes)), content_type, policy, extra);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Sends a short plain-text body. Just 403 and 416 have their own words; a status other than these
// two gets the text "Not Found".
void respond_status(WebKitURISchemeRequest* request, guint status, const Headers& extra = {}) {
    const std::string text = status == 403 ? "Forbidden" : status == 416 ? "Range Not Satisfiable" : "Not Found";
    respond_bytes(request, status, g_bytes_new(text.data(), text.size()), "text/plain; charset=utf-8", nullptr,
                  extra);
}

// Media elements seek with Range requests.
RangeDecision requested_range(WebKitURISchemeRequest* request, std::uint64_t size) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = headers != nullptr ? soup_message_headers_get_one(headers, "Range") : nullptr;
    return decide_range(range != nullptr ? std::optional<std::string_view>(range) : std::nullopt, size);
}

Headers range_headers(const RangeDecision& range, std::uint64_t size) {
    Headers headers{{"Accept-Ranges", "bytes"}};
    if (range.verdict == RangeVerdict::partial) {
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
    } else if (range.verdict == RangeVerdict::unsatisfiable) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    }
    return headers;
}

// Takes over the bytes like respond_bytes does, so the branches that do not pass them on have to
// unref them.
void respond_ranged_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& content_type,
                          const std::string* policy) {
    const std::uint64_t size = g_bytes_get_size(bytes);
    const auto range = requested_range(request, size);
    switch (range.verdict) {
        case RangeVerdict::whole:
            return respond_bytes(request, 200, bytes, content_type, policy, range_headers(range, size));
        case RangeVerdict::unsatisfiable:
            g_bytes_unref(bytes);
            return respond_status(request, 416, range_headers(range, size));
        case RangeVerdict::partial: {
            // Both ends of a range are inclusive, hence the + 1: first 200 and last 299 make a
            // slice of 100 bytes. The slice refers to the parent's memory and holds a reference to
            // it, so the parent can be released at once.
            GBytes* slice = g_bytes_new_from_bytes(bytes, range.first, range.last - range.first + 1);
            g_bytes_unref(bytes);
            return respond_bytes(request, 206, slice, content_type, policy, range_headers(range, size));
        }
    }
}

// Owns the GTK and WebKit objects and acts as the App that command handlers see. It has to be held
// by a shared_ptr, because closures posted to the loop carry weak pointers made with
// shared_from_this and do nothing once the host is gone.
class Host final : public host::App, public std::enable_shared_from_this<Host> {
public:
    explicit Host(const GtkHostInputs& inputs)
        : inputs_(inputs),
          policy_(desktop_policy(shell::content_security_policy(inputs.web_service_origin))),
          index_html_([&] {
              const auto* index = shell::find_frontend_asset("/index.html");
              // If the asset is not among the frontend files the text stays empty, and serve_page
              // answers the index with 404.
              return index ? shell::inject_service_meta(index->data, inputs.web_service_origin) : std::string();
          }()),
          window_label_(std::make_shared<MainWindow>(
              [this](const host::FileDragRequest& request, std::function<void(host::FileDragOutcome)> done) {
                  return start_file_drag(request, std::move(done));
              })) {}

    ~Host() override { shutdown(); }

    // The drag starts on the main loop from the web view.
    Status start_file_drag(const host::FileDragRequest& request, std::function<void(host::FileDragOutcome)> done) {
        if (view_ == nullptr || closed_.load()) return fail("窗口尚未就绪");
        GtkWidget* widget = GTK_WIDGET(view_);
        post_to_main([widget, request, done = std::move(done)]() mutable {
            begin_file_drag(widget, request, std::move(done));
        });
        return {};
    }

    // The dialog opens on the main loop; this thread waits for the user.
    Result<host::FilePickChoice> pick_file(const host::FilePickRequest& request) override {
        if (window_ == nullptr || closed_.load()) return fail("窗口尚未就绪");
        // Shared because post_to_main stores the closure in a std::function, which must be
        // copyable, while a std::promise can only be moved.
        auto promise = std::make_shared<std::promise<host::FilePickChoice>>();
        auto answer = promise->get_future();
        std::weak_ptr<Host> self = std::static_pointer_cast<Host>(shared_from_this());
        post_to_main([self, request, promise]() mutable {
            if (auto host = self.lock()) host->open_pick_dialog(request, std::move(promise));
        });
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return host::FilePickChoice{};  // the window closed before the dialog answered
        }
    }

    Status build();
    Status load_icon();
    Status run_setup();
    void shutdown();
    // Ends gtk_main; run_gtk_host reads the code afterwards. It has to run on the main loop, which
    // is why app_quit goes through post_to_main and apply. The code is set first so that it is in
    // place when gtk_main returns.
    void quit(int code) {
        exit_code_ = code;
        gtk_main_quit();
    }
    int exit_code() const { return exit_code_; }

    void emit(std::string_view event, const json::Value& payload) override;
    Status allow_asset_dir(const std::filesystem::path& dir) override { return inputs_.scope->allow_dir(dir); }
    std::filesystem::path resource_dir() const override { return inputs_.scope->resource_dir(); }

private:
    // The static functions below are the C callbacks: GLib hands the host back as the untyped last
    // argument and each one passes on to, or works on, that object.
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Host*>(self)->serve_page(request);
    }
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Host*>(self)->serve_asset(request);
    }
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        static_cast<Host*>(self)->handle_message(webkit_javascript_result_get_js_value(result));
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<Host*>(self)->conceal() ? TRUE : FALSE;
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
    static void on_tray_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
    static void on_tray_embedded(GObject*, GParamSpec*, gpointer self);
    static void on_menu_item(GtkMenuItem* item, gpointer self);
    static gboolean on_signal(gint fd, GIOCondition, gpointer self);

    void serve_page(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    // /preview-audio/<file> of the page: the demo music of template previews,
    // from the resources' preview-audio folder.
    void serve_preview_audio(WebKitURISchemeRequest* request, std::string_view name);
    // A regular file already open, whole or the requested range; takes the fd.
    void serve_open_file(WebKitURISchemeRequest* request, int fd, const std::filesystem::path& file);
    // Asks for the address the view shows at this moment, so the answer can change after a
    // navigation. No view or no address yet counts as foreign content.
    bool showing_own_content() const {
        const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
        return uri != nullptr && is_own_content(uri);
    }
    void handle_message(JSCValue* value);
    ipc::Reply run_shell_op(ShellOp op, const PageMessage& message);
    void open_dialog(const PageMessage& message);
    void open_pick_dialog(const host::FilePickRequest& request,
                          std::shared_ptr<std::promise<host::FilePickChoice>> promise);
    void deliver(std::int64_t id, const ipc::Reply& reply);
    void apply(TrayAction action);
    void reveal();
    bool tray_embedded() const;
    // Puts the window away after a close request; false when it may close.
    bool conceal();
    Status create_tray();
    void watch_termination_signals();

    const GtkHostInputs inputs_;
    const std::string policy_;
    const std::string index_html_;
    // Shared by each invocation, so a command handler may keep the handle for as long as it needs
    // it.
    const std::shared_ptr<host::Window> window_label_;
    // Atomic because emit and pick_file may read it from other threads. Set once by shutdown and
    // never cleared.
    std::atomic<bool> closed_{false};
    int exit_code_ = 0;

    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    // Owned by the window that contains it; shutdown just clears this pointer and does not unref
    // the view.
    WebKitWebView* view_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    GtkStatusIcon* tray_ = nullptr;
    GtkWidget* menu_ = nullptr;
    // Zero when no source is installed, and again after on_signal has run, because GLib removes
    // that source itself.
    guint signal_source_ = 0;
    std::vector<guint> unix_signal_sources_;
    int signal_fd_ = -1;
    int page_restarts_ = 0;
};

// Creates the context, the view and the window in that order and starts the first load. On failure
// it returns early and leaves what exists to the shutdown in the destructor. The tray and the
// icons come later, in run_setup.
Status Host::build() {
    // Before the web engine starts its threads (some do not keep the blocked
    // mask): from here on a SIGTERM ends the loop, wherever it lands.
    watch_termination_signals();
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Counting as secure keeps the engine from treating the schemes as insecure content, and CORS
    // lets the page, which has one scheme, fetch from the other.
    for (const std::string_view scheme : {kPageScheme, kAssetScheme}) {
        const std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // Both handlers have to be in place before the first load below, as the start page itself
    // normally comes through the page scheme.
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(), on_asset_request, this,
                                           nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the name is registered, so that no message can arrive while nobody listens.
    g_signal_connect(content, "script-message-received::tarvo", G_CALLBACK(on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "tarvo")) {
        g_object_unref(content);
        return fail("cannot register the page's message handler");
    }
    if (!inputs_.user_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(inputs_.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    // The view holds its own reference by now, so this one is no longer needed.
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
    // A crashed page is shown again rather than leaving an empty window, a
    // few times: a page that crashes at once would otherwise loop.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
                         auto* host = static_cast<Host*>(self);
                         // The counter goes up even when no reload follows. With a limit of 3, the
                         // values 0, 1 and 2 reload and from 3 on the page stays as it is.
                         const bool again = host->page_restarts_++ < kMaxPageRestarts;
                         std::cerr << "the page's process ended (" << static_cast<int>(reason) << ")"
                                   << (again ? "; reloading" : "") << "\n";
                         if (again) webkit_web_view_reload(view);
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), "青禾");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // Without the system's title bar the page has to offer moving, minimizing and closing itself;
    // the window operations in run_shell_op serve that.
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    // The container takes over the view's floating reference, which makes the window its owner.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    const std::string start = inputs_.start_uri.empty() ? std::string(kIndexUri) : inputs_.start_uri;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
    return {};
}

// Loads the image once and keeps it for both the window and the tray, so either setup step can
// come first and the second call returns at once.
Status Host::load_icon() {
    if (icon_ != nullptr) return {};
    const auto icon_path = inputs_.scope->resource_dir() / "icons" / "tarvo.svg";
    GError* error = nullptr;
    icon_ = gdk_pixbuf_new_from_file_at_size(icon_path.c_str(), kIconSize, kIconSize, &error);
    if (icon_ == nullptr) {
        return fail("cannot load the application icon " + display_path(icon_path) + ": " + error_text(error));
    }
    return {};
}

// Hands three steps to the setup function given in the inputs, which decides when to call them.
// Without such a function the window icon is set and then the tray is created. The steps turn into
// successful no-ops once the host is closed.
Status Host::run_setup() {
    // Only ever called on the loop while the host runs: plain `this` is safe.
    GtkSetupSteps steps;
    steps.set_window_icon = [this]() -> Status {
        if (closed_ || window_ == nullptr) return {};
        TRY(load_icon());
        gtk_window_set_icon(GTK_WINDOW(window_), icon_);
        return {};
    };
    steps.create_tray = [this]() -> Status {
        if (closed_ || tray_ != nullptr) return {};
        TRY(load_icon());
        return create_tray();
    };
    // From any thread: a later start of the client asks for the window.
    steps.reveal_window = [weak = std::weak_ptr<Host>(std::static_pointer_cast<Host>(shared_from_this()))] {
        post_to_main([weak] {
            if (auto host = weak.lock()) host->apply(TrayAction::reveal);
        });
    };
    if (!inputs_.setup) {
        TRY(steps.set_window_icon());
        return steps.create_tray();
    }
    return inputs_.setup(shared_from_this(), steps);
}

// Called at the end of run_gtk_host and again by the destructor; the exchange lets the first call
// through and turns later ones into no-ops.
void Host::shutdown() {
    if (closed_.exchange(true)) return;
    // The signal sources go first because their callbacks use this host, and the descriptor is
    // closed after its source so that the loop never polls a closed one.
    if (signal_source_ != 0) g_source_remove(signal_source_);
    for (const guint id : unix_signal_sources_) g_source_remove(id);
    if (signal_fd_ >= 0) ::close(signal_fd_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (tray_ != nullptr) {
        gtk_status_icon_set_visible(tray_, FALSE);
        g_object_unref(tray_);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (menu_ != nullptr) {
        gtk_widget_destroy(menu_);
        // Matches the reference taken in create_tray: destroying the menu takes it apart but does
        // not give that reference back.
        g_object_unref(menu_);
    }
    // Destroys the view inside it as well. The context is released after the window, since the
    // view was still using it.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (icon_ != nullptr) g_object_unref(icon_);
    if (context_ != nullptr) g_object_unref(context_);
    // Cleared because closures already queued, and methods such as reveal, conceal and deliver,
    // test these pointers before they use them.
    tray_ = nullptr;
    menu_ = nullptr;
    window_ = nullptr;
    view_ = nullptr;
    icon_ = nullptr;
    context_ = nullptr;
}

void Host::watch_termination_signals() {
    // The caller blocks SIGINT and SIGTERM in every thread; read them here so
    // they end the loop like the tray's quit.
    sigset_t blocked;
    sigemptyset(&blocked);
    // A null new set changes nothing and only reads the current mask of this thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    sigset_t wanted;
    sigemptyset(&wanted);
    for (const int s : {SIGINT, SIGTERM}) {
        if (sigismember(&blocked, s) == 1) sigaddset(&wanted, s);
    }
    // If the caller blocked neither signal, it has not asked for this handling, so no handler is
    // installed and the signals keep their usual effect.
    if (sigisemptyset(&wanted)) return;
    // Non-blocking, so that the read loop in on_signal ends once the queue is empty. If the
    // descriptor cannot be made, the handlers below still cover both signals.
    signal_fd_ = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ >= 0) signal_source_ = g_unix_fd_add(signal_fd_, G_IO_IN, on_signal, this);
    // Threads the web engine starts may not keep the mask; a handler catches
    // the signal wherever it lands, so it never takes the default (killing) path.
    for (const int s : {SIGINT, SIGTERM}) {
        unix_signal_sources_.push_back(g_unix_signal_add(s, [](gpointer self) -> gboolean {
            static_cast<Host*>(self)->quit(0);
            return G_SOURCE_CONTINUE;
        }, this));
    }
}

gboolean Host::on_signal(gint fd, GIOCondition, gpointer self) {
    signalfd_siginfo info{};
    // Drains all that is pending, so that several signals sent in a row cause a single quit.
    while (::read(fd, &info, sizeof info) > 0) {
    }
    auto* host = static_cast<Host*>(self);
    // Returning G_SOURCE_REMOVE destroys the source, and with the id still set shutdown would try
    // to remove it a second time.
    host->signal_source_ = 0;
    host->quit(0);
    return G_SOURCE_REMOVE;
}

// Maps the address to a key and picks one of three sources: the preview audio folder, the prepared
// index page or a built-in frontend file. An address without a key and an unknown file both get
// 404.
void Host::serve_page(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto key = page_key(uri != nullptr ? uri : "");
    if (!key) return respond_status(request, 404);
    // 15 is the length of "/preview-audio/", so "/preview-audio/a.mp3" leaves "a.mp3".
    if (key->starts_with("/preview-audio/")) return serve_preview_audio(request, std::string_view(*key).substr(15));
    // Served from the prepared text and not from the asset table, because the table's copy lacks
    // the service meta that the constructor put in.
    if (*key == "/index.html") {
        if (index_html_.empty()) return respond_status(request, 404);
        return respond_ranged_bytes(request, g_bytes_new(index_html_.data(), index_html_.size()),
                                    "text/html; charset=utf-8", &policy_);
    }
    const auto* entry = shell::find_frontend_asset(*key);
    if (entry == nullptr) return respond_status(request, 404);
    // Wraps the asset's memory without copying it, which relies on the frontend files staying in
    // place for the whole run. The index page above is copied instead.
    respond_ranged_bytes(request, g_bytes_new_static(entry->data.data(), entry->data.size()),
                         std::string(entry->content_type), &policy_);
}

// Passes a local file through three gates: the asking page, the asset scope and the opening
// itself. A path the scope reports as missing gives 404, any other verdict than allowed gives 403.
void Host::serve_asset(WebKitURISchemeRequest* request) {
    // Local files go to our own page only.
    if (webkit_uri_scheme_request_get_web_view(request) != view_ || !showing_own_content()) {
        return respond_status(request, 403);
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto path = asset_path(uri != nullptr ? uri : "");
    if (!path) return respond_status(request, 404);
    const auto decision = inputs_.scope->check(*path);
    if (decision.verdict == shell::AssetScope::Verdict::missing) return respond_status(request, 404);
    if (decision.verdict != shell::AssetScope::Verdict::allowed) return respond_status(request, 403);
    // The checked path has no links left; O_NOFOLLOW keeps one from being
    // swapped in at its end meanwhile.
    const int fd = ::open(decision.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The file may vanish between the check and the open, so ENOENT still means not found. Other
    // errors, among them ELOOP from a link at the end of the path, count as forbidden.
    if (fd < 0) return respond_status(request, errno == ENOENT ? 404 : 403);
    serve_open_file(request, fd, decision.file);
}

void Host::serve_preview_audio(WebKitURISchemeRequest* request, std::string_view name) {
    // One plain file name: nothing may reach outside the folder.
    if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return respond_status(request, 404);
    }
    const std::filesystem::path file = inputs_.scope->resource_dir() / "preview-audio" / std::string(name);
    // O_NONBLOCK matters if the name belongs to a pipe: opening one that has no writer would
    // otherwise stall the main loop. serve_open_file then turns it away, as it is not a regular
    // file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return respond_status(request, 404);
    serve_open_file(request, fd, file);
}

// Owns fd from the first line on: each early return closes it, and on the last path the stream
// does.
void Host::serve_open_file(WebKitURISchemeRequest* request, int fd, const std::filesystem::path& file) {
    struct stat info {};
    // Asks the descriptor and not the path, so type and size belong to the very file that was
    // opened.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return respond_status(request, 403);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    auto range = requested_range(request, size);
    const std::string type = mime_type_for(file);

    if (range.verdict == RangeVerdict::unsatisfiable) {
        ::close(fd);
        return respond_status(request, 416, range_headers(range, size));
    }
    // Last and first are inclusive, so a difference below the limit allows a length of up to
    // exactly 16 MiB. With a size of 1000, bytes 0 to 99 are read here as 100 bytes, while 900 to
    // 999 reach the end of the file and take the stream below.
    if (range.verdict == RangeVerdict::partial && range.last + 1 < size &&
        range.last - range.first < kMaxBufferedRange) {
        // A closed range ends before the file does: read just those bytes.
        std::string chunk(range.last - range.first + 1, '\0');
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(range.first));
        ::close(fd);
        // A short read means the file changed or failed under us. The answer is refused, since
        // fewer bytes than the headers announce would leave the page waiting or confused.
        if (n != static_cast<ssize_t>(chunk.size())) return respond_status(request, 403);
        return respond_bytes(request, 206, g_bytes_new(chunk.data(), chunk.size()), type, nullptr,
                             range_headers(range, size));
    }
    if (range.verdict == RangeVerdict::partial) {
        // Open-ended (or too large to buffer): from the first byte to the end.
        range.last = size - 1;
        if (::lseek(fd, static_cast<off_t>(range.first), SEEK_SET) < 0) {
            ::close(fd);
            return respond_status(request, 403);
        }
    }
    // TRUE hands the descriptor to the stream, which closes it when it is done; there must be no
    // close after this line.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    const bool partial = range.verdict == RangeVerdict::partial;
    respond(request, partial ? 206 : 200, stream, static_cast<gint64>(partial ? size - range.first : size), type,
            nullptr, range_headers(range, size));
    g_object_unref(stream);
}

// Takes one script message through parsing, the check of the current page and the sorting of its
// command. A command that is neither refused nor a shell operation goes to the dispatcher. Where
// an id can be read, failures are answered too, so that the page's pending call does not hang.
void Host::handle_message(JSCValue* value) {
    gchar* raw = jsc_value_to_json(value, 0);
    const std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    auto message = parse_page_message(text);
    // Checked before any command is looked at, because the message channel also exists for a page
    // that is not our own.
    if (!showing_own_content()) {
        if (message) deliver(message->id, std::unexpected("refused: the page is not the application's own content"));
        return;
    }
    if (!message) {
        // The message as a whole was not valid, but it may still carry an id to send the error to.
        // Without one there is nobody to answer and it is dropped.
        auto parsed = json::parse(text);
        const auto id = parsed ? message_id(*parsed) : std::nullopt;
        if (id) deliver(*id, std::unexpected(message.error()));
        return;
    }
    const ShellOp op = classify_command(message->command);
    if (op == ShellOp::refused) return deliver(message->id, std::unexpected(refusal_text(message->command)));
    if (op == ShellOp::dialog_open) return open_dialog(*message);
    if (op != ShellOp::none) return deliver(message->id, run_shell_op(op, *message));

    ipc::Invoke invoke;
    invoke.command = message->command;
    invoke.payload = std::move(message->args);
    // A strong reference: the host object stays alive for as long as the invocation is held, even
    // after the loop has ended and shutdown has run.
    invoke.app = shared_from_this();
    invoke.window = window_label_;
    std::weak_ptr<Host> weak = std::static_pointer_cast<Host>(shared_from_this());
    // Copied out because the reply may come long after this message is gone.
    const std::int64_t id = message->id;
    // The handler may answer from another thread, while the view may be used on the main loop
    // only, so the reply is moved there. The weak pointer drops an answer that comes after the
    // host.
    invoke.reply = ipc::ReplyChannel([weak, id](ipc::Reply reply) {
        post_to_main([weak, id, reply = std::move(reply)] {
            if (auto host = weak.lock()) host->deliver(id, reply);
        });
    });
    inputs_.dispatcher->invoke_handler(std::move(invoke));
}

// Runs on the main loop and answers at once. A success is JSON text, so "null" stands for done
// without a value; an error is plain text. kReplyScript depends on that difference, as it parses
// successes only.
ipc::Reply Host::run_shell_op(ShellOp op, const PageMessage& message) {
    GtkWindow* window = GTK_WINDOW(window_);
    // Gives no value if the arguments are not an object, the key is missing or its value is not a
    // string. The test for a null object has to stay first, since the others use it.
    const auto string_arg = [&](std::string_view key) -> std::optional<std::string> {
        const auto* obj = message.args.if_object();
        const auto it = obj != nullptr ? obj->find(key) : nullptr;
        if (obj == nullptr || it == obj->end() || !it->value().is_string()) return std::nullopt;
        return std::string(it->value().get_string());
    };
    switch (op) {
        case ShellOp::window_close:
            // A close request like the system's: the delete handler puts the window away.
            gtk_window_close(window);
            return "null";
        case ShellOp::window_hide:
            // Hidden only where the tray can bring it back.
            conceal();
            return "null";
        case ShellOp::window_minimize:
            gtk_window_iconify(window);
            return "null";
        case ShellOp::window_set_always_on_top: {
            const auto on = parse_always_on_top(message.args);
            if (!on) return std::unexpected(on.error());
            gtk_window_set_keep_above(window, *on ? TRUE : FALSE);
            return "null";
        }
        case ShellOp::window_set_size: {
            const auto size = parse_set_size(message.args);
            if (!size) return std::unexpected(size.error());
            gtk_window_resize(window, size->width, size->height);
            return "null";
        }
        case ShellOp::window_start_dragging: {
            GdkDisplay* display = gtk_widget_get_display(window_);
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            if (pointer == nullptr || !gtk_widget_get_visible(window_)) {
                return std::unexpected("the window cannot be dragged now");
            }
            // The page asks once the pointer moved with the button held; by
            // the time the request is here the button may be up again, and a
            // move begun then would follow the pointer until the next click.
            GdkModifierType buttons = static_cast<GdkModifierType>(0);
            gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &buttons);
            // The button is already up: nothing to move, and for the page that is no error.
            if ((buttons & GDK_BUTTON1_MASK) == 0) return "null";
            gint x = 0;
            gint y = 0;
            // The move needs the pointer's position on the screen, not inside the window, so it is
            // asked of the device.
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
            return "null";
        }
        case ShellOp::window_inner_size: {
            gint width = 0;
            gint height = 0;
            gtk_window_get_size(window, &width, &height);
            return inner_size_reply(width, height, gtk_widget_get_scale_factor(window_));
        }
        case ShellOp::window_scale_factor:
            return std::to_string(std::max(1, gtk_widget_get_scale_factor(window_)));
        case ShellOp::window_tray_shown:
            return tray_embedded() ? "true" : "false";
        case ShellOp::app_quit:
            // After this call's reply has gone out; the exit is the tray quit's.
            post_to_main([weak = std::weak_ptr<Host>(std::static_pointer_cast<Host>(shared_from_this()))] {
                if (auto host = weak.lock()) host->apply(TrayAction::quit);
            });
            return "null";
        case ShellOp::opener_open_url: {
            const auto url = string_arg("url");
            if (!url) return std::unexpected("open_url needs a url");
            if (!opener_url_allowed(*url)) return std::unexpected(url_not_allowed_text(*url));
            if (auto opened = platform::open_with_system_handler(*url); !opened) {
                return std::unexpected("无法打开链接：" + opened.error() + "。请复制到浏览器中打开：" + *url);
            }
            return "null";
        }
        case ShellOp::opener_open_path: {
            const auto path = string_arg("path");
            if (!path) return std::unexpected("open_path needs a path");
            // An unset HOME is passed on as an empty text. The decision itself lies with
            // opener_path_allowed, and it must come before the system handler is started.
            const char* home = std::getenv("HOME");
            if (!opener_path_allowed(*path, app_data_dir().parent_path(), home != nullptr ? home : "")) {
                return std::unexpected(path_not_allowed_text(*path));
            }
            if (auto opened = platform::open_with_system_handler(*path); !opened) {
                return std::unexpected("无法打开：" + opened.error() + "。请手动打开：" + *path);
            }
            return "null";
        }
        // handle_message deals with these before it calls this method. They are listed so that the
        // switch names each operation, and they end in the refusal below.
        case ShellOp::none:
        case ShellOp::refused:
        case ShellOp::dialog_open:
            break;
    }
    return std::unexpected(refusal_text(message.command));
}

// What the response handler of an open dialog needs once open_dialog has returned. It holds the
// host weakly, so a dialog still open does not keep the host alive.
struct DialogCall {
    std::weak_ptr<Host> host;
    std::int64_t id = 0;
    bool multiple = false;
};

// Shows the chooser and returns without waiting; the reply is sent from the response handler.
// Options that cannot be parsed are answered at once, with no dialog shown.
void Host::open_dialog(const PageMessage& message) {
    const auto options = parse_dialog_options(message.args);
    if (!options) return deliver(message.id, std::unexpected(options.error()));
    const auto action = options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options->title.empty() ? nullptr : options->title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options->multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& filter : options->filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(f, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Freed by the closure's destroy notify, which also runs if the dialog goes away without a
    // response.
    auto* call = new DialogCall{std::static_pointer_cast<Host>(shared_from_this()), message.id, options->multiple};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* c = static_cast<DialogCall*>(data);
            // Stays empty when the user cancels, and dialog_reply makes the answer for that case
            // too. The flag goes along because the answer depends on whether several files were
            // allowed.
            std::vector<std::string> paths;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                for (GSList* f = files; f != nullptr; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
                // The names were copied into strings above; the list and its texts belong to us
                // and are freed together.
                g_slist_free_full(files, g_free);
            }
            if (auto host = c->host.lock()) host->deliver(c->id, dialog_reply(paths, c->multiple));
            // Drops the reference from gtk_file_chooser_native_new. No window owns a native
            // dialog, so without this it would never be released.
            g_object_unref(native);
        }),
        call, [](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

using PickPromise = std::shared_ptr<std::promise<host::FilePickChoice>>;

// The counterpart of pick_file on the main loop: it shows a chooser for one existing file and
// hands the choice to the waiting thread through the promise.
void Host::open_pick_dialog(const host::FilePickRequest& request, PickPromise promise) {
    if (closed_ || window_ == nullptr) return;  // the dropped promise answers "cancelled"
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const auto& extension : request.extensions) gtk_file_filter_add_pattern(filter, extension_glob(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto& waiting = *static_cast<PickPromise*>(data);
            host::FilePickChoice choice;
            if (response == GTK_RESPONSE_ACCEPT) {
                choice.cancelled = false;
                if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
                    // A local path is preferred; the URI is the fallback for a file that has none,
                    // so at most one of the two gets filled in.
                    if (char* path = g_file_get_path(file)) {
                        choice.path = path;
                        g_free(path);
                    } else if (char* uri = g_file_get_uri(file)) {
                        choice.uri = uri;
                        g_free(uri);
                    }
                    g_object_unref(file);
                }
            }
            // A promise may be set once only and a second attempt throws, so it is dropped right
            // after use and the test skips a repeated response.
            if (waiting) {
                waiting->set_value(std::move(choice));
                waiting.reset();
            }
            g_object_unref(native);
        }),
        new PickPromise(std::move(promise)), [](gpointer data, GClosure*) { delete static_cast<PickPromise*>(data); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Sends one result to the page by calling kReplyScript with id, ok and value. It must run on the
// main loop. After shutdown it does nothing, so late replies vanish quietly.
void Host::deliver(std::int64_t id, const ipc::Reply& reply) {
    if (closed_ || view_ == nullptr) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // Numbers in the page are doubles, so the id goes over as one; whole numbers up to 2 to the
    // power of 53 survive this exactly.
    g_variant_dict_insert_value(&dict, "id", g_variant_new_double(static_cast<double>(id)));
    // Booleans do not cross into the page as arguments; a number does.
    g_variant_dict_insert_value(&dict, "ok", g_variant_new_int32(reply.has_value() ? 1 : 0));
    g_variant_dict_insert_value(&dict, "value", string_variant(reply ? *reply : reply.error()));
    // Sinking the floating reference makes the arguments ours, so that the unref after the call
    // releases them in a defined way.
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(view_, kReplyScript, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(args);
}

// May be called from any thread. Name and payload are turned into strings of their own before the
// hop, so the caller's data need not outlive the call, and a change made to it later does not show
// in the event.
void Host::emit(std::string_view event, const json::Value& payload) {
    if (closed_) return;
    std::weak_ptr<Host> weak = std::static_pointer_cast<Host>(shared_from_this());
    // Keys in the order the emitter built them: events are records.
    post_to_main([weak, name = std::string(event), text = json::write_compact_ordered(payload)] {
        auto host = weak.lock();
        // Asked again on the loop, as the host may have closed between the posting and this
        // moment.
        if (!host || host->closed_ || host->view_ == nullptr) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "name", string_variant(name));
        g_variant_dict_insert_value(&dict, "payload", string_variant(text));
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
        webkit_web_view_call_async_javascript_function(host->view_, kEventScript, -1, args, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
        g_variant_unref(args);
    });
}

// Translates WebKit's navigation data into a NavigationRequest, lets decide_navigation judge it
// and carries out the verdict. Other decisions, such as those on responses, return FALSE and keep
// WebKit's default.
gboolean Host::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    NavigationRequest request;
    request.uri = uri != nullptr ? uri : "";
    request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    request.mouse_button = webkit_navigation_action_get_mouse_button(action);
    request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
    request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
    // Depending on the keyboard setup the same key reports as Meta or as Super, so either one
    // counts. Alt arrives as MOD1.
    request.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
    request.alt = (modifiers & GDK_MOD1_MASK) != 0;
    switch (decide_navigation(request)) {
        case NavigationVerdict::load:
            webkit_policy_decision_use(decision);
            break;
        case NavigationVerdict::open_externally:
            if (auto opened = platform::open_with_system_handler(request.uri); !opened) {
                std::cerr << url_not_allowed_text(request.uri) << ": " << opened.error() << "\n";
            }
            // Ignored whether or not the system handler could be started: the address must not
            // load in our window, and a failure is only logged.
            webkit_policy_decision_ignore(decision);
            break;
        case NavigationVerdict::ignore:
            webkit_policy_decision_ignore(decision);
            break;
    }
    return TRUE;
}

gboolean Host::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    // The page's alert and confirm become system dialogs of their own; prompt
    // and leave-page questions keep WebKit's.
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    auto* host = static_cast<Host*>(self);
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(host->window_), GTK_DIALOG_MODAL,
                                            alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), "青禾");
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
            auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
            if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                // Cancel, Escape and closing the box all arrive as something other than OK and
                // therefore count as no.
                webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
            }
            // The page's script stays halted in alert or confirm until this call, so it has to
            // happen for each response.
            webkit_script_dialog_close(script_dialog);
            gtk_widget_destroy(GTK_WIDGET(box));
        }),
        webkit_script_dialog_ref(dialog),
        [](gpointer data, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data)); },
        GConnectFlags{});
    gtk_widget_show(box);
    return TRUE;
}

// Needs icon_ to be loaded, which the create_tray step in run_setup takes care of. It builds the
// menu first, since the popup handler uses it.
Status Host::create_tray() {
    menu_ = gtk_menu_new();
    // A menu sits in no container that would own it, so the host takes the floating reference and
    // returns it in shutdown.
    g_object_ref_sink(menu_);
    for (const auto& [id, label] : {std::pair{kShowItemId, kShowItemLabel}, std::pair{kQuitItemId, kQuitItemLabel}}) {
        GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
        // The ids are static texts.
        g_object_set_data(G_OBJECT(item), kItemIdKey, const_cast<char*>(id.data()));
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray_ = gtk_status_icon_new_from_pixbuf(icon_);
    if (tray_ == nullptr) return fail("cannot create the tray icon");
    gtk_status_icon_set_name(tray_, "main-tray");
    gtk_status_icon_set_tooltip_text(tray_, std::string(kTrayTooltip).c_str());
    g_signal_connect(tray_, "button-press-event", G_CALLBACK(on_tray_button), this);
    g_signal_connect(tray_, "button-release-event", G_CALLBACK(on_tray_button), this);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(on_tray_popup), this);
    // A panel that comes or goes while the client runs: the page shows or
    // hides its own quit to match.
    g_signal_connect(tray_, "notify::embedded", G_CALLBACK(on_tray_embedded), this);
    gtk_status_icon_set_visible(tray_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
}

// Puts GDK's press, release and double-click events into the form tray_icon_action decides on.
// Press and release share this handler and differ in the pressed flag alone; other event types are
// left to GTK.
gboolean Host::on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    TrayIconEvent e;
    if (event->type == GDK_2BUTTON_PRESS) {
        e.kind = TrayIconEventKind::double_click;
    } else if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
        e.kind = TrayIconEventKind::click;
        e.pressed = event->type == GDK_BUTTON_PRESS;
    } else {
        return FALSE;
    }
    // Buttons 1 and 3 are left and right; whatever else arrives counts as the middle one.
    e.button = event->button == 1 ? MouseButton::left : event->button == 3 ? MouseButton::right : MouseButton::middle;
    static_cast<Host*>(self)->apply(tray_icon_action(e));
    // The icon's own handling (the menu on a right click) goes on.
    return FALSE;
}

void Host::on_tray_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    auto* host = static_cast<Host*>(self);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(host->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void Host::on_menu_item(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    // An item without an id is looked up as an empty text, so tray_menu_action still decides.
    static_cast<Host*>(self)->apply(tray_menu_action(id != nullptr ? id : ""));
}

// The common end of tray clicks, menu items, the page's quit call and a later start of the client,
// so that each of them shows or quits in the same way. Must run on the main loop.
void Host::apply(TrayAction action) {
    switch (action) {
        case TrayAction::reveal: reveal(); break;
        case TrayAction::quit: quit(0); break;
        case TrayAction::none: break;
    }
}

void Host::on_tray_embedded(GObject*, GParamSpec*, gpointer self) {
    auto* host = static_cast<Host*>(self);
    // A value fixed by the inputs overrides what the panel reports, so a change there would not
    // alter the answer and the page is not told.
    if (host->inputs_.tray_embedded) return;
    json::Object payload;
    payload["shown"] = host->tray_embedded();
    host->emit(kTrayShownEvent, json::Value(std::move(payload)));
}

bool Host::tray_embedded() const {
    // Takes precedence over the real icon. conceal and the page's query both go through here, so
    // they cannot disagree about the tray.
    if (inputs_.tray_embedded) return *inputs_.tray_embedded;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return tray_ != nullptr && gtk_status_icon_is_embedded(tray_);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Used by the delete handler and by the page's hide call. Whether the window is hidden or
// minimized is decided by window_event_action from the tray state. TRUE from the delete handler
// stops GTK from destroying the window.
bool Host::conceal() {
    if (window_ == nullptr) return false;
    switch (window_event_action(WindowEvent::close_requested, tray_embedded())) {
        case WindowAction::prevent_close_and_hide:
            gtk_widget_hide(window_);
            return true;
        case WindowAction::prevent_close_and_minimize:
            gtk_window_iconify(GTK_WINDOW(window_));
            return true;
        case WindowAction::none:
            break;
    }
    return false;
}

// Undoes either way conceal can put the window away: show brings back a hidden one, deiconify a
// minimized one, and present raises it. Started from a posted closure there may be no current
// event, and the time is then GDK's "current time" value of 0.
void Host::reveal() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
}

}  // namespace

// gtk_init_check reports a missing display as FALSE, where gtk_init would end the process.
bool display_available() { return gtk_init_check(nullptr, nullptr) != FALSE; }

// Runs on the thread that is to be the GTK main thread and returns when the loop has ended.
// Problems before or during setup give 101; otherwise the result is the code handed to quit, which
// is 0 for the tray, the page and the signals.
int run_gtk_host(const GtkHostInputs& inputs) {
    if (!inputs.dispatcher || inputs.scope == nullptr) {
        std::cerr << "running the application failed: the window host has no dispatcher or asset scope\n";
        return 101;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "running the application failed: cannot open a display\n";
        return 101;
    }
    // Has to be a shared_ptr from the start, since build's callbacks and run_setup depend on
    // shared_from_this.
    auto host = std::make_shared<Host>(inputs);
    if (auto built = host->build(); !built) {
        std::cerr << "running the application failed: " << built.error() << "\n";
        return 101;
    }
    // The setup runs once the loop is up, after the window exists.
    std::weak_ptr<Host> weak = host;
    // Queued now but run by gtk_main below, so that a failed setup has a running loop to quit. The
    // weak pointer keeps the closure from holding the host.
    post_to_main([weak] {
        auto h = weak.lock();
        if (!h) return;
        if (auto done = h->run_setup(); !done) {
            std::cerr << "setup failed: " << done.error() << "\n";
            h->quit(101);
        }
    });
    gtk_main();
    const int code = host->exit_code();
    // Called explicitly and not left to the destructor: invocations may still hold the host, and
    // the window and the tray should go now, on this thread.
    host->shutdown();
    return code;
}

}  // namespace tarvo::gtk
