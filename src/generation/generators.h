#pragma once
// The generators that hand a plan or a layout design to the Python core: the
// hot template, the draft-engine command and the template designer, and the
// routing of a queued agent request to one of them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.h"
#include "app/result.h"
#include "generation/python_core.h"
#include "agent_context/runtime_context.h"

namespace tarvo::generation {

inline constexpr std::string_view kDraftDirPlaceholder =
    "未设置，请先在青禾 Tarvo 设置页开启 AI 剪辑并填写剪映草稿目录。";

struct GenerationEnv {
    const host::App* app = nullptr;
    PythonCoreLocation core;
    std::filesystem::path base_draft_dir;
};
GenerationEnv generation_env(const host::App* app);

// The hot-template plan run: fills the plan's own keys, writes
// <name>.generation_plan.json and runs the draft engine with the template as
// resource root.
Result<json::Value> run_hot_template_generation(const GenerationEnv& env, std::string_view template_dir,
                                                std::string_view config_file, std::string_view draft_output_dir,
                                                std::string_view plan_text, std::optional<std::string> stem);

// The agent's hot-template request (queued job or local API route).
Result<json::Object> generate_hot_template_from_request(const GenerationEnv& env,
                                                        agent_context::SharedRuntimeContext& context,
                                                        std::string_view request_text);

struct DraftEngineCommand {
    std::string generation_plan_json;
    std::string draft_output_dir;
    std::optional<std::string> resource_root;
    std::optional<std::string> template_manifest;
    bool legacy_plan = false;
    bool overwrite = false;
};
Result<json::Value> generate_draft_with_new_engine(const GenerationEnv& env, const DraftEngineCommand& command);

Result<json::Object> generate_template_designer_draft(const GenerationEnv& env,
                                                      agent_context::SharedRuntimeContext& context,
                                                      std::string_view request_text);

// The generator a video-template request goes to; joins with the plan
// assembly of video templates.
using VideoTemplateGenerator =
    std::function<Result<json::Object>(agent_context::SharedRuntimeContext&, const json::Value& request)>;

// Chooses the generator by `mode` (else `template_type`, else the presence of
// `analysis_file`) and runs it.
Result<json::Object> route_agent_template_request(const GenerationEnv& env, agent_context::SharedRuntimeContext& context,
                                                  const json::Value& request,
                                                  const VideoTemplateGenerator& video_template);

}  // namespace tarvo::generation
