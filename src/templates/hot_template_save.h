#pragma once
// Saving a hot template that the user configured in the page into the hot
// template cache: the preset copy, <slug>.assembly.json (the full
// parameters) and <slug>.template.json (the agent's brief built from it).

#include <optional>
#include <string>

#include "app/json.h"
#include "app/result.h"
#include "templates/local_library.h"

namespace tarvo::templates {

struct HotTemplateSaveRequest {
    std::string slug;
    std::optional<std::string> template_name;
    std::string template_dir;
    std::string template_config_json;
};

// {config_path, tool_dir, skill_dir} in this order.
struct TemplateConfigSaveResult {
    std::string config_path;
    std::string tool_dir;
    std::string skill_dir;
    json::Object to_json() const;
};

inline constexpr const char* kTextGroupingMeaning =
    "start_ms 相同或误差不超过 threshold_ms 的启用文字槽，视为同一个一级内容组；该字段只辅助 Agent 理解文案结构，不改变最终替换槽位。";

// Saves of one slug take turns, in this client and across clients (the
// template folder's lock). The new folder is built beside the current one and
// put in its place whole, so a failure or a kill leaves the previous template.
Result<TemplateConfigSaveResult> save_hot_template_config(const HotTemplateSaveRequest& request, const KitFolders& kit);

}  // namespace tarvo::templates
