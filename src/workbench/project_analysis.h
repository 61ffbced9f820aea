#pragma once
// A workbench project's analysis (video_template_analysis.json in the task
// folder of a video-template task) as the preview and the agent read it; the
// analysis of a preset as a template is templates/video_template_analysis.h.
// The analysis file refreshed in memory against the local AI preset index
// (candidates filtered, enabled presets added, preview pictures found on
// disk), the two plan files beside it and the save revision, all read under
// the workbench save lock so they belong to one state.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "workbench/reply.h"

namespace tarvo::workbench {

inline constexpr std::string_view kMissingAnalysisFileParam = "缺少 analysis_file 参数。";
// Entries a preview-media walk looks at before it gives up.
inline constexpr std::size_t kPreviewMediaEntryLimit = 500;

struct PreviewMedia {
    std::optional<std::string> image;
    std::optional<std::string> video;
};

// The first marked (preview, cover, thumb, poster) image and video below the
// folder, else the first of each; at most 500 entries are read.
PreviewMedia detect_preview_media(std::string_view folder);

// Sets detected_image_path / detected_video_path of an object with a string
// `preset_path` from what its folder holds.
void attach_detected_preview_paths(json::Value& candidate);

// Refreshes `favorite_selection` and `template_preview` in place. Never fails.
void select_favorite_presets(json::Value& analysis);

// What one locked read of a project gives.
struct LoadedAnalysis {
    json::Value analysis;  // after select_favorite_presets
    std::string revision;
    json::Object sidecar_plans;  // filled only when asked for
};

// Under the workbench save lock: the revision, the analysis file and, when
// asked, the plan files beside it. The error is the answer's message.
Result<LoadedAnalysis> load_project_analysis(const std::filesystem::path& analysis_file, bool with_sidecar_plans);

// What a page is shown of an analysis beyond the file itself (the subtitles
// a job would generate after a workbench save); applied after the load.
using AnalysisView = std::function<void(const std::filesystem::path& analysis_file, json::Value& analysis)>;

// GET /ai-editing/video-template/analysis?analysis_file=...
WorkbenchReply get_project_analysis(std::string_view query, const AnalysisView& view = {});

}  // namespace tarvo::workbench
