/*
 * Builds the reply from which the workbench page shows a task. get_workbench_task looks up the
 * task, gathers the JSON documents of its directory with defaults for those it cannot read, brings
 * their times to seconds and collects the word indices marked for deletion. The helpers settle the
 * plan's orientation and media paths by trying sources in a fixed order, with nullopt meaning that
 * a source has no answer. The chosen orientation is put into the plan in memory before the plan
 * goes into the reply.
 */
#include "workbench/task_model.h"

#include <vector>

#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"
#include "app/outside_time.h"
#include "workbench/edit_times.h"
#include "workbench/lines.h"
#include "workbench/registry.h"
#include "workbench/save_request.h"

namespace tarvo::workbench {

using json::member;

namespace fs = std::filesystem;

namespace {

// An empty read result gives the fallback, so the page gets a document of the expected shape
// instead of an error.
json::Value read_or(const fs::path& path, json::Value fallback) {
    if (auto v = try_read_json_file(path)) return std::move(*v);
    return fallback;
}

// Dereferences unchecked, so it is only for literals known to parse.
json::Value parse_default(std::string_view text) { return *json::parse(text); }

// Only the bytes A to Z change, so UTF-8 text such as 竖屏 passes through intact.
std::string lower_ascii_trimmed(std::string_view text) {
    std::string out(trim_unicode(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A JSON number may be held as any of three kinds; a number written as a string gives nullopt.
std::optional<double> number_of(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    return std::nullopt;
}

// The template decides first: its config file, then the assembly config which that file names. The
// plan's `output_orientation` comes next, and its plain `orientation` counts only when
// `orientation_source` says it came from the selected template.
std::optional<std::string> plan_orientation(const json::Value& plan) {
    if (auto config_file = json::filled_text(member(plan, "template_config_file"))) {
        const fs::path config_path(*config_file);
        if (auto config = try_read_json_file(config_path)) {
            if (auto o = canvas_orientation(*config)) return o;
            if (auto assembly_file = json::filled_text(member(*config, "assembly_config_file"))) {
                fs::path assembly(*assembly_file);
                // A relative path starts from the config's directory, not the working directory:
                // `assembly.json` named in `/t/a/config.json` becomes `/t/a/assembly.json`.
                if (assembly.is_relative()) assembly = config_path.parent_path() / assembly;
                if (auto doc = try_read_json_file(assembly)) {
                    if (auto o = canvas_orientation(*doc)) return o;
                }
            }
        }
    }
    if (auto o = normalize_orientation(member(plan, "output_orientation"))) return o;
    const auto* source = member(plan, "orientation_source");
    if (source != nullptr && source->is_string() && source->as_string() == "selected_video_template") {
        return normalize_orientation(member(plan, "orientation"));
    }
    return std::nullopt;
}

// The order of `names` is the order of preference; with none present the result is JSON null.
json::Value first_existing_file(const fs::path& dir, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        const fs::path p = dir / fs::path(std::string(name));
        if (is_regular_file_at(p)) return json::Value(to_backslash_path_string(p));
    }
    return nullptr;
}

bool marked(const json::Object& o) {
    // A flag counts only as the JSON boolean true; 1 or "true" does not mark the object.
    for (std::string_view flag : {"ai_selected", "suggested_delete", "should_delete", "delete", "delete_suggested"}) {
        const auto* v = o.if_contains(flag);
        if (v != nullptr && v->is_bool() && v->as_bool()) return true;
    }
    return false;
}

}  // namespace

// Null, non-string and unknown values all give nullopt, which lets callers go on to their next
// source.
std::optional<std::string> normalize_orientation(const json::Value* value) {
    const std::string text = value != nullptr && value->is_string() ? lower_ascii_trimmed(std::string_view(value->as_string())) : "";
    if (text == "portrait" || text == "vertical" || text == "竖屏") return "portrait";
    if (text == "landscape" || text == "horizontal" || text == "横屏") return "landscape";
    return std::nullopt;
}

// A stated orientation wins over the canvas size, and `canvas_config` is read only when `canvas`
// is missing. 1080 by 1920 gives portrait, while a square 1080 by 1080 counts as landscape because
// of the `>=`. A missing, zero or negative side gives nullopt.
std::optional<std::string> canvas_orientation(const json::Value& document) {
    if (auto o = normalize_orientation(member(document, "orientation"))) return o;
    const json::Value* canvas = member(document, "canvas");
    if (canvas == nullptr) canvas = member(document, "canvas_config");
    if (canvas == nullptr) return std::nullopt;
    if (auto o = normalize_orientation(member(*canvas, "orientation"))) return o;
    const auto width = number_of(member(*canvas, "width"));
    const auto height = number_of(member(*canvas, "height"));
    if (width && height && *width > 0 && *height > 0) return *width >= *height ? "landscape" : "portrait";
    return std::nullopt;
}

// The first file that can be read wins, with `output/` ahead of the task directory itself. A
// `generation_plan` member is unwrapped; without one the whole document is taken as the plan.
std::optional<json::Value> find_video_template_plan(const fs::path& task_dir) {
    for (std::string_view name : {"output/video_template_plan.json", "output/video_template_analysis.json",
                                  "video_template_plan.json", "video_template_analysis.json"}) {
        auto doc = try_read_json_file(task_dir / fs::path(std::string(name)));
        if (!doc) continue;
        const auto* inner = member(*doc, "generation_plan");
        if (inner == nullptr) return doc;
        json::Value plan = *inner;
        // The kit's analysis names the source beside its plan; the generation
        // reads it there too, so the workbench plays and cuts the same file.
        if (auto* o = plan.if_object()) {
            for (std::string_view key : {"source_video", "source_audio"}) {
                const auto* own = member(*doc, key);
                // The plan's own entry wins; the outer one only fills a gap.
                if (own != nullptr && !o->contains(key)) o->emplace(key, *own);
            }
        }
        return plan;
    }
    return std::nullopt;
}

// `path` is tried only when `file_path` is absent, not when it is present but unusable.
std::optional<std::string> plan_media_path(const json::Value& plan, std::string_view key) {
    const auto* media = member(plan, key);
    if (media == nullptr) return std::nullopt;
    const json::Value* path = member(*media, "file_path");
    if (path == nullptr) path = member(*media, "path");
    return json::filled_text(path);
}

// Adds to `into`, so several documents can share one set. A mark covers only the index on the same
// object: {"delete": true, "idx": 4} adds 4, but a marked line with no index of its own adds
// nothing for unmarked words below it.
void collect_selected_word_indices(const json::Value& value, std::set<std::int64_t>& into) {
    // Iterative: documents come from the agent and may nest deeply.
    std::vector<const json::Value*> pending{&value};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        if (v->is_array()) {
            const auto& a = v->as_array();
            for (auto it = a.rbegin(); it != a.rend(); ++it) pending.push_back(&*it);
            continue;
        }
        if (!v->is_object()) continue;
        const auto& o = v->as_object();
        if (marked(o)) {
            const json::Value* idx = o.if_contains("idx");
            if (idx == nullptr) idx = o.if_contains("word_idx");
            if (idx != nullptr) {
                if (auto i = integer_index(*idx)) into.insert(*i);
            }
        }
        for (std::string_view list : {"ai_selected_word_indices", "selected_word_indices", "delete_word_indices"}) {
            const auto* a = o.if_contains(list);
            if (a == nullptr || !a->is_array()) continue;
            for (const auto& e : a->as_array()) {
                if (auto i = integer_index(e)) into.insert(*i);
            }
        }
        // Members are followed whether or not the object is marked, as marks may sit deeper.
        // Numbers from the lists above come round again here and are skipped, being neither array
        // nor object.
        for (const auto& m : o) pending.push_back(&m.value());
    }
}

WorkbenchReply get_workbench_task(std::string_view query, const fs::path& index_path) {
    auto found = find_workbench_task(query, index_path);
    // A refused lookup already holds its finished reply, which is passed on as it is.
    if (auto* refused = std::get_if<WorkbenchReply>(&found)) return std::move(*refused);
    const auto& task = std::get<WorkbenchTaskRef>(found);
    const fs::path& dir = task.task_dir;

    json::Value plan = find_video_template_plan(dir).value_or(json::Object{});
    if (plan.is_object()) {
        if (auto orientation = plan_orientation(plan)) {
            auto& o = plan.as_object();
            // Both keys get the same value, so a reader of either one agrees with the other, and
            // the source is the mark plan_orientation looks for.
            o["orientation"] = *orientation;
            o["output_orientation"] = *orientation;
            o["orientation_source"] = "selected_video_template";
        }
    }
    json::Value segments = read_or(dir / "speech/segments.json", parse_default(R"({"segments":[]})"));
    // Taken before the review is read: a save in between makes the page's
    // revision the older one, so its next save is refused, never the reverse.
    std::string review_revision = review_state_revision(dir);
    json::Value review_state = read_or(
        dir / "edit/review_state.json",
        parse_default(R"({"deleted_line_ids":[],"deleted_word_indices":[],"manual_time_ranges":[],)"
                      R"("protected_ranges":[],"review_lines":[],"schema_version":1,"word_text_overrides":{}})"));

    // The page gets every document in seconds, each marked so: the unit is
    // decided here once, by the rule the save and the generator use.
    const std::optional<double> media_seconds = known_media_seconds(plan, dir);
    normalize_outside_times(segments, OutsideTimeContext{.media_seconds = media_seconds});
    normalize_outside_times(review_state, saved_file_times(review_state, media_seconds));
    json::Value line_timeline = read_or(dir / "edit/line_timeline.json", parse_default(R"({"lines":[]})"));
    normalize_outside_times(line_timeline, saved_file_times(line_timeline, media_seconds));
    // Silence periods are the workbench's own measure, always in seconds.
    json::Value silences = read_or(dir / "speech/silence_periods.json", parse_default(R"({"periods":[]})"));
    if (auto* o = silences.if_object()) mark_times_in_seconds(*o);

    WorkbenchReply r;
    auto& body = r.body;
    // The set unites all sources without duplicates and in ascending order. `segments` and
    // `review_state` must be walked before they are moved into the body.
    std::set<std::int64_t> selected;
    collect_selected_word_indices(segments, selected);
    collect_selected_word_indices(review_state, selected);
    for (std::string_view name : {"edit/ai_suggestions.json", "edit/delete_suggestions.json", "speech/ai_suggestions.json"}) {
        if (auto doc = try_read_json_file(dir / fs::path(std::string(name)))) collect_selected_word_indices(*doc, selected);
    }
    json::Array indices;
    for (auto i : selected) indices.emplace_back(i);
    body["ai_selected_word_indices"] = std::move(indices);
    body["analysis_file"] = first_existing_file(dir, {"output/video_template_analysis.json", "video_template_analysis.json"});
    body["line_timeline"] = std::move(line_timeline);
    // The default carries `missing`, which tells an absent plan from an empty one.
    body["material_plan"] = read_or(dir / "output/material_plan.json",
                                    parse_default(R"({"items":[],"kind":"material_plan","missing":true,"schema_version":1})"));
    body["ok"] = true;
    body["peaks"] = read_or(dir / "speech/peaks.json", nullptr);
    // A path named by the plan wins over the fixed file names. Both media lookups read `plan`, so
    // they have to come before it is moved into the body.
    if (auto video = plan_media_path(plan, "source_video")) body["source_video_path"] = *video;
    else body["source_video_path"] = first_existing_file(dir, {"input/source.mp4", "source.mp4"});
    if (auto audio = plan_media_path(plan, "source_audio")) body["source_audio_path"] = *audio;
    else body["source_audio_path"] = first_existing_file(dir, {"input/source.mp3", "speech/voice.mp3", "voice.mp3"});
    body["plan"] = std::move(plan);
    body["review_revision"] = std::move(review_revision);
    body["review_state"] = std::move(review_state);
    body["segments"] = std::move(segments);
    body["silence_periods"] = std::move(silences);
    body["subtitle_plan"] = read_or(dir / "output/subtitle_plan.json",
                                    parse_default(R"({"kind":"subtitle_plan","missing":true,"schema_version":1,"subtitles":[]})"));
    body["task_dir"] = to_backslash_path_string(dir);
    if (task.task_id) body["task_id"] = *task.task_id;
    else body["task_id"] = nullptr;
    fs::path last = dir.filename();
    if (last.empty()) last = dir.parent_path().filename();  // "/a/b/" names b
    const std::string name = last.string();
    // A root directory has no name, and bytes that are not valid UTF-8 do not belong in JSON text,
    // so both get the default name.
    body["task_name"] = !name.empty() && is_valid_utf8(name) ? name : "剪辑任务";
    return r;
}

}  // namespace tarvo::workbench
