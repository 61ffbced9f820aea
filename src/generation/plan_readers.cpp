// Small questions the plan assembly asks of a plan and of the task's files.

#include <system_error>

#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "generation/timing.h"
#include "generation/values.h"
#include "layout_cover/library_paths.h"

namespace tarvo::generation {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z, independent of the locale; the bytes of non-ASCII UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// `file_path`, else `path`: non-blank text, trimmed and without the double
// quotes that a copied path often carries at its ends.
std::optional<fs::path> quoted_path_member(const json::Value& object) {
    const auto text = detail::as_text(detail::member_else(object, "file_path", "path"));
    if (!text) return std::nullopt;
    std::string_view path = trim_unicode(*text);
    if (path.empty()) return std::nullopt;
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    // Text made of nothing but quotes ends up empty here. Blanks inside the quotes are kept, since
    // trimming happens before the quotes are removed.
    if (path.empty()) return std::nullopt;
    return fs::path(std::string(path));
}

bool text_member_is(const json::Value& object, std::string_view key, std::string_view wanted) {
    const auto text = detail::as_text(detail::member(object, key));
    return text && *text == wanted;
}

// Makes a missing or unreadable number look like 0. Where that difference matters, call
// detail::as_int64 directly, as has_continuous_handwrite_aroll does for the start.
std::int64_t int_or_zero(const json::Value* value) { return detail::as_int64(value).value_or(0); }

bool non_blank_text(const json::Value* value) {
    const auto text = detail::as_text(value);
    return text && !is_blank(*text);
}

}  // namespace

// Works on the path's text alone, without looking at the disk: `t/output/a.json` and `t/a.json`
// both give `t`. The folder name `output` is matched whatever its ASCII case.
std::optional<fs::path> task_dir_of_analysis_file(const fs::path& analysis_file) {
    const fs::path folder = analysis_file.parent_path();
    // A bare file name has no parent, and a root path is its own parent; neither names a task.
    if (folder.empty() || folder == analysis_file) return std::nullopt;
    if (ascii_lower(folder.filename().string()) != "output") return folder;
    const fs::path task = folder.parent_path();
    // Reached for a relative `output/a.json`, where nothing stands above the folder.
    if (task.empty() || task == folder) return std::nullopt;
    return task;
}

// One bound subtitle is enough to accept the whole list, unbound ones included. Only the type is
// checked, so an empty `source_line_ids` array counts as bound while a null does not.
std::optional<json::Object> read_line_linked_subtitle_plan(const json::Value& document) {
    const auto* subtitles = detail::member(document, "subtitles");
    if (subtitles == nullptr || !subtitles->is_array()) return std::nullopt;
    bool bound = false;
    for (const auto& subtitle : subtitles->get_array()) {
        const auto* single = detail::member(subtitle, "source_line_id");
        const auto* many = detail::member(subtitle, "source_line_ids");
        if ((single != nullptr && single->is_string()) || (many != nullptr && many->is_array())) {
            bound = true;
            break;
        }
    }
    if (!bound) return std::nullopt;
    json::Object out;
    out["subtitles"] = *subtitles;
    // Both keys are always present in the result, as null when the document lacks them; other
    // members of the document are dropped.
    for (const char* key : {"subtitle_strategy", "favorite_selection"}) {
        const auto* value = detail::member(document, key);
        out[key] = value != nullptr ? *value : json::Value();
    }
    return out;
}

// Needs both a known extension, in any case, such as `.MP4`, and something other than a folder at
// that path. The cheap name test runs first, so the disk is not touched for other extensions.
bool has_source_video_file(const json::Value& plan) {
    const auto* video = detail::member(plan, "source_video");
    if (video == nullptr || !video->is_object()) return false;
    const auto path = quoted_path_member(*video);
    if (!path) return false;
    const std::string extension = ascii_lower(path->extension().string());
    static constexpr std::string_view kVideoExtensions[] = {".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm"};
    bool known = false;
    for (const auto wanted : kVideoExtensions) known = known || extension == wanted;
    return known && is_non_folder_at(*path);
}

// True only when one handwriting clip that follows the master audio covers the timeline from 0 to
// its end. Any missing or mistyped member makes it false.
bool has_continuous_handwrite_aroll(const json::Value& plan) {
    const auto* aroll = detail::member(plan, "a_roll_plan");
    if (aroll == nullptr || !aroll->is_object()) return false;
    if (!text_member_is(*aroll, "kind", "handwrite") || !text_member_is(*aroll, "track_role", "handwrite_a_roll") ||
        !text_member_is(*aroll, "clock", "master_audio")) {
        return false;
    }
    const auto* continuous = detail::member(*aroll, "continuous_clock");
    if (continuous == nullptr || !continuous->is_bool() || !continuous->get_bool()) return false;
    const auto path = quoted_path_member(*aroll);
    if (!path || !is_non_folder_at(*path)) return false;
    const auto start = detail::as_int64(detail::member(*aroll, "target_start_ms"));
    // A missing start is refused, not read as 0.
    if (!start || *start != 0) return false;
    const std::int64_t timeline = int_or_zero(detail::member(plan, "timeline_duration_ms"));
    // With a timeline of 9000 an end of 9000 or later passes and 8999 fails. Without a positive
    // timeline length coverage cannot be shown, so the answer is false.
    return timeline > 0 && int_or_zero(detail::member(*aroll, "target_end_ms")) >= timeline;
}

// Collects ids from the segments whose kind is one of four names, compared trimmed and in lower
// case. The set drops duplicates and sorts by text, so the spoken order is lost.
std::set<std::string> talking_head_line_ids(const json::Value& plan) {
    std::set<std::string> ids;
    const auto* light_ip = detail::member(plan, "light_ip_plan");
    if (light_ip == nullptr || !light_ip->is_object()) return ids;
    const auto* segments = detail::member(*light_ip, "segments");
    if (segments == nullptr || !segments->is_array()) return ids;
    for (const auto& segment : segments->get_array()) {
        const auto kind = detail::as_text(detail::member(segment, "kind"));
        if (!kind) continue;
        const std::string lowered = ascii_lower(trim_unicode(*kind));
        if (lowered != "mp4" && lowered != "human" && lowered != "human_video" && lowered != "talking_head") continue;
        const auto* lines = detail::member(segment, "script_line_ids");
        if (lines == nullptr || !lines->is_array()) continue;
        for (const auto& line : lines->get_array()) {
            // The text check has to come first, because get_string requires a string value.
            if (non_blank_text(&line)) ids.emplace(trim_unicode(line.get_string()));
        }
    }
    return ids;
}

// Unlike the segment kinds above, the scope is compared with its case: `Full` does not count.
bool material_plan_is_full_cover(const json::Value& material_plan) {
    const auto scope = detail::as_text(detail::member(material_plan, "scope"));
    if (!scope) return false;
    const auto trimmed = trim_unicode(*scope);
    return trimmed == "full" || trimmed == "full_cover";
}

// A non-blank value already in the plan is kept without checking that its file exists.
void ensure_layout_template_index_file(json::Object& material_plan) {
    if (non_blank_text(material_plan.if_contains("layout_template_index_file"))) return;
    const fs::path index = layout_cover::layout_template_index_path();
    // Also overwrites a blank or non-text value. When there is no index file the plan stays as it
    // was.
    if (is_non_folder_at(index)) material_plan.insert_or_assign("layout_template_index_file", display_path(index));
}

}  // namespace tarvo::generation
