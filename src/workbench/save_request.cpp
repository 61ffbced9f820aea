#include "workbench/save_request.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <unordered_set>
#include <variant>

#include "app/clock.h"
#include "app/digest.h"
#include "app/fs.h"
#include "app/json_top_members.h"
#include "app/outside_time.h"
#include "app/paths.h"
#include "app/thread_pool.h"
#include "app/text.h"
#include "workbench/cut_plan.h"
#include "workbench/delete_ranges.h"
#include "workbench/final_copy.h"
#include "workbench/lines.h"
#include "workbench/registry.h"
#include "workbench/save_lock.h"
#include "workbench/subtitle_edits.h"
#include "workbench/task_model.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMaterialMatching = "material_matching";

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(int)>& hook() {
    static std::function<void(int)> h;
    return h;
}

void between_edit_files(int written) {
    std::function<void(int)> h;
    {
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (h) h(written);
}

WorkbenchReply error_reply(std::uint16_t status, std::string_view code, std::optional<std::string> message) {
    WorkbenchReply r;
    r.status = status;
    r.body["error"] = code;
    if (message) r.body["message"] = *message;
    r.body["ok"] = false;
    return r;
}

json::Value read_or(const fs::path& path, json::Value fallback) {
    auto v = try_read_json_file(path);
    return v ? std::move(*v) : std::move(fallback);
}

json::Object default_cut_options() {
    json::Object o;
    o["look_back"] = 0.14;
    o["merge_gap"] = 0.15;
    o["pad_end"] = 0.0;
    o["pad_start"] = 0.08;
    o["pause_threshold"] = 0.5;
    o["snap_to_silence"] = true;
    return o;
}

bool light_ip_mode(const json::Value& plan) {
    const json::Value* inner = json::member(plan, "generation_plan");
    const json::Value& p = inner != nullptr ? *inner : plan;
    if (const auto* mode = json::member(p, "source_mode"); mode != nullptr && mode->is_string()) {
        if (ascii_iequals(std::string_view(mode->as_string()), "light_ip")) return true;
    }
    const auto* light = json::member(p, "light_ip_plan");
    const auto* segments = light != nullptr ? json::member(*light, "segments") : nullptr;
    return segments != nullptr && segments->is_array() && !segments->as_array().empty();
}

std::set<std::int64_t> integer_set(const json::Value* v) {
    std::set<std::int64_t> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& e : v->as_array()) {
        if (auto i = integer_index(e)) out.insert(*i);
    }
    return out;
}

std::vector<std::string> string_list(const json::Value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& e : v->as_array()) {
        if (e.is_string()) out.emplace_back(e.as_string());
    }
    return out;
}

json::Array int_array(const std::set<std::int64_t>& values) {
    json::Array out;
    for (const auto v : values) out.push_back(v);
    return out;
}

std::vector<TimeRange> normalized_ranges(const json::Value* v) {
    std::vector<TimeRange> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& e : v->as_array()) {
        if (auto r = normalize_time_range(e)) out.push_back(std::move(*r));
    }
    return out;
}

// What a save with structure edits takes from the stored review state when
// the request lacks it; a save without them takes only the last edits'
// operations and purpose.
constexpr std::string_view kCompletedFromStored[] = {
    "deleted_line_ids",  "deleted_word_indices", "ai_selected_word_indices", "manual_time_ranges",
    "protected_ranges",  "word_text_overrides",  "cut_options",              "review_lines"};
constexpr std::string_view kKeptFromStored[] = {"last_line_edit_operations", "last_line_edit_purpose"};

// The request's structure edits, when it has any.
const json::Array* line_edit_operations(const json::Value& body) {
    const auto* ops = json::member(body, "line_edit_operations");
    return ops != nullptr && ops->is_array() && !ops->as_array().empty() ? &ops->as_array() : nullptr;
}

// The members `names` of the stored review state, every plain time in
// seconds. A state that names its unit (every one saved since the member
// exists) is built only for them: a long talk's is megabytes of lines the
// save does not read. An older one is read whole, its unit being decided
// from all its times. A missing or broken file has none.
json::Value read_stored_review(const std::optional<std::string>& text, std::span<const std::string_view> names,
                               std::optional<double> media_seconds) {
    if (!text) return json::Object{};
    std::vector<std::string_view> wanted(names.begin(), names.end());
    wanted.push_back(kTimeUnitKey);
    auto members = json::read_top_values(*text, wanted);
    if (!members) return json::Object{};
    json::Value found(std::move(*members));
    if (declares_time_unit(found)) {
        const TimeUnit unit = decide_time_unit(found, OutsideTimeContext{});
        for (auto& m : found.as_object()) normalize_times_in(m.value(), unit);
        return found;
    }
    auto whole = json::parse(*text);
    json::Value state = whole ? std::move(*whole) : json::Value(json::Object{});
    normalize_outside_times(state, saved_file_times(state, media_seconds));
    return state;
}

// Step 5: the agent's split and merge operations, with the body completed
// from the stored review state. Answers an error reply when they cannot run.
std::optional<WorkbenchReply> apply_structure_edits(json::Value& body, const json::Array& operations,
                                                    const json::Value& stored_state) {
    const auto* purpose = json::member(body, "line_edit_purpose");
    if (purpose == nullptr || !purpose->is_string() || purpose->as_string() != kMaterialMatching) {
        return error_reply(400, "invalid_line_edit_purpose", "Agent 字幕拆分/合并只允许用于素材匹配");
    }
    if (!body.is_object()) return error_reply(400, "invalid_request", std::nullopt);
    auto& o = body.as_object();
    for (const std::string_view key : kCompletedFromStored) {
        if (o.contains(key)) continue;
        if (const auto* stored = json::member(stored_state, key)) o[key] = *stored;
    }
    json::Object overrides;
    if (const auto* w = o.if_contains("word_text_overrides"); w != nullptr && w->is_object()) overrides = w->as_object();
    const auto* lines_value = o.if_contains("review_lines");
    if (lines_value == nullptr || !lines_value->is_array() || lines_value->as_array().empty()) {
        return error_reply(400, "missing_review_lines", "当前任务没有可编辑的字级字幕行");
    }
    const json::Array& lines = lines_value->as_array();
    std::unordered_set<std::string> deleted;
    for (auto& id : string_list(o.if_contains("deleted_line_ids"))) deleted.insert(std::move(id));
    std::vector<std::vector<std::int64_t>> deleted_words_of_lines;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        if (deleted.contains(review_line_id(lines[p], p))) deleted_words_of_lines.push_back(line_word_indices(lines[p]));
    }
    // A split before a word the user deleted would begin a line of speech
    // that is cut away: the agent is told why, and picks a kept word.
    std::set<std::int64_t> deleted_words;
    if (const auto* w = o.if_contains("deleted_word_indices"); w != nullptr && w->is_array()) {
        for (const auto& e : w->as_array()) {
            if (e.is_int64()) deleted_words.insert(e.as_int64());
            if (e.is_uint64() && e.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
                deleted_words.insert(static_cast<std::int64_t>(e.as_uint64()));
            }
        }
    }
    for (const auto& op : operations) {
        const auto* type = json::member(op, "type");
        const auto* word = json::member(op, "word_idx");
        if (type == nullptr || !type->is_string() || !type->as_string().starts_with("split_before_word")) continue;
        if (word == nullptr || !word->is_int64() || !deleted_words.contains(word->as_int64())) continue;
        return error_reply(400, "line_edit_splits_before_deleted_word",
                           "不能在用户删除的字词前拆分：word_idx " + std::to_string(word->as_int64()) +
                               " 已被用户删除，拆出的新一行会以剪掉的话开头，请改用一个保留的字词的 word_idx");
    }
    auto edited = apply_subtitle_structure_edits(lines, operations, overrides);
    if (!edited) return error_reply(400, "invalid_line_edit_operations", edited.error());
    json::Array remapped;
    for (const auto& words : deleted_words_of_lines) {
        bool found = false;
        for (std::size_t p = 0; p < edited->size() && !found; ++p) {
            if (line_word_indices((*edited)[p]) == words) {
                remapped.push_back(json::Value(review_line_id((*edited)[p], p)));
                found = true;
            }
        }
        if (!found) return error_reply(400, "line_edit_touches_deleted_line", "自动拆分或合并不能修改已整句删除的字幕");
    }
    o["review_lines"] = std::move(*edited);
    o["deleted_line_ids"] = std::move(remapped);
    o["review_lines_user_edited"] = true;
    return std::nullopt;
}

// What this save writes into the marker; the preview's save writes its own
// text, and a marker of that save left by a failure is not this save's to
// remove.
constexpr std::string_view kReviewSaveMarker = "pending review save";

struct PendingMarkers {
    std::vector<fs::path> paths;  // the markers this save owns
};

// The generator looks for the marker beside the task's analysis, which sits
// in the task folder or in its `output` folder. The two are written side by
// side, each durable before it counts.
Result<PendingMarkers> mark_save_pending(const fs::path& task_dir) {
    std::vector<std::pair<fs::path, std::future<Status>>> writing;
    for (const fs::path& folder : {task_dir / "output", task_dir}) {
        if (!is_dir_at(folder)) continue;
        fs::path marker = folder / std::string(kPendingMarkerName);
        struct stat st {};
        if (::lstat(marker.c_str(), &st) == 0) {
            const auto text = read_file(marker);
            if (!text || *text != kReviewSaveMarker) continue;  // another save's marker: it keeps blocking
        }
        auto written = std::async(std::launch::async, [marker] { return write_file_atomic(marker, kReviewSaveMarker); });
        writing.emplace_back(std::move(marker), std::move(written));
    }
    PendingMarkers markers;
    std::optional<std::string> failed;
    for (auto& [marker, written] : writing) {
        if (Status done = written.get(); !done) {
            if (!failed) failed = done.error();
        } else {
            markers.paths.push_back(marker);
        }
    }
    if (failed) return fail(*failed);
    return markers;
}

Status clear_save_pending(const PendingMarkers& markers) {
    for (const auto& marker : markers.paths) {
        std::error_code ec;
        fs::remove(marker, ec);
        if (ec) return fail(os_error_text(ec));
    }
    return {};
}

std::string edit_path_text(const fs::path& edit_dir, const char* name) {
    return to_backslash_path_string(edit_dir / name);
}

}  // namespace

namespace detail {
void set_between_edit_files_hook(std::function<void(int written)> h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}
}  // namespace detail

NormalizedLine normalize_review_line(json::Value line, std::size_t position,
                                     std::optional<std::pair<double, double>> settled) {
    NormalizedLine out{std::move(line), position, settled};
    const double s = out.start(true);
    const double e = out.end(true);
    const auto span = words_time_span(json::member(out.line, "words"), true);
    if (!span) return out;
    const auto [lo, hi] = *span;
    const bool bad = !(std::isfinite(s) && std::isfinite(e)) || s >= e || s > hi + 2.0 || e < lo - 2.0;
    if (!bad || !out.line.is_object()) return out;
    auto& o = out.line.as_object();
    o["start"] = lo;
    o["end"] = hi;
    if (!o.contains("line_id")) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "line_%03zu", position + 1);
        o["line_id"] = buffer;
    }
    out.settled = std::pair{lo, hi};
    return out;
}

std::optional<TimeRange> normalize_time_range(const json::Value& range) {
    const double start = range.is_object() && range.as_object().contains("start") ? seconds_member(range, "start")
                                                                                  : seconds_member(range, "source_start");
    const double end = range.is_object() && range.as_object().contains("end") ? seconds_member(range, "end")
                                                                              : seconds_member(range, "source_end");
    if (!(start < end)) return std::nullopt;
    const auto* reason = json::member(range, "reason");
    return TimeRange{start, end, reason != nullptr && reason->is_string() ? std::string(reason->as_string()) : "手动时间段"};
}

namespace {

// What is read on a thread of its own while the save goes on (a long talk's
// stored review and speech are large, and the save wants little of them),
// waited for where it is first wanted.
template <class T>
class Awaited {
public:
    explicit Awaited(std::future<T> reading) : reading_(std::move(reading)) {}
    const T& get() {
        if (reading_.valid()) value_ = reading_.get();
        return value_;
    }

private:
    std::future<T> reading_;
    T value_{};
};

// What the save reads before it changes anything, every plain time in
// seconds, with the task's save lock held: from reading the stored state to
// the last file, two saves of one task never mix their files, and the
// generator waits for the whole set.
struct SaveInputs {
    json::Value body;
    fs::path task_dir;
    WorkbenchSaveGuard guard;
    json::Value plan;
    bool light_ip = false;
    Awaited<double> speech_end;  // the latest end in the speech's segments
    Awaited<json::Value> stored_state;
};

std::string review_revision_of_pieces(std::span<const std::string_view> pieces) {
    Sha256 digest;
    for (const auto piece : pieces) digest.update(piece);
    return "review-" + digest.hex_digest();
}
std::string review_revision_of_text(std::string_view text) { return review_revision_of_pieces({&text, 1}); }

// The file's identity and version as the system tells them: equal for
// two looks only when nothing was written to or put in place of it between.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const FileVersion& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileVersion> file_version(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The latest end in the speech's segments, every plain time in seconds.
// The speech is written once, by the analysis, and read on every save: its
// end is kept for the file's version it was read from (a long talk's
// segments take tens of milliseconds to read).
double speech_end_of(const fs::path& file, std::optional<double> media_seconds) {
    struct Known {
        fs::path file;
        FileVersion version;
        std::optional<double> media_seconds;
        double end = 0;
    };
    static std::mutex mutex;
    static std::vector<Known> known;  // the latest first
    const auto before = file_version(file);
    if (before) {
        std::lock_guard lock(mutex);
        for (const auto& k : known) {
            if (k.file == file && k.version == *before && k.media_seconds == media_seconds) return k.end;
        }
    }
    json::Value segments = read_or(file, *json::parse(R"({"segments":[]})"));
    normalize_outside_times(segments, OutsideTimeContext{.media_seconds = media_seconds});
    const double end = latest_speech_end(segments);
    free_later(std::move(segments));
    // Kept only when the file stood still while it was read.
    if (before && file_version(file) == before) {
        std::lock_guard lock(mutex);
        std::erase_if(known, [&](const Known& k) { return k.file == file; });
        known.insert(known.begin(), Known{file, *before, media_seconds, end});
        if (known.size() > 8) known.pop_back();
    }
    return end;
}

std::variant<SaveInputs, WorkbenchReply> read_save_inputs(std::string_view body_text, const fs::path& index_path) {
    auto parsed = json::parse(body_text);
    if (!parsed) return error_reply(400, "invalid_json", "解析保存请求失败：" + parsed.error());
    json::Value body = std::move(*parsed);

    auto task = resolve_workbench_task_dir(body, index_path);
    if (auto* reply = std::get_if<WorkbenchReply>(&task)) return std::move(*reply);
    const fs::path task_dir = std::get<WorkbenchTaskRef>(task).task_dir;
    auto guard = lock_workbench_task_save(task_dir);
    if (!guard) return error_reply(500, "workbench_save_lock_failed", guard.error());
    std::optional<std::string> expected;
    if (const json::Value* sent = json::member(body, "expected_review_revision"); sent != nullptr) {
        if (!sent->is_string()) {
            return error_reply(400, "invalid_expected_review_revision", "expected_review_revision 必须是文本");
        }
        expected = std::string(sent->as_string());
    }

    json::Value plan = find_video_template_plan(task_dir).value_or(json::Object{});
    const bool light_ip = light_ip_mode(plan);
    // Each document's time unit is decided once, here, against the source's
    // length; from here on every plain time is seconds. When the media's
    // length is unknown, the speech's own span stands for it.
    std::optional<double> media_seconds = known_media_seconds(plan, task_dir);
    const std::span<const std::string_view> stored_names =
        line_edit_operations(body) != nullptr ? std::span<const std::string_view>(kCompletedFromStored)
                                              : std::span<const std::string_view>(kKeptFromStored);
    // The stored review is read once: its revision first, while the body's
    // times are brought to seconds, then the members the save takes.
    std::promise<std::string> revision_read;
    std::future<std::string> stored_revision = revision_read.get_future();
    Awaited<json::Value> stored(std::async(
        std::launch::async, [task_dir, stored_names, media_seconds, check = expected.has_value(),
                             revision = std::move(revision_read)]() mutable {
            auto text = read_file(task_dir / "edit/review_state.json");
            if (check) revision.set_value(text ? review_revision_of_text(*text) : std::string("review-none"));
            return read_stored_review(text ? std::optional<std::string>(std::move(*text)) : std::nullopt, stored_names,
                                      media_seconds);
        }));
    // Of the speech only its end is wanted: for the body's times only when
    // the body does not name their unit (the page's does).
    Awaited<double> speech_end(std::async(std::launch::async, [task_dir, media_seconds] {
        return speech_end_of(task_dir / "speech/segments.json", media_seconds);
    }));
    if (!media_seconds && !declares_time_unit(body) && speech_end.get() > 0) media_seconds = speech_end.get();
    normalize_outside_times(body, OutsideTimeContext{.media_seconds = media_seconds});
    // A save made on an older review than the one stored is refused before
    // anything is written for it; a save without a revision (an agent's) is
    // completed from the stored review, as before.
    if (expected) {
        if (const std::string current = stored_revision.get(); *expected != current) {
            auto reply = error_reply(409, "review_revision_conflict", std::string(kReviewRevisionConflict));
            reply.body["review_revision"] = current;
            return reply;
        }
    }
    return SaveInputs{std::move(body), task_dir,              std::move(*guard),   std::move(plan),
                      light_ip,        std::move(speech_end), std::move(stored)};
}

// Step 6: the request as the later steps read it.
struct SaveRequest {
    bool edited = false;  // structure edits rebuilt the lines
    std::vector<std::string> deleted_line_list;
    std::unordered_set<std::string> deleted_lines;
    std::set<std::int64_t> deleted_words;
    std::set<std::int64_t> ai_selected;
    std::vector<NormalizedLine> lines;
    json::Object overrides;
    json::Value cut_options;
    std::vector<TimeRange> manual;
    std::vector<TimeRange> protected_ranges;
};

// The body's review lines move into the request: nothing reads them there
// again (a long talk's lines are most of its body).
SaveRequest read_save_request(json::Value& body, bool edited) {
    SaveRequest r;
    r.edited = edited;
    r.deleted_line_list = string_list(json::member(body, "deleted_line_ids"));
    r.deleted_lines = std::unordered_set<std::string>(r.deleted_line_list.begin(), r.deleted_line_list.end());
    r.deleted_words = integer_set(json::member(body, "deleted_word_indices"));
    r.ai_selected = integer_set(json::member(body, "ai_selected_word_indices"));
    if (auto* review = body.is_object() ? body.as_object().if_contains("review_lines") : nullptr;
        review != nullptr && review->is_array()) {
        auto& list = review->as_array();
        r.lines.reserve(list.size());
        for (std::size_t p = 0; p < list.size(); ++p) {
            std::optional<std::pair<double, double>> settled;
            // Lines the structure edits rebuilt carry times computed here.
            if (edited) settled = std::pair{seconds_member(list[p], "start"), seconds_member(list[p], "end")};
            r.lines.push_back(normalize_review_line(std::move(list[p]), p, settled));
        }
    }
    if (const auto* w = json::member(body, "word_text_overrides"); w != nullptr && w->is_object()) r.overrides = w->as_object();
    const json::Value* sent_cut_options = json::member(body, "cut_options");
    r.cut_options = sent_cut_options != nullptr ? *sent_cut_options : json::Value(default_cut_options());
    r.manual = normalized_ranges(json::member(body, "manual_time_ranges"));
    r.protected_ranges = normalized_ranges(json::member(body, "protected_ranges"));
    return r;
}

// The member the request sent, else `fallback`.
json::Value sent_or(const json::Value& body, std::string_view key, json::Value fallback) {
    const auto* v = json::member(body, key);
    return v != nullptr ? *v : fallback;
}

// Step 7: the review state, without its lines (they move in last) and
// revisions.
json::Object build_review_state(const json::Value& body, const SaveRequest& request, const json::Value& stored_state,
                                const json::Array& operations, std::uint64_t saved_at) {
    json::Object state;
    state["ai_selected_word_indices"] = sent_or(body, "ai_selected_word_indices", json::Array{});
    state["cut_options"] = request.cut_options;
    {
        json::Array ids;
        for (const auto& id : request.deleted_line_list) ids.push_back(json::Value(id));
        state["deleted_line_ids"] = std::move(ids);
    }
    state["deleted_word_indices"] = sent_or(body, "deleted_word_indices", json::Array{});
    if (request.edited) {
        state["last_line_edit_operations"] = operations;
        state["last_line_edit_purpose"] = kMaterialMatching;
    } else {
        const auto* ops = json::member(stored_state, "last_line_edit_operations");
        state["last_line_edit_operations"] = ops != nullptr ? *ops : json::Value(json::Array{});
        const auto* purpose = json::member(stored_state, "last_line_edit_purpose");
        state["last_line_edit_purpose"] = purpose != nullptr ? *purpose : json::Value(nullptr);
    }
    state["manual_time_ranges"] = ranges_json(request.manual);
    state["protected_ranges"] = ranges_json(request.protected_ranges);
    const auto* user_edited = json::member(body, "review_lines_user_edited");
    state["review_lines_user_edited"] = user_edited != nullptr && user_edited->is_bool() && user_edited->as_bool();
    state["schema_version"] = 1;
    mark_times_in_seconds(state);
    state["updated_at"] = saved_at;
    state["word_text_overrides"] = sent_or(body, "word_text_overrides", json::Object{});
    return state;
}

json::Object build_line_timeline_document(json::Array entries, const std::string& timeline_rev,
                                          const std::string& structure_rev, std::uint64_t saved_at) {
    json::Object line_timeline;
    line_timeline["line_structure_revision"] = structure_rev;
    line_timeline["lines"] = std::move(entries);
    line_timeline["schema_version"] = 1;
    mark_times_in_seconds(line_timeline);
    line_timeline["timeline_revision"] = timeline_rev;
    line_timeline["updated_at"] = saved_at;
    return line_timeline;
}

// What the user kept of the AI's suggestions and deleted beyond them.
json::Object build_review_log(const json::Value& body, const SaveRequest& request, const json::Object& state,
                              const json::Object& cut_plan, std::uint64_t saved_at) {
    json::Object log;
    log["ai_selected_word_indices"] = int_array(request.ai_selected);
    {
        std::set<std::int64_t> kept;
        std::set<std::int64_t> unsuggested;
        for (const auto i : request.ai_selected) if (!request.deleted_words.contains(i)) kept.insert(i);
        for (const auto i : request.deleted_words) if (!request.ai_selected.contains(i)) unsuggested.insert(i);
        log["ai_suggested_but_user_kept"] = int_array(kept);
        log["user_deleted_without_ai_suggestion"] = int_array(unsuggested);
    }
    log["delete_ranges"] = cut_plan.at("delete_ranges");
    log["deleted_line_ids"] = sent_or(body, "deleted_line_ids", json::Array{});
    log["final_deleted_word_indices"] = sent_or(body, "deleted_word_indices", json::Array{});
    log["keep_ranges"] = cut_plan.at("keep_ranges");
    log["last_line_edit_operations"] = state.at("last_line_edit_operations");
    log["last_line_edit_purpose"] = state.at("last_line_edit_purpose");
    log["manual_time_ranges"] = sent_or(body, "manual_time_ranges", json::Array{});
    log["protected_ranges"] = sent_or(body, "protected_ranges", json::Array{});
    log["schema_version"] = 1;
    mark_times_in_seconds(log);
    log["updated_at"] = saved_at;
    return log;
}

// The edit folder's documents in the order they are written, and the large
// parts made while the save went on: the final copy's file (written and
// flushed as soon as its text stood), the line timeline's entries, the
// review's lines.
struct EditFiles {
    json::Value review_state, cut_plan, final_timeline, line_timeline, review_log;
    std::future<Result<StagedFile>> final_copy_file;
    std::string line_timeline_entries_text;
    std::future<std::string> review_lines_text;
    // The files they replace, kept until the new ones stand.
    std::vector<SetAside> replaced;
};

// The six texts are made, written and flushed side by side (a long talk's
// documents are most of a save), then put in place one after another in
// their order, and the folder synced once. The marker is written beside
// them and stands before the first is put in place, until the last one is:
// a failed save leaves it, so no draft is made from a mixed set until the
// next save goes through. Gives the revision of the review state written.
std::variant<std::string, WorkbenchReply> write_edit_files(const fs::path& task_dir, EditFiles& documents) {
    const fs::path edit_dir = task_dir / "edit";
    auto marking = std::async(std::launch::async, [&task_dir] { return mark_save_pending(task_dir); });
    const std::pair<const char*, const json::Value*> files[] = {
        {"review_state.json", &documents.review_state},   {"cut_plan.json", &documents.cut_plan},
        {"final_timeline.json", &documents.final_timeline}, {"final_copy.json", nullptr},
        {"line_timeline.json", &documents.line_timeline}, {"review_log.json", &documents.review_log},
    };
    const char* codes[] = {"write_review_state_failed",  "write_cut_plan_failed",      "write_final_timeline_failed",
                           "write_final_copy_failed",     "write_line_timeline_failed", "write_review_log_failed"};
    {
        std::error_code ec;
        fs::create_directories(edit_dir, ec);
        if (ec) return error_reply(500, codes[0], "创建目录失败：" + os_error_text(ec));
    }
    std::string review_revision;
    const std::string review_lines_text = documents.review_lines_text.get();  // made already
    std::array<std::future<Result<StagedFile>>, 6> staged;
    for (int i = 0; i < 6; ++i) {
        if (files[i].second == nullptr) {
            staged[i] = std::move(documents.final_copy_file);
            continue;
        }
        staged[i] = std::async(std::launch::async, [&, i] {
            const json::Value& document = *files[i].second;
            // A large part's text goes in as it stands, between the texts
            // written around it (the file's text is never joined).
            using Part = std::pair<const json::Value*, std::string_view>;
            const Part part = &document == &documents.line_timeline
                                  ? Part{&document.at("lines"), documents.line_timeline_entries_text}
                              : &document == &documents.review_state ? Part{&document.at("review_lines"), review_lines_text}
                                                                     : Part{nullptr, {}};
            const auto [before, after] =
                json::write_around(document, json::WriteOptions{.pretty = true, .written_part = part.first});
            const std::string_view pieces[] = {before, part.second, after, "\n"};
            if (i == 0) review_revision = review_revision_of_pieces(pieces);
            return StagedFile::write(edit_dir / files[i].first, pieces);
        });
    }
    for (auto& file : staged) file.wait();
    // Nothing is put in place before the marker stands.
    auto markers = marking.get();
    if (!markers) return error_reply(500, "mark_save_pending_failed", markers.error());
    // The old files are linked aside: putting a new one in place frees no
    // blocks on the way (milliseconds for each of a long talk's files).
    for (const auto& [name, document] : files) documents.replaced.push_back(SetAside::link(edit_dir / name));
    for (int i = 0; i < 6; ++i) {
        if (i > 0) between_edit_files(i);
        auto file = staged[i].get();
        Status placed = file ? file->commit() : Status(fail(file.error()));
        if (!placed) return error_reply(500, codes[i], "写入文件失败：" + placed.error());
    }
    sync_folder(edit_dir);
    if (auto cleared = clear_save_pending(*markers); !cleared) {
        return error_reply(500, "clear_save_pending_failed", cleared.error());
    }
    return review_revision;
}

}  // namespace

std::string review_state_revision(const fs::path& task_dir) {
    const auto bytes = read_file(task_dir / "edit" / "review_state.json");
    return bytes ? review_revision_of_text(*bytes) : std::string("review-none");
}

WorkbenchReply save_workbench_state(std::string_view body_text, const fs::path& index_path) {
    auto read = read_save_inputs(body_text, index_path);
    if (auto* reply = std::get_if<WorkbenchReply>(&read)) return std::move(*reply);
    SaveInputs& in = std::get<SaveInputs>(read);
    json::Value& body = in.body;

    json::Array operations;
    if (const auto* ops = line_edit_operations(body)) operations = *ops;
    const bool edited = !operations.empty();
    if (edited) {
        if (auto refused = apply_structure_edits(body, operations, in.stored_state.get())) return std::move(*refused);
    }
    SaveRequest request = read_save_request(body, edited);
    const auto delete_ranges = compute_delete_ranges(
        DeleteRangeInput{&body, in.light_ip, &request.cut_options, &request.lines, &request.deleted_lines,
                         &request.deleted_words, &request.manual, &request.protected_ranges});

    const std::uint64_t saved_at = unix_time_now().seconds;

    // Keep ranges, cut plan and final timeline.
    const double media_duration = workbench_media_duration(in.plan, in.speech_end.get(), request.lines);
    const std::string source_path = workbench_source_path(in.plan, in.task_dir);
    const auto keep_ranges = derive_keep_ranges(delete_ranges, media_duration);
    json::Object cut_plan = build_cut_plan(body, delete_ranges, keep_ranges, source_path, saved_at);
    json::Object final_timeline = build_final_timeline(cut_plan);

    // Final copy, line timeline and the two revisions. The large texts are
    // made as soon as their parts stand, beside the rest of the save (their
    // threads only read).
    json::Value final_copy(build_final_copy(
        build_kept_lines(request.lines, request.deleted_lines, request.deleted_words, request.overrides)));
    const fs::path edit_dir = in.task_dir / "edit";
    auto final_copy_file = std::async(std::launch::async, [&final_copy, &edit_dir] {
        std::error_code ec;
        fs::create_directories(edit_dir, ec);  // a failure is told where the files are written
        return StagedFile::write(edit_dir / "final_copy.json", json_file_text(final_copy));
    });
    // The lines are not read again: they move into the review state rather
    // than being copied (a long talk's lines are most of a save).
    json::Value review_lines(json::Array{});
    review_lines.as_array().reserve(request.lines.size());
    for (auto& nl : request.lines) review_lines.as_array().push_back(std::move(nl.line));
    auto review_lines_text = std::async(std::launch::async, [&review_lines] {
        return json::write_side_by_side(review_lines.as_array(), json::WriteOptions{.pretty = true, .depth = 1},
                                        side_by_side_runs(review_lines.as_array().size()));
    });
    // The entries' compact text serves the timeline revision and the answer,
    // the pretty one their file.
    auto made = build_line_timeline_with_text(final_copy.as_object(), final_timeline);
    json::Value entries(std::move(made.entries));
    const std::string entries_text = std::move(made.text);
    // The two revisions read the same entries: hashed side by side.
    auto structure_text = std::async(std::launch::async, [&entries] { return line_structure_revision(entries.as_array()); });
    const std::string timeline_rev = timeline_revision_of_text(cut_plan, entries_text);
    const std::string structure_rev = structure_text.get();
    // The review state last: the stored one it reads from was being read
    // meanwhile.
    json::Object state = build_review_state(body, request, in.stored_state.get(), operations, saved_at);
    review_lines_text.wait();  // the lines move into their document now
    state["review_lines"] = std::move(review_lines);
    for (json::Object* o : {&state, &cut_plan}) {
        (*o)["timeline_revision"] = timeline_rev;
        (*o)["line_structure_revision"] = structure_rev;
    }
    json::Object line_timeline =
        build_line_timeline_document(std::move(entries.as_array()), timeline_rev, structure_rev, saved_at);
    json::Object log = build_review_log(body, request, state, cut_plan, saved_at);

    // What the answer takes from the documents, read before they move into
    // the values that are written.
    const std::int64_t delete_range_count = [&] {
        const auto& deletes = cut_plan.at("delete_ranges");
        return static_cast<std::int64_t>(deletes.is_array() ? deletes.as_array().size() : 0);
    }();
    const double total_keep_duration = [&] {
        const auto& total = cut_plan.at("total_keep_duration");
        return total.is_double() ? total.as_double() : 0.0;
    }();
    const auto final_line_count = static_cast<std::int64_t>(line_timeline.at("lines").as_array().size());
    // Every other document moves into what is written: a long talk's
    // documents are most of a save, and none is read again but the line
    // timeline, which then moves on into the answer.
    EditFiles documents{json::Value(std::move(state)),         json::Value(std::move(cut_plan)),
                        json::Value(std::move(final_timeline)), json::Value(std::move(line_timeline)),
                        json::Value(std::move(log)),            std::move(final_copy_file),
                        std::move(made.pretty),                 std::move(review_lines_text)};
    auto written = write_edit_files(in.task_dir, documents);
    if (auto* failed = std::get_if<WorkbenchReply>(&written)) return std::move(*failed);
    // The files replaced are freed side by side while the answer is made.
    std::vector<std::future<void>> freeing;
    for (auto& old : documents.replaced) {
        freeing.push_back(std::async(std::launch::async, [old = std::move(old)]() mutable { SetAside gone = std::move(old); }));
    }

    WorkbenchReply r;
    auto& a = r.body;
    a["cut_plan_file"] = edit_path_text(edit_dir, "cut_plan.json");
    a["delete_range_count"] = delete_range_count;
    a["deleted_line_count"] = static_cast<std::int64_t>(request.deleted_lines.size());
    a["deleted_word_count"] = static_cast<std::int64_t>(request.deleted_words.size());
    a["edit_dir"] = to_backslash_path_string(edit_dir);
    a["final_copy_file"] = edit_path_text(edit_dir, "final_copy.json");
    a["final_line_count"] = final_line_count;
    a["final_timeline_file"] = edit_path_text(edit_dir, "final_timeline.json");
    a["line_edit_operation_count"] = static_cast<std::int64_t>(operations.size());
    a["line_structure_revision"] = structure_rev;
    a["line_timeline"] = std::move(documents.line_timeline);
    a["line_timeline_file"] = edit_path_text(edit_dir, "line_timeline.json");
    a["ok"] = true;
    a["review_revision"] = std::move(std::get<std::string>(written));
    a["review_state_file"] = edit_path_text(edit_dir, "review_state.json");
    a["timeline_revision"] = timeline_rev;
    a["total_keep_duration"] = total_keep_duration;
    {
        // The answer's text: its line timeline's entries as the revision
        // wrote them.
        json::Value whole(std::move(r.body));
        r.text = json::write(whole, json::WriteOptions{.written_part = &whole.at("line_timeline").at("lines"),
                                                       .written_text = entries_text});
        r.body = std::move(whole.as_object());
    }
    // A long talk's trees take tens of milliseconds to free: not on the
    // answer's way. The save lock goes as before, with this function.
    free_later(std::make_tuple(std::move(in.body), std::move(in.stored_state), std::move(request),
                               std::move(final_copy), std::move(documents)));
    for (auto& f : freeing) f.wait();
    return r;
}

}  // namespace tarvo::workbench
