/*
 * Chooses the folder for local data by trying environment variables in a fixed order, then the
 * current folder, then ".".
 */
#include "app/library_dirs.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "app/paths.h"
#include "app/text.h"

namespace tarvo {

namespace {

// A value that is not valid UTF-8 counts as unset, so the caller moves on to its next choice.
std::optional<std::filesystem::path> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path local_data_dir() {
    // An empty LOCALAPPDATA would put the library in the current folder.
    if (auto v = unicode_env("LOCALAPPDATA"); v && !v->empty()) return *v;
    if (auto v = unicode_env("XDG_DATA_HOME")) return *v;
    if (auto home = unicode_env("HOME")) return *home / ".local" / "share";
    // With an error code, current_path reports failure here instead of throwing.
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (!ec && !current.empty()) return current;
    return ".";
}

}  // namespace tarvo
