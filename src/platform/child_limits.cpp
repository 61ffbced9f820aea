#include "platform/child_limits.h"

#include <array>
#include <atomic>
#include <cmath>

namespace tarvo::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Limit {
    milliseconds base;
    // Seconds of running allowed per second of media, on top of the base.
    double per_media_second;
    const char* what;  // the failed step, as the user reads it
};

// A large draft with hundreds of clips takes the core a few minutes at most;
// ten minutes leaves room for a slow disk without freezing the queue for good.
// Decoding audio or cutting a clip runs well faster than real time, so twice
// the media's length on top of the base is generous.
constexpr std::array<Limit, 5> kLimits{{
    {seconds(600), 0.0, "草稿引擎运行超时"},
    {seconds(60), 0.0, "ffprobe 读取视频信息超时"},
    {seconds(600), 2.0, "FFmpeg 音频分析超时"},
    {seconds(120), 2.0, "FFmpeg 裁剪超时"},
    {seconds(45), 0.0, "FFmpeg 生成缩略图超时"},
}};

// -1: no override. Atomic, as API workers read it while a test sets it.
std::array<std::atomic<long long>, kLimits.size()> g_overrides{{{-1}, {-1}, {-1}, {-1}, {-1}}};

std::size_t index_of(ChildWork work) { return static_cast<std::size_t>(work); }

}  // namespace

milliseconds child_limit(ChildWork work, std::optional<double> media_seconds) {
    const std::size_t i = index_of(work);
    if (const long long forced = g_overrides[i].load(); forced >= 0) return milliseconds(forced);
    const Limit& limit = kLimits[i];
    milliseconds total = limit.base;
    // A length read from a file may be absurd; a day caps what it can add.
    if (media_seconds && std::isfinite(*media_seconds) && *media_seconds > 0) {
        const double extra = std::min(*media_seconds, 86400.0) * limit.per_media_second * 1000.0;
        total += milliseconds(static_cast<long long>(extra));
    }
    return total;
}

std::string child_timeout_message(ChildWork work, milliseconds limit) {
    // Whole seconds, rounded up, so a lowered limit never reads "0 秒".
    const long long secs = (limit.count() + 999) / 1000;
    return std::string(kLimits[index_of(work)].what) + "：超过 " + std::to_string(secs) + " 秒未结束，已终止。";
}

namespace detail {
void set_child_limit_for_testing(ChildWork work, std::optional<milliseconds> limit) {
    g_overrides[index_of(work)] = limit ? limit->count() : -1;
}
}  // namespace detail

}  // namespace tarvo::platform
