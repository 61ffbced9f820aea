#pragma once
// The video-template generator: the request body built from a workbench
// task, the plan completed from the task's side-car files (subtitles and
// material items re-timed onto the edited timeline), the light IP check, the
// request file, the draft engine and the draft folder it really wrote.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/json.h"
#include "app/result.h"
#include "generation/generators.h"
#include "generation/timing.h"
#include "agent_context/runtime_context.h"

namespace tarvo::generation {

// ---- Plan assembly ----

// The task's output folder: the analysis file's own folder when it lies in
// the task's output folder (named "output" in any letter case), else
// <task>/output; nothing without a task folder.
std::optional<std::filesystem::path> task_output_dir(const std::filesystem::path& analysis_file);

// Merges the task's cut plan, line timeline, subtitle plan, material plan and
// template event plan into `plan` and settles its subtitles, duration and
// material items, under the workbench save lock. `request` is the agent's
// request as sent; only its side-car path keys are read.
Status assemble_video_template_plan(json::Object& plan, const json::Value& request,
                                    const std::filesystem::path& analysis_file);

// What the task's mode says about matching material to lines.
struct MaterialMode {
    bool pure_audio = false;  // neither a source video nor a continuous handwrite A-roll
    bool has_source_video = false;
    std::set<std::string> talking_head_lines;
    WordStartMap word_starts;
};

// How an item finds its line: by its own id first (records), or by its text
// first (lines built from the timeline, with `key_texts` from the plan's
// subtitles).
struct LineLookup {
    LineTimingRecords records;
    std::set<std::string> line_ids;
    std::unordered_map<std::string, std::string> line_of_text;
    const std::unordered_map<std::string, std::string>* key_texts = nullptr;
};

// Re-binds the material plan's items to the timeline's lines, and for a pure
// audio task insists that every required line has one.
Status align_material_items(json::Object& plan, const LineLookup& lines, std::int64_t timeline_end_ms,
                            const MaterialMode& mode);

// The plan's subtitles rebuilt from the timeline's lines, lending the
// existing subtitles' short pieces.
Status build_timeline_subtitle_lines(json::Object& plan, const json::Value& line_timeline,
                                     const std::filesystem::path& line_timeline_file, const LineRanges& ranges,
                                     const MaterialMode& mode);

// The plan's member where the assembly names the lines it could not place;
// the generator takes it out of the plan and into its answer.
inline constexpr std::string_view kDroppedLinesKey = "dropped_subtitle_lines";

// Every subtitle of the plan that the draft engine would leave out, named,
// after the lines the assembly recorded under kDroppedLinesKey (which is
// removed from the plan).
json::Array take_dropped_subtitles(json::Object& plan);

// Adds lines to the plan's kDroppedLinesKey list.
void record_dropped_lines(json::Object& plan, json::Array lines);

// Without a line timeline the draft is the source as recorded: subtitles the
// plan gives no time get one from the task's recognised words
// (`speech/segments.json`, whose segments stand for the lines). Only when the
// plan has no cut plan or light IP plan, so source times are draft times.
void time_subtitles_from_speech(json::Object& plan, const std::filesystem::path& task_dir,
                                std::optional<double> media_seconds);

// ---- The generator ----

// Fails with the first discontinuity of the plan's `light_ip_plan`, when it
// has one as an object.
Status check_light_ip_continuity(const json::Value& plan);

// "video-template-" and 24 hex digits of the template, config and plan texts.
std::string video_template_request_name(std::string_view template_dir, std::string_view config_file,
                                        std::string_view plan_text);

using DraftFolder = std::pair<std::string, std::filesystem::path>;
DraftFolder generated_draft_dir(const json::Value& result, std::string_view drafts_dir, std::string_view draft_name);
// The generated pair when given; else the latest folder of the drafts folder
// named the draft name or the draft name and "_...".
std::optional<DraftFolder> find_actual_draft_dir(const std::optional<DraftFolder>& generated,
                                                 std::string_view drafts_dir, std::string_view draft_name);

Result<json::Object> generate_video_template_from_request(const GenerationEnv& env,
                                                          agent_context::SharedRuntimeContext& context,
                                                          json::Value request);

// The generator for route_agent_template_request.
VideoTemplateGenerator video_template_generator(GenerationEnv env);

}  // namespace tarvo::generation
