// Runs the workbench's media analysis once on a task folder (peaks and
// silences of its audio through FFmpeg) and prints the answer's summary.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "workbench/media_analysis.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: peaks_driver <task folder>\n");
        return 2;
    }
    const std::filesystem::path task(argv[1]);
    std::filesystem::remove(task / "speech" / "peaks.json");
    const auto ffmpeg = tarvo::platform::find_executable("ffmpeg");
    const auto reply = tarvo::workbench::analyze_workbench_media("task_dir=" + task.string(), task / "no-index.json", ffmpeg);
    if (reply.status != 200 || !reply.body.at("ok").as_bool()) {
        std::fprintf(stderr, "analysis failed: %s\n", tarvo::json::write_compact(reply.body).c_str());
        return 1;
    }
    const auto& silences = reply.body.at("silence_periods").as_object().at("periods").as_array();
    std::printf("duration %s s, %zu silence periods\n",
                tarvo::json::write_compact(reply.body.at("peaks").as_object().at("duration")).c_str(), silences.size());
    return 0;
}
