/*
 * Pins the numbers and replies of the media analysis at two levels. The pure functions get
 * hand-built samples, so each bucket and period can be worked out on paper. The handler gets a
 * temporary task folder opened in a task index beforehand, and runs with the real FFmpeg once,
 * otherwise with substitutes or none. Its cache is two files in the task's speech folder, so
 * within a test the order of runs and writes decides whether a run decodes or answers from disk.
 */
#include "workbench/media_analysis.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/fs.h"
#include "platform/process.h"
#include "support/temp_data_root.h"
#include "workbench/registry.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_text_file;
using testing::write_text_file;

json::Value j(std::string_view text) { return *json::parse(text); }

// Samples of `seconds` of a tone (amplitude 0.5) or of silence, at 8000 Hz.
void append(std::vector<std::int16_t>& samples, double seconds, bool tone) {
    const auto count = static_cast<std::size_t>(std::lround(seconds * kPeakSampleRate));
    for (std::size_t i = 0; i < count; ++i) {
        // The phase follows the position in the whole vector. A period is about 18.2 samples, so a
        // 14-sample bucket holds at least one crest or trough.
        const double v = tone ? 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(samples.size()) / kPeakSampleRate) : 0;
        samples.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
    }
}

// A loud square run of whole silence frames (640 samples).
void frames(std::vector<std::int16_t>& samples, int count, bool quiet) {
    // One frame is 0.08 s. The loud level is 8000 / 32768, about 0.24, on every sample, far above
    // the 0.018 threshold however a frame's level is averaged.
    for (int i = 0; i < count * 640; ++i) samples.push_back(quiet ? 0 : (i % 2 ? 8000 : -8000));
}

// Mono, 16 bits and 8000 Hz are what the handler asks of FFmpeg, so no resampling blurs the edges
// of the silences.
void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples) {
    std::string out = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    // The RIFF size leaves out the file's first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36.
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(kPeakSampleRate);
    u32(kPeakSampleRate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data_bytes);
    for (auto s : samples) u16(static_cast<std::uint16_t>(s));
    write_text_file(path, out);
}

fs::path fake_ffmpeg(const std::string& script_body) {
    const fs::path path = make_temp_dir("ffmpeg") / "ffmpeg";
    write_text_file(path, "#!/bin/sh\n" + script_body + "\n");
    // Without the execute bit the script could not be started, and the tests would see a start
    // failure instead of the script's own result.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(SpeechPeaks, EnvelopeOfEdgeLengths) {
    const auto none = speech_peaks_document({});
    EXPECT_EQ(none.at("bucket_count"), json::Value(1800));
    EXPECT_EQ(none.at("duration"), json::Value(0.0));
    ASSERT_EQ(none.at("peaks").as_array().size(), 1800u);
    for (const auto& p : none.at("peaks").as_array()) EXPECT_EQ(p, json::Value(0.0));

    // 1801 samples: two per bucket, so only the first 901 buckets carry audio.
    std::vector<std::int16_t> samples(1801, -32768);
    // The first bucket holds -32768 and 100 and must still read 1.0: the larger magnitude wins,
    // and 32768 itself does not fit in 16 signed bits.
    samples[1] = 100;
    const auto peaks = speech_peaks_document(samples).at("peaks").as_array();
    ASSERT_EQ(peaks.size(), 1800u);
    EXPECT_EQ(peaks[0], json::Value(1.0));
    // Bucket 900 holds sample 1800 alone, the last one; bucket 901 would start past the end.
    EXPECT_EQ(peaks[900], json::Value(1.0));
    EXPECT_EQ(peaks[901], json::Value(0.0));

    // Shorter than 1800 samples: one bucket per sample, rounded to 3 decimals.
    const auto few = speech_peaks_document({16384, -1000, 17}).at("peaks").as_array();
    EXPECT_EQ(few[0], json::Value(0.5));
    // 1000 / 32768 is 0.0305 and rounds to 0.031; 17 / 32768 is 0.0005 and rounds to 0.001.
    EXPECT_EQ(few[1], json::Value(0.031));
    EXPECT_EQ(few[2], json::Value(0.001));
    EXPECT_EQ(few[3], json::Value(0.0));
}

TEST(SilencePeriods, QuietRunsAreKeptMergedOrDropped) {
    // A period closed by a loud frame ends after that frame: two quiet frames and a loud one give
    // 0.24, while one and one give 0.16 and are dropped. In the merging case the first period ends
    // at 0.32, just where the second starts; in the last case 0.40 and 0.56 leave a gap, and both
    // stay.
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> runs;  // frames, quiet
        const char* periods;
    } cases[] = {
        {"one quiet frame is too short", {{1, true}, {1, false}}, "[]"},
        {"two quiet frames end with the loud one", {{2, true}, {1, false}}, R"([{"duration": 0.24, "end": 0.24, "start": 0.0}])"},
        {"quiet throughout", {{3, true}}, R"([{"duration": 0.24, "end": 0.24, "start": 0.0}])"},
        {"one loud frame between merges",
         {{3, true}, {1, false}, {3, true}, {1, false}},
         R"([{"duration": 0.64, "end": 0.64, "start": 0.0}])"},
        {"far apart stay two",
         {{1, false}, {3, true}, {3, false}, {3, true}},
         R"([{"duration": 0.32, "end": 0.4, "start": 0.08}, {"duration": 0.24, "end": 0.8, "start": 0.56}])"},
    };
    for (const auto& c : cases) {
        std::vector<std::int16_t> samples;
        for (auto [count, quiet] : c.runs) frames(samples, count, quiet);
        const auto doc = silence_periods_document(samples);
        EXPECT_EQ(doc.at("periods"), j(c.periods)) << c.name;
        EXPECT_EQ(doc.at("threshold"), json::Value(0.018));
    }
    EXPECT_EQ(silence_periods_document({}).at("periods"), j("[]"));
    // The bytes 01 80 are 0x8001 in little-endian order, which is -32767 signed; the third byte
    // has no partner.
    EXPECT_EQ(samples_from_s16le(std::string("\x01\x80\x02", 3)), (std::vector<std::int16_t>{-32767}));
}

// Members are built in declaration order, so the data root is in place before the index path is
// asked for; keep `root` first.
class MediaAnalysis : public ::testing::Test {
protected:
    testing::TempDataRoot root;
    fs::path index = workbench_task_index_path();
    fs::path dir = make_temp_dir("media") / "task";
    std::string query;

    void SetUp() override {
        fs::create_directories(dir);
        json::Object open{{"task_dir", dir.string()}};
        ASSERT_EQ(open_workbench_task(json::write_compact(open), "http://127.0.0.1:17651/", index).status, 200);
        // The path goes in unescaped, so the temporary folder's name must not hold characters that
        // a query string treats specially.
        query = "task_dir=" + dir.string();
    }
    WorkbenchReply run(const std::optional<fs::path>& ffmpeg) { return analyze_workbench_media(query, index, ffmpeg); }
};

TEST_F(MediaAnalysis, RealFfmpegFindsTheKnownSilencesAndCachesThem) {
    const auto ffmpeg = platform::find_executable("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is installed by scripts/install-deps";
    std::vector<std::int16_t> samples;
    // These are 12, 8, 10 and 7.5 frames of 0.08 s, so only the last frame is partial.
    append(samples, 0.96, true);
    append(samples, 0.64, false);
    append(samples, 0.80, true);
    append(samples, 0.60, false);
    write_wav(dir / "speech" / "voice.mp3", samples);  // ffmpeg goes by content, not by name

    const auto r = run(*ffmpeg);
    ASSERT_EQ(r.status, 200) << json::write_compact(r.body);
    EXPECT_EQ(r.body.at("cached"), json::Value(false));
    EXPECT_EQ(r.body.at("media_path"), json::Value((fs::canonical(dir) / "speech/voice.mp3").string()));
    const auto& peaks = r.body.at("peaks").as_object();
    EXPECT_EQ(peaks.at("duration"), json::Value(3.0));
    const auto& values = peaks.at("peaks").as_array();
    ASSERT_EQ(values.size(), 1800u);
    // 14 samples a bucket: the tone's buckets peak near 0.5, the silent ones are 0.
    EXPECT_NEAR(values[100].as_double(), 0.5, 0.01);
    // Bucket 600 starts at sample 8400, or 1.05 s, in the first silence; bucket 1600 starts at 2.8
    // s, in the second.
    EXPECT_EQ(values[600], json::Value(0.0));
    EXPECT_NEAR(values[1000].as_double(), 0.5, 0.01);
    EXPECT_EQ(values[1600], json::Value(0.0));
    // The first silence stops at 1.60, but its period takes in the loud frame after it, hence
    // 1.68. The second is still open at the end and stops at 3.0, the length of the audio, not at
    // 3.04 where a full frame would end.
    EXPECT_EQ(r.body.at("silence_periods").as_object().at("periods"),
              j(R"([{"duration": 0.72, "end": 1.68, "start": 0.96}, {"duration": 0.6, "end": 3.0, "start": 2.4}])"));

    // Stored as they were answered, and answered from there without FFmpeg.
    EXPECT_EQ(*try_read_json_file(dir / "speech/peaks.json"), r.body.at("peaks"));
    EXPECT_TRUE(read_text_file(dir / "speech/silence_periods.json").ends_with("}\n"));
    const auto cached = run(std::nullopt);
    EXPECT_EQ(cached.body.at("cached"), json::Value(true));
    EXPECT_EQ(cached.body.at("peaks"), r.body.at("peaks"));
    EXPECT_EQ(cached.body.at("silence_periods"), r.body.at("silence_periods"));
}

TEST_F(MediaAnalysis, AnswersWithoutDecoding) {
    // Nothing to decode and no FFmpeg.
    auto r = run(std::nullopt);
    // The folder has no media either, so a missing FFmpeg is reported ahead of missing media, and
    // with status 200, as the workbench can go on with a simpler timeline.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::Value(r.body), j(R"({"error": "ffmpeg_not_found", "message": "没有检测到 FFmpeg，工作台将使用简化时间轴。", "ok": false})"));
    r = run(fs::path("/bin/true"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::Value(r.body), j(R"({"error": "media_not_found", "ok": false})"));
    // Unreadable cache files answer null and are not recomputed; one file alone is no cache.
    write_text_file(dir / "speech/peaks.json", "{bad");
    EXPECT_EQ(run(std::nullopt).body.at("error"), json::Value("ffmpeg_not_found"));
    write_text_file(dir / "speech/silence_periods.json", "also bad");
    r = run(std::nullopt);
    EXPECT_EQ(json::Value(r.body), j(R"({"cached": true, "ok": true, "peaks": null, "silence_periods": null})"));
    EXPECT_EQ(analyze_workbench_media("", index, std::nullopt).status, 400);
}

TEST_F(MediaAnalysis, FailuresOfTheRunAndOfTheWrites) {
    write_text_file(dir / "source.mp4", "media");
    // Exit 1 with nothing on standard error: an empty message, nothing written.
    auto r = run(fake_ffmpeg("exit 1"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::Value(r.body), j(R"({"error": "ffmpeg_failed", "message": "", "ok": false})"));
    EXPECT_FALSE(fs::exists(dir / "speech"));
    r = run(fake_ffmpeg("echo '  bad input  ' >&2; exit 3"));
    EXPECT_EQ(r.body.at("message"), json::Value("bad input"));
    r = run(dir / "no-such-ffmpeg");
    EXPECT_TRUE(std::string(r.body.at("message").as_string()).starts_with("启动 FFmpeg 失败：")) << json::write_compact(r.body);

    // The arguments are exactly these, and the samples come from standard output.
    const fs::path args_file = make_temp_dir("args") / "args";
    // The script records one argument a line, then prints the bytes 00 40, a single sample of
    // 0x4000: 16384 / 32768 is the peak of 0.5 checked at the end.
    const auto recorder = fake_ffmpeg("printf '%s\\n' \"$@\" > " + args_file.string() + "; printf '\\000\\100'");
    // A folder where the speech folder should be makes the peaks write fail.
    write_text_file(dir / "speech", "not a folder");
    r = run(recorder);
    EXPECT_EQ(r.body.at("error"), json::Value("write_peaks_failed"));
    EXPECT_TRUE(std::string(r.body.at("message").as_string()).starts_with("创建目录失败："));
    EXPECT_EQ(read_text_file(args_file), "-v\nerror\n-i\n" + (fs::canonical(dir) / "source.mp4").string() +
                                             "\n-vn\n-ac\n1\n-ar\n8000\n-f\ns16le\npipe:1\n");
    fs::remove(dir / "speech");
    fs::create_directories(dir / "speech/silence_periods.json");  // a folder where the file goes
    // The peaks are written first, so they are on disk although the second write fails.
    r = run(recorder);
    EXPECT_EQ(r.body.at("error"), json::Value("write_silence_failed"));
    EXPECT_EQ(try_read_json_file(dir / "speech/peaks.json")->as_object().at("peaks").as_array()[0], json::Value(0.5));
}

TEST_F(MediaAnalysis, PlanAudioThatIsMissingFallsToTheFixedListNotToTheVideo) {
    const fs::path elsewhere = make_temp_dir("plan");
    // The plan's video does exist, so a fallback to it would show up as this path in the recorded
    // argument.
    write_text_file(elsewhere / "video.mp4", "v");
    write_text_file(dir / "output/video_template_plan.json",
                    R"({"source_audio": {"path": "/missing/a.mp3"}, "source_video": {"path": ")" +
                        (elsewhere / "video.mp4").string() + R"("}})");
    write_text_file(dir / "input/source.mp4", "x");
    const fs::path args_file = make_temp_dir("args") / "args";
    // The fourth argument is the input path, after -v, error and -i. The script prints no samples,
    // and a successful decode without any is still answered with 200.
    const auto r = run(fake_ffmpeg("printf '%s\\n' \"$4\" > " + args_file.string()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_text_file(args_file), (fs::canonical(dir) / "input/source.mp4").string() + "\n");
}

}  // namespace
}  // namespace tarvo::workbench
