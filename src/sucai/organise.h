#pragma once
// Organise plans written by the agent's material skill: a preview of what a
// plan would do, and carrying it out by copies and FFmpeg cuts inside the
// plan's output folder. Neither touches the material database.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::sucai {

inline constexpr std::string_view kSucaiOrganizePlanPurpose = "tarvo_sucai_organize_plan";

// SucaiOrganizePreview; reads the plan file only.
Result<json::Value> preview_sucai_organize_plan(std::string_view plan_path);

// SucaiOrganizeResult; creates folders, writes files, may run FFmpeg.
Result<json::Value> apply_sucai_organize_plan(std::string_view plan_path);

// The target when nothing stands there, else the first free "stem-N.ext"
// beside it (N up to 999); nothing when every name is taken.
std::optional<std::filesystem::path> unique_target_path(const std::filesystem::path& target);

// The twelve FFmpeg arguments of a cut.
std::vector<std::string> sucai_clip_ffmpeg_args(double start_sec, double end_sec, const std::string& source,
                                                const std::string& output);

}  // namespace tarvo::sucai
