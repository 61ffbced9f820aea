// The video-template plan completed from what the workbench and the agent
// left in the task folder.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <system_error>
#include <vector>

#include "app/fs.h"
#include "app/outside_time.h"
#include "app/paths.h"
#include "app/text.h"
#include "generation/values.h"
#include "generation/video_template.h"
#include "workbench/edit_times.h"
#include "workbench/save_lock.h"

namespace tarvo::generation {

namespace fs = std::filesystem;

namespace {

using detail::member;

constexpr const char* kSubtitleSidecarUnreadable = "字幕侧车无法读取，请重新保存字幕后再生成";
constexpr const char* kSubtitleSidecarInvalid = "字幕侧车格式无效，请重新保存字幕后再生成";
// Raised when an outdated side-car holds subtitles bound to parent lines and the analysis offers
// no linked plan to use in their place.
constexpr const char* kStaleShortSubtitles =
    "短字幕侧车与分析文件版本不一致，主计划没有可用的父句绑定字幕；请重新保存或分析，禁止退回整句字幕";
constexpr const char* kLineStructureChanged =
    "口播字幕的拆分、合并或正文已经变化，当前字幕与素材分析已过期，请重新运行分析后再生成草稿";
constexpr const char* kPureAudioWithoutItems = "纯音频/TTS 任务必须先完成全量素材匹配";
// This and the next two pieces are joined around the count and the list of line ids by
// pure_audio_unmatched, so their spacing and punctuation must fit together.
constexpr const char* kPureAudioUnmatched = "纯音频/TTS 任务必须全量匹配素材，当前缺少 ";
constexpr const char* kPureAudioUnmatchedEnd = " 条有效长句";
constexpr const char* kPureAudioWhatToAdd =
    "。请在 material_plan.items 中为这些句子补充素材（写上句子的 line_id）；素材铺满整条时间线时在 material_plan 中写 "
    "\"scope\": \"full\"。";

// Gives the trimmed text, or nothing for a value that is absent, no text or only white space, so
// callers treat these cases alike.
std::optional<std::string> non_blank_text(const json::Value* value) {
    const auto text = detail::as_text(value);
    if (!text) return std::nullopt;
    const auto trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool non_empty_array(const json::Value* value) { return value != nullptr && value->is_array() && !value->get_array().empty(); }

// `default_file` is the side-car's place in the task, when there is a task.
std::optional<fs::path> resolve_sidecar_path(const json::Value& request, std::string_view key,
                                             const std::optional<fs::path>& task_dir,
                                             const std::optional<fs::path>& default_file) {
    // The file in its usual place in the task wins over a path named by the request. A path from
    // the request is returned without checking that it exists; callers find that out when they
    // open it.
    if (default_file && is_regular_file_at(*default_file)) return default_file;
    const auto text = non_blank_text(member(request, key));
    if (!text) return std::nullopt;
    fs::path path(*text);
    if (path.is_relative() && task_dir) path = *task_dir / path;
    return path;
}

// Equal times count as current, and so does a time that cannot be read.
bool sidecar_is_current(const fs::path& sidecar, const fs::path& analysis_file) {
    std::error_code a, b;
    const auto sidecar_time = fs::last_write_time(sidecar, a);
    const auto analysis_time = fs::last_write_time(analysis_file, b);
    if (a || b) return true;
    return sidecar_time >= analysis_time;
}

// Compares whole components and not characters, so /tasks/10 does not count as lying inside
// /tasks/1.
bool starts_with_components(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// A request may name its side-cars, but only inside the task it belongs to.
Status check_sidecar_paths_inside(const json::Value& request, const fs::path& task_dir) {
    std::error_code error;
    // The base is resolved like the paths compared with it. If only one side had its symbolic
    // links followed, a file inside the task could seem to lie outside.
    fs::path base = fs::canonical(task_dir, error);
    if (error) base = task_dir;
    for (const char* key : {"cut_plan_file", "line_timeline_file", "subtitle_plan_file", "material_plan_file"}) {
        const auto text = non_blank_text(member(request, key));
        if (!text) continue;
        fs::path path(*text);
        if (!path.is_absolute()) path = base / path;
        // A path that does not exist yet is still normalised, so "a/../../x"
        // cannot pass for a path inside the task.
        fs::path resolved = fs::weakly_canonical(path, error);
        // If the file system cannot resolve the path, its dots are still folded by text, so the
        // component check does not run on a raw "..".
        if (error) resolved = path.lexically_normal();
        if (!starts_with_components(resolved, base)) {
            return fail("生成请求中的 " + std::string(key) + " 不属于当前任务目录，请重新打开当前任务后生成草稿");
        }
    }
    return {};
}

// The top-level key and the same key of `edit_files`, created when absent;
// an `edit_files` of another type is left alone.
void set_edit_file_path(json::Object& plan, std::string_view key, const std::string& display) {
    plan.insert_or_assign(key, display);
    if (!plan.contains("edit_files")) plan["edit_files"] = json::Object();
    if (auto* object = plan["edit_files"].if_object()) object->insert_or_assign(key, display);
}

bool has_event_array(const json::Value& value) {
    const auto* events = member(value, "events");
    const auto* groups = member(value, "groups");
    return (events != nullptr && events->is_array()) || (groups != nullptr && groups->is_array());
}

// Fills in the event plan only for a plan of kind replica, in upper or lower case. An event plan
// in the plan itself wins as soon as it has an events or groups array, even an empty one.
void merge_template_event_plan(json::Object& plan, const fs::path& output_dir) {
    const auto document = read_json_file(output_dir / "template_event_plan.json");
    if (!document || !document->is_object() || !has_event_array(*document)) return;
    const auto kind = detail::as_text(plan.if_contains("template_kind"));
    if (!kind || !ascii_iequals(*kind, "replica")) return;
    if (const auto* own = plan.if_contains("template_event_plan"); own != nullptr && own->is_object() && has_event_array(*own)) {
        return;
    }
    plan.insert_or_assign("template_event_plan", *document);
}

// The subtitle plan that decides the final subtitles, or nothing.
Result<std::optional<json::Object>> choose_subtitle_source(const json::Object& plan,
                                                           const std::optional<fs::path>& sidecar,
                                                           const fs::path& analysis_file) {
    if (sidecar && is_regular_file_at(*sidecar)) {
        auto document = read_json_file(*sidecar);
        if (!document) return fail(std::string(kSubtitleSidecarUnreadable));
        const auto* subtitles = member(*document, "subtitles");
        // The shape is checked before the age, so an outdated side-car with a broken subtitles
        // member is refused too.
        if (subtitles == nullptr || !subtitles->is_array()) return fail(std::string(kSubtitleSidecarInvalid));
        if (sidecar_is_current(*sidecar, analysis_file)) {
            // A current but empty list decides nothing, and control goes on to the plan's own
            // subtitles at the end.
            if (!subtitles->get_array().empty()) return std::optional<json::Object>(std::move(document->get_object()));
        } else {
            std::optional<json::Object> linked;
            if (const auto analysis = read_json_file(analysis_file)) {
                const auto* nested = member(*analysis, "generation_plan");
                // The analysis file may hold the plan directly or under generation_plan; the
                // nested one is taken when present.
                const json::Value& base = nested != nullptr ? *nested : *analysis;
                if (base.is_object()) linked = read_line_linked_subtitle_plan(base);
            }
            bool parent_bound = false;
            // One bound subtitle is enough to treat the whole side-car as bound to parent lines.
            for (const auto& subtitle : subtitles->get_array()) {
                parent_bound = parent_bound || member(subtitle, "source_line_id") != nullptr ||
                               member(subtitle, "source_line_ids") != nullptr;
            }
            // Falling back is allowed only when the outdated side-car has no bound subtitles or
            // the analysis has a linked plan. Otherwise the short subtitles would be lost and
            // whole sentences shown instead.
            if (parent_bound && !linked) return fail(std::string(kStaleShortSubtitles));
            std::cerr << "字幕侧车早于分析文件，将检查主计划中的父句绑定字幕：" << sidecar->string() << "\n";
        }
    }
    return read_line_linked_subtitle_plan(json::Value(plan));
}

// Without a line timeline the draft still ends with the talk, not with the
// template's own clips: the kept length of a cut plan, else the source's
// length, else the last subtitle's end. A length the plan already gives
// stays; a light IP plan must give its own, which its continuity check
// compares with its segments.
Status end_with_the_talk(json::Object& plan, std::optional<double> media_seconds) {
    if (detail::as_int64(plan.if_contains("timeline_duration_ms")).value_or(0) > 0) return {};
    if (const auto* light = plan.if_contains("light_ip_plan"); light != nullptr && light->is_object()) return {};
    std::int64_t end = TRY(cut_plan_kept_duration_ms(json::Value(plan)));
    // Seconds are rounded to the nearest millisecond, so 12.3456 becomes 12346. This step is
    // reached only when the cut plan gave no positive length.
    if (end <= 0 && media_seconds && *media_seconds > 0) end = static_cast<std::int64_t>(std::llround(*media_seconds * 1000.0));
    if (end <= 0) {
        if (const auto* subtitles = plan.if_contains("subtitles"); subtitles != nullptr && subtitles->is_array()) {
            for (const auto& subtitle : subtitles->get_array()) {
                // Takes the maximum over all subtitles, because the last one in the list need not
                // be the one that ends last.
                if (const auto span = engine_subtitle_span_ms(subtitle)) end = std::max(end, span->end);
            }
        }
    }
    // With no length found the key stays as it was; a zero is not written.
    if (end > 0) plan.insert_or_assign("timeline_duration_ms", end);
    return {};
}

// The refusal names what the agent has to add: the lines without material,
// in the order they are spoken, and the key that says the materials cover
// the whole timeline.
std::string pure_audio_unmatched(std::vector<std::string> missing, const LineLookup& lines) {
    // An id without a record counts as starting at 0 and so comes among the first.
    const auto start_of = [&](const std::string& id) {
        const auto record = lines.records.find(id);
        return record == lines.records.end() ? std::int64_t{0} : record->second.display_start_ms;
    };
    // The stable sort keeps lines with equal starts in the order the caller gave them.
    std::stable_sort(missing.begin(), missing.end(),
                     [&](const std::string& a, const std::string& b) { return start_of(a) < start_of(b); });
    std::string ids;
    for (const auto& id : missing) ids += (ids.empty() ? "" : "、") + id;
    return kPureAudioUnmatched + std::to_string(missing.size()) + kPureAudioUnmatchedEnd + "：" + ids + kPureAudioWhatToAdd;
}

std::int64_t max3(std::int64_t a, std::int64_t b, std::int64_t c) { return std::max(a, std::max(b, c)); }

// An audio (TTS) task without a line timeline needs a picture for every line
// as one with a timeline does: each subtitle outside the talking-head segments must have an
// item bound to it by id, by text or by a planned time within it.
Status check_pure_audio_subtitles(const json::Object& plan) {
    const json::Value view(plan);
    // Only a task that is its audio: one naming a video (even one not found)
    // is left to the engine, which names what it misses.
    const auto* audio = member(view, "source_audio");
    const auto* video = member(view, "source_video");
    // From here on the checks narrow down to plans that have an audio file, name no video and have
    // no continuous handwriting; all others pass.
    if (audio == nullptr || !non_blank_text(member(*audio, "file_path"))) return {};
    if (video != nullptr && non_blank_text(member(*video, "file_path"))) return {};
    if (has_continuous_handwrite_aroll(view)) return {};
    const auto* subtitles = plan.if_contains("subtitles");
    if (subtitles == nullptr || !subtitles->is_array()) return {};
    const auto talking_head = talking_head_line_ids(view);
    const auto* material_plan = member(view, "material_plan");
    const auto* given = material_plan != nullptr ? member(*material_plan, "items") : nullptr;
    // Stands in for missing items, and must be a named object because the reference below is bound
    // to it for the rest of the function.
    const json::Array none;
    const json::Array& items = given != nullptr && given->is_array() ? given->get_array() : none;
    LineLookup lines;
    std::vector<std::string> missing;
    const auto& list = subtitles->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string text = subtitle_text_of(list[i]);
        const std::string id = timeline_line_id(list[i], i);
        // Empty subtitles and those in talking-head segments need no picture. They are skipped
        // before the empty-items check, so a plan made only of such lines passes without items.
        if (text.empty() || talking_head.contains(id)) continue;
        if (items.empty()) return fail(std::string(kPureAudioWithoutItems));
        const auto span = engine_subtitle_span_ms(list[i]);
        const std::string compact = compact_text(text);
        const bool covered = std::any_of(items.begin(), items.end(), [&](const json::Value& item) {
            // An item without a line_id yields an empty optional, which does not equal the id, so
            // it goes on to the text and time tests.
            if (non_blank_text(member(item, "line_id")) == std::optional<std::string>(id)) return true;
            if (const auto own = detail::as_text(member(item, "subtitle_text")); own && compact_text(*own) == compact) {
                return true;
            }
            const auto planned = planned_item_span(item);
            // The spans must truly overlap: an item planned from 1000 to 2000 does not cover a
            // subtitle from 2000 to 3000, but one ending at 2001 does.
            return planned && span && planned->start < span->end && span->start < planned->end;
        });
        if (covered) continue;
        missing.push_back(id);
        // Only the start is stored, as the refusal needs it just to list the lines in spoken
        // order. A subtitle without a readable span sorts as 0.
        lines.records[id].display_start_ms = span ? span->start : 0;
    }
    if (!missing.empty()) return fail(pure_audio_unmatched(std::move(missing), lines));
    return {};
}

// The item as the user knows it: its file, else its slot, else its place.
std::string item_name(const json::Object& item, std::size_t position) {
    if (const auto path = non_blank_text(item.if_contains("file_path"))) return "素材 " + *path + " ";
    if (const auto path = non_blank_text(item.if_contains("path"))) return "素材 " + *path + " ";
    if (const auto slot = non_blank_text(item.if_contains("slot_id"))) return "素材位 " + *slot + " 的素材";
    return "第 " + std::to_string(position + 1) + " 个素材";
}

// The planned span on the edited timeline: its start in the line it belongs
// to, its end in the last kept line it reaches (the line's end when it ends
// in a cut).
MsRange edited_span(const std::vector<SourceLine>& lines, const SourceLine& holder, MsRange planned) {
    const std::int64_t start = edited_time(holder, planned.start);
    std::int64_t end = edited_time(holder, planned.end);
    for (const auto& line : lines) {
        if (line.source.start < planned.end && line.target.start >= holder.target.start) {
            end = std::max(end, edited_time(line, planned.end));
        }
    }
    // The span stays at least 1 ms long, even when the cut removed everything after its start.
    return {start, std::max(end, start + 1)};
}

}  // namespace

// For an analysis file lying directly in the task folder this is its output subfolder; for one
// lying deeper it is the file's own folder. Without a task there is no such folder.
std::optional<fs::path> task_output_dir(const fs::path& analysis_file) {
    const auto task_dir = task_dir_of_analysis_file(analysis_file);
    if (!task_dir) return std::nullopt;
    const fs::path folder = analysis_file.parent_path();
    if (folder != *task_dir) return folder;  // the analysis lies in the task's output folder
    return *task_dir / "output";
}

// Binds each material item to a line, gives it the line's times and drops what fits nowhere. A
// line is looked for by id or text first and by planned time last. The items are written back only
// after the check for lines without material has passed.
Status align_material_items(json::Object& plan, const LineLookup& lines, std::int64_t timeline_end_ms,
                            const MaterialMode& mode) {
    auto* material_value = plan.if_contains("material_plan");
    if (material_value == nullptr || !material_value->is_object()) return {};
    auto& material_plan = material_value->get_object();
    ensure_layout_template_index_file(material_plan);
    retime_line_layouts_and_subtitles(material_plan, lines.records);
    const bool full = material_plan_is_full_cover(json::Value(material_plan));

    json::Array items;
    if (const auto* given = material_plan.if_contains("items"); given != nullptr && given->is_array()) {
        // Works on a copy, so a refusal further down leaves the plan's items as they were.
        items = given->get_array();
    }
    json::Array kept;
    std::set<std::string> matched;
    std::vector<std::string> dropped;
    for (std::size_t position = 0; position < items.size(); ++position) {
        auto& element = items[position];
        auto* item = element.if_object();
        if (item == nullptr) continue;
        const std::string own_id = non_blank_text(item->if_contains("line_id")).value_or("");
        const auto subtitle_text = detail::as_text(item->if_contains("subtitle_text"));
        std::optional<std::string> line;
        // Without key texts the item's id is tried before its subtitle text. With them the text
        // comes first, then the key text known for the id, and the id itself last.
        if (lines.key_texts == nullptr) {
            if (!own_id.empty() && lines.records.contains(own_id)) {
                line = own_id;
            } else if (subtitle_text) {
                if (auto it = lines.line_of_text.find(compact_text(*subtitle_text)); it != lines.line_of_text.end()) {
                    line = it->second;
                }
            }
        } else {
            std::optional<std::string> compact;
            // The key text of the id is used only when the item has no usable text of its own; a
            // text that matches no line does not lead back to it.
            if (subtitle_text && !compact_text(*subtitle_text).empty()) {
                compact = compact_text(*subtitle_text);
            } else if (auto it = lines.key_texts->find(own_id); it != lines.key_texts->end()) {
                compact = it->second;
            }
            if (compact) {
                if (auto it = lines.line_of_text.find(*compact); it != lines.line_of_text.end()) line = it->second;
            }
            if (!line && !own_id.empty() && lines.line_ids.contains(own_id)) line = own_id;
        }
        // An item planned by time alone keeps its place in the line its
        // time falls in, moved as the cut moved the line.
        std::optional<MsRange> edited;
        if (!line) {
            const auto planned = planned_item_span(element);
            const SourceLine* holder = planned ? line_holding(lines.source_lines, *planned) : nullptr;
            if (holder == nullptr) {
                // The name is taken now, with the position in the original list, but the warning
                // is written only after the whole alignment has succeeded.
                dropped.push_back(item_name(*item, position));
                continue;
            }
            line = holder->line_id;
            edited = edited_span(lines.source_lines, *holder, *planned);
        }
        // The line counts as matched before its record is looked up, so an item stays in the list,
        // with its own times, even if the line has no timing record.
        matched.insert(*line);
        if (auto record = lines.records.find(*line); record != lines.records.end()) {
            // Room for the timing keys at once: growing the object key by key
            // rehashes it several times per item.
            item->reserve(item->size() + 16);
            item->insert_or_assign("line_id", *line);
            // A copy, because several items can share a line and one item's own span must not
            // change the times the others get.
            LineTimingRecord timing = record->second;
            if (edited) {
                timing.display_start_ms = edited->start;
                timing.display_end_ms = edited->end;
            }
            apply_line_timing(*item, timing);
            item->insert_or_assign("subtitle_text", record->second.text);
            realign_item_appearance(*item, record->second.display_start_ms, record->second.display_end_ms,
                                    mode.word_starts, mode.has_source_video);
        }
        // item points into element, so the move must come after the last write through it.
        kept.push_back(std::move(element));
    }
    // The items were collected in the plan's order, while their starts now come from the lines;
    // sorting puts them in time order before they may be stretched.
    sort_by_target_start_ms(kept);

    // This asks for material on every line, talking-head ones included, while the pure audio check
    // below leaves those out.
    const bool all_matched =
        std::all_of(lines.line_ids.begin(), lines.line_ids.end(), [&](const auto& id) { return matched.contains(id); });
    if (mode.pure_audio) {
        std::vector<std::string> missing;
        for (const auto& id : lines.line_ids) {
            if (!mode.talking_head_lines.contains(id) && !matched.contains(id)) missing.push_back(id);
        }
        if (!missing.empty()) return fail(pure_audio_unmatched(missing, lines));
        // Every required line has its material: that is what a pure audio
        // task needs, whatever the scope says; the scope only decides whether
        // the items are stretched over the whole timeline.
        if (mode.talking_head_lines.empty() && full && all_matched) {
            stretch_material_items_over_timeline(kept, timeline_end_ms);
        }
    } else if (mode.talking_head_lines.empty() && full && all_matched) {
        stretch_material_items_over_timeline(kept, timeline_end_ms);
    }
    // material_plan refers into plan, so the last write through it comes before the warnings,
    // which may add keys to plan.
    material_plan.insert_or_assign("items", std::move(kept));
    for (const auto& name : dropped) {
        record_plan_warning(plan, name + "没有放入草稿：它对应的字幕行在工作台保存后已不在时间轴上");
    }
    return {};
}

// Merges the side-cars into the plan, then takes one of three ways: no usable line timeline, a
// timeline without a subtitle plan, or both. The merges come first because the later steps read
// cut plan, material and source length from the plan. Some refusals come after plan has been
// changed, so a caller must not use it after an error.
Status assemble_video_template_plan(json::Object& plan, const json::Value& request, const fs::path& analysis_file) {
    // The guard stays in scope until the function returns, so the side-cars are all read while it
    // is held. The check for a complete save comes after it, not before, so that its answer still
    // holds during the reading.
    auto guard = TRY(workbench::lock_workbench_save(analysis_file));
    TRY(workbench::check_workbench_save_complete(analysis_file));

    const auto task_dir = task_dir_of_analysis_file(analysis_file);
    if (task_dir) {
        plan.insert_or_assign("task_dir", display_path(*task_dir));
        // Must run before the side-cars are resolved, since resolving does not check where a path
        // leads.
        TRY(check_sidecar_paths_inside(request, *task_dir));
    }
    const auto output_dir = task_output_dir(analysis_file);
    const auto in_task = [&](const std::optional<fs::path>& folder, const char* name) {
        return folder ? std::optional<fs::path>(*folder / name) : std::nullopt;
    };
    const std::optional<fs::path> edit_dir = task_dir ? std::optional<fs::path>(*task_dir / "edit") : std::nullopt;
    const auto cut_plan_path = resolve_sidecar_path(request, "cut_plan_file", task_dir, in_task(edit_dir, "cut_plan.json"));
    const auto timeline_path =
        resolve_sidecar_path(request, "line_timeline_file", task_dir, in_task(edit_dir, "line_timeline.json"));
    const auto subtitle_path =
        resolve_sidecar_path(request, "subtitle_plan_file", task_dir, in_task(output_dir, "subtitle_plan.json"));

    const auto source = TRY(choose_subtitle_source(plan, subtitle_path, analysis_file));

    // A material side-car counts only if it is not older than the analysis and has items;
    // otherwise the plan keeps its own material_plan.
    std::optional<json::Value> material_sidecar;
    if (const auto path = resolve_sidecar_path(request, "material_plan_file", task_dir,
                                                 in_task(output_dir, "material_plan.json"));
        path && sidecar_is_current(*path, analysis_file)) {
        if (auto document = read_json_file(*path); document && non_empty_array(member(*document, "items"))) {
            material_sidecar = std::move(*document);
        }
    }
    if (output_dir) merge_template_event_plan(plan, *output_dir);

    if (cut_plan_path && is_regular_file_at(*cut_plan_path)) {
        set_edit_file_path(plan, "cut_plan_file", display_path(*cut_plan_path));
        if (auto document = read_json_file(*cut_plan_path)) plan.insert_or_assign("cut_plan", std::move(*document));
    }
    if (material_sidecar) plan.insert_or_assign("material_plan", std::move(*material_sidecar));

    // The time unit of the line timeline and of the recognised words is
    // decided once per document against the source's length; every later
    // step reads their plain times as seconds.
    std::optional<double> media_seconds;
    {
        const json::Value plan_now(plan);
        // Asked after the merges, on a copy of the plan as it now stands, cut plan and material
        // included.
        media_seconds = task_dir ? workbench::known_media_seconds(plan_now, *task_dir)
                                 : workbench::plan_media_seconds(plan_now);
    }
    auto timeline = timeline_path && is_regular_file_at(*timeline_path) ? read_json_file(*timeline_path) : std::nullopt;
    // Without usable lines the plan's own subtitles decide. They are timed first, because both the
    // check for missing pictures and the fallback for the timeline length read their spans.
    if (!timeline || !non_empty_array(member(*timeline, "lines"))) {
        if (task_dir) time_subtitles_from_speech(plan, *task_dir, media_seconds);
        TRY(check_pure_audio_subtitles(plan));
        TRY(end_with_the_talk(plan, media_seconds));
        return {};
    }
    // Must happen before the timeline is copied into the plan and before any duration is computed,
    // as both take the times as seconds.
    normalize_outside_times(*timeline, workbench::saved_file_times(*timeline, media_seconds));
    const json::Array& lines = member(*timeline, "lines")->get_array();

    const auto plan_revision = non_blank_text(plan.if_contains("line_structure_revision"));
    const auto timeline_revision = non_blank_text(member(*timeline, "line_structure_revision"));
    // Compared only when both sides carry a revision; if one is missing the timeline is accepted.
    if (plan_revision && timeline_revision && *plan_revision != *timeline_revision) {
        return fail(std::string(kLineStructureChanged));
    }
    for (const char* key : {"timeline_revision", "line_structure_revision"}) {
        if (const auto* value = member(*timeline, key)) plan.insert_or_assign(key, *value);
    }
    set_edit_file_path(plan, "line_timeline_file", display_path(*timeline_path));
    plan.insert_or_assign("line_timeline", *timeline);

    // A copy taken after the merges: later writes to plan do not show in it, and the steps below
    // read one fixed state.
    const json::Value plan_view(plan);
    MaterialMode mode;
    mode.has_source_video = has_source_video_file(plan_view);
    mode.pure_audio = !mode.has_source_video && !has_continuous_handwrite_aroll(plan_view);
    mode.talking_head_lines = talking_head_line_ids(plan_view);
    const LineRanges ranges = light_ip_line_ranges(plan_view);
    const auto* material_plan = member(plan_view, "material_plan");
    const bool has_items = material_plan != nullptr && non_empty_array(member(*material_plan, "items"));
    // Refuses early, before word times are built, when no item exists and at least one line lies
    // outside the talking-head segments. With items present, align_material_items finds the single
    // lines that lack one.
    if (mode.pure_audio && !has_items) {
        for (std::size_t p = 0; p < lines.size(); ++p) {
            if (lines[p].is_object() && !mode.talking_head_lines.contains(timeline_line_id(lines[p], p))) {
                return fail(std::string(kPureAudioWithoutItems));
            }
        }
    }
    if (task_dir) mode.word_starts = build_word_start_map(*timeline, *task_dir, media_seconds);

    if (!source) {
        // The spans of the plan's own subtitles are read before the call below, which is given the
        // plan to write to.
        const auto* planned = plan.if_contains("subtitles");
        const auto spans = planned != nullptr && planned->is_array()
                               ? planned_subtitle_spans(planned->get_array(), task_dir, media_seconds)
                               : std::vector<std::optional<MsRange>>{};
        return build_timeline_subtitle_lines(plan, *timeline, *timeline_path, ranges, mode, spans);
    }

    // The longest of the three wins, so no part is cut short: lines ending at 9000 with a kept
    // length of 12000 give 12000. An invalid cut plan stops the assembly here.
    const std::int64_t duration =
        max3(max_line_end_ms(lines), TRY(cut_plan_kept_duration_ms(plan_view)), light_ip_plan_end_ms(plan_view));
    if (duration > 0) plan.insert_or_assign("timeline_duration_ms", duration);
    if (const auto* subtitles = source->if_contains("subtitles"); subtitles != nullptr && subtitles->is_array()) {
        // The parents are checked on the subtitles as saved, before the steps below rebuild the
        // list and extend its display times.
        json::Array list = TRY(check_short_subtitle_parents(subtitles->get_array(), lines));
        json::Array dropped;
        if (task_dir) list = build_voiceover_line_timeline(list, *timeline, *task_dir, media_seconds, &dropped);
        // Lines left out while the list was rebuilt are recorded in the plan and do not stop the
        // assembly.
        record_dropped_lines(plan, std::move(dropped));
        apply_continuous_subtitle_display(list, duration, ranges);
        plan.insert_or_assign("subtitles", std::move(list));
    }
    for (const char* key : {"subtitle_strategy", "favorite_selection"}) {
        if (const auto* value = source->if_contains(key)) plan.insert_or_assign(key, *value);
    }
    LineLookup lookup;
    for (auto& record : build_line_timing_records(lines, duration, ranges)) {
        lookup.line_ids.insert(record.line_id);
        const std::string compact = compact_text(record.text);
        // If two lines have the same compact text the later one wins, so an item bound by text
        // alone goes to the last such line.
        lookup.line_of_text.insert_or_assign(compact, record.line_id);
        // The id is copied first, so that the key does not depend on a record that is being moved
        // from in the same call.
        const std::string id = record.line_id;
        lookup.records.insert_or_assign(id, std::move(record));
    }
    lookup.source_lines = source_lines_of(lines);
    TRY(align_material_items(plan, lookup, duration, mode));
    // Both marks are set only after the alignment has succeeded, so a refused plan does not get
    // them here.
    plan.insert_or_assign("workbench_applied", true);
    plan.insert_or_assign("workbench_subtitle_source", "subtitle_plan");
    return {};
}

}  // namespace tarvo::generation
