#pragma once
// A preset draft read as a hot template: the text and media slots the agent
// fills, the texts and media left out, the content groups of text slots that
// start together, the music, the resource files the draft names, and the
// template's orientation and duration. Reads two files, writes nothing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::templates {

inline constexpr const char* kHotTemplateGeneratorHint =
    "由 Agent 按 Skill SOP 检查 Python 环境并调用本地工具包完成模板替换。";

// The HotTemplateAnalysis of <template_dir>/preset_draft/draft_content.json,
// with the manifest of the template folder. Fails only before the draft is
// parsed: "预设缺少 preset_draft/draft_content.json，无法分析为爆款模板。",
// "读取模板 draft_content.json 失败：…", "解析模板 draft_content.json 失败：…".
Result<json::Object> analyze_hot_template_draft(const std::filesystem::path& template_dir,
                                                std::string_view template_slug, std::string_view template_name);

// The same analysis of a draft already parsed, with the manifest given.
json::Object analyze_hot_template_document(const json::Value& draft, const json::Value& manifest,
                                           std::string_view template_slug, std::string_view template_name);

// A nested draft element and its label.
struct LabelledDraft {
    const json::Value* draft = nullptr;  // borrowed
    std::string label;
};

// The elements of a drafts array whose trimmed "id" is referenced and that
// have a "draft", in array order, labelled "<parent>.drafts[<i>]".
std::vector<LabelledDraft> find_referenced_nested_drafts(const json::Value* drafts,
                                                         const std::unordered_set<std::string>& referenced,
                                                         std::string_view parent_label);

// The element with the most slots (text plus media; the later of equals);
// nothing when no element has a "draft" or the largest count is 0.
struct RichestDraft {
    std::size_t count = 0;
    LabelledDraft draft;
};
std::optional<RichestDraft> pick_richest_nested_draft(const json::Value* drafts, std::string_view parent_label);

}  // namespace tarvo::templates
