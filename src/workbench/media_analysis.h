#pragma once
// The audio envelope and silence periods of a task's media: decoded by
// FFmpeg to 8 kHz mono samples, reduced to 1800 peaks and merged quiet runs,
// and kept in the task folder from then on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "workbench/reply.h"

namespace tarvo::workbench {

inline constexpr std::uint32_t kPeakSampleRate = 8000;
inline constexpr std::size_t kPeakBucketCount = 1800;
inline constexpr double kSilenceThreshold = 0.018;

// POST /ai-editing/workbench/api/media-analysis.
WorkbenchReply analyze_workbench_media(std::string_view query, const std::filesystem::path& index_path,
                                       const std::optional<std::filesystem::path>& ffmpeg);

// The documents stored as speech/peaks.json and speech/silence_periods.json,
// from signed 16-bit samples at 8000 Hz.
json::Object speech_peaks_document(const std::vector<std::int16_t>& samples);
json::Object silence_periods_document(const std::vector<std::int16_t>& samples);

// The samples of FFmpeg's s16le output; a trailing odd byte is dropped.
std::vector<std::int16_t> samples_from_s16le(std::string_view bytes);

}  // namespace tarvo::workbench
