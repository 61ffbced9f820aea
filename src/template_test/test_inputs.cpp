/*
 * Chooses and checks the material a template test runs on. For picture slots, a folder is walked
 * recursively, the accepted files are sorted and then shuffled with the clock as seed, and an
 * empty result is an error. For a video test, the file checks come first; ffprobe then gives the
 * video's length, which is compared with the end of the last subtitle cue. Failures come back as
 * Status or Result values with a message for the user, and no state is kept between calls.
 */
#include "template_test/test_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "app/clock.h"
#include "app/paths.h"
#include "app/text.h"
#include "platform/process.h"
#include "runtime/ffmpeg_runtime.h"

namespace tarvo::template_test {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kMaterialExtensions = {"jpg", "jpeg", "png", "webp", "bmp", "mp4",
                                                                  "mov", "m4v",  "mkv", "avi",  "webm"};
constexpr std::array<std::string_view, 6> kVideoExtensions = {"mp4", "mov", "m4v", "avi", "mkv", "webm"};

// The text after the last dot of the name; none for a name without a dot or
// whose only dot leads it.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // The extension is later handled as text, so one that is not valid UTF-8 counts as no
    // extension.
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

template <std::size_t N>
bool has_extension(const fs::path& path, const std::array<std::string_view, N>& accepted) {
    const auto ext = extension_of(path);
    if (!ext) return false;
    return std::any_of(accepted.begin(), accepted.end(), [&](std::string_view a) { return ascii_iequals(*ext, a); });
}

using FolderKey = std::pair<dev_t, ino_t>;

// Walks one folder and calls itself for its subfolders. Device and inode identify a folder, and
// stat follows links, so a link back to a parent ends here with success. When stat fails the walk
// goes on, and opening the folder reports the error.
Status collect_into(const fs::path& folder, std::vector<fs::path>& list, std::set<FolderKey>& seen) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) return {};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("读取素材目录失败：" + os_error_text(ec));
    std::vector<fs::directory_entry> entries;
    // On an error, increment turns the iterator into the end iterator, so the loop stops and ec
    // must be looked at after it; otherwise a listing cut short would pass for a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) return fail("读取素材文件失败：" + os_error_text(ec));
    // The listing is put in name order, so every run sees the same tree.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        // The status follows links. A link whose target is gone reports no_such_file_or_directory
        // and is passed over, while another error, such as a denied access, stops the collection.
        const auto status = entry.status(ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return fail("读取素材文件失败：" + os_error_text(ec));
        if (fs::is_directory(status)) {
            TRY(collect_into(entry.path(), list, seen));
        } else if (fs::is_regular_file(status) && has_extension(entry.path(), kMaterialExtensions)) {
            list.push_back(entry.path());
        }
    }
    return {};
}

std::string one_decimal(std::uint64_t millis) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(millis) / 1000.0);
    return buffer;
}

}  // namespace

Status collect_media_files(const fs::path& folder, std::vector<fs::path>& list) {
    std::set<FolderKey> seen;
    return collect_into(folder, list, seen);
}

// The same list and seed give the same order. Entries are just swapped, so none is lost or
// doubled, and the unsigned sum may wrap without harm because the remainder keeps j below n. With
// two entries and seed 1, step 0 swaps them and step 1 picks 49 % 2 = 1, itself.
void shuffle_test_materials(std::vector<fs::path>& list, std::uint64_t seed) {
    const std::uint64_t n = list.size();
    if (n < 2) return;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t j = (seed + (37 + 11 * i) * i) % n;
        if (i != j) std::swap(list[i], list[j]);
    }
}

Result<std::vector<fs::path>> prepare_test_materials(const fs::path& folder) {
    std::vector<fs::path> list;
    TRY(collect_media_files(folder, list));
    std::stable_sort(list.begin(), list.end(),
                     [](const fs::path& a, const fs::path& b) { return display_path(a) < display_path(b); });
    if (list.empty()) return fail("素材目录中没有可用的图片或视频。");
    const std::uint64_t nanos = unix_nanos_now();
    shuffle_test_materials(list, nanos ? nanos : 1);
    return list;
}

Status check_test_video(const fs::path& video) {
    if (!fs::is_regular_file(video) || !has_extension(video, kVideoExtensions))
        return fail("请填写有效的测试视频文件，支持 mp4/mov/m4v/avi/mkv/webm。");
    return {};
}

Status check_srt_file(const fs::path& srt) {
    const auto ext = extension_of(srt);
    if (!fs::is_regular_file(srt) || !ext || !ascii_iequals(*ext, "srt")) return fail("请填写有效的 SRT 字幕文件。");
    return {};
}

// The whole trimmed text must be a number, so "N/A" gives nothing. strtod also reads "nan", which
// becomes 0 like a negative value, and "inf", which ends at the largest integer.
std::optional<std::uint64_t> duration_ms_from_seconds_text(std::string_view raw) {
    const std::string text = trim_unicode_copy(raw);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    const double millis = std::round(seconds * 1000.0);
    // The bound is 2 to the 64th. It is tested before the cast, since converting a double outside
    // the target's range is undefined.
    if (millis >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(millis);
}

// Three outcomes: an error when ffprobe cannot be run or fails, an empty optional when the length
// is unknown, and the length otherwise. A caller has to tell the first two apart.
Result<std::optional<std::uint64_t>> probe_video_duration_ms(const fs::path& video) {
    const auto ffprobe = runtime::find_ffmpeg_tools("ffprobe");
    if (!ffprobe) return std::optional<std::uint64_t>{};
    platform::ProcessRequest request;
    request.program = *ffprobe;
    request.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                    tool_path_argument(video)};
    auto run = platform::run_process(request);
    if (!run) return fail("执行 ffprobe 失败：" + run.error());
    if (!run->exited || run->exit_code != 0) {
        const std::string err = trim_unicode_copy(to_valid_utf8(run->stderr_text));
        if (err.empty()) return fail("ffprobe 未能读取测试视频时长。");
        return fail("ffprobe 未能读取测试视频时长：" + err);
    }
    return duration_ms_from_seconds_text(to_valid_utf8(run->stdout_text));
}

std::string tool_path_argument(const fs::path& path) {
    const std::string text = path.string();
    return text.starts_with('-') ? "./" + text : text;
}

std::uint64_t max_cue_end_ms(const json::Array& cues) {
    std::uint64_t best = 0;
    for (const auto& cue : cues) {
        const auto* object = cue.if_object();
        if (object == nullptr) continue;
        const auto* end = object->if_contains("end_ms");
        if (end == nullptr) continue;
        // The same number can be held as unsigned, as in the cues built by parse_srt_cues, or as
        // signed, as in parsed JSON; both are accepted, and a negative end is ignored.
        if (end->is_uint64()) best = std::max(best, end->get_uint64());
        else if (end->is_int64() && end->get_int64() >= 0)
            best = std::max(best, static_cast<std::uint64_t>(end->get_int64()));
    }
    return best;
}

std::uint64_t required_test_duration_ms(const json::Array& cues) {
    return std::max<std::uint64_t>(max_cue_end_ms(cues), 1000);
}

Status check_test_duration(std::uint64_t video_ms, std::uint64_t required_ms) {
    if (video_ms < required_ms)
        return fail("测试视频时长不足：视频约 " + one_decimal(video_ms) + " 秒，SRT 需要约 " + one_decimal(required_ms) +
                    " 秒。");
    return {};
}

}  // namespace tarvo::template_test
