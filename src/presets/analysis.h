#pragma once
// The summary of a combination preset's draft that the preset lists carry and
// the agent reads: text slots and their limits, duration, orientation, what
// the draft holds, fonts, where the subtitles sit and a few tags.

#include <filesystem>
#include <string_view>

#include "app/json.h"

namespace tarvo::presets {

// "landscape" when the manifest's height is above 0 and below its width,
// else "portrait". `width`/`height` win over `cover_width`/`cover_height`.
std::string_view orientation_from_size(const json::Value& manifest);

// Reads `preset_draft/draft_content.json` of the folder; a missing or broken
// draft gives the summary without slots (and without `subtitle_position`).
json::Object analyze_preset_draft(const std::filesystem::path& preset_dir, std::string_view slug,
                                  const json::Value& manifest);

}  // namespace tarvo::presets
