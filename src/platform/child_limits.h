#pragma once
// How long each kind of child the client starts may run before its process
// group is killed. One table, so that no road forgets a limit and a hung
// python3 or ffmpeg can never hold a command, a job or an API worker for good.

#include <chrono>
#include <optional>
#include <string>

namespace tarvo::platform {

enum class ChildWork {
    draft_engine,    // the Python core: generation, the preset packer, the test bench
    media_probe,     // ffprobe of one file for the folder index
    media_analysis,  // ffmpeg decoding a task's audio for peaks and silences
    media_cut,       // ffmpeg cutting one clip of an organise plan
    thumbnail,       // ffmpeg taking one frame
};

// The limit for this work. For FFmpeg work the media's length, when known,
// adds a multiple of itself to the base, so a long film is not cut short.
std::chrono::milliseconds child_limit(ChildWork work, std::optional<double> media_seconds = std::nullopt);

// What the user reads when the child was killed at its limit, e.g.
// "草稿引擎运行超时：超过 600 秒未结束，已终止。"
std::string child_timeout_message(ChildWork work, std::chrono::milliseconds limit);

namespace detail {
// Replaces the limit of one kind of work (media length no longer counts);
// nullopt restores the table. Tests use it so they need not wait minutes.
void set_child_limit_for_testing(ChildWork work, std::optional<std::chrono::milliseconds> limit);
}  // namespace detail

}  // namespace tarvo::platform
