#pragma once
// The built-in page in which the user reviews a video-template analysis,
// picks key-subtitle presets, saves and starts the draft. The analysis, its
// revision and its path are embedded in the page when it is served.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/json.h"

#include "workbench/project_analysis.h"

namespace tarvo::workbench {

struct HtmlPage {
    std::uint16_t status = 200;
    std::string html;
};

// Compact JSON with every '<' written as \u003c, so no text in the data can
// close the script element; "null" when the value cannot be written.
std::string json_for_script(const json::Value& value);

// &, <, >, " and ' as entities.
std::string escape_html(std::string_view text);

// The built-in page as compiled in, placeholders and all.
std::string_view video_template_preview_template();

// GET /ai-editing/video-template/preview?analysis_file=...; failures are the
// small error page with status 400.
HtmlPage render_video_template_preview_page(std::string_view query, const AnalysisView& view = {});

}  // namespace tarvo::workbench
