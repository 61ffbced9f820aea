/*
 * Turns an agent's JSON request into a draft: the request is parsed, the plan or layout design is
 * completed and written to a request file, and an engine run is started on that file.
 * route_agent_template_request picks between the hot template, video template and designer paths;
 * the video path is handed in by the caller as a function. The other entry points can also be
 * called directly. Errors come back as Result values, and a failed step ends the call before the
 * later ones. Request file names come from a given id or a hash of the input, and a guard on that
 * name is held across the write and the run.
 */
#include "generation/generators.h"

#include <system_error>

#include "app/fs.h"
#include "app/json_members.h"
#include "app/paths.h"
#include "app/text.h"
#include "generation/requests.h"
#include "sucai/usage.h"

namespace tarvo::generation {

using json::member;

namespace fs = std::filesystem;

namespace {

Result<json::Value> parse_request(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail("解析 Agent JSON 失败：" + parsed.error());
    return std::move(*parsed);
}

// Missing and blank text both become no path, so the engine request never carries an empty one.
std::optional<fs::path> optional_path(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trim_path_text(*text);
    if (trimmed.empty()) return std::nullopt;
    return fs::path(trimmed);
}

}  // namespace

GenerationEnv generation_env(const host::App* app) {
    return {.app = app, .core = resolve_python_core_location(app), .base_draft_dir = resolve_base_draft_dir(app)};
}

// Takes the plan as text and forces the fields that the caller decides into it before the run. The
// stem, when given, names the request file; without it the name is hashed from the inputs.
Result<json::Value> run_hot_template_generation(const GenerationEnv& env, std::string_view template_dir,
                                                std::string_view config_file, std::string_view draft_output_dir,
                                                std::string_view plan_text, std::optional<std::string> stem) {
    auto plan = json::parse(trim_unicode(plan_text));
    if (!plan) return fail("解析 generation_plan_json 失败：" + plan.error());
    if (!plan->is_object()) return fail(std::string("generation_plan_json 必须是 JSON object。"));
    auto& object = plan->get_object();
    // These four assignments replace whatever the plan itself held under the same keys.
    object["mode"] = "hot_template";
    object["template_dir"] = template_dir;
    object["template_config_file"] = config_file;
    object["base_draft_dir"] = display_path(env.base_draft_dir);
    const std::string written = json::write_compact(*plan);
    // The line breaks keep the parts apart in the hash: "a" with "bc" and "ab" with "c" would
    // otherwise join to the same text. The plan text is hashed as received, before the fields
    // above were added.
    const std::string name =
        stem ? sanitize_request_id(*stem)
             : hashed_request_name("hot-template-", std::string(template_dir) + "\n" + std::string(config_file) + "\n" +
                                                        std::string(plan_text));
    // Must come before the write and live until the return, since equal inputs lead to the same
    // file name and the engine reads that file during its run.
    RequestFileGuard guard(name);
    const fs::path plan_path = TRY(write_request_file(name + ".generation_plan.json", written, "写入 AI 剪辑计划失败："));
    DraftEngineRequest request{.plan_path = plan_path,
                               .draft_output_dir = trim_path_text(draft_output_dir),
                               .resource_root = fs::path(trim_path_text(template_dir)),
                               .legacy_plan = true,
                               .overwrite = false};
    json::Value draft = TRY(run_draft_engine(env.core, request));
    // Reached only after a successful run, so a failed one records no usage. The plan passed on
    // includes the forced fields.
    sucai::record_sucai_material_usage(draft, *plan, name, request.draft_output_dir);
    return draft;
}

// Resolves the slug, the request id and the drafts folder, then leaves the run to
// run_hot_template_generation.
Result<json::Object> generate_hot_template_from_request(const GenerationEnv& env,
                                                        agent_context::SharedRuntimeContext& context,
                                                        std::string_view request_text) {
    const json::Value request = TRY(parse_request(request_text));
    const std::string template_dir = TRY(require_string_field(request, "template_dir"));
    const std::string config_file = TRY(require_string_field(request, "template_config_file"));
    const std::string plan_source = TRY(read_generation_plan_json(request));
    auto plan = json::parse(plan_source);
    if (!plan) return fail("解析 generation_plan_json 失败：" + plan.error());
    // The slug is the request's own; a template_slug that is no text clears it.
    std::string slug;
    if (const json::Value* s = member(request, "template_slug")) {
        // With template_slug set to 5 and template_name to "A" the slug is empty; the name is a
        // fallback only when the slug key is absent.
        slug = s->is_string() ? std::string(s->get_string()) : std::string();
    } else {
        slug = json::string_member_or_empty(request, "template_name");
    }
    // A plan that is not an object passes through unchanged here and is refused by
    // run_hot_template_generation.
    if (plan->is_object()) plan->get_object()["template_slug"] = slug;
    const std::string plan_text = json::write_compact(*plan);
    // The hash is taken after the slug was set, so requests that differ only in slug get different
    // ids. The stem goes back in the reply as it is, while the file name is built from its
    // sanitized form.
    const std::string stem = request_id_text(request).value_or(
        hashed_request_name("hot-template-", template_dir + "\n" + config_file + "\n" + plan_text));
    const std::string drafts = TRY(check_runtime_context(
        context, {.requested_dir = json::string_member_or_empty(request, "draft_output_dir"), .placeholder = kDraftDirPlaceholder}));
    json::Value draft = TRY(run_hot_template_generation(env, template_dir, config_file, drafts, plan_text, stem));
    json::Object reply;
    reply["ok"] = true;
    reply["request_id"] = stem;
    reply["draft"] = std::move(draft);
    return reply;
}

// Here the plan is parsed to validate it and to record usage; the engine gets the caller's text
// exactly as given, not a rewritten copy.
Result<json::Value> generate_draft_with_new_engine(const GenerationEnv& env, const DraftEngineCommand& command) {
    auto plan = json::parse(trim_unicode(command.generation_plan_json));
    if (!plan) return fail("解析 generation_plan_json 失败：" + plan.error());
    if (!plan->is_object()) return fail(std::string("generation_plan_json 必须是 JSON object。"));
    const fs::path drafts = trim_path_text(command.draft_output_dir);
    std::error_code error;
    // The error_code overload does not throw, so a folder that cannot be examined is reported like
    // a missing one.
    if (!fs::is_directory(drafts, error)) return fail("剪映草稿目录不存在：" + display_path(drafts));
    // Only the plan text is hashed, so commands with the same plan share a name and a guard even
    // when their folders or flags differ.
    const std::string name = hashed_request_name("draft-engine-", command.generation_plan_json);
    RequestFileGuard guard(name);
    const fs::path plan_path =
        TRY(write_request_file(name + ".json", command.generation_plan_json, "写入新草稿引擎计划失败："));
    DraftEngineRequest request{.plan_path = plan_path,
                               .draft_output_dir = drafts,
                               .resource_root = optional_path(command.resource_root),
                               .template_manifest = optional_path(command.template_manifest),
                               .legacy_plan = command.legacy_plan,
                               .overwrite = command.overwrite};
    json::Value draft = TRY(run_draft_engine(env.core, request));
    sucai::record_sucai_material_usage(draft, *plan, name, drafts);
    return draft;
}

// Accepts the design from a file, as an inline object or as JSON text, brings all three to one
// object and writes that out as the request file for the runner.
Result<json::Object> generate_template_designer_draft(const GenerationEnv& env,
                                                      agent_context::SharedRuntimeContext& context,
                                                      std::string_view request_text) {
    const json::Value request = TRY(parse_request(request_text));
    const auto id = request_id_text(request);
    const std::string name = id ? sanitize_request_id(*id) : hashed_request_name("template-designer-", request_text);

    // Only the first of the two path keys that is present counts.
    std::optional<std::string> source_text;
    for (const char* key : {"layout_design_file", "layout_design_path"}) {
        if (const json::Value* v = member(request, key)) {
            if (v->is_string() && !is_blank(v->get_string())) source_text = trim_unicode_copy(v->get_string());
            // Stops even when the value was blank or no text: with an empty layout_design_file,
            // layout_design_path is not consulted and the inline layout_design is used instead.
            break;
        }
    }
    json::Value design;
    if (source_text) {
        const fs::path file = trim_path_text(*source_text);
        auto text = read_file(file);
        if (!text) return fail("读取 layout_design.json 失败：" + text.error());
        auto parsed = json::parse(*text);
        if (!parsed) return fail("解析 layout_design.json 失败：" + parsed.error());
        if (!parsed->is_object()) return fail(std::string("layout_design.json 必须是 JSON object。"));
        design = std::move(*parsed);
        std::error_code error;
        // A bare file name such as "design.json" has an empty parent path, which stands for the
        // current directory.
        const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
        // The design is written to a new file below, so its original folder is noted here unless
        // the design names one itself. canonical fails on a path that does not exist, hence the
        // check first.
        if (!design.get_object().contains("task_dir") && exists_at(folder)) {
            const fs::path canonical = fs::canonical(folder, error);
            if (error) return fail(os_error_text(error));
            design.get_object()["task_dir"] = display_path(canonical);
        }
    } else {
        const json::Value* inline_design = member(request, "layout_design");
        if (inline_design == nullptr) return fail(std::string("缺少 layout_design_file 或 layout_design。"));
        if (inline_design->is_object()) {
            design = *inline_design;
        } else if (inline_design->is_string()) {
            auto parsed = json::parse(trim_unicode(inline_design->get_string()));
            if (!parsed) return fail("解析 layout_design 失败：" + parsed.error());
            if (!parsed->is_object()) return fail(std::string("layout_design.json 必须是 JSON object。"));
            design = std::move(*parsed);
        } else {
            return fail(std::string("layout_design 必须是 JSON object 或 JSON 字符串。"));
        }
    }
    for (const char* key : {"draft_name", "audio_path", "source_audio_path", "cover_path", "source_image_path"}) {
        const json::Value* v = member(request, key);
        // The design wins: a request value fills in only a key the design lacks, and a key present
        // with null counts as present.
        if (v != nullptr && !design.get_object().contains(key)) design.get_object()[key] = *v;
    }

    const json::Value* requested = member(request, "draft_output_dir");
    const std::string drafts = TRY(check_runtime_context(
        context, {.requested_dir = requested != nullptr && requested->is_string() ? std::string(requested->get_string()) : "",
                  .missing_folder_text = "剪映草稿目录不存在: "}));

    RequestFileGuard guard(name);
    const fs::path file =
        TRY(write_request_file(name + ".layout_design.json", json::write_pretty(design), "写入 layout_design.json 失败："));
    // One file serves as both plan and template config, and its folder stands in for the template
    // folder.
    PythonCoreRunRequest run{.mode = "template_designer",
                             .plan = file,
                             .template_config = file,
                             .template_dir = file.parent_path(),
                             .draft_output_dir = trim_unicode_copy(drafts),
                             .base_draft_dir = env.base_draft_dir};
    json::Value draft = TRY(run_python_core_runner(env.core, run, false));
    json::Object reply;
    reply["ok"] = true;
    reply["request_id"] = name;
    reply["layout_design_file"] = display_path(file);
    // Null tells the caller that the design came inline; otherwise this is the trimmed path text
    // from the request, not the resolved path.
    reply["source_layout_design_file"] = source_text ? json::Value(*source_text) : json::Value(nullptr);
    reply["draft"] = std::move(draft);
    return reply;
}

// Unknown mode names are an error rather than a fall back to the default, while a blank or
// non-text mode counts as not chosen.
Result<json::Object> route_agent_template_request(const GenerationEnv& env, agent_context::SharedRuntimeContext& context,
                                                  const json::Value& request,
                                                  const VideoTemplateGenerator& video_template) {
    // A mode key that is present decides, even when it holds nothing usable.
    const json::Value* mode = member(request, "mode");
    // With mode set to "" and template_type to "hot_template", template_type is not read and the
    // default below applies.
    if (mode == nullptr) mode = member(request, "template_type");
    std::optional<std::string> chosen;
    if (mode != nullptr && mode->is_string() && !is_blank(mode->get_string())) chosen = trim_unicode_copy(mode->get_string());
    enum class Generator { hot, video, designer };
    // The default, used when no mode was chosen: the mere presence of analysis_file selects the
    // video path. An explicit mode overrides it, so "hot_template" together with analysis_file
    // stays hot.
    Generator generator = member(request, "analysis_file") != nullptr ? Generator::video : Generator::hot;
    if (chosen) {
        if (*chosen == "template_designer" || *chosen == "template-designer") {
            generator = Generator::designer;
        } else if (*chosen == "video_template" || *chosen == "video-template") {
            generator = Generator::video;
        } else if (*chosen == "hot_template" || *chosen == "hot-template") {
            generator = Generator::hot;
        } else {
            return fail("不支持的 AI 剪辑模式：" + *chosen);
        }
    }
    if (generator == Generator::video) return video_template(context, request);
    // The other two generators take text, so the request is serialised again. A name hashed from
    // it therefore does not depend on the whitespace of the original request.
    const std::string text = json::write_compact(request);
    if (generator == Generator::designer) return generate_template_designer_draft(env, context, text);
    return generate_hot_template_from_request(env, context, text);
}

}  // namespace tarvo::generation
