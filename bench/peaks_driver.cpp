// Runs the workbench's media analysis once on a task folder (peaks and
// silences of its audio through FFmpeg) and prints the answer's summary.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "workbench/media_analysis.h"
#include "workbench/registry.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: peaks_driver <task folder>\n");
        return 2;
    }
    const std::filesystem::path task(argv[1]);
    std::filesystem::remove(task / "speech" / "peaks.json");
    // The workbench reads only a task folder that was opened, as the agent does
    // first; the index lives beside the task, not in the user's data root.
    const auto index = task.parent_path() / "workbench-tasks.json";
    tarvo::json::Object open;
    open["task_dir"] = task.string();
    const auto opened = tarvo::workbench::open_workbench_task(tarvo::json::write_compact(open), "http://127.0.0.1:1/", index);
    if (opened.status != 200) {
        std::fprintf(stderr, "open failed: %s\n", tarvo::json::write_compact(opened.body).c_str());
        return 1;
    }
    const auto ffmpeg = tarvo::platform::find_executable("ffmpeg");
    const auto reply = tarvo::workbench::analyze_workbench_media("task_dir=" + task.string(), index, ffmpeg);
    if (reply.status != 200 || !reply.body.at("ok").as_bool()) {
        std::fprintf(stderr, "analysis failed: %s\n", tarvo::json::write_compact(reply.body).c_str());
        return 1;
    }
    const auto& silences = reply.body.at("silence_periods").as_object().at("periods").as_array();
    std::printf("duration %s s, %zu silence periods\n",
                tarvo::json::write_compact(reply.body.at("peaks").as_object().at("duration")).c_str(), silences.size());
    return 0;
}
