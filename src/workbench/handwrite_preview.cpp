/*
 * Serves the handwrite preview page: lists a task's scenes, finds one scene picture on disk and
 * writes an edited annotation back. Each of the three entry points first resolves the request to a
 * task through the registry and passes a refusal on, so no path is built before the task folder is
 * known. Names taken from a request go through validate_preview_file_name before they are joined
 * to that folder. The listing runs its directory entries through the same check, so its names are
 * ones the file route takes. Nothing is kept between calls; the task folder holds the state.
 */
#include "workbench/handwrite_preview.h"

#include <algorithm>
#include <vector>

#include "app/fs.h"
#include "app/paths.h"
#include "app/query_string.h"
#include "app/text.h"
#include "workbench/registry.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAnnotationSuffix = ".annotation.json";

// Folds A to Z and leaves other bytes alone, so UTF-8 sequences pass through unchanged and the
// locale plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

WorkbenchReply error_reply(std::uint16_t status, std::string error) {
    WorkbenchReply r;
    r.status = status;
    r.body["error"] = std::move(error);
    r.body["ok"] = false;
    return r;
}

// Names of the folder's entries; unreadable entries and names that are not
// UTF-8 are left out.
std::vector<std::string> folder_entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : list_dir_sorted(dir)) {
        std::string name = entry.path().filename().string();
        if (is_valid_utf8(name)) names.push_back(std::move(name));
    }
    return names;
}

bool serves_scene_image(const fs::path& task_dir, std::string_view name) {
    // The file route's own rules: a name it accepts as it is, and a regular
    // file of the task folder itself (no link), so the page never lists a
    // scene whose picture then fails to load.
    if (validate_preview_file_name(name, {".png", ".jpg", ".jpeg"}) != std::optional<std::string>(std::string(name))) {
        return false;
    }
    // What counts is whether the open succeeds; the opened file is dropped at once.
    return open_regular_file(task_dir / std::string(name), {.within = task_dir}).has_value();
}

}  // namespace

std::optional<std::string> validate_preview_file_name(std::string_view name,
                                                      std::initializer_list<std::string_view> suffixes) {
    // The checks below and the returned string use the trimmed view, so callers must go on with
    // the result and not with the name they passed in.
    const std::string_view trimmed = trim_unicode(name);
    // A path ends at a NUL for the system: "a.png", NUL, ".png" would pass the suffix test and
    // then open "a.png".
    if (trimmed.empty() || !is_valid_utf8(trimmed) || path_has_nul(trimmed)) return std::nullopt;
    if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos) return std::nullopt;
    if (trimmed == "." || trimmed == "..") return std::nullopt;
    if (trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':') return std::nullopt;  // drive prefix
    const std::string lower = ascii_lower(trimmed);
    for (std::string_view suffix : suffixes) {
        // Both sides are folded, so "a.PNG" matches ".png"; the name returned keeps its own case,
        // because the file system may tell cases apart.
        if (lower.ends_with(ascii_lower(suffix))) return std::string(trimmed);
    }
    return std::nullopt;
}

bool is_scene_image_name(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg");
}

std::optional<json::Object> build_handwrite_scene(const fs::path& task_dir, std::string_view image_name) {
    // Cut at the last dot: "a.b.png" pairs with "a.b.annotation.json", and "a.png" and "a.jpg"
    // share one annotation.
    const auto dot = image_name.rfind('.');
    const std::string stem(dot == std::string_view::npos ? image_name : image_name.substr(0, dot));
    if (!is_valid_utf8(stem)) return std::nullopt;
    const std::string annotation_name = stem + std::string(kAnnotationSuffix);
    // Only a file of the task folder itself: a link there that leads out
    // would hand another file's JSON to the page.
    auto text = read_file(task_dir / annotation_name, {.within = task_dir});
    if (!text) return std::nullopt;
    auto config = json::parse(*text);
    if (!config) return std::nullopt;
    json::Object scene;
    scene["annotation_name"] = annotation_name;
    // Whatever JSON value the file holds is passed on, an array too; saving is stricter and takes
    // an object.
    scene["config"] = std::move(*config);
    scene["image_name"] = image_name;
    scene["name"] = stem;
    return scene;
}

WorkbenchReply list_handwrite_preview_scenes(std::string_view query, const fs::path& index_path) {
    auto lookup = find_workbench_task(query, index_path);
    if (auto* refused = std::get_if<WorkbenchReply>(&lookup)) return std::move(*refused);
    const auto& task = std::get<WorkbenchTaskRef>(lookup);
    // A task found by its folder alone may carry no id, and the reply below dereferences it.
    if (!task.task_id) return error_reply(400, "task_id_required");
    std::vector<std::string> images;
    for (auto& name : folder_entry_names(task.task_dir)) {
        if (is_scene_image_name(name) && serves_scene_image(task.task_dir, name)) images.push_back(std::move(name));
    }
    // Byte order of whole names: "scene1.PNG" precedes "scene10.jpeg" because '.' sorts below '0'.
    std::sort(images.begin(), images.end());
    json::Array scenes;
    for (const auto& image : images) {
        if (auto scene = build_handwrite_scene(task.task_dir, image)) scenes.push_back(std::move(*scene));
    }
    WorkbenchReply r;
    r.body["ok"] = true;
    r.body["scenes"] = std::move(scenes);
    r.body["task_dir"] = to_backslash_path_string(task.task_dir);
    r.body["task_id"] = *task.task_id;
    return r;
}

WorkbenchReply save_handwrite_annotation(std::string_view body, const fs::path& index_path) {
    auto parsed = json::parse(body);
    if (!parsed) return error_reply(400, "请求 JSON 无效：" + parsed.error());
    auto lookup = resolve_workbench_task_dir(*parsed, index_path);
    if (auto* refused = std::get_if<WorkbenchReply>(&lookup)) return std::move(*refused);
    const auto& task = std::get<WorkbenchTaskRef>(lookup);
    const auto& request = parsed->as_object();  // a task was resolved from it, so it is an object
    const auto* name = request.if_contains("annotation_name");
    std::optional<std::string> annotation;
    // A missing name, one that is no string and one the check refuses all leave annotation empty
    // and end in the same 400.
    if (name && name->is_string()) annotation = validate_preview_file_name(name->as_string(), {kAnnotationSuffix});
    if (!annotation) return error_reply(400, "invalid_annotation_name");
    const auto* config = request.if_contains("config");
    // Tested before the write, so a bad config leaves the file on disk as it was.
    if (!config || !config->is_object()) return error_reply(400, "invalid_annotation_config");
    const fs::path path = task.task_dir / *annotation;
    if (auto written = write_json_file(path, *config); !written) return error_reply(500, written.error());
    WorkbenchReply r;
    r.body["ok"] = true;
    r.body["path"] = to_backslash_path_string(path);
    return r;
}

std::variant<fs::path, PreviewFileRefusal> locate_handwrite_preview_file(std::string_view query, const fs::path& index_path) {
    auto lookup = find_workbench_task(query, index_path);
    if (auto* refused = std::get_if<WorkbenchReply>(&lookup)) {
        return PreviewFileRefusal{refused->status, json::write_compact(json::Value(std::move(refused->body)))};
    }
    const auto& task = std::get<WorkbenchTaskRef>(lookup);
    const auto given = query_value(query, "name");
    std::optional<std::string> name;
    // The check sees the decoded value: "..%2Fa.png" arrives as "../a.png" and is refused for its
    // slash.
    if (given) name = validate_preview_file_name(*given, {".png", ".jpg", ".jpeg"});
    if (!name) return PreviewFileRefusal{400, R"({"ok":false,"error":"invalid_file_name"})"};
    const fs::path path = task.task_dir / *name;
    if (!is_regular_file_at(path)) return PreviewFileRefusal{404, R"({"ok":false,"error":"file_not_found"})"};
    return path;
}

}  // namespace tarvo::workbench
