#pragma once
// The desktop window host: one GTK window `main` with a WebKit view that shows
// the embedded page from the tarvo:// scheme, carries the page's calls to the
// native dispatcher through the `tarvo` script message handler, serves local
// files the asset scope allows through tarvo-asset://, and keeps the client in
// the tray when the window is closed (minimised where no tray is shown).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/result.h"
#include "ipc/dispatcher.h"
#include "ipc/invoke.h"
#include "shell/asset_scope.h"

namespace tarvo::gtk {

// The host's part of the setup: each fatal when it fails.
struct GtkSetupSteps {
    // Loads icons/tarvo.svg from the resource folder and gives it to the window.
    std::function<Status()> set_window_icon;
    // The tray icon with its tooltip and its two-item menu.
    std::function<Status()> create_tray;
    // Shows the window, brings it forward; callable from any thread.
    std::function<void()> reveal_window;
};

struct GtkHostInputs {
    std::shared_ptr<ipc::Dispatcher> dispatcher;
    // Outlives the run; the icon is read from its resource folder
    // (icons/tarvo.svg).
    shell::AssetScope* scope = nullptr;
    // The maker's web service: in the page's connect-src and its meta tag.
    std::string web_service_origin;
    // The setup hook, run once on the event-loop thread after the window
    // exists, with the host's own steps to run in its order. An error ends the
    // run. Without one the host runs its two steps itself.
    std::function<Status(const std::shared_ptr<host::App>&, const GtkSetupSteps&)> setup;
    // Tests: the page to load instead of tarvo://localhost/index.html, a
    // script run at the end of every document, and whether a tray shows the
    // icon (otherwise the tray itself is asked).
    std::string start_uri;
    std::string user_script;
    std::optional<bool> tray_embedded;
};

// Whether a display can be opened (initialises GTK when it can).
bool display_available();

// Runs the window and the event loop on the calling thread until the tray's
// quit item (or SIGINT/SIGTERM, when the caller blocked them) ends it. Returns
// the process exit code: 0 after a quit, 101 when the window or the setup
// failed (the reason is on standard error).
int run_gtk_host(const GtkHostInputs& inputs);

}  // namespace tarvo::gtk
