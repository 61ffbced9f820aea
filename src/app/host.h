#pragma once
// What the application's code may ask of the shell it runs in: the window,
// the file dialog, events to the page, the asset scope and the shipped
// resources. The hosts (the desktop window, the loopback web host, the test
// fakes) implement it; the command layer only hands it to the bodies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::host {

// Window operations the page may ask for; the host implements them.
struct FileDragRequest {
    std::string file;                    // the path offered to the drop target
    std::optional<std::string> preview;  // a JPEG or PNG to show while dragging
};

struct FileDragOutcome {
    bool dropped = false;
    std::int32_t cursor_x = 0;
    std::int32_t cursor_y = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    // Starts a system drag of one file out of this window; after a started
    // drag `done` runs exactly once, on any thread. Hosts without a desktop
    // window refuse.
    virtual Status start_file_drag(const FileDragRequest& request, std::function<void(FileDragOutcome)> done) {
        (void)request;
        (void)done;
        return fail("浏览器页面不能把文件拖到其他程序，请在桌面窗口中拖动。");
    }
};

// The system's open dialog for one file.
struct FilePickRequest {
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;  // without the dot, in the filter's order
};
struct FilePickChoice {
    bool cancelled = true;
    std::string path;  // the chosen file as a local path, when the dialog gave one
    std::string uri;   // else the URI the dialog gave
};

inline constexpr const char* kNoFileDialogText = "当前客户端没有桌面窗口，无法打开文件选择窗口。";

// The application handle: what the code uses of the shell.
class App {
public:
    virtual ~App() = default;
    // Sends an event to the page (the web host's event stream, the window's
    // script context). Callable from any thread.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    // Widens the asset scope by a folder and everything below it.
    virtual Status allow_asset_dir(const std::filesystem::path& dir) = 0;
    // Where shipped resources lie (built-in presets, packages, the python core).
    virtual std::filesystem::path resource_dir() const = 0;
    // Shows the system's open dialog on the desktop and waits until the user
    // closes it; called from a thread other than the main loop. Hosts
    // without a desktop window refuse.
    virtual Result<FilePickChoice> pick_file(const FilePickRequest& request) {
        (void)request;
        return fail(kNoFileDialogText);
    }
};

}  // namespace tarvo::host
