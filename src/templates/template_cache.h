#pragma once
// The template cache scans: which configured templates hot-templates and
// video-templates hold, where each one's preset lies, whether it has a
// TemplateConfig and whether it is a replica.

#include <filesystem>
#include <string_view>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::templates {

// {name: {template_path, config_path, template_kind}} for every template
// folder of `cache_dir` whose copy holds preset_draft (itself or in a child
// folder). A missing cache folder is an empty object; only a cache folder
// that cannot be listed fails: "读取{label}缓存失败：…".
Result<json::Object> scan_template_cache(const std::filesystem::path& cache_dir, std::string_view label);

Result<json::Object> scan_hot_template_cache();    // label "爆款模板"
Result<json::Object> scan_video_template_cache();  // label "视频模板"

}  // namespace tarvo::templates
