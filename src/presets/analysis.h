#pragma once
// The summary of a combination preset's draft that the preset lists carry and
// the agent reads: text slots and their limits, duration, orientation, what
// the draft holds, fonts, where the subtitles sit and a few tags.

#include <filesystem>
#include <string_view>

#include <optional>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::presets {

// "landscape" when the manifest's height is above 0 and below its width,
// else "portrait". `width`/`height` win over `cover_width`/`cover_height`.
// Without a whole size in the manifest the draft's canvas (when given) tells.
std::string_view orientation_from_size(const json::Value& manifest, const json::Value* draft = nullptr);

// Reads `preset_draft/draft_content.json` of the folder; a missing or broken
// draft gives the summary without slots (and without `subtitle_position`).
json::Object analyze_preset_draft(const std::filesystem::path& preset_dir, std::string_view slug,
                                  const json::Value& manifest);

inline constexpr const char* kNotAPresetFolder = "请选择有效的剪映预设目录，目录下需要包含 preset_draft。";

// The analysis of a preset folder the page picked for AI editing: its
// manifest is "<presetName>.json" when that name is a plain file name, else
// "<folder name>.json", else just the display name. Fails only when the
// folder holds no `preset_draft`.
Result<json::Object> analyze_ai_preset_from_dir(std::string_view preset_dir,
                                                std::optional<std::string_view> preset_name);

}  // namespace tarvo::presets
