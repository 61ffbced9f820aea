// The video-template plan assembly of a long workbench task (line timeline,
// cut plan, material plan; once with a subtitle plan bound to the lines and
// once with the subtitles rebuilt from the timeline) beside a floor measured
// in the same run: reading and parsing the same side-car files and one copy
// of the plan, which no assembly can skip. Prints both medians, their ratio
// and the growth from one scale to the next (4.0 is linear).
//
//   timing_plan_assembly_bench [--scales=1,4]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/fs.h"
#include "app/json.h"
#include "generation/video_template.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each line brings two material items, so 1x has 4,000 items and 4x has 8,000 lines with 16,000
// items.
constexpr std::size_t kBaseLines = 2'000;

// Creates the missing parent folders and replaces a file that exists. The temporary stream closes
// at the end of its statement, so the file is complete before the caller goes on.
void write(const fs::path& path, const json::Value& value) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << json::write_compact(value);
}

// The key that ties timeline lines, subtitles and material items together: index 0 gives L000001.
// All three must take it from here, or they no longer refer to the same line.
std::string line_id(std::size_t i) {
    char id[32];
    std::snprintf(id, sizeof id, "L%06zu", i + 1);
    return id;
}

// Timeline, subtitles and items all carry this same text for a line, and the number in it keeps
// the lines distinct.
std::string line_text(std::size_t i) { return "第" + std::to_string(i + 1) + "句口播正文内容"; }

// A task of `lines` lines of 2 s each, two material items per line, a source
// video so that it is not a pure audio task.
fs::path make_task(const fs::path& root, std::size_t lines, bool subtitle_plan) {
    // The suffix keeps the two variants of one scale apart. In a shared folder the "-b" run would
    // find the subtitle_plan.json left by the "-s" run and no longer rebuild its subtitles.
    const fs::path task = root / ("task-" + std::to_string(lines) + (subtitle_plan ? "-s" : "-b"));
    write(task / "output" / "video_template_analysis.json", json::Object{});
    json::Array timeline_lines, subtitles, items;
    for (std::size_t i = 0; i < lines; ++i) {
        // Milliseconds, as a long recording's timeline carries them (seconds
        // past 1000 would read as milliseconds).
        const auto start = static_cast<std::int64_t>(i) * 2000;
        // Line index 1 runs from 2000 to 3800 ms, with 200 ms of silence before the next, and its
        // source times lie 5 s later, at 7000 to 8800 ms.
        timeline_lines.push_back(json::Object{{"line_id", line_id(i)}, {"text", line_text(i)}, {"start", start},
                                              {"end", start + 1800}, {"source_start", start + 5000},
                                              {"source_end", start + 6800}});
        // Same start and end as the timeline line, so a bound subtitle plan agrees with the
        // timeline.
        subtitles.push_back(json::Object{{"text", line_text(i)}, {"source_line_id", line_id(i)},
                                         {"start_ms", static_cast<std::int64_t>(i) * 2000},
                                         {"end_ms", static_cast<std::int64_t>(i) * 2000 + 1800}});
        for (int k = 0; k < 2; ++k) {
            // The slot id adds the item's number to the line id, as in L000001:0 and L000001:1, so
            // the two items of a line stay distinct.
            items.push_back(json::Object{{"line_id", line_id(i)}, {"subtitle_text", line_text(i)},
                                         {"slot_id", line_id(i) + ":" + std::to_string(k)}});
        }
    }
    write(task / "edit" / "line_timeline.json", json::Object{{"lines", std::move(timeline_lines)}});
    // This range is in seconds, unlike the timeline: 2,000 lines of 2 s give 0 to 4000.0.
    write(task / "edit" / "cut_plan.json",
          json::Object{{"keep_ranges", json::Array{json::Object{{"source_start", 0}, {"source_end", 2.0 * static_cast<double>(lines)}}}}});
    write(task / "output" / "material_plan.json", json::Object{{"scope", "full"}, {"items", std::move(items)}});
    // Without this file the assembly has to build the subtitles from the timeline, which is the
    // second variant measured.
    if (subtitle_plan) write(task / "output" / "subtitle_plan.json", json::Object{{"subtitles", subtitles}});
    write(task / "input" / "clip.mp4", json::Value("stand-in"));
    // The plan starts with nothing but the source video; the other inputs lie in the side-car
    // files of the task folder.
    json::Object plan{{"source_video", json::Object{{"file_path", (task / "input" / "clip.mp4").string()}}}};
    write(task / "plan.json", json::Value(std::move(plan)));
    return task;
}

// Median time in seconds over all rounds, with no warm-up round left out. Needs rounds >= 1, which
// main guarantees.
template <class F>
double median_seconds(F&& run, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        run();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

// Takes a number from every floor pass and is read for the exit code, so the reads and copies
// cannot be optimised away.
std::size_t g_sink = 0;

void floor_pass(const fs::path& task) {
    for (const char* name : {"edit/line_timeline.json", "edit/cut_plan.json", "output/material_plan.json",
                             "output/subtitle_plan.json", "plan.json"}) {
        // The variant without a subtitle plan has no such file; the failed read is skipped and the
        // floor then covers four files instead of five.
        if (auto value = read_json_file(task / name)) {
            // The deep copy is the work being measured. The sink adds only top-level members: 6 a
            // pass with the subtitle plan, 5 without.
            const json::Value copy = *value;
            g_sink += copy.is_object() ? copy.get_object().size() : 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> scales{1, 4};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--scales=", 9) == 0) {
            scales.clear();
            for (const char* p = argv[i] + 9; *p != '\0';) {
                char* end = nullptr;
                scales.push_back(std::strtoul(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    const char* runs_text = std::getenv("BENCH_RUNS");
    const int rounds = runs_text != nullptr && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 5;
    // The process id gives runs at the same time separate folders, so neither one's final cleanup
    // removes the other's tasks.
    const fs::path root = fs::temp_directory_path() / ("tarvo-plan-bench-" + std::to_string(::getpid()));

    for (const bool subtitle_plan : {true, false}) {
        // Reset for each variant, so growth compares scales of the same variant only, and the
        // first scale prints none.
        double previous = 0;
        std::size_t previous_scale = 0;
        for (const std::size_t scale : scales) {
            const std::size_t lines = kBaseLines * scale;
            // Writing the task files happens before either measurement and is not timed.
            const fs::path task = make_task(root, lines, subtitle_plan);
            const json::Object start = read_json_file(task / "plan.json")->get_object();
            std::size_t items = 0;
            bool failed = false;
            const double ours = median_seconds(
                [&] {
                    // The assembly writes into the plan it is given, so every round needs a fresh
                    // copy; otherwise later rounds would start from an assembled plan. The copy is
                    // part of the measured time.
                    json::Object plan = start;
                    auto done = generation::assemble_video_template_plan(
                        plan, json::Object{}, task / "output" / "video_template_analysis.json");
                    if (!done) {
                        std::fprintf(stderr, "assembly failed: %s\n", done.error().c_str());
                        failed = true;
                    }
                    items = plan["material_plan"].as_object()["items"].as_array().size();
                },
                rounds);
            const double floor = median_seconds([&] { floor_pass(task); }, rounds);
            // Every item must survive: 2,000 lines need exactly 4,000. A plan that lost some ends
            // the run without a timing line, after the temporary folder is removed.
            if (failed || items != 2 * lines) {
                std::fprintf(stderr, "assembly of %zu lines kept %zu of %zu items\n", lines, items, 2 * lines);
                fs::remove_all(root);
                return 1;
            }
            std::printf("plan assembly (%s) %zu lines: ours %.4f s, floor (read+parse+copy) %.4f s, ratio %.2f",
                        subtitle_plan ? "subtitle plan" : "built lines", lines, ours, floor, ours / floor);
            if (previous > 0) {
                std::printf(", growth x%.2f for x%zu", ours / previous, scale / previous_scale);
            }
            std::printf("\n");
            previous = ours;
            previous_scale = scale;
        }
    }
    // Task folders of all scales and both variants stay on disk until here.
    fs::remove_all(root);
    return g_sink == 0 ? 1 : 0;
}
