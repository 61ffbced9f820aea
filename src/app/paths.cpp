#include "app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "app/library_dirs.h"
#include "app/path_text.h"
#include "app/text.h"

namespace tarvo {

namespace {

// A variable that names a folder: set, valid UTF-8 and absolute. An empty or
// relative value would put the data root wherever the client was started.
std::optional<std::filesystem::path> folder_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// The data root is the user's alone. The folder holding it may be root's,
// and writable by everyone only when nobody can take others' entries out of
// it (root's, with the sticky bit, like /tmp); a group-writable holder is the
// user's own group on most systems.
std::string ownership_refusal(const std::filesystem::path& folder, const struct stat& st, bool holder) {
    const std::string shown = display_path(folder);
    const bool own = st.st_uid == ::geteuid() || (holder && st.st_uid == 0);
    if (!own) return "应用数据目录属于其他账户，已拒绝使用：" + shown + "。" + kNoDataRootText;
    const bool shared = (st.st_mode & (holder ? S_IWOTH : (S_IWGRP | S_IWOTH))) != 0;
    const bool sticky_root = holder && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (shared && !sticky_root) return "应用数据目录可被其他账户改动，已拒绝使用：" + shown + "（可执行 chmod go-w）。";
    return {};
}

}  // namespace

std::filesystem::path app_data_dir() {
    std::filesystem::path base;
    if (auto v = folder_env("LOCALAPPDATA")) {
        base = *v;
    } else if (auto x = folder_env("XDG_DATA_HOME")) {
        base = *x;
    } else if (auto h = folder_env("HOME")) {
        base = *h / ".local" / "share";
    } else {
        return {};
    }
    return base / kAppIdentifier;
}

std::string app_data_dir_sources() {
    std::string sources;
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
        if (const char* value = std::getenv(name)) sources += value;
        sources += '\0';
    }
    return sources;
}

std::optional<std::string> data_root_refusal(const std::filesystem::path& root) {
    if (root.empty()) return std::string(kNoDataRootText);
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
        if (auto refusal = ownership_refusal(root, st, false); !refusal.empty()) return refusal;
    }
    if (::stat(root.parent_path().c_str(), &st) == 0) {
        if (auto refusal = ownership_refusal(root.parent_path(), st, true); !refusal.empty()) return refusal;
    }
    return std::nullopt;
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
