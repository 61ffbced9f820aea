/*
 * Turns material paths stored in a draft into filesystem paths. A placeholder path is recognised
 * by its prefix and cut down to a cleaned suffix, which is then joined to the draft folder; other
 * paths skip that step and are joined when relative. The work is on the text alone, so a result
 * does not tell whether the file exists.
 */
#include "draft/draft_folder_paths.h"

#include <algorithm>

#include "app/text.h"

namespace tarvo::draft {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlaceholderStart = "##_draftpath_placeholder_";
constexpr std::string_view kPlaceholderEnd = "_##";

}  // namespace

std::optional<std::string> draft_placeholder_suffix(std::string_view stored) {
    const std::string_view text = trim_unicode(stored);
    if (!text.starts_with(kPlaceholderStart)) return std::nullopt;
    const std::size_t end = text.find(kPlaceholderEnd, kPlaceholderStart.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string rest(text.substr(end + kPlaceholderEnd.size()));
    // Done before the split, so that "a\..\b" is caught by the ".." test as well.
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string suffix;
    std::size_t start = 0;
    // With `<=`, a trailing '/' or an empty rest gets one last pass with an empty part, which is
    // skipped. "/Resources//local/./a.mp4" gives "Resources/local/a.mp4".
    while (start <= rest.size()) {
        const std::size_t next = std::min(rest.find('/', start), rest.size());
        const std::string_view part = std::string_view(rest).substr(start, next - start);
        start = next + 1;
        if (part.empty() || part == ".") continue;
        // A component that climbs out, or names a drive, leaves the draft folder.
        if (part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
        if (!suffix.empty()) suffix.push_back('/');
        suffix += part;
    }
    if (suffix.empty()) return std::nullopt;
    return suffix;
}

bool is_draft_placeholder_path(std::string_view stored) { return trim_unicode(stored).starts_with(kPlaceholderStart); }

std::optional<fs::path> resolve_material_path(std::string_view stored, const fs::path& draft_dir) {
    if (is_draft_placeholder_path(stored)) {
        const auto suffix = draft_placeholder_suffix(stored);
        // A refused placeholder ends here rather than being joined as an ordinary relative path.
        if (!suffix) return std::nullopt;
        return draft_dir / fs::path(*suffix);
    }
    fs::path path{std::string(stored)};
    if (path.is_relative()) path = draft_dir / path;
    return path;
}

}  // namespace tarvo::draft
