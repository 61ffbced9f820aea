// The video-template generator: from an agent request (or a workbench task's
// analysis) to the plan file, the draft engine and the draft it wrote.

#include "generation/video_template.h"

#include <sys/stat.h>

#include <system_error>

#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/text.h"
#include "generation/requests.h"
#include "generation/values.h"
#include "layout_cover/library_paths.h"
#include "sucai/usage.h"
#include "templates/library_paths.h"
#include "workbench/video_template_subtitles.h"

namespace tarvo::generation {

namespace fs = std::filesystem;

namespace {

using detail::member;

// Takes a request to a finished draft: it completes the plan, writes it to a file, runs the draft
// engine on it and reports the result. generate_video_template_from_request drives this; when the
// request names an analysis file, body_from_analysis first replaces the request with a body whose
// plan is merged from saved files, assembled and checked. User settings are copied out of the
// shared runtime context before the plan is serialised, because the serialised text is both what
// the engine reads and what the default request name is made from. show_generated_subtitles uses
// the same assembly but stops before the engine.
constexpr const char* kDefaultSlug = "video_template";

// Paths relative to the task folder, in order of preference: the first one that exists becomes the
// plan's source audio.
constexpr const char* kSourceAudioCandidates[] = {
    "input/source.mp3", "input/source.wav", "input/source.m4a", "input/source.aac",
    "speech/voice.mp3", "speech/source.mp3", "voice.mp3",       "source.mp3",
};

bool non_blank_text(const json::Value* value) {
    const auto text = detail::as_text(value);
    return text && !is_blank(*text);
}

// -1 for anything that is not a plain integer within int64.
std::int64_t ms_or(const json::Value* value, std::int64_t fallback) {
    // The fallback is the caller's choice: check_light_ip_continuity passes -1 for segment times
    // and 0 for the timeline duration. A float such as 1000.0 also gets the fallback, as as_int64
    // takes integers alone.
    return detail::as_int64(value).value_or(fallback);
}

// A source entry whose `file_path` is missing or blank counts as not given, which lets
// body_from_analysis look for audio in the task folder.
bool file_path_given(const json::Object& plan, std::string_view key) {
    const auto* source = plan.if_contains(key);
    return source != nullptr && non_blank_text(member(*source, "file_path"));
}

}  // namespace

// Looks at both sources in the analysis itself and then in its `generation_plan`, and words a
// refusal for the first relative path found. "input/talk.mp4" is refused, "/data/talk.mp4" passes.
// A missing or blank path is no reason to refuse here.
std::optional<std::string> relative_source_refusal(const json::Value& analysis) {
    const json::Value* plan = member(analysis, "generation_plan");
    for (const json::Value* holder : {&analysis, plan}) {
        // The analysis may have no plan of its own, in which case `plan` is null.
        if (holder == nullptr) continue;
        for (const char* key : {"source_video", "source_audio"}) {
            const json::Value* source = member(*holder, key);
            if (source == nullptr) continue;
            const auto path = detail::as_text(member(*source, "file_path"));
            if (!path || is_blank(*path) || fs::path(trim_unicode_copy(*path)).is_absolute()) continue;
            return "分析文件中 " + std::string(key) + ".file_path 是相对路径（" + trim_unicode_copy(*path) +
                   "），客户端无法确定它指向哪个文件：请写源素材的绝对路径，例如 /home/用户/任务/input/talk.mp4。";
        }
    }
    return std::nullopt;
}

// An early answer for a request that names an analysis. A file that cannot be read or parsed gives
// no refusal here; body_from_analysis meets the same file later and reports that failure with its
// cause.
std::optional<std::string> refuse_job_request(const json::Object& request) {
    const auto analysis_file = detail::as_text(request.if_contains("analysis_file"));
    if (!analysis_file || is_blank(*analysis_file)) return std::nullopt;
    const auto analysis = read_json_file(fs::path(trim_unicode_copy(*analysis_file)));
    if (!analysis) return std::nullopt;
    return relative_source_refusal(*analysis);
}

namespace {

// The request body a task analysis stands for, with its plan completed.
Result<json::Value> body_from_analysis(const json::Value& request, const std::string& analysis_text) {
    const fs::path analysis_file(analysis_text);
    auto text = read_file(analysis_file);
    if (!text) return fail("读取 video_template_analysis.json 失败：" + text.error());
    auto parsed = json::parse(*text);
    if (!parsed) return fail("解析 video_template_analysis.json 失败：" + parsed.error());
    json::Value analysis = std::move(*parsed);
    // Tested again here, so the rule holds for callers that did not go through refuse_job_request.
    if (auto refused = relative_source_refusal(analysis)) return fail(std::move(*refused));
    // Must come before the copying below, which carries the analysis's `subtitles` into the plan.
    workbench::build_video_template_subtitles(analysis);

    json::Object body;
    // The client body is optional: without a readable JSON object the body starts empty and is
    // filled from the request and the analysis.
    if (auto client = read_json_file(analysis_file.parent_path() / "video_template_client_body.json");
        client && client->is_object()) {
        body = std::move(client->get_object());
    }
    for (const char* key : {"template_slug", "template_name", "template_dir", "template_config_file", "request_id"}) {
        // For these keys the saved client body wins, then the request, then the analysis.
        if (body.contains(key)) continue;
        if (const auto* value = member(request, key)) {
            body[key] = *value;
        } else if (const auto* own = member(analysis, key)) {
            body[key] = *own;
        }
    }

    const auto task_dir = task_dir_of_analysis_file(analysis_file);
    json::Value plan = json::Object();
    const auto output_dir = task_output_dir(analysis_file);
    // The starting plan is the one saved in the output folder, else the analysis's own, else the
    // client body's. The three are not merged; the first one present is taken whole.
    if (auto saved = output_dir ? read_json_file(*output_dir / "video_template_plan.json") : std::nullopt) {
        plan = std::move(*saved);
    } else if (const auto* own = member(analysis, "generation_plan")) {
        plan = *own;
    } else if (const auto* given = body.if_contains("generation_plan")) {
        plan = *given;
    }

    // A plan that is not an object skips the completion and the checks and goes into the body as
    // it is.
    if (auto* object = plan.if_object()) {
        if (const auto* name = member(analysis, "draft_name")) object->insert_or_assign("draft_name", *name);
        // These keys fill gaps alone: what the starting plan already holds stays.
        for (const char* key : {"source_video", "source_audio", "source_srt", "material_plan", "subtitle_strategy"}) {
            const auto* value = member(analysis, key);
            if (value != nullptr && !object->contains(key)) object->insert_or_assign(key, *value);
        }
        // These overwrite the starting plan, so a title or subtitle edited in the analysis after
        // the plan was saved takes effect.
        for (const char* key : {"title", "subtitles", "favorite_selection"}) {
            if (const auto* value = member(analysis, key)) object->insert_or_assign(key, *value);
        }
        // A literal true is required; a text "true" or a 1 does not switch it on.
        if (const auto* allow = member(request, "allow_quality_warnings"); allow != nullptr && allow->is_bool() &&
                                                                              allow->get_bool()) {
            object->insert_or_assign("allow_quality_warnings", true);
        }
        // The search for audio runs when neither source has a usable path, so a source named by
        // the plan is not replaced by a file that happens to lie in the task folder.
        if (!file_path_given(*object, "source_video") && !file_path_given(*object, "source_audio") && task_dir) {
            for (const char* candidate : kSourceAudioCandidates) {
                const fs::path path = *task_dir / candidate;
                if (!is_regular_file_at(path)) continue;
                json::Object audio;
                audio["file_path"] = display_path(path);
                object->insert_or_assign("source_audio", std::move(audio));
                break;
            }
        }
        TRY(assemble_video_template_plan(*object, request, analysis_file));
        // Runs after the assembly, because it judges the segments and the duration the assembly
        // leaves in the plan. `object` points into `plan`, so the changes made through it are seen
        // here.
        TRY(check_light_ip_continuity(plan));
    }
    body.insert_or_assign("generation_plan", std::move(plan));
    return json::Value(std::move(body));
}

// `template_slug` when present (text as it is, anything else the default),
// else `template_name` the same way.
std::string plan_slug(const json::Value& request) {
    for (const char* key : {"template_slug", "template_name"}) {
        // The first key present decides, even when its value is no text. With a `template_slug` of
        // 5 and a `template_name` of "a" this gives the default slug, while reply_slug skips the
        // number and gives "a".
        if (const auto* value = member(request, key)) return value->is_string() ? std::string(value->get_string()) : kDefaultSlug;
    }
    return kDefaultSlug;
}

// The first of the two that is text.
std::string reply_slug(const json::Value& request) {
    for (const char* key : {"template_slug", "template_name"}) {
        if (const auto text = detail::as_text(member(request, key))) return std::string(*text);
    }
    return kDefaultSlug;
}

// What the generator needs from the runtime context, held by value, so the engine run later on
// does not reach back into the shared object.
struct ContextCopy {
    std::string drafts_dir;
    json::Value video_editing_settings;
};

// Checks and copies inside one with_runtime_context call, so the folder and the editing settings
// come from the same state. It fails when AI editing is off, or when the draft folder is blank or
// does not exist.
Result<ContextCopy> read_context(agent_context::SharedRuntimeContext& shared) {
    auto copied = agent_context::with_runtime_context(shared, [](agent_context::AgentApiRuntimeContext& context) -> Result<ContextCopy> {
        if (!context.ai_editing_enabled) return fail(std::string("请先在青禾 Tarvo 设置页开启 AI 剪辑。"));
        std::string folder = trim_unicode_copy(context.draft_output_dir);
        if (folder.empty()) return fail(std::string("请先在青禾 Tarvo 设置页填写剪映草稿目录。"));
        std::error_code error;
        // The overload with an error code keeps a file system error from throwing; it then counts
        // as a missing folder.
        if (!fs::is_directory(folder, error)) return fail("剪映草稿目录不存在: " + folder);
        return ContextCopy{folder, context.video_editing_settings};
    });
    if (!copied) return fail(copied.error());
    return std::move(*copied);
}

}  // namespace

// Requires the light IP segments to cover the timeline from 0 without gap or overlap, each with a
// material path, and the timeline to last at least until the last one ends. Segments 0–1200 and
// 1200–3000 pass with a duration of 3000; a second segment starting at 1250 fails, since 1200 was
// expected. A plan without a `light_ip_plan` object has nothing to check and passes.
Status check_light_ip_continuity(const json::Value& plan) {
    const auto* light_ip = member(plan, "light_ip_plan");
    if (light_ip == nullptr || !light_ip->is_object()) return {};
    const auto* segments = member(*light_ip, "segments");
    if (segments == nullptr || !segments->is_array()) return fail(std::string("轻 IP 计划缺少 segments，请重新分析后再生成草稿"));
    if (segments->get_array().empty()) return fail(std::string("轻 IP 计划没有任何片段，请重新分析后再生成草稿"));
    std::int64_t expected = 0;
    std::size_t n = 0;
    for (const auto& segment : segments->get_array()) {
        ++n;
        if (!segment.is_object()) return fail("轻 IP 第 " + std::to_string(n) + " 个片段格式无效");
        const auto id = detail::as_text(member(segment, "segment_id"));
        const std::string label = id && !is_blank(*id) ? trim_unicode_copy(*id) : "第 " + std::to_string(n) + " 个片段";
        // A missing start becomes -1, which can never equal the expected time; a missing end
        // becomes -1 and fails as not after the start.
        const std::int64_t start = ms_or(member(segment, "target_start_ms"), -1);
        const std::int64_t end = ms_or(member(segment, "target_end_ms"), -1);
        if (end <= start || start != expected) {
            return fail("轻 IP 计划片段 " + label + " 时间不连续：期望从 " + std::to_string(expected) + "ms 开始，实际为 " +
                        std::to_string(start) + "\u2013" + std::to_string(end) + "ms");
        }
        // `path` is read when `file_path` is absent; a `file_path` that is present but blank still
        // fails.
        if (!non_blank_text(detail::member_else(segment, "file_path", "path"))) {
            return fail("轻 IP 计划片段 " + label + " 缺少素材路径");
        }
        // The end of this segment is where the next must begin.
        expected = end;
    }
    // A missing duration counts as 0 and fails, because at least one segment with a positive
    // length came before.
    const std::int64_t duration = ms_or(member(plan, "timeline_duration_ms"), 0);
    if (duration < expected) {
        return fail("轻 IP 计划版本不一致：最后片段结束于 " + std::to_string(expected) + "ms，但草稿总时长只有 " +
                    std::to_string(duration) + "ms");
    }
    return {};
}

// Puts the user's editing settings into the plan. Settings the plan already carries are kept,
// except that `fragment_import_mode` is set to "compound" either way. The `source_trim` of an
// existing material plan comes from the settings passed in, not from those in the plan. A plan
// that is not an object is left alone.
void apply_video_editing_settings(json::Value& plan, const json::Value& settings) {
    auto* object = plan.if_object();
    if (object == nullptr) return;
    auto normalized = agent_context::normalize_video_editing_settings(settings);
    // The normalised settings must contain `source_trim`, as `at` throws on a missing key.
    const auto source_trim = normalized.as_object().at("source_trim");
    if (!object->contains("video_editing_settings")) (*object)["video_editing_settings"] = normalized;
    if (auto* own = (*object)["video_editing_settings"].if_object()) own->insert_or_assign("fragment_import_mode", "compound");
    if (auto* material = object->if_contains("material_plan"); material != nullptr && material->is_object()) {
        material->as_object().insert_or_assign("source_trim", source_trim);
    }
}

// The name is derived from the content, so the same template and plan text lead to the same name.
// White space around the two paths makes no difference, while the plan text counts exactly as
// written.
std::string video_template_request_name(std::string_view template_dir, std::string_view config_file,
                                        std::string_view plan_text) {
    return hashed_request_name("video-template-", trim_unicode_copy(template_dir) + "\n" +
                                                      trim_unicode_copy(config_file) + "\n" + std::string(plan_text));
}

// Trusts the folder the engine reports and otherwise builds it from the drafts folder and the
// draft name.
DraftFolder generated_draft_dir(const json::Value& result, std::string_view drafts_dir, std::string_view draft_name) {
    if (const auto dir = detail::as_text(member(result, "draft_dir")); dir && !is_blank(*dir)) {
        return {std::string(draft_name), fs::path(trim_unicode_copy(*dir))};
    }
    return {std::string(draft_name), fs::path(trim_unicode_copy(drafts_dir)) / std::string(draft_name)};
}

// Without a folder known from the engine's answer, searches the drafts folder for the plan's draft
// name or that name followed by "_" and more, and takes the most recently modified. For "talk",
// the folders "talk" and "talk_2" are candidates and "talk2" is not. A blank name finds nothing,
// since it would otherwise accept unrelated folders.
std::optional<DraftFolder> find_actual_draft_dir(const std::optional<DraftFolder>& generated,
                                                 std::string_view drafts_dir, std::string_view draft_name) {
    if (generated) return generated;
    const std::string name = trim_unicode_copy(draft_name);
    if (name.empty()) return std::nullopt;
    std::optional<DraftFolder> latest;
    std::int64_t latest_seconds = 0;
    for (const auto& entry : list_dir_sorted(fs::path(trim_unicode_copy(drafts_dir)))) {
        std::error_code error;
        if (!entry.is_directory(error) || error) continue;
        const std::string entry_name = entry.path().filename().string();
        // The name ends up in the JSON reply, which has to be valid UTF-8.
        if (!is_valid_utf8(entry_name)) continue;
        if (entry_name != name && !entry_name.starts_with(name + "_")) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        const std::int64_t seconds = std::max<std::int64_t>(st.st_mtim.tv_sec, 0);
        // Times are compared in whole seconds; on a tie the folder later in the sorted listing
        // wins.
        if (!latest || seconds >= latest_seconds) {
            latest = DraftFolder{entry_name, entry.path()};
            latest_seconds = seconds;
        }
    }
    return latest;
}

// Replaces the analysis's subtitles with those a generation would use, so both show the same
// lines. The plan is rebuilt from the file on disk, not from the `analysis` passed in, so changes
// held in memory alone are not reflected. It reports no error: whatever goes wrong, `analysis`
// keeps the subtitles it had.
void show_generated_subtitles(const fs::path& analysis_file, json::Value& analysis) {
    const auto task_dir = task_dir_of_analysis_file(analysis_file);
    auto* object = analysis.if_object();
    if (!task_dir || object == nullptr || !is_regular_file_at(*task_dir / "edit" / "line_timeline.json")) return;
    auto body = body_from_analysis(json::Object(), display_path(analysis_file));
    if (!body) return;
    const auto* plan = member(*body, "generation_plan");
    if (plan == nullptr) return;
    const auto* applied = member(*plan, "workbench_applied");
    const auto* subtitles = member(*plan, "subtitles");
    // Without the flag the subtitles were not rebuilt from the timeline, and showing them would
    // gain nothing.
    if (applied == nullptr || !applied->is_bool() || !applied->get_bool() || subtitles == nullptr ||
        !subtitles->is_array()) {
        return;
    }
    object->insert_or_assign("subtitles", *subtitles);
}

Result<json::Object> generate_video_template_from_request(const GenerationEnv& env,
                                                          agent_context::SharedRuntimeContext& context,
                                                          json::Value request) {
    if (const auto analysis = detail::as_text(member(request, "analysis_file")); analysis && !is_blank(*analysis)) {
        // From here on `request` is the assembled body, so the template fields, the request id and
        // the slug below are read from it and no longer from what the caller sent.
        request = TRY(body_from_analysis(request, trim_unicode_copy(*analysis)));
    }
    const std::string template_dir = TRY(require_string_field(request, "template_dir"));
    const std::string config_file = TRY(require_string_field(request, "template_config_file"));
    if (!is_regular_file_at(config_file)) {
        return fail("视频模板配置文件不存在，可能这个模板已经被删除或移动。请在青禾 Tarvo 重新选择/下载模板后再生成。\n缺失文件: " +
                    display_path(config_file));
    }
    const std::string plan_source = TRY(read_generation_plan_json(request));
    auto parsed = json::parse(plan_source);
    if (!parsed) return fail("解析 generation_plan_json 失败：" + parsed.error());
    json::Value plan = std::move(*parsed);
    // May be empty; the search for the draft folder then relies on the name the engine returns.
    const std::string draft_name(detail::as_text(member(plan, "draft_name")).value_or(""));

    const ContextCopy settings_copy = TRY(read_context(context));
    apply_video_editing_settings(plan, settings_copy.video_editing_settings);
    json::Array dropped;
    json::Array planned_warnings;
    if (auto* object = plan.if_object()) {
        // Collected before the plan is serialised and kept for the reply, where they become
        // `dropped_subtitles` and part of `warnings`.
        dropped = take_dropped_subtitles(*object);
        planned_warnings = take_plan_warnings(*object);
        // These keys overwrite whatever the plan says, so an old saved plan cannot send the draft
        // to a former folder or template.
        object->insert_or_assign("draft_output_dir", settings_copy.drafts_dir);
        object->insert_or_assign("template_dir", display_path(template_dir));
        object->insert_or_assign("template_config_file", display_path(config_file));
        object->insert_or_assign("base_draft_dir", display_path(env.base_draft_dir));
        const fs::path layout_index = layout_cover::layout_template_index_path();
        // Without an index file at that place, a value already in the plan stays.
        if (is_regular_file_at(layout_index)) object->insert_or_assign("layout_template_index_file", display_path(layout_index));
        object->insert_or_assign("template_slug", plan_slug(request));
    }
    // Nothing may change the plan for the engine after this line: the file and the derived name
    // both use this text.
    const std::string plan_text = json::write_compact(plan);
    const auto id = request_id_text(request);
    const std::string name = id ? sanitize_request_id(*id) : video_template_request_name(template_dir, config_file, plan_text);

    // Taken before the file is written and held until the function returns, so it spans the engine
    // run as well.
    RequestFileGuard guard(name);
    const fs::path plan_path =
        TRY(write_request_file(name + ".generation_plan.json", plan_text, "写入 AI 剪辑计划失败："));
    // A replica keeps its manifest in the template folder or in its copy.
    const auto manifest = templates::replica_manifest(fs::path(trim_path_text(template_dir)),
                                                      fs::path(trim_path_text(config_file)));
    // A template manifest and a resource root exclude each other here: the template folder is
    // passed as the root when no manifest was found.
    DraftEngineRequest engine{.plan_path = plan_path,
                              .draft_output_dir = settings_copy.drafts_dir,
                              .resource_root = manifest ? std::nullopt : std::optional<fs::path>(template_dir),
                              .template_manifest = manifest,
                              .legacy_plan = true,
                              .overwrite = false};
    json::Value draft = TRY(run_draft_engine(env.core, engine));

    std::optional<DraftFolder> generated;
    // The name the engine reports is preferred; without it `generated` stays empty and
    // find_actual_draft_dir searches by the plan's name.
    if (const auto written = detail::as_text(member(draft, "draft_name")); written && !is_blank(*written)) {
        generated = generated_draft_dir(draft, settings_copy.drafts_dir, trim_unicode_copy(*written));
    }
    if (const auto found = find_actual_draft_dir(generated, settings_copy.drafts_dir, draft_name);
        found && draft.is_object()) {
        draft.get_object().insert_or_assign("actual_draft_name", found->first);
        draft.get_object().insert_or_assign("actual_draft_dir", display_path(found->second));
    }
    // Has to come before `draft` is moved into the reply, and after the actual folder has been
    // added to it.
    sucai::record_sucai_material_usage(draft, plan, name, fs::path(trim_unicode_copy(settings_copy.drafts_dir)));

    json::Object reply;
    reply["ok"] = true;
    reply["request_id"] = name;
    reply["template_slug"] = reply_slug(request);
    reply["draft"] = std::move(draft);
    reply["generation_plan_file"] = display_path(plan_path);
    // A line that does not reach the draft is never left out without a word:
    // the agent reads these and tells the user.
    json::Array warnings;
    for (const auto& line : dropped) {
        // Members missing from a dropped line turn into empty text, so the warning is still given.
        warnings.emplace_back("字幕 " + std::string(detail::as_text(member(line, "line_id")).value_or("")) + "「" +
                              std::string(detail::as_text(member(line, "text")).value_or("")) + "」未放入草稿：" +
                              std::string(detail::as_text(member(line, "reason")).value_or("")));
    }
    // What the assembly could not carry over from the agent's plan.
    for (auto& warning : planned_warnings) warnings.push_back(std::move(warning));
    // And what the draft engine could not apply (a title without a place, a
    // highlight the template's texts cannot show, a preset it cannot read).
    if (const auto* engine_warnings = member(reply["draft"], "warnings"); engine_warnings != nullptr && engine_warnings->is_array()) {
        for (const auto& warning : engine_warnings->get_array()) {
            if (warning.is_string()) warnings.push_back(warning);
        }
    }
    // Moved after the loop above has read its lines.
    reply["dropped_subtitles"] = std::move(dropped);
    reply["warnings"] = std::move(warnings);
    return reply;
}

// The returned function owns its copy of `env`, so it may outlive the caller's. The request
// arrives as a const reference and is copied into the by-value parameter, which lets the generator
// replace it without touching the caller's.
VideoTemplateGenerator video_template_generator(GenerationEnv env) {
    return [env = std::move(env)](agent_context::SharedRuntimeContext& context, const json::Value& request) {
        return generate_video_template_from_request(env, context, request);
    };
}

}  // namespace tarvo::generation
