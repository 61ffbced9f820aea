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
#include <vector>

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

struct TalkingPiece {
    MsRange source;
    std::int64_t target_start = 0;
    double speed = 1.0;
};

// A kept line of the line timeline: where it was in the source and where it
// is on the edited timeline.
struct SourceLine {
    std::string line_id;
    MsRange source;
    MsRange target;
    std::vector<TalkingPiece> pieces;
};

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
    // Where the kept lines were in the source: an item that no id or text
    // binds goes with the line its planned time falls in.
    std::vector<SourceLine> source_lines;
};

// Re-binds the material plan's items to the timeline's lines, and for a pure
// audio task insists that every required line has one.
Status align_material_items(json::Object& plan, const LineLookup& lines, std::int64_t timeline_end_ms,
                            const MaterialMode& mode);

// The plan's subtitles rebuilt from the timeline's lines, lending the
// existing subtitles' short pieces and what was chosen for them.
// `subtitle_spans` are the plan subtitles' spans in the source
// (planned_subtitle_spans), for a line that neither id nor text binds.
Status build_timeline_subtitle_lines(json::Object& plan, const json::Value& line_timeline,
                                     const std::filesystem::path& line_timeline_file, const LineRanges& ranges,
                                     const MaterialMode& mode,
                                     const std::vector<std::optional<MsRange>>& subtitle_spans);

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

// The subtitles timed from the task's recognised words, each in its place;
// nothing when the task has no words or a subtitle cannot be placed.
std::optional<json::Array> speech_timed_subtitles(const json::Array& subtitles, const std::filesystem::path& task_dir,
                                                  std::optional<double> media_seconds);

// ---- What the agent planned, carried through a workbench save ----
// The analysis gives times of the source as recorded; a save cuts it. A
// planned time inside a kept line stays with that line, moved as the cut
// moved the line.

// The usable lines of a line timeline (text and a positive length), in order.
std::vector<SourceLine> source_lines_of(const json::Array& timeline_lines);

// The line that holds the planned span's start, else its middle.
const SourceLine* line_holding(const std::vector<SourceLine>& lines, MsRange planned);

// A source time inside `line` on the edited timeline (clamped to the line).
std::int64_t edited_time(const SourceLine& line, std::int64_t source_ms);

// An item's planned span: `target_start_ms`/`target_end_ms`, else
// `target_start`/`target_end` in seconds.
std::optional<MsRange> planned_item_span(const json::Value& item);

// Each plan subtitle's span in the source: its own times, else the recognised
// words' (when the task has them).
std::vector<std::optional<MsRange>> planned_subtitle_spans(const json::Array& subtitles,
                                                           const std::optional<std::filesystem::path>& task_dir,
                                                           std::optional<double> media_seconds);

// What the assembly could not carry into the plan, for the job's warnings.
inline constexpr std::string_view kPlanWarningsKey = "assembly_warnings";
void record_plan_warning(json::Object& plan, std::string warning);
json::Array take_plan_warnings(json::Object& plan);

// ---- What the agent's preview shows ----

// After a workbench save the analysis' subtitles are shown as a job would
// generate them: `analysis`'s `subtitles` become the assembled plan's (the
// lines kept, with the styles and highlights that went with them). Without a
// saved line timeline, or when the plan cannot be assembled (the job would
// say why), the analysis stays as it is.
void show_generated_subtitles(const std::filesystem::path& analysis_file, json::Value& analysis);

// ---- Submission ----

// A source named by a relative path would be looked for beside the
// template's files: the refusal of an analysis whose `source_video` or
// `source_audio` (at its top or in its `generation_plan`) has one, or nothing.
std::optional<std::string> relative_source_refusal(const json::Value& analysis);

// What a job request cannot run with, said before it is queued: a video
// template analysis (`analysis_file`) with a relative source path. An
// analysis that cannot be read is left to the job, which reports it.
std::optional<std::string> refuse_job_request(const json::Object& request);

// ---- The generator ----

// The user's editing settings written into a plan: a plan's own
// `video_editing_settings` kept (always imported as compound fragments), else
// the normalised settings; `material_plan`'s `source_trim` always theirs.
void apply_video_editing_settings(json::Value& plan, const json::Value& settings);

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
