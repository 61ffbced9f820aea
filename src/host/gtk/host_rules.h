#pragma once
// The decisions of the desktop window host that need no display: which shell
// operations the page may call, which URLs and paths the opener may hand to
// the system, how the page's URLs map to embedded files and local assets, and
// how tray and window events are answered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::gtk {

inline constexpr std::string_view kPageScheme = "tarvo";
inline constexpr std::string_view kAssetScheme = "tarvo-asset";
inline constexpr std::string_view kPageOrigin = "tarvo://localhost";
inline constexpr std::string_view kIndexUri = "tarvo://localhost/index.html";

// --- the page's calls ---------------------------------------------------------

enum class ShellOp {
    none,  // not a shell operation: one of the program's commands
    refused,
    window_close,
    window_hide,
    window_minimize,
    window_set_always_on_top,
    window_set_size,
    window_start_dragging,
    window_inner_size,
    window_scale_factor,
    // Whether a tray shows our icon: where none does, the page offers the
    // tray menu's quit in the window itself.
    window_tray_shown,
    // Ends the client like the tray menu's quit.
    app_quit,
    dialog_open,
    opener_open_url,
    opener_open_path,
};

// Names in the "plugin:" namespace are shell operations; only the granted
// ones map to an operation, every other one is refused.
ShellOp classify_command(std::string_view command);
std::string refusal_text(std::string_view command);

// One message of the page's bridge: {id, cmd, args}.
struct PageMessage {
    std::int64_t id = 0;
    std::string command;
    json::Value args = json::Object{};
};
// The id alone, when the rest of a message is unusable, so the call can
// still be rejected.
std::optional<std::int64_t> message_id(const json::Value& message);
Result<PageMessage> parse_page_message(std::string_view json_text);

// --- URLs ---------------------------------------------------------------------

// Our own content: a document served by the page scheme.
bool is_own_content(std::string_view uri);

// The embedded file a page URL names ("tarvo://localhost/" is the index).
std::optional<std::string> page_key(std::string_view uri);

// The local file an asset URL names: "tarvo-asset://localhost/<encoded path>".
std::optional<std::string> asset_path(std::string_view uri);

// Strict %XX decoding; a bad escape or a NUL gives nothing.
std::optional<std::string> percent_decode(std::string_view text);

// The production policy with our asset scheme allowed where "asset:" is.
std::string desktop_policy(std::string_view policy);

// A Range request header against a body of `size` bytes. One range only; a
// header we do not understand is ignored (the whole body goes out).
enum class RangeVerdict { whole, partial, unsatisfiable };
struct RangeDecision {
    RangeVerdict verdict = RangeVerdict::whole;
    std::uint64_t first = 0;  // inclusive, when partial
    std::uint64_t last = 0;
};
RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size);

// --- the opener -----------------------------------------------------------------

bool opener_url_allowed(std::string_view url);
std::string url_not_allowed_text(std::string_view url);

// Opening a file or folder: below the editor's combination preset store
// (through the local data folder or through the home folder) or below the data
// root's backups folder. `local_data` is the folder the data root lies in.
bool opener_path_allowed(const std::filesystem::path& path, const std::filesystem::path& local_data,
                         const std::filesystem::path& home);
std::string path_not_allowed_text(std::string_view path);

// What a navigation of the view comes to. Our own documents load; a link the
// page leaves to the system (a new window, or Ctrl/Shift held, primary button,
// no Meta/Alt) with an allowed URL goes to the system handler; anything else
// is dropped, so no foreign page ever runs in the window.
enum class NavigationVerdict { load, open_externally, ignore };
struct NavigationRequest {
    std::string uri;
    bool new_window = false;
    bool link_click = false;
    unsigned mouse_button = 0;  // 1: primary
    bool ctrl = false, shift = false, meta = false, alt = false;
};
NavigationVerdict decide_navigation(const NavigationRequest& request);

// --- window operations -----------------------------------------------------------

struct LogicalSize {
    int width = 0;
    int height = 0;
};
// set_size's {width, height}: positive logical pixels.
Result<LogicalSize> parse_set_size(const json::Value& args);
Result<bool> parse_always_on_top(const json::Value& args);
// inner_size answers physical pixels.
std::string inner_size_reply(int logical_width, int logical_height, int scale_factor);

// --- the open dialog --------------------------------------------------------------

struct DialogFilter {
    std::string name;
    std::vector<std::string> patterns;  // shell globs, any letter case
};
struct DialogOptions {
    bool multiple = false;
    bool directory = false;
    std::string title;
    std::vector<DialogFilter> filters;
};
// From the call's {options: {multiple, directory, filters, title}}.
Result<DialogOptions> parse_dialog_options(const json::Value& args);
// A glob that matches the extension in any letter case ("mp4" -> "*.[mM][pP]4").
std::string extension_glob(std::string_view extension);
// null when nothing was chosen, one path, or a list with `multiple`.
std::string dialog_reply(const std::vector<std::string>& paths, bool multiple);

// --- tray and window events --------------------------------------------------------

enum class TrayAction { none, reveal, quit };

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::click;
    MouseButton button = MouseButton::left;
    bool pressed = false;  // clicks: pressed or released
};
TrayAction tray_icon_action(const TrayIconEvent& event);
TrayAction tray_menu_action(std::string_view item_id);

// Sent to the page whenever a tray starts or stops showing the icon:
// {"shown": bool}.
inline constexpr std::string_view kTrayShownEvent = "tarvo://tray-shown";

inline constexpr std::string_view kTrayTooltip = "青禾 Tarvo ";
inline constexpr std::string_view kShowItemId = "show_main_window";
inline constexpr std::string_view kShowItemLabel = "显示窗口";
inline constexpr std::string_view kQuitItemId = "quit_app";
inline constexpr std::string_view kQuitItemLabel = "退出青禾 Tarvo ";

// A closed or hidden window goes to the tray only where a tray shows our
// icon; many Linux desktops have none, and a hidden window there would leave
// the client running with no way back, so it is minimised instead.
enum class WindowEvent { close_requested, other };
enum class WindowAction { none, prevent_close_and_hide, prevent_close_and_minimize };
WindowAction window_event_action(WindowEvent event, bool tray_embedded);

}  // namespace tarvo::gtk
