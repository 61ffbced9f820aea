#pragma once
// The AI preset index (`ai-presets/index.json`, the page's list of key-subtitle
// presets, kept as the page sent it) and its light form for the agent
// (`ai-presets/ai-preset-index.json`: only the switched-on presets, fifteen
// members each).

#include <filesystem>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::presets {

// The data root joined with "ai-presets" and "index.json"; checks nothing.
std::filesystem::path ai_preset_index_path();

// The data root joined with "ai-presets" and "ai-preset-index.json".
std::filesystem::path ai_preset_light_index_path();

// The stored index, whatever JSON it holds; a missing or unreadable file, or
// text that is not JSON, gives an empty object. Never fails.
json::Value load_local_ai_preset_index();

// Stores the index unchanged, then its light index, then removes the older
// `subtitle-preset-index.json`, all under the index's StoreLock. Both files
// are replaced atomically; a stored index that cannot be read is set aside
// first rather than overwritten.
// Failures, in step order: "创建 AI 重点预设目录失败：…", "生成 AI 重点预设索引失败：…",
// "写入 AI 重点预设索引失败：…", "生成 AI 字幕预设轻量索引失败：…", "写入 AI 字幕预设轻量索引失败：…".
Status save_local_ai_preset_index(const json::Value& index);

// {schema_version: 2, kind: "ai_preset_index", enabled_preset_ids, presets}
// of the records whose `preset_id` is switched on. Pure.
json::Object build_ai_preset_light_index(const json::Value& index);

}  // namespace tarvo::presets
