/*
 * Works out where the material library lives on disk and compares, checks and stores such paths.
 * The fixed locations are built from the application data folder, while the base folder for
 * libraries is read from a small JSON file on each call and gives way to a default when that file
 * is unusable. One check serves both a typed folder and the saved one. Path comparison goes
 * through a resolved form that also works for paths that do not exist yet.
 */
#include "sucai/storage.h"

#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/fs.h"
#include "app/library_dirs.h"
#include "app/paths.h"
#include "app/text.h"
#include "sucai/db.h"
#include "sucai/move.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

fs::path sucai_root_dir() { return app_data_dir() / data_root::kSucai; }

fs::path sucai_db_file_path() { return sucai_root_dir() / data_root::kSucaiDatabase; }

fs::path sucai_storage_config_path() { return sucai_root_dir() / "storage.json"; }

fs::path default_sucai_library_base_dir() { return sucai_root_dir() / "libraries"; }

fs::path resolve_sucai_library_base_dir() {
    auto text = read_file(sucai_storage_config_path());
    if (!text) return default_sucai_library_base_dir();
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return default_sucai_library_base_dir();
    const auto* value = doc->as_object().if_contains("library_base_dir");
    if (value == nullptr || !value->is_string()) return default_sucai_library_base_dir();
    // The saved text meets the same check as a typed one, so a relative "libs" written into the
    // file by hand yields the default folder instead of one that depends on the working directory.
    auto checked = check_sucai_save_dir(std::string_view(value->as_string()));
    return checked ? *checked : default_sucai_library_base_dir();
}

std::string strip_quoted_path_text(std::string_view text) {
    // Trimming has to come first: with a space after the closing quote, that quote would not be
    // the last character and would stay in the path.
    std::string_view rest = trim_unicode(text);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return std::string(rest);
}

Result<fs::path> check_sucai_save_dir(std::string_view text) {
    const std::string cleaned = strip_quoted_path_text(text);
    // Input made only of quotes and outer white space, such as "", also ends here.
    if (cleaned.empty()) return fail("保存目录不能为空。");
    fs::path path(cleaned);
    if (!path.is_absolute()) return fail("请填写完整的保存目录路径。");
    return path;
}

Status save_sucai_storage_config(const fs::path& base_dir) {
    std::error_code ec;
    // The folder may not exist before the first save, and the file cannot be written without it. A
    // folder that is already there is no error.
    fs::create_directories(sucai_root_dir(), ec);
    if (ec) return fail("创建素材库配置目录失败：" + os_error_text(ec));
    json::Object config;
    config["library_base_dir"] = display_path(base_dir);
    config["updated_at"] = unix_micros_now();
    const std::string text = json::write_pretty_ordered(json::Value(std::move(config)));
    // Replaced whole through a temporary file: a torn write would silently
    // send new libraries back to the default folder.
    if (auto r = write_file_atomic(sucai_storage_config_path(), text); !r) {
        return fail("保存素材库保存目录失败：" + r.error());
    }
    return {};
}

void recover_sucai_storage_leftovers() {
    remove_leftover_siblings(sucai_storage_config_path());
    take_back_interrupted_sucai_moves();
}

fs::path resolved_sucai_path(const fs::path& path) {
    // An existing path has its symbolic links resolved, so two routes to one folder give one
    // result. If canonical fails, the textual clean-up below takes over.
    if (exists_at(path)) {
        std::error_code ec;
        auto canonical = fs::canonical(path, ec);
        if (!ec) return canonical;
    }
    fs::path out;
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (part == ".") continue;
        if (part == "..") {
            // The root is never popped: "/a/b/../c" becomes "/a/c" and "/../a" becomes "/a". With
            // nothing left to take away, a relative "a/../../b" becomes "b". Links are not
            // consulted in this branch.
            if (!parts.empty() && parts.back() != path.root_path() && parts.back() != path.root_directory()) {
                parts.pop_back();
            }
            continue;
        }
        if (part.empty()) continue;  // the trailing separator of "dir/"
        parts.push_back(part);
    }
    for (const auto& part : parts) out /= part;
    return out;
}

// "/Data/Lib" and "/data/lib/" therefore count as the same folder, even on a file system that
// tells case apart, as long as neither resolves through a link to another place.
bool is_same_path(const fs::path& a, const fs::path& b) {
    return ascii_iequals(display_path(resolved_sucai_path(a)), display_path(resolved_sucai_path(b)));
}

Result<json::Value> get_sucai_storage_status() {
    auto db = TRY(open_sucai_db());
    json::Object status;
    status["default_library_base_dir"] = display_path(default_sucai_library_base_dir());
    status["library_base_dir"] = display_path(resolve_sucai_library_base_dir());
    status["library_count"] = count_or_zero(db, "SELECT COUNT(*) FROM libraries", {});
    status["material_count"] = count_or_zero(db, "SELECT COUNT(*) FROM materials", {});
    return json::Value(std::move(status));
}

Status allow_sucai_asset_dir(host::App& app, const fs::path& dir) {
    std::error_code ec;
    auto canonical = fs::canonical(dir, ec);
    // A folder that does not exist has no canonical form, so the path is granted as it was given.
    // The error message names the path actually asked for.
    const auto& granted = ec ? dir : canonical;
    if (auto r = app.allow_asset_dir(granted); !r) {
        return fail("允许素材库预览目录失败：" + display_path(granted) + "，" + r.error());
    }
    return {};
}

}  // namespace tarvo::sucai
