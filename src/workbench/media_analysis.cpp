/*
 * Turns a task's audio into two documents, a peak envelope and a list of silent stretches.
 * analyze_workbench_media finds the task and answers from the files in its speech folder when both
 * are there; otherwise it locates the media, has FFmpeg decode it, builds both documents from the
 * same samples and writes them before it replies. The two builders work on samples alone and need
 * no FFmpeg. Their times are sample positions divided by kPeakSampleRate, so the rate in the
 * FFmpeg arguments has to agree with that constant.
 */
#include "workbench/media_analysis.h"

#include <algorithm>
#include <cmath>

#include "app/fs.h"
#include "app/outside_time.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/child_limits.h"
#include "platform/process.h"
#include "workbench/registry.h"
#include "workbench/task_model.h"

namespace tarvo::workbench {

namespace fs = std::filesystem;

namespace {

// Also the grid of the silence times: a boundary falls on a multiple of 640 samples or at the end
// of the audio.
constexpr std::size_t kSilenceFrame = 640;  // 80 ms
constexpr double kMinSilence = 0.18;
constexpr double kMergeGap = 0.08;
// 2^30 bytes of samples is over 18 hours of audio; past it the output would
// be cut and the envelope wrong, so the run fails instead.
constexpr std::size_t kMaxDecodedBytes = std::size_t{1} << 30;

// Three decimals, which for seconds means whole milliseconds: 1.23456 becomes 1.235.
double round3(double x) { return std::round(x * 1000) / 1000; }

WorkbenchReply failure(std::uint16_t status, std::string_view code, std::optional<std::string> message = std::nullopt) {
    WorkbenchReply r;
    r.status = status;
    r.body["error"] = code;
    if (message) r.body["message"] = *message;
    r.body["ok"] = false;
    return r;
}

// The plan's video is considered when the plan names no audio. If the path chosen is not a regular
// file, the search goes on with the fixed names, whose order is their rank.
std::optional<fs::path> source_media(const fs::path& task_dir) {
    // No plan becomes an empty object, so both lookups find nothing and the fixed names decide.
    const json::Value plan = find_video_template_plan(task_dir).value_or(json::Object{});
    auto candidate = plan_media_path(plan, "source_audio");
    if (!candidate) candidate = plan_media_path(plan, "source_video");
    if (candidate && is_regular_file_at(*candidate)) return fs::path(*candidate);
    for (std::string_view name : {"input/source.mp3", "input/source.mp4", "speech/voice.mp3", "source.mp3", "source.mp4"}) {
        const fs::path p = task_dir / fs::path(std::string(name));
        if (is_regular_file_at(p)) return p;
    }
    return std::nullopt;
}

// A file that cannot be read as JSON becomes null in the reply instead of failing the request.
json::Value cached_or_null(const fs::path& path) {
    if (auto v = try_read_json_file(path)) return std::move(*v);
    return nullptr;
}

}  // namespace

// An odd last byte is dropped by the division. Samples are put together by value and not by
// copying memory, so the host's byte order does not matter: the bytes 00 80 give 0x8000, which is
// -32768.
std::vector<std::int16_t> samples_from_s16le(std::string_view bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Goes through unsigned char because plain char may be signed; 0x80 would then widen to
        // 0xFF80 and spoil the high byte.
        const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]));
        const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1]));
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return samples;
}

json::Object speech_peaks_document(const std::vector<std::int16_t>& samples) {
    const std::size_t n = samples.size();
    // Rounded up so that the buckets together reach the last sample. With fewer samples than
    // buckets the width is 1, and no samples at all still give 1.
    const auto w = static_cast<std::size_t>(
        std::max(1.0, std::ceil(static_cast<double>(std::max<std::size_t>(n, 1)) / kPeakBucketCount)));
    json::Array peaks;
    peaks.reserve(kPeakBucketCount);
    for (std::size_t b = 0; b < kPeakBucketCount; ++b) {
        const std::size_t start = b * w;
        // For the buckets past the audio, end is cut to n and start is not below it; the loop does
        // not run and the peak stays 0.
        const std::size_t end = std::min((b + 1) * w, n);
        int largest = 0;
        // As an int, -32768 has the absolute value 32768, which int16 cannot hold; it gives a peak
        // of exactly 1.
        for (std::size_t i = start; i < end; ++i) largest = std::max(largest, std::abs(static_cast<int>(samples[i])));
        peaks.emplace_back(round3(largest / 32768.0));
    }
    json::Object doc;
    doc["bucket_count"] = static_cast<std::uint64_t>(kPeakBucketCount);
    doc["duration"] = static_cast<double>(n) / kPeakSampleRate;
    doc["peaks"] = std::move(peaks);
    doc["sample_rate"] = static_cast<std::uint64_t>(kPeakSampleRate);
    doc["schema_version"] = std::uint64_t{1};
    return doc;
}

json::Object silence_periods_document(const std::vector<std::int16_t>& samples) {
    const std::size_t n = samples.size();
    std::vector<std::pair<double, double>> found;
    bool open = false;
    double open_start = 0;
    for (std::size_t start = 0; start < n; start += kSilenceFrame) {
        // The last frame may be shorter. Its mean is taken over its own length, which is at least
        // one sample because start is below n.
        const std::size_t end = std::min(start + kSilenceFrame, n);
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            const double a = samples[i] / 32768.0;
            sum += a * a;
        }
        const bool quiet = std::sqrt(sum / static_cast<double>(end - start)) <= kSilenceThreshold;
        if (quiet) {
            if (!open) {
                open = true;
                open_start = static_cast<double>(start) / kPeakSampleRate;
            }
            continue;
        }
        // A silence lasts to the end of the frame that breaks it: two quiet frames and a loud one
        // make 0.24 s and are kept, one quiet frame and a loud one make 0.16 s and are not.
        const double t = static_cast<double>(end) / kPeakSampleRate;
        if (open && t - open_start >= kMinSilence) found.emplace_back(open_start, t);
        // Cleared for a silence too short to keep as well, so the next quiet frame sets a new
        // start.
        open = false;
    }
    const double total = static_cast<double>(n) / kPeakSampleRate;
    // Audio that ends quietly has no loud frame to close its last silence.
    if (open && total - open_start >= kMinSilence) found.emplace_back(open_start, total);

    std::vector<std::pair<double, double>> merged;
    for (const auto& p : found) {
        // found is in time order, so the last merged period is the only one to compare with.
        // Silence broken by a single loud frame joins up: the first ends at 0.40, the next starts
        // at 0.40.
        if (!merged.empty() && merged.back().second + kMergeGap >= p.first) {
            merged.back().second = std::max(merged.back().second, p.second);
        } else {
            merged.push_back(p);
        }
    }
    json::Array periods;
    for (const auto& [start, end] : merged) {
        json::Object period;
        period["duration"] = round3(end - start);
        period["end"] = round3(end);
        period["start"] = round3(start);
        periods.emplace_back(std::move(period));
    }
    json::Object doc;
    doc["periods"] = std::move(periods);
    doc["schema_version"] = std::uint64_t{1};
    mark_times_in_seconds(doc);
    doc["threshold"] = kSilenceThreshold;
    return doc;
}

WorkbenchReply analyze_workbench_media(std::string_view query, const fs::path& index_path,
                                       const std::optional<fs::path>& ffmpeg) {
    auto found = find_workbench_task(query, index_path);
    if (auto* refused = std::get_if<WorkbenchReply>(&found)) return std::move(*refused);
    const fs::path task_dir = std::get<WorkbenchTaskRef>(found).task_dir;
    const fs::path speech = task_dir / "speech";
    const fs::path peaks_file = speech / "peaks.json";
    const fs::path silence_file = speech / "silence_periods.json";

    // Presence alone decides, so analysing again takes the removal of a file. When one is missing
    // both are made anew, from the same decode. This comes ahead of the FFmpeg test, so finished
    // results are served without it.
    if (is_regular_file_at(peaks_file) && is_regular_file_at(silence_file)) {
        WorkbenchReply r;
        r.body["cached"] = true;
        r.body["ok"] = true;
        r.body["peaks"] = cached_or_null(peaks_file);
        json::Value silences = cached_or_null(silence_file);
        // Always written in seconds, marked or not.
        if (auto* o = silences.if_object()) mark_times_in_seconds(*o);
        r.body["silence_periods"] = std::move(silences);
        return r;
    }
    // Answered with 200 and ok false: a machine without FFmpeg is an expected state, for which the
    // page has a simpler timeline.
    if (!ffmpeg) return failure(200, "ffmpeg_not_found", "没有检测到 FFmpeg，工作台将使用简化时间轴。");
    const auto media = source_media(task_dir);
    if (!media) return failure(404, "media_not_found");

    platform::ProcessRequest run;
    run.program = *ffmpeg;
    // Drops the picture and mixes down to one channel at 8000 Hz; s16le is the layout
    // samples_from_s16le reads, and pipe:1 sends it to stdout.
    run.args = {"-v", "error", "-i", media->string(), "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "pipe:1"};
    run.max_output_bytes = kMaxDecodedBytes;
    // The length is not known before decoding; the base limit covers the
    // longest audio the sample cap lets through.
    run.timeout = platform::child_limit(platform::ChildWork::media_analysis);
    auto result = platform::run_process(run);
    if (!result) return failure(500, "ffmpeg_failed", "启动 FFmpeg 失败：" + result.error());
    // Tested ahead of the exit code, so the message names the time limit and not what FFmpeg left
    // on stderr.
    if (result->timed_out) {
        return failure(500, "ffmpeg_failed", platform::child_timeout_message(platform::ChildWork::media_analysis, *run.timeout));
    }
    if (!result->exited || result->exit_code != 0) {
        // FFmpeg's messages may hold bytes that are not UTF-8, which the JSON reply needs.
        return failure(500, "ffmpeg_failed", std::string(trim_unicode(to_valid_utf8(result->stderr_text))));
    }
    if (result->stdout_truncated) {
        return failure(500, "ffmpeg_failed", "FFmpeg 解码失败：音频超过 1 GiB 的采样上限。");
    }
    std::string().swap(result->stderr_text);
    const auto samples = samples_from_s16le(result->stdout_text);
    // Swapping with a temporary gives the memory back now, where clear() may keep it. The decoded
    // bytes can reach 1 GiB, and samples holds as much again.
    std::string().swap(result->stdout_text);

    json::Object peaks = speech_peaks_document(samples);
    json::Object silences = silence_periods_document(samples);
    if (auto written = write_json_file(peaks_file, peaks); !written) return failure(500, "write_peaks_failed", written.error());
    if (auto written = write_json_file(silence_file, silences); !written) {
        return failure(500, "write_silence_failed", written.error());
    }
    WorkbenchReply r;
    r.body["cached"] = false;
    r.body["media_path"] = to_backslash_path_string(*media);
    r.body["ok"] = true;
    // Moved only here, after both writes have used the documents.
    r.body["peaks"] = std::move(peaks);
    r.body["silence_periods"] = std::move(silences);
    return r;
}

}  // namespace tarvo::workbench
