/*
 * Checks the time limits for child processes and the message shown when one runs out. Expected
 * limits are mostly derived from child_limit itself, so a new base in the table does not break
 * them, while the factor of two for cutting is fixed here.
 */
#include "platform/child_limits.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvo::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ChildLimits, FFmpegWorkGrowsWithTheMediaAndAnAbsurdLengthIsIgnoredOrCapped) {
    // Without a media length this is the bare base. Sixty seconds of media then add 120 seconds,
    // and a year counts as 86400 seconds and adds twice that.
    const milliseconds base = child_limit(ChildWork::media_cut);
    struct Case {
        const char* name;
        std::optional<double> media_seconds;
        milliseconds expected;
    } cases[] = {
        {"unknown length", std::nullopt, base},
        {"a minute of media", 60.0, base + seconds(120)},
        {"negative", -5.0, base},
        {"not a number", std::nan(""), base},
        {"infinite", INFINITY, base},
        {"a year is read as a day", 365.0 * 86400, base + seconds(2 * 86400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(child_limit(ChildWork::media_cut, c.media_seconds), c.expected);
    }
    // The core's work is not measured in media: its limit stays fixed.
    EXPECT_EQ(child_limit(ChildWork::draft_engine, 3600.0), child_limit(ChildWork::draft_engine));
}

TEST(ChildLimits, TheMessageNamesWhatHungAndTheLimitInWholeSeconds) {
    EXPECT_EQ(child_timeout_message(ChildWork::draft_engine, child_limit(ChildWork::draft_engine)),
              "草稿引擎运行超时：超过 600 秒未结束，已终止。");
    EXPECT_EQ(child_timeout_message(ChildWork::media_probe, child_limit(ChildWork::media_probe)),
              "ffprobe 读取视频信息超时：超过 60 秒未结束，已终止。");
    // A lowered limit is rounded up, never read as "0 秒".
    EXPECT_EQ(child_timeout_message(ChildWork::media_analysis, milliseconds(200)),
              "FFmpeg 音频分析超时：超过 1 秒未结束，已终止。");

    // The override is shared by the whole process, so it has to be taken back before the test
    // ends. While it is set, the 600 seconds of media add nothing.
    detail::set_child_limit_for_testing(ChildWork::media_cut, milliseconds(250));
    EXPECT_EQ(child_limit(ChildWork::media_cut, 600.0), milliseconds(250));
    detail::set_child_limit_for_testing(ChildWork::media_cut, std::nullopt);
    // With the table restored, the limit is 120 + 2 × 600 = 1320 seconds.
    EXPECT_GT(child_limit(ChildWork::media_cut, 600.0), seconds(600));
}

}  // namespace
}  // namespace tarvo::platform
