/*
 * Compares the keep ranges, the media duration, the source path and the final timeline with
 * literal expected values, so a changed key, number or order shows up as a mismatch. Inputs are
 * written as JSON text and parsed by j, and the results of derive_keep_ranges are turned into JSON
 * as well before they are compared. Several cases use positions above 1000 s, which must come
 * through as seconds. The source path test also writes files, and its steps build on one another.
 */
#include "workbench/cut_plan.h"

#include <gtest/gtest.h>

#include "support/temp_data_root.h"
#include "workbench/save_request.h"

namespace tarvo::workbench {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_text_file;

// The text must be valid JSON, since the parse result is dereferenced without a check.
json::Value j(std::string_view text) { return *json::parse(text); }

// Writes the bounds as text and parses them again, so both sides of a comparison come out of the
// same parser.
json::Value keep_json(const std::vector<KeepRange>& keep) {
    json::Array out;
    for (const auto& k : keep) out.push_back(j("[" + json::format_double(k.start) + "," + json::format_double(k.end) + "]"));
    return out;
}

// The reason is a filler; derive_keep_ranges reads only start and end.
std::vector<TimeRange> deletes(std::initializer_list<std::pair<double, double>> spans) {
    std::vector<TimeRange> out;
    for (auto [s, e] : spans) out.push_back(TimeRange{s, e, "x"});
    return out;
}

TEST(KeepRanges, AreTheGapsBetweenTheDeleteRanges) {
    EXPECT_EQ(keep_json(derive_keep_ranges({}, 30)), j("[[0.0, 30.0]]"));
    EXPECT_EQ(keep_json(derive_keep_ranges(deletes({{2, 5}, {4, 8}}), 10)), j("[[0.0, 2.0], [8.0, 10.0]]"));
    // A cut that starts at 0 must not leave an empty span in front of it: 0 > 0 is false.
    EXPECT_EQ(keep_json(derive_keep_ranges(deletes({{0, 3}}), 10)), j("[[3.0, 10.0]]"));
    // The cursor ends at 12, past the 10 s of media, so no tail is added.
    EXPECT_EQ(keep_json(derive_keep_ranges(deletes({{4, 12}}), 10)), j("[[0.0, 4.0]]"));
    EXPECT_EQ(keep_json(derive_keep_ranges({}, 0)), j("[]"));
    // Past 16 min 40 s the positions stay seconds.
    EXPECT_EQ(keep_json(derive_keep_ranges(deletes({{1100, 1200}}), 1500)), j("[[0.0, 1100.0], [1200.0, 1500.0]]"));
}

TEST(MediaDuration, TakesTheLongestSource) {
    // workbench_media_duration asks each line for its end, so the raw JSON has to go through
    // normalize_review_line first, with its array index as the position.
    const auto lines_of = [](std::string_view text) {
        std::vector<NormalizedLine> out;
        const auto v = j(text);
        for (std::size_t p = 0; p < v.as_array().size(); ++p) out.push_back(normalize_review_line(v.as_array()[p], p));
        return out;
    };
    const json::Value no_segments = j(R"({"segments": []})");
    EXPECT_EQ(workbench_media_duration(j("{}"), no_segments, {}), 0.0);
    EXPECT_EQ(workbench_media_duration(j(R"({"source_video": {"duration": 1500}})"), no_segments, {}), 1500.0);
    // 900 ms and 800 ms become 0.9 and 0.8, and the larger one wins.
    EXPECT_EQ(workbench_media_duration(j(R"({"source_audio": {"duration_ms": 900}, "timeline_duration_ms": 800})"), no_segments, {}), 0.9);
    // The word ends at 4.2 s, later than the 3.5 s of its own segment, so the words have to be
    // looked at too.
    EXPECT_EQ(workbench_media_duration(j("{}"), j(R"({"segments": [{"end": 3.5, "words": [{"end_ms": 4200}]}]})"), {}), 4.2);
    EXPECT_EQ(workbench_media_duration(j("{}"), no_segments, lines_of(R"([{"start": 1, "end_ms": 12000}])")), 12.0);
}

TEST(SourcePath, PlanMediaFirstThenTheTaskFolder) {
    testing::TempDataRoot root;
    const fs::path dir = make_temp_dir("src");
    EXPECT_EQ(workbench_source_path(j("{}"), dir), "");
    write_text_file(dir / "source.mp3", "a");
    const std::string mp3 = (dir / "source.mp3").string();
    // A blank file_path gives no path, and the path member beside it is not used in its place, so
    // the search goes on to the file in the folder.
    EXPECT_EQ(workbench_source_path(j(R"({"source_video": {"file_path": "  ", "path": "/x.mp4"}})"), dir), mp3);
    // A file_path that is not a string makes the video give nothing. The audio path then wins over
    // the source.mp3 that exists on disk, and its outer spaces are trimmed.
    EXPECT_EQ(workbench_source_path(j(R"({"source_video": {"file_path": 3}, "source_audio": {"path": " /a/b.wav "}})"), dir), "/a/b.wav");
    // Both files exist from here on, which shows that input/source.mp4 is tried before source.mp3.
    write_text_file(dir / "input/source.mp4", "v");
    EXPECT_EQ(workbench_source_path(j("{}"), dir), (dir / "input/source.mp4").string());
}

TEST(FinalTimeline, LaysTheKeptRangesEndToEnd) {
    // The second case uses the short keys start and end, and speed 2 turns 10 s of source into 5 s
    // of output. The last two have no clips and pin the speed alone: the string "2" gives 1.0
    // although playbackSpeed is 4, and -3 is raised to 0.1.
    struct Case {
        const char* plan;
        const char* expected;
    } cases[] = {
        {R"({"source_path": "s", "keep_ranges": [{"source_start": 0, "source_end": 2}, {"source_start": 8, "source_end": 10}]})",
         R"({"clips": [
             {"clip_id": "clip_0000", "duration": 2.0, "index": 0, "source_duration": 2.0, "source_end": 2.0, "source_start": 0.0, "speed": 1.0, "target_end": 2.0, "target_start": 0.0, "text": ""},
             {"clip_id": "clip_0001", "duration": 2.0, "index": 1, "source_duration": 2.0, "source_end": 10.0, "source_start": 8.0, "speed": 1.0, "target_end": 4.0, "target_start": 2.0, "text": ""}],
            "playback_speed": 1.0, "source_audio_path": "s", "source_video_path": "s", "total_duration": 4.0, "version": 1})"},
        {R"({"playback_speed": 2, "keep_ranges": [{"start": 0, "end": 10, "text": "t"}]})",
         R"({"clips": [{"clip_id": "clip_0000", "duration": 5.0, "index": 0, "source_duration": 10.0, "source_end": 10.0, "source_start": 0.0, "speed": 2.0, "target_end": 5.0, "target_start": 0.0, "text": "t"}],
            "playback_speed": 2.0, "source_audio_path": "", "source_video_path": "", "total_duration": 5.0, "version": 1})"},
        {R"({"playback_speed": "2", "playbackSpeed": 4, "keep_ranges": []})",
         R"({"clips": [], "playback_speed": 1.0, "source_audio_path": "", "source_video_path": "", "total_duration": 0.0, "version": 1})"},
        {R"({"playbackSpeed": -3})",
         R"({"clips": [], "playback_speed": 0.1, "source_audio_path": "", "source_video_path": "", "total_duration": 0.0, "version": 1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::Value(build_final_timeline(j(c.plan).as_object())), j(c.expected)) << c.plan;

    // A zero-length range gives no clip but keeps its place in the numbering;
    // a range past 16 min 40 s keeps its seconds.
    const auto timeline = build_final_timeline(j(R"({"keep_ranges": [{"source_start": 0, "source_end": 1}, {"source_start": 1, "source_end": 2},
        {"source_start": 5, "source_end": 5}, {"source_start": 1200, "source_end": 1500}]})").as_object());
    std::vector<std::string> ids;
    for (const auto& clip : timeline.at("clips").as_array()) ids.emplace_back(clip.at("clip_id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"clip_0000", "clip_0001", "clip_0003"}));
    // At speed 1 the lengths are 1 + 1 + 300; the empty range adds nothing.
    EXPECT_EQ(timeline.at("total_duration"), json::Value(302.0));
}

}  // namespace
}  // namespace tarvo::workbench
