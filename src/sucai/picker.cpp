/*
 * Turns one choice in the application's open dialog into a status and a JSON body. The request
 * goes to the application, the choice is reduced to a local path, either given directly or decoded
 * from a file URL, and the path is described once stat has shown a regular file. Refusals differ
 * by status: 501 without a dialog, 400 without a usable path, 404 without a regular file. No state
 * is kept between calls.
 */
#include "sucai/picker.h"

#include <sys/stat.h>

#include "app/paths.h"
#include "app/query_string.h"
#include "app/text.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

SucaiPickAnswer answer(std::uint16_t status, json::Object body) { return {status, json::Value(std::move(body))}; }

}  // namespace

host::FilePickRequest sucai_material_pick_request() {
    return {.title = "选择素材",
            .filter_name = "视频和图片素材",
            .extensions = {"mp4", "mov", "webm", "m4v", "jpg", "jpeg", "png", "webp", "gif", "bmp"}};
}

std::optional<fs::path> local_path_of_file_url(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || !ascii_iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
    // The slash stays, so the path is absolute: "localhost/tmp/a" leaves "/tmp/a".
    rest = rest.substr(slash);
    // Cut before decoding, so that an encoded mark stays part of the name: "/a%23b.mp4?x" gives
    // "/a#b.mp4".
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
    auto path = percent_decode_strict(rest);
    if (!path) return std::nullopt;
    return fs::path(std::move(*path));
}

std::string sucai_picked_asset_type(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "video";  // ".png" has no extension
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (const char* image : {"jpg", "png", "gif", "bmp", "jpeg", "webp"}) {
        if (ascii_iequals(extension, image)) return "image";
    }
    return "video";
}

SucaiPickAnswer pick_sucai_material_file(host::App* app) {
    auto choice = app != nullptr ? app->pick_file(sucai_material_pick_request())
                                 : Result<host::FilePickChoice>(std::unexpected(std::string(host::kNoFileDialogText)));
    if (!choice) {
        json::Object body;
        body["ok"] = false;
        body["error"] = "file_dialog_unavailable";
        body["message"] = choice.error();
        return answer(501, std::move(body));
    }
    // A cancel is no error: it answers 200 with ok true, and only `cancelled` tells it from a
    // pick, so no path follows.
    if (choice->cancelled) {
        json::Object body;
        body["ok"] = true;
        body["cancelled"] = true;
        return answer(200, std::move(body));
    }
    std::optional<fs::path> path;
    // A path wins over a URI when the choice has both. With neither, `path` stays unset and the
    // 400 below answers.
    if (!choice->path.empty()) {
        path = fs::path(choice->path);
    } else if (!choice->uri.empty()) {
        path = local_path_of_file_url(choice->uri);
    }
    if (!path || path->empty()) {
        json::Object body;
        body["ok"] = false;
        body["error"] = "unsupported_file_path";
        body["message"] = "无法读取所选文件路径。";
        return answer(400, std::move(body));
    }
    const std::string shown = display_path(*path);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory gets the
    // 404.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        json::Object body;
        body["ok"] = false;
        body["error"] = "file_not_found";
        body["path"] = shown;
        return answer(404, std::move(body));
    }
    const std::string name = path->filename().native();
    json::Object body;
    body["ok"] = true;
    body["cancelled"] = false;
    body["path"] = shown;
    // A file name on Linux can hold bytes that are not UTF-8, which JSON text must be, so such a
    // name is replaced by a fixed label.
    body["file_name"] = !name.empty() && is_valid_utf8(name) ? name : std::string("本地素材");
    body["asset_type"] = sucai_picked_asset_type(*path);
    return answer(200, std::move(body));
}

}  // namespace tarvo::sucai
