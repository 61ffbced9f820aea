#include "app/library_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "app/download_lock.h"
#include "app/paths.h"
#include "app/text.h"

namespace tarvo {

namespace {

std::optional<std::filesystem::path> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value);
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

Status remove_tree(const std::filesystem::path& folder) {
    auto failed = [&](const std::string& cause) {
        return fail("清理目录失败：" + to_backslash_path_string(folder) + "，" + cause);
    };
    std::error_code ec;
    const auto link = std::filesystem::symlink_status(folder, ec);
    // A file in a folder's place is refused like the removal of a folder would
    // be; a link goes, not what it points to.
    if (!std::filesystem::is_symlink(link) && !std::filesystem::is_directory(link)) {
        return failed(os_error_text(ENOTDIR));
    }
    std::filesystem::remove_all(folder, ec);
    if (ec) return failed(os_error_text(ec));
    return {};
}

}  // namespace

std::filesystem::path local_data_dir() {
    // An empty LOCALAPPDATA would put the library in the current folder.
    if (auto v = unicode_env("LOCALAPPDATA"); v && !v->empty()) return *v;
    if (auto v = unicode_env("XDG_DATA_HOME")) return *v;
    if (auto home = unicode_env("HOME")) return *home / ".local" / "share";
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (!ec && !current.empty()) return current;
    return ".";
}

std::filesystem::path layout_templates_dir() { return local_data_dir() / kAppIdentifier / "layout"; }

std::filesystem::path layout_download_dir() {
    return local_data_dir() / kAppIdentifier / "downloads" / "layout-templates";
}

std::filesystem::path online_preset_cache_dir() { return app_data_dir() / "presets"; }

Result<bool> remove_layout_template_dirs() {
    auto lock = TRY(acquire_download_lock());
    const auto templates = layout_templates_dir();
    const auto downloads = layout_download_dir();
    const bool existed = path_exists(templates) || path_exists(downloads);
    for (const auto& folder : {templates, downloads}) {
        if (path_exists(folder)) TRY(remove_tree(folder));
    }
    return existed;
}

}  // namespace tarvo
