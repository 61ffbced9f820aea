#include "app/paths.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "app/library_dirs.h"
#include "app/path_text.h"
#include "app/text.h"

namespace tarvo {

namespace {

std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::filesystem::path app_data_dir() {
    std::filesystem::path base;
    if (auto v = unicode_env("LOCALAPPDATA")) {
        base = *v;
    } else if (auto x = unicode_env("XDG_DATA_HOME")) {
        base = *x;
    } else if (auto h = unicode_env("HOME")) {
        base = std::filesystem::path(*h) / ".local" / "share";
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    return base / kAppIdentifier;
}

std::filesystem::path updates_dir() { return app_data_dir() / data_root::kUpdates; }

std::filesystem::path runtime_root_dir() { return app_data_dir() / data_root::kRuntime; }

std::string display_path_text(std::string_view text) {
    constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatim = "\\\\?\\";
    if (text.starts_with(kVerbatimUnc)) return "\\\\" + std::string(text.substr(kVerbatimUnc.size()));
    if (text.starts_with(kVerbatim)) return std::string(text.substr(kVerbatim.size()));
    return std::string(text);
}

std::string display_path(const std::filesystem::path& path) {
    return display_path_text(path_text(path));
}

std::string to_backslash_path_string(const std::filesystem::path& path) {
    std::string text = path_text(path);
#ifdef _WIN32
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
#endif
    // Elsewhere '/' is the separator and '\' may be part of a name: the path
    // stays as the system spells it.
    return text;
}

std::string resolve_material_path(std::string_view library_root, std::string_view relative_path,
                                  std::string_view stored_path) {
    const std::string_view relative = trim_unicode(relative_path);
    if (relative.empty()) return std::string(stored_path);
    return display_path(std::filesystem::path(library_root) / std::filesystem::path(relative));
}

}  // namespace tarvo
