#pragma once
// The canonical form of a video-template analysis's title and subtitle lines,
// and the subtitle list and material plan that the plan files carry. Pure
// operations on generic JSON values; none of them fails.

#include "app/json.h"

namespace tarvo::workbench {

// Cleans the title's and every subtitle's `lines` and rebuilds `text`,
// `lines` and `line_chars` from them; then mirrors `title`, `subtitles`,
// `favorite_selection` and `subtitle_strategy` into an object
// `generation_plan`. A document without a `subtitles` array mirrors nothing.
void build_video_template_subtitles(json::Value& analysis);

// The top-level `subtitles` array, else the plan's, else an empty array.
json::Array video_template_subtitle_list(const json::Value& analysis);

// The plan's `material_plan` object, else the top-level one, else {"items": []}.
json::Object video_template_material_plan(const json::Value& analysis);

}  // namespace tarvo::workbench
