/*
 * Turns a set of cuts into the JSON a save stores: the spans left between the cuts, a cut plan
 * that lists them, and a timeline that plays them back to back at one speed. The media length has
 * to be known first, because derive_keep_ranges needs it to close the last span. The cut plan then
 * carries the spans to build_final_timeline, which finds them again by key. Times are in seconds,
 * apart from the timeline_duration_ms input, and nothing is held between calls.
 */
#include "workbench/cut_plan.h"

#include <cmath>
#include <cstdio>

#include "app/fs.h"
#include "app/paths.h"
#include "workbench/lines.h"
#include "workbench/task_model.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

// A JSON number may be held as signed, unsigned or double, so all three are tried. Anything else,
// such as the string "2", gives no value and leaves the fallback to the caller.
std::optional<double> number(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    if (v->is_double()) return v->as_double();
    return std::nullopt;
}

// Only ever moves d up, so the order of the calls does not matter; an absent value or NaN leaves
// it as it was.
void raise(double& d, std::optional<double> v) {
    if (v && !std::isnan(*v) && *v > d) d = *v;
}

std::optional<double> divided(std::optional<double> v) {
    if (!v) return v;
    return *v / 1000;
}

// %04zu pads but does not cut: 3 gives clip_0003 and 12345 gives clip_12345, so text order follows
// index order only below 10000.
std::string clip_id(std::size_t index) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "clip_%04zu", index);
    return buffer;
}

}  // namespace

double workbench_media_duration(const json::Value& plan, const json::Value& segments,
                                const std::vector<NormalizedLine>& lines) {
    return workbench_media_duration(plan, latest_speech_end(segments), lines);
}

// Takes the largest of the sources, not the first one present, since a short one would lose the
// tail of the media. The start at 0 means that negative values do not count and that a plan with
// no times at all yields 0.
double workbench_media_duration(const json::Value& plan, double speech_end, const std::vector<NormalizedLine>& lines) {
    double d = 0;
    raise(d, plan_media_seconds(plan));
    raise(d, divided(number(json::member(plan, "timeline_duration_ms"))));
    raise(d, speech_end);
    for (const auto& line : lines) raise(d, line.end(true));
    return d;
}

// A path named in the plan is returned without a look at the disk here, and video goes before
// audio. The task folder is searched only after that, in list order; an empty string means nothing
// was found.
std::string workbench_source_path(const json::Value& plan, const fs::path& task_dir) {
    if (auto video = plan_media_path(plan, "source_video")) return *video;
    if (auto audio = plan_media_path(plan, "source_audio")) return *audio;
    for (const char* name : {"input/source.mp4", "input/source.mp3", "source.mp4", "source.mp3"}) {
        if (is_regular_file_at(task_dir / name)) return to_backslash_path_string(task_dir / name);
    }
    return {};
}

// Sweeps once from 0 and keeps each stretch the cursor has to jump over. The delete ranges must be
// sorted by start, as merge_delete_ranges leaves them; they may overlap.
std::vector<KeepRange> derive_keep_ranges(const std::vector<TimeRange>& delete_ranges, double media_duration) {
    std::vector<KeepRange> out;
    double cursor = 0;
    for (const auto& range : delete_ranges) {
        if (range.start > cursor) out.push_back(KeepRange{cursor, range.start});
        // A range nested in an earlier one must not pull the cursor back: with 1–4 and 2–3 over 6
        // s it stays at 4, giving 0–1 and 4–6.
        cursor = std::max(cursor, range.end);
    }
    if (media_duration > cursor) out.push_back(KeepRange{cursor, media_duration});
    return out;
}

json::Object build_cut_plan(const json::Value& body, const std::vector<TimeRange>& delete_ranges,
                            const std::vector<KeepRange>& keep_ranges, const std::string& source_path,
                            std::uint64_t saved_at) {
    // The fallback covers only a missing key; a member that is found is copied as it stands,
    // whatever its type.
    auto member_or = [&](std::string_view key, json::Value fallback) {
        const auto* v = json::member(body, key);
        return v != nullptr ? *v : fallback;
    };
    json::Array keep;
    // Counted in source seconds, before any playback speed is applied.
    double total = 0;
    for (const auto& k : keep_ranges) {
        json::Object o;
        o["duration"] = k.end - k.start;
        o["source_end"] = k.end;
        o["source_start"] = k.start;
        keep.push_back(std::move(o));
        total += k.end - k.start;
    }
    json::Object plan;
    plan["cut_options"] = member_or("cut_options", json::Object{});
    plan["delete_ranges"] = ranges_json(delete_ranges);
    plan["keep_ranges"] = std::move(keep);
    plan["manual_time_ranges"] = member_or("manual_time_ranges", json::Array{});
    plan["protected_ranges"] = member_or("protected_ranges", json::Array{});
    plan["schema_version"] = 1;
    plan["source_path"] = source_path;
    plan["total_keep_duration"] = total;
    plan["updated_at"] = saved_at;
    return plan;
}

json::Object build_final_timeline(const json::Object& cut_plan) {
    const json::Value plan_value(cut_plan);
    std::string source_path;
    if (const auto* s = json::member(plan_value, "source_path"); s != nullptr && s->is_string()) source_path = s->as_string();
    double speed = 1;
    // The second spelling counts only when the first is absent. A playback_speed that is not a
    // number gives 1, even with a valid playbackSpeed beside it.
    const json::Value* speed_value = json::member(plan_value, "playback_speed");
    if (speed_value == nullptr) speed_value = json::member(plan_value, "playbackSpeed");
    if (speed_value != nullptr) speed = number(speed_value).value_or(1.0);
    // The floor keeps the divisor below positive. NaN needs its own branch because std::max(NaN,
    // 0.1) returns NaN.
    speed = std::isnan(speed) ? 0.1 : std::max(speed, 0.1);

    json::Array clips;
    // Position in the output, after the speed is applied: at speed 2, a source span 0–10 fills 0–5
    // and the next clip starts at 5.
    double t = 0;
    if (const auto* keep = json::member(plan_value, "keep_ranges"); keep != nullptr && keep->is_array()) {
        const auto& list = keep->as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& element = list[i];
            const json::Value* sv = json::member(element, "source_start");
            if (sv == nullptr) sv = json::member(element, "start");
            const json::Value* ev = json::member(element, "source_end");
            if (ev == nullptr) ev = json::member(element, "end");
            const double s = number(sv).value_or(0.0);
            const double e = number(ev).value_or(0.0);
            const double d = e - s;
            // Written as a negation so that NaN is skipped along with empty and reversed spans.
            // The skip leaves t alone while i moves on, so clip_id and index give the place in
            // keep_ranges, not in clips.
            if (!(d > 0)) continue;
            json::Object clip;
            clip["clip_id"] = clip_id(i);
            clip["duration"] = d / speed;
            clip["index"] = static_cast<std::int64_t>(i);
            clip["source_duration"] = d;
            clip["source_end"] = e;
            clip["source_start"] = s;
            clip["speed"] = speed;
            clip["target_end"] = t + d / speed;
            clip["target_start"] = t;
            const auto* text = json::member(element, "text");
            clip["text"] = text != nullptr && text->is_string() ? std::string(text->as_string()) : std::string();
            clips.push_back(std::move(clip));
            t += d / speed;
        }
    }
    json::Object timeline;
    timeline["clips"] = std::move(clips);
    timeline["playback_speed"] = speed;
    timeline["source_audio_path"] = source_path;
    timeline["source_video_path"] = source_path;
    timeline["total_duration"] = t;
    timeline["version"] = 1;
    return timeline;
}

}  // namespace tarvo::workbench
