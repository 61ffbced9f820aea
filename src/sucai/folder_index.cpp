/*
 * Indexes an organised folder in one pass: it lists the media files, sorts them by a path key,
 * probes the videos in parallel, then writes the cache file and returns a summary of the counts.
 * The sorted list, the media types and the probe results are parallel arrays, so one index means
 * the same file in each. A file that cannot be probed becomes an invalid entry with a reason,
 * while a bad folder, a stop during probing or a failed write fails the whole call.
 */
#include "sucai/folder_index.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <variant>
#include <vector>

#include "app/clock.h"
#include "app/fs.h"
#include "app/path_text.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/child_limits.h"
#include "platform/process.h"
#include "platform/processors.h"
#include "runtime/ffmpeg_runtime.h"
#include "sucai/import.h"
#include "sucai/storage.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// The duration of a probed video, else the reason it could not be probed.
std::variant<double, std::string> probe_video(const fs::path& ffprobe, const fs::path& file) {
    platform::ProcessRequest request;
    request.program = ffprobe;
    // Both the stream's and the format's durations are requested because probe_duration_seconds
    // falls back from one to the other. The file path stays the last argument.
    request.args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                    "stream=width,height,duration,avg_frame_rate:format=duration", "-of", "json", display_path(file)};
    request.max_output_bytes = 4 * 1024 * 1024;
    request.timeout = platform::child_limit(platform::ChildWork::media_probe);
    auto run = platform::run_process(request);
    if (!run) return "执行 ffprobe 失败：" + run.error();
    // Asked before success, so that a probe ended at its limit is reported as a timeout and not by
    // whatever it left on stderr.
    if (run->timed_out) return platform::child_timeout_message(platform::ChildWork::media_probe, *request.timeout);
    if (!run->success()) {
        // The text ends up as a reason in the JSON index, so it is made valid UTF-8 first.
        std::string message = trim_unicode_copy(to_valid_utf8(run->stderr_text));
        return message.empty() ? std::string("ffprobe 未能读取视频信息。") : message;
    }
    auto parsed = json::parse(run->stdout_text);
    if (!parsed) return "解析 ffprobe 输出失败：" + parsed.error();
    // An answer without a usable duration is no failure here: it gives 0.0, and the video is
    // listed as valid with that length.
    return probe_duration_seconds(*parsed);
}

}  // namespace

std::optional<double> parse_probe_duration(std::string_view text) {
    text = trim_unicode(text);
    // std::from_chars does not accept a leading plus sign, so "+1.5" is read as "1.5".
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12s" is refused although 12 parses. from_chars also
    // reads "nan" and "inf" as numbers, hence the isfinite test.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    // For example 12.3456 becomes 12345.6, rounds to 12346 and returns as 12.346.
    return std::round(value * 1000.0) / 1000.0;
}

double probe_duration_seconds(const json::Value& probe) {
    const json::Value* text = nullptr;
    if (const json::Value* streams = json::member(probe, "streams"); streams && streams->is_array() &&
                                                               !streams->get_array().empty()) {
        // Only a string counts. A numeric duration is passed over for the format's, but "N/A" is a
        // string, so it is chosen and ends as 0.0 without trying the format.
        if (const json::Value* d = json::member(streams->get_array().front(), "duration"); d && d->is_string()) text = d;
    }
    if (text == nullptr) {
        if (const json::Value* format = json::member(probe, "format")) {
            if (const json::Value* d = json::member(*format, "duration"); d && d->is_string()) text = d;
        }
    }
    if (text == nullptr) return 0.0;
    return parse_probe_duration(text->get_string()).value_or(0.0);
}

Result<json::Value> index_sucai_classified_directory(std::string_view root_path) {
    const std::string cleaned = strip_quoted_path_text(root_path);
    if (cleaned.empty()) return fail("已整理素材目录不能为空。");
    if (!exists_at(cleaned)) return fail("已整理素材目录不存在。");
    std::error_code ec;
    // The canonical path has its symbolic links resolved, so the paths in the index and the place
    // of the cache file follow the real folder, not the spelling given.
    const fs::path root = fs::canonical(cleaned, ec);
    if (ec) return fail("读取已整理素材目录失败：" + os_error_text(ec));
    std::vector<fs::path> files;
    std::vector<PassedOverEntry> passed_over;
    TRY(walk_sucai_media_files(root, files, passed_over));
    std::vector<std::pair<std::string, fs::path>> ordered;
    ordered.reserve(files.size());
    // The key is computed before the path is moved: std::move is only a cast, and the pair is
    // built after both arguments are evaluated.
    for (auto& file : files) ordered.emplace_back(media_path_sort_key(file), std::move(file));
    // Files with equal keys keep the order in which the walk found them.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const auto ffprobe = runtime::find_ffmpeg_tools("ffprobe");
    const auto update_time = unix_time_now().seconds;
    std::vector<std::optional<std::string>> types;
    types.reserve(ordered.size());
    std::vector<std::size_t> videos;  // where the videos are in `ordered`
    for (const auto& [key, file] : ordered) {
        types.push_back(classify_media_type(file));
        // The index stored is that of the type just pushed, which is also the file's place in
        // `ordered`.
        if (types.back() && *types.back() != "image") videos.push_back(types.size() - 1);
    }
    // Each probe is an ffprobe run of its own, most of it waiting on the
    // file and the child: they run side by side, one for each processor,
    // while the entries below keep the order of the listing. A client that
    // stops ends the probes running and starts no more; what they would
    // have found is not known then, so no index is written from it.
    std::vector<std::variant<double, std::string>> probes(ordered.size());
    if (ffprobe) {
        platform::parallel_for(videos.size(), platform::usable_processors(), [&](std::size_t k) {
            if (platform::child_groups_ended()) return;
            // Each task writes only the slot of its own video, so the shared vector needs no lock.
            // Slots never written keep the variant's default, a duration of 0.0.
            probes[videos[k]] = probe_video(*ffprobe, ordered[videos[k]].second);
        });
    }
    // Without this check, a video skipped by the stop would be indexed as valid with duration 0.0.
    // A folder without videos has nothing to lose and is still indexed.
    if (ffprobe && !videos.empty() && platform::child_groups_ended()) {
        return fail("保存素材索引失败：" + os_error_text(ECANCELED));
    }
    json::Array materials, invalid;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const fs::path& file = ordered[i].second;
        const auto& type = types[i];
        // A file without a media type enters neither list but still counts in `total`.
        if (!type) continue;
        json::Object entry;
        entry["full_path"] = display_path(file);
        entry["material_type"] = *type;
        entry["name"] = path_text(file.filename());
        entry["tag"] = path_text(file.parent_path().filename());
        if (*type == "image") {
            entry["duration"] = 0.0;
            materials.push_back(std::move(entry));
            continue;
        }
        if (!ffprobe) {
            entry["reason"] = "ffprobe_not_found";
            invalid.push_back(std::move(entry));
            continue;
        }
        if (const auto* duration = std::get_if<double>(&probes[i])) {
            entry["duration"] = *duration;
            materials.push_back(std::move(entry));
        } else {
            entry["reason"] = "视频探测失败：" + std::get<std::string>(probes[i]);
            invalid.push_back(std::move(entry));
        }
    }
    // What the walk could not read is listed invalid too, with why.
    for (const auto& entry : passed_over) {
        json::Object item;
        item["full_path"] = display_path(entry.path);
        item["name"] = path_text(entry.path.filename());
        item["reason"] = entry.reason;
        invalid.push_back(std::move(item));
    }
    // Both sizes are taken before the arrays are moved into the cache object.
    const std::uint64_t indexed = materials.size(), skipped = invalid.size();
    json::Object cache;
    cache["author"] = "morvellan";
    cache["invalid_materials"] = std::move(invalid);
    cache["material_dir"] = display_path(root);
    cache["materials"] = std::move(materials);
    cache["update_time"] = update_time;
    const fs::path cache_path = root / std::string(kSucaiMaterialCacheName);
    if (auto r = write_file_atomic(cache_path, json::write_pretty(json::Value(std::move(cache)))); !r) {
        return fail("保存素材索引失败：" + r.error());
    }
    json::Object scan;
    scan["ok"] = true;
    scan["root_path"] = display_path(root);
    // `total` counts the sorted files only. Entries the walk passed over raise `skipped_invalid`
    // but not `total`, so the two lists together can be longer than it.
    scan["total"] = static_cast<std::uint64_t>(ordered.size());
    scan["inserted_or_changed"] = indexed;
    scan["skipped_invalid"] = skipped;
    scan["cache_path"] = display_path(cache_path);
    json::Object out;
    out["scan"] = std::move(scan);
    return json::Value(std::move(out));
}

}  // namespace tarvo::sucai
