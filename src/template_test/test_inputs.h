#pragma once
// The test material of a template test: the shuffled images and videos of a
// material folder, and the checks and length of a test video with its SRT.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::template_test {

// Appends the accepted images and videos of the folder and its subfolders.
// A folder met twice through links is walked once.
Status collect_media_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list);
// Sorted by display text, then shuffled with the clock as seed.
Result<std::vector<std::filesystem::path>> prepare_test_materials(const std::filesystem::path& folder);
// The shuffle itself, for a given seed.
void shuffle_test_materials(std::vector<std::filesystem::path>& list, std::uint64_t seed);

Status check_test_video(const std::filesystem::path& video);
Status check_srt_file(const std::filesystem::path& srt);

// Nothing when ffprobe is not installed or prints no number.
Result<std::optional<std::uint64_t>> probe_video_duration_ms(const std::filesystem::path& video);
// Reads ffprobe's answer: seconds as text to milliseconds.
std::optional<std::uint64_t> duration_ms_from_seconds_text(std::string_view text);

// A path as a child's argument: one starting with '-' would be read as an
// option, so it is given as "./-...".
std::string tool_path_argument(const std::filesystem::path& path);

std::uint64_t max_cue_end_ms(const json::Array& cues);
std::uint64_t required_test_duration_ms(const json::Array& cues);
Status check_test_duration(std::uint64_t video_ms, std::uint64_t required_ms);

}  // namespace tarvo::template_test
