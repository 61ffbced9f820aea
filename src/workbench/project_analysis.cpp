/*
 * Answers a request for a project's analysis with the file's content, refreshed in memory and not
 * written back here. get_project_analysis hands the path to load_project_analysis, which holds the
 * save lock while it takes the revision, parses the analysis, refreshes it and reads the plan
 * files. The refresh matches candidates against the local preset index and looks on disk for
 * preview media. JSON of an unexpected shape is passed over, while a failed lock, read or parse
 * ends the request with its message.
 */
#include "workbench/project_analysis.h"

#include <set>
#include <vector>

#include "app/fs.h"
#include "app/paths.h"
#include "app/query_string.h"
#include "app/text.h"
#include "presets/ai_preset_index.h"
#include "workbench/save_lock.h"
#include "workbench/project_analysis_save.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Null when a level is missing or of another type, so callers leave such an analysis alone. The
// pointer goes into `analysis` itself; fetch it again after adding keys to the objects around it.
json::Array* candidates_of(json::Value& analysis) {
    if (!analysis.is_object()) return nullptr;
    auto* selection = analysis.as_object().if_contains("favorite_selection");
    if (!selection || !selection->is_object()) return nullptr;
    auto* candidates = selection->as_object().if_contains("candidates");
    return candidates && candidates->is_array() ? &candidates->as_array() : nullptr;
}

std::string preset_id_of(const json::Value& value) {
    if (!value.is_object()) return {};
    const auto* id = value.as_object().if_contains("preset_id");
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

void collect_preset_ids(const json::Array& presets, std::set<std::string>& ids) {
    for (const auto& preset : presets) {
        if (!preset.is_object()) continue;
        const auto* id = preset.as_object().if_contains("preset_id");
        if (id && id->is_string()) ids.insert(std::string(id->as_string()));
    }
}

// An empty `enabled` set means no restriction. With a and b in the index, an empty set lets both
// through, a set of b lets only b through, and c fails either way.
bool is_known_enabled_preset(const json::Value& candidate, const std::set<std::string>& index_ids,
                             const std::set<std::string>& enabled) {
    const std::string id = preset_id_of(candidate);
    return index_ids.contains(id) && (enabled.empty() || enabled.contains(id));
}

// A whole number may be held as signed or unsigned, so both are read; negative, fractional,
// textual or missing counts give 0.
std::uint64_t slot_count_of(const json::Object& preset) {
    const auto* count = preset.if_contains("slot_count");
    if (!count) return 0;
    if (count->is_uint64()) return count->as_uint64();
    if (count->is_int64() && count->as_int64() >= 0) return static_cast<std::uint64_t>(count->as_int64());
    return 0;
}

WorkbenchReply error_reply(std::string message) {
    WorkbenchReply r;
    r.status = 400;
    r.body["error"] = std::move(message);
    r.body["ok"] = false;
    return r;
}

}  // namespace

// Walks depth first with an explicit stack: a folder's own files are seen before those below it,
// and the subfolder listed last is entered first. A path that is no folder gives an empty result.
PreviewMedia detect_preview_media(std::string_view folder) {
    PreviewMedia found;
    const fs::path root{std::string(folder)};
    if (!is_dir_at(root)) return found;
    std::optional<std::string> first_image, first_video, marked_image, marked_video;
    std::vector<fs::path> stack{root};
    std::size_t seen = 0;
    // `seen` counts entries of every kind over the whole walk, not per folder. Entry 501 is
    // counted but not looked at, which ends both loops. Linked folders are followed, and the limit
    // also ends a walk whose links lead back to a parent.
    while (!stack.empty() && seen < kPreviewMediaEntryLimit) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // An unreadable folder is skipped and the rest of the stack is still walked.
        if (ec) continue;
        // The file system's own order: which picture counts as first is the
        // one the user's tools list first.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (++seen > kPreviewMediaEntryLimit) break;
            const auto& entry = *it;
            std::error_code type_ec;
            if (entry.is_directory(type_ec)) {
                stack.push_back(entry.path());
                continue;
            }
            const std::string name = entry.path().filename().string();
            const auto dot = name.rfind('.');
            // A name such as `.png` is hidden and has no extension, so it is skipped;
            // `a.cover.png` splits at the last dot and counts as marked.
            if (dot == std::string::npos || dot == 0) continue;
            const std::string_view extension = std::string_view(name).substr(dot + 1);
            if (!is_valid_utf8(extension)) continue;
            const std::string ext = ascii_lower(extension);
            const bool image = ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "gif";
            const bool video = ext == "mp4" || ext == "mov" || ext == "webm";
            if (!image && !video) continue;
            const std::string_view stem_text = std::string_view(name).substr(0, dot);
            // A stem that is not UTF-8 counts as unmarked, but the file can still be the first of
            // its kind.
            const std::string stem = is_valid_utf8(stem_text) ? ascii_lower(stem_text) : std::string();
            const bool marked = stem.find("preview") != std::string::npos || stem.find("cover") != std::string::npos ||
                                stem.find("thumb") != std::string::npos || stem.find("poster") != std::string::npos;
            auto& first = image ? first_image : first_video;
            auto& first_marked = image ? marked_image : marked_video;
            // The first hit stays, and one file may fill both places. The walk goes on regardless,
            // as a marked file may come later.
            if (!first) first = display_path(entry.path());
            if (marked && !first_marked) first_marked = display_path(entry.path());
        }
    }
    // With holiday.png listed before cover.jpg the image is cover.jpg; with holiday.png alone it
    // is that one.
    found.image = marked_image ? marked_image : first_image;
    found.video = marked_video ? marked_video : first_video;
    return found;
}

void attach_detected_preview_paths(json::Value& candidate) {
    if (!candidate.is_object()) return;
    auto& object = candidate.as_object();
    const auto* path = object.if_contains("preset_path");
    if (!path || !path->is_string()) return;
    const PreviewMedia media = detect_preview_media(trim_unicode(path->as_string()));
    // When nothing is found, the fields already there stay as they were.
    if (media.image) object["detected_image_path"] = *media.image;
    if (media.video) object["detected_video_path"] = *media.video;
}

// Steps build on each other: the list is made if missing, filtered, filled up from the index, then
// given preview paths. With candidates a and x, index presets a, b and c, and a and c enabled, x
// is dropped, a is kept and c is appended.
void select_favorite_presets(json::Value& analysis) {
    const json::Value index = presets::load_local_ai_preset_index();
    std::set<std::string> enabled;
    json::Array presets;
    if (index.is_object()) {
        if (const auto* ids = index.as_object().if_contains("enabled_preset_ids"); ids && ids->is_array()) {
            for (const auto& id : ids->as_array()) {
                if (id.is_string()) enabled.insert(std::string(id.as_string()));
            }
        }
        if (const auto* list = index.as_object().if_contains("presets"); list && list->is_array()) presets = list->as_array();
    }

    // The preview page offers the user's enabled key-subtitle presets also
    // when the agent wrote no candidates: the list is made for it here (a
    // `candidates` or `favorite_selection` the agent wrote as something
    // else is left alone).
    if (!presets.empty() && analysis.is_object()) {
        auto& object = analysis.as_object();
        if (!object.contains("favorite_selection")) object["favorite_selection"] = json::Object{};
        if (auto* selection = object["favorite_selection"].if_object(); selection && !selection->contains("candidates")) {
            (*selection)["candidates"] = json::Array{};
        }
    }
    if (json::Array* candidates = candidates_of(analysis)) {
        // Without presets from the index nothing is filtered; otherwise an absent index would drop
        // every candidate.
        if (!presets.empty()) {
            std::set<std::string> index_ids;
            collect_preset_ids(presets, index_ids);
            json::Array kept;
            for (auto& candidate : *candidates) {
                if (is_known_enabled_preset(candidate, index_ids, enabled)) kept.push_back(std::move(candidate));
            }
            *candidates = std::move(kept);
        }
        // An entry already in the list wins over the index's entry for the same preset, which is
        // then not added.
        std::set<std::string> present;
        for (const auto& candidate : *candidates) {
            if (const auto* id = candidate.is_object() ? candidate.as_object().if_contains("preset_id") : nullptr;
                id && id->is_string()) {
                present.insert(std::string(id->as_string()));
            }
        }
        for (auto& preset : presets) {
            if (!preset.is_object()) continue;
            const auto* id_value = preset.as_object().if_contains("preset_id");
            if (!id_value || !id_value->is_string() || id_value->as_string().empty()) continue;
            // A copy, because the preset is moved into the list before its id is recorded.
            // Recording it lets a preset that the index lists twice in only once.
            const std::string id(id_value->as_string());
            if ((!enabled.empty() && !enabled.contains(id)) || present.contains(id)) continue;
            auto& object = preset.as_object();
            const auto* path = object.if_contains("preset_path");
            const std::string preset_path = path && path->is_string() ? std::string(path->as_string()) : std::string();
            object["preset_path_exists"] = !preset_path.empty() && is_dir_at(preset_path);
            object["preset_path_source"] = "latest_ai_preset_index";
            object["text_slot_count"] = slot_count_of(object);
            attach_detected_preview_paths(preset);
            candidates->push_back(std::move(preset));
            present.insert(id);
        }
    }

    // Stands outside the index step, so the agent's own candidates get preview paths even when the
    // index gave no presets.
    if (json::Array* candidates = candidates_of(analysis)) {
        for (auto& candidate : *candidates) attach_detected_preview_paths(candidate);
    }
    if (analysis.is_object()) {
        if (auto* selection = analysis.as_object().if_contains("favorite_selection"); selection && selection->is_object()) {
            if (auto* chosen = selection->as_object().if_contains("selected_for_03")) attach_detected_preview_paths(*chosen);
        }
        if (const auto* dir = analysis.as_object().if_contains("template_dir"); dir && dir->is_string()) {
            const PreviewMedia media = detect_preview_media(trim_unicode(dir->as_string()));
            // `template_preview` is replaced as a whole when something was found and otherwise
            // left alone. `dir` must not be used once the key is added, as that may move the
            // object's members.
            if (media.image || media.video) {
                json::Object preview;
                if (media.image) preview["detected_image_path"] = *media.image;
                if (media.video) preview["detected_video_path"] = *media.video;
                analysis.as_object()["template_preview"] = std::move(preview);
            }
        }
    }
}

Result<LoadedAnalysis> load_project_analysis(const fs::path& analysis_file, bool with_sidecar_plans) {
    if (path_has_nul(analysis_file)) return fail(kPathHasNulText);
    // `guard` holds the lock until this function returns, so the revision, the analysis and the
    // plans agree as long as writers take the same lock. The refresh runs under it too, folder
    // walks included.
    auto guard = TRY(lock_workbench_save(analysis_file));
    LoadedAnalysis loaded;
    loaded.revision = TRY(project_analysis_revision(analysis_file));
    auto text = read_file(analysis_file);
    if (!text) return fail("读取分析文件失败：" + text.error());
    auto parsed = json::parse(*text);
    if (!parsed) return fail("解析分析 JSON 失败：" + parsed.error());
    loaded.analysis = std::move(*parsed);
    select_favorite_presets(loaded.analysis);
    if (!with_sidecar_plans) return loaded;
    for (auto [name, key] : {std::pair{kSubtitlePlanFileName, "subtitle_plan"}, std::pair{kMaterialPlanFileName, "material_plan"}}) {
        const fs::path path = analysis_file.parent_path() / std::string(name);
        std::error_code ec;
        const auto status = fs::status(path, ec);
        // An absent plan is a normal state and is answered with a `missing` flag. Other trouble,
        // such as denied access, goes on to read_file, whose error fails the load.
        if (status.type() == fs::file_type::not_found) {
            json::Object missing;
            missing["missing"] = true;
            loaded.sidecar_plans[key] = std::move(missing);
            continue;
        }
        const std::string prefix = "读取保存快照失败：" + std::string(name) + "：";
        auto plan_text = read_file(path);
        if (!plan_text) return fail(prefix + plan_text.error());
        auto plan = json::parse(*plan_text);
        if (!plan) return fail(prefix + plan.error());
        loaded.sidecar_plans[key] = std::move(*plan);
    }
    return loaded;
}

WorkbenchReply get_project_analysis(std::string_view query, const AnalysisView& view) {
    const auto given = query_value(query, "analysis_file");
    if (!given) return error_reply(std::string(kMissingAnalysisFileParam));
    const fs::path analysis_file(*given);
    auto loaded = load_project_analysis(analysis_file, true);
    if (!loaded) return error_reply(std::move(loaded.error()));
    // The lock was released when the load returned, so the view runs without it. It has to come
    // before the analysis is moved into the reply.
    if (view) view(analysis_file, loaded->analysis);
    WorkbenchReply r;
    r.body["analysis"] = std::move(loaded->analysis);
    r.body["analysis_file"] = display_path(analysis_file);
    r.body["ok"] = true;
    // Taken before the refresh, so neither the changed candidates nor the view's additions affect
    // it.
    r.body["revision"] = std::move(loaded->revision);
    r.body["sidecar_plans"] = std::move(loaded->sidecar_plans);
    return r;
}

}  // namespace tarvo::workbench
